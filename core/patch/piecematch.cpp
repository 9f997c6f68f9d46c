#include "piecematch.h"

#include "blockindex.h"
#include "workers.h"

#include <QFile>
#include <QHash>
#include <QIODevice>

#include <algorithm>
#include <functional>
#include <vector>

#ifdef Q_OS_WIN
#include <io.h>
#include <qt_windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace {

constexpr int filterBits = 20;
constexpr qint64 bufferBytes = 1 << 20;
constexpr qint64 minimumSpan = 1 << 20; // below this, a thread of its own is not worth it

// A weak checksum's slot in the filter: most offsets of an old file match no piece, and one
// bit test rules them out without a hash lookup.
inline quint32 filterSlot(quint32 weak)
{
    return (weak * 0x9E3779B1u) >> (32 - filterBits);
}

// Entries by their weak checksum: a chain per checksum, in the order they were added, and the
// filter in front of it.
class WeakChains
{
public:
    explicit WeakChains(int entries)
        : next(size_t(entries), -1)
        , filter((1u << filterBits) / 64, 0)
    { }

    // Entry i has weak. Added from the last entry down, each chain runs in entry order.
    void add(int i, quint32 weak)
    {
        next[size_t(i)] = firstOf.value(weak, -1);
        firstOf.insert(weak, i);
        const quint32 slot = filterSlot(weak);
        filter[slot / 64] |= quint64(1) << (slot % 64);
    }

    bool mayHold(quint32 weak) const
    {
        const quint32 slot = filterSlot(weak);
        return filter[slot / 64] & (quint64(1) << (slot % 64));
    }

    // The entries with weak: first(weak), then next(i) until -1.
    int first(quint32 weak) const { return firstOf.value(weak, -1); }
    int following(int i) const { return next[size_t(i)]; }

private:
    QHash<quint32, int> firstOf;
    std::vector<int> next;
    std::vector<quint64> filter;
};

class PieceTable
{
public:
    using Found = QVector<qint64>;

    // The first pieces of the index, but those already placed.
    explicit PieceTable(const BlockIndex &index, int pieces, const QVector<qint64> &placed = {})
        : index(index)
        , chains(pieces)
    {
        // Chained in reverse so each chain runs in piece order.
        for (int i = pieces - 1; i >= 0; --i) {
            if (!placed.isEmpty() && placed.at(i) >= 0)
                continue;
            chains.add(i, index.weak.at(i));
        }
    }

    bool mayHold(quint32 weak) const { return chains.mayHold(weak); }

    // Marks every piece with this content found at offset in offsets (the first offset found
    // stays); true when the window is one.
    bool claim(quint32 weak, const char *window, qint64 length, qint64 offset, Found *offsets) const
    {
        bool strongKnown = false;
        quint64 strong = 0;
        bool found = false;
        for (int i = chains.first(weak); i >= 0; i = chains.following(i)) {
            if (!strongKnown) {
                strong = PieceChecksum::strong(window, length);
                strongKnown = true;
            }
            if (index.strong.at(i) != strong)
                continue;
            found = true;
            if (offsets->at(i) < 0)
                (*offsets)[i] = offset;
        }
        return found;
    }

private:
    const BlockIndex &index;
    WeakChains chains;
};

// The full-length groups of a format 2 index, for the coarse pass.
class GroupTable
{
public:
    struct Found
    {
        QVector<qint64> offsets; // per group
        QVector<quint32> weak; // per piece
        QVector<quint64> strong;
    };

    explicit GroupTable(const BlockIndex &index)
        : index(index)
        , chains(int(index.fileSize / index.groupSize()))
    {
        for (int i = int(index.fileSize / index.groupSize()) - 1; i >= 0; --i)
            chains.add(i, index.groupWeak.at(i));
    }

    bool mayHold(quint32 weak) const { return chains.mayHold(weak); }

    bool claim(quint32 weak, const char *window, qint64 length, qint64 offset, Found *found) const
    {
        const int pieces = BlockIndex::groupPieces;
        const qint64 n = index.pieceSize();
        quint32 weaks[BlockIndex::groupPieces];
        quint64 strongs[BlockIndex::groupPieces];
        bool computed = false;
        quint64 digest = 0;
        bool claimed = false;
        for (int i = chains.first(weak); i >= 0; i = chains.following(i)) {
            if (!computed) {
                Q_ASSERT(length == n * pieces);
                for (int p = 0; p < pieces; ++p) {
                    weaks[p] = PieceChecksum::weak(window + p * n, n);
                    strongs[p] = PieceChecksum::strong(window + p * n, n);
                }
                digest = BlockIndex::digestOf(weaks, strongs, pieces);
                computed = true;
            }
            if (index.groupDigest.at(i) != digest)
                continue;
            claimed = true;
            if (found->offsets.at(i) >= 0)
                continue;
            found->offsets[i] = offset;
            std::copy(weaks, weaks + pieces, found->weak.begin() + i * pieces);
            std::copy(strongs, strongs + pieces, found->strong.begin() + i * pieces);
        }
        return claimed;
    }

private:
    const BlockIndex &index;
    WeakChains chains;
};

