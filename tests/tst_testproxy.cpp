// launcher-testproxy between a client and the real dev server (nginx where a validator is
// needed): bytes pass untouched, TLS included; the round trip it adds; each fault acts on
// the requests it names and leaves the rest alone; the request log; its bounds.

#include "devserver.h"
#include "nginxserver.h"
#include "testca.h"
#include "testhelpers.h"
#include "testproxy.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcess>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::HttpResult;
using TestSupport::randomBytes;

namespace {

// The path is compiled in through a macro, so initTestCase checks that it is executable before a
// test tries to start it.
const QString proxyProgram = QStringLiteral(LAUNCHER_TESTPROXY_PATH);

// One parsed answer as Connection::read returns it. The head is kept as raw text without its
// closing blank line, so tests can check its first line and look up headers as they were sent.
struct Response
{
    int status = 0; // 0: the connection ended before a whole response came
    QByteArray head;
    QByteArray body;

    // Returns the value of the first header with this name, ignoring case, or an empty array when
    // there is none. Only the first colon splits a line, so a value such as a Last-Modified time
    // keeps its own colons. Trimming also drops the carriage return left by splitting at the line
    // feed.
    QByteArray header(const QByteArray &name) const
    {
        const QList<QByteArray> lines = head.split('\n');
        for (const QByteArray &line : lines) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// One keep-alive connection on which requests go one after another, with their exact bytes.
class Connection
{
public:
    // Blocks for up to five seconds but reports no failure itself. A connection that was not made
    // shows up later as a response with status 0.
    explicit Connection(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        socket.waitForConnected(5000);
    }

    bool isOpen() const { return socket.state() == QAbstractSocket::ConnectedState; }

    // Extra headers must each end with CRLF, since they are pasted in ahead of the blank line. An
    // empty body sends no Content-Length at all. The write is only queued here: the bytes leave
    // when a later wait call or the event loop runs the socket, so several sends in a row followed
    // by reads give pipelined requests.
    void send(const QByteArray &method, const QByteArray &target, const QByteArray &headers = {},
              const QByteArray &body = {})
    {
        QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
        if (!body.isEmpty())
            request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        socket.write(request + "\r\n" + body);
    }

    // Reads one response framed by Content-Length (none for HEAD): at most timeoutMs.
    // A response cut short comes back with status 0 and what did arrive.
    Response read(bool headRequest = false, int timeoutMs = 20000)
    {
        Response response;
        QDeadlineTimer deadline(timeoutMs);
        // Offset of the blank line in the buffer, -1 until it is found. It stays valid across
        // passes because the loop only appends to the buffer until a whole response is taken out.
        int end = -1;
        qint64 length = -1;
        // Each pass drains the socket, looks for the end of the head once, then checks whether the
        // whole body is there. The buffer may already hold this response from an earlier call, in
        // which case it returns without waiting.
        while (!deadline.hasExpired()) {
            buffer += socket.readAll();
            if (end < 0 && (end = buffer.indexOf("\r\n\r\n")) >= 0) {
                response.head = buffer.left(end);
                // A HEAD answer may announce a Content-Length but carries no body, so waiting for
                // those bytes would run into the timeout. A missing header converts to 0, which
                // means an empty body.
                length = headRequest ? 0 : response.header("Content-Length").toLongLong();
            }
            // The 4 is the length of the blank line's CRLF CRLF. With the head ending at offset 80
            // and a Content-Length of 13, the response is whole once the buffer holds 97 bytes.
            if (end >= 0 && buffer.size() - end - 4 >= length) {
                response.body = buffer.mid(end + 4, int(length));
                // Takes out exactly this response. Bytes after it belong to the next pipelined
                // response and must stay for the next call; a stray body would also stay and spoil
                // the next status line, which some tests rely on to notice it.
                buffer.remove(0, end + 4 + int(length));
                response.status = response.head.split(' ').value(1).toInt();
                return response;
            }
            // Checked only after the buffer was tested for a whole response, so an answer followed
            // at once by a close still counts as whole. Unread bytes earn one more pass.
            if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
                break;
            // Waits in slices of at most 100 ms so that the deadline and the connection state are
            // looked at regularly. The lower bound of 1 keeps a deadline that expires in between
            // from giving a zero wait.
            socket.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 100)));
        }
        // Reached on a timeout or an early close, which look the same to the caller: status stays
        // 0. Tests that need a real close call waitForClose afterwards. Without a complete head,
        // everything that arrived is put in head and body is empty.
        response.head = end >= 0 ? buffer.left(end) : buffer;
        response.body = end >= 0 ? buffer.mid(end + 4) : QByteArray();
        buffer.clear();
        return response;
    }

    // True when the other side closed the connection within timeoutMs.
    bool waitForClose(int timeoutMs = 10000)
    {
        QDeadlineTimer deadline(timeoutMs);
        // The socket notices the close only while it is being waited on, hence the loop. Whatever
        // arrives meanwhile is kept in the buffer, so received() can show whether the other side
        // said anything before closing.
        while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            socket.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 100)));
            buffer += socket.readAll();
        }
        return socket.state() != QAbstractSocket::ConnectedState;
    }

    QByteArray received() // anything that came after the last whole response
    {
        // Does not wait, and does not empty the buffer: repeated calls return a growing array. The
        // caller has to let the event loop run in between for new bytes to come in.
        buffer += socket.readAll();
        return buffer;
    }

    // Public so that tests can write requests that send() cannot form, such as chunked uploads and
    // a request split over two writes.
    QTcpSocket socket;

private:
    QByteArray buffer;
};

} // namespace

