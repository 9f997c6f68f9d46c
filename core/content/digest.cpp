/*
 * Computes MD5 digests through OpenSSL's EVP interface: in one call, step by step, or over a
 * device or file. fileMd5Hex() opens a file and hands it to md5Hex(), which feeds an Md5 object
 * piece by piece and returns its hex text. Md5Digest does no hashing; it converts between such
 * text and the 16 bytes. An Md5 object must be given its data before result(), which finalises the
 * one context the object owns.
 */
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
    // Finalising ends the context and nothing here initialises it again, so no addData() may
    // follow. The 16 bytes are exactly what MD5 writes, so none stays uninitialised.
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

namespace {

int lowerHexValue(ushort c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

template<typename Text>
std::optional<Md5Digest> Md5Digest::parse(const Text &hex)
{
    Md5Digest digest;
    // Checked first, so that at() below stays in range.
    if (hex.size() != int(digest.bytes.size()) * 2)
        return std::nullopt;
    for (size_t i = 0; i < digest.bytes.size(); ++i) {
        // Going through QChar keeps a character's full code, so one beyond Latin-1 is rejected
        // rather than cut to a byte. For "90", high is 9 and low is 0, which gives 0x90.
        const int high = lowerHexValue(QChar(hex.at(int(2 * i))).unicode());
        const int low = lowerHexValue(QChar(hex.at(int(2 * i + 1))).unicode());
        if (high < 0 || low < 0)
            return std::nullopt;
        digest.bytes[i] = uchar((high << 4) | low);
    }
    return digest;
}

std::optional<Md5Digest> Md5Digest::fromHex(QStringView hex)
{
    return parse(hex);
}

std::optional<Md5Digest> Md5Digest::fromHex(QLatin1String hex)
{
    return parse(hex);
}

QString Md5Digest::toHex() const
{
    static const char digits[] = "0123456789abcdef";
    QString hex(int(bytes.size()) * 2, Qt::Uninitialized);
    QChar *out = hex.data();
    for (const uchar byte : bytes) {
        *out++ = QLatin1Char(digits[byte >> 4]);
        *out++ = QLatin1Char(digits[byte & 0xf]);
    }
    return hex;
}

QByteArray md5Hex(QIODevice *device, const std::function<void()> &afterChunk, qint64 chunkSize)
{
    Md5 hash;
    if (device && device->isReadable()) {
        QByteArray piece(int(qMin(readPiece, chunkSize)), Qt::Uninitialized);
        bool more = true;
        // Pieces bound the buffer while chunks pace afterChunk: at the default chunk size, 100
        // pieces are hashed between two calls.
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
            // A short last chunk still gets its call: 14 bytes in chunks of 5 are read as 5, 5 and
            // 4.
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
    // A file that did not open is not readable, so md5Hex() skips its loop.
    return md5Hex(&file, afterChunk, chunkSize);
}
