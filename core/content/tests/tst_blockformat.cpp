/*
 * Exercises packBlocks, unpackBlocks and wholeBlocksLength on streams built in memory. Data
 * functions lay out streams or inputs row by row, and the matching test runs them through one of
 * these calls. In most tests the unpack helpers collect status, output bytes and reported
 * positions in an Unpacked for comparison. Qt's own QDataStream, qCompress and qUncompress serve
 * as the second opinion: streams must be readable in both directions. RecordingDevice stands in
 * for files and pipes where the kind of device or the size of a read request matters.
 */
#include "blockformat.h"
#include "testhelpers.h"

#include <QBuffer>
#include <QDataStream>
#include <QtEndian>
#include <QtTest>

#include <cstring>

using TestSupport::randomBytes;

namespace {

// Repeats one 68-byte line and cuts the result to size: 5000 bytes take 74 lines (5032 bytes),
// then lose 32. The content depends on size alone, and a shorter result is a prefix of a longer
// one; outputLimit relies on that when it builds its expected bytes a second time.
QByteArray compressibleBytes(int size)
{
    const QByteArray line = "The quill moves over the moor; the moor keeps what the quill wrote.\n";
    QByteArray bytes;
    bytes.reserve(size);
    while (bytes.size() < size)
        bytes += line;
    bytes.truncate(size);
    return bytes;
}

// Most significant byte first, the default order of QDataStream, so 100 becomes 00 00 00 64. The
// tests use it for block lengths and also for the uncompressed size that qCompress puts before its
// zlib data.
QByteArray bigEndian32(quint32 value)
{
    // The bytes may start uninitialized because the next call overwrites all four.
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian<quint32>(value, reinterpret_cast<uchar *>(bytes.data()));
    return bytes;
}

// A block as the framing writes it: length, then body.
QByteArray frame(const QByteArray &body)
{
    // An empty body gives four zero bytes. That is a different thing from a null block, whose
    // length field is 0xFFFFFFFF and which has no body.
    return bigEndian32(quint32(body.size())) + body;
}

// Reads from a byte array and remembers the largest read it was asked for: QIODevice sizes
// its result buffer to the request before calling readData, so this is the allocation.
class RecordingDevice : public QIODevice
{
public:
    RecordingDevice(const QByteArray &bytes, bool sequential)
        : bytes(bytes)
        , sequential(sequential)
    { }

    bool isSequential() const override { return sequential; }
    // A sequential device gives 0 here, so code under test cannot hold a claimed length against
    // the size of the input.
    qint64 size() const override { return sequential ? 0 : bytes.size(); }
    qint64 bytesAvailable() const override
    {
        // The base class adds what sits in QIODevice's own buffer: bytes already taken through
        // readData but not yet handed to the caller. Without it they would drop out of the count.
        return bytes.size() - offset + QIODevice::bytesAvailable();
    }

