// The block index beside a ".qtzip" and the scan that finds its pieces in an old file: what
// the publisher writes reads back the same, an index that lies is refused before it is used,
// and every piece the scan reports holds exactly the bytes the index describes.

#include "blockformat.h"
#include "blockindex.h"
#include "patchplan.h"
#include "piecematch.h"
#include "testhelpers.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

using TestSupport::mixedBytes;
using TestSupport::noProblem;
using TestSupport::randomBytes;

namespace {

// One block of the packed file holds this much plain data, so with 4 KiB pieces a block spans 16
// of them. A test that wants other blocks passes its own size to both pack() and buildIndex().
constexpr qint64 chunk = 64 * 1024;

QByteArray pack(const QByteArray &plain, qint64 chunkSize = chunk)
{
    // The data goes in before open(): QBuffer ignores setData() on a device that is already open.
    QBuffer in;
    in.setData(plain);
    in.open(QIODevice::ReadOnly);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    packBlocks(&in, &out, chunkSize, 6);
    return out.data();
}

// Builds from both copies of the file, so packed must come from pack() of the same plain bytes
// with the same chunkSize. The result is false with the reason in error, which lets callers use it
// straight inside QVERIFY2.
bool buildIndex(const QByteArray &plain, const QByteArray &packed, BlockIndex *index,
                QString *error, qint64 chunkSize = chunk)
{
    QBuffer plainDevice;
    plainDevice.setData(plain);
    plainDevice.open(QIODevice::ReadOnly);
    QBuffer packedDevice;
    packedDevice.setData(packed);
    packedDevice.open(QIODevice::ReadOnly);
    return noProblem(BlockIndex::build(&plainDevice, &packedDevice, chunkSize, index), error);
}

// The reference scan, over memory in one pass. A scan that fails is marked with reusedPieces -1,
// so a caller can tell it from a scan that ran and found nothing, which gives 0.
PieceMatch match(const BlockIndex &index, const QByteArray &old)
{
    QBuffer device;
    device.setData(old);
    device.open(QIODevice::ReadOnly);
    PieceMatch result;
    if (!matchPieces(index, &device, &result))
        result.reusedPieces = -1;
    return result;
}

// Overwrites four bytes in place, most significant first: 1 becomes 00 00 00 01. Nothing checks
// the range, so at + 4 must not pass the end. The non-const data() detaches first, so another
// QByteArray sharing these bytes keeps its own.
void putBigEndian32(QByteArray *bytes, int at, quint32 value)
{
    qToBigEndian<quint32>(value, reinterpret_cast<uchar *>(bytes->data()) + at);
}

} // namespace

// Qt Test runs each private slot as a test, and one whose name has a _data twin runs once per row
// of that table. The tests share no members, so each builds its own files and index and can run
// alone.
class TestBlockIndex : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip();
    void lyingIndex_data();
    void lyingIndex();
    void findsPieces_data();
    void findsPieces();
    void spansFindWhatOneScanFinds();
    void planCoversTheHolesInSmallRanges_data();
    void planCoversTheHolesInSmallRanges();
    void largestIndexOfASize_data();
    void largestIndexOfASize();
    void headAndGroups_data();
    void headAndGroups();
    void groupsThenPiecesFindWhatOneScanFinds_data();
    void groupsThenPiecesFindWhatOneScanFinds();
};

void TestBlockIndex::largestIndexOfASize_data()
{
    QTest::addColumn<qint64>("fileSize");
    QTest::newRow("one byte") << qint64(1);
    QTest::newRow("one piece") << qint64(4096);
    QTest::newRow("a megabyte and a bit") << qint64(1000 * 1000 + 17);
    QTest::newRow("300 MiB") << qint64(300) * 1024 * 1024;
    QTest::newRow("5 GiB") << qint64(5) * 1024 * 1024 * 1024;
}

