// The update engine without a window: manifest bytes in, signals out, against the dev server
// on a free port. Each case leaves the game folder in a state it then checks file by file.

#include "blockformat.h"
#include "contenttree.h"
#include "devserver.h"
#include "endlessserver.h"
#include "fakefileops.h"
#include "fullfileops.h"
#include "manifestsignature.h"
#include "runupdate.h"
#include "smalldisk.h"
#include "spaceplan.h"
#include "testhelpers.h"
#include "updatesession.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::randomBytes;
using TestSupport::readWholeFile;
using TestSupport::waitUntil;
using TestSupport::writeWholeFile;

namespace {

// The state of a file that an update must leave alone.
struct FileState
{
    QByteArray bytes;
    QFile::Permissions permissions;
    // Whole seconds since the epoch, as fileState() fills it in. The times the cases put in the
    // manifest are whole seconds as well, so the two can be compared directly.
    qint64 modified = 0;
    // All three parts count. A file rewritten with the same bytes but new permissions or another
    // time is a changed file here, which comparing the contents alone would not show.
    bool operator==(const FileState &other) const
    {
        return bytes == other.bytes && permissions == other.permissions
                && modified == other.modified;
    }
};

// A relative path is looked up from the current folder, which init() makes the game folder. Take
// both snapshots with the same path and the same current folder, or they describe different files.
FileState fileState(const QString &path)
{
    const QFileInfo info(path);
    return {readWholeFile(path), info.permissions(), info.lastModified().toSecsSinceEpoch()};
}

// One block whose header declares `declared` unpacked bytes around a zlib stream of plain.
QByteArray blockDeclaring(const QByteArray &plain, quint32 declared)
{
    // The body begins with four bytes for the unpacked length, and the next statement overwrites
    // just those. The zlib stream behind them stays intact, so a block made here can be faulted
    // for its declared length and for nothing else.
    QByteArray body = compressBlockBody(plain, 6);
    qToBigEndian<quint32>(declared, reinterpret_cast<uchar *>(body.data()));
    // The outer length, big-endian too, counts the body with its four length bytes but not itself.
    // A stream of 100 bytes gives a body of 104, an outer length of 104 and a block of 108 bytes.
    QByteArray block(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(body.size()), reinterpret_cast<uchar *>(block.data()));
    return block + body;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, with init() before and
// cleanup() after each one, and again for each row of a _data() table. Every row therefore gets a
// new scratch folder, server and session, and nothing a case plants reaches the next one. The
// members are the world that the helpers and cases share; the current folder of the process is
// part of it too.
class TestUpdateSession : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void freshFolderInManifestOrder();
    void failedUpdateLeavesOldFiles_data();
    void failedUpdateLeavesOldFiles();
    void fileInUseIsMovedAside();
    void backupFolderIsNeverFollowed_data();
    void backupFolderIsNeverFollowed();
    void linkedBackupFolderAtMoveAside();
    void folderConflictsStopTheUpdate_data();
    void folderConflictsStopTheUpdate();
    void unreadableManifest_data();
    void unreadableManifest();
    void emptyManifestLaunches();
    void localFailuresReportedOnce_data();
    void localFailuresReportedOnce();
    void blockLengthsAreChecked_data();
    void blockLengthsAreChecked();
    void launcherEntry();
    void windowsUnsafeNamesSkipped();
    void temporariesNeverTakeGameNames();
    void linksAreNeverWrittenThrough_data();
    void linksAreNeverWrittenThrough();
    void linkedFolderOnAnotherFileSystem();
    void longNamesInstall();
    void oneLauncherAtATime();
    void lockOfAGoneLauncherIsTakenOver();
    void noLockOnAFullDisk();
    void tooLittleSpaceFetchesNothing();
    void spaceAtTheEdge();
    void tooLittleSpaceOnARealDisk();
    void startFetchesTheManifest();
    void unchangedReleaseFetchesOnlyTheSignature();
    void signedManifestInPiecesUnderLimit();
    void oversizedManifestIsRefused();
    void proofsOutliveAFailureAndARetryWaitsForThem();
    void secondStartIsRefused_data();
    void secondStartIsRefused();
    void fullDiskStopsTheUpdate_data();
    void fullDiskStopsTheUpdate();
    void phaseWays_data();
    void phaseWays();
    void stageWays_data();
    void stageWays();
    void phasesOfAnUpdate();
    void setupOfTheCreator();
    void gameFolderOfTheCreator();

private:
    using Outcome = TestSupport::UpdateOutcome;
    // An update from start(); body, if given, is served as the manifest.
    Outcome runUpdate(bool verify = false, const QByteArray &body = QByteArray());
    // A session of the folder given, set up as every test's, in place of the last.
    void makeSession(const QString &folder,
                     const UpdateSession::Setup &setup = UpdateSession::Setup());
    // Hands out the file requests logged since the last call and moves requestLogOffset past them,
    // so a request is seen once. A case that checks the log in stages relies on this, and one that
    // polls has to add the results up.
    QStringList takeRequests();
    // Looks in gameDir. A case whose session works in another folder, or whose files lie behind a
    // link, has to check that place itself.
    QStringList temporaries() const;

    // Holds everything a case puts on disk: the game folder, the served content and the request
    // log side by side. It is the last to go in cleanup(), as the others work inside it.
    std::unique_ptr<TestSupport::ScratchFolder> work;
    QString gameDir;
    std::unique_ptr<ContentTree> content;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<QNetworkAccessManager> manager;
    std::unique_ptr<UpdateSession> session;
    // The session is handed a pointer to this member. Being declared after the session it would be
    // destroyed first, so cleanup() has to let the session go before the members are torn down.
    TestSupport::FakeFileOps fileOps;
    // How far the request log has been read. takeRequests() and the direct calls of
    // takeLoggedRequests() share it, so whichever reads first uses up the lines for the other.
    qint64 requestLogOffset = 0;
};

void TestUpdateSession::init()
{
    // A new fake forgets the files an earlier case held or pinned. Cases reuse names such as
    // data/c.bin, so a leftover hold would change the way a later update replaces them.
    fileOps = TestSupport::FakeFileOps();
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    QDir root(work->path());
    QVERIFY(root.mkpath(QStringLiteral("game")));
    // The canonical path has no links in it, so it can be compared with full paths the session
    // reports, as launcherEntry() does. It has to come after mkpath(), because canonicalFilePath()
    // gives an empty string for a path that does not exist.
    gameDir = QFileInfo(root.filePath(QStringLiteral("game"))).canonicalFilePath();
    content = std::make_unique<ContentTree>(root.filePath(QStringLiteral("content")));
    server = std::make_unique<DevServer>(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    // The log lies beside the game folder and not in it: several cases list the whole game folder
    // and expect nothing there but installed files.
    QVERIFY2(server->start({QStringLiteral("--content"), content->root(),
                            QStringLiteral("--request-log"),
                            root.filePath(QStringLiteral("requests.log"))}),
             qPrintable(server->errorString()));
    requestLogOffset = 0;
    // The cases name game files by relative paths, which work from here on. It also decides where
    // a session made without a game folder works, as the second one in oneLauncherAtATime() and
    // the one in setupOfTheCreator() are.
    QVERIFY(QDir::setCurrent(gameDir));

    manager = std::make_unique<QNetworkAccessManager>();
    // Has to follow the server's start and the manager's creation: makeSession() builds its URLs
    // from the server's base URL and hands the manager on.
    makeSession(gameDir);
}

// Whatever the given setup holds is kept, except its game folder, which the argument replaces. A
// case with its own transfer policy after this call sets it on the session.
void TestUpdateSession::makeSession(const QString &folder, const UpdateSession::Setup &given)
{
    UpdateSession::Setup setup = given;
    setup.gameFolder = folder;
    // The old session is destroyed in this assignment, once the new one has been built. A
    // QSignalSpy made on the old one records nothing from the new one, so spies have to be made
    // after this call.
    session = std::make_unique<UpdateSession>(manager.get(), setup);
    session->setFileOps(&fileOps);
    const QString base = server->baseUrl().toString() + QStringLiteral("/content/");
    // The base is captured by value, since the session calls the function long after this one has
    // returned. The manifest's URL further down is captured in the same way for the same reason.
    session->setFileBase([base] { return base; });
    // Tells the session which manifest entry is the launcher itself. That entry is handled apart
    // from the game files, and launcherEntry() shows how; in a manifest without Launcher2.exe the
    // path changes nothing.
    session->setLauncherPath(QDir(folder).filePath(QStringLiteral("Launcher2.exe")));
    const QString manifestUrl = base + QStringLiteral("manifest.json");
    session->setManifestSource(
            [manifestUrl] { return UpdateSession::ManifestSource{manifestUrl}; });
}

void TestUpdateSession::cleanup()
{
    // Users go before what they use: the session sends through the manager and asks the server,
    // and both the server and the content work in the scratch folder. Another order could leave a
    // running transfer with a manager that is gone.
    session.reset();
    manager.reset();
    server.reset();
    content.reset();
    work.reset();
}

// A null body leaves the manifest that writeManifest() wrote, while an empty body that is not null
// is served as a file of zero bytes. QByteArray() is the first and QByteArray("") the second, so
// the two must not be swapped in a data row.
TestUpdateSession::Outcome TestUpdateSession::runUpdate(bool verify, const QByteArray &body)
{
    // A warning and not QVERIFY, because that macro returns without a value on failure and this
    // function has an outcome to return.
    if (!body.isNull()
        && !writeWholeFile(QDir(content->root()).filePath(QStringLiteral("manifest.json")), body))
        qWarning("cannot serve the manifest");
    return TestSupport::runUpdate(*session, verify);
}

QStringList TestUpdateSession::takeRequests()
{
    // The files' requests: the manifest's are the gate's, tested on their own.
    QStringList files;
    for (const QString &request : TestSupport::takeLoggedRequests(
                 QDir(work->path()).filePath(QStringLiteral("requests.log")), &requestLogOffset)) {
        // The prefix also matches manifest.json.gz and manifest.json.minisig. These lines are
        // dropped but still count as read, so a case that wants to see them has to call
        // takeLoggedRequests() in place of this function.
        if (!request.startsWith(QLatin1String("GET /content/manifest.json")))
            files << request;
    }
    return files;
}

QStringList TestUpdateSession::temporaries() const
{
    return TestSupport::downloadTemporaries(gameDir);
}

void TestUpdateSession::freshFolderInManifestOrder()
{
    // 2 MiB and 5 bytes make 2,097,157, an odd number, so no even block size divides it and the
    // file ends in a short piece.
    const QByteArray big = randomBytes(2 * 1024 * 1024 + 5, 1);
    content->addFile(QString(), QStringLiteral("z.exe"), "root file", 1700000001);
    content->addFile(QStringLiteral("b"), QStringLiteral("one.bin"), big, 1700000003);
    content->addFile(QStringLiteral("a"), QStringLiteral("empty.txt"), QByteArray(), 1700000004);
    content->writeManifest(QStringLiteral("play.example:7777"));

    // Made before the update starts, as a spy has no record of what was emitted earlier.
    QSignalSpy statuses(session.get(), &UpdateSession::statusChanged);
    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QCOMPARE(outcome.gameServer, QStringLiteral("play.example:7777"));
    // The server may log two quick requests out of order; the order is the session's.
    QStringList requests = takeRequests();
    // Sorting gives up the order of the log and checks which requests came, one per file. The
    // order of the downloads is checked further down, from the status texts.
    requests.sort();
    QCOMPARE(requests,
             QStringList({"GET /content/a/empty.txt.qtzip", "GET /content/b/one.bin.qtzip",
                          "GET /content/z.exe.qtzip"}));
    QCOMPARE(readWholeFile(QStringLiteral("b/one.bin")), big);
    // The installed file carries the manifest's time, not that of the download. The next walk
    // takes a file with that time for current, which blockLengthsAreChecked() relies on.
    QCOMPARE(QFileInfo(QStringLiteral("b/one.bin")).lastModified().toSecsSinceEpoch(),
             qint64(1700000003));
    // An empty file has no bytes to compare, so the check is that it was created at all.
    QVERIFY(QFileInfo(QStringLiteral("a/empty.txt")).isFile());
    QCOMPARE(temporaries(), QStringList());

    QStringList texts;
    for (const QList<QVariant> &signal : qAsConst(statuses))
        texts << signal.at(0).toString();
    QStringList started;
    for (const QString &text : qAsConst(texts)) {
        // A text with a bracket reports on a download that is already under way, so leaving those
        // out keeps one text per file, the one at its start. The names in this case have no
        // bracket themselves, or they would be dropped as well.
        if (text.startsWith(QLatin1String("Downloading ")) && !text.contains(QLatin1Char('(')))
            started << text;
    }
    // The files were added as z.exe, b/one.bin and a/empty.txt but start as z.exe, a/empty.txt and
    // b/one.bin: the root's own files come first, then the folders by name.
    QCOMPARE(started,
             QStringList({"Downloading z.exe...", "Downloading empty.txt...",
                          "Downloading one.bin..."}));
    QVERIFY2(texts.contains(QStringLiteral("Extracting one.bin...")), qPrintable(texts.join('|')));
    QCOMPARE(session->retryCount(), 0);
    QCOMPARE(session->queued(), 0);
}

void TestUpdateSession::failedUpdateLeavesOldFiles_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("failure");
    // How often c.bin is asked for in all. The first two attempts fetch the packed copy and the
    // third the plain one, so a plain copy that is missing ends the update after 3 requests. A
    // copy that arrives but proves wrong is tried again up to the fifth. A packed copy that is
    // missing at the first attempt ends it after 1.
    QTest::addColumn<int>("requests");

    QTest::newRow("five bad copies") << "bad digest" << int(Problem::Kind::CorruptDownload) << 5;
    QTest::newRow("missing on the server at the first attempt")
            << "404" << int(Problem::Kind::Network) << 1;
    QTest::newRow("network failure at the third attempt")
            << "404 plain" << int(Problem::Kind::Network) << 3;
    QTest::newRow("copies larger than the file")
            << "too large" << int(Problem::Kind::CorruptDownload) << 5;
}

void TestUpdateSession::failedUpdateLeavesOldFiles()
{
    QFETCH(QString, how);
    QFETCH(int, failure);
    QFETCH(int, requests);

    const QByteArray newBytes = randomBytes(300000, 2);
    QVERIFY(writeWholeFile(QStringLiteral("data/c.bin"), "the player's old bytes"));
    // A file newly created by the update would not have the owner's execute bit with these others,
    // so a replaced file shows up by its mode even if its bytes were put back.
    QVERIFY(QFile::setPermissions(QStringLiteral("data/c.bin"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                          | QFile::ReadGroup));
    // Taken after the permissions are set and before anything is served, so the snapshot holds
    // precisely what the player had.
    const FileState before = fileState(QStringLiteral("data/c.bin"));

    QVariantMap extra;
    // The served copies are intact; it is the manifest's digest that does not match them. Every
    // attempt therefore downloads and unpacks well and fails at the comparison.
    if (how == QLatin1String("bad digest"))
        extra.insert(QStringLiteral("hash"), QStringLiteral("0123456789abcdef0123456789abcdef"));
    content->addFile(QStringLiteral("data"), QStringLiteral("c.bin"), newBytes, 1700000000, extra);
    if (how == QLatin1String("404")) {
        // The plain copy stays on the server, yet the row expects a single request: a missing
        // packed copy does not make the session turn to the plain one.
        QVERIFY(QFile::remove(QDir(content->root()).filePath("data/c.bin.qtzip")));
    } else if (how == QLatin1String("404 plain")) {
        // The damaged packed copy uses up the first two attempts. The third asks for the plain
        // copy, and as that has been removed, the failure reported is one of the network and not
        // of a corrupt download.
        content->damageCompressed(QStringLiteral("data/c.bin"));
        QVERIFY(QFile::remove(QDir(content->root()).filePath("data/c.bin")));
    } else if (how == QLatin1String("too large")) {
        // 8 MiB, or 8,388,608 bytes, against the 300,000 the manifest gives. Both the packed and
        // the plain copy are swapped, so that no attempt can succeed by changing from one to the
        // other.
        const QByteArray huge(8 * 1024 * 1024, 'x');
        content->damageCompressed(QStringLiteral("data/c.bin"), ContentTree::packed(huge));
        content->replacePlain(QStringLiteral("data/c.bin"), huge);
    }
    content->writeManifest();

    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("failed"));
    QCOMPARE(int(outcome.failure), failure);
    // An abandoned request reaches the server's log a moment later.
    QStringList logged;
    // takeRequests() uses up what it returns, so the lambda adds the parts together. The wait ends
    // as soon as enough are there or after five seconds; the exact comparison that follows reports
    // too few and too many alike.
    waitUntil([&] { return (logged += takeRequests()).size() >= requests; }, 5000);
    QCOMPARE(logged.size(), requests);
    QVERIFY2(fileState(QStringLiteral("data/c.bin")) == before,
             "the old file changed: bytes, permissions or time");
    QCOMPARE(temporaries(), QStringList());
    // The old file was not moved aside either: no copy got far enough to take its place.
    QVERIFY(!QFileInfo::exists(QStringLiteral("oldVer")));
}

void TestUpdateSession::fileInUseIsMovedAside()
{
    QVERIFY(writeWholeFile(QStringLiteral("data/c.bin"), "old content"));
    QVERIFY(writeWholeFile(QStringLiteral("free.txt"), "old free"));
    // The fake now treats the file as one in use, which cannot be deleted but can still be
    // renamed. free.txt is left alone and shows the ordinary way beside it.
    fileOps.holdFile(QStringLiteral("data/c.bin"));
    content->addFile(QStringLiteral("data"), QStringLiteral("c.bin"), "new content");
    content->addFile(QString(), QStringLiteral("free.txt"), "new free");
    content->writeManifest();

    // Just the day is compared, as the rest of the backup's name is not known beforehand. On 5
    // January 2030 the name has to begin with c.bin_20300105.
    const QString day = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd"));
    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("data/c.bin")), QByteArray("new content"));
    QCOMPARE(readWholeFile(QStringLiteral("free.txt")), QByteArray("new free"));
    const QStringList backups = QDir(QStringLiteral("oldVer/data")).entryList(QDir::Files);
    QCOMPARE(backups.size(), 1);
    QVERIFY2(backups.first().startsWith(QStringLiteral("c.bin_") + day),
             qPrintable(backups.first()));
    // The backup keeps the file's folder below oldVer, so files of the same name from different
    // folders do not meet there.
    QCOMPARE(readWholeFile(QStringLiteral("oldVer/data/") + backups.first()),
             QByteArray("old content"));
    // A file that could be deleted was deleted, not backed up.
    QCOMPARE(QDir(QStringLiteral("oldVer")).entryList(QDir::Files), QStringList());
}

