// The launcher replacing itself, as a real process: a launcher2-testrig build (the launcher
// with the test endpoints and a few hooks to drive it headless, tests/selfupdaterig) runs
// from a temporary game folder, is served a newer build of itself by the dev server through
// the tunnelling proxy, and must fetch only itself, leave the folder as the self-update
// promises, quit, and come back as the new build.

#include "contenttree.h"
#include "devserver.h"
#include "testhelpers.h"
#include "tunnelproxy.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

using TestSupport::randomBytes;
using TestSupport::readWholeFile;
using TestSupport::setModificationTime;
using TestSupport::waitUntil;
using TestSupport::writeWholeFile;

namespace {

const QString launcherName = QStringLiteral("Launcher2.exe");
const QString updatedText = QStringLiteral(
        "The Quillmoor launcher has been updated. If the launcher does not automatically "
        "restart, please manually restart it.");
// Generous: the sanitized build starts slowly and its executable is large.
const int processTimeoutMs = 90000;

qint64 modificationTime(const QString &path)
{
    return QFileInfo(path).lastModified().toSecsSinceEpoch();
}

// "R", "S", "Z", ... from /proc/PID/stat; empty when there is no such process.
QByteArray processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return {};
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1);
}

bool isAlive(qint64 pid)
{
    const QByteArray state = processState(pid);
    return !state.isEmpty() && state != "Z" && state != "X";
}

QString firstArgument(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray cmdline = file.readAll();
    return QString::fromLocal8Bit(cmdline.left(cmdline.indexOf('\0')));
}

} // namespace

class TestSelfUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void replacesItselfAndRestarts_data();
    void replacesItselfAndRestarts();
    void renamedLauncherUpdatesLikeAGameFile();
    void failedUpdateKeepsTheLauncher_data();
    void failedUpdateKeepsTheLauncher();

private:
    // Starts the rig at path from outside the game folder, logging in as the sample player.
    QProcess *startRig(const QString &path, bool exeInUse);
    QList<QJsonObject> events(const QString &kind) const;
    QStringList takeRequests();
    QStringList takeRequestsFilesSorted();
    QList<qint64> launchersInGameFolder() const;
    void stopDetached(qint64 pid);

    std::unique_ptr<QTemporaryDir> work;
    QString gameDir;
    QString startedLog;
    std::unique_ptr<ContentTree> content;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<TunnelProxy> proxy;
    std::vector<std::unique_ptr<QProcess>> rigs;
    QStringList rigOutputs;
    qint64 requestLogOffset = 0;
};

void TestSelfUpdate::initTestCase()
{
    QVERIFY2(QFileInfo(QStringLiteral(LAUNCHER_TESTRIG_PATH)).isExecutable(),
             "launcher2-testrig was not built");
}

