/*
 * Walks a game folder from its root down and fills a tree with the files and directories that may
 * be published, while every entry that may not adds a line to a shared problem list. The walk goes
 * on after a problem, so one run reports them together; the scan succeeds only if that list is
 * empty at the end. Platform rules are parsed beforehand and applied to each file as it is found.
 * Both lists are sorted once the walk is over.
 */
#include "gametree.h"

#include "contentnames.h"
#include "manifest.h"
#include "progressline.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <dirent.h>

namespace {

const QLatin1String packedSuffix(ContentNames::packedSuffix);

// Names in directory that do not survive decoding from the file system's encoding. The
// toolkit's listing leaves them out without a word, so they are looked for here.
QStringList undecodableNames(const QString &directory)
{
    // A folder that cannot be opened gives an empty list here; walk() reports it through its own
    // check.
    QStringList names;
    DIR *listing = ::opendir(QFile::encodeName(directory).constData());
    if (!listing)
        return names;
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray raw(entry->d_name);
        // A name passes only if decoding and encoding give back the same bytes. With UTF-8, a lone
        // byte FF decodes to the replacement character, which encodes to EF BF BD, so it is
        // listed, as "%FF".
        if (QFile::encodeName(QFile::decodeName(raw)) != raw)
            names.append(QString::fromLatin1(raw.toPercentEncoding("/")));
    }
    ::closedir(listing);
    return names;
}

// The state of one scan. The pointers are borrowed and must outlive the walk; only progress may be
// null. scanGameFolder() fills the members by position, so their order matters.
struct Walker
{
    QString root;
    const QVector<PlatformRule> *rules;
    GameTree *tree;
    QStringList *problems;
    ProgressLine *progress;
    QStringList openDirectories; // canonical paths on the way down, to catch link loops

    QString platformFor(const QString &relativePath, const QString &name) const
    {
        // The first rule that matches wins, so the order of the rules decides when a file fits
        // several.
        for (const PlatformRule &rule : *rules) {
            if (rule.pattern.match(rule.matchesPath ? relativePath : name).hasMatch())
                return rule.name;
        }
        return QString();
    }

