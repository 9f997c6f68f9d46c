// The update chain end to end: login, manifest, queue, download, unpack, proof and the
// hand-over to the launch, against the dev server on a free port reached through the
// tunnelling proxy.

#include "contenttree.h"
#include "devserverrig.h"
#include "mainwindowprobe.h"
#include "modaldriver.h"
#include "testhelpers.h"
#include "tunnelproxy.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using TestSupport::randomBytes;

namespace {

// QTRY_COMPARE checks this text in full, so it must match the launcher's wording to the last dot.
// Reaching it is how these tests know that the update succeeded and the launch began.
const QString launchStatus = QStringLiteral("Entering the Quillverse...");

} // namespace

// Qt Test runs the private slots in the order declared, with init() before and cleanup() after
// every one, and again for each row of a _data slot. No test can therefore depend on files or
// requests left by another.
class TestUpdate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void freshFolderBroughtUpToDate();
    void upToDateFolderGoesStraightToLaunch();
    void movedFolderFetchesNothing();
    void unsignedBuildAsksForNoSignature();
    void verifyModeCatchesDamagedContent();
    void damagedCompressedCopiesThenPlain();
    void fiveBadCopiesStop();
    void platformFolders();
    void probeFileSwitchesServerMidQueue();
    void pauseButton();
    void networkFailureMidDownload_data();
    void networkFailureMidDownload();
    void unsafeNamesNeverLeaveTheFolder();
    void folderWhereAFileGoes();
    void unreadableManifestStopsBeforeTheGame();
    void windowDestroyedWithReplyInFlight_data();
    void windowDestroyedWithReplyInFlight();
    void emptyAndStaleCompressedCopies();
    void settingsDialogDuringDownload();

private:
    // takeRequests() closes a batch of logged requests, and fileRequests() then looks at that
    // batch alone. Call it after the chain has come to rest and before asserting, or the lists
    // will describe an earlier login.
    QStringList takeRequests() { return rig->takeRequests(); }
    QStringList fileRequests() const { return rig->fileRequests(); }
    void loginAndWaitForLaunch(bool verify = false);

    // The owning members are declared in the order they are built. Implicit destruction runs
    // backwards, which gives the same order as cleanup(): probe, window, rig, content, folder.
    std::unique_ptr<TestSupport::ScratchFolder> work;
    QString gameDir;
    std::unique_ptr<ContentTree> content;
    std::unique_ptr<DevServerRig> rig;
    // Both pointers are borrowed from rig and are valid only between init() and the rig.reset() in
    // cleanup(). Never delete them.
    DevServer *server = nullptr;
    TunnelProxy *proxy = nullptr;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
};

// A failed QVERIFY returns at once, so the later members may still be null when a set-up step
// fails. The order is fixed by need: the folder first, then the content root that the server is
// told to serve, then the proxy, and the window last.
void TestUpdate::init()
{
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    QDir root(work->path());
    QVERIFY(root.mkpath(QStringLiteral("game")));
    QVERIFY(root.mkpath(QStringLiteral("test-content")));
    gameDir = root.filePath(QStringLiteral("game"));
    content = std::make_unique<ContentTree>(root.filePath(QStringLiteral("content")));

    rig = std::make_unique<DevServerRig>(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    QVERIFY2(rig->start(work->path(),
                        {QStringLiteral("--content"), content->root(),
                         QStringLiteral("--test-content"),
                         root.filePath(QStringLiteral("test-content"))}),
             qPrintable(rig->errorString()));
    server = &rig->server();
    proxy = &rig->proxy();
    // Installed before the window is built, so that the launcher's traffic passes through it from
    // the first request. The throttling and cutting in the later tests depend on that.
    proxy->install();

    window = std::make_unique<MainWindow>(nullptr, nullptr, gameDir);
    probe = std::make_unique<MainWindowProbe>(*window);
    // From here on, relative names in the tests, such as "data/c.bin", mean files in the game
    // folder. The served originals are always addressed through content->root().
    QDir::setCurrent(gameDir);
}

// The probe refers to the window and so goes first. The window goes before the rig, so that it
// never outlives the server it talks to, and the scratch folder goes last because the others work
// inside it. Resetting a pointer that is already null does nothing, so a test may destroy the
// window itself.
void TestUpdate::cleanup()
{
    probe.reset();
    window.reset();
    rig.reset();
    content.reset();
    work.reset(); // back to the previous folder and PATH
}

// Waits for the launch text and then closes the request batch, so the lists afterwards cover
// exactly this login. A timeout returns from this helper only: the test is marked as failed, but
// its remaining lines still run.
void TestUpdate::loginAndWaitForLaunch(bool verify)
{
    probe->login(QStringLiteral("player"), QStringLiteral("quill"), verify);
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), launchStatus, 30000);
    takeRequests();
}

