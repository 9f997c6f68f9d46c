#include "publisher.h"

#include "blockindex.h"
#include "contentnames.h"
#include "digest.h"
#include "gzipcopy.h"
#include "manifest.h"
#include "manifestsignature.h"
#include "packer.h"
#include "progressline.h"
#include "publishstate.h"
#include "publishsteps.h"
#include "treeswap.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const QLatin1String manifestName(ContentNames::manifestFile);
const QLatin1String signatureName(ContentNames::signatureFile);
const QLatin1String packedSuffix(ContentNames::packedSuffix);
const QLatin1String indexSuffix(ContentNames::indexSuffix);
// New objects are packed under a temporary name: their key is the digest packing finds.
const QString packingFolder = QStringLiteral(".packing");

// The text goes in as an argument and not as the format, so a percent sign in a file name is
// printed as it is.
void complain(const QString &text)
{
    qWarning("launcher-publish: %s", qUtf8Printable(text));
}

// One decimal, in units of 1048576 bytes: 1572864 bytes gives "1.5 MiB".
QString mebibytes(qint64 bytes)
{
    return QStringLiteral("%1 MiB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
}

// Where the launcher fetches a file, relative to the content base: platform files live in a
// folder named after their platform.
QString servedPath(const QString &relativePath, const QString &platform)
{
    // With the platform "linux", "data/a.bin" becomes "linux/data/a.bin"; with an empty platform
    // the path stays "data/a.bin".
    return platform.isEmpty() ? relativePath : platform + QLatin1Char('/') + relativePath;
}

// What the paths of a manifest directory's files start with: "" at the top, "data/" below.
QString pathPrefix(const ManifestDirectory &directory)
{
    // Directories below the top are written with a leading "./", which mid(2) cuts off unchecked:
    // "./data" gives "data/". The result can be put straight before a file name.
    return directory.path == QLatin1String(".") ? QString()
                                                : directory.path.mid(2) + QLatin1Char('/');
}

// The canonical form of path, also when its last segments do not exist yet.
QString resolvePath(const QString &path)
{
    // canonicalFilePath gives an empty string for a path that does not exist, so the loop walks up
    // to the nearest parent that does and remembers the names it passed. If /srv/link points to
    // /data, then /srv/link/new/tree leaves "new" and "tree" in missing and comes out as
    // /data/new/tree.
    QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing;
    while (!QFileInfo::exists(existing) && existing != QLatin1String("/")) {
        missing.prepend(QFileInfo(existing).fileName());
        existing = QFileInfo(existing).path();
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    for (const QString &segment : qAsConst(missing))
        resolved = QDir::cleanPath(resolved + QLatin1Char('/') + segment);
    return resolved;
}

// Two game files, or a game file and the manifest, that would land on the same served path.
QStringList findCollisions(const GameTree &tree)
{
    const QHash<QString, QString> reserved{
            {manifestName, QStringLiteral("the manifest")},
            {manifestName + QLatin1String(GzipCopy::suffix),
             QStringLiteral("the manifest's gzip copy")},
            {PublishState::fileName(), QStringLiteral("the publisher's state file")},
            {PublishState::stampsFileName(), QStringLiteral("the publisher's stamps file")},
            {signatureName, QStringLiteral("the manifest's signature")},
    };
    // Most trees need no look at each claim: without platform folders a file's copies are
    // stored at its own path plus a suffix, game names never end in .qtzip, the folder walk
    // gives each path once, and the reserved names are at the top and end in neither suffix.
    // So two claims meet, or a claim meets a folder, only where a name ends in the index's
    // suffix or a top-level name is reserved.
    const auto mayMeet = [&reserved](const QString &path) {
        return path.endsWith(indexSuffix) || reserved.contains(path);
    };
    bool plain = std::none_of(tree.directories.cbegin(), tree.directories.cend(), mayMeet);
    for (int i = 0; plain && i < tree.files.size(); ++i) {
        const SourceFile &file = tree.files.at(i);
        plain = file.platform.isEmpty() && !mayMeet(file.relativePath);
    }
    if (plain)
        return {};
    // By served path, the game file stored there; named in a message only when two meet, so a
    // tree of many files formats nothing.
    QHash<QString, QString> owners;
    owners.reserve(tree.files.size() * 3);
    const auto ownerOf = [&](const QString &path) {
        const auto special = reserved.constFind(path);
        return special != reserved.constEnd() ? special.value()
                                              : QStringLiteral("\"%1\"").arg(owners.value(path));
    };
    QStringList problems;
    const auto claim = [&](const QString &path, const QString &owner) {
        if (reserved.contains(path) || owners.contains(path)) {
            problems.append(QStringLiteral("\"%1\" and %2 would both be stored at \"%3\"")
                                    .arg(owner, ownerOf(path), path));
            return;
        }
        owners.insert(path, owner);
    };
    // A file's folders are the tree's own, but for the platform folder it is served from.
    QSet<QString> folders(tree.directories.cbegin(), tree.directories.cend());
    const auto addFoldersOf = [&folders](const QString &path) {
        for (int slash = path.indexOf(QLatin1Char('/')); slash > 0;
             slash = path.indexOf(QLatin1Char('/'), slash + 1))
            folders.insert(path.left(slash));
    };
    for (auto it = reserved.cbegin(); it != reserved.cend(); ++it)
        addFoldersOf(it.key());
    for (const SourceFile &file : tree.files) {
        const QString served = servedPath(file.relativePath, file.platform);
        claim(served, file.relativePath);
        claim(served + packedSuffix, file.relativePath);
        claim(served + indexSuffix, file.relativePath);
        if (!file.platform.isEmpty())
            addFoldersOf(served);
    }

    for (const QHash<QString, QString> *paths :
         {&reserved, static_cast<const QHash<QString, QString> *>(&owners)}) {
        for (auto it = paths->cbegin(); it != paths->cend(); ++it) {
            if (folders.contains(it.key()))
                problems.append(
                        QStringLiteral("\"%1\" is needed both as a folder and as the file of %2")
                                .arg(it.key(), ownerOf(it.key())));
        }
    }
    problems.sort();
    return problems;
}

// Signs the manifest together with a comment of tab-separated key:value fields: seq, channel,
// expires when a number of days is set, timestamp and file. options.signingKey must be set, as it
// is used without a check.
QByteArray signManifest(const PublishOptions &options, const QByteArray &manifest, quint64 sequence)
{
    // Taken once, so that the expiry is counted from the very moment given in the timestamp.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QByteArray comment = "seq:" + QByteArray::number(sequence)
            + "\tchannel:" + ContentNames::channelName(options.channel);
    if (options.expiresDays > 0)
        comment += "\texpires:"
                + now.addDays(options.expiresDays)
                          .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))
                          .toLatin1();
    comment += "\ttimestamp:" + QByteArray::number(now.toSecsSinceEpoch())
            + "\tfile:" + QByteArray(manifestName.data(), manifestName.size());
    return options.signingKey->signFile(manifest, comment,
                                        "signature from launcher-publish secret key");
}

// A hard link takes no time and no space, but shares its bytes with the old tree: a file made this
// way must be removed and written anew, never changed in place. The copy is the fallback, for
// instance across file systems. Neither replaces an existing target, so the call fails when one is
// there.
bool linkOrCopy(const QString &from, const QString &to)
{
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    return QFile::copy(from, to);
}

// Removes whatever is at path: a file, a link or a whole folder. True when nothing is left.
bool clearEntry(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::lstat(name.constData(), &info) != 0)
        return errno == ENOENT;
    if (S_ISDIR(info.st_mode))
        return QDir(path).removeRecursively();
    return ::unlink(name.constData()) == 0;
}

// Creates the folder at path, removing a file of the kept staging tree that stands where it or
// one of its parents goes.
bool makeFolder(const QString &path)
{
    if (QDir().mkpath(path))
        return true;
    const QStringList segments = QDir::cleanPath(path).split(QLatin1Char('/'));
    QString partial;
    for (const QString &segment : segments) {
        partial += segment;
        struct stat info;
        if (::lstat(QFile::encodeName(partial).constData(), &info) == 0 && !S_ISDIR(info.st_mode))
            ::unlink(QFile::encodeName(partial).constData());
        partial += QLatin1Char('/');
    }
    return QDir().mkpath(path);
}