// Reads an open file at its own offsets, so threads share one handle without a shared
// position.
class PositionalReader : public QIODevice
{
public:
    PositionalReader(QFile *file, qint64 size)
        : handle(file->handle())
        , length(size)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    qint64 size() const override { return length; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 want = qMin(maxSize, length - pos());
        if (want <= 0)
            return 0;
#ifdef Q_OS_WIN
        OVERLAPPED at = {};
        at.Offset = DWORD(quint64(pos()) & 0xFFFFFFFF);
        at.OffsetHigh = DWORD(quint64(pos()) >> 32);
        DWORD got = 0;
        if (!ReadFile(HANDLE(_get_osfhandle(handle)), data, DWORD(qMin<qint64>(want, 1 << 30)),
                      &got, &at))
            return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
        return qint64(got);
#else
        for (;;) {
            const ssize_t got = ::pread(handle, data, size_t(want), off_t(pos()));
            if (got >= 0 || errno != EINTR)
                return got;
        }
#endif
    }
    qint64 writeData(const char *, qint64) override
    {
        return -1;
    }

private:
    const int handle;
    const qint64 length;
};

} // namespace

namespace {

// Scans the windows of n bytes that start in [begin, end) of old for the table's pieces or
// groups.
template<typename Table>
bool scanSpan(qint64 n, const Table &table, QIODevice *old, qint64 begin, qint64 end,
              typename Table::Found *offsets, const std::atomic<bool> *cancel)
{
    // The last window starts before end, so its bytes run up to end - 1 + n.
    const qint64 limit = qMin(old->size(), end - 1 + n);
    if (!old->seek(begin))
        return false;
    QByteArray buffer(int(qMax(bufferBytes, 4 * n)), Qt::Uninitialized);
    char *data = buffer.data();
    qint64 base = begin; // old offset of data[0]
    qint64 length = 0; // bytes in the buffer
    qint64 p = 0; // window start in the buffer
    bool atEnd = false;
    bool failed = false;
    bool rolling = false;
    quint32 a = 0;
    quint32 b = 0;
    // Keeps the window and the byte after it in the buffer; false at the end of the span.
    const auto fill = [&]() -> bool {
        if (p + n + 1 <= length || atEnd)
            return p + n <= length;
        memmove(data, data + p, size_t(length - p));
        base += p;
        length -= p;
        p = 0;
        while (length < buffer.size() && !atEnd) {
            const qint64 want = qMin<qint64>(buffer.size() - length, limit - base - length);
            const qint64 got = want > 0 ? old->read(data + length, want) : 0;
            if (got <= 0) {
                atEnd = true;
                failed = got < 0;
            } else {
                length += got;
            }
        }
        return p + n <= length;
    };

    qint64 checked = base;
    while (fill() && base + p < end) {
        if (cancel && base + p - checked > bufferBytes) {
            checked = base + p;
            if (*cancel)
                return false;
        }
        const char *window = data + p;
        if (!rolling) {
            const quint32 weak = PieceChecksum::weak(window, n);
            a = weak & 0xFFFF;
            b = weak >> 16;
            rolling = true;
        }
        const quint32 weak = ((b & 0xFFFF) << 16) | (a & 0xFFFF);
        if (table.mayHold(weak) && table.claim(weak, window, n, base + p, offsets)) {
            // The next piece most likely follows: no piece can start inside this one's
            // bytes without being a copy of bytes the old file has twice.
            p += n;
            rolling = false;
            continue;
        }
        if (p + n >= length)
            break; // the window ends at the end of the span
        const quint32 out = uchar(window[0]);
        const quint32 in = uchar(window[n]);
        a += in - out;
        b += a - quint32(n) * out;
        ++p;
    }
    return !failed;
}

// The short last piece: where the piece before it ended in the old file, at its own offset,
// or at the old file's end.
void matchTail(const BlockIndex &index, QIODevice *old, PieceMatch *match)
{
    const int full = int(index.fileSize / index.pieceSize());
    if (index.pieceCount() == full)
        return;
    const qint64 n = index.pieceSize();
    const qint64 oldSize = old->size();
    const int last = full;
    const qint64 tail = index.pieceLength(last);
    const qint64 candidates[] = {
            last > 0 && match->oldOffset.at(last - 1) >= 0 ? match->oldOffset.at(last - 1) + n : -1,
            qint64(last) * n, oldSize - tail};
    for (const qint64 offset : candidates) {
        if (offset < 0 || offset + tail > oldSize || !old->seek(offset))
            continue;
        const QByteArray bytes = old->read(tail);
        if (bytes.size() == tail
            && PieceChecksum::weak(bytes.constData(), tail) == index.weak.at(last)
            && PieceChecksum::strong(bytes.constData(), tail) == index.strong.at(last)) {
            match->oldOffset[last] = offset;
            return;
        }
    }
}

void count(const BlockIndex &index, PieceMatch *match)
{
    for (int i = 0; i < match->oldOffset.size(); ++i) {
        if (match->oldOffset.at(i) >= 0) {
            match->reusedBytes += index.pieceLength(i);
            ++match->reusedPieces;
        }
    }
}

} // namespace

