/*
 * Adds up the bytes an update needs on each disk and turns the first shortage into a problem.
 * plan() groups the queued files by disk while it sums their growth, and only then adds the
 * temporaries and the margin, which depend on all files of a disk. shortfall() works on that
 * result alone and reads no disk, so its answer is as old as the plan.
 */
#include "spaceplan.h"

#include "contentnames.h"

#include "fileops.h"
#include "transferqueue.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// With clusters of 4096, 1 byte becomes 4096, 4097 become 8192, and 0 and 4096 stay as they are.
// The cluster size is a divisor and must not be 0.
qint64 roundUp(qint64 bytes, qint64 cluster)
{
    return (bytes + cluster - 1) / cluster * cluster;
}

// Gigabytes as a disk's properties show them: two decimals below 10, one above.
QString gigabytes(qint64 bytes)
{
    const double value = double(bytes) / (1024.0 * 1024.0 * 1024.0);
    return QString::number(value, 'f', value < 10 ? 2 : 1);
}

struct Disk
{
    DiskNeed need;
    qint64 cluster = 4096;
    std::vector<qint64> sizes; // of its files, for the temporaries in flight
};

} // namespace

QVector<DiskNeed> SpacePlan::plan(const QVector<QueuedFile> &queue, const QString &gameFolder,
                                  const TransferPolicy &policy, const QString &movedAside,
                                  FileOps *ops)
{
    // Mount tables are read once per folder, not once per file.
    QHash<QString, QString> diskOfFolder;
    // Positions, not pointers: disks may move its elements when it grows.
    QHash<QString, int> indexOfDisk;
    std::vector<Disk> disks;
    const QString aside = movedAside.isEmpty()
            ? QString()
            : QFileInfo(ContentNames::onDisk(gameFolder, movedAside)).absoluteFilePath();
    for (const QueuedFile &item : queue) {
        const QFileInfo target(ContentNames::onDisk(gameFolder, item.localPath));
        const QString folder = target.absolutePath();
        auto known = diskOfFolder.constFind(folder);
        if (known == diskOfFolder.constEnd())
            known = diskOfFolder.insert(folder, ops->diskOf(folder));
        int index = indexOfDisk.value(*known, -1);
        if (index < 0) {
            index = int(disks.size());
            indexOfDisk.insert(*known, index);
            Disk disk;
            disk.need.disk = *known;
            disk.need.folder = folder;
            disk.cluster = ops->clusterSize(folder);
            disks.push_back(std::move(disk));
        }
        Disk &disk = disks[size_t(index)];
        const qint64 size = item.file.size;
        // With clusters of 4096, a file going from 5000 to 10000 bytes grows by 12288 - 8192 =
        // 4096.
        qint64 growth = roundUp(size, disk.cluster);
        // A link or folder in the file's place is never written through, so frees nothing.
        if (target.isFile() && !target.isSymLink() && target.absoluteFilePath() != aside)
            growth -= roundUp(target.size(), disk.cluster);
        // A file that shrinks counts as 0, so it lends no room to the others.
        disk.need.needed += qMax<qint64>(0, growth);
        disk.sizes.push_back(size);
    }

    QVector<DiskNeed> needs;
    const int http1 = qMax(1, policy.maxTransfers);
    const int atOnce = qMax(http1, policy.maxHttp2Transfers);
    for (Disk &disk : disks) {
        std::sort(disk.sizes.begin(), disk.sizes.end(), std::greater<qint64>());
        int taken = 0;
        int large = 0;
        for (const qint64 size : disk.sizes) {
            if (taken == atOnce)
                break;
            // Only large files advance the count. With limits of 2 and 4, three large files and
            // three small ones give the two largest large ones and the two largest small ones.
            if (TransferQueue::goesOverHttp1(size) && large++ >= http1)
                continue;
            // The compressed copy is counted at the full unpacked size, as its own is not known
            // here.
            disk.need.needed += 2 * roundUp(size, disk.cluster);
            ++taken;
        }
        // The 1% is taken before the margin is added: 1000 MiB become 1000 + 64 + 10 = 1074 MiB.
        disk.need.needed += marginBytes + disk.need.needed / 100;
        disk.need.available = ops->bytesAvailable(disk.need.folder);
        needs.append(disk.need);
    }
    return needs;
}

Problem SpacePlan::shortfall(const QVector<DiskNeed> &disks)
{
    for (const DiskNeed &disk : disks) {
        if (disk.available < 0 || disk.needed <= disk.available)
            continue;
        return {Problem::Kind::DiskFull,
                QCoreApplication::translate(
                        "SpacePlan",
                        "Not enough free space on %1: the update needs %2 GB, %3 GB "
                        "are free.")
                        .arg(disk.disk, gigabytes(disk.needed), gigabytes(disk.available)),
                QStringLiteral("Not enough free space on %1 (for %2): %3 bytes needed, %4 free")
                        .arg(disk.disk, disk.folder)
                        .arg(disk.needed)
                        .arg(disk.available)};
    }
    return {};
}
