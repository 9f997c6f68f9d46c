#pragma once

#include "problem.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>

class QIODevice;

// The block index of a ".qtzip": what a launcher holding another version of the file needs
// to fetch only the parts it lacks. The publisher writes it beside the compressed copy, the
// launcher reads it, both through this unit.
//
// Three views of one file. Blocks are the ".qtzip"'s own: block i holds the plain bytes
// [i * chunkSize, (i + 1) * chunkSize) and is fetched by its byte range in the ".qtzip".
// Pieces cut the plain file at fixed offsets of pieceSize bytes; each has a weak rolling
// checksum, to find it anywhere in an old file, and the first bytes of its MD5, to prove it.
// Pieces are finer than blocks, so a small change costs a few pieces of the plain copy where
// a whole compressed block would cost more. Groups are runs of groupPieces pieces: the head
// gives each a rolling checksum of its plain bytes and a digest of its pieces' entries, so a
// launcher fetches the head, finds whole groups in the old file, and fetches the piece
// entries of the other groups only, each proven by its group's digest.
//
// Integers big-endian, nothing between the fields:
//   "QTIX"                          magic
//   u8  format                      2 (1: no groups, written before them)
//   u8  piece shift                 log2 of the piece size: pieceShiftFor(file size)
//   u8  weak bytes                  4: the low bytes of the rolling checksum
//   u8  strong bytes                6: the first bytes of the piece's MD5
//   u64 file size                   plain bytes
//   u32 chunk size                  plain bytes per block
//   u32 block count                 ceil(file size / chunk size)
//   block count x u32               each block's length in the ".qtzip", its header included
//   group count x (u32, u64)        format 2: the rolling checksum of the group's plain bytes,
//                                   the first 8 bytes of the MD5 of its piece entries;
//                                   group count = ceil(piece count / groupPieces)
//   piece count x (weak, strong)    piece count = ceil(file size / piece size)
// The head is all but the piece entries (format 1: the whole index); the manifest's digest of
// the index is the head's MD5.
struct BlockIndex
{
    static constexpr int format = 2;
    static constexpr int weakBytes = 4;
    static constexpr int strongBytes = 6;
    static constexpr int entryBytes = weakBytes + strongBytes;
    static constexpr int headerBytes = 24;
    static constexpr int groupBytes = 12;
    static constexpr int groupPieces = 16;
    // The publisher's chunk size unless told otherwise: the head a launcher asks for first.
    static constexpr qint64 defaultChunkSize = 64 * 1024;

    int version = format; // of the bytes read: 1 has no groups
    qint64 fileSize = 0;
    qint64 chunkSize = 0;
    int pieceShift = 0;
    QVector<quint32> blockLengths;
    QVector<qint64> blockOffsets; // where each block starts in the ".qtzip"; filled by parse
    QVector<quint32> weak; // per piece
    QVector<quint64> strong; // per piece, the first strongBytes of its MD5, big-endian
    // Format 2, per group, as the head gives them; known marks the groups whose piece
    // entries are in weak and strong (all of them once built or read whole).
    QVector<quint32> groupWeak;
    QVector<quint64> groupDigest;
    QVector<bool> known;

    qint64 pieceSize() const { return qint64(1) << pieceShift; }
    int pieceCount() const { return weak.size(); }
    qint64 pieceLength(int piece) const; // the last piece may be short
    qint64 packedSize() const; // of the whole ".qtzip"
    int groupCount() const;
    qint64 groupSize() const { return pieceSize() * groupPieces; }
    qint64 groupLength(int group) const; // plain bytes; the last group may be short
    int groupOf(int piece) const { return piece / groupPieces; }
    bool entriesKnown(int group) const { return known.isEmpty() || known.at(group); }
    bool complete() const { return !known.contains(false); }

    // Reads an index; why not (UnreadableIndex) for anything that does not describe a file of
    // fileSize plain bytes within the limits below. A lying index is refused here, before
    // any of it is used. Takes format 1 whole, format 2 as its head alone or whole (each
    // group then proven by its digest).
    static Problem parse(const QByteArray &bytes, qint64 fileSize, BlockIndex *index);
    // The head, then the piece entries when every group's are known; format 1 writes the old
    // layout, for launchers and tests of it.
    QByteArray toBytes(int asFormat = format) const;
    QByteArray headBytes() const;
    qint64 headLength() const;
    // Where group's piece entries start in the index.
    qint64 entriesOffset(int group) const
    {
        return headLength() + qint64(group) * groupPieces * entryBytes;
    }
    // Takes the piece entries of the groups from first on, as they stand in the index: whole
    // groups, each matching its digest and checksum in the head. Why not otherwise, nothing
    // taken.
    Problem takeEntries(int first, const QByteArray &bytes);

    // The bytes a launcher asks for first: the head of a format 2 index at the default
    // chunk size, never more than the smallest index of either format of the file.
    static qint64 firstFetch(qint64 fileSize);
    // The bytes of the head that begins with header (at least headerBytes of it): the whole
    // index for format 1. -1 and why in problem when the header is not one of a file of
    // fileSize bytes.
    static qint64 headLengthOf(const QByteArray &header, qint64 fileSize, Problem *problem);
    // The rolling checksum and the digest of count piece entries, as the head keeps them.
    static quint64 digestOf(const quint32 *weak, const quint64 *strong, int count);
    static quint32 weakOf(const quint32 *weak, int count, qint64 pieceSize, qint64 lastLength);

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
    // Why not when either cannot be read or they do not match.
    static Problem build(QIODevice *plain, QIODevice *packed, qint64 chunkSize, BlockIndex *index,
                         const std::atomic<bool> *cancel = nullptr);

private:
    struct Shape
    {
        int version = 0;
        qint64 blocks = 0;
        qint64 pieces = 0;
        qint64 head = 0;
        qint64 whole = 0;
    };
    static Problem readShape(const QByteArray &header, qint64 fileSize, Shape *shape);
    QByteArray encode(int asFormat, bool withEntries) const;
};

namespace PieceChecksum {

// The rolling checksum of a window: two 16-bit sums, rsync's, the second in the high half.
quint32 weak(const char *data, qint64 length);
// The first BlockIndex::strongBytes bytes of the MD5 of data, as a number.
quint64 strong(const char *data, qint64 length);

} // namespace PieceChecksum
