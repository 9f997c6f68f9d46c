#include "blockindex.h"

#include "digest.h"

#include <QIODevice>
#include <QtEndian>

namespace {

const char magic[] = "QTIX";
constexpr int minPieceShift = 12; // 4 KiB, below which the index outweighs what it saves
constexpr int maxPieceShift = 24;
constexpr qint64 maxChunkSize = 256 * 1024 * 1024;
constexpr int targetPieces = 65536;
constexpr quint32 nullBlock = 0xFFFFFFFF;

qint64 ceilDiv(qint64 a, qint64 b)
{
    return a == 0 ? 0 : (a - 1) / b + 1;
}

// The longest a block of chunk plain bytes can be on disk: its header, the body's length
// prefix and zlib's worst case for stored data.
qint64 maxBlockLength(qint64 chunk)
{
    return 4 + 4 + chunk + chunk / 1000 + 64;
}

} // namespace

namespace PieceChecksum {

quint32 weak(const char *data, qint64 length)
{
    quint32 a = 0;
    quint32 b = 0;
    const auto *bytes = reinterpret_cast<const uchar *>(data);
    for (qint64 i = 0; i < length; ++i) {
        a += bytes[i];
        b += quint32(length - i) * bytes[i];
    }
    return ((b & 0xFFFF) << 16) | (a & 0xFFFF);
}

quint64 strong(const char *data, qint64 length)
{
    const QByteArray digest = Md5::hash(data, length);
    quint64 value = 0;
    for (int i = 0; i < BlockIndex::strongBytes; ++i)
        value = (value << 8) | uchar(digest.at(i));
    return value;
}

} // namespace PieceChecksum

qint64 BlockIndex::pieceLength(int piece) const
{
    return qMin(pieceSize(), fileSize - qint64(piece) * pieceSize());
}

qint64 BlockIndex::packedSize() const
{
    return blockOffsets.isEmpty() ? 0 : blockOffsets.constLast() + blockLengths.constLast();
}

int BlockIndex::pieceShiftFor(qint64 fileSize)
{
    int shift = minPieceShift;
    while (shift < maxPieceShift && ceilDiv(fileSize, qint64(1) << shift) > targetPieces)
        ++shift;
    return shift;
}

qint64 BlockIndex::maxEncodedSize(qint64 fileSize)
{
    const qint64 pieces = ceilDiv(fileSize, qint64(1) << pieceShiftFor(fileSize));
    const qint64 blocks = ceilDiv(fileSize, qint64(1) << minPieceShift);
    return headerBytes + 4 * blocks + (weakBytes + strongBytes) * pieces;
}

bool BlockIndex::parse(const QByteArray &bytes, qint64 expectedSize, BlockIndex *index,
                       QString *error)
{
    *index = BlockIndex();
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    if (bytes.size() < headerBytes || !bytes.startsWith(magic)) {
        *error = QStringLiteral("not a block index");
        return false;
    }
    if (data[4] != format || data[6] != weakBytes || data[7] != strongBytes) {
        *error = QStringLiteral("a block index of another format (%1)").arg(data[4]);
        return false;
    }
    const int shift = data[5];
    const qint64 fileSize = qint64(qFromBigEndian<quint64>(data + 8));
    const qint64 chunk = qFromBigEndian<quint32>(data + 16);
    const qint64 blocks = qFromBigEndian<quint32>(data + 20);
    // One piece size per file size: another would change what a range and a scan buffer hold.
    if (fileSize < 0 || fileSize != expectedSize || shift != pieceShiftFor(fileSize) || chunk < 1
        || chunk > maxChunkSize || blocks != ceilDiv(fileSize, chunk)) {
        *error = QStringLiteral("the block index does not describe a file of %1 bytes")
                         .arg(expectedSize);
        return false;
    }
    // The size is checked before anything is allocated: a count that lies cannot make the
    // launcher reserve memory for it.
    const qint64 pieces = ceilDiv(fileSize, qint64(1) << shift);
    const qint64 size = headerBytes + 4 * blocks + (weakBytes + strongBytes) * pieces;
    if (bytes.size() != size) {
        *error = QStringLiteral("the block index is %1 bytes, its counts say %2")
                         .arg(bytes.size())
                         .arg(size);
        return false;
    }

    index->fileSize = fileSize;
    index->chunkSize = chunk;
    index->pieceShift = shift;
    index->blockLengths.resize(int(blocks));
    index->blockOffsets.resize(int(blocks));
    qint64 offset = 0;
    const uchar *at = data + headerBytes;
    for (int i = 0; i < blocks; ++i, at += 4) {
        const quint32 length = qFromBigEndian<quint32>(at);
        const qint64 plain = qMin(chunk, fileSize - i * chunk);
        if (length < 4 || length > maxBlockLength(plain)) {
            *error = QStringLiteral("block %1 of the block index has an impossible length (%2)")
                             .arg(i)
                             .arg(length);
            *index = BlockIndex();
            return false;
        }
        index->blockLengths[i] = length;
        index->blockOffsets[i] = offset;
        offset += length;
    }
    if (qint64(bytes.size()) * 100 > offset * maxPercentOfPacked) {
        *error = QStringLiteral("the block index (%1 bytes) is larger than %2% of its compressed "
                                "copy (%3 bytes)")
                         .arg(bytes.size())
                         .arg(maxPercentOfPacked)
                         .arg(offset);
        *index = BlockIndex();
        return false;
    }
    index->weak.resize(int(pieces));
    index->strong.resize(int(pieces));
    for (int i = 0; i < pieces; ++i, at += weakBytes + strongBytes) {
        index->weak[i] = qFromBigEndian<quint32>(at);
        quint64 value = 0;
        for (int j = 0; j < strongBytes; ++j)
            value = (value << 8) | at[weakBytes + j];
        index->strong[i] = value;
    }
    return true;
}