// Qt Test runs the private slots in their declared order, initTestCase first, and calls each test
// once per row of its _data slot. The content files and servers are shared by the whole run, while
// each test starts a proxy of its own, so fault counters and log lines do not carry over from one
// test to the next.
class TestTestProxy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void refusesBadArguments_data();
    void refusesBadArguments();
    void passesBytesUntouched_data();
    void passesBytesUntouched();
    void passesTlsUntouched_data();
    void passesTlsUntouched();
    void passesHttp2Multiplexed();
    void addsRoundTrip();
    void sharesOneLinkRate();
    void answers_data();
    void answers();
    void answersWithBody();
    void cuts_data();
    void cuts();
    void stalls();
    void stripsRange_data();
    void stripsRange();
    void closesAfterOneRequest();
    void changesValidator();
    void logsEveryRequestInOrder();
    void pipelined();
    void boundedConnectionsAndLifetime();

private:
    QStringList serverRequests(); // what reached the dev server since the last call

    // Declared before the servers so that it is destroyed after them: members go in reverse order,
    // and the directory holds the files they serve.
    QTemporaryDir dir;
    QByteArray bigFile;
    QByteArray smallFile;
    QString serverLog;
    // Handed by address to takeLoggedRequests on every call, which lets a test leave out what
    // earlier tests caused.
    qint64 serverLogOffset = 0;
    std::unique_ptr<DevServer> server;
    // Used for nginx and the curl run only; passesTlsUntouched makes its own, which it also trusts
    // in this process.
    std::unique_ptr<TestCa> ca;
    std::unique_ptr<NginxServer> nginx; // null when nginx is not installed
};

// Qt Test runs no test function when a check in here fails, so the tests can take the content
// files and the dev server for granted. Only nginx may be missing.
void TestTestProxy::initTestCase()
{
    QVERIFY2(QFileInfo(proxyProgram).isExecutable(), qPrintable(proxyProgram));
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    // 3145745 bytes: large enough to need many reads and to be cut or stalled midway, and the odd
    // 17 bytes keep its end off any power-of-two block boundary.
    bigFile = randomBytes(3 * 1024 * 1024 + 17, 11);
    smallFile = "a small file\n";
    QVERIFY(TestSupport::writeWholeFile(dir.filePath("content/big.bin"), bigFile));
    QVERIFY(TestSupport::writeWholeFile(dir.filePath("content/small.txt"), smallFile));
    QVERIFY(TestSupport::writeWholeFile(dir.filePath("content/manifest.json"), "{}"));
    serverLog = dir.filePath("server.log");
    server = std::make_unique<DevServer>(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    QVERIFY2(server->start({"--content", dir.filePath("content"), "--reports",
                            dir.filePath("reports"), "--request-log", serverLog}),
             qPrintable(server->errorString()));

    // Without nginx both pointers stay null, and the tests that need it skip themselves instead of
    // failing. The certificate must exist before nginx starts, because its paths are passed to
    // start().
    if (QFileInfo("/usr/sbin/nginx").isExecutable()) {
        ca = std::make_unique<TestCa>();
        QVERIFY2(ca->isValid(), qPrintable(ca->errorString()));
        nginx = std::make_unique<NginxServer>();
        QVERIFY2(nginx->start(dir.filePath("content"), ca->certPath(), ca->keyPath()),
                 qPrintable(nginx->errorString()));
    }
}

QStringList TestTestProxy::serverRequests()
{
    return TestSupport::takeLoggedRequests(serverLog, &serverLogOffset);
}

// Each row gives the arguments and a part of the expected message. Checking the message as well
// makes sure that the proxy refused for the reason under test and not for some other one.
void TestTestProxy::refusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("target on another machine")
            << QStringList{"--target", "192.0.2.7:80"} << "not a loopback address";
    QTest::newRow("target by host name")
            << QStringList{"--target", "example.com:80"} << "not a loopback address";
    QTest::newRow("target on every address")
            << QStringList{"--target", "0.0.0.0:80"} << "not a loopback address";
    QTest::newRow("listening on every address")
            << QStringList{"--host", "0.0.0.0"} << "not a loopback address";
    QTest::newRow("negative link rate") << QStringList{"--mbit", "-1"} << "--mbit expects";
    QTest::newRow("unknown fault") << QStringList{"--fault", "explode=1"} << "unknown word";
    QTest::newRow("rule without a fault")
            << QStringList{"--fault", "path=/a times=1"} << "names no fault";
    QTest::newRow("two faults in one rule")
            << QStringList{"--fault", "answer=500 stall=10"} << "one fault per rule";
    QTest::newRow("status out of range") << QStringList{"--fault", "answer=99"} << "bad value";
    QTest::newRow("cut without a count") << QStringList{"--fault", "cut-response"} << "bad value";
    // The count itself is valid here, so the row can only fail on the type word, which has a
    // meaning only for an answer that the proxy writes itself.
    QTest::newRow("body for a cut")
            << QStringList{"--fault", "cut-response=5 type=text/plain"} << "go with answer";
    QTest::newRow("missing body file")
            << QStringList{"--fault", "answer=403 body-file=/nonexistent/e.xml"} << "cannot read";
}

// A refusal has to show up as start() returning false. No request is sent, so a proxy that started
// in spite of a bad argument fails the test at once.
void TestTestProxy::refusesBadArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    TestProxy proxy(proxyProgram);
    QVERIFY(!proxy.start(server->port(), arguments));
    QVERIFY2(proxy.errorString().contains(message), qPrintable(proxy.errorString()));
}

