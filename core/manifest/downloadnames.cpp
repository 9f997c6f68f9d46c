#include "downloadnames.h"
#include "contentnames.h"

#include <QUrl>

QString downloadUrlText(const QString &base, const ManifestFile &file, const QString &localPath,
                        const QString &suffix)
{
    // A file stored by its content has no platform folder: its entry says where it is.
    if (file.hasObject())
        return base + file.object() + suffix;
    QString url = base;
    if (file.hasPlatform())
        url += file.platform() + QLatin1Char('/');
    // Percent-encode the file's path so that names holding '#', '?' or '%' reach the
    // server as names instead of starting a fragment or a query.
    url += QString::fromLatin1(QUrl::toPercentEncoding(localPath + suffix, "/"));
    return url;
}

QString backupFolderName()
{
    return QString::fromLatin1(ContentNames::backupFolder);
}

QString backupName(const QString &localPath, const QDateTime &now)
{
    return backupFolderName() + QLatin1Char('/') + localPath + QLatin1Char('_')
            + now.toString(QStringLiteral("yyyyMMddhhmmsszz"));
}
