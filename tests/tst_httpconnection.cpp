// The publisher's HTTP/1.1 connection against a scripted server on its own thread: framing
// of responses, keeping a connection, opening it again, and a small upload in one segment.

#include "cannedhttpserver.h"
#include "httpconnection.h"
#include "s3client.h"

#include <QBuffer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace {

// Answers the requests it gets, in order, with the given responses; after a response marked
// close it closes that connection (without saying so) and waits for the next. Blocking, on a
// thread of its own, since the client under test blocks too.
class ScriptedServer
{
public:
    // Built as an aggregate, so `{withLength("next")}` gives a response with close left false, and
    // the connection stays open for the next request.
    struct Step
    {
        QByteArray response;
        bool close = false;
    };
    struct Seen
    {
        // Counts accepted connections from 1. Two requests with the same number came over the same
        // kept connection.
        int connection = 0;
        QByteArray firstRead; // the bytes of the first read of this request
        QByteArray head;
        QByteArray body;
    };

    // Returns only once the server is listening, so port() is valid right after construction. The
    // thread starts in the body, not in the initialiser list: by then the members declared after
    // it (stop, lock, requests) exist too.
    explicit ScriptedServer(QList<Step> steps)
        : steps(std::move(steps))
    {
        std::promise<quint16> listening;
        portReady = listening.get_future();
        // The promise moves into the closure and so lives as long as the thread runs. The lambda
        // has to be mutable because run() gets a non-const pointer to it.
        thread = std::thread([this, promise = std::move(listening)]() mutable { run(&promise); });
        serverPort = portReady.get();
    }
    // The thread looks at stop only between waits, so join() can take up to 100 ms while it waits
    // for a connection, and up to 5 s while it waits for bytes on an open one. Once the last step
    // is answered, run() ends by itself.
    ~ScriptedServer()
    {
        stop = true;
        thread.join();
    }

    quint16 port() const { return serverPort; }
    // Returns a copy taken under the lock, since the server thread may still be appending.
    QList<Seen> seen()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return requests;
    }

private:
    // The server and its sockets are created here because Qt socket objects belong to the thread
    // that makes them. This thread has no event loop, so the waitFor... calls do all the work.
    void run(std::promise<quint16> *promise)
    {
        QTcpServer server;
        // With no port given the system picks a free one, which the promise hands to the
        // constructor.
        server.listen(QHostAddress::LocalHost);
        promise->set_value(server.serverPort());
        int connection = 0;
        // Counted across connections: a client that comes back on a new connection gets the next
        // response in the script, not the first again.
        int step = 0;
        while (!stop && step < steps.size()) {
            // The short timeout is what lets the loop notice stop when nobody connects.
            if (!server.waitForNewConnection(100))
                continue;
            // Owned by this pass of the loop, so the socket is deleted, and with it the
            // connection, before the next one is awaited and before the server goes.
            std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
            ++connection;
            while (!stop && step < steps.size()) {
                Seen request;
                request.connection = connection;
                // A connection that ends or stays silent for 5 s before a whole request arrived is
                // dropped. The request is not recorded and its step is not used up, so the next
                // connection gets that response.
                if (!readRequest(socket.get(), &request))
                    break;
                {
                    // Recorded before the response is written: a client that has its answer is
                    // certain to find the request in seen().
                    const std::lock_guard<std::mutex> guard(lock);
                    requests.append(request);
                }
                const Step &answer = steps.at(step++);
                socket->write(answer.response);
                socket->waitForBytesWritten(5000);
                if (answer.close) {
                    socket->disconnectFromHost();
                    // With nothing left to write, disconnectFromHost() can finish at once, and
                    // there would be no disconnection to wait for.
                    if (socket->state() != QAbstractSocket::UnconnectedState)
                        socket->waitForDisconnected(1000);
                    break;
                }
            }
        }
    }

    // Reads up to the blank line, then as many body bytes as Content-Length asks for; without that
    // header the length is 0. All bytes after the head count as body and none are carried over to
    // the next call, so the client must wait for each answer before it sends its next request.
    bool readRequest(QTcpSocket *socket, Seen *request)
    {
        QByteArray bytes;
        int headEnd = -1;
        while (headEnd < 0) {
            // Bytes that are already buffered are taken first; waiting for new ones could run into
            // the timeout although the request is there.
            if (!socket->bytesAvailable() && !socket->waitForReadyRead(5000))
                return false;
            const QByteArray got = socket->readAll();
            if (request->firstRead.isEmpty())
                request->firstRead = got;
            bytes += got;
            // Searches everything collected so far, because the blank line may be split between
            // two reads.
            headEnd = bytes.indexOf("\r\n\r\n");
        }
        // Keeps the blank line, so a test can look for any header with "\r\n" on both sides, the
        // last one included.
        request->head = bytes.left(headEnd + 4);
        qint64 length = 0;
        for (const QByteArray &line : request->head.split('\n')) {
            // The name and its colon are 15 characters. Splitting at '\n' leaves a '\r' on the
            // line, which trimmed() removes before the number is parsed.
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        request->body = bytes.mid(headEnd + 4);
        while (request->body.size() < length) {
            if (!socket->bytesAvailable() && !socket->waitForReadyRead(5000))
                return false;
            request->body += socket->readAll();
        }
        return true;
    }

    QList<Step> steps;
    std::thread thread;
    std::future<quint16> portReady;
    quint16 serverPort = 0;
    std::atomic<bool> stop{false};
    // Guards requests, the one container both threads use while the server runs; steps is not
    // changed after the constructor.
    std::mutex lock;
    QList<Seen> requests;
};

