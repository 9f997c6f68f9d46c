#pragma once

#include "fileops.h"
#include "problem.h"

#include <QByteArray>
#include <QFuture>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

class QThreadPool;

// One downloaded copy of a file to prove against its manifest entry.
struct CopyToProve
{
    bool packed = true; // a compressed copy, to unpack into staged; else staged itself
    QString download; // the compressed copy (packed only)
    QString staged; // the new file: written when packed, read when plain
    qint64 size = 0; // from the manifest; the unpacked bytes may not exceed it
    qint64 version = 0; // modification time the staged file gets
    QByteArray hash; // MD5 from the manifest, 32 lower-case hex digits
    QString shownName; // how errors name the files' owner
    FileOps *fileOps = FileOps::system(); // opens the copies
};

struct CopyProof
{
    enum Outcome { Proven, Corrupt, LocalFailed, Cancelled };
    Outcome outcome = Corrupt;
    Problem problem; // for LocalFailed: the file and the reason, or the full disk
};

// Unpacks a compressed copy into the staged file (a new file, never one that was there),
// taking its digest on the way, or hashes a plain copy where it lies, and compares the digest
// with the manifest's. Any thread may run it. Once cancel is set it stops within one block,
// and a copy it stopped is reported as Cancelled, never as corrupt. progress (if set) gets
// the bytes unpacked or hashed so far. A compressed copy is removed once read.
CopyProof proveCopy(const CopyToProve &copy, const std::atomic<bool> &cancel,
                    const std::function<void(qint64 done)> &progress = {});

// proveCopy() on pool. The caller keeps cancel to stop it; progress is called on the pool's
// thread.
QFuture<CopyProof> proveCopyOn(QThreadPool *pool, const CopyToProve &copy,
                               std::shared_ptr<const std::atomic<bool>> cancel,
                               std::function<void(qint64 done)> progress = {});
