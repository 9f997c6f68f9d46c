#include "piecematch.h"

#include "blockindex.h"
#include "workers.h"

#include <QFile>
#include <QHash>
#include <QIODevice>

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

class PieceTable
{
public:
    explicit PieceTable(const BlockIndex &index, int pieces)
        : index(index)
        , next(pieces, -1)
        , filter((1u << filterBits) / 64, 0)
    {
        // Chained in reverse so each chain runs in piece order.
        for (int i = pieces - 1; i >= 0; --i) {
            const quint32 weak = index.weak.at(i);
            next[i] = first.value(weak, -1);
            first.insert(weak, i);
            const quint32 slot = filterSlot(weak);
            filter[slot / 64] |= quint64(1) << (slot % 64);
        }
    }

    bool mayHold(quint32 weak) const
    {
        const quint32 slot = filterSlot(weak);
        return filter[slot / 64] & (quint64(1) << (slot % 64));
    }

    // Marks every piece with this content found at offset in offsets (the first offset found
    // stays); true when the window is one.
    bool claim(quint32 weak, const char *window, qint64 length, qint64 offset,
               QVector<qint64> *offsets) const
    {
        bool strongKnown = false;
        quint64 strong = 0;
        bool found = false;
        for (int i = first.value(weak, -1); i >= 0; i = next[size_t(i)]) {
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
    QHash<quint32, int> first;
    std::vector<int> next;
    std::vector<quint64> filter;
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

// Scans the windows that start in [begin, end) of old for the table's pieces.
bool scanSpan(const BlockIndex &index, const PieceTable &table, QIODevice *old, qint64 begin,
              qint64 end, QVector<qint64> *offsets, const std::atomic<bool> *cancel)
{
    const qint64 n = index.pieceSize();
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
        && !scanSpan(index, table, old, 0, old->size(), &match->oldOffset, cancel))
        return false;
    matchTail(index, old, match);
    count(index, match);
    return true;
}

bool matchPiecesInFile(const BlockIndex &index, QFile *old, int threads, PieceMatch *match,
                       const std::atomic<bool> *cancel)
{
    *match = PieceMatch();
    match->oldOffset.fill(-1, index.pieceCount());
    if (!old->isOpen() || old->handle() < 0)
        return false;
    const int full = int(index.fileSize / index.pieceSize());
    const PieceTable table(index, full);
    const qint64 size = old->size();
    // Each thread takes a span of window starts; a piece found by several keeps the first
    // span's offset.
    const int spans = int(qBound<qint64>(1, size / minimumSpan, qMax(1, threads)));
    std::vector<QVector<qint64>> found(static_cast<size_t>(spans));
    std::atomic<bool> failed{false};
    std::atomic<int> nextSpan{0};
    QThreadPool pool;
    if (full > 0 && size > 0) {
        Workers::runOnEach(&pool, spans, [&] {
            const int span = nextSpan++;
            QVector<qint64> &offsets = found[size_t(span)];
            offsets.fill(-1, index.pieceCount());
            PositionalReader file(old, size);
            const qint64 begin = size * span / spans;
            const qint64 end = size * (span + 1) / spans;
            if (!scanSpan(index, table, &file, begin, end, &offsets, cancel))
                failed = true;
        });
    }
    if (failed)
        return false;
    for (const QVector<qint64> &offsets : found) {
        for (int i = 0; i < offsets.size(); ++i) {
            if (match->oldOffset.at(i) < 0)
                match->oldOffset[i] = offsets.at(i);
        }
    }
    matchTail(index, old, match);
    count(index, match);
    return true;
}
