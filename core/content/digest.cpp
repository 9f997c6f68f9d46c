#include "digest.h"

#include <QFile>

#include <openssl/evp.h>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#endif

namespace {

// A chunk is read and hashed in pieces that stay in the CPU cache in between: a buffer of a
// whole chunk would send every byte through main memory twice.
constexpr qint64 readPiece = 256 * 1024;

} // namespace

Md5::Md5()
    : context(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
}

Md5::~Md5()
{
    EVP_MD_CTX_free(context);
}

void Md5::addData(const char *data, qint64 length)
{
    EVP_DigestUpdate(context, data, size_t(length));
}

QByteArray Md5::result()
{
    QByteArray digest(16, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, reinterpret_cast<unsigned char *>(digest.data()), &length);
    return digest;
}

QByteArray Md5::hash(const char *data, qint64 length)
{
    QByteArray digest(16, Qt::Uninitialized);
    unsigned int size = 0;
    EVP_Digest(data, size_t(length), reinterpret_cast<unsigned char *>(digest.data()), &size,
               EVP_md5(), nullptr);
    return digest;
}

QByteArray md5Hex(QIODevice *device, const std::function<void()> &afterChunk, qint64 chunkSize)
{
    Md5 hash;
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
                hash.addData(piece.constData(), got);
                chunkRead += got;
            }
            if (chunkRead == 0)
                break;
            if (afterChunk)
                afterChunk();
        }
    }
    return hash.hexResult();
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