// QNetworkAccessManager fetches a large file twice (one kept-alive connection) through every
// mode that does not fault: the bytes are the file's.
void TestTestProxy::passesBytesUntouched_data()
{
    // The http column says which kind of log to expect: one line per request when the proxy reads
    // HTTP, or one TCP line per connection when it only passes bytes.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("http");

    QTest::newRow("bytes") << QStringList{} << false;
    QTest::newRow("bytes, delayed") << QStringList{"--round-trip", "20"} << false;
    QTest::newRow("read as HTTP") << QStringList{"--http"} << true;
    QTest::newRow("read as HTTP, delayed") << QStringList{"--http", "--round-trip", "20"} << true;
}

void TestTestProxy::passesBytesUntouched()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, http);

    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(server->port(), arguments), qPrintable(proxy.errorString()));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/content/big.bin").arg(proxy.port()));
    {
        // Both requests use one manager so that the second can reuse the connection. The inner
        // scope matters: the byte-mode line is written when a connection ends, and the manager
        // would otherwise keep it open.
        QNetworkAccessManager manager;
        for (int i = 0; i < 2; ++i) {
            const HttpResult result = TestSupport::httpRequest(manager, QNetworkRequest(url));
            QVERIFY2(result.error == QNetworkReply::NoError, qPrintable(result.errorString));
            QCOMPARE(result.status, 200);
            QVERIFY2(result.body == bigFile, "the bytes changed on the way");
        }
    }
    // The manager is gone, so its connection closes and a byte-mode log line follows.
    QTRY_VERIFY_WITH_TIMEOUT(!proxy.logLines().isEmpty(), 10000);
    // Stopping before reading the log means that the counts below are final, and it checks a clean
    // exit as well.
    QVERIFY2(proxy.stop(), proxy.standardError().constData());
    const QList<TestProxy::Request> logged = proxy.requests();
    if (http) {
        QCOMPARE(logged.size(), 2);
        for (const TestProxy::Request &request : logged) {
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(request.target, QByteArray("/content/big.bin"));
            QCOMPARE(request.status, 200);
            QCOMPARE(request.bytes, qint64(bigFile.size()));
        }
    } else {
        // A single line for two downloads shows that the connection was kept alive.
        QCOMPARE(logged.size(), 1);
        QCOMPARE(logged.first().method, QByteArray("TCP"));
        // Byte mode counts everything sent to the client, response heads included, so the total
        // must be more than the two bodies, 6291490 bytes.
        QVERIFY(logged.first().bytes > 2 * bigFile.size());
    }
}

// TLS goes through as bytes, also when the proxy was told to read HTTP: it finds no
// request in the handshake and stops looking.
void TestTestProxy::passesTlsUntouched_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("bytes, delayed") << QStringList{"--round-trip", "20"};
    QTest::newRow("read as HTTP") << QStringList{"--http"};
}

void TestTestProxy::passesTlsUntouched()
{
    QFETCH(QStringList, arguments);

    TestCa ca;
    QVERIFY2(ca.isValid(), qPrintable(ca.errorString()));
    // Has to come before the request below: the test requires an empty list of TLS errors, which a
    // certificate from an unknown authority would not give.
    ca.trustInThisProcess();
    DevServer tlsServer(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    QVERIFY2(tlsServer.start({"--content", dir.filePath("content"), "--tls-cert", ca.certPath(),
                              "--tls-key", ca.keyPath()}),
             qPrintable(tlsServer.errorString()));
    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(tlsServer.port(), arguments), qPrintable(proxy.errorString()));

    QNetworkAccessManager manager;
    const HttpResult result = TestSupport::httpRequest(
            manager,
            QNetworkRequest(QUrl(
                    QStringLiteral("https://127.0.0.1:%1/content/big.bin").arg(proxy.port()))));
    QVERIFY2(result.error == QNetworkReply::NoError, qPrintable(result.errorString));
    QVERIFY(result.sslErrors.isEmpty());
    QVERIFY2(result.body == bigFile, "the bytes changed on the way");
    const QStringList lines = proxy.logLines();
    // A line with GET would mean that the proxy took something inside the encrypted stream for a
    // request.
    QVERIFY2(lines.filter("GET").isEmpty(), qPrintable(lines.join('\n')));
}

// HTTP/2 from nginx's TLS listener passes the delaying proxy untouched: curl fetches many
// files at once over the one connection, all as HTTP/2.
void TestTestProxy::passesHttp2Multiplexed()
{
    if (!nginx)
        QSKIP("nginx is not installed (Debian: nginx-light)");
    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(nginx->httpsPort(), {"--round-trip", "20"}),
             qPrintable(proxy.errorString()));
    QTemporaryDir out;
    QVERIFY(out.isValid());
    // --fail turns an HTTP error status into a non-zero exit code, which is checked below, and
    // --noproxy keeps proxy settings in the environment from taking curl past the proxy under
    // test.
    QStringList arguments{"-sS", "--fail", "--noproxy", "*", "--http2", "--parallel"};
    // curl prints this line once per transfer. num_connects counts the new connections that
    // transfer opened, so the transfer that connects prints "2 1" and one that reuses the
    // connection prints "2 0".
    arguments << "--cacert" << ca->caCertificatePath() << "-w"
              << "%{http_version} %{num_connects}\n";
    const int files = 8;
    // Odd numbers fetch the big file and even ones the small file, so four of each run together
    // and small responses are mixed with large ones on the same connection. The check of the files
    // below uses the same rule.
    for (int i = 0; i < files; ++i) {
        arguments << "-o" << out.filePath(QString::number(i))
                  << QStringLiteral("https://localhost:%1/%2")
                             .arg(proxy.port())
                             .arg(i % 2 ? "big.bin" : "small.txt");
    }
    QProcess curl;
    curl.start("curl", arguments);
    QVERIFY2(curl.waitForFinished(60000), "curl did not finish");
    QVERIFY2(curl.exitCode() == 0, curl.readAllStandardError().constData());
    const QList<QByteArray> lines = curl.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(lines.size(), files);
    int connects = 0;
    for (const QByteArray &line : lines) {
        QCOMPARE(line.split(' ').value(0), QByteArray("2"));
        connects += line.split(' ').value(1).toInt();
    }
    // The sum over all eight transfers: 1 means that one transfer connected and seven shared its
    // connection.
    QCOMPARE(connects, 1);
    for (int i = 0; i < files; ++i) {
        QVERIFY2(TestSupport::readWholeFile(out.filePath(QString::number(i)))
                         == (i % 2 ? bigFile : smallFile),
                 "the bytes changed on the way");
    }
    QVERIFY2(proxy.stop(), proxy.standardError().constData());
    const QList<TestProxy::Request> connections = proxy.requests();
    QCOMPARE(connections.size(), 1);
    // Four big files are 12582980 bytes. The small files, the HTTP/2 framing and TLS come on top,
    // so the one connection must have carried more than that.
    QVERIFY(connections.first().bytes > 4 * bigFile.size());
}

