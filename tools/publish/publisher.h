#pragma once

#include "gametree.h"

#include <QString>
#include <QVector>

struct PublishOptions
{
    QString gameDir;
    QString outDir;
    QString gameServer;
    qint64 chunkSize = 1 << 20;
    int level = 6;
    int jobs = 1;
    QVector<PlatformRule> platforms;
};

// Exit codes of launcher-publish.
enum PublishResult {
    Published = 0,
    PublishFailed = 1, // reading, writing or swapping went wrong; the old tree is untouched
    PublishRefused = 2, // bad arguments or a game folder that cannot be published as is
};

// Publishes options.gameDir into options.outDir; problems go to the log as warnings.
PublishResult publish(const PublishOptions &options);