bool matchPieces(const BlockIndex &index, QIODevice *old, PieceMatch *match,
                 const std::atomic<bool> *cancel)
{
    *match = PieceMatch();
    match->oldOffset.fill(-1, index.pieceCount());
    const int full = int(index.fileSize / index.pieceSize());
    const PieceTable table(index, full);
    if (full > 0 && old->size() > 0
        && !scanSpan(index.pieceSize(), table, old, 0, old->size(), &match->oldOffset, cancel))
        return false;
    matchTail(index, old, match);
    count(index, match);
    return true;
}

namespace {

struct Span
{
    qint64 begin = 0;
    qint64 end = 0;
};

// The spans of window starts in [begin, end) pieces, cut so threads share them.
QVector<Span> cut(const QVector<Span> &whole, int threads)
{
    qint64 total = 0;
    for (const Span &span : whole)
        total += span.end - span.begin;
    const qint64 step = qMax(minimumSpan, total / qMax(1, threads) + 1);
    QVector<Span> spans;
    for (const Span &span : whole) {
        const qint64 parts = qMax<qint64>(1, (span.end - span.begin) / step);
        for (qint64 i = 0; i < parts; ++i)
            spans.append({span.begin + (span.end - span.begin) * i / parts,
                          span.begin + (span.end - span.begin) * (i + 1) / parts});
    }
    return spans;
}

// Scans the spans on a few threads, each taking the next span left, in order, and filling
// its own Found: what a thread finds first is at the smallest offset it saw.
template<typename Table>
bool scanSpans(qint64 n, const Table &table, QFile *old, qint64 size, const QVector<Span> &spans,
               int threads, std::vector<typename Table::Found> *found,
               const std::function<void(typename Table::Found *)> &init,
               const std::atomic<bool> *cancel)
{
    const int workers = qBound(1, threads, int(spans.size()));
    found->resize(size_t(workers));
    for (typename Table::Found &into : *found)
        init(&into);
    std::atomic<bool> failed{false};
    std::atomic<int> nextSpan{0};
    std::atomic<int> nextWorker{0};
    QThreadPool pool;
    if (spans.isEmpty())
        return true;
    Workers::runOnEach(&pool, workers, [&] {
        typename Table::Found &into = (*found)[size_t(nextWorker++)];
        PositionalReader file(old, size);
        for (int span = nextSpan++; span < spans.size() && !failed; span = nextSpan++) {
            if (!scanSpan(n, table, &file, spans.at(span).begin, spans.at(span).end, &into, cancel))
                failed = true;
        }
    });
    return !failed;
}

} // namespace

