// Downloads on a real link: several files at once, cut and resumed, and servers that answer
// badly. The update engine runs against the dev server behind launcher-testproxy, whose
// log tells what each request got; a killed launcher is a child copy of this test program.

#include "blockformat.h"
#include "cannedhttpserver.h"
#include "contenttree.h"
#include "devserver.h"
#include "runupdate.h"
#include "testhelpers.h"
#include "testproxy.h"
#include "transferjournal.h"
#include "updatesession.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using TestSupport::randomBytes;
using TestSupport::readWholeFile;
using TestSupport::waitUntil;

namespace {

const char childBaseVariable[] = "TRANSFERS_CHILD_BASE";

// The child: updates the current folder from the manifest at the address argv[1] and the
// content base in the environment, and runs until it is killed or the update ends.
int runChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QNetworkAccessManager manager;
    UpdateSession session(&manager);
    const QString base = qEnvironmentVariable(childBaseVariable);
    session.setFileBase([base] { return base; });
    session.setLauncherPath(QDir::current().filePath(QStringLiteral("Launcher2.exe")));
    const QString manifestUrl = QString::fromLocal8Bit(argv[1]);
    session.setManifestSource([manifestUrl] { return UpdateSession::ManifestSource{manifestUrl}; });
    QObject::connect(&session, &UpdateSession::failed, &app, [] { QCoreApplication::exit(1); });
    QObject::connect(&session, &UpdateSession::readyToLaunch, &app,
                     [] { QCoreApplication::exit(0); });
    session.start(false);
    return app.exec();
}

} // namespace

class TestTransfers : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void filesInFlightTogether_data();
    void filesInFlightTogether();
    void resumeAfterCut_data();
    void resumeAfterCut();
    void resumeAfterKill();
    void pauseAndResume();
    void downloadLimitHolds();
    void downloadLimitHoldsOnTheWire();
    void limitWithOddServers_data();
    void limitWithOddServers();
    void resumeUnderLimit();
    void pauseUnderLimit();
    void serverClosingEveryConnection();
    void everyCopyStalls();
    void closedBeforeAnswering();
    void changedFileIsNotSpliced();
    void redirects_data();
    void redirects();
    void redirectedCopyJournalsItsOwnUrl();
    void piecesFollowTheFirstRedirect();

private:
    using Outcome = TestSupport::UpdateOutcome;
    bool startProxy(const QStringList &faults, const QStringList &more = {});
    Outcome runUpdate() { return TestSupport::runUpdate(*session); }
    QString manifestUrl() const;
    QList<TestProxy::Request> requestsFor(const QString &servedPath) const;
    QStringList temporaries() const;
    QByteArray packedCopy(const QString &servedPath) const;
    void limitTo(qint64 bytesPerSecond);
    // The staged copy, looked at every 10 ms until `until` ms on clock: when it last grew, and
    // its size then.
    qint64 lastGrowth(const QElapsedTimer &clock, int until, qint64 *size) const;

    std::unique_ptr<TestSupport::ScratchFolder> work;
    QString gameDir;
    std::unique_ptr<ContentTree> content;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<TestProxy> proxy;
    std::unique_ptr<QNetworkAccessManager> manager;
    std::unique_ptr<UpdateSession> session;
};

