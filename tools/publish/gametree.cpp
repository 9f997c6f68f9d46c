#include "gametree.h"

#include "contentnames.h"
#include "manifest.h"
#include "progressline.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QScopeGuard>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

const QLatin1String packedSuffix(ContentNames::packedSuffix);

// One folder of the game folder, listed on one of the walk's threads. What the listing finds
// is kept in the order a walk on one thread meets it: its problems, and at each subfolder's
// place that subfolder's own, so the problems read the same for any number of threads.
struct Folder
{
    QString directory; // where to list it
    QString relativeDirectory; // "" for the root
    QStringList openDirectories; // canonical paths from the root down to it, to catch link loops

    struct Item
    {
        QString problem; // empty: the subfolder's own findings stand here
        Folder *subfolder = nullptr;
    };
    std::vector<Item> items;
    std::vector<std::unique_ptr<Folder>> subfolders;
    QVector<SourceFile> files;
    QStringList directories; // its subfolders' relative paths

    void problem(const QString &text) { items.push_back({text, nullptr}); }
};

// The folders waiting to be listed, shared by the walk's threads; done when none is waiting
// and none is being listed (a listing adds the subfolders it finds).
class FolderQueue
{
public:
    void push(Folder *folder)
    {
        {
            const std::lock_guard<std::mutex> guard(lock);
            waiting.push_back(folder);
            ++unfinished;
        }
        changed.notify_one();
    }

    // Lists folders with list until every folder is listed.
    template<typename List>
    void work(List &&list)
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [this] { return !waiting.empty() || unfinished == 0; });
            if (waiting.empty())
                return;
            Folder *folder = waiting.front();
            waiting.pop_front();
            guard.unlock();
            list(folder);
            guard.lock();
            if (--unfinished == 0)
                changed.notify_all();
        }
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Folder *> waiting;
    int unfinished = 0;
};

// The listing of folders on one thread.
struct Walker
{
    QString root;
    QVector<PlatformRule> rules; // with patterns of this thread's own
    ProgressLine *progress;
    FolderQueue *queue;

    QString platformFor(const QString &relativePath, const QString &name) const
    {
        for (const PlatformRule &rule : rules) {
            if (rule.pattern.match(rule.matchesPath ? relativePath : name).hasMatch())
                return rule.name;
        }
        return QString();
    }