// Makes the staging entry at to the file at from. The kept staging tree shares its copies with
// the served tree, so an entry that already is that file is left alone, and any other is
// removed first: a write through it would change a served copy.
bool placeLink(const QString &from, const QString &to)
{
    struct stat source;
    struct stat target;
    if (::stat(QFile::encodeName(from).constData(), &source) != 0)
        return false;
    if (::lstat(QFile::encodeName(to).constData(), &target) == 0) {
        if (target.st_dev == source.st_dev && target.st_ino == source.st_ino)
            return true;
        if (!clearEntry(to))
            return false;
    } else if (!makeFolder(QFileInfo(to).path())) {
        return false;
    }
    return linkOrCopy(from, to);
}

// The launcher's own file: in the objects layout it is also served at its path, where a
// launcher of an earlier release looks for its successor.
bool isLauncherFile(const SourceFile &file)
{
    return file.relativePath == QLatin1String(ContentNames::launcherExecutable);
}

bool writeFile(const QString &path, const QByteArray &content, QString *error)
{
    // Never written through: the entry may be a link to a served file.
    clearEntry(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(content) != content.size() || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// A manifest and its gzip copy beside it, which servers hand to clients that ask for gzip.
bool writeManifestFile(const QString &path, const QByteArray &manifest, const QByteArray &gzip,
                       QString *error)
{
    if (gzip.isEmpty()) {
        *error = QStringLiteral("cannot compress %1").arg(path);
        return false;
    }
    return writeFile(path, manifest, error)
            && writeFile(path + QLatin1String(GzipCopy::suffix), gzip, error);
}

// Resolves the two folders and refuses a placement in which publishing would read its own
// output or replace something that is not a published tree.
bool checkPlacement(const PublishOptions &options, QString *game, QString *out)
{
    const QFileInfo gameInfo(options.gameDir);
    if (!gameInfo.isDir()) {
        complain(QStringLiteral("the game folder %1 does not exist or is not a folder")
                         .arg(options.gameDir));
        return false;
    }
    *game = gameInfo.canonicalFilePath();
    const QFileInfo outInfo(options.outDir);
    // exists() follows the link, so a link that does not exist is one whose target is missing.
    // resolvePath would take its name for a folder still to be made.
    if (outInfo.isSymLink() && !outInfo.exists()) {
        complain(QStringLiteral("the output folder %1 is a dangling symbolic link")
                         .arg(options.outDir));
        return false;
    }
    *out = resolvePath(options.outDir);
    // Both paths are canonical by now, so a symbolic link cannot hide that one folder lies in the
    // other. This first test also catches the two being the same folder.
    if (isInsideOrSame(*out, *game)) {
        complain(QStringLiteral("the output folder %1 is inside the game folder %2; it would "
                                "publish itself")
                         .arg(*out, *game));
        return false;
    }
    if (isInsideOrSame(*game, *out)) {
        complain(QStringLiteral("the game folder %1 is inside the output folder %2, which is "
                                "replaced as a whole")
                         .arg(*game, *out));
        return false;
    }
    // A missing output folder passes, and so does an empty one. Hidden and system entries count as
    // content, so a folder holding only a dot file is not empty.
    if (QFileInfo::exists(*out)) {
        // The whole folder is replaced: never take over one that holds something else.
        const QDir existing(*out);
        if (!QFileInfo(*out).isDir()) {
            complain(QStringLiteral("the output %1 exists and is not a folder").arg(*out));
            return false;
        }
        // A manifest alone proves nothing: a web site may hold one. Only the state file
        // marks a tree this publisher wrote.
        if (!existing.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
            && !QFileInfo(existing.filePath(PublishState::fileName())).isFile()) {
            complain(QStringLiteral("the output folder %1 is not empty and holds no %2, so "
                                    "launcher-publish did not write it; refusing to replace it")
                             .arg(*out, PublishState::fileName()));
            return false;
        }
    }
    return true;
}

// Has three outcomes: a digest when an index is in place, both fields empty when the file is to go
// without one, and an error when the index could not be read or written.
struct PlacedIndex
{
    QByteArray md5; // empty: the file has no index
    QString error;
};

// The block index beside the copies at plainPath: the one linked from the old tree with
// them, else made from them. A file of one block, or whose index would cost more than it
// saves, gets none.
PlacedIndex placeIndex(const QString &plainPath)
{
    const QString indexPath = plainPath + indexSuffix;
    QFile existing(indexPath);
    if (existing.open(QIODevice::ReadOnly)) {
        // The manifest names the head's digest: a launcher fetches the head alone.
        const QByteArray bytes = existing.readAll();
        Problem unreadable;
        const qint64 head
                = BlockIndex::headLengthOf(bytes, QFileInfo(plainPath).size(), &unreadable);
        if (head > 0 && head < bytes.size())
            return {Md5::hashHex(bytes.left(int(head))), {}};
        // One of an earlier format is made again, beside the old tree's link to it.
        existing.close();
        if (!QFile::remove(indexPath))
            return {{}, QStringLiteral("cannot replace %1").arg(indexPath)};
    }
    QFile plain(plainPath);
    QFile packed(plainPath + packedSuffix);
    if (!plain.open(QIODevice::ReadOnly) || !packed.open(QIODevice::ReadOnly))
        return {{}, QStringLiteral("cannot read %1 to index it").arg(plainPath)};
    BlockIndex index;
    // The copy's own blocks: a kept object may have been packed with other settings.
    const qint64 chunk = BlockIndex::chunkSizeOf(&packed);
    if (chunk <= 0 || BlockIndex::build(&plain, &packed, chunk, &index)
        || index.blockLengths.size() < 2)
        return {};
    const QByteArray bytes = index.toBytes();
    if (qint64(bytes.size()) * 100 > index.packedSize() * BlockIndex::maxPercentOfPacked)
        return {};
    QString writeError;
    if (!writeFile(indexPath, bytes, &writeError))
        return {{}, writeError};
    return {Md5::hashHex(index.headBytes()), {}};
}

// The seqs of the releases kept in the tree at out, highest first.
QList<quint64> keptReleases(const QString &out)
{
    // A tree without a releases folder gives an empty list, so callers need no check of their own
    // before a first publish.
    QList<quint64> sequences;
    const QDir folder(out + QLatin1Char('/') + QLatin1String(ContentNames::releasesFolder));
    for (const QString &name : folder.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        const QString stem = name.chopped(5);
        bool ok = false;
        const quint64 sequence = stem.toULongLong(&ok);
        // Other files may match the pattern, so the number is turned back into a name and must
        // give the same one. This drops other spellings of a number, and no seq is listed twice.
        if (ok && !stem.isEmpty() && stem.at(0).isDigit()
            && name == QFileInfo(ContentNames::releaseManifest(sequence)).fileName())
            sequences.append(sequence);
    }
    // writeReleases takes releases from the front until it has enough, so this order decides that
    // the oldest ones are dropped.
    std::sort(sequences.begin(), sequences.end(), std::greater<quint64>());
    return sequences;
}

// Writes the new release under its seq and links the newest earlier ones from the old tree,
// keep in all.
bool writeReleases(const QString &out, const QDir &staging, const QByteArray &manifest,
                   const QByteArray &gzip, const QByteArray &signature,
                   std::optional<quint64> sequence, int keep, QString *error)
{
    if (!staging.mkpath(QLatin1String(ContentNames::releasesFolder))) {
        *error = QStringLiteral("cannot create %1")
                         .arg(staging.filePath(QLatin1String(ContentNames::releasesFolder)));
        return false;
    }
    const QLatin1String suffix(ContentNames::signatureSuffix);
    int kept = 0;
    if (sequence) {
        const QString name = staging.filePath(ContentNames::releaseManifest(*sequence));
        if (!writeManifestFile(name, manifest, gzip, error)
            || !writeFile(name + suffix, signature, error))
            return false;
        ++kept;
    }
    for (const quint64 earlier : keptReleases(out)) {
        if (kept >= keep)
            break;
        if (sequence && earlier == *sequence)
            continue;
        const QString name = ContentNames::releaseManifest(earlier);
        const QString from = out + QLatin1Char('/') + name;
        if (!QFileInfo(from + suffix).isFile())
            continue;
        if (!linkOrCopy(from, staging.filePath(name))
            || !linkOrCopy(from + suffix, staging.filePath(name) + suffix)) {
            *error = QStringLiteral("cannot keep the release %1").arg(from);
            return false;
        }
        // Releases kept by an earlier version of the publisher have no gzip copy.
        const QString gzip = name + QLatin1String(GzipCopy::suffix);
        if (QFileInfo(out + QLatin1Char('/') + gzip).isFile()
            && !linkOrCopy(out + QLatin1Char('/') + gzip, staging.filePath(gzip))) {
            *error = QStringLiteral("cannot keep the release %1").arg(from);
            return false;
        }
        ++kept;
    }
    return true;
}

// The manifest at folder and its kept releases, as files.
QStringList manifestsIn(const QString &folder)
{
    QStringList files;
    const QString current = folder + QLatin1Char('/') + manifestName;
    if (QFileInfo(current).isFile())
        files.append(current);
    for (const quint64 sequence : keptReleases(folder))
        files.append(folder + QLatin1Char('/') + ContentNames::releaseManifest(sequence));
    return files;
}

// Calls visit with every file entry of manifest and where it is stored.
void forEachStoredEntry(const Manifest &manifest,
                        const std::function<void(const ManifestFile &, const QString &)> &visit)
{
    for (const ManifestDirectory &directory : qAsConst(manifest.directories)) {
        const QString prefix = pathPrefix(directory);
        for (const ManifestFile &entry : directory.files) {
            if (entry.hasObject()) {
                const QString object = entry.object();
                if (isSafeObjectPath(object))
                    visit(entry, object);
            } else if (isPublishableName(entry.name)
                       && (entry.platform().isEmpty() || isPublishableName(entry.platform()))) {
                visit(entry, servedPath(prefix + entry.name, entry.platform()));
            }
        }
    }
}

// The same for every manifest file that can be read.
void forEachStoredFile(const QStringList &manifestFiles,
                       const std::function<void(const ManifestFile &, const QString &)> &visit)
{
    for (const QString &path : manifestFiles) {
        QFile file(path);
        Manifest manifest;
        if (file.open(QIODevice::ReadOnly) && Manifest::parse(&file, &manifest))
            forEachStoredEntry(manifest, visit);
    }
}

bool linkInto(const QDir &staging, const QString &from, const QString &path)
{
    return placeLink(from, staging.filePath(path));
}

// Links into the staging tree every stored object that the tree's current manifest or a kept
// release names, so that a reader still holding one of them finds its files after the swap.
// Copies stored at their paths cannot be kept: the new release replaces them.
void keepObjects(const QString &out, const QDir &staging)
{
    QStringList manifests;
    const QString current = out + QLatin1Char('/') + manifestName;
    if (QFileInfo(current).isFile())
        manifests.append(current);
    for (const quint64 sequence : keptReleases(staging.path()))
        manifests.append(staging.filePath(ContentNames::releaseManifest(sequence)));
    // A manifest of the paths layout names no object: a search for the key is much cheaper
    // than parsing all of it.
    manifests.erase(std::remove_if(manifests.begin(), manifests.end(),
                                   [](const QString &path) {
                                       QFile file(path);
                                       return file.open(QIODevice::ReadOnly)
                                               && !file.readAll().contains("\"object\"");
                                   }),
                    manifests.end());
    forEachStoredFile(manifests, [&](const ManifestFile &entry, const QString &stored) {
        if (!entry.hasObject())
            return;
        for (const QString &path :
             {stored, QString(stored + packedSuffix), QString(stored + indexSuffix)}) {
            const QString from = out + QLatin1Char('/') + path;
            if (QFileInfo::exists(staging.filePath(path)) || !QFileInfo(from).isFile())
                continue;
            if (!linkInto(staging, from, path))
                complain(QStringLiteral("cannot keep %1 for the readers of an earlier release")
                                 .arg(from));
        }
    });
}

// Renames from to to, replacing a file of the kept staging tree there.
bool renameOver(const QString &from, const QString &to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Runs work(i) for every i below count, on threads threads.
void onThreads(int threads, size_t count, const std::function<void(size_t)> &work)
{
    // The shared counter hands out each index once, so a thread that draws short work simply takes
    // more. The calling thread works too: 4 threads means 3 helpers, and 1 or less means that
    // everything runs in the caller. All helpers are joined before the return, so work may refer
    // to the caller's locals. Calls for different indexes run at the same time and must not write
    // the same data.
    std::atomic<size_t> next{0};
    const auto run = [&] {
        for (size_t index = next++; index < count; index = next++)
            work(index);
    };
    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i)
        helpers.emplace_back(run);
    run();
    for (std::thread &helper : helpers)
        helper.join();
}

// The seq to sign with, after last; nothing (and why, logged) when there is none.
std::optional<quint64> nextSequence(const PublishOptions &options, quint64 last)
{
    // The same seq may be used again, only a lower one is refused. After seq 7, no --seq gives 8,
    // --seq 7 gives 7 and --seq 6 gives nothing.
    if (options.sequence && *options.sequence < last) {
        complain(QStringLiteral("--seq %1 is below seq %2 published before; launchers that saw "
                                "it would refuse this update")
                         .arg(*options.sequence)
                         .arg(last));
        return std::nullopt;
    }
    // Adding one to the largest value would wrap round to 0, below every seq published so far.
    if (!options.sequence && last == std::numeric_limits<quint64>::max()) {
        complain(QStringLiteral("seq %1 published before is the largest there is").arg(last));
        return std::nullopt;
    }
    return options.sequence ? *options.sequence : last + 1;
}

} // namespace

// In the objects layout this needs file.hash, so it may be called only once the file has been
// hashed or has taken over its old digest. Files with the same content get the same path there,
// which is why the later steps track who owns an object.
QString storedPath(const PublishOptions &options, const ReleaseFile &file)
{
    return options.layout == PublishLayout::Objects
            ? ContentNames::objectPath(QString::fromLatin1(file.hash))
            : servedPath(file.source.relativePath, file.source.platform);
}

QHash<QString, PublishedFile> readPublishedTree(const QString &out, PublishState *state)
{
    QHash<QString, PublishedFile> published;
    // The manifest is parsed on a thread of its own while the state is read.
    Manifest manifest;
    bool parsed = false;
    std::thread parsing([&out, &manifest, &parsed] {
        QFile manifestFile(out + QLatin1Char('/') + manifestName);
        parsed = manifestFile.open(QIODevice::ReadOnly)
                && Manifest::parse(&manifestFile, &manifest);
    });
    *state = PublishState::read(out);
    parsing.join();
    if (!state->isCurrent() || !parsed)
        return published;
    published.reserve(state->packed.size());
    // Each entry of the manifest and of the state is let go once it is in the result, so the
    // three are never all held at once.
    for (ManifestDirectory &directory : manifest.directories) {
        const QString prefix = pathPrefix(directory);
        for (const ManifestFile &file : qAsConst(directory.files)) {
            if (!isPublishableName(file.name)
                || (!file.platform().isEmpty() && !isPublishableName(file.platform()))
                || (file.hasObject() && !isSafeObjectPath(file.object())))
                continue;
            const QString path = prefix + file.name;
            PublishState::PackedCopy copy = state->packed.take(path);
            const auto twice = copy.md5.isEmpty() ? published.constFind(path) : published.cend();
            if (twice != published.cend())
                // Named twice: the later entry stands, with the same copy.
                copy = {twice->packedHash, twice->packedSize, twice->plainStamp, twice->packedStamp,
                        twice->sourceStamp};
            if (copy.md5.isEmpty())
                continue;
            PublishedFile entry;
            entry.stored = file.hasObject() ? file.object()
                                            : servedPath(prefix + file.name, file.platform());
            entry.size = file.size;
            entry.version = file.version;
            entry.hash = file.hash().toLatin1();
            entry.platform = file.platform();
            entry.packedHash = copy.md5;
            entry.packedSize = copy.size;
            entry.plainStamp = copy.plainStamp;
            entry.packedStamp = copy.packedStamp;
            entry.sourceStamp = copy.sourceStamp;
            if (isSafeObjectPath(file.index())) {
                entry.index = file.index();
                entry.indexMd5 = file.indexMd5().toLatin1();
            }
            published.insert(path, entry);
        }
        directory.files = {};
    }
    return published;
}

bool readGameTree(const PublishOptions &options, Release *release)
{
    if (!checkPlacement(options, &release->game, &release->out))
        return false;
    GameTree tree;
    QStringList problems;
    {
        ProgressLine walking("walking", -1);
        scanGameFolder(release->game, options.platforms, &tree, &problems, &walking, options.jobs);
    }
    if (problems.isEmpty())
        problems = findCollisions(tree);
    if (!problems.isEmpty()) {
        complain(QStringLiteral("cannot publish %1:").arg(release->game));
        for (const QString &problem : qAsConst(problems))
            complain(QStringLiteral("  ") + problem);
        return false;
    }
    release->directories = tree.directories;
    release->files.clear();
    release->files.reserve(tree.files.size());
    for (const SourceFile &source : qAsConst(tree.files)) {
        ReleaseFile file;
        file.source = source;
        release->files.append(file);
    }
    return true;
}

void planReuse(const PublishOptions &options, Release *release)
{
    PublishState state;
    QHash<QString, PublishedFile> published;
    {
        ProgressLine reading("reading the published tree", -1, "");
        published = readPublishedTree(release->out, &state);
    }
    planReuse(options, release, state, std::move(published));
}

void planReuse(const PublishOptions &options, Release *release, const PublishState &state,
               QHash<QString, PublishedFile> published)
{
    ProgressLine planning("planning reuse", release->files.size());
    if (!state.packedWith(options.chunkSize, options.level))
        published.clear();
    for (ReleaseFile &file : release->files) {
        file.previous.reset();
        planning.add();
        const auto old = published.find(file.source.relativePath);
        if (old == published.end())
            continue;
        if (old->size != file.source.size || old->version != file.source.version)
            continue;
        // Stamped copies are looked at once, when their stamps are compared.
        const auto unstampedCopiesFit = [&] {
            const QString oldPath = release->out + QLatin1Char('/') + old->stored;
            return QFileInfo(oldPath).size() == file.source.size
                    && QFileInfo(oldPath + packedSuffix).size() == old->packedSize;
        };
        if ((old->plainStamp.isValid() && old->packedStamp.isValid()) || unstampedCopiesFit())
            file.previous = std::move(*old);
    }
    // A quarter of a million entries take a fraction of a second to free: that is done on a
    // thread of its own while the next steps run.
    release->freeing = std::async(std::launch::async,
                                  [doomed = std::move(published)]() mutable { doomed = {}; });
}

namespace {

// Reads each of files once through the reader's packer: into its copies at packedTo, or only
// hashed when hashOnly.
bool readSources(const Reader &reader, const QVector<ReleaseFile *> &files, bool hashOnly)
{
    // Ties each job to the file that its results go back to, since a PackJob knows only paths.
    struct Reading
    {
        ReleaseFile *file;
        PackJob job;
    };
    std::vector<Reading> readings;
    // The reserve is required: jobs holds pointers into this vector, and growing it would move the
    // elements and leave those pointers dangling.
    readings.reserve(size_t(files.size()));
    QVector<PackJob *> jobs;
    for (ReleaseFile *file : files) {
        readings.push_back({file, {}});
        PackJob &job = readings.back().job;
        job.source = file->source.absolutePath;
        job.expectedSize = file->source.size;
        // With both copy paths left empty, the job reads and hashes the source but writes nothing.
        if (!hashOnly) {
            job.plainCopy = file->packedTo;
            job.packedCopy = file->packedTo + packedSuffix;
        }
        jobs.append(&job);
    }
    const bool ok = reader.packer->run(jobs);
    // Results are copied for every file, also when the run failed, so hash and the packed fields
    // mean something only when this returns true. A hash-only run sets the packed fields as well;
    // reuseProvenCopies replaces them with the old copy's values.
    for (const Reading &reading : readings) {
        if (!reading.job.error.isEmpty())
            complain(reading.job.error);
        reading.file->hash = reading.job.hash;
        reading.file->packedHash = reading.job.packedHash;
        reading.file->packedSize = reading.job.packedSize;
    }
    return ok;
}

} // namespace

bool reuseProvenCopies(const PublishOptions &options, const QDir &staging, const Reader &reader,
                       Release *release, QVector<ReleaseFile *> *toPack)
{
    // Nothing is flushed to disk, so after a power cut an old copy may hold other bytes than
    // its state says. A rewrite moves a file's time and a replacement its file id, so a game
    // file or copy whose stamp is as the last run recorded it is trusted; any other (every one
    // with --rehash) is hashed before a copy is reused. A copy that cannot be read is made
    // anew, so this run's outcome does not depend on it.
    QVector<ReleaseFile *> candidates;
    QVector<ReleaseFile *> toHash;
    {
        ProgressLine checking("checking unchanged files", release->files.size());
        // The stamps are the time of a re-run: they are taken on the jobs' threads.
        QVector<ReleaseFile> &files = release->files;
        std::vector<char> hashed(size_t(files.size()), 0);
        onThreads(options.jobs, hashed.size(), [&](size_t index) {
            ReleaseFile &file = files[int(index)];
            checking.add();
            file.reused = false;
            file.trusted = false;
            // Taken before the file is read: a later change must not pass for this one.
            file.sourceStamp = FileStamp::of(file.source.absolutePath);
            if (!file.previous)
                return;
            const PublishedFile &old = *file.previous;
            const QString from = release->out + QLatin1Char('/') + old.stored;
            file.trusted = !options.rehash && old.plainStamp.isValid() && old.packedStamp.isValid()
                    && FileStamp::of(from) == old.plainStamp
                    && FileStamp::of(from + packedSuffix) == old.packedStamp;
            if (file.trusted && old.sourceStamp.isValid() && file.sourceStamp == old.sourceStamp)
                file.hash = old.hash;
            else
                hashed[index] = 1;
        });
        for (int index = 0; index < files.size(); ++index) {
            ReleaseFile &file = files[index];
            if (!file.previous) {
                toPack->append(&file);
                continue;
            }
            candidates.append(&file);
            if (hashed[size_t(index)])
                toHash.append(&file);
        }
    }
    {
        ProgressLine hashing("hashing changed files", toHash.size());
        reader.packer->setProgress(&hashing);
        const bool read = readSources(reader, toHash, true);
        reader.packer->setProgress(nullptr);
        if (!read)
            return false;
    }

    struct Proof
    {
        ReleaseFile *file;
        PackJob plain;
        PackJob packed;
    };
    std::vector<Proof> proofs;
    proofs.reserve(size_t(candidates.size()));
    QVector<PackJob *> jobs;
    for (ReleaseFile *file : qAsConst(candidates)) {
        proofs.push_back({file, {}, {}});
        Proof &proof = proofs.back();
        const PublishedFile &old = *file->previous;
        const QString from = release->out + QLatin1Char('/') + old.stored;
        if (file->trusted)
            continue;
        proof.plain.source = from;
        proof.plain.expectedSize = file->source.size;
        proof.packed.source = from + packedSuffix;
        proof.packed.expectedSize = old.packedSize;
        jobs << &proof.plain << &proof.packed;
    }
    {
        ProgressLine proving("hashing kept copies", jobs.size());
        Packer prover(options.jobs, options.chunkSize, options.level);
        prover.setProgress(&proving);
        prover.run(jobs);
    }

    const bool byContent = options.layout == PublishLayout::Objects;
    const auto provenBy = [](const Proof &proof) {
        const ReleaseFile *file = proof.file;
        const PublishedFile &old = *file->previous;
        return file->hash == old.hash
                && (file->trusted
                    || (proof.plain.error.isEmpty() && proof.plain.hash == old.hash
                        && proof.packed.error.isEmpty() && proof.packed.hash == old.packedHash));
    };
    const auto linkCopies = [&](const ReleaseFile &file) {
        const PublishedFile &old = *file.previous;
        const QString from = release->out + QLatin1Char('/') + old.stored;
        const QString to = staging.filePath(storedPath(options, file));
        // A trusted copy that the kept staging tree links already shows the stamp the served
        // one was just found with: the same file, left as it is.
        const auto place = [&file](const QString &source, const QString &target,
                                   const FileStamp &stamp) {
            return (file.trusted && FileStamp::of(target) == stamp) || placeLink(source, target);
        };
        if (!place(from, to, old.plainStamp)
            || !place(from + packedSuffix, to + packedSuffix, old.packedStamp))
            return false;
        // Its index was made from these two copies. A trusted copy's index is the one its
        // manifest named; placeIndexes makes a missing one again, and must not find one of
        // other content that the kept staging tree holds.
        if (!(file.trusted ? !old.index.isEmpty() : QFileInfo(from + indexSuffix).isFile())
            || !placeLink(from + indexSuffix, to + indexSuffix))
            clearEntry(to + indexSuffix);
        return true;
    };
    ProgressLine linking("linking kept copies", qint64(proofs.size()));
    // The links are most of a re-run's time; at their paths the copies share nothing, so they
    // are made on the jobs' threads. Objects are linked in order: the first file owns its key.
    std::vector<char> linked(proofs.size(), 0);
    if (!byContent) {
        onThreads(options.jobs, proofs.size(), [&](size_t index) {
            const Proof &proof = proofs.at(index);
            linked[index] = provenBy(proof) && linkCopies(*proof.file);
            linking.add();
        });
    }
    for (size_t index = 0; index < proofs.size(); ++index) {
        const Proof &proof = proofs.at(index);
        ReleaseFile *file = proof.file;
        const PublishedFile &old = *file->previous;
        const QString to = staging.filePath(storedPath(options, *file));
        file->packedHash = old.packedHash;
        file->packedSize = old.packedSize;
        const bool proven = provenBy(proof);
        const ReleaseFile *owner = byContent ? release->objectOwners.value(file->hash) : nullptr;
        if (byContent)
            linking.add();
        if (proven && owner) {
            file->packedHash = owner->packedHash;
            file->packedSize = owner->packedSize;
            file->reused = true;
        } else if (proven && (byContent ? linkCopies(*file) : bool(linked.at(index)))) {
            if (byContent)
                release->objectOwners.insert(file->hash, file);
            file->reused = true;
        } else {
            file->trusted = false;
            if (!release->objectOwners.contains(file->hash)) {
                QFile::remove(to);
                QFile::remove(to + packedSuffix);
            }
            // New content behind the old size and time: read a second time, to pack it.
            toPack->append(file);
        }
    }
    return true;
}

bool packFiles(const PublishOptions &options, const QDir &staging, const Reader &reader,
               const QVector<ReleaseFile *> &toPack)
{
    int packing = 0;
    for (ReleaseFile *file : toPack) {
        file->packedTo = options.layout == PublishLayout::Objects
                ? staging.filePath(packingFolder + QLatin1Char('/') + QString::number(packing++))
                : staging.filePath(servedPath(file->source.relativePath, file->source.platform));
    }
    // The kept staging tree may hold links to served copies here, and an index of the content
    // before. Each removal waits for the disk: they are made on the jobs' threads.
    std::vector<char> cleared(size_t(toPack.size()) * 3, 0);
    const QString suffixes[] = {QString(), QString(packedSuffix), QString(indexSuffix)};
    onThreads(options.jobs, cleared.size(), [&](size_t index) {
        cleared[index] = clearEntry(toPack.at(int(index / 3))->packedTo + suffixes[index % 3]);
    });
    const auto failed = std::find(cleared.cbegin(), cleared.cend(), 0);
    if (failed != cleared.cend()) {
        const size_t index = size_t(failed - cleared.cbegin());
        complain(QStringLiteral("cannot replace %1")
                         .arg(toPack.at(int(index / 3))->packedTo + suffixes[index % 3]));
        return false;
    }
    ProgressLine progress("packing", toPack.size());
    qint64 bytes = 0;
    for (const ReleaseFile *file : toPack)
        bytes += file->source.size;
    progress.setTotalBytes(bytes);
    reader.packer->setProgress(&progress);
    const bool ok = readSources(reader, toPack, false);
    reader.packer->setProgress(nullptr);
    return ok;
}

bool placeObjects(const PublishOptions &options, const QDir &staging, Release *release,
                  const QVector<ReleaseFile *> &packed)
{
    if (options.layout != PublishLayout::Objects)
        return true;
    // A kept object's compressed copy may have been made with other settings: it is hashed
    // for the state.
    struct Kept
    {
        ReleaseFile *file;
        PackJob proof;
    };
    std::vector<Kept> kept;
    kept.reserve(size_t(packed.size()));
    for (ReleaseFile *file : packed) {
        const QString path = storedPath(options, *file);
        const QString to = staging.filePath(path);
        const QString from = release->out + QLatin1Char('/') + path;
        const ReleaseFile *owner = release->objectOwners.value(file->hash);
        if (owner) {
            file->packedHash = owner->packedHash;
            file->packedSize = owner->packedSize;
        } else if (QFileInfo(from).isFile() && QFileInfo(from + packedSuffix).isFile()
                   && placeLink(from, to) && placeLink(from + packedSuffix, to + packedSuffix)) {
            if (!QFileInfo(from + indexSuffix).isFile()
                || !placeLink(from + indexSuffix, to + indexSuffix))
                clearEntry(to + indexSuffix);
            release->objectOwners.insert(file->hash, file);
            kept.push_back({file, {}});
            kept.back().proof.source = to + packedSuffix;
            kept.back().proof.expectedSize = QFileInfo(to + packedSuffix).size();
        } else if (makeFolder(QFileInfo(to).path()) && renameOver(file->packedTo, to)
                   && renameOver(file->packedTo + packedSuffix, to + packedSuffix)
                   && clearEntry(to + indexSuffix)) {
            release->objectOwners.insert(file->hash, file);
        } else {
            complain(QStringLiteral("cannot store %1 as %2").arg(file->source.relativePath, to));
            return false;
        }
    }
    QDir(staging.filePath(packingFolder)).removeRecursively();
    QVector<PackJob *> jobs;
    for (Kept &object : kept)
        jobs.append(&object.proof);
    if (!Packer(options.jobs, options.chunkSize, options.level).run(jobs)) {
        for (const Kept &object : kept)
            complain(object.proof.error);
        return false;
    }
    for (const Kept &object : kept) {
        object.file->packedHash = object.proof.hash;
        object.file->packedSize = object.proof.expectedSize;
    }
    for (const ReleaseFile &file : qAsConst(release->files)) {
        if (!isLauncherFile(file.source))
            continue;
        const QString object = staging.filePath(storedPath(options, file));
        const QString served = servedPath(file.source.relativePath, file.source.platform);
        if (!linkInto(staging, object, served)
            || !linkOrCopy(object + packedSuffix, staging.filePath(served) + packedSuffix)) {
            complain(QStringLiteral("cannot place the launcher at %1").arg(served));
            return false;
        }
    }
    return true;
}

bool sourcesUnchanged(const Release &release, int threads)
{
    ProgressLine checking("checking the game files", release.files.size());
    std::vector<char> changed(size_t(release.files.size()), 0);
    onThreads(threads, changed.size(), [&](size_t index) {
        const ReleaseFile &file = release.files.at(int(index));
        const FileStamp now = FileStamp::of(file.source.absolutePath);
        changed[index] = now.size != file.source.size || now.modified != file.sourceStamp.modified;
        checking.add();
    });
    const auto first = std::find(changed.cbegin(), changed.cend(), 1);
    if (first == changed.cend())
        return true;
    complain(QStringLiteral("%1 changed while it was being published; run again")
                     .arg(release.files.at(int(first - changed.cbegin())).source.relativePath));
    return false;
}

// Decides for every file whether it has an index and records the digest of the index's head, which
// buildManifest puts into the manifest. The copies must already be at their stored paths.
bool placeIndexes(const PublishOptions &options, const QDir &staging, Release *release)
{
    QVector<ReleaseFile> &files = release->files;
    ProgressLine indexing("indexing", files.size());
    // A trusted copy without an index had too few blocks for one, and still has.
    const auto needsIndex = [](const ReleaseFile &file) {
        // previous is read without a check. That holds because reuseProvenCopies sets the flag
        // only on files that have a previous copy.
        return !file.trusted || !file.previous->index.isEmpty();
    };
    // Identical files share one object, and its index: the first of them places it.
    std::vector<int> placer(size_t(files.size()));
    // If files 0 and 2 share an object, placer becomes 0, 1, 0. Only file 0 then builds the index,
    // and file 2 reads its result from placed[0]. Without this, two threads could write the same
    // index file at once.
    QHash<QString, int> firstByObject;
    for (int i = 0; i < files.size(); ++i) {
        placer[size_t(i)] = i;
        if (options.layout != PublishLayout::Objects || !needsIndex(files.at(i)))
            continue;
        const auto first = firstByObject.constFind(storedPath(options, files.at(i)));
        if (first == firstByObject.constEnd())
            firstByObject.insert(storedPath(options, files.at(i)), i);
        else
            placer[size_t(i)] = first.value();
    }
    // Sized in advance so that each thread writes only its own element. The files are read with
    // at(), which, unlike the non-const operator[], never detaches the shared QVector.
    std::vector<PlacedIndex> placed(size_t(files.size()));
    onThreads(options.jobs, placed.size(), [&](size_t i) {
        const ReleaseFile &file = files.at(int(i));
        if (needsIndex(file) && placer[i] == int(i))
            placed[i] = placeIndex(staging.filePath(storedPath(options, file)));
        indexing.add();
    });
    bool ok = true;
    for (int i = 0; i < files.size(); ++i) {
        ReleaseFile &file = files[i];
        if (!needsIndex(file)) {
            // Without a digest, buildManifest leaves the index out of the file's entry.
            file.indexMd5.clear();
            continue;
        }
        const PlacedIndex &index = placed[size_t(placer[size_t(i)])];
        // Files that share an object also share its error, so only the one that placed the index
        // reports it. The loop goes on, and every failed index is listed before the publish stops.
        if (!index.error.isEmpty() && placer[size_t(i)] == i) {
            complain(index.error);
            ok = false;
        }
        file.indexMd5 = index.md5;
    }
    return ok;
}

std::shared_future<QByteArray> compressManifest(const QByteArray &manifest)
{
    return std::async(std::launch::async, [&manifest] { return GzipCopy::compress(manifest); })
            .share();
}

QByteArray buildManifest(const PublishOptions &options, const Release &release)
{
    Manifest manifest;
    manifest.gameServer = options.gameServer;
    manifest.directory(QString());
    for (const QString &directory : release.directories)
        manifest.directory(directory);
    for (const ReleaseFile &file : release.files) {
        const SourceFile &source = file.source;
        ManifestFile entry;
        entry.name = QFileInfo(source.relativePath).fileName();
        entry.size = source.size;
        entry.setHash(QString::fromLatin1(file.hash));
        entry.version = source.version;
        if (!source.platform.isEmpty())
            entry.setPlatform(source.platform);
        if (options.layout == PublishLayout::Objects)
            entry.setObject(storedPath(options, file));
        if (!file.indexMd5.isEmpty()) {
            entry.setIndex(storedPath(options, file) + indexSuffix);
            entry.setIndexMd5(QString::fromLatin1(file.indexMd5));
        }
        const int slash = source.relativePath.lastIndexOf(QLatin1Char('/'));
        manifest.directory(slash < 0 ? QString() : source.relativePath.left(slash))
                .files.append(entry);
    }
    return manifest.toJson();
}

void stampCopies(const PublishOptions &options, const QDir &staging, Release *release)
{
    ProgressLine stamping("stamping copies", release->files.size());
    for (ReleaseFile &file : release->files) {
        // A trusted copy at its path is the served file, whose stamp was just compared. Taken
        // wrongly, a stamp only makes the next run hash the copy.
        if (file.trusted && file.reused && options.layout == PublishLayout::Paths) {
            file.plainStamp = file.previous->plainStamp;
            file.packedStamp = file.previous->packedStamp;
            stamping.add();
            continue;
        }
        const QString plain = staging.filePath(storedPath(options, file));
        file.plainStamp = FileStamp::of(plain);
        file.packedStamp = FileStamp::of(plain + packedSuffix);
        stamping.add();
    }
}

namespace {

// Sweeps the folder at absolute (relative below the staging tree): removes every file keepFile
// refuses and every folder left empty that keepFolder refuses. True when the folder is empty
// afterwards.
bool sweepFolder(const QByteArray &absolute, const QString &relative,
                 const std::function<bool(const QString &)> &keepFile,
                 const std::function<bool(const QString &)> &keepFolder, ProgressLine *progress)
{
    DIR *folder = ::opendir(absolute.constData());
    if (!folder)
        return false;
    std::vector<std::pair<QByteArray, bool>> entries; // name, whether a folder
    while (const dirent *entry = ::readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        bool isFolder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info;
            isFolder = ::lstat(QByteArray(absolute + '/' + name).constData(), &info) == 0
                    && S_ISDIR(info.st_mode);
        }
        entries.emplace_back(name, isFolder);
    }
    ::closedir(folder);
    bool empty = true;
    for (const auto &[name, isFolder] : entries) {
        const QByteArray path = absolute + '/' + name;
        const QString below = relative.isEmpty()
                ? QFile::decodeName(name)
                : relative + QLatin1Char('/') + QFile::decodeName(name);
        if (isFolder) {
            if (!sweepFolder(path, below, keepFile, keepFolder, progress) || keepFolder(below)
                || ::rmdir(path.constData()) != 0)
                empty = false;
            continue;
        }
        progress->add();
        if (keepFile(below) || ::unlink(path.constData()) != 0)
            empty = false;
    }
    return empty;
}

} // namespace