// A new connection pays the handshake's round trip before its request passes, then one
// round trip per request; later requests on it pay one. Lower bounds only.
void TestTestProxy::addsRoundTrip()
{
    const int roundTripMs = 300;
    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(server->port(), {"--round-trip", QString::number(roundTripMs)}),
             qPrintable(proxy.errorString()));

    QElapsedTimer clock;
    // Started before the Connection is made, since the delay for the handshake is part of what is
    // measured.
    clock.start();
    Connection connection(proxy.port());
    connection.send("GET", "/content/small.txt");
    const Response first = connection.read();
    const qint64 firstMs = clock.elapsed();
    QCOMPARE(first.status, 200);
    QCOMPARE(first.body, smallFile);
    // 600 ms: one round trip of 300 for the new connection and one for the request. A busy machine
    // can only make this longer, so a lower bound does not fail by chance.
    QVERIFY2(firstMs >= 2 * roundTripMs, qPrintable(QString::number(firstMs)));

    clock.restart();
    connection.send("GET", "/content/small.txt");
    const Response second = connection.read();
    const qint64 secondMs = clock.elapsed();
    QCOMPARE(second.status, 200);
    // The connection is already open, so only the request's own round trip of 300 ms is due.
    QVERIFY2(secondMs >= roundTripMs, qPrintable(QString::number(secondMs)));
}

// Two downloads at once share the link: together they take at least their bytes over its
// rate, and their bytes pass untouched.
void TestTestProxy::sharesOneLinkRate()
{
    const int mbit = 80; // 10 MB a second
    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(server->port(), {"--mbit", QString::number(mbit)}),
             qPrintable(proxy.errorString()));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/content/big.bin").arg(proxy.port()));
    QNetworkAccessManager manager;
    QElapsedTimer clock;
    clock.start();
    // QNetworkAccessManager opens several HTTP/1.1 connections to one host, so the two downloads
    // run side by side. If the rate applied to each connection alone, they could finish in about
    // half the time required below.
    QNetworkReply *first = manager.get(QNetworkRequest(url));
    QNetworkReply *second = manager.get(QNetworkRequest(url));
    QTRY_VERIFY_WITH_TIMEOUT(first->isFinished() && second->isFinished(), 30000);
    const qint64 ms = clock.elapsed();
    QCOMPARE(first->readAll(), bigFile);
    QCOMPARE(second->readAll(), bigFile);
    delete first;
    delete second;
    // Bits to send over bits per millisecond: 2 * 3145745 * 8 = 50331920 bits at 80000 per ms
    // gives 629 ms. The division rounds down, so the bound is never stricter than the link.
    const qint64 leastMs = 2 * qint64(bigFile.size()) * 8 / (mbit * 1000);
    QVERIFY2(ms >= leastMs,
             qPrintable(QStringLiteral("%1 ms, the link needs %2").arg(ms).arg(leastMs)));
}

