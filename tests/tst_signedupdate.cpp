// Signed manifests through the real window, against the dev server: this launcher is built with
// the fixture keys A and B, fetches manifest.json.minisig beside the manifest and goes on only
// with a manifest one of them signed, of a seq not below the one it accepted, not expired.
// Whatever is wrong, it says one sentence, fetches nothing more and starts nothing.

#include "contenttree.h"
#include "devserverrig.h"
#include "endpoints.h"
#include "gzipcopy.h"
#include "mainwindowprobe.h"
#include "manifestsignature.h"
#include "smalldisk.h"
#include "testhelpers.h"
#include "tunnelproxy.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

namespace {

const QString launchStatus = QStringLiteral("Entering the Quillverse...");
const QString refusedStatus
        = QStringLiteral("Could not verify the update information. Try again later.");
const QString fixtures = QStringLiteral(SIGNING_FIXTURES);
const QString stateFileName
        = QString::fromLatin1(ContentNames::sequenceRecord(ContentNames::Channel::Live));
const QString manifestName = QStringLiteral("manifest.json");
const QString signatureName = manifestName + QLatin1String(ManifestSignature::signatureFileSuffix);

QString keyFile(const QString &name)
{
    return fixtures + QStringLiteral("/key-%1.key").arg(name);
}

// The password of the encrypted fixture keys (C and D); A and B have none.
const QString fixturePassword = QStringLiteral("moor-test-password");

// Runs a tool without a terminal to ask on; its output comes back for a failure message.
bool runTool(const QString &program, const QStringList &arguments, QByteArray *output)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LAUNCHER_SIGN_PASSWORD"), fixturePassword);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    const bool finished = process.waitForFinished(120000);
    if (!finished)
        process.kill();
    process.waitForFinished();
    *output = process.readAll();
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Every file below root with its bytes: what a refused update must leave exactly as it was.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), readWholeFile(path));
    }
    return files;
}

} // namespace

class TestSignedUpdate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void signedUpdateLaunches_data();
    void signedUpdateLaunches();
    void refusedManifests_data();
    void refusedManifests();
    void manifestCannotReplaceTheSeqRecord();
    void tornPairFindsTheSignedRelease_data();
    void tornPairFindsTheSignedRelease();
    void manifestFetchFailureStaysANetworkError();
    void rollbackIsAcceptedAfterAHigherSeq();
    void swappedBlockIndexIsNotUsed();
    void channelsKeepTheirOwnRecords();
    void signatureIsBoundToItsChannel_data();
    void signatureIsBoundToItsChannel();
    void seqRecordLinkIsReplaced();
    void seqRecordFolderStopsTheUpdate();
    void fullDiskKeepsTheSeqRecord();
    void keysAndClockArePassedIn();
    void closingDuringAPatchIsPrompt();
    void closingAfterTheOldFileBecameAFifo();

private:
    // Publishes a file to patch (its player's version with a long tail to scan through) and a
    // larger one to fetch, and logs in until the scan runs and the larger file is proven.
    void startScanBesideAProof(uint seed, QStringList *statuses);
    // Closes the window and the session with it, within 2 s.
    void closeWithinTwoSeconds();
    // Publishes the source folder into the served content (out: another folder), signed with
    // the fixture key name.
    bool publish(const QString &keyName, const QStringList &extra = {},
                 const QString &out = QString());
    // minisign signs the served manifest of out again with comment, as a team may by hand.
    bool signWithMinisign(const QString &out, const QString &comment);
    QString served(const QString &name) const { return QDir(contentDir).filePath(name); }
    // A manifest put on the server by hand, with the gzip copy the launcher reads first.
    static bool serveManifest(const QString &path, const QByteArray &bytes)
    {
        return writeWholeFile(path, bytes)
                && writeWholeFile(path + QStringLiteral(".gz"), GzipCopy::compress(bytes));
    }
    QStringList takeRequests(bool withQuery = false) { return rig->takeRequests(withQuery); }
    QStringList fileRequests() const { return rig->fileRequests(); }
    void loginAndWaitForLaunch();

    std::unique_ptr<TestSupport::ScratchFolder> work;
    QString gameDir;
    QString sourceDir;
    QString contentDir;
    QString testContentDir;
    std::unique_ptr<DevServerRig> rig;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
};

