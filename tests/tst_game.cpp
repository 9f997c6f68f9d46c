// The game's side of the chain: launch with its environment, the output log and its
// retention, the launcher hiding and returning, the crash prompt and the bug report.

#include "cannedhttpserver.h"
#include "devserver.h"
#include "launcherlog.h"
#include "mainwindowprobe.h"
#include "messagehandler.h"
#include "modaldriver.h"
#include "reportbug.h"
#include "testhelpers.h"
#include "tunnelproxy.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Also the sign that login and manifest are done: startWithCannedLogin polls for this text before
// it returns.
const QString launchStatus = QStringLiteral("Entering the Quillverse...");
// Shown when the game cannot be started, and also when it has already ended by the time the
// launch's timer fires.
const QString notStarted = QStringLiteral("Could not start the game.");
const QString crashQuestion = QStringLiteral(
        "It seems Quillmoor has suddenly closed. Would you like to submit a bug report?");

} // namespace

// QtTest calls init before and cleanup after each test function and each data row, so every case
// gets its own folder, servers and window. A typical case installs the game, sets the variables
// that steer it, queues answers for the modal boxes it expects, logs in, and then polls the status
// text, the driver or the log.
class TestGame : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void environment_data();
    void environment();
    void logHoldsEveryByteInOrder();
    void retentionKeepsFiveNewest();
    void hiddenWhileRunningAndBack();
    void exitWithinTwoSeconds();
    void launchesDoNotStackConnections();
    void missingGame();
    void crashPromptThreshold_data();
    void crashPromptThreshold();
    void bugReportReachesService();
    void failedBugReportCanBeRetried_data();
    void failedBugReportCanBeRetried();
    void launcherLogKeepsNoSecret();

private:
    // Login answered by the canned server with token; the manifest is empty, so the game
    // starts at once.
    void startWithCannedLogin(const QByteArray &token, const QByteArray &gameServer,
                              const QString &user = QStringLiteral("player"));
    void installGame();

    // Declared in the order init creates them: the probe refers to the window, and the proxy
    // points at the canned server's port. cleanup resets them in the opposite order.
    std::unique_ptr<TestSupport::ScratchFolder> work;
    QString gameDir;
    std::unique_ptr<CannedHttpServer> canned;
    std::unique_ptr<TunnelProxy> proxy;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
    QByteArray previousSystemRoot;
    // qgetenv gives an empty array both for an unset variable and for an empty one, so this flag
    // is what tells cleanup whether to restore the value or unset it.
    bool hadSystemRoot = false;
};

// Leaves the test with a shown window, the current folder set to gameDir and both launcher hosts
// answered by the canned server. The game itself is not there yet; tests that need it call
// installGame.
void TestGame::init()
{
    hadSystemRoot = qEnvironmentVariableIsSet("SystemRoot");
    previousSystemRoot = qgetenv("SystemRoot");
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    QVERIFY(QDir(work->path()).mkpath(QStringLiteral("game")));
    // A subfolder, so that the raw output, dumps, reports and accounts the tests write beside it
    // are not among the game's own files.
    gameDir = QDir(work->path()).filePath(QStringLiteral("game"));

    canned = std::make_unique<CannedHttpServer>();
    proxy = std::make_unique<TunnelProxy>();
    // The launcher's host names lead to the canned server through the proxy. Tests that need
    // another server map the same host and port again after init.
    proxy->map(QStringLiteral("accounts.launcher.test"), 80, canned->port());
    proxy->map(QStringLiteral("content.launcher.test"), 80, canned->port());
    proxy->install();

    window = std::make_unique<MainWindow>(nullptr, nullptr, gameDir);
    window->show();
    probe = std::make_unique<MainWindowProbe>(*window);
    // Log names and quillmoor.exe are used as relative paths in the tests, so they depend on this
    // being the current folder.
    QDir::setCurrent(gameDir);
    // With a threshold of 60000 ms and a run of 300 ms, a game that starts counts as suddenly
    // closed. Each such test must therefore queue an answer to the crash question or lower the
    // threshold.
    MainWindow::suddenCloseThresholdMs = 60000;
    qputenv("QUILLMOOR_RUN_MS", "300");
}

