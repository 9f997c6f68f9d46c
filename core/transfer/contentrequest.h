#pragma once

#include "problem.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// One GET of the update's content: a manifest, its signature, a block index, a range, a
// copy. Every one follows the rules of TransferPolicy here and nowhere else: the launcher's
// user agent; redirects followed (301, 302, 303, 307, 308, never from https to http, a few
// hops); a request the server closed before answering, or a stream lost to an HTTP/2 server
// going away, asked again; a stall timer that runs only while the request waits for bytes;
// a cap on the body; and only a body that is what was asked for handed on (200 for the
// whole, 206 with exactly the bytes asked for, see ResumePolicy).
//
// Under a download limit (RateLimit) it asks in pieces: ranges of at most what the bucket
// holds (the first an eighth of that), each paid for before it is asked, the later ones with
// If-Range so that every piece comes from the copy the first named. What is on the wire then never
// runs ahead of the limit, whatever the toolkit or the system's socket buffers read ahead. A server
// that ignores Range (200) sends the whole in that one answer, read at the bucket's pace.
//
// It owns its reply. An owner that no longer wants it calls cancel() (also from inside one
// of its signals), then deletes it later.
class ContentRequest : public QObject
{
    Q_OBJECT

public:
    enum Outcome {
        Done,
        Refused, // the server answered with something else: a status, another range
        Failed, // the connection failed or was cut
        TooLarge, // the body passed its cap
        Stalled, // no bytes came for the stall time
    };
    Q_ENUM(Outcome)

    ContentRequest(QNetworkAccessManager *manager, const QUrl &url, const QString &userAgent,
                   QObject *parent = nullptr);
    ~ContentRequest() override;

    // The settings below are given before start().
    // The most bytes the whole may have, those already held included; -1: no cap.
    void setByteCap(qint64 bytes) { cap = bytes; }
    // Asks for bytes first to last only; the cap becomes their count.
    void setRange(qint64 first, qint64 last);
    // Asks for what follows the first `held` bytes, provided the server still has the reply
    // `validator` named (If-Range); otherwise the whole comes from its first byte.
    void setResume(qint64 held, const QByteArray &validator);
    // Asks for the whole only when the server's copy is not the one etag names; when it is, the
    // request ends Refused with status() 304.
    void setIfNoneMatch(const QByteArray &etag) { noneMatch = etag; }
    void setStallTimeout(int ms) { stall.setInterval(ms); }
    // HTTP/2 where the server offers it over TLS.
    void setHttp2Allowed(bool allowed) { http2Allowed = allowed; }

    void start();
    // Stops at once, with no further signal.
    void cancel();

    QUrl url() const { return target; }
    // Why it did not end Done; kind Network but for TooLarge (CorruptDownload).
    Problem problem() const { return why; }
    // The status of the answer that ended it, 0 for none.
    int status() const { return lastStatus; }
    // Body bytes received over the network, kept or not, re-sends included.
    qint64 bytesReceived() const { return received; }
    bool usedHttp2() const { return http2Used; }

signals:
    // The bytes arrived so far are not the start of the answer any more (the whole file
    // comes instead of the rest, or the request is asked again): the owner drops them, and
    // the held bytes given to setResume() too.
    void restarted();
    // The server began to answer with what was asked. total: the length of the whole the
    // body ends, held bytes included; -1 when unknown.
    void answered(const QByteArray &validator, qint64 total);
    void arrived(const QByteArray &bytes);
    void finished(ContentRequest::Outcome outcome);

private:
    // Asks for the answer from its first byte (held ones kept): paid for first under a limit.
    void send();
    // Takes the next piece's bytes from the bucket, and asks for it once all are paid.
    void pay();
    // Sends the request for the current piece, or for the whole.
    void ask();
    void readHead();
    void readPieceHead(int status, const QByteArray &contentRange, const QByteArray &validator);
    void finishPiece();
    void startOver();
    void refuse(int status, const QByteArray &contentRange);
    // The answer is what was asked for: cap checked, the owner told.
    void announce(const QByteArray &validator, qint64 total, qint64 bodyLength);
    void readBody();
    void replyFinished();
    // The whole body has been read: Done, unless it is not what was asked for.
    void completeBody();
    void resendLater(bool fromZero);
    void fail(Outcome outcome, const QString &reason);
    void failShort(qint64 sent, qint64 asked);
    void dropReply();

    QNetworkAccessManager *manager;
    const QUrl target;
    const QString userAgent;
    QNetworkReply *reply = nullptr;
    QTimer stall;
    QTimer pace; // reads, or pays for the next piece, again once the rate limit allows
    bool bodyComplete = false; // the reply finished; its last bytes wait for the limit
    qint64 cap = -1;
    qint64 rangeFirst = -1;
    qint64 rangeLast = -1;
    qint64 held = 0;
    QByteArray heldValidator;
    QByteArray noneMatch;
    qint64 delivered = 0; // body bytes handed on from the current answer
    qint64 received = 0;
    int resends = 0;
    int lastStatus = 0;
    Problem why;
    bool headRead = false;
    bool http2Allowed = false;
    bool http2Used = false;
    bool done = false;
    // In pieces under a limit; the bytes below are offsets in the whole.
    bool pieced = false;
    bool paying = false;
    bool firstPiece = true;
    bool wholeInOne
            = false; // the whole in one answer: nothing to range over, or ranges of two copies
    qint64 pieceFirst = 0;
    qint64 pieceLast = -1;
    qint64 pieceDelivered = 0;
    qint64 wholeLast = -1; // the last byte asked for; -1 until the first piece names it
    qint64 wholeTotal = -1;
    QByteArray pieceValidator;
    QUrl pieceUrl; // where the first piece was answered, after redirects
};
