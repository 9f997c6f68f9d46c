#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// Coalesces a stream of "something changed" requests into at most one refresh per interval.
// The first request after a quiet interval refreshes at once; later ones within the interval
// are folded into a single refresh at its end, so the last state is always shown.
class RefreshThrottle : public QObject
{
    Q_OBJECT

public:
    explicit RefreshThrottle(int intervalMs, QObject *parent = nullptr);

    void request();
    // Drops a refresh still waiting, for when its state has been replaced.
    void cancel();
    bool pending() const;

signals:
    void refresh();

private:
    void fire();

    int intervalMs;
    QTimer timer;
    QElapsedTimer lastRefresh;
};