void TestUpdate::freshFolderBroughtUpToDate()
{
    // Subdirectories named b, a and B are walked B, a, b; files keep their list order.
    const QByteArray big = randomBytes(3 * 1024 * 1024 + 17, 1);
    // The root's own files come first in list order, z.exe before a.dll. Then each directory is
    // finished with its subdirectories before the next one starts, so a/deep/d.bin comes before
    // b/one.bin. Every file has its own time, so a mixed-up timestamp would show.
    content->addFile(QString(), QStringLiteral("z.exe"), "root file", 1700000001);
    content->addFile(QString(), QStringLiteral("a.dll"), "second in list", 1700000002);
    content->addFile(QStringLiteral("b"), QStringLiteral("one.bin"), big, 1700000003);
    content->addFile(QStringLiteral("a"), QStringLiteral("empty.txt"), QByteArray(), 1700000004);
    content->addFile(QStringLiteral("B"), QStringLiteral("upper.txt"), "upper", 1700000005);
    content->addFile(QStringLiteral("a/deep"), QStringLiteral("d.bin"), "deep", 1700000006);
    content->writeManifest(QStringLiteral("play.example:7777"));

    // The order comes from the launcher itself: the server may log two quick requests out
    // of order when they arrive on two connections.
    QStringList started;
    // Texts with a parenthesis are left out because they repeat for a file already listed.
    // "Downloading " is 12 characters long, so "Downloading z.exe..." loses those and its last
    // three, leaving "z.exe".
    connect(&probe->session(), &UpdateSession::statusChanged, this, [&](const QString &text) {
        if (text.startsWith(QLatin1String("Downloading ")) && !text.contains(QLatin1Char('(')))
            started << text.mid(12).chopped(3);
    });
    loginAndWaitForLaunch();

    QCOMPARE(started,
             QStringList({"z.exe", "a.dll", "upper.txt", "empty.txt", "d.bin", "one.bin"}));
    // Only the set of requests is checked here, so the list is sorted. The sort goes by character
    // code, which puts "/content/B" before "/content/a". The empty file is requested like the
    // others.
    QStringList requested = fileRequests();
    requested.sort();
    QCOMPARE(requested,
             QStringList({"/content/B/upper.txt.qtzip", "/content/a.dll.qtzip",
                          "/content/a/deep/d.bin.qtzip", "/content/a/empty.txt.qtzip",
                          "/content/b/one.bin.qtzip", "/content/z.exe.qtzip"}));
    QCOMPARE(probe->gameServer(), QStringLiteral("play.example:7777"));

    const QList<QPair<QString, qint64>> expected = {
            {"z.exe", 1700000001},       {"a.dll", 1700000002},       {"b/one.bin", 1700000003},
            {"a/empty.txt", 1700000004}, {"B/upper.txt", 1700000005}, {"a/deep/d.bin", 1700000006}};
    // file.first is read from the game folder, served from the content root. The modification time
    // must be carried over as well, because a normal login relies on size and time to tell whether
    // a file is current.
    for (const auto &file : expected) {
        const QString served = QDir(content->root()).filePath(file.first);
        QCOMPARE(TestSupport::readWholeFile(file.first), TestSupport::readWholeFile(served));
        QCOMPARE(QFileInfo(file.first).lastModified().toSecsSinceEpoch(), file.second);
    }
    // The search goes through subdirectories too, so a copy left in a working folder below the
    // game folder would also be found.
    QDirIterator leftovers(gameDir, {QStringLiteral("*.qtzip")}, QDir::Files,
                           QDirIterator::Subdirectories);
    QVERIFY2(!leftovers.hasNext(), "no compressed copy stays on disk");
    QVERIFY(!probe->progress()->isHidden());
    QCOMPARE(probe->progress()->value(), 100);
}

