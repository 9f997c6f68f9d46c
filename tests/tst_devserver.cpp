// launcher-devserver as the launcher and a browser meet it: login, bug reports, the two
// content folders, the request log, TLS and its stop. Requests made with Qt go through the
// tunnelling proxy under the test host names, as the launcher's do; requests whose exact
// bytes matter (traversal attempts, ranges) are written to a raw socket.

#include "devserver.h"
#include "gzipcopy.h"
#include "launcherlog.h"
#include "testca.h"
#include "testhelpers.h"
#include "transferpolicy.h"
#include "tunnelproxy.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <signal.h>

#include <algorithm>

using TestSupport::HttpResult;
using TestSupport::randomBytes;

namespace {

// 16777216 bytes, the largest report the server takes. It fits an int, which the casts in
// bugReport_data() need.
constexpr qint64 reportLimit = 16 * 1024 * 1024;

// One "user:password" a line, split at the first colon, so carol's password is "with:colons". The
// first line has no colon and is accepted as a comment, while any other line without one makes the
// server refuse the file (see badAccountsFile). The names and passwords are UTF-8.
const char accounts[] = "# test accounts\n"
                        "player:quill\n"
                        "anna:p&ss=w#rd 100%\n"
                        "bob:a+b\n"
                        "zo\xc3\xab:\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c\n"
                        "carol:with:colons\n"
                        "dave:Pa55-not-in-any-log\n";

// An answer as it came over the wire. The status stays 0 when no complete head arrived, which
// tls() counts on.
struct RawResponse
{
    int status = 0;
    QByteArray head;
    QByteArray body;

    // Names are compared without regard to case and the first match wins; a missing header gives
    // an empty array, the same as an empty value. The status line has no colon and is passed over,
    // and trimmed() takes off the "\r" that splitting at "\n" leaves.
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// One request with the target exactly as given, so that nothing on the client side
// normalises "..", "%2e" or backslashes away.
RawResponse rawRequest(quint16 port, const QByteArray &method, const QByteArray &target,
                       const QByteArray &extraHeaders = {}, const QByteArray &body = {})
{
    QTcpSocket socket;
    // Qt keeps loopback addresses away from the application proxy, so this connects directly even
    // while the tunnelling proxy is installed.
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    // "Connection: close" makes the server end the connection after its answer, which is what ends
    // the read loop below. Without it each call would sit out the full 10 seconds.
    socket.write(method + ' ' + target + " HTTP/1.1\r\nHost: content.launcher.test\r\n"
                 + "Connection: close\r\n" + extraHeaders + "\r\n" + body);
    QByteArray all;
    while (socket.waitForReadyRead(10000))
        all += socket.readAll();
    all += socket.readAll();

    RawResponse response;
    const int end = all.indexOf("\r\n\r\n");
    if (end < 0)
        return response;
    response.head = all.left(end);
    // Everything after the head, whatever Content-Length says, so that surplus bytes show up in a
    // comparison. head() relies on this to notice a body that should not be there.
    response.body = all.mid(end + 4);
    const QList<QByteArray> statusLine
            = response.head.left(response.head.indexOf("\r\n")).split(' ');
    // "HTTP/1.1 404 Not Found" splits into four parts, and the second is the status.
    if (statusLine.size() >= 2)
        response.status = statusLine[1].toInt();
    return response;
}

} // namespace

// Most tests share the one server that initTestCase() starts and reach it through the proxy or a
// raw socket. Tests that need other options, a log of their own or the server's end start a second
// DevServer and map a further host name to it. The reports folder is shared too, so stored reports
// are found by comparing listings and not by counting files.
class TestDevServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void listeningLine();
    void login_data();
    void login();
    void loginGivesFreshTokens();
    void tokensExpire();
    void loginRefusesOtherBodies_data();
    void loginRefusesOtherBodies();
    void bugReport_data();
    void bugReport();
    void reportHeaderLinesEscapeControlCharacters_data();
    void reportHeaderLinesEscapeControlCharacters();
    void reportNamesTheLauncherLogPart_data();
    void reportNamesTheLauncherLogPart();
    void staticPaths_data();
    void staticPaths();
    void launcherStylePaths();
    void manifestGzipCopy_data();
    void manifestGzipCopy();
    void ranges_data();
    void ranges();
    void head();
    void largeDownloadAndCut();
    void requestLogKeepsSecrets();
    void headLimits_data();
    void headLimits();
    void slowHeadIsCutOff_data();
    void slowHeadIsCutOff();
    void slowClientsLeaveRoomForOthers();
    void bodyLimits_data();
    void bodyLimits();
    void slowBodyIsCutOff_data();
    void slowBodyIsCutOff();
    void tricklingBodiesLeaveRoomForOthers();
    void tls();
    void badAccountsFile_data();
    void badAccountsFile();
    void stopsCleanly_data();
    void stopsCleanly();

private:
    QNetworkRequest accountsRequest(const QString &path) const;
    HttpResult postLogin(const QString &user, const QString &pass);
    QString loginToken(const QString &user, const QString &pass);
    QStringList reportFiles() const;
    // Posts a bug report with a login's token and the given header lines; the file the
    // server stored for it, empty when it stored none.
    QByteArray postReport(const QByteArray &headers, const QByteArray &body);

    QTemporaryDir dir;
    QString contentDir;
    QString reportsDir;
    QString requestLogPath;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<TunnelProxy> proxy;
    // Keeps its connections, and with them their tunnels, alive from one test to the next.
    QNetworkAccessManager manager;
};

// Lays out the files, starts the server on them and then installs the proxy. The content folder is
// filled with what the path tests need: odd names, an empty file, a link leading out and a secret
// right beside the folder.
void TestDevServer::initTestCase()
{
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    contentDir = dir.filePath("content");
    reportsDir = dir.filePath("reports");
    requestLogPath = dir.filePath("requests.log");
    QVERIFY(TestSupport::writeWholeFile(dir.filePath("accounts.txt"), accounts));
    // staticPaths() looks for this very text in the refusals, so the two have to stay the same.
    QVERIFY(TestSupport::writeWholeFile(dir.filePath("secret.txt"), "outside the content folder"));
    QVERIFY(TestSupport::writeWholeFile(contentDir + "/a.bin", "alpha"));
    QVERIFY(TestSupport::writeWholeFile(contentDir + "/ten.bin", "0123456789"));
    QVERIFY(TestSupport::writeWholeFile(contentDir + "/sub/b.bin", "beta"));
    QVERIFY(TestSupport::writeWholeFile(contentDir + "/manifest.json", "{\"game-server\":\"gs\"}"));
    QVERIFY(TestSupport::writeWholeFile(contentDir + "/windows64/a.exe.qtzip", "packed"));
    QVERIFY(TestSupport::writeWholeFile(contentDir + "/we ird#%.bin", "odd name"));
    QVERIFY(TestSupport::writeWholeFile(contentDir + "/empty.bin", ""));
    // Large enough to be cut in the middle: at the 256 KiB a second of largeDownloadAndCut() it
    // takes about 12 seconds. Random bytes also keep compression from shrinking it.
    QVERIFY(TestSupport::writeWholeFile(contentDir + "/big.bin", randomBytes(3 * 1024 * 1024, 1)));
    QVERIFY(QFile::link(dir.filePath("secret.txt"), contentDir + "/link.txt"));
    // Backslashes are ordinary name characters here, but separators to Windows clients.
    QVERIFY(TestSupport::writeWholeFile(contentDir + "/back\\slash.bin", "backslash"));
    QVERIFY(TestSupport::writeWholeFile(dir.filePath("test-content/t.bin"), "test tree"));

    server = std::make_unique<DevServer>(LAUNCHER_DEVSERVER_PATH);
    QVERIFY2(server->start({"--accounts", dir.filePath("accounts.txt"), "--content", contentDir,
                            "--test-content", dir.filePath("test-content"), "--reports", reportsDir,
                            "--request-log", requestLogPath}),
             qPrintable(server->errorString()));

    proxy = std::make_unique<TunnelProxy>();
    QVERIFY(proxy->port() != 0);
    // Both names lead to the same server; the launcher is built with separate hosts for accounts
    // and content.
    proxy->map("accounts.launcher.test", 80, server->port());
    proxy->map("content.launcher.test", 80, server->port());
    proxy->install();
}