void TestUpdateSession::backupFolderIsNeverFollowed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a folder elsewhere") << "link";
    QTest::newRow("dangling link") << "dangling";
    QTest::newRow("plain file") << "file";
    QTest::newRow("real folder") << "folder";
}

void TestUpdateSession::backupFolderIsNeverFollowed()
{
    QFETCH(QString, kind);

    // Lies beside the game folder. If the removal went through the link, these files would be
    // lost, and the one in the subfolder shows whether it went deeper.
    const QString elsewhere = QDir(work->path()).filePath(QStringLiteral("precious"));
    QVERIFY(writeWholeFile(elsewhere + QStringLiteral("/keep.txt"), "keep me"));
    QVERIFY(writeWholeFile(elsewhere + QStringLiteral("/sub/deep.txt"), "keep me too"));
    if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(elsewhere, QStringLiteral("oldVer")));
    else if (kind == QLatin1String("dangling"))
        QVERIFY(QFile::link(elsewhere + QStringLiteral("/gone"), QStringLiteral("oldVer")));
    else if (kind == QLatin1String("file"))
        QVERIFY(writeWholeFile(QStringLiteral("oldVer"), "a file"));
    else
        QVERIFY(writeWholeFile(QStringLiteral("oldVer/./x.exe_2024"), "backup"));

    // A Problem counts as true when something went wrong, so a negated one means success. The call
    // is static and needs no session, only the folder's path.
    const Problem removed = UpdateSession::removeBackupFolder(QDir::currentPath());
    QVERIFY2(!removed, qPrintable(removed.logText()));
    // exists() follows links and is false for a dangling one that is still there. Without the
    // isSymLink() check after it, the "dangling" row would pass with the link left in place.
    QVERIFY(!QFileInfo(QStringLiteral("oldVer")).exists());
    QVERIFY(!QFileInfo(QStringLiteral("oldVer")).isSymLink());
    QCOMPARE(readWholeFile(elsewhere + QStringLiteral("/keep.txt")), QByteArray("keep me"));
    QCOMPARE(readWholeFile(elsewhere + QStringLiteral("/sub/deep.txt")), QByteArray("keep me too"));
    // Nothing there is no error either.
    QVERIFY(!UpdateSession::removeBackupFolder(QDir::currentPath()));
}

