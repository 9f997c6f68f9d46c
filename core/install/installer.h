#pragma once

#include "fileops.h"
#include "problem.h"

#include <QDateTime>
#include <QString>

#include <functional>

// Puts proven files in place of the files they update: the one owner of replacing a file in
// the game folder. The old file goes only in the same step as the new one arrives; one that
// cannot be replaced (the running launcher on Windows) is moved into the backup folder first
// and put back if the new one still cannot take its place.
class Installer
{
public:
    // gameFolder: the absolute path the targets are in; clock: the time a moved-aside file's
    // backup is named after.
    Installer(const QString &gameFolder, FileOps *ops, std::function<QDateTime()> clock);

    // staged: the proven new file; target: a local path ("./...") of the game folder. Returns
    // no problem once the new file is in place; on failure (LocalFile or FolderConflict) the
    // target is as it was.
    Problem install(const QString &staged, const QString &target);

    // The folder of the files moved aside, until the next login: "oldVer".
    static QString backupFolder();
    // Removes the backup folder of gameFolder. A link or file of its name is removed itself,
    // never followed.
    static Problem removeBackupFolder(const QString &gameFolder);

private:
    QString folder;
    FileOps *ops;
    std::function<QDateTime()> clock;
};