    qint64 largestRequest = 0;

protected:
    // Copies what is left, up to the request, and returns 0 once the bytes run out. The offset
    // moves nowhere else, so the device serves a single pass from front to back.
    qint64 readData(char *data, qint64 maxSize) override
    {
        // Recorded before the request is clipped to the remaining bytes: asking for 1 MiB of a
        // 1004-byte input counts as 1 MiB although 1004 bytes are copied.
        largestRequest = qMax(largestRequest, maxSize);
        const qint64 count = qMin<qint64>(maxSize, bytes.size() - offset);
        std::memcpy(data, bytes.constData() + offset, size_t(count));
        offset += count;
        return count;
    }
    // QIODevice leaves this pure virtual, so it must exist; -1 reports an error for any write.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray bytes;
    bool sequential;
    qint64 offset = 0;
};

// What one run of unpackBlocks left behind. The bytes are kept whatever the status, so a test can
// look at the output written before a failure. The positions are in callback order.
struct Unpacked
{
    BlockReader::Status status;
    QByteArray bytes;
    QList<qint64> positions;
};

// Expects a device that is already open for reading. No limit is passed, so the default of
// unpackBlocks applies.
Unpacked unpack(QIODevice *in)
{
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    Unpacked result;
    // The callback writes into the same object that receives the status; both happen before the
    // function returns, so the reference stays valid.
    result.status = unpackBlocks(in, &out, [&](qint64 position) { result.positions << position; });
    result.bytes = out.data();
    return result;
}

// Wraps the bytes in a QBuffer, a random-access device with a known size, and hands over to the
// overload above.
Unpacked unpack(const QByteArray &stream)
{
    QBuffer in;
    in.setData(stream);
    in.open(QIODevice::ReadOnly);
    return unpack(&in);
}

// The toolkit's own reading of a stream: QDataStream framing and qUncompress per block.
QByteArray toolkitUnpack(const QByteArray &stream, int *blocks)
{
    // The stream keeps its default big-endian order and reads from the start of the array.
    QDataStream in(stream);
    QByteArray plain;
    *blocks = 0;
    while (!in.atEnd()) {
        QByteArray body;
        in >> body;
        // A cut length or body sets the status. The text returned then makes the caller's
        // comparison fail, and *blocks holds the number of blocks read before that point.
        if (in.status() != QDataStream::Ok)
            return "<stream status " + QByteArray::number(int(in.status())) + '>';
        // qUncompress gives an empty array for damaged data, so a bad block shows up as missing
        // bytes in the result, while the block is still counted.
        plain += qUncompress(body);
        ++*blocks;
    }
    return plain;
}

} // namespace

// Qt Test runs each private slot as a test; a slot with the suffix _data fills the rows for the
// slot of the same name. The class has no fields, so the tests share nothing through it.
class TestBlockFormat : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data();
    void roundTrip();
    void readsToolkitStream_data();
    void readsToolkitStream();
    void nullBlocksYieldNothing();
    void damagedStream_data();
    void damagedStream();
    void outputLimit_data();
    void outputLimit();
    void hugeLengthIsNotAllocated_data();
    void hugeLengthIsNotAllocated();
    void wholeBlocksOfACutStream_data();
    void wholeBlocksOfACutStream();
};

// The sizes sit around the chunk boundary: 4095 and 4096 bytes make one block, 4097 make two, and
// empty input makes none.
void TestBlockFormat::roundTrip_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<qint64>("chunkSize");
    QTest::addColumn<bool>("sequentialInput");

    const qint64 chunk = 4096;
    QTest::newRow("empty") << QByteArray() << chunk << false;
    QTest::newRow("one byte") << QByteArray("x") << chunk << false;
    QTest::newRow("chunk - 1") << randomBytes(int(chunk) - 1, 1) << chunk << false;
    QTest::newRow("chunk") << randomBytes(int(chunk), 2) << chunk << false;
    QTest::newRow("chunk + 1") << randomBytes(int(chunk) + 1, 3) << chunk << false;
    // Four blocks, the last of which holds just 17 bytes.
    QTest::newRow("random 3 MiB + 17, 1 MiB chunks")
            << randomBytes(3 * 1024 * 1024 + 17, 4) << qint64(1 << 20) << false;
    QTest::newRow("compressible 5 MiB, 1 MiB chunks")
            << compressibleBytes(5 * 1024 * 1024) << qint64(1 << 20) << false;
    QTest::newRow("random 3 MiB from a sequential device")
            << randomBytes(3 * 1024 * 1024, 5) << qint64(1 << 20) << true;
}

