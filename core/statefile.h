#pragma once

#include <QByteArray>
#include <QString>

class QFileInfo;

// Writes one of the launcher's own files in the game folder (the journal, the seq records)
// whole, through a temporary and a rename, so a killed launcher leaves the old or the new
// bytes. A link of its name is replaced, never written through; a folder of its name is
// refused and named.
bool replaceStateFile(const QString &path, const QByteArray &bytes, QString *error);

// A folder itself, not a link or (on Windows) a junction to one: the launcher's own paths
// follow none.
bool isRealFolder(const QFileInfo &info);