void TestSignedUpdate::init()
{
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    QDir root(work->path());
    QVERIFY(root.mkpath(QStringLiteral("game")));
    gameDir = root.filePath(QStringLiteral("game"));
    sourceDir = root.filePath(QStringLiteral("source"));
    contentDir = root.filePath(QStringLiteral("content")); // made by the publisher
    testContentDir = root.filePath(QStringLiteral("test-content"));
    QVERIFY(writeWholeFile(sourceDir + QStringLiteral("/game.dat"),
                           TestSupport::randomBytes(20000, 11)));
    QVERIFY(writeWholeFile(sourceDir + QStringLiteral("/data/c.bin"), "content"));

    rig = std::make_unique<DevServerRig>(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    // It warns that the content is not there yet.
    QVERIFY2(rig->start(work->path(),
                        {QStringLiteral("--content"), contentDir, QStringLiteral("--test-content"),
                         testContentDir},
                        true),
             qPrintable(rig->errorString()));
    rig->proxy().install();

    window = std::make_unique<MainWindow>(nullptr, nullptr, gameDir);
    probe = std::make_unique<MainWindowProbe>(*window);
    QDir::setCurrent(gameDir);
}

void TestSignedUpdate::cleanup()
{
    probe.reset();
    window.reset();
    rig.reset();
    work.reset();
}

bool TestSignedUpdate::publish(const QString &keyName, const QStringList &extra, const QString &out)
{
    QByteArray output;
    const bool ok = runTool(
            QStringLiteral(LAUNCHER_PUBLISH_PATH),
            QStringList{QStringLiteral("--game-server"), QStringLiteral("play.example:7777"),
                        QStringLiteral("--sign-key"), keyFile(keyName)}
                    + extra + QStringList{sourceDir, out.isEmpty() ? contentDir : out},
            &output);
    if (!ok)
        qWarning("launcher-publish failed: %s", output.constData());
    return ok;
}

bool TestSignedUpdate::signWithMinisign(const QString &out, const QString &comment)
{
    const QString minisign = QStandardPaths::findExecutable(QStringLiteral("minisign"));
    if (minisign.isEmpty()) {
        qWarning("minisign is not installed (Debian: minisign)");
        return false;
    }
    QByteArray output;
    const bool ok
            = runTool(minisign,
                      {QStringLiteral("-S"), QStringLiteral("-s"), keyFile(QStringLiteral("a")),
                       QStringLiteral("-m"), QDir(out).filePath(manifestName), QStringLiteral("-x"),
                       QDir(out).filePath(signatureName), QStringLiteral("-t"), comment},
                      &output);
    if (!ok)
        qWarning("minisign failed: %s", output.constData());
    return ok;
}

void TestSignedUpdate::loginAndWaitForLaunch()
{
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), launchStatus, 30000);
}

void TestSignedUpdate::signedUpdateLaunches_data()
{
    QTest::addColumn<QString>("keyName");
    // This launcher carries the current key and the next one: either may sign.
    QTest::newRow("key A") << QStringLiteral("a");
    QTest::newRow("key B") << QStringLiteral("b");
}

void TestSignedUpdate::signedUpdateLaunches()
{
    QFETCH(QString, keyName);
    QVERIFY(publish(keyName));

    loginAndWaitForLaunch();
    if (QTest::currentTestFailed())
        return;
    const QStringList requests = takeRequests(true);
    QVERIFY2(!probe->logFileName().isEmpty(), "the game was started");
    // The signature is asked for beside the manifest, with the same query.
    const QStringList manifests = requests.filter(QRegularExpression(
            QStringLiteral("^GET /content/manifest\\.json(\\.gz|\\.minisig)\\?t=\\d+$")));
    QCOMPARE(manifests.size(), 2);
    QCOMPARE(manifests.filter(QStringLiteral(".minisig?")).size(), 1);
    QCOMPARE(manifests.at(0).section(QLatin1Char('?'), 1),
             manifests.at(1).section(QLatin1Char('?'), 1));
    QStringList files = fileRequests();
    files.sort();
    QCOMPARE(files, QStringList({"/content/data/c.bin.qtzip", "/content/game.dat.qtzip"}));
    QCOMPARE(readWholeFile(QStringLiteral("game.dat")),
             readWholeFile(sourceDir + QStringLiteral("/game.dat")));
    QCOMPARE(readWholeFile(stateFileName), QByteArray("1\n"));

    // The same manifest again (as after an update that failed): its seq is no rollback.
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 10000); // the game is missing here
    loginAndWaitForLaunch();
    if (QTest::currentTestFailed())
        return;
    takeRequests();
    QCOMPARE(fileRequests(), QStringList());
    QCOMPARE(readWholeFile(stateFileName), QByteArray("1\n"));
}

