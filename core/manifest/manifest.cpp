#include "manifest.h"

#include "contentnames.h"
#include "digest.h"
#include "launcherlog.h"
#include "logging.h"
#include "manifestsignature.h"
#include "transferjournal.h"
#include "workers.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QStringList>
#include <QSysInfo>
#include <QThreadPool>

#include <map>
#include <optional>
#include <vector>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

struct LocalFile
{
    bool exists = false;
    bool isDirectory = false;
    qint64 size = 0;
    qint64 modifiedSecs = 0; // last modification, whole seconds since the epoch
};

// A failed stat, whatever the cause, reads as a file that does not exist. Links are followed, so
// the target's size and time count.
LocalFile statLocalFile(const QString &path)
{
    LocalFile file;
#ifdef Q_OS_LINUX
    // One stat call. QFileInfo spends two, and the local-time round trip of lastModified()
    // makes glibc look at /etc/localtime four times per file: most of a normal-mode check.
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return file;
    // Going through milliseconds matters for times before 1970: half a second before the epoch is
    // stored as -1 s and 500000000 ns, which gives -500 ms and then 0, where tv_sec alone would
    // give -1.
    const qint64 msecs = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    file.exists = true;
    file.isDirectory = S_ISDIR(status.st_mode);
    file.size = status.st_size;
    file.modifiedSecs = msecs / 1000; // as QDateTime::toSecsSinceEpoch() rounds
#else
    const QFileInfo info(path);
    file.exists = info.exists();
    file.isDirectory = info.isDir();
    if (file.exists) {
        file.size = info.size();
        file.modifiedSecs = info.lastModified().toSecsSinceEpoch();
    }
#endif
    return file;
}

} // namespace

QString platformName()
{
    // Looks at the processor, not at how the launcher was built: a 32-bit build on 64-bit Windows
    // gets "windows64". Architectures other than 32-bit x86 fall into that group too.
    const QString arch = QSysInfo::currentCpuArchitecture();
    if (arch == QLatin1String("i386") || arch == QLatin1String("i686"))
        return QStringLiteral("windows");
    return QStringLiteral("windows64");
}

bool isSafeObjectPath(const QString &path)
{
    if (path.isEmpty() || path.size() > ContentNames::maxGamePathLength)
        return false;
    // Splitting keeps empty parts, so "/a", "a//b" and "a/" fail on an empty segment, and "a/../b"
    // on its dots. With just these ASCII characters allowed, downloadUrlText() can append the
    // object without encoding it.
    for (const QStringRef &segment : path.splitRef(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
        for (const QChar c : segment) {
            const ushort u = c.unicode();
            if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
                  || u == '.' || u == '_' || u == '-'))
                return false;
        }
    }
    return true;
}

bool isSafeManifestName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // The launcher runs on Windows: a name it cannot store there, or one that opens a
    // device instead of a file, must never reach the folder.
    static const QString reserved = QStringLiteral("/\\:<>\"|?*");
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || reserved.contains(c))
            return false;
    }
    // Windows drops closing dots and spaces, so "data.pak." would land on "data.pak".
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    return !isWindowsDeviceName(name);
}

bool isWindowsDeviceName(const QString &name)
{
    // "CON", "nul.txt" and "COM1 .log" all open the device.
    const QString stem = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    static const QStringList devices = {QStringLiteral("CON"), QStringLiteral("PRN"),
                                        QStringLiteral("AUX"), QStringLiteral("NUL")};
    if (devices.contains(stem))
        return true;
    // "COM1" to "COM9" and "LPT1" to "LPT9" match; "COM0" and "COM10" do not, the second for its
    // length.
    return stem.size() == 4
            && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))
            && stem.at(3) >= QLatin1Char('1') && stem.at(3) <= QLatin1Char('9');
}