// extra is placed between Content-Length and the blank line, so each header in it must bring its
// own "\r\n".
QByteArray withLength(const QByteArray &body, const QByteArray &extra = {})
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + extra
            + "\r\n" + body;
}

} // namespace

class TestHttpConnection : public QObject
{
    Q_OBJECT

private slots:
    void responseFraming_data();
    void responseFraming();
    void keepsAndReopensConnections();
    void cutResponseIsAnError();
    void smallUploadLeavesInOneSegment();
    void badFraming_data();
    void badFraming();
    void errorBodyIsCapped_data();
    void errorBodyIsCapped();
    void bodyWaitsForTheGoAhead_data();
    void bodyWaitsForTheGoAhead();
    void slowDownIsSentAgain();
};

void TestHttpConnection::responseFraming_data()
{
    QTest::addColumn<QByteArray>("response");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("length") << withLength("hello") << 200 << QByteArray("hello");
    // The size 5 takes "hello" and 7 takes ", world". The extension after the semicolon and the
    // trailer after the zero chunk must not show up in the body.
    QTest::newRow("chunked, with an extension and a trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5;x=y\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: 1\r\n\r\n")
            << 200 << QByteArray("hello, world");
    // Neither a length nor chunks: only the close marks the end. The test reads this header to
    // decide whether the server closes.
    QTest::newRow("until the connection closes")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it") << 200
            << QByteArray("all of it");
    // Both responses go out as one step. The interim one has to be skipped, or the status would be
    // 100 and the real answer would be taken for the next request's.
    QTest::newRow("continue first")
            << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") + withLength("after") << 200
            << QByteArray("after");
    // A 204 has no body even without a length; a client waiting for the close here would hang on
    // the open connection.
    QTest::newRow("no content") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << 204
                                << QByteArray();
    // HttpConnection hands a 503 back as it is. Were it to repeat the request itself, it would get
    // "next" with status 200.
    QTest::newRow("error answer") << QByteArray(
            "HTTP/1.1 503 Slow Down\r\nContent-Length: 4\r\n\r\nbusy")
                                  << 503 << QByteArray("busy");
}

