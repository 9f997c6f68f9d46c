/*
 * Gives tests their common tools: scratch folders, whole-file reads and writes, repeatable test
 * data, ending child processes, waiting on the event loop, single HTTP requests and reading JSON
 * line logs. Most are independent functions that report failure through their return value.
 * httpRequest() and waitUntil() keep the event loop running while they wait, so servers and timers
 * living in the calling thread go on working.
 */
#include "testhelpers.h"

#include "contentnames.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

namespace TestSupport {

ScratchFolder::ScratchFolder()
    : previousDir(QDir::currentPath())
    , previousPath(qgetenv("PATH"))
{ }

// This body runs before the destructor of the QTemporaryDir base, which removes the folder.
ScratchFolder::~ScratchFolder()
{
    // Out of the folder before it is removed.
    QDir::setCurrent(previousDir);
    qputenv("PATH", previousPath);
}

quint16 freeTcpPort()
{
    // Port 0 lets the system choose. The probe closes on return, which frees the port for the
    // caller's program but also for any other process.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        qWarning("freeTcpPort: %s", qPrintable(probe.errorString()));
        return 0;
    }
    return probe.serverPort();
}

QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("readWholeFile: %s: %s", qPrintable(path), qPrintable(file.errorString()));
        return {};
    }
    return file.readAll();
}

bool writeWholeFile(const QString &path, const QByteArray &bytes)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // QSaveFile writes to a temporary file and renames it in commit(), so a failed write leaves an
    // existing file at path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    return file.write(bytes) == bytes.size() && file.commit();
}

bool setModificationTime(const QString &path, qint64 secondsSinceEpoch)
{
    // The file must be open for setFileTime(). ReadWrite keeps the content, where WriteOnly alone
    // would truncate it; a missing file is created empty.
    QFile file(path);
    return file.open(QIODevice::ReadWrite)
            && file.setFileTime(QDateTime::fromSecsSinceEpoch(secondsSinceEpoch),
                                QFileDevice::FileModificationTime);
}

bool writeWholeFile(const QString &path, const QByteArray &bytes, qint64 secondsSinceEpoch)
{
    // The time is set last because the commit puts a new file in place, with a time of its own.
    return writeWholeFile(path, bytes) && setModificationTime(path, secondsSinceEpoch);
}

bool endProcess(QProcess *process, int timeoutMs)
{
    if (process->state() == QProcess::NotRunning)
        return true;
    process->terminate();
    if (process->waitForFinished(timeoutMs))
        return process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    // A killed process counts as a failure even if it then ends at once. The call can take up to
    // five seconds longer than timeoutMs.
    process->kill();
    process->waitForFinished(5000);
    return false;
}

QStringList downloadTemporaries(const QString &dir)
{
    QStringList found;
    QDirIterator it(dir, {QStringLiteral("*.qtzip"), QStringLiteral("*.qtpart")},
                    QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    return found;
}

QString stagedDownload(const QString &gameDir)
{
    const QDir staging(QDir(gameDir).filePath(QLatin1String(ContentNames::stagingFolder)));
    const QStringList found = staging.entryList({QStringLiteral("*.qtzip")}, QDir::Files);
    // With two or more candidates the choice would be arbitrary, so the result is empty, as with
    // none.
    return found.size() == 1 ? staging.filePath(found.first()) : QString();
}

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(generator.bounded(256));
    return bytes;
}

QByteArray mixedBytes(int size, quint32 seed, int runBytes)
{
    QByteArray bytes;
    bytes.reserve(size);
    const QByteArray line = "entity moor_wisp spawn 12.5 0.0 -3.25 ; the quill keeps the moor\n";
    // Even runs are text and odd runs random, each random run with its own seed. Text runs hold
    // whole 65-byte lines only: with runBytes 1000 a text run has 15 lines, 975 bytes. For size
    // 2500 the runs add up to 975, 1975 and 2950 bytes, and the last is cut. runBytes must be
    // above zero, or the loop would not end.
    for (int run = 0; bytes.size() < size; ++run) {
        if (run % 2)
            bytes += randomBytes(runBytes, seed + quint32(run));
        else
            bytes += line.repeated(runBytes / line.size());
    }
    bytes.truncate(size);
    return bytes;
}

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0. The test after expiry catches a change made during the last wait.
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QTest::qWait(10);
    }
    return true;
}

QByteArray HttpResult::header(const QByteArray &name) const
{
    // Of repeated headers, the first one wins.
    for (const auto &pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return {};
}

HttpResult httpRequest(QNetworkAccessManager &manager, const QNetworkRequest &request,
                       const QByteArray &verb, const QByteArray &body, int timeoutMs)
{
    HttpResult result;
    QNetworkReply *reply = nullptr;
    // A GET with a body goes through sendCustomRequest(), since this get() takes none. A body
    // given with HEAD is not sent.
    if (verb == "GET" && body.isEmpty())
        reply = manager.get(request);
    else if (verb == "HEAD")
        reply = manager.head(request);
    else if (verb == "POST")
        reply = manager.post(request, body);
    else
        reply = manager.sendCustomRequest(request, verb, body);
    QObject::connect(reply, &QNetworkReply::sslErrors,
                     [&result](const QList<QSslError> &errors) { result.sslErrors += errors; });

    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timeout.start(timeoutMs);
    // A reply that is already finished will not signal again, and the loop would then run until
    // the timeout.
    if (!reply->isFinished())
        loop.exec();

    // These are read before abort(), which finishes the reply itself and closes it: afterwards a
    // timeout would look like a finished request and the partial body would be gone. The error is
    // read after it, so a timeout shows as OperationCanceledError.
    result.finished = reply->isFinished();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.headers = reply->rawHeaderPairs();
    result.body = reply->readAll();
    if (!result.finished)
        reply->abort();
    result.error = reply->error();
    result.errorString = reply->errorString();
    delete reply;
    return result;
}

QStringList takeLoggedRequests(const QString &logPath, qint64 *offset, bool withQuery)
{
    QStringList requests;
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly))
        return requests;
    // Starts where the last call ended: if that one read 120 bytes from offset 0, this one begins
    // at byte 120.
    log.seek(*offset);
    const QByteArray data = log.readAll();
    *offset += data.size();
    for (const QByteArray &line : data.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject request = QJsonDocument::fromJson(line).object();
        QString entry = request.value(QStringLiteral("method")).toString() + QLatin1Char(' ')
                + request.value(QStringLiteral("path")).toString();
        const QString query = request.value(QStringLiteral("query")).toString();
        if (withQuery && !query.isEmpty())
            entry += QLatin1Char('?') + query;
        requests << entry;
    }
    return requests;
}

QList<QJsonObject> rigEvents(const QString &logPath, const QString &kind)
{
    QList<QJsonObject> found;
    QFile log(logPath);
    if (logPath.isEmpty() || !log.open(QIODevice::ReadOnly))
        return found;
    for (const QByteArray &line : log.readAll().split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        // Lines that are not JSON objects parse to an empty object and are skipped, as is the
        // empty piece after the last newline.
        if (!event.isEmpty() && (kind.isEmpty() || event.value(QStringLiteral("event")) == kind))
            found << event;
    }
    return found;
}

} // namespace TestSupport
