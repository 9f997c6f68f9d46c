#include "filetransfer.h"

#include "abandonreply.h"
#include "logging.h"
#include "resumepolicy.h"
#include "transferjournal.h"
#include "transferpolicy.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace {

// Bytes are taken from the reply as they arrive and never pile up beyond this.
const qint64 replyBufferSize = 1024 * 1024;

// The strong validator of a reply: its ETag, else its Last-Modified date; none when neither
// is one a request may carry.
QByteArray validatorOf(const QNetworkReply *reply)
{
    const QByteArray etag = reply->rawHeader("ETag");
    if (TransferJournal::isValidator(etag))
        return etag;
    const QByteArray modified = reply->rawHeader("Last-Modified");
    return TransferJournal::isValidator(modified) && !modified.startsWith('"') ? modified
                                                                               : QByteArray();
}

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
{
    stall.setSingleShot(true);
    stall.setInterval(TransferPolicy::stallTimeoutMs);
    connect(&stall, &QTimer::timeout, this, [this] {
        fail(TimedOut, QStringLiteral("no data for %1 s").arg(stall.interval() / 1000.0));
    });
}

FileTransfer::~FileTransfer()
{
    dropReply();
}

void FileTransfer::setResume(qint64 offset, const QByteArray &validator)
{
    resumeOffset = TransferJournal::isValidator(validator) ? offset : 0;
    resumeValidator = validator;
}

void FileTransfer::setStallTimeout(int ms)
{
    stall.setInterval(ms);
}

void FileTransfer::setHttp2Allowed(bool allowed)
{
    http2Allowed = allowed;
}

void FileTransfer::start()
{
    // A fresh copy is a new file of its own: whatever else has its name (a link, say) is
    // refused, never written through.
    const QIODevice::OpenMode mode
            = resumeOffset > 0 ? QIODevice::ReadWrite : QIODevice::WriteOnly | QIODevice::NewOnly;
    if (!file.open(mode) || (resumeOffset > 0 && file.size() < resumeOffset)) {
        const QString reason = file.isOpen() ? QStringLiteral("shorter than its journal says")
                                             : file.errorString();
        // Reported from the event loop, as every other outcome, so the owner never sees a
        // transfer finish inside its own start() call.
        QTimer::singleShot(0, this, [this, reason] { fail(LocalFailed, reason); });
        return;
    }
    if (resumeOffset > 0 && !(file.resize(resumeOffset) && file.seek(resumeOffset))) {
        const QString reason = file.errorString();
        QTimer::singleShot(0, this, [this, reason] { fail(LocalFailed, reason); });
        return;
    }
    held = resumeOffset;
    send();
}

void FileTransfer::send()
{
    headRead = false;
    bodyIsFile = false;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute,
                         http2Allowed && url.scheme() == QLatin1String("https"));
    if (held > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(held) + '-');
        request.setRawHeader("If-Range", resumeValidator);
    }
    reply = manager->get(request);
    reply->setReadBufferSize(replyBufferSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, &FileTransfer::readHead);
    connect(reply, &QIODevice::readyRead, this, &FileTransfer::writeArrived);
    connect(reply, &QNetworkReply::finished, this, &FileTransfer::onFinished);
    stall.start();
}

void FileTransfer::dropReply()
{
    abandonReply(reply, this);
    reply = nullptr;
}

void FileTransfer::restartFromZero()
{
    dropReply();
    resumeValidator.clear();
    held = 0;
    if (!(file.resize(0) && file.seek(0))) {
        fail(LocalFailed, file.errorString());
        return;
    }
    send();
}

void FileTransfer::readHead()
{
    if (headRead || done || reply->error() != QNetworkReply::NoError)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 0)
        return;
    headRead = true;
    stall.start();
    http2Used = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    const QByteArray validator = validatorOf(reply);
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).isValid()
            ? reply->header(QNetworkRequest::ContentLengthHeader).toLongLong()
            : -1;

    const ResumePolicy::Answer answer = ResumePolicy::judgeAnswer(
            held, resumeValidator, status, reply->rawHeader("Content-Range"), validator);
    bodyIsFile = answer != ResumePolicy::Answer::NotTheFile;
    switch (answer) {
    case ResumePolicy::Answer::Append:
    case ResumePolicy::Answer::NotTheFile:
        break;
    case ResumePolicy::Answer::StartOver:
        qCInfo(lcTransfer, "%s: the server has another copy now; fetching it from the start",
               qUtf8Printable(url.path()));
        restartFromZero();
        return;
    case ResumePolicy::Answer::Whole:
        if (!(file.resize(0) && file.seek(0))) {
            fail(LocalFailed, file.errorString());
            return;
        }
        held = 0;
        break;
    }
    total = length >= 0 ? held + length : -1;
    if (bodyIsFile)
        emit answered(validator);
}

void FileTransfer::writeArrived()
{
    if (done || !reply || reply->error() != QNetworkReply::NoError)
        return;
    if (!headRead)
        readHead();
    if (done || !reply)
        return;
    const QByteArray bytes = reply->readAll();
    // The body of anything but the file (an error page, say) is not a copy of it.
    if (bytes.isEmpty() || !bodyIsFile)
        return;
    stall.start();
    received += bytes.size();
    if (held + bytes.size() > byteLimit) {
        fail(TooLarge, QStringLiteral("more than %1 bytes").arg(byteLimit));
        return;
    }
    if (file.write(bytes) != bytes.size()) {
        fail(LocalFailed, file.errorString());
        return;
    }
    held += bytes.size();
    emit progress(held, total);
}

void FileTransfer::onFinished()
{
    if (done)
        return;
    const QNetworkReply::NetworkError code = reply->error();
    const bool usedHttp2
            = http2Used || reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    if ((code == QNetworkReply::ContentReSendError
         || (code == QNetworkReply::RemoteHostClosedError && (!headRead || usedHttp2)))
        && resends < TransferPolicy::maxResends) {
        // An HTTP/2 server going away (after so many requests on a connection, say) refuses
        // the streams it never began and closes the connection under the others; any server
        // may close one just as a request goes out. The GET is asked again over a new
        // connection, from the first byte if part of an answer came.
        ++resends;
        const bool fromZero = held > 0 && headRead;
        dropReply();
        // From the event loop: the toolkit is still tearing the old connection down.
        QTimer::singleShot(0, this, [this, fromZero] {
            if (done)
                return;
            if (fromZero)
                restartFromZero();
            else
                send();
        });
        return;
    }
    if (code != QNetworkReply::NoError) {
        fail(NetworkFailed, reply->errorString());
        return;
    }
    writeArrived();
    if (done)
        return;
    stall.stop();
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
    stall.stop();
    error = text;
    // What arrived stays on disk: a later transfer may continue from it.
    file.flush();
    file.close();
    dropReply();
    emit finished(outcome);
}