void TestHttpConnection::responseFraming()
{
    QFETCH(QByteArray, response);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    const bool closes = response.contains("Connection: close");
    ScriptedServer server({{response, closes}, {withLength("next")}});
    HttpConnection connection(5000);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/a?b=c").arg(server.port()));
    const HttpConnection::Response first = connection.send("GET", url, {}, nullptr, 0);
    QCOMPARE(first.errorString, QString());
    QCOMPARE(first.status, status);
    QCOMPARE(first.body, body);
    // The body ended where the framing said: the next response is read whole.
    const HttpConnection::Response second = connection.send("GET", url, {}, nullptr, 0);
    QCOMPARE(second.body, QByteArray("next"));
    const QList<ScriptedServer::Seen> seen = server.seen();
    QCOMPARE(seen.size(), 2);
    QVERIFY(seen.first().head.startsWith("GET /a?b=c HTTP/1.1\r\n"));
    QVERIFY(seen.first().head.contains(
            QStringLiteral("\r\nHost: 127.0.0.1:%1\r\n").arg(server.port()).toLatin1()));
    // After a response that ends by its own framing the second request must reuse the connection;
    // after a close it must come on a new one.
    QCOMPARE(seen.last().connection, closes ? 2 : 1);
}

void TestHttpConnection::keepsAndReopensConnections()
{
    // The server drops the kept connection after the first answer without a word: the next
    // upload goes again, whole, on a new connection.
    ScriptedServer server({{withLength("one"), true}, {withLength("two")}, {withLength("three")}});
    HttpConnection connection(5000);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/key").arg(server.port()));
    QCOMPARE(connection.send("GET", url, {}, nullptr, 0).body, QByteArray("one"));

    QBuffer body;
    body.setData("0123456789");
    QVERIFY(body.open(QIODevice::ReadOnly));
    // send() takes the body from the device's current position: 6 bytes from offset 2 are
    // "234567". A repeat has to go back to 2, not to the start of the device.
    QVERIFY(body.seek(2));
    const HttpConnection::Response second = connection.send("PUT", url, {}, &body, 6);
    QCOMPARE(second.errorString, QString());
    QCOMPARE(second.body, QByteArray("two"));
    QCOMPARE(connection.send("GET", url, {}, nullptr, 0).body, QByteArray("three"));

    const QList<ScriptedServer::Seen> seen = server.seen();
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen.at(1).body, QByteArray("234567"));
    QVERIFY(seen.at(1).head.contains("\r\nContent-Length: 6\r\n"));
    QCOMPARE(seen.at(1).connection, 2);
    QCOMPARE(seen.at(2).connection, 2);
}

void TestHttpConnection::cutResponseIsAnError()
{
    // Part of the answer came: it is never taken for the whole, nor sent again.
    ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", true},
                           {withLength("again")}});
    HttpConnection connection(5000);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/key").arg(server.port()));
    const HttpConnection::Response response = connection.send("PUT", url, {}, nullptr, 0);
    QCOMPARE(response.error, QNetworkReply::RemoteHostClosedError);
    QVERIFY(!response.errorString.isEmpty());
    // The second step is there to answer a repeated request, so a client that sent again would be
    // counted here instead of just failing to connect.
    QCOMPARE(server.seen().size(), 1);
}

