/*
 * Describes a file that is also stored as compressed blocks: the length of each block, and a weak
 * and a strong checksum for each fixed-size piece of the plain file. An index is either built from
 * the plain file and its packed copy or parsed from bytes, where the header alone first settles
 * how long the rest must be. Version 1 keeps the piece entries in its head; the newer format keeps
 * group sums there, so a head can be parsed alone and entries added later, group by group, once
 * they match those sums. Encoding reverses this, with the same big-endian layout on both sides. An
 * empty Problem means success.
 */
#include "blockindex.h"

#include "digest.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QtEndian>

namespace {

// Four bytes are written to an index; the closing NUL is there for startsWith, which takes a C
// string.
const char magic[] = "QTIX";
constexpr int minPieceShift = 12; // 4 KiB, below which the index outweighs what it saves
constexpr int maxPieceShift = 24;
constexpr qint64 maxChunkSize = 256 * 1024 * 1024;
constexpr int targetPieces = 65536;
// Stands in a block header in place of the body's length: such a block has no body and takes four
// bytes in the packed copy.
constexpr quint32 nullBlock = 0xFFFFFFFF;

// Rounds up without forming a + b, which could overflow. For 4097 over 4096: 4096 / 4096 + 1 = 2.
// Zero needs its own case, since the formula would give 1; b must not be zero.
qint64 ceilDiv(qint64 a, qint64 b)
{
    return a == 0 ? 0 : (a - 1) / b + 1;
}

// The longest a block of chunk plain bytes can be on disk: its header, the body's length
// prefix and zlib's worst case for stored data.
qint64 maxBlockLength(qint64 chunk)
{
    // For a chunk of 1048576 bytes this allows 4 + 4 + 1048576 + 1048 + 64 = 1049696.
    return 4 + 4 + chunk + chunk / 1000 + 64;
}

// Whatever is wrong with an index, or with the copies it is built from, a patch falls back to
// a whole copy: the player never reads this, the log reads the detail.
Problem unreadable(const QString &detail)
{
    return {Problem::Kind::UnreadableIndex,
            QCoreApplication::translate("BlockIndex", "A file's block index could not be read."),
            detail};
}

} // namespace

namespace PieceChecksum {

// Half a is the plain sum of the bytes, half b weights each byte by its distance from the end.
// Bytes 1, 2, 3 give a = 6 and b = 3*1 + 2*2 + 1*3 = 10, so 0x000A0006. The 32-bit sums may wrap
// freely, because the low 16 bits that are kept stay right. weakOf depends on exactly these
// weights.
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

// The leading bytes of the MD5 digest as one number, first byte highest, which is the order the
// entries are stored in.
quint64 strong(const char *data, qint64 length)
{
    const QByteArray digest = Md5::hash(data, length);
    quint64 value = 0;
    for (int i = 0; i < BlockIndex::strongBytes; ++i)
        value = (value << 8) | uchar(digest.at(i));
    return value;
}

} // namespace PieceChecksum

// The last piece is what remains: with 4096-byte pieces, piece 2 of a 10000-byte file has 10000 -
// 8192 = 1808 bytes. The piece must exist, or the result is zero or negative.
qint64 BlockIndex::pieceLength(int piece) const
{
    return qMin(pieceSize(), fileSize - qint64(piece) * pieceSize());
}

// Offsets are running sums of the lengths, so the end of the last block is the total.
qint64 BlockIndex::packedSize() const
{
    return blockOffsets.isEmpty() ? 0 : blockOffsets.constLast() + blockLengths.constLast();
}

// Doubles the piece size until targetPieces are enough. A file of 256 MiB makes 65536 pieces of 4
// KiB; one byte more moves it to 8 KiB. At the largest shift the count may exceed the target.
// readShape demands this same result, so changing the constants makes existing indexes unreadable.
int BlockIndex::pieceShiftFor(qint64 fileSize)
{
    int shift = minPieceShift;
    while (shift < maxPieceShift && ceilDiv(fileSize, qint64(1) << shift) > targetPieces)
        ++shift;
    return shift;
}

// The chunk size is unknown before a header is read, so blocks are counted as if chunks were 4
// KiB, which covers that size and larger ones. Group sums and entries are both included, so either
// format fits.
qint64 BlockIndex::maxEncodedSize(qint64 fileSize)
{
    const qint64 pieces = ceilDiv(fileSize, qint64(1) << pieceShiftFor(fileSize));
    const qint64 blocks = ceilDiv(fileSize, qint64(1) << minPieceShift);
    return headerBytes + 4 * blocks + groupBytes * ceilDiv(pieces, groupPieces)
            + entryBytes * pieces;
}