// Packs, unpacks through a RecordingDevice, then unpacks the same stream a second time with Qt's
// functions. The second pass catches a packer and unpacker that agree with each other but not with
// Qt.
void TestBlockFormat::roundTrip()
{
    QFETCH(QByteArray, plain);
    QFETCH(qint64, chunkSize);
    QFETCH(bool, sequentialInput);

    QBuffer source(&plain);
    source.open(QIODevice::ReadOnly);
    QBuffer packed;
    packed.open(QIODevice::WriteOnly);
    QVERIFY2(packBlocks(&source, &packed, chunkSize), "packBlocks reported a failure");
    const QByteArray stream = packed.data();
    // Division rounded up: (4097 + 4095) / 4096 is 2, (4096 + 4095) / 4096 is 1, and empty input
    // gives 0.
    const int expectedBlocks = int((plain.size() + chunkSize - 1) / chunkSize);

    RecordingDevice in(stream, sequentialInput);
    // Unbuffered keeps QIODevice from reading ahead on its own account, so requests arrive at
    // readData as the reader makes them.
    in.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    const Unpacked result = unpack(&in);
    // The status is compared by hand so that a failure prints the enum's name instead of a number.
    QVERIFY2(result.status == BlockReader::End,
             qPrintable(QStringLiteral("unpack ended with %1")
                                .arg(QLatin1String(QMetaEnum::fromType<BlockReader::Status>()
                                                           .valueToKey(result.status)))));
    QVERIFY2(result.bytes == plain, "the unpacked bytes differ from the packed input");
    QCOMPARE(result.positions.size(), expectedBlocks);
    // QIODevice reports position 0 for sequential devices, so the end position is compared for
    // random access alone. The block count guards last(), which must not be called on an empty
    // list.
    if (!sequentialInput && expectedBlocks > 0)
        QCOMPARE(result.positions.last(), qint64(stream.size()));

    // The toolkit must read what we write: the launcher in the field unpacks with qUncompress.
    int toolkitBlocks = 0;
    QVERIFY2(toolkitUnpack(stream, &toolkitBlocks) == plain,
             "QDataStream + qUncompress do not give back the packed input");
    QCOMPARE(toolkitBlocks, expectedBlocks);
}

// Level -1 is zlib's default, 0 stores without compressing and 9 compresses hardest. The chunk
// sizes are uneven on purpose of the format: a reader may not assume that blocks share one size.
void TestBlockFormat::readsToolkitStream_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("level");

    QTest::newRow("one chunk") << QList<QByteArray>{compressibleBytes(10000)} << -1;
    QTest::newRow("several sizes") << QList<QByteArray>{randomBytes(1, 6), compressibleBytes(65536),
                                                        randomBytes(70000, 7), QByteArray("tail")}
                                   << -1;
    QTest::newRow("stored, level 0")
            << QList<QByteArray>{randomBytes(5000, 8), randomBytes(300, 9)} << 0;
    QTest::newRow("level 9") << QList<QByteArray>{compressibleBytes(1 << 20)} << 9;
    // qCompress of nothing is four zero bytes with no zlib stream at all.
    QTest::newRow("empty chunk between others")
            << QList<QByteArray>{QByteArray("before"), QByteArray(""), QByteArray("after")} << -1;
}

void TestBlockFormat::readsToolkitStream()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, level);

    QByteArray stream;
    QByteArray plain;
    {
        QDataStream out(&stream, QIODevice::WriteOnly);
        for (const QByteArray &chunk : chunks) {
            // Writing a QByteArray to a QDataStream puts a 32-bit length before the bytes, which
            // is the same framing that frame() builds by hand.
            out << qCompress(chunk, level);
            plain += chunk;
        }
    }

    const Unpacked result = unpack(stream);
    QVERIFY2(result.status == BlockReader::End,
             qPrintable(QStringLiteral("unpack ended with %1")
                                .arg(QLatin1String(QMetaEnum::fromType<BlockReader::Status>()
                                                           .valueToKey(result.status)))));
    QVERIFY2(result.bytes == plain, "a stream written by the toolkit unpacks to other bytes");
    // An empty chunk still counts as a block: "before", "" and "after" must report three positions
    // although the middle one adds no bytes.
    QCOMPARE(result.positions.size(), chunks.size());
}

