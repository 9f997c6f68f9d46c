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

// A new file beside path, for a state file too large to hold and written piece by piece:
// created new (never a file or link another made), opened Unbuffered for writing, so each
// write is checked. isOpen() false when none could be made.
std::unique_ptr<QFile> newStateTemporary(const QString &path, FileOps *ops = FileOps::system());
// Puts a finished temporary in path's place in one rename, as replaceStateFile() does; on
// failure the temporary is removed and problem (if given) says why.
bool commitStateTemporary(const QString &temporary, const QString &path, Problem *problem = nullptr,
                          FileOps *ops = FileOps::system());

// A folder itself, not a link or (on Windows) a junction to one: the launcher's own paths
// follow none.
bool isRealFolder(const QFileInfo &info);
