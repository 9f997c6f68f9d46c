#pragma once

#include <QByteArray>
#include <QElapsedTimer>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// The line a long step of the publisher prints on standard error while it runs ("packing:
// 1200/250000 files, 3.1 of 700.0 MiB"), every interval whatever the step is waiting for, so a
// publish of many files never looks stuck; with the interval 0, after every item instead. The
// step's time goes to the launcher.publish debug log when it ends. Counting is thread-safe.
class ProgressLine
{
public:
    // total < 0: the count is not known beforehand (walking a folder); an empty unit: the step
    // counts nothing, and its line gives only the time it has taken.
    ProgressLine(const char *step, qint64 total, const char *unit = "files");
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    void setTotalBytes(qint64 bytes) { totalBytes = bytes; }
    void add(qint64 items = 1, qint64 bytes = 0);

    // Milliseconds between lines: LAUNCHER_PUBLISH_PROGRESS_MS when set, else 1000.
    static int intervalMs();

private:
    void print();
    void tick();

    const QByteArray step;
    const QByteArray unit;
    const qint64 totalItems;
    std::atomic<qint64> totalBytes{-1};
    std::atomic<qint64> doneItems{0};
    std::atomic<qint64> doneBytes{0};
    const int interval;
    QElapsedTimer clock;

    std::mutex lock;
    std::condition_variable stopping;
    bool stopped = false;
    std::thread ticker;
};
