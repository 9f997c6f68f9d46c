#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

// One launcher-devserver process for a test. It is started with "--port 0" plus the given
// arguments; start() waits for its "listening on URL" line. Its standard error goes to the
// test's standard error unless captured. The destructor stops it.
//
//     DevServer server(LAUNCHER_DEVSERVER_PATH);
//     QVERIFY2(server.start({"--content", dir.path()}), qPrintable(server.errorString()));
//     QUrl url = server.baseUrl().resolved(QUrl("/content/a.exe"));
class DevServer
{
public:
    // program: the path of the launcher-devserver executable (tests get it as the compile
    // definition LAUNCHER_DEVSERVER_PATH).
    explicit DevServer(const QString &program);
    ~DevServer();
    DevServer(const DevServer &) = delete;
    DevServer &operator=(const DevServer &) = delete;

    // Starts the server (stopping a running one first) and waits at most timeoutMs for its
    // first line. Returns false, with errorString() set, if it did not come up.
    bool start(const QStringList &arguments = {}, int timeoutMs = 20000);

    // Sends SIGTERM and waits up to timeoutMs; kills it if it does not end in time. Returns
    // true when the process ended by itself with exit code 0 (also true when none ran).
    bool stop(int timeoutMs = 10000);

    // Keeps the server's standard error for standardError() instead of forwarding it; for
    // tests that check what the server prints. Takes effect at the next start().
    void setCaptureStandardError(bool capture);
    QByteArray standardError(); // captured so far, also after stop()

    bool isRunning() const;
    qint64 processId() const;
    quint16 port() const; // 0 when not running
    QUrl baseUrl() const; // "http://127.0.0.1:PORT" or "https://..." as the server printed it
    QString errorString() const;

    // How the last stopped process ended.
    int exitCode() const { return lastExitCode; }
    QProcess::ExitStatus exitStatus() const { return lastExitStatus; }

private:
    QString program;
    std::unique_ptr<QProcess> process;
    QUrl url;
    QString error;
    bool captureStandardError = false;
    QByteArray capturedStandardError;
    int lastExitCode = 0;
    QProcess::ExitStatus lastExitStatus = QProcess::NormalExit;
};
