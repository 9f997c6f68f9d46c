/*
 * Reads a file's size, modification time and identity from the file system's metadata, and turns
 * the three into text and back. A stamp starts with size -1 and gets values only when the system
 * call or the whole parse succeeds, so isValid() tells the two cases apart.
 */
#include "filestamp.h"

#include <QDir>
#include <QFile>
#include <QList>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/stat.h>
#endif

QByteArray FileStamp::toText() const
{
    return QByteArray::number(size) + ':' + QByteArray::number(modified) + ':'
            + QByteArray::number(id);
}

FileStamp FileStamp::fromText(const QByteArray &text)
{
    const QList<QByteArray> parts = text.split(':');
    FileStamp stamp;
    bool sizeOk = false, modifiedOk = false, idOk = false;
    if (parts.size() != 3)
        return stamp;
    const qint64 size = parts.at(0).toLongLong(&sizeOk);
    const qint64 modified = parts.at(1).toLongLong(&modifiedOk);
    const quint64 id = parts.at(2).toULongLong(&idOk);
    // All three numbers count or none does. The text of an empty stamp, "-1:0:0", stops at the
    // size test and so reads back as invalid.
    if (sizeOk && modifiedOk && idOk && size >= 0)
        stamp = {size, modified, id};
    return stamp;
}

FileStamp FileStamp::of(const QString &path)
{
    FileStamp stamp;
#ifdef Q_OS_WIN
    const QString native = QDir::toNativeSeparators(path);
    // Sharing all access lets the open succeed while another program has the file open; the backup
    // flag lets it work on a folder too.
    const HANDLE file
            = ::CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return stamp;
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(file, &info)) {
        // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
        stamp.size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
        // Windows counts in 100 ns ticks.
        stamp.modified = qint64((quint64(info.ftLastWriteTime.dwHighDateTime) << 32)
                                | info.ftLastWriteTime.dwLowDateTime)
                * 100;
        stamp.id = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    ::CloseHandle(file);
#else
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return stamp;
    stamp.size = qint64(info.st_size);
#ifdef Q_OS_DARWIN
    stamp.modified = qint64(info.st_mtimespec.tv_sec) * 1000000000 + info.st_mtimespec.tv_nsec;
#else
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    stamp.modified = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
#endif
    stamp.id = quint64(info.st_ino);
#endif
    return stamp;
}
