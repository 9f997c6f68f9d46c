// The launcher's own log: a file per run beside the game's logs, the five newest kept, a cap
// that drops the oldest lines, the temporary folder when the game folder cannot be written,
// and whole lines from every thread.

#include "launcherlog.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

namespace {

// A fixed time makes file names predictable, here 20261218-063001-234; the last three digits are
// the milliseconds.
const QDateTime start(QDate(2026, 12, 18), QTime(6, 30, 1, 234));

// A file that cannot be opened reads as empty, so comparisons with expected text fail without a
// separate check.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held. The file is closed on return, so its bytes are there for the next
// step.
bool touch(const QString &path, const QByteArray &bytes = "old\n")
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestLauncherLog : public QObject
{
    Q_OBJECT

private slots:
    void names_data();
    void names();
    void keepsTheFiveNewest();
    void sameMillisecondGetsANameOfItsOwn();
    void linesBeforeOpenComeFirst();
    void capDropsTheOldestLines();
    void unwritableFolderFallsBackToTemporary();
    void wholeLinesFromEveryThread();
    void tailStartsAtALine();
};

void TestLauncherLog::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isLog");
    QTest::newRow("made by a run") << LauncherLog::fileNameFor(start) << true;
    // Both the prefix and the suffix differ in case, yet the name counts as a log.
    QTest::newRow("another letter case") << "launcherlog-20261218-063001-234.LOG" << true;
    QTest::newRow("a game log") << "QMRLog-20261218-063001.log" << false;
    QTest::newRow("not a time") << "LauncherLog-notes.log" << false;
    QTest::newRow("another suffix") << "LauncherLog-20261218-063001-234.log.txt" << false;
    // The check takes a bare file name; a path with a folder in it is refused even when its last
    // part would match.
    QTest::newRow("in a folder") << "logs/LauncherLog-20261218-063001-234.log" << false;
}

void TestLauncherLog::names()
{
    QFETCH(QString, name);
    QFETCH(bool, isLog);
    // Spelled out because the first row gets its name from fileNameFor itself and would pass with
    // any format the two functions agree on.
    QCOMPARE(LauncherLog::fileNameFor(start),
             QStringLiteral("LauncherLog-20261218-063001-234.log"));
    QCOMPARE(LauncherLog::isLogName(name), isLog);
}

void TestLauncherLog::keepsTheFiveNewest()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList older;
    for (int day = 1; day <= 7; ++day) {
        // Day 1 is the most recent, so the list runs from newest to oldest.
        older << LauncherLog::fileNameFor(start.addDays(-day));
        QVERIFY(touch(dir.filePath(older.last())));
    }
    // Files of the game that only look like logs are not the launcher's to trim.
    const QStringList others{QStringLiteral("QMRLog-20200101-000000.log"),
                             QStringLiteral("LauncherLog-0.log"),
                             QStringLiteral("LauncherLog-19990101-000000-000.log.bak")};
    for (const QString &name : others)
        QVERIFY(touch(dir.filePath(name)));
    LauncherLog log;
    QVERIFY(log.open(dir.path(), start));
    QCOMPARE(log.filePath(), dir.filePath(LauncherLog::fileNameFor(start)));
    QStringList kept = QDir(dir.path()).entryList(QDir::Files);
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [](const QString &name) { return !LauncherLog::isLogName(name); }),
               kept.end());
    // The date and time parts have fixed widths, so descending order of names is descending order
    // of time.
    std::sort(kept.begin(), kept.end(), std::greater<QString>());
    // The new log counts toward the five, which leaves room for the first four older ones; days 5
    // to 7 are gone.
    QCOMPARE(kept, QStringList{LauncherLog::fileNameFor(start)} + older.mid(0, 4));
    for (const QString &name : others)
        QVERIFY2(QFile::exists(dir.filePath(name)), qPrintable(name));
}

// Two runs can start in the same millisecond. The second must move on to the next free name, 235
// instead of 234, and leave the first run's file as it was.
void TestLauncherLog::sameMillisecondGetsANameOfItsOwn()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString first = dir.filePath(LauncherLog::fileNameFor(start));
    QVERIFY(touch(first, "another run's line\n"));
    LauncherLog log;
    QVERIFY(log.open(dir.path(), start));
    QCOMPARE(log.filePath(), dir.filePath(LauncherLog::fileNameFor(start.addMSecs(1))));
    log.write("mine\n");
    QCOMPARE(readAll(first), QByteArray("another run's line\n"));
}

// Lines written before there is a file are held, then put at the front in their order once open
// succeeds.
void TestLauncherLog::linesBeforeOpenComeFirst()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LauncherLog log;
    log.write("one\n");
    log.write("two\n");
    QVERIFY(log.open(dir.path(), start));
    log.write("three\n");
    QCOMPARE(readAll(log.filePath()), QByteArray("one\ntwo\nthree\n"));
}