// The proxy goes first, which closes its tunnels and takes it out of this process's Qt networking.
// The server is then asked to stop, and a forced or failed end counts as a test failure. After a
// failed initTestCase() there may be no server at all.
void TestDevServer::cleanupTestCase()
{
    proxy.reset();
    if (server)
        QVERIFY2(server->stop(), "the shared server did not end cleanly on SIGTERM");
}

QNetworkRequest TestDevServer::accountsRequest(const QString &path) const
{
    QNetworkRequest request(QUrl("http://accounts.launcher.test" + path));
    request.setHeader(QNetworkRequest::UserAgentHeader, TransferPolicy::userAgent);
    return request;
}

// The login request exactly as the launcher builds it.
HttpResult TestDevServer::postLogin(const QString &user, const QString &pass)
{
    QUrlQuery form;
    form.addQueryItem("user", user);
    form.addQueryItem("pass", pass);
    // Whole seconds: 1700000000123 ms becomes 1700000000.
    form.addQueryItem("t", QString::number(QDateTime::currentMSecsSinceEpoch() / 1000));
    QNetworkRequest request = accountsRequest("/login");
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    // Full encoding turns an "&" inside a password into "%26", so that it cannot split the form
    // into further fields.
    return TestSupport::httpRequest(manager, request, "POST",
                                    form.toString(QUrl::FullyEncoded).toUtf8());
}

// Gives an empty string for a refused login and also when no JSON came back, since a body that
// does not parse turns into an empty map. Callers have to check for that before they use the
// token.
QString TestDevServer::loginToken(const QString &user, const QString &pass)
{
    const HttpResult result = postLogin(user, pass);
    const QVariantMap reply = QJsonDocument::fromJson(result.body).toVariant().toMap();
    return reply.value("result").toString() == "OK" ? reply.value("token").toString() : QString();
}

QStringList TestDevServer::reportFiles() const
{
    // Hidden files are listed as well, so a leftover whose name starts with a dot counts as a
    // stored report. A folder that does not exist yet gives an empty list.
    return QDir(reportsDir).entryList(QDir::Files | QDir::Hidden);
}

// Finds the stored file as the one name that was not there before the request, so nothing else may
// store a report in the meantime. The request goes over a raw socket because the header bytes must
// arrive exactly as given, control characters included.
QByteArray TestDevServer::postReport(const QByteArray &headers, const QByteArray &body)
{
    const QString token = loginToken("player", "quill");
    if (token.isEmpty())
        return QByteArray();
    const QStringList before = reportFiles();
    // The token is put into the target without escaping, so it has to consist of characters that
    // may stand in a query as they are.
    const RawResponse response = rawRequest(
            server->port(), "POST", "/bugreport?token=" + token.toUtf8(),
            headers + "Content-Length: " + QByteArray::number(body.size()) + "\r\n", body);
    QStringList added = reportFiles();
    for (const QString &name : before)
        added.removeAll(name);
    // Empty on a refusal, and also when the server answered 200 but stored no file or several.
    if (response.status != 200 || added.size() != 1)
        return QByteArray();
    return TestSupport::readWholeFile(reportsDir + '/' + added.first());
}

void TestDevServer::listeningLine()
{
    QCOMPARE(server->baseUrl().scheme(), QString("http"));
    QCOMPARE(server->baseUrl().host(), QString("127.0.0.1"));
    QVERIFY(server->port() > 0);
}

void TestDevServer::login_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("pass");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("sample account") << "player"
                                    << "quill" << true;
    QTest::newRow("wrong password") << "player"
                                    << "quil" << false;
    QTest::newRow("password case") << "player"
                                   << "QUILL" << false;
    QTest::newRow("user name case") << "Player"
                                    << "quill" << false;
    QTest::newRow("unknown user") << "nobody"
                                  << "quill" << false;
    QTest::newRow("empty password") << "player"
                                    << "" << false;
    // The password is compared as sent; a server that trimmed it would accept this one.
    QTest::newRow("trailing space kept") << "player"
                                         << "quill " << false;
    QTest::newRow("& = # space %") << "anna"
                                   << "p&ss=w#rd 100%" << true;
    // QUrlQuery sends a plus as it stands, so the server has to take "a+b" literally and not read
    // the plus as a space, as form decoders often do.
    QTest::newRow("literal plus") << "bob"
                                  << "a+b" << true;
    // The counterpart: this goes out as "a%20b" and must not match the account's "a+b".
    QTest::newRow("plus is not a space") << "bob"
                                         << "a b" << false;
    QTest::newRow("non-ASCII") << QString::fromUtf8(
            "zo\xc3\xab") << QString::fromUtf8("\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c")
                               << true;
    QTest::newRow("colons in the password") << "carol"
                                            << "with:colons" << true;
    // Fails if the file is split at the last colon or the password is cut at the second one.
    QTest::newRow("only the part before a colon") << "carol"
                                                  << "with" << false;
}

// A refused login is still an HTTP success: the status is 200 either way, and the "result" field
// alone tells them apart. It is "OK" beside a token, or else a message without one.
void TestDevServer::login()
{
    QFETCH(QString, user);
    QFETCH(QString, pass);
    QFETCH(bool, accepted);

    const HttpResult result = postLogin(user, pass);
    QVERIFY2(result.finished && result.error == QNetworkReply::NoError,
             qPrintable(result.errorString));
    QCOMPARE(result.status, 200);
    QVERIFY2(result.header("Content-Type").startsWith("application/json"),
             result.header("Content-Type").constData());

    const QJsonObject reply = QJsonDocument::fromJson(result.body).object();
    const QString message = reply.value("result").toString();
    if (accepted) {
        QCOMPARE(message, QString("OK"));
        QVERIFY2(reply.value("token").toString().size() >= 32, result.body.constData());
    } else {
        QVERIFY2(!message.isEmpty() && message != "OK", result.body.constData());
        QVERIFY2(!reply.contains("token"), "a refused login must not carry a token");
    }
}

// Two logins of the same account must not share a token, so it cannot be derived from the name and
// password alone.
void TestDevServer::loginGivesFreshTokens()
{
    const QString first = loginToken("player", "quill");
    const QString second = loginToken("player", "quill");
    QVERIFY(!first.isEmpty());
    QVERIFY(!second.isEmpty());
    QVERIFY2(first != second, "two logins got the same token");
}

// A token is refused once its lifetime is over; a server of its own, with one second.
void TestDevServer::tokensExpire()
{
    DevServer shortLived(LAUNCHER_DEVSERVER_PATH);
    // No accounts file is given, and the login as player below works all the same. The reports go
    // into the shared folder.
    QVERIFY2(shortLived.start({"--reports", reportsDir, "--token-lifetime", "1"}),
             qPrintable(shortLived.errorString()));
    proxy->map("brief.launcher.test", 80, shortLived.port());
    // Without a token this posts a form, as /login wants it; with one it posts plain text and adds
    // the token to the query, as /bugreport wants it.
    const auto call = [&](const QString &path, const QByteArray &body, const QString &token = {}) {
        QUrl url("http://brief.launcher.test" + path);
        if (!token.isEmpty())
            url.setQuery(QUrlQuery({{"token", token}}));
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          token.isEmpty() ? "application/x-www-form-urlencoded" : "text/plain");
        return TestSupport::httpRequest(manager, request, "POST", body);
    };
    const auto login = [&] {
        return QJsonDocument::fromJson(call("/login", "user=player&pass=quill&t=1").body)
                .object()
                .value("token")
                .toString();
    };
    const QString first = login();
    QVERIFY(!first.isEmpty());
    QCOMPARE(call("/bugreport", "fresh|||", first).status, 200);
    // A little more than the one second that a token lives.
    QTest::qWait(1200);
    const QString second = login(); // also drops the expired ones
    QVERIFY(!second.isEmpty());
    // The order matters: the first token is tried after the second login, and the second token
    // must still work afterwards. That last request has to be made within the second token's own
    // second.
    QCOMPARE(call("/bugreport", "stale|||", first).status, 401);
    QCOMPARE(call("/bugreport", "fresh|||", second).status, 200);
    QVERIFY(shortLived.stop());
}