void TestGame::cleanup()
{
    // The probe holds a reference to the window, so it goes first. The window goes before the
    // proxy and server it talks to.
    probe.reset();
    window.reset();
    proxy.reset();
    canned.reset();
    work.reset(); // back to the previous folder and PATH
    if (hadSystemRoot)
        qputenv("SystemRoot", previousSystemRoot);
    else
        qunsetenv("SystemRoot");
    // These live in the environment of the test process, which the next game would inherit. The
    // list covers what the tests set to steer the game and the four variables a launch passes on.
    for (const char *name :
         {"QUILLMOOR_RUN_MS", "QUILLMOOR_EXIT_CODE", "QUILLMOOR_STDERR_TEXT",
          "QUILLMOOR_RAW_OUTPUT_FILE", "QUILLMOOR_DUMP_ENV_FILE", "VXR_PLAYCOOKIE",
          "VXR_GAMESERVER", "QMR_PLAYCOOKIE", "QMR_GAMESERVER"})
        qunsetenv(name);
    // Static, so it outlives the window and would carry a lowered value into the next test.
    MainWindow::suddenCloseThresholdMs = 60000;
}

// Works in the current folder, so it must run after init has changed to gameDir. QFile::copy does
// not overwrite, so a second call in the same test fails.
void TestGame::installGame()
{
    // As a download leaves it: readable and writable, not executable.
    QVERIFY(QFile::copy(QStringLiteral(QUILLMOOR_PATH), QStringLiteral("quillmoor.exe")));
    // On Unix a file without the execute bit cannot be started, so every test that sees the game
    // run also shows that the launcher copes with this.
    QVERIFY(QFile::setPermissions(QStringLiteral("quillmoor.exe"),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner));
}

// Returns as soon as the status shows the launch, not when the game has ended. The event loop runs
// while it polls, so a short game may already bring up its crash question here: queue the
// ModalDriver answers before calling.
void TestGame::startWithCannedLogin(const QByteArray &token, const QByteArray &gameServer,
                                    const QString &user)
{
    // The token is pasted into the JSON as it is, and so is the game server below. Neither may
    // contain quotes, backslashes or anything else that JSON would need escaped.
    canned->setReply("/login",
                     {200, "application/json", "{\"result\":\"OK\",\"token\":\"" + token + "\"}"});
    canned->setReply(
            "/content/manifest.json",
            {200, "application/json", "{\"game-server\":\"" + gameServer + "\",\".\":{}}"});
    // The canned reply does not depend on the password, so a fixed one will do for any user.
    probe->login(user, QStringLiteral("quill"));
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), launchStatus, 20000);
}

// expected is the whole dump, in order, so a missing, extra or moved variable fails the row. The
// cookie is user, colon, token: player and tok-9 give player:tok-9. PATH is built from SystemRoot,
// as its System32 folder followed by the folder itself.
void TestGame::environment_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("gameServer");
    QTest::addColumn<bool>("systemRootSet");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("plain user") << "player" << QByteArray("play.example:7777") << true
                                << QByteArray("VXR_PLAYCOOKIE=player:tok-9\n"
                                              "VXR_GAMESERVER=play.example:7777\n"
                                              "QMR_PLAYCOOKIE=player:tok-9\n"
                                              "QMR_GAMESERVER=play.example:7777\n"
                                              "PATH=C:\\Windows\\System32;C:\\Windows\n");
    // Neither the colon nor the trailing space is escaped or trimmed: "odd:name " gives "odd:name
    // :tok-9".
    QTest::newRow("user with a colon")
            << "odd:name " << QByteArray("s") << true
            << QByteArray("VXR_PLAYCOOKIE=odd:name :tok-9\nVXR_GAMESERVER=s\n"
                          "QMR_PLAYCOOKIE=odd:name :tok-9\nQMR_GAMESERVER=s\n"
                          "PATH=C:\\Windows\\System32;C:\\Windows\n");
    // An empty value removes the variable, as the Windows setter does.
    QTest::newRow("empty game server")
            << "player" << QByteArray() << true
            << QByteArray("VXR_PLAYCOOKIE=player:tok-9\nQMR_PLAYCOOKIE=player:tok-9\n"
                          "PATH=C:\\Windows\\System32;C:\\Windows\n");
    // An unset SystemRoot counts as empty text, so the two PATH entries shrink to "\System32" and
    // nothing, with the semicolon still between them.
    QTest::newRow("SystemRoot unset") << "player" << QByteArray("s") << false
                                      << QByteArray("VXR_PLAYCOOKIE=player:tok-9\n"
                                                    "VXR_GAMESERVER=s\n"
                                                    "QMR_PLAYCOOKIE=player:tok-9\n"
                                                    "QMR_GAMESERVER=s\n"
                                                    "PATH=\\System32;\n");
}

