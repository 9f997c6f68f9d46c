#include "manifestwalk.h"

#include "digest.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSysInfo>

QString platformName()
{
    const QString arch = QSysInfo::currentCpuArchitecture();
    if (arch == QLatin1String("i386") || arch == QLatin1String("i686"))
        return QStringLiteral("windows");
    return QStringLiteral("windows64");
}

bool isSafeManifestName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':')
            || c == QChar(0))
            return false;
    }
    return true;
}

QString manifestLocalPath(const QString &dirPath, const QVariantMap &entry)
{
    return dirPath + QLatin1Char('/') + entry.value(QStringLiteral("name")).toString();
}

EntryDecision decideManifestEntry(const QString &dirPath, const QVariantMap &entry,
                                  bool verifyMode, const std::function<void()> &betweenChunks)
{
    const QString name = entry.value(QStringLiteral("name")).toString();
    if (name == QLatin1String("Launcher2.exe_"))
        return EntryDecision::Skipped;
    const QString platformKey = QStringLiteral("platform");
    if (entry.contains(platformKey) && entry.value(platformKey).toString() != platformName())
        return EntryDecision::Skipped;
    if (!isSafeManifestName(name))
        return EntryDecision::Unsafe;

    const QFileInfo local(manifestLocalPath(dirPath, entry));
    if (!local.exists())
        return EntryDecision::OutOfDate;
    if (local.size() != entry.value(QStringLiteral("size")).toLongLong())
        return EntryDecision::OutOfDate;

    if (verifyMode) {
        const QByteArray digest = fileMd5Hex(local.filePath(), betweenChunks);
        return digest == entry.value(QStringLiteral("hash")).toString().toLatin1()
                   ? EntryDecision::UpToDate
                   : EntryDecision::OutOfDate;
    }
    return local.lastModified().toSecsSinceEpoch()
                   == entry.value(QStringLiteral("version")).toLongLong()
               ? EntryDecision::UpToDate
               : EntryDecision::OutOfDate;
}
