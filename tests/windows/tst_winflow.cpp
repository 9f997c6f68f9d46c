// The Windows build's whole chain under Wine, against the Linux dev server that
// tests/windows/with-devserver runs beside it: login, a signed manifest with entries for
// this platform (fetched from windows64/) and for another (skipped), the files proven and
// put in place with the system's own rules, and the game started from the launcher's folder
// with the
// token, the game server and a PATH of the system's folders only; and the self-update of a
// running launcher, which Windows lets be moved but neither deleted nor replaced.

#include "contenttree.h"
#include "mainwindowprobe.h"
#include "manifestsignature.h"
#include "testhelpers.h"
#include "tunnelproxy.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <vector>

#include <windows.h>

using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

namespace {

const QString launchStatus = QStringLiteral("Entering the Quillverse...");
const QString gameServer = QStringLiteral("play.example:7777");

QByteArray fixtureKeyFile()
{
    return readWholeFile(QStringLiteral(SIGNING_FIXTURES) + QStringLiteral("/key-a.key"));
}

} // namespace

class TestWinFlow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void chain();
    void tamperedManifestIsRefused();
    void heldFileIsReported();
    void selfUpdateMovesTheRunningLauncherAside();
    void patchReplacesTheOldFile();

private:
    QProcess *startRig(const QString &exe);
    QList<QJsonObject> events(const QString &kind) const;
    QString startedLog;
    std::vector<std::unique_ptr<QProcess>> rigs;

    // Signs the served manifest with fixture key A, as a release would be.
    void signManifest(quint64 sequence);
    void serveRelease(const QByteArray &data, bool withIndex = false);

    QString contentDir;
    QString requestLog;
    qint64 requestLogOffset = 0;
    std::unique_ptr<TestSupport::ScratchFolder> work;
    QString gameDir;
    std::unique_ptr<TunnelProxy> proxy;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
};

void TestWinFlow::initTestCase()
{
    const quint16 port = quint16(qEnvironmentVariableIntValue("LAUNCHER_TEST_DEVSERVER_PORT"));
    contentDir = qEnvironmentVariable("LAUNCHER_TEST_CONTENT");
    requestLog = qEnvironmentVariable("LAUNCHER_TEST_REQUEST_LOG");
    QVERIFY2(port != 0 && QFileInfo(contentDir).isDir(),
             "run through tests/windows/with-devserver, which starts the dev server");
    proxy = std::make_unique<TunnelProxy>();
    proxy->map(QStringLiteral("accounts.launcher.test"), 80, port);
    proxy->map(QStringLiteral("content.launcher.test"), 80, port);
    proxy->install();
}

void TestWinFlow::init()
{
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    gameDir = QDir(work->path()).filePath(QStringLiteral("game"));
    QVERIFY(QDir().mkpath(gameDir));
    // The served folder belongs to the server's run; each test fills it anew.
    QDir content(contentDir);
    for (const QString &name : content.entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        QFileInfo entry(content.filePath(name));
        QVERIFY(entry.isDir() ? QDir(entry.filePath()).removeRecursively()
                              : QFile::remove(entry.filePath()));
    }
    // The window updates the folder it is given (and makes it current), as main() gives it the
    // launcher's own.
    window = std::make_unique<MainWindow>(nullptr, nullptr, gameDir);
    probe = std::make_unique<MainWindowProbe>(*window);
    QVERIFY(QDir::setCurrent(gameDir));
    requestLogOffset = QFileInfo(requestLog).size();
    qputenv("QUILLMOOR_RUN_MS", "60000"); // the game stays until the window goes
}

void TestWinFlow::cleanup()
{
    // Launchers this test started, the restarted ones too (they are nobody's children).
    for (const QJsonObject &start : events(QStringLiteral("started"))) {
        const DWORD pid = DWORD(start.value(QStringLiteral("pid")).toVariant().toLongLong());
        if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 10000);
            CloseHandle(process);
        }
    }
    if (QTest::currentTestFailed() && !startedLog.isEmpty()) {
        qInfo("started log:\n%s", readWholeFile(startedLog).constData());
        for (size_t i = 1; i <= rigs.size(); ++i) {
            const QString output = QDir(work->path()).filePath(QStringLiteral("rig-%1.out").arg(i));
            qInfo("%s:\n%s", qPrintable(output), readWholeFile(output).constData());
        }
    }
    rigs.clear();
    startedLog.clear();
    probe.reset();
    window.reset(); // ends a game still running
    QDir::setCurrent(QDir::tempPath());
    work.reset();
}