void TestGame::environment()
{
    QFETCH(QString, user);
    QFETCH(QByteArray, gameServer);
    QFETCH(bool, systemRootSet);
    QFETCH(QByteArray, expected);

    installGame();
    // A leftover from an earlier launch must not leak into this one.
    qputenv("VXR_GAMESERVER", "stale");
    qputenv("QMR_GAMESERVER", "stale");
    // Set before the login, because the launch derives PATH from it.
    if (systemRootSet)
        qputenv("SystemRoot", "C:\\Windows");
    else
        qunsetenv("SystemRoot");
    const QString dump = QDir(work->path()).filePath(QStringLiteral("env.txt"));
    qputenv("QUILLMOOR_DUMP_ENV_FILE", QFile::encodeName(dump));
    // A leftover the launch clears away.
    QVERIFY(TestSupport::writeWholeFile(QStringLiteral("MSVCR120.dll"), "x"));

    ModalDriver driver;
    // Queued before the login: the 300 ms run is under the 60000 ms threshold, so the crash
    // question will come and must be answered.
    driver.then(ModalDriver::press(QMessageBox::No));
    startWithCannedLogin("tok-9", gameServer, user);
    // Needs no polling: the leftover has to be gone by the time the launch status is seen.
    QVERIFY(!QFile::exists(QStringLiteral("MSVCR120.dll")));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dump), 10000);
    // The file can exist before the game has finished writing it, so the contents are polled as
    // well.
    QTRY_COMPARE_WITH_TIMEOUT(TestSupport::readWholeFile(dump), expected, 10000);
    // The question comes after the game has ended, so from here on the log can be read as
    // complete.
    QTRY_COMPARE_WITH_TIMEOUT(driver.handled(), 1, 10000);

    const QByteArray log = TestSupport::readWholeFile(probe->logFileName());
    // Shows that the game was started in its own folder and not merely found there.
    QVERIFY2(log.contains("working directory: " + QFile::encodeName(gameDir) + '\n'),
             log.constData());
    QVERIFY2(!log.contains("tok-9"), "the game prints the token masked");
}

// The game writes a file of awkward bytes to its output and a text to its error channel. The log
// must hold both unchanged and in the order they were written.
void TestGame::logHoldsEveryByteInOrder()
{
    installGame();
    // The length is given because the text holds a zero byte, at which a plain C string would end.
    // The four pieces are 9, 11, 13 and 17 bytes, 50 in all.
    const QByteArray raw("line one\n\0zero byte\n\xff\xfe not UTF-8\nno newline at end", 50);
    const QString rawFile = QDir(work->path()).filePath(QStringLiteral("raw.bin"));
    QVERIFY(TestSupport::writeWholeFile(rawFile, raw));
    qputenv("QUILLMOOR_RAW_OUTPUT_FILE", QFile::encodeName(rawFile));
    qputenv("QUILLMOOR_STDERR_TEXT", "error channel text\n");
    qputenv("QUILLMOOR_EXIT_CODE", "3");

    ModalDriver driver;
    driver.then(ModalDriver::press(QMessageBox::No));
    startWithCannedLogin("tok", "s");
    const QString logName = probe->logFileName();
    // Anchored at both ends: eight digits, six digits and no folder, so the name is relative to
    // the current folder.
    QVERIFY2(QRegularExpression(QStringLiteral("^QMRLog-\\d{8}-\\d{6}\\.log$"))
                     .match(logName)
                     .hasMatch(),
             qPrintable(logName));
    // This text means the game has ended. After so short a run it is passing: the launch's timer
    // later replaces it with notStarted, so it has to be caught by polling.
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), QStringLiteral("Login To Begin"), 10000);

    const QByteArray log = TestSupport::readWholeFile(logName);
    QVERIFY2(log.startsWith("Quillmoor sample game\n"), log.constData());
    // Standard error lands where the game wrote it: after the variables, before the folder.
    const int stderrAt = log.indexOf("error channel text\n");
    // If the text is missing, stderrAt is -1, which is greater than no index, so this check fails
    // too.
    QVERIFY(stderrAt > log.indexOf("QMR_GAMESERVER"));
    QVERIFY(stderrAt < log.indexOf("working directory: "));
    // The raw bytes end without a newline, so the game's next text must follow directly. A line
    // break or marker added by the log would break the match.
    QVERIFY2(log.contains(raw + "running for 300 ms\n"), "raw bytes, zero byte included, verbatim");
    QVERIFY(log.endsWith("exiting with code 3\n"));
}

