// What an update needs on each disk, against a disk whose free space, cluster and name the
// test sets.

#include "fakefileops.h"
#include "spaceplan.h"
#include "testhelpers.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace {

// Checks the disk space SpacePlan::plan asks for and the message SpacePlan::shortfall makes of it.
// TwoDisks takes the place of the real disks, so cluster size, disk names and free space are the
// same on every machine. The expected need of a disk is the growth of its files in whole clusters,
// plus two copies of each of the largest files that can be in flight together, plus withMargin's
// reserve. Old files are real ones in a scratch folder, which must be the current folder before
// plan is called.
constexpr qint64 margin = SpacePlan::marginBytes;

// Every path under "far" is on a second disk; clusters are 4 KiB.
class TwoDisks : public TestSupport::FakeFileOps
{
public:
    // The match needs a slash before "far"; the "./" that queued() puts in front supplies it, so
    // "far/b.bin" becomes "./far/b.bin" and lands on D.
    QString diskOf(const QString &path) override
    {
        return QDir::fromNativeSeparators(path).contains(QLatin1String("/far"))
                ? QStringLiteral("D:\\")
                : QStringLiteral("C:\\");
    }
    qint64 clusterSize(const QString &) override { return 4096; }
    qint64 bytesAvailable(const QString &path) override
    {
        return diskOf(path) == QLatin1String("D:\\") ? freeOnD : freeOnC;
    }
    // -1 stands for free space the system does not tell, which must not hold up an update.
    qint64 freeOnC = -1;
    qint64 freeOnD = -1;
};

// Fills in just the path, name and size; the other fields keep their defaults.
QueuedFile queued(const QString &path, qint64 size)
{
    QueuedFile file;
    file.localPath = QStringLiteral("./") + path;
    file.file.name = QFileInfo(path).fileName();
    file.file.size = size;
    return file;
}

// Changes the two limits on files fetched at once and leaves the rest at its defaults, including
// what counts as a large file.
TransferPolicy policy(int http1, int http2)
{
    TransferPolicy policy = TransferPolicy::defaults();
    policy.maxTransfers = http1;
    policy.maxHttp2Transfers = http2;
    return policy;
}

// One percent, rounded down, plus the fixed margin. For 36864 bytes that is 36864 + 368 + margin.
qint64 withMargin(qint64 bytes)
{
    return bytes + bytes / 100 + margin;
}

} // namespace

class TestSpacePlan : public QObject
{
    Q_OBJECT

private slots:
    void needs_data();
    void needs();
    void shortfall_data();
    void shortfall();
};

// With 4 KiB clusters 10000 bytes take three clusters, 12288. The first row therefore needs 12288
// for the file in place and 2 * 12288 while it is in flight.
void TestSpacePlan::needs_data()
{
    QTest::addColumn<QStringList>("oldFiles"); // "path=size"
    QTest::addColumn<QStringList>("queue"); // "path=size"
    QTest::addColumn<int>("http1"); // files fetched at once over HTTP/1.1
    QTest::addColumn<int>("http2"); // and over HTTP/2
    QTest::addColumn<QString>("movedAside");
    QTest::addColumn<qint64>("onC");
    QTest::addColumn<qint64>("onD"); // 0: the update does not write there

    // Sizes round up to whole clusters; every file in flight may hold a compressed and an
    // unpacked copy at once.
    QTest::newRow("new file") << QStringList() << QStringList{"a.bin=10000"} << 4 << 4 << QString()
                              << withMargin(12288 + 2 * 12288) << qint64(0);
    // The old 5000 bytes take 8192 on disk and the new file 12288, so the growth is 4096.
    QTest::newRow("replaced file grows")
            << QStringList{"a.bin=5000"} << QStringList{"a.bin=10000"} << 4 << 4 << QString()
            << withMargin(4096 + 2 * 12288) << qint64(0);
    // The old file takes 20480, more than the new one. The growth counts as 0 and is not set off
    // against the copies in flight, which need their room before the old file goes.
    QTest::newRow("replaced file shrinks")
            << QStringList{"a.bin=20000"} << QStringList{"a.bin=10000"} << 4 << 4 << QString()
            << withMargin(0 + 2 * 12288) << qint64(0);
    // The running launcher is moved aside, not freed.
    QTest::newRow("moved aside") << QStringList{"Launcher2.exe=20000"}
                                 << QStringList{"Launcher2.exe=10000"} << 4 << 4
                                 << QStringLiteral("Launcher2.exe") << withMargin(12288 + 2 * 12288)
                                 << qint64(0);
    // The growth is 4096 + 40960 + 8192 = 53248. With one transfer at a time only the largest file
    // counts twice more, wherever it stands in the queue.
    QTest::newRow("the largest files are in flight")
            << QStringList() << QStringList{"a.bin=4096", "b.bin=40960", "c.bin=8192"} << 1 << 1
            << QString() << withMargin(53248 + 2 * 40960) << qint64(0);
    // Large files come only over HTTP/1.1's connections; the rest fill HTTP/2's.
    const qint64 mib = 1024 * 1024;
    // All seven files add up to 64 MiB. One 20 MiB file can be in flight at a time, and the other
    // three of the four HTTP/2 places go to 1 MiB files, each with two copies.
    QTest::newRow("large files only over HTTP/1.1")
            << QStringList()
            << QStringList{"a.pak=20971520", "b.pak=20971520", "c.pak=20971520", "d.bin=1048576",
                           "e.bin=1048576",  "f.bin=1048576",  "g.bin=1048576"}
            << 1 << 4 << QString() << withMargin(64 * mib + 2 * 20 * mib + 3 * 2 * mib)
            << qint64(0);
    // Each disk has its own growth, its own files in flight and its own margin. On D the growth is
    // 16384 - 8192 = 8192.
    QTest::newRow("two disks") << QStringList{"far/b.bin=8192"}
                               << QStringList{"a.bin=4096", "far/b.bin=16384"} << 4 << 4
                               << QString() << withMargin(4096 + 2 * 4096)
                               << withMargin(8192 + 2 * 16384);
    QTest::newRow("nothing queued")
            << QStringList() << QStringList() << 4 << 4 << QString() << qint64(0) << qint64(0);
}

