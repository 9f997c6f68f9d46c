#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVector>

class ProgressLine;

// --platform GLOB=NAME: files matching GLOB are stored for the platform NAME only. A glob with
// a "/" is matched against the path inside the game folder, any other against the file name.
struct PlatformRule
{
    QString glob;
    QString name;
    QRegularExpression pattern;
    bool matchesPath = false;
};

// Parses "GLOB=NAME"; on failure returns false and says why in error.
bool parsePlatformRule(const QString &text, PlatformRule *rule, QString *error);

// A name the launcher can store: one safe path segment that does not end in ".qtzip", since
// the compressed copy of a file "x" is served as "x.qtzip" beside it.
bool isPublishableName(const QString &name);

struct SourceFile
{
    QString relativePath; // "data/c.bin": '/'-separated, relative to the game folder
    QString absolutePath; // where to read it (a symbolic link inside the folder is read through)
    qint64 size = 0;
    qint64 version = 0; // modification time, whole seconds since the epoch
    QString platform; // empty unless a platform rule matched
};

struct GameTree
{
    QVector<SourceFile> files; // sorted by relativePath
    QStringList directories; // every directory below the root, sorted
};

// Walks the game folder at root (a canonical path). Returns false and lists every problem that
// stops the folder from being published: unsafe names, symbolic links that leave the folder,
// dangling links, link loops, and anything that is neither a file nor a directory.
// Every file found is counted on progress, when given. The folders are listed on threads
// threads; the tree and the problems (in the order of a walk on one thread: depth first, each
// folder's entries by name) are the same for any number.
bool scanGameFolder(const QString &root, const QVector<PlatformRule> &rules, GameTree *tree,
                    QStringList *problems, ProgressLine *progress = nullptr, int threads = 1);

// True when path is base or lies below it; both must be canonical.
bool isInsideOrSame(const QString &path, const QString &base);