void TestSignedUpdate::refusedManifests_data()
{
    QTest::addColumn<QString>("tamper");
    QTest::addColumn<QString>("reason"); // the Failure name the warning log gives
    QTest::addColumn<bool>("fetchFails"); // the signature's request itself fails

    QTest::newRow("flipped byte in the manifest") << "manifest"
                                                  << "BadSignature" << false;
    QTest::newRow("flipped byte in the signature line") << "signature"
                                                        << "BadSignature" << false;
    QTest::newRow("raised seq in the trusted comment") << "comment"
                                                       << "BadSignature" << false;
    QTest::newRow("missing signature file") << "missing"
                                            << "Missing" << true;
    QTest::newRow("truncated signature file") << "truncated"
                                              << "Malformed" << false;
    QTest::newRow("signed by a key not built in") << "key C"
                                                  << "UnknownKey" << false;
    QTest::newRow("older seq replayed") << "replay"
                                        << "Rollback" << false;
    QTest::newRow("expired") << "expired"
                             << "Expired" << false;
    QTest::newRow("unsigned self-update") << "self-update"
                                          << "Missing" << true;
}

void TestSignedUpdate::refusedManifests()
{
    QFETCH(QString, tamper);
    QFETCH(QString, reason);
    QFETCH(bool, fetchFails);

    QVERIFY(publish(QStringLiteral("a")));
    const QString manifestPath = served(manifestName);
    const QString signaturePath = served(signatureName);
    QByteArray manifest = readWholeFile(manifestPath);
    QByteArray signature = readWholeFile(signaturePath);
    QList<QByteArray> lines = signature.split('\n');
    QCOMPARE(lines.size(), 5); // four lines and the final line end

    if (tamper == QLatin1String("manifest")) {
        // Still a manifest the launcher would read, only with another game server.
        const int at = manifest.indexOf("play.example");
        QVERIFY(at > 0);
        manifest[at + 3] = 'x';
        QVERIFY(serveManifest(manifestPath, manifest));
        // The release the signature names too: else the launcher takes that one, whole.
        QVERIFY(serveManifest(served(QStringLiteral("releases/1.json")), manifest));
    } else if (tamper == QLatin1String("signature")) {
        // A base64 digit inside the signature proper, past the key id.
        QByteArray &line = lines[1];
        line[40] = line.at(40) == 'A' ? 'B' : 'A';
        QVERIFY(writeWholeFile(signaturePath, lines.join('\n')));
    } else if (tamper == QLatin1String("comment")) {
        QVERIFY(lines.at(2).contains("seq:1"));
        lines[2].replace("seq:1", "seq:9");
        QVERIFY(writeWholeFile(signaturePath, lines.join('\n')));
    } else if (tamper == QLatin1String("missing")) {
        QVERIFY(QFile::remove(signaturePath));
    } else if (tamper == QLatin1String("truncated")) {
        QVERIFY(writeWholeFile(signaturePath, signature.left(signature.size() / 2)));
    } else if (tamper == QLatin1String("key C")) {
        QVERIFY(publish(QStringLiteral("c")));
    } else if (tamper == QLatin1String("replay")) {
        QVERIFY(writeWholeFile(sourceDir + QStringLiteral("/data/c.bin"), "newer content"));
        QVERIFY(publish(QStringLiteral("a")));
        loginAndWaitForLaunch();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(readWholeFile(stateFileName), QByteArray("2\n"));
        QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 10000);
        // The content server hands out the release before, whole and well signed.
        QVERIFY(serveManifest(manifestPath, manifest));
        QVERIFY(writeWholeFile(signaturePath, signature));
    } else if (tamper == QLatin1String("expired")) {
        const QString minisign = QStandardPaths::findExecutable(QStringLiteral("minisign"));
        if (minisign.isEmpty())
            QSKIP("minisign is not installed (Debian: minisign)");
        QByteArray output;
        QVERIFY2(runTool(minisign,
                         {QStringLiteral("-S"), QStringLiteral("-s"), keyFile(QStringLiteral("a")),
                          QStringLiteral("-m"), manifestPath, QStringLiteral("-x"), signaturePath,
                          QStringLiteral("-t"),
                          QStringLiteral("seq:5 expires:2001-01-01T00:00:00Z")},
                         &output),
                 output.constData());
    } else if (tamper == QLatin1String("self-update")) {
        // A launcher named like the one running, newer, in a manifest nobody signed.
        probe->session().setLauncherPath(QDir(gameDir).filePath(QStringLiteral("Launcher2.exe")));
        QVERIFY(writeWholeFile(QStringLiteral("Launcher2.exe"), "the launcher the player has"));
        QVERIFY(QDir(contentDir).removeRecursively());
        ContentTree unsignedContent(contentDir);
        unsignedContent.addFile(QString(), QStringLiteral("Launcher2.exe"), "another launcher");
        unsignedContent.addFile(QString(), QStringLiteral("game.dat"), "game");
        unsignedContent.writeManifest();
    } else {
        QFAIL(qPrintable(QStringLiteral("no such row: ") + tamper));
    }

    takeRequests();
    const QMap<QString, QByteArray> before = snapshot(gameDir);
    QSignalSpy launched(&probe->session(), &UpdateSession::readyToLaunch);
    QSignalSpy replaced(&probe->session(), &UpdateSession::launcherReplaced);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Refused the update manifest: ")
                                            + reason + QStringLiteral(": ")));
    if (fetchFails)
        QTest::ignoreMessage(
                QtWarningMsg,
                QRegularExpression(QStringLiteral("^Could not fetch the manifest's signature: ")));
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 30000);

    QCOMPARE(probe->statusText(), refusedStatus);
    QVERIFY(probe->verifyEnabled());
    QVERIFY(probe->progress()->isHidden());
    QTest::qWait(200); // nothing may follow the refusal
    takeRequests();
    QVERIFY2(rig->lastRequests().contains(QStringLiteral("GET /content/") + signatureName),
             qPrintable(rig->lastRequests().join(QLatin1Char('\n'))));
    QCOMPARE(fileRequests(), QStringList());
    QCOMPARE(launched.size(), 0);
    QCOMPARE(replaced.size(), 0);
    QCOMPARE(probe->gameProcess().state(), QProcess::NotRunning);
    QCOMPARE(snapshot(gameDir), before);
}