void TestTransfers::init()
{
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    QDir root(work->path());
    QVERIFY(root.mkpath(QStringLiteral("game")));
    gameDir = QFileInfo(root.filePath(QStringLiteral("game"))).canonicalFilePath();
    content = std::make_unique<ContentTree>(root.filePath(QStringLiteral("content")));
    server = std::make_unique<DevServer>(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    QVERIFY2(server->start({QStringLiteral("--content"), content->root()}),
             qPrintable(server->errorString()));
    proxy = std::make_unique<TestProxy>(QStringLiteral(LAUNCHER_TESTPROXY_PATH));
    QVERIFY(QDir::setCurrent(gameDir));

    manager = std::make_unique<QNetworkAccessManager>();
    session = std::make_unique<UpdateSession>(manager.get());
    session->setLauncherPath(QDir(gameDir).filePath(QStringLiteral("Launcher2.exe")));
    session->setStallTimeout(1500);
    const QString manifest = manifestUrl();
    session->setManifestSource([manifest] { return UpdateSession::ManifestSource{manifest}; });
}

void TestTransfers::cleanup()
{
    session.reset();
    manager.reset();
    proxy.reset();
    server.reset();
    content.reset();
    work.reset();
}

bool TestTransfers::startProxy(const QStringList &faults, const QStringList &more)
{
    QStringList arguments = QStringList{QStringLiteral("--http")} + more;
    // A restarted proxy keeps its port: the next login asks the same address.
    if (proxy->port() != 0)
        arguments << QStringLiteral("--port") << QString::number(proxy->port());
    for (const QString &fault : faults)
        arguments << QStringLiteral("--fault") << fault;
    if (!proxy->start(quint16(server->baseUrl().port()), arguments)) {
        qWarning("%s", qPrintable(proxy->errorString()));
        return false;
    }
    const QString base = QStringLiteral("http://127.0.0.1:%1/content/").arg(proxy->port());
    session->setFileBase([base] { return base; });
    return true;
}

// Straight from the dev server: the proxy and its faults are for the files.
QString TestTransfers::manifestUrl() const
{
    return server->baseUrl().toString() + QStringLiteral("/content/manifest.json");
}

QList<TestProxy::Request> TestTransfers::requestsFor(const QString &servedPath) const
{
    QList<TestProxy::Request> found;
    const QByteArray target = "/content/" + servedPath.toUtf8();
    for (const TestProxy::Request &request : proxy->requests()) {
        if (request.target == target)
            found << request;
    }
    return found;
}

QStringList TestTransfers::temporaries() const
{
    return TestSupport::downloadTemporaries(gameDir);
}

QByteArray TestTransfers::packedCopy(const QString &servedPath) const
{
    return readWholeFile(QDir(content->root()).filePath(servedPath + QStringLiteral(".qtzip")));
}

void TestTransfers::limitTo(qint64 bytesPerSecond)
{
    TransferPolicy policy = TransferPolicy::defaults();
    policy.downloadLimit = bytesPerSecond;
    session->setTransferPolicy(policy);
}

qint64 TestTransfers::lastGrowth(const QElapsedTimer &clock, int until, qint64 *size) const
{
    *size = QFileInfo(TestSupport::stagedDownload(gameDir)).size();
    qint64 lastGrowthMs = 0;
    while (clock.elapsed() < until) {
        QTest::qWait(10);
        const qint64 now = QFileInfo(TestSupport::stagedDownload(gameDir)).size();
        if (now != *size) {
            *size = now;
            lastGrowthMs = clock.elapsed();
        }
    }
    return lastGrowthMs;
}

// The body bytes of requests that were all answered 206; -1 when one was not.
static qint64 rangedBytes(const QList<TestProxy::Request> &requests)
{
    qint64 bytes = 0;
    for (const TestProxy::Request &request : requests) {
        if (request.status != 206)
            return -1;
        bytes += request.bytes;
    }
    return bytes;
}

void TestTransfers::filesInFlightTogether_data()
{
    QTest::addColumn<int>("limit");
    QTest::newRow("six at once") << 6;
    QTest::newRow("one at a time") << 1;
}

// One file stalls and climbs its ladder; the others go on beside it, or, one at a time,
// strictly after it in manifest order.
void TestTransfers::filesInFlightTogether()
{
    QFETCH(int, limit);
    QList<QPair<QString, QByteArray>> files;
    files << qMakePair(QStringLiteral("a-slow.bin"), randomBytes(200000, 1));
    for (int i = 0; i < 10; ++i)
        files << qMakePair(QStringLiteral("b%1.bin").arg(i), randomBytes(20000 + i * 3000, 10 + i));
    qint64 total = 0;
    for (const auto &file : qAsConst(files)) {
        content->addFile(QString(), file.first, file.second);
        total += file.second.size();
    }
    content->writeManifest();
    QVERIFY(startProxy({QStringLiteral("stall=0 path=/content/a-slow.bin.qtzip times=1")}));
    session->setTransferLimits(limit, limit);

    // Nothing starts before every file is in place.
    QStringList missingAtLaunch;
    connect(session.get(), &UpdateSession::readyToLaunch, this, [&] {
        for (const auto &file : qAsConst(files)) {
            if (readWholeFile(file.first) != file.second)
                missingAtLaunch << file.first;
        }
    });
    QSignalSpy progress(session.get(), &UpdateSession::progressChanged);
    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QCOMPARE(missingAtLaunch, QStringList());
    QCOMPARE(temporaries(), QStringList());
    QCOMPARE(session->retryCount(), 1);

    QStringList order;
    for (const TestProxy::Request &request : proxy->requests())
        order << QString::fromUtf8(request.target.mid(9)) + QLatin1Char(' ')
                        + QString::number(request.status)
                        + (request.notes.isEmpty()
                                   ? QString()
                                   : QLatin1Char(' ') + QString::fromUtf8(request.notes.join(',')));
    const int slowDone = order.indexOf(QStringLiteral("a-slow.bin.qtzip 200"));
    const int slowStalled = order.indexOf(QStringLiteral("a-slow.bin.qtzip 200 stalled"));
    QVERIFY2(slowStalled >= 0 && slowDone > slowStalled, qPrintable(order.join('\n')));
    if (limit == 1) {
        QStringList expected = {QStringLiteral("a-slow.bin.qtzip 200 stalled"),
                                QStringLiteral("a-slow.bin.qtzip 200")};
        for (int i = 0; i < 10; ++i)
            expected << QStringLiteral("b%1.bin.qtzip 200").arg(i);
        QCOMPARE(order, expected);
    } else {
        QCOMPARE(slowDone, order.size() - 1);
        QCOMPARE(order.size(), 12);
    }

    // One bar over all bytes: fetched plus proven, never going back without a failed copy.
    QVERIFY(!progress.isEmpty());
    qint64 last = 0;
    for (const QList<QVariant> &signal : qAsConst(progress)) {
        QCOMPARE(signal.at(1).toLongLong(), total * 2);
        QVERIFY(signal.at(0).toLongLong() >= last);
        last = signal.at(0).toLongLong();
    }
    QCOMPARE(last, total * 2);
}

void TestTransfers::resumeAfterCut_data()
{
    QTest::addColumn<QStringList>("faults"); // on the login after the cut
    QTest::addColumn<QList<int>>("statuses"); // of big.bin's requests on that login
    QTest::addColumn<bool>("resumed");

    QTest::newRow("continues from the last whole block")
            << QStringList() << QList<int>{206} << true;
    QTest::newRow("range ignored: the whole file")
            << QStringList{QStringLiteral("strip-range")} << QList<int>{200} << false;
    QTest::newRow("range refused: again from zero")
            << QStringList{QStringLiteral("answer=416 path=/content/big.bin.qtzip times=1")}
            << QList<int>{416, 200} << false;
    QTest::newRow("validator changed: again from zero")
            << QStringList{QStringLiteral("new-validator path=/content/big.bin.qtzip times=1")}
            << QList<int>{206, 200} << false;
}

void TestTransfers::resumeAfterCut()
{
    QFETCH(QStringList, faults);
    QFETCH(QList<int>, statuses);
    QFETCH(bool, resumed);

    const QByteArray big = randomBytes(3 * 1024 * 1024 + 17, 7);
    QVERIFY(TestSupport::writeWholeFile(QStringLiteral("big.bin"), "the old big file"));
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->writeManifest();
    const qint64 packedSize = packedCopy(QStringLiteral("big.bin")).size();
    const qint64 cutAt = 1600000;

    QVERIFY(startProxy(
            {QStringLiteral("cut-response=%1 path=/content/big.bin.qtzip times=1").arg(cutAt)}));
    Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("failed"));
    QCOMPARE(outcome.failure, Problem::Kind::Network);
    QCOMPARE(readWholeFile(QStringLiteral("big.bin")), QByteArray("the old big file"));
    // The bytes that came stay, and the journal names where they came from.
    QFile partial(TestSupport::stagedDownload(gameDir));
    QVERIFY(partial.open(QIODevice::ReadOnly));
    QVERIFY(partial.size() > 0 && partial.size() <= cutAt);
    const qint64 whole = wholeBlocksLength(&partial);
    partial.close();
    QVERIFY(whole > 0);
    TransferJournal journal;
    journal.load(TransferJournal::fileName());
    QVERIFY(journal.find(QStringLiteral("./big.bin")));

    QVERIFY(startProxy(faults));
    outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("big.bin")), big);
    QCOMPARE(temporaries(), QStringList());
    QVERIFY(!QFile::exists(TransferJournal::fileName()));

    const QList<TestProxy::Request> requests = requestsFor(QStringLiteral("big.bin.qtzip"));
    QList<int> seen;
    for (const TestProxy::Request &request : requests)
        seen << request.status;
    QCOMPARE(seen, statuses);
    QCOMPARE(requests.last().bytes, resumed ? packedSize - whole : packedSize);
}