// QDataStream writes a null QByteArray as the length 0xFFFFFFFF with nothing after it. Such a
// block must be passed over without output and without ending the stream.
void TestBlockFormat::nullBlocksYieldNothing()
{
    QByteArray stream;
    {
        QDataStream out(&stream, QIODevice::WriteOnly);
        // Nulls stand at the start, twice in a row in the middle, and at the very end, so skipping
        // is tried in each of those places.
        out << QByteArray() << qCompress(QByteArray("abc")) << QByteArray() << QByteArray()
            << qCompress(QByteArray("def")) << QByteArray();
    }
    // Checks the premise first: if Qt wrote a null array in another way, the rest of this test
    // would be about something else.
    QVERIFY2(stream.startsWith(bigEndian32(0xFFFFFFFFu)), "a null byte array is not 0xFFFFFFFF");

    const Unpacked result = unpack(stream);
    QCOMPARE(result.status, BlockReader::End);
    QCOMPARE(result.bytes, QByteArray("abcdef"));

    const Unpacked onlyNull = unpack(bigEndian32(0xFFFFFFFFu) + bigEndian32(0xFFFFFFFFu));
    QCOMPARE(onlyNull.status, BlockReader::End);
    QVERIFY2(onlyNull.bytes.isEmpty(), "null blocks produced bytes");
}

// Truncated means the input ended before the header or the claimed body was complete. Corrupt
// means the block arrived whole by its length but its contents do not hold up. The third column is
// the output owed to good blocks before the damage.
void TestBlockFormat::damagedStream_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<BlockReader::Status>("status");
    QTest::addColumn<QByteArray>("bytesBefore");

    const QByteArray good = frame(qCompress(QByteArray("good block")));
    const QByteArray body = qCompress(compressibleBytes(5000));
    QByteArray badChecksum = body;
    // The last byte belongs to the Adler-32 checksum that closes a zlib stream. XOR with a nonzero
    // value is certain to change it, whatever it was.
    badChecksum[badChecksum.size() - 1] = char(badChecksum.at(badChecksum.size() - 1) ^ 0x55);
    QByteArray badHeader = body;
    // Index 4 is the first zlib byte, since qCompress puts a four-byte size before it.
    badHeader[4] = char(0x12); // not a zlib header

    // The explicit length matters: without it the literal would end at its first zero byte.
    QTest::newRow("header of two bytes")
            << QByteArray("\0\0", 2) << BlockReader::Truncated << QByteArray();
    QTest::newRow("good block, then a header of three bytes")
            << good + QByteArray("\0\0\1", 3) << BlockReader::Truncated << QByteArray("good block");
    QTest::newRow("body cut short")
            << frame(body).left(4 + body.size() / 2) << BlockReader::Truncated << QByteArray();
    QTest::newRow("good block, then a body cut short")
            << good + frame(body).chopped(1) << BlockReader::Truncated << QByteArray("good block");
    QTest::newRow("length claims 100, 10 follow")
            << bigEndian32(100) + QByteArray(10, 'x') << BlockReader::Truncated << QByteArray();
    // A length of 0 is not the null marker. Even an empty chunk from qCompress has a four-byte
    // body, so a body of nothing is damage.
    QTest::newRow("body of zero bytes")
            << frame(QByteArray()) << BlockReader::Corrupt << QByteArray();
    QTest::newRow("body of three bytes")
            << frame(QByteArray("\0\0\0", 3)) << BlockReader::Corrupt << QByteArray();
    // A body of four bytes is valid when it declares 0, as qCompress writes it for empty input;
    // here it declares 10 bytes and holds none.
    QTest::newRow("four-byte body claiming data")
            << frame(bigEndian32(10)) << BlockReader::Corrupt << QByteArray();
    // The text is exactly 20 bytes long, like the declared size, so the refusal has to come from
    // the data and not from a mismatch in length.
    QTest::newRow("not a zlib stream")
            << frame(bigEndian32(20) + QByteArray("this is not deflated")) << BlockReader::Corrupt
            << QByteArray();
    QTest::newRow("zlib header damaged")
            << frame(badHeader) << BlockReader::Corrupt << QByteArray();
    QTest::newRow("zlib checksum damaged")
            << frame(badChecksum) << BlockReader::Corrupt << QByteArray();
    // The frame length is computed from the shortened body, so the block itself is complete; what
    // ends early is the zlib data inside. That makes it Corrupt, where cutting the framed stream
    // makes it Truncated.
    QTest::newRow("zlib stream ends early inside a complete block")
            << frame(body.left(body.size() - 6)) << BlockReader::Corrupt << QByteArray();
    QTest::newRow("good block, then garbage") << good + frame(bigEndian32(4) + QByteArray("junk"))
                                              << BlockReader::Corrupt << QByteArray("good block");
    // The header's length is part of the block: a body that unpacks to other than it is damage.
    QTest::newRow("declares one byte more than it holds")
            << good + frame(bigEndian32(5001) + body.mid(4)) << BlockReader::Corrupt
            << QByteArray("good block");
    // mid(4) drops the true size of 5000 and puts another in its place, leaving the zlib data and
    // its checksum intact.
    QTest::newRow("declares one byte less than it holds")
            << good + frame(bigEndian32(4999) + body.mid(4)) << BlockReader::Corrupt
            << QByteArray("good block");
    QTest::newRow("declares nothing, holds 5000 bytes")
            << frame(bigEndian32(0) + body.mid(4)) << BlockReader::Corrupt << QByteArray();
}

