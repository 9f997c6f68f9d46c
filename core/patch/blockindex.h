#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>

class QIODevice;

// The block index of a ".qtzip": what a launcher holding another version of the file needs
// to fetch only the parts it lacks. The publisher writes it beside the compressed copy, the
// launcher reads it, both through this unit.
//
// Two views of one file. Blocks are the ".qtzip"'s own: block i holds the plain bytes
// [i * chunkSize, (i + 1) * chunkSize) and is fetched by its byte range in the ".qtzip".
// Pieces cut the plain file at fixed offsets of pieceSize bytes; each has a weak rolling
// checksum, to find it anywhere in an old file, and the first bytes of its MD5, to prove it.
// Pieces are finer than blocks, so a small change costs a few pieces of the plain copy where
// a whole compressed block would cost more.
//
// Format 1, integers big-endian, nothing between the fields:
//   "QTIX"                          magic
//   u8  format                      1
//   u8  piece shift                 log2 of the piece size: pieceShiftFor(file size)
//   u8  weak bytes                  4: the low bytes of the rolling checksum
//   u8  strong bytes                6: the first bytes of the piece's MD5
//   u64 file size                   plain bytes
//   u32 chunk size                  plain bytes per block
//   u32 block count                 ceil(file size / chunk size)
//   block count x u32               each block's length in the ".qtzip", its header included
//   piece count x (weak, strong)    piece count = ceil(file size / piece size)
struct BlockIndex
{
    static constexpr int format = 1;
    static constexpr int weakBytes = 4;
    static constexpr int strongBytes = 6;
    static constexpr int headerBytes = 24;

    qint64 fileSize = 0;
    qint64 chunkSize = 0;
    int pieceShift = 0;
    QVector<quint32> blockLengths;
    QVector<qint64> blockOffsets; // where each block starts in the ".qtzip"; filled by parse
    QVector<quint32> weak; // per piece
    QVector<quint64> strong; // per piece, the first strongBytes of its MD5, big-endian

    qint64 pieceSize() const { return qint64(1) << pieceShift; }
    int pieceCount() const { return weak.size(); }
    qint64 pieceLength(int piece) const; // the last piece may be short
    qint64 packedSize() const; // of the whole ".qtzip"

    // Reads an index; false and why in error for anything that does not describe a file of
    // fileSize plain bytes within the limits below. A lying index is refused here, before
    // any of it is used.
    static bool parse(const QByteArray &bytes, qint64 fileSize, BlockIndex *index, QString *error);
    QByteArray toBytes() const;

    // The piece size for a file: pieces of at least 4 KiB, at most 65,536 of them up to
    // 4 GiB, so the index stays near 0.06% of the file.
    static int pieceShiftFor(qint64 fileSize);
    // The most bytes an index of a file of fileSize plain bytes may take: its pieces at the
    // shift the size calls for, and blocks no finer than the smallest piece. More is junk.
    static qint64 maxEncodedSize(qint64 fileSize);
    // An index larger than this share of its ".qtzip" is refused: it would cost more than
    // it saves, or it lies.
    static constexpr int maxPercentOfPacked = 1;

    // The plain bytes of the first block of a ".qtzip": its chunk size when it has more than
    // one block; 0 when it cannot be read.
    static qint64 chunkSizeOf(QIODevice *packed);
    // Builds the index of the plain file and its ".qtzip" (read for its block headers).
    // False and why in error when either cannot be read or they do not match.
    static bool build(QIODevice *plain, QIODevice *packed, qint64 chunkSize, BlockIndex *index,
                      QString *error, const std::atomic<bool> *cancel = nullptr);
};

namespace PieceChecksum {

// The rolling checksum of a window: two 16-bit sums, rsync's, the second in the high half.
quint32 weak(const char *data, qint64 length);
// The first BlockIndex::strongBytes bytes of the MD5 of data, as a number.
quint64 strong(const char *data, qint64 length);

} // namespace PieceChecksum
