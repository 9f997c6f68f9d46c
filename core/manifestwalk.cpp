/*
 * Decides whether the local copy of a manifest's file object is current, and which names may be
 * used for files at all. decideManifestEntry first sorts out entries that do not apply, then
 * refuses unsafe names before a path is built from them. It goes on from cheap checks to costly
 * ones: existence, size, then modification time or digest. Nothing is remembered between calls, so
 * each entry is judged by the disk as it is at that moment.
 */
#include "manifestwalk.h"

#include "digest.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QSysInfo>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#endif

namespace {

// size and modifiedSecs mean something only when exists is true.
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
    // Any stat failure, not only a missing file, counts as absent and so leads to OutOfDate.
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return file;
    // Going through milliseconds matters before 1970: -1 s plus 500000000 ns is -500 ms, which the
    // division below turns into 0, not -1.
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

// Any architecture other than the two named here, ARM included, counts as "windows64".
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
    // The launcher runs on Windows: a name it cannot store there, or one that opens a
    // device instead of a file, must never reach the folder.
    static const QString reserved = QStringLiteral("/\\:<>\"|?*");
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || reserved.contains(c))
            return false;
    }
    // Windows drops trailing dots and spaces, so "a.txt." would end up as "a.txt", a different
    // manifest name.
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    return !isWindowsDeviceName(name);
}

bool isWindowsDeviceName(const QString &name)
{
    // "CON", "nul.txt" and "COM1 .log" all open the device.
    const QString stem = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    static const QStringList devices = {QStringLiteral("CON"), QStringLiteral("PRN"),
                                        QStringLiteral("AUX"), QStringLiteral("NUL")};
    if (devices.contains(stem))
        return true;
    // The length test comes first, which keeps at(3) in range. "COM10" fails it and "COM0" fails
    // the digit test, so both are ordinary names.
    return stem.size() == 4
           && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))
           && stem.at(3) >= QLatin1Char('1') && stem.at(3) <= QLatin1Char('9');
}

// Does not check the name; run isSafeManifestName before using the path for a file.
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
    // An entry without the key applies to every platform. Since this comes before the name check,
    // another platform's entry is Skipped even if its name is unsafe.
    if (entry.contains(platformKey) && entry.value(platformKey).toString() != platformName())
        return EntryDecision::Skipped;
    if (!isSafeManifestName(name))
        return EntryDecision::Unsafe;

    const QString path = manifestLocalPath(dirPath, entry);
    const LocalFile local = statLocalFile(path);
    if (!local.exists)
        return EntryDecision::OutOfDate;
    // A missing size reads as 0 and matches only an empty file. A mismatch here saves verify mode
    // from reading the file.
    if (local.size != entry.value(QStringLiteral("size")).toLongLong())
        return EntryDecision::OutOfDate;

    if (verifyMode) {
        const QByteArray digest = fileMd5Hex(path, betweenChunks);
        // Compared byte for byte, so the manifest's hash must use the same letter case as
        // fileMd5Hex.
        return digest == entry.value(QStringLiteral("hash")).toString().toLatin1()
                   ? EntryDecision::UpToDate
                   : EntryDecision::OutOfDate;
    }
    // "version" is the expected modification time in seconds. A newer local file is as much
    // OutOfDate as an older one, so a downloaded file must be given this time or the next normal
    // check rejects it.
    return local.modifiedSecs == entry.value(QStringLiteral("version")).toLongLong()
               ? EntryDecision::UpToDate
               : EntryDecision::OutOfDate;
}
