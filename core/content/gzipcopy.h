#pragma once

#include "problem.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

// The gzip copy a release serves beside its manifest ("manifest.json.gz"): the same bytes,
// smaller on the wire. The signature stays over the plain bytes.
namespace GzipCopy {

inline constexpr char suffix[] = ".gz";

// True when bytes begin as a gzip member does; JSON never does.
bool isGzip(const QByteArray &bytes);

// libdeflate's level 10 makes a large manifest's copy about 15% smaller than zlib's best
// level does, in a fifth more time.
inline constexpr int compressionLevel = 10;

// One gzip member of the whole of plain, at a libdeflate level (1 to 12). Empty when it could
// not be made.
QByteArray compress(const QByteArray &plain, int level = compressionLevel);

// Inflates one gzip member as its bytes come, handing the plain bytes on piece by piece, so
// that neither the copy nor what it inflates to is ever held whole.
class Inflater
{
public:
    // Takes a piece of plain bytes; false stops the inflating (the receiver's cap, a write).
    using Sink = std::function<bool(const char *bytes, qint64 size)>;

    Inflater();
    ~Inflater();
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // The next bytes of the copy. false: it is damaged (problem() says so), or bytes follow
    // its end, or the sink said stop (problem() is then none).
    bool add(const char *bytes, qint64 size, const Sink &sink);
    // After the last add(): none when the member ended exactly at the end of the bytes.
    Problem finish() const;
    Problem problem() const { return why; }
    // Starts again with the first byte of a copy.
    void reset();

private:
    struct Stream;
    std::unique_ptr<Stream> stream;
    bool ended = false;
    Problem why;
};

// Inflates the gzip bytes into *plain, never holding more than cap bytes of output: a copy
// that would inflate past it is refused as soon as it does. false: *plain is empty and
// problem (if given) says why, UnreadableManifest when the cap was the reason, CorruptDownload
// when the copy is damaged or cut.
bool inflate(const QByteArray &gzip, qint64 cap, QByteArray *plain, Problem *problem = nullptr);

// The problem of a copy that inflates past cap bytes.
Problem tooLarge(qint64 cap);

} // namespace GzipCopy