void TestHttpConnection::smallUploadLeavesInOneSegment()
{
    // The head and a small body in one write: a body sent apart waits for the server's
    // delayed acknowledgement of the head, tens of milliseconds an object once a kept
    // connection is past its first few packets.
    const int uploads = 20;
    QList<ScriptedServer::Step> steps;
    for (int i = 0; i < uploads; ++i)
        steps.append({withLength("", "ETag: \"abc\"\r\n")});
    ScriptedServer server(steps);
    S3Location location;
    location.endpoint = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
    location.bucket = QStringLiteral("releases");
    location.pathStyle = true;
    S3Client client(location, {"key", "secret", {}});
    const QByteArray object(3000, 'x');
    for (int i = 0; i < uploads; ++i) {
        const S3Reply reply
                = client.send("PUT", QStringLiteral("live/a%1.bin").arg(i), {}, {}, object);
        QVERIFY2(reply.ok(), qPrintable(reply.describe()));
        // The header carries the tag in quotes; the reply gives it without them.
        QCOMPARE(reply.etag, QByteArray("abc"));
    }
    const QList<ScriptedServer::Seen> seen = server.seen();
    QCOMPARE(seen.size(), uploads);
    for (const ScriptedServer::Seen &request : seen) {
        QCOMPARE(request.connection, 1);
        QCOMPARE(request.body, object);
        // The object is 3000 equal bytes, so the first read can end with it only if the whole body
        // arrived together with the head.
        QVERIFY2(request.firstRead.endsWith(object),
                 qPrintable(QStringLiteral("%1: first read of %2 bytes")
                                    .arg(QString::fromLatin1(request.head.left(24)))
                                    .arg(request.firstRead.size())));
    }
}

void TestHttpConnection::badFraming_data()
{
    QTest::addColumn<QByteArray>("response");

    // After the 5 bytes "hello" the chunk must end in "\r\n", but "XY" follows.
    QTest::newRow("chunk without its line end")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhelloXY0\r\n\r\n");
    // The size 3 takes "hel", and "lo" stands where the line end belongs.
    QTest::newRow("chunk with a longer body than its size")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nhello\r\n0\r\n\r\n");
    // Announced, never sent: nothing is set aside for them.
    QTest::newRow("length of a terabyte")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\nabc");
    // Chunk sizes are hexadecimal: a 1 and ten zeros is 16^10, or 2^40 bytes, the same terabyte as
    // in the row before.
    QTest::newRow("chunk of a terabyte")
            << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "10000000000\r\nabc");
}

void TestHttpConnection::badFraming()
{
    QFETCH(QByteArray, response);

    ScriptedServer server({{response, true}});
    HttpConnection connection(5000);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/list").arg(server.port()));
    const HttpConnection::Response answer = connection.send("GET", url, {}, nullptr, 0);
    // The server closes after each response, yet a plain cut would be RemoteHostClosedError, as in
    // cutResponseIsAnError(). ProtocolFailure shows that the framing itself was refused, for the
    // terabyte rows too.
    QVERIFY2(answer.error == QNetworkReply::ProtocolFailure, qPrintable(answer.errorString));
}

void TestHttpConnection::errorBodyIsCapped_data()
{
    QTest::addColumn<QByteArray>("response");

    const QByteArray junk(1024 * 1024, 'x');
    QTest::newRow("length") << "HTTP/1.1 500 Internal\r\nContent-Length: "
                    + QByteArray::number(junk.size()) + "\r\n\r\n" + junk;
    QByteArray chunked = "HTTP/1.1 500 Internal\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 40000 in hexadecimal is 262144 bytes, or 256 KiB, so four chunks make up the same 1 MiB as
    // the other rows, and the cap of 64 KiB falls inside the first chunk.
    for (int i = 0; i < 4; ++i)
        chunked += "40000\r\n" + junk.left(256 * 1024) + "\r\n";
    QTest::newRow("chunked") << chunked + "0\r\n\r\n";
    QTest::newRow("until the connection closes")
            << "HTTP/1.1 500 Internal\r\nConnection: close\r\n\r\n" + junk;
}

// An error answer is kept up to 64 KiB and its connection given up; the next request goes on
// a new one.
void TestHttpConnection::errorBodyIsCapped()
{
    QFETCH(QByteArray, response);

    ScriptedServer server({{response, true}, {withLength("next")}});
    HttpConnection connection(5000);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/key").arg(server.port()));
    const HttpConnection::Response answer = connection.send("GET", url, {}, nullptr, 0);
    // Cutting the body short is not an error to the caller: the status and the start of the body
    // still arrive.
    QCOMPARE(answer.errorString, QString());
    QCOMPARE(answer.status, 500);
    QCOMPARE(answer.body.size(), 64 * 1024);
    QCOMPARE(answer.body, QByteArray(64 * 1024, 'x'));
    const HttpConnection::Response next = connection.send("GET", url, {}, nullptr, 0);
    QCOMPARE(next.errorString, QString());
    // Bytes left over from the long body would show up here if the old connection were read on.
    QCOMPARE(next.body, QByteArray("next"));
}

