/*
 * Requests fire at once or arm one timer for what is left of the interval since the last refresh.
 */
#include "refreshthrottle.h"

RefreshThrottle::RefreshThrottle(int intervalMs, QObject *parent)
    : QObject(parent)
    , intervalMs(intervalMs)
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &RefreshThrottle::fire);
}

void RefreshThrottle::request()
{
    if (timer.isActive())
        return;
    // No refresh yet counts as a full interval; 50 ms into 200, the timer gets 150.
    const qint64 since = lastRefresh.isValid() ? lastRefresh.elapsed() : intervalMs;
    if (since >= intervalMs)
        fire();
    else
        timer.start(int(intervalMs - since));
}

void RefreshThrottle::cancel()
{
    timer.stop();
}

bool RefreshThrottle::pending() const
{
    return timer.isActive();
}

void RefreshThrottle::fire()
{
    timer.stop();
    // Restarted before the signal, so a request made from a connected slot waits.
    lastRefresh.start();
    emit refresh();
}