bool matchPiecesInFile(const BlockIndex &index, QFile *old, int threads, PieceMatch *match,
                       const std::atomic<bool> *cancel, const QVector<qint64> &groupOffsets)
{
    *match = PieceMatch();
    match->oldOffset.fill(-1, index.pieceCount());
    if (!old->isOpen() || old->handle() < 0)
        return false;
    const qint64 n = index.pieceSize();
    const qint64 size = old->size();
    // The pieces of the groups found are where their group is; the old bytes those groups
    // cover need no second look.
    QVector<Span> claimed;
    for (int group = 0; group < groupOffsets.size(); ++group) {
        const qint64 at = groupOffsets.at(group);
        if (at < 0)
            continue;
        const int firstPiece = group * BlockIndex::groupPieces;
        const int pieces = qMin(BlockIndex::groupPieces, index.pieceCount() - firstPiece);
        for (int i = 0; i < pieces; ++i)
            match->oldOffset[firstPiece + i] = at + i * n;
        claimed.append({at, at + index.groupLength(group)});
    }
    std::sort(claimed.begin(), claimed.end(),
              [](const Span &a, const Span &b) { return a.begin < b.begin; });
    QVector<Span> gaps;
    qint64 from = 0;
    for (const Span &span : qAsConst(claimed)) {
        if (span.begin > from)
            gaps.append({qMax<qint64>(0, from - n + 1), span.begin});
        from = qMax(from, span.end);
    }
    if (from < size)
        gaps.append({qMax<qint64>(0, from - n + 1), size});

    // A piece that a group found holds too is there: repeated content costs no scan.
    if (!claimed.isEmpty()) {
        QHash<quint64, int> placed;
        for (int i = 0; i < index.pieceCount(); ++i) {
            if (match->oldOffset.at(i) >= 0 && index.pieceLength(i) == n)
                placed.insert(index.strong.at(i) ^ (quint64(index.weak.at(i)) << 32), i);
        }
        for (int i = 0; i < index.pieceCount(); ++i) {
            if (match->oldOffset.at(i) >= 0 || index.pieceLength(i) != n)
                continue;
            const int same
                    = placed.value(index.strong.at(i) ^ (quint64(index.weak.at(i)) << 32), -1);
            if (same >= 0 && index.weak.at(same) == index.weak.at(i)
                && index.strong.at(same) == index.strong.at(i))
                match->oldOffset[i] = match->oldOffset.at(same);
        }
    }

    const int full = int(index.fileSize / n);
    bool wanted = false;
    for (int i = 0; i < full && !wanted; ++i)
        wanted = match->oldOffset.at(i) < 0;
    if (full > 0 && size > 0 && wanted) {
        const PieceTable table(index, full, match->oldOffset);
        const QVector<Span> spans = cut(gaps, threads);
        std::vector<QVector<qint64>> found;
        if (!scanSpans<PieceTable>(
                    n, table, old, size, spans, threads, &found,
                    [&index](QVector<qint64> *offsets) { offsets->fill(-1, index.pieceCount()); },
                    cancel))
            return false;
        // A piece found by several threads keeps the smallest offset, whichever ran first.
        for (const QVector<qint64> &offsets : found) {
            for (int i = 0; i < offsets.size(); ++i) {
                const qint64 at = offsets.at(i);
                if (at >= 0 && (match->oldOffset.at(i) < 0 || at < match->oldOffset.at(i)))
                    match->oldOffset[i] = at;
            }
        }
    }
    matchTail(index, old, match);
    count(index, match);
    return true;
}

bool matchGroupsInFile(const BlockIndex &index, QFile *old, int threads, GroupMatch *match,
                       const std::atomic<bool> *cancel)
{
    *match = GroupMatch();
    match->oldOffset.fill(-1, index.groupCount());
    match->weak.fill(0, index.pieceCount());
    match->strong.fill(0, index.pieceCount());
    if (!old->isOpen() || old->handle() < 0)
        return false;
    const qint64 size = old->size();
    const qint64 window = index.groupSize();
    if (index.fileSize < window || window > largestScannedGroup || size < window)
        return true;
    const GroupTable table(index);
    std::vector<GroupTable::Found> found;
    const auto init = [&index](GroupTable::Found *into) {
        into->offsets.fill(-1, index.groupCount());
        into->weak.fill(0, index.pieceCount());
        into->strong.fill(0, index.pieceCount());
    };
    if (!scanSpans<GroupTable>(window, table, old, size, cut({{0, size}}, threads), threads, &found,
                               init, cancel))
        return false;
    const int n = BlockIndex::groupPieces;
    for (const GroupTable::Found &thread : found) {
        for (int g = 0; g < thread.offsets.size(); ++g) {
            const qint64 at = thread.offsets.at(g);
            if (at < 0 || (match->oldOffset.at(g) >= 0 && match->oldOffset.at(g) < at))
                continue;
            match->oldOffset[g] = at;
            std::copy(thread.weak.cbegin() + g * n, thread.weak.cbegin() + (g + 1) * n,
                      match->weak.begin() + g * n);
            std::copy(thread.strong.cbegin() + g * n, thread.strong.cbegin() + (g + 1) * n,
                      match->strong.begin() + g * n);
        }
    }
    match->found = int(std::count_if(match->oldOffset.cbegin(), match->oldOffset.cend(),
                                     [](qint64 at) { return at >= 0; }));
    return true;
}
