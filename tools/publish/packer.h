#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QFile;
class ProgressLine;

// One file for the packer. With both copies named, the file is read once: the bytes feed the
// digest, the plain copy and the compressed copy together. With neither, it is only hashed.
struct PackJob
{
    QString source;
    QString plainCopy;
    QString packedCopy;
    qint64 expectedSize = 0;

    QByteArray hash; // MD5, lower-case hex
    QByteArray packedHash; // of the compressed copy as written, when one was made
    qint64 packedSize = 0;
    QString error; // empty on success
};

// Packs files on a fixed number of threads. Work is cut into chunks, and every chunk becomes one
// independent block, so the threads share the files between them and also the chunks of a single
// large file; the blocks of a file are written in their order, whichever thread made them, so the
// output is the same for any number of threads. A file's chunks are read, hashed and copied in
// order by one thread, and only a few chunks per file are in flight, which bounds the memory
// used whatever the size of the files. A reader does not wait for the blocks of its file: the
// thread that writes the last block closes the file, so small files keep every thread busy.
class Packer
{
public:
    Packer(int threads, qint64 chunkSize, int level);

    // Runs every job; progress (if set) is called on the calling thread about once a second.
    // Returns false when a job failed; once one fails no further job is started.
    bool run(QVector<PackJob> *jobs, const std::function<void()> &progress = {});
    // The same for jobs held elsewhere, such as in the records of the files they read.
    bool run(const QVector<PackJob *> &jobs, const std::function<void()> &progress = {});

    // Counts every file done on line, from the threads that finish them.
    void setProgress(ProgressLine *line) { progressLine = line; }

    qint64 bytesDone() const { return bytes.load(); }
    int filesDone() const { return files.load(); }

private:
    struct FileWork;
    struct Task
    {
        std::shared_ptr<FileWork> work;
        qint64 index;
        QByteArray plain;
    };

    void worker();
    void processJob(PackJob *job);
    void hashJob(PackJob *job, QFile *source);
    void packJob(PackJob *job, QFile *source);
    void submit(const std::shared_ptr<FileWork> &work, qint64 index, const QByteArray &plain);
    void runOneTask(std::unique_lock<std::mutex> &guard);
    void packChunk(const Task &task);
    void finishIfWritten(FileWork *work); // with work->writeLock held

    const int threads;
    const qint64 chunkSize;
    const int level;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Task> tasks;
    QVector<PackJob *> jobs;
    int nextJob = 0;
    int activeReaders = 0;
    int runningWorkers = 0;
    std::atomic<bool> stopped{false};

    ProgressLine *progressLine = nullptr;
    std::atomic<qint64> bytes{0};
    std::atomic<int> files{0};
};