void TestGame::retentionKeepsFiveNewest()
{
    installGame();
    // Age is judged by name. Letters sort after digits, so QMRLog-old.log counts as the newest,
    // after even this run's log. With this run's log there are seven, and five stay: 000003 to
    // 000005, the new one and the old one.
    const QStringList old = {"QMRLog-20200101-000001.log", "QMRLog-20200101-000002.log",
                             "QMRLog-20200101-000003.log", "QMRLog-20200101-000004.log",
                             "QMRLog-20200101-000005.log", "QMRLog-old.log"};
    for (const QString &name : old)
        QVERIFY(TestSupport::writeWholeFile(name, "old"));
    // A folder whose name matches the pattern and would sort as the oldest. If folders counted, it
    // would change which files are deleted.
    QVERIFY(QDir().mkpath(QStringLiteral("QMRLog-19990101-000000.log")));

    // Seven logs once this run's is closed: the two oldest by name go, oldest-but-one first.
    QTest::ignoreMessage(QtWarningMsg, "Deleted old log file: \"QMRLog-20200101-000002.log\"");
    // ignoreMessage also makes the test fail when the message never comes, so these two calls
    // check the deletions as well as silence them.
    QTest::ignoreMessage(QtWarningMsg, "Deleted old log file: \"QMRLog-20200101-000001.log\"");
    ModalDriver driver;
    driver.then(ModalDriver::press(QMessageBox::No));
    startWithCannedLogin("tok", "s");
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), QStringLiteral("Login To Begin"), 10000);

    QStringList expected
            = {probe->logFileName(), "QMRLog-20200101-000003.log", "QMRLog-20200101-000004.log",
               "QMRLog-20200101-000005.log", "QMRLog-old.log"};
    // This run's name is known only now, so the list is put into the name order that entryList
    // uses.
    expected.sort();
    QCOMPARE(QDir().entryList({QStringLiteral("QMRLog-*.log")}, QDir::Files, QDir::Name), expected);
    QVERIFY2(QDir(QStringLiteral("QMRLog-19990101-000000.log")).exists(),
             "folders are never listed");
}

