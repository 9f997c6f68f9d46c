#include "gzipcopy.h"

#include <libdeflate.h>

#include <limits>
#include <memory>

// A file of its own: only the publisher and the tests make copies, so the launcher, which
// reads them with zlib alone, never links libdeflate.
namespace GzipCopy {

QByteArray compress(const QByteArray &plain, int level)
{
    const std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
            libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
    if (!compressor)
        return QByteArray();
    const size_t bound = libdeflate_gzip_compress_bound(compressor.get(), size_t(plain.size()));
    if (bound > size_t(std::numeric_limits<int>::max()))
        return QByteArray();
    QByteArray out(int(bound), Qt::Uninitialized);
    const size_t written = libdeflate_gzip_compress(compressor.get(), plain.constData(),
                                                    size_t(plain.size()), out.data(), bound);
    if (written == 0)
        return QByteArray();
    out.truncate(int(written));
    return out;
}

} // namespace GzipCopy
