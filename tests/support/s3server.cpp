/*
 * Runs s3rver on a temporary folder and learns from its printed output both the port it listens on
 * and the objects it stored. readLog() appends to output, which start(), log() and takeEvents()
 * all search or return as text. logOffset marks how far takeEvents() has reported, while log()
 * returns everything since the start. stop() clears this state, so events have to be taken before
 * it.
 */
#include "s3server.h"

#include "testhelpers.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QRegularExpression>

S3Server::S3Server() = default;

S3Server::~S3Server()
{
    stop();
}

QString S3Server::program()
{
    return QStringLiteral(LAUNCHER_SOURCE_DIR "/tests/s3/node_modules/.bin/s3rver");
}

bool S3Server::start(const QString &bucket, int timeoutMs)
{
    stop();
    error.clear();
    if (!QFileInfo(program()).isExecutable()) {
        error = QStringLiteral("%1 is missing; run \"npm ci\" in tests/s3 (scripts/test does)")
                        .arg(program());
        return false;
    }
    data = std::make_unique<QTemporaryDir>();
    process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Colour codes within the lines could keep the patterns searched for below from matching.
    environment.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
    environment.insert(QStringLiteral("FORCE_COLOR"), QStringLiteral("0"));
    // Its listing pages are chained by a DES token, which OpenSSL 3 keeps in its legacy set.
    environment.insert(QStringLiteral("NODE_OPTIONS"), QStringLiteral("--openssl-legacy-provider"));
    process->setProcessEnvironment(environment);
    process->start(program(),
                   {QStringLiteral("-d"), data->path(), QStringLiteral("-a"),
                    QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QStringLiteral("0"),
                    QStringLiteral("--configure-bucket"), bucket});
    if (!process->waitForStarted(timeoutMs)) {
        error = QStringLiteral("cannot start %1: %2").arg(program(), process->errorString());
        process.reset();
        return false;
    }
    const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // The whole output so far is searched each time, because the line may arrive in pieces.
        readLog();
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(output));
        if (match.hasMatch()) {
            listeningPort = quint16(match.captured(1).toUInt());
            // Counts characters of the decoded text, not bytes of output; takeEvents() applies it
            // to text decoded the same way.
            logOffset = match.capturedEnd();
            return true;
        }
        if (deadline.hasExpired() || process->state() != QProcess::Running) {
            // Composed before stop(), which clears output.
            error = QStringLiteral("s3rver did not come up: %1").arg(QString::fromUtf8(output));
            stop();
            return false;
        }
        process->waitForReadyRead(100);
    }
}

void S3Server::stop()
{
    // The process ends before its data folder is removed, so it does not lose the folder while
    // serving.
    if (process)
        TestSupport::endProcess(process.get(), 10000);
    process.reset();
    data.reset();
    listeningPort = 0;
    output.clear();
    logOffset = 0;
}

QUrl S3Server::endpoint() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(listeningPort));
}

void S3Server::readLog()
{
    if (process)
        output += process->readAll();
}

QString S3Server::log()
{
    readLog();
    return QString::fromUtf8(output);
}

QStringList S3Server::takeEvents()
{
    // The log line of a store can trail the reply by a moment, and a large upload leaves
    // more than one read: take everything until the server falls quiet.
    while (process && process->waitForReadyRead(200))
        readLog();
    readLog();
    const QRegularExpression event(QStringLiteral("Stored object \"([^\"]*)\" in bucket"));
    const QString text = QString::fromUtf8(output);
    QStringList events;
    auto it = event.globalMatch(text, logOffset);
    // Without a match the offset stays put, so a line that has only half arrived is found whole by
    // the next call.
    int end = logOffset;
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        events.append(QStringLiteral("PUT ") + match.captured(1));
        end = match.capturedEnd();
    }
    logOffset = end;
    return events;
}
