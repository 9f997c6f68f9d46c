/*
 * Hashes files, or copies and packs them, on workers that share one queue. A worker takes a job
 * and reads its file through a tap that feeds the MD5 and cuts chunks; when packing, each chunk
 * goes to the plain copy and then into the queue, where whichever worker is free compresses it.
 * The blocks meet again in the file's shared record, which puts them in order. One mutex guards
 * the queue and the counts of work under way, another per file guards its output; the two are not
 * held together, and compression runs under neither.
 */
#include "packer.h"

#include "blockformat.h"
#include "digest.h"
#include "progressline.h"
#include "workers.h"

#include <QBuffer>
#include <QFile>

#include <chrono>
#include <map>
#include <vector>

namespace {

// Feeds a file to md5Hex and hands every byte read, cut into chunks of one size, to a sink,
// so one pass over the file gives the digest, the plain copy and the blocks.
class ChunkTap : public QIODevice
{
public:
    ChunkTap(QFile *source, qint64 chunkSize, std::function<bool(const QByteArray &)> sink)
        : source(source)
        , chunkSize(chunkSize)
        , sink(std::move(sink))
    {
        // Unbuffered, so a read reaches readData with the caller's own size and a request for a
        // whole chunk can skip pending.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return failed ? 0 : source->bytesAvailable() + QIODevice::bytesAvailable();
    }

    // Hands over the last, short chunk.
    bool finish()
    {
        // Call this only when reading is over, as pending may still be growing until then. An
        // empty file leaves nothing pending, so the sink is not called for it.
        if (!pending.isEmpty() && !failed)
            failed = !sink(pending);
        pending.clear();
        return !failed && source->error() == QFileDevice::NoError;
    }

    qint64 total() const { return bytesRead; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (failed)
            return -1;
        const qint64 count = source->read(data, maxSize);
        if (count < 0) {
            failed = true;
            return -1;
        }
        bytesRead += count;
        // A read of exactly one chunk with nothing held over goes straight to the sink. Otherwise
        // bytes gather: with chunks of 4 and two reads of 3, pending grows to 6, hands over 4 and
        // keeps 2 for the next read or finish().
        if (pending.isEmpty() && count == chunkSize) {
            failed = !sink(QByteArray(data, int(count)));
        } else {
            pending.append(data, int(count));
            while (!failed && pending.size() >= chunkSize) {
                failed = !sink(pending.left(int(chunkSize)));
                pending.remove(0, int(chunkSize));
            }
        }
        return failed ? -1 : count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QFile *source;
    const qint64 chunkSize;
    const std::function<bool(const QByteArray &)> sink;
    QByteArray pending;
    qint64 bytesRead = 0;
    bool failed = false;
};

} // namespace

// What the threads share about one file being packed. Each queued task holds a shared_ptr to it,
// so it outlives the reader, which may return while blocks are still being compressed. Once tasks
// exist, the output fields are touched only under writeLock.
struct Packer::FileWork
{
    PackJob *job;
    QFile packed;
    Md5 packedDigest;
    qint64 packedBytes = 0;
    std::mutex writeLock;
    std::map<qint64, QByteArray> ready; // blocks made ahead of the next one to write
    qint64 nextBlock = 0;
    qint64 blockCount = -1; // known once the reader is through the file
    bool writeFailed = false;
    bool finished = false;
    int inFlight = 0; // guarded by Packer::lock
};

// At least one thread: with none, run would find no worker running and return true with no job
// done.
Packer::Packer(int threads, qint64 chunkSize, int level)
    : threads(qMax(1, threads))
    , chunkSize(chunkSize)
    , level(level)
{ }

bool Packer::run(QVector<PackJob> *jobList, const std::function<void()> &progress)
{
    // The jobs are passed on by address, so the vector must not be resized until run returns.
    QVector<PackJob *> pointers;
    pointers.reserve(jobList->size());
    for (PackJob &job : *jobList)
        pointers.append(&job);
    return run(pointers, progress);
}

bool Packer::run(const QVector<PackJob *> &jobList, const std::function<void()> &progress)
{
    // bytes and files are not reset here, so the done counts add up over several runs of one
    // Packer.
    jobs = jobList;
    nextJob = 0;
    stopped = false;
    // Set before a thread starts, or the loop below could see no worker running and end at once.
    runningWorkers = threads;

    QThreadPool pool;
    pool.setMaxThreadCount(threads);
    std::vector<QFuture<void>> running;
    for (int i = 0; i < threads; ++i)
        running.push_back(Workers::run(&pool, [this] { worker(); }));

    {
        std::unique_lock<std::mutex> guard(lock);
        auto lastReport = std::chrono::steady_clock::now();
        while (runningWorkers > 0) {
            changed.wait_for(guard, std::chrono::milliseconds(200));
            const auto now = std::chrono::steady_clock::now();
            if (progress && now - lastReport >= std::chrono::seconds(1)) {
                lastReport = now;
                // Unlocked during the callback, so a slow one does not hold up the workers.
                guard.unlock();
                progress();
                guard.lock();
            }
        }
    }
    // The count reaches zero while the last worker is still inside worker(), so the threads are
    // waited for before the jobs are touched.
    for (QFuture<void> &future : running)
        future.waitForFinished();

    jobs.clear();
    for (const PackJob *job : jobList) {
        if (!job->error.isEmpty())
            return false;
    }
    return !stopped;
}

void Packer::worker()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        // Blocks already read come first: that frees memory and lets their reader go on.
        if (!tasks.empty()) {
            runOneTask(guard);
            continue;
        }
        // After a failure no new job is taken, but the branch above still packs queued blocks, so
        // a file already begun is carried through to its close.
        if (!stopped && nextJob < jobs.size()) {
            PackJob *job = jobs.at(nextJob++);
            // Raised under the same lock that takes the job, so an idle worker cannot see zero
            // readers and leave while this one is about to queue chunks.
            ++activeReaders;
            guard.unlock();
            processJob(job);
            guard.lock();
            --activeReaders;
            changed.notify_all();
            continue;
        }
        // Another thread may still be reading a large file and hand out its chunks.
        if (activeReaders == 0)
            break;
        changed.wait(guard);
    }
    --runningWorkers;
    changed.notify_all();
}

