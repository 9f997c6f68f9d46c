#pragma once

#include "manifest.h"

#include <QDateTime>
#include <QString>

// base + platform folder ("windows64/" when the file names a platform) + local path
// (with its leading "./") + suffix, joined without separators; base + object + suffix when
// the entry names its object (the walk has proven it a safe path).
QString downloadUrlText(const QString &base, const ManifestFile &file, const QString &localPath,
                        const QString &suffix);

// The folder that holds the files moved aside during an update, until the next login.
QString backupFolderName();

// "oldVer/<local path>_<yyyyMMddhhmmsszz>": where a file that cannot be deleted is moved.
QString backupName(const QString &localPath, const QDateTime &now);