// The cap a launcher puts on an index is the index of the size with its pieces at the
// shift the size calls for and blocks as fine as the finest piece; finer blocks pass it.
void TestBlockIndex::largestIndexOfASize()
{
    QFETCH(qint64, fileSize);
    // Only the counts matter to the encoded size, so the lengths and checksums are fillers and no
    // file of that size is needed. Both counts round up: 1000017 bytes in 4096-byte pieces give
    // 245, the last one short.
    const auto encodedSize = [fileSize](int shift, qint64 chunk) {
        BlockIndex index;
        index.fileSize = fileSize;
        index.chunkSize = chunk;
        index.pieceShift = shift;
        index.blockLengths.fill(1, int((fileSize + chunk - 1) / chunk));
        const int pieces = int((fileSize + index.pieceSize() - 1) / index.pieceSize());
        index.weak.fill(0, pieces);
        index.strong.fill(0, pieces);
        return qint64(index.toBytes().size());
    };
    const int shift = BlockIndex::pieceShiftFor(fileSize);
    const qint64 cap = BlockIndex::maxEncodedSize(fileSize);
    // Equality, not a bound: a cap one byte lower would refuse an index that is allowed, and one
    // byte higher would let through more than is allowed.
    QCOMPARE(encodedSize(shift, 4096), cap);
    // What a launcher asks for first is the head at the publisher's chunk size.
    if (fileSize > BlockIndex::defaultChunkSize) {
        BlockIndex index;
        index.fileSize = fileSize;
        index.pieceShift = shift;
        index.blockLengths.fill(1, int((fileSize - 1) / BlockIndex::defaultChunkSize + 1));
        // The head carries a record per group and no piece entries, so strong can stay empty here.
        // The count is rounded up as (size - 1) / piece + 1, which for sizes above zero equals the
        // form used in the lambda.
        index.weak.fill(0, int((fileSize - 1) / index.pieceSize() + 1));
        QCOMPARE(BlockIndex::firstFetch(fileSize), index.headLength());
    }
    QVERIFY(encodedSize(shift, 64 * 1024) <= cap);
    // Blocks of 2048 bytes need more lengths than the cap has room for: a 4096-byte file has two
    // blocks instead of one. A file of at most 2048 bytes has a single block either way, so its
    // index is no larger and the row of one byte is let off.
    QVERIFY(encodedSize(shift, 2048) > cap || fileSize <= 2048);
}

void TestBlockIndex::roundTrip()
{
    // The size is chosen to end inside a block and inside a piece: 15 full blocks and 16977 bytes,
    // 244 full pieces and 593 bytes. The rounding up of both counts and the short tail are thus
    // part of the test.
    const QByteArray plain = mixedBytes(1000 * 1000 + 17, 1, 48 * 1024);
    const QByteArray packed = pack(plain);
    BlockIndex built;
    QString error;
    QVERIFY2(buildIndex(plain, packed, &built, &error), qPrintable(error));
    QCOMPARE(built.pieceSize(), qint64(4096));
    QCOMPARE(built.pieceCount(), 245); // the last one short
    QCOMPARE(built.blockLengths.size(), 16);
    QCOMPARE(built.packedSize(), qint64(packed.size()));

    BlockIndex read;
    const QByteArray bytes = built.toBytes();
    // Three tables follow the header: 4 bytes for each of 16 blocks, 12 for each of 16 groups of
    // up to 16 pieces, and 10 for each of 245 pieces.
    QCOMPARE(bytes.size(), BlockIndex::headerBytes + 16 * 4 + 16 * 12 + 245 * 10);
    QVERIFY2(noProblem(BlockIndex::parse(bytes, plain.size(), &read), &error), qPrintable(error));
    QCOMPARE(read.fileSize, qint64(plain.size()));
    QCOMPARE(read.chunkSize, chunk);
    QCOMPARE(read.blockLengths, built.blockLengths);
    QCOMPARE(read.blockOffsets, built.blockOffsets);
    QCOMPARE(read.weak, built.weak);
    QCOMPARE(read.strong, built.strong);

    // Each block's range in the ".qtzip" unpacks to its chunk of the file, and each piece's
    // checksums are those of its bytes.
    for (int i = 0; i < read.blockLengths.size(); ++i) {
        QBuffer block;
        block.setData(packed.mid(int(read.blockOffsets.at(i)), int(read.blockLengths.at(i))));
        block.open(QIODevice::ReadOnly);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        QCOMPARE(unpackBlocks(&block, &out), BlockReader::End);
        QCOMPARE(out.data(), plain.mid(int(i * chunk), int(chunk)));
    }
    // Piece 244 starts at 999424 and has 593 bytes. Its checksums cover just those bytes with no
    // padding, so a reader must use pieceLength() and not pieceSize() for the last piece.
    const int last = read.pieceCount() - 1;
    const QByteArray tail = plain.mid(int(last * read.pieceSize()));
    QCOMPARE(read.pieceLength(last), qint64(tail.size()));
    QCOMPARE(read.weak.at(last), PieceChecksum::weak(tail.constData(), tail.size()));
    QCOMPARE(read.strong.at(last), PieceChecksum::strong(tail.constData(), tail.size()));
}