void TestWinFlow::signManifest(quint64 sequence)
{
    Problem error;
    const auto key = SigningKey::load(fixtureKeyFile(), {}, &error);
    QVERIFY2(key, qPrintable(error.text));
    const QString manifest = QDir(contentDir).filePath(QStringLiteral("manifest.json"));
    const QByteArray signature
            = key->signFile(readWholeFile(manifest),
                            "seq:" + QByteArray::number(sequence) + "\tchannel:live", "test");
    QVERIFY(writeWholeFile(manifest + QLatin1String(ManifestSignature::signatureFileSuffix),
                           signature));
}

// withIndex: data/c.bin has a block index, for a patch.
void TestWinFlow::serveRelease(const QByteArray &data, bool withIndex)
{
    ContentTree content(contentDir);
    const QByteArray game = readWholeFile(QStringLiteral(QUILLMOOR_PATH));
    QVERIFY(!game.isEmpty());
    content.addFile(QString(), QStringLiteral("quillmoor.exe"), game, 1700000000,
                    {{QStringLiteral("platform"), QStringLiteral("windows64")}});
    content.addFile(QString(), QStringLiteral("legacy.dll"), "for another system", 1700000000,
                    {{QStringLiteral("platform"), QStringLiteral("windows")}});
    content.addFile(QStringLiteral("data"), QStringLiteral("c.bin"), data, 1700000000,
                    withIndex ? content.addBlockIndex(QStringLiteral("data/c.bin"), data)
                              : QVariantMap());
    content.writeManifest(gameServer);
    signManifest(1);
}

void TestWinFlow::chain()
{
    serveRelease("game data");
    const QString dump = QDir(work->path()).filePath(QStringLiteral("env.txt"));
    qputenv("QUILLMOOR_DUMP_ENV_FILE", QFile::encodeName(QDir::toNativeSeparators(dump)));

    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), launchStatus, 60000);

    QCOMPARE(readWholeFile(QStringLiteral("data/c.bin")), QByteArray("game data"));
    QCOMPARE(readWholeFile(QStringLiteral("quillmoor.exe")),
             readWholeFile(QStringLiteral(QUILLMOOR_PATH)));
    QVERIFY(!QFileInfo::exists(QStringLiteral("legacy.dll")));
    QCOMPARE(readWholeFile(QStringLiteral("manifest-seq.txt")), QByteArray("1\n"));
    const QStringList requests = TestSupport::takeLoggedRequests(requestLog, &requestLogOffset);
    QVERIFY2(requests.contains(QStringLiteral("GET /content/windows64/quillmoor.exe.qtzip")),
             qPrintable(requests.join(QLatin1Char('\n'))));
    QVERIFY(requests.filter(QStringLiteral("legacy.dll")).isEmpty());

    // Started by its bare name from the launcher's folder, with the system's folders alone.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(dump).size() > 0, 30000);
    const QByteArray systemRoot = qgetenv("SystemRoot");
    QVERIFY(!systemRoot.isEmpty());
    const QByteArray cookie = "player:" + probe->token().toUtf8();
    QCOMPARE(readWholeFile(dump),
             "VXR_PLAYCOOKIE=" + cookie + "\nVXR_GAMESERVER=" + gameServer.toUtf8()
                     + "\nQMR_PLAYCOOKIE=" + cookie + "\nQMR_GAMESERVER=" + gameServer.toUtf8()
                     + "\nPATH=" + systemRoot + "\\System32;" + systemRoot + '\n');
    // Named by its full path in the launcher's folder: the file a bare name finds first.
    QCOMPARE(QFileInfo(probe->gameProcess().program()).canonicalFilePath(),
             QFileInfo(QStringLiteral("quillmoor.exe")).canonicalFilePath());
    QCOMPARE(QDir(probe->gameProcess().workingDirectory()).canonicalPath(),
             QDir(gameDir).canonicalPath());
    // Its output is logged, the token masked.
    QTRY_VERIFY_WITH_TIMEOUT(readWholeFile(probe->logFileName()).contains("QMR_GAMESERVER="),
                             30000);
    QVERIFY(!readWholeFile(probe->logFileName()).contains(probe->token().toUtf8()));
}

