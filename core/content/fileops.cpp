/*
 * Renames and opens files, measures disks, and turns a failed write into a Problem. The disk
 * queries first climb to the nearest existing ancestor, so they also answer for a path that is
 * still to be created. writeProblem() picks the kind of failure through outOfSpace(), which asks
 * the file's own error and then the virtual bytesAvailable(), so a subclass can steer the verdict.
 * No call here leaves state behind in the object, which is why system() can hand out one shared
 * instance.
 */
#include "fileops.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <cerrno>
#include <cstdio>
#endif

namespace {

// Below this much free space a failed write is taken for a full disk: a file system fills up
// to its last blocks before it refuses a write.
const qint64 fullDiskSlack = 1024 * 1024;

// path or, when it does not exist (yet), its nearest parent that does.
QString existingPath(const QString &path)
{
    QFileInfo info(QFileInfo(path).absoluteFilePath());
    // Each turn strips one name: for /a/b/c with only /a present it tries /a/b, then /a. A path
    // that is its own parent would loop forever, hence the check inside.
    while (!info.exists() && !info.isRoot()) {
        const QString parent = info.path();
        if (parent == info.filePath())
            break;
        info = QFileInfo(parent);
    }
    return info.filePath();
}

Problem renameFailed(const QString &from, const QString &to, const QString &reason)
{
    // The multi-argument arg() fills its places in one pass, so a %1 inside a file name stays as
    // it is.
    return {Problem::Kind::LocalFile, reason,
            QStringLiteral("Could not rename %1 to %2: %3").arg(from, to, reason)};
}

#ifdef Q_OS_WIN
std::wstring nativePath(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString();
}

Problem moveFile(const QString &from, const QString &to, DWORD flags)
{
    if (MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(),
                    flags | MOVEFILE_WRITE_THROUGH))
        return {};
    return renameFailed(from, to, qt_error_string(int(GetLastError())));
}
#endif

} // namespace

Problem FileOps::replace(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    // A read-only file refuses to be replaced; its attribute goes first and comes back if the
    // replace fails.
    const std::wstring target = nativePath(to);
    const DWORD attributes = GetFileAttributesW(target.c_str());
    const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES
            && (attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (readOnly)
        SetFileAttributesW(target.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    const Problem problem = moveFile(from, to, MOVEFILE_REPLACE_EXISTING);
    // Only a failure restores the attribute: after a success the name belongs to the new file,
    // which has its own.
    if (problem && readOnly)
        SetFileAttributesW(target.c_str(), attributes);
    return problem;
#else
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return {};
    return renameFailed(from, to, qt_error_string(errno));
#endif
}

Problem FileOps::move(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    return moveFile(from, to, 0);
#else
    // rename() silently replaces a file at to, where the Windows branch fails, so callers must
    // make sure that the name is free.
    return replace(from, to);
#endif
}

std::unique_ptr<QFile> FileOps::open(const QString &path, QIODevice::OpenMode mode)
{
    auto file = std::make_unique<QFile>(path);
    file->open(mode);
    return file;
}

qint64 FileOps::bytesAvailable(const QString &path)
{
    const QStorageInfo disk(existingPath(path));
    return disk.isValid() ? disk.bytesAvailable() : -1;
}

QString FileOps::diskOf(const QString &path)
{
    // Without the :: this method would call itself without end.
    return ::diskOf(path);
}

qint64 FileOps::clusterSize(const QString &path)
{
    const QStorageInfo disk(existingPath(path));
    const int size = disk.isValid() ? disk.blockSize() : -1;
    // A block size of 0 falls back as well, so callers may divide by the result.
    return size > 0 ? size : 4096;
}

bool FileOps::outOfSpace(const QString &path, const QFileDevice *file)
{
    if (file && file->error() == QFileDevice::ResourceError)
        return true;
    // Unknown free space is -1 and must not count as full. With the slack of 1 MiB, 500 KiB free
    // counts as full and 2 MiB does not.
    const qint64 free = bytesAvailable(path);
    return free >= 0 && free < fullDiskSlack;
}

Problem FileOps::writeProblem(const QString &path, const QFileDevice *file, const QString &text,
                              const QString &detail)
{
    // The full-disk problem has its own text for the player, so without a detail the caller's text
    // goes to the log instead of being lost.
    if (outOfSpace(path, file))
        return diskFullProblem(path, detail.isEmpty() ? text : detail);
    return {Problem::Kind::LocalFile, text, detail};
}

FileOps *FileOps::system()
{
    static FileOps ops;
    return &ops;
}

QString diskOf(const QString &path)
{
    const QStorageInfo disk(existingPath(path));
    const QString root = disk.isValid() ? disk.rootPath() : QDir::rootPath();
    return QDir::toNativeSeparators(root);
}

Problem diskFullProblem(const QString &path, const QString &detail)
{
    const QString disk = diskOf(path);
    return {Problem::Kind::DiskFull,
            QCoreApplication::translate("FileOps", "The disk %1 is full.").arg(disk),
            QStringLiteral("No space left on %1 for %2%3")
                    .arg(disk, path, detail.isEmpty() ? QString() : QStringLiteral(": ") + detail)};
}