// Version 1 has no groups; the zero makes takeEntries refuse any entries for it.
int BlockIndex::groupCount() const
{
    return version >= 2 ? int(ceilDiv(pieceCount(), groupPieces)) : 0;
}

qint64 BlockIndex::groupLength(int group) const
{
    return qMin(groupSize(), fileSize - qint64(group) * groupSize());
}

// The same sum as the head in readShape, taken from a filled index; the two must change together.
qint64 BlockIndex::headLength() const
{
    const qint64 blocks = headerBytes + 4 * qint64(blockLengths.size());
    return version >= 2 ? blocks + groupBytes * qint64(groupCount())
                        : blocks + entryBytes * qint64(pieceCount());
}

// The amount to ask for before anything of the index has been seen. headLengthOf then tells from
// the header whether the head is longer.
qint64 BlockIndex::firstFetch(qint64 fileSize)
{
    const qint64 pieces = ceilDiv(fileSize, qint64(1) << pieceShiftFor(fileSize));
    // An index of another chunk size costs a second request or a few entries more. Every
    // index of the file, of either format and at least two blocks, is at least as long.
    const qint64 atDefault = headerBytes + 4 * ceilDiv(fileSize, defaultChunkSize)
            + groupBytes * ceilDiv(pieces, groupPieces);
    // The second amount is the length of a version 1 index with two blocks.
    return qMin(atDefault, headerBytes + 4 * 2 + entryBytes * pieces);
}

// Lays the entries out byte for byte as encode writes them, then takes the first eight bytes of
// their MD5 digest. A change of entry layout in one place but not the other would make takeEntries
// refuse good entries.
quint64 BlockIndex::digestOf(const quint32 *weak, const quint64 *strong, int count)
{
    QByteArray entries(count * entryBytes, Qt::Uninitialized);
    auto *at = reinterpret_cast<uchar *>(entries.data());
    for (int i = 0; i < count; ++i, at += entryBytes) {
        qToBigEndian<quint32>(weak[i], at);
        for (int j = 0; j < strongBytes; ++j)
            at[weakBytes + j] = uchar(strong[i] >> (8 * (strongBytes - 1 - j)));
    }
    const QByteArray digest = Md5::hash(entries.constData(), entries.size());
    return qFromBigEndian<quint64>(reinterpret_cast<const uchar *>(digest.constData()));
}

// Gives what PieceChecksum::weak would give over the joined pieces, without reading them. Just the
// last piece may be short, hence lastLength.
quint32 BlockIndex::weakOf(const quint32 *weak, int count, qint64 pieceSize, qint64 lastLength)
{
    // The checksum of bytes A then B: a = aA + aB, b = bA + len(B) * aA + bB.
    quint32 a = 0;
    quint32 b = 0;
    for (int i = 0; i < count; ++i) {
        const qint64 length = i == count - 1 ? lastLength : pieceSize;
        // Uses a as it stood before this piece, so it must precede the next line. Pieces {1, 2}
        // and {3} have (a, b) of (3, 4) and (3, 3): b becomes 4, then 4 + 1*3 + 3 = 10, and a ends
        // at 6, as for 1, 2, 3 at once.
        b += quint32(length) * a + (weak[i] >> 16);
        a += weak[i] & 0xFFFF;
    }
    return ((b & 0xFFFF) << 16) | (a & 0xFFFF);
}

// Needs no more than the header bytes. On refusal it returns -1 and sets *problem, which is
// otherwise left alone.
qint64 BlockIndex::headLengthOf(const QByteArray &header, qint64 fileSize, Problem *problem)
{
    Shape shape;
    if (Problem refused = readShape(header, fileSize, &shape)) {
        *problem = refused;
        return -1;
    }
    return shape.head;
}