// Entered and left with guard held; only the packing itself runs unlocked.
void Packer::runOneTask(std::unique_lock<std::mutex> &guard)
{
    const Task task = std::move(tasks.front());
    tasks.pop_front();
    guard.unlock();
    packChunk(task);
    guard.lock();
    --task.work->inFlight;
    changed.notify_all();
}

void Packer::packChunk(const Task &task)
{
    QByteArray block;
    bool packed;
    {
        QBuffer buffer(&block);
        buffer.open(QIODevice::WriteOnly);
        packed = BlockWriter(&buffer, level).writeChunk(task.plain);
    }
    bytes += task.plain.size();

    FileWork *work = task.work.get();
    const std::lock_guard<std::mutex> writeGuard(work->writeLock);
    // A failed block is still filed below, because nextBlock has to pass it for the file to reach
    // blockCount and be closed.
    if (!packed)
        work->writeFailed = true;
    work->ready.emplace(task.index, std::move(block));
    // Writes as far as the blocks run without a gap. If block 2 arrives before block 1, it waits
    // in ready; when 1 arrives, both are written and nextBlock becomes 3.
    while (!work->ready.empty() && work->ready.begin()->first == work->nextBlock) {
        const QByteArray &next = work->ready.begin()->second;
        if (!work->writeFailed && work->packed.write(next) != next.size())
            work->writeFailed = true;
        work->packedDigest.addData(next);
        work->packedBytes += next.size();
        work->ready.erase(work->ready.begin());
        ++work->nextBlock;
    }
    finishIfWritten(work);
}

// Called by the reader and by the block writers, since either can be last. With three blocks and
// two written, the reader's call returns early and the writer of the third finishes the file.
void Packer::finishIfWritten(FileWork *work)
{
    if (work->finished || work->blockCount < 0 || work->nextBlock < work->blockCount)
        return;
    work->finished = true;
    // Closed before the error check, because closing flushes buffered bytes and that write can
    // fail too.
    work->packed.close();
    PackJob *job = work->job;
    if (job->error.isEmpty() && (work->writeFailed || work->packed.error() != QFileDevice::NoError))
        job->error = QStringLiteral("cannot write %1: %2")
                             .arg(job->packedCopy, work->packed.errorString());
    if (job->error.isEmpty()) {
        job->packedHash = work->packedDigest.result().toHex();
        job->packedSize = work->packedBytes;
        ++files;
        if (progressLine)
            progressLine->add(1, job->expectedSize);
    } else {
        stopped = true;
    }
}

