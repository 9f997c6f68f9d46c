#include "contentrequest.h"

#include "abandonreply.h"
#include "logging.h"
#include "ratelimit.h"
#include "resumepolicy.h"
#include "systemproxies.h"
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

bool isFollowedRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int statusOf(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QString shown(const QUrl &url)
{
    return url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo);
}

} // namespace

ContentRequest::ContentRequest(QNetworkAccessManager *manager, const QUrl &url,
                               const QString &userAgent, QObject *parent)
    : QObject(parent)
    , manager(manager)
    , target(url)
    , userAgent(userAgent)
{
    qRegisterMetaType<Problem>();
    stall.setSingleShot(true);
    stall.setInterval(TransferPolicy::stallTimeoutMs);
    connect(&stall, &QTimer::timeout, this, [this] {
        fail(Stalled,
             tr("No data came from %1 for %2 s").arg(shown(target)).arg(stall.interval() / 1000.0));
    });
    pace.setSingleShot(true);
    connect(&pace, &QTimer::timeout, this, [this] { paying ? pay() : readBody(); });
}

ContentRequest::~ContentRequest()
{
    dropReply();
}

void ContentRequest::setRange(qint64 first, qint64 last)
{
    rangeFirst = first;
    rangeLast = last;
    cap = last - first + 1;
}

void ContentRequest::setResume(qint64 offset, const QByteArray &validator)
{
    held = TransferJournal::isValidator(validator) ? offset : 0;
    heldValidator = validator;
}

void ContentRequest::start()
{
    send();
}

void ContentRequest::cancel()
{
    done = true;
    stall.stop();
    dropReply();
}

void ContentRequest::dropReply()
{
    pace.stop();
    abandonReply(reply, this);
    reply = nullptr;
}

void ContentRequest::send()
{
    headRead = false;
    bodyComplete = false;
    delivered = 0;
    firstPiece = true;
    wholeLast = rangeFirst >= 0 ? rangeLast : -1;
    wholeTotal = -1;
    pieceValidator.clear();
    pieceUrl = target;
    pieced = RateLimit::of(manager) && !wholeInOne;
    if (pieced)
        pay();
    else
        ask();
}

void ContentRequest::pay()
{
    if (done)
        return;
    RateLimit *limit = RateLimit::of(manager);
    if (!limit && wholeLast < 0) {
        // The limit went before the whole's length was known: the rest as without one.
        paying = false;
        pieced = false;
        ask();
        return;
    }
    const qint64 next = (rangeFirst >= 0 ? rangeFirst : held) + delivered;
    qint64 want = limit ? limit->capacity() : wholeLast - next + 1;
    if (wholeLast >= 0)
        want = qMin(want, wholeLast - next + 1);
    if (cap >= 0 && rangeFirst < 0)
        want = qMin(want, qMax<qint64>(1, cap - next)); // no more than the whole may have
    // The first piece is small: only its answer tells the whole's length, and a small copy
    // must not wait for a full bucket, or hold one while copies beside it wait.
    if (limit && firstPiece)
        want = qMin(want, qMax<qint64>(1, limit->capacity() / 8));
    // Paid whole or not at all: bytes taken by a request still waiting for the rest of its
    // piece would come on top of the limit's pace in whatever second it is asked.
    if (limit && !limit->takeWhole(want)) {
        // Waiting for the limit is the launcher's time, not the server's.
        paying = true;
        stall.stop();
        pace.start(limit->msUntil(want));
        return;
    }
    paying = false;
    pieceFirst = next;
    pieceLast = next + want - 1;
    ask();
}