void TestUpdate::upToDateFolderGoesStraightToLaunch()
{
    content->addFile(QString(), QStringLiteral("game.dat"), randomBytes(50000, 2));
    content->addFile(QStringLiteral("data"), QStringLiteral("c.bin"), "content");
    content->writeManifest();
    loginAndWaitForLaunch();
    QCOMPARE(fileRequests().size(), 2);

    // The launch cannot succeed without a game, so the launcher gives the form back. The next
    // login has to wait for that.
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 10000); // the game is missing here
    loginAndWaitForLaunch();
    // lastRequests() also holds the login and the manifest, so this proves that nothing else was
    // asked for. The compressed manifest is tried first and the plain one follows.
    QCOMPARE(rig->lastRequests(),
             QStringList({"POST /login", "GET /content/manifest.json.gz",
                          "GET /content/manifest.json"}));
}

// The player moves the whole install elsewhere and starts the launcher there.
void TestUpdate::movedFolderFetchesNothing()
{
    content->addFile(QString(), QStringLiteral("game.dat"), randomBytes(300000, 3));
    content->addFile(QStringLiteral("data/maps"), QStringLiteral("m.bin"), randomBytes(4000, 4));
    content->addFile(QStringLiteral("data"), QStringLiteral("c.bin"), "content");
    content->writeManifest();
    loginAndWaitForLaunch();
    QCOMPARE(fileRequests().size(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 10000); // the game is missing here

    // The old window must be gone before its folder is moved, and the probe before the window it
    // refers to.
    probe.reset();
    window.reset();
    QDir root(work->path());
    QVERIFY(root.mkpath(QStringLiteral("elsewhere")));
    const QString moved = root.filePath(QStringLiteral("elsewhere/Quillmoor"));
    // Windows refuses to rename a folder that is a process's current directory, so the test steps
    // out to the parent first.
    QDir::setCurrent(work->path());
    QVERIFY(root.rename(gameDir, moved));
    // The moved install is the one the launcher runs in.
    window = std::make_unique<MainWindow>(nullptr, nullptr, moved);
    probe = std::make_unique<MainWindowProbe>(*window);
    QVERIFY(QDir::setCurrent(moved));

    loginAndWaitForLaunch();
    // Joined, so that a failure shows what was asked for.
    QCOMPARE(rig->lastRequests().join(QLatin1String(", ")),
             QStringLiteral("POST /login, GET /content/manifest.json.gz, "
                            "GET /content/manifest.json"));
    // The absence of requests alone would not show that the content survived the move, so one
    // nested file is compared byte for byte.
    QCOMPARE(TestSupport::readWholeFile(QStringLiteral("data/maps/m.bin")),
             TestSupport::readWholeFile(
                     QDir(content->root()).filePath(QStringLiteral("data/maps/m.bin"))));
}

void TestUpdate::unsignedBuildAsksForNoSignature()
{
    // This launcher is built without manifest keys: it takes the manifest as it comes and
    // never asks for a signature, even where the server has one (a bad one, here).
    content->addFile(QString(), QStringLiteral("game.dat"), "content");
    content->writeManifest();
    QVERIFY(TestSupport::writeWholeFile(
            QDir(content->root()).filePath(QStringLiteral("manifest.json.minisig")), "garbage"));
    loginAndWaitForLaunch();
    // The whole list is compared, so a request for manifest.json.minisig anywhere in the chain
    // would fail the test.
    QCOMPARE(rig->lastRequests(),
             QStringList({"POST /login", "GET /content/manifest.json.gz",
                          "GET /content/manifest.json", "GET /content/game.dat.qtzip"}));
    // Without signature checking, this file is not written either.
    QVERIFY(!QFile::exists(QStringLiteral("manifest-seq.txt")));
}

void TestUpdate::verifyModeCatchesDamagedContent()
{
    const QByteArray good = randomBytes(200000, 3);
    content->addFile(QStringLiteral("data"), QStringLiteral("c.bin"), good, 1700000100);
    content->writeManifest();
    loginAndWaitForLaunch();
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 10000);

    // Same size and time, different bytes: only a digest can tell.
    QByteArray damaged = good;
    // XOR with a non-zero value changes the byte whatever the random data held there, so the
    // damaged copy can never equal the good one.
    damaged[1000] = char(damaged[1000] ^ 0x55);
    {
        // setFileTime() needs an open file, and the block closes it before the login looks at it.
        // The time is set back to the manifest's value, since the write would otherwise leave a
        // new one and give the damage away.
        QFile file(QStringLiteral("data/c.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(damaged);
        QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(1700000100),
                                 QFileDevice::FileModificationTime));
    }
    loginAndWaitForLaunch(false);
    QVERIFY2(fileRequests().isEmpty(), "normal mode reads no content");
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 10000);

    // The same damaged file was accepted a moment ago. Only the verify flag differs, so the single
    // request comes from the digest check.
    loginAndWaitForLaunch(true);
    QCOMPARE(fileRequests(), QStringList({"/content/data/c.bin.qtzip"}));
    QCOMPARE(TestSupport::readWholeFile(QStringLiteral("data/c.bin")), good);
}