// Paused in the middle of a file on a slow line: no byte comes a second later, and resumed it
// asks only for what it lacks.
void TestTransfers::pauseAndResume()
{
    const QByteArray big = randomBytes(4 * 1024 * 1024, 9);
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->writeManifest();
    const qint64 packedSize = packedCopy(QStringLiteral("big.bin")).size();
    // 2 MB/s: the file takes two seconds, the pause comes after more than one (a pace and a
    // time left are known), and a second holds at most 2 MB in flight.
    QVERIFY(startProxy({}, {QStringLiteral("--mbit"), QStringLiteral("16")}));
    QSignalSpy ready(session.get(), &UpdateSession::readyToLaunch);
    QSignalSpy failed(session.get(), &UpdateSession::failed);
    QSignalSpy statuses(session.get(), &UpdateSession::statusChanged);
    // When each status with a rate came.
    QElapsedTimer clock;
    clock.start();
    QList<qint64> paceShown;
    QStringList paceTexts;
    connect(session.get(), &UpdateSession::statusChanged, this, [&](const QString &status) {
        if (status.contains(QLatin1String("/s"))) {
            paceShown << clock.elapsed();
            paceTexts << status;
        }
    });
    QVERIFY(session->start(false));
    QVERIFY(waitUntil(
            [this] { return QFileInfo(TestSupport::stagedDownload(gameDir)).size() >= 2600000; },
            20000));
    QVERIFY(session->pause());
    QElapsedTimer sincePause;
    sincePause.start();
    QCOMPARE(session->phase(), UpdateSession::Phase::Paused);
    // The rate and the time left, twice a second at most.
    QVERIFY2(!paceTexts
                      .filter(QRegularExpression(
                              QStringLiteral("^Downloading big\\.bin\\.\\.\\. \\([0-9.]+ [kM]B/s, "
                                             "[0-9]+ s left\\)$")))
                      .isEmpty(),
             qPrintable(paceTexts.join(QLatin1Char('\n'))));
    for (int i = 1; i < paceShown.size(); ++i)
        QVERIFY2(paceShown.at(i) - paceShown.at(i - 1) >= 490,
                 qPrintable(
                         QStringLiteral("%1 ms apart").arg(paceShown.at(i) - paceShown.at(i - 1))));
    QCOMPARE(statuses.last().at(0).toString(), QStringLiteral("Paused"));
    QVERIFY(session->isRunning());
    QTest::ignoreMessage(QtWarningMsg, "An update is already running; the new one is not started");
    QVERIFY(!session->start(false));
    // The copy on disk for two seconds after Pause.
    qint64 lastSize = 0;
    const qint64 lastGrowthMs = lastGrowth(sincePause, 2000, &lastSize);
    qInfo("the last byte came %lld ms after Pause", lastGrowthMs);
    QVERIFY2(lastGrowthMs <= 1000, qPrintable(QString::number(lastGrowthMs)));
    const qint64 atOneSecond = lastSize;
    QVERIFY(atOneSecond < packedSize);
    QCOMPARE(ready.size(), 0);
    QVERIFY(QFile::exists(TransferJournal::fileName()));

    QFile partial(TestSupport::stagedDownload(gameDir));
    QVERIFY(partial.open(QIODevice::ReadOnly));
    const qint64 whole = wholeBlocksLength(&partial);
    partial.close();
    QVERIFY(whole > 0);
    QVERIFY(session->resume());
    QVERIFY(!session->resume());
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 30000);
    QCOMPARE(failed.size(), 0);
    QCOMPARE(readWholeFile(QStringLiteral("big.bin")), big);
    QCOMPARE(temporaries(), QStringList());
    const QList<TestProxy::Request> requests = requestsFor(QStringLiteral("big.bin.qtzip"));
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.last().status, 206);
    QCOMPARE(requests.last().bytes, packedSize - whole);
}