    // Handles one directory and calls itself for each one below. relativeDirectory is empty for
    // the root, which leaves prefix empty too; the checks for reserved top-level names rely on
    // that.
    void walk(const QString &directory, const QString &relativeDirectory)
    {
        const QString prefix
                = relativeDirectory.isEmpty() ? QString() : relativeDirectory + QLatin1Char('/');
        // An unreadable folder would otherwise look like an empty one, and its files would be
        // missing without notice.
        if (!QFileInfo(directory).isReadable())
            problems->append(
                    QStringLiteral("cannot read the folder \"%1\"").arg(relativeDirectory));
        for (const QString &name : undecodableNames(directory))
            problems->append(QStringLiteral("name is not valid UTF-8: \"%1%2\" (shown %-encoded)")
                                     .arg(prefix, name));
        // The Hidden and System filters bring in entries the listing skips by default, among them
        // broken links, sockets and devices, so that they are reported below and not passed over.
        const QFileInfoList entries = QDir(directory).entryInfoList(
                QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        // The players' file system ignores letter case: two such names would share one file.
        QHash<QString, QString> byFoldedName;
        for (const QFileInfo &entry : entries) {
            const QString name = entry.fileName();
            const QString relativePath = prefix + name;
            // Names the launcher keeps for itself: no game file may take them.
            if ((prefix.isEmpty() && isLauncherStateName(name)) || isStagingFolderName(name)) {
                problems->append(
                        QStringLiteral("name reserved for the launcher: \"%1\"").arg(relativePath));
                continue;
            }
            // The published tree keeps its releases and its objects there, beside the manifest.
            if (prefix.isEmpty()
                && (name.compare(QLatin1String(ContentNames::releasesFolder), Qt::CaseInsensitive)
                            == 0
                    || name.compare(QLatin1String(ContentNames::objectsFolder), Qt::CaseInsensitive)
                            == 0)) {
                problems->append(QStringLiteral("name reserved for the published tree: \"%1\"")
                                         .arg(relativePath));
                continue;
            }
            if (!isPublishableName(name)) {
                problems->append(
                        QStringLiteral("unsafe name: \"%1\" (names must not be empty, \".\" or "
                                       "\"..\", a device name such as CON or COM1, end in a dot, "
                                       "a space or .qtzip, or contain control characters or any "
                                       "of / \\ : < > \" | ? *)")
                                .arg(relativePath));
                continue;
            }
            // The limit covers the whole path with its folders, counted in UTF-16 units, so a
            // character outside the basic plane counts as two.
            if (relativePath.size() > ContentNames::maxGamePathLength) {
                problems->append(QStringLiteral("path longer than %1 characters, which players "
                                                "on Windows cannot store: \"%2\"")
                                         .arg(ContentNames::maxGamePathLength)
                                         .arg(relativePath));
                continue;
            }
            // "Data.bin" and "data.bin" both fold to "data.bin": the first one listed is kept, the
            // second reported. Comparing within one directory is enough, since folders that clash
            // are caught a level higher.
            const QString folded = name.toCaseFolded();
            const auto twin = byFoldedName.constFind(folded);
            if (twin != byFoldedName.constEnd()) {
                problems->append(QStringLiteral("names differ only in letter case: \"%1%2\" and "
                                                "\"%3\"")
                                         .arg(prefix, twin.value(), relativePath));
                continue;
            }
            byFoldedName.insert(folded, name);

            QString canonical;
            if (entry.isSymLink()) {
                // Resolves the whole chain of links; the result is empty when the target does not
                // exist.
                canonical = entry.canonicalFilePath();
                if (canonical.isEmpty()) {
                    problems->append(QStringLiteral("dangling symbolic link: \"%1\" -> \"%2\"")
                                             .arg(relativePath, entry.symLinkTarget()));
                    continue;
                }
                if (!isInsideOrSame(canonical, root)) {
                    problems->append(
                            QStringLiteral("symbolic link leaves the game folder: \"%1\" -> \"%2\"")
                                    .arg(relativePath, canonical));
                    continue;
                }
            }

            if (entry.isDir()) {
                if (canonical.isEmpty())
                    canonical = entry.canonicalFilePath();
                // Only the directories on the way down are compared, so two links to one folder
                // are fine and its content is listed under each. A link "a/back" to "a" is a loop,
                // because "a" is still open when it is met.
                if (openDirectories.contains(canonical)) {
                    problems->append(QStringLiteral("symbolic link loop: \"%1\" -> \"%2\"")
                                             .arg(relativePath, canonical));
                    continue;
                }
                tree->directories.append(relativePath);
                openDirectories.append(canonical);
                // The walk goes on along the path as listed, not the resolved one. The push before
                // and the pop after must stay paired, or later siblings would be taken for loops.
                walk(entry.absoluteFilePath(), relativePath);
                openDirectories.removeLast();
            } else if (entry.isFile()) {
                SourceFile file;
                file.relativePath = relativePath;
                file.absolutePath = entry.absoluteFilePath();
                file.size = entry.size();
                file.version = entry.lastModified().toSecsSinceEpoch();
                file.platform = platformFor(relativePath, name);
                tree->files.append(file);
                if (progress)
                    progress->add();
            } else {
                problems->append(
                        QStringLiteral("not a regular file or folder: \"%1\"").arg(relativePath));
            }
        }
    }
};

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
                    QStringList *problems, ProgressLine *progress)
{
    // The root starts out as an open directory, so a link back to it is caught as a loop.
    Walker walker{root, &rules, tree, problems, progress, {root}};
    walker.walk(root, QString());
    const auto byPath = [](const SourceFile &a, const SourceFile &b) {
        return a.relativePath < b.relativePath;
    };
    // The walk's order is not path order: it meets "a/c" before "a.b", while by character code
    // "a.b" comes first. The comparison ignores the locale, so the order is the same on every
    // machine.
    std::sort(tree->files.begin(), tree->files.end(), byPath);
    tree->directories.sort();
    return problems->isEmpty();
}