void TestBlockIndex::lyingIndex_data()
{
    QTest::addColumn<QString>("lie");
    QTest::addColumn<QString>("reason");

    QTest::newRow("not an index") << "magic"
                                  << "not a block index";
    QTest::newRow("a later format") << "format"
                                    << "another format";
    QTest::newRow("another file's size") << "file size"
                                         << "does not describe a file";
    QTest::newRow("a negative size") << "negative size"
                                     << "does not describe a file";
    QTest::newRow("no chunk size") << "chunk zero"
                                   << "does not describe a file";
    QTest::newRow("pieces below 4 KiB") << "piece shift"
                                        << "does not describe a file";
    QTest::newRow("pieces coarser than the size calls for") << "coarse pieces"
                                                            << "does not describe a file";
    QTest::newRow("more blocks than the size allows") << "one more block"
                                                      << "does not describe a file";
    QTest::newRow("a huge block count") << "huge count"
                                        << "does not describe a file";
    QTest::newRow("cut short") << "cut"
                               << "its counts say";
    QTest::newRow("a block longer than it can be") << "long block"
                                                   << "impossible length";
    QTest::newRow("a block shorter than its header") << "short block"
                                                     << "impossible length";
    QTest::newRow("larger than 1% of its compressed copy") << "compressible"
                                                           << "larger than 1%";
}

void TestBlockIndex::lyingIndex()
{
    QFETCH(QString, lie);
    QFETCH(QString, reason);

    // 614405 bytes make 10 blocks and 151 pieces, the last of 5 bytes. Adding one to the size
    // leaves both counts as they were, so in the "file size" case nothing but the size itself
    // disagrees.
    QByteArray plain = mixedBytes(600 * 1024 + 5, 2, 48 * 1024);
    // This case changes no byte of the index below. A run of one letter packs to very little,
    // while 150 piece entries alone take 1500 bytes, so the proportion to the packed size is what
    // gets it refused.
    if (lie == QLatin1String("compressible"))
        plain = QByteArray(600 * 1024, 'z');
    BlockIndex built;
    QString error;
    QVERIFY2(buildIndex(plain, pack(plain), &built, &error), qPrintable(error));
    QByteArray bytes = built.toBytes();
    qint64 size = plain.size();

    if (lie == QLatin1String("magic"))
        bytes[0] = 'X';
    else if (lie == QLatin1String("format"))
        bytes[4] = 3;
    else if (lie == QLatin1String("file size"))
        size += 1;
    else if (lie == QLatin1String("negative size")) {
        // One block and one piece of a size below zero, as a manifest might claim it.
        size = -5;
        bytes = bytes.left(BlockIndex::headerBytes + 4 + BlockIndex::weakBytes
                           + BlockIndex::strongBytes);
        // The header and the size passed to parse() both say -5, so comparing them shows nothing
        // wrong. Nor does the block count: (-5 - 1) / 65536 + 1 is 1, the count written below. The
        // sign has to be checked for itself.
        qToBigEndian<quint64>(quint64(size), reinterpret_cast<uchar *>(bytes.data()) + 8);
        putBigEndian32(&bytes, 20, 1);
        putBigEndian32(&bytes, BlockIndex::headerBytes, 4);
    } else if (lie == QLatin1String("chunk zero"))
        putBigEndian32(&bytes, 16, 0);
    else if (lie == QLatin1String("piece shift"))
        bytes[5] = 11;
    else if (lie == QLatin1String("coarse pieces")) {
        // Counts and checksums all agree with 8 KiB pieces.
        BlockIndex coarse = built;
        // Shift 13 means 8192-byte pieces. The old checksums must be cleared before the loop, or
        // the 76 new ones would be appended after the 151 of the finer pieces and the counts would
        // no longer agree.
        coarse.pieceShift = 13;
        coarse.weak.clear();
        coarse.strong.clear();
        for (qint64 at = 0; at < plain.size(); at += coarse.pieceSize()) {
            // The last step is cut at the end of the file: after 75 pieces of 8192 bytes only 5
            // are left, and reading a full piece there would run past the buffer.
            const qint64 length = qMin(coarse.pieceSize(), plain.size() - at);
            coarse.weak.append(PieceChecksum::weak(plain.constData() + at, length));
            coarse.strong.append(PieceChecksum::strong(plain.constData() + at, length));
        }
        bytes = coarse.toBytes();
    } else if (lie == QLatin1String("one more block")) {
        // The count goes from 10 to 11 and a zero length is inserted to match it, so the bytes are
        // as long as the counts say. The index is therefore refused for its count and not for
        // being cut short.
        putBigEndian32(&bytes, 20, quint32(built.blockLengths.size() + 1));
        bytes.insert(BlockIndex::headerBytes, QByteArray(4, '\0'));
    } else if (lie == QLatin1String("huge count"))
        putBigEndian32(&bytes, 20, 0xFFFFFFFF);
    else if (lie == QLatin1String("cut"))
        bytes.chop(1);
    else if (lie == QLatin1String("long block"))
        putBigEndian32(&bytes, BlockIndex::headerBytes, quint32(chunk + chunk / 100));
    else if (lie == QLatin1String("short block"))
        putBigEndian32(&bytes, BlockIndex::headerBytes, 3);

    // A refusal must name its cause, so the kind and a part of the text are both compared; a lie
    // caught by the wrong check would fail here. A refused index must also leave read empty, so
    // nobody can go on with half of it.
    BlockIndex read;
    const Problem problem = BlockIndex::parse(bytes, size, &read);
    QCOMPARE(problem.kind, Problem::Kind::UnreadableIndex);
    QVERIFY2(problem.detail.contains(reason), qPrintable(problem.detail));
    QCOMPARE(read.pieceCount(), 0);
    QVERIFY(read.blockLengths.isEmpty());
}

