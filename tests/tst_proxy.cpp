// The launcher through the proxy a player's system names (http_proxy and no_proxy here): the
// login, the update and the bug report all go through it, and a proxy that wants a password
// ends the login with a text naming it.

#include "devserver.h"
#include "mainwindow.h"
#include "mainwindowprobe.h"
#include "modaldriver.h"
#include "systemproxies.h"
#include "testhelpers.h"
#include "tunnelproxy.h"

#include <QDir>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QPlainTextEdit>
#include <QtTest>

#include <memory>

namespace {

const QString launchStatus = QStringLiteral("Entering the Quillverse...");

} // namespace

// QtTest calls init before and cleanup after each of the three tests, so a test starts with its
// own scratch folder, dev server, proxy and window, and no connect target or report carries over
// from the test before.
class TestProxy : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void everyRequestGoesThroughIt();
    void noProxyGoesAround();
    void proxyAskingForAPasswordIsNamed();

private:
    std::unique_ptr<TestSupport::ScratchFolder> work;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<TunnelProxy> proxy;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
    QString reports;
};

void TestProxy::init()
{
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    const QString content = QDir(work->path()).filePath(QStringLiteral("content"));
    reports = QDir(work->path()).filePath(QStringLiteral("reports"));
    QVERIFY(TestSupport::writeWholeFile(content + "/manifest.json",
                                        R"({"game-server":"s",".":{}})"));
    server = std::make_unique<DevServer>(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    QVERIFY2(server->start(
                     {QStringLiteral("--content"), content, QStringLiteral("--reports"), reports}),
             qPrintable(server->errorString()));
    proxy = std::make_unique<TunnelProxy>();
    // Both names lead to the dev server through this map alone, so a request that bypasses the
    // proxy cannot reach the server by chance.
    proxy->map(QStringLiteral("accounts.launcher.test"), 80, server->port());
    proxy->map(QStringLiteral("content.launcher.test"), 80, server->port());
    qputenv("http_proxy", "http://127.0.0.1:" + QByteArray::number(proxy->port()));
    // noProxyGoesAround sets no_proxy after this call and expects it to count, so the environment
    // has to be looked at again for later requests, not just once here.
    SystemProxies::install();

    QVERIFY(QDir(work->path()).mkpath(QStringLiteral("game")));
    window = std::make_unique<MainWindow>(nullptr, nullptr,
                                          QDir(work->path()).filePath(QStringLiteral("game")));
    window->show();
    probe = std::make_unique<MainWindowProbe>(*window);
    // This static outlives the test and is not put back by cleanup. It lies far above the 300 set
    // for the game's run, so that the run ends as a sudden close and brings up the bug report
    // dialogs that everyRequestGoesThroughIt answers.
    MainWindow::suddenCloseThresholdMs = 60000;
    qputenv("QUILLMOOR_RUN_MS", "300");
}

void TestProxy::cleanup()
{
    // The probe was built on *window, so it goes before the window does.
    probe.reset();
    window.reset();
    // The application proxy belongs to the whole process, and setting it also drops an installed
    // proxy factory.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    for (const char *name : {"http_proxy", "no_proxy", "QUILLMOOR_RUN_MS"})
        qunsetenv(name);
    proxy.reset();
    server.reset();
    work.reset();
}

void TestProxy::everyRequestGoesThroughIt()
{
    // The target is relative to the current directory, and QFile::copy does not overwrite: a
    // quillmoor.exe already there fails the test.
    QVERIFY(QFile::copy(QStringLiteral(QUILLMOOR_PATH), QStringLiteral("quillmoor.exe")));
    // The answers are queued before the login because the dialogs appear while the test waits: Yes
    // to the question, a filled-in report, then Ok to the thanks, whose text is the last one
    // recorded.
    ModalDriver driver;
    driver.then(ModalDriver::press(QMessageBox::Yes));
    driver.then([](QWidget *dialog) {
        dialog->findChild<QPlainTextEdit *>(QStringLiteral("txtComments"))
                ->setPlainText(QStringLiteral("through the proxy"));
        dialog->findChild<QPushButton *>(QStringLiteral("btnSubmit"))->click();
    });
    driver.then(ModalDriver::press(QMessageBox::Ok));
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(driver.idle() && !QApplication::activeModalWidget(), 20000);
    QCOMPARE(driver.texts.last(),
             QStringLiteral("Thank you for submitting your bug report. Our team will review it as "
                            "soon as possible."));
    const QStringList targets = proxy->connectTargets();
    // The login and the report, the manifest: each on a connection of its own.
    QVERIFY2(targets.count(QStringLiteral("accounts.launcher.test:80")) >= 2,
             qPrintable(targets.join(' ')));
    QVERIFY2(targets.contains(QStringLiteral("content.launcher.test:80")),
             qPrintable(targets.join(' ')));
    QCOMPARE(QDir(reports).entryList(QDir::Files).size(), 1);
}

void TestProxy::noProxyGoesAround()
{
    qputenv("no_proxy", ".launcher.test");
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    // Straight to a name no resolver knows.
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 20000);
    QVERIFY2(probe->statusText() != launchStatus, qPrintable(probe->statusText()));
    // An empty list shows that the proxy was not even asked; the failed login alone would not tell
    // that apart from a refusal by the proxy.
    QCOMPARE(proxy->connectTargets(), QStringList());
}

void TestProxy::proxyAskingForAPasswordIsNamed()
{
    proxy->askForPassword(true);
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 20000);
    // The text carries the proxy's own address and port, so a player can tell which proxy is
    // meant.
    QCOMPARE(probe->statusText(),
             QStringLiteral("Could not connect: the proxy 127.0.0.1:%1 asks for a user name and "
                            "password, which the launcher cannot give (407).")
                     .arg(proxy->port()));
}

QTEST_MAIN(TestProxy)
#include "tst_proxy.moc"