void ContentRequest::ask()
{
    headRead = false;
    pieceDelivered = 0;
    QNetworkRequest request(pieced && !firstPiece ? pieceUrl : target);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    // Under a limit a server that ignores Range sends the whole in one reply, which the toolkit
    // reads off an HTTP/2 connection as fast as it comes; over HTTP/1.1 TCP still slows it.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute,
                         http2Allowed && target.scheme() == QLatin1String("https")
                                 && !RateLimit::of(manager));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(TransferPolicy::maxRedirects);
    if (pieced) {
        request.setRawHeader("Range",
                             "bytes=" + QByteArray::number(pieceFirst) + '-'
                                     + QByteArray::number(pieceLast));
        if (!firstPiece && !pieceValidator.isEmpty())
            request.setRawHeader("If-Range", pieceValidator);
        else if (firstPiece && rangeFirst < 0 && held > 0)
            request.setRawHeader("If-Range", heldValidator);
        // Ranges of the bytes as stored: an encoding chosen per answer would not join up.
        request.setRawHeader("Accept-Encoding", "identity");
    } else if (rangeFirst >= 0) {
        request.setRawHeader("Range",
                             "bytes=" + QByteArray::number(rangeFirst) + '-'
                                     + QByteArray::number(rangeLast));
    } else if (held > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(held) + '-');
        request.setRawHeader("If-Range", heldValidator);
    }
    if (!noneMatch.isEmpty() && (!pieced || firstPiece))
        request.setRawHeader("If-None-Match", noneMatch);
    reply = manager->get(request);
    reply->setReadBufferSize(replyBufferSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, &ContentRequest::readHead);
    connect(reply, &QIODevice::readyRead, this, &ContentRequest::readBody);
    connect(reply, &QNetworkReply::finished, this, &ContentRequest::replyFinished);
    connect(reply, &QNetworkReply::redirected, this, [this](const QUrl &to) {
        // Only redirects that keep a GET a GET: a proxy a server names (305) is no place to go.
        const int status = statusOf(reply);
        if (status != 0 && !isFollowedRedirect(status)) {
            fail(Refused, tr("%1 answered HTTP %2").arg(shown(target)).arg(status));
            return;
        }
        qCInfo(lcTransfer, "%s: redirected to %s", qUtf8Printable(shown(target)),
               qUtf8Printable(shown(to)));
        stall.start();
    });
    stall.start();
}

void ContentRequest::readHead()
{
    if (headRead || done || !reply)
        return;
    const int status = statusOf(reply);
    // A redirect's head comes before the answer it leads to.
    if (status == 0 || (isFollowedRedirect(status) && reply->hasRawHeader("Location")))
        return;
    headRead = true;
    lastStatus = status;
    stall.start();
    http2Used = reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    const QByteArray contentRange = reply->rawHeader("Content-Range");
    const QByteArray validator = validatorOf(reply);
    if (pieced) {
        readPieceHead(status, contentRange, validator);
        return;
    }
    const ResumePolicy::Answer answer = rangeFirst >= 0
            ? ResumePolicy::judgeRange(rangeFirst, rangeLast, status, contentRange)
            : ResumePolicy::judgeAnswer(held, heldValidator, status, contentRange, validator);
    switch (answer) {
    case ResumePolicy::Answer::NotTheFile:
        refuse(status, contentRange);
        return;
    case ResumePolicy::Answer::StartOver:
        startOver();
        return;
    case ResumePolicy::Answer::Whole:
        if (held > 0) {
            held = 0;
            emit restarted();
            if (done)
                return;
        }
        break;
    case ResumePolicy::Answer::Append:
        break;
    }
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 bodyLength = length.isValid() ? length.toLongLong() : -1;
    const qint64 total = rangeFirst >= 0 ? rangeLast - rangeFirst + 1
            : bodyLength >= 0            ? held + bodyLength
                                         : -1;
    announce(validator, total, bodyLength);
}

