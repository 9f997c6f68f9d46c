#pragma once

#include "fakefileops.h"

#include <QMutex>
#include <QThread>

#include <atomic>

namespace TestSupport {

// FakeFileOps on a disk that fills up: the writes to files whose path contains a given part
// succeed `count` times, then that write and every later one (to any file) fail as on a full
// disk, and the disk reports no free space from then on; or, broken, they fail for another
// reason while the disk keeps its space. Reads may be slowed down. Safe to use from worker
// threads.
class FullDiskFileOps : public FakeFileOps
{
public:
    void failWritesAfter(int count, const QString &pathPart = QString(), bool broken = false)
    {
        QMutexLocker locker(&mutex);
        writesLeft = count;
        part = pathPart;
        brokenDisk = broken;
    }
    // Full from now on.
    void fillUp() { full = true; }
    void slowReads(int msPerRead) { readDelayMs = msPerRead; }
    bool isFull() const { return full; }
    int writeCalls() const { return writes; }

    std::unique_ptr<QFile> open(const QString &path, QIODevice::OpenMode mode) override
    {
        std::unique_ptr<QFile> file = std::make_unique<File>(path, this);
        file->open(mode);
        return file;
    }

    qint64 bytesAvailable(const QString &path) override
    {
        return full ? 0 : FakeFileOps::bytesAvailable(path);
    }

private:
    class File : public QFile
    {
    public:
        File(const QString &path, FullDiskFileOps *ops)
            : QFile(path)
            , ops(ops)
        { }

    protected:
        qint64 writeData(const char *data, qint64 length) override
        {
            if (!ops->takeWrite(fileName())) {
                setErrorString(ops->brokenDisk ? QStringLiteral("Input/output error")
                                               : QStringLiteral("No space left on device"));
                return -1;
            }
            return QFile::writeData(data, length);
        }
        qint64 readData(char *data, qint64 length) override
        {
            if (ops->readDelayMs > 0)
                QThread::msleep(ops->readDelayMs);
            return QFile::readData(data, length);
        }

    private:
        FullDiskFileOps *ops;
    };

    bool takeWrite(const QString &path)
    {
        QMutexLocker locker(&mutex);
        ++writes;
        if (full || failing)
            return false;
        if (writesLeft < 0 || !path.contains(part))
            return true;
        if (writesLeft == 0) {
            (brokenDisk ? failing : full) = true;
            return false;
        }
        --writesLeft;
        return true;
    }

    QMutex mutex;
    int writesLeft = -1;
    QString part;
    std::atomic<bool> full{false};
    std::atomic<bool> failing{false};
    std::atomic<bool> brokenDisk{false};
    std::atomic<int> writes{0};
    std::atomic<int> readDelayMs{0};
};

} // namespace TestSupport