// Requests go one after another on one connection; the answered ones never reach the
// server, and the connection stays usable after each answer.
void TestTestProxy::answers_data()
{
    // The four columns belong together: statuses has one entry per request, and forwarded lists
    // just the requests whose status is 200, because those are the ones the server answered.
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QStringList>("requests"); // "METHOD TARGET [BODY]"
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QStringList>("forwarded"); // as the server logged them

    // times=2 is used up by the first two requests, so the third passes to the server.
    QTest::newRow("first two matches")
            << QStringList{"answer=503 path=/content/small.txt times=2"}
            << QStringList{"GET /content/small.txt", "GET /content/small.txt",
                           "GET /content/small.txt"}
            << QList<int>{503, 503, 200} << QStringList{"GET /content/small.txt"};
    QTest::newRow("every match, wildcard")
            << QStringList{"answer=500 path=/content/*.txt"}
            << QStringList{"GET /content/small.txt", "GET /content/manifest.json",
                           "GET /content/small.txt"}
            << QList<int>{500, 200, 500} << QStringList{"GET /content/manifest.json"};
    // A pattern without a question mark is compared with the path alone, so ?t=17 does not prevent
    // the match. The server's log drops the query, which is why forwarded shows the second request
    // without it.
    QTest::newRow("path without its query")
            << QStringList{"answer=500 path=/content/manifest.json"}
            << QStringList{"GET /content/manifest.json?t=17", "GET /content/small.txt?t=17"}
            << QList<int>{500, 200} << QStringList{"GET /content/small.txt"};
    // With a question mark in the pattern the query counts too: t=1* matches t=17 but not t=27.
    QTest::newRow("pattern with a query")
            << QStringList{"answer=500 path=/content/small.txt?t=1*"}
            << QStringList{"GET /content/small.txt?t=17", "GET /content/small.txt?t=27"}
            << QList<int>{500, 200} << QStringList{"GET /content/small.txt"};
    QTest::newRow("method") << QStringList{"answer=403 method=PUT"}
                            << QStringList{"PUT /content/small.txt upload",
                                           "GET /content/small.txt"}
                            << QList<int>{403, 200} << QStringList{"GET /content/small.txt"};
    // The 5000 body bytes must be read and dropped before the next request. Left in the stream,
    // they would be taken for the start of the GET that follows on the same connection.
    QTest::newRow("body swallowed, connection reused")
            << QStringList{"answer=500 method=POST"}
            << QStringList{"POST /bugreport " + QString(5000, 'x'), "GET /content/small.txt"}
            << QList<int>{500, 200} << QStringList{"GET /content/small.txt"};
    // The first matching rule takes a request, and only that rule's counter goes down. Request 1
    // uses up the 500, requests 2 and 3 get the two 404s, and request 4 finds both rules spent.
    // Had request 1 also counted for the second rule, request 3 would already return 200.
    QTest::newRow("two rules") << QStringList{"answer=500 path=/content/small.txt times=1",
                                              "answer=404 path=/content/* times=2"}
                               << QStringList{"GET /content/small.txt", "GET /content/small.txt",
                                              "GET /content/small.txt", "GET /content/small.txt"}
                               << QList<int>{500, 404, 404, 200}
                               << QStringList{"GET /content/small.txt"};
}

void TestTestProxy::answers()
{
    QFETCH(QStringList, faults);
    QFETCH(QStringList, requests);
    QFETCH(QList<int>, statuses);
    QFETCH(QStringList, forwarded);

    QStringList arguments;
    for (const QString &fault : qAsConst(faults))
        arguments << "--fault" << fault;
    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(server->port(), arguments), qPrintable(proxy.errorString()));
    // Result dropped on purpose: it takes away what earlier tests and rows left in the server's
    // log, so that reached holds only this row's requests.
    serverRequests();

    Connection connection(proxy.port());
    for (int i = 0; i < requests.size(); ++i) {
        // Words are method, target and optional body, so a body in the table must not contain
        // spaces. value(2) yields an empty body when there is none, and send() then leaves out
        // Content-Length.
        const QList<QByteArray> words = requests.at(i).toLatin1().split(' ');
        connection.send(words.at(0), words.at(1), {}, words.value(2));
        const Response response = connection.read();
        QCOMPARE(response.status, statuses.at(i));
        if (response.status == 200 && words.at(1).startsWith("/content/small.txt"))
            QCOMPARE(response.body, smallFile);
    }
    QStringList reached;
    // The server's log may lag behind its response, so lines are collected over several calls
    // until enough have come. Each call returns only new lines, hence the +=.
    QVERIFY(TestSupport::waitUntil([&] {
        reached += serverRequests();
        return reached.size() >= forwarded.size();
    }));
    QCOMPARE(reached, forwarded);

    const QList<TestProxy::Request> logged = proxy.requests();
    QCOMPARE(logged.size(), requests.size());
    for (int i = 0; i < logged.size(); ++i) {
        QCOMPARE(logged.at(i).status, statuses.at(i));
        // In this table every status other than 200 comes from a fault, so the note must be there
        // exactly for those.
        QCOMPARE(logged.at(i).notes.contains("answered"), statuses.at(i) != 200);
    }
}

// The refused-credential answer of an object store: its XML, its type, and nothing of the
// body for HEAD.
void TestTestProxy::answersWithBody()
{
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>"
                           "SignatureDoesNotMatch</Code><Message>The request signature we "
                           "calculated does not match the signature you provided.</Message>"
                           "</Error>";
    // The body is read from a file because a fault rule is one line of space-separated words.
    QVERIFY(TestSupport::writeWholeFile(dir.filePath("error.xml"), xml));
    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(server->port(),
                         {"--fault",
                          "answer=403 path=/bucket/* type=application/xml body-file="
                                  + dir.filePath("error.xml")}),
             qPrintable(proxy.errorString()));

    Connection connection(proxy.port());
    // A body of 70000 bytes makes the proxy swallow a real upload before the connection can be
    // used again.
    connection.send("PUT", "/bucket/game/a.bin", "Content-Type: application/octet-stream\r\n",
                    randomBytes(70000, 3));
    const Response put = connection.read();
    QCOMPARE(put.status, 403);
    QCOMPARE(put.header("Content-Type"), QByteArray("application/xml"));
    QCOMPARE(put.body, xml);

    // A chunked upload is swallowed whole as well.
    connection.socket.write("PUT /bucket/game/b.bin HTTP/1.1\r\nHost: localhost\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n");
    QCOMPARE(connection.read().status, 403);
    connection.send("HEAD", "/bucket/game/a.bin");
    const Response head = connection.read(true);
    QCOMPARE(head.status, 403);
    // HEAD announces the length a GET would have had while sending no body.
    QCOMPARE(head.header("Content-Length"), QByteArray::number(xml.size()));
    connection.send("GET", "/content/small.txt");
    const Response after = connection.read();
    QCOMPARE(after.status, 200);
    QCOMPARE(after.body, smallFile); // no stray body bytes after the HEAD answer

    // The byte count is what the client got as body: the XML's size for both uploads, whatever
    // they carried, and 0 for HEAD in spite of its Content-Length. The passed request has no note.
    QCOMPARE(proxy.logLines(),
             QStringList({"PUT /bucket/game/a.bin 403 " + QString::number(xml.size()) + " answered",
                          "PUT /bucket/game/b.bin 403 " + QString::number(xml.size()) + " answered",
                          "HEAD /bucket/game/a.bin 403 0 answered",
                          "GET /content/small.txt 200 " + QString::number(smallFile.size())}));
}

