/*
 * Copies the body of one ContentRequest into a file as it arrives. The settings come first, then
 * start() opens the destination and sends the request. From there the request's signals drive the
 * work: a restart empties the file, each piece is appended, and the end is translated into this
 * class's own outcome. The done flag is set before finished is emitted, so pieces and endings that
 * come later count for nothing.
 */
#include "filetransfer.h"

#include "contentrequest.h"
#include "transferjournal.h"

#include <QTimer>

FileTransfer::FileTransfer(QNetworkAccessManager *manager, const QUrl &url,
                           const QString &destination, qint64 byteLimit, const QString &userAgent,
                           QObject *parent)
    : QObject(parent)
    , request(new ContentRequest(manager, url, userAgent, this))
    , path(destination)
{
    request->setByteCap(byteLimit);
    connect(request, &ContentRequest::restarted, this, &FileTransfer::truncate);
    connect(request, &ContentRequest::answered, this,
            [this](const QByteArray &validator, qint64 length) {
                // Stored before the signal goes on, so the progress reports that follow carry the
                // length.
                total = length;
                emit answered(validator);
            });
    connect(request, &ContentRequest::arrived, this, &FileTransfer::write);
    connect(request, &ContentRequest::finished, this, &FileTransfer::requestFinished);
}

FileTransfer::~FileTransfer() = default;

void FileTransfer::setResume(qint64 offset, const QByteArray &validator)
{
    // Without a usable validator nothing is kept: offset 0 makes start() create a new file instead
    // of opening the partial one.
    resumeOffset = TransferJournal::isValidator(validator) ? offset : 0;
    request->setResume(resumeOffset, validator);
}

void FileTransfer::setStallTimeout(int ms)
{
    request->setStallTimeout(ms);
}

void FileTransfer::setHttp2Allowed(bool allowed)
{
    request->setHttp2Allowed(allowed);
}

qint64 FileTransfer::bytesReceived() const
{
    return request->bytesReceived();
}

bool FileTransfer::usedHttp2() const
{
    return request->usedHttp2();
}

void FileTransfer::start()
{
    // A fresh copy is a new file of its own: whatever else has its name (a link, say) is
    // refused, never written through.
    // Unbuffered: every write is checked as it happens, a full disk included.
    const QIODevice::OpenMode mode = QIODevice::Unbuffered
            | (resumeOffset > 0 ? QIODevice::ReadWrite : QIODevice::WriteOnly | QIODevice::NewOnly);
    file = fileOps->open(path, mode);
    // A partial copy of 900 bytes cannot continue at offset 1000: the resize below would grow it,
    // leaving 100 bytes no server sent.
    if (!file->isOpen() || (resumeOffset > 0 && file->size() < resumeOffset)) {
        const QString reason = file->isOpen() ? QStringLiteral("shorter than its journal says")
                                              : file->errorString();
        // Reported from the event loop, as every other outcome, so the owner never sees a
        // transfer finish inside its own start() call.
        QTimer::singleShot(0, this, [this, reason] { failLocally(reason); });
        return;
    }
    // Bytes past the offset are cut off, and writing begins right after those kept.
    if (resumeOffset > 0 && !(file->resize(resumeOffset) && file->seek(resumeOffset))) {
        const QString reason = file->errorString();
        // With this as its context, the call is dropped if the transfer is deleted first.
        QTimer::singleShot(0, this, [this, reason] { failLocally(reason); });
        return;
    }
    // Progress counts the kept bytes too: offset 1000 and a first piece of 500 report 1500.
    held = resumeOffset;
    request->start();
}

void FileTransfer::truncate()
{
    held = 0;
    if (!(file->resize(0) && file->seek(0)))
        failLocally(file->errorString());
}

void FileTransfer::write(const QByteArray &bytes)
{
    if (done)
        return;
    // A short write is a failure as well: going on would leave bytes missing in the middle of the
    // copy.
    if (file->write(bytes) != bytes.size()) {
        failLocally(file->errorString());
        return;
    }
    held += bytes.size();
    emit progress(held, total);
}

void FileTransfer::requestFinished(ContentRequest::Outcome outcome)
{
    if (done)
        return;
    switch (outcome) {
    case ContentRequest::Done:
        break;
    case ContentRequest::Refused:
    case ContentRequest::Failed:
        fail(NetworkFailed, request->problem());
        return;
    case ContentRequest::TooLarge:
        fail(TooLarge, request->problem());
        return;
    case ContentRequest::Stalled:
        fail(TimedOut, request->problem());
        return;
    }
    if (!file->flush()) {
        failLocally(file->errorString());
        return;
    }
    // Closed before finished is emitted, so a receiver does not find the file still open here.
    file->close();
    done = true;
    emit finished(Done);
}

void FileTransfer::fail(Outcome outcome, const Problem &problem)
{
    done = true;
    request->cancel();
    // Set before finished is emitted, as a receiver may ask for problem() right there.
    why = problem;
    // What arrived stays on disk: a later transfer may continue from it.
    if (file) {
        file->flush();
        file->close();
    }
    emit finished(outcome);
}

void FileTransfer::failLocally(const QString &reason)
{
    // The problem is built before fail() runs, so writeProblem() gets the file before it is
    // flushed and closed.
    fail(LocalFailed, fileOps->writeProblem(path, file.get(), reason, reason));
}
