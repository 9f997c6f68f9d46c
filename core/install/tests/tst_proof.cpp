// Proving a downloaded copy on its own: unpacking, digests, a stop asked for midway.

#include "contenttree.h"
#include "fullfileops.h"
#include "proof.h"
#include "testhelpers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QtTest>

using TestSupport::randomBytes;
using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

namespace {

// Hands copies with known content to proveCopy or proveCopyOn and checks the verdict, the files
// left behind and the problem reported. copyOf writes the bytes a server would have sent but
// always describes the right ones, so a row spoils a download just by serving something else. A
// proven copy ends up in the staged file with its version as modification time, and a compressed
// download is gone whatever the verdict. The later tests run on a thread pool and break in midway,
// by a stop or a full disk.
QByteArray md5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

} // namespace

class TestProof : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void outcomes_data();
    void outcomes();
    void stopsWithinABlock_data();
    void stopsWithinABlock();
    void fullDiskWhileUnpacking_data();
    void fullDiskWhileUnpacking();

private:
    CopyToProve copyOf(const QByteArray &plain, bool isPacked, const QByteArray &served);

    std::unique_ptr<QTemporaryDir> dir;
};

void TestProof::init()
{
    // Assigning a new folder deletes the one of the row before, so no cleanup step is needed and
    // each row starts empty.
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

// Size and digest come from plain, never from served. For a packed copy only the download is
// written and the staged name stays free, because the proof has to create that file itself; for a
// plain copy the served bytes are already the staged file.
CopyToProve TestProof::copyOf(const QByteArray &plain, bool isPacked, const QByteArray &served)
{
    CopyToProve copy;
    copy.packed = isPacked;
    copy.download = dir->filePath(QStringLiteral("c.qtzip"));
    copy.staged = dir->filePath(QStringLiteral("c.qtpart"));
    copy.size = plain.size();
    // Seconds since 1970; outcomes() expects a proven file to carry this as its modification time.
    copy.version = 1700000000;
    copy.hash = md5(plain);
    copy.shownName = QStringLiteral("data/c.bin");
    writeWholeFile(isPacked ? copy.download : copy.staged, served);
    return copy;
}

void TestProof::outcomes_data()
{
    QTest::addColumn<bool>("isPacked");
    QTest::addColumn<QString>("served"); // "right", "other bytes", "not blocks", "staged taken"
    QTest::addColumn<int>("outcome");

    QTest::newRow("compressed, right") << true << "right" << int(CopyProof::Proven);
    QTest::newRow("plain, right") << false << "right" << int(CopyProof::Proven);
    QTest::newRow("compressed, other bytes") << true << "other bytes" << int(CopyProof::Corrupt);
    QTest::newRow("plain, other bytes") << false << "other bytes" << int(CopyProof::Corrupt);
    QTest::newRow("compressed, not blocks") << true << "not blocks" << int(CopyProof::Corrupt);
    QTest::newRow("compressed, its new file's name taken by a link")
            << true << "staged taken" << int(CopyProof::LocalFailed);
    // The stop is set before the proof begins, yet the compressed download must still be gone
    // afterwards, as in the other compressed rows.
    QTest::newRow("already stopped") << true << "stopped" << int(CopyProof::Cancelled);
}

void TestProof::outcomes()
{
    QFETCH(bool, isPacked);
    QFETCH(QString, served);
    QFETCH(int, outcome);

    const QByteArray plain = randomBytes(300000, 4);
    // The other bytes have the same length as the right ones, so the size cannot give them away
    // and the digest has to.
    QByteArray bytes = served == QLatin1String("other bytes") ? randomBytes(300000, 5) : plain;
    if (isPacked)
        bytes = ContentTree::packed(bytes);
    // Comes after the packing step and replaces its result, so the unpacker meets bytes that were
    // never packed.
    if (served == QLatin1String("not blocks"))
        bytes = "not blocks at all";
    const CopyToProve copy = copyOf(plain, isPacked, bytes);
    const QString elsewhere = dir->filePath(QStringLiteral("elsewhere"));
    if (served == QLatin1String("staged taken")) {
        QVERIFY(writeWholeFile(elsewhere, "keep"));
        // The link leads to a file that exists and could be written. Opening the staged name as an
        // ordinary file would overwrite it, and the "keep" check below would fail.
        QVERIFY(QFile::link(elsewhere, copy.staged));
    }
    // QtTest also fails the test when an announced message does not arrive, so this line demands
    // the warning as well as silencing it.
    if (served == QLatin1String("not blocks"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("did not unpack")));

    std::atomic<bool> cancel{served == QLatin1String("stopped")};
    const CopyProof proof = proveCopy(copy, cancel);
    QCOMPARE(int(proof.outcome), outcome);
    if (outcome == CopyProof::LocalFailed) {
        // The end of the message is left out of the comparison because it depends on the system.
        QVERIFY2(proof.problem.text.startsWith(QStringLiteral("Could not write data/c.bin: ")),
                 qPrintable(proof.problem.text));
        QCOMPARE(readWholeFile(elsewhere), QByteArray("keep"));
    }
    if (outcome == CopyProof::Proven) {
        QCOMPARE(readWholeFile(copy.staged), plain);
        QCOMPARE(QFileInfo(copy.staged).lastModified().toSecsSinceEpoch(), copy.version);
    }
    // A compressed copy is read once and goes.
    if (isPacked)
        QVERIFY(!QFileInfo::exists(copy.download));
}

void TestProof::stopsWithinABlock_data()
{
    QTest::addColumn<bool>("isPacked");
    QTest::newRow("compressed") << true;
    QTest::newRow("plain") << false;
}

void TestProof::stopsWithinABlock()
{
    QFETCH(bool, isPacked);
    // Many blocks: a stop asked for after the first must not be followed by the rest, and is
    // no corrupt copy (no warning, no Corrupt).
    const QByteArray plain = randomBytes(8 * 1024 * 1024, 6);
    const CopyToProve copy = copyOf(plain, isPacked, isPacked ? ContentTree::packed(plain) : plain);
    // On a worker, as the update runs it; the caller keeps the stop flag.
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Counted on the worker thread and read on this one, hence atomic.
    std::atomic<int> reports{0};
    // Declared after the flag and the counter, so it is destroyed before them; its destructor
    // waits for its threads, which use both through the callback.
    QThreadPool pool;
    QFuture<CopyProof> running = proveCopyOn(&pool, copy, cancel, [&](qint64) {
        ++reports;
        cancel->store(true);
    });
    // result() returns once the result is reported, a moment before the future counts as
    // finished; wait for that so the pool is idle when it goes.
    running.waitForFinished();
    const CopyProof proof = running.result();
    QCOMPARE(int(proof.outcome), int(CopyProof::Cancelled));
    // The first report sets the stop. One more is allowed for a block already under way, but a run
    // through all 8 MiB would give many.
    QVERIFY2(reports <= 2, qPrintable(QString::number(reports.load())));
}

void TestProof::fullDiskWhileUnpacking_data()
{
    QTest::addColumn<int>("writesLeft");
    QTest::newRow("at the first block") << 0;
    QTest::newRow("at the third block") << 2;
}

// A disk that fills up must come out as a local failure of kind DiskFull, not as a corrupt copy,
// although the unpacked file is cut short in both rows.
void TestProof::fullDiskWhileUnpacking()
{
    QFETCH(int, writesLeft);
    // Must unpack in at least three blocks, or the row that fails at the third write would never
    // reach its failure.
    const QByteArray plain = TestSupport::randomBytes(4 * 1024 * 1024, 3);
    CopyToProve copy = copyOf(plain, true, ContentTree::packed(plain));
    TestSupport::FullDiskFileOps ops;
    // Lets writesLeft writes to the .qtpart file through and fails the next: 0 fails the first
    // block, 2 the third.
    ops.failWritesAfter(writesLeft, QStringLiteral(".qtpart"));
    copy.fileOps = &ops;
    // On a worker, as the update runs it.
    QThreadPool pool;
    const CopyProof proof
            = proveCopyOn(&pool, copy, std::make_shared<std::atomic<bool>>(false)).result();
    QCOMPARE(int(proof.outcome), int(CopyProof::LocalFailed));
    QCOMPARE(proof.problem.kind, Problem::Kind::DiskFull);
    QCOMPARE(proof.problem.text, diskFullProblem(copy.staged).text);
    // With 2 writes allowed there must have been a third call. Without this check the test could
    // pass on a failure that came from somewhere else.
    QVERIFY2(ops.writeCalls() > writesLeft, "the copy was not written through the seam");
    // Neither the compressed copy nor the part unpacked is left.
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList());
}

QTEST_GUILESS_MAIN(TestProof)
#include "tst_proof.moc"