void TestSignedUpdate::tornPairFindsTheSignedRelease_data()
{
    QTest::addColumn<QString>("served"); // what the content server serves as the pair
    QTest::addColumn<QString>("release"); // the one the player gets, or "" for a refusal

    // An upload cut between the two, or a reader between them.
    QTest::newRow("new signature, old manifest") << "old manifest"
                                                 << "2";
    QTest::newRow("old signature, new manifest") << "old signature"
                                                 << "1";
    QTest::newRow("no releases kept") << "old manifest, no releases"
                                      << "";
    QTest::newRow("the named release was altered") << "old manifest, altered release"
                                                   << "";
}

void TestSignedUpdate::tornPairFindsTheSignedRelease()
{
    QFETCH(QString, served);
    QFETCH(QString, release);

    QVERIFY(publish(QStringLiteral("a")));
    const QByteArray oldManifest = readWholeFile(this->served(manifestName));
    const QByteArray oldSignature = readWholeFile(this->served(signatureName));
    QVERIFY(writeWholeFile(sourceDir + QStringLiteral("/new.txt"), "only in release 2"));
    QVERIFY(publish(QStringLiteral("a")));
    if (served.startsWith(QLatin1String("old manifest")))
        QVERIFY(serveManifest(this->served(manifestName), oldManifest));
    else
        QVERIFY(writeWholeFile(this->served(signatureName), oldSignature));
    if (served.endsWith(QLatin1String("no releases")))
        QVERIFY(QDir(this->served(QStringLiteral("releases"))).removeRecursively());
    if (served.endsWith(QLatin1String("altered release")))
        QVERIFY(serveManifest(this->served(QStringLiteral("releases/2.json")), oldManifest));

    if (release.isEmpty()) {
        QTest::ignoreMessage(
                QtWarningMsg,
                QRegularExpression(QStringLiteral("^Refused the update manifest: BadSignature: ")));
        probe->login(QStringLiteral("player"), QStringLiteral("quill"));
        QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 30000);
        QCOMPARE(probe->statusText(), refusedStatus);
        takeRequests();
        QCOMPARE(fileRequests(), QStringList());
        QVERIFY(!QFileInfo::exists(QStringLiteral("game.dat")));
        return;
    }
    loginAndWaitForLaunch();
    if (QTest::currentTestFailed())
        return;
    takeRequests();
    QVERIFY2(rig->lastRequests().contains(QStringLiteral("GET /content/releases/") + release
                                          + QStringLiteral(".json.gz")),
             qPrintable(rig->lastRequests().join(QLatin1Char('\n'))));
    QCOMPARE(readWholeFile(stateFileName), release.toLatin1() + '\n');
    QCOMPARE(readWholeFile(QStringLiteral("game.dat")),
             readWholeFile(sourceDir + QStringLiteral("/game.dat")));
    QCOMPARE(QFileInfo::exists(QStringLiteral("new.txt")), release == QLatin1String("2"));
}

