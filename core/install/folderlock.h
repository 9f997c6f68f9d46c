#pragma once

#include "problem.h"

#include <QCoreApplication>
#include <QString>

#include <memory>

class FileOps;
class QLockFile;

// One launcher at a time updates a game folder: the lock file in it is held from the manifest
// to the end of the update. A lock whose launcher is gone is taken over, however old it is; a
// link of the lock's name is no launcher's lock, and goes (its target stays).
class FolderLock
{
    Q_DECLARE_TR_FUNCTIONS(FolderLock)

public:
    FolderLock();
    ~FolderLock();

    // FolderBusy while another launcher holds it, DiskFull when there is no room for the lock;
    // a folder the player cannot write to is updated without one (an up-to-date game still
    // starts there). Held already, it is kept.
    Problem lock(const QString &folder, FileOps *ops);
    void unlock();

    // Whether another launcher is updating folder now.
    static bool isHeldElsewhere(const QString &folder);

private:
    std::unique_ptr<QLockFile> file;
};