// Rows with an empty bytesBefore check the status alone, because every array starts with an empty
// one.
void TestBlockFormat::damagedStream()
{
    QFETCH(QByteArray, stream);
    QFETCH(BlockReader::Status, status);
    QFETCH(QByteArray, bytesBefore);

    const Unpacked result = unpack(stream);
    QCOMPARE(result.status, status);
    // Bytes of a damaged block may have been written before the damage showed; the good
    // blocks before it are all there.
    QVERIFY2(result.bytes.startsWith(bytesBefore),
             qPrintable(QStringLiteral("output %1 does not start with the good blocks")
                                .arg(QString::fromLatin1(result.bytes.toHex().left(80)))));
}

void TestBlockFormat::outputLimit_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<BlockReader::Status>("status");
    QTest::addColumn<int>("written");

    // Three blocks of 4,000 bytes.
    QTest::newRow("exactly the size") << qint64(12000) << BlockReader::End << 12000;
    QTest::newRow("more than the size") << qint64(50000) << BlockReader::End << 12000;
    // Two blocks bring the output to 8000; the third would bring it to 12000, past 11999, so it is
    // refused whole and not cut to fit.
    QTest::newRow("one byte short: the last block is refused")
            << qint64(11999) << BlockReader::Corrupt << 8000;
    QTest::newRow("nothing allowed") << qint64(0) << BlockReader::Corrupt << 0;
}

void TestBlockFormat::outputLimit()
{
    QFETCH(qint64, limit);
    QFETCH(BlockReader::Status, status);
    QFETCH(int, written);

    QByteArray packed;
    {
        // The inner scope ends both buffers before packed is opened again for reading.
        QByteArray plain = compressibleBytes(12000);
        QBuffer in(&plain);
        QVERIFY(in.open(QIODevice::ReadOnly));
        QBuffer out(&packed);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QVERIFY(packBlocks(&in, &out, 4000));
    }
    QBuffer in(&packed);
    QVERIFY(in.open(QIODevice::ReadOnly));
    QByteArray unpacked;
    QBuffer out(&unpacked);
    QVERIFY(out.open(QIODevice::WriteOnly));
    // An empty callback is allowed; positions are not needed here.
    QCOMPARE(unpackBlocks(&in, &out, {}, limit), status);
    // A refused block writes nothing: the output never passes the limit.
    QCOMPARE(unpacked.size(), written);
    QCOMPARE(unpacked, compressibleBytes(12000).left(written));
}