void TestSelfUpdate::init()
{
    gameDir.clear();
    startedLog.clear();
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    QDir root(work->path());
    QVERIFY(root.mkpath(QStringLiteral("game")));
    // Canonical, as the launcher reports its own path.
    gameDir = QFileInfo(root.filePath(QStringLiteral("game"))).canonicalFilePath();
    startedLog = root.filePath(QStringLiteral("started.log"));
    content = std::make_unique<ContentTree>(root.filePath(QStringLiteral("content")));
    requestLogOffset = 0;

    server = std::make_unique<DevServer>(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    QVERIFY2(server->start({QStringLiteral("--content"), content->root(),
                            QStringLiteral("--request-log"),
                            root.filePath(QStringLiteral("requests.log"))}),
             qPrintable(server->errorString()));
    proxy = std::make_unique<TunnelProxy>();
    QVERIFY(proxy->port() != 0);
    proxy->map(QStringLiteral("accounts.launcher.test"), 80, server->port());
    proxy->map(QStringLiteral("content.launcher.test"), 80, server->port());
}

void TestSelfUpdate::cleanup()
{
    // The launchers this test started come first, so none of them starts another meanwhile.
    for (auto &rig : rigs) {
        if (rig->state() != QProcess::NotRunning) {
            rig->kill();
            rig->waitForFinished(10000);
        }
    }
    rigs.clear();
    // Restarted launchers are nobody's children here. One may still be on its way out of a
    // launcher killed above, so look until the game folder has run nothing for a moment.
    if (!gameDir.isEmpty()) {
        int quietRounds = 0;
        for (int round = 0; round < 40 && quietRounds < 3; ++round) {
            const QList<qint64> running = launchersInGameFolder();
            quietRounds = running.isEmpty() ? quietRounds + 1 : 0;
            for (qint64 pid : running)
                stopDetached(pid);
            QTest::qWait(100);
        }
    }
    if (QTest::currentTestFailed()) {
        for (const QString &output : rigOutputs)
            qInfo("%s:\n%s", qPrintable(output), readWholeFile(output).constData());
    }
    rigOutputs.clear();
    proxy.reset();
    server.reset();
    content.reset();
    work.reset();
}

QProcess *TestSelfUpdate::startRig(const QString &path, bool exeInUse)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("LAUNCHER_TEST_PROXY_PORT"), QString::number(proxy->port()));
    environment.insert(QStringLiteral("LAUNCHER_TEST_LOGIN"), QStringLiteral("player:quill"));
    environment.insert(QStringLiteral("LAUNCHER_TEST_STARTED_LOG"), startedLog);
    if (exeInUse)
        environment.insert(QStringLiteral("LAUNCHER_TEST_EXE_IN_USE"), QStringLiteral("1"));
    else
        environment.remove(QStringLiteral("LAUNCHER_TEST_EXE_IN_USE"));

    // A file, not a pipe: the restarted launcher inherits it and outlives this QProcess.
    const QString output
            = QDir(work->path()).filePath(QStringLiteral("rig-%1.out").arg(rigs.size() + 1));
    rigOutputs << output;
    auto rig = std::make_unique<QProcess>();
    rig->setProcessEnvironment(environment);
    rig->setWorkingDirectory(work->path());
    rig->setProcessChannelMode(QProcess::MergedChannels);
    rig->setStandardOutputFile(output);
    rig->start(path, QStringList());
    rigs.push_back(std::move(rig));
    return rigs.back().get();
}

QList<QJsonObject> TestSelfUpdate::events(const QString &kind) const
{
    return TestSupport::rigEvents(startedLog, kind);
}

QStringList TestSelfUpdate::takeRequests()
{
    return TestSupport::takeLoggedRequests(
            QDir(work->path()).filePath(QStringLiteral("requests.log")), &requestLogOffset);
}

// The login and the manifest come first; the files after them are fetched at once, so the log
// may hold them in any order: they come back sorted.
QStringList TestSelfUpdate::takeRequestsFilesSorted()
{
    QStringList requests = takeRequests();
    std::sort(requests.begin() + qMin(3, requests.size()), requests.end());
    return requests;
}

// Processes started from this test's own (uniquely named) game folder.
QList<qint64> TestSelfUpdate::launchersInGameFolder() const
{
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (isPid && isAlive(pid) && firstArgument(pid).startsWith(gameDir + QLatin1Char('/')))
            found << pid;
    }
    return found;
}

void TestSelfUpdate::stopDetached(qint64 pid)
{
    if (pid <= 0 || !isAlive(pid))
        return;
    // Only a launcher of this test's folder: the id could have been reused meanwhile.
    if (!firstArgument(pid).startsWith(gameDir + QLatin1Char('/')))
        return;
    ::kill(pid_t(pid), SIGKILL);
    if (!waitUntil([pid] { return !isAlive(pid); }, 10000))
        qWarning("launcher %lld did not end after SIGKILL", pid);
}

void TestSelfUpdate::replacesItselfAndRestarts_data()
{
    QTest::addColumn<bool>("exeInUse");
    // Windows refuses to delete a running executable but lets it be renamed: the launcher
    // must move itself aside into oldVer. The rig recreates that rule for its own file.
    QTest::newRow("running executable cannot be replaced") << true;
    // Linux deletes it without complaint; the old build is then simply replaced.
    QTest::newRow("running executable can be deleted") << false;
}