    void list(Folder *folder)
    {
        const QString &directory = folder->directory;
        const QString &relativeDirectory = folder->relativeDirectory;
        const QString prefix
                = relativeDirectory.isEmpty() ? QString() : relativeDirectory + QLatin1Char('/');
        if (!QFileInfo(directory).isReadable())
            folder->problem(QStringLiteral("cannot read the folder \"%1\"").arg(relativeDirectory));
        // One listing of the folder, by name as the toolkit sorts them (QString::compare). Its
        // own listing would leave out, without a word, the names that do not survive decoding
        // from the file system's encoding: they are said here, in the order read.
        std::vector<std::pair<QString, QByteArray>> names; // decoded and as stored
        DIR *listing = ::opendir(QFile::encodeName(directory).constData());
        const auto closeListing = qScopeGuard([listing] {
            if (listing)
                ::closedir(listing);
        });
        while (listing) {
            const dirent *entry = ::readdir(listing);
            if (!entry)
                break;
            const QByteArray raw(entry->d_name);
            if (raw == "." || raw == "..")
                continue;
            QString name = QFile::decodeName(raw);
            if (QFile::encodeName(name) != raw) {
                folder->problem(QStringLiteral("name is not valid UTF-8: \"%1%2\" (shown %-encoded)")
                                        .arg(prefix, QString::fromLatin1(raw.toPercentEncoding("/"))));
                continue;
            }
            names.emplace_back(std::move(name), raw);
        }
        std::sort(names.begin(), names.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        const QString pathPrefix
                = directory.endsWith(QLatin1Char('/')) ? directory : directory + QLatin1Char('/');
        // The players' file system ignores letter case: two such names would share one file.
        QHash<QString, QString> byFoldedName;
        for (const auto &[name, raw] : names) {
            const QString relativePath = prefix + name;
            // Names the launcher keeps for itself: no game file may take them.
            if ((prefix.isEmpty() && isLauncherStateName(name)) || isStagingFolderName(name)) {
                folder->problem(
                        QStringLiteral("name reserved for the launcher: \"%1\"").arg(relativePath));
                continue;
            }
            // The published tree keeps its releases and its objects there, beside the manifest.
            if (prefix.isEmpty()
                && (name.compare(QLatin1String(ContentNames::releasesFolder), Qt::CaseInsensitive)
                            == 0
                    || name.compare(QLatin1String(ContentNames::objectsFolder), Qt::CaseInsensitive)
                            == 0)) {
                folder->problem(QStringLiteral("name reserved for the published tree: \"%1\"")
                                        .arg(relativePath));
                continue;
            }
            if (!isPublishableName(name)) {
                folder->problem(
                        QStringLiteral("unsafe name: \"%1\" (names must not be empty, \".\" or "
                                       "\"..\", a device name such as CON or COM1, end in a dot, "
                                       "a space or .qtzip, or contain control characters or any "
                                       "of / \\ : < > \" | ? *)")
                                .arg(relativePath));
                continue;
            }
            if (relativePath.size() > ContentNames::maxGamePathLength) {
                folder->problem(QStringLiteral("path longer than %1 characters, which players "
                                               "on Windows cannot store: \"%2\"")
                                        .arg(ContentNames::maxGamePathLength)
                                        .arg(relativePath));
                continue;
            }
            const QString folded = name.toCaseFolded();
            const auto twin = byFoldedName.constFind(folded);
            if (twin != byFoldedName.constEnd()) {
                folder->problem(QStringLiteral("names differ only in letter case: \"%1%2\" and "
                                               "\"%3\"")
                                        .arg(prefix, twin.value(), relativePath));
                continue;
            }
            byFoldedName.insert(folded, name);

            const QString path = pathPrefix + name;
            // A plain file, most of a game, from one look at it by its name in the listed
            // folder: what the toolkit would say of it (size, and the modification time it
            // gives in whole milliseconds, then in seconds towards zero).
            struct stat info;
            if (::fstatat(::dirfd(listing), raw.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0
                && S_ISREG(info.st_mode)) {
                const qint64 milliseconds
                        = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
                addFile(folder, relativePath, path, qint64(info.st_size), milliseconds / 1000,
                        name);
                continue;
            }
            const QFileInfo entry(path);
            QString canonical;
            if (entry.isSymLink()) {
                canonical = entry.canonicalFilePath();
                if (canonical.isEmpty()) {
                    folder->problem(QStringLiteral("dangling symbolic link: \"%1\" -> \"%2\"")
                                            .arg(relativePath, entry.symLinkTarget()));
                    continue;
                }
                if (!isInsideOrSame(canonical, root)) {
                    folder->problem(
                            QStringLiteral("symbolic link leaves the game folder: \"%1\" -> \"%2\"")
                                    .arg(relativePath, canonical));
                    continue;
                }
            }

            if (entry.isDir()) {
                if (canonical.isEmpty())
                    canonical = entry.canonicalFilePath();
                if (folder->openDirectories.contains(canonical)) {
                    folder->problem(QStringLiteral("symbolic link loop: \"%1\" -> \"%2\"")
                                            .arg(relativePath, canonical));
                    continue;
                }
                folder->directories.append(relativePath);
                folder->subfolders.push_back(std::make_unique<Folder>());
                Folder *subfolder = folder->subfolders.back().get();
                subfolder->directory = entry.absoluteFilePath();
                subfolder->relativeDirectory = relativePath;
                subfolder->openDirectories = folder->openDirectories;
                subfolder->openDirectories.append(canonical);
                folder->items.push_back({QString(), subfolder});
                queue->push(subfolder);
            } else if (entry.isFile()) {
                addFile(folder, relativePath, entry.absoluteFilePath(), entry.size(),
                        entry.lastModified().toSecsSinceEpoch(), name);
            } else {
                folder->problem(
                        QStringLiteral("not a regular file or folder: \"%1\"").arg(relativePath));
            }
        }
    }

    void addFile(Folder *folder, const QString &relativePath, const QString &absolutePath,
                 qint64 size, qint64 version, const QString &name)
    {
        SourceFile file;
        file.relativePath = relativePath;
        file.absolutePath = absolutePath;
        file.size = size;
        file.version = version;
        file.platform = platformFor(relativePath, name);
        folder->files.append(file);
        if (progress)
            progress->add();
    }
};

// Gathers what the walk found below folder into tree and problems, the problems in the order
// of a walk on one thread: depth first, each folder's entries by name.
void gather(Folder *folder, GameTree *tree, QStringList *problems)
{
    for (SourceFile &file : folder->files)
        tree->files.append(std::move(file));
    folder->files = {};
    tree->directories.append(folder->directories);
    for (Folder::Item &item : folder->items) {
        if (item.subfolder)
            gather(item.subfolder, tree, problems);
        else
            problems->append(item.problem);
    }
    folder->subfolders.clear();
}

} // namespace

bool parsePlatformRule(const QString &text, PlatformRule *rule, QString *error)
{
    // Splits at the last "=", so the glob may hold one itself: "a=b*=win" gives "a=b*" and "win".
    // The test below refuses both a missing "=" (-1) and an empty glob (0).
    const int separator = text.lastIndexOf(QLatin1Char('='));
    if (separator <= 0) {
        *error = QStringLiteral("--platform wants GLOB=NAME, got \"%1\"").arg(text);
        return false;
    }
    // The rule is filled in as the checks proceed, so after a false return its content is not to
    // be used.
    rule->glob = text.left(separator);
    rule->name = text.mid(separator + 1);
    if (!isPublishableName(rule->name)) {
        *error = QStringLiteral("--platform: \"%1\" cannot name a folder on the server")
                         .arg(rule->name);
        return false;
    }
    rule->matchesPath = rule->glob.contains(QLatin1Char('/'));
    rule->pattern.setPattern(QRegularExpression::wildcardToRegularExpression(rule->glob));
    if (!rule->pattern.isValid()) {
        *error = QStringLiteral("--platform: bad pattern \"%1\"").arg(rule->glob);
        return false;
    }
    return true;
}

bool isPublishableName(const QString &name)
{
    return isSafeManifestName(name) && !name.endsWith(packedSuffix);
}

bool isInsideOrSame(const QString &path, const QString &base)
{
    if (path == base)
        return true;
    // The closing slash keeps "/game2" from counting as inside "/game". The base "/" already has
    // one.
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    return path.startsWith(prefix);
}

bool scanGameFolder(const QString &root, const QVector<PlatformRule> &rules, GameTree *tree,
                    QStringList *problems, ProgressLine *progress, int threads)
{
    FolderQueue queue;
    Folder top;
    top.directory = root;
    top.openDirectories = QStringList{root};
    queue.push(&top);
    // Each thread matches with patterns of its own.
    const auto walkOnThisThread = [&] {
        Walker walker{root, rules, progress, &queue};
        for (PlatformRule &rule : walker.rules)
            rule.pattern = QRegularExpression(rule.pattern.pattern(), rule.pattern.patternOptions());
        queue.work([&walker](Folder *folder) { walker.list(folder); });
    };
    std::vector<std::thread> helpers;
    for (int i = 1; i < threads; ++i)
        helpers.emplace_back(walkOnThisThread);
    walkOnThisThread();
    for (std::thread &helper : helpers)
        helper.join();
    gather(&top, tree, problems);

    const auto byPath = [](const SourceFile &a, const SourceFile &b) {
        return a.relativePath < b.relativePath;
    };
    std::sort(tree->files.begin(), tree->files.end(), byPath);
    tree->directories.sort();
    return problems->isEmpty();
}
