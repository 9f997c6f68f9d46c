#include "downloadnames.h"

#include <QCoreApplication>
#include <QUrl>

QString downloadSuffix(int retryCount)
{
    return retryCount < 2 ? QStringLiteral(".qtzip") : QString();
}

QString downloadUrlText(const QString &base, const QVariantMap &entry, const QString &localPath,
                        const QString &suffix)
{
    QString url = base;
    const QString platformKey = QStringLiteral("platform");
    if (entry.contains(platformKey))
        url += entry.value(platformKey).toString() + QLatin1Char('/');
    // Percent-encode the file's path so that names holding '#', '?' or '%' reach the
    // server as names instead of starting a fragment or a query.
    url += QString::fromLatin1(QUrl::toPercentEncoding(localPath + suffix, "/"));
    return url;
}

QString backupName(const QString &localPath, const QDateTime &now)
{
    return QCoreApplication::translate("MainWindow", "oldVer/%1_%2")
        .arg(localPath, now.toString(QStringLiteral("yyyyMMddhhmmsszz")));
}