void TestBlockIndex::findsPieces_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<int>("minimumPercent"); // of the current file's bytes found in the old
    QTest::addColumn<int>("maximumPercent");

    // 1048909 bytes make 257 pieces, the last of 333 bytes. The percentages below follow from this
    // size and the 4096-byte pieces.
    const QByteArray base = mixedBytes(1024 * 1024 + 333, 3, 48 * 1024);
    QTest::newRow("same file") << base << base << 100 << 100;

    QByteArray changed = base;
    // The new bytes run from 500000 up to 510000 and touch pieces 122 to 124. Those three cost
    // 12288 bytes, which leaves 98.8% and rounds down to 98.
    changed.replace(500000, 10000, randomBytes(10000, 4));
    QTest::newRow("changed in the middle") << base << changed << 98 << 99;

    QByteArray inserted = base;
    QByteArray deleted = base;
    // The highest place is edited first, so the offsets still to come are not moved by the edits
    // already made. An edit spoils the pieces it touches, and what follows is found again at an
    // offset that is no multiple of the piece size.
    for (int i = 9; i >= 0; --i) {
        inserted.insert(50000 + i * 100000, randomBytes(100, 5 + quint32(i)));
        deleted.remove(50000 + i * 100000, 100);
    }
    QTest::newRow("100 bytes inserted at 10 places") << base << inserted << 95 << 99;
    QTest::newRow("100 bytes removed at 10 places") << base << deleted << 95 << 99;
    // The new last piece is 3680 bytes long and sits in the middle of the old file. Expecting 100%
    // means a short last piece has to be found there too, not just at the old file's end.
    QTest::newRow("shrank") << base << base.left(700000) << 100 << 100;
    // The 333 old bytes at the end now share a piece with new ones, so that piece is lost: 256
    // pieces of 1118909 bytes are 93.7%.
    QTest::newRow("grew") << base << base + randomBytes(70000, 6) << 93 << 94;
    // The second half is 524288 + 333 bytes, so the first half lands 333 bytes off the piece grid.
    // Only the piece across the seam mixes both halves; the others are found, most of the moved
    // ones at unaligned old offsets.
    QTest::newRow("blocks reordered") << base << base.mid(524288) + base.left(524288) << 99 << 100;
    QTest::newRow("another file entirely") << base << randomBytes(base.size(), 7) << 0 << 0;
    QTest::newRow("no old bytes") << QByteArray() << base << 0 << 0;
    QTest::newRow("old file shorter than a piece") << base.left(100) << base << 0 << 0;
    // Many pieces with the same bytes: each is found, all from one place.
    QTest::newRow("repeated pieces")
            << QByteArray(300000, '\0') + base << base + QByteArray(200000, '\0') << 99 << 100;
}

void TestBlockIndex::findsPieces()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, current);
    QFETCH(int, minimumPercent);
    QFETCH(int, maximumPercent);

    BlockIndex index;
    QString error;
    QVERIFY2(buildIndex(current, pack(current), &index, &error), qPrintable(error));
    const PieceMatch found = match(index, old);
    QVERIFY(found.reusedPieces >= 0);
    QCOMPARE(found.oldOffset.size(), index.pieceCount());

    // Every piece reported holds the current file's bytes: a wrong offset would patch in
    // other bytes.
    qint64 reused = 0;
    for (int i = 0; i < index.pieceCount(); ++i) {
        const qint64 offset = found.oldOffset.at(i);
        if (offset < 0)
            continue;
        const qint64 length = index.pieceLength(i);
        // An offset too near the old file's end fails here as well: mid() then returns fewer bytes
        // than the piece has, and the two cannot be equal.
        QVERIFY2(old.mid(int(offset), int(length))
                         == current.mid(int(i * index.pieceSize()), int(length)),
                 qPrintable(QStringLiteral("piece %1 at old offset %2").arg(i).arg(offset)));
        reused += length;
    }
    QCOMPARE(found.reusedBytes, reused);
    // The division rounds down, so 100 is reached only when every byte was found. qMax() keeps an
    // empty current file from dividing by zero.
    const int percent = int(reused * 100 / qMax(1, current.size()));
    QVERIFY2(percent >= minimumPercent && percent <= maximumPercent,
             qPrintable(QStringLiteral("%1% reused").arg(percent)));
}

