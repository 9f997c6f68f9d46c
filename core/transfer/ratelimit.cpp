#include "ratelimit.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>

#include <cmath>
#include <memory>

namespace {

// The smallest piece worth waking up for: reading a few bytes at a time costs more than it
// smooths.
constexpr qint64 smallestRead = 4096;

} // namespace

RateLimit *RateLimit::of(const QNetworkAccessManager *manager)
{
    return manager ? manager->findChild<RateLimit *>(QString(), Qt::FindDirectChildrenOnly)
                   : nullptr;
}

void RateLimit::set(QNetworkAccessManager *manager, qint64 bytesPerSecond)
{
    delete of(manager);
    if (bytesPerSecond > 0)
        new RateLimit(bytesPerSecond, {}, manager);
}

RateLimit::RateLimit(qint64 bytesPerSecond, std::function<qint64()> clock, QObject *parent)
    : QObject(parent)
    , rate(qMax<qint64>(1, bytesPerSecond))
    , now(std::move(clock))
    , size(qMax(smallestRead, rate / 4))
{
    if (!now) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        now = [timer] { return timer->elapsed(); };
    }
    // Starts empty: a burst at every start would be the limit broken by each new login.
    tokens = 0;
    lastRefill = now();
}

void RateLimit::refill()
{
    const qint64 at = now();
    if (at <= lastRefill)
        return;
    tokens = qMin(double(size), tokens + double(at - lastRefill) * double(rate) / 1000.0);
    lastRefill = at;
}

qint64 RateLimit::take(qint64 wanted)
{
    refill();
    // Whole pieces only, unless the reader wants less.
    const qint64 available = qint64(tokens);
    if (available < qMin(wanted, smallestRead))
        return 0;
    const qint64 granted = qMin(wanted, available);
    tokens -= double(granted);
    return granted;
}

bool RateLimit::takeWhole(qint64 bytes)
{
    refill();
    if (tokens < double(bytes))
        return false;
    tokens -= double(bytes);
    return true;
}

int RateLimit::msUntilMore() const
{
    return msUntil(smallestRead);
}

int RateLimit::msUntil(qint64 bytes) const
{
    const double missing = double(qMin(bytes, size)) - tokens;
    if (missing <= 0)
        return 1;
    return qMax(1, int(std::ceil(missing * 1000.0 / double(rate))));
}

void RateLimit::giveBack(qint64 bytes)
{
    refill();
    tokens = qMin(double(size), tokens + double(qMax<qint64>(0, bytes)));
}
