#pragma once

#include <QObject>

#include <functional>

class QNetworkAccessManager;

// A download limit shared by every request of one network access manager, whatever it
// fetches and over however many connections: a bucket that fills at the limit and holds at
// most a quarter of a second of bytes. Requests pay for their bytes before asking for them
// (ContentRequest asks in pieces of at most what the bucket holds), so what is on the wire
// never runs ahead of the bucket, whatever the system's socket buffers take.
class RateLimit : public QObject
{
    Q_OBJECT

public:
    // The limit of manager's requests; null when none is set.
    static RateLimit *of(const QNetworkAccessManager *manager);
    // Sets the limit of manager's requests in bytes a second; 0 removes it.
    static void set(QNetworkAccessManager *manager, qint64 bytesPerSecond);

    // now: milliseconds on a steady clock; a monotonic clock of its own unless set.
    explicit RateLimit(qint64 bytesPerSecond, std::function<qint64()> now = {},
                       QObject *parent = nullptr);

    qint64 bytesPerSecond() const { return rate; }
    // How many of wanted bytes may be read now; they are taken from the bucket.
    qint64 take(qint64 wanted);
    // Takes bytes (at most capacity()) when the bucket holds them all; else takes nothing.
    bool takeWhole(qint64 bytes);
    // Milliseconds until some bytes may be read again (at least 1).
    int msUntilMore() const;
    // Milliseconds until `bytes` (at most capacity()) are in the bucket (at least 1).
    int msUntil(qint64 bytes) const;
    // The most bytes the bucket holds: a quarter of a second, at least one piece worth reading.
    qint64 capacity() const { return size; }
    // Bytes taken but not used (a piece that ended short) go back, up to what the bucket holds.
    void giveBack(qint64 bytes);

private:
    void refill();

    qint64 rate;
    std::function<qint64()> now;
    qint64 size;
    double tokens;
    qint64 lastRefill;
};