void TestUpdateSession::linkedBackupFolderAtMoveAside()
{
    // A link named oldVer that appeared after the login must not carry the backup away.
    const QString elsewhere = QDir(work->path()).filePath(QStringLiteral("precious"));
    QVERIFY(QDir().mkpath(elsewhere));
    // The link is there before the update begins and nothing calls removeBackupFolder(), so it is
    // the move aside itself that meets it.
    QVERIFY(QFile::link(elsewhere, QStringLiteral("oldVer")));
    QVERIFY(writeWholeFile(QStringLiteral("busy.exe"), "old exe"));
    fileOps.holdFile(QStringLiteral("busy.exe"));
    content->addFile(QString(), QStringLiteral("busy.exe"), "new exe");
    content->writeManifest();

    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("busy.exe")), QByteArray("new exe"));
    // Hidden entries are listed too, so a backup written through the link would be found whatever
    // its name.
    QVERIFY(QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    const QFileInfo backupFolder(QStringLiteral("oldVer"));
    // isDir() alone is also true of a link to a folder. Both halves together say that the link was
    // replaced by a real folder, and the count below that the backup is in it.
    QVERIFY(backupFolder.isDir() && !backupFolder.isSymLink());
    QCOMPARE(QDir(QStringLiteral("oldVer")).entryList({QStringLiteral("busy.exe_*")}).size(), 1);
}

void TestUpdateSession::folderConflictsStopTheUpdate_data()
{
    // An empty string in either of the first two columns means that nothing of that kind is made.
    // The third column is the path that the message has to name.
    QTest::addColumn<QString>("folder"); // made by the player, with a file inside
    QTest::addColumn<QString>("file"); // made by the player
    QTest::addColumn<QString>("named");

    QTest::newRow("folder where the manifest has a file") << "data/c.bin"
                                                          << ""
                                                          << "data/c.bin";
    QTest::newRow("file where the manifest has a folder") << ""
                                                          << "data"
                                                          << "data";
}

void TestUpdateSession::folderConflictsStopTheUpdate()
{
    QFETCH(QString, folder);
    QFETCH(QString, file);
    QFETCH(QString, named);

    if (!folder.isEmpty())
        QVERIFY(writeWholeFile(folder + QStringLiteral("/saved game.sav"), "progress"));
    if (!file.isEmpty())
        QVERIFY(writeWholeFile(file, "notes"));
    // The root's files come before those of data, so first.txt would be the first download. That
    // it is neither requested nor installed shows that conflicts are looked for in the whole
    // manifest before any transfer starts.
    content->addFile(QString(), QStringLiteral("first.txt"), "first");
    content->addFile(QStringLiteral("data"), QStringLiteral("c.bin"), "new");
    content->writeManifest();

    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("failed"));
    QCOMPARE(outcome.failure, Problem::Kind::FolderConflict);
    // The space after the name makes the match exact. In the second row a message about
    // "data/c.bin" has a slash after "data" and does not pass for one about the folder.
    QVERIFY2(outcome.message.startsWith(named + QLatin1Char(' ')), qPrintable(outcome.message));
    QCOMPARE(takeRequests(), QStringList());
    QVERIFY2(!QFile::exists(QStringLiteral("first.txt")), "nothing is fetched after a conflict");
    if (!folder.isEmpty())
        QCOMPARE(readWholeFile(folder + QStringLiteral("/saved game.sav")), QByteArray("progress"));
    if (!file.isEmpty())
        QCOMPARE(readWholeFile(file), QByteArray("notes"));
    QVERIFY(!QFileInfo::exists(QStringLiteral("oldVer")));
}

void TestUpdateSession::unreadableManifest_data()
{
    QTest::addColumn<QByteArray>("body");
    // Empty but not null, so runUpdate() does write and serve it. A null array here would leave
    // the manifest as it was.
    QTest::newRow("empty body") << QByteArray("");
    QTest::newRow("not JSON") << QByteArray("<html>502 Bad Gateway</html>");
    // Well-formed JSON, but its root is an array where the manifest needs an object.
    QTest::newRow("array") << QByteArray(R"([{"game-server": "x"}])");
    // The brackets balance, so the text is well formed. What refuses it is the limit Qt's JSON
    // parser sets on nesting, which 3000 levels exceed.
    QTest::newRow("nested too deep")
            << QByteArray(R"({".": )") + QByteArray(3000, '[') + QByteArray(3000, ']') + "}";
}

void TestUpdateSession::unreadableManifest()
{
    QFETCH(QByteArray, body);
    // Besides keeping the line out of the output, ignoreMessage() makes the test fail if the
    // message never comes, so the warning is checked as well.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Unreadable update manifest")));
    const Outcome outcome = runUpdate(false, body);
    QCOMPARE(outcome.end, QStringLiteral("failed"));
    QCOMPARE(outcome.failure, Problem::Kind::UnreadableManifest);
    QVERIFY2(outcome.message.startsWith(QStringLiteral("Could not read the update manifest: ")),
             qPrintable(outcome.message));
    QCOMPARE(takeRequests(), QStringList());
}

void TestUpdateSession::emptyManifestLaunches()
{
    // An object without entries is a manifest that lists nothing, and the game may start with no
    // server named. A body of zero bytes is a failure, as a row of unreadableManifest_data()
    // shows.
    const Outcome outcome = runUpdate(false, "{}");
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QCOMPARE(outcome.gameServer, QString());
    QCOMPARE(takeRequests(), QStringList());
}

void TestUpdateSession::localFailuresReportedOnce_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");

    // Names on common Linux file systems end at 255 bytes, so a name of 300 is refused by the
    // system itself. The message carries the system's own words for it.
    QTest::newRow("folder cannot be made")
            << QString(300, QLatin1Char('d')) << "c.bin"
            << QStringLiteral("Could not create the folder %1: File name too long")
                       .arg(QString(300, QLatin1Char('d')));
    QTest::newRow("read-only folder") << "locked"
                                      << "c.bin"
                                      << "Could not replace locked/c.bin: Permission denied";
}

void TestUpdateSession::localFailuresReportedOnce()
{
    QFETCH(QString, directory);
    QFETCH(QString, name);
    QFETCH(QString, message);

    if (directory == QLatin1String("locked")) {
        // Permission bits do not bind root, so the folder would take the new file and the expected
        // failure would not come.
        if (::geteuid() == 0)
            QSKIP("root writes into read-only folders");
        QVERIFY(QDir().mkpath(directory));
        // Read and execute without write: the session can enter the folder and look files up in it
        // but cannot create or rename anything there.
        QVERIFY(QFile::setPermissions(directory, QFile::ReadOwner | QFile::ExeOwner));
    }
    // Both names are refused locally before anything is requested: no served copy is needed.
    QJsonObject folder{
            {QStringLiteral("files"),
             QJsonArray{QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("size"), 5}}}}};
    // For the second row the manifest becomes {".": {"directories": {"locked": {"files": [{"name":
    // "c.bin", "size": 5}]}}}}. It is built by hand because ContentTree would also put a file on
    // the server.
    if (!directory.isEmpty())
        folder = QJsonObject{{QStringLiteral("directories"), QJsonObject{{directory, folder}}}};
    const QByteArray manifest = QJsonDocument(QJsonObject{{QStringLiteral("."), folder}}).toJson();

    const Outcome outcome = runUpdate(false, manifest);
    // Restored ahead of the checks, since a failing one leaves the function at once and the folder
    // would stay read-only while the scratch folder is cleared.
    if (directory == QLatin1String("locked"))
        QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(outcome.end, QStringLiteral("failed"));
    QCOMPARE(outcome.failure, Problem::Kind::LocalFile);
    QCOMPARE(outcome.message, message);
    // None or one passes. Two would mean that the refusal by the local disk was taken for a bad
    // download and tried again.
    QVERIFY2(takeRequests().size() <= 1, "a local failure is not retried");
    QCOMPARE(temporaries(), QStringList());
}

void TestUpdateSession::blockLengthsAreChecked_data()
{
    // Added to the true size of 5000 bytes: -1 declares 4999, which the stream overruns, and 1
    // declares 5001, which it never reaches.
    QTest::addColumn<int>("declaredDelta");
    QTest::newRow("inflates to more than declared") << -1;
    QTest::newRow("inflates to less than declared") << 1;
}

void TestUpdateSession::blockLengthsAreChecked()
{
    QFETCH(int, declaredDelta);
    const QByteArray bytes = randomBytes(5000, 3);
    content->addFile(QString(), QStringLiteral("c.bin"), bytes);
    // Only the packed copy is replaced. The plain one on the server is still right, and it is what
    // ends this case well at the third attempt.
    content->damageCompressed(QStringLiteral("c.bin"),
                              blockDeclaring(bytes, quint32(bytes.size() + declaredDelta)));
    content->writeManifest();

    // One call covers one message, and both attempts at the packed copy warn. That is why the same
    // line stands here twice.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("did not unpack")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("did not unpack")));
    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QStringList requests = takeRequests();
    requests.sort();
    QCOMPARE(requests,
             QStringList({"GET /content/c.bin", "GET /content/c.bin.qtzip",
                          "GET /content/c.bin.qtzip"}));
    QCOMPARE(readWholeFile(QStringLiteral("c.bin")), bytes);
    // A file the plain copy brought carries the manifest's time: current at the next login.
    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    // Nothing was logged since the last takeRequests(), so the second update found c.bin current
    // without asking for it.
    QCOMPARE(takeRequests(), QStringList());
}