// A cut passes exactly K body bytes, then closes the connection; the next match (there is
// none: times=1) goes through whole.
void TestTestProxy::cuts_data()
{
    // Response cuts use GET on the big file. Request cuts use a PUT whose announced 100000 bytes
    // never reach the server in full, so no response is expected.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("uploadSize");
    QTest::addColumn<int>("bodyBytes"); // of the response the client sees; -1: no response
    QTest::addColumn<QByteArray>("note");

    QTest::newRow("response after 1000 bytes")
            << "cut-response=1000" << QByteArray("GET") << QByteArray("/content/big.bin") << 0
            << 1000 << QByteArray("cut-response");
    QTest::newRow("response after its head")
            << "cut-response=0" << QByteArray("GET") << QByteArray("/content/big.bin") << 0 << 0
            << QByteArray("cut-response");
    // 2000000 bytes is still less than the file's 3145745, so the client sees a response that is
    // visibly incomplete.
    QTest::newRow("response larger than the cut")
            << "cut-response=2000000" << QByteArray("GET") << QByteArray("/content/big.bin") << 0
            << 2000000 << QByteArray("cut-response");
    QTest::newRow("request after 5000 bytes")
            << "cut-request=5000" << QByteArray("PUT") << QByteArray("/content/upload.bin")
            << 100000 << -1 << QByteArray("cut-request");
    QTest::newRow("request after its head")
            << "cut-request=0" << QByteArray("PUT") << QByteArray("/content/upload.bin") << 100000
            << -1 << QByteArray("cut-request");
}

void TestTestProxy::cuts()
{
    QFETCH(QString, fault);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(int, uploadSize);
    QFETCH(int, bodyBytes);
    QFETCH(QByteArray, note);

    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(server->port(), {"--fault", fault + " path=" + target + " times=1"}),
             qPrintable(proxy.errorString()));
    // Empty for the GET rows, where uploadSize is 0, and send() then writes no Content-Length.
    const QByteArray upload = randomBytes(uploadSize, 5);
    {
        Connection connection(proxy.port());
        connection.send(method, target, {}, upload);
        const Response cut = connection.read();
        // The head still announces the full length, so a response that ends early never becomes
        // whole and keeps status 0. waitForClose then confirms that the connection ended and that
        // the read did not merely time out.
        QCOMPARE(cut.status, 0);
        QVERIFY(connection.waitForClose());
        if (bodyBytes < 0) {
            QVERIFY2(cut.head.isEmpty(), cut.head.constData());
        } else {
            QVERIFY2(cut.head.startsWith("HTTP/1.1 200"), cut.head.constData());
            QCOMPARE(cut.body.size(), bodyBytes);
            // Besides the count, the bytes that did pass must be the start of the file, unchanged.
            QVERIFY(bigFile.startsWith(cut.body));
        }
    }
    const TestProxy::Request logged = proxy.requests().value(0);
    QCOMPARE(logged.method, method);
    QCOMPARE(logged.target, target);
    // The -1 that stands for no response becomes 0, since the log counts body bytes sent to the
    // client.
    QCOMPARE(logged.bytes, qint64(qMax(bodyBytes, 0)));
    QCOMPARE(logged.notes, QList<QByteArray>{note});

    if (method == "GET") {
        // The cut closed the first connection, so a new one is needed. The rule allowed one match
        // and must now be spent for new connections too.
        Connection again(proxy.port());
        again.send(method, target);
        const Response whole = again.read();
        QCOMPARE(whole.status, 200);
        QVERIFY2(whole.body == bigFile, "the second request was cut too");
    }
}

// A stall passes the head and K bytes, then holds the connection open and silent.
void TestTestProxy::stalls()
{
    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(server->port(), {"--fault", "stall=4096 path=/content/big.bin times=1"}),
             qPrintable(proxy.errorString()));
    Connection stalled(proxy.port());
    stalled.send("GET", "/content/big.bin");
    // received() counts the head as well, so more than 4096 bytes does not yet mean that all 4096
    // body bytes are here. The wait that follows gives the rest time to arrive, and would also let
    // in bytes that should have been held back.
    QTRY_VERIFY_WITH_TIMEOUT(stalled.received().size() > 4096, 10000);
    QTest::qWait(1000);
    const QByteArray received = stalled.received();
    const int end = received.indexOf("\r\n\r\n");
    QVERIFY(received.startsWith("HTTP/1.1 200"));
    // Exactly 4096 bytes after the blank line: neither fewer nor more passed in the second of
    // waiting.
    QCOMPARE(received.size() - end - 4, 4096);
    QVERIFY2(stalled.isOpen(), "the stalled connection was closed");
    // The line has to be there while the connection is still open, so a stall is logged when it
    // begins and not when the connection ends.
    QCOMPARE(proxy.logLines(), QStringList{"GET /content/big.bin 200 4096 stalled"});

    // Other connections are not held.
    Connection other(proxy.port());
    // The rule's single match was spent on the stalled request, so the same target now comes
    // through whole.
    other.send("GET", "/content/big.bin");
    QVERIFY(other.read().body == bigFile);
    QVERIFY(stalled.isOpen());
    // A stop with connections still open is clean too.
    QVERIFY2(proxy.stop(), proxy.standardError().constData());
    // The stalled client sees its connection end only once the proxy has stopped.
    QVERIFY(stalled.waitForClose());
}