void TestBlockFormat::hugeLengthIsNotAllocated_data()
{
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<quint32>("length");

    // 0xFFFFFFFE is the largest length that is not the null marker, and it does not fit a signed
    // 32-bit integer. 0x7FFFFF00 in the next row does fit, so a check of the sign alone would let
    // it through.
    QTest::newRow("file-like, 4 GiB - 2") << false << 0xFFFFFFFEu;
    QTest::newRow("file-like, 2 GiB - 256") << false << 0x7FFFFF00u;
    // Regression: a sequential device (a pipe, a socket) cannot report its size, so the
    // body must not be requested in one piece of the claimed length.
    QTest::newRow("sequential, 4 GiB - 2") << true << 0xFFFFFFFEu;
    QTest::newRow("sequential, 2 GiB - 256") << true << 0x7FFFFF00u;
}

// A header claims gigabytes while 1000 bytes follow. The test looks at how much the reader asked
// for at once, since that request is what costs memory.
void TestBlockFormat::hugeLengthIsNotAllocated()
{
    QFETCH(bool, sequential);
    QFETCH(quint32, length);

    RecordingDevice in(bigEndian32(length) + randomBytes(1000, 10), sequential);
    // Buffering would put QIODevice's own read sizes in place of the reader's, and largestRequest
    // would no longer measure the reader.
    in.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    const Unpacked result = unpack(&in);
    QVERIFY2(result.status == BlockReader::Truncated || result.status == BlockReader::Corrupt,
             qPrintable(QStringLiteral("unpack ended with %1")
                                .arg(QLatin1String(QMetaEnum::fromType<BlockReader::Status>()
                                                           .valueToKey(result.status)))));
    QVERIFY2(result.bytes.isEmpty(), "a damaged block produced bytes");
    QVERIFY2(in.largestRequest < 64 * 1024 * 1024,
             qPrintable(
                     QStringLiteral("the reader asked for %1 bytes at once from a 1004-byte input")
                             .arg(in.largestRequest)));
    // With a known size, the reader can see that fewer bytes remain than claimed, so the answer
    // must be Truncated. For a sequential device either failure is accepted.
    if (!sequential)
        QCOMPARE(result.status, BlockReader::Truncated);
}

// The expected value is the length of the longest run of complete blocks from the start, in bytes
// and with headers included.
void TestBlockFormat::wholeBlocksOfACutStream_data()
{
    const QByteArray first = frame(qCompress(QByteArray("first block")));
    const QByteArray null = bigEndian32(0xFFFFFFFFu);
    const QByteArray second = frame(qCompress(compressibleBytes(5000)));
    const QByteArray stream = first + null + second;

    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<qint64>("whole");
    QTest::newRow("nothing") << QByteArray() << qint64(0);
    QTest::newRow("half a header") << stream.left(2) << qint64(0);
    // Four bytes are a complete header but not a complete block, so they count for nothing.
    QTest::newRow("a header without its body") << stream.left(4) << qint64(0);
    QTest::newRow("one block") << stream.left(first.size()) << qint64(first.size());
    // A null block is whole with its header alone, which adds 4.
    QTest::newRow("a null block after it")
            << stream.left(first.size() + 4) << qint64(first.size() + 4);
    // One missing byte discounts the last block entirely, and the answer falls back to the end of
    // the null block.
    QTest::newRow("cut inside the last body")
            << stream.left(stream.size() - 1) << qint64(first.size() + 4);
    QTest::newRow("all of it") << stream << qint64(stream.size());
    QTest::newRow("a length past the end")
            << first + bigEndian32(0x7FFFFFF0u) + QByteArray(100, 'x') << qint64(first.size());
}

void TestBlockFormat::wholeBlocksOfACutStream()
{
    QFETCH(QByteArray, held);
    QFETCH(qint64, whole);
    QBuffer device(&held);
    QVERIFY(device.open(QIODevice::ReadOnly));
    QCOMPARE(wholeBlocksLength(&device), whole);
}

// Runs the tests without a GUI application, so no display is needed. The include after it brings
// in the moc output that a Q_OBJECT class defined in a .cpp file requires.
QTEST_GUILESS_MAIN(TestBlockFormat)
#include "tst_blockformat.moc"