void TestUpdateSession::launcherEntry()
{
    QVERIFY(writeWholeFile(QStringLiteral("Launcher2.exe"), "old launcher"));
    // Left over from an earlier replacement. It must not stand in the way of this one.
    QVERIFY(writeWholeFile(QStringLiteral("Launcher2.exe.old"), "stale"));
    content->addFile(QString(), QStringLiteral("game.dat"), "game");
    // Added after game.dat, yet it is the one file fetched in the first update: the launcher's
    // entry goes before all others, and the game files wait for the walk after it.
    content->addFile(QString(), QStringLiteral("Launcher2.exe"), "new launcher", 1700000500);
    content->writeManifest();

    QSignalSpy replaced(session.get(), &UpdateSession::launcherReplaced);
    QCOMPARE(runUpdate().end, QStringLiteral("launcher"));
    QCOMPARE(replaced.first().at(0).toString(), QDir(gameDir).filePath("Launcher2.exe"));
    QCOMPARE(takeRequests(), QStringList({"GET /content/Launcher2.exe.qtzip"}));
    QVERIFY(session->launcherUpdatePending());
    QCOMPARE(readWholeFile(QStringLiteral("Launcher2.exe")), QByteArray("new launcher"));
    // The stale copy does not survive: both names hold the new launcher afterwards.
    QCOMPARE(readWholeFile(QStringLiteral("Launcher2.exe.old")), QByteArray("new launcher"));
    struct stat status;
    QCOMPARE(::stat("Launcher2.exe", &status), 0);
    // The mask keeps the permission bits with setuid, setgid and sticky and drops the file type.
    // The launcher has to be executable, as it is to be started again.
    QCOMPARE(status.st_mode & 07777, mode_t(0755));
    QVERIFY(!QFile::exists(QStringLiteral("game.dat")));

    // The next walk finds the launcher current: no restart is pending any more.
    const Outcome next = runUpdate();
    QCOMPARE(next.end, QStringLiteral("launch"));
    QVERIFY(!session->launcherUpdatePending());
    QCOMPARE(takeRequests(), QStringList({"GET /content/game.dat.qtzip"}));
}

void TestUpdateSession::windowsUnsafeNamesSkipped()
{
    for (const char *name :
         {"CON", "aux.txt", "a<b.txt", "what?.txt", "trail.", "space ", "COM1.log", "tab\there"})
        content->addFile(QString(), QString::fromLatin1(name), "bad");
    // The file's own name is fine; its folder's is not. The folder is skipped whole, so there is
    // one warning for it and none for inside.txt.
    content->addFile(QStringLiteral("NUL"), QStringLiteral("inside.txt"), "bad");
    content->addFile(QStringLiteral("ok"), QStringLiteral("fine.txt"), "fine");
    content->writeManifest();

    QTest::ignoreMessage(QtWarningMsg, "Skipped manifest directory with an unusable name in .");
    // One warning for each of the eight names in the list above. A name added there needs a higher
    // count here, as the messages do not tell the names apart.
    for (int i = 0; i < 8; ++i)
        QTest::ignoreMessage(QtWarningMsg, "Skipped manifest file with an unusable name in .");
    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(takeRequests(), QStringList({"GET /content/ok/fine.txt.qtzip"}));
    // The listing includes hidden entries, so it also shows that no lock, journal or staging
    // folder is left in the game folder.
    QCOMPARE(QDir(gameDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList({"ok"}));
}

// A game file may be named like a temporary; temporaries live in the launcher's own folder.
void TestUpdateSession::temporariesNeverTakeGameNames()
{
    const QByteArray big = randomBytes(2 * 1024 * 1024, 11);
    QVERIFY(writeWholeFile(QStringLiteral("data/big.bin"), "old big"));
    // Not in the manifest, so the update has no business with it. Were big.bin's packed download
    // staged beside it under this name, the player's file would be overwritten.
    QVERIFY(writeWholeFile(QStringLiteral("data/big.bin.qtzip"), "the player's own file"));
    content->addFile(QStringLiteral("data"), QStringLiteral("big.bin"), big);
    // The other clash: a published file with the name that a temporary of big.bin would have
    // beside it. Both files are fetched in the same update.
    content->addFile(QStringLiteral("data"), QStringLiteral("big.bin.qtpart"), "a game file too");
    content->writeManifest();

    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("data/big.bin")), big);
    QCOMPARE(readWholeFile(QStringLiteral("data/big.bin.qtpart")), QByteArray("a game file too"));
    QCOMPARE(readWholeFile(QStringLiteral("data/big.bin.qtzip")),
             QByteArray("the player's own file"));
    // Verify Files finds both game files as published.
    QCOMPARE(runUpdate(true).end, QStringLiteral("launch"));
    // Throws away what has been logged so far, so that the next check speaks of the second Verify
    // Files alone.
    takeRequests();
    QCOMPARE(runUpdate(true).end, QStringLiteral("launch"));
    QCOMPARE(takeRequests(), QStringList());
    QVERIFY(!QFileInfo::exists(QStringLiteral("launcher-staging")));
}

void TestUpdateSession::linksAreNeverWrittenThrough_data()
{
    QTest::addColumn<QString>("plant");
    QTest::newRow("links named like the file's temporaries") << "beside";
    QTest::newRow("the game file is a link") << "file";
    QTest::newRow("the staging folder is a link") << "staging link";
    QTest::newRow("the staging folder is a file") << "staging file";
    QTest::newRow("a journaled temporary is a link") << "journaled";
    QTest::newRow("the journal is a link") << "journal";
}

void TestUpdateSession::linksAreNeverWrittenThrough()
{
    QFETCH(QString, plant);

    const QString outside = QDir(work->path()).filePath(QStringLiteral("outside"));
    const QStringList precious{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    for (const QString &name : precious)
        QVERIFY(writeWholeFile(outside + QLatin1Char('/') + name, "outside " + name.toUtf8()));
    // The return type is spelled out so that the lambda gives a QString of its own even where +
    // builds a QStringBuilder expression, which would refer to temporaries already gone.
    const auto at = [&outside](const char *name) -> QString {
        return outside + QLatin1Char('/') + QLatin1String(name);
    };
    QVERIFY(writeWholeFile(QStringLiteral("data/big.bin"), "old big"));
    const QByteArray big = randomBytes(2 * 1024 * 1024 + 3, 12);
    // The entry is kept for its digest, which the "journaled" row needs to write a journal entry
    // that fits this file.
    const QVariantMap bigEntry
            = content->addFile(QStringLiteral("data"), QStringLiteral("big.bin"), big);
    content->writeManifest();

    if (plant == QLatin1String("beside")) {
        QVERIFY(QFile::link(at("a"), QStringLiteral("data/big.bin.qtzip")));
        QVERIFY(QFile::link(at("b"), QStringLiteral("data/big.bin.qtpart")));
    } else if (plant == QLatin1String("file")) {
        QVERIFY(QFile::remove(QStringLiteral("data/big.bin")));
        QVERIFY(QFile::link(at("a"), QStringLiteral("data/big.bin")));
    } else if (plant == QLatin1String("staging link")) {
        // Anything staged through this link would turn up in the outside folder, and the listing
        // at the end compares that folder with its three files.
        QVERIFY(QFile::link(outside, QStringLiteral("launcher-staging")));
    } else if (plant == QLatin1String("staging file")) {
        QVERIFY(writeWholeFile(QStringLiteral("launcher-staging"), "not a folder"));
    } else if (plant == QLatin1String("journaled")) {
        QVERIFY(QDir().mkdir(QStringLiteral("launcher-staging")));
        // The journal entry below gives the stem 0000abcd, so these two links have the names of
        // its packed and unpacked temporaries. Resuming by simply opening them would write into
        // the files outside.
        QVERIFY(QFile::link(at("a"), QStringLiteral("launcher-staging/0000abcd.qtzip")));
        QVERIFY(QFile::link(at("b"), QStringLiteral("launcher-staging/0000abcd.qtpart")));
        const QString url
                = server->baseUrl().toString() + QStringLiteral("/content/data/big.bin.qtzip");
        // Path, URL and digest are those of the file about to be fetched, so the entry is not one
        // that a mismatch would rule out before the links are met.
        const QJsonObject entry{{"path", "./data/big.bin"},
                                {"url", url},
                                {"validator", "\"v\""},
                                {"hash", bigEntry.value(QStringLiteral("hash")).toString()},
                                {"stem", "0000abcd"}};
        QVERIFY(writeWholeFile(QStringLiteral("download-journal.json"),
                               QJsonDocument(QJsonObject{{"files", QJsonArray{entry}}}).toJson()));
    } else if (plant == QLatin1String("journal")) {
        QVERIFY(QFile::link(at("c"), QStringLiteral("download-journal.json")));
    }

    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("data/big.bin")), big);
    // Reading the file follows links, so equal bytes would not tell a new file from one written
    // through the link. Only this check does.
    QVERIFY(!QFileInfo(QStringLiteral("data/big.bin")).isSymLink());
    for (const QString &name : precious)
        QCOMPARE(readWholeFile(outside + QLatin1Char('/') + name), "outside " + name.toUtf8());
    // The listing comes sorted by name, which is also the order of the three names above, so the
    // lists can be compared as they are. A file added outside would fail it.
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             precious);
    // These links lie in the game's own folder and not in the staging folder, so they are the
    // player's. They have to remain and point where they did.
    if (plant == QLatin1String("beside")) {
        QCOMPARE(QFileInfo(QStringLiteral("data/big.bin.qtzip")).symLinkTarget(), at("a"));
        QCOMPARE(QFileInfo(QStringLiteral("data/big.bin.qtpart")).symLinkTarget(), at("b"));
    }
    // Checked in both ways because exists() follows links and would miss one that leads nowhere.
    QVERIFY(!QFileInfo::exists(QStringLiteral("launcher-staging")));
    QVERIFY(!QFileInfo(QStringLiteral("launcher-staging")).isSymLink());
}

