#pragma once

#include "problem.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QSslError>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

class QNetworkAccessManager;
class QProcess;
class QNetworkRequest;

namespace TestSupport {

// A temporary folder for one test case that also puts back what the launcher changes in
// the test process when it goes: the current folder (the window makes its own folder
// current, tests then move into the game folder) and PATH (a game launch rewrites it).
class ScratchFolder : public QTemporaryDir
{
public:
    ScratchFolder();
    ~ScratchFolder();

private:
    QString previousDir;
    QByteArray previousPath;
};

// A TCP port on 127.0.0.1 that was free a moment ago. Only for programs that cannot pick
// their own port (nginx); whoever can should listen on port 0 instead.
quint16 freeTcpPort();

// The whole content of a file; an empty array (and a warning) when it cannot be read.
QByteArray readWholeFile(const QString &path);

// Writes bytes to path, creating missing parent folders. Returns false on any failure.
bool writeWholeFile(const QString &path, const QByteArray &bytes);

// Whether a unit reported no problem; its log detail in detail either way, for a test's
// message.
inline bool noProblem(const Problem &problem, QString *detail)
{
    *detail = problem.detail;
    return !problem;
}

// Sets a file's modification time, as a game file's version.
bool setModificationTime(const QString &path, qint64 secondsSinceEpoch);
// writeWholeFile, then setModificationTime.
bool writeWholeFile(const QString &path, const QByteArray &bytes, qint64 secondsSinceEpoch);

// Ends a child service: SIGTERM, then a kill once timeoutMs has passed. True when it ended by
// itself in time with exit code 0 (also when it was not running).
bool endProcess(QProcess *process, int timeoutMs);

// The download temporaries (".qtzip", ".qtpart") anywhere below dir.
QStringList downloadTemporaries(const QString &dir);

// The compressed copy being fetched into the staging folder at the top of gameDir; empty
// while there is none, or more than one.
QString stagedDownload(const QString &gameDir);

// size bytes that do not compress; the same seed always gives the same bytes.
QByteArray randomBytes(int size, quint32 seed);
// Runs of runBytes random bytes and of text, one after the other, as game data mixes packed
// assets and scripts.
QByteArray mixedBytes(int size, quint32 seed, int runBytes);

// Runs the event loop until condition() holds or timeoutMs passes, like QTRY_VERIFY but
// usable outside a test function. Returns the last value of condition().
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 10000);

// The requests a launcher-devserver --request-log file gained since *offset, as
// "METHOD path" lines in order (with withQuery, "METHOD path?query" where a query was sent);
// *offset moves past them.
QStringList takeLoggedRequests(const QString &logPath, qint64 *offset, bool withQuery = false);

// The events the self-update test rig appended to logPath (one JSON object a line), those of
// the given kind ("started", "messagebox") or all when kind is empty.
QList<QJsonObject> rigEvents(const QString &logPath, const QString &kind = QString());

// What one request through a QNetworkAccessManager ended with.
struct HttpResult
{
    bool finished = false; // false: timed out (the request was aborted)
    int status = 0; // HTTP status, 0 when no response arrived
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    QList<QSslError> sslErrors;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const; // case-insensitive, empty when absent
};

// Sends one request and runs the event loop until it finishes (or timeoutMs passes).
// SSL errors are recorded, not ignored, so the request fails on an untrusted certificate.
HttpResult httpRequest(QNetworkAccessManager &manager, const QNetworkRequest &request,
                       const QByteArray &verb = "GET", const QByteArray &body = {},
                       int timeoutMs = 30000);

} // namespace TestSupport