// The old file read in spans at once: pieces on either side of a span's edge are found, and
// every one reported holds the right bytes.
void TestBlockIndex::spansFindWhatOneScanFinds()
{
    const QByteArray base = mixedBytes(6 * 1024 * 1024 + 123, 8, 48 * 1024);
    QByteArray current = base;
    // Edits at the edges of 2, 3 and 4 spans, and between them.
    for (const qint64 at :
         {qint64(5 * 1024 * 1024), qint64(4718592), qint64(4194304), qint64(3 * 1024 * 1024 + 77),
          qint64(2 * 1024 * 1024), qint64(1572864), qint64(700000)})
        current.insert(int(at), randomBytes(50, quint32(at)));
    BlockIndex index;
    QString error;
    QVERIFY2(buildIndex(current, pack(current), &index, &error), qPrintable(error));
    const PieceMatch one = match(index, base);
    QVERIFY(one.reusedPieces > 0);

    QTemporaryDir dir;
    const QString old = dir.filePath(QStringLiteral("old.bin"));
    QVERIFY(TestSupport::writeWholeFile(old, base));
    QFile oldFile(old);
    QVERIFY(oldFile.open(QIODevice::ReadOnly));
    // One open handle serves every round. The totals must equal those of the single scan for any
    // number of threads; offsets are not compared with it but checked by the bytes they point at,
    // since a piece may have more than one copy.
    for (int threads : {1, 2, 3, 4}) {
        PieceMatch spans;
        QVERIFY(matchPiecesInFile(index, &oldFile, threads, &spans));
        QCOMPARE(spans.reusedPieces, one.reusedPieces);
        QCOMPARE(spans.reusedBytes, one.reusedBytes);
        for (int i = 0; i < index.pieceCount(); ++i) {
            const qint64 offset = spans.oldOffset.at(i);
            if (offset >= 0)
                QVERIFY2(base.mid(int(offset), int(index.pieceLength(i)))
                                 == current.mid(int(i * index.pieceSize()),
                                                int(index.pieceLength(i))),
                         qPrintable(QStringLiteral("%1 threads: piece %2").arg(threads).arg(i)));
        }
    }
}

void TestBlockIndex::planCoversTheHolesInSmallRanges_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<qint64>("chunkSize");

    const QByteArray mixed = mixedBytes(6 * 1024 * 1024 + 5, 9, 48 * 1024);
    QByteArray changed = mixed;
    // Seven places are overwritten, from 100000 to 5500000, each 30000 bytes long, which is 8 or 9
    // pieces. The size stays the same, so pieces between the places keep their offsets.
    for (int at = 100000; at < changed.size(); at += 900000)
        changed.replace(at, 30000, randomBytes(30000, quint32(at)));
    QTest::newRow("mixed, changed in places") << mixed << changed << chunk;
    QTest::newRow("random, nothing reused")
            << QByteArray() << randomBytes(5 * 1024 * 1024, 10) << chunk;
    // Packs to almost nothing: a range of a few compressed bytes must not unpack to the whole
    // file in memory.
    const QByteArray zeros(20 * 1024 * 1024, '\0');
    QTest::newRow("zeros, nothing reused") << QByteArray() << zeros.left(12 * 1024 * 1024) << chunk;
    // One block alone would unpack to more than a patch may hold.
    QTest::newRow("zeros in 16 MiB blocks") << QByteArray() << zeros << qint64(16 * 1024 * 1024);
    QTest::newRow("zeros in 4 MiB blocks") << QByteArray() << zeros << qint64(4 * 1024 * 1024);
}