void sweepStaging(const PublishOptions &options, const QDir &staging, const Release &release)
{
    ProgressLine sweeping("sweeping the staging tree", -1);
    struct Stored
    {
        QString path;
        bool indexed;
    };
    std::vector<Stored> stored;
    stored.reserve(size_t(release.files.size()) + 1);
    const bool byContent = options.layout == PublishLayout::Objects;
    for (const ReleaseFile &file : release.files) {
        stored.push_back({storedPath(options, file), !file.indexMd5.isEmpty()});
        if (byContent && isLauncherFile(file.source))
            stored.push_back({servedPath(file.source.relativePath, file.source.platform), false});
    }
    std::sort(stored.begin(), stored.end(),
              [](const Stored &a, const Stored &b) { return a.path < b.path; });
    const auto find = [&stored](const QString &path) -> const Stored * {
        const auto at = std::lower_bound(
                stored.cbegin(), stored.cend(), path,
                [](const Stored &entry, const QString &key) { return entry.path < key; });
        return at != stored.cend() && at->path == path ? &*at : nullptr;
    };
    const auto keepFile = [&](const QString &path) {
        if (find(path))
            return true;
        if (path.endsWith(packedSuffix))
            return find(path.chopped(packedSuffix.size())) != nullptr;
        if (path.endsWith(indexSuffix)) {
            // Identical files share an object: one of them with an index keeps it.
            const QString plain = path.chopped(indexSuffix.size());
            const auto first = std::lower_bound(
                    stored.cbegin(), stored.cend(), plain,
                    [](const Stored &entry, const QString &key) { return entry.path < key; });
            for (auto it = first; it != stored.cend() && it->path == plain; ++it) {
                if (it->indexed)
                    return true;
            }
        }
        return false;
    };
    // Empty game folders are part of the release at their paths.
    const auto keepFolder = [&](const QString &path) {
        return !byContent
                && std::binary_search(release.directories.cbegin(), release.directories.cend(),
                                      path);
    };
    sweepFolder(QFile::encodeName(staging.path()), QString(), keepFile, keepFolder, &sweeping);
}

