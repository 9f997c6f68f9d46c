/*
 * Reports the progress of one step while it runs and logs its duration when the object is
 * destroyed. Callers add finished items and bytes to shared counters; a ticker thread prints them
 * at an interval, or, with an interval of 0, each add prints and no thread exists.
 */
#include "progressline.h"

#include "logging.h"

#include <QtGlobal>

namespace {

QByteArray mebibytes(qint64 bytes)
{
    return QByteArray::number(double(bytes) / (1024 * 1024), 'f', 1);
}

} // namespace

ProgressLine::ProgressLine(const char *step, qint64 total, const char *unit)
    : step(step)
    , unit(unit)
    , totalItems(total)
    , interval(intervalMs())
{
    // Started before the thread, whose print() reads the clock.
    clock.start();
    if (interval > 0)
        ticker = std::thread([this] { tick(); });
}

ProgressLine::~ProgressLine()
{
    if (ticker.joinable()) {
        {
            // Set under the lock, so the ticker cannot miss it between testing stopped and going
            // to sleep.
            const std::lock_guard<std::mutex> guard(lock);
            stopped = true;
        }
        stopping.notify_all();
        ticker.join();
    }
    if (unit.isEmpty())
        qCDebug(lcPublish, "%s: %lld ms", step.constData(),
                static_cast<long long>(clock.elapsed()));
    else
        qCDebug(lcPublish, "%s: %lld %s in %lld ms", step.constData(),
                static_cast<long long>(doneItems.load()), unit.constData(),
                static_cast<long long>(clock.elapsed()));
}

int ProgressLine::intervalMs()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("LAUNCHER_PUBLISH_PROGRESS_MS", &ok);
    // An unset, unreadable or negative value gives 1000.
    return ok && value >= 0 ? value : 1000;
}

void ProgressLine::add(qint64 items, qint64 bytes)
{
    doneItems += items;
    doneBytes += bytes;
    if (interval == 0)
        print();
}

void ProgressLine::print()
{
    QByteArray line = "launcher-publish: " + step + ": ";
    if (!unit.isEmpty()) {
        line += QByteArray::number(doneItems.load());
        // A negative total means unknown: "3/10 files" becomes "3 files".
        if (totalItems >= 0)
            line += '/' + QByteArray::number(totalItems);
        line += ' ' + unit;
        const qint64 bytes = totalBytes.load();
        if (bytes >= 0)
            line += ", " + mebibytes(doneBytes.load()) + " of " + mebibytes(bytes) + " MiB";
        line += ", ";
    }
    line += QByteArray::number(clock.elapsed() / 1000) + " s";
    qInfo("%s", line.constData());
}

void ProgressLine::tick()
{
    std::unique_lock<std::mutex> guard(lock);
    // wait_for returns false on a timeout, which prints a line, and true once stopped is set,
    // which ends the thread.
    while (!stopping.wait_for(guard, std::chrono::milliseconds(interval),
                              [this] { return stopped; }))
        print();
}
