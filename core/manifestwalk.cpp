#include "manifestwalk.h"

#include "digest.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#endif

namespace {

struct LocalFile
{
    bool exists = false;
    qint64 size = 0;
    qint64 modifiedSecs = 0; // last modification, whole seconds since the epoch
};

LocalFile statLocalFile(const QString &path)
{
    LocalFile file;
#ifdef Q_OS_LINUX
    // One stat call. QFileInfo spends two, and the local-time round trip of lastModified()
    // makes glibc look at /etc/localtime four times per file: most of a normal-mode check.
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return file;
    const qint64 msecs = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    file.exists = true;
    file.size = status.st_size;
    file.modifiedSecs = msecs / 1000; // as QDateTime::toSecsSinceEpoch() rounds
#else
    const QFileInfo info(path);
    file.exists = info.exists();
    if (file.exists) {
        file.size = info.size();
        file.modifiedSecs = info.lastModified().toSecsSinceEpoch();
    }
#endif
    return file;
}

} // namespace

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

    const QString path = manifestLocalPath(dirPath, entry);
    const LocalFile local = statLocalFile(path);
    if (!local.exists)
        return EntryDecision::OutOfDate;
    if (local.size != entry.value(QStringLiteral("size")).toLongLong())
        return EntryDecision::OutOfDate;

    if (verifyMode) {
        const QByteArray digest = fileMd5Hex(path, betweenChunks);
        return digest == entry.value(QStringLiteral("hash")).toString().toLatin1()
                   ? EntryDecision::UpToDate
                   : EntryDecision::OutOfDate;
    }
    return local.modifiedSecs == entry.value(QStringLiteral("version")).toLongLong()
               ? EntryDecision::UpToDate
               : EntryDecision::OutOfDate;
}