// Looks at the header alone and leaves it to the caller to compare the total length with shape.
// The shape is filled in only on success.
Problem BlockIndex::readShape(const QByteArray &bytes, qint64 expectedSize, Shape *shape)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    if (bytes.size() < headerBytes || !bytes.startsWith(magic)) {
        return unreadable(QStringLiteral("not a block index"));
    }
    // The checksum widths are fixed in the code that reads entries, so an index with others cannot
    // be read.
    if ((data[4] != 1 && data[4] != format) || data[6] != weakBytes || data[7] != strongBytes) {
        return unreadable(QStringLiteral("a block index of another format (%1)").arg(data[4]));
    }
    const int shift = data[5];
    // A stored size beyond the signed range turns negative here and is refused below.
    const qint64 fileSize = qint64(qFromBigEndian<quint64>(data + 8));
    // Zero is ruled out by the condition below before ceilDiv divides by it; the order of the
    // tests matters.
    const qint64 chunk = qFromBigEndian<quint32>(data + 16);
    const qint64 blocks = qFromBigEndian<quint32>(data + 20);
    // One piece size per file size: another would change what a range and a scan buffer hold.
    if (fileSize < 0 || fileSize != expectedSize || shift != pieceShiftFor(fileSize) || chunk < 1
        || chunk > maxChunkSize || blocks != ceilDiv(fileSize, chunk)) {
        return unreadable(QStringLiteral("the block index does not describe a file of %1 bytes")
                                  .arg(expectedSize));
    }
    // A 10000-byte file in chunks of 8192 has two blocks and, at 4096 bytes a piece, three pieces.
    shape->version = data[4];
    shape->blocks = blocks;
    shape->pieces = ceilDiv(fileSize, qint64(1) << shift);
    const qint64 entries = entryBytes * shape->pieces;
    // In version 1 the entries belong to the head, so head and whole are equal; in the newer
    // format they follow it.
    shape->head = headerBytes + 4 * blocks
            + (shape->version == 1 ? entries : groupBytes * ceilDiv(shape->pieces, groupPieces));
    shape->whole = shape->version == 1 ? shape->head : shape->head + entries;
    return {};
}

// Takes either a whole index or its head alone. After a head alone no group is known, and
// takeEntries supplies the entries later. A refusal leaves *index empty, never half filled.
Problem BlockIndex::parse(const QByteArray &bytes, qint64 expectedSize, BlockIndex *index)
{
    *index = BlockIndex();
    // For refusals after fields have been filled; the earlier ones find the index still empty.
    const auto refuse = [index](const Problem &problem) {
        *index = BlockIndex();
        return problem;
    };
    Shape shape;
    if (Problem problem = readShape(bytes, expectedSize, &shape))
        return problem;
    // The size is checked before anything is allocated: a count that lies cannot make the
    // launcher reserve memory for it.
    if (bytes.size() != shape.whole && bytes.size() != shape.head) {
        return unreadable(QStringLiteral("the block index is %1 bytes, its counts say %2")
                                  .arg(bytes.size())
                                  .arg(shape.whole));
    }
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    index->version = shape.version;
    index->fileSize = expectedSize;
    index->chunkSize = qFromBigEndian<quint32>(data + 16);
    index->pieceShift = data[5];
    index->blockLengths.resize(int(shape.blocks));
    index->blockOffsets.resize(int(shape.blocks));
    // Offsets are not stored in the index, so they are summed up from the lengths.
    qint64 offset = 0;
    const uchar *at = data + headerBytes;
    for (int i = 0; i < shape.blocks; ++i, at += 4) {
        const quint32 length = qFromBigEndian<quint32>(at);
        const qint64 plain = qMin(index->chunkSize, index->fileSize - i * index->chunkSize);
        // Four bytes is the header by itself, all that a null block has.
        if (length < 4 || length > maxBlockLength(plain)) {
            return refuse(unreadable(
                    QStringLiteral("block %1 of the block index has an impossible length (%2)")
                            .arg(i)
                            .arg(length)));
        }
        index->blockLengths[i] = length;
        index->blockOffsets[i] = offset;
        offset += length;
    }
    // Compared by multiplication, so no rounding enters. The whole length counts even if only the
    // head was given. An empty file has no blocks and an offset of 0, so its index is refused
    // here.
    if (shape.whole * 100 > offset * maxPercentOfPacked) {
        return refuse(unreadable(
                QStringLiteral("the block index (%1 bytes) is larger than %2% of its compressed "
                               "copy (%3 bytes)")
                        .arg(shape.whole)
                        .arg(maxPercentOfPacked)
                        .arg(offset)));
    }
    // Entries not yet received read as zero; known tells them from real ones.
    index->weak.fill(0, int(shape.pieces));
    index->strong.fill(0, int(shape.pieces));
    // Here at already stands behind the block lengths, where version 1 has its entries. There are
    // no sums to check them against, and known stays empty.
    if (index->version == 1) {
        for (int i = 0; i < shape.pieces; ++i, at += entryBytes) {
            index->weak[i] = qFromBigEndian<quint32>(at);
            quint64 value = 0;
            for (int j = 0; j < strongBytes; ++j)
                value = (value << 8) | at[weakBytes + j];
            index->strong[i] = value;
        }
        return {};
    }
    const int groups = index->groupCount();
    index->groupWeak.resize(groups);
    index->groupDigest.resize(groups);
    index->known.fill(false, groups);
    for (int g = 0; g < groups; ++g, at += groupBytes) {
        index->groupWeak[g] = qFromBigEndian<quint32>(at);
        index->groupDigest[g] = qFromBigEndian<quint64>(at + 4);
    }
    // Entries that came along pass the same check as ones added later, and a mismatch refuses the
    // whole index.
    if (bytes.size() == shape.whole) {
        if (Problem problem = index->takeEntries(0, bytes.mid(int(shape.head))))
            return refuse(problem);
    }
    return {};
}

