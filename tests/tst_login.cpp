// The login exchange and the manifest request, against a canned HTTP server reached
// through the tunnelling proxy, as the launcher really sends them.

#include "cannedhttpserver.h"
#include "mainwindowprobe.h"
#include "testhelpers.h"
#include "transferpolicy.h"
#include "tunnelproxy.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Qt Test runs init() before and cleanup() after each data row, so no row sees the window, folder
// or recorded requests of another. A test sets the canned replies, drives the window through a
// MainWindowProbe, then compares what the server recorded with what the window shows.
class TestLogin : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void replies_data();
    void replies();
    void emptyFieldsSendNothing_data();
    void emptyFieldsSendNothing();
    void bodyIsFormEncoded();
    void oldVerRemovedAtEveryLogin();
    void manifestRequest_data();
    void manifestRequest();
    void httpErrorLeavesVerifyDisabled();

private:
    // Members are destroyed in reverse order of declaration, so the window goes first and the
    // folder last, the same order as in cleanup().
    std::unique_ptr<TestSupport::ScratchFolder> folder;
    std::unique_ptr<CannedHttpServer> server;
    std::unique_ptr<TunnelProxy> proxy;
    std::unique_ptr<MainWindow> window;
};

void TestLogin::init()
{
    folder = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(folder->isValid());
    server = std::make_unique<CannedHttpServer>();
    QVERIFY(server->port() != 0);
    proxy = std::make_unique<TunnelProxy>();
    // Both host names lead to the one canned server, so its list holds login and manifest requests
    // in a single sequence and the tests can index it.
    proxy->map(QStringLiteral("accounts.launcher.test"), 80, server->port());
    proxy->map(QStringLiteral("content.launcher.test"), 80, server->port());
    proxy->install();
    // The game folder of each case is a temp dir, which the window makes current.
    window = std::make_unique<MainWindow>(nullptr, nullptr, folder->path());
    // The tests create oldVer and QMRTest.txt by relative path and rely on this being the current
    // folder.
    QDir::setCurrent(folder->path());
}

// Takes things down in the reverse order of init(): the window must go while the proxy and the
// server it may still be talking to exist.
void TestLogin::cleanup()
{
    window.reset();
    proxy.reset();
    server.reset();
    folder.reset(); // back to the previous folder and PATH
}

// In the refused rows the token "previous" means that the one from the first login in replies()
// survived.
void TestLogin::replies_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("expectedStatus");
    QTest::addColumn<QString>("expectedToken");

    QTest::newRow("OK with token") << QByteArray(R"({"result":"OK","token":"tok-123"})") << true
                                   << "Checking for updates..."
                                   << "tok-123";
    // An accepted reply without a token still overwrites the old one, so "previous" becomes empty.
    QTest::newRow("OK without token")
            << QByteArray(R"({"result":"OK"})") << true << "Checking for updates..."
            << "";
    // The result is compared case-sensitively. Here "ok" is shown like any other service message
    // and the token "x" is ignored.
    QTest::newRow("lower-case ok is a refusal")
            << QByteArray(R"({"result":"ok","token":"x"})") << false << "ok"
            << "previous";
    QTest::newRow("service message")
            << QByteArray(R"({"result":"Wrong password."})") << false << "Wrong password."
            << "previous";
    // A body that is no JSON object yields no message, so the status text ends up empty but the
    // form still comes back.
    QTest::newRow("not JSON") << QByteArray("<html><body>Maintenance</body></html>") << false << ""
                              << "previous";
    QTest::newRow("JSON array") << QByteArray(R"(["OK"])") << false << ""
                                << "previous";
}