PublishState releaseState(const PublishOptions &options, const Release &release, quint64 sequence)
{
    PublishState state;
    state.format = PublishState::currentFormat;
    state.chunkSize = options.chunkSize;
    state.level = options.level;
    state.sequence = sequence;
    // Keyed by the path in the game folder, the same key that readPublishedTree looks up when it
    // joins the state to the manifest.
    for (const ReleaseFile &file : release.files)
        state.packed.insert(file.source.relativePath,
                            {file.packedHash, file.packedSize, file.plainStamp, file.packedStamp,
                             file.sourceStamp});
    return state;
}

StateFiles releaseStateFiles(const PublishOptions &options, const Release &release,
                             quint64 sequence)
{
    PublishState head = releaseState(options, Release(), sequence);
    PublishState::FileWriter writer(head, release.files.size());
    for (const ReleaseFile &file : release.files)
        writer.add(file.source.relativePath,
                   {file.packedHash, file.packedSize, file.plainStamp, file.packedStamp,
                    file.sourceStamp});
    return writer.finish();
}

StateFiles stateFiles(const PublishState &state)
{
    return {state.toJson(), state.stampsText()};
}

bool writeRelease(const PublishOptions &options, const QString &out, const QDir &staging,
                  const QByteArray &manifest, const PublishState &state, QString *error,
                  std::shared_future<QByteArray> gzip)
{
    return writeRelease(options, out, staging, manifest, state.sequence,
                        std::async(std::launch::deferred, [&state] { return stateFiles(state); }),
                        error, std::move(gzip));
}