// Two kinds of refusal: 415 when the content type is not a URL-encoded form, whatever the body
// holds, and 400 when the type is right but the body cannot be read as a login. The JSON and plain
// text rows carry valid credentials, so it is the type that gets them refused.
void TestDevServer::loginRefusesOtherBodies_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    QTest::newRow("JSON") << QByteArray("application/json")
                          << QByteArray(R"({"user":"player","pass":"quill","t":1})") << 415;
    QTest::newRow("plain text") << QByteArray("text/plain")
                                << QByteArray("user=player&pass=quill&t=1") << 415;
    QTest::newRow("multipart") << QByteArray("multipart/form-data; boundary=x")
                               << QByteArray("--x\r\nContent-Disposition: form-data; "
                                             "name=\"user\"\r\n\r\nplayer\r\n--x--\r\n")
                               << 415;
    QTest::newRow("not key=value") << QByteArray("application/x-www-form-urlencoded")
                                   << QByteArray("just some words") << 400;
    QTest::newRow("bad escape") << QByteArray("application/x-www-form-urlencoded")
                                << QByteArray("user=player&pass=%zz&t=1") << 400;
    // The body ends inside an escape: "%2" lacks its second digit. A decoder that does not check
    // the length would read past the end here.
    QTest::newRow("cut escape") << QByteArray("application/x-www-form-urlencoded")
                                << QByteArray("user=player&pass=quill&t=1%2") << 400;
    QTest::newRow("no time") << QByteArray("application/x-www-form-urlencoded")
                             << QByteArray("user=player&pass=quill") << 400;
    QTest::newRow("time not a number") << QByteArray("application/x-www-form-urlencoded")
                                       << QByteArray("user=player&pass=quill&t=soon") << 400;
    QTest::newRow("empty body") << QByteArray("application/x-www-form-urlencoded") << QByteArray()
                                << 400;
    // The length is given because the first byte is a NUL, at which a plain C string would end.
    QTest::newRow("binary") << QByteArray("application/x-www-form-urlencoded")
                            << QByteArray("\x00\xff\x01=\x80", 5) << 400;
}

// A refusal is plain text that mentions the expected form, so that a developer with a wrong client
// can see what to change. The valid login at the end shows that the bad body did no harm to the
// server.
void TestDevServer::loginRefusesOtherBodies()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(int, status);

    QNetworkRequest request = accountsRequest("/login");
    request.setRawHeader("Content-Type", contentType);
    const HttpResult result = TestSupport::httpRequest(manager, request, "POST", body);
    QCOMPARE(result.status, status);
    QVERIFY2(result.body.contains("form"),
             QByteArray("the refusal should say what is expected: " + result.body).constData());
    QVERIFY2(result.header("Content-Type").startsWith("text/plain"),
             result.header("Content-Type").constData());

    // Still serving afterwards.
    QVERIFY(!loginToken("player", "quill").isEmpty());
}

void TestDevServer::bugReport_data()
{
    QTest::addColumn<QString>("token"); // "login": a token from a real login
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    // All 256 values in order, NUL, line breaks and invalid UTF-8 among them. Sent twice, 512
    // bytes in all, so that a 0xff is also followed by a NUL.
    QByteArray everyByte;
    for (int i = 0; i < 256; ++i)
        everyByte += char(i);
    const QByteArray text = QString::fromUtf8("It crashed \xe2\x80\x94 twice.\n|||log line 1\r\n"
                                              "log line 2\n")
                                    .toUtf8();

    QTest::newRow("accepted text") << "login" << text << 200;
    QTest::newRow("accepted, every byte value") << "login" << everyByte + everyByte << 200;
    QTest::newRow("accepted, empty comments and log") << "login" << QByteArray("|||") << 200;
    // The limit itself is still allowed, and one byte more, in the next row, is refused. A change
    // of "greater than" to "at least" in the server fails here.
    QTest::newRow("accepted, exactly 16 MiB")
            << "login" << QByteArray(int(reportLimit), 'x') << 200;
    QTest::newRow("over 16 MiB") << "login" << QByteArray(int(reportLimit) + 1, 'x') << 413;
    // Has the 32 characters that login() asks of a real token, but was not handed out by any
    // login.
    QTest::newRow("unknown token") << "0123456789abcdef0123456789abcdef" << text << 401;
    QTest::newRow("empty token") << "" << text << 401;
    QTest::newRow("no token at all") << "none" << text << 401;
}

// Posts a body and compares the reports folder before and after: a refusal must leave no file, and
// an accepted report exactly one. That file is a block of header lines, an empty line and then the
// body, byte for byte.
void TestDevServer::bugReport()
{
    QFETCH(QString, token);
    QFETCH(QByteArray, body);
    QFETCH(int, status);

    if (token == "login") {
        // From here on the variable holds the real token, and the last check searches the stored
        // file for it.
        token = loginToken("player", "quill");
        QVERIFY(!token.isEmpty());
    }
    QUrl url("http://accounts.launcher.test/bugreport");
    if (token != "none") {
        QUrlQuery query;
        query.addQueryItem("token", token);
        url.setQuery(query);
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, "Quillmoor Launcher 2.1");
    request.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");

    const QStringList before = reportFiles();
    const HttpResult result = TestSupport::httpRequest(manager, request, "POST", body);
    QVERIFY2(result.finished, "no answer to the bug report");
    QCOMPARE(result.status, status);

    QStringList added = reportFiles();
    for (const QString &name : before)
        added.removeAll(name);
    if (status != 200) {
        QVERIFY2(added.isEmpty(), qPrintable("a refused report was stored: " + added.join(' ')));
        return;
    }
    QCOMPARE(added.size(), 1);
    const QByteArray stored = TestSupport::readWholeFile(reportsDir + '/' + added.first());
    // The first empty line ends the header block, so later ones belong to the body.
    const int split = stored.indexOf("\n\n");
    QVERIFY2(split > 0, "the stored report has no header block");
    const QByteArray header = stored.left(split);
    // The header block was cut before its last line break, so this also needs another line to
    // follow the user's.
    QVERIFY2(header.contains("user: player\n"), header.constData());
    QVERIFY2(header.contains("time: "), header.constData());
    // Compared as a plain condition, so that a difference does not print up to 16 MiB of body.
    QVERIFY2(stored.mid(split + 2) == body, "the stored body differs from what was sent");
    QVERIFY2(!stored.contains(token.toUtf8()), "the token was written into the report file");
}

void TestDevServer::reportHeaderLinesEscapeControlCharacters_data()
{
    QTest::addColumn<QByteArray>("userAgent"); // as sent on the wire
    QTest::addColumn<QByteArray>("storedLine"); // the report's user-agent line

    // A bare "\r" does not end a header on the wire, but a viewer may show it as a line break, and
    // "bytes: 1" would then pass for a line the server wrote. It has to be stored as a backslash
    // and an "r".
    QTest::newRow("bare CR forging a line")
            << QByteArray("Launcher\rbytes: 1") << QByteArray("user-agent: Launcher\\rbytes: 1");
    // The octal bytes 001, 033 and 177 become "\x01", "\x1b" and "\x7f"; the "d" after the last
    // one is the plain letter that was sent.
    QTest::newRow("other control bytes") << QByteArray("a\001b\033[2Jc\177d")
                                         << QByteArray("user-agent: a\\x01b\\x1b[2Jc\\x7fd");
    // The client sends real backslashes here. They are doubled, so that a typed "\r" reads
    // differently from an escaped carriage return.
    QTest::newRow("backslash stays distinguishable")
            << QByteArray("C:\\r\\n") << QByteArray("user-agent: C:\\\\r\\\\n");
    QTest::newRow("plain text unchanged") << QByteArray("Quillmoor Launcher 2.1")
                                          << QByteArray("user-agent: Quillmoor Launcher 2.1");
}

