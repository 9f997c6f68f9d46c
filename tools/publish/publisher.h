#pragma once

#include "contentnames.h"
#include "gametree.h"

#include <QString>
#include <QVector>

#include <memory>
#include <optional>

class SigningKey;

struct PublishOptions
{
    QString gameDir;
    QString outDir;
    QString gameServer;
    qint64 chunkSize = 1 << 20;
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
};

// Exit codes of launcher-publish.
enum PublishResult {
    Published = 0,
    PublishFailed = 1, // reading, writing or swapping went wrong; the old tree is untouched
    PublishRefused = 2, // bad arguments or a game folder that cannot be published as is
};

// Publishes options.gameDir into options.outDir; problems go to the log as warnings.
PublishResult publish(const PublishOptions &options);

// One file of a published tree as a server serves it.
struct TreeObject
{
    QString path; // relative to the tree, '/'-separated
    QByteArray md5; // lower-case hex
    qint64 size = 0;
};

// Every plain and compressed copy in the published tree at out, with the digests its manifest
// and state record, and the kept releases; the manifest and its signature are not among them. False
// (and why in error) when out holds no tree this publisher wrote.
bool listTreeObjects(const QString &out, QVector<TreeObject> *objects, QString *error);
