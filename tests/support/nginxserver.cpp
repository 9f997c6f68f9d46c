/*
 * Renders an nginx configuration into a temporary folder, runs nginx on it and polls two loopback
 * ports until both accept. start() repeats startOnce() while a port turns out to be taken;
 * startOnce() ends the previous process, picks the ports, lets render() write the configuration
 * and then launches nginx. That order is needed: render() uses dir and both ports, and nginx reads
 * the rendered file. The cleanup relies on POSIX signals and on /proc.
 */
#include "nginxserver.h"

#include "testhelpers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>

#include <signal.h>
#include <unistd.h>

namespace {

const QString nginxProgram = QStringLiteral("/usr/sbin/nginx");

// Blocks for at most 250 ms and needs no event loop. The probing connection closes when the socket
// goes out of scope.
bool accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(250);
}

// Master and workers: killing only the master would leave the workers serving.
void killProcessTree(qint64 master)
{
    // The children are looked up while the master still exists: once it is dead they get another
    // parent, and the comparison with master would no longer find them.
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        // /proc/PID/stat: "pid (comm) state ppid ..."; comm may hold spaces, so look after ')'.
        const QByteArray stat
                = TestSupport::readWholeFile(QStringLiteral("/proc/%1/stat").arg(pid));
        // For "12 (nginx) S 7 ..." the text after ") " is "S 7 ...", so fields[1] is the parent,
        // 7.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == master)
            ::kill(pid_t(pid), SIGKILL);
    }
    ::kill(pid_t(master), SIGKILL);
}

} // namespace

NginxServer::NginxServer() = default;

NginxServer::~NginxServer()
{
    stop();
}

QString NginxServer::defaultConfigTemplate()
{
    return QStringLiteral(LAUNCHER_SOURCE_DIR "/deploy/nginx.conf");
}

// Makes at most three attempts, each with newly chosen ports; a failure other than a taken port
// ends it at once. timeoutMs counts anew for each attempt, and within one separately for launching
// the process and for waiting on the ports.
bool NginxServer::start(const QString &contentRoot, const QString &certPath, const QString &keyPath,
                        const QString &configTemplate, int timeoutMs)
{
    // The ports are only probed free; another test may grab one before nginx binds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool portTaken = false;
        if (startOnce(contentRoot, certPath, keyPath, configTemplate, timeoutMs, &portTaken))
            return true;
        if (!portTaken)
            return false;
    }
    return false;
}

bool NginxServer::startOnce(const QString &contentRoot, const QString &certPath,
                            const QString &keyPath, const QString &configTemplate, int timeoutMs,
                            bool *portTaken)
{
    // The old process has to end before dir is replaced, since that deletes the folder holding its
    // configuration and logs.
    stop();
    error.clear();
    dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid()) {
        error = QStringLiteral("cannot create a temporary folder: %1").arg(dir->errorString());
        return false;
    }
    plainPort = TestSupport::freeTcpPort();
    tlsPort = TestSupport::freeTcpPort();
    // Nothing holds the first port after its probe, so the second probe could return the same
    // number.
    while (tlsPort == plainPort)
        tlsPort = TestSupport::freeTcpPort();
    if (!render(configTemplate, contentRoot, certPath, keyPath))
        return false;

    // Running as root (CI does), nginx would switch its workers to "nobody", who cannot
    // enter the 0700 temporary folders the tests serve from; so the workers stay root then.
    // As any other user nginx cannot switch, and the directive would only warn.
    QString globals = QStringLiteral("daemon off;");
    if (::geteuid() == 0)
        globals += QStringLiteral(" user root;");

    process = std::make_unique<QProcess>();
    // nginx reports early failures on standard error; merged, they are part of what readAll()
    // returns below.
    process->setProcessChannelMode(QProcess::MergedChannels);
    // With "daemon off;" this process is the nginx master itself, so state(), terminate() and
    // processId() refer to it. A daemon would detach and leave the QProcess finished.
    process->start(
            nginxProgram,
            {"-p", dir->path() + QLatin1Char('/'), "-c", renderedConfigPath(), "-g", globals});
    if (!process->waitForStarted(timeoutMs)) {
        error = QStringLiteral("cannot start %1: %2").arg(nginxProgram, process->errorString());
        process.reset();
        return false;
    }

    QDeadlineTimer deadline(timeoutMs);
    while (!(accepts(plainPort) && accepts(tlsPort))) {
        if (process->state() != QProcess::Running || deadline.hasExpired()) {
            // Collected before stop() discards the process. The text also decides whether start()
            // tries again with other ports.
            const QString output = QString::fromLocal8Bit(process->readAll()) + errorLog();
            error = QStringLiteral("nginx did not come up on ports %1 and %2: %3")
                            .arg(plainPort)
                            .arg(tlsPort)
                            .arg(output);
            *portTaken = output.contains(QLatin1String("Address already in use"));
            stop();
            return false;
        }
        // Serves as the pause between probes and lets QProcess notice an early exit, which the
        // state check above then sees without waiting for the deadline.
        process->waitForFinished(50);
    }
    return true;
}