// A data folder the player keeps on another disk, through a link: its files are updated
// there, their temporaries staged on that disk too, so the last rename stays one step.
void TestUpdateSession::linkedFolderOnAnotherFileSystem()
{
    struct stat here, there;
    QVERIFY(::stat(".", &here) == 0);
    // Two folders with the same device number are on one file system, where a rename between them
    // always works and the case would show nothing.
    if (::stat("/dev/shm", &there) != 0 || there.st_dev == here.st_dev)
        QSKIP("needs /dev/shm on a file system of its own");
    QTemporaryDir elsewhere(QStringLiteral("/dev/shm/launcher-test-XXXXXX"));
    QVERIFY(elsewhere.isValid());
    // The link's target is outside the game folder by the player's choice, and here the update
    // does write through it. The links of linksAreNeverWrittenThrough() stand for files and
    // temporaries; this one stands for a game folder.
    QVERIFY(QFile::link(elsewhere.path(), QStringLiteral("data")));
    QVERIFY(writeWholeFile(QStringLiteral("data/big.bin"), "old big"));
    const QByteArray big = randomBytes(1024 * 1024 + 9, 13);
    content->addFile(QStringLiteral("data"), QStringLiteral("big.bin"), big);
    // Goes to the game folder's own file system, so one update has to stage on two of them.
    content->addFile(QString(), QStringLiteral("top.txt"), "top");
    content->writeManifest();

    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("data/big.bin")), big);
    QCOMPARE(readWholeFile(elsewhere.path() + QStringLiteral("/big.bin")), big);
    // The link itself must survive. A real folder put in its place would hold the right bytes as
    // well but cut the player's disk off.
    QVERIFY(QFileInfo(QStringLiteral("data")).isSymLink());
    QCOMPARE(temporaries(), QStringList());
    QVERIFY(!QFileInfo::exists(elsewhere.path() + QStringLiteral("/launcher-staging")));
}

// A name that fits the file system installs, however long: the temporaries' names are short.
void TestUpdateSession::longNamesInstall()
{
    // 245 letters and ".bin" make 249 characters, within the usual 255. With ".qtpart" added the
    // name would have 256 and no longer fit, so a temporary named after the file could not be
    // created.
    const QString name = QString(245, QLatin1Char('n')) + QStringLiteral(".bin");
    content->addFile(QStringLiteral("data"), name, "long named");
    content->writeManifest();
    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("data/") + name), QByteArray("long named"));
}

void TestUpdateSession::oneLauncherAtATime()
{
    content->addFile(QString(), QStringLiteral("c.bin"), "new");
    content->writeManifest();
    const QByteArray manifest
            = readWholeFile(QDir(content->root()).filePath(QStringLiteral("manifest.json")));

    // The first launcher has the folder from its manifest on.
    QVERIFY(session->readManifest(manifest));
    // Made without a setup, it works in the current folder, which is the first session's game
    // folder. Both run in one process, and the lock has to keep them apart all the same.
    UpdateSession second(manager.get());
    QSignalSpy refused(&second, &UpdateSession::failed);
    QVERIFY(!second.readManifest(manifest));
    // No wait is needed: the signal has come by the time readManifest() returns false.
    QCOMPARE(refused.size(), 1);
    QCOMPARE(refused.first().at(0).value<Problem>().kind, Problem::Kind::FolderBusy);
    QCOMPARE(refused.first().at(0).value<Problem>().text,
             QStringLiteral("Another launcher is updating this folder. Try again when it has "
                            "finished."));

    // Nor does the second one's login take the backups the first may still put back.
    QVERIFY(writeWholeFile(QStringLiteral("oldVer/./Launcher2.exe_2024"), "moved aside"));
    // No Problem comes back although nothing was removed: a folder in use is left as it is without
    // an error. The next check is what shows that the backup is still there.
    QVERIFY(!UpdateSession::removeBackupFolder(QDir::currentPath()));
    QVERIFY(QFileInfo::exists(QStringLiteral("oldVer/./Launcher2.exe_2024")));

    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("c.bin")), QByteArray("new"));
    QVERIFY(!UpdateSession::removeBackupFolder(QDir::currentPath()));
    // With the first update over, the same call as before now does remove the backups.
    QVERIFY(!QFileInfo::exists(QStringLiteral("oldVer")));
    // Done, it lets go.
    QVERIFY(second.readManifest(manifest));
    // The roles are swapped: the second session has the folder, and the first is refused as the
    // second was.
    QVERIFY(!session->readManifest(manifest));
}

void TestUpdateSession::noLockOnAFullDisk()
{
    // A folder the lock cannot be made in for lack of space is not updated without it.
    content->addFile(QString(), QStringLiteral("c.bin"), "new");
    content->writeManifest();
    const QByteArray manifest
            = readWholeFile(QDir(content->root()).filePath(QStringLiteral("manifest.json")));
    TestSupport::SmallDisk disk(256 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.reason()));
    // Leaves no room even for a lock file of a few bytes. The session then has to tell a lock it
    // cannot write from a lock held by another launcher, as the two get different messages.
    disk.fill();
    makeSession(disk.path());
    QSignalSpy failed(session.get(), &UpdateSession::failed);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^No space left on ")));
    QVERIFY(!session->readManifest(manifest));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().at(0).value<Problem>().kind, Problem::Kind::DiskFull);
    QCOMPARE(failed.first().at(0).value<Problem>().text,
             QStringLiteral("The disk %1 is full.").arg(disk.path()));
    // An empty lock file left behind would look like the lock of another launcher at the next
    // login.
    QVERIFY(!QFileInfo::exists(QDir(disk.path()).filePath(QStringLiteral("launcher.lock"))));
}

// The seam's disk has room for the old files but not for the update's growth, temporaries and
// margin: nothing is fetched and the old files stay.
void TestUpdateSession::tooLittleSpaceFetchesNothing()
{
    class SmallFree : public TestSupport::FakeFileOps
    {
    public:
        // The same answer for every path, so the game folder and its staging folder appear to be
        // on one disk with this much room.
        qint64 bytesAvailable(const QString &) override { return free; }
        qint64 free = 0;
    };
    const QByteArray large = TestSupport::randomBytes(2 * 1024 * 1024, 5);
    content->addFile(QStringLiteral("data"), QStringLiteral("large.bin"), large);
    content->addFile(QString(), QStringLiteral("a.bin"), "new a");
    content->writeManifest();
    QVERIFY(writeWholeFile(QStringLiteral("a.bin"), "old a"));
    SmallFree small;
    // The margin and a large file's two temporaries fit; its growth does not.
    small.free = SpacePlan::marginBytes + 2 * large.size() + 4096;
    // small is a local, so the session must not keep its address past this function. The guard is
    // declared after it and therefore runs before it is destroyed, also when a failed check
    // returns early.
    session->setFileOps(&small);
    const auto restore = qScopeGuard([&] { session->setFileOps(&fileOps); });
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Not enough free space")));
    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("failed"));
    // The two figures look equal because they are rounded to hundredths of a GB. The shortage is
    // about 2 MiB, the file's growth less the 4096 bytes to spare, which is below what two
    // decimals show.
    QCOMPARE(outcome.message,
             QStringLiteral("Not enough free space on %1: the update needs 0.07 GB, 0.07 GB are "
                            "free.")
                     .arg(QDir::toNativeSeparators(diskOf(gameDir))));
    QCOMPARE(takeRequests(), QStringList());
    QCOMPARE(readWholeFile(QStringLiteral("a.bin")), QByteArray("old a"));
    QVERIFY(!QFileInfo::exists(QStringLiteral("data/large.bin")));
    QCOMPARE(temporaries(), QStringList());
    QVERIFY(!session->isBusy());

    // With room, the same update goes through.
    small.free = -1;
    // A free space of -1 is not taken for too little, so the check lets the update through. The
    // session is the same as before and needs nothing reset after the refusal.
    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("data/large.bin")), large);
}

// A megabyte under what the update needs is refused; a megabyte over it goes through.
void TestUpdateSession::spaceAtTheEdge()
{
    class Free : public TestSupport::FakeFileOps
    {
    public:
        qint64 bytesAvailable(const QString &) override { return free; }
        // Zero at first, so that the first update is refused and its message gives the need. A
        // refused update changes nothing on disk, so that need still holds for the two that
        // follow.
        qint64 free = 0;
    };
    const QByteArray large = TestSupport::randomBytes(3 * 1024 * 1024, 7);
    content->addFile(QStringLiteral("data"), QStringLiteral("large.bin"), large);
    content->writeManifest();
    Free disk;
    session->setFileOps(&disk);
    const auto restore = qScopeGuard([&] { session->setFileOps(&fileOps); });
    QSignalSpy failed(session.get(), &UpdateSession::failed);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Not enough free space")));
    QCOMPARE(runUpdate().end, QStringLiteral("failed"));
    QCOMPARE(failed.size(), 1);
    // The log's detail says the need in bytes.
    const QRegularExpressionMatch need
            = QRegularExpression(QStringLiteral(": ([0-9]+) bytes needed"))
                      .match(failed.takeFirst().at(0).value<Problem>().detail);
    QVERIFY(need.hasMatch());
    const qint64 needed = need.captured(1).toLongLong();
    // A decimal megabyte, 1,000,000 bytes. It is small beside the need but leaves the check some
    // slack for rounding up to blocks.
    const qint64 mb = 1000 * 1000;

    disk.free = needed - mb;
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Not enough free space")));
    QCOMPARE(runUpdate().end, QStringLiteral("failed"));
    // Covers both refused updates, as the log has not been read since the case began.
    QCOMPARE(takeRequests(), QStringList());
    disk.free = needed + mb;
    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(QStringLiteral("data/large.bin")), large);
    qInfo("needs %lld bytes: refused with %lld free, updated with %lld free", needed, needed - mb,
          needed + mb);
}

void TestUpdateSession::tooLittleSpaceOnARealDisk()
{
    content->addFile(QString(), QStringLiteral("a.bin"), TestSupport::randomBytes(1024 * 1024, 6));
    content->writeManifest();
    // 32 MiB are 33.5 million bytes, the 0.03 GB of the message. The file of 1 MiB would fit many
    // times over; it is the margin kept free that makes the need larger than the disk.
    TestSupport::SmallDisk disk(32 * 1024 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.reason()));
    makeSession(disk.path());
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^Not enough free space")));
    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("failed"));
    QVERIFY2(outcome.message.startsWith(
                     QStringLiteral("Not enough free space on %1: the update needs 0.07 GB, 0.03 "
                                    "GB are free.")
                             .arg(disk.path())),
             qPrintable(outcome.message));
    QCOMPARE(takeRequests(), QStringList());
    QVERIFY(!QFileInfo::exists(QDir(disk.path()).filePath(QStringLiteral("a.bin"))));
}