void TestSignedUpdate::manifestCannotReplaceTheSeqRecord()
{
    // A release that ships a file named like the record: at the top it never arrives (else
    // any seq could be written there), below the top it is an ordinary game file. The
    // publisher refuses such a release, so the entry is put in by hand and signed again.
    const QString minisign = QStandardPaths::findExecutable(QStringLiteral("minisign"));
    if (minisign.isEmpty())
        QSKIP("minisign is not installed (Debian: minisign)");
    QVERIFY(writeWholeFile(sourceDir + QStringLiteral("/decoy.txt"), "999999\n"));
    QVERIFY(writeWholeFile(sourceDir + QStringLiteral("/data/") + stateFileName, "game file"));
    QVERIFY(publish(QStringLiteral("a"), {QStringLiteral("--seq"), QStringLiteral("3")}));
    QByteArray manifest = readWholeFile(served(manifestName));
    QVERIFY(manifest.contains("\"decoy.txt\""));
    manifest.replace("\"decoy.txt\"", "\"" + stateFileName.toUtf8() + "\"");
    QVERIFY(serveManifest(served(manifestName), manifest));
    QByteArray output;
    QVERIFY2(runTool(minisign,
                     {QStringLiteral("-S"), QStringLiteral("-s"), keyFile(QStringLiteral("a")),
                      QStringLiteral("-m"), served(manifestName), QStringLiteral("-x"),
                      served(signatureName), QStringLiteral("-t"), QStringLiteral("seq:3")},
                     &output),
             output.constData());

    QTest::ignoreMessage(QtWarningMsg, "Skipped manifest file with an unusable name in .");
    loginAndWaitForLaunch();
    if (QTest::currentTestFailed())
        return;
    takeRequests();
    QCOMPARE(readWholeFile(stateFileName), QByteArray("3\n"));
    QCOMPARE(readWholeFile(QStringLiteral("data/") + stateFileName), QByteArray("game file"));
    QVERIFY2(!fileRequests().contains(QStringLiteral("/content/") + stateFileName
                                      + QStringLiteral(".qtzip")),
             qPrintable(fileRequests().join(QLatin1Char('\n'))));
}

void TestSignedUpdate::manifestFetchFailureStaysANetworkError()
{
    // The signature is there, the manifest is not: that is the server's failure, shown as
    // any failed request is, not a verification failure.
    QVERIFY(publish(QStringLiteral("a")));
    QVERIFY(QFile::remove(served(manifestName)));
    QVERIFY(QFile::remove(served(manifestName + QStringLiteral(".gz"))));
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 30000);
    QVERIFY2(probe->statusText().contains(QLatin1String("Not Found")),
             qPrintable(probe->statusText()));
    QVERIFY2(!probe->verifyEnabled(), "a network failure leaves Verify Files disabled");
    QTest::qWait(300); // the signature's reply, dropped, reaches nothing
    takeRequests();
    QCOMPARE(fileRequests(), QStringList());
    QVERIFY(!QFile::exists(stateFileName));
}

// A tree stored by content: the launcher fetches each file's object. A release made current
// again comes under a new seq, so a launcher that saw a later release takes it.
void TestSignedUpdate::rollbackIsAcceptedAfterAHigherSeq()
{
    const QStringList objects{QStringLiteral("--layout"), QStringLiteral("objects")};
    const QByteArray first = readWholeFile(sourceDir + QStringLiteral("/game.dat"));
    QVERIFY(publish(QStringLiteral("a"), objects));
    loginAndWaitForLaunch();
    if (QTest::currentTestFailed())
        return;
    takeRequests();
    QStringList files = fileRequests();
    files.sort();
    const auto objectRequest = [](const QByteArray &content) -> QString {
        return QStringLiteral("/content/")
                + ContentNames::objectPath(QString::fromLatin1(
                        QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()))
                + QStringLiteral(".qtzip");
    };
    QStringList expected{objectRequest("content"), objectRequest(first)};
    expected.sort();
    QCOMPARE(files, expected);

    const QByteArray second = TestSupport::randomBytes(20000, 12);
    QVERIFY(writeWholeFile(sourceDir + QStringLiteral("/game.dat"), second));
    // Another time too, as a build writes it: the launcher compares size and time.
    QVERIFY(TestSupport::setModificationTime(sourceDir + QStringLiteral("/game.dat"),
                                             QDateTime::currentSecsSinceEpoch() - 3600));
    QVERIFY(publish(QStringLiteral("a"), objects));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 10000);
    loginAndWaitForLaunch();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(readWholeFile(QStringLiteral("game.dat")), second);
    QCOMPARE(readWholeFile(stateFileName), QByteArray("2\n"));

    QByteArray output;
    QVERIFY2(runTool(QStringLiteral(LAUNCHER_PUBLISH_PATH),
                     {QStringLiteral("--sign-key"), keyFile(QStringLiteral("a")),
                      QStringLiteral("--rollback"), QStringLiteral("1"), contentDir},
                     &output),
             output.constData());
    takeRequests();
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 10000);
    loginAndWaitForLaunch();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(readWholeFile(QStringLiteral("game.dat")), first);
    QCOMPARE(readWholeFile(stateFileName), QByteArray("3\n"));
    takeRequests();
    QCOMPARE(fileRequests(), QStringList{objectRequest(first)});
}

