// The bucket every request of a limited manager reads through, on a clock the test moves.

#include "ratelimit.h"

#include <QNetworkAccessManager>
#include <QtTest>

class TestRateLimit : public QObject
{
    Q_OBJECT

private slots:
    void bucket();
    void giveBack();
    void oneLimitPerManager();
};

void TestRateLimit::bucket()
{
    qint64 now = 0;
    RateLimit limit(100000, [&now] { return now; });
    // Empty at first: a login does not begin with a burst.
    QCOMPARE(limit.take(10000), qint64(0));
    QCOMPARE(limit.msUntilMore(), 41); // 4096 bytes at 100 kB/s
    now += 50;
    QCOMPARE(limit.take(10000), qint64(5000));
    QCOMPARE(limit.take(10000), qint64(0));
    // A long wait fills it to a quarter second, no more.
    now += 10000;
    QCOMPARE(limit.take(1000000), qint64(25000));
    // A reader wanting less than a piece gets it as soon as that much is there.
    now += 1;
    QCOMPARE(limit.take(100), qint64(100));
    // Over a second of reads, the rate and the quarter second at most.
    qint64 total = 0;
    for (int ms = 0; ms < 1000; ms += 10) {
        now += 10;
        total += limit.take(1 << 20);
    }
    QVERIFY2(total <= 100000 + 25000, qPrintable(QString::number(total)));
    QVERIFY2(total >= 95000, qPrintable(QString::number(total)));
}

// A piece is paid for whole; one that ended short returns what it did not use, never more than
// the bucket holds.
void TestRateLimit::giveBack()
{
    qint64 now = 0;
    RateLimit limit(100000, [&now] { return now; });
    QCOMPARE(limit.capacity(), qint64(25000));
    QCOMPARE(limit.msUntil(25000), 250);
    now += 100;
    QCOMPARE(limit.take(25000), qint64(10000));
    QCOMPARE(limit.msUntil(25000), 250);
    limit.giveBack(5000);
    QCOMPARE(limit.msUntil(25000), 200);
    QCOMPARE(limit.take(25000), qint64(5000));
    limit.giveBack(1 << 20);
    QCOMPARE(limit.take(1 << 20), qint64(25000));
    // A piece is paid whole or not at all.
    now += 100;
    QVERIFY(!limit.takeWhole(10001));
    QVERIFY(limit.takeWhole(10000));
    QVERIFY(!limit.takeWhole(1));
    // More than the bucket holds waits only for a full bucket.
    QCOMPARE(limit.msUntil(1 << 20), 250);
}

void TestRateLimit::oneLimitPerManager()
{
    QNetworkAccessManager manager;
    QCOMPARE(RateLimit::of(&manager), nullptr);
    RateLimit::set(&manager, 2000000);
    QVERIFY(RateLimit::of(&manager));
    QCOMPARE(RateLimit::of(&manager)->bytesPerSecond(), qint64(2000000));
    RateLimit::set(&manager, 500000);
    QCOMPARE(manager.findChildren<RateLimit *>().size(), 1);
    QCOMPARE(RateLimit::of(&manager)->bytesPerSecond(), qint64(500000));
    RateLimit::set(&manager, 0);
    QCOMPARE(RateLimit::of(&manager), nullptr);
}

QTEST_GUILESS_MAIN(TestRateLimit)
#include "tst_ratelimit.moc"
