#include "filetransfer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

// Bytes are taken from the reply as they arrive and never pile up beyond this.
const qint64 replyBufferSize = 1024 * 1024;

} // namespace

FileTransfer::FileTransfer(QNetworkAccessManager *manager, const QUrl &url,
                           const QString &destination, qint64 byteLimit, const QString &userAgent,
                           QObject *parent)
    : QObject(parent)
    , manager(manager)
    , url(url)
    , byteLimit(byteLimit)
    , userAgent(userAgent)
    , file(destination)
{ }

FileTransfer::~FileTransfer()
{
    if (reply) {
        // Aborting emits the reply's signals at once: none may reach a transfer being deleted.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
}

void FileTransfer::start()
{
    clock.start();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QString reason = file.errorString();
        // Reported from the event loop, as every other outcome, so the owner never sees a
        // transfer finish inside its own start() call.
        QTimer::singleShot(0, this, [this, reason] { fail(LocalFailed, reason); });
        return;
    }

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    reply = manager->get(request);
    reply->setReadBufferSize(replyBufferSize);
    connect(reply, &QIODevice::readyRead, this, &FileTransfer::writeArrived);
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        if (!done && reply->error() == QNetworkReply::NoError)
            emit progress(received, total);
    });
    connect(reply, &QNetworkReply::finished, this, &FileTransfer::onFinished);
}

void FileTransfer::writeArrived()
{
    if (done || reply->error() != QNetworkReply::NoError)
        return;
    const QByteArray bytes = reply->readAll();
    if (file.size() + bytes.size() > byteLimit) {
        fail(TooLarge, QStringLiteral("more than %1 bytes").arg(byteLimit));
        return;
    }
    if (file.write(bytes) != bytes.size())
        fail(LocalFailed, file.errorString());
}

void FileTransfer::onFinished()
{
    if (done)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        fail(NetworkFailed, reply->errorString());
        return;
    }
    writeArrived();
    if (done)
        return;
    if (!file.flush()) {
        fail(LocalFailed, file.errorString());
        return;
    }
    file.close();
    done = true;
    reply->deleteLater();
    reply = nullptr;
    emit finished(Done);
}

void FileTransfer::fail(Outcome outcome, const QString &text)
{
    done = true;
    error = text;
    file.close();
    if (reply) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        reply = nullptr;
    }
    emit finished(outcome);
}