bool isLauncherStateName(const QString &name)
{
    // Built once, on the first call, and upper-cased as a whole so that looking up an upper-cased
    // name ignores case. A new state file kept at the top of the game folder has to be listed
    // here, or a manifest entry could claim its name.
    static const QStringList names = [] {
        QStringList upper{QLatin1String(ContentNames::sequenceRecord(ContentNames::Channel::Live)),
                          QLatin1String(ContentNames::sequenceRecord(ContentNames::Channel::Test)),
                          ContentNames::sequenceRecordCopy(QLatin1String(
                                  ContentNames::sequenceRecord(ContentNames::Channel::Live))),
                          ContentNames::sequenceRecordCopy(QLatin1String(
                                  ContentNames::sequenceRecord(ContentNames::Channel::Test))),
                          QLatin1String(ContentNames::keptManifest(ContentNames::Channel::Live)),
                          QLatin1String(ContentNames::keptManifest(ContentNames::Channel::Test)),
                          TransferJournal::fileName(),
                          QLatin1String(ContentNames::lockFile),
                          QLatin1String(ContentNames::launcherSettingsFile),
                          QLatin1String(ContentNames::lockFile) + QLatin1String(".rmlock"),
                          QLatin1String(ContentNames::stagingFolder)};
        for (const ContentNames::Channel channel :
             {ContentNames::Channel::Live, ContentNames::Channel::Test}) {
            const QString kept = QLatin1String(ContentNames::keptManifest(channel));
            upper << kept + QLatin1String(ContentNames::signatureSuffix)
                  << kept + QLatin1String(ContentNames::keptTagSuffix);
        }
        for (QString &each : upper)
            each = each.toUpper();
        return upper;
    }();
    return names.contains(name.toUpper()) || LauncherLog::isLogName(name);
}

bool isSafeEntryName(const QString &dirPath, const QString &name)
{
    // State names are barred in the top folder alone; a subfolder may hold a game file of that
    // name. The staging folder's name is barred at each level.
    return isSafeManifestName(name) && !(dirPath == QLatin1String(".") && isLauncherStateName(name))
            && !isStagingFolderName(name);
}

bool isStagingFolderName(const QString &name)
{
    return name.compare(QLatin1String(ContentNames::stagingFolder), Qt::CaseInsensitive) == 0;
}

namespace {

const QString nameKey = QStringLiteral("name");
const QString sizeKey = QStringLiteral("size");
const QString hashKey = QStringLiteral("hash");
const QString versionKey = QStringLiteral("version");
const QString platformKey = QStringLiteral("platform");
const QString objectKey = QStringLiteral("object");
const QString indexKey = QStringLiteral("index");
const QString indexMd5Key = QStringLiteral("index-md5");
const QString filesKey = QStringLiteral("files");
const QString directoriesKey = QStringLiteral("directories");
const QString gameServerKey = QStringLiteral("game-server");
// Both the JSON key of the tree's root and the path of the top directory; other directories are
// "./" plus their relative path.
const QString rootKey = QStringLiteral(".");
const QLatin1String launcherBackupEntry("Launcher2.exe_");

// Numbers are read as the launcher always read them: a JSON number or a numeric text as a
// 64-bit integer, anything else as 0.
qint64 integerValue(const QJsonValue &value)
{
    return value.toVariant().toLongLong();
}

// One level of the nested JSON, built for Manifest::toJson(). directory stays null for a folder
// that appears just as part of a deeper path; it is then written with an empty file list. It
// points into the manifest, which must outlive the node.
struct DirectoryNode
{
    const ManifestDirectory *directory = nullptr;
    std::map<QString, DirectoryNode> children;

    QJsonObject toJson() const
    {
        QJsonArray files;
        if (directory) {
            for (const ManifestFile &file : directory->files)
                files.append(file.toJson());
        }
        QJsonObject subdirectories;
        for (const auto &child : children)
            subdirectories.insert(child.first, child.second.toJson());
        return QJsonObject{{filesKey, files}, {directoriesKey, subdirectories}};
    }
};

QString relativeDirectory(const QString &path)
{
    return path == rootKey ? QString() : path.mid(2);
}

} // namespace

QString ManifestFile::hash() const
{
    if (md5)
        return md5->toHex();
    return rare ? rare->hash : QString();
}

