#include "refreshthrottle.h"

#include <QElapsedTimer>
#include <QtTest>

class TestRefreshThrottle : public QObject
{
    Q_OBJECT

private slots:
    void burstBecomesOneLateRefresh();
    void cancelDropsTheWaitingRefresh();
};

namespace {
const int interval = 200;
}

void TestRefreshThrottle::burstBecomesOneLateRefresh()
{
    RefreshThrottle throttle(interval);
    QElapsedTimer clock;
    QList<qint64> firedAt;
    connect(&throttle, &RefreshThrottle::refresh, this, [&] { firedAt << clock.elapsed(); });
    clock.start();

    throttle.request();
    QCOMPARE(firedAt.size(), 1); // the first one is not delayed
    for (int i = 0; i < 50; ++i)
        throttle.request();
    QCOMPARE(firedAt.size(), 1);
    QVERIFY(throttle.pending());

    // The burst ends in exactly one refresh, no sooner than the interval allows
    // (coarse timers may fire a little early).
    QTRY_COMPARE_WITH_TIMEOUT(firedAt.size(), 2, 5000);
    QVERIFY2(firedAt.at(1) - firedAt.at(0) >= interval * 9 / 10,
             qPrintable(QString::number(firedAt.at(1))));
    QVERIFY(!throttle.pending());
    QTest::qWait(2 * interval);
    QCOMPARE(firedAt.size(), 2);

    // After a quiet interval the next request is shown at once again.
    throttle.request();
    QCOMPARE(firedAt.size(), 3);
}

void TestRefreshThrottle::cancelDropsTheWaitingRefresh()
{
    RefreshThrottle throttle(interval);
    int fired = 0;
    connect(&throttle, &RefreshThrottle::refresh, this, [&] { ++fired; });

    throttle.request();
    throttle.request();
    QVERIFY(throttle.pending());
    throttle.cancel();
    QVERIFY(!throttle.pending());
    QTest::qWait(2 * interval);
    QCOMPARE(fired, 1);

    // Cancelling does not count as a refresh: a request after the interval is immediate.
    throttle.request();
    QCOMPARE(fired, 2);
}

QTEST_GUILESS_MAIN(TestRefreshThrottle)
#include "tst_refreshthrottle.moc"