void Packer::submit(const std::shared_ptr<FileWork> &work, qint64 index, const QByteArray &plain)
{
    // The limit is tested before the push: with 4 threads a file has at most 5 chunks in flight.
    // Helping with tasks also keeps a single thread from waiting for itself.
    std::unique_lock<std::mutex> guard(lock);
    // A reader that is ahead helps with the blocks instead of reading further.
    while (work->inFlight > threads) {
        if (!tasks.empty())
            runOneTask(guard);
        else
            changed.wait(guard);
    }
    tasks.push_back(Task{work, index, plain});
    ++work->inFlight;
    changed.notify_all();
}

void Packer::processJob(PackJob *job)
{
    QFile source(job->source);
    if (!source.open(QIODevice::ReadOnly)) {
        job->error = QStringLiteral("cannot read %1: %2").arg(job->source, source.errorString());
        stopped = true;
        return;
    }
    // packedCopy alone decides; without it plainCopy is not looked at.
    if (job->packedCopy.isEmpty())
        hashJob(job, &source);
    else
        packJob(job, &source);
}

namespace {

// Why a file read through tap is not what its job expected, or an empty text.
QString readProblem(const PackJob &job, const QFile &source, bool readOk, qint64 total)
{
    if (!readOk)
        return QStringLiteral("cannot read %1: %2").arg(job.source, source.errorString());
    if (total != job.expectedSize)
        return QStringLiteral("%1 changed while it was being published (size %2, now %3)")
                .arg(job.source)
                .arg(job.expectedSize)
                .arg(total);
    return QString();
}

} // namespace

void Packer::hashJob(PackJob *job, QFile *source)
{
    // Nothing is queued here, so the bytes are counted as they are read; when packing, packChunk
    // counts them after compression.
    ChunkTap tap(source, chunkSize, [this](const QByteArray &chunk) {
        bytes += chunk.size();
        return true;
    });
    job->hash = md5Hex(&tap, {}, chunkSize);
    job->error = readProblem(*job, *source, tap.finish(), tap.total());
    if (job->error.isEmpty()) {
        ++files;
        if (progressLine)
            progressLine->add(1, job->expectedSize);
    } else {
        stopped = true;
    }
}

void Packer::packJob(PackJob *job, QFile *source)
{
    QFile plain(job->plainCopy);
    if (!plain.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        job->error = QStringLiteral("cannot write %1: %2").arg(job->plainCopy, plain.errorString());
        stopped = true;
        return;
    }
    const auto work = std::make_shared<FileWork>();
    work->job = job;
    work->packed.setFileName(job->packedCopy);
    if (!work->packed.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        job->error = QStringLiteral("cannot write %1: %2")
                             .arg(job->packedCopy, work->packed.errorString());
        stopped = true;
        return;
    }

    qint64 index = 0;
    bool copied = true;
    ChunkTap tap(source, chunkSize, [&](const QByteArray &chunk) {
        copied = plain.write(chunk) == chunk.size();
        if (copied)
            submit(work, index++, chunk);
        return copied;
    });
    job->hash = md5Hex(&tap, {}, chunkSize);
    // finish() may submit the last chunk, so plain is closed and index taken as the block count
    // only after it.
    const bool readOk = tap.finish();
    plain.close();
    QString problem;
    // The failed copy is tested first, since a sink that returns false also makes the tap report a
    // failed read.
    if (!copied || plain.error() != QFileDevice::NoError)
        problem = QStringLiteral("cannot write %1: %2").arg(job->plainCopy, plain.errorString());
    else
        problem = readProblem(*job, *source, readOk, tap.total());

    // The blocks still in flight are finished by whichever thread writes the last of them.
    const std::lock_guard<std::mutex> writeGuard(work->writeLock);
    // The error is set before finishIfWritten, which stores hash and size only without one. An
    // empty file has index 0 and is finished here by the reader.
    job->error = problem;
    work->blockCount = index;
    finishIfWritten(work.get());
}