void ContentRequest::readPieceHead(int status, const QByteArray &contentRange,
                                   const QByteArray &validator)
{
    RateLimit *limit = RateLimit::of(manager);
    const qint64 asked = pieceLast - pieceFirst + 1;
    if (status == 200 && rangeFirst < 0) {
        // The server ignores Range, or the copy the first piece named is gone (If-Range): the
        // whole comes in this answer from its first byte, at the bucket's pace.
        if (limit)
            limit->giveBack(asked);
        pieced = false;
        const bool hadBytes = held + delivered > 0;
        held = 0;
        heldValidator.clear();
        delivered = 0;
        if (hadBytes) {
            emit restarted();
            if (done)
                return;
        }
        qCInfo(lcTransfer, "%s: the server sent the whole, not the range asked for",
               qUtf8Printable(target.path()));
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        const qint64 bodyLength = length.isValid() ? length.toLongLong() : -1;
        announce(validator, bodyLength, bodyLength);
        return;
    }
    if (rangeFirst < 0 && firstPiece && held == 0 && status == 416) {
        // No byte to range over: an empty whole, asked for as it is.
        dropReply();
        wholeInOne = true;
        send();
        return;
    }
    if (rangeFirst < 0 && firstPiece && held > 0) {
        const ResumePolicy::Answer answer
                = ResumePolicy::judgeAnswer(held, heldValidator, status, contentRange, validator);
        if (answer == ResumePolicy::Answer::StartOver) {
            startOver();
            return;
        }
        if (answer == ResumePolicy::Answer::NotTheFile) {
            refuse(status, contentRange);
            return;
        }
    }
    if (rangeFirst < 0 && !firstPiece
        && (status == 416 || (status == 206 && validator != pieceValidator))) {
        // Another copy under the same name: the whole again, in one answer, so that a server
        // naming a new copy in every answer cannot keep the pieces going round.
        wholeInOne = true;
        startOver();
        return;
    }
    qint64 last = -1;
    qint64 total = -1;
    if (rangeFirst >= 0) {
        if (ResumePolicy::judgeRange(pieceFirst, pieceLast, status, contentRange)
                    == ResumePolicy::Answer::Append
            && (firstPiece || validator == pieceValidator))
            last = pieceLast;
    } else {
        const ResumePolicy::Piece piece
                = ResumePolicy::judgePiece(pieceFirst, pieceLast, status, contentRange);
        last = piece.last;
        total = piece.total;
        if (last >= 0 && !firstPiece && total != wholeTotal) {
            wholeInOne = true;
            startOver();
            return;
        }
    }
    if (last < 0) {
        refuse(status, contentRange);
        return;
    }
    if (limit && last < pieceLast)
        limit->giveBack(pieceLast - last);
    pieceLast = last;
    if (!firstPiece)
        return;
    pieceValidator = validator;
    pieceUrl = reply->url();
    if (rangeFirst < 0) {
        wholeTotal = total;
        wholeLast = total - 1;
    }
    announce(validator, rangeFirst >= 0 ? rangeLast - rangeFirst + 1 : total, -1);
}

void ContentRequest::announce(const QByteArray &validator, qint64 total, qint64 bodyLength)
{
    if (cap >= 0 && (total > cap || bodyLength > cap)) {
        fail(TooLarge, tr("%1 is larger than %2 bytes").arg(shown(target)).arg(cap));
        return;
    }
    emit answered(validator, total);
}

void ContentRequest::refuse(int status, const QByteArray &contentRange)
{
    const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    QString text = tr("%1 answered HTTP %2 %3").arg(shown(target)).arg(status).arg(reason);
    if ((rangeFirst >= 0 || pieced) && status == 206)
        text += QStringLiteral(" (") + QString::fromLatin1(contentRange) + QLatin1Char(')');
    fail(Refused, text.simplified());
}

void ContentRequest::startOver()
{
    qCInfo(lcTransfer, "%s: the server has another copy now; fetching it from the start",
           qUtf8Printable(target.path()));
    dropReply();
    held = 0;
    heldValidator.clear();
    emit restarted();
    if (!done)
        send();
}

void ContentRequest::readBody()
{
    if (done || !reply || reply->error() != QNetworkReply::NoError)
        return;
    readHead();
    if (done || !reply || !headRead)
        return;
    qint64 wanted = reply->bytesAvailable();
    if (wanted <= 0)
        return;
    // A piece's bytes were paid for before it was asked.
    RateLimit *limit = pieced ? nullptr : RateLimit::of(manager);
    if (limit) {
        wanted = limit->take(wanted);
        if (wanted == 0) {
            // Waiting for the limit is the launcher's time, not the server's.
            stall.stop();
            pace.start(limit->msUntilMore());
            return;
        }
    }
    const QByteArray bytes = reply->read(wanted);
    if (bytes.isEmpty())
        return;
    // Whatever the owner does with the bytes (a slow disk, say) is not the server's time.
    stall.stop();
    received += bytes.size();
    if (cap >= 0 && held + delivered + bytes.size() > cap) {
        fail(TooLarge, tr("%1 is larger than %2 bytes").arg(shown(target)).arg(cap));
        return;
    }
    delivered += bytes.size();
    pieceDelivered += bytes.size();
    emit arrived(bytes);
    if (done || !reply)
        return;
    if (reply->bytesAvailable() > 0) {
        // The rest waits in the reply for the limit; the toolkit reads no more of the socket
        // once the reply's buffer is full.
        stall.stop();
        pace.start(limit ? limit->msUntilMore() : 0);
        return;
    }
    if (bodyComplete)
        completeBody();
    else
        stall.start();
}

