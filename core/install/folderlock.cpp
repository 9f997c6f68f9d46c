/*
 * Guards a game folder with a QLockFile and never waits for it: locking and probing both try once
 * with no timeout, and read LockFailedError as held by another. The lock taken by lock() lives in
 * the member until unlock() or destruction, while a probe uses a lock object of its own.
 */
#include "folderlock.h"

#include "contentnames.h"
#include "fileops.h"
#include "logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

namespace {

QString lockName(const QString &folder)
{
    return QDir(folder).absoluteFilePath(QLatin1String(ContentNames::lockFile));
}

} // namespace

FolderLock::FolderLock() = default;

FolderLock::~FolderLock() = default;

Problem FolderLock::lock(const QString &folder, FileOps *ops)
{
    if (file && file->isLocked())
        return {};
    const QString name = lockName(folder);
    if (QFileInfo(name).isSymLink())
        QFile::remove(name);
    file = std::make_unique<QLockFile>(name);
    // Zero turns off expiry by age, so a long update does not lose its lock to a second launcher.
    file->setStaleLockTime(0);
    if (file->tryLock(0))
        return {};
    if (file->error() == QLockFile::LockFailedError)
        return {Problem::Kind::FolderBusy,
                tr("Another launcher is updating this folder. Try again when it has finished.")};
    // Without room for the lock there is none for the update either.
    if (ops->outOfSpace(name))
        return diskFullProblem(name, QStringLiteral("could not create the lock"));
    qCWarning(lcUpdate, "Could not lock the game folder (%d); updating it without a lock",
              int(file->error()));
    return {};
}

void FolderLock::unlock()
{
    if (file)
        file->unlock();
}

bool FolderLock::isHeldElsewhere(const QString &folder)
{
    // A probe that gets the lock gives it back when it is destroyed on return.
    QLockFile probe(lockName(folder));
    probe.setStaleLockTime(0);
    return !probe.tryLock(0) && probe.error() == QLockFile::LockFailedError;
}