// Sends a User-Agent of raw bytes and checks the stored header block in three ways: no control
// byte but the line feed, the expected escaped line among the others, and no more lines than
// usual.
void TestDevServer::reportHeaderLinesEscapeControlCharacters()
{
    QFETCH(QByteArray, userAgent);
    QFETCH(QByteArray, storedLine);

    const QByteArray body = "comments|||log";
    const QByteArray stored
            = postReport("User-Agent: " + userAgent + "\r\nContent-Type: text/plain\r\n", body);
    QVERIFY(!stored.isEmpty());
    // The one extra character keeps the last line's break, which gives the empty seventh entry
    // when the block is split. With no empty line in the file, indexOf() is -1 and the header
    // comes out empty, which fails below.
    const QByteArray header = stored.left(stored.indexOf("\n\n") + 1);
    for (const char c : header) {
        // Where char is signed, a byte such as 0xe2 would be negative and count as less than 0x20.
        const auto byte = static_cast<unsigned char>(c);
        QVERIFY2(c == '\n' || (byte >= 0x20 && byte != 0x7f),
                 qPrintable(QString("control byte 0x%1 in the header block:\n%2")
                                    .arg(byte, 2, 16, QChar('0'))
                                    .arg(QString::fromLatin1(header))));
    }
    const QList<QByteArray> lines = header.split('\n');
    QVERIFY2(lines.contains(storedLine), header.constData());
    QCOMPARE(lines.size(), 7); // six lines and the empty rest after the last break
    QVERIFY2(stored.endsWith("\n\n" + body), stored.constData());
}

// The expected number is the length of what follows the last separator: 0 without one, 4 for
// "abc\n" and 9 for "launcher\n". In the last row the game's log holds the separator too, and
// counting from the first one would give a larger number.
void TestDevServer::reportNamesTheLauncherLogPart_data()
{
    const QByteArray separator = LauncherLog::reportSeparator;
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("launcherLogBytes");
    QTest::newRow("a launcher without its log") << QByteArray("comments|||log") << 0;
    QTest::newRow("game log and launcher log") << "comments|||log" + separator + "abc\n" << 4;
    QTest::newRow("the game printed the separator") << "c|||" + separator + "game" + separator
                    + "launcher\n" << 9;
}

// The body is stored as sent; a header line says how much of its end is the launcher's log.
void TestDevServer::reportNamesTheLauncherLogPart()
{
    QFETCH(QByteArray, body);
    QFETCH(int, launcherLogBytes);
    const QByteArray stored = postReport("Content-Type: text/plain\r\n", body);
    QVERIFY(!stored.isEmpty());
    // The line breaks on both sides make this match a whole line, so an expected 4 is not found in
    // 45. They also mean that the line cannot be the first of the file.
    QVERIFY2(
            stored.contains("\nlauncher-log-bytes: " + QByteArray::number(launcherLogBytes) + "\n"),
            stored.constData());
    QVERIFY(stored.endsWith("\n\n" + body));
}

// The first rows are spellings that must reach a file, the later ones paths that must get 404. A
// refused path looks just like a missing file, so the answer does not tell whether something is
// there.
void TestDevServer::staticPaths_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // for 200

    QTest::newRow("plain") << QByteArray("/content/a.bin") << 200 << QByteArray("alpha");
    QTest::newRow("query ignored") << QByteArray("/content/manifest.json?t=1700000000") << 200
                                   << QByteArray("{\"game-server\":\"gs\"}");
    // The launcher puts "./" between its base address and a file's path, so these segments have to
    // be dropped and not refused.
    QTest::newRow("./ segment") << QByteArray("/content/./a.bin") << 200 << QByteArray("alpha");
    QTest::newRow("./ in a subfolder")
            << QByteArray("/content/sub/./b.bin") << 200 << QByteArray("beta");
    QTest::newRow("platform folder then ./")
            << QByteArray("/content/windows64/./a.exe.qtzip") << 200 << QByteArray("packed");
    QTest::newRow("double slash") << QByteArray("/content//sub//b.bin") << 200
                                  << QByteArray("beta");
    // "%20", "%23" and "%25" stand for the space, the "#" and the "%" of the file "we ird#%.bin".
    QTest::newRow("encoded space # %")
            << QByteArray("/content/we%20ird%23%25.bin") << 200 << QByteArray("odd name");
    QTest::newRow("encoded letters")
            << QByteArray("/content/%61.bin") << 200 << QByteArray("alpha");
    QTest::newRow("test content") << QByteArray("/test-content/./t.bin") << 200
                                  << QByteArray("test tree");
    // An empty file is still a file: 200 with a Content-Length of 0.
    QTest::newRow("empty file") << QByteArray("/content/empty.bin") << 200 << QByteArray();

    QTest::newRow("missing") << QByteArray("/content/nothing.bin") << 404 << QByteArray();
    QTest::newRow("folder") << QByteArray("/content/sub") << 404 << QByteArray();
    QTest::newRow("folder slash") << QByteArray("/content/sub/") << 404 << QByteArray();
    QTest::newRow("content root") << QByteArray("/content/") << 404 << QByteArray();
    QTest::newRow("no slash after prefix") << QByteArray("/content") << 404 << QByteArray();
    // The prefix has to end at a slash; comparing just its letters would let "/contentx" through.
    QTest::newRow("other prefix") << QByteArray("/contentx/a.bin") << 404 << QByteArray();
    QTest::newRow("..") << QByteArray("/content/../secret.txt") << 404 << QByteArray();
    QTest::newRow(".. deeper") << QByteArray("/content/sub/../../secret.txt") << 404
                               << QByteArray();
    // This would resolve to a.bin, which exists, so the 404 shows that ".." is refused as such and
    // not resolved and then checked.
    QTest::newRow(".. staying inside")
            << QByteArray("/content/sub/../a.bin") << 404 << QByteArray();
    QTest::newRow("%2e%2e") << QByteArray("/content/%2e%2e/secret.txt") << 404 << QByteArray();
    // The slash is encoded as well, so ".." appears as a segment only after decoding. A check made
    // on the raw target would miss it.
    QTest::newRow("%2E%2E%2F") << QByteArray("/content/%2E%2E%2Fsecret.txt") << 404 << QByteArray();
    QTest::newRow(".%2e") << QByteArray("/content/.%2e/secret.txt") << 404 << QByteArray();
    QTest::newRow("..%2f from a subfolder")
            << QByteArray("/content/sub/..%2f..%2fsecret.txt") << 404 << QByteArray();
    QTest::newRow("backslashes") << QByteArray("/content/..\\secret.txt") << 404 << QByteArray();
    // This file does exist under that very name, so the 404 comes from the rule against
    // backslashes and not from a failed lookup. The same holds for the "%5c" spelling below.
    QTest::newRow("backslash in a name")
            << QByteArray("/content/back\\slash.bin") << 404 << QByteArray();
    QTest::newRow("%5c in a name")
            << QByteArray("/content/back%5cslash.bin") << 404 << QByteArray();
    QTest::newRow("%5c") << QByteArray("/content/..%5csecret.txt") << 404 << QByteArray();
    QTest::newRow("%5C in a subfolder")
            << QByteArray("/content/sub%5C..%5C..%5Csecret.txt") << 404 << QByteArray();
    QTest::newRow("test-content to content")
            << QByteArray("/test-content/../content/a.bin") << 404 << QByteArray();
    // Decoded, the name holds a NUL. Handed to a C function it would end there and open a.bin, so
    // the name has to be refused whole.
    QTest::newRow("NUL byte") << QByteArray("/content/a.bin%00.txt") << 404 << QByteArray();
    // The link itself lies inside the folder and its path is plain; where it leads is what makes
    // it a 404.
    QTest::newRow("symlink out of the folder")
            << QByteArray("/content/link.txt") << 404 << QByteArray();
    // Decoded once this is a folder literally named "%2e%2e", which does not exist. A second
    // decoding would turn it into "..".
    QTest::newRow("double-encoded ..")
            << QByteArray("/content/%252e%252e/secret.txt") << 404 << QByteArray();
}