void ManifestFile::setHash(const QString &text)
{
    // An object named by the old digest keeps its text.
    const QString objectPath = object();
    md5 = Md5Digest::fromHex(text);
    setRare(&Rare::hash, md5 ? QString() : text);
    if (hasObject())
        setObject(objectPath);
}

QString ManifestFile::platform() const
{
    return rare ? rare->platform : QString();
}

void ManifestFile::setPlatform(const QString &platform)
{
    platformSet = true;
    setRare(&Rare::platform, platform);
}

QString ManifestFile::object() const
{
    switch (objectKind) {
    case ObjectKind::None:
        break;
    case ObjectKind::OfDigest:
        return ContentNames::objectPath(md5->toHex());
    case ObjectKind::Named:
        return rare ? rare->object : QString();
    }
    return QString();
}

void ManifestFile::setObject(const QString &path)
{
    const bool ofDigest = md5 && path == ContentNames::objectPath(md5->toHex());
    objectKind = ofDigest ? ObjectKind::OfDigest : ObjectKind::Named;
    setRare(&Rare::object, ofDigest ? QString() : path);
}

QString ManifestFile::index() const
{
    return rare ? rare->index : QString();
}

QString ManifestFile::indexMd5() const
{
    return rare ? rare->indexMd5 : QString();
}

void ManifestFile::setIndex(const QString &path)
{
    setRare(&Rare::index, path);
}

void ManifestFile::setIndexMd5(const QString &md5)
{
    setRare(&Rare::indexMd5, md5);
}

QJsonObject ManifestFile::extra() const
{
    return rare ? rare->extra : QJsonObject();
}

void ManifestFile::setExtra(const QString &key, const QJsonValue &value)
{
    if (!rare)
        rare = new Rare;
    rare->extra.insert(key, value);
}

void ManifestFile::setRare(QString Rare::*field, const QString &value)
{
    if (value.isEmpty() && !rare)
        return;
    if (!rare)
        rare = new Rare;
    rare.data()->*field = value;
}

ManifestFile ManifestFile::fromJson(const QJsonObject &object)
{
    ManifestFile file;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        if (key == nameKey)
            file.name = it.value().toString();
        else if (key == sizeKey)
            file.size = integerValue(it.value());
        else if (key == hashKey)
            file.setHash(it.value().toString());
        else if (key == versionKey)
            file.version = integerValue(it.value());
        else if (key == platformKey)
            file.setPlatform(it.value().toVariant().toString());
        else if (key == objectKey)
            file.setObject(it.value().toString()); // not a string: empty, so unsafe
        else if (key == indexKey)
            file.setIndex(it.value().toString());
        else if (key == indexMd5Key)
            file.setIndexMd5(it.value().toString());
        else
            file.setExtra(key, it.value());
    }
    return file;
}

ManifestFile ManifestFile::fromVariantMap(const QVariantMap &map)
{
    return fromJson(QJsonObject::fromVariantMap(map));
}

QJsonObject ManifestFile::toJson() const
{
    QJsonObject json = extra();
    json.insert(nameKey, name);
    json.insert(sizeKey, size);
    json.insert(hashKey, hash());
    json.insert(versionKey, version);
    if (hasPlatform())
        json.insert(platformKey, platform());
    if (hasObject())
        json.insert(objectKey, object());
    const QString indexPath = index();
    if (!indexPath.isEmpty()) {
        json.insert(indexKey, indexPath);
        json.insert(indexMd5Key, indexMd5());
    }
    return json;
}

// Finds a directory or adds it, parents first: "data/maps" on an empty manifest appends ".",
// "./data" and "./data/maps". The reference points into the list, so a later call that appends may
// leave it dangling.
ManifestDirectory &Manifest::directory(const QString &relativePath)
{
    const QString path = relativePath.isEmpty() ? rootKey : QStringLiteral("./") + relativePath;
    // The lookup is rebuilt when its count differs from the list's, as after directories were
    // appended elsewhere. Changing a path in place keeps the count and so triggers no rebuild.
    if (directoryIndex.size() != directories.size()) {
        directoryIndex.clear();
        for (int i = 0; i < directories.size(); ++i)
            directoryIndex.insert(directories.at(i).path, i);
    }
    const auto found = directoryIndex.constFind(path);
    if (found != directoryIndex.constEnd())
        return directories[found.value()];
    if (!relativePath.isEmpty()) {
        const int slash = relativePath.lastIndexOf(QLatin1Char('/'));
        directory(slash < 0 ? QString() : relativePath.left(slash));
    }
    directoryIndex.insert(path, directories.size());
    directories.append(ManifestDirectory{path, {}});
    return directories.last();
}