void TestHttpConnection::bodyWaitsForTheGoAhead_data()
{
    QTest::addColumn<int>("status");
    QTest::newRow("refused") << 403;
    QTest::newRow("go-ahead") << 200;
}

// With "Expect: 100-continue" a part the server refuses on its head is not sent.
void TestHttpConnection::bodyWaitsForTheGoAhead()
{
    QFETCH(int, status);

    CannedHttpServer server;
    server.setReply("/releases/big.bin",
                    {status, "application/xml", "<Error><Code>AccessDenied</Code></Error>"});
    const QByteArray part(8 * 1024 * 1024, 'p');
    const QUrl url(
            QStringLiteral("http://127.0.0.1:%1/releases/big.bin?partNumber=1").arg(server.port()));
    std::promise<HttpConnection::Response> promise;
    std::future<HttpConnection::Response> answer = promise.get_future();
    // The connection blocks; the server answers from this thread's event loop.
    std::thread client([&] {
        // The buffer and the connection are made on the thread that uses them.
        QBuffer body;
        body.setData(part);
        body.open(QIODevice::ReadOnly);
        HttpConnection connection(5000);
        promise.set_value(
                connection.send("PUT", url, {{"Expect", "100-continue"}}, &body, part.size()));
    });
    // Polls without blocking while the event loop runs. Calling get() straight away would stop
    // this thread, and with it the server the client is waiting for.
    QTRY_VERIFY_WITH_TIMEOUT(answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready,
                             10000);
    client.join();
    const HttpConnection::Response response = answer.get();
    QCOMPARE(response.errorString, QString());
    QCOMPARE(response.status, status);
    QCOMPARE(server.requests.size(), 1);
    // On 200 the whole 8 MiB part must have followed the go-ahead; on 403 the server must have
    // seen the head alone.
    if (status == 200)
        QVERIFY(server.requests.first().body == part);
    else
        QCOMPARE(server.requests.first().body.size(), 0);
}

// "503 SlowDown" is the store asking for fewer requests: the same request goes again, body
// and all.
void TestHttpConnection::slowDownIsSentAgain()
{
    const QByteArray slowDown = "HTTP/1.1 503 Slow Down\r\nContent-Length: 36\r\n\r\n"
                                "<Error><Code>SlowDown</Code></Error>";
    // Two refusals, then success. The repeating is S3Client's work, since HttpConnection returns a
    // 503 to its caller.
    ScriptedServer server({{slowDown}, {slowDown}, {withLength("", "ETag: \"abc\"\r\n")}});
    S3Location location;
    location.endpoint = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
    location.bucket = QStringLiteral("releases");
    location.pathStyle = true;
    S3Client client(location, {"key", "secret", {}});
    const S3Reply reply = client.send("PUT", QStringLiteral("live/a.bin"), {}, {}, "the object");
    QVERIFY2(reply.ok(), qPrintable(reply.describe()));
    const QList<ScriptedServer::Seen> seen = server.seen();
    QCOMPARE(seen.size(), 3);
    // A repeat that went on from the end of the body already sent would arrive empty or short.
    for (const ScriptedServer::Seen &request : seen)
        QCOMPARE(request.body, QByteArray("the object"));
}

// Runs under a QCoreApplication, which gives the event loop the canned server needs without a
// display. The moc file is included because the Q_OBJECT class is defined in a .cpp.
QTEST_GUILESS_MAIN(TestHttpConnection)
#include "tst_httpconnection.moc"
