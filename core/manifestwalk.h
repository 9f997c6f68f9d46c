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

// A manifest name that names exactly one file or directory inside its parent and that
// Windows can store: not empty, ".", "..", a device name, nor ending in a dot or space, and
// without control characters or any of / \\ : < > " | ? *.
bool isSafeManifestName(const QString &name);

// CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9, in any case, with or without an extension.
bool isWindowsDeviceName(const QString &name);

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