// Sends each target unchanged over a raw socket. For a refusal the status is not enough: the body
// is searched too, in case the secret file's text comes along with a 404.
void TestDevServer::staticPaths()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    const RawResponse response = rawRequest(server->port(), "GET", target);
    QCOMPARE(response.status, status);
    if (status == 200) {
        QCOMPARE(response.body, body);
        QCOMPARE(response.header("Content-Length"), QByteArray::number(body.size()));
    } else {
        QVERIFY2(!response.body.contains("outside the content folder"),
                 "a file outside the content folder was served");
    }
}

// The launcher's own URL shapes through the tunnel: base + "manifest.json?t=...", base +
// "./path.qtzip", base + platform + "/./path.qtzip".
void TestDevServer::launcherStylePaths()
{
    // Ends in a slash, so that each case can append its path directly.
    const QString base = "http://content.launcher.test/content/";
    const QList<QPair<QString, QByteArray>> cases = {
            {base + "manifest.json?t=1700000000", "{\"game-server\":\"gs\"}"},
            {base + "./a.bin", "alpha"},
            {base + "windows64/./a.exe.qtzip", "packed"},
            {base + "./sub/b.bin", "beta"},
    };
    for (const auto &c : cases) {
        QNetworkRequest request(QUrl(c.first, QUrl::TolerantMode));
        request.setHeader(QNetworkRequest::UserAgentHeader, TransferPolicy::userAgent);
        const HttpResult result = TestSupport::httpRequest(manager, request);
        QVERIFY2(result.status == 200, qPrintable(c.first + ": " + result.errorString));
        QVERIFY2(result.body == c.second, qPrintable(c.first));
    }
}

void TestDevServer::manifestGzipCopy_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("gzipped");

    QTest::newRow("gzip asked for") << QByteArray("Accept-Encoding: gzip, deflate\r\n") << true;
    QTest::newRow("gzip with a weight")
            << QByteArray("Accept-Encoding: br, gzip;q=0.5\r\n") << true;
    // A weight of 0 means that the client does not accept gzip, so looking for the word alone
    // would give the wrong answer.
    QTest::newRow("gzip refused") << QByteArray("Accept-Encoding: gzip;q=0, deflate\r\n") << false;
    QTest::newRow("nothing asked for") << QByteArray() << false;
    // Offsets count in the plain file, so a range gets plain bytes even though gzip was offered.
    // "0-" covers the whole file, which is why the test can compare this 206 with the full text.
    QTest::newRow("a range") << QByteArray("Accept-Encoding: gzip\r\nRange: bytes=0-\r\n") << false;
}

// A kept release beside its gzip copy, as the publisher writes them: the copy goes out to a
// client that asks for gzip, the plain bytes to any other.
void TestDevServer::manifestGzipCopy()
{
    QFETCH(QByteArray, headers);
    QFETCH(bool, gzipped);

    // 500 similar entries, so that the copy gets far below a quarter of the size, which is checked
    // later. The "{}" added last takes up the comma left by the loop and keeps this valid JSON.
    QByteArray plain = "{\"game-server\":\"gs\",\".\":{\"files\":[";
    for (int i = 0; i < 500; ++i)
        plain += "{\"name\":\"f" + QByteArray::number(i) + "\",\"size\":1},";
    plain += "{}]}}";
    QVERIFY(TestSupport::writeWholeFile(contentDir + "/releases/4.json", plain));
    QVERIFY(TestSupport::writeWholeFile(contentDir + "/releases/4.json.gz",
                                        GzipCopy::compress(plain)));

    const RawResponse response
            = rawRequest(server->port(), "GET", "/content/releases/4.json?t=1", headers);
    QVERIFY2(response.status == 200 || response.status == 206, response.head.constData());
    // Wanted on the plain answer as well: a cache that stored it without this could hand one
    // client's form to another that asked for something else.
    QCOMPARE(response.header("Vary"), QByteArray("Accept-Encoding"));
    if (!gzipped) {
        QVERIFY2(response.header("Content-Encoding").isEmpty(), response.head.constData());
        QVERIFY(response.body == plain);
        return;
    }
    QCOMPARE(response.header("Content-Encoding"), QByteArray("gzip"));
    QCOMPARE(response.header("Content-Length"), QByteArray::number(response.body.size()));
    QVERIFY2(response.body.size() < plain.size() / 4, response.head.constData());
    QByteArray inflated;
    Problem problem;
    QVERIFY2(GzipCopy::inflate(response.body, plain.size(), &inflated, &problem),
             qPrintable(problem.logText()));
    QVERIFY(inflated == plain);
}

// ten.bin holds its own offsets as digits, so a body shows at once which bytes were sent. Both
// ends of a range are inclusive: "2-4" gives three bytes.
void TestDevServer::ranges_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("no range") << QByteArray() << 200 << QByteArray() << QByteArray("0123456789");
    QTest::newRow("middle") << QByteArray("bytes=2-4") << 206 << QByteArray("bytes 2-4/10")
                            << QByteArray("234");
    QTest::newRow("from offset") << QByteArray("bytes=7-") << 206 << QByteArray("bytes 7-9/10")
                                 << QByteArray("789");
    // The last three bytes: 10 - 3 = 7, so offsets 7 to 9. A suffix longer than the file, in the
    // next row, starts at 0 and not below.
    QTest::newRow("suffix") << QByteArray("bytes=-3") << 206 << QByteArray("bytes 7-9/10")
                            << QByteArray("789");
    QTest::newRow("suffix longer than file")
            << QByteArray("bytes=-100") << 206 << QByteArray("bytes 0-9/10")
            << QByteArray("0123456789");
    QTest::newRow("end past the file") << QByteArray("bytes=5-100") << 206
                                       << QByteArray("bytes 5-9/10") << QByteArray("56789");
    QTest::newRow("last byte") << QByteArray("bytes=9-9") << 206 << QByteArray("bytes 9-9/10")
                               << QByteArray("9");
    // Offset 10 is the first one past the end, so nothing can be sent and the answer names just
    // the file's size. The row before, offset 9, is the last that works.
    QTest::newRow("starts at the end")
            << QByteArray("bytes=10-") << 416 << QByteArray("bytes */10") << QByteArray();
    QTest::newRow("empty suffix") << QByteArray("bytes=-0") << 416 << QByteArray("bytes */10")
                                  << QByteArray();
    // Several ranges at once are not served in parts; the server ignores the header and sends the
    // whole file with 200.
    QTest::newRow("several ranges: whole file")
            << QByteArray("bytes=0-1,5-6") << 200 << QByteArray() << QByteArray("0123456789");
}

// With no range the header is left out completely, not sent empty. An expected Content-Range of
// nothing means that the header must be absent or empty, as on the 200 rows.
void TestDevServer::ranges()
{
    QFETCH(QByteArray, range);
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(QByteArray, body);

    const RawResponse response
            = rawRequest(server->port(), "GET", "/content/ten.bin",
                         range.isEmpty() ? QByteArray() : "Range: " + range + "\r\n");
    QCOMPARE(response.status, status);
    QCOMPARE(response.header("Content-Range"), contentRange);
    QCOMPARE(response.body, body);
    if (status != 416)
        QCOMPARE(response.header("Content-Length"), QByteArray::number(body.size()));
}

