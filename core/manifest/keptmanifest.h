#pragma once

#include "contentnames.h"
#include "fileops.h"
#include "manifestdownload.h"
#include "problem.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The last manifest this launcher verified for a channel, kept in the game folder beside the
// seq record: its exact uncompressed bytes, and beside them its signature (a launcher with
// keys) or the ETag it was served with and its digest (a launcher without). Each file is
// replaced whole through replaceStateFile, never written through a link. Whether a copy may
// stand in for a fetch is the gate's call; this unit only stores and reads it.
namespace KeptManifest {

struct Copy
{
    QString path; // the copy's file, read from there by whoever takes it
    qint64 size = 0;
    QByteArray digest; // BLAKE2b-512 of its bytes, made while they were read
    QByteArray signature; // as kept beside them; empty when there is none
    QByteArray etag; // the ETag kept for a launcher without keys; empty when there is none
    QByteArray taggedDigest; // the digest kept with the ETag
};

QString path(const QString &folder, ContentNames::Channel channel);
QString signaturePath(const QString &folder, ContentNames::Channel channel);
QString tagPath(const QString &folder, ContentNames::Channel channel);

bool exists(const QString &folder, ContentNames::Channel channel);

// The ETag kept for the channel, read without the copy itself; empty when none is kept.
QByteArray keptTag(const QString &folder, ContentNames::Channel channel,
                   FileOps *ops = FileOps::system());

// Hashes the copy once, in chunks, holding none of it. Nothing when there is none, or when
// it cannot be read (problem then says so, with the file and the reason).
std::optional<Copy> load(const QString &folder, ContentNames::Channel channel,
                         FileOps *ops = FileOps::system(), Problem *problem = nullptr);

// Replaces the copy with the verified file at download (a temporary beside it, moved in one
// rename), then what checks it: a copy cut between the two fails its check and is fetched
// again. A launcher with keys passes the signature, one without the ETag and the digest.
bool store(const QString &folder, ContentNames::Channel channel, ManifestDownload *download,
           const QByteArray &signature, const QByteArray &etag, Problem *problem = nullptr,
           FileOps *ops = FileOps::system());

} // namespace KeptManifest
