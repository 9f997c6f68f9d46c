#pragma once

#include "problem.h"

#include <QFile>
#include <QString>

#include <memory>

// The file system calls of an update, behind one seam: tests stand in for what a machine
// cannot stage at will (a full disk, a slow disk, a file Windows holds open) without touching
// the system's calls. The calls come from the session's thread and from worker threads at
// once, so an implementation keeps whatever state it has safe for that.
class FileOps
{
public:
    virtual ~FileOps() = default;

    // Renames from onto to in one step, replacing a file (or link) at to: the old file is never
    // missing, even if the launcher dies here. A read-only file is replaced too. A failure is
    // LocalFile with the system's reason as its text; the caller says what it was doing.
    virtual Problem replace(const QString &from, const QString &to);
    // Renames from to to, where nothing stands.
    virtual Problem move(const QString &from, const QString &to);

    // The file at path, opened in mode (with QIODevice::NewOnly: created new, failing if any
    // file or link has the name). Never null: isOpen() says whether it opened, errorString()
    // why not. A test's device may fail a write or read slowly in readData()/writeData(), so
    // writers open Unbuffered and check each write: a buffered write's failure would only
    // surface in a flush.
    virtual std::unique_ptr<QFile> open(const QString &path, QIODevice::OpenMode mode);

    // Bytes this user may still write on the disk that holds path (or its nearest existing
    // parent folder); -1 when the system does not tell.
    virtual qint64 bytesAvailable(const QString &path);
    // The disk that holds path (or its nearest existing parent folder), following links, as
    // the player knows it: its mount point, or its drive on Windows such as "C:\".
    virtual QString diskOf(const QString &path);
    // The unit the disk that holds path allocates files in; 4096 when the system does not
    // tell.
    virtual qint64 clusterSize(const QString &path);

    // Whether a write to path that just failed (through file, or by a rename or open when
    // file is null) failed for lack of space: the system said so (ENOSPC, ERROR_DISK_FULL) or
    // the disk has no room left.
    bool outOfSpace(const QString &path, const QFileDevice *file = nullptr);

    // The problem of a failed write to path: the full-disk problem when outOfSpace(),
    // else LocalFile with text and detail.
    Problem writeProblem(const QString &path, const QFileDevice *file, const QString &text,
                         const QString &detail = QString());

    // The system's own calls.
    static FileOps *system();
};

// The disk (mount point, or drive on Windows such as "C:\") that holds path or its nearest
// existing parent folder, as the player knows it.
QString diskOf(const QString &path);

// A write to path failed for lack of space: Problem::Kind::DiskFull with the one text for it,
// "The disk PATH is full.", PATH being diskOf(path). detail goes to the log.
Problem diskFullProblem(const QString &path, const QString &detail = QString());
