/*
 * Runs a server program as a child process and learns its address from the first line it prints.
 * start ends any earlier run, launches the program and waits for that line; when it fails, no
 * process is kept and the error text says why. stop ends the process and saves its exit status and
 * remaining error output, which stay readable afterwards.
 */
#include "devserver.h"

#include "testhelpers.h"

#include <QDeadlineTimer>

DevServer::DevServer(const QString &program)
    : program(program)
{ }

DevServer::~DevServer()
{
    stop();
}

bool DevServer::start(const QStringList &arguments, int timeoutMs)
{
    stop();
    error.clear();
    url.clear();

    // Cleared after stop(), which adds the previous run's last output to it.
    capturedStandardError.clear();
    process = std::make_unique<QProcess>();
    // Only the first stdout line matters; stderr is the server's diagnostics, which belong
    // next to the test's own output.
    if (!captureStandardError)
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(program, QStringList{"--port", "0", "--stop-with-parent"} + arguments);
    if (!process->waitForStarted(timeoutMs)) {
        error = QStringLiteral("cannot start %1: %2").arg(program, process->errorString());
        process.reset();
        return false;
    }

    // A fresh allowance: launching and waiting for the line may each take up to timeoutMs.
    QDeadlineTimer deadline(timeoutMs);
    while (!process->canReadLine()) {
        if (deadline.hasExpired() || process->state() != QProcess::Running) {
            if (process->canReadLine())
                break;
            // Built before stop(), which discards the process that the exit code is read from.
            error = process->state() == QProcess::Running
                    ? QStringLiteral("no 'listening on' line within %1 ms").arg(timeoutMs)
                    : QStringLiteral("the server ended before listening (exit code %1)")
                              .arg(process->exitCode());
            stop(2000);
            return false;
        }
        // Waits in slices of 1 to 100 ms, so that the state and deadline are checked again
        // regularly.
        process->waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 100)));
    }

    const QByteArray line = process->readLine().trimmed();
    const QByteArray prefix = "listening on ";
    if (line.startsWith(prefix))
        url = QUrl(QString::fromUtf8(line.mid(prefix.size())));
    // A line without the prefix leaves url empty and fails here too, as does an address with no
    // explicit port.
    if (!url.isValid() || url.port() <= 0) {
        error = QStringLiteral("unexpected first line: %1").arg(QString::fromUtf8(line));
        url.clear();
        stop(2000);
        return false;
    }
    return true;
}

bool DevServer::stop(int timeoutMs)
{
    if (!process)
        return true;
    const bool clean = TestSupport::endProcess(process.get(), timeoutMs);
    // Collects the remaining error output while the process object still exists.
    standardError();
    lastExitCode = process->exitCode();
    lastExitStatus = process->exitStatus();
    process.reset();
    url.clear();
    return clean;
}

// Call before start(), which picks the channel mode from it.
void DevServer::setCaptureStandardError(bool capture)
{
    captureStandardError = capture;
}

// Returns everything captured since the last start(), not only what is new.
QByteArray DevServer::standardError()
{
    if (process && captureStandardError)
        capturedStandardError += process->readAllStandardError();
    return capturedStandardError;
}

bool DevServer::isRunning() const
{
    return process && process->state() == QProcess::Running;
}

qint64 DevServer::processId() const
{
    return process ? process->processId() : 0;
}

quint16 DevServer::port() const
{
    return url.isValid() ? quint16(url.port()) : 0;
}

QUrl DevServer::baseUrl() const
{
    return url;
}

QString DevServer::errorString() const
{
    return error;
}