void TestUpdate::damagedCompressedCopiesThenPlain()
{
    content->addFile(QStringLiteral("data"), QStringLiteral("c.bin"), randomBytes(70000, 4));
    content->addFile(QStringLiteral("data"), QStringLiteral("next.bin"), "next");
    // Only the compressed copy is spoilt. The plain file still matches the manifest, so the third
    // attempt can succeed.
    content->damageCompressed(QStringLiteral("data/c.bin"));
    content->writeManifest();

    loginAndWaitForLaunch();
    // The other file is fetched meanwhile; c.bin climbs its own ladder.
    const QStringList requests = fileRequests();
    // The filter keeps one file's requests in their order, however those of the other file fall
    // between them. The ladder is two compressed attempts, then the plain file.
    QCOMPARE(requests.filter(QStringLiteral("/c.bin")),
             QStringList({"/content/data/c.bin.qtzip", "/content/data/c.bin.qtzip",
                          "/content/data/c.bin"}));
    QCOMPARE(requests.filter(QStringLiteral("/next.bin")),
             QStringList({"/content/data/next.bin.qtzip"}));
    QCOMPARE(TestSupport::readWholeFile(QStringLiteral("data/c.bin")),
             TestSupport::readWholeFile(QDir(content->root()).filePath("data/c.bin")));
    // Three requests for c.bin are one first attempt and two retries. next.bin adds none.
    QCOMPARE(probe->retryCount(), 2);
}

void TestUpdate::fiveBadCopiesStop()
{
    // The manifest is given a hash that "right bytes" does not have, so every copy fails the
    // check, plain or compressed, though the server sends the file intact.
    content->addFile(
            QStringLiteral("data"), QStringLiteral("c.bin"), "right bytes", 1700000000,
            {{QStringLiteral("hash"), QStringLiteral("0123456789abcdef0123456789abcdef")}});
    content->addFile(QStringLiteral("data"), QStringLiteral("later.bin"), "maybe fetched");
    content->writeManifest();

    // No launch will come, so loginAndWaitForLaunch() cannot be used. The form coming back marks
    // the end of the attempt.
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 30000);
    takeRequests();
    QCOMPARE(probe->statusText(), QStringLiteral("Downloaded corrupt file: c.bin\nTry again."));
    // No download refresh still waiting may bring back an older text.
    QTest::qWait(300);
    QCOMPARE(probe->statusText(), QStringLiteral("Downloaded corrupt file: c.bin\nTry again."));
    // Five attempts in all: two compressed and three plain. After the fifth the update gives up
    // instead of going round again.
    QCOMPARE(fileRequests().filter(QStringLiteral("/c.bin")),
             QStringList({"/content/data/c.bin.qtzip", "/content/data/c.bin.qtzip",
                          "/content/data/c.bin", "/content/data/c.bin", "/content/data/c.bin"}));
    // After corrupt content the player may choose Verify Files and the progress bar is gone. A
    // network failure leaves both the other way round, as networkFailureMidDownload() checks.
    QVERIFY(probe->verifyEnabled());
    QVERIFY(probe->progress()->isHidden());
    // Fetched beside c.bin or not, later.bin is either proven or queued again with it.
    QCOMPARE(probe->queued(), QFile::exists(QStringLiteral("data/later.bin")) ? 1 : 2);
    // QProcess reports a process id of 0 when nothing is running, so this shows that a failed
    // update did not go on to the game.
    QVERIFY(!probe->gameProcess().processId());
}