// Logs in twice with the same window: once to plant a token, then with the reply of the row. Only
// the second login is judged.
void TestLogin::replies()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);
    QFETCH(QString, expectedStatus);
    QFETCH(QString, expectedToken);

    MainWindowProbe probe(*window);
    // A first accepted login leaves a token that a refusal must not clear.
    server->setReply("/login", {200, "application/json", R"({"result":"OK","token":"previous"})"});
    // With no manifest to be had, the first login stops after its token is stored and gives the
    // form back, ready for the second.
    server->setReply("/content/manifest.json", {404, "text/plain", "no manifest here"});
    probe.login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY2(probe.formEnabled(), qPrintable(probe.statusText()));
    QCOMPARE(probe.token(), QStringLiteral("previous"));

    server->setReply("/login", {200, "application/json", body});
    server->setReply("/content/manifest.json", {200, "application/json", "{}"});
    // The request counts and indexes below cover the second login only.
    server->requests.clear();
    probe.button("btnLogin")->setEnabled(true);
    probe.login(QStringLiteral("player"), QStringLiteral("quill"));
    // These are plain compares, not QTRY ones: the form must be locked as soon as login() returns,
    // before the reply is handled.
    QCOMPARE(probe.statusText(), QStringLiteral("Verifying your login..."));
    QVERIFY(!probe.formEnabled());
    QVERIFY(!probe.verifyEnabled());

    if (accepted) {
        // An empty manifest goes straight on to the game launch.
        QTRY_COMPARE(probe.statusText(), QStringLiteral("Entering the Quillverse..."));
        QCOMPARE(probe.token(), expectedToken);
        // The gzip copy first; this server has none.
        QCOMPARE(server->requests.size(), 3);
        QVERIFY(server->requests.at(1).target.startsWith("/content/manifest.json.gz?t="));
        QVERIFY(server->requests.at(2).target.startsWith("/content/manifest.json?t="));
    } else {
        QTRY_VERIFY(probe.formEnabled());
        QCOMPARE(probe.statusText(), expectedStatus);
        QVERIFY2(probe.verifyEnabled(), "a refusal gives Verify Files back too");
        QCOMPARE(probe.token(), expectedToken);
        QVERIFY(!probe.button("btnBugReport")->isVisible());
        // Only the login itself was sent; a refusal must not ask for the manifest.
        QCOMPARE(server->requests.size(), 1);
    }
}

void TestLogin::emptyFieldsSendNothing_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<bool>("verify");
    QTest::newRow("both empty") << ""
                                << "" << false;
    QTest::newRow("no password") << "player"
                                 << "" << false;
    QTest::newRow("no user") << ""
                             << "quill" << false;
    QTest::newRow("verify, no password") << "player"
                                         << "" << true;
}

void TestLogin::emptyFieldsSendNothing()
{
    QFETCH(QString, user);
    QFETCH(QString, pass);
    QFETCH(bool, verify);

    // Gives the login something to delete, so that its survival shows the attempt stopped before
    // the sending step.
    QVERIFY(QDir().mkpath(QStringLiteral("oldVer/./data")));
    MainWindowProbe probe(*window);
    probe.login(user, pass, verify);
    QCOMPARE(probe.statusText(), QStringLiteral("Please enter your username and password."));
    QVERIFY(probe.formEnabled());
    QVERIFY(probe.verifyEnabled());
    // The mode follows the button pressed even when the empty fields stop the login.
    QCOMPARE(probe.verifyMode(), verify);
    // An absent request cannot be waited for, so the event loop runs for a while to let a stray
    // one arrive before counting.
    QTest::qWait(200);
    QCOMPARE(server->requests.size(), 0);
    QVERIFY2(QDir(QStringLiteral("oldVer")).exists(), "oldVer is kept when nothing is sent");
}

void TestLogin::bodyIsFormEncoded()
{
    server->setReply("/login", {200, "application/json", R"({"result":"No."})"});
    MainWindowProbe probe(*window);
    // The time is read on both sides of the request, so t may fall on any second between them
    // without failing the test.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // The values hold form separators, a space, a non-ASCII letter and a ready-made looking
    // escape. The space must become %20, the accented letter its two UTF-8 bytes %C3%A9, and "%41"
    // must go out as "%2541" or it would be decoded to "A".
    probe.login(QStringLiteral("a&b=c#d \u00e9"), QStringLiteral("p+q%41 r&"));
    QTRY_COMPARE(server->requests.size(), 1);
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    const CannedHttpServer::Request &request = server->requests.first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/login"));
    QCOMPARE(request.header("User-Agent"), QByteArray(TransferPolicy::userAgent));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));

    // Items in order user, pass, t; '+' and '%' escaped so the service decodes them back.
    const QByteArray prefix = "user=a%26b%3Dc%23d%20%C3%A9&pass=p%2Bq%2541%20r%26&t=";
    QVERIFY2(request.body.startsWith(prefix), request.body.constData());
    // The rest of the body must be a number. Another item after t would make toLongLong() return
    // 0, which fails the range check.
    const qint64 t = request.body.mid(prefix.size()).toLongLong();
    QVERIFY2(t >= before && t <= after, request.body.constData());
    QVERIFY(!request.body.contains("VXR"));
}

