#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// One file's copy in flight: a GET whose body is written to a file as it arrives, never past
// a given number of bytes. It owns its reply; deleting the transfer abandons the request.
class FileTransfer : public QObject
{
    Q_OBJECT

public:
    enum Outcome { Done, NetworkFailed, LocalFailed, TooLarge };
    Q_ENUM(Outcome)

    FileTransfer(QNetworkAccessManager *manager, const QUrl &url, const QString &destination,
                 qint64 byteLimit, const QString &userAgent, QObject *parent = nullptr);
    ~FileTransfer() override;

    // Opens the destination (emptied) and sends the request. A destination that cannot be
    // opened finishes the transfer with LocalFailed before anything is requested.
    void start();

    QString destination() const { return file.fileName(); }
    QString errorString() const { return error; }
    qint64 elapsedMs() const { return clock.elapsed(); }

signals:
    void progress(qint64 received, qint64 total);
    void finished(FileTransfer::Outcome outcome);

private:
    void writeArrived();
    void onFinished();
    void fail(Outcome outcome, const QString &text);

    QNetworkAccessManager *manager;
    QUrl url;
    qint64 byteLimit;
    QString userAgent;
    QFile file;
    QNetworkReply *reply = nullptr;
    QElapsedTimer clock;
    QString error;
    bool done = false;
};
