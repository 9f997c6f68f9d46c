#pragma once

#include <QVector>

struct BlockIndex;
struct PieceMatch;

// One request of a patch: a byte range of the ".qtzip" (whole blocks) or of the plain copy
// (whole pieces), and where its plain bytes go in the new file.
struct PatchRange
{
    bool packed = false;
    qint64 offset = 0; // in the file asked for
    qint64 length = 0;
    qint64 plainOffset = 0; // of its first plain byte in the new file
    qint64 plainLength = 0;
    int firstBlock = 0; // packed only
    int blockCount = 0;
};

// What a patch fetches: every piece the old file lacks, each run of them from the plain copy
// or as the compressed blocks that hold it, whichever costs fewer bytes.
struct PatchPlan
{
    QVector<PatchRange> ranges;
    qint64 bytesToFetch = 0;
    qint64 reusedBytes = 0;
    int reusedPercent() const;
};

namespace PatchPlanner {

// The cost of one more request beside its bytes: its request and response heads.
constexpr qint64 requestCost = 400;
// No request asks for more than this, nor unpacks to more (but for a single block larger than
// this), so a patch holds little in memory at a time.
constexpr qint64 largestRange = 1024 * 1024;
// Bytes the ranges in flight and being checked may hold at once, fetched and unpacked: over
// HTTP/2 the file limit alone would let dozens of ranges sit in memory. A block that alone
// would hold more comes as plain pieces.
constexpr qint64 heldLimit = 8 * 1024 * 1024;

inline qint64 heldBy(const PatchRange &range)
{
    return range.packed ? range.length + range.plainLength : range.length;
}

PatchPlan plan(const BlockIndex &index, const PieceMatch &match);

} // namespace PatchPlanner