void TestSelfUpdate::replacesItselfAndRestarts()
{
    QFETCH(bool, exeInUse);

    const QByteArray oldBuild = readWholeFile(QStringLiteral(LAUNCHER_TESTRIG_PATH));
    QVERIFY(!oldBuild.isEmpty());
    // Still a runnable program: the loader ignores bytes past the end of the image.
    const QByteArray newBuild = oldBuild + QByteArray("\0newer build\0", 13) + randomBytes(5000, 1);
    const qint64 newVersion = 1700000500;
    const QString exe = QDir(gameDir).filePath(launcherName);
    QVERIFY(writeWholeFile(exe, oldBuild));
    QVERIFY(QFile::setPermissions(exe, QFile::permissions(QStringLiteral(LAUNCHER_TESTRIG_PATH))));
    QVERIFY(setModificationTime(exe, 1600000000));
    // Left by an earlier update; must give way to a copy of the new build.
    QVERIFY(writeWholeFile(exe + QStringLiteral(".old"), "stale copy of an older launcher"));
    // One game file out of date, one missing.
    QVERIFY(writeWholeFile(QDir(gameDir).filePath(QStringLiteral("game.dat")), "game data v1"));

    const QByteArray levelData = randomBytes(100000, 2);
    content->addFile(QString(), QStringLiteral("game.dat"), "game data v2", 1700000100);
    content->addFile(QString(), launcherName, newBuild, newVersion);
    content->addFile(QString(), QStringLiteral("Launcher2.exe_"), "never fetched");
    content->addFile(QStringLiteral("data"), QStringLiteral("level.bin"), levelData, 1700000200);
    content->writeManifest();

    const QString dayBefore = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd"));
    QProcess *first = startRig(exe, exeInUse);
    QVERIFY2(first->waitForStarted(), qPrintable(first->errorString()));
    const qint64 firstPid = first->processId();
    QVERIFY2(waitUntil([this] { return events(QStringLiteral("started")).size() >= 2; },
                       processTimeoutMs),
             "the launcher did not restart after its update");
    QVERIFY2(
            waitUntil([first] { return first->state() == QProcess::NotRunning; }, processTimeoutMs),
            "the old launcher did not quit");
    QCOMPARE(first->exitStatus(), QProcess::NormalExit);
    QCOMPARE(first->exitCode(), 0);
    const QString dayAfter = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd"));

    // Only the launcher was fetched, game files wait for the restarted one.
    QCOMPARE(takeRequests(),
             QStringList({"POST /login", "GET /content/manifest.json.gz",
                          "GET /content/manifest.json", "GET /content/Launcher2.exe.qtzip"}));

    // Started, told the player, and only then the new build came up: by its full path,
    // without arguments, in the launcher's folder (this test started the first elsewhere).
    const QList<QJsonObject> all = events(QString());
    QCOMPARE(all.size(), 3);
    const QJsonObject &oldStart = all.at(0);
    const QJsonObject &box = all.at(1);
    const QJsonObject &newStart = all.at(2);
    QCOMPARE(oldStart.value(QStringLiteral("event")).toString(), QStringLiteral("started"));
    QCOMPARE(oldStart.value(QStringLiteral("pid")).toVariant().toLongLong(), firstPid);
    QCOMPARE(oldStart.value(QStringLiteral("imageSize")).toVariant().toLongLong(),
             qint64(oldBuild.size()));
    QCOMPARE(box.value(QStringLiteral("event")).toString(), QStringLiteral("messagebox"));
    QCOMPARE(box.value(QStringLiteral("pid")).toVariant().toLongLong(), firstPid);
    QCOMPARE(box.value(QStringLiteral("title")).toString(), QStringLiteral("Quillmoor"));
    QCOMPARE(box.value(QStringLiteral("text")).toString(), updatedText);
    QCOMPARE(box.value(QStringLiteral("icon")).toInt(), int(QMessageBox::Information));
    QCOMPARE(newStart.value(QStringLiteral("event")).toString(), QStringLiteral("started"));
    const qint64 newPid = newStart.value(QStringLiteral("pid")).toVariant().toLongLong();
    QVERIFY(newPid != firstPid);
    QCOMPARE(newStart.value(QStringLiteral("argv0")).toString(), exe);
    QCOMPARE(newStart.value(QStringLiteral("program")).toString(), exe);
    QCOMPARE(newStart.value(QStringLiteral("arguments")).toArray(), QJsonArray());
    QCOMPARE(newStart.value(QStringLiteral("startDir")).toString(), gameDir);
    QVERIFY2(newStart.value(QStringLiteral("imageSize")).toVariant().toLongLong()
                     == newBuild.size(),
             "the restarted launcher is not the new build");
    QVERIFY2(isAlive(newPid), "the restarted launcher is not running");

    // The new build in place, stamped, executable; its ".old" copy fresh.
    QVERIFY2(readWholeFile(exe) == newBuild, "the executable does not hold the new build");
    QCOMPARE(modificationTime(exe), newVersion);
    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(exe).constData(), &status), 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0755));
    QVERIFY2(readWholeFile(exe + QStringLiteral(".old")) == newBuild,
             "the .old file is not a copy of the new build");
    QVERIFY(!QFile::exists(exe + QStringLiteral(".qtzip")));
    QVERIFY(!QFile::exists(QDir(gameDir).filePath(QStringLiteral("Launcher2.exe_"))));
    QCOMPARE(readWholeFile(QDir(gameDir).filePath(QStringLiteral("game.dat"))),
             QByteArray("game data v1"));
    QVERIFY(!QFile::exists(QDir(gameDir).filePath(QStringLiteral("data/level.bin"))));

    const QDir oldVer(QDir(gameDir).filePath(QStringLiteral("oldVer")));
    if (exeInUse) {
        // oldVer/./Launcher2.exe_ and the time stamp: the old build, moved while running.
        const QStringList backups = oldVer.entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QCOMPARE(backups.size(), 1);
        const QRegularExpression name(
                QStringLiteral("^Launcher2\\.exe_(%1|%2)\\d{6}\\d{2,6}$").arg(dayBefore, dayAfter));
        QVERIFY2(name.match(backups.first()).hasMatch(), qPrintable(backups.first()));
        QVERIFY2(readWholeFile(oldVer.filePath(backups.first())) == oldBuild,
                 "the moved-aside file is not the old build");
    } else {
        QVERIFY2(!oldVer.exists(), "a deletable executable was moved aside anyway");
    }

    // The player closes the restarted launcher, starts it again and logs in: oldVer goes at
    // the login, the game files come now, and the game start removes the ".old" copy.
    stopDetached(newPid);
    QVERIFY(!isAlive(newPid));
    QProcess *again = startRig(exe, exeInUse);
    QVERIFY2(again->waitForStarted(), qPrintable(again->errorString()));
    const QString levelPath = QDir(gameDir).filePath(QStringLiteral("data/level.bin"));
    // The game start opens its log once the files are done and the ".old" copy is gone.
    QVERIFY2(
            waitUntil(
                    [this] {
                        return !QDir(gameDir).entryList({QStringLiteral("QMRLog-*.log")}).isEmpty();
                    },
                    processTimeoutMs),
            "the launcher did not go on to the game at the next login");
    QVERIFY2(readWholeFile(levelPath) == levelData, "the missing game file was not fetched");
    QVERIFY(!QFile::exists(exe + QStringLiteral(".old")));
    QCOMPARE(takeRequestsFilesSorted(),
             QStringList({"POST /login", "GET /content/manifest.json.gz",
                          "GET /content/manifest.json", "GET /content/data/level.bin.qtzip",
                          "GET /content/game.dat.qtzip"}));
    QCOMPARE(readWholeFile(QDir(gameDir).filePath(QStringLiteral("game.dat"))),
             QByteArray("game data v2"));
    QCOMPARE(QDir(gameDir).entryList({QStringLiteral("QMRLog-*.log")}, QDir::Files).size(), 1);
    QCOMPARE(QDir(gameDir)
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)
                     .filter(QRegularExpression(QStringLiteral("^(?!QMRLog-|LauncherLog-)"))),
             QStringList({launcherName, QStringLiteral("data"), QStringLiteral("game.dat")}));
    QVERIFY2(readWholeFile(exe) == newBuild, "the up-to-date launcher was fetched again");
    QCOMPARE(events(QStringLiteral("messagebox")).size(), 1);
    QVERIFY2(again->state() == QProcess::Running, "the launcher quit without an update");
}