void TestWinFlow::tamperedManifestIsRefused()
{
    // The signature check runs in this build too, on OpenSSL linked into the executable.
    serveRelease("game data");
    const QString manifest = QDir(contentDir).filePath(QStringLiteral("manifest.json"));
    QByteArray bytes = readWholeFile(manifest);
    bytes.replace("play.example", "evil.example");
    QVERIFY(writeWholeFile(manifest, bytes));

    QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("^Refused the update manifest: BadSignature")));
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 60000);
    QCOMPARE(probe->statusText(),
             QStringLiteral("Could not verify the update information. Try again later."));
    QVERIFY(!QFileInfo::exists(QStringLiteral("data/c.bin")));
    QCOMPARE(probe->gameProcess().state(), QProcess::NotRunning);
}

void TestWinFlow::heldFileIsReported()
{
    // Another program holds the old file without delete sharing: Windows lets it be neither
    // replaced nor moved, and the player is told which file it is.
    QVERIFY(writeWholeFile(QStringLiteral("data/c.bin"), "old data"));
    serveRelease("new data");
    QProcess holder;
    holder.start(
            QStringLiteral(LAUNCHER_FILEHOLDER_PATH),
            {QDir::toNativeSeparators(QFileInfo(QStringLiteral("data/c.bin")).absoluteFilePath())});
    QVERIFY2(holder.waitForReadyRead(30000), qPrintable(holder.errorString()));
    const auto release = qScopeGuard([&holder] {
        holder.closeWriteChannel();
        holder.waitForFinished(30000);
    });

    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 60000);
    QVERIFY2(probe->statusText().startsWith(QStringLiteral("Could not replace data/c.bin")),
             qPrintable(probe->statusText()));
    QCOMPARE(readWholeFile(QStringLiteral("data/c.bin")), QByteArray("old data"));
    QCOMPARE(probe->gameProcess().state(), QProcess::NotRunning);
}

QProcess *TestWinFlow::startRig(const QString &exe)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The build links the windows platform plugin alone; Wine needs no display for it.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.insert(QStringLiteral("LAUNCHER_TEST_PROXY_PORT"), QString::number(proxy->port()));
    environment.insert(QStringLiteral("LAUNCHER_TEST_LOGIN"), QStringLiteral("player:quill"));
    environment.insert(QStringLiteral("LAUNCHER_TEST_STARTED_LOG"), startedLog);
    auto rig = std::make_unique<QProcess>();
    rig->setProcessEnvironment(environment);
    rig->setWorkingDirectory(work->path());
    // A file, not a pipe: the restarted launcher inherits it and outlives this QProcess.
    rig->setProcessChannelMode(QProcess::MergedChannels);
    rig->setStandardOutputFile(
            QDir(work->path()).filePath(QStringLiteral("rig-%1.out").arg(rigs.size() + 1)));
    rig->start(exe, QStringList());
    rigs.push_back(std::move(rig));
    return rigs.back().get();
}

QList<QJsonObject> TestWinFlow::events(const QString &kind) const
{
    return TestSupport::rigEvents(startedLog, kind);
}