// Every piece the old file lacks is fetched exactly once, and no range asks for or unpacks to
// more than the planner's limit.
void TestBlockIndex::planCoversTheHolesInSmallRanges()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, current);
    QFETCH(qint64, chunkSize);

    BlockIndex index;
    QString error;
    QVERIFY2(buildIndex(current, pack(current, chunkSize), &index, &error, chunkSize),
             qPrintable(error));
    const PieceMatch found = match(index, old);
    const PatchPlan plan = PatchPlanner::plan(index, found);

    // One counter per piece. Each range adds one to the pieces it brings, so a gap shows as 0 and
    // an overlap between two ranges as 2.
    QVector<int> covered(index.pieceCount(), 0);
    qint64 bytes = 0;
    for (const PatchRange &range : plan.ranges) {
        QVERIFY2(PatchPlanner::heldBy(range) <= PatchPlanner::heldLimit,
                 qPrintable(QStringLiteral("%1 bytes held").arg(PatchPlanner::heldBy(range))));
        // Only a single block may be larger than a range.
        if (!range.packed || range.blockCount > 1) {
            QVERIFY2(range.length <= PatchPlanner::largestRange,
                     qPrintable(QString::number(range.length)));
            QVERIFY2(range.plainLength <= PatchPlanner::largestRange,
                     qPrintable(QString::number(range.plainLength)));
        }
        // A range must start on a piece, or the loop below would count for the wrong ones. The end
        // may be short: with 6 MiB + 5 bytes, a range up to the end still counts piece 1536, which
        // has only 5 bytes.
        QCOMPARE(range.plainOffset % index.pieceSize(), qint64(0));
        for (qint64 at = range.plainOffset; at < range.plainOffset + range.plainLength;
             at += index.pieceSize())
            ++covered[int(at / index.pieceSize())];
        bytes += range.length;
    }
    QCOMPARE(plan.bytesToFetch, bytes);
    for (int piece = 0; piece < index.pieceCount(); ++piece) {
        // A missing piece must come exactly once. A piece the old file has may still come along,
        // as a packed range is made of whole blocks and a block of 64 KiB holds 16 pieces, but
        // never twice.
        if (found.oldOffset.at(piece) < 0)
            QVERIFY2(covered.at(piece) == 1, qPrintable(QStringLiteral("piece %1").arg(piece)));
        else
            QVERIFY2(covered.at(piece) <= 1, qPrintable(QStringLiteral("piece %1").arg(piece)));
    }
}

void TestBlockIndex::headAndGroups_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason"); // empty: taken

    QTest::newRow("the head alone") << "head"
                                    << "";
    QTest::newRow("head and every group") << "whole"
                                          << "";
    QTest::newRow("the groups a patch asks for") << "some groups"
                                                 << "";
    QTest::newRow("the earlier format") << "format 1"
                                        << "";
    QTest::newRow("an earlier format's head is the whole") << "format 1 cut"
                                                           << "its counts say";
    QTest::newRow("a head cut in its groups") << "head cut"
                                              << "its counts say";
    QTest::newRow("a group's entries that are not its digest's")
            << "lying entry"
            << "group 3 of the block index does not match its head";
    QTest::newRow("a group's checksum that is not its entries'")
            << "lying checksum"
            << "group 3 of the block index does not match its head";
    QTest::newRow("a group cut short") << "cut group"
                                       << "not whole groups";
    QTest::newRow("another range's groups") << "other range"
                                            << "does not match its head";
    QTest::newRow("groups past the last") << "past the end"
                                          << "not whole groups";
}