void TestSelfUpdate::renamedLauncherUpdatesLikeAGameFile()
{
    // The player renamed the executable: the manifest's launcher entry is just another file,
    // fetched along with the game files, and nothing restarts.
    const QString exe = QDir(gameDir).filePath(QStringLiteral("MyLauncher"));
    QVERIFY(QFile::copy(QStringLiteral(LAUNCHER_TESTRIG_PATH), exe));
    content->addFile(QString(), launcherName, "a launcher build", 1700000300);
    content->addFile(QString(), QStringLiteral("game.dat"), "game data", 1700000100);
    content->writeManifest();

    QProcess *rig = startRig(exe, true);
    QVERIFY2(rig->waitForStarted(), qPrintable(rig->errorString()));
    // The game start opens its log: the update is over and took the way to the game.
    QVERIFY2(
            waitUntil(
                    [this] {
                        return !QDir(gameDir).entryList({QStringLiteral("QMRLog-*.log")}).isEmpty();
                    },
                    processTimeoutMs),
            "the launcher did not go on to the game");
    QCOMPARE(takeRequestsFilesSorted(),
             QStringList({"POST /login", "GET /content/manifest.json.gz",
                          "GET /content/manifest.json", "GET /content/Launcher2.exe.qtzip",
                          "GET /content/game.dat.qtzip"}));
    QCOMPARE(readWholeFile(QDir(gameDir).filePath(QStringLiteral("game.dat"))),
             QByteArray("game data"));
    QCOMPARE(readWholeFile(QDir(gameDir).filePath(launcherName)), QByteArray("a launcher build"));
    QCOMPARE(modificationTime(QDir(gameDir).filePath(launcherName)), qint64(1700000300));
    QVERIFY(!QFile::exists(exe + QStringLiteral(".old")));
    QVERIFY(!QDir(QDir(gameDir).filePath(QStringLiteral("oldVer"))).exists());
    QVERIFY2(readWholeFile(exe) == readWholeFile(QStringLiteral(LAUNCHER_TESTRIG_PATH)),
             "the renamed launcher was changed");
    QCOMPARE(events(QStringLiteral("messagebox")).size(), 0);
    QCOMPARE(events(QStringLiteral("started")).size(), 1);
    QVERIFY2(rig->state() == QProcess::Running, "the launcher quit without an update");
}