void TestLauncherLog::capDropsTheOldestLines()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LauncherLog log;
    QVERIFY(log.open(dir.path(), start));
    const QByteArray padding(90, 'x');
    int lines = 0;
    qint64 written = 0;
    // Writing twice the cap forces lines to be dropped whatever the cap's value is.
    while (written < LauncherLog::maxBytes * 2) {
        const QByteArray line = QByteArray::number(lines++) + ' ' + padding + '\n';
        log.write(line);
        written += line.size();
    }
    const QByteArray bytes = readAll(log.filePath());
    QVERIFY2(bytes.size() <= LauncherLog::maxBytes, QByteArray::number(bytes.size()).constData());
    // The lower bound catches trimming that throws away far more than it has to.
    QVERIFY(bytes.size() >= LauncherLog::maxBytes / 2);
    QVERIFY(bytes.startsWith("(older lines of this run were dropped"));
    // Whole lines, in order, up to the last one written.
    const QList<QByteArray> kept = bytes.split('\n');
    QVERIFY(kept.last().isEmpty());
    int expected = kept.at(1).split(' ').first().toInt();
    QVERIFY(expected > 0);
    for (int i = 1; i < kept.size() - 1; ++i, ++expected)
        QCOMPARE(kept.at(i), QByteArray::number(expected) + ' ' + padding);
    // After the loop, expected is one past the last number seen; equality with the count means
    // that the newest line survived.
    QCOMPARE(expected, lines);
}

// Points the temporary folder into the test's own directory, so the fallback file can be found
// there and is removed with it.
void TestLauncherLog::unwritableFolderFallsBackToTemporary()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString temporary = dir.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(temporary));
    // TMPDIR on Linux, TMP on Windows.
    const QByteArray previousTmpDir = qgetenv("TMPDIR");
    const QByteArray previousTmp = qgetenv("TMP");
    qputenv("TMPDIR", QFile::encodeName(temporary));
    qputenv("TMP", QFile::encodeName(QDir::toNativeSeparators(temporary)));
    // A file where the folder should be: nothing can be made inside it, as root or not.
    const QString notAFolder = dir.filePath(QStringLiteral("game"));
    QVERIFY(touch(notAFolder));
    LauncherLog log;
    const bool opened = log.open(notAFolder, start);
    const QString path = log.filePath();
    // Restored before the first check on the outcome: a failing QVERIFY returns at once and would
    // leave the changed environment to the tests that follow.
    qputenv("TMPDIR", previousTmpDir);
    qputenv("TMP", previousTmp);
    QVERIFY(opened);
    QCOMPARE(path, QDir(temporary).filePath(LauncherLog::fileNameFor(start)));
    log.write("kept\n");
    QCOMPARE(readAll(path), QByteArray("kept\n"));
}

// Four threads write to one log without any locking here. Lines may interleave between threads,
// but none may be torn or lost, and those of one thread must keep their order.
void TestLauncherLog::wholeLinesFromEveryThread()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LauncherLog log;
    QVERIFY(log.open(dir.path(), start));
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs; the log is
        // shared by reference.
        writers.emplace_back([&log, t] {
            for (int i = 0; i < perThread; ++i)
                log.write(QByteArray("thread ") + QByteArray::number(t) + " line "
                          + QByteArray::number(i) + " " + QByteArray(40, char('a' + t)) + "\n");
        });
    }
    for (std::thread &writer : writers)
        writer.join();
    QList<QByteArray> lines = readAll(log.filePath()).split('\n');
    QVERIFY(lines.takeLast().isEmpty());
    // 8000 lines of at most 60 bytes come to 480,000 bytes at most. The cap has to stay above
    // that, or dropped lines would make the count fail.
    QCOMPARE(lines.size(), threads * perThread);
    // The next line number due from each thread, checked and advanced as its lines turn up.
    QVector<int> next(threads, 0);
    for (const QByteArray &line : qAsConst(lines)) {
        const QList<QByteArray> words = line.split(' ');
        QCOMPARE(words.size(), 5);
        const int t = words.at(1).toInt();
        QCOMPARE(words.at(3).toInt(), next[t]++);
        QCOMPARE(words.at(4), QByteArray(40, char('a' + t)));
    }
}

void TestLauncherLog::tailStartsAtALine()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LauncherLog log;
    QVERIFY(log.open(dir.path(), start));
    log.write("first line\n");
    log.write("second line\n");
    log.write("third\n");
    QCOMPARE(log.tail(1000), QByteArray("first line\nsecond line\nthird\n"));
    // The last 10 bytes are "ine\n" and "third\n". The cut falls inside the second line, so its
    // remainder is left out and 6 bytes come back.
    QCOMPARE(log.tail(10), QByteArray("third\n"));
}

QTEST_GUILESS_MAIN(TestLauncherLog)
#include "tst_launcherlog.moc"
