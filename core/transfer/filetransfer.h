#pragma once

#include "contentrequest.h"
#include "fileops.h"
#include "problem.h"

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;

// One file's copy in flight: a ContentRequest whose body is written to a file as it arrives,
// never past a given number of bytes. Deleting the transfer abandons the request.
//
// Given bytes it already holds and the validator of the reply they came from, it asks for the
// rest only (Range with If-Range). A server that answers with the whole file, refuses the
// range or names another validator gets the file fetched again from its first byte.
class FileTransfer : public QObject
{
    Q_OBJECT

public:
    enum Outcome { Done, NetworkFailed, LocalFailed, TooLarge, TimedOut };
    Q_ENUM(Outcome)

    FileTransfer(QNetworkAccessManager *manager, const QUrl &url, const QString &destination,
                 qint64 byteLimit, const QString &userAgent, QObject *parent = nullptr);
    ~FileTransfer() override;

    // Keeps the first `offset` bytes of the destination and asks only for what follows,
    // provided the server still has the reply `validator` named. Before start().
    void setResume(qint64 offset, const QByteArray &validator);
    // A transfer that receives nothing for this long ends with TimedOut. Before start().
    void setStallTimeout(int ms);
    // Lets the toolkit speak HTTP/2 where the server offers it over TLS. Before start().
    void setHttp2Allowed(bool allowed);
    // How the destination is opened and written; the system's calls unless set. Before start().
    void setFileOps(FileOps *ops) { fileOps = ops; }

    // Opens the destination and sends the request. A destination that cannot be opened
    // finishes the transfer with LocalFailed before anything is requested.
    void start();

    QString destination() const { return path; }
    // Why it did not end Done: the request's problem, or after LocalFailed what the disk
    // refused (a full disk as such).
    Problem problem() const { return why; }
    // Body bytes received over the network by this transfer, kept or not.
    qint64 bytesReceived() const;
    bool usedHttp2() const;

signals:
    // held: bytes of the file the destination holds; total: the file's length, -1 if unknown.
    void progress(qint64 held, qint64 total);
    // The server began to answer with the file (a 200 or 206 with the reply's validator).
    void answered(const QByteArray &validator);
    void finished(FileTransfer::Outcome outcome);

private:
    void truncate();
    void write(const QByteArray &bytes);
    void requestFinished(ContentRequest::Outcome outcome);
    void fail(Outcome outcome, const Problem &problem);
    void failLocally(const QString &reason);

    ContentRequest *request;
    FileOps *fileOps = FileOps::system();
    QString path;
    std::unique_ptr<QFile> file;
    Problem why;
    qint64 resumeOffset = 0;
    qint64 held = 0;
    qint64 total = -1;
    bool done = false;
};
