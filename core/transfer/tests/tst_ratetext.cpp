/*
 * Checks the rate and time-left texts against tables of cases. Qt Test runs a _data slot first,
 * then the slot it is named after once per row, which fetches its columns by name and compares the
 * whole text. Many rows sit at the edges: where the unit changes, where rounding tips over, and
 * where the input allows no answer yet.
 */
#include "ratetext.h"

#include <QtTest>

class TestRateText : public QObject
{
    Q_OBJECT

private slots:
    void formatRate_data();
    void formatRate();
    void formatTimeLeft_data();
    void formatTimeLeft();
};

void TestRateText::formatRate_data()
{
    QTest::addColumn<qint64>("bytesRead");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("text");

    QTest::newRow("nothing yet") << qint64(0) << qint64(1000) << "0.0 bytes/sec";
    QTest::newRow("5 bytes/sec: the width of 3 never pads x.y")
            << qint64(5) << qint64(1000) << "5.0 bytes/sec";
    QTest::newRow("512 bytes/sec") << qint64(512) << qint64(1000) << "512.0 bytes/sec";
    // 10239 bytes over 10 s is 1023.9 a second, still below the 1024 where kB/s begins.
    QTest::newRow("1023.9 stays in bytes") << qint64(10239) << qint64(10000) << "1023.9 bytes/sec";
    // The unit is chosen before rounding, so a rate just below 1024 rounds up in bytes.
    QTest::newRow("1023.96 rounds within bytes")
            << qint64(102396) << qint64(100000) << "1024.0 bytes/sec";
    QTest::newRow("exactly 1024 is 1.0 kB/s") << qint64(1024) << qint64(1000) << "1.0 kB/s";
    QTest::newRow("1.5 kB/s") << qint64(1536) << qint64(1000) << "1.5 kB/s";
    // 1048575 / 1024 is 1023.999, which one decimal shows as 1024.0 although the unit stays.
    QTest::newRow("just below 1 MiB/s rounds within kB")
            << qint64(1048575) << qint64(1000) << "1024.0 kB/s";
    QTest::newRow("exactly 1048576 is 1.0 MB/s") << qint64(1048576) << qint64(1000) << "1.0 MB/s";
    QTest::newRow("12.3 MB/s") << qint64(12897485) << qint64(1000) << "12.3 MB/s";
    // 3221225472 bytes do not fit in 32 bits. MB/s is the largest unit, so the number grows
    // instead.
    QTest::newRow("3 GiB in a second, 64-bit count")
            << qint64(3) * 1024 * 1024 * 1024 << qint64(1000) << "3072.0 MB/s";
    // 30720 bytes over 20 s is 1536 a second, or 1.5 times 1024.
    QTest::newRow("averaged over the whole download")
            << qint64(30720) << qint64(20000) << "1.5 kB/s";
    QTest::newRow("one millisecond is enough") << qint64(1) << qint64(1) << "1000.0 bytes/sec";
    QTest::newRow("below one millisecond: no rate") << qint64(4096) << qint64(0) << "";
    // A test for zero alone would let this through and show a negative rate.
    QTest::newRow("a clock that went backwards: no rate") << qint64(4096) << qint64(-5) << "";
}

void TestRateText::formatRate()
{
    QFETCH(qint64, bytesRead);
    QFETCH(qint64, elapsedMs);
    QFETCH(QString, text);

    // The leading :: is needed: inside the class the plain name finds this slot, not the function
    // under test.
    QCOMPARE(::formatRate(bytesRead, elapsedMs), text);
}

void TestRateText::formatTimeLeft_data()
{
    QTest::addColumn<qint64>("remaining");
    QTest::addColumn<qint64>("progressed");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("text");

    QTest::newRow("under a second: no pace yet") << qint64(100) << qint64(100) << qint64(999) << "";
    QTest::newRow("no progress yet") << qint64(100) << qint64(0) << qint64(5000) << "";
    // Nothing remaining is still an answer; a negative count would give the empty text.
    QTest::newRow("done") << qint64(0) << qint64(100) << qint64(5000) << "0 s left";
    // 101 bytes at 100 a second take 1.01 s, and a started second counts whole.
    QTest::newRow("rounded up") << qint64(101) << qint64(100) << qint64(1000) << "2 s left";
    QTest::newRow("59 s") << qint64(5900) << qint64(100) << qint64(1000) << "59 s left";
    QTest::newRow("60 s is a minute")
            << qint64(6000) << qint64(100) << qint64(1000) << "1 min left";
    QTest::newRow("61 s rounds up to 2 min")
            << qint64(6100) << qint64(100) << qint64(1000) << "2 min left";
    // 7500 s is 125 min, split into 2 h and 5 min.
    QTest::newRow("hours") << qint64(7500) << qint64(1) << qint64(1000) << "2 h 5 min left";
    // 40 GB at 1 byte a second: no overflow on the way.
    QTest::newRow("large counts") << qint64(40) * 1000 * 1000 * 1000 << qint64(1000) << qint64(1000)
                                  << "11111 h 7 min left";
}

void TestRateText::formatTimeLeft()
{
    QFETCH(qint64, remaining);
    QFETCH(qint64, progressed);
    QFETCH(qint64, elapsedMs);
    QFETCH(QString, text);

    QCOMPARE(::formatTimeLeft(remaining, progressed, elapsedMs), text);
}

QTEST_GUILESS_MAIN(TestRateText)
#include "tst_ratetext.moc"
