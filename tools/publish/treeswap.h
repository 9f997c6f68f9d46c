#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

// Replaces a published tree as a whole.
//
// The new tree is built in a staging folder beside OUT_DIR (same parent, so the same file system)
// and swapped in with one rename: on Linux renameat2(RENAME_EXCHANGE) trades the two folders in
// a single step, so the path OUT_DIR names either the complete old tree or the complete new one
// at every instant, and a server never sees a manifest without its files or a half-written one.
// The old tree, now at the staging name, stays there as the next run's staging tree: it shares
// every unchanged copy with the served tree (hard links), so the next run changes only the
// entries that differ instead of linking every copy anew and removing the old tree whole. The
// next run never trusts it: each entry is checked against the served tree (same file id) or
// written anew, and what the new release does not hold is removed, so a run cut at any point
// leaves the served tree intact and the next run correct. A download already running from the
// old tree keeps its open file. Where the exchange is not supported the old tree is renamed away
// and the new one renamed in: two renames, during which OUT_DIR is briefly missing (a 404, never a
// mixed tree). A first publish is a plain rename. A TreeSwap is used only under a TreeLock. Nothing
// is flushed to disk: the swap is about what readers see, not about a power cut, after which the
// publisher is simply run again. A lock file beside OUT_DIR that keeps two publishers apart, from
// reading the last seq to the end of the upload. Taking it removes the old trees left by a run that
// died, and any staging tree but the kept one beside a published tree.
class TreeLock
{
public:
    bool acquire(const QString &outDir, QString *error); // absolute, canonical where it exists
    QString outDir() const { return out; }

private:
    QString out;
    std::unique_ptr<QLockFile> lockFile;
};

class TreeSwap
{
public:
    explicit TreeSwap(const QString &outDir); // absolute, canonical where it exists
    // Creates the staging folder, or takes up the one the last run left (see above).
    bool createStaging(QString *error);
    // Empties the staging folder, for a run that builds its tree from nothing.
    void clearStaging();
    QString stagingPath() const { return staging; }
    bool commit(QString *error);

private:
    QString out;
    QString parent;
    QString baseName;
    QString staging;
};

// The kept staging folder of the tree at outDir.
QString keptStagingPath(const QString &outDir);
