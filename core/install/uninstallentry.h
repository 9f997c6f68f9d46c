#pragma once

#include <QString>

// The uninstall entry the installer writes under HKCU's
// Software\Microsoft\Windows\CurrentVersion\Uninstall, kept true by the launcher: its folder
// when the player moved the install, its size after each update. Windows only: elsewhere
// every call does nothing and returns false. The entry is only ever changed, never created,
// so a launcher run from a build folder registers nothing.
class UninstallEntry
{
public:
    // name: the key below Uninstall.
    explicit UninstallEntry(const QString &name = QStringLiteral("Quillmoor"));

    // At start, from the launcher's folder: when the entry's folder no longer holds a launcher
    // and this one holds the uninstaller, the install was moved here, and InstallLocation,
    // UninstallString, QuietUninstallString and DisplayIcon are pointed here. True when the
    // entry was rewritten.
    bool followMove(const QString &launcherFolder) const;
    // After an update: EstimatedSize (KiB, a DWORD) from what the folder holds, when the entry
    // is this folder's. True when it was written.
    bool recordSize(const QString &folder) const;

    // The bytes of every file below folder.
    static qint64 folderBytes(const QString &folder);

private:
    QString name;
};
