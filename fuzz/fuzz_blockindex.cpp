// Any bytes as a downloaded block index, for the file size its own header claims: what the
// launcher refuses stays refused, what it takes writes back to the same bytes (a head alone
// as a head), piece entries are taken only as groups their head vouches for, and the patch
// planned from a whole index asks only for ranges inside the copies it describes.

#include "blockindex.h"
#include "fuzzcheck.h"
#include "patchplan.h"
#include "piecematch.h"

#include <QBuffer>
#include <QByteArray>
#include <QtEndian>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes
            = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const qint64 claimed = size >= 16 ? qint64(qFromBigEndian<quint64>(data + 8)) : 0;
    BlockIndex index;
    if (const Problem problem = BlockIndex::parse(bytes, claimed, &index)) {
        FUZZ_CHECK(problem.kind == Problem::Kind::UnreadableIndex && !problem.detail.isEmpty()
                           && index.pieceCount() == 0 && index.blockLengths.isEmpty(),
                   "a refused index says why and holds nothing");
        return 0;
    }
    FUZZ_CHECK(index.toBytes(index.version) == bytes, "a taken index writes back to its bytes");
    const qint64 whole = index.headLength()
            + (index.version >= 2 ? qint64(BlockIndex::entryBytes) * index.pieceCount() : 0);
    FUZZ_CHECK(qint64(size) <= whole
                       && whole * 100 <= index.packedSize() * BlockIndex::maxPercentOfPacked,
               "a taken index is at most 1% of its compressed copy");
    if (!index.complete()) {
        FUZZ_CHECK(qint64(size) == index.headLength() && !index.known.contains(true),
                   "an index taken without its entries is its head");
        // The input's own last bytes as the entries of its last groups.
        const int groups = qMin(2, index.groupCount());
        const int first = index.groupCount() - groups;
        const int pieces = index.pieceCount() - first * BlockIndex::groupPieces;
        const QByteArray entries = bytes.right(pieces * BlockIndex::entryBytes);
        const Problem refused = index.takeEntries(first, entries);
        if (!refused) {
            FUZZ_CHECK(entries.size() == pieces * BlockIndex::entryBytes
                               && index.known.count(true) == groups,
                       "entries are taken as whole groups");
            FUZZ_CHECK(index.toBytes().left(int(index.headLength())) == bytes,
                       "entries taken are the ones the head describes");
        } else {
            FUZZ_CHECK(refused.kind == Problem::Kind::UnreadableIndex && !refused.detail.isEmpty()
                               && !index.known.contains(true),
                       "refused entries say why and leave nothing taken");
        }
        return 0;
    }
    for (int i = 1; i < index.blockOffsets.size(); ++i)
        FUZZ_CHECK(index.blockOffsets.at(i)
                           == index.blockOffsets.at(i - 1) + index.blockLengths.at(i - 1),
                   "blocks follow each other");

    // An old file of a few pieces' bytes taken from the input itself.
    QBuffer old;
    old.setData(bytes.left(int(qMin<qint64>(bytes.size(), 3 * index.pieceSize()))));
    old.open(QIODevice::ReadOnly);
    PieceMatch match;
    FUZZ_CHECK(matchPieces(index, &old, &match), "an in-memory old file is always scanned");
    const PatchPlan plan = PatchPlanner::plan(index, match);
    qint64 total = 0;
    for (const PatchRange &range : plan.ranges) {
        FUZZ_CHECK(range.length > 0 && range.plainLength > 0, "no empty range");
        if (range.packed)
            FUZZ_CHECK(range.offset + range.length <= index.packedSize(),
                       "a compressed range lies inside the compressed copy");
        else
            FUZZ_CHECK(range.offset + range.length <= index.fileSize,
                       "a plain range lies inside the file");
        FUZZ_CHECK(range.plainOffset + range.plainLength <= index.fileSize,
                   "a range's plain bytes lie inside the file");
        total += range.length;
    }
    FUZZ_CHECK(total == plan.bytesToFetch, "the plan counts what it asks for");
    return 0;
}
