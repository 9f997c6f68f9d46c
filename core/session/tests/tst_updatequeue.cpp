// The queue of one update: counts by stage, the files in flight, the next file to start, and
// what a file loses when it goes back to Queued.

#include "updatequeue.h"

#include <QtTest>

// Exercises UpdateQueue alone, with no session or network around it. Each slot resets a fresh
// queue with made-up files, picks jobs with next(), moves them with setStage() and then reads the
// counts, the active list and the job's fields. The job pointers are kept across stage changes.
class TestUpdateQueue : public QObject
{
    Q_OBJECT

private slots:
    void nextFollowsQueueOrder();
    void requeuedFileStartsOver();
    void refusedWayChangesNothing();
};

namespace {

// File i is size * (i + 1) bytes long: files(4) gives 10, 20, 30 and 40 bytes under ./f0 to ./f3,
// and files(1, 100) one file of 100.
QVector<QueuedFile> files(int count, qint64 size = 10)
{
    QVector<QueuedFile> queued;
    for (int i = 0; i < count; ++i) {
        QueuedFile file;
        file.localPath = QStringLiteral("./f%1").arg(i);
        file.file.size = size * (i + 1);
        queued << file;
    }
    return queued;
}

const auto anyFile = [](const UpdateJob &) { return true; };

} // namespace

void TestUpdateQueue::nextFollowsQueueOrder()
{
    using S = UpdateJob::Stage;
    UpdateQueue queue;
    queue.reset(files(4));
    QCOMPARE(queue.countIn(S::Queued), 4);
    UpdateJob *first = queue.next(anyFile);
    QCOMPARE(first->index, size_t(0));
    // next() leaves the job Queued; this move is what starts it.
    QVERIFY(queue.setStage(first, S::Fetching));
    UpdateJob *second = queue.next(anyFile);
    QCOMPARE(second->index, size_t(1));
    QVERIFY(queue.setStage(second, S::Fetching));
    // A file the caller holds back is passed over, not the ones after it.
    QCOMPARE(queue.next([](const UpdateJob &job) { return job.index != 2; })->index, size_t(3));
    // Asking for job 3 did not start it, so two jobs count as Fetching.
    QCOMPARE(queue.countIn(S::Fetching), 2);
    QCOMPARE(queue.active(), (std::vector<UpdateJob *>{first, second}));

    // The first file failed and goes back: it comes before those after the cursor.
    QVERIFY(queue.setStage(first, S::Queued));
    QCOMPARE(queue.next(anyFile), first);
    QCOMPARE(queue.active(), std::vector<UpdateJob *>{second});
    QCOMPARE(queue.activeById(second->id), second);
    // A requeued job is no longer found by its id among the active ones.
    QVERIFY(!queue.activeById(first->id));

    QVERIFY(queue.setStage(second, S::Proving));
    QVERIFY(queue.setStage(second, S::Installing));
    QVERIFY(queue.setStage(second, S::Done));
    QCOMPARE(queue.countIn(S::Done), 1);
    // Job 1 is Done, but 0, 2 and 3 are still Queued.
    QVERIFY(!queue.allDone());
    QVERIFY(queue.active().empty());
}

void TestUpdateQueue::requeuedFileStartsOver()
{
    using S = UpdateJob::Stage;
    UpdateQueue queue;
    queue.reset(files(1, 100));
    UpdateJob *job = queue.next(anyFile);
    QVERIFY(queue.setStage(job, S::Fetching));
    // Values a fresh job does not have, so a field left as it was shows below. fetchShare must go
    // from 7 back to the file's full 100 bytes.
    job->route = UpdateJob::Route::Patch;
    job->attempt = 2;
    job->url = QStringLiteral("http://example.invalid/f0.qtzip");
    job->stem = QStringLiteral("stem");
    job->fetchShare = 7;
    job->fetched = 5;
    job->proven = 3;
    const auto oldCancel = job->cancel;
    QVERIFY(queue.setStage(job, S::Queued));
    QCOMPARE(job->route, UpdateJob::Route::Open);
    QCOMPARE(job->attempt, 0);
    QVERIFY(job->url.isEmpty());
    QVERIFY(job->stem.isEmpty());
    QCOMPARE(job->fetchShare, qint64(100));
    QCOMPARE(job->fetched, qint64(0));
    QCOMPARE(job->proven.load(), qint64(0));
    QVERIFY(job->cancel != oldCancel);
}

// Queued to Done skips the stages between. Where asserts are off, setStage() warns, returns false
// and leaves stage and counts as they were.
void TestUpdateQueue::refusedWayChangesNothing()
{
#ifdef QT_NO_DEBUG
    using S = UpdateJob::Stage;
    UpdateQueue queue;
    queue.reset(files(2));
    UpdateJob *job = queue.next(anyFile);
    QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("^Refused the way of \"./f0\" from .*Queued.* to "
                                              ".*Done")));
    QVERIFY(!queue.setStage(job, S::Done));
    QCOMPARE(job->stage, S::Queued);
    QCOMPARE(queue.countIn(S::Queued), 2);
    QCOMPARE(queue.countIn(S::Done), 0);
#else
    QSKIP("A refused way asserts in a debug build");
#endif
}

QTEST_GUILESS_MAIN(TestUpdateQueue)
#include "tst_updatequeue.moc"