void TestUpdateSession::lockOfAGoneLauncherIsTakenOver()
{
    QProcess gone;
    gone.start(QStringLiteral("true"), QStringList());
    QVERIFY(gone.waitForStarted());
    // Read while the process is known to have started, since processId() gives 0 once it has
    // ended.
    const QByteArray pid = QByteArray::number(gone.processId());
    QVERIFY(gone.waitForFinished());
    // Three lines: the process, the program and the host. The host has to be this machine's,
    // because a process number says nothing about a process running elsewhere, and such a lock
    // could not be judged abandoned.
    QVERIFY(writeWholeFile(QStringLiteral("launcher.lock"),
                           pid + "\nLauncher2\n" + QSysInfo::machineHostName().toUtf8() + "\n"));
    content->addFile(QString(), QStringLiteral("c.bin"), "new");
    content->writeManifest();
    const Outcome outcome = runUpdate();
    QVERIFY2(outcome.end == QLatin1String("launch"), qPrintable(outcome.message));
    QCOMPARE(readWholeFile(QStringLiteral("c.bin")), QByteArray("new"));
}

// The whole chain from start(): manifest, walk and downloads without a hand in between.
void TestUpdateSession::startFetchesTheManifest()
{
    content->addFile(QStringLiteral("data"), QStringLiteral("c.bin"), "new");
    content->writeManifest(QStringLiteral("play.example:7777"));
    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QCOMPARE(outcome.gameServer, QStringLiteral("play.example:7777"));
    QCOMPARE(readWholeFile(QStringLiteral("data/c.bin")), QByteArray("new"));
    // Read directly, since takeRequests() would leave the manifest's lines out. The packed
    // manifest is asked for first and the plain one after it. No signature is requested, because
    // this session was given no keys.
    QCOMPARE(
            TestSupport::takeLoggedRequests(
                    QDir(work->path()).filePath(QStringLiteral("requests.log")), &requestLogOffset),
            QStringList({"GET /content/manifest.json.gz", "GET /content/manifest.json",
                         "GET /content/data/c.bin.qtzip"}));
}

void TestUpdateSession::unchangedReleaseFetchesOnlyTheSignature()
{
    Problem error;
    const auto key = SigningKey::load(readWholeFile(QStringLiteral(SIGNING_FIXTURES "/key-a.key")),
                                      {}, &error);
    QVERIFY2(key, qPrintable(error.text));
    // With a key set the session asks for manifest.json.minisig as well. It has to be set before
    // the update starts.
    session->setManifestKeys({key->asPublicKey()});
    content->addFile(QStringLiteral("data"), QStringLiteral("c.bin"), "new");
    content->writeManifest(QStringLiteral("play.example:7777"));
    const QString served = QDir(content->root()).filePath(QStringLiteral("manifest.json"));
    // The signature covers the served bytes, so it is made after writeManifest(). Writing the
    // manifest again without signing it anew would leave the two at odds.
    QVERIFY(writeWholeFile(served + QStringLiteral(".minisig"),
                           key->signFile(readWholeFile(served), "seq:1", "test")));
    const QString log = QDir(work->path()).filePath(QStringLiteral("requests.log"));
    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    // The first update's requests are of no interest here. Reading them moves the offset on, so
    // the next check sees the second update alone.
    TestSupport::takeLoggedRequests(log, &requestLogOffset);

    // The kept manifest still says what the folder lacks.
    QVERIFY(QFile::remove(QStringLiteral("data/c.bin")));
    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QCOMPARE(outcome.gameServer, QStringLiteral("play.example:7777"));
    QCOMPARE(readWholeFile(QStringLiteral("data/c.bin")), QByteArray("new"));
    // The signature has not changed, so the kept manifest is used and not fetched again. It still
    // leads to c.bin, which is fetched because the file is missing and not because the release is
    // new.
    QCOMPARE(TestSupport::takeLoggedRequests(log, &requestLogOffset),
             QStringList({"GET /content/manifest.json.minisig", "GET /content/data/c.bin.qtzip"}));

    // Verify Files reads the manifest afresh.
    QCOMPARE(runUpdate(true).end, QStringLiteral("launch"));
    QStringList requests = TestSupport::takeLoggedRequests(log, &requestLogOffset);
    requests.sort();
    QCOMPARE(requests,
             QStringList({"GET /content/manifest.json", "GET /content/manifest.json.gz",
                          "GET /content/manifest.json.minisig"}));
}

// Under a limit the manifest and its signature come in pieces of the bucket's quarter second:
// joined, they are still the signed bytes.
void TestUpdateSession::signedManifestInPiecesUnderLimit()
{
    Problem error;
    const auto key = SigningKey::load(readWholeFile(QStringLiteral(SIGNING_FIXTURES "/key-a.key")),
                                      {}, &error);
    QVERIFY2(key, qPrintable(error.text));
    session->setManifestKeys({key->asPublicKey()});
    // The entries are there for their number: 250 of them bring the manifest past 40,000 bytes, so
    // at pieces of 20,000 it takes at least three.
    for (int i = 0; i < 250; ++i)
        content->addFile(QStringLiteral("data"), QStringLiteral("file-%1.bin").arg(i),
                         QByteArray::number(i));
    content->writeManifest(QStringLiteral("play.example:7777"));
    const QString served = QDir(content->root()).filePath(QStringLiteral("manifest.json"));
    const QByteArray manifest = readWholeFile(served);
    const qint64 limit = 80000; // pieces of 20 kB
    // Guards the case itself: 2 * 80000 / 4 is 40,000, and a shorter manifest could come in fewer
    // pieces and prove little about joining them.
    QVERIFY2(manifest.size() > 2 * limit / 4, qPrintable(QString::number(manifest.size())));
    QVERIFY(writeWholeFile(served + QStringLiteral(".minisig"),
                           key->signFile(manifest, "seq:1", "test")));
    TransferPolicy policy = TransferPolicy::defaults();
    policy.downloadLimit = limit;
    session->setTransferPolicy(policy);

    const Outcome outcome = runUpdate();
    QVERIFY2(outcome.end == QLatin1String("launch"), qPrintable(outcome.message));
    QCOMPARE(readWholeFile(QStringLiteral("data/file-249.bin")), QByteArray("249"));
    const QStringList requests = TestSupport::takeLoggedRequests(
            QDir(work->path()).filePath(QStringLiteral("requests.log")), &requestLogOffset);
    // No piece larger than the bucket holds; the first may be smaller.
    const int pieces = requests.count(QStringLiteral("GET /content/manifest.json"));
    // Division rounded up. A manifest of 45,000 bytes gives (45000 + 19999) / 20000, which is 3.
    // More pieces than that are allowed, fewer are not.
    QVERIFY2(pieces >= (manifest.size() + limit / 4 - 1) / (limit / 4),
             qPrintable(QString::number(pieces)));
    QCOMPARE(requests.count(QStringLiteral("GET /content/manifest.json.minisig")), 1);
}

void TestUpdateSession::oversizedManifestIsRefused()
{
    EndlessServer endless;
    QVERIFY(endless.start());
    // This reply has no end, so the session cannot wait for its last byte to learn the size. It
    // has to count what arrives and break off at the cap.
    endless.serve(QStringLiteral("/manifest.json"), EndlessServer::Endless);
    const QString url = endless.baseUrl().toString() + QStringLiteral("/manifest.json");
    session->setManifestSource([url] { return UpdateSession::ManifestSource{url}; });
    // The cap of launchers of earlier releases: the reply without end is cut off sooner.
    TransferPolicy policy = TransferPolicy::defaults();
    policy.maxManifestBytes = 16 * 1024 * 1024;
    session->setTransferPolicy(policy);
    QSignalSpy failed(session.get(), &UpdateSession::failed);
    QTest::ignoreMessage(QtWarningMsg,
                         "Unreadable update manifest: the manifest is larger than 16 MiB");
    session->start(false);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 60000);
    QCOMPARE(failed.first().at(0).value<Problem>().kind, Problem::Kind::UnreadableManifest);
    QCOMPARE(failed.first().at(0).value<Problem>().text,
             QStringLiteral("Could not read the update manifest: the manifest is larger than 16 "
                            "MiB\nTry again."));
    // The transfer has been given up and not merely ignored; otherwise the session would stay busy
    // with a reply that never finishes.
    QVERIFY(!session->isBusy());
}

void TestUpdateSession::proofsOutliveAFailureAndARetryWaitsForThem()
{
    // big.bin is proving (unpack and digest of 128 MiB) when the small file after it fails to
    // go in: the proof finishes and its file takes its place. The player's quick retry waits
    // for that proof, so it neither fetches big.bin again nor shares its journal entry.
    const QByteArray big(128 * 1024 * 1024, 'z');
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->addFile(QString(), QStringLiteral("small.bin"), "new small");
    content->writeManifest(QStringLiteral("play.example:7777"));
    QVERIFY(writeWholeFile(QStringLiteral("small.bin"), "old small"));
    // Unlike a held file, which can be moved aside, a pinned one cannot be replaced at all. The
    // update ends in a local failure.
    fileOps.pinFile(QStringLiteral("small.bin"));
    session->setTransferLimits(1, 1); // big.bin's download ends before small.bin's begins
    QSignalSpy failed(session.get(), &UpdateSession::failed);
    QSignalSpy launch(session.get(), &UpdateSession::readyToLaunch);

    session->start(false);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 60000);
    QCOMPARE(failed.first().at(0).value<Problem>().kind, Problem::Kind::LocalFile);
    // A check of the timing and not of the session. If the proof was quicker than small.bin's
    // failure, there was nothing left to outlive it, and the case says so.
    QVERIFY2(!QFileInfo::exists(QStringLiteral("big.bin")),
             "big.bin was in place before small.bin failed: the case is not shown");
    // The update has failed but its proof has not ended. isRunning() is already false here, so a
    // window may offer Login again.
    QCOMPARE(session->phase(), UpdateSession::Phase::Draining);
    QVERIFY(!session->isRunning());
    fileOps.releaseFile(QStringLiteral("small.bin"));
    session->start(false); // at once, as a player presses Login again
    // True at once, although the retry still waits for the proof of big.bin.
    QVERIFY(session->isRunning());

    QTRY_COMPARE_WITH_TIMEOUT(launch.size(), 1, 60000);
    QCOMPARE(failed.size(), 1);
    // The size is enough here and spares reading 128 MiB back into memory.
    QCOMPARE(QFileInfo(QStringLiteral("big.bin")).size(), qint64(big.size()));
    QCOMPARE(readWholeFile(QStringLiteral("small.bin")), QByteArray("new small"));
    const QStringList requests = takeRequests();
    QCOMPARE(requests.filter(QStringLiteral("big.bin")).size(), 1);
    // Once for the update that failed and once for the retry. big.bin has a single request, as the
    // proof of the first update put it in place.
    QCOMPARE(requests.filter(QStringLiteral("small.bin")).size(), 2);
    QVERIFY(!QFileInfo::exists(QString::fromLatin1(ContentNames::stagingFolder)));
    QCOMPARE(session->phase(), UpdateSession::Phase::Done);
}