// With a limit, the copy grows on disk at the limit's pace in every second of the update,
// the bucket's quarter second of bytes aside.
void TestTransfers::downloadLimitHolds()
{
    const QByteArray big = randomBytes(3 * 1024 * 1024, 10);
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->addFile(QString(), QStringLiteral("small.bin"), randomBytes(300000, 11));
    content->writeManifest();
    const QString base = server->baseUrl().toString() + QStringLiteral("/content/");
    session->setFileBase([base] { return base; });
    const qint64 limit = 1000000;
    TransferPolicy policy = TransferPolicy::defaults();
    policy.downloadLimit = limit;
    session->setTransferPolicy(policy);
    session->setStallTimeout(1500);

    QElapsedTimer clock;
    QList<QPair<qint64, qint64>> samples; // ms, bytes received
    QHash<QString, qint64> held; // the most each compressed copy held
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, this, [&] {
        // Compressed copies only: the unpacked ones are written at the disk's pace.
        for (const QString &path : TestSupport::downloadTemporaries(gameDir)) {
            if (path.endsWith(QLatin1String(ContentNames::packedSuffix)))
                held[path] = qMax(held.value(path), QFileInfo(path).size());
        }
        qint64 received = 0;
        for (const qint64 bytes : qAsConst(held))
            received += bytes;
        samples << qMakePair(clock.elapsed(), received);
    });
    clock.start();
    sampler.start(50);
    const Outcome outcome = runUpdate();
    sampler.stop();
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("big.bin")), big);
    QVERIFY(samples.size() > 20);
    for (int from = 0; from < samples.size(); ++from) {
        for (int to = from + 1; to < samples.size(); ++to) {
            if (samples.at(to).first - samples.at(from).first > 1000)
                break;
            const qint64 bytes = samples.at(to).second - samples.at(from).second;
            QVERIFY2(bytes <= limit + limit / 4 + 64 * 1024,
                     qPrintable(QStringLiteral("%1 bytes in %2 ms")
                                        .arg(bytes)
                                        .arg(samples.at(to).first - samples.at(from).first)));
        }
    }
}

