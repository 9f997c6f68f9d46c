#pragma once

#include "manifest.h"
#include "problem.h"
#include "transferpolicy.h"

#include <QString>
#include <QVector>

class FileOps;

// What an update needs on each disk it writes to, worked out after the walk and before its
// first byte, so that a disk too small is said at once instead of filling up halfway.
struct DiskNeed
{
    QString disk; // as the player knows it
    QString folder; // a folder of the update on it, where its free space is read
    qint64 needed = 0;
    qint64 available = -1; // -1: the system does not tell
};

namespace SpacePlan {

// A margin on every disk, beside 1% of what the update needs there.
constexpr qint64 marginBytes = 64 * 1024 * 1024;

// Per disk: each file's growth (its new size, less the old file's where the old one is
// replaced, both rounded up to the disk's cluster), the temporaries (a compressed and an
// unpacked copy each) of the largest files the policy lets be in flight at once (large files
// only over HTTP/1.1's few connections, small ones up to HTTP/2's limit), and the margin. The
// queue's local paths are within gameFolder; the file at movedAside, a local path too (the
// running launcher), keeps its old bytes in oldVer, so it grows by its whole size.
QVector<DiskNeed> plan(const QVector<QueuedFile> &queue, const QString &gameFolder,
                       const TransferPolicy &policy, const QString &movedAside, FileOps *ops);

// The first disk without room: "Not enough free space on DRIVE: the update needs X GB, Y GB
// are free."; none when every disk has room or does not tell.
Problem shortfall(const QVector<DiskNeed> &disks);

} // namespace SpacePlan