// The signed manifest names each block index by its digest: an index swapped on the server
// is not used, and the file comes whole, right.
void TestSignedUpdate::swappedBlockIndexIsNotUsed()
{
    QByteArray old = TestSupport::randomBytes(400 * 1024, 13);
    QByteArray current = old;
    current.replace(100000, 3000, TestSupport::randomBytes(3000, 14));
    QVERIFY(writeWholeFile(sourceDir + QStringLiteral("/game.dat"), current));
    QVERIFY(writeWholeFile(sourceDir + QStringLiteral("/other.dat"),
                           TestSupport::randomBytes(400 * 1024, 15)));
    QVERIFY(publish(QStringLiteral("a")));
    // An older file, as the player's is.
    QVERIFY(writeWholeFile(QStringLiteral("game.dat"), old,
                           QDateTime::currentSecsSinceEpoch() - 3 * 24 * 3600));
    // Both indexes are valid; each stands where the other belongs.
    const QString gameIndex = served(QStringLiteral("game.dat.qtidx"));
    const QString otherIndex = served(QStringLiteral("other.dat.qtidx"));
    const QByteArray gameBytes = readWholeFile(gameIndex);
    QVERIFY(!gameBytes.isEmpty());
    QVERIFY(writeWholeFile(gameIndex, readWholeFile(otherIndex)));
    QVERIFY(writeWholeFile(otherIndex, gameBytes));

    loginAndWaitForLaunch();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(readWholeFile(QStringLiteral("game.dat")), current);
    takeRequests();
    QVERIFY2(fileRequests().contains(QStringLiteral("/content/game.dat.qtzip")),
             qPrintable(fileRequests().join(QLatin1Char(' '))));
}

void TestSignedUpdate::channelsKeepTheirOwnRecords()
{
    // A login on the test server, whose releases count apart, must not make the live release
    // look like a rollback afterwards, nor the reverse.
    const QString testRecord
            = QString::fromLatin1(ContentNames::sequenceRecord(ContentNames::Channel::Test));
    QVERIFY(publish(QStringLiteral("a")));
    QVERIFY(publish(QStringLiteral("a"),
                    {QStringLiteral("--channel"), QStringLiteral("test"), QStringLiteral("--seq"),
                     QStringLiteral("50")},
                    testContentDir));
    const QString probeFile = QString::fromLatin1(Endpoints::testServerProbeFile);

    QVERIFY(writeWholeFile(probeFile, QByteArray()));
    loginAndWaitForLaunch();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(takeRequests().contains(QStringLiteral("GET /test-content/") + manifestName
                                    + QStringLiteral(".gz")));
    QCOMPARE(readWholeFile(testRecord), QByteArray("50\n"));
    QVERIFY(!QFile::exists(stateFileName));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 10000); // the game is missing here

    QVERIFY(QFile::remove(probeFile));
    loginAndWaitForLaunch();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(takeRequests().contains(QStringLiteral("GET /content/") + manifestName
                                    + QStringLiteral(".gz")));
    QCOMPARE(readWholeFile(stateFileName), QByteArray("1\n"));
    QCOMPARE(readWholeFile(testRecord), QByteArray("50\n"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 10000);

    QVERIFY(writeWholeFile(probeFile, QByteArray()));
    loginAndWaitForLaunch();
}

void TestSignedUpdate::signatureIsBoundToItsChannel_data()
{
    QTest::addColumn<QString>("signedFor"); // "live", "test" or "none" (before channels)
    QTest::addColumn<bool>("fetchedFromTest");

    QTest::newRow("test release on the live server") << "test" << false;
    QTest::newRow("live release on the test server") << "live" << true;
    QTest::newRow("release of no channel on the test server") << "none" << true;
}

void TestSignedUpdate::signatureIsBoundToItsChannel()
{
    QFETCH(QString, signedFor);
    QFETCH(bool, fetchedFromTest);

    const QString out = fetchedFromTest ? testContentDir : contentDir;
    QVERIFY(publish(QStringLiteral("a"),
                    signedFor == QLatin1String("none")
                            ? QStringList()
                            : QStringList{QStringLiteral("--channel"), signedFor},
                    out));
    if (signedFor == QLatin1String("none"))
        QVERIFY(signWithMinisign(out, QStringLiteral("seq:1")));
    if (fetchedFromTest)
        QVERIFY(writeWholeFile(QString::fromLatin1(Endpoints::testServerProbeFile), QByteArray()));

    takeRequests();
    const QMap<QString, QByteArray> before = snapshot(gameDir);
    QSignalSpy launched(&probe->session(), &UpdateSession::readyToLaunch);
    QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral(
                    "^Refused the update manifest: WrongChannel: signed for channel ")));
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 30000);

    QCOMPARE(probe->statusText(), refusedStatus);
    QTest::qWait(200); // nothing may follow the refusal
    takeRequests();
    QCOMPARE(fileRequests(), QStringList());
    QCOMPARE(launched.size(), 0);
    QCOMPARE(snapshot(gameDir), before); // no seq recorded on either channel
}