void TestUpdateSession::secondStartIsRefused_data()
{
    QTest::addColumn<bool>("duringDownloads"); // else while the manifest is fetched
    QTest::newRow("while the manifest is fetched") << false;
    QTest::newRow("while files are fetched") << true;
}

void TestUpdateSession::secondStartIsRefused()
{
    // Another start() (a second press on Login) must not walk again: the walk would free the
    // jobs the running transfers still point to.
    QFETCH(bool, duringDownloads);
    // Random bytes do not pack, so 6 MiB really travel and the download lasts long enough for a
    // second start to fall into it.
    const QByteArray big = TestSupport::randomBytes(6 * 1024 * 1024, 5);
    content->addFile(QString(), QStringLiteral("big.bin"), big);
    content->addFile(QString(), QStringLiteral("small.bin"), "small");
    content->writeManifest(QStringLiteral("play.example:7777"));
    QSignalSpy walked(session.get(), &UpdateSession::walked);
    QSignalSpy progress(session.get(), &UpdateSession::progressChanged);
    QSignalSpy failed(session.get(), &UpdateSession::failed);
    QSignalSpy launch(session.get(), &UpdateSession::readyToLaunch);

    QVERIFY(session->start(false));
    QVERIFY(session->isRunning());
    if (duringDownloads) {
        // A progress above zero means that bytes of a file have arrived, so the transfers and
        // their jobs exist at the second start.
        QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(0).toLongLong() > 0,
                                 20000);
        QVERIFY2(launch.isEmpty(),
                 "the update ended before the second start: the case is not shown");
    }
    QTest::ignoreMessage(QtWarningMsg, "An update is already running; the new one is not started");
    // Verify Files is asked for this time, and it is refused too. The running update keeps its own
    // mode and goes on.
    QVERIFY(!session->start(true));

    QTRY_COMPARE_WITH_TIMEOUT(launch.size(), 1, 60000);
    QVERIFY(!session->isRunning());
    QCOMPARE(failed.size(), 0);
    QCOMPARE(walked.size(), 1);
    QCOMPARE(readWholeFile(QStringLiteral("big.bin")), big);
    const QStringList requests = TestSupport::takeLoggedRequests(
            QDir(work->path()).filePath(QStringLiteral("requests.log")), &requestLogOffset);
    // The gate asks for the packed manifest once per update, so one such line means that the
    // refused start sent nothing.
    QCOMPARE(requests.filter(QRegularExpression(
                                     QStringLiteral("^GET /content/manifest\\.json\\.gz")))
                     .size(),
             1);
    QCOMPARE(requests.filter(QStringLiteral("big.bin")).size(), 1);
    // Once it has ended, the next update starts.
    QVERIFY(session->start(false));
    // The spy still holds the first launch, so the second brings it to 2.
    QTRY_COMPARE_WITH_TIMEOUT(launch.size(), 2, 20000);
}

void TestUpdateSession::fullDiskStopsTheUpdate_data()
{
    QTest::addColumn<QString>("filling"); // the files whose writes fill the disk
    // Counts writes to files that match the first column; other files are written freely. 0 means
    // that the first such write fails.
    QTest::addColumn<int>("writesLeft"); // to those files before the disk is full
    QTest::addColumn<bool>("withLarge"); // a large file after the small one
    QTest::addColumn<QByteArray>("smallAfter"); // the small file's bytes afterwards
    const QString unpacked = QLatin1String(ContentNames::stagedSuffix);
    QTest::newRow("unpacking: at the first block") << unpacked << 0 << false << QByteArray("old a");
    QTest::newRow("unpacking: halfway through the second file")
            << unpacked << 40 << true << QByteArray("new a");
    const QString packed = QLatin1String(ContentNames::packedSuffix);
    // How many writes a download takes depends on how the network hands its bytes over: the
    // disk fills at its first.
    QTest::newRow("downloading: the first copy") << packed << 0 << true << QByteArray("old a");
    QTest::newRow("the download journal")
            << QString::fromLatin1(ContentNames::journalFile) << 0 << true << QByteArray("new a");
}

void TestUpdateSession::fullDiskStopsTheUpdate()
{
    QFETCH(QString, filling);
    QFETCH(int, writesLeft);
    QFETCH(bool, withLarge);
    QFETCH(QByteArray, smallAfter);
    const QByteArray large = TestSupport::randomBytes(6 * 1024 * 1024, 8);
    content->addFile(QString(), QStringLiteral("a.bin"), "new a");
    if (withLarge)
        content->addFile(QStringLiteral("data"), QStringLiteral("large.bin"), large);
    content->writeManifest(QStringLiteral("play.example:7777"));
    QVERIFY(writeWholeFile(QStringLiteral("a.bin"), "old a"));
    // Written in every row, also where the manifest does not list it. The check at the end can
    // then be the same for all: these bytes stay as they are.
    QVERIFY(writeWholeFile(QStringLiteral("data/large.bin"), "old large"));
    TestSupport::FullDiskFileOps full;
    // The failure is tied to the file's name and to a number of writes, so it comes at the same
    // step however fast the machine is.
    full.failWritesAfter(writesLeft, filling);
    session->setFileOps(&full);
    // One transfer at a time puts a.bin before large.bin. Side by side, the two would share out
    // the writes in an order that changes from run to run.
    session->setTransferLimits(1, 1);
    const auto restore = qScopeGuard([&] { session->setFileOps(&fileOps); });

    // The log names the file the disk refused.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^No space left on .* for .*")
                                            + QRegularExpression::escape(filling)));
    const Outcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("failed"));
    QCOMPARE(outcome.failure, Problem::Kind::DiskFull);
    QCOMPARE(outcome.message, QStringLiteral("The disk %1 is full.").arg(diskOf(gameDir)));
    // Shows that the failure came from the write this case set up and not from something else on
    // the way.
    QVERIFY(full.isFull());
    // Nothing the player had is lost, and no temporary stays.
    QTRY_VERIFY_WITH_TIMEOUT(!session->isBusy(), 10000);
    QCOMPARE(readWholeFile(QStringLiteral("data/large.bin")), QByteArray("old large"));
    QCOMPARE(readWholeFile(QStringLiteral("a.bin")), smallAfter);
    QCOMPARE(temporaries(), QStringList());
}

void TestUpdateSession::phaseWays_data()
{
    using P = UpdateSession::Phase;
    QTest::addColumn<P>("from");
    QTest::addColumn<P>("to");
    QTest::addColumn<bool>("allowed");

    // Has to list every phase, as the table is made from it: 7 by 7 gives 49 rows. A phase left
    // out here would go untested without any failure to show it.
    const QList<P> all{P::Idle, P::Gate, P::Walk, P::Run, P::Paused, P::Draining, P::Done};
    // 16 ways, and with the 7 from a phase to itself 23 rows are allowed and 26 refused. Draining
    // to Gate is among the refused: a start during the drain has to pass through Done first.
    const QList<QPair<P, P>>
            ways{
                    {P::Idle, P::Gate},       {P::Done, P::Gate}, // start()
                    {P::Idle, P::Walk},       {P::Gate, P::Walk},     {P::Done, P::Walk},
                    {P::Walk, P::Run},        {P::Run, P::Draining}, // failed while proofs run
                    {P::Idle, P::Done},       {P::Gate, P::Done},     {P::Walk, P::Done},
                    {P::Run, P::Done},        {P::Draining, P::Done}, {P::Run, P::Paused},
                    {P::Paused, P::Run}, // pause() and resume()
                    {P::Paused, P::Draining}, {P::Paused, P::Done},
            };
    const QMetaEnum names = QMetaEnum::fromType<P>();
    for (const P from : all) {
        for (const P to : all) {
            // Staying in a phase is allowed for all of them. Naming rows from the enum gives, for
            // example, "Idle to Run", which is expected to be refused since no walk came before
            // it.
            QTest::addRow("%s to %s", names.valueToKey(int(from)), names.valueToKey(int(to)))
                    << from << to << (from == to || ways.contains({from, to}));
        }
    }
}

void TestUpdateSession::phaseWays()
{
    QFETCH(UpdateSession::Phase, from);
    QFETCH(UpdateSession::Phase, to);
    QFETCH(bool, allowed);
    QCOMPARE(UpdateSession::allows(from, to), allowed);
}

void TestUpdateSession::stageWays_data()
{
    using S = UpdateSession::Stage;
    QTest::addColumn<S>("from");
    QTest::addColumn<S>("to");
    QTest::addColumn<bool>("allowed");

    const QList<S> all{S::Queued, S::Fetching, S::Proving, S::Installing, S::Done};
    // 9 ways, which with the 5 from a stage to itself allow 14 of the 25 rows. Done leads nowhere,
    // and nothing goes back to Proving from a later stage.
    const QList<QPair<S, S>> ways{
            {S::Queued, S::Fetching}, {S::Fetching, S::Proving},    {S::Proving, S::Installing},
            {S::Installing, S::Done}, {S::Installing, S::Fetching}, // a corrupt copy
            {S::Fetching, S::Queued}, {S::Installing, S::Queued}, // the update failed
            {S::Proving, S::Queued},  {S::Proving, S::Done}, // a proof outlived it
    };
    const QMetaEnum names = QMetaEnum::fromType<S>();
    for (const S from : all) {
        for (const S to : all) {
            QTest::addRow("%s to %s", names.valueToKey(int(from)), names.valueToKey(int(to)))
                    << from << to << (from == to || ways.contains({from, to}));
        }
    }
}

void TestUpdateSession::stageWays()
{
    QFETCH(UpdateSession::Stage, from);
    QFETCH(UpdateSession::Stage, to);
    QFETCH(bool, allowed);
    // The question goes to UpdateQueue, although the stages are declared in UpdateSession: the
    // queue is what keeps this rule.
    QCOMPARE(UpdateQueue::allows(from, to), allowed);
}