void TestGame::hiddenWhileRunningAndBack()
{
    installGame();
    // Longer than the launch's timer of about two seconds, so the game is still running when the
    // launcher decides whether to hide.
    qputenv("QUILLMOOR_RUN_MS", "3500");
    // 3500 ms is past this threshold. No ModalDriver is set up here, so a question would be left
    // with nobody to answer it.
    MainWindow::suddenCloseThresholdMs = 1000; // a normal run: no question
    startWithCannedLogin("tok", "s");
    // The window stays up when the launch status appears and hides only later, once the game has
    // kept running.
    QVERIFY(!window->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(window->isHidden(), 5000);
    QCOMPARE(probe->statusText(), launchStatus);
    QVERIFY(!probe->formEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(!window->isHidden(), 10000);
    QCOMPARE(probe->statusText(), QStringLiteral("Login To Begin"));
    QVERIFY(probe->formEnabled());
    QVERIFY(probe->verifyEnabled());
    QVERIFY(!probe->button("btnBugReport")->isHidden());
    QVERIFY(probe->progress()->isHidden());
    // Gives a late crash question time to appear before its absence is checked.
    QTest::qWait(300);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);

    // A new login hides the bug report button again.
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QVERIFY(probe->button("btnBugReport")->isHidden());
}

void TestGame::launchesDoNotStackConnections()
{
    // The window starts every game with the same process object; its output must reach the
    // log through one connection, however many games were started.
    struct Receivers : QProcess
    {
        // receivers is a protected member of QObject. Deriving from QProcess gives access to it,
        // and the member pointer can then be applied to any QProcess, so no Receivers object is
        // ever made.
        static int of(const QProcess &process, const char *signal)
        {
            return (process.*(&Receivers::receivers))(signal);
        }
    };
    installGame();
    ModalDriver driver;
    // One answer for each of the two games started below.
    driver.then(ModalDriver::press(QMessageBox::No));
    driver.then(ModalDriver::press(QMessageBox::No));
    startWithCannedLogin("tok", "s");
    QTRY_COMPARE_WITH_TIMEOUT(driver.handled(), 1, 10000);
    // An answered question does not yet mean the window is ready: the second login needs the form
    // enabled again.
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 10000);
    startWithCannedLogin("tok", "s");
    QTRY_COMPARE_WITH_TIMEOUT(driver.handled(), 2, 10000);
    // Connecting anew at each launch would give 2 here after two games, and each piece of output
    // would be logged twice.
    for (const char *signal : {SIGNAL(readyReadStandardOutput()), SIGNAL(readyReadStandardError()),
                               SIGNAL(finished(int, QProcess::ExitStatus))})
        QVERIFY2(Receivers::of(probe->gameProcess(), signal) == 1, signal);
}

void TestGame::exitWithinTwoSeconds()
{
    installGame();
    ModalDriver driver;
    QString statusWhileAsked;
    // Runs while the crash question is open. The status is read first, because the wait that
    // follows lets the launch's timer replace it.
    driver.then([&](QWidget *box) {
        statusWhileAsked = probe->statusText();
        // The launch's timer still fires while the question is open.
        QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), notStarted, 5000);
        ModalDriver::press(QMessageBox::No)(box);
    });
    startWithCannedLogin("tok", "s");
    QTRY_COMPARE_WITH_TIMEOUT(driver.handled(), 1, 10000);
    QCOMPARE(statusWhileAsked, QStringLiteral("Login To Begin"));
    QCOMPARE(driver.texts, QStringList{crashQuestion});
    // Closing the question must not bring the earlier text back: the timer's message stays.
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), notStarted, 5000);
    QVERIFY(probe->progress()->isHidden());
    QVERIFY(!window->isHidden());
    QVERIFY(probe->formEnabled() && probe->verifyEnabled());
}

void TestGame::missingGame()
{
    // installGame is left out on purpose, so there is no quillmoor.exe to start and the process
    // reports this error.
    QTest::ignoreMessage(QtWarningMsg, "error enum val =  QProcess::FailedToStart");
    startWithCannedLogin("tok", "s");
    // The failed start does not change the window at once: status and progress bar stay as for a
    // launch until the timer fires.
    QVERIFY(!probe->progress()->isHidden());
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), notStarted, 5000);
    QVERIFY(probe->progress()->isHidden());
    QVERIFY(probe->formEnabled());
    QVERIFY(probe->verifyEnabled());
    // No game ran, so there is nothing to report.
    QVERIFY(probe->button("btnBugReport")->isHidden());
    QVERIFY(!window->isHidden());
}

// The question depends on run time against the threshold: 300 under 60000 asks, 2500 over 1500
// does not, 2500 under 4000 does. The last row also outlasts the launch's timer, which shows that
// surviving the timer alone does not silence the question.
void TestGame::crashPromptThreshold_data()
{
    QTest::addColumn<int>("runMs");
    QTest::addColumn<int>("thresholdMs");
    QTest::addColumn<bool>("asked");
    QTest::newRow("short run") << 300 << 60000 << true;
    QTest::newRow("run past a lowered threshold") << 2500 << 1500 << false;
    QTest::newRow("run under a lowered threshold") << 2500 << 4000 << true;
}

