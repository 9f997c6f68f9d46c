/*
 * Runs the proxy program as a child process, learns its port from the first line it prints, and
 * reads its request log back from a file. The process object exists only from start() to stop(),
 * while the temporary folder stays until the next start(), so the log can still be read after a
 * stop. Standard error is gathered in capturedStandardError before the process object goes.
 */
#include "testproxy.h"

#include "testhelpers.h"

#include <QDeadlineTimer>
#include <QFile>

TestProxy::TestProxy(const QString &program)
    : program(program)
{ }

TestProxy::~TestProxy()
{
    stop();
}

bool TestProxy::start(quint16 targetPort, const QStringList &arguments, int timeoutMs)
{
    stop();
    error.clear();
    capturedStandardError.clear();
    // Replaces the folder of an earlier run, and its request log with it.
    dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid()) {
        error = QStringLiteral("cannot create a temporary folder: %1").arg(dir->errorString());
        return false;
    }

    process = std::make_unique<QProcess>();
    // Port 0 makes the proxy pick a free port, which it then reports in its first line. The
    // caller's arguments come last.
    process->start(program,
                   QStringList{"--target", QStringLiteral("127.0.0.1:%1").arg(targetPort), "--port",
                               "0", "--stop-with-parent", "--log", logPath()}
                           + arguments);
    if (!process->waitForStarted(timeoutMs)) {
        error = QStringLiteral("cannot start %1: %2").arg(program, process->errorString());
        process.reset();
        return false;
    }
    QDeadlineTimer deadline(timeoutMs);
    // Waits in slices of at most 100 ms, so a proxy that exits early is noticed long before the
    // deadline. The second canReadLine() accepts a line that came in just as time ran out or the
    // process ended.
    while (!process->canReadLine()) {
        if (deadline.hasExpired() || process->state() != QProcess::Running) {
            if (process->canReadLine())
                break;
            // Gives a process that is going down time to exit, so that its last words on standard
            // error get into the message.
            process->waitForFinished(1000);
            error = QStringLiteral("the proxy did not start: %1")
                            .arg(QString::fromLocal8Bit(standardError()));
            stop(2000);
            return false;
        }
        process->waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), 100)));
    }
    const QByteArray line = process->readLine().trimmed();
    const QByteArray prefix = "listening on ";
    const int colon = line.lastIndexOf(':');
    listenPort = line.startsWith(prefix) ? quint16(line.mid(colon + 1).toUInt()) : 0;
    if (listenPort == 0) {
        error = QStringLiteral("unexpected first line: %1").arg(QString::fromUtf8(line));
        stop(2000);
        return false;
    }
    return true;
}

bool TestProxy::stop(int timeoutMs)
{
    if (!process)
        return true;
    const bool clean = TestSupport::endProcess(process.get(), timeoutMs);
    // Collects the remaining output while the process object still exists; reset() would discard
    // it.
    standardError();
    process.reset();
    listenPort = 0;
    return clean;
}

bool TestProxy::isRunning() const
{
    return process && process->state() == QProcess::Running;
}

quint16 TestProxy::port() const
{
    return isRunning() ? listenPort : 0;
}

QString TestProxy::errorString() const
{
    return error;
}

QByteArray TestProxy::standardError()
{
    // Reading empties the process's buffer, so the pieces are added up and each call returns the
    // whole text so far.
    if (process)
        capturedStandardError += process->readAllStandardError();
    return capturedStandardError;
}

QString TestProxy::logPath() const
{
    return dir ? dir->filePath(QStringLiteral("requests.log")) : QString();
}

QStringList TestProxy::logLines() const
{
    QFile file(logPath());
    if (!dir || !file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QList<TestProxy::Request> TestProxy::requests() const
{
    QList<Request> parsed;
    const QStringList lines = logLines();
    for (const QString &line : lines) {
        // Fields are separated by single spaces: "PUT /a 500 0 answered,incomplete" gives status
        // 500, 0 bytes and two notes. value() returns an empty array for a missing word, so a
        // short line leaves empty fields and zeros.
        const QList<QByteArray> words = line.toUtf8().split(' ');
        Request request;
        request.method = words.value(0);
        request.target = words.value(1);
        request.status = words.value(2).toInt();
        request.bytes = words.value(3).toLongLong();
        if (words.size() > 4)
            request.notes = words.at(4).split(',');
        parsed.append(request);
    }
    return parsed;
}