bool writeRelease(const PublishOptions &options, const QString &out, const QDir &staging,
                  const QByteArray &manifest, quint64 sequence, std::future<StateFiles> state,
                  QString *error, std::shared_future<QByteArray> gzip)
{
    if (manifest.size() > legacyManifestCap && !options.largeManifest) {
        *error = QStringLiteral("the manifest is %1 bytes, more than the %2 bytes (16 MiB) "
                                "launchers of earlier releases accept; publish it with "
                                "--large-manifest once every player runs a launcher of this "
                                "release")
                         .arg(manifest.size())
                         .arg(legacyManifestCap);
        return false;
    }
    // Compressed once for the manifest and its kept release, while the rest is signed and
    // written.
    if (!gzip.valid())
        gzip = compressManifest(manifest);
    QByteArray signature;
    if (options.signingKey) {
        signature = signManifest(options, manifest, sequence);
        // A signature the launcher would refuse must never be swapped in.
        const ManifestVerification check
                = verifyManifest(manifest, signature, {options.signingKey->asPublicKey()},
                                 QString(), QDateTime::currentDateTimeUtc(), options.channel);
        if (!check.ok()) {
            *error = QStringLiteral("the new signature does not verify: %1").arg(check.reason());
            return false;
        }
    }
    // The signature lands in the staging tree beside its manifest, so the swap puts the pair
    // in place together.
    // Each let go once written: the state and its stamps are tens of megabytes at many files.
    StateFiles files = state.get();
    if (!writeFile(staging.filePath(PublishState::fileName()), files.json, error))
        return false;
    files.json = QByteArray();
    if (!writeFile(staging.filePath(PublishState::stampsFileName()), files.stamps, error))
        return false;
    files.stamps = QByteArray();
    if (!writeManifestFile(staging.filePath(manifestName), manifest, gzip.get(), error)
        || (options.signingKey && !writeFile(staging.filePath(signatureName), signature, error))
        || !writeReleases(out, staging, manifest, gzip.get(), signature,
                          options.signingKey ? std::optional<quint64>(sequence) : std::nullopt,
                          options.keepReleases, error))
        return false;
    keepObjects(out, staging);
    return true;
}

