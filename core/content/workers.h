#pragma once

#include <QFuture>
#include <QFutureInterface>
#include <QFutureWatcher>
#include <QRunnable>
#include <QThreadPool>

#include <type_traits>
#include <utility>
#include <vector>

// The one way work leaves the calling thread, for the launcher and its tools alike: a
// function run on a thread pool, its result a QFuture. A caller on the main thread watches
// it with a QFutureWatcher; a tool's thread waits for it.
namespace Workers {

template<typename Result, typename Function>
class Task : public QRunnable
{
public:
    explicit Task(Function function)
        : function(std::move(function))
    {
        promise.reportStarted();
    }

    QFuture<Result> future() { return promise.future(); }

    void run() override
    {
        if constexpr (std::is_void_v<Result>) {
            function();
        } else {
            const Result result = function();
            promise.reportResult(result);
        }
        promise.reportFinished();
    }

private:
    Function function;
    QFutureInterface<Result> promise;
};

// Runs function() on pool; the pool deletes the task once it has run.
template<typename Function>
auto run(QThreadPool *pool, Function function) -> QFuture<std::invoke_result_t<Function>>
{
    using Result = std::invoke_result_t<Function>;
    auto *task = new Task<Result, Function>(std::move(function));
    QFuture<Result> future = task->future();
    pool->start(task);
    return future;
}

// Runs function() on count threads of pool at once and waits until every one has returned.
template<typename Function>
void runOnEach(QThreadPool *pool, int count, const Function &function)
{
    if (pool->maxThreadCount() < count)
        pool->setMaxThreadCount(count);
    std::vector<QFuture<void>> running;
    for (int i = 0; i < count; ++i)
        running.push_back(run(pool, [&function] { function(); }));
    for (QFuture<void> &future : running)
        future.waitForFinished();
}

} // namespace Workers

namespace Workers {

// Calls handler (with the result, if there is one) on context's thread once future has
// finished; nothing is called once context is gone.
template<typename Result, typename Handler>
void whenFinished(QObject *context, const QFuture<Result> &future, Handler handler)
{
    auto *watcher = new QFutureWatcher<Result>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                     [watcher, handler = std::move(handler)] {
                         watcher->deleteLater();
                         if constexpr (std::is_void_v<Result>)
                             handler();
                         else
                             handler(watcher->result());
                     });
    watcher->setFuture(future);
}

} // namespace Workers
