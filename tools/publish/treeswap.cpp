/*
 * Puts a newly built tree in the place of a published one by renaming folders within one parent.
 * TreeLock::acquire takes the lock and clears leftovers, createStaging settles the staging path,
 * the caller fills that folder, and commit trades it for out. clearStaging and commit act on the
 * path createStaging stored, so it has to succeed first. The staging, old and lock names all
 * derive from out's base name, which is how acquire recognises what an earlier run left.
 */
#include "treeswap.h"

#include "publishstate.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Reads errno, so call it before any other system call can overwrite it.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool renamePath(const QString &from, const QString &to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Removes the tree at root, its top folders on several threads: a tree of many small files
// takes as long to remove as to link.
void removeTree(const QString &root)
{
    const QFileInfoList entries = QDir(root).entryInfoList(QDir::AllEntries | QDir::Hidden
                                                           | QDir::System | QDir::NoDotAndDotDot);
    // Shared by the workers: each increment hands an index to exactly one thread, so no entry is
    // removed twice.
    std::atomic<int> next{0};
    const auto work = [&] {
        for (int index = next++; index < entries.size(); index = next++) {
            const QFileInfo &entry = entries.at(index);
            // A link to a folder is removed as a link; its target is not entered.
            if (entry.isDir() && !entry.isSymLink())
                QDir(entry.filePath()).removeRecursively();
            else
                QFile::remove(entry.filePath());
        }
    };
    std::vector<std::thread> threads;
    // The calling thread works too, so 4 ideal threads start 3 here; the total stays between 1 and
    // 8.
    for (int i = 1; i < qBound(1, QThread::idealThreadCount(), 8); ++i)
        threads.emplace_back(work);
    work();
    for (std::thread &thread : threads)
        thread.join();
    // Takes root itself, once the joins have ended all work inside it.
    QDir(root).removeRecursively();
}

} // namespace

TreeSwap::TreeSwap(const QString &outDir)
    : out(QDir::cleanPath(outDir))
{
    // cleanPath dropped any trailing slash, without which fileName() would be empty: "/srv/game/"
    // gives "/srv" and "game".
    const QFileInfo info(out);
    parent = info.absolutePath();
    baseName = info.fileName();
}

QString keptStagingPath(const QString &outDir)
{
    const QFileInfo info(QDir::cleanPath(outDir));
    return info.absolutePath() + QStringLiteral("/.%1.staging-kept").arg(info.fileName());
}

bool TreeLock::acquire(const QString &outDir, QString *error)
{
    out = QDir::cleanPath(outDir);
    const QFileInfo info(out);
    const QString parent = info.absolutePath();
    const QString baseName = info.fileName();
    lockFile = std::make_unique<QLockFile>(parent
                                           + QStringLiteral("/.%1.publish.lock").arg(baseName));
    lockFile->setStaleLockTime(0); // a publish may run for long; only a dead owner frees it
    // Does not wait: a held lock fails at once. The removals below come after it, so they cannot
    // hit a running publisher's staging tree.
    if (!lockFile->tryLock(0)) {
        *error = lockFile->error() == QLockFile::LockFailedError
                ? QStringLiteral("another launcher-publish is writing %1").arg(out)
                : QStringLiteral("cannot create a lock file in %1").arg(parent);
        lockFile.reset();
        return false;
    }
    // Compared as plain prefixes: OUT_DIR's own name may hold wildcard characters.
    const QString staged = QStringLiteral(".%1.staging-").arg(baseName);
    const QString old = QStringLiteral(".%1.old-").arg(baseName);
    // Without the tree it shares its copies with, a kept staging tree saves nothing.
    const QString kept = QFileInfo(keptStagingPath(out)).fileName();
    const bool keep = QFileInfo(out + QLatin1Char('/') + PublishState::fileName()).isFile();
    const QStringList entries
            = QDir(parent).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : entries) {
        if ((name.startsWith(staged) || name.startsWith(old)) && !(keep && name == kept))
            removeTree(parent + QLatin1Char('/') + name);
    }
    return true;
}

bool TreeSwap::createStaging(QString *error)
{
    staging = keptStagingPath(out);
    if (!QDir().mkpath(staging)) {
        *error = QStringLiteral("cannot create %1").arg(staging);
        staging.clear();
        return false;
    }
    // The new tree takes over the old one's permissions, which a server may rely on.
    struct stat old;
    // The mask keeps the permission, set-id and sticky bits and drops the file type. On a first
    // publish stat fails and the folder keeps its default mode.
    if (::stat(QFile::encodeName(out).constData(), &old) == 0)
        ::chmod(QFile::encodeName(staging).constData(), old.st_mode & 07777);
    return true;
}

void TreeSwap::clearStaging()
{
    removeTree(staging);
    QDir().mkpath(staging);
}

bool TreeSwap::commit(QString *error)
{
    struct stat old;
    // lstat does not follow links, so even a dangling link at out counts as present.
    if (::lstat(QFile::encodeName(out).constData(), &old) != 0) {
        if (!renamePath(staging, out)) {
            *error = QStringLiteral("cannot rename %1 to %2: %3").arg(staging, out, systemError());
            return false;
        }
        return true;
    }

    // Stays empty unless the exchange succeeded, which selects the two-rename path below.
    QString oldTree;
#ifdef RENAME_EXCHANGE
    if (::renameat2(AT_FDCWD, QFile::encodeName(staging).constData(), AT_FDCWD,
                    QFile::encodeName(out).constData(), RENAME_EXCHANGE)
        == 0) {
        // These three errors mean the exchange is unsupported here; any other ends the commit with
        // both folders where they were.
        oldTree = staging;
    } else if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        *error = QStringLiteral("cannot swap %1 into %2: %3").arg(staging, out, systemError());
        return false;
    }
#endif
    if (oldTree.isEmpty()) {
        // The name starts with the prefix acquire looks for, so a later run can clear it.
        oldTree = parent
                + QStringLiteral("/.%1.old-%2")
                          .arg(baseName)
                          .arg(QCoreApplication::applicationPid());
        if (!renamePath(out, oldTree)) {
            *error = QStringLiteral("cannot move the old tree %1 aside: %2")
                             .arg(out, systemError());
            return false;
        }
        if (!renamePath(staging, out)) {
            *error = QStringLiteral("cannot rename %1 to %2: %3").arg(staging, out, systemError());
            // Puts the old tree back, after the message is built because this rename may change
            // errno.
            renamePath(oldTree, out);
            return false;
        }
        // Kept for the next run; where it cannot be, that run starts from an empty one.
        if (!renamePath(oldTree, staging))
            removeTree(oldTree);
    }
    return true;
}
