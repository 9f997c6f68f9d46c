/*
 * Parses a manifest and, only if that succeeds, walks it; readable tells the caller whether the
 * server, queue and conflict were filled in.
 */
#include "manifestupdate.h"

ManifestUpdate readManifestUpdate(const QByteArray &json, bool verifyMode)
{
    ManifestUpdate update;
    Manifest manifest;
    QString error;
    update.readable = Manifest::parse(json, &manifest, &error);
    if (!update.readable)
        return update;
    update.gameServer = manifest.gameServer;
    const WalkResult walk = walkManifest(manifest, verifyMode, QStringLiteral("Launcher2.exe"));
    update.queue = walk.queue;
    update.conflict = walk.conflict;
    return update;
}
