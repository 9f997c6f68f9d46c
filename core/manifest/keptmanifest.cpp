/*
 * Stores a channel's manifest as a main file plus side files named by adding a suffix to its path,
 * and reads the set back as one Copy. Loading judges nothing: it hashes the bytes while reading
 * and hands that digest over next to the signature, ETag and tagged digest found on disk, so that
 * the caller can compare them. Storing writes the main file before its side file and stops at the
 * first failure.
 */
#include "keptmanifest.h"

#include "manifestsignature.h"
#include "statefile.h"

#include <QDir>
#include <QFileInfo>

#include <limits>

namespace KeptManifest {

namespace {

// Read at a time: the copy may be 100 MB, and the hash takes each chunk as it comes.
constexpr qint64 chunkBytes = 1024 * 1024;
// A signature or a tag file is a few lines; anything longer is not one the launcher wrote.
constexpr qint64 smallFileLimit = 16 * 1024;

// A missing or unopenable file reads as empty, so callers cannot tell it from an empty one. A
// longer file is cut at the limit, not refused.
QByteArray readSmall(const QString &path, FileOps *ops)
{
    if (!QFileInfo(path).isFile())
        return QByteArray();
    const std::unique_ptr<QFile> file = ops->open(path, QIODevice::ReadOnly);
    return file->isOpen() ? file->read(smallFileLimit) : QByteArray();
}

} // namespace

QString path(const QString &folder, ContentNames::Channel channel)
{
    return QDir(folder).absoluteFilePath(QLatin1String(ContentNames::keptManifest(channel)));
}

QString signaturePath(const QString &folder, ContentNames::Channel channel)
{
    return path(folder, channel) + QLatin1String(ContentNames::signatureSuffix);
}

QString tagPath(const QString &folder, ContentNames::Channel channel)
{
    return path(folder, channel) + QLatin1String(ContentNames::keptTagSuffix);
}

bool exists(const QString &folder, ContentNames::Channel channel)
{
    return QFileInfo(path(folder, channel)).isFile();
}

QByteArray keptTag(const QString &folder, ContentNames::Channel channel, FileOps *ops)
{
    return readSmall(tagPath(folder, channel), ops).split('\n').value(0).trimmed();
}

std::optional<Copy> load(const QString &folder, ContentNames::Channel channel, FileOps *ops,
                         QString *why)
{
    const QString file = path(folder, channel);
    const QFileInfo info(file);
    if (!info.isFile())
        return std::nullopt;
    const std::unique_ptr<QFile> device = ops->open(file, QIODevice::ReadOnly);
    if (!device->isOpen()) {
        if (why)
            *why = QStringLiteral("Could not open %1: %2").arg(file, device->errorString());
        return std::nullopt;
    }
    Copy copy;
    // Reserved once, with room for the last read, so the bytes are never moved as they grow.
    copy.bytes.reserve(
            int(qMin<qint64>(info.size() + chunkBytes + 1, std::numeric_limits<int>::max() - 1)));
    ManifestSignature::Blake2b512 hash;
    for (;;) {
        const qint64 at = copy.bytes.size();
        // Refuses before resize() could pass what an int can count. The test is repeated as the
        // buffer grows, because the file may have changed since its size was read.
        if (at >= std::numeric_limits<int>::max() - chunkBytes) {
            if (why)
                *why = QStringLiteral("%1 is larger than a manifest may be").arg(file);
            return std::nullopt;
        }
        copy.bytes.resize(int(at + chunkBytes));
        const qint64 read = device->read(copy.bytes.data() + at, chunkBytes);
        if (read < 0) {
            if (why)
                *why = QStringLiteral("Could not read %1: %2").arg(file, device->errorString());
            return std::nullopt;
        }
        // Cuts the buffer back to what arrived. A 2.5 MiB file may come as 1, 1 and 0.5 MiB, then
        // 0: that last read drops the spare chunk and ends the loop.
        copy.bytes.resize(int(at + read));
        hash.add(copy.bytes.constData() + at, read);
        if (read == 0)
            break;
    }
    copy.digest = hash.result();
    copy.signature = readSmall(signaturePath(folder, channel), ops);
    const QList<QByteArray> tagLines = readSmall(tagPath(folder, channel), ops).split('\n');
    copy.etag = tagLines.value(0).trimmed();
    copy.taggedDigest = QByteArray::fromHex(tagLines.value(1).trimmed());
    return copy;
}

bool store(const QString &folder, ContentNames::Channel channel, const QByteArray &bytes,
           const QByteArray &signature, const QByteArray &etag, Problem *problem, FileOps *ops)
{
    if (!replaceStateFile(path(folder, channel), bytes, problem, ops))
        return false;
    // One side file is written per call, chosen by whether a signature was passed; the other kind,
    // if left from an earlier call, stays as it is.
    if (!signature.isEmpty())
        return replaceStateFile(signaturePath(folder, channel), signature, problem, ops);
    // Two lines, the ETag and the hex digest, in the order load() takes them apart.
    const QByteArray tag = etag + '\n' + ManifestSignature::blake2b512(bytes).toHex() + '\n';
    return replaceStateFile(tagPath(folder, channel), tag, problem, ops);
}

} // namespace KeptManifest
