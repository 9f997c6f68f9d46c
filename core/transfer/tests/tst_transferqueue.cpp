// When the next file of an update may start, by the limits and what the server speaks, and
// the figures of the bar.

#include "transferqueue.h"

#include <QtTest>

// Covers the limit on files at once, the room beside running proofs, the extra rule for large
// files, and the sums behind the bar. No transfer is started: the tests play the session and
// report made-up events and counts.
class TestTransferQueue : public QObject
{
    Q_OBJECT

private slots:
    void limits_data();
    void limits();
    void room_data();
    void room();
    void largeFilesOverHttp1_data();
    void largeFilesOverHttp1();
    void bar();
};

namespace {

// Starts from the defaults and replaces only the two limits, so the tests do not depend on the
// numbers the build sets.
TransferPolicy policyOf(int http1, int http2)
{
    TransferPolicy policy = TransferPolicy::defaults();
    policy.maxTransfers = http1;
    policy.maxHttp2Transfers = http2;
    return policy;
}

} // namespace

void TestTransferQueue::limits_data()
{
    QTest::addColumn<int>("http1");
    QTest::addColumn<int>("http2");
    QTest::addColumn<QList<bool>>("answers"); // over HTTP/2, in the order they come
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("raised"); // answers that raised the limit

    QTest::newRow("HTTP/1.1 only") << 6 << 64 << QList<bool>{false, false} << 6 << 0;
    // The first answer changes nothing, the second raises the limit from 6 to 64 and returns true,
    // and the third returns false because HTTP/2 was already seen.
    QTest::newRow("HTTP/2 raises it once") << 6 << 64 << QList<bool>{false, true, true} << 64 << 1;
    // answered() still reports the first HTTP/2 answer, so raised is 1, although the limit does
    // not move.
    QTest::newRow("one at a time stays so over HTTP/2") << 1 << 64 << QList<bool>{true} << 1 << 1;
    QTest::newRow("nothing answered yet") << 3 << 8 << QList<bool>{} << 3 << 0;
    // 0 and -4 both become 1 in setPolicy(); and with the HTTP/1.1 limit at 1, HTTP/2 cannot
    // change it.
    QTest::newRow("limits below 1 count as 1") << 0 << -4 << QList<bool>{true} << 1 << 1;
    // "Raised" is only the usual case: the HTTP/2 limit replaces the other even when it is lower,
    // here 2 for 6.
    QTest::newRow("HTTP/2 may allow fewer") << 6 << 2 << QList<bool>{true} << 2 << 1;
}

void TestTransferQueue::limits()
{
    QFETCH(int, http1);
    QFETCH(int, http2);
    QFETCH(QList<bool>, answers);
    QFETCH(int, limit);
    QFETCH(int, raised);

    TransferQueue queue(policyOf(http1, http2));
    int raises = 0;
    for (const bool overHttp2 : answers)
        raises += queue.answered(overHttp2) ? 1 : 0;
    QCOMPARE(queue.limit(), limit);
    QCOMPARE(raises, raised);
    // A new update asks its server again.
    queue.restart();
    // The limit falls back to that of HTTP/1.1 until a server has answered over HTTP/2 again.
    QCOMPARE(queue.limit(), qMax(1, http1));
}

void TestTransferQueue::room_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("fetching");
    QTest::addColumn<int>("proving");
    QTest::addColumn<int>("workers");
    QTest::addColumn<bool>("room");

    QTest::newRow("idle") << 6 << 0 << 0 << 2 << true;
    QTest::newRow("one short of the limit") << 6 << 5 << 0 << 2 << true;
    QTest::newRow("at the limit") << 6 << 6 << 0 << 2 << false;
    // 5 is below 6, and 5 + 2 = 7 is below 6 + 2 = 8, so both conditions hold.
    QTest::newRow("proofs within the workers") << 6 << 5 << 2 << 2 << true;
    // One proof more and 5 + 3 = 8 is no longer below 8, though a download slot is still free.
    QTest::newRow("proofs wait for the disk") << 6 << 5 << 3 << 2 << false;
    // Nothing is being fetched, yet 0 + 8 already reaches 6 + 2: waiting proofs alone can stop new
    // downloads.
    QTest::newRow("only proofs, as many as the limit and workers") << 6 << 0 << 8 << 2 << false;
    QTest::newRow("one at a time") << 1 << 1 << 0 << 8 << false;
}