void TestGame::crashPromptThreshold()
{
    QFETCH(int, runMs);
    QFETCH(int, thresholdMs);
    QFETCH(bool, asked);

    installGame();
    MainWindow::suddenCloseThresholdMs = thresholdMs;
    qputenv("QUILLMOOR_RUN_MS", QByteArray::number(runMs));
    ModalDriver driver;
    // Queued in every row; where no question is expected it stays unused and handled() remains 0.
    driver.then(ModalDriver::press(QMessageBox::No));
    startWithCannedLogin("tok", "s");
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), QStringLiteral("Login To Begin"), 15000);
    // A question that comes just after the status change is still counted.
    QTest::qWait(300);
    QCOMPARE(driver.handled(), asked ? 1 : 0);
    if (asked)
        QCOMPARE(driver.texts, QStringList{crashQuestion});
    // Answering No must not open the report dialog.
    QCOMPARE(window->findChildren<ReportBug *>().size(), 0);
}

void TestGame::bugReportReachesService()
{
    // Login, manifest and report all go to the real dev server here.
    const QString reports = QDir(work->path()).filePath(QStringLiteral("reports"));
    const QString content = QDir(work->path()).filePath(QStringLiteral("content"));
    QVERIFY(TestSupport::writeWholeFile(content + "/manifest.json",
                                        R"({"game-server":"s",".":{}})"));
    DevServer server(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    QVERIFY2(server.start(
                     {QStringLiteral("--content"), content, QStringLiteral("--reports"), reports}),
             qPrintable(server.errorString()));
    // Replaces the mapping made in init, so it must come before the login.
    proxy->map(QStringLiteral("accounts.launcher.test"), 80, server.port());
    proxy->map(QStringLiteral("content.launcher.test"), 80, server.port());

    installGame();
    const QByteArray raw("log line\n\xc3\xa9t\xc3\xa9\n\0after the zero", 29);
    const QString rawFile = QDir(work->path()).filePath(QStringLiteral("raw.bin"));
    QVERIFY(TestSupport::writeWholeFile(rawFile, raw));
    qputenv("QUILLMOOR_RAW_OUTPUT_FILE", QFile::encodeName(rawFile));

    ModalDriver driver;
    // Three modals follow one another: Yes to the crash question, the report dialog, then the
    // thank-you box. The driver answers them in the order queued here.
    driver.then(ModalDriver::press(QMessageBox::Yes));
    driver.then([](QWidget *dialog) {
        QCOMPARE(dialog->objectName(), QStringLiteral("ReportBug"));
        dialog->findChild<QPlainTextEdit *>(QStringLiteral("txtComments"))
                ->setPlainText(QStringLiteral("It crashed ||| twice\nsecond line"));
        dialog->findChild<QPushButton *>(QStringLiteral("btnSubmit"))->click();
        // Checked right after the click, while the report is still being sent: a second submit or
        // a cancel must not be possible then.
        QVERIFY(!dialog->findChild<QPushButton *>(QStringLiteral("btnSubmit"))->isEnabled());
        QVERIFY(!dialog->findChild<QPushButton *>(QStringLiteral("btnCancel"))->isEnabled());
    });
    driver.then(ModalDriver::press(QMessageBox::Ok));

    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    // Both conditions matter: the driver may have used its last answer while the box is still
    // closing.
    QTRY_VERIFY_WITH_TIMEOUT(driver.idle() && !QApplication::activeModalWidget(), 20000);
    QCOMPARE(driver.texts.last(),
             QStringLiteral("Thank you for submitting your bug report. Our team will review it as "
                            "soon as possible."));

    const QStringList stored = QDir(reports).entryList(QDir::Files);
    QCOMPARE(stored.size(), 1);
    const QByteArray report = TestSupport::readWholeFile(QDir(reports).filePath(stored.first()));
    const QByteArray log = TestSupport::readWholeFile(probe->logFileName());
    // The comment goes in as typed, its own "|||" and line break included, then "|||" as divider,
    // then the game log up to its first zero byte, then the separator before the launcher's own
    // log.
    const QByteArray expectedBody = "It crashed ||| twice\nsecond line|||"
            + log.left(log.indexOf('\0')) + LauncherLog::reportSeparator;
    QVERIFY2(report.contains("\n\n" + expectedBody), report.constData());
    QVERIFY(!report.contains("after the zero"));
    QVERIFY(report.contains("player"));
    QVERIFY2(!report.contains(probe->token().toUtf8()), "the token is not stored with the report");
    // Closed is gone, and the token it held with it.
    QCOMPARE(window->findChildren<ReportBug *>().size(), 0);
}

// Two ways to fail: the service answers with an error, or there is no answer at all.
void TestGame::failedBugReportCanBeRetried_data()
{
    QTest::addColumn<bool>("refused");
    QTest::newRow("401 from the service") << false;
    QTest::newRow("connection refused") << true;
}

void TestGame::failedBugReportCanBeRetried()
{
    QFETCH(bool, refused);
    installGame();
    canned->setReply("/bugreport", {401, "text/plain", "unknown token"});
    ModalDriver driver;
    // Declining the question leads to the other way in, the bug report button, which is clicked
    // further down.
    driver.then(ModalDriver::press(QMessageBox::No));
    startWithCannedLogin("secret-token-1234", "s");
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), QStringLiteral("Login To Begin"), 10000);
    // Only now, since the login above needed the canned server. With nothing listening on the new
    // port, the report cannot be delivered.
    if (refused)
        proxy->map(QStringLiteral("accounts.launcher.test"), 80, TestSupport::freeTcpPort());

    ReportBug *dialog = nullptr;
    QString warning;
    driver.then([&](QWidget *opened) {
        dialog = qobject_cast<ReportBug *>(opened);
        QVERIFY(dialog);
        dialog->findChild<QPlainTextEdit *>(QStringLiteral("txtComments"))->setPlainText("keep me");
        dialog->findChild<QPushButton *>(QStringLiteral("btnSubmit"))->click();
    });
    driver.then([&](QWidget *box) {
        warning = qobject_cast<QMessageBox *>(box)->text();
        ModalDriver::press(QMessageBox::Ok)(box);
    });
    bool retryPossible = false;
    QString commentsKept;
    // Back in the dialog once the warning is gone: it can be sent again or cancelled.
    driver.then([&](QWidget *again) {
        retryPossible = again->findChild<QPushButton *>(QStringLiteral("btnSubmit"))->isEnabled()
                && again->findChild<QPushButton *>(QStringLiteral("btnCancel"))->isEnabled();
        commentsKept
                = again->findChild<QPlainTextEdit *>(QStringLiteral("txtComments"))->toPlainText();
        again->findChild<QPushButton *>(QStringLiteral("btnCancel"))->click();
    });
    // The checks below do not poll: they rely on the click returning once the dialog has been
    // through all three queued steps and closed. By then dialog may point to a deleted object, so
    // it is only compared with null.
    probe->button("btnBugReport")->click();
    QVERIFY(dialog);
    QVERIFY2(warning.startsWith(QStringLiteral("Your bug report could not be sent")),
             qPrintable(warning));
    QVERIFY2(!warning.contains(QStringLiteral("secret-token-1234")), qPrintable(warning));
    // A refused connection has no HTTP status to show.
    if (!refused)
        QVERIFY2(warning.contains(QStringLiteral("401")), qPrintable(warning));
    QVERIFY(retryPossible);
    QCOMPARE(commentsKept, QStringLiteral("keep me"));
    // When refused, the report never reached the canned server, so its last request is still the
    // GET for the manifest.
    QCOMPARE(canned->requests.last().method, refused ? QByteArray("GET") : QByteArray("POST"));
}