// HEAD gives the same length as GET but no body, and it follows the same path rules, so it cannot
// be used to probe for files outside the folder.
void TestDevServer::head()
{
    const RawResponse response = rawRequest(server->port(), "HEAD", "/content/ten.bin");
    QCOMPARE(response.status, 200);
    QCOMPARE(response.header("Content-Length"), QByteArray("10"));
    QVERIFY2(response.body.isEmpty(), "HEAD answered with a body");
    QVERIFY(!response.header("Last-Modified").isEmpty());

    QCOMPARE(rawRequest(server->port(), "HEAD", "/content/../secret.txt").status, 404);
}

// A file of a few MiB arrives whole through the tunnel; then, slowed down, the tunnel is cut
// in the middle and the download fails instead of passing for complete.
void TestDevServer::largeDownloadAndCut()
{
    const QByteArray expected = TestSupport::readWholeFile(contentDir + "/big.bin");
    QNetworkRequest request(QUrl("http://content.launcher.test/content/./big.bin"));
    const HttpResult whole = TestSupport::httpRequest(manager, request);
    QCOMPARE(whole.status, 200);
    QCOMPARE(whole.header("Content-Length"), QByteArray::number(expected.size()));
    QVERIFY2(whole.body == expected, "the large file arrived changed");

    QNetworkAccessManager fresh; // no kept-alive connection: the next request opens a tunnel
    // At this rate the 3 MiB take about 12 seconds, so the cut made after the first progress falls
    // well inside the download.
    proxy->setThrottle(256 * 1024);
    QNetworkReply *reply = fresh.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    qint64 received = 0;
    connect(reply, &QNetworkReply::downloadProgress, this,
            [&received](qint64 bytes, qint64) { received = bytes; });
    QTRY_VERIFY_WITH_TIMEOUT(received > 0, 10000);
    proxy->cutAll();
    // The proxy is shared, so the limit is lifted again for the tests that follow.
    proxy->setThrottle(0);
    // The signal may already have been emitted, and wait() would sit waiting for another one, so
    // the count is looked at first.
    QVERIFY(finished.count() == 1 || finished.wait(10000));
    QVERIFY2(reply->error() != QNetworkReply::NoError,
             "a download cut in the middle finished without an error");
    QVERIFY(reply->readAll().size() < expected.size());
    delete reply;
}

// A login, a report and a download on a server of its own, so that its log holds exactly these
// three requests. Afterwards everything the server wrote, meaning the log, its standard error and
// the report files, is searched for the password and the token.
void TestDevServer::requestLogKeepsSecrets()
{
    DevServer own(LAUNCHER_DEVSERVER_PATH);
    own.setCaptureStandardError(true);
    const QString logPath = dir.filePath("secrets.log");
    const QString ownReports = dir.filePath("secret-reports");
    QVERIFY2(own.start({"--accounts", dir.filePath("accounts.txt"), "--content", contentDir,
                        "--reports", ownReports, "--request-log", logPath}),
             qPrintable(own.errorString()));
    proxy->map("secrets.launcher.test", 80, own.port());

    const QString password = "Pa55-not-in-any-log";
    QUrlQuery form;
    form.addQueryItem("user", "dave");
    form.addQueryItem("pass", password);
    form.addQueryItem("t", "1700000000");
    QNetworkRequest loginRequest(QUrl("http://secrets.launcher.test/login"));
    loginRequest.setHeader(QNetworkRequest::UserAgentHeader, TransferPolicy::userAgent);
    loginRequest.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    const HttpResult login = TestSupport::httpRequest(manager, loginRequest, "POST",
                                                      form.toString(QUrl::FullyEncoded).toUtf8());
    const QString token = QJsonDocument::fromJson(login.body).object().value("token").toString();
    QVERIFY2(!token.isEmpty(), login.body.constData());

    QUrlQuery query;
    query.addQueryItem("token", token);
    QUrl reportUrl("http://secrets.launcher.test/bugreport");
    reportUrl.setQuery(query);
    QNetworkRequest reportRequest(reportUrl);
    reportRequest.setHeader(QNetworkRequest::UserAgentHeader, "Quillmoor Launcher 2.1");
    reportRequest.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");
    QCOMPARE(TestSupport::httpRequest(manager, reportRequest, "POST", "it broke|||").status, 200);

    QNetworkRequest fileRequest(QUrl("http://secrets.launcher.test/content/ten.bin?t=5"));
    fileRequest.setHeader(QNetworkRequest::UserAgentHeader, TransferPolicy::userAgent);
    QCOMPARE(TestSupport::httpRequest(manager, fileRequest).status, 200);
    // The log is read after the server has ended, so that nothing is still waiting to be written.
    QVERIFY2(own.stop(), "the server did not end cleanly");

    const QByteArray log = TestSupport::readWholeFile(logPath);
    // trimmed() removes the last line break, which would otherwise add an empty fourth line.
    const QList<QByteArray> lines = log.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    QList<QJsonObject> entries;
    for (const QByteArray &line : lines) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        QVERIFY2(document.isObject(), qPrintable(error.errorString() + ": " + line));
        entries << document.object();
        for (const char *key : {"time", "method", "path", "status", "bytes", "userAgent"})
            QVERIFY2(document.object().contains(key),
                     qPrintable(QString(key) + " missing: " + line));
    }
    QCOMPARE(entries[0].value("method").toString(), QString("POST"));
    QCOMPARE(entries[0].value("path").toString(), QString("/login"));
    QCOMPARE(entries[0].value("status").toInt(), 200);
    // The reply may go out compressed (Qt asks for gzip), so only its presence is certain.
    QVERIFY(entries[0].value("bytes").toInt() > 0);
    QCOMPARE(entries[0].value("userAgent").toString(), QString(TransferPolicy::userAgent));
    // The request had the token in its query, and the logged path ends before the "?". The
    // download's "?t=5" is missing below in the same way.
    QCOMPARE(entries[1].value("path").toString(), QString("/bugreport"));
    QCOMPARE(entries[1].value("userAgent").toString(), QString("Quillmoor Launcher 2.1"));
    QCOMPARE(entries[2].value("method").toString(), QString("GET"));
    QCOMPARE(entries[2].value("path").toString(), QString("/content/ten.bin"));
    QCOMPARE(entries[2].value("bytes").toInt(), 10);
    QVERIFY(QDateTime::fromString(entries[2].value("time").toString(), Qt::ISODateWithMs)
                    .isValid());

    // Neither secret, in any spelling, anywhere the server writes.
    QByteArray written = log + own.standardError();
    for (const QString &name : QDir(ownReports).entryList(QDir::Files | QDir::Hidden))
        written += TestSupport::readWholeFile(ownReports + '/' + name);
    // Shows that the report files really are part of the searched text; without it the search for
    // the secrets could succeed by looking at nothing.
    QVERIFY2(written.contains("it broke|||"), "the report was not stored");
    const QByteArrayList secrets
            = {password.toUtf8(), QUrl::toPercentEncoding(password), token.toUtf8()};
    for (const QByteArray &secret : secrets)
        QVERIFY2(!written.contains(secret), QByteArray("written out: " + secret).constData());
}

void TestDevServer::headLimits_data()
{
    QTest::addColumn<int>("headers"); // besides Host and Connection
    QTest::addColumn<int>("valueSize");
    QTest::addColumn<int>("status");

    // rawRequest() adds Host and Connection: 98 + 2 = 100 headers, the most that is allowed. The
    // next row makes it 101.
    QTest::newRow("100 headers") << 98 << 10 << 200;
    QTest::newRow("101 headers") << 99 << 10 << 431;
    QTest::newRow("5000 headers") << 4998 << 1 << 431;
    // The fillers come to 50740 bytes here and to 72890 in the next row. Both have far fewer than
    // 100 headers, so it is the size that gets the second one refused.
    QTest::newRow("50 KiB of headers") << 50 << 1000 << 200;
    QTest::newRow("70 KiB of headers") << 60 << 1200 << 431;
}

