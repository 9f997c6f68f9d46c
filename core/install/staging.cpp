/*
 * Picks, makes, names and empties the folders in which temporaries wait. folderFor() asks
 * baseFor() where a file's staging folder belongs, makes it and remembers it per parent folder.
 * sweep() finds the folders through the same baseFor() and forgets the remembered ones at its end,
 * since it may have removed them. That memory has no lock, so calls to folderFor() and sweep() on
 * one object must not overlap.
 */
#include "staging.h"

#include "contentnames.h"
#include "statefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef Q_OS_WIN
#include <QStorageInfo>
#else
#include <sys/stat.h>
#endif

namespace {

const QString stagingName = QLatin1String(ContentNames::stagingFolder);

// Which file system a folder (followed through links) lives on; empty when it cannot be told.
QString fileSystemOf(const QString &folder)
{
#ifdef Q_OS_WIN
    // The canonical path is empty for a folder that does not exist. Case is folded because drive
    // letters may differ in it only.
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? QString() : QStorageInfo(canonical).rootPath().toCaseFolded();
#else
    // stat() follows links, so a folder link reports the device of the folder it leads to.
    struct stat status;
    if (::stat(QFile::encodeName(folder).constData(), &status) != 0)
        return QString();
    return QString::number(quint64(status.st_dev));
#endif
}

// The staging folder path, made when missing; what else stands at its name goes.
Problem prepareFolder(const QString &path, QString *folder)
{
    const QFileInfo info(path);
    // exists() follows a link and is false for a dangling one, so isSymLink() is asked as well.
    if (!isRealFolder(info) && (info.exists() || info.isSymLink())) {
        QFile stray(path);
        if (!stray.remove()) {
            return {Problem::Kind::LocalFile,
                    QCoreApplication::translate("StagingArea", "Could not clear %1: %2")
                            .arg(path, stray.errorString())};
        }
    }
    // The path is looked at afresh, as the entry may just have been removed. mkdir() makes one
    // level only, so the parent must exist.
    if (!isRealFolder(QFileInfo(path)) && !QDir().mkdir(path)) {
        return {Problem::Kind::LocalFile,
                QCoreApplication::translate("StagingArea", "Could not create the folder %1")
                        .arg(path)};
    }
    *folder = path;
    return {};
}

} // namespace

StagingArea::StagingArea(const QString &gameFolder)
    : top(gameFolder)
{ }

QString StagingArea::folderIn(const QString &base) const
{
    return base + QLatin1Char('/') + stagingName;
}

QString StagingArea::baseFor(const QString &localPath) const
{
    // The highest folder on the way down to the file that is on the file's file system: the
    // top of the game folder, or of the folder link that left it.
    const QString relativeParent = QFileInfo(localPath).path();
    const QString target = fileSystemOf(ContentNames::onDisk(top, relativeParent));
    if (target.isEmpty() || fileSystemOf(top) == target)
        return top;
    // If b in "./a/b/c.bin" is a link to another disk, a is still on the top's file system and is
    // passed over, and the result is a/b below top.
    QString prefix = top;
    const QStringList segments
            = QDir::cleanPath(relativeParent).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (segment == QLatin1String("."))
            continue;
        prefix += QLatin1Char('/') + segment;
        if (fileSystemOf(prefix) == target)
            return prefix;
    }
    return top;
}

Problem StagingArea::folderFor(const QString &localPath, QString *folder)
{
    // Files of one parent folder share a file system, so the parent is key enough. A failure is
    // not remembered, and the next call tries again.
    const QString parent = QFileInfo(localPath).path();
    const auto known = folderOfParent.constFind(parent);
    if (known != folderOfParent.cend()) {
        *folder = known.value();
        return {};
    }
    if (const Problem problem = prepareFolder(folderIn(baseFor(localPath)), folder))
        return problem;
    folderOfParent.insert(parent, *folder);
    return {};
}

// Finds a free stem but reserves nothing: the name is taken only when a file is created under it.
QString StagingArea::newStem(const QString &folder)
{
    for (;;) {
        const QString stem
                = QString::number(QRandomGenerator::global()->generate(), 16)
                          .rightJustified(ContentNames::stagingStemLength, QLatin1Char('0'));
        const QFileInfo packed(packedName(folder, stem));
        const QFileInfo staged(stagedName(folder, stem));
        // Both names must be free, because the compressed and the unpacked copy share the stem.
        if (!packed.exists() && !packed.isSymLink() && !staged.exists() && !staged.isSymLink())
            return stem;
    }
}

QString StagingArea::packedName(const QString &folder, const QString &stem)
{
    return folder + QLatin1Char('/') + stem + QLatin1String(ContentNames::packedSuffix);
}

QString StagingArea::stagedName(const QString &folder, const QString &stem)
{
    return folder + QLatin1Char('/') + stem + QLatin1String(ContentNames::stagedSuffix);
}

void StagingArea::remove(const QString &folder, const QString &stem)
{
    QFile::remove(packedName(folder, stem));
    QFile::remove(stagedName(folder, stem));
}

void StagingArea::sweep(const QSet<QString> &keep, const QStringList &localPaths)
{
    QSet<QString> folders;
    for (const QString &path : localPaths)
        folders.insert(baseFor(path));
    // The top folder is swept even when localPaths is empty.
    folders.insert(top);
    for (const QString &base : qAsConst(folders)) {
        const QString folder = folderIn(base);
        if (!isRealFolder(QFileInfo(folder)))
            continue;
        // Entries of the folder itself, links among them, are removed, never followed.
        const QFileInfoList entries = QDir(folder).entryInfoList(
                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo &entry : entries) {
            // The base name ends at the last dot, so "<stem>.qtpart" is kept for its stem. A
            // folder or link of such a name still goes.
            if (keep.contains(entry.completeBaseName()) && entry.isFile() && !entry.isSymLink())
                continue;
            if (isRealFolder(entry))
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
        // rmdir() refuses a folder with entries, so one that holds kept temporaries stays.
        QDir().rmdir(folder);
    }
    folderOfParent.clear();
}

// NewOnly makes the check and the creation one step, so a name taken since newStem() looked is
// refused here.
bool openNewFile(QFile *file)
{
    return file->open(QIODevice::WriteOnly | QIODevice::NewOnly);
}