// What reached the launcher's sockets by each moment of the proxy's link log: never more
// than the limit allowed since the proxy started, and a bounded burst (the bucket's quarter
// second and the answers' heads). A busy machine can only make the update slower.
void TestTransfers::downloadLimitHoldsOnTheWire()
{
    const QByteArray big = randomBytes(4 * 1024 * 1024, 12);
    const QByteArray other = randomBytes(2 * 1024 * 1024, 13);
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->addFile(QString(), QStringLiteral("other.bin"), other);
    content->writeManifest();
    const QString linkLog = QDir(work->path()).filePath(QStringLiteral("link.log"));
    QVERIFY(startProxy({}, {QStringLiteral("--link-log"), linkLog}));
    const qint64 limit = 2000000;
    limitTo(limit);

    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("big.bin")), big);
    QCOMPARE(readWholeFile(QStringLiteral("other.bin")), other);
    QVERIFY(proxy->stop()); // its last line
    qint64 total = 0;
    for (const QByteArray &line : readWholeFile(linkLog).split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() != 2)
            continue;
        const qint64 ms = words.at(0).toLongLong();
        total = words.at(1).toLongLong();
        const qint64 allowed = limit * ms / 1000 + limit / 4 + 128 * 1024;
        QVERIFY2(total <= allowed,
                 qPrintable(QStringLiteral("%1 bytes by %2 ms, %3 allowed")
                                    .arg(total)
                                    .arg(ms)
                                    .arg(allowed)));
    }
    QVERIFY(total > 6 * 1024 * 1024);
}

void TestTransfers::limitWithOddServers_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QList<int>>("statuses"); // of big.bin's requests
    QTest::addColumn<QByteArray>("note"); // on the last of them

    QTest::newRow("range ignored: the whole in one answer")
            << QStringLiteral("strip-range") << QList<int>{200} << QByteArray("range-stripped");
    QTest::newRow("first range refused: the whole asked for as it is")
            << QStringLiteral("answer=416 path=/content/big.bin.qtzip times=1")
            << QList<int>{416, 200} << QByteArray();
    // Pieces of two copies must not be joined: the second asks If-Range with the first's
    // validator, and the server sends the copy it has now.
    QTest::newRow("another copy after the first piece: the whole in one answer")
            << QStringLiteral("new-validator path=/content/big.bin.qtzip") << QList<int>{206, 200}
            << QByteArray("new-validator");
}

// Servers that do not answer pieces as asked, under a limit: each copy still comes whole, read
// at the limit's pace, and is proven like any other.
void TestTransfers::limitWithOddServers()
{
    QFETCH(QString, fault);
    QFETCH(QList<int>, statuses);
    QFETCH(QByteArray, note);
    const QByteArray big = randomBytes(1536 * 1024, 14);
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->writeManifest();
    QVERIFY(startProxy({fault}));
    limitTo(4000000); // pieces of at most 1 MB: the copy takes several

    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("big.bin")), big);
    QCOMPARE(temporaries(), QStringList());
    const QList<TestProxy::Request> requests = requestsFor(QStringLiteral("big.bin.qtzip"));
    QList<int> seen;
    for (const TestProxy::Request &request : requests)
        seen << request.status;
    QCOMPARE(seen, statuses);
    if (!note.isEmpty())
        QVERIFY2(requests.last().notes.contains(note), requests.last().notes.join(',').constData());
    QCOMPARE(requests.last().bytes, packedCopy(QStringLiteral("big.bin")).size());
}

// A cut copy continued under a limit: in pieces from the end of its last whole block, each
// byte it lacked asked for once.
void TestTransfers::resumeUnderLimit()
{
    const QByteArray big = randomBytes(3 * 1024 * 1024, 15);
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->writeManifest();
    const qint64 packedSize = packedCopy(QStringLiteral("big.bin")).size();
    QVERIFY(startProxy(
            {QStringLiteral("cut-response=1600000 path=/content/big.bin.qtzip times=1")}));
    QCOMPARE(runUpdate().end, QStringLiteral("failed"));
    QFile partial(TestSupport::stagedDownload(gameDir));
    QVERIFY(partial.open(QIODevice::ReadOnly));
    const qint64 whole = wholeBlocksLength(&partial);
    partial.close();
    QVERIFY(whole > 0);

    QVERIFY(startProxy({}));
    limitTo(4000000);
    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("big.bin")), big);
    QCOMPARE(temporaries(), QStringList());
    QVERIFY(!QFile::exists(TransferJournal::fileName()));
    const QList<TestProxy::Request> requests = requestsFor(QStringLiteral("big.bin.qtzip"));
    QVERIFY(requests.size() > 1);
    QCOMPARE(rangedBytes(requests), packedSize - whole);
}

