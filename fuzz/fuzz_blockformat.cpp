// Any bytes as a downloaded ".qtzip": the block reader and the unpack loop the download
// completion runs. Whatever unpacks must pack and unpack again to the same bytes.

#include "blockformat.h"
#include "fuzzcheck.h"

#include <QBuffer>
#include <QByteArray>

#include <cstddef>
#include <cstdint>

// Only a stream that unpacks through to End goes on to the round trip; a refused one ends the run
// after the position and status checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fromRawData makes no copy, so the array is valid only while the caller's buffer is, which
    // covers this call.
    const QByteArray packed
            = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    QBuffer in;
    in.setData(packed);
    in.open(QIODevice::ReadOnly);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    qint64 lastPosition = 0;
    const BlockReader::Status status = unpackBlocks(&in, &out, [&](qint64 position) {
        // The strict comparison also rejects a repeated position, so a loop that reports without
        // consuming input fails here.
        FUZZ_CHECK(position > lastPosition && position <= qint64(size),
                   "the input position moves forward inside the input");
        lastPosition = position;
    });
    FUZZ_CHECK(status != BlockReader::Ok, "the unpack loop ends on a final status");
    if (status != BlockReader::End)
        return 0;

    const QByteArray plain = out.data();
    QBuffer source;
    source.setData(plain);
    source.open(QIODevice::ReadOnly);
    QBuffer repacked;
    repacked.open(QIODevice::WriteOnly);
    FUZZ_CHECK(packBlocks(&source, &repacked, 4096, 1), "what unpacked packs again");
    // Reopening switches the buffer to reading and puts its position back at 0, where the packed
    // stream starts.
    repacked.close();
    repacked.open(QIODevice::ReadOnly);
    QBuffer again;
    again.open(QIODevice::WriteOnly);
    FUZZ_CHECK(unpackBlocks(&repacked, &again) == BlockReader::End, "a packed stream unpacks");
    FUZZ_CHECK(again.data() == plain, "pack and unpack give back the same bytes");
    return 0;
}
