/*
 * Packs and unpacks a stream of length-prefixed, zlib-compressed blocks, one block at a time.
 * unpackBlocks drives a BlockReader: each readBlock checks the lengths, loads one compressed body
 * and inflates it into the output, until something other than Ok comes back. The reader keeps the
 * running total of unpacked bytes that the output limit is checked against. packBlocks goes the
 * other way, feeding chunks to a BlockWriter whose bodies come from compressBlockBody.
 * wholeBlocksLength hops from header to header without unpacking anything.
 */
#include "blockformat.h"

#include <QIODevice>
#include <QtEndian>

#include <zlib.h>

namespace {

constexpr quint32 nullBlock = 0xFFFFFFFFu;
constexpr int inflateWindow = 256 * 1024;
constexpr int sequentialPiece = 1024 * 1024;
// No byte array, and so no qCompress body, is larger.
constexpr quint32 largestBody = 0x7FFFFFFFu - 64;

bool readBigEndian32(QIODevice *device, quint32 *value)
{
    uchar bytes[4];
    if (device->read(reinterpret_cast<char *>(bytes), 4) != 4)
        return false;
    *value = qFromBigEndian<quint32>(bytes);
    return true;
}

// Inflates one zlib stream straight into out, a window at a time, so a block never needs
// its unpacked size in memory whatever its header claims. Output beyond the declared length
// is never written.
bool inflateInto(const uchar *data, qint64 size, quint32 declared, QIODevice *out)
{
    qint64 total = 0;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    stream.next_in = const_cast<uchar *>(data);
    stream.avail_in = uInt(size);

    QByteArray window(inflateWindow, Qt::Uninitialized);
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef *>(window.data());
        stream.avail_out = uInt(window.size());
        result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            break;
        const qint64 produced = window.size() - qint64(stream.avail_out);
        total += produced;
        // Checked before the write, so a window that crosses the declared length is dropped whole.
        // With 300000 declared, a first window of 262144 bytes is written; if the next brings
        // 40000, the total of 302144 fails and out keeps the first 262144.
        if (total > qint64(declared)) {
            result = Z_DATA_ERROR;
            break;
        }
        if (produced > 0 && out->write(window.constData(), produced) != produced) {
            result = Z_ERRNO;
            break;
        }
        if (result == Z_OK && produced == 0 && stream.avail_in == 0)
            break; // input ran out before the stream's end
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END && total == qint64(declared);
}

} // namespace

BlockReader::BlockReader(QIODevice *device)
    : in(device)
{ }

bool BlockReader::atEnd() const
{
    return in->atEnd();
}

qint64 BlockReader::position() const
{
    return in->pos();
}

void BlockReader::setOutputLimit(qint64 bytes)
{
    limit = bytes;
}

qint64 BlockReader::unpackedBytes() const
{
    return unpacked;
}

BlockReader::Status BlockReader::readBlock(QIODevice *out)
{
    if (in->atEnd())
        return End;

    quint32 length = 0;
    if (!readBigEndian32(in, &length))
        return Truncated;
    // This has to come before the length checks, which would take 0xFFFFFFFF for an oversized
    // body. Nothing is written and the unpacked total stays as it is.
    if (length == nullBlock)
        return Ok;
    // Refuse a length the input cannot hold before allocating for it.
    if (!in->isSequential() && qint64(length) > in->size() - in->pos())
        return Truncated;
    if (length > largestBody)
        return Corrupt;

    QByteArray body;
    if (in->isSequential()) {
        // A pipe or socket cannot tell what is left: grow the body with the bytes that
        // really arrive, so a damaged length is never allocated up front.
        while (body.size() < qint64(length)) {
            const QByteArray piece
                    = in->read(qMin<qint64>(sequentialPiece, qint64(length) - body.size()));
            if (piece.isEmpty())
                return Truncated;
            body += piece;
        }
    } else {
        body = in->read(qint64(length));
        if (body.size() != qint64(length))
            return Truncated;
    }
    if (body.size() < 4)
        return Corrupt;
    const auto *bytes = reinterpret_cast<const uchar *>(body.constData());
    const quint32 expected = qFromBigEndian<quint32>(bytes);
    // With a limit of 1000 and 700 bytes already unpacked, a block declaring 400 is refused before
    // any of it is inflated; one declaring 300 just fits.
    if (limit >= 0 && qint64(expected) > limit - unpacked)
        return Corrupt;
    if (body.size() == 4)
        return expected == 0 ? Ok : Corrupt; // an empty chunk has no zlib stream
    if (!inflateInto(bytes + 4, body.size() - 4, expected, out))
        return Corrupt;
    // Counted only once the whole block succeeded; a failed block may still have left bytes in out
    // that unpackedBytes does not include.
    unpacked += expected;
    return Ok;
}

BlockReader::Status unpackBlocks(QIODevice *in, QIODevice *out,
                                 const std::function<void(qint64)> &afterBlock, qint64 outputLimit)
{
    BlockReader reader(in);
    reader.setOutputLimit(outputLimit);
    for (;;) {
        const BlockReader::Status status = reader.readBlock(out);
        if (status != BlockReader::Ok)
            return status;
        if (afterBlock)
            afterBlock(reader.position());
    }
}

QByteArray compressBlockBody(const QByteArray &plain, int level)
{
    // compress2 takes the available room from bound and puts the real stream size back into it, so
    // the body starts at the worst case and is cut down afterwards. Success leaves at least the 4
    // length bytes, even for empty input, so writeChunk can take an empty result as failure.
    uLongf bound = compressBound(uLong(plain.size()));
    QByteArray body(4 + int(bound), Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(plain.size()), reinterpret_cast<uchar *>(body.data()));
    if (compress2(reinterpret_cast<Bytef *>(body.data() + 4), &bound,
                  reinterpret_cast<const Bytef *>(plain.constData()), uLong(plain.size()), level)
        != Z_OK)
        return QByteArray();
    body.resize(4 + int(bound));
    return body;
}

qint64 wholeBlocksLength(QIODevice *in)
{
    const qint64 size = in->size();
    qint64 position = 0;
    while (position + 4 <= size) {
        if (!in->seek(position))
            break;
        quint32 length = 0;
        if (!readBigEndian32(in, &length))
            break;
        // In 30 bytes holding a body length of 10, a null block and then a length of 20, position
        // moves to 14 and 18; the third block would end at 42, so 18 is returned.
        const qint64 next = position + 4 + (length == nullBlock ? 0 : qint64(length));
        if (next > size)
            break;
        position = next;
    }
    return position;
}

BlockWriter::BlockWriter(QIODevice *device, int level)
    : out(device)
    , level(level)
{ }

bool BlockWriter::writeChunk(const QByteArray &plain)
{
    const QByteArray body = compressBlockBody(plain, level);
    if (body.isEmpty())
        return false;
    uchar length[4];
    qToBigEndian<quint32>(quint32(body.size()), length);
    return out->write(reinterpret_cast<const char *>(length), 4) == 4
            && out->write(body) == body.size();
}

bool packBlocks(QIODevice *in, QIODevice *out, qint64 chunkSize, int level)
{
    BlockWriter writer(out, level);
    while (!in->atEnd()) {
        // With a chunkSize of 1 MiB, a 2.5 MiB file gives blocks of 1, 1 and 0.5 MiB unpacked;
        // empty input gives no block and still returns true.
        const QByteArray chunk = in->read(chunkSize);
        if (chunk.isEmpty())
            break;
        if (!writer.writeChunk(chunk))
            return false;
    }
    return true;
}