void TestUpdate::platformFolders()
{
    // A file marked windows64 is requested from a folder of that name on the server but lands
    // directly in the game folder. The one marked windows is skipped, and a file with no platform
    // is fetched from the plain path.
    content->addFile(QString(), QStringLiteral("x64.dll"), "sixty-four", 1700000000,
                     {{QStringLiteral("platform"), QStringLiteral("windows64")}});
    content->addFile(QString(), QStringLiteral("x86.dll"), "thirty-two", 1700000000,
                     {{QStringLiteral("platform"), QStringLiteral("windows")}});
    // This entry has no platform key, so it is its name that keeps it from being fetched.
    content->addFile(QString(), QStringLiteral("Launcher2.exe_"), "never");
    content->addFile(QString(), QStringLiteral("any.dat"), "everywhere");
    content->writeManifest();

    loginAndWaitForLaunch();
    QStringList requested = fileRequests();
    requested.sort();
    QCOMPARE(requested,
             QStringList({"/content/any.dat.qtzip", "/content/windows64/x64.dll.qtzip"}));
    QVERIFY(QFile::exists(QStringLiteral("x64.dll")));
    QVERIFY(!QFile::exists(QStringLiteral("x86.dll")));
    QVERIFY(!QFile::exists(QStringLiteral("Launcher2.exe_")));
}

void TestUpdate::probeFileSwitchesServerMidQueue()
{
    const QByteArray first = randomBytes(400000, 5);
    content->addFile(QString(), QStringLiteral("first.bin"), first);
    content->addFile(QString(), QStringLiteral("second.bin"), "second");
    content->writeManifest();
    // The test server holds the same files.
    const QString testRoot = QDir(work->path()).filePath(QStringLiteral("test-content"));
    ContentTree testContent(testRoot);
    testContent.addFile(QString(), QStringLiteral("first.bin"), first);
    testContent.addFile(QString(), QStringLiteral("second.bin"), "second");
    testContent.writeManifest();

    // One file at a time, so the second is asked for after the probe file appears.
    probe->session().setTransferLimits(1, 1);
    // Slows first.bin down enough for the probe file to be created while it is still on its way.
    proxy->setThrottle(200000);
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->statusText().startsWith(QLatin1String("Downloading first.bin")),
                             20000);
    // The file is left empty: its presence in the game folder is what counts.
    QFile probeFile(QStringLiteral("QMRTest.txt"));
    QVERIFY(probeFile.open(QIODevice::WriteOnly));
    probeFile.close();
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), launchStatus, 30000);
    takeRequests();
    // The file already in progress finishes from the first tree and the next one comes from the
    // test tree. The choice is therefore made per file, not once per login.
    QCOMPARE(fileRequests(),
             QStringList({"/content/first.bin.qtzip", "/test-content/second.bin.qtzip"}));
}

// The Pause button stops the download and Resume finishes it from where it was.
void TestUpdate::pauseButton()
{
    const QByteArray big = randomBytes(2 * 1024 * 1024, 7);
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->writeManifest();
    QPushButton *pause = probe->button("btnPause");
    // The null check comes first, so a missing button fails the test instead of crashing it.
    // isHidden() reads the button's own state, whereas isVisible() would also depend on the window
    // being shown.
    QVERIFY(pause && pause->isHidden());

    proxy->setThrottle(500000);
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->statusText().startsWith(QLatin1String("Downloading big.bin")),
                             20000);
    QVERIFY(!pause->isHidden());
    QCOMPARE(pause->text(), QStringLiteral("Pause"));
    // click() runs the handler before it returns, so the label can be checked at once. The status
    // text is allowed a moment longer.
    pause->click();
    QCOMPARE(pause->text(), QStringLiteral("Resume"));
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), QStringLiteral("Paused"), 2000);
    QCOMPARE(probe->session().phase(), UpdateSession::Phase::Paused);
    // The form stays locked while paused, so no second login can start on top of the halted
    // update.
    QVERIFY(!probe->formEnabled());

    pause->click();
    QCOMPARE(pause->text(), QStringLiteral("Pause"));
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), launchStatus, 30000);
    // Comparing all the bytes would expose a gap or an overlap where the download was resumed.
    QCOMPARE(TestSupport::readWholeFile(QStringLiteral("big.bin")), big);
    QVERIFY(pause->isHidden());
}

