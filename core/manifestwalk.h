#pragma once

#include <QPair>
#include <QString>
#include <QVariantMap>

#include <functional>

// A queued game file: its local path ("./..." relative to the launcher's folder) and the
// manifest's file object.
using FileEntry = QPair<QString, QVariantMap>;

// "windows64" on the 64-bit launcher, "windows" on a 32-bit system.
QString platformName();

// A manifest name that names exactly one file or directory inside its parent: not empty,
// ".", "..", and without "/", "\\", ":" or NUL.
bool isSafeManifestName(const QString &name);

enum class EntryDecision {
    Skipped,   // the launcher's "Launcher2.exe_" entry, or another platform's file
    Unsafe,    // a name that could leave the launcher's folder: never queued or written
    UpToDate,
    OutOfDate,
};

// Decides one file object of the directory at dirPath ("." for the root). Normal mode
// compares size and modification time; verify mode size and MD5 digest, calling
// betweenChunks after each chunk read.
EntryDecision decideManifestEntry(const QString &dirPath, const QVariantMap &entry,
                                  bool verifyMode,
                                  const std::function<void()> &betweenChunks = {});

// The local path of a file object in the directory at dirPath.
QString manifestLocalPath(const QString &dirPath, const QVariantMap &entry);