void TestTestProxy::stripsRange_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");

    // The baseline without a fault: it shows that the server does honour this Range and If-Range,
    // so that the 200 in the next row can be put down to the proxy.
    QTest::newRow("served as asked") << QStringList{"--http"} << 206;
    QTest::newRow("range ignored") << QStringList{"--fault", "strip-range"} << 200;
    QTest::newRow("other path") << QStringList{"--fault", "strip-range path=/other/*"} << 206;
}

void TestTestProxy::stripsRange()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);

    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(server->port(), arguments), qPrintable(proxy.errorString()));
    Connection connection(proxy.port());
    // The validator has to be the server's current one, as If-Range makes a server ignore the
    // range when it does not match. Fetching it with HEAD makes this the first logged request and
    // the GET below the second.
    const QByteArray lastModified = [&] {
        connection.send("HEAD", "/content/big.bin");
        return connection.read(true).header("Last-Modified");
    }();
    QVERIFY(!lastModified.isEmpty());
    connection.send("GET", "/content/big.bin",
                    "Range: bytes=100-199\r\nIf-Range: " + lastModified + "\r\n");
    const Response response = connection.read();
    QCOMPARE(response.status, status);
    // Both ends of a byte range are included, so 100-199 is 100 bytes starting at offset 100.
    QCOMPARE(response.body, status == 206 ? bigFile.mid(100, 100) : bigFile);
    // Index 1 is the GET, after the HEAD at index 0.
    QCOMPARE(proxy.requests().value(1).notes.contains("range-stripped"), status == 200);
}

// The connection closes after the response, which does not say so in advance.
void TestTestProxy::closesAfterOneRequest()
{
    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(server->port(), {"--fault", "close"}), qPrintable(proxy.errorString()));
    // The rule has no times limit, so the second connection must be closed after its response just
    // as the first was.
    for (int i = 0; i < 2; ++i) {
        Connection connection(proxy.port());
        connection.send("GET", "/content/small.txt");
        const Response response = connection.read();
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body, smallFile);
        // A client that is not told may try to reuse the connection, which is the case this fault
        // has to produce.
        QVERIFY(!response.header("Connection").toLower().contains("close"));
        QVERIFY2(connection.waitForClose(), "the connection stayed open");
    }
    const QString line
            = "GET /content/small.txt 200 " + QString::number(smallFile.size()) + " closed";
    QCOMPARE(proxy.logLines(), QStringList({line, line}));
}

// Through nginx, whose ETag and Last-Modified are real: every response gets a validator of
// its own, so a resume with the first one is refused with the whole file.
void TestTestProxy::changesValidator()
{
    if (!nginx)
        QSKIP("nginx is not installed (Debian: nginx-light)");
    // Goes to nginx without the proxy, to learn the true validators and to compare with them at
    // the end.
    Connection direct(nginx->httpPort());
    direct.send("HEAD", "/big.bin");
    const Response original = direct.read(true);
    QVERIFY(!original.header("ETag").isEmpty());
    direct.send("GET", "/big.bin",
                "Range: bytes=0-9\r\nIf-Range: " + original.header("ETag") + "\r\n");
    QCOMPARE(direct.read().status, 206); // nginx honours its own validator

    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(nginx->httpPort(), {"--fault", "new-validator path=/big.bin"}),
             qPrintable(proxy.errorString()));
    Connection connection(proxy.port());
    QList<Response> responses;
    for (int i = 0; i < 2; ++i) {
        connection.send("GET", "/big.bin");
        responses.append(connection.read());
        QCOMPARE(responses.last().status, 200);
        QVERIFY(responses.last().body == bigFile);
    }
    // A set drops duplicates, so a size of 3 means that nginx's own tag and both rewritten ones
    // all differ.
    QSet<QByteArray> tags{original.header("ETag"), responses.at(0).header("ETag"),
                          responses.at(1).header("ETag")};
    QCOMPARE(tags.size(), 3);
    QVERIFY(responses.at(0).header("Last-Modified") != responses.at(1).header("Last-Modified"));

    // The client uses the tag it was given, which nginx never issued. The If-Range therefore fails
    // and nginx sends the whole file with 200, as if the file had changed between the two
    // requests.
    connection.send("GET", "/big.bin",
                    "Range: bytes=0-9\r\nIf-Range: " + responses.at(0).header("ETag") + "\r\n");
    const Response resumed = connection.read();
    QCOMPARE(resumed.status, 200);
    QVERIFY(resumed.body == bigFile);
    // Other paths keep their validators.
    connection.send("HEAD", "/small.txt");
    // The fault names /big.bin only, so the tag of another file must equal the one nginx gives
    // directly.
    const QByteArray smallTag = connection.read(true).header("ETag");
    direct.send("HEAD", "/small.txt");
    QCOMPARE(smallTag, direct.read(true).header("ETag"));
}