void ContentRequest::replyFinished()
{
    if (done)
        return;
    const QNetworkReply::NetworkError code = reply->error();
    const bool lostOverHttp2
            = http2Used || reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    if ((code == QNetworkReply::ContentReSendError
         || (code == QNetworkReply::RemoteHostClosedError && (!headRead || lostOverHttp2)))
        && resends < TransferPolicy::maxResends) {
        // An HTTP/2 server going away (after so many requests on a connection, say) refuses
        // the streams it never began and closes the connection under the others; any server
        // may close one just as a request goes out. The GET is asked again over a new
        // connection, from the first byte if part of an answer came.
        resendLater(headRead && held + delivered > 0);
        return;
    }
    if (code == QNetworkReply::NoError) {
        readBody();
        if (done)
            return;
        if (pieced) {
            finishPiece();
            return;
        }
        if (headRead && reply->bytesAvailable() > 0) {
            // All of it came, not all of it was read: the limit's pace finishes it.
            bodyComplete = true;
            return;
        }
        completeBody();
        return;
    }
    const QString proxyText = proxyFailureText(code, reply->url());
    if (!proxyText.isEmpty()) {
        fail(Failed, proxyText);
        return;
    }
    const int status = statusOf(reply);
    if (status >= 300 && code != QNetworkReply::TooManyRedirectsError
        && code != QNetworkReply::InsecureRedirectError) {
        lastStatus = status;
        fail(Refused, tr("%1 answered HTTP %2").arg(shown(target)).arg(status));
        return;
    }
    fail(Failed, reply->errorString());
}

void ContentRequest::finishPiece()
{
    if (!headRead) {
        completeBody(); // it says why
        return;
    }
    if (pieceDelivered != pieceLast - pieceFirst + 1) {
        failShort(pieceDelivered, pieceLast - pieceFirst + 1);
        return;
    }
    if (pieceLast >= wholeLast) {
        completeBody();
        return;
    }
    dropReply();
    firstPiece = false;
    // Each piece is a request of its own: it may be sent again as often as any.
    resends = 0;
    pay();
}

void ContentRequest::completeBody()
{
    if (!headRead) {
        // A redirect that was not followed, or a head the toolkit never announced.
        readHead();
        if (done)
            return;
        if (!headRead) {
            fail(Refused, tr("%1 answered HTTP %2").arg(shown(target)).arg(statusOf(reply)));
            return;
        }
    }
    if (rangeFirst >= 0 && delivered != rangeLast - rangeFirst + 1) {
        failShort(delivered, rangeLast - rangeFirst + 1);
        return;
    }
    done = true;
    stall.stop();
    dropReply();
    emit finished(Done);
}

void ContentRequest::failShort(qint64 sent, qint64 asked)
{
    fail(Refused,
         tr("%1 sent %2 of the %3 bytes asked for").arg(shown(target)).arg(sent).arg(asked));
}

void ContentRequest::resendLater(bool fromZero)
{
    ++resends;
    dropReply();
    // From the event loop: the toolkit is still tearing the old connection down.
    QTimer::singleShot(0, this, [this, fromZero] {
        if (done)
            return;
        if (fromZero) {
            held = 0;
            heldValidator.clear();
            emit restarted();
            if (done)
                return;
            send();
        } else if (pieced) {
            ask(); // the same piece, paid for already
        } else {
            send();
        }
    });
}

void ContentRequest::fail(Outcome outcome, const QString &reason)
{
    done = true;
    stall.stop();
    why = Problem(outcome == TooLarge ? Problem::Kind::CorruptDownload : Problem::Kind::Network,
                  reason, QStringLiteral("GET %1: %2").arg(shown(target), reason));
    dropReply();
    emit finished(outcome);
}
