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
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

const QLatin1String manifestName(ContentNames::manifestFile);
const QLatin1String signatureName(ContentNames::signatureFile);
const QLatin1String packedSuffix(ContentNames::packedSuffix);
const QLatin1String indexSuffix(ContentNames::indexSuffix);
// New objects are packed under a temporary name: their key is the digest packing finds.
const QString packingFolder = QStringLiteral(".packing");

void complain(const QString &text)
{
    qWarning("launcher-publish: %s", qUtf8Printable(text));
}

QString mebibytes(qint64 bytes)
{
    return QStringLiteral("%1 MiB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
}

// Where the launcher fetches a file, relative to the content base: platform files live in a
// folder named after their platform.
QString servedPath(const QString &relativePath, const QString &platform)
{
    return platform.isEmpty() ? relativePath : platform + QLatin1Char('/') + relativePath;
}

// What the paths of a manifest directory's files start with: "" at the top, "data/" below.
QString pathPrefix(const ManifestDirectory &directory)
{
    return directory.path == QLatin1String(".") ? QString()
                                                : directory.path.mid(2) + QLatin1Char('/');
}

// The canonical form of path, also when its last segments do not exist yet.
QString resolvePath(const QString &path)
{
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
    QHash<QString, QString> owners;
    owners.insert(manifestName, QStringLiteral("the manifest"));
    owners.insert(manifestName + QLatin1String(GzipCopy::suffix),
                  QStringLiteral("the manifest's gzip copy"));
    owners.insert(PublishState::fileName(), QStringLiteral("the publisher's state file"));
    owners.insert(PublishState::stampsFileName(), QStringLiteral("the publisher's stamps file"));
    owners.insert(signatureName, QStringLiteral("the manifest's signature"));
    QStringList problems;
    const auto claim = [&](const QString &path, const QString &owner) {
        const auto existing = owners.constFind(path);
        if (existing != owners.constEnd()) {
            problems.append(QStringLiteral("\"%1\" and %2 would both be stored at \"%3\"")
                                    .arg(owner, existing.value(), path));
            return;
        }
        owners.insert(path, QStringLiteral("\"%1\"").arg(owner));
    };
    for (const SourceFile &file : tree.files) {
        const QString served = servedPath(file.relativePath, file.platform);
        claim(served, file.relativePath);
        claim(served + packedSuffix, file.relativePath);
        claim(served + indexSuffix, file.relativePath);
    }

    QSet<QString> folders(tree.directories.cbegin(), tree.directories.cend());
    for (auto it = owners.cbegin(); it != owners.cend(); ++it) {
        for (int slash = it.key().indexOf(QLatin1Char('/')); slash > 0;
             slash = it.key().indexOf(QLatin1Char('/'), slash + 1))
            folders.insert(it.key().left(slash));
    }
    for (auto it = owners.cbegin(); it != owners.cend(); ++it) {
        if (folders.contains(it.key()))
            problems.append(
                    QStringLiteral("\"%1\" is needed both as a folder and as the file of %2")
                            .arg(it.key(), it.value()));
    }
    problems.sort();
    return problems;
}

// What the tree at out holds, when it was packed with the same settings; else nothing.
QHash<QString, PublishedFile> readPublished(const QString &out, const PublishOptions &options)
{
    PublishState state;
    QHash<QString, PublishedFile> published = readPublishedTree(out, &state);
    if (!state.packedWith(options.chunkSize, options.level))
        published.clear();
    return published;
}

// The seq of the last signed publish, whatever settings packed the tree.
quint64 readPublishedSequence(const QString &out)
{
    return PublishState::read(out).sequence;
}

QByteArray signManifest(const PublishOptions &options, const QByteArray &manifest, quint64 sequence)
{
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

bool linkOrCopy(const QString &from, const QString &to)
{
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    return QFile::copy(from, to);
}

// The launcher's own file: in the objects layout it is also served at its path, where a
// launcher of an earlier release looks for its successor.
bool isLauncherFile(const SourceFile &file)
{
    return file.relativePath == QLatin1String(ContentNames::launcherExecutable);
}

bool writeFile(const QString &path, const QByteArray &content, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(content) != content.size() || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// A manifest and its gzip copy beside it, which servers hand to clients that ask for gzip.
bool writeManifestFile(const QString &path, const QByteArray &manifest, QString *error)
{
    const QByteArray gzip = GzipCopy::compress(manifest);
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
    if (outInfo.isSymLink() && !outInfo.exists()) {
        complain(QStringLiteral("the output folder %1 is a dangling symbolic link")
                         .arg(options.outDir));
        return false;
    }
    *out = resolvePath(options.outDir);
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
    QList<quint64> sequences;
    const QDir folder(out + QLatin1Char('/') + QLatin1String(ContentNames::releasesFolder));
    for (const QString &name : folder.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        const QString stem = name.chopped(5);
        bool ok = false;
        const quint64 sequence = stem.toULongLong(&ok);
        if (ok && !stem.isEmpty() && stem.at(0).isDigit()
            && name == QFileInfo(ContentNames::releaseManifest(sequence)).fileName())
            sequences.append(sequence);
    }
    std::sort(sequences.begin(), sequences.end(), std::greater<quint64>());
    return sequences;
}

// Writes the new release under its seq and links the newest earlier ones from the old tree,
// keep in all.
bool writeReleases(const QString &out, const QDir &staging, const QByteArray &manifest,
                   const QByteArray &signature, std::optional<quint64> sequence, int keep,
                   QString *error)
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
        if (!writeManifestFile(name, manifest, error)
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
            if (entry.hasObject) {
                if (isSafeObjectPath(entry.object))
                    visit(entry, entry.object);
            } else if (isPublishableName(entry.name)
                       && (entry.platform.isEmpty() || isPublishableName(entry.platform))) {
                visit(entry, servedPath(prefix + entry.name, entry.platform));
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
        QString error;
        if (file.open(QIODevice::ReadOnly) && Manifest::parse(file.readAll(), &manifest, &error))
            forEachStoredEntry(manifest, visit);
    }
}

bool linkInto(const QDir &staging, const QString &from, const QString &path)
{
    const QString to = staging.filePath(path);
    return QDir().mkpath(QFileInfo(to).path()) && linkOrCopy(from, to);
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
        if (!entry.hasObject)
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

// Runs work(i) for every i below count, on threads threads.
void onThreads(int threads, size_t count, const std::function<void(size_t)> &work)
{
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
    if (options.sequence && *options.sequence < last) {
        complain(QStringLiteral("--seq %1 is below seq %2 published before; launchers that saw "
                                "it would refuse this update")
                         .arg(*options.sequence)
                         .arg(last));
        return std::nullopt;
    }
    if (!options.sequence && last == std::numeric_limits<quint64>::max()) {
        complain(QStringLiteral("seq %1 published before is the largest there is").arg(last));
        return std::nullopt;
    }
    return options.sequence ? *options.sequence : last + 1;
}

} // namespace

QString storedPath(const PublishOptions &options, const ReleaseFile &file)
{
    return options.layout == PublishLayout::Objects
            ? ContentNames::objectPath(QString::fromLatin1(file.hash))
            : servedPath(file.source.relativePath, file.source.platform);
}

QHash<QString, PublishedFile> readPublishedTree(const QString &out, PublishState *state)
{
    QHash<QString, PublishedFile> published;
    *state = PublishState::read(out);
    QFile manifestFile(out + QLatin1Char('/') + manifestName);
    if (!state->isCurrent() || !manifestFile.open(QIODevice::ReadOnly))
        return published;
    Manifest manifest;
    QString error;
    if (!Manifest::parse(manifestFile.readAll(), &manifest, &error))
        return published;
    for (const ManifestDirectory &directory : qAsConst(manifest.directories)) {
        const QString prefix = pathPrefix(directory);
        for (const ManifestFile &file : directory.files) {
            if (!isPublishableName(file.name)
                || (!file.platform.isEmpty() && !isPublishableName(file.platform))
                || (file.hasObject && !isSafeObjectPath(file.object)))
                continue;
            const PublishState::PackedCopy copy = state->packed.value(prefix + file.name);
            if (copy.md5.isEmpty())
                continue;
            PublishedFile entry;
            entry.stored
                    = file.hasObject ? file.object : servedPath(prefix + file.name, file.platform);
            entry.size = file.size;
            entry.version = file.version;
            entry.hash = file.hash.toLatin1();
            entry.platform = file.platform;
            entry.packedHash = copy.md5;
            entry.packedSize = copy.size;
            entry.plainStamp = copy.plainStamp;
            entry.packedStamp = copy.packedStamp;
            entry.sourceStamp = copy.sourceStamp;
            if (isSafeObjectPath(file.index)) {
                entry.index = file.index;
                entry.indexMd5 = file.indexMd5.toLatin1();
            }
            published.insert(prefix + file.name, entry);
        }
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
        scanGameFolder(release->game, options.platforms, &tree, &problems, &walking);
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
    ProgressLine reading("reading the published tree", release->files.size());
    const QHash<QString, PublishedFile> published = readPublished(release->out, options);
    for (ReleaseFile &file : release->files) {
        file.previous.reset();
        const auto old = published.constFind(file.source.relativePath);
        if (old == published.constEnd())
            continue;
        const QString oldPath = release->out + QLatin1Char('/') + old->stored;
        reading.add();
        if (old->size != file.source.size || old->version != file.source.version)
            continue;
        // Stamped copies are looked at once, when their stamps are compared.
        if ((old->plainStamp.isValid() && old->packedStamp.isValid())
            || (QFileInfo(oldPath).size() == file.source.size
                && QFileInfo(oldPath + packedSuffix).size() == old->packedSize))
            file.previous = *old;
    }
}

namespace {

// Reads each of files once through the reader's packer: into its copies at packedTo, or only
// hashed when hashOnly.
bool readSources(const Reader &reader, const QVector<ReleaseFile *> &files, bool hashOnly)
{
    struct Reading
    {
        ReleaseFile *file;
        PackJob job;
    };
    std::vector<Reading> readings;
    readings.reserve(size_t(files.size()));
    QVector<PackJob *> jobs;
    for (ReleaseFile *file : files) {
        readings.push_back({file, {}});
        PackJob &job = readings.back().job;
        job.source = file->source.absolutePath;
        job.expectedSize = file->source.size;
        if (!hashOnly) {
            job.plainCopy = file->packedTo;
            job.packedCopy = file->packedTo + packedSuffix;
        }
        jobs.append(&job);
    }
    const bool ok = reader.packer->run(jobs);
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
        for (ReleaseFile &file : release->files) {
            checking.add();
            file.reused = false;
            file.trusted = false;
            // Taken before the file is read: a later change must not pass for this one.
            file.sourceStamp = FileStamp::of(file.source.absolutePath);
            if (!file.previous) {
                toPack->append(&file);
                continue;
            }
            candidates.append(&file);
            const PublishedFile &old = *file.previous;
            const QString from = release->out + QLatin1Char('/') + old.stored;
            file.trusted = !options.rehash && old.plainStamp.isValid() && old.packedStamp.isValid()
                    && FileStamp::of(from) == old.plainStamp
                    && FileStamp::of(from + packedSuffix) == old.packedStamp;
            if (file.trusted && old.sourceStamp.isValid() && file.sourceStamp == old.sourceStamp)
                file.hash = old.hash;
            else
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
        if (!QDir().mkpath(QFileInfo(to).path()) || !linkOrCopy(from, to)
            || !linkOrCopy(from + packedSuffix, to + packedSuffix))
            return false;
        // Its index was made from these two copies. A trusted copy's index is the one its
        // manifest named; placeIndexes makes a missing one again.
        if (file.trusted ? !old.index.isEmpty() : QFileInfo(from + indexSuffix).isFile())
            linkOrCopy(from + indexSuffix, to + indexSuffix);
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
                   && linkInto(staging, from, path)
                   && linkOrCopy(from + packedSuffix, to + packedSuffix)) {
            if (QFileInfo(from + indexSuffix).isFile())
                linkOrCopy(from + indexSuffix, to + indexSuffix);
            release->objectOwners.insert(file->hash, file);
            kept.push_back({file, {}});
            kept.back().proof.source = to + packedSuffix;
            kept.back().proof.expectedSize = QFileInfo(to + packedSuffix).size();
        } else if (QDir().mkpath(QFileInfo(to).path()) && QFile::rename(file->packedTo, to)
                   && QFile::rename(file->packedTo + packedSuffix, to + packedSuffix)) {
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

bool sourcesUnchanged(const Release &release)
{
    ProgressLine checking("checking the game files", release.files.size());
    for (const ReleaseFile &file : release.files) {
        checking.add();
        const FileStamp now = FileStamp::of(file.source.absolutePath);
        if (now.size != file.source.size || now.modified != file.sourceStamp.modified) {
            complain(QStringLiteral("%1 changed while it was being published; run again")
                             .arg(file.source.relativePath));
            return false;
        }
    }
    return true;
}

bool placeIndexes(const PublishOptions &options, const QDir &staging, Release *release)
{
    QVector<ReleaseFile> &files = release->files;
    ProgressLine indexing("indexing", files.size());
    // A trusted copy without an index had too few blocks for one, and still has.
    const auto needsIndex = [](const ReleaseFile &file) {
        return !file.trusted || !file.previous->index.isEmpty();
    };
    // Identical files share one object, and its index: the first of them places it.
    std::vector<int> placer(size_t(files.size()));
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
            file.indexMd5.clear();
            continue;
        }
        const PlacedIndex &index = placed[size_t(placer[size_t(i)])];
        if (!index.error.isEmpty() && placer[size_t(i)] == i) {
            complain(index.error);
            ok = false;
        }
        file.indexMd5 = index.md5;
    }
    return ok;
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
        entry.hash = QString::fromLatin1(file.hash);
        entry.version = source.version;
        entry.platform = source.platform;
        entry.hasPlatform = !source.platform.isEmpty();
        if (options.layout == PublishLayout::Objects) {
            entry.object = storedPath(options, file);
            entry.hasObject = true;
        }
        if (!file.indexMd5.isEmpty()) {
            entry.index = storedPath(options, file) + indexSuffix;
            entry.indexMd5 = QString::fromLatin1(file.indexMd5);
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
        const QString plain = staging.filePath(storedPath(options, file));
        file.plainStamp = FileStamp::of(plain);
        file.packedStamp = FileStamp::of(plain + packedSuffix);
        stamping.add();
    }
}

PublishState releaseState(const PublishOptions &options, const Release &release, quint64 sequence)
{
    PublishState state;
    state.format = PublishState::currentFormat;
    state.chunkSize = options.chunkSize;
    state.level = options.level;
    state.sequence = sequence;
    for (const ReleaseFile &file : release.files)
        state.packed.insert(file.source.relativePath,
                            {file.packedHash, file.packedSize, file.plainStamp, file.packedStamp,
                             file.sourceStamp});
    return state;
}

bool writeRelease(const PublishOptions &options, const QString &out, const QDir &staging,
                  const QByteArray &manifest, const PublishState &state, QString *error)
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
    QByteArray signature;
    if (options.signingKey) {
        signature = signManifest(options, manifest, state.sequence);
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
    if (!writeFile(staging.filePath(PublishState::fileName()), state.toJson(), error)
        || !writeFile(staging.filePath(PublishState::stampsFileName()), state.stampsText(), error)
        || !writeManifestFile(staging.filePath(manifestName), manifest, error)
        || (options.signingKey && !writeFile(staging.filePath(signatureName), signature, error))
        || !writeReleases(out, staging, manifest, signature,
                          options.signingKey ? std::optional<quint64>(state.sequence)
                                             : std::nullopt,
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
    if (!Manifest::parse(bytes, &manifest, &error)) {
        complain(QStringLiteral("cannot read %1: %2").arg(file.fileName(), error));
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
            if (!entry.hasObject || !isSafeObjectPath(entry.object)) {
                complain(QStringLiteral("release %1 has \"%2\" at its path, where later releases "
                                        "replaced it; only a release published with --layout "
                                        "objects can be made current again")
                                 .arg(target)
                                 .arg(prefix + entry.name));
                return PublishRefused;
            }
            const QString from = out + QLatin1Char('/') + entry.object;
            if (!QFileInfo(from).isFile() || !QFileInfo(from + packedSuffix).isFile()) {
                complain(QStringLiteral("release %1 names %2, which is missing from %3")
                                 .arg(target)
                                 .arg(entry.object, out));
                return PublishFailed;
            }
            PackJob job;
            job.source = from + packedSuffix;
            job.expectedSize = QFileInfo(job.source).size();
            packed.append(job);
            packedPaths.append(prefix + entry.name);
            if (prefix.isEmpty() && entry.name == QLatin1String(ContentNames::launcherExecutable)) {
                launcherObject = entry.object;
                launcherServed = servedPath(entry.name, entry.platform);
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

// The folders of the staging tree that packing writes into.
void makeStagingFolders(const PublishOptions &options, const Release &release, const QDir &staging)
{
    if (options.layout == PublishLayout::Objects) {
        staging.mkpath(packingFolder);
        return;
    }
    for (const QString &directory : release.directories)
        staging.mkpath(directory);
    for (const ReleaseFile &file : release.files)
        staging.mkpath(
                QFileInfo(servedPath(file.source.relativePath, file.source.platform)).path());
}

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
    const quint64 lastSequence = readPublishedSequence(out);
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
    planReuse(options, &release);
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
        || !placeObjects(options, staging, &release, toPack) || !sourcesUnchanged(release)
        || !placeIndexes(options, staging, &release))
        return PublishFailed;
    stampCopies(options, staging, &release);

    QByteArray manifest;
    {
        ProgressLine building("building the manifest", -1, "");
        manifest = buildManifest(options, release);
    }
    PublishState state;
    {
        ProgressLine building("building the state", -1, "");
        state = releaseState(options, release, sequence);
    }
    {
        ProgressLine writing("writing the manifest", -1, "");
        if (!writeRelease(options, out, staging, manifest, state, &error)) {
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

PublishResult publish(const PublishOptions &options, const AfterSwap &then)
{
    TreeLock lock;
    PublishResult result;
    if (options.rollback) {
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
    std::sort(objects->begin(), objects->end(),
              [](const TreeObject &a, const TreeObject &b) { return a.path < b.path; });
    return true;
}

bool objectsNamedBy(const QByteArray &manifestBytes, QSet<QString> *paths)
{
    Manifest manifest;
    QString error;
    if (!Manifest::parse(manifestBytes, &manifest, &error))
        return false;
    forEachStoredEntry(manifest, [paths](const ManifestFile &entry, const QString &stored) {
        if (!entry.hasObject)
            return;
        paths->insert(stored);
        paths->insert(stored + packedSuffix);
        paths->insert(stored + indexSuffix);
    });
    return true;
}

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
