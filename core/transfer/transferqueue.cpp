/*
 * Does the counting behind the choice of the next file and the texts on rate and time left.
 * answered() switches the limit that limit() returns and hasRoom() builds on; restart() and
 * resetBar() reset separate figures.
 */
#include "transferqueue.h"

#include "ratetext.h"

#include <QtGlobal>

TransferQueue::TransferQueue(const TransferPolicy &policy)
{
    setPolicy(policy);
}

void TransferQueue::setPolicy(const TransferPolicy &policy)
{
    limits = policy;
    limits.maxTransfers = qMax(1, policy.maxTransfers);
    limits.maxHttp2Transfers = qMax(1, policy.maxHttp2Transfers);
}

void TransferQueue::restart()
{
    http2Seen = false;
    receivedByEnded = 0;
}

void TransferQueue::resetBar(qint64 maximum)
{
    maximumBytes = maximum;
    doneBytes = 0;
}

int TransferQueue::limit() const
{
    // One at a time stays one at a time, whatever the server speaks.
    return http2Seen && limits.maxTransfers > 1 ? limits.maxHttp2Transfers : limits.maxTransfers;
}

bool TransferQueue::answered(bool overHttp2)
{
    if (!overHttp2 || http2Seen)
        return false;
    http2Seen = true;
    return true;
}

bool TransferQueue::hasRoom(int fetching, int proving, int workers) const
{
    // With a limit of 6 and 2 workers, 5 fetching and 2 proving leave room (7 < 8), 5 and 3 do
    // not.
    return fetching < limit() && fetching + proving < limit() + workers;
}

bool TransferQueue::mayStart(qint64 size, int largeFetching) const
{
    // Compares with the HTTP/1.1 limit and not limit(), which HTTP/2 may have raised.
    return !goesOverHttp1(size) || largeFetching < limits.maxTransfers;
}

void TransferQueue::startClock()
{
    if (clock.isValid())
        return;
    clock.start();
    // Progress made before the clock started must not count towards its pace.
    doneAtClockStart = doneBytes;
}

QString TransferQueue::rateText(qint64 inFlight) const
{
    return formatRate(received(inFlight), clock.elapsed());
}

QString TransferQueue::timeLeftText(qint64 active) const
{
    if (!clock.isValid())
        return QString();
    return formatTimeLeft(maximumBytes - value(active), value(active) - doneAtClockStart,
                          clock.elapsed());
}
