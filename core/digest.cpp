#include "digest.h"

#include <QCryptographicHash>
#include <QFile>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif

namespace {

// A chunk is read and hashed in pieces that stay in the CPU cache in between: a buffer of a
// whole chunk would send every byte through main memory twice.
constexpr qint64 readPiece = 256 * 1024;

} // namespace

QByteArray md5Hex(QIODevice *device, const std::function<void()> &afterChunk, qint64 chunkSize)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (device && device->isReadable()) {
        QByteArray piece(int(qMin(readPiece, chunkSize)), Qt::Uninitialized);
        bool more = true;
        while (more && !device->atEnd()) {
            qint64 chunkRead = 0;
            while (chunkRead < chunkSize) {
                const qint64 got = device->read(piece.data(),
                                                qMin<qint64>(piece.size(), chunkSize - chunkRead));
                if (got <= 0) {
                    more = false;
                    break;
                }
                hash.addData(piece.constData(), int(got));
                chunkRead += got;
            }
            if (chunkRead == 0)
                break;
            if (afterChunk)
                afterChunk();
        }
    }
    return hash.result().toHex().toLower();
}

QByteArray fileMd5Hex(const QString &path, const std::function<void()> &afterChunk,
                      qint64 chunkSize)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly); // unreadable: hashed as empty input
#ifdef Q_OS_LINUX
    // Read once from start to end: a larger read-ahead keeps the disk ahead of the digest.
    if (file.isOpen())
        posix_fadvise(file.handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return md5Hex(&file, afterChunk, chunkSize);
}