QByteArray Manifest::toJson() const
{
    DirectoryNode root;
    for (const ManifestDirectory &directory : directories) {
        DirectoryNode *node = &root;
        const QString relative = relativeDirectory(directory.path);
        if (!relative.isEmpty()) {
            for (const QString &segment : relative.split(QLatin1Char('/')))
                node = &node->children[segment];
        }
        node->directory = &directory;
    }
    const QJsonObject top{{gameServerKey, gameServer}, {rootKey, root.toJson()}};
    // Without indentation: a third of the bytes, and the same JSON to every reader.
    return QJsonDocument(top).toJson(QJsonDocument::Compact);
}

int Manifest::fileCount() const
{
    int count = 0;
    for (const ManifestDirectory &directory : directories)
        count += directory.files.size();
    return count;
}

QString manifestLocalPath(const QString &dirPath, const ManifestFile &file)
{
    return dirPath + QLatin1Char('/') + file.name;
}

QString manifestLocalPath(const QString &dirPath, const QVariantMap &entry)
{
    return dirPath + QLatin1Char('/') + entry.value(nameKey).toString();
}

namespace {

// Everything but the digest: nothing when only the digest can tell (verify mode, a file of
// the manifest's size).
std::optional<EntryDecision> decideWithoutDigest(const QString &folder, const QString &dirPath,
                                                 const ManifestFile &file, bool verifyMode)
{
    if (file.name == launcherBackupEntry)
        return EntryDecision::Skipped;
    if (file.hasPlatform() && file.platform() != platformName())
        return EntryDecision::Skipped;
    if (!isSafeEntryName(dirPath, file.name)
        || (file.hasObject() && !isSafeObjectPath(file.object())))
        return EntryDecision::Unsafe;

    const LocalFile local
            = statLocalFile(ContentNames::onDisk(folder, manifestLocalPath(dirPath, file)));
    if (!local.exists)
        return EntryDecision::OutOfDate;
    if (local.isDirectory)
        return EntryDecision::Conflict;
    if (local.size != file.size)
        return EntryDecision::OutOfDate;
    if (verifyMode)
        return std::nullopt;
    return local.modifiedSecs == file.version ? EntryDecision::UpToDate : EntryDecision::OutOfDate;
}

EntryDecision decideByDigest(const QByteArray &digest, const ManifestFile &file)
{
    // A hash that spells no digest matches no file.
    const std::optional<Md5Digest> expected = file.digest();
    return expected && Md5Digest::fromHex(QLatin1String(digest)) == expected
            ? EntryDecision::UpToDate
            : EntryDecision::OutOfDate;
}

} // namespace

EntryDecision decideManifestEntry(const QString &dirPath, const ManifestFile &file, bool verifyMode,
                                  const std::function<void()> &betweenChunks)
{
    if (const std::optional<EntryDecision> decision
        = decideWithoutDigest(QStringLiteral("."), dirPath, file, verifyMode))
        return *decision;
    return decideByDigest(fileMd5Hex(manifestLocalPath(dirPath, file), betweenChunks), file);
}

EntryDecision decideManifestEntry(const QString &dirPath, const QVariantMap &entry, bool verifyMode,
                                  const std::function<void()> &betweenChunks)
{
    return decideManifestEntry(dirPath, ManifestFile::fromVariantMap(entry), verifyMode,
                               betweenChunks);
}

