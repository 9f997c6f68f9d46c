#pragma once

#include "contentnames.h"
#include "digest.h"
#include "problem.h"

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QSharedDataPointer>
#include <QString>
#include <QVariantMap>
#include <QVector>

#include <atomic>
#include <functional>
#include <optional>

// The update manifest, read once from the reply's bytes into plain values, and the rules
// the launcher applies to it: which entries it takes, how it names and retries their copies,
// which entry is the launcher itself. launcher-publish writes its manifest with the same type.

namespace ManifestWalk {
Q_NAMESPACE

enum class EntryDecision {
    Skipped, // the launcher's "Launcher2.exe_" entry, or another platform's file
    Unsafe, // a name that could leave the launcher's folder or that Windows cannot store, or
            // an "object" that could leave the content base
    Conflict, // a folder stands where the file goes: never moved or deleted by an update
    UpToDate,
    OutOfDate,
};
Q_ENUM_NS(EntryDecision)

} // namespace ManifestWalk
using ManifestWalk::EntryDecision;

// One file object. A large game has hundreds of thousands, so its values are held compactly:
// the digest as its 16 bytes, an "object" that is the objects layout's name of that digest as
// a mark, and the keys most files lack out of line. Each reads and writes the text the
// manifest had. Keys the launcher does not read stay in extra, so a manifest written again
// keeps them.
class ManifestFile
{
public:
    QString name;
    qint64 size = 0;
    qint64 version = 0; // modification time, whole seconds since the epoch

    // "hash": the MD5 as 32 lower-case hex digits, compared exactly. Other text is kept as it
    // is and matches no file.
    QString hash() const;
    void setHash(const QString &text);
    // The digest "hash" spells; nothing when it is not 32 lower-case hex digits.
    std::optional<Md5Digest> digest() const { return md5; }

    // A present but empty "platform" differs from every platform.
    bool hasPlatform() const { return platformSet; }
    QString platform() const;
    void setPlatform(const QString &platform);

    // Where the server stores the file by its content, relative to the manifest's folder
    // ("objects/3f/3fa9...e1"); when absent, the file is fetched at its path.
    bool hasObject() const { return objectKind != ObjectKind::None; }
    QString object() const;
    void setObject(const QString &path);

    // The block index of the file's compressed copy, relative to the manifest's folder like
    // "object", and the MD5 of its bytes: what lets a launcher fetch only changed parts.
    QString index() const;
    QString indexMd5() const;
    void setIndex(const QString &path);
    void setIndexMd5(const QString &md5);

    QJsonObject extra() const;
    void setExtra(const QString &key, const QJsonValue &value);

    static ManifestFile fromJson(const QJsonObject &object);
    static ManifestFile fromVariantMap(const QVariantMap &map);
    QJsonObject toJson() const;

private:
    struct Rare : QSharedData
    {
        QString hash; // when it spells no digest
        QString platform;
        QString object; // when it is not the objects layout's name of the digest
        QString index;
        QString indexMd5;
        QJsonObject extra;
    };
    // Sets a value kept out of line; an empty one needs no block of its own.
    void setRare(QString Rare::*field, const QString &value);

    std::optional<Md5Digest> md5;
    bool platformSet = false;
    enum class ObjectKind : quint8 { None, OfDigest, Named };
    ObjectKind objectKind = ObjectKind::None;
    QSharedDataPointer<Rare> rare; // null while every value above says it all
};

// One directory object, named by its local path: "." for the root, "./data/sub" below it.
struct ManifestDirectory
{
    QString path;
    QVector<ManifestFile> files;
};

class Manifest
{
public:
    QString gameServer;
    // Depth-first, each directory's files before its subdirectories, subdirectories in
    // ascending key order (UTF-16 code units): the order the queue follows. Directories
    // whose key is unsafe are left out with everything below them.
    QVector<ManifestDirectory> directories;
    QStringList unsafeDirectories; // parent path of each directory key left out

