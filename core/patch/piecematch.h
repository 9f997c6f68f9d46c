#pragma once

#include <QString>
#include <QVector>

#include <atomic>

struct BlockIndex;
class QFile;
class QIODevice;

// Where the pieces of a new version of a file already are in an old version of it, wherever
// they now sit: an insertion or a deletion shifts everything after it.
struct PieceMatch
{
    QVector<qint64> oldOffset; // per piece of the index; -1 when the old file lacks it
    qint64 reusedBytes = 0;
    int reusedPieces = 0;
};

// Reads the old file once, from its start, sliding a window of one piece over every byte
// offset: the rolling checksum finds candidates, the strong digest proves them. Memory stays
// within a read buffer and the index's own size. False when the old file cannot be read or
// cancel was set.
bool matchPieces(const BlockIndex &index, QIODevice *old, PieceMatch *match,
                 const std::atomic<bool> *cancel = nullptr);

// The same for an open file, read in as many spans at once as threads: each thread scans the
// windows that start in its span, reading the one handle at its own offsets (the path may
// name another file by now). Finds what matchPieces() finds. With the groups a
// matchGroupsInFile() found, their pieces are where their group is, a piece with the same
// entries as one of those is there too, and only the old bytes no group claimed are scanned
// for the others (a piece whose only copy lies elsewhere costs its bytes). The index's entries
// must all be known.
bool matchPiecesInFile(const BlockIndex &index, QFile *old, int threads, PieceMatch *match,
                       const std::atomic<bool> *cancel = nullptr,
                       const QVector<qint64> &groupOffsets = {});

// Where whole groups of a format 2 index are in an old file: one pass with a window of a
// group, its rolling checksum against the head's, a candidate proven by the digest of its
// pieces' entries. A group so found brings its entries: they are the old bytes' own.
struct GroupMatch
{
    QVector<qint64> oldOffset; // per group; -1 when not found
    QVector<quint32> weak; // per piece, the entries of the groups found
    QVector<quint64> strong;
    int found = 0;
};

// The largest group the scan takes a window of; an index of coarser groups (a file above
// 4 GiB) has every group's entries fetched instead.
constexpr qint64 largestScannedGroup = 1024 * 1024;

bool matchGroupsInFile(const BlockIndex &index, QFile *old, int threads, GroupMatch *match,
                       const std::atomic<bool> *cancel = nullptr);
