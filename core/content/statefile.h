#pragma once

#include "fileops.h"

#include <QByteArray>
#include <QString>

class QFileInfo;

// Writes one of the launcher's own files in the game folder (the journal, the seq records)
// whole, through a new temporary beside it and a rename, so a killed launcher leaves the old
// or the new bytes. Every write is checked before the rename: a disk that fills up leaves the
// old file, never a short or empty one. A link of its name is replaced, never written through;
// a folder of its name is refused and named. On failure, problem (if given) is the full-disk
// problem or a LocalFile one naming path and the reason.
bool replaceStateFile(const QString &path, const QByteArray &bytes, Problem *problem = nullptr,
                      FileOps *ops = FileOps::system());

// A folder itself, not a link or (on Windows) a junction to one: the launcher's own paths
// follow none.
bool isRealFolder(const QFileInfo &info);
