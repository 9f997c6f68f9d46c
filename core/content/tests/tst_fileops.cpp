// The file seam: a write that fails for lack of space is told apart from other failures, the
// same way on a real full disk and through a test's seam, and named by its disk.

#include "fileops.h"
#include "fullfileops.h"
#include "smalldisk.h"

#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <thread>

class TestFileOps : public QObject
{
    Q_OBJECT

private slots:
    void seamFillsUpOnTheNthWrite();
    void otherFailuresAreNotAFullDisk();
    void realFullDisk();
};

// Covers the order of events on a disk that fills up: a write to another file passes, two writes
// to the record pass, the third fails, and from then on the other file is refused too.
void TestFileOps::seamFillsUpOnTheNthWrite()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TestSupport::FullDiskFileOps ops;
    // The name picks which writes count. The write to other.txt below does not use up one of the
    // two.
    ops.failWritesAfter(2, QStringLiteral("record"));
    const QString record = dir.filePath(QStringLiteral("record.txt"));
    const QString other = dir.filePath(QStringLiteral("other.txt"));

    // Workers write through the seam too.
    QList<qint64> results;
    Problem problem;
    bool otherWritten = false;
    // The worker fills results, problem and otherWritten without a lock; that is sound because
    // they are read after join().
    std::thread worker([&] {
        std::unique_ptr<QFile> unrelated = ops.open(other, QIODevice::WriteOnly);
        otherWritten = unrelated->write("x", 1) == 1;
        // A buffered QFile can accept small writes and fail later at the flush. Unbuffered, the
        // result of each write is its own.
        std::unique_ptr<QFile> file
                = ops.open(record, QIODevice::WriteOnly | QIODevice::Unbuffered);
        for (int i = 0; i < 3; ++i)
            results << file->write("abcd", 4);
        // Asked while the file is still open and carries its error; the file object ends with the
        // lambda.
        problem = ops.writeProblem(record, file.get(), QStringLiteral("Could not write it"));
    });
    worker.join();

    QVERIFY(otherWritten);
    QCOMPARE(results, (QList<qint64>{4, 4, -1}));
    QVERIFY(ops.isFull());
    QCOMPARE(ops.bytesAvailable(record), 0);
    QCOMPARE(problem.kind, Problem::Kind::DiskFull);
    const QString disk = QDir::toNativeSeparators(QStorageInfo(dir.path()).rootPath());
    QCOMPARE(problem.text, QStringLiteral("The disk %1 is full.").arg(disk));
    // A full disk refuses every file from then on.
    QCOMPARE(ops.open(other, QIODevice::Append)->write("y", 1), -1);
}

void TestFileOps::otherFailuresAreNotAFullDisk()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("file"));
    // Leaves an empty file behind, needed twice: for the read-only open and for the NewOnly open
    // that must fail.
    QFile seed(path);
    QVERIFY(seed.open(QIODevice::WriteOnly));
    seed.close();
    FileOps *ops = FileOps::system();
    QVERIFY(ops->bytesAvailable(path) > 1024 * 1024);
    // Nowhere to write: not a lack of space.
    std::unique_ptr<QFile> file = ops->open(path, QIODevice::ReadOnly);
    QVERIFY(file->isOpen());
    // Qt warns about writing to a read-only device. Announcing the message keeps it out of the
    // output, and the test fails if it does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("ReadOnly device")));
    QCOMPARE(file->write("x", 1), -1);
    QVERIFY(!ops->outOfSpace(path, file.get()));
    const Problem problem = ops->writeProblem(path, file.get(), QStringLiteral("Could not write"));
    QCOMPARE(problem.kind, Problem::Kind::LocalFile);
    QCOMPARE(problem.text, QStringLiteral("Could not write"));
    // A name that exists refuses a new file.
    QVERIFY(!ops->open(path, QIODevice::WriteOnly | QIODevice::NewOnly)->isOpen());
}

// Needs a small mounted volume and is skipped, with the reason, where none can be had.
void TestFileOps::realFullDisk()
{
    TestSupport::SmallDisk disk(256 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.reason()));
    disk.fill();
    FileOps *ops = FileOps::system();
    // This test does not create the folder "new": free space is asked for a path that is still to
    // be made.
    const QString path = disk.path() + QStringLiteral("/new/file.bin");
    QCOMPARE(ops->bytesAvailable(path), 0);
    const QString name = disk.path() + QStringLiteral("/file.bin");
    // Unbuffered again, so that the 8192 bytes go to the disk and the write itself returns -1
    // instead of being held in QFile's buffer.
    std::unique_ptr<QFile> file = ops->open(name, QIODevice::WriteOnly | QIODevice::Unbuffered);
    QVERIFY2(file->isOpen(), qPrintable(file->errorString()));
    QCOMPARE(file->write(QByteArray(8192, 'x')), -1);
    QCOMPARE(file->error(), QFileDevice::ResourceError);
    const Problem problem = ops->writeProblem(name, file.get(), QStringLiteral("Could not write"));
    QCOMPARE(problem.kind, Problem::Kind::DiskFull);
    QCOMPARE(problem.text, QStringLiteral("The disk %1 is full.").arg(disk.path()));
}

QTEST_GUILESS_MAIN(TestFileOps)
#include "tst_fileops.moc"
