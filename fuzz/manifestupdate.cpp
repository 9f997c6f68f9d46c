#include "manifestupdate.h"

#include <QDir>

ManifestUpdate readManifestUpdate(const QByteArray &json, bool verifyMode)
{
    ManifestUpdate update;
    Manifest manifest;
    // The launcher's own reader, through the same stream it reads a file with.
    update.readable = Manifest::parse(json, &manifest);
    if (!update.readable)
        return update;
    update.gameServer = manifest.gameServer;
    const WalkResult walk = walkManifest(manifest, QDir::currentPath(), verifyMode,
                                         QStringLiteral("Launcher2.exe"), 1);
    update.queue = walk.queue;
    update.conflict = walk.conflict;
    return update;
}
