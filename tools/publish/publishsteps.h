#pragma once

// The steps of publishing a game folder, in their order: read the tree, plan reuse, pack and
// index, place objects, write the manifest and releases, swap. Each step logs its problems as
// warnings and says with its result whether the next one may run.

#include "gametree.h"
#include "packer.h"
#include "publisher.h"
#include "publishstate.h"

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QString>
#include <QVector>

#include <functional>
#include <future>
#include <optional>

// What a published tree holds of one game file, read back from its manifest and state.
struct PublishedFile
{
    QString stored; // where its plain copy is in the tree
    qint64 size = 0;
    qint64 version = 0;
    QByteArray hash;
    QString platform;
    QByteArray packedHash;
    qint64 packedSize = -1;
    QString index; // its compressed copy's block index, when it has one
    QByteArray indexMd5;
    // The copies as the last run left them, from its state: invalid when it recorded none.
    FileStamp plainStamp;
    FileStamp packedStamp;
    FileStamp sourceStamp; // of the game file it was made from
};

// One game file on its way into the release; each step fills in what it learns.
struct ReleaseFile
{
    SourceFile source;
    // The published tree's entry when it has the file at the same size and time, packed with
    // the same settings: the file is then only hashed, and its copies reused once they prove
    // to hold its bytes.
    std::optional<PublishedFile> previous;
    bool reused = false;
    // Reused on the stamps of its copies, without reading them: its index is as before too.
    bool trusted = false;
    QString packedTo; // where packing wrote its plain copy, the compressed one beside it

    QByteArray hash; // MD5 of the content, lower-case hex
    QByteArray packedHash; // of the compressed copy
    qint64 packedSize = 0;
    QByteArray indexMd5; // of the block index; empty: it has none
    // Of its copies in the new tree and of the game file before it was read, for the state.
    FileStamp plainStamp;
    FileStamp packedStamp;
    FileStamp sourceStamp;
};

// Not copied: objectOwners points into files.
struct Release
{
    Release() = default;
    Release(const Release &) = delete;
    Release &operator=(const Release &) = delete;

    QString game; // canonical
    QString out; // absolute, canonical where it exists
    QStringList directories; // every directory below the game folder's root, sorted
    QVector<ReleaseFile> files; // sorted by path
    // Objects layout: identical files share one object, owned by the first file placed under
    // its key.
    QHash<QByteArray, const ReleaseFile *> objectOwners;
    // What an earlier step let go of, being freed on a thread of its own; the release waits for
    // it when it goes.
    std::future<void> freeing;
};

// Reads the game files.
struct Reader
{
    Packer *packer = nullptr;
};

// Where a file of this release is stored in the tree.
QString storedPath(const PublishOptions &options, const ReleaseFile &file);

// What the tree at out holds, with its state; nothing when it is of another state format. The
// state's copies of the files the result holds are taken out of state->packed into the result.
QHash<QString, PublishedFile> readPublishedTree(const QString &out, PublishState *state);

// Read the tree: resolves the two folders, refusing a placement in which publishing would read
// its own output or replace something that is not a published tree, and lists the game
// folder's files. False when the folder cannot be published as it is.
bool readGameTree(const PublishOptions &options, Release *release);

// Creates the folders of the staging tree that packing writes into, clearing files of the kept
// staging tree that stand in their way.
void makeStagingFolders(const PublishOptions &options, const Release &release, const QDir &staging);

// Plan reuse: sets previous on every file the published tree at release->out holds at the same
// size and time, packed with the same settings.
void planReuse(const PublishOptions &options, Release *release);
// The same with the tree's state and files already read (readPublishedTree).
void planReuse(const PublishOptions &options, Release *release, const PublishState &state,
               QHash<QString, PublishedFile> published);

// Hashes the files with a previous entry, and links into staging the copies that prove to hold
// the file's bytes (marking the file reused): copies whose stamps are as the state recorded
// are trusted, others (all with options.rehash) are hashed. Appends every other file to
// toPack. False when a game file could not be read.
bool reuseProvenCopies(const PublishOptions &options, const QDir &staging, const Reader &reader,
                       Release *release, QVector<ReleaseFile *> *toPack);

// Pack: reads every file of toPack once into its plain and compressed copies, at its path in
// staging, or under staging's packing folder in the objects layout until its key is known.
bool packFiles(const PublishOptions &options, const QDir &staging, const Reader &reader,
               const QVector<ReleaseFile *> &toPack);

// Place objects (objects layout): stores every packed file under its key. An object the
// published tree already holds keeps its bytes, since a reader may be fetching it and a CDN may
// hold it for a year; identical files share one object. The launcher is also placed at its
// path, where a launcher of an earlier release looks for its successor.
bool placeObjects(const PublishOptions &options, const QDir &staging, Release *release,
                  const QVector<ReleaseFile *> &packed);

// False (and which file, logged) when a game file changed since it was listed: it would be
// published with a digest of mixed content. Looks on threads threads.
bool sourcesUnchanged(const Release &release, int threads = 1);

// Index: places the block index of every stored copy, linked from the published tree with
// them or made from them, on options.jobs threads, and records its digest.
bool placeIndexes(const PublishOptions &options, const QDir &staging, Release *release);

// Records the stamps of every stored copy in staging, which the swap leaves as they are.
void stampCopies(const PublishOptions &options, const QDir &staging, Release *release);

// Removes from staging, which may be the tree an earlier run left, every entry that is not a
// stored copy or block index of this release (or, in the objects layout, the launcher at its
// path): the copies of removed files, indexes no longer made, the last release's manifest,
// state and kept releases, folders left empty. Runs once the copies are placed, before the
// release is written.
void sweepStaging(const PublishOptions &options, const QDir &staging, const Release &release);

// Write the manifest and releases. The manifest's bytes are those of Manifest::toJson() for
// the same entries.
QByteArray buildManifest(const PublishOptions &options, const Release &release);
// The manifest's gzip copy, compressed on a thread of its own; manifest must outlive it.
std::shared_future<QByteArray> compressManifest(const QByteArray &manifest);
PublishState releaseState(const PublishOptions &options, const Release &release, quint64 sequence);

// The state's two files: its JSON and its stamps (PublishState::toJson, stampsText).
using StateFiles = PublishState::Files;
StateFiles stateFiles(const PublishState &state);
// Those of releaseState(options, release, sequence), written from the release's files (sorted
// by path) without making the state's table: the same JSON, the same stamp lines in the
// order of the paths.
StateFiles releaseStateFiles(const PublishOptions &options, const Release &release,
                             quint64 sequence);

// Signs the manifest and writes it with its state and the kept releases into staging, then
// links in the objects that earlier manifests name, for their readers. Swapping staging in
// (TreeSwap::commit) is the last step. gzip, when given, is the manifest's gzip copy
// (compressManifest); else it is made here.
bool writeRelease(const PublishOptions &options, const QString &out, const QDir &staging,
                  const QByteArray &manifest, const PublishState &state, QString *error,
                  std::shared_future<QByteArray> gzip = {});
// The same with the state's files made elsewhere (on a thread of their own while the staging
// tree is swept), signed as sequence.
bool writeRelease(const PublishOptions &options, const QString &out, const QDir &staging,
                  const QByteArray &manifest, quint64 sequence, std::future<StateFiles> state,
                  QString *error, std::shared_future<QByteArray> gzip);