// With the connection cut, the server is still there to answer a new one. With the server killed,
// no new attempt can succeed. Both must end in the same state.
void TestUpdate::networkFailureMidDownload_data()
{
    QTest::addColumn<bool>("killServer");
    QTest::newRow("connection cut") << false;
    QTest::newRow("server killed") << true;
}

void TestUpdate::networkFailureMidDownload()
{
    QFETCH(bool, killServer);
    content->addFile(QString(), QStringLiteral("big.bin"), randomBytes(2 * 1024 * 1024, 6));
    content->addFile(QString(), QStringLiteral("after.bin"), "after");
    content->writeManifest();

    proxy->setThrottle(300000);
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    // "/s" shows up once a transfer speed is displayed, so data is flowing when the connection is
    // cut.
    QTRY_VERIFY_WITH_TIMEOUT(probe->statusText().contains(QLatin1String("/s")), 20000);
    // The server stops before the connections are cut, so a quick reconnect cannot reach it in
    // between.
    if (killServer)
        server->stop();
    proxy->cutAll();

    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 20000);
    QVERIFY2(!probe->statusText().startsWith(QLatin1String("Downloading")),
             qPrintable(probe->statusText()));
    QVERIFY(!probe->statusText().isEmpty());
    QVERIFY2(!probe->verifyEnabled(), "a network failure leaves Verify Files disabled");
    QVERIFY2(!probe->progress()->isHidden(), "the progress bar of a failed download stays");
    // A file proven beside the cut one stays; the cut one waits for the next login.
    QCOMPARE(probe->queued(), QFile::exists(QStringLiteral("after.bin")) ? 1 : 2);
    // The bytes received before the cut must not appear under the final name, where they could
    // pass for a finished file.
    QVERIFY(!QFile::exists(QStringLiteral("big.bin")));
    QVERIFY(!probe->gameProcess().processId());
}