WalkResult walkManifest(const Manifest &manifest, const QString &folder, bool verifyMode,
                        const QString &launcherName, int threads, const std::atomic<bool> *cancel,
                        int maxPathLength)
{
    WalkResult result;
    const auto cancelled = [cancel] { return cancel && cancel->load(); };
    // The folder's absolute path and its separator, read once for every file's length.
    const int folderPrefix = int(QFileInfo(folder).absoluteFilePath().size()) + 1;
    const auto onDisk = [&folder](const QString &localPath) {
        return ContentNames::onDisk(folder, localPath);
    };
    for (const QString &parent : manifest.unsafeDirectories)
        qCWarning(lcManifest, "Skipped manifest directory with an unusable name in %s",
                  qUtf8Printable(parent));

    // Verify Files hashes several files at once, one per core, while this thread goes on
    // through the manifest; the queue keeps the manifest's order. The pool waits for its
    // hashes on every way out, and a hash not started by then is not done.
    struct Entry
    {
        const ManifestDirectory *directory;
        const ManifestFile *file;
        std::optional<EntryDecision> decision;
        // Only for a file whose digest decides: an empty QFuture still allocates its state,
        // hundreds of bytes for each of a large game's files.
        std::optional<QFuture<QByteArray>> digest;
    };
    std::vector<Entry> entries;
    std::atomic<bool> stopHashing{false};
    QThreadPool hashers;
    hashers.setMaxThreadCount(qMax(1, threads));
    const auto stopAll = qScopeGuard([&] { stopHashing = true; });
    for (const ManifestDirectory &directory : manifest.directories) {
        if (directory.path != rootKey) {
            const LocalFile local = statLocalFile(onDisk(directory.path));
            if (local.exists && !local.isDirectory) {
                result.conflict = directory.path;
                result.conflictIsFolder = false;
                return result;
            }
        }
        for (const ManifestFile &file : directory.files) {
            if (cancelled())
                return result;
            Entry entry{&directory, &file,
                        decideWithoutDigest(folder, directory.path, file, verifyMode),
                        std::nullopt};
            if (entry.decision == EntryDecision::Conflict) {
                result.conflict = manifestLocalPath(directory.path, file);
                result.conflictIsFolder = true;
                return result;
            }
            if (entry.decision == EntryDecision::Unsafe)
                qCWarning(lcManifest, "Skipped manifest file with an unusable name in %s",
                          qUtf8Printable(directory.path));
            if (!entry.decision) {
                entry.digest = Workers::run(&hashers,
                                            [path = onDisk(manifestLocalPath(directory.path, file)),
                                             &stopHashing, cancelled] {
                                                return stopHashing || cancelled()
                                                        ? QByteArray()
                                                        : fileMd5Hex(path);
                                            });
            } else if (*entry.decision != EntryDecision::OutOfDate) {
                continue; // nothing to queue: an up-to-date folder keeps no entry at all
            }
            entries.push_back(entry);
        }
    }

    for (Entry &entry : entries) {
        const ManifestDirectory &directory = *entry.directory;
        const ManifestFile &file = *entry.file;
        if (!entry.decision) {
            const QByteArray digest = entry.digest->result();
            if (cancelled())
                return result;
            entry.decision = decideByDigest(digest, file);
        }
        if (*entry.decision != EntryDecision::OutOfDate)
            continue;
        const QueuedFile queued{manifestLocalPath(directory.path, file), file};
        // Refused before anything is written: a path the system cannot open by its plain
        // name would leave a half-updated game (Windows counts the whole path).
        const int length = folderPrefix + int(QDir::cleanPath(queued.localPath).size());
        if (length > maxPathLength) {
            result.tooLong = queued.localPath;
            result.tooLongLength = length;
            return result;
        }
        result.queue.append(queued);
        // Only the file at the top of the folder is the launcher; a namesake in a
        // subfolder is a game file like any other.
        if (directory.path == rootKey && file.name == launcherName) {
            result.launcherUpdatePending = true;
            result.launcherFile = queued;
        }
    }
    // The launcher is replaced first and alone; the restarted one updates the game.
    if (result.launcherUpdatePending)
        result.queue = {result.launcherFile};
    return result;
}
