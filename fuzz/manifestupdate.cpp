#include "manifestupdate.h"

ManifestUpdate readManifestUpdate(const QByteArray &json, bool verifyMode)
{
    ManifestUpdate update;
    Manifest manifest;
    // The launcher's own reader, through the same stream it reads a file with.
    update.readable = Manifest::parse(json, &manifest);
    if (!update.readable)
        return update;
    update.gameServer = manifest.gameServer;
    const WalkResult walk = walkManifest(manifest, verifyMode, QStringLiteral("Launcher2.exe"));
    update.queue = walk.queue;
    update.conflict = walk.conflict;
    return update;
}