// Adds the entries of one or more consecutive groups, starting at group first. All groups are
// checked before anything is stored, so a refusal leaves the index as it was.
Problem BlockIndex::takeEntries(int first, const QByteArray &bytes)
{
    const int count = bytes.size() / entryBytes;
    const qint64 firstPiece = qint64(first) * groupPieces;
    // The run must end on a group boundary or at the file's last piece, since a group's sums can
    // be checked only over all its entries.
    if (version < 2 || first < 0 || first >= groupCount() || bytes.size() % entryBytes != 0
        || count == 0 || firstPiece + count > pieceCount()
        || ((firstPiece + count) % groupPieces != 0 && firstPiece + count != pieceCount())) {
        return unreadable(
                QStringLiteral("%1 bytes are not whole groups of the block index from group %2")
                        .arg(bytes.size())
                        .arg(first));
    }
    QVector<quint32> weakIn(count);
    QVector<quint64> strongIn(count);
    const auto *at = reinterpret_cast<const uchar *>(bytes.constData());
    for (int i = 0; i < count; ++i, at += entryBytes) {
        weakIn[i] = qFromBigEndian<quint32>(at);
        quint64 value = 0;
        for (int j = 0; j < strongBytes; ++j)
            value = (value << 8) | at[weakBytes + j];
        strongIn[i] = value;
    }
    for (int i = 0; i < count; i += groupPieces) {
        const int group = first + i / groupPieces;
        const int n = qMin(groupPieces, count - i);
        // Differs from pieceSize() only where the group holds the file's last piece.
        const qint64 last = pieceLength(int(firstPiece) + i + n - 1);
        // The digest covers both checksums of each entry. The weak sum is a separate field of the
        // head, so it is compared too.
        if (digestOf(weakIn.constData() + i, strongIn.constData() + i, n) != groupDigest.at(group)
            || weakOf(weakIn.constData() + i, n, pieceSize(), last) != groupWeak.at(group)) {
            return unreadable(QStringLiteral("group %1 of the block index does not match its head")
                                      .arg(group));
        }
    }
    std::copy(weakIn.cbegin(), weakIn.cend(), weak.begin() + firstPiece);
    std::copy(strongIn.cbegin(), strongIn.cend(), strong.begin() + firstPiece);
    for (int i = 0; i < count; i += groupPieces)
        known[first + i / groupPieces] = true;
    return {};
}

// Uses the current format even for an index parsed as version 1, whose group sums encode then
// works out from its entries.
QByteArray BlockIndex::headBytes() const
{
    return encode(format, false);
}

// In the newer format, entries are left out unless complete() holds, so that zeros are not written
// as checksums. Format 1 has them in its head and writes them regardless, so they must be known.
QByteArray BlockIndex::toBytes(int asFormat) const
{
    return encode(asFormat, asFormat == 1 || complete());
}

QByteArray BlockIndex::encode(int asFormat, bool withEntries) const
{
    // Counted from the entries rather than by groupCount(), which goes by the version the index
    // was read in and not by the one being written.
    const int groups = asFormat >= 2 ? int(ceilDiv(weak.size(), groupPieces)) : 0;
    // The buffer starts uninitialized, so the size must match exactly what the steps below write.
    QByteArray bytes(headerBytes + 4 * blockLengths.size() + groupBytes * groups
                             + (withEntries ? entryBytes * weak.size() : 0),
                     Qt::Uninitialized);
    auto *data = reinterpret_cast<uchar *>(bytes.data());
    memcpy(data, magic, 4);
    data[4] = uchar(asFormat);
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
    // A group whose entries are known is described by them, whatever the head said.
    for (int g = 0; g < groups; ++g, at += groupBytes) {
        const int first = g * groupPieces;
        const int n = qMin(groupPieces, weak.size() - first);
        // An empty known means version 1, where all entries are present. For a group still unknown
        // the entries are zeros, so the sums from its head are passed on instead.
        const bool derive = known.isEmpty() || known.at(g);
        qToBigEndian<quint32>(derive ? weakOf(weak.constData() + first, n, pieceSize(),
                                              pieceLength(first + n - 1))
                                     : groupWeak.at(g),
                              at);
        qToBigEndian<quint64>(
                derive ? digestOf(weak.constData() + first, strong.constData() + first, n)
                       : groupDigest.at(g),
                at + 4);
    }
    if (!withEntries)
        return bytes;
    for (int i = 0; i < weak.size(); ++i) {
        qToBigEndian<quint32>(weak.at(i), at);
        for (int j = 0; j < strongBytes; ++j)
            at[weakBytes + j] = uchar(strong.at(i) >> (8 * (strongBytes - 1 - j)));
        at += entryBytes;
    }
    return bytes;
}

