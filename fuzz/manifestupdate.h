#pragma once

#include "manifestwalk.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// What the launcher makes of a downloaded manifest.json: the game server and the files to
// fetch, in queue order. Relative to the current folder, as the launcher runs.
struct ManifestUpdate
{
    QString gameServer;
    QVector<FileEntry> queue;
    int unsafeNames = 0;
};

// Parse and walk, step for step as the main window does on the manifest's arrival (the
// walk's decisions, folder creation and queue; not the self-update hand-over). The one
// place the manifest fuzz target calls, so it follows the launcher's code when that moves.
ManifestUpdate readManifestUpdate(const QByteArray &json, bool verifyMode);
