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
// The old tree, now at the staging name, is deleted afterwards; a download already running from
// it keeps its open file. Where the exchange is not supported the old tree is renamed away and
// the new one renamed in: two renames, during which OUT_DIR is briefly missing (a 404, never
// a mixed tree). A first publish is a plain rename. A TreeSwap is used only under a TreeLock.
// Nothing is flushed to disk: the swap is about what readers see, not about a power cut, after
// which the publisher is simply run again.
// A lock file beside OUT_DIR that keeps two publishers apart, from reading the last seq to the
// end of the upload. Taking it removes the staging and old trees left by a run that died.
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
    ~TreeSwap(); // removes the staging folder unless it was committed

    bool createStaging(QString *error);
    QString stagingPath() const { return staging; }
    bool commit(QString *error);

private:
    QString out;
    QString parent;
    QString baseName;
    QString staging;
    bool committed = false;
};
