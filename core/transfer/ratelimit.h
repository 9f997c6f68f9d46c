#pragma once

#include <QObject>

#include <functional>

class QNetworkAccessManager;

// A download limit shared by every request of one network access manager, whatever it
// fetches and over however many connections: a bucket that fills at the limit and holds at
// most a quarter of a second of bytes. Requests read their replies only as the bucket allows;
// over HTTP/1.1 the toolkit then stops reading the socket once a reply's buffer is full, so
// the server is slowed by TCP itself. HTTP/2 replies are read as fast as the server sends, so
// requests use HTTP/1.1 while a limit is set.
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
    // Milliseconds until some bytes may be read again (at least 1).
    int msUntilMore() const;

private:
    void refill();

    qint64 rate;
    std::function<qint64()> now;
    qint64 capacity;
    double tokens;
    qint64 lastRefill;
};