// Paused under a limit with a piece on the way: no byte comes a second later, and resumed
// it asks in pieces for what it lacks.
void TestTransfers::pauseUnderLimit()
{
    const QByteArray big = randomBytes(4 * 1024 * 1024, 16);
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->writeManifest();
    const qint64 packedSize = packedCopy(QStringLiteral("big.bin")).size();
    QVERIFY(startProxy({}));
    limitTo(2000000);
    QSignalSpy ready(session.get(), &UpdateSession::readyToLaunch);
    QSignalSpy failed(session.get(), &UpdateSession::failed);
    QVERIFY(session->start(false));
    QVERIFY(waitUntil(
            [this] { return QFileInfo(TestSupport::stagedDownload(gameDir)).size() >= 1200000; },
            20000));
    QVERIFY(session->pause());
    QElapsedTimer sincePause;
    sincePause.start();
    qint64 lastSize = 0;
    const qint64 lastGrowthMs = lastGrowth(sincePause, 2000, &lastSize);
    QVERIFY2(lastGrowthMs <= 1000, qPrintable(QString::number(lastGrowthMs)));
    QVERIFY(lastSize < packedSize);
    QFile partial(TestSupport::stagedDownload(gameDir));
    QVERIFY(partial.open(QIODevice::ReadOnly));
    const qint64 whole = wholeBlocksLength(&partial);
    partial.close();
    QVERIFY(whole > 0);
    const int before = requestsFor(QStringLiteral("big.bin.qtzip")).size();

    QVERIFY(session->resume());
    QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 30000);
    QCOMPARE(failed.size(), 0);
    QCOMPARE(readWholeFile(QStringLiteral("big.bin")), big);
    QCOMPARE(temporaries(), QStringList());
    const QList<TestProxy::Request> after
            = requestsFor(QStringLiteral("big.bin.qtzip")).mid(before);
    QVERIFY(after.size() > 1);
    QCOMPARE(rangedBytes(after), packedSize - whole);
}

// Killed in the middle of a file, the next login asks only for what the killed one lacked.
void TestTransfers::resumeAfterKill()
{
    const QByteArray big = randomBytes(4 * 1024 * 1024, 8);
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->writeManifest();
    const qint64 packedSize = packedCopy(QStringLiteral("big.bin")).size();
    const qint64 stallAt = 2000000;
    QVERIFY(startProxy(
            {QStringLiteral("stall=%1 path=/content/big.bin.qtzip times=1").arg(stallAt)}));

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childBaseVariable),
                       QStringLiteral("http://127.0.0.1:%1/content/").arg(proxy->port()));
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(gameDir);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {manifestUrl()});
    QVERIFY(child.waitForStarted());
    // Held by the stall with the bytes on disk: the moment to pull the plug.
    QVERIFY(waitUntil([] { return QFile::exists(TransferJournal::fileName()); }, 20000));
    QVERIFY(waitUntil(
            [this] { return QFileInfo(TestSupport::stagedDownload(gameDir)).size() >= 1900000; },
            20000));
    child.kill();
    QVERIFY(child.waitForFinished());
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QVERIFY(!QFile::exists(QStringLiteral("big.bin")));

    const qint64 heldBytes = QFileInfo(TestSupport::stagedDownload(gameDir)).size();
    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("big.bin")), big);
    const QList<TestProxy::Request> requests = requestsFor(QStringLiteral("big.bin.qtzip"));
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.last().status, 206);
    // At most one block (64 KiB of random bytes and its header) fetched twice.
    const qint64 again = requests.last().bytes - (packedSize - heldBytes);
    QVERIFY2(again >= 0 && again <= 64 * 1024 + 64, qPrintable(QString::number(again)));
    qInfo("fetched again after the kill: %lld bytes", again);
}

void TestTransfers::serverClosingEveryConnection()
{
    QList<QByteArray> bytes;
    for (int i = 0; i < 15; ++i) {
        bytes << randomBytes(5000 + i * 1000, 30 + i);
        content->addFile(QStringLiteral("set"), QStringLiteral("f%1.bin").arg(i), bytes.last());
    }
    content->writeManifest();
    QVERIFY(startProxy({QStringLiteral("close")}));
    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    for (int i = 0; i < 15; ++i)
        QCOMPARE(readWholeFile(QStringLiteral("set/f%1.bin").arg(i)), bytes.at(i));
    for (const TestProxy::Request &request : proxy->requests())
        QVERIFY(request.notes.contains("closed"));
}

