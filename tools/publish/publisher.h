#pragma once

#include "blockindex.h"
#include "contentnames.h"
#include "gametree.h"

#include <QSet>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>

class SigningKey;

// Where a game file's copies are stored in the tree. Paths: at the file's own path, replaced
// by each release. Objects: once under the digest of their content (objects/3f/3fa9...e1),
// never replaced, so a reader in the middle of an update always finds the files of the
// manifest it holds, and a CDN may cache them for good.
enum class PublishLayout { Paths, Objects };

struct PublishOptions
{
    QString gameDir;
    QString outDir;
    QString gameServer;
    // Chosen by measurement: see the README's Patches.
    qint64 chunkSize = BlockIndex::defaultChunkSize;
    int level = 6;
    int jobs = 1;
    QVector<PlatformRule> platforms;

    // Null: the manifest goes out unsigned.
    std::shared_ptr<const SigningKey> signingKey;
    std::optional<quint64> sequence; // unset: one more than the last one published
    int expiresDays = 0; // 0: the signature does not expire
    // Named in the signature: launchers accept it only from this channel's content server.
    ContentNames::Channel channel = ContentNames::Channel::Live;
    int keepReleases = 3; // signed releases kept under releases/, the new one among them
    PublishLayout layout = PublishLayout::Paths;
    // Set: make this kept release current again under a new seq, instead of reading gameDir.
    std::optional<quint64> rollback;
    // A manifest past the cap of launchers of earlier releases is refused unless set: every
    // player already runs a launcher that reads larger ones.
    bool largeManifest = false;
    // Read every kept copy to prove it, instead of trusting those whose stamp is unchanged.
    bool rehash = false;
};

// Launchers of earlier releases refuse a manifest larger than this.
inline constexpr qint64 legacyManifestCap = 16 * 1024 * 1024;

// Exit codes of launcher-publish.
enum PublishResult {
    Published = 0,
    PublishFailed = 1, // reading, writing or swapping went wrong; the old tree is untouched
    PublishRefused = 2, // bad arguments or a game folder that cannot be published as is
};

// Runs on the tree just swapped in (its absolute path) while the publisher still holds the lock
// on it, so a second run cannot swap another tree in under an upload.
using AfterSwap = std::function<PublishResult(const QString &out)>;

// Publishes options.gameDir into options.outDir, then runs then; problems go to the log as
// warnings. A second run on the same OUT_DIR is refused until this one has returned.
PublishResult publish(const PublishOptions &options, const AfterSwap &then = {});

// One file of a published tree as a server serves it.
struct TreeObject
{
    enum Kind {
        File, // a game file's copy at its path: replaced by a later release
        Object, // stored by its content: the key never holds other bytes
        Release, // a kept release's manifest or signature, or the launcher's copy at its path
    };

    QString path; // relative to the tree, '/'-separated
    QByteArray md5; // lower-case hex; empty for a compressed object (its key proves it)
    qint64 size = 0;
    Kind kind = File;
};

// Every plain and compressed copy in the published tree at out, with the digests its manifest
// and state record, and the kept releases; the manifest and its signature are not among them. False
// (and why in error) when out holds no tree this publisher wrote.
bool listTreeObjects(const QString &out, QVector<TreeObject> *objects, QString *error);

// Every path (plain and compressed copy) that the manifest at out or one of its kept releases
// names: what a reader may still fetch.
QSet<QString> namedByKeptReleases(const QString &out);

// Adds every object the manifest stores by content (plain and compressed copy, block index) to
// paths; false when the bytes are no manifest.
bool objectsNamedBy(const QByteArray &manifest, QSet<QString> *paths);
