#pragma once

#include "manifest.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// What the launcher makes of a downloaded manifest.json: whether it reads at all, the game
// server and the files to fetch, in queue order. Relative to the current folder, as the
// launcher runs.
struct ManifestUpdate
{
    bool readable = false;
    QString gameServer;
    QVector<QueuedFile> queue;
    QString conflict;
};

// Parse and walk as the update session does on the manifest's arrival. The one place the
// manifest fuzz target calls, so it follows the launcher's code when that moves.
ManifestUpdate readManifestUpdate(const QByteArray &json, bool verifyMode);
