#pragma once

#include "transferpolicy.h"

#include <QElapsedTimer>
#include <QString>

// When the next file of an update may be fetched, and the figures of the bar and the rate.
// The session tells it what it started and what ended; it holds no transfer itself.
//
// Over HTTP/1.1 each file needs a connection of its own; once a server has answered over
// HTTP/2 they share one, and more go at once. Files too large for HTTP/2 go over HTTP/1.1
// whatever the server speaks, and never more of them at once than HTTP/1.1 carries: the
// toolkit holds a request back until a connection is free, and one held back long enough
// would count as stalled.
class TransferQueue
{
public:
    explicit TransferQueue(const TransferPolicy &policy = TransferPolicy::defaults());

    // Limits below 1 count as 1.
    void setPolicy(const TransferPolicy &policy);
    const TransferPolicy &policy() const { return limits; }

    // A new update's transfers: no server seen, nothing received.
    void restart();

    static bool goesOverHttp1(qint64 size) { return size > TransferPolicy::largestHttp2File; }
    // Files fetched at once now.
    int limit() const;
    // A transfer's answer; true the first time one came over HTTP/2, which raises limit().
    bool answered(bool overHttp2);
    // Whether one more file may start beside fetching ones (large of them over HTTP/1.1) and
    // proving ones: proofs waiting for one of workers threads count too, so downloads never
    // run far ahead of the disk.
    bool hasRoom(int fetching, int proving, int workers) const;
    bool mayStart(qint64 size, int largeFetching) const;

    // The rate: bytes of ended transfers plus those of the ones in flight, over the time
    // since the first file of the update was asked for.
    void startClock();
    void stopClock() { clock.invalidate(); }
    void transferEnded(qint64 received) { receivedByEnded += received; }
    qint64 received(qint64 inFlight) const { return receivedByEnded + inFlight; }
    QString rateText(qint64 inFlight) const;
    // The time left for the bar to fill at its pace since the clock started; empty until
    // that pace is known.
    QString timeLeftText(qint64 active) const;

    // The bar: each file's bytes to fetch (its size, or less once its patch is planned) and
    // its size, which the proof reads whole.
    void resetBar(qint64 maximum);
    void resizeShare(qint64 from, qint64 to) { maximumBytes += to - from; }
    void fileDone(qint64 share, qint64 size) { doneBytes += share + size; }
    qint64 value(qint64 active) const { return doneBytes + active; }
    qint64 maximum() const { return maximumBytes; }

private:
    TransferPolicy limits;
    bool http2Seen = false;
    qint64 receivedByEnded = 0;
    QElapsedTimer clock;
    qint64 doneAtClockStart = 0;
    qint64 maximumBytes = 0;
    qint64 doneBytes = 0;
};
