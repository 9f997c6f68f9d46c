/*
 * Writes served files to disk while their manifest entries gather in memory, and the two meet only
 * in writeManifest. A file added after that call is not listed until it is called again.
 * addBlockIndex runs before addFile, because the keys it returns go in through extra.
 * damageCompressed and replacePlain run after addFile, which would otherwise write over their
 * bytes. A failed write or index build ends the process through qFatal.
 */
#include "contenttree.h"

#include "blockformat.h"
#include "blockindex.h"
#include "manifest.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // WriteOnly truncates, so a shorter replacement leaves no tail of the old bytes.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// JSON values are copies, so each level takes its child out, changes it and puts it back. For
// "data/sub" the calls see [data, sub], [sub] and then an empty list, where the file joins
// "files". A missing directory starts as an empty object; a name added twice is listed twice.
QJsonObject insertFile(QJsonObject directory, const QStringList &segments, const QJsonObject &file)
{
    if (segments.isEmpty()) {
        QJsonArray files = directory.value(QStringLiteral("files")).toArray();
        files.append(file);
        directory.insert(QStringLiteral("files"), files);
        return directory;
    }
    QJsonObject directories = directory.value(QStringLiteral("directories")).toObject();
    directories.insert(
            segments.first(),
            insertFile(directories.value(segments.first()).toObject(), segments.mid(1), file));
    directory.insert(QStringLiteral("directories"), directories);
    return directory;
}

} // namespace

ContentTree::ContentTree(const QString &root)
    : dir(root)
{
    dir.mkpath(QStringLiteral("."));
}

QByteArray ContentTree::packed(const QByteArray &plain)
{
    QByteArray out;
    // QBuffer wants a non-const pointer; opening it ReadOnly keeps plain unchanged.
    QBuffer in(const_cast<QByteArray *>(&plain));
    in.open(QIODevice::ReadOnly);
    QBuffer sink(&out);
    sink.open(QIODevice::WriteOnly);
    packBlocks(&in, &sink, 64 * 1024);
    return out;
}

QVariantMap ContentTree::addBlockIndex(const QString &servedPath, const QByteArray &plain)
{
    QBuffer plainDevice(const_cast<QByteArray *>(&plain));
    plainDevice.open(QIODevice::ReadOnly);
    // The index describes this packing, so it fits the copy addFile writes only if both get the
    // same bytes and the block size here equals the one in packed().
    QByteArray packedBytes = packed(plain);
    QBuffer packedDevice(&packedBytes);
    packedDevice.open(QIODevice::ReadOnly);
    BlockIndex index;
    if (const Problem problem = BlockIndex::build(&plainDevice, &packedDevice, 64 * 1024, &index))
        qFatal("cannot index %s: %s", qPrintable(servedPath), qPrintable(problem.detail));
    const QByteArray bytes = index.toBytes();
    const QString name = servedPath + QStringLiteral(".qtidx");
    writeFile(dir.filePath(name), bytes);
    // The digest covers only the index's head bytes, not the whole file written above.
    return {{QStringLiteral("index"), name},
            {QStringLiteral("index-md5"),
             QString::fromLatin1(
                     QCryptographicHash::hash(index.headBytes(), QCryptographicHash::Md5)
                             .toHex())}};
}

QVariantMap ContentTree::addFile(const QString &dirPath, const QString &name,
                                 const QByteArray &content, qint64 version,
                                 const QVariantMap &extra)
{
    QVariantMap entry{
            {QStringLiteral("name"), name},
            {QStringLiteral("size"), content.size()},
            {QStringLiteral("hash"),
             QString::fromLatin1(
                     QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex())},
            {QStringLiteral("version"), version},
    };
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        entry.insert(it.key(), it.value());

    QString served = dirPath.isEmpty() ? name : dirPath + QLatin1Char('/') + name;
    // The platform prefixes only the path on disk: "linux" with "data" and "a.bin" is served at
    // "linux/data/a.bin" but listed under "data". addBlockIndex adds no such prefix, so its
    // servedPath must already carry it.
    if (extra.contains(QStringLiteral("platform")))
        served = extra.value(QStringLiteral("platform")).toString() + QLatin1Char('/') + served;
    const QByteArray packed = ContentTree::packed(content);
    // Names a real tree could not hold on disk are served from nowhere; the manifest still
    // lists them, which is what the tests of such names need.
    if (isSafeManifestName(name)
        && !dirPath.split(QLatin1Char('/')).contains(QLatin1String(".."))) {
        writeFile(dir.filePath(served), content);
        writeFile(dir.filePath(served + QStringLiteral(".qtzip")), packed);
    }

    const QStringList segments
            = dirPath.isEmpty() ? QStringList() : dirPath.split(QLatin1Char('/'));
    tree = insertFile(tree, segments, QJsonObject::fromVariantMap(entry));
    return entry;
}

void ContentTree::damageCompressed(const QString &servedPath, const QByteArray &bytes)
{
    // servedPath is the plain file's path; the suffix is added here.
    writeFile(dir.filePath(servedPath + QStringLiteral(".qtzip")), bytes);
}

void ContentTree::replacePlain(const QString &servedPath, const QByteArray &bytes)
{
    writeFile(dir.filePath(servedPath), bytes);
}

void ContentTree::writeManifest(const QString &gameServer)
{
    QJsonObject manifest{{QStringLiteral("game-server"), gameServer}, {QStringLiteral("."), tree}};
    writeFile(dir.filePath(QStringLiteral("manifest.json")), QJsonDocument(manifest).toJson());
}