void TestUpdate::unsafeNamesNeverLeaveTheFolder()
{
    // The list covers an empty name, the two dot entries, both kinds of separator, a drive prefix
    // and an embedded NUL. QStringLiteral keeps the whole nine-character name in the last case,
    // while a C-style call would stop at "nul".
    const QStringList unsafe = {QString(),
                                QStringLiteral("."),
                                QStringLiteral(".."),
                                QStringLiteral("../escape.txt"),
                                QStringLiteral("a/b.txt"),
                                QStringLiteral("a\\b.txt"),
                                QStringLiteral("c:evil.txt"),
                                QStringLiteral("nul\0x.txt")};
    for (const QString &name : unsafe)
        content->addFile(QString(), name, "bad");
    content->addFile(QStringLiteral(".."), QStringLiteral("up.txt"), "bad");
    content->addFile(QStringLiteral("ok"), QStringLiteral("fine.txt"), "fine");
    content->writeManifest();
    // Directory keys that climb out or hold a separator are skipped with everything under them.
    QFile manifestFile(QDir(content->root()).filePath(QStringLiteral("manifest.json")));
    QVERIFY(manifestFile.open(QIODevice::ReadOnly));
    // QJsonObject::value() returns a copy, so changing root or directories leaves manifest as it
    // was. The edited objects are put back from the inside out before the file is written.
    QJsonObject manifest = QJsonDocument::fromJson(manifestFile.readAll()).object();
    manifestFile.close();
    QJsonObject root = manifest.value(QStringLiteral(".")).toObject();
    QJsonObject directories = root.value(QStringLiteral("directories")).toObject();
    const QJsonObject escaping{
            {QStringLiteral("files"),
             QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("x.txt")},
                                    {QStringLiteral("size"), 1}}}}};
    for (const QString &key : {QStringLiteral("a/.."), QStringLiteral("../.."), QString(),
                               QStringLiteral("."), QStringLiteral("c:")})
        directories.insert(key, escaping);
    root.insert(QStringLiteral("directories"), directories);
    manifest.insert(QStringLiteral("."), root);
    QVERIFY(manifestFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    manifestFile.write(QJsonDocument(manifest).toJson());
    manifestFile.close();

    // The listing is of the game folder's parent, where "../escape.txt" would land. Comparing it
    // before and after the login reveals anything written there.
    const QStringList before
            = QDir(work->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    loginAndWaitForLaunch();
    QCOMPARE(fileRequests(), QStringList({"/content/ok/fine.txt.qtzip"}));
    QCOMPARE(QDir(work->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    // mid(7) takes off "QMRLog-" and the literal puts it back, so the comparison also proves that
    // the log name has that prefix. The sort is case-sensitive, which puts "QMRLog-" before "ok".
    QCOMPARE(QDir(gameDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
             QStringList({"QMRLog-" + probe->logFileName().mid(7), "ok"}));
}

void TestUpdate::folderWhereAFileGoes()
{
    // A folder of the player's where the manifest has a file: the update stops and says so,
    // and the folder stays where it is.
    QVERIFY(TestSupport::writeWholeFile(QStringLiteral("data/c.bin/inside/saved.sav"), "mine"));
    content->addFile(QString(), QStringLiteral("first.exe"), "first");
    content->addFile(QStringLiteral("data"), QStringLiteral("c.bin"), "new content");
    content->writeManifest();
    // Backups of an earlier update, cleared at the next login.
    QVERIFY(TestSupport::writeWholeFile(QStringLiteral("oldVer/./old.exe_2024"), "backup"));

    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 30000);
    takeRequests();
    QCOMPARE(probe->statusText(),
             QStringLiteral("data/c.bin is a folder, but the update puts a file there. Move the "
                            "folder away and try again."));
    QVERIFY(probe->verifyEnabled());
    QVERIFY(probe->progress()->isHidden());
    // first.exe stands earlier in the queue and has no conflict, yet it is not requested. The
    // folder is noticed before the first download, so a refused update changes no game file.
    QCOMPARE(fileRequests(), QStringList());
    QCOMPARE(TestSupport::readWholeFile(QStringLiteral("data/c.bin/inside/saved.sav")),
             QByteArray("mine"));
    QVERIFY(!QFile::exists(QStringLiteral("first.exe")));
    // The old backups are cleared even though this update is refused.
    QVERIFY(!QFileInfo::exists(QStringLiteral("oldVer")));
}

void TestUpdate::unreadableManifestStopsBeforeTheGame()
{
    // writeManifest() is left out on purpose: manifest.json is written by hand, so the request
    // succeeds but the body is not JSON.
    content->addFile(QString(), QStringLiteral("a.exe"), "a");
    QVERIFY(TestSupport::writeWholeFile(QDir(content->root()).filePath("manifest.json"),
                                        "<html>upstream error</html>"));

    // Must be set up before the login that triggers the warning. Qt Test also fails the test if
    // the announced message never arrives.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Unreadable update manifest")));
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 30000);
    takeRequests();
    QVERIFY2(probe->statusText().startsWith(QStringLiteral("Could not read the update manifest: ")),
             qPrintable(probe->statusText()));
    QVERIFY(probe->verifyEnabled());
    QCOMPARE(fileRequests(), QStringList());
    QCOMPARE(probe->gameProcess().state(), QProcess::NotRunning);
    // Neither a log name in the window nor a log file on disk may exist, since both would come
    // from a game start.
    QVERIFY2(probe->logFileName().isEmpty(), "no game was started");
    QVERIFY(QDir(gameDir).entryList({QStringLiteral("QMRLog-*")}).isEmpty());
}

// The string serves twice: it is the start of the status text to wait for, and
// windowDestroyedWithReplyInFlight() picks the throttle by it.
void TestUpdate::windowDestroyedWithReplyInFlight_data()
{
    QTest::addColumn<QString>("waitFor");
    QTest::newRow("login reply") << "Verifying your login...";
    QTest::newRow("file reply") << "Downloading big.bin";
}

void TestUpdate::windowDestroyedWithReplyInFlight()
{
    QFETCH(QString, waitFor);
    content->addFile(QString(), QStringLiteral("big.bin"), randomBytes(2 * 1024 * 1024, 9));
    content->writeManifest();
    const bool slowLogin = waitFor.startsWith(QLatin1String("Verifying"));
    // The login reply is small, so it needs a far tighter limit than the 2 MiB file to be still on
    // its way when the window goes.
    proxy->setThrottle(slowLogin ? 20 : 100000);

    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->statusText().startsWith(waitFor), 20000);
    // The login text can appear before the request has left. The pause gives it time to go out,
    // and the check that follows makes sure the reply has not arrived meanwhile.
    if (slowLogin)
        QTest::qWait(200);
    QVERIFY2(probe->statusText().startsWith(waitFor), qPrintable(probe->statusText()));

    // The abandoned reply reports its cancellation as the window goes; nothing may reach it.
    probe.reset();
    window.reset();
    // qWait() runs the event loop, so late signals and deferred deletions happen here, where a
    // call into the destroyed window would show up.
    QTest::qWait(300);
    QVERIFY2(!QFile::exists(QStringLiteral("big.bin")), "the abandoned download was not kept");
}

void TestUpdate::emptyAndStaleCompressedCopies()
{
    content->addFile(QString(), QStringLiteral("empty.bin"), QByteArray());
    content->addFile(QString(), QStringLiteral("c.bin"), "fresh");
    content->writeManifest();
    // A file of zero bytes has a compressed copy of zero bytes as well. The launcher has to accept
    // that as a finished download, not as a damaged one.
    QCOMPARE(QFileInfo(QDir(content->root()).filePath("empty.bin.qtzip")).size(), 0);
    // Left over by an interrupted run that kept no journal; beside it a file of the player's
    // that only looks like a temporary.
    QVERIFY(TestSupport::writeWholeFile(QStringLiteral("launcher-staging/0badf00d.qtzip"),
                                        randomBytes(5000, 7)));
    QVERIFY(TestSupport::writeWholeFile(QStringLiteral("c.bin.qtzip"), "the player's"));

    loginAndWaitForLaunch();
    QVERIFY(QFile::exists(QStringLiteral("empty.bin")));
    QCOMPARE(QFileInfo(QStringLiteral("empty.bin")).size(), 0);
    QCOMPARE(TestSupport::readWholeFile(QStringLiteral("c.bin")), QByteArray("fresh"));
    // The staging folder goes once the update is done, along with the stale copy from the earlier
    // run.
    QVERIFY(!QFileInfo::exists(QStringLiteral("launcher-staging")));
    // c.bin is downloaded as c.bin.qtzip, the very name of the player's file. It survives only if
    // the download is not stored beside its target.
    QCOMPARE(TestSupport::readWholeFile(QStringLiteral("c.bin.qtzip")), QByteArray("the player's"));
}

void TestUpdate::settingsDialogDuringDownload()
{
    const QByteArray big = randomBytes(600000, 8);
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->writeManifest();
    proxy->setThrottle(300000);
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->statusText().startsWith(QLatin1String("Downloading big.bin")),
                             20000);

    // The download goes on underneath the modal dialog.
    ModalDriver driver;
    QString statusWhileOpen;
    // The step is queued before the click, because the click blocks until the dialog closes. For
    // the same reason the locals captured by reference are still alive. A failed check inside
    // returns from the lambda only and leaves statusWhileOpen empty, so the comparison after the
    // click fails too.
    driver.then([&](QWidget *dialog) {
        QCOMPARE(dialog->objectName(), QStringLiteral("Settings"));
        // The wait runs the event loop inside the dialog's own, which lets the download carry on
        // to the launch while the dialog is open.
        QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), launchStatus, 30000);
        statusWhileOpen = probe->statusText();
        dialog->close();
    });
    probe->button("btnSettings")->click();
    QCOMPARE(statusWhileOpen, launchStatus);
    // Closed is gone: a dialog per click must not pile up under the window.
    QCOMPARE(window->findChildren<QWidget *>(QStringLiteral("Settings")).size(), 0);
    QCOMPARE(TestSupport::readWholeFile(QStringLiteral("big.bin")), big);
}

// QTEST_MAIN supplies main() with the application object that the widgets need. The moc output is
// included below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestUpdate)
#include "tst_update.moc"