void TestTransfers::everyCopyStalls()
{
    QVERIFY(TestSupport::writeWholeFile(QStringLiteral("data/slow.bin"), "old bytes"));
    content->addFile(QStringLiteral("data"), QStringLiteral("slow.bin"), randomBytes(50000, 40));
    content->writeManifest();
    QVERIFY(startProxy({QStringLiteral("stall=1000 path=/content/data/slow.bin*")}));
    session->setStallTimeout(300);
    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("failed"));
    QCOMPARE(outcome.failure, Problem::Kind::Network);
    QCOMPARE(outcome.message,
             QStringLiteral("The content server stopped sending slow.bin.\nTry again."));
    QStringList targets;
    for (const TestProxy::Request &request : proxy->requests())
        targets << QString::fromUtf8(request.target);
    QCOMPARE(targets,
             QStringList({"/content/data/slow.bin.qtzip", "/content/data/slow.bin.qtzip",
                          "/content/data/slow.bin", "/content/data/slow.bin",
                          "/content/data/slow.bin"}));
    QCOMPARE(readWholeFile(QStringLiteral("data/slow.bin")), QByteArray("old bytes"));
    QCOMPARE(temporaries(), QStringList());
}

// A server closing a connection just as a request goes out (an HTTP/2 server going away
// does): nothing was answered, so the request is sent again, not counted as a failure. Twice
// in a row, since the toolkit tries once more on its own.
void TestTransfers::closedBeforeAnswering()
{
    const QByteArray bytes = randomBytes(30000, 50);
    content->addFile(QString(), QStringLiteral("once.bin"), bytes);
    content->writeManifest();
    QVERIFY(startProxy({QStringLiteral("cut-request=0 path=/content/once.bin.qtzip times=2")}));
    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("once.bin")), bytes);
    QList<int> statuses;
    for (const TestProxy::Request &request : requestsFor(QStringLiteral("once.bin.qtzip")))
        statuses << request.status;
    QCOMPARE(statuses.last(), 200);
    QCOMPARE(statuses.count(0), 2);
    QCOMPARE(session->retryCount(), 0);
}

// A file published anew between two logins: the bytes held belong to the old copy and
// must not be continued with the new one's.
void TestTransfers::changedFileIsNotSpliced()
{
    const QByteArray first = randomBytes(2 * 1024 * 1024, 11);
    content->addFile(QString(), QStringLiteral("big.bin"), first, 1700000000);
    content->writeManifest();
    QVERIFY(startProxy(
            {QStringLiteral("cut-response=1200000 path=/content/big.bin.qtzip times=1")}));
    QCOMPARE(runUpdate().end, QStringLiteral("failed"));
    QVERIFY(QFile::exists(TransferJournal::fileName()));

    const QString stale = TestSupport::stagedDownload(gameDir);
    QVERIFY(!stale.isEmpty());

    QByteArray second = first;
    second[100] = char(second[100] ^ 1);
    ContentTree republished(content->root());
    republished.addFile(QString(), QStringLiteral("big.bin"), second, 1700000500);
    republished.writeManifest();
    // The copy of the old release goes as soon as the new one is asked for, not at the end.
    QVERIFY(startProxy(
            {QStringLiteral("cut-response=1200000 path=/content/big.bin.qtzip times=1")}));
    QCOMPARE(runUpdate().end, QStringLiteral("failed"));
    QVERIFY2(!QFileInfo::exists(stale), qPrintable(stale));
    QVERIFY(!TestSupport::stagedDownload(gameDir).isEmpty());

    QVERIFY(startProxy({}));
    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("big.bin")), second);
    // What continues is the second release's cut copy, never the first one's.
    const QList<TestProxy::Request> requests = requestsFor(QStringLiteral("big.bin.qtzip"));
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().status, 206);
}

void TestTransfers::redirects_data()
{
    QTest::addColumn<QString>("what"); // answered so: "manifest", "file" or "both"
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("hops"); // 0: the answer is the status alone
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("text"); // in the player's text of a failure

    for (const int status : {301, 302, 303, 307, 308})
        QTest::addRow("%d", status) << "both" << status << 1 << "launch" << QString();
    QTest::newRow("302 to a file alone") << "file" << 302 << 1 << "launch" << QString();
    QTest::newRow("five hops") << "both" << 302 << 5 << "launch" << QString();
    QTest::newRow("six hops to the manifest") << "manifest" << 302 << 6 << "failed" << QString();
    QTest::newRow("six hops to a file") << "file" << 302 << 6 << "failed" << QString();
    QTest::newRow("305 is no redirect") << "file" << 305 << 1 << "failed"
                                        << "305";
    QTest::newRow("300 is no file") << "file" << 300 << 0 << "failed"
                                    << "300";
    QTest::newRow("204 is no file") << "file" << 204 << 0 << "failed"
                                    << "204";
    QTest::newRow("204 is no manifest") << "manifest" << 204 << 0 << "failed"
                                        << "204";
}