// The phase as the window sees it at each of the session's signals, for an update that
// launches and for one the gate refuses.
void TestUpdateSession::phasesOfAnUpdate()
{
    using P = UpdateSession::Phase;
    content->addFile(QStringLiteral("data"), QStringLiteral("c.bin"), "new");
    content->writeManifest(QStringLiteral("play.example:7777"));
    QList<P> seen;
    // Asks for the phase at the moment of the signal. The session changes its phase before it
    // emits, so a slot that reads phase() sees the new one.
    const auto note = [&] { seen << session->phase(); };
    connect(session.get(), &UpdateSession::walked, this, note);
    connect(session.get(), &UpdateSession::readyToLaunch, this, note);
    connect(session.get(), &UpdateSession::failed, this, note);

    QCOMPARE(session->phase(), P::Idle);
    QVERIFY(session->start(false));
    // start() is in Gate as soon as it returns, before the event loop has run and any reply could
    // have come.
    QCOMPARE(session->phase(), P::Gate);
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 2, 20000);
    // One entry for walked and one for readyToLaunch. A failed signal would have added a third.
    QCOMPARE(seen, (QList<P>{P::Run, P::Done}));

    // With the manifest gone the gate cannot pass. walked is not emitted then, so the list gets a
    // single entry, from failed.
    QVERIFY(QFile::remove(QDir(content->root()).filePath(QStringLiteral("manifest.json"))));
    seen.clear();
    QVERIFY(session->start(false));
    QCOMPARE(session->phase(), P::Gate);
    QTRY_COMPARE_WITH_TIMEOUT(seen.size(), 1, 20000);
    QCOMPARE(seen, QList<P>{P::Done});
    QVERIFY(!session->isRunning());
}

// The limits, the clock and the threads come from the session's creator: the manifest's cap
// of its policy, the query of its clock, and the walk waits for a worker of its pool.
void TestUpdateSession::setupOfTheCreator()
{
    content->addFile(QStringLiteral("data"), QStringLiteral("c.bin"), "new");
    content->writeManifest(QStringLiteral("play.example:7777"));
    const QDateTime now(QDate(2030, 1, 5), QTime(12, 0), Qt::UTC);
    QThreadPool pool;
    // One worker, so a single blocked task is enough to hold back everything the session hands to
    // the pool.
    pool.setMaxThreadCount(1);
    UpdateSession::Setup setup;
    setup.clock = [now] { return now; };
    setup.workers = &pool;
    setup.policy.maxManifestBytes = 1024;
    // Built directly and not by makeSession(), so that nothing but this setup is in play. Having
    // no game folder, it works in the current one.
    session = std::make_unique<UpdateSession>(manager.get(), setup);
    const QString manifestUrl
            = server->baseUrl().toString() + QStringLiteral("/content/manifest.json");
    session->setManifestSource(
            [manifestUrl] { return UpdateSession::ManifestSource{manifestUrl}; });
    // Keeps the URL up to and including its last slash: ".../content/manifest.json" gives
    // ".../content/".
    session->setFileBase(
            [manifestUrl] { return manifestUrl.left(manifestUrl.lastIndexOf('/') + 1); });
    QSignalSpy walked(session.get(), &UpdateSession::walked);
    QSignalSpy launch(session.get(), &UpdateSession::readyToLaunch);

    // The pool's one worker is busy: the walk waits for it.
    QSemaphore busy;
    // Tells the guard whether the worker has been let go. If a check fails before that, the guard
    // has to do it, because the pool's destructor waits for its tasks and would otherwise never
    // return.
    bool released = false;
    // Declared after the pool and the semaphore, so it runs before either is destroyed.
    const auto cleanUp = qScopeGuard([&] {
        if (!released)
            busy.release();
        session.reset(); // before its pool goes
    });
    pool.start([&busy] { busy.acquire(); });
    // Waits until the blocking task has really taken the worker. Started too early, the session
    // could get in ahead of it.
    QTRY_COMPARE_WITH_TIMEOUT(pool.activeThreadCount(), 1, 5000);
    QVERIFY(session->start(false));
    // Time for the manifest to arrive and for a walk to end if it ran anywhere but in this pool.
    // The phase below shows that the walk was reached and is waiting.
    QTest::qWait(500);
    QVERIFY(walked.isEmpty());
    QCOMPARE(session->phase(), UpdateSession::Phase::Walk);
    busy.release();
    released = true;
    QTRY_COMPARE_WITH_TIMEOUT(launch.size(), 1, 20000);
    QCOMPARE(readWholeFile(QStringLiteral("data/c.bin")), QByteArray("new"));
    // The last argument keeps the query in the logged line; the other cases leave it out and
    // compare bare paths. The fixed clock, noon UTC on 5 January 2030, gives t=1893844800.
    QCOMPARE(TestSupport::takeLoggedRequests(
                     QDir(work->path()).filePath(QStringLiteral("requests.log")), &requestLogOffset,
                     true)
                     .first(),
             QStringLiteral("GET /content/manifest.json.gz?t=%1").arg(now.toSecsSinceEpoch()));

    // A manifest past the policy's cap, however small the build's would find it.
    QByteArray padded
            = readWholeFile(QDir(content->root()).filePath(QStringLiteral("manifest.json")));
    // Spaces after the JSON leave it valid, so the size is all that can be wrong. With 1024 of
    // them added, the whole is past the cap of 1024 whatever the manifest's own length.
    padded.append(QByteArray(1024, ' '));
    const Outcome outcome = runUpdate(false, padded);
    QCOMPARE(outcome.end, QStringLiteral("failed"));
    QCOMPARE(outcome.failure, Problem::Kind::UnreadableManifest);
    QVERIFY2(outcome.message.contains(QLatin1String("the manifest is larger than 1 KiB")),
             qPrintable(outcome.message));
}

// A session of a game folder its creator names reads and writes there alone, whatever the
// current folder is: an update with a file moved aside, Verify Files, and the backups' removal
// leave the current folder as empty as they found it.
void TestUpdateSession::gameFolderOfTheCreator()
{
    const QByteArray deep = randomBytes(300 * 1024, 9);
    content->addFile(QString(), QStringLiteral("z.exe"), "root file", 1700000001);
    content->addFile(QStringLiteral("data"), QStringLiteral("c.bin"), "new bytes", 1700000002);
    content->addFile(QStringLiteral("data/deep"), QStringLiteral("d.bin"), deep, 1700000003);
    content->writeManifest(QStringLiteral("play.example:7777"));
    const QDir game(gameDir);
    QVERIFY(writeWholeFile(game.filePath(QStringLiteral("data/c.bin")), "old bytes"));
    // Held by its full path, because the current folder is about to change and a relative name
    // would then mean another file.
    fileOps.holdFile(game.filePath(QStringLiteral("data/c.bin")));
    // A partial copy of a file this update no longer fetches, and its journal entry: both go.
    const QString journal = game.filePath(QString::fromLatin1(ContentNames::journalFile));
    // The name is the stem of the journal entry below with the suffix of a packed copy, so the two
    // belong together. gone.bin is not in the manifest, so nothing will ever resume it.
    QVERIFY(writeWholeFile(game.filePath(QStringLiteral("launcher-staging/0000abcd.qtzip")),
                           "cut"));
    const QString url = server->baseUrl().toString() + QStringLiteral("/content/gone.bin.qtzip");
    const QJsonObject entry{{"path", "./gone.bin"},
                            {"url", url},
                            {"validator", "\"v\""},
                            {"hash", QString(32, QLatin1Char('0'))},
                            {"stem", "0000abcd"}};
    QVERIFY(writeWholeFile(journal,
                           QJsonDocument(QJsonObject{{"files", QJsonArray{entry}}}).toJson()));

    TestSupport::ScratchFolder elsewhere;
    QVERIFY(elsewhere.isValid());
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    // Read back and not taken from elsewhere.path(), since the system may give the same folder in
    // another form, with its links resolved. The later checks compare like with like.
    const QString current = QDir::currentPath();
    // QDir::System is included for dangling links and special files, which a plain listing on Unix
    // leaves out.
    const auto entriesHere = [&elsewhere] {
        return QDir(elsewhere.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };
    // init() made its session while the game folder was the current one. This one is built after
    // the change, so a path taken from the current folder at construction would show up as well.
    makeSession(gameDir);

    Outcome outcome = TestSupport::runUpdate(*session);
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(game.filePath(QStringLiteral("z.exe"))), QByteArray("root file"));
    QCOMPARE(readWholeFile(game.filePath(QStringLiteral("data/c.bin"))), QByteArray("new bytes"));
    QCOMPARE(readWholeFile(game.filePath(QStringLiteral("data/deep/d.bin"))), deep);
    QCOMPARE(QDir(game.filePath(QStringLiteral("oldVer/data"))).entryList(QDir::Files).size(), 1);
    // Called with the folder named, as the whole case avoids relative paths after the change of
    // folder.
    QCOMPARE(TestSupport::downloadTemporaries(gameDir), QStringList());
    QVERIFY(!QFileInfo::exists(journal));
    QCOMPARE(QDir::currentPath(), current);
    QCOMPARE(entriesHere(), QStringList());

    QSignalSpy walked(session.get(), &UpdateSession::walked);
    outcome = TestSupport::runUpdate(*session, true);
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    // Verify Files walked once and reported 0, so it found the installed files as the manifest
    // gives them.
    QCOMPARE(walked.size(), 1);
    QCOMPARE(walked.first().at(0).toInt(), 0);

    // The backup of c.bin goes when the folder is given by its full path. The two checks at the
    // end show that this removal did not touch the current folder either.
    QVERIFY(!UpdateSession::removeBackupFolder(gameDir));
    QVERIFY(!QFileInfo::exists(game.filePath(QStringLiteral("oldVer"))));
    QCOMPARE(QDir::currentPath(), current);
    QCOMPARE(entriesHere(), QStringList());
}

// Runs the cases under a QCoreApplication, which provides the event loop that the network and the
// waits need without a display. The moc file is included below because the class with Q_OBJECT is
// declared in this source file.
QTEST_GUILESS_MAIN(TestUpdateSession)
#include "tst_updatesession.moc"
