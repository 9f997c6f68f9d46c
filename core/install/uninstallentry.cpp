/*
 * Edits an existing uninstall entry of the current user in the Windows registry: one operation
 * points it at the folder the install was moved to, the other refreshes its size. Both open the
 * entry by name, compare its recorded InstallLocation with the folder they are given, and finish
 * with a sync whose status decides the result. They want opposite answers from that comparison: a
 * move needs the folders to differ, a size needs them to match.
 */
#include "uninstallentry.h"

#include "logging.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSettings>

#include <limits>

namespace {

#ifdef Q_OS_WIN
const QString uninstallKey = QStringLiteral(
        "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
const QString launcherName = QStringLiteral("Launcher2.exe");
const QString uninstallerName = QStringLiteral("Uninstall.exe");

// Brings two spellings of one folder to the same text, since registry and caller may differ in
// slashes, case or a closing separator: "C:\Games\Q\" and "c:/games/q" both become "c:/games/q".
// For comparing, not for storing.
QString comparable(const QString &folder)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(folder)).toLower();
}

// Opening a key with QSettings creates it: the entry is opened as a group of its parent,
// and only when it exists.
bool openEntry(QSettings &uninstall, const QString &name)
{
    if (!uninstall.childGroups().contains(name, Qt::CaseInsensitive))
        return false;
    uninstall.beginGroup(name);
    return true;
}

bool written(QSettings &entry)
{
    // setValue() reports no error itself; sync() pushes the pending values out, and after that
    // status() tells whether they arrived.
    entry.sync();
    if (entry.status() == QSettings::NoError)
        return true;
    qCWarning(lcUpdate) << "Could not write the uninstall entry" << entry.fileName();
    return false;
}
#endif

} // namespace

UninstallEntry::UninstallEntry(const QString &name)
    : name(name)
{ }

bool UninstallEntry::followMove(const QString &launcherFolder) const
{
#ifdef Q_OS_WIN
    QSettings entry(uninstallKey, QSettings::NativeFormat);
    if (!openEntry(entry, name))
        return false;
    const QString recorded = entry.value(QStringLiteral("InstallLocation")).toString();
    if (recorded.isEmpty() || comparable(recorded) == comparable(launcherFolder))
        return false;
    // A second copy (a build folder, a backup) leaves the installed one its entry.
    if (QFileInfo::exists(QDir(recorded).filePath(launcherName))
        || !QFileInfo::exists(QDir(launcherFolder).filePath(uninstallerName)))
        return false;

    const QString folder = QDir::toNativeSeparators(QDir::cleanPath(launcherFolder));
    // The uninstaller's path is quoted because a folder with spaces would otherwise be split into
    // a program and arguments.
    const QString uninstaller
            = QLatin1Char('"') + folder + QLatin1Char('\\') + uninstallerName + QLatin1Char('"');
    entry.setValue(QStringLiteral("InstallLocation"), folder);
    entry.setValue(QStringLiteral("UninstallString"), uninstaller);
    entry.setValue(QStringLiteral("QuietUninstallString"),
                   QString(uninstaller + QStringLiteral(" /S")));
    entry.setValue(QStringLiteral("DisplayIcon"),
                   QString(folder + QLatin1Char('\\') + launcherName));
    if (!written(entry))
        return false;
    qCInfo(lcUpdate) << "The install moved from" << recorded << "to" << folder
                     << "; its uninstall entry follows";
    return true;
#else
    Q_UNUSED(launcherFolder)
    return false;
#endif
}

bool UninstallEntry::recordSize(const QString &folder) const
{
#ifdef Q_OS_WIN
    QSettings entry(uninstallKey, QSettings::NativeFormat);
    if (!openEntry(entry, name))
        return false;
    const QString recorded = entry.value(QStringLiteral("InstallLocation")).toString();
    if (recorded.isEmpty() || comparable(recorded) != comparable(folder))
        return false;
    // Rounds up to whole KiB: 1 byte and 1024 bytes give 1, 1025 give 2, an empty folder 0.
    const qint64 kib = (folderBytes(folder) + 1023) / 1024;
    // An int is written as a DWORD; a folder past 2 TiB shows as that much.
    entry.setValue(QStringLiteral("EstimatedSize"),
                   int(qMin<qint64>(kib, std::numeric_limits<int>::max())));
    return written(entry);
#else
    Q_UNUSED(folder)
    return false;
#endif
}

qint64 UninstallEntry::folderBytes(const QString &folder)
{
    qint64 bytes = 0;
    // Hidden and system files have to be asked for by flag. Links are left out, so content stored
    // elsewhere does not count.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        bytes += it.fileInfo().size();
    }
    return bytes;
}
