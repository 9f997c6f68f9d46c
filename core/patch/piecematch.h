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
// name another file by now). Finds what matchPieces() finds.
bool matchPiecesInFile(const BlockIndex &index, QFile *old, int threads, PieceMatch *match,
                       const std::atomic<bool> *cancel = nullptr);