namespace {

// Makes the kept release options.rollback current again: its manifest, unchanged, under a new
// seq. Its files are all stored by content in the tree, so nothing is packed.
PublishResult rollBack(const PublishOptions &options, const QString &out, TreeLock *lock)
{
    QString error;
    if (!lock->acquire(out, &error)) {
        complain(error);
        return PublishFailed;
    }
    const PublishState old = PublishState::read(out);
    if (!old.isCurrent()) {
        complain(QStringLiteral("%1 holds no tree published by this version of launcher-publish")
                         .arg(out));
        return PublishRefused;
    }
    const quint64 target = *options.rollback;
    QFile file(out + QLatin1Char('/') + ContentNames::releaseManifest(target));
    if (!file.open(QIODevice::ReadOnly)) {
        QStringList kept;
        for (const quint64 sequence : keptReleases(out))
            kept.append(QString::number(sequence));
        complain(QStringLiteral("release %1 is not kept in %2 (kept: %3)")
                         .arg(target)
                         .arg(out, kept.isEmpty() ? QStringLiteral("none") : kept.join(", ")));
        return PublishRefused;
    }
    const QByteArray bytes = file.readAll();
    Manifest manifest;
    Problem unreadable;
    if (!Manifest::parse(bytes, &manifest, &unreadable)) {
        complain(QStringLiteral("cannot read %1: %2").arg(file.fileName(), unreadable.logText()));
        return PublishFailed;
    }

    // Every file must still be in the tree as it was: only objects are never replaced.
    QVector<PackJob> packed;
    QStringList packedPaths;
    QString launcherObject;
    QString launcherServed;
    for (const ManifestDirectory &directory : qAsConst(manifest.directories)) {
        const QString prefix = pathPrefix(directory);
        for (const ManifestFile &entry : directory.files) {
            const QString object = entry.object();
            if (!entry.hasObject() || !isSafeObjectPath(object)) {
                complain(QStringLiteral("release %1 has \"%2\" at its path, where later releases "
                                        "replaced it; only a release published with --layout "
                                        "objects can be made current again")
                                 .arg(target)
                                 .arg(prefix + entry.name));
                return PublishRefused;
            }
            const QString from = out + QLatin1Char('/') + object;
            if (!QFileInfo(from).isFile() || !QFileInfo(from + packedSuffix).isFile()) {
                complain(QStringLiteral("release %1 names %2, which is missing from %3")
                                 .arg(target)
                                 .arg(object, out));
                return PublishFailed;
            }
            PackJob job;
            job.source = from + packedSuffix;
            job.expectedSize = QFileInfo(job.source).size();
            packed.append(job);
            packedPaths.append(prefix + entry.name);
            if (prefix.isEmpty() && entry.name == QLatin1String(ContentNames::launcherExecutable)) {
                launcherObject = object;
                launcherServed = servedPath(entry.name, entry.platform());
            }
        }
    }

    const std::optional<quint64> sequence = nextSequence(options, old.sequence);
    if (!sequence)
        return PublishRefused;
    // The state records each compressed copy's digest, which proves it before a later run
    // reuses it.
    if (!Packer(options.jobs, old.chunkSize, old.level).run(&packed)) {
        for (const PackJob &job : qAsConst(packed)) {
            if (!job.error.isEmpty())
                complain(job.error);
        }
        return PublishFailed;
    }
    PublishState state = old;
    state.sequence = *sequence;
    state.packed.clear();
    for (int i = 0; i < packed.size(); ++i)
        // Unstamped: the next run hashes them before it reuses them.
        state.packed.insert(packedPaths.at(i),
                            {packed.at(i).hash, packed.at(i).expectedSize, {}, {}, {}});

    TreeSwap swap(out);
    if (!swap.createStaging(&error)) {
        complain(error);
        return PublishFailed;
    }
    // Its tree is made from nothing: the kept one holds another release's files at their paths.
    swap.clearStaging();
    const QDir stagingDir(swap.stagingPath());
    if (!launcherObject.isEmpty()) {
        for (const QString &suffix : {QString(), QString(packedSuffix)}) {
            if (!linkInto(stagingDir, out + QLatin1Char('/') + launcherObject + suffix,
                          launcherServed + suffix)) {
                complain(QStringLiteral("cannot place the launcher at %1").arg(launcherServed));
                return PublishFailed;
            }
        }
    }
    if (!writeRelease(options, out, stagingDir, bytes, state, &error) || !swap.commit(&error)) {
        complain(error);
        return PublishFailed;
    }
    qInfo("launcher-publish: release %llu is current again as seq %llu in %s",
          static_cast<unsigned long long>(target), static_cast<unsigned long long>(*sequence),
          qUtf8Printable(out));
    return Published;
}

} // namespace