// The test defined below still runs: the class declares it as a slot, and that is what QtTest goes
// by.
QTEST_MAIN(TestGame)
// A whole run (a refused login, a login, the game, a bug report) logs through the launcher's
// handler into its log; neither password nor the token reaches the log or the report's copy.
void TestGame::launcherLogKeepsNoSecret()
{
    // Distinctive texts, so that a match in the log or report can only come from the password
    // itself.
    const QString wrongPassword = QStringLiteral("Wrong-Pw-3k9q");
    const QString password = QStringLiteral("Right-Pw-7f2x");
    const QString reports = QDir(work->path()).filePath(QStringLiteral("reports"));
    const QString content = QDir(work->path()).filePath(QStringLiteral("content"));
    const QString accounts = QDir(work->path()).filePath(QStringLiteral("accounts.txt"));
    QVERIFY(TestSupport::writeWholeFile(content + "/manifest.json",
                                        R"({"game-server":"s",".":{}})"));
    QVERIFY(TestSupport::writeWholeFile(accounts, "player:" + password.toUtf8() + "\n"));
    DevServer server(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    QVERIFY2(server.start({QStringLiteral("--content"), content, QStringLiteral("--reports"),
                           reports, QStringLiteral("--accounts"), accounts}),
             qPrintable(server.errorString()));
    proxy->map(QStringLiteral("accounts.launcher.test"), 80, server.port());
    proxy->map(QStringLiteral("content.launcher.test"), 80, server.port());
    installGame();
    // Six old game logs, so the run has a line of its own to log when it trims them.
    for (int i = 0; i < 6; ++i)
        QVERIFY(TestSupport::writeWholeFile(QStringLiteral("QMRLog-20200101-00000%1.log").arg(i),
                                            "old"));

    const QtMessageHandler previous = qInstallMessageHandler(messageHandler);
    // Restores the handler on every way out, including the early return of a failed QVERIFY.
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });
    QVERIFY(launcherLog().open(gameDir, QDateTime::currentDateTime()));
    const QString logPath = launcherLog().filePath();
    QCOMPARE(QFileInfo(logPath).absolutePath(), QFileInfo(gameDir).absoluteFilePath());

    probe->login(QStringLiteral("player"), wrongPassword);
    // Waits for the refusal to be shown, so the two logins do not overlap.
    QTRY_VERIFY_WITH_TIMEOUT(probe->statusText().contains(QStringLiteral("Wrong")), 20000);
    ModalDriver driver;
    driver.then(ModalDriver::press(QMessageBox::Yes));
    driver.then([](QWidget *dialog) {
        dialog->findChild<QPlainTextEdit *>(QStringLiteral("txtComments"))
                ->setPlainText(QStringLiteral("closed at once"));
        dialog->findChild<QPushButton *>(QStringLiteral("btnSubmit"))->click();
    });
    driver.then(ModalDriver::press(QMessageBox::Ok));
    probe->login(QStringLiteral("player"), password);
    QTRY_VERIFY_WITH_TIMEOUT(driver.idle() && !QApplication::activeModalWidget(), 20000);
    const QByteArray token = probe->token().toUtf8();
    // Every text contains the empty one, so an empty token would make the searches below say
    // nothing about the real one.
    QVERIFY(!token.isEmpty());

    const QByteArray log = TestSupport::readWholeFile(logPath);
    // Proves that messages do reach this log; without it, an empty log would pass the search for
    // secrets.
    QVERIFY2(log.contains("Deleted old log file"), log.constData());
    const QStringList stored = QDir(reports).entryList(QDir::Files);
    QCOMPARE(stored.size(), 1);
    const QByteArray report = TestSupport::readWholeFile(QDir(reports).filePath(stored.first()));
    // What follows the last separator is the report's copy of the launcher's log.
    const int separator = report.lastIndexOf(LauncherLog::reportSeparator);
    QVERIFY(separator > 0);
    const QByteArray logPart = report.mid(separator + int(strlen(LauncherLog::reportSeparator)));
    QVERIFY2(logPart.contains("Deleted old log file"), report.constData());
    // The stated size must equal the bytes after the separator, so a cut or padded copy fails.
    QVERIFY2(report.contains("launcher-log-bytes: " + QByteArray::number(logPart.size()) + "\n"),
             report.constData());
    for (const QByteArray &secret : {wrongPassword.toUtf8(), password.toUtf8(), token}) {
        QVERIFY2(!log.contains(secret), secret.constData());
        QVERIFY2(!report.contains(secret), secret.constData());
    }
}

#include "tst_game.moc"