void TestTransferQueue::room()
{
    QFETCH(int, limit);
    QFETCH(int, fetching);
    QFETCH(int, proving);
    QFETCH(int, workers);
    QFETCH(bool, room);

    // No answer has been reported, so limit() is the HTTP/1.1 value and the 64 plays no part.
    const TransferQueue queue(policyOf(limit, 64));
    QCOMPARE(queue.hasRoom(fetching, proving, workers), room);
}

void TestTransferQueue::largeFilesOverHttp1_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("largeFetching");
    QTest::addColumn<bool>("overHttp1");
    QTest::addColumn<bool>("mayStart");

    // The largest size allowed over HTTP/2 still goes over it; the switch to HTTP/1.1 comes one
    // byte later.
    const qint64 largest = TransferPolicy::largestHttp2File;
    QTest::newRow("largest HTTP/2 file") << largest << 6 << false << true;
    QTest::newRow("one byte more") << largest + 1 << 5 << true << true;
    QTest::newRow("one byte more, HTTP/1.1 full") << largest + 1 << 6 << true << false;
    // A small file is not counted against the large ones, so it may start even when all 6 are
    // taken.
    QTest::newRow("small file beside full HTTP/1.1") << qint64(10) << 6 << false << true;
}

void TestTransferQueue::largeFilesOverHttp1()
{
    QFETCH(qint64, size);
    QFETCH(int, largeFetching);
    QFETCH(bool, overHttp1);
    QFETCH(bool, mayStart);

    // HTTP/2's larger limit changes nothing for the files that never use it.
    TransferQueue queue(policyOf(6, 64));
    // Raises limit() to 64 first. A mayStart() that used limit() would then let a seventh large
    // file start, and the row with 6 large files would fail.
    queue.answered(true);
    QCOMPARE(TransferQueue::goesOverHttp1(size), overHttp1);
    QCOMPARE(queue.mayStart(size, largeFetching), mayStart);
}

void TestTransferQueue::bar()
{
    TransferQueue queue;
    // Two files of 100 and 50 bytes: each fetched and proven.
    queue.resetBar(300);
    QCOMPARE(queue.value(0), qint64(0));
    QCOMPARE(queue.maximum(), qint64(300));
    // The first is patched: 10 of its bytes are fetched.
    queue.resizeShare(100, 10);
    // The share of 100 shrinks to 10: 300 - 100 + 10 = 210.
    QCOMPARE(queue.maximum(), qint64(210));
    queue.fileDone(10, 100);
    // The first file adds 10 fetched and 100 proven bytes, and 30 are under way in the second: 110
    // + 30 = 140.
    QCOMPARE(queue.value(30), qint64(140));
    queue.fileDone(50, 50);
    // 110 + 50 + 50 = 210, so the bar ends exactly full. That holds only if fileDone() gets the
    // same share that resizeShare() set.
    QCOMPARE(queue.value(0), queue.maximum());

    queue.transferEnded(10);
    queue.transferEnded(50);
    // The ended transfers brought 10 + 50 bytes and 7 are in flight. This count is apart from the
    // bar's, which also includes proven bytes.
    QCOMPARE(queue.received(7), qint64(67));
    queue.restart();
    QCOMPARE(queue.received(0), qint64(0));
    // A new walk empties the bar.
    queue.resetBar(0);
    QCOMPARE(queue.value(0), qint64(0));
}

QTEST_GUILESS_MAIN(TestTransferQueue)
#include "tst_transferqueue.moc"