void TestWinFlow::selfUpdateMovesTheRunningLauncherAside()
{
    // A launcher build of the test endpoints runs from the game folder as Launcher2.exe and
    // is served a newer build of itself. Windows keeps the running file from being deleted
    // or replaced: it must be moved into oldVer, the new one put in its place and started.
    startedLog = QDir(work->path()).filePath(QStringLiteral("started.log"));
    const QByteArray oldBuild = readWholeFile(QStringLiteral(LAUNCHER_TESTRIG_PATH));
    QVERIFY(!oldBuild.isEmpty());
    // Still a runnable program: the loader ignores bytes past the end of the image.
    const QByteArray newBuild
            = oldBuild + QByteArray("\0newer build\0", 13) + TestSupport::randomBytes(5000, 1);
    const QString exe = QDir(gameDir).filePath(QStringLiteral("Launcher2.exe"));
    QVERIFY(writeWholeFile(exe, oldBuild));
    ContentTree content(contentDir);
    content.addFile(QString(), QStringLiteral("Launcher2.exe"), newBuild, 1700000500);
    content.addFile(QString(), QStringLiteral("game.dat"), "game data");
    content.writeManifest(gameServer);

    QProcess *first = startRig(exe);
    QVERIFY2(first->waitForStarted(30000), qPrintable(first->errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(events(QStringLiteral("started")).size() >= 2, 60000);
    QVERIFY(first->waitForFinished(30000));
    QCOMPARE(first->exitCode(), 0);

    const QList<QJsonObject> starts = events(QStringLiteral("started"));
    QCOMPARE(starts.size(), 2);
    QCOMPARE(QDir::fromNativeSeparators(starts.at(1).value(QStringLiteral("program")).toString())
                     .toLower(),
             QDir::fromNativeSeparators(exe).toLower());
    QCOMPARE(starts.at(1).value(QStringLiteral("imageSize")).toVariant().toLongLong(),
             qint64(newBuild.size()));
    QVERIFY2(readWholeFile(exe) == newBuild, "the executable does not hold the new build");
    const QDir oldVer(QDir(gameDir).filePath(QStringLiteral("oldVer")));
    const QStringList backups = oldVer.entryList(QDir::Files);
    QCOMPARE(backups.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^Launcher2\\.exe_\\d{14,}$"))
                     .match(backups.first())
                     .hasMatch(),
             qPrintable(backups.first()));
    QVERIFY2(readWholeFile(oldVer.filePath(backups.first())) == oldBuild,
             "the moved-aside file is not the old build");
    QVERIFY(!QFileInfo::exists(QDir(gameDir).filePath(QStringLiteral("game.dat"))));

    // The player closes the new launcher and logs in again: oldVer goes, the game comes.
    const DWORD newPid = DWORD(starts.at(1).value(QStringLiteral("pid")).toVariant().toLongLong());
    HANDLE second = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, newPid);
    QVERIFY(second);
    TerminateProcess(second, 0);
    WaitForSingleObject(second, 10000);
    CloseHandle(second);
    QProcess *again = startRig(exe);
    QVERIFY2(again->waitForStarted(30000), qPrintable(again->errorString()));
    const QString gameData = QDir(gameDir).filePath(QStringLiteral("game.dat"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(gameData), 120000);
    QCOMPARE(readWholeFile(gameData), QByteArray("game data"));
    QVERIFY(!oldVer.exists());
    QVERIFY2(readWholeFile(exe) == newBuild, "the up-to-date launcher was fetched again");
}

// A patch reads the old file while its parts arrive, then the proven file takes its place:
// Windows replaces no file still open, so every handle on the old one must be closed by then.
void TestWinFlow::patchReplacesTheOldFile()
{
    const QByteArray old = TestSupport::randomBytes(400000, 7);
    QByteArray current = old;
    current.replace(200000, 5000, TestSupport::randomBytes(5000, 8));
    serveRelease(current, true);
    QVERIFY(writeWholeFile(QDir(gameDir).filePath(QStringLiteral("data/c.bin")), old));

    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), launchStatus, 60000);
    QCOMPARE(readWholeFile(QStringLiteral("data/c.bin")), current);
    QCOMPARE(TestSupport::downloadTemporaries(gameDir), QStringList());
    const QStringList requests = TestSupport::takeLoggedRequests(requestLog, &requestLogOffset);
    // The index and the ranges of the plain copy; no whole copy.
    QVERIFY2(requests.contains(QStringLiteral("GET /content/data/c.bin.qtidx"))
                     && requests.contains(QStringLiteral("GET /content/data/c.bin"))
                     && !requests.contains(QStringLiteral("GET /content/data/c.bin.qtzip")),
             qPrintable(requests.join(QLatin1Char('\n'))));
}

QTEST_MAIN(TestWinFlow)
#include "tst_winflow.moc"
