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
    void send();
    void readHead();
    void readBody();
    void replyFinished();
    // The whole body has been read: Done, unless it is not what was asked for.
    void completeBody();
    void resendLater(bool fromZero);
    void fail(Outcome outcome, const QString &reason);
    void dropReply();

    QNetworkAccessManager *manager;
    const QUrl target;
    const QString userAgent;
    QNetworkReply *reply = nullptr;
    QTimer stall;
    QTimer pace; // reads again once the rate limit allows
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
};