void TestSpacePlan::needs()
{
    QFETCH(QStringList, oldFiles);
    QFETCH(QStringList, queue);
    QFETCH(int, http1);
    QFETCH(int, http2);
    QFETCH(QString, movedAside);
    QFETCH(qint64, onC);
    QFETCH(qint64, onD);
    TestSupport::ScratchFolder work;
    QVERIFY(work.isValid());
    QVERIFY(QDir::setCurrent(work.path()));
    for (const QString &file : oldFiles) {
        const QStringList parts = file.split(QLatin1Char('='));
        QVERIFY(TestSupport::writeWholeFile(parts.at(0), QByteArray(parts.at(1).toInt(), 'o')));
    }
    QVector<QueuedFile> files;
    for (const QString &file : queue) {
        const QStringList parts = file.split(QLatin1Char('='));
        files << queued(parts.at(0), parts.at(1).toLongLong());
    }
    TwoDisks ops;
    const QVector<DiskNeed> needs
            = SpacePlan::plan(files, QDir::currentPath(), policy(http1, http2), movedAside, &ops);
    qint64 neededOnC = 0;
    qint64 neededOnD = 0;
    for (const DiskNeed &need : needs)
        (need.disk == QLatin1String("C:\\") ? neededOnC : neededOnD) += need.needed;
    QCOMPARE(neededOnC, onC);
    QCOMPARE(neededOnD, onD);
}

void TestSpacePlan::shortfall_data()
{
    QTest::addColumn<qint64>("freeOnC");
    QTest::addColumn<qint64>("freeOnD");
    QTest::addColumn<QString>("text"); // empty: the update goes on

    const qint64 gib = qint64(1) << 30;
    // Must match the queue in shortfall(): a new 2 GiB file on D takes 2 GiB in place and twice
    // that in flight. These 6 GiB become 6.06 with the percent and 6.12 with the margin, as the
    // messages show.
    const qint64 neededOnD = withMargin(2 * gib + 2 * 2 * gib);
    QTest::newRow("room on both") << 10 * gib << 20 * gib << QString();
    QTest::newRow("just enough") << 10 * gib << neededOnD << QString();
    // Free space equal to the need is enough, as the row before shows; one byte less is not. Both
    // figures then round to the same 6.12.
    QTest::newRow("one byte short")
            << 10 * gib << neededOnD - 1
            << QStringLiteral("Not enough free space on D:\\: the update needs 6.12 GB, 6.12 GB "
                              "are free.");
    QTest::newRow("nearly full")
            << 10 * gib << gib / 4
            << QStringLiteral("Not enough free space on D:\\: the update needs 6.12 GB, 0.25 GB "
                              "are free.");
    QTest::newRow("the system does not tell") << qint64(-1) << qint64(-1) << QString();
}

void TestSpacePlan::shortfall()
{
    QFETCH(qint64, freeOnC);
    QFETCH(qint64, freeOnD);
    QFETCH(QString, text);
    TestSupport::ScratchFolder work;
    QVERIFY(work.isValid());
    QVERIFY(QDir::setCurrent(work.path()));
    TwoDisks ops;
    ops.freeOnC = freeOnC;
    ops.freeOnD = freeOnD;
    const QVector<QueuedFile> files{queued(QStringLiteral("a.bin"), 4096),
                                    queued(QStringLiteral("far/big.pak"), qint64(2) << 30)};
    const Problem problem = SpacePlan::shortfall(
            SpacePlan::plan(files, QDir::currentPath(), policy(4, 4), QString(), &ops));
    QCOMPARE(problem.text, text);
    QCOMPARE(problem.kind, text.isEmpty() ? Problem::Kind::None : Problem::Kind::DiskFull);
}

QTEST_GUILESS_MAIN(TestSpacePlan)
#include "tst_spaceplan.moc"