bool NginxServer::render(const QString &configTemplate, const QString &contentRoot,
                         const QString &certPath, const QString &keyPath)
{
    QFile file(configTemplate);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(configTemplate, file.errorString());
        return false;
    }
    QString text = QString::fromUtf8(file.readAll());

    const QString logDir = dir->filePath(QStringLiteral("logs"));
    const QString tempDir = dir->filePath(QStringLiteral("temp"));
    // nginx does not create a missing folder for its log files, so it must exist before the
    // launch.
    QDir().mkpath(logDir);
    QDir().mkpath(tempDir);
    // The content, certificate and key paths are made absolute because nginx would resolve
    // relative ones against its own folders, not the test's working directory.
    QList<QPair<QString, QString>> values = {
            {"@HTTP_LISTEN@", QStringLiteral("127.0.0.1:%1").arg(plainPort)},
            {"@HTTPS_LISTEN@", QStringLiteral("127.0.0.1:%1").arg(tlsPort)},
            {"@SERVER_NAME@", QStringLiteral("localhost *.launcher.test")},
            {"@CONTENT_ROOT@", QDir(contentRoot).absolutePath()},
            {"@TLS_CERT@", QDir(certPath).absolutePath()},
            {"@TLS_KEY@", QDir(keyPath).absolutePath()},
            {"@PID_FILE@", dir->filePath(QStringLiteral("nginx.pid"))},
            {"@LOG_DIR@", logDir},
            {"@TEMP_DIR@", tempDir},
    };
    // Extra values come last, so one named like a built-in placeholder has no effect: its text has
    // already been replaced.
    values += extraValues;
    for (const auto &value : values)
        text.replace(value.first, value.second);

    // Checked after all replacements, so an unknown placeholder fails here by name and not as an
    // nginx syntax error. Only capitals and underscores count: a named location such as
    // "@fallback" does not match.
    const QRegularExpressionMatch left
            = QRegularExpression(QStringLiteral("@[A-Z_]+@")).match(text);
    if (left.hasMatch()) {
        error = QStringLiteral("%1 has a placeholder this fixture does not know: %2")
                        .arg(configTemplate, left.captured());
        return false;
    }
    if (!TestSupport::writeWholeFile(renderedConfigPath(), text.toUtf8())) {
        error = QStringLiteral("cannot write %1").arg(renderedConfigPath());
        return false;
    }
    return true;
}

void NginxServer::stop()
{
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(10000)) {
            killProcessTree(process->processId());
            process->waitForFinished(5000);
        }
    }
    // dir is kept, so errorLog() and accessLog() still work after a stop, until the next start
    // replaces the folder.
    process.reset();
}

bool NginxServer::isRunning() const
{
    return process && process->state() == QProcess::Running;
}

// Keeps the last chosen port after stop() or a failed start, so a nonzero value does not mean
// nginx is running; isRunning() tells that.
quint16 NginxServer::httpPort() const
{
    return plainPort;
}

quint16 NginxServer::httpsPort() const
{
    return tlsPort;
}

QUrl NginxServer::httpUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(plainPort));
}

QUrl NginxServer::httpsUrl(const QString &host) const
{
    return QUrl(QStringLiteral("https://%1:%2/").arg(host).arg(tlsPort));
}

QString NginxServer::renderedConfigPath() const
{
    return dir ? dir->filePath(QStringLiteral("nginx.conf")) : QString();
}

QString NginxServer::errorLog() const
{
    if (!dir)
        return {};
    QFile file(dir->filePath(QStringLiteral("logs/error.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

QStringList NginxServer::accessLog() const
{
    if (!dir)
        return {};
    QFile file(dir->filePath(QStringLiteral("logs/access.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// "TOKEN" is stored as "@TOKEN@". Entries accumulate and apply to every later start; for a
// repeated name the first value wins, as it leaves nothing for the second to replace.
void NginxServer::setPlaceholder(const QString &name, const QString &value)
{
    extraValues.append({QLatin1Char('@') + name + QLatin1Char('@'), value});
}

QString NginxServer::errorString() const
{
    return error;
}
