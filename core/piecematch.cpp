#include "piecematch.h"

#include "blockindex.h"

#include <QHash>
#include <QIODevice>

#include <vector>

namespace {

constexpr int filterBits = 20;
constexpr qint64 bufferBytes = 8 << 20;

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

    // Marks every piece with this content found at offset; true when the window is one.
    bool claim(quint32 weak, const char *window, qint64 length, qint64 offset, PieceMatch *match)
    {
        bool strongKnown = false;
        quint64 strong = 0;
        bool found = false;
        for (int i = first.value(weak, -1); i >= 0; i = next[i]) {
            if (!strongKnown) {
                strong = PieceChecksum::strong(window, length);
                strongKnown = true;
            }
            if (index.strong.at(i) != strong)
                continue;
            found = true;
            if (match->oldOffset.at(i) < 0) {
                match->oldOffset[i] = offset;
                match->reusedBytes += length;
                ++match->reusedPieces;
            }
        }
        return found;
    }

private:
    const BlockIndex &index;
    QHash<quint32, int> first;
    std::vector<int> next;
    std::vector<quint64> filter;
};

} // namespace

bool matchPieces(const BlockIndex &index, QIODevice *old, PieceMatch *match,
                 const std::atomic<bool> *cancel)
{
    *match = PieceMatch();
    match->oldOffset.fill(-1, index.pieceCount());
    const qint64 n = index.pieceSize();
    const int full = int(index.fileSize / n); // pieces of the whole window size
    const qint64 oldSize = old->size();
    if (!old->seek(0))
        return false;

    PieceTable table(index, full);
    QByteArray buffer(int(qMax(bufferBytes, 4 * n)), Qt::Uninitialized);
    char *data = buffer.data();
    qint64 base = 0; // old offset of data[0]
    qint64 length = 0; // bytes in the buffer
    qint64 p = 0; // window start in the buffer
    bool atEnd = false;
    bool failed = false;
    bool rolling = false;
    quint32 a = 0;
    quint32 b = 0;
    // Keeps the window and the byte after it in the buffer; false at the end of the file.
    const auto fill = [&]() -> bool {
        if (p + n + 1 <= length || atEnd)
            return p + n <= length;
        memmove(data, data + p, size_t(length - p));
        base += p;
        length -= p;
        p = 0;
        while (length < buffer.size() && !atEnd) {
            const qint64 got = old->read(data + length, buffer.size() - length);
            if (got <= 0) {
                atEnd = true;
                failed = got < 0;
            } else
                length += got;
        }
        return p + n <= length;
    };

    qint64 checked = 0;
    while (full > 0 && fill()) {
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
        if (table.mayHold(weak) && table.claim(weak, window, n, base + p, match)) {
            // The next piece most likely follows: no piece can start inside this one's
            // bytes without being a copy of bytes the old file has twice.
            p += n;
            rolling = false;
            continue;
        }
        if (p + n >= length)
            break; // the window ends at the end of the file
        const quint32 out = uchar(window[0]);
        const quint32 in = uchar(window[n]);
        a += in - out;
        b += a - quint32(n) * out;
        ++p;
    }
    if (failed)
        return false;

    // The short last piece: where the piece before it ended in the old file, at its own
    // offset, or at the old file's end.
    if (index.pieceCount() > full) {
        const int last = full;
        const qint64 tail = index.pieceLength(last);
        const qint64 candidates[] = {last > 0 && match->oldOffset.at(last - 1) >= 0
                                             ? match->oldOffset.at(last - 1) + n
                                             : -1,
                                     qint64(last) * n, oldSize - tail};
        QByteArray bytes;
        for (const qint64 offset : candidates) {
            if (offset < 0 || offset + tail > oldSize || !old->seek(offset))
                continue;
            bytes = old->read(tail);
            if (bytes.size() == tail
                && PieceChecksum::weak(bytes.constData(), tail) == index.weak.at(last)
                && PieceChecksum::strong(bytes.constData(), tail) == index.strong.at(last)) {
                match->oldOffset[last] = offset;
                match->reusedBytes += tail;
                ++match->reusedPieces;
                break;
            }
        }
    }
    return true;
}
