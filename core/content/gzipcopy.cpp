/*
 * Packs bytes into one gzip member and unpacks them again with zlib, entirely in memory. Both
 * directions run in rounds of up to 256 KiB of output until zlib reports the end of the stream or
 * an error. Unpacking accepts exactly one whole member: otherwise *plain ends up empty and *error
 * holds the reason.
 */
#include "gzipcopy.h"

#include <zlib.h>

namespace GzipCopy {

namespace {

constexpr int piece = 256 * 1024;
// zlib's window bits plus 16: a gzip header and trailer, not a zlib one.
constexpr int gzipWindowBits = 15 + 16;

} // namespace

bool isGzip(const QByteArray &bytes)
{
    return bytes.size() >= 2 && uchar(bytes.at(0)) == 0x1f && uchar(bytes.at(1)) == 0x8b;
}

QByteArray compress(const QByteArray &plain, int level)
{
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, gzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out;
    out.reserve(int(deflateBound(&stream, uLong(plain.size()))));
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    int result = Z_OK;
    // With Z_FINISH, Z_OK means that the output space ran out and Z_STREAM_END that the trailer is
    // written. Each round grows out by a full piece and trims the unused rest: a result of 300 KiB
    // takes rounds of 256 and 44 KiB.
    while (result == Z_OK) {
        const int before = out.size();
        out.resize(before + piece);
        stream.next_out = reinterpret_cast<Bytef *>(out.data() + before);
        stream.avail_out = piece;
        result = deflate(&stream, Z_FINISH);
        out.resize(before + piece - int(stream.avail_out));
    }
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

bool inflate(const QByteArray &gzip, qint64 cap, QByteArray *plain, QString *error, bool *tooLarge)
{
    plain->clear();
    if (tooLarge)
        *tooLarge = false;
    z_stream stream{};
    if (inflateInit2(&stream, gzipWindowBits) != Z_OK) {
        *error = QStringLiteral("cannot start inflating");
        return false;
    }
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gzip.constData()));
    stream.avail_in = uInt(gzip.size());
    int result = Z_OK;
    QByteArray window(piece, Qt::Uninitialized);
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(window.data());
        stream.avail_out = piece;
        result = ::inflate(&stream, Z_NO_FLUSH);
        // Input that ends early arrives here as Z_BUF_ERROR, once zlib can make no more progress.
        if (result != Z_OK && result != Z_STREAM_END)
            break;
        const int produced = piece - int(stream.avail_out);
        // Tested before the append, so *plain never exceeds cap; output of exactly cap bytes
        // passes.
        if (plain->size() + qint64(produced) > cap) {
            inflateEnd(&stream);
            plain->clear();
            if (tooLarge)
                *tooLarge = true;
            *error = QStringLiteral("it inflates to more than %1 bytes").arg(cap);
            return false;
        }
        plain->append(window.constData(), produced);
        if (result == Z_OK && produced == 0 && stream.avail_in == 0)
            break; // cut short
    }
    // zlib stops after the first member, so a second one or padding shows as input left over.
    const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) {
        plain->clear();
        *error = result == Z_STREAM_END ? QStringLiteral("bytes follow the gzip data")
                                        : QStringLiteral("the gzip data is damaged or cut short");
        return false;
    }
    return true;
}

} // namespace GzipCopy