void TestDevServer::headLimits()
{
    QFETCH(int, headers);
    QFETCH(int, valueSize);
    QFETCH(int, status);

    QByteArray extra;
    for (int i = 0; i < headers; ++i)
        extra += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(valueSize, 'v') + "\r\n";
    const RawResponse response = rawRequest(server->port(), "GET", "/content/a.bin", extra);
    QCOMPARE(response.status, status);
    if (status == 200)
        QCOMPARE(response.body, QByteArray("alpha"));

    // The server is still there for the next client.
    QCOMPARE(rawRequest(server->port(), "GET", "/content/ten.bin").body, QByteArray("0123456789"));
}

void TestDevServer::slowHeadIsCutOff_data()
{
    QTest::addColumn<QVector<int>>("gapsMs"); // before each header line

    // Each read comes well within any per-read timeout, but the whole head must not take
    // longer than a few seconds.
    QTest::newRow("a header line a second") << QVector<int>(15, 1000);
    // The wait for the next bytes is a short one, ended by the head's deadline.
    QTest::newRow("a header line just before the deadline") << QVector<int>{4950};
}

void TestDevServer::slowHeadIsCutOff()
{
    QFETCH(QVector<int>, gapsMs);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    QVERIFY(socket.waitForConnected(5000));
    QByteArray answer;
    // Collects the answer for ms milliseconds, or until the server closes the connection.
    const auto readFor = [&](qint64 ms) {
        QElapsedTimer waited;
        waited.start();
        while (socket.state() == QAbstractSocket::ConnectedState && waited.elapsed() < ms) {
            // The time may run out between the loop's check and this call. The result is kept at 1
            // or more because waitForReadyRead(-1) would wait without end.
            socket.waitForReadyRead(int(qMax<qint64>(1, ms - waited.elapsed())));
            answer += socket.readAll();
        }
    };
    QElapsedTimer clock;
    clock.start();
    // The empty line that ends a head is not sent, here or later, so the server goes on waiting
    // for more of it.
    socket.write("GET /content/a.bin HTTP/1.1\r\nHost: content.launcher.test\r\n");
    socket.flush();
    for (int line = 0; line < gapsMs.size(); ++line) {
        readFor(gapsMs.at(line));
        if (socket.state() != QAbstractSocket::ConnectedState)
            break;
        socket.write("X-Slow-" + QByteArray::number(line) + ": 1\r\n");
        socket.flush();
    }
    // Gives the server up to 9 seconds in all, counted from the first byte. When that time is
    // already over the argument is negative and the loop does not run.
    readFor(9000 - clock.elapsed());
    const qint64 elapsed = clock.elapsed();
    // The client does not close the socket itself, so a closed one is the server's doing.
    QVERIFY2(socket.state() != QAbstractSocket::ConnectedState,
             qPrintable(QString("still connected after %1 ms").arg(elapsed)));
    // One answer, and the connection ends with it.
    QVERIFY2(answer.startsWith("HTTP/1.1 408 "), answer.constData());
    QCOMPARE(answer.count("HTTP/1.1 "), 1);
}

// The stalled clients are connected first and stay open, while a login and a download have to be
// answered as if they were not there.
void TestDevServer::slowClientsLeaveRoomForOthers()
{
    // Ten clients that stall inside their heads, as many as a small worker pool has.
    std::vector<std::unique_ptr<QTcpSocket>> stalled;
    for (int i = 0; i < 10; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, server->port());
        QVERIFY(socket->waitForConnected(5000));
        socket->write("POST /login HTTP/1.1\r\nHost: accounts.launcher.test\r\n");
        QVERIFY(socket->waitForBytesWritten(5000));
        stalled.push_back(std::move(socket));
    }
    QTest::qWait(300); // the server has taken them on

    QUrlQuery form;
    form.addQueryItem("user", "player");
    form.addQueryItem("pass", "quill");
    form.addQueryItem("t", "1700000000");
    QNetworkRequest login = accountsRequest("/login");
    login.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    // Three seconds is less than a stalled head is given (see the 4950 ms row of
    // slowHeadIsCutOff_data), so a login answered in time did not simply wait until the stalled
    // clients were thrown out.
    const HttpResult loginResult = TestSupport::httpRequest(
            manager, login, "POST", form.toString(QUrl::FullyEncoded).toUtf8(), 3000);
    QVERIFY2(loginResult.finished, "login waited for the stalled clients");
    QVERIFY2(loginResult.body.contains("\"OK\""), loginResult.body.constData());

    const HttpResult content = TestSupport::httpRequest(
            manager, QNetworkRequest(QUrl("http://content.launcher.test/content/ten.bin")), "GET",
            {}, 3000);
    QVERIFY2(content.finished, "a download waited for the stalled clients");
    QCOMPARE(content.body, QByteArray("0123456789"));
}

void TestDevServer::bodyLimits_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<int>("status");

    const QByteArray form = "application/x-www-form-urlencoded";
    // A login form is small; a larger body is no login, whatever it announces, and is not
    // read to its end before it is refused.
    QTest::newRow("login form of 8 KiB") << QByteArray("/login") << form << 8 * 1024 << 200;
    QTest::newRow("login form of 8 KiB and a byte")
            << QByteArray("/login?t=1") << form << 8 * 1024 + 1 << 413;
    // By its type alone this would be a 415 (see loginRefusesOtherBodies_data). The 413 shows that
    // the size is judged first.
    QTest::newRow("login of 1 MiB of text")
            << QByteArray("/login") << QByteArray("text/plain") << (1 << 20) << 413;
    QTest::newRow("content route, 1 MiB posted")
            << QByteArray("/content/a.bin") << QByteArray("text/plain") << (1 << 20) << 413;
}

void TestDevServer::bodyLimits()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, contentType);
    QFETCH(int, bodySize);
    QFETCH(int, status);

    // The text before the filler is 29 bytes long, so the body comes to exactly bodySize. It is a
    // complete login with one more field, which is why the row of 8 KiB can expect "OK".
    const QByteArray body = "user=player&pass=quill&t=1&x=" + QByteArray(bodySize - 29, 'x');
    const RawResponse response = rawRequest(server->port(), "POST", path,
                                            "Content-Type: " + contentType + "\r\nContent-Length: "
                                                    + QByteArray::number(body.size()) + "\r\n",
                                            body);
    QCOMPARE(response.status, status);
    if (status == 200)
        QVERIFY2(response.body.contains("\"OK\""), response.body.constData());
    QCOMPARE(rawRequest(server->port(), "GET", "/content/ten.bin").body, QByteArray("0123456789"));
}

void TestDevServer::slowBodyIsCutOff_data()
{
    QTest::addColumn<int>("gapMs"); // between body bytes; 0: none is sent

    // Each byte comes well within any per-read timeout, but far below any useful rate.
    QTest::newRow("a byte every two seconds") << 2000;
    QTest::newRow("nothing after the head") << 0;
}

// The head is complete and announces 1000 bytes that do not come in time: at one byte every two
// seconds they would take over half an hour. The server has to answer 408 and close within the 12
// seconds given here.
void TestDevServer::slowBodyIsCutOff()
{
    QFETCH(int, gapMs);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    QVERIFY(socket.waitForConnected(5000));
    QElapsedTimer clock;
    clock.start();
    socket.write("POST /login HTTP/1.1\r\nHost: accounts.launcher.test\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\n"
                 "Content-Length: 1000\r\n\r\n");
    socket.flush();
    QByteArray answer;
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 12000) {
        // Serves as the pause between two bytes as well, so the client goes on sending at its slow
        // rate until the server closes.
        socket.waitForReadyRead(gapMs > 0 ? gapMs : 500);
        answer += socket.readAll();
        if (gapMs > 0 && socket.state() == QAbstractSocket::ConnectedState) {
            socket.write("u");
            socket.flush();
        }
    }
    answer += socket.readAll();
    QVERIFY2(socket.state() != QAbstractSocket::ConnectedState,
             qPrintable(QString("still connected after %1 ms").arg(clock.elapsed())));
    QVERIFY2(answer.startsWith("HTTP/1.1 408 "), answer.constData());
}

