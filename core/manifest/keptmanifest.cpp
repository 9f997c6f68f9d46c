#include "keptmanifest.h"

#include "manifestsignature.h"
#include "statefile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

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
                         Problem *problem)
{
    const QString file = path(folder, channel);
    if (!QFileInfo(file).isFile())
        return std::nullopt;
    const auto unreadable = [&](const QString &detail) {
        if (problem)
            *problem = {Problem::Kind::LocalFile,
                        QCoreApplication::translate("KeptManifest", "Could not read %1.")
                                .arg(QLatin1String(ContentNames::keptManifest(channel))),
                        detail};
        return std::nullopt;
    };
    const std::unique_ptr<QFile> device = ops->open(file, QIODevice::ReadOnly);
    if (!device->isOpen())
        return unreadable(QStringLiteral("Could not open %1: %2").arg(file, device->errorString()));
    Copy copy;
    copy.path = file;
    ManifestSignature::Blake2b512 hash;
    QByteArray chunk(int(chunkBytes), Qt::Uninitialized);
    for (;;) {
        const qint64 read = device->read(chunk.data(), chunkBytes);
        if (read < 0)
            return unreadable(
                    QStringLiteral("Could not read %1: %2").arg(file, device->errorString()));
        if (read == 0)
            break;
        hash.add(chunk.constData(), read);
        copy.size += read;
    }
    copy.digest = hash.result();
    copy.signature = readSmall(signaturePath(folder, channel), ops);
    const QList<QByteArray> tagLines = readSmall(tagPath(folder, channel), ops).split('\n');
    copy.etag = tagLines.value(0).trimmed();
    copy.taggedDigest = QByteArray::fromHex(tagLines.value(1).trimmed());
    return copy;
}

bool store(const QString &folder, ContentNames::Channel channel, ManifestDownload *download,
           const QByteArray &signature, const QByteArray &etag, Problem *problem, FileOps *ops)
{
    const QByteArray digest = download->digest();
    if (!download->commit(path(folder, channel), problem))
        return false;
    if (!signature.isEmpty())
        return replaceStateFile(signaturePath(folder, channel), signature, problem, ops);
    const QByteArray tag = etag + '\n' + digest.toHex() + '\n';
    return replaceStateFile(tagPath(folder, channel), tag, problem, ops);
}

} // namespace KeptManifest