void makeStagingFolders(const PublishOptions &options, const Release &release, const QDir &staging)
{
    if (options.layout == PublishLayout::Objects) {
        // A run cut while packing leaves its numbered copies.
        clearEntry(staging.filePath(packingFolder));
        staging.mkpath(packingFolder);
        return;
    }
    for (const QString &directory : release.directories)
        makeFolder(staging.filePath(directory));
    QString made;
    for (const ReleaseFile &file : release.files) {
        const QString folder
                = QFileInfo(servedPath(file.source.relativePath, file.source.platform)).path();
        // Sorted by path: most files share the folder of the one before.
        if (folder != made)
            makeFolder(staging.filePath(folder));
        made = folder;
    }
}

namespace {

PublishResult publishGame(const PublishOptions &options, TreeLock *lock)
{
    QElapsedTimer clock;
    clock.start();

    Release release;
    if (!readGameTree(options, &release))
        return PublishRefused;
    const QString out = release.out;

    QString error;
    if (!QDir().mkpath(QFileInfo(out).path())) {
        complain(QStringLiteral("cannot create %1").arg(QFileInfo(out).path()));
        return PublishFailed;
    }
    if (!lock->acquire(out, &error)) {
        complain(error);
        return PublishFailed;
    }
    // Read once: its seq, and what can be reused.
    PublishState published;
    QHash<QString, PublishedFile> publishedFiles;
    {
        ProgressLine reading("reading the published tree", -1, "");
        publishedFiles = readPublishedTree(out, &published);
    }
    const quint64 lastSequence = published.sequence;
    quint64 sequence = lastSequence;
    if (options.signingKey) {
        const std::optional<quint64> next = nextSequence(options, lastSequence);
        if (!next)
            return PublishRefused;
        sequence = *next;
    }
    TreeSwap swap(out);
    if (!swap.createStaging(&error)) {
        complain(error);
        return PublishFailed;
    }
    const QDir staging(swap.stagingPath());
    makeStagingFolders(options, release, staging);

    Packer packer(options.jobs, options.chunkSize, options.level);
    qint64 gameBytes = 0;
    for (const ReleaseFile &file : qAsConst(release.files))
        gameBytes += file.source.size;
    const Reader reader{&packer};

    // Files whose size and time match the published tree are only hashed; the others are packed.
    planReuse(options, &release, published, std::move(publishedFiles));
    publishedFiles.clear();
    published.packed.clear();
    QVector<ReleaseFile *> toPack;
    if (!reuseProvenCopies(options, staging, reader, &release, &toPack))
        return PublishFailed;
    int reused = 0;
    qint64 reusedBytes = 0;
    for (const ReleaseFile &file : qAsConst(release.files)) {
        if (file.reused) {
            ++reused;
            reusedBytes += file.source.size;
        }
    }

    if (!packFiles(options, staging, reader, toPack)
        || !placeObjects(options, staging, &release, toPack)
        || !sourcesUnchanged(release, options.jobs) || !placeIndexes(options, staging, &release))
        return PublishFailed;
    QByteArray manifest;
    {
        ProgressLine building("building the manifest", -1, "");
        manifest = buildManifest(options, release);
    }
    // Its gzip copy, most of the time of writing it, is made while the copies are stamped, the
    // staging tree swept and the state built.
    const std::shared_future<QByteArray> gzip = compressManifest(manifest);
    stampCopies(options, staging, &release);
    // What the published tree held is of no more use: its memory goes before the state's.
    for (ReleaseFile &file : release.files)
        file.previous.reset();
    // The staging tree is swept on a thread of its own while the state and its stamps are
    // made here, where the memory just let go is at hand; both only read the release.
    std::future<void> sweeping = std::async(std::launch::async, [&options, &staging, &release] {
        sweepStaging(options, staging, release);
    });
    std::promise<StateFiles> state;
    {
        ProgressLine building("building the state", -1, "");
        state.set_value(releaseStateFiles(options, release, sequence));
    }
    sweeping.get();
    {
        ProgressLine writing("writing the manifest", -1, "");
        if (!writeRelease(options, out, staging, manifest, sequence, state.get_future(), &error,
                          gzip)) {
            complain(error);
            return PublishFailed;
        }
    }
    {
        ProgressLine swapping("swapping the new tree in", -1, "");
        if (!swap.commit(&error)) {
            complain(error);
            return PublishFailed;
        }
    }

    const double seconds = qMax<qint64>(1, clock.elapsed()) / 1000.0;
    qInfo("launcher-publish: published %d files (%d unchanged), %s in %.1f s (%s/s packed) to %s",
          release.files.size(), reused, qUtf8Printable(mebibytes(gameBytes)), seconds,
          qUtf8Printable(mebibytes(qint64((gameBytes - reusedBytes) / seconds))),
          qUtf8Printable(out));
    if (options.signingKey)
        qInfo("launcher-publish: signed with key %s as seq %llu",
              qUtf8Printable(ManifestSignature::keyIdText(options.signingKey->keyId())),
              static_cast<unsigned long long>(sequence));
    return Published;
}

} // namespace