void TestDevServer::tricklingBodiesLeaveRoomForOthers()
{
    // More clients than workers, each sending its report a byte now and then: the pool must
    // be free again within seconds, not when the last of them is done.
    std::vector<std::unique_ptr<QTcpSocket>> trickling;
    for (size_t i = 0; i < 34; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, server->port());
        QVERIFY(socket->waitForConnected(5000));
        // The head is complete here and the body has begun, unlike in
        // slowClientsLeaveRoomForOthers(), so these clients get past the wait for a head and into
        // the one for a body.
        socket->write("POST /bugreport?token=x HTTP/1.1\r\nHost: accounts.launcher.test\r\n"
                      "Content-Type: text/plain\r\nContent-Length: 100000\r\n\r\nx");
        QVERIFY(socket->waitForBytesWritten(5000));
        trickling.push_back(std::move(socket));
    }
    // The timer fires while httpRequest() runs the event loop, so the clients go on dripping
    // during the download that is being measured.
    QTimer drip;
    connect(&drip, &QTimer::timeout, this, [&trickling] {
        for (const auto &socket : trickling) {
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->write("x");
        }
    });
    drip.start(2000);

    QElapsedTimer clock;
    clock.start();
    const HttpResult content = TestSupport::httpRequest(
            manager, QNetworkRequest(QUrl("http://content.launcher.test/content/ten.bin")), "GET",
            {}, 15000);
    QVERIFY2(content.finished, "a download waited for the trickling clients");
    QCOMPARE(content.body, QByteArray("0123456789"));
    // Stricter than the request's own 15 seconds, so a slow answer is told apart from none and its
    // time is reported.
    QVERIFY2(clock.elapsed() < 10000,
             qPrintable(QString("answered after %1 ms").arg(clock.elapsed())));
    drip.stop();
    // The server has to drop each of these clients by itself, too. The macro keeps the event loop
    // running, which the sockets need to notice that they were closed.
    QTRY_VERIFY_WITH_TIMEOUT(std::none_of(trickling.cbegin(), trickling.cend(),
                                          [](const auto &socket) {
                                              return socket->state()
                                                      == QAbstractSocket::ConnectedState;
                                          }),
                             5000);
}

void TestDevServer::tls()
{
    TestCa ca;
    QVERIFY2(ca.isValid(), qPrintable(ca.errorString()));
    DevServer tlsServer(LAUNCHER_DEVSERVER_PATH);
    QVERIFY2(tlsServer.start({"--tls-cert", ca.certPath(), "--tls-key", ca.keyPath(), "--content",
                              contentDir}),
             qPrintable(tlsServer.errorString()));
    QCOMPARE(tlsServer.baseUrl().scheme(), QString("https"));
    proxy->map("secure.launcher.test", 443, tlsServer.port());
    // Has to come before the first https request, which would otherwise fail on an unknown
    // authority. It stays in effect for the tests that run later.
    ca.trustInThisProcess();

    QNetworkRequest request(QUrl("https://secure.launcher.test/content/./a.bin"));
    const HttpResult file = TestSupport::httpRequest(manager, request);
    QVERIFY2(file.status == 200, qPrintable(file.errorString));
    QCOMPARE(file.body, QByteArray("alpha"));

    QUrlQuery form;
    form.addQueryItem("user", "player");
    form.addQueryItem("pass", "quill");
    form.addQueryItem("t", "1");
    QNetworkRequest login(QUrl("https://secure.launcher.test/login"));
    login.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    const HttpResult reply = TestSupport::httpRequest(manager, login, "POST",
                                                      form.toString(QUrl::FullyEncoded).toUtf8());
    QCOMPARE(QJsonDocument::fromJson(reply.body).object().value("result").toString(),
             QString("OK"));

    // Plain HTTP to the TLS port gets nowhere.
    QCOMPARE(rawRequest(tlsServer.port(), "GET", "/content/a.bin").status, 0);
    QVERIFY2(tlsServer.stop(), "the TLS server did not end cleanly");
}

void TestDevServer::badAccountsFile_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: the file does not exist

    QTest::newRow("missing file") << QByteArray();
    QTest::newRow("line without colon") << QByteArray("player:quill\njustaname\n");
    // The password is also the word that badAccountsFile() looks for in the error message.
    QTest::newRow("empty user name") << QByteArray(":secret\n");
}

// An accounts file that is missing or malformed has to keep the server from starting at all, with
// a failure exit code. The message has to point at the file without quoting its lines, which may
// hold passwords.
void TestDevServer::badAccountsFile()
{
    QFETCH(QByteArray, content);
    const QString path = dir.filePath("bad-accounts.txt");
    // The rows share one path, and the row for a missing file needs it gone.
    QFile::remove(path);
    if (!content.isEmpty())
        QVERIFY(TestSupport::writeWholeFile(path, content));

    DevServer bad(LAUNCHER_DEVSERVER_PATH);
    bad.setCaptureStandardError(true);
    QVERIFY2(!bad.start({"--accounts", path}), "started with an unusable accounts file");
    QVERIFY(!bad.isRunning());
    QVERIFY2(bad.exitCode() != 0, "an unusable accounts file must give a failure exit code");
    const QByteArray message = bad.standardError();
    QVERIFY2(message.contains("accounts") || message.contains(path.toLocal8Bit()),
             message.constData());
    QVERIFY2(!message.contains("secret"), "the message shows the file's content");
}

void TestDevServer::stopsCleanly_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("withOpenConnection");

    QTest::newRow("SIGTERM, idle") << int(SIGTERM) << false;
    QTest::newRow("SIGINT, idle") << int(SIGINT) << false;
    // The client keeps its connection open after the answer, and an idle connection like that must
    // not hold up the server's end.
    QTest::newRow("SIGTERM, kept-alive client") << int(SIGTERM) << true;
}

// Sends the signal directly, so that SIGINT can be tested as well as the SIGTERM that stop() is
// checked with elsewhere.
void TestDevServer::stopsCleanly()
{
    QFETCH(int, signalNumber);
    QFETCH(bool, withOpenConnection);

    DevServer own(LAUNCHER_DEVSERVER_PATH);
    QVERIFY2(own.start({"--content", contentDir}), qPrintable(own.errorString()));
    // A manager for this test alone, so that the open connection is not mixed up with those of the
    // shared one.
    QNetworkAccessManager client;
    if (withOpenConnection) {
        proxy->map("stopping.launcher.test", 80, own.port());
        const HttpResult result = TestSupport::httpRequest(
                client, QNetworkRequest(QUrl("http://stopping.launcher.test/content/a.bin")));
        QCOMPARE(result.status, 200);
    }

    QVERIFY(::kill(pid_t(own.processId()), signalNumber) == 0);
    // Runs the event loop while it waits, so that the end of the process is noticed.
    QVERIFY2(TestSupport::waitUntil([&own] { return !own.isRunning(); }, 10000),
             "the server is still running 10 s after the signal");
    QVERIFY2(own.stop(), "ended by the signal, but not cleanly");
    // A process that a signal kills is reported as CrashExit, so this shows that the server
    // handled the signal and ended by itself.
    QCOMPARE(own.exitStatus(), QProcess::NormalExit);
    QCOMPARE(own.exitCode(), 0);
}

QTEST_MAIN(TestDevServer)
#include "tst_devserver.moc"