// A head is taken alone; piece entries are taken only as whole groups, each matching the
// digest and checksum the head gives it, so nothing but the head needs the manifest's digest.
void TestBlockIndex::headAndGroups()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    const QByteArray plain = mixedBytes(1000 * 1000 + 17, 11, 48 * 1024);
    BlockIndex built;
    QString error;
    QVERIFY2(buildIndex(plain, pack(plain), &built, &error), qPrintable(error));
    QCOMPARE(built.groupCount(), 16); // 245 pieces, the last group of 5
    const QByteArray whole = built.toBytes();
    const QByteArray head = built.headBytes();
    QCOMPARE(head.size(), BlockIndex::headerBytes + 16 * 4 + 16 * 12);
    QCOMPARE(built.headLength(), qint64(head.size()));
    QCOMPARE(whole.left(head.size()), head);
    Problem problem;
    // The header alone is enough to learn how long the head is, so a reader can fetch the header
    // first and then ask for exactly the rest.
    QCOMPARE(BlockIndex::headLengthOf(whole.left(BlockIndex::headerBytes), plain.size(), &problem),
             qint64(head.size()));
    // Returns the entries of count groups as they stand in the whole index. The end is capped at
    // the index's own end, because group 15 has 5 pieces and so 50 bytes of entries, not the 160
    // of a full group.
    const auto entries = [&](int group, int count) {
        const qint64 from = built.entriesOffset(group);
        return whole.mid(
                int(from),
                int(qMin(qint64(whole.size()), built.entriesOffset(group + count)) - from));
    };

    BlockIndex read;
    // Stays true for the kind "head", which parses the head below and then adds no entries.
    bool taken = true;
    if (kind == QLatin1String("format 1") || kind == QLatin1String("format 1 cut")) {
        // Format 1 has no group records, so it is 16 * 12 = 192 bytes shorter and its piece
        // entries follow the block lengths directly. With no groups to fetch by, the length of its
        // head is that of the whole index.
        QByteArray bytes = built.toBytes(1);
        QCOMPARE(bytes.size(), BlockIndex::headerBytes + 16 * 4 + 245 * 10);
        QCOMPARE(BlockIndex::headLengthOf(bytes, plain.size(), &problem), qint64(bytes.size()));
        if (kind == QLatin1String("format 1 cut"))
            bytes = bytes.left(head.size());
        taken = noProblem(BlockIndex::parse(bytes, plain.size(), &read), &error);
        if (taken) {
            QCOMPARE(read.version, 1);
            QVERIFY(read.complete());
            QCOMPARE(read.groupCount(), 0);
            QCOMPARE(read.toBytes(1), bytes);
        }
    } else if (kind == QLatin1String("whole")) {
        taken = noProblem(BlockIndex::parse(whole, plain.size(), &read), &error);
        QVERIFY(read.complete());
    } else if (kind == QLatin1String("head cut")) {
        // Twelve bytes are the record of one group, so this head ends cleanly after 15 of its 16
        // groups and only the count can tell.
        taken = noProblem(BlockIndex::parse(head.left(head.size() - 12), plain.size(), &read),
                          &error);
    } else if (kind == QLatin1String("lying checksum")) {
        // The entries are the file's own, the checksum in the head another.
        QByteArray lying = whole;
        // Skips the 16 block lengths and the records of groups 0 to 2 to reach the first byte of
        // group 3's. Flipping a bit, unlike writing a fixed value, always changes the byte.
        lying[BlockIndex::headerBytes + 16 * 4 + 3 * 12]
                = lying.at(BlockIndex::headerBytes + 16 * 4 + 3 * 12) ^ 1;
        taken = noProblem(BlockIndex::parse(lying, plain.size(), &read), &error);
    } else {
        QVERIFY2(noProblem(BlockIndex::parse(head, plain.size(), &read), &error),
                 qPrintable(error));
        QVERIFY(!read.complete());
        // One flag per group. After the head alone the block lengths and group records are there
        // but no piece's checksums, and each takeEntries() that succeeds sets the flags of its
        // groups.
        QCOMPARE(read.known.count(true), 0);
        if (kind == QLatin1String("some groups")) {
            // Groups can be taken out of order and with gaps: 3 and 4 in one call, then the short
            // group 15. That makes three known groups, and pieces 48 to 79 have their checksums.
            taken = noProblem(read.takeEntries(3, entries(3, 2)), &error)
                    && noProblem(read.takeEntries(15, entries(15, 1)), &error);
            QCOMPARE(read.known.count(true), 3);
            for (int piece = 3 * 16; piece < 5 * 16; ++piece) {
                QCOMPARE(read.weak.at(piece), built.weak.at(piece));
                QCOMPARE(read.strong.at(piece), built.strong.at(piece));
            }
            QCOMPARE(read.strong.last(), built.strong.last());
        } else if (kind == QLatin1String("lying entry")) {
            QByteArray lying = entries(3, 1);
            lying[15] = lying.at(15) ^ 1;
            taken = noProblem(read.takeEntries(3, lying), &error);
        } else if (kind == QLatin1String("cut group")) {
            taken = noProblem(read.takeEntries(3, entries(3, 1).chopped(10)), &error);
        } else if (kind == QLatin1String("other range")) {
            // The entries of group 5 have the right length for group 3, so only the comparison
            // with the head's record can refuse them.
            taken = noProblem(read.takeEntries(3, entries(5, 1)), &error);
        } else if (kind == QLatin1String("past the end")) {
            taken = noProblem(read.takeEntries(16, entries(15, 1)), &error);
        }
        // Entries that are refused must mark no group as known, or the scan would later look for
        // pieces by checksums nobody proved.
        if (!taken)
            QCOMPARE(read.known.count(true), 0);
    }
    if (reason.isEmpty()) {
        QVERIFY2(taken, qPrintable(error));
    } else {
        QVERIFY(!taken);
        QVERIFY2(error.contains(reason), qPrintable(error));
    }
}

void TestBlockIndex::groupsThenPiecesFindWhatOneScanFinds_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<int>("maxGroupsMissing");

    // 3146061 bytes make 769 pieces in 49 groups; the last group is a single piece of 333 bytes.
    // The row of another file allows all 49 to be missing.
    const QByteArray base = mixedBytes(3 * 1024 * 1024 + 333, 12, 48 * 1024);
    QByteArray overwritten = base;
    for (int at : {100000, 1500000, 2900000})
        overwritten.replace(at, 20000, randomBytes(20000, quint32(at)));
    QTest::newRow("overwritten in places") << base << overwritten << 7;
    QByteArray shifted = base;
    // Highest places first, so lower offsets still hold. Each insertion moves what follows by 100
    // bytes and the removal 300000 bytes on moves it back, so about half the file is found at its
    // own offset and half at a shifted one.
    for (int i = 4; i >= 0; --i) {
        shifted.insert(200000 + i * 600000, randomBytes(100, 20 + quint32(i)));
        shifted.remove(500000 + i * 600000, 100);
    }
    QTest::newRow("bytes inserted and removed") << base << shifted << 10 + 1;
    QTest::newRow("grew") << base << base + randomBytes(300000, 13) << 7;
    QTest::newRow("another file entirely") << randomBytes(base.size(), 14) << base << 49;
    // 2 MiB + 333 bytes come first, then 1 MiB. Group 32 lies across the seam and the last group
    // is short; these are the two allowed to be missing. The moved groups between them are at
    // unaligned old offsets.
    QTest::newRow("reordered") << base << base.mid(1048576) + base.left(1048576) << 2;
}

