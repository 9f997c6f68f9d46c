/*
 * Turns the result of a match into the list of ranges to request. Missing pieces are first merged
 * into holes, then holes whose blocks touch or adjoin form a cluster, and each cluster goes wholly
 * to plain ranges or wholly to packed blocks. Pieces are walked in ascending order, so holes and
 * ranges come out sorted and disjoint, which the clustering relies on.
 */
#include "patchplan.h"

#include "blockindex.h"
#include "piecematch.h"

namespace {

// A run of pieces the old file lacks, as plain bytes of the new file.
struct Hole
{
    qint64 begin = 0;
    qint64 end = 0;
};

void addPlain(const BlockIndex &index, const Hole &hole, PatchPlan *plan)
{
    // Split at piece boundaries, each part proven piece by piece as it arrives.
    const qint64 step = qMax(index.pieceSize(),
                             PatchPlanner::largestRange / index.pieceSize() * index.pieceSize());
    for (qint64 at = hole.begin; at < hole.end; at += step) {
        PatchRange range;
        range.offset = at;
        range.length = qMin(step, hole.end - at);
        range.plainOffset = at;
        range.plainLength = range.length;
        plan->ranges.append(range);
        plan->bytesToFetch += range.length;
    }
}

void addPacked(const BlockIndex &index, int firstBlock, int lastBlock, PatchPlan *plan)
{
    for (int block = firstBlock; block <= lastBlock;) {
        PatchRange range;
        range.packed = true;
        range.firstBlock = block;
        range.offset = index.blockOffsets.at(block);
        range.plainOffset = qint64(block) * index.chunkSize;
        // At least one block, then as many as fit in one range.
        do {
            // Lengths are summed into a single range, so consecutive blocks must lie back to back
            // in the packed file.
            range.length += index.blockLengths.at(block);
            ++range.blockCount;
            ++block;
        } while (block <= lastBlock
                 && range.length + index.blockLengths.at(block) <= PatchPlanner::largestRange
                 && qMin(qint64(block + 1) * index.chunkSize, index.fileSize) - range.plainOffset
                         <= PatchPlanner::largestRange);
        // block is now one past the range's last; the file's last block may be short, hence the
        // clip to fileSize.
        range.plainLength
                = qMin(qint64(block) * index.chunkSize, index.fileSize) - range.plainOffset;
        plan->ranges.append(range);
        plan->bytesToFetch += range.length;
    }
}

// Every block from first to last, fetched and unpacked, fits in what a patch may hold.
bool blocksFit(const BlockIndex &index, int firstBlock, int lastBlock)
{
    for (int block = firstBlock; block <= lastBlock; ++block) {
        const qint64 plain = qMin(index.chunkSize, index.fileSize - block * index.chunkSize);
        // One block over the limit turns its whole cluster to plain ranges.
        if (index.blockLengths.at(block) + plain > PatchPlanner::heldLimit)
            return false;
    }
    return true;
}

} // namespace

int PatchPlan::reusedPercent() const
{
    // Packed ranges count at their compressed size; an empty plan gives 0, not a division by zero.
    const qint64 total = reusedBytes + bytesToFetch;
    return total > 0 ? int(reusedBytes * 100 / total) : 0;
}

PatchPlan PatchPlanner::plan(const BlockIndex &index, const PieceMatch &match)
{
    PatchPlan plan;
    plan.reusedBytes = match.reusedBytes;
    QVector<Hole> holes;
    for (int piece = 0; piece < index.pieceCount(); ++piece) {
        if (match.oldOffset.at(piece) >= 0)
            continue;
        const qint64 begin = qint64(piece) * index.pieceSize();
        const qint64 end = begin + index.pieceLength(piece);
        if (!holes.isEmpty() && holes.last().end == begin)
            holes.last().end = end;
        else
            holes.append({begin, end});
    }

    // Holes whose blocks touch are decided together: the blocks that hold one hold the others.
    for (int first = 0; first < holes.size();) {
        const int firstBlock = int(holes.at(first).begin / index.chunkSize);
        // end is exclusive: a hole ending exactly on a block boundary must not pull in the next
        // block.
        int lastBlock = int((holes.at(first).end - 1) / index.chunkSize);
        int last = first;
        while (last + 1 < holes.size()
               && holes.at(last + 1).begin / index.chunkSize <= lastBlock + 1) {
            // With chunks of 100 bytes, holes 50-80 and 130-150 lie in blocks 0 and 1 and join;
            // one starting at 200 would not join block 0 alone.
            ++last;
            lastBlock = int((holes.at(last).end - 1) / index.chunkSize);
        }
        qint64 plainCost = 0;
        for (int i = first; i <= last; ++i)
            plainCost += holes.at(i).end - holes.at(i).begin + requestCost;
        const qint64 packedCost = index.blockOffsets.at(lastBlock)
                + index.blockLengths.at(lastBlock) - index.blockOffsets.at(firstBlock)
                + requestCost;
        // Two 1000-byte holes cost 2800 plain; blocks of 2300 bytes in total cost 2700 and win. A
        // tie goes to plain.
        if (packedCost < plainCost && blocksFit(index, firstBlock, lastBlock)) {
            addPacked(index, firstBlock, lastBlock, &plan);
        } else {
            for (int i = first; i <= last; ++i)
                addPlain(index, holes.at(i), &plan);
        }
        first = last + 1;
    }
    return plan;
}