void TestSignedUpdate::seqRecordLinkIsReplaced()
{
    const QString outside = QDir(work->path()).filePath(QStringLiteral("outside.txt"));
    QVERIFY(writeWholeFile(outside, "1\n"));
    QVERIFY(QFile::link(outside, stateFileName));
    QVERIFY(publish(QStringLiteral("a"), {QStringLiteral("--seq"), QStringLiteral("2")}));

    loginAndWaitForLaunch();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(readWholeFile(outside), QByteArray("1\n"));
    QVERIFY(!QFileInfo(stateFileName).isSymLink());
    QCOMPARE(readWholeFile(stateFileName), QByteArray("2\n"));
}

void TestSignedUpdate::seqRecordFolderStopsTheUpdate()
{
    // The player's folder in the record's place is neither deleted nor read as "no record",
    // which would let any older release in.
    QVERIFY(QDir().mkpath(stateFileName));
    QVERIFY(writeWholeFile(stateFileName + QStringLiteral("/notes.txt"), "the player's"));
    QVERIFY(publish(QStringLiteral("a")));

    QSignalSpy launched(&probe->session(), &UpdateSession::readyToLaunch);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^The update record .* is a folder$")));
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 30000);
    QVERIFY2(probe->statusText().contains(stateFileName), qPrintable(probe->statusText()));
    QTest::qWait(200);
    takeRequests();
    QCOMPARE(fileRequests(), QStringList());
    QCOMPARE(launched.size(), 0);
    QCOMPARE(readWholeFile(stateFileName + QStringLiteral("/notes.txt")),
             QByteArray("the player's"));
}

// The session reads signatures with the keys and the clock it is given, not only with what
// the build links: a key it was not given is refused, and an expiry is read on its clock.
void TestSignedUpdate::keysAndClockArePassedIn()
{
    QVERIFY(publish(QStringLiteral("a")));
    QVERIFY(signWithMinisign(contentDir, QStringLiteral("seq:7 expires:2030-01-01T00:00:00Z")));
    const QString refusedStatus
            = QStringLiteral("Could not verify the update information. Try again later.");
    const auto keyOf = [](const QString &name) {
        return *ManifestSignature::parsePublicKey(
                readWholeFile(fixtures + QStringLiteral("/key-%1.pub").arg(name)));
    };
    UpdateSession &session = probe->session();

    // Only key B: the manifest signed with A is refused.
    session.setManifestKeys({keyOf(QStringLiteral("b"))});
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Refused the update manifest: ")));
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 30000);
    QCOMPARE(probe->statusText(), refusedStatus);

    // Key A, and a clock days past the expiry: refused.
    session.setManifestKeys({keyOf(QStringLiteral("a"))});
    session.setClock([] { return QDateTime(QDate(2030, 1, 5), QTime(0, 0), Qt::UTC); });
    QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("^Refused the update manifest: .*xpire")));
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 30000);
    QCOMPARE(probe->statusText(), refusedStatus);

    // The same on a clock before it: accepted.
    session.setClock([] { return QDateTime(QDate(2029, 12, 1), QTime(0, 0), Qt::UTC); });
    loginAndWaitForLaunch();
    QCOMPARE(readWholeFile(stateFileName), QByteArray("7\n"));
}

// Closing the window while a patch scans its old file and another file is being proven ends
// both at once: the window, and the session with it, are gone within 2 s.
void TestSignedUpdate::closingDuringAPatchIsPrompt()
{
    QStringList statuses;
    startScanBesideAProof(16, &statuses);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!statuses.contains(launchStatus));
    closeWithinTwoSeconds();
}

void TestSignedUpdate::startScanBesideAProof(uint seed, QStringList *statuses)
{
    const QByteArray current = TestSupport::mixedBytes(2 * 1024 * 1024, seed, 40 * 1024);
    QVERIFY(writeWholeFile(sourceDir + QStringLiteral("/big.dat"),
                           TestSupport::mixedBytes(8 * 1024 * 1024, seed + 1, 40 * 1024)));
    QVERIFY(writeWholeFile(sourceDir + QStringLiteral("/world.pak"), current));
    QVERIFY(publish(QStringLiteral("a")));
    // The player's version is followed by a long tail the scan has to read through.
    QByteArray old = current;
    old.replace(1000000, 5000, TestSupport::randomBytes(5000, seed + 2));
    old += TestSupport::randomBytes(1024 * 1024, seed + 3).repeated(64);
    QVERIFY(writeWholeFile(QStringLiteral("world.pak"), old,
                           QDateTime::currentSecsSinceEpoch() - 3 * 24 * 3600));

    connect(&probe->session(), &UpdateSession::statusChanged, this,
            [statuses](const QString &text) { *statuses << text; });
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    // The patch starts with its index, the proof once the copy has arrived.
    QTRY_VERIFY_WITH_TIMEOUT(statuses->contains(QStringLiteral("Extracting big.dat..."))
                                     && statuses->contains(QStringLiteral("Patching world.pak...")),
                             30000);
    // Not planned yet: the scan is still running.
    QVERIFY2(statuses->filter(QStringLiteral("Patching world.pak (")).isEmpty(),
             qPrintable(statuses->join(QLatin1Char('\n'))));
}