// The lock belongs to this function and not to the two it calls, so it is still in scope when then
// runs on the new tree. The result of then replaces Published as the outcome.
PublishResult publish(const PublishOptions &options, const AfterSwap &then)
{
    TreeLock lock;
    PublishResult result;
    if (options.rollback) {
        // This path does not go through checkPlacement, so the output folder is resolved here. It
        // must exist already, as there is nothing to go back to otherwise.
        const QString out = resolvePath(options.outDir);
        if (!QFileInfo(out).isDir()) {
            complain(QStringLiteral("the output folder %1 does not exist").arg(options.outDir));
            return PublishRefused;
        }
        result = rollBack(options, out, &lock);
    } else {
        result = publishGame(options, &lock);
    }
    if (result != Published || !then)
        return result;
    return then(lock.outDir());
}

// Lists the game files, objects and kept releases to be stored elsewhere, each with its size and,
// where known, its digest. The current manifest, its signature and the publisher's state files are
// not in the list.
bool listTreeObjects(const QString &out, QVector<TreeObject> *objects, QString *error)
{
    PublishState state;
    const QHash<QString, PublishedFile> published = readPublishedTree(out, &state);
    if (!state.isCurrent()) {
        *error = QStringLiteral("%1 holds no tree published by this version of launcher-publish")
                         .arg(out);
        return false;
    }
    objects->clear();
    for (auto it = published.cbegin(); it != published.cend(); ++it) {
        const QString served = servedPath(it.key(), it->platform);
        // Equal paths mean that the file is stored under its name. Files stored by content are not
        // added here but found by the walk through the objects folder below.
        if (it->stored == served) {
            objects->append({served, it->hash, it->size, TreeObject::File});
            objects->append(
                    {served + packedSuffix, it->packedHash, it->packedSize, TreeObject::File});
            if (!it->index.isEmpty()) {
                // The manifest names the index's head; the store's tag is of the whole.
                QFile index(out + QLatin1Char('/') + it->index);
                if (!index.open(QIODevice::ReadOnly)) {
                    *error = QStringLiteral("cannot read %1: %2")
                                     .arg(index.fileName(), index.errorString());
                    return false;
                }
                const QByteArray bytes = index.readAll();
                objects->append({it->index, Md5::hashHex(bytes), bytes.size(), TreeObject::File});
            }
        } else if (it.key() == QLatin1String(ContentNames::launcherExecutable)) {
            // Stored by content, and at its path for the launchers of earlier releases.
            objects->append({served, it->hash, it->size, TreeObject::Release});
            objects->append(
                    {served + packedSuffix, it->packedHash, it->packedSize, TreeObject::Release});
        }
    }
    // Every object in the tree, those of the kept releases among them.
    const QString objectsRoot = out + QLatin1Char('/') + QLatin1String(ContentNames::objectsFolder);
    // In a tree of the paths layout this folder may not exist; the iterator then yields nothing.
    QDirIterator stored(objectsRoot, QDir::Files, QDirIterator::Subdirectories);
    while (stored.hasNext()) {
        const QString path = QDir(out).relativeFilePath(stored.next());
        const QString name = stored.fileName();
        // A plain object's name is its digest; its copies prove themselves by their key.
        const QByteArray md5 = name.contains(QLatin1Char('.')) ? QByteArray() : name.toLatin1();
        objects->append({path, md5, stored.fileInfo().size(), TreeObject::Object});
    }
    // The kept releases go up with the files, before the manifest and its signature.
    const QLatin1String suffix(ContentNames::signatureSuffix);
    for (const quint64 sequence : keptReleases(out)) {
        const QString name = ContentNames::releaseManifest(sequence);
        const QString gzip = name + QLatin1String(GzipCopy::suffix);
        for (const QString &path : {name, QString(name + suffix), gzip}) {
            // Only the gzip copy may be missing. A release whose manifest or signature cannot be
            // read makes the whole listing fail.
            if (path == gzip && !QFileInfo(out + QLatin1Char('/') + gzip).isFile())
                continue;
            QFile file(out + QLatin1Char('/') + path);
            if (!file.open(QIODevice::ReadOnly)) {
                *error = QStringLiteral("cannot read %1: %2")
                                 .arg(file.fileName(), file.errorString());
                return false;
            }
            const QByteArray bytes = file.readAll();
            objects->append({path, Md5::hashHex(bytes), bytes.size(), TreeObject::Release});
        }
    }
    // The entries come from a hash and from a folder walk, neither of which has a fixed order.
    // Sorting by path gives the same list for the same tree.
    std::sort(objects->begin(), objects->end(),
              [](const TreeObject &a, const TreeObject &b) { return a.path < b.path; });
    return true;
}

bool objectsNamedBy(const QByteArray &manifestBytes, QSet<QString> *paths)
{
    Manifest manifest;
    if (!Manifest::parse(manifestBytes, &manifest))
        return false;
    forEachStoredEntry(manifest, [paths](const ManifestFile &entry, const QString &stored) {
        if (!entry.hasObject())
            return;
        paths->insert(stored);
        paths->insert(stored + packedSuffix);
        paths->insert(stored + indexSuffix);
    });
    return true;
}

// Unlike objectsNamedBy, this also takes in files stored at their served paths, and it covers the
// current manifest as well as the kept releases.
QSet<QString> namedByKeptReleases(const QString &out)
{
    QSet<QString> named;
    forEachStoredFile(manifestsIn(out), [&named](const ManifestFile &, const QString &stored) {
        named.insert(stored);
        named.insert(stored + packedSuffix);
        named.insert(stored + indexSuffix);
    });
    return named;
}