void TestSelfUpdate::failedUpdateKeepsTheLauncher_data()
{
    QTest::addColumn<bool>("exeInUse");
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("requests");

    QTest::newRow("five bad copies, executable in use") << true << "bad digest" << 5;
    QTest::newRow("five bad copies") << false << "bad digest" << 5;
    QTest::newRow("network failure at the third copy, in use") << true << "404 plain" << 3;
}

void TestSelfUpdate::failedUpdateKeepsTheLauncher()
{
    QFETCH(bool, exeInUse);
    QFETCH(QString, how);
    QFETCH(int, requests);

    const QByteArray oldBuild = readWholeFile(QStringLiteral(LAUNCHER_TESTRIG_PATH));
    const QString exe = QDir(gameDir).filePath(launcherName);
    QVERIFY(writeWholeFile(exe, oldBuild));
    QVERIFY(QFile::setPermissions(exe,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                          | QFile::ReadGroup | QFile::ExeGroup));
    QVERIFY(setModificationTime(exe, 1600000000));
    struct stat before;
    QCOMPARE(::stat(QFile::encodeName(exe).constData(), &before), 0);

    QVariantMap extra;
    if (how == QLatin1String("bad digest"))
        extra.insert(QStringLiteral("hash"), QStringLiteral("0123456789abcdef0123456789abcdef"));
    content->addFile(QString(), launcherName, randomBytes(44, 3), 1700000500, extra);
    if (how == QLatin1String("404 plain")) {
        content->damageCompressed(launcherName);
        QVERIFY(QFile::remove(QDir(content->root()).filePath(launcherName)));
    }
    content->writeManifest();

    QProcess *rig = startRig(exe, exeInUse);
    QVERIFY2(rig->waitForStarted(), qPrintable(rig->errorString()));
    // The login, the manifest's gzip copy (this tree has none) and the manifest, then the copies.
    const int ahead = 3;
    QStringList logged;
    const auto leftovers = [this] { return TestSupport::downloadTemporaries(gameDir); };
    QVERIFY2(waitUntil(
                     [&] {
                         logged += takeRequests();
                         return logged.size() >= requests + ahead && leftovers().isEmpty();
                     },
                     processTimeoutMs),
             qPrintable(logged.join(QLatin1Char(','))));
    QTest::qWait(500); // whatever the launcher still does after its last request
    QCOMPARE(logged.size(), requests + ahead);

    QVERIFY2(readWholeFile(exe) == oldBuild, "the launcher's executable changed");
    struct stat after;
    QCOMPARE(::stat(QFile::encodeName(exe).constData(), &after), 0);
    QCOMPARE(after.st_mode & 07777, before.st_mode & 07777);
    QCOMPARE(modificationTime(exe), qint64(1600000000));
    QCOMPARE(leftovers(), QStringList());
    QVERIFY(!QFileInfo::exists(exe + QStringLiteral(".old")));
    QCOMPARE(events(QStringLiteral("messagebox")).size(), 0);
    QVERIFY2(rig->state() == QProcess::Running, "the launcher quit after a failed update");
    QCOMPARE(events(QStringLiteral("started")).size(), 1);
}

QTEST_MAIN(TestSelfUpdate)
#include "tst_selfupdate.moc"