// Reads the first block's unpacked length, which is the chunk size, or the whole file's length if
// there is one block. Returns 0 if eight bytes cannot be read or the first block is a null block.
// It moves the device's position.
qint64 BlockIndex::chunkSizeOf(QIODevice *packed)
{
    // A block is its body's length, then the body: the unpacked length and the zlib stream.
    uchar head[8];
    if (!packed->seek(0) || packed->read(reinterpret_cast<char *>(head), 8) != 8
        || qFromBigEndian<quint32>(head) == nullBlock)
        return 0;
    return qFromBigEndian<quint32>(head + 4);
}

// Both devices must be readable and seekable, and chunkSize must not be zero, as chunkSizeOf can
// return, because the file size is divided by it. The index may be used only if no problem is
// returned.
Problem BlockIndex::build(QIODevice *plain, QIODevice *packed, qint64 chunkSize, BlockIndex *index,
                          const std::atomic<bool> *cancel)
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
            return unreadable(QStringLiteral("the compressed copy is cut in a block header"));
        }
        const quint32 body = qFromBigEndian<quint32>(header);
        // Widened before adding, so a large body length cannot wrap round the check against the
        // packed size.
        const qint64 length = body == nullBlock ? 4 : 4 + qint64(body);
        if (offset + length > packedSize) {
            return unreadable(QStringLiteral("the compressed copy is cut in a block"));
        }
        index->blockLengths.append(quint32(length));
        index->blockOffsets.append(offset);
        offset += length;
    }
    // readShape demands the same count, so an index that failed this could not be read back.
    if (index->blockLengths.size() != ceilDiv(index->fileSize, chunkSize)) {
        return unreadable(QStringLiteral("the compressed copy has %1 blocks, its file needs %2")
                                  .arg(index->blockLengths.size())
                                  .arg(ceilDiv(index->fileSize, chunkSize)));
    }

    // The pieces, read a few MiB at a time.
    const qint64 piece = index->pieceSize();
    const qint64 pieces = ceilDiv(index->fileSize, piece);
    index->weak.reserve(int(pieces));
    index->strong.reserve(int(pieces));
    // Rounded down to whole pieces, so that none straddles two reads: 4 MiB holds 1024 pieces of 4
    // KiB, while 16 MiB pieces are read one at a time.
    QByteArray buffer(int(qMax<qint64>(piece, 4 << 20) / piece * piece), Qt::Uninitialized);
    if (!plain->seek(0))
        return unreadable(QStringLiteral("the file cannot be read from its start"));
    for (qint64 done = 0; done < index->fileSize;) {
        // Looked at once per buffer; a null cancel means the build cannot be stopped.
        if (cancel && *cancel) {
            return unreadable(QStringLiteral("stopped"));
        }
        const qint64 want = qMin<qint64>(buffer.size(), index->fileSize - done);
        if (plain->read(buffer.data(), want) != want) {
            return unreadable(QStringLiteral("the file changed size while its index was made"));
        }
        for (qint64 at = 0; at < want; at += piece) {
            const qint64 length = qMin(piece, want - at);
            index->weak.append(PieceChecksum::weak(buffer.constData() + at, length));
            index->strong.append(PieceChecksum::strong(buffer.constData() + at, length));
        }
        done += want;
    }
    // The version is not set in this function, so the count goes by the default of a fresh
    // BlockIndex.
    const int groups = index->groupCount();
    index->groupWeak.resize(groups);
    index->groupDigest.resize(groups);
    for (int g = 0; g < groups; ++g) {
        const int first = g * groupPieces;
        const int n = qMin(groupPieces, index->pieceCount() - first);
        // Derived from the piece entries without reading the file again, by the same functions
        // takeEntries checks with.
        index->groupWeak[g] = weakOf(index->weak.constData() + first, n, piece,
                                     index->pieceLength(first + n - 1));
        index->groupDigest[g]
                = digestOf(index->weak.constData() + first, index->strong.constData() + first, n);
    }
    index->known.fill(true, groups);
    return {};
}