QByteArray BlockIndex::toBytes() const
{
    QByteArray bytes(headerBytes + 4 * blockLengths.size()
                             + (weakBytes + strongBytes) * weak.size(),
                     Qt::Uninitialized);
    auto *data = reinterpret_cast<uchar *>(bytes.data());
    memcpy(data, magic, 4);
    data[4] = format;
    data[5] = uchar(pieceShift);
    data[6] = weakBytes;
    data[7] = strongBytes;
    qToBigEndian<quint64>(quint64(fileSize), data + 8);
    qToBigEndian<quint32>(quint32(chunkSize), data + 16);
    qToBigEndian<quint32>(quint32(blockLengths.size()), data + 20);
    uchar *at = data + headerBytes;
    for (const quint32 length : blockLengths) {
        qToBigEndian<quint32>(length, at);
        at += 4;
    }
    for (int i = 0; i < weak.size(); ++i) {
        qToBigEndian<quint32>(weak.at(i), at);
        for (int j = 0; j < strongBytes; ++j)
            at[weakBytes + j] = uchar(strong.at(i) >> (8 * (strongBytes - 1 - j)));
        at += weakBytes + strongBytes;
    }
    return bytes;
}

qint64 BlockIndex::chunkSizeOf(QIODevice *packed)
{
    // A block is its body's length, then the body: the unpacked length and the zlib stream.
    uchar head[8];
    if (!packed->seek(0) || packed->read(reinterpret_cast<char *>(head), 8) != 8
        || qFromBigEndian<quint32>(head) == nullBlock)
        return 0;
    return qFromBigEndian<quint32>(head + 4);
}

bool BlockIndex::build(QIODevice *plain, QIODevice *packed, qint64 chunkSize, BlockIndex *index,
                       QString *error, const std::atomic<bool> *cancel)
{
    *index = BlockIndex();
    index->fileSize = plain->size();
    index->chunkSize = chunkSize;
    index->pieceShift = pieceShiftFor(index->fileSize);

    // The blocks, from their headers alone.
    qint64 offset = 0;
    const qint64 packedSize = packed->size();
    while (offset < packedSize) {
        uchar header[4];
        if (!packed->seek(offset) || packed->read(reinterpret_cast<char *>(header), 4) != 4) {
            *error = QStringLiteral("the compressed copy is cut in a block header");
            return false;
        }
        const quint32 body = qFromBigEndian<quint32>(header);
        const qint64 length = body == nullBlock ? 4 : 4 + qint64(body);
        if (offset + length > packedSize) {
            *error = QStringLiteral("the compressed copy is cut in a block");
            return false;
        }
        index->blockLengths.append(quint32(length));
        index->blockOffsets.append(offset);
        offset += length;
    }
    if (index->blockLengths.size() != ceilDiv(index->fileSize, chunkSize)) {
        *error = QStringLiteral("the compressed copy has %1 blocks, its file needs %2")
                         .arg(index->blockLengths.size())
                         .arg(ceilDiv(index->fileSize, chunkSize));
        return false;
    }

    // The pieces, read a few MiB at a time.
    const qint64 piece = index->pieceSize();
    const qint64 pieces = ceilDiv(index->fileSize, piece);
    index->weak.reserve(int(pieces));
    index->strong.reserve(int(pieces));
    QByteArray buffer(int(qMax<qint64>(piece, 4 << 20) / piece * piece), Qt::Uninitialized);
    if (!plain->seek(0))
        return false;
    for (qint64 done = 0; done < index->fileSize;) {
        if (cancel && *cancel) {
            *error = QStringLiteral("stopped");
            return false;
        }
        const qint64 want = qMin<qint64>(buffer.size(), index->fileSize - done);
        if (plain->read(buffer.data(), want) != want) {
            *error = QStringLiteral("the file changed size while its index was made");
            return false;
        }
        for (qint64 at = 0; at < want; at += piece) {
            const qint64 length = qMin(piece, want - at);
            index->weak.append(PieceChecksum::weak(buffer.constData() + at, length));
            index->strong.append(PieceChecksum::strong(buffer.constData() + at, length));
        }
        done += want;
    }
    return true;
}
