#pragma once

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
};

// Exit codes of launcher-publish.
enum PublishResult {
    Published = 0,
    PublishFailed = 1, // reading, writing or swapping went wrong; the old tree is untouched
    PublishRefused = 2, // bad arguments or a game folder that cannot be published as is
};

// Publishes options.gameDir into options.outDir; problems go to the log as warnings.
PublishResult publish(const PublishOptions &options);