// The manifest and the game's files behind redirects to the dev server: up to five hops of
// the redirects that keep a GET a GET are followed; any other answer is the network's
// failure and names its status, never a bad copy of the file.
void TestTransfers::redirects()
{
    QFETCH(QString, what);
    QFETCH(int, status);
    QFETCH(int, hops);
    QFETCH(QString, end);
    QFETCH(QString, text);

    const QByteArray bytes = randomBytes(30000, 60);
    content->addFile(QString(), QStringLiteral("one.bin"), bytes);
    content->writeManifest();
    QVERIFY(startProxy({}));
    CannedHttpServer canned;
    const QByteArray cannedBase = "http://127.0.0.1:" + QByteArray::number(canned.port());
    const QByteArray proxyBase = "http://127.0.0.1:" + QByteArray::number(proxy->port());
    for (const QByteArray &path :
         {QByteArray("/content/manifest.json"), QByteArray("/content/one.bin.qtzip")}) {
        if (hops == 0) {
            canned.setReply(path, {status, "application/octet-stream", QByteArray()});
            continue;
        }
        // Each hop to the next path of the chain, the last to the real file.
        for (int hop = 0; hop < hops; ++hop) {
            const QByteArray from = hop == 0 ? path : path + "-hop" + QByteArray::number(hop);
            const QByteArray to = hop + 1 == hops
                    ? QByteArray(proxyBase + path)
                    : QByteArray(cannedBase + path + "-hop" + QByteArray::number(hop + 1));
            canned.setRedirect(from, status, to);
        }
    }
    // What is not asked through the canned server comes straight from the dev server.
    const QString base = QString::fromLatin1(cannedBase) + QStringLiteral("/content/");
    if (what != QLatin1String("manifest"))
        session->setFileBase([base] { return base; });
    if (what != QLatin1String("file")) {
        session->setManifestSource([base] {
            return UpdateSession::ManifestSource{base + QStringLiteral("manifest.json")};
        });
    }

    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, end);
    if (end == QLatin1String("launch")) {
        QCOMPARE(readWholeFile(QStringLiteral("one.bin")), bytes);
        QCOMPARE(session->retryCount(), 0);
        return;
    }
    QCOMPARE(outcome.failure, Problem::Kind::Network);
    QVERIFY2(outcome.message.contains(text), qPrintable(outcome.message));
    QVERIFY(!QFile::exists(QStringLiteral("one.bin")));
    QCOMPARE(temporaries(), QStringList());
}

// A copy cut behind a redirect is journaled under the address the launcher asked for, so the
// next login continues it from there.
void TestTransfers::redirectedCopyJournalsItsOwnUrl()
{
    const QByteArray big = randomBytes(3 * 1024 * 1024, 61);
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->writeManifest();
    QVERIFY(startProxy(
            {QStringLiteral("cut-response=1600000 path=/content/big.bin.qtzip times=1")}));
    CannedHttpServer canned;
    const QByteArray target
            = "http://127.0.0.1:" + QByteArray::number(proxy->port()) + "/content/big.bin.qtzip";
    canned.setRedirect("/content/big.bin.qtzip", 307, target);
    const QString base = QStringLiteral("http://127.0.0.1:%1/content/").arg(canned.port());
    session->setFileBase([base] { return base; });

    Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("failed"));
    QCOMPARE(outcome.failure, Problem::Kind::Network);
    TransferJournal journal;
    journal.load(TransferJournal::fileName());
    const TransferJournal::Entry *entry = journal.find(QStringLiteral("./big.bin"));
    QVERIFY(entry);
    QVERIFY2(entry->url.startsWith(base) && entry->url.endsWith(QLatin1String("big.bin.qtzip")),
             qPrintable(entry->url));

    outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("big.bin")), big);
    QList<int> statuses;
    for (const TestProxy::Request &request : requestsFor(QStringLiteral("big.bin.qtzip")))
        statuses << request.status;
    QCOMPARE(statuses, (QList<int>{200, 206}));
}

// Under a limit only the first piece is redirected: the others go where it was answered.
void TestTransfers::piecesFollowTheFirstRedirect()
{
    const QByteArray big = randomBytes(1536 * 1024, 62);
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->writeManifest();
    QVERIFY(startProxy({}));
    CannedHttpServer canned;
    canned.setRedirect("/content/big.bin.qtzip", 302,
                       "http://127.0.0.1:" + QByteArray::number(proxy->port())
                               + "/content/big.bin.qtzip");
    const QString base = QStringLiteral("http://127.0.0.1:%1/content/").arg(canned.port());
    session->setFileBase([base] { return base; });
    limitTo(4000000);

    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("big.bin")), big);
    QCOMPARE(canned.requests.size(), 1);
    const QList<TestProxy::Request> pieces = requestsFor(QStringLiteral("big.bin.qtzip"));
    QVERIFY(pieces.size() > 1);
    QCOMPARE(rangedBytes(pieces), packedCopy(QStringLiteral("big.bin")).size());
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(childBaseVariable))
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestTransfers test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_transfers.moc"