// Requests of every framing on one connection (HEAD, chunked upload) are each logged once,
// in order, with the status and the body bytes the client got. (The dev server serves five
// requests per connection, one at a time.)
void TestTestProxy::logsEveryRequestInOrder()
{
    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(server->port(), {"--http"}), qPrintable(proxy.errorString()));
    // The five requests below use up what the dev server allows on one connection; a further one
    // would need a new connection.
    Connection connection(proxy.port());
    connection.send("GET", "/content/small.txt");
    QCOMPARE(connection.read().status, 200);
    connection.send("HEAD", "/content/big.bin");
    QCOMPARE(connection.read(true).status, 200);
    // Chunks with an extension and a trailer, the last arriving a moment later: the proxy
    // must find the end of the body to pair the next response with its request.
    connection.socket.write("POST /content/upload HTTP/1.1\r\nHost: localhost\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n5;part=1\r\nhello\r\n"
                            "6\r\n world\r\n1");
    // Pushes the first part out before the pause, so that the proxy is likely to see it on its own
    // and has to keep its place in the middle of a chunk size.
    connection.socket.waitForBytesWritten(1000);
    QTest::qWait(50);
    // The earlier write ended in "1" and this one begins with "a": together they are the
    // hexadecimal size 1a, which is 26, the number of x bytes. The zero chunk is followed by a
    // trailer line, so the body ends only at the blank line after X-Sum.
    connection.socket.write("a\r\n" + QByteArray(26, 'x') + "\r\n0\r\nX-Sum: 1\r\n\r\n");
    const Response post = connection.read();
    // The exact status does not matter here. The log check below uses whatever status and body
    // size the client received.
    QVERIFY(post.status >= 400);
    connection.send("GET", "/content/big.bin");
    QVERIFY(connection.read().body == bigFile);
    connection.send("GET", "/content/small.txt?t=1");
    QCOMPARE(connection.read().body, smallFile);

    // The proxy logs the target with its query, unlike the dev server's own log. HEAD shows 0
    // bytes although the file is large.
    QCOMPARE(proxy.logLines(),
             QStringList({"GET /content/small.txt 200 " + QString::number(smallFile.size()),
                          "HEAD /content/big.bin 200 0",
                          "POST /content/upload " + QString::number(post.status) + ' '
                                  + QString::number(post.body.size()),
                          "GET /content/big.bin 200 " + QString::number(bigFile.size()),
                          "GET /content/small.txt?t=1 200 " + QString::number(smallFile.size())}));
}

// Pipelined requests (nginx answers them in order): each response is paired with its own
// request, HEAD's included, and a fault hits only the request it names.
void TestTestProxy::pipelined()
{
    if (!nginx)
        QSKIP("nginx is not installed (Debian: nginx-light)");
    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(nginx->httpPort(), {"--fault", "answer=503 path=/small.txt times=1"}),
             qPrintable(proxy.errorString()));
    Connection connection(proxy.port());
    // All five requests are queued before the first read, so they go out together and the proxy
    // has to remember which response belongs to which request.
    connection.send("GET", "/big.bin");
    connection.send("HEAD", "/big.bin");
    connection.send("GET", "/small.txt");
    connection.send("GET", "/small.txt?t=2");
    connection.send("GET", "/missing.bin");
    QVERIFY(connection.read().body == bigFile);
    // Read as a HEAD answer. If proxy or test expected a body here, the bytes of the following
    // responses would be taken for it and every later check would be off.
    QCOMPARE(connection.read(true).header("Content-Length"), QByteArray::number(bigFile.size()));
    // The proxy writes this answer itself, but it is third in line: it must wait until both
    // responses from nginx before it have gone to the client.
    QCOMPARE(connection.read().status, 503);
    // The rule's path would match this target as well, since the query is ignored, but its one use
    // is spent, so the file comes from nginx.
    QCOMPARE(connection.read().body, smallFile);
    const Response missing = connection.read();
    QCOMPARE(missing.status, 404);

    QCOMPARE(proxy.logLines(),
             QStringList({"GET /big.bin 200 " + QString::number(bigFile.size()),
                          "HEAD /big.bin 200 0", "GET /small.txt 503 0 answered",
                          "GET /small.txt?t=2 200 " + QString::number(smallFile.size()),
                          "GET /missing.bin 404 " + QString::number(missing.body.size())}));
}

// At most --max-connections at once: one more is closed unanswered while the others go on;
// --lifetime ends the proxy by itself.
void TestTestProxy::boundedConnectionsAndLifetime()
{
    TestProxy proxy(proxyProgram);
    QVERIFY2(proxy.start(server->port(), {"--max-connections", "2", "--lifetime", "3"}),
             qPrintable(proxy.errorString()));
    Connection first(proxy.port());
    Connection second(proxy.port());
    // A full request on each connection makes sure that the proxy has accepted and counted both
    // before the third arrives.
    for (Connection *connection : {&first, &second}) {
        connection->send("GET", "/content/small.txt");
        QCOMPARE(connection->read().status, 200);
    }
    Connection third(proxy.port());
    third.send("GET", "/content/small.txt");
    // Connecting can succeed, since the system may complete the handshake before the proxy looks
    // at it. The limit shows as a close without a single byte, not as an HTTP error.
    QVERIFY(third.waitForClose());
    QVERIFY(third.received().isEmpty());
    first.send("GET", "/content/small.txt");
    // The lifetime of 3 seconds runs from the proxy's start, so everything up to here must finish
    // within it. Slow steps added above would make this request fail.
    QCOMPARE(first.read().status, 200);

    // Far longer than the 3 seconds, to leave room for a loaded machine.
    QTRY_VERIFY_WITH_TIMEOUT(!proxy.isRunning(), 15000);
    // It ended by itself, with exit code 0.
    QVERIFY2(proxy.stop(), proxy.standardError().constData());
    // The dropped connection must also be reported on standard error, where someone running the
    // proxy can see it.
    QVERIFY2(proxy.standardError().contains("refusing"), proxy.standardError().constData());
}

// The class with Q_OBJECT is defined in this source file, not in a header, so the generated moc
// code has to be included below, after the definition.
QTEST_MAIN(TestTestProxy)
#include "tst_testproxy.moc"