void TestLogin::oldVerRemovedAtEveryLogin()
{
    QVERIFY(QDir().mkpath(QStringLiteral("oldVer/./data")));
    // A file two levels down means that removing oldVer has to be recursive; removing just an
    // empty folder would fail.
    QFile backup(QStringLiteral("oldVer/./data/c.bin_2026121600000000"));
    QVERIFY(backup.open(QIODevice::WriteOnly));
    backup.write("old");
    backup.close();

    server->setReply("/login", {200, "application/json", R"({"result":"Banned."})"});
    MainWindowProbe probe(*window);
    probe.login(QStringLiteral("player"), QStringLiteral("quill"));
    // Checked before the reply is awaited, so the removal cannot depend on the answer, which here
    // is a refusal.
    QVERIFY2(!QDir(QStringLiteral("oldVer")).exists(), "oldVer goes as the request is sent");
    QTRY_COMPARE(probe.statusText(), QStringLiteral("Banned."));
}

void TestLogin::manifestRequest_data()
{
    QTest::addColumn<bool>("verify");
    QTest::addColumn<bool>("probeFile");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("login") << false << false << "Checking for updates..."
                           << QByteArray("/content/manifest.json.gz");
    QTest::newRow("verify") << true << false << "Verifying Game Files..."
                            << QByteArray("/content/manifest.json.gz");
    QTest::newRow("test server") << false << true << "Checking for updates..."
                                 << QByteArray("/test-content/manifest.json.gz");
}

void TestLogin::manifestRequest()
{
    QFETCH(bool, verify);
    QFETCH(bool, probeFile);
    QFETCH(QString, status);
    QFETCH(QByteArray, path);

    // The file stays empty, as its presence alone selects the test-content path. It is closed at
    // the end of this block, before the login.
    if (probeFile) {
        QFile probe(QStringLiteral("QMRTest.txt"));
        QVERIFY(probe.open(QIODevice::WriteOnly));
    }
    server->setReply("/login", {200, "application/json", R"({"result":"OK","token":"t"})"});
    // The manifest reply is held back so the status text can be read.
    server->setReply(path, {0, "text/plain", ""});
    MainWindowProbe probe(*window);
    probe.login(QStringLiteral("player"), QStringLiteral("quill"), verify);
    // Request 0 is the login and request 1 the manifest.
    QTRY_COMPARE(server->requests.size(), 2);
    const CannedHttpServer::Request &request = server->requests.at(1);
    QCOMPARE(request.method, QByteArray("GET"));
    QVERIFY2(request.target.startsWith(path + "?t="), request.target.constData());
    // The 3 skips "?t=", leaving the digits alone.
    const qint64 t = request.target.mid(path.size() + 3).toLongLong();
    // The clock is read again after the request was made, so a few seconds of difference are
    // allowed.
    QVERIFY(qAbs(t - QDateTime::currentSecsSinceEpoch()) < 5);
    QCOMPARE(request.header("User-Agent"), QByteArray(TransferPolicy::userAgent));
    QVERIFY(request.header("Content-Type").isEmpty());
    QCOMPARE(probe.statusText(), status);
    QVERIFY(!probe.formEnabled());
    QCOMPARE(probe.verifyMode(), verify);
}

// Unlike a refusal in replies(), which enables both, an HTTP error gives back the form but not
// Verify Files.
void TestLogin::httpErrorLeavesVerifyDisabled()
{
    server->setReply("/login", {500, "text/plain", "down"});
    MainWindowProbe probe(*window);
    probe.login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY(probe.formEnabled());
    // Only a part is matched, because Qt's error text also contains the address.
    QVERIFY2(probe.statusText().contains(QStringLiteral("Internal Server Error")),
             qPrintable(probe.statusText()));
    QVERIFY2(!probe.verifyEnabled(), "after a network error Verify Files stays disabled");
    QVERIFY(probe.token().isEmpty());
}

QTEST_MAIN(TestLogin)
#include "tst_login.moc"