void TestSignedUpdate::closeWithinTwoSeconds()
{
    QElapsedTimer timer;
    timer.start();
    probe.reset();
    window.reset();
    QVERIFY2(timer.elapsed() < 2000,
             qPrintable(QStringLiteral("the window took %1 ms to close").arg(timer.elapsed())));
}

// The old file replaced by a FIFO during the scan: the patch reads the file it opened, and
// the window still closes within 2 s once the reused pieces are being copied.
void TestSignedUpdate::closingAfterTheOldFileBecameAFifo()
{
#ifdef Q_OS_WIN
    QSKIP("no FIFOs on Windows");
#else
    QStringList statuses;
    startScanBesideAProof(20, &statuses);
    if (QTest::currentTestFailed())
        return;
    const QString fifo = QDir(gameDir).filePath(QStringLiteral("world.pak"));
    // The swap must come after the scan opened the file: on a busy machine the scan's worker
    // can start after both statuses showed, and would then find the FIFO itself.
    const QString opened = QFileInfo(fifo).canonicalFilePath();
    const auto scanHoldsTheFile = [&opened] {
        const QDir fds(QStringLiteral("/proc/self/fd"));
        const QStringList entries = fds.entryList(QDir::Files | QDir::System);
        for (const QString &fd : entries) {
            if (QFile::symLinkTarget(fds.filePath(fd)) == opened)
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(scanHoldsTheFile(), 30000);
    QVERIFY(QFile::rename(fifo, fifo + QStringLiteral(".moved")));
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A reader stuck on the FIFO is let go after a while, so a fault fails the test instead of
    // hanging it.
    std::atomic<bool> closed{false};
    std::thread release([&] {
        for (int i = 0; i < 100 && !closed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    });
    const auto letGo = qScopeGuard([&] {
        closed = true;
        release.join();
    });
    // Planned: the reused pieces are being copied.
    QTRY_VERIFY_WITH_TIMEOUT(!statuses.filter(QStringLiteral("Patching world.pak (")).isEmpty(),
                             30000);
    QTest::qWait(200);
    closeWithinTwoSeconds();
#endif
}

void TestSignedUpdate::fullDiskKeepsTheSeqRecord()
{
    // Room for an update's margin of free space, which the test then takes away.
    TestSupport::SmallDisk disk(96 * 1024 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.reason()));
    probe.reset();
    window = std::make_unique<MainWindow>(nullptr, nullptr, disk.path());
    probe = std::make_unique<MainWindowProbe>(*window);
    QVERIFY(publish(QStringLiteral("a")));
    const QByteArray firstManifest = readWholeFile(served(manifestName));
    const QByteArray firstSignature = readWholeFile(served(signatureName));
    QVERIFY(writeWholeFile(sourceDir + QStringLiteral("/data/c.bin"), "release 2"));
    QVERIFY(publish(QStringLiteral("a")));
    loginAndWaitForLaunch();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(readWholeFile(stateFileName), QByteArray("2\n"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 10000);

    // Room for the folder's lock, none for the record of seq 3.
    QVERIFY(writeWholeFile(sourceDir + QStringLiteral("/data/c.bin"), "release 3"));
    QVERIFY(publish(QStringLiteral("a")));
    disk.fill();
    disk.leaveFree(4096);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No space left on ")));
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 30000);
    QCOMPARE(readWholeFile(stateFileName), QByteArray("2\n"));
    QCOMPARE(probe->statusText(), QStringLiteral("The disk %1 is full.").arg(disk.path()));
    QCOMPARE(readWholeFile(QStringLiteral("data/c.bin")), QByteArray("release 2"));

    // With room again, the server hands out release 1, whole and well signed.
    disk.leaveFree(-1);
    QVERIFY(serveManifest(served(manifestName), firstManifest));
    QVERIFY(writeWholeFile(served(signatureName), firstSignature));
    QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("^Refused the update manifest: Rollback")));
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 30000);
    QCOMPARE(probe->statusText(), refusedStatus);
    QCOMPARE(readWholeFile(QStringLiteral("data/c.bin")), QByteArray("release 2"));
    QDir::setCurrent(gameDir); // before the disk goes
}

QTEST_MAIN(TestSignedUpdate)
#include "tst_signedupdate.moc"