    // Reads a manifest a chunk at a time from device, a file or the bytes given. A body that
    // is not one JSON object (empty, malformed, nested past the parser's limit, an array) is
    // refused with an UnreadableManifest problem (if given) whose detail says where; "{}" is
    // an empty manifest.
    static bool parse(QIODevice *device, Manifest *manifest, Problem *problem = nullptr);
    static bool parse(const QByteArray &bytes, Manifest *manifest, Problem *problem = nullptr);
    static bool parseFile(const QString &path, Manifest *manifest, Problem *problem = nullptr);

    // Adds a directory (and its missing parents) by its path relative to the root ("" for
    // the root, "data/sub"), and returns it, for writers that build a manifest.
    ManifestDirectory &directory(const QString &relativePath);

    // The manifest as launcher-publish serves it: compact, keys in order, every directory
    // object with its "files" and "directories".
    QByteArray toJson() const;

    int fileCount() const;

private:
    QHash<QString, int> directoryIndex; // path -> position in directories, for directory()
};

// "windows64" on the 64-bit launcher, "windows" on a 32-bit system.
QString platformName();

// A manifest name that names exactly one file or directory inside its parent and that
// Windows can store: not empty, ".", "..", a device name, nor ending in a dot or space, and
// without control characters or any of / \\ : < > " | ? *.
bool isSafeManifestName(const QString &name);

// An entry's "object": a relative path of one or more segments of ASCII letters, digits,
// '.', '_' and '-', none of them "." or "..", so it cannot leave the content base or carry a
// query, a scheme or a host.
bool isSafeObjectPath(const QString &path);

// CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9, in any case, with or without an extension.
bool isWindowsDeviceName(const QString &name);

// A name the launcher keeps for its own state at the top of its folder (the accepted sequence
// of signed manifests, the download journal, the folder lock, the staging folder, its logs), in any
// letter case, as Windows matches names. There a manifest entry of that name, file or
// directory, is unsafe: no update may replace or remove it.
bool isLauncherStateName(const QString &name);
// The staging folder's name, which may also stand at the top of a folder link anywhere below:
// unsafe at every depth.
bool isStagingFolderName(const QString &name);

// A name an entry of the directory at dirPath may have: one Windows can store, and at the top
// none the launcher keeps for itself.
bool isSafeEntryName(const QString &dirPath, const QString &name);

// The local path of a file in the directory at dirPath ("." for the root).
QString manifestLocalPath(const QString &dirPath, const ManifestFile &file);
QString manifestLocalPath(const QString &dirPath, const QVariantMap &entry);

// Decides one file of the directory at dirPath. Normal mode compares size and modification
// time; verify mode size and MD5 digest, calling betweenChunks after each chunk read.
EntryDecision decideManifestEntry(const QString &dirPath, const ManifestFile &file, bool verifyMode,
                                  const std::function<void()> &betweenChunks = {});
EntryDecision decideManifestEntry(const QString &dirPath, const QVariantMap &entry, bool verifyMode,
                                  const std::function<void()> &betweenChunks = {});

// A queued file: its local path ("./..." relative to the launcher's folder) and its entry.
struct QueuedFile
{
    QString localPath;
    ManifestFile file;
};

struct WalkResult
{
    QVector<QueuedFile> queue; // out-of-date files in manifest order
    bool launcherUpdatePending = false;
    QueuedFile launcherFile;
    QString conflict; // set when a folder and a file clash: the update must stop
    bool conflictIsFolder = true; // a folder where a file goes (else a file where a folder goes)
    // Set when a file to fetch has an absolute path longer than the system takes: the update
    // must stop before anything is written.
    QString tooLong;
    int tooLongLength = 0; // of its absolute path
};

// Walks the manifest against the game folder (an absolute path; the queue's local paths stay
// "./..." within it). The launcher's entry is the file at the top of the folder named
// launcherName; when it is out of date it alone makes the queue. Verify Files hashes on as
// many threads at once. cancel (if set) is looked at between files. maxPathLength: the
// longest absolute path of a file to fetch.
WalkResult walkManifest(const Manifest &manifest, const QString &folder, bool verifyMode,
                        const QString &launcherName, int threads,
                        const std::atomic<bool> *cancel = nullptr,
                        int maxPathLength = ContentNames::maxLocalPathLength);