// The two passes of a patch: whole groups first, then the pieces of the groups missing in
// what the groups left of the old file. Together they find nearly what one scan of every
// piece finds, while only the groups missing need their entries.
void TestBlockIndex::groupsThenPiecesFindWhatOneScanFinds()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, current);
    QFETCH(int, maxGroupsMissing);

    BlockIndex built;
    QString error;
    QVERIFY2(buildIndex(current, pack(current), &built, &error), qPrintable(error));
    const PieceMatch one = match(built, old);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.bin"));
    QVERIFY(TestSupport::writeWholeFile(path, old));
    QFile oldFile(path);
    QVERIFY(oldFile.open(QIODevice::ReadOnly));
    for (int threads : {1, 3}) {
        BlockIndex index;
        // Starts from the head alone in each round, so no entries known from the round before can
        // hide a group the scan failed to bring.
        QVERIFY2(noProblem(BlockIndex::parse(built.headBytes(), current.size(), &index), &error),
                 qPrintable(error));
        GroupMatch groups;
        QVERIFY(matchGroupsInFile(index, &oldFile, threads, &groups));
        int missing = 0;
        for (int g = 0; g < index.groupCount(); ++g) {
            if (groups.oldOffset.at(g) < 0) {
                ++missing;
                const qint64 from = built.entriesOffset(g);
                // Stands in for the download of one group's entries. Going through takeEntries()
                // checks them against the head, and the qMin() cuts the range at the index's end
                // for the last group.
                QVERIFY2(
                        noProblem(index.takeEntries(g,
                                                    built.toBytes().mid(
                                                            int(from),
                                                            int(qMin(built.entriesOffset(g + 1),
                                                                     qint64(built.toBytes().size()))
                                                                - from))),
                                  &error),
                        qPrintable(error));
                continue;
            }
            // A group found brings its entries: the old bytes' own, the file's.
            for (int piece = g * 16; piece < (g + 1) * 16; ++piece) {
                QCOMPARE(groups.weak.at(piece), built.weak.at(piece));
                QCOMPARE(groups.strong.at(piece), built.strong.at(piece));
                // These entries do not pass through takeEntries(), so they are copied piece by
                // piece and the group's flag is set by hand below. Without the flag the index
                // would not be complete, which the piece scan requires.
                index.weak[piece] = groups.weak.at(piece);
                index.strong[piece] = groups.strong.at(piece);
            }
            index.known[g] = true;
            QCOMPARE(old.mid(int(groups.oldOffset.at(g)), int(built.groupSize())),
                     current.mid(int(g * built.groupSize()), int(built.groupSize())));
        }
        QVERIFY2(missing <= maxGroupsMissing, qPrintable(QString::number(missing)));
        QVERIFY(index.complete());

        PieceMatch two;
        // The group offsets let the scan place the pieces of found groups without reading them
        // again. The result is then held to 99% of the single scan's bytes; when that scan found
        // nothing, as for another file, zero is enough.
        QVERIFY(matchPiecesInFile(index, &oldFile, threads, &two, nullptr, groups.oldOffset));
        // A piece whose only copy lies unaligned inside bytes a group claimed may be missed:
        // it costs its bytes, no more.
        QVERIFY2(two.reusedBytes * 100 >= one.reusedBytes * 99,
                 qPrintable(QStringLiteral("%1 bytes found, one scan finds %2")
                                    .arg(two.reusedBytes)
                                    .arg(one.reusedBytes)));
        // Covers the pieces placed by their group as well as those found by the scan, so a wrong
        // step from a group's offset to its pieces would show here.
        for (int i = 0; i < index.pieceCount(); ++i) {
            const qint64 offset = two.oldOffset.at(i);
            if (offset >= 0)
                QVERIFY2(old.mid(int(offset), int(index.pieceLength(i)))
                                 == current.mid(int(i * index.pieceSize()),
                                                int(index.pieceLength(i))),
                         qPrintable(QStringLiteral("%1 threads: piece %2").arg(threads).arg(i)));
        }
    }
}

// The guiless main creates a QCoreApplication, so the test needs no display. The moc output is
// included after it because the Q_OBJECT class is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestBlockIndex)
#include "tst_blockindex.moc"
