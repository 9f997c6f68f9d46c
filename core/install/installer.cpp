#include "installer.h"

#include "contentnames.h"
#include "downloadnames.h"
#include "statefile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("Installer", text);
}

QString shownPath(const QString &localPath)
{
    return localPath.startsWith(QLatin1String("./")) ? localPath.mid(2) : localPath;
}

bool isRegularFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink();
}

// Makes every folder of path (within the game folder) below the backup folder, each a real
// folder: a link or file standing at one of their names is removed, so nothing moved aside
// leaves the game folder.
Problem makeBackupFolders(const QString &gameFolder, const QString &path, FileOps *ops)
{
    QString prefix = gameFolder;
    for (const QString &segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String("."))
            continue;
        prefix += QLatin1Char('/') + segment;
        const QFileInfo info(prefix);
        if (isRealFolder(info))
            continue;
        if (info.exists() || info.isSymLink()) {
            QFile stray(prefix);
            if (!stray.remove())
                return {Problem::Kind::LocalFile,
                        tr("Could not clear %1: %2").arg(prefix, stray.errorString())};
        }
        if (!QDir().mkdir(prefix))
            return ops->writeProblem(prefix, nullptr,
                                     tr("Could not create the folder %1").arg(prefix));
    }
    return {};
}

} // namespace

Installer::Installer(const QString &gameFolder, FileOps *ops, std::function<QDateTime()> clock)
    : folder(gameFolder)
    , ops(ops)
    , clock(std::move(clock))
{ }

Problem Installer::install(const QString &staged, const QString &localPath)
{
    const QString target = ContentNames::onDisk(folder, localPath);
    const QFileInfo old(target);
    if (isRealFolder(old)) {
        return {Problem::Kind::FolderConflict,
                tr("%1 is a folder, but the update puts a file there. Move the folder away "
                   "and try again.")
                        .arg(shownPath(localPath))};
    }
    const auto failed = [&](const QString &reason, const QString &step) {
        return ops->writeProblem(
                target, nullptr, tr("Could not replace %1: %2").arg(shownPath(localPath), reason),
                QStringLiteral("Could not install %1 (%2): %3").arg(localPath, step, reason));
    };
    // Without its replacement at hand the old file is not touched at all.
    if (!isRegularFile(staged))
        return failed(tr("its new copy is gone"), staged);
    Problem renamed = ops->replace(staged, target);
    if (!renamed)
        return {};
    if (!old.exists() && !old.isSymLink())
        return failed(renamed.text, QStringLiteral("renaming ") + staged);

    // In use (the running launcher on Windows, say): such a file can still be moved aside.
    // Named in the player's local time, as before the clock was handed in.
    const QString backupPath = backupName(localPath, clock().toLocalTime());
    const QString backup = ContentNames::onDisk(folder, backupPath);
    if (const Problem problem = makeBackupFolders(folder, QFileInfo(backupPath).path(), ops))
        return problem;
    if (const Problem moved = ops->move(target, backup))
        return failed(moved.text, QStringLiteral("moving it to ") + backup);
    renamed = ops->replace(staged, target);
    if (renamed) {
        ops->move(backup, target);
        return failed(renamed.text,
                      QStringLiteral("renaming ") + staged
                              + QStringLiteral(" after the old file was moved aside"));
    }
    return {};
}

QString Installer::backupFolder()
{
    return backupFolderName();
}

Problem Installer::removeBackupFolder(const QString &gameFolder)
{
    const QString name = ContentNames::onDisk(gameFolder, backupFolderName());
    const QFileInfo info(name);
    if (isRealFolder(info)) {
        if (QDir(name).removeRecursively())
            return {};
        return {Problem::Kind::LocalFile, tr("Could not remove %1").arg(name)};
    }
    if (!info.exists() && !info.isSymLink())
        return {};
    QFile stray(name);
    if (stray.remove())
        return {};
    return {Problem::Kind::LocalFile, tr("Could not remove %1: %2").arg(name, stray.errorString())};
}
