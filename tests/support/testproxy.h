#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// One launcher-testproxy process for a test or a bench: a loopback proxy in front of a
// local server that adds a round trip and, for plain HTTP/1.1, injects faults per request.
// start() waits for its "listening on" line; the destructor stops it.
//
//     TestProxy proxy(LAUNCHER_TESTPROXY_PATH);
//     QVERIFY2(proxy.start(server.port(), {"--fault", "answer=500 method=PUT times=1"}),
//              qPrintable(proxy.errorString()));
//     ... requests to 127.0.0.1:proxy.port() ...
//     QCOMPARE(proxy.requests().first().status, 500);
//
// The arguments are launcher-testproxy's own: --round-trip MS, --http, --fault "WORDS"
// (tests/proxy/rules.h lists the faults), --max-connections N. The request log goes to a
// file of the proxy's temporary folder.
class TestProxy
{
public:
    // One line of the request log: a request and what came of it, in the order the
    // responses ended.
    struct Request
    {
        QByteArray method; // "TCP" for a connection when HTTP is not read
        QByteArray target;
        int status = 0; // 0: no response (cut, or the connection ended first)
        qint64 bytes = 0; // response body bytes passed to the client
        QList<QByteArray> notes; // "answered", "cut-response", "stalled", "incomplete", ...
    };

    explicit TestProxy(const QString &program);
    ~TestProxy();
    TestProxy(const TestProxy &) = delete;
    TestProxy &operator=(const TestProxy &) = delete;

    // Starts the proxy in front of 127.0.0.1:targetPort (stopping a running one first) and
    // waits at most timeoutMs for its first line. False, with errorString() set, on failure.
    bool start(quint16 targetPort, const QStringList &arguments = {}, int timeoutMs = 20000);

    // SIGTERM, then a kill after timeoutMs. True when it ended by itself with exit code 0
    // (also when none ran).
    bool stop(int timeoutMs = 10000);

    bool isRunning() const;
    quint16 port() const; // 0 when not running
    QString errorString() const;
    QByteArray standardError(); // what it printed on standard error so far

    QStringList logLines() const; // the raw request log, also after stop()
    QList<Request> requests() const; // the same, parsed
    QString logPath() const;

private:
    QString program;
    std::unique_ptr<QProcess> process;
    std::unique_ptr<QTemporaryDir> dir;
    quint16 listenPort = 0;
    QString error;
    QByteArray capturedStandardError;
};
