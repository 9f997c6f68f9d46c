/*
 * Recognises and inflates gzip data with zlib, reporting failures as Problem values. Inflater
 * takes compressed bytes in any split and passes the plain bytes to a sink through one reused
 * window; the caller ends with finish(), which tells a complete member from a cut one. inflate()
 * drives an Inflater over a whole array, with a sink that enforces the cap.
 */
#include "gzipcopy.h"

#include <QCoreApplication>

#include <zlib.h>

namespace GzipCopy {

namespace {

constexpr int piece = 256 * 1024;
// zlib's window bits plus 16: a gzip header and trailer, not a zlib one.
constexpr int gzipWindowBits = 15 + 16;

Problem damaged(const QString &detail)
{
    return {Problem::Kind::CorruptDownload,
            QCoreApplication::translate("GzipCopy", "the compressed copy is damaged"), detail};
}

} // namespace

bool isGzip(const QByteArray &bytes)
{
    // The cast matters where char is signed: 0x8b would otherwise compare as a negative number.
    return bytes.size() >= 2 && uchar(bytes.at(0)) == 0x1f && uchar(bytes.at(1)) == 0x8b;
}

struct Inflater::Stream
{
    // The member initialisers have already zeroed z, so zlib finds null allocators and uses its
    // defaults. started keeps the destructor from ending a stream that never began.
    Stream() { started = inflateInit2(&z, gzipWindowBits) == Z_OK; }
    ~Stream()
    {
        if (started)
            inflateEnd(&z);
    }

    z_stream z{};
    bool started = false;
    QByteArray window = QByteArray(piece, Qt::Uninitialized);
};

Inflater::Inflater()
    : stream(std::make_unique<Stream>())
{ }

Inflater::~Inflater() = default;

void Inflater::reset()
{
    stream = std::make_unique<Stream>();
    ended = false;
    why = Problem();
}

bool Inflater::add(const char *bytes, qint64 size, const Sink &sink)
{
    // A recorded problem is final until reset(). A stop by the sink is not recorded here.
    if (why)
        return false;
    if (!stream->started) {
        why = damaged(QStringLiteral("cannot start inflating"));
        return false;
    }
    if (size > 0 && ended) {
        why = damaged(QStringLiteral("bytes follow the gzip data"));
        return false;
    }
    z_stream &z = stream->z;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
    z.avail_in = uInt(size);
    while (z.avail_in > 0 && !ended) {
        z.next_out = reinterpret_cast<Bytef *>(stream->window.data());
        z.avail_out = piece;
        const int result = ::inflate(&z, Z_NO_FLUSH);
        // Z_BUF_ERROR means only that no progress was possible, so it is not damage.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            why = damaged(QStringLiteral("the gzip data is damaged"));
            return false;
        }
        ended = result == Z_STREAM_END;
        // What the call filled of the window: with 1000 bytes left free, 262144 - 1000 = 261144.
        const qint64 produced = piece - qint64(z.avail_out);
        if (produced > 0 && !sink(stream->window.constData(), produced))
            return false;
        if (result == Z_BUF_ERROR && produced == 0)
            break; // needs more input
    }
    if (ended && z.avail_in > 0) {
        why = damaged(QStringLiteral("bytes follow the gzip data"));
        return false;
    }
    return true;
}

Problem Inflater::finish() const
{
    if (why)
        return why;
    return ended ? Problem() : damaged(QStringLiteral("the gzip data is cut short"));
}

Problem tooLarge(qint64 cap)
{
    return {Problem::Kind::UnreadableManifest,
            QCoreApplication::translate("GzipCopy", "it is too large"),
            QStringLiteral("it inflates to more than %1 bytes").arg(cap)};
}

bool inflate(const QByteArray &gzip, qint64 cap, QByteArray *plain, Problem *problem)
{
    // Cleared before the input is read, so gzip and *plain must be different arrays.
    plain->clear();
    Inflater inflater;
    bool overCap = false;
    const bool read = inflater.add(gzip.constData(), gzip.size(),
                                   [plain, cap, &overCap](const char *bytes, qint64 size) {
                                       // Tested before appending: with a cap of 10 and 8 bytes
                                       // held, 2 more are taken and 3 are refused.
                                       if (plain->size() + size > cap) {
                                           overCap = true;
                                           return false;
                                       }
                                       plain->append(bytes, int(size));
                                       return true;
                                   });
    // overCap comes first because a stop by the sink leaves problem() empty, which would pass for
    // success below. Empty input gets through add() and is reported by finish() as cut short.
    const Problem why = overCap ? tooLarge(cap) : read ? inflater.finish() : inflater.problem();
    if (!why)
        return true;
    plain->clear();
    if (problem)
        *problem = why;
    return false;
}

} // namespace GzipCopy
