// The publisher's steps called one by one on real folders: reading the game folder, planning
// and proving reuse, packing and indexing, placing objects, the manifest and its state.

#include "publishsteps.h"

#include "blockindex.h"
#include "contentnames.h"
#include "digest.h"
#include "gzipcopy.h"
#include "manifest.h"
#include "progressline.h"
#include "testhelpers.h"
#include "treeswap.h"

#include <QDirIterator>
#include <QScopeGuard>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::randomBytes;
using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

// Runs the publisher's steps on small game folders in temporary directories and checks what each
// leaves in the Release, in the staging folder and in the log. The Release is the shared state:
// readGameTree() fills it, planReuse() and reuseProvenCopies() sort its files into reused and to
// be packed, and packing, placing and indexing add the digests that the manifest and the state are
// built from. The steps therefore have to run in that order, which Steps keeps up to packing and
// each test continues by hand. Where a test needs an older published tree, it makes one with
// publish() first. The last test cuts the sequence after each step and checks that the next whole
// run recovers.
class TestPublishSteps : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls the private slots in the order declared here, and takes a slot whose name ends
    // in _data as the source of rows for the slot it is named after.
    void refusedTree_data();
    void refusedTree();
    void readsTree();
    void walkSameOnAnyThreads();
    void plansAndProvesReuse();
    void packsAndIndexes();
    void placesObjects();
    void manifestAndState();
    void manifestPastTheLegacyCap();
    void cutRunThenRerun_data();
    void cutRunThenRerun();
};

namespace {

// Small, so that files of a few kilobytes span several blocks: 5 * 4096 + 7 bytes make six, while
// 2048 bytes fit in one.
constexpr int chunk = 4096;
// Taken once for the whole run, so files given the same offset get the same time. The tests add at
// most 39 seconds, which keeps these times in the past.
const qint64 baseTime = QDateTime::currentSecsSinceEpoch() - 100000;

// Two paths with the same inode on one filesystem are hard links to the same file, which is how
// the tests tell a linked copy from one with equal bytes. A failed stat gives 0, so at least one
// side of a comparison has to be known to exist.
ino_t inodeOf(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// The compression level is left at its default, which has to agree with the 6 that the packers in
// these tests are built with: manifestAndState() checks the state against that same 6.
PublishOptions optionsFor(const QString &game, const QString &out,
                          PublishLayout layout = PublishLayout::Paths)
{
    PublishOptions options;
    options.gameDir = game;
    options.outDir = out;
    options.chunkSize = chunk;
    options.jobs = 2;
    options.layout = layout;
    return options;
}

// The steps up to the files packed, as publish() runs them.
struct Steps
{
    // A copy of what the caller passed, so a test can still add a platform rule or a game server
    // after construction, as long as it does so before throughPacking() reads the tree.
    PublishOptions options;
    Release release;
    // The declaration order matters from here on: staging takes its path from stagingDir and
    // reader keeps the address of packer, so each has to be constructed after the one it uses.
    // Destruction runs the other way round, and the folder goes last.
    QTemporaryDir stagingDir;
    QDir staging{stagingDir.path()};
    Packer packer{2, chunk, 6};
    Reader reader{&packer};
    // Points at entries of release.files, which is why packFiles() needs only this list and its
    // results show up in the release. The vector in release must not grow or be detached while
    // these pointers are in use.
    QVector<ReleaseFile *> toPack;

    explicit Steps(const PublishOptions &options)
        : options(options)
    { }

    // Stops at the first step that fails and returns false. After true, release holds the digests
    // of the files and toPack the files that could not be reused; the caller goes on with
    // placeObjects().
    bool throughPacking()
    {
        if (!readGameTree(options, &release))
            return false;
        // The objects layout packs into this folder first, since a file's final place follows from
        // a digest that is not known before it is read. placeObjects() has to leave it gone.
        if (options.layout == PublishLayout::Objects)
            staging.mkpath(QStringLiteral(".packing"));
        // The folder of each file has to exist before copies are linked or packed into it.
        // "data/large.bin" gives "data", and a file at the top gives ".", which is there already.
        // qAsConst keeps the loop from detaching the vector.
        for (const ReleaseFile &file : qAsConst(release.files))
            staging.mkpath(QFileInfo(file.source.relativePath).path());
        // Sets the previous entry of files whose size and time match, which is what the proof in
        // the next line starts from. Without the plan nothing would be reused.
        planReuse(options, &release);
        return reuseProvenCopies(options, staging, reader, &release, &toPack)
                && packFiles(options, staging, reader, toPack);
    }

    // A linear search, fine for a handful of files. The pointer leads into release.files, so it
    // shows what later steps write there. An unknown path gives nullptr, which the callers do not
    // expect: they ask for files they wrote themselves.
    const ReleaseFile *file(const QString &path) const
    {
        for (const ReleaseFile &file : release.files) {
            if (file.source.relativePath == path)
                return &file;
        }
        return nullptr;
    }
};

} // namespace

void TestPublishSteps::refusedTree_data()
{
    QTest::addColumn<QStringList>("gameFiles");
    QTest::addColumn<QString>("game"); // relative to the scratch folder
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("platform"); // a --platform rule, when set
    // Logged in this order; GAME and OUT stand for the canonical folders.
    QTest::addColumn<QStringList>("messages");

    // This name is passed to the publisher as it stands and not below the scratch folder, so the
    // message repeats the relative path and has no GAME in it.
    QTest::newRow("no game folder")
            << QStringList() << "missing"
            << "out" << QString()
            << QStringList{"the game folder missing does not exist or is not a folder"};
    QTest::newRow("output inside the game folder")
            << QStringList{"a.txt"} << "game"
            << "game/out" << QString()
            << QStringList{"the output folder GAME/out is inside the game folder GAME; it would "
                           "publish itself"};
    // Here GAME itself lies below OUT. The replacement is case-sensitive, so the lower-case "game"
    // in "OUT/game" stays and only the prefix is filled in.
    QTest::newRow("game folder inside the output")
            << QStringList{"a.txt"} << "out/game"
            << "out" << QString()
            << QStringList{"the game folder OUT/game is inside the output folder OUT, which is "
                           "replaced as a whole"};
    // The second path climbs out of the game folder: "game/../out/index.html" puts a foreign file
    // into the output folder before the publisher looks at it.
    QTest::newRow("output a folder of something else")
            << QStringList{"a.txt", "../out/index.html"} << "game"
            << "out" << QString()
            << QStringList{"the output folder OUT is not empty and holds no .publish-state.json, "
                           "so launcher-publish did not write it; refusing to replace it"};
    QTest::newRow("a game file where the manifest goes")
            << QStringList{"manifest.json"} << "game"
            << "out" << QString()
            << QStringList{"cannot publish GAME:",
                           "  \"manifest.json\" and the manifest would both be stored at "
                           "\"manifest.json\""};
    // Both files hold one byte, and a file of one block gets no index. The refusal goes by name
    // alone, so the clash does not wait for "x" to grow past a block.
    QTest::newRow("a game file where a file's index goes")
            << QStringList{"x", "x.qtidx"} << "game"
            << "out" << QString()
            << QStringList{"cannot publish GAME:",
                           "  \"x.qtidx\" and \"x\" would both be stored at \"x.qtidx\""};
    // Not the same name twice but a name in two roles: "data/x.qtidx" is a folder because of
    // in.txt, and would also be the index file of "data/x".
    QTest::newRow("a folder where a file's index goes")
            << QStringList{"data/x", "data/x.qtidx/in.txt"} << "game"
            << "out" << QString()
            << QStringList{"cannot publish GAME:",
                           "  \"data/x.qtidx\" is needed both as a folder and as the file of "
                           "\"data/x\""};
    QTest::newRow("a game file where the stamps go")
            << QStringList{".publish-stamps"} << "game"
            << "out" << QString()
            << QStringList{"cannot publish GAME:",
                           "  \".publish-stamps\" and the publisher's stamps file would both be "
                           "stored at \".publish-stamps\""};
    // The rule stores a.dll below a folder called "win", where the game already has a plain file
    // of that name. Neither file clashes without the rule.
    QTest::newRow("a platform folder named like a file")
            << QStringList{"win", "a.dll"} << "game"
            << "out"
            << "*.dll=win"
            << QStringList{"cannot publish GAME:",
                           "  \"win\" is needed both as a folder and as the file of \"win\""};
}

void TestPublishSteps::refusedTree()
{
    QFETCH(QStringList, gameFiles);
    QFETCH(QString, game);
    QFETCH(QString, out);
    QFETCH(QString, platform);
    QFETCH(QStringList, messages);

    QTemporaryDir scratch;
    const QDir root(scratch.path());
    for (const QString &file : qAsConst(gameFiles))
        QVERIFY(writeWholeFile(root.filePath(game + QLatin1Char('/') + file), "x"));
    // Only "missing" is handed over relative; the other rows get absolute paths inside the scratch
    // folder.
    PublishOptions options = optionsFor(
            game == QLatin1String("missing") ? game : root.filePath(game), root.filePath(out));
    if (!platform.isEmpty()) {
        PlatformRule rule;
        QString error;
        QVERIFY2(parsePlatformRule(platform, &rule, &error), qPrintable(error));
        options.platforms.append(rule);
    }
    // The messages name canonical folders, and the temporary folder may itself be reached through
    // a symbolic link, so the expected text needs the resolved path.
    const QString canonical = QFileInfo(scratch.path()).canonicalFilePath();
    // A copy on purpose, since the placeholders are replaced in it. With game as "out/game",
    // "OUT/game" becomes the canonical scratch path followed by "/out/game".
    for (QString message : qAsConst(messages)) {
        message.replace(QLatin1String("GAME"), canonical + QLatin1Char('/') + game);
        message.replace(QLatin1String("OUT"), canonical + QLatin1Char('/') + out);
        // Has to be registered before readGameTree() logs anything. A message that is expected but
        // does not come makes the test fail, so this checks the text as well as silencing it.
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("launcher-publish: ") + message));
    }
    Release release;
    QVERIFY(!readGameTree(options, &release));
}

void TestPublishSteps::readsTree()
{
    QTemporaryDir scratch;
    const QDir root(scratch.path());
    QVERIFY(writeWholeFile(root.filePath("game/b.txt"), "bb", baseTime));
    QVERIFY(writeWholeFile(root.filePath("game/data/a.dll"), "aaa", baseTime + 1));
    // A folder without files has to show up in the release too; a list derived from file paths
    // alone would lose it.
    QVERIFY(root.mkpath("game/empty"));
    // Neither "new" nor "new/out" exists, so the output path has to be made canonical from the
    // part that does.
    PublishOptions options = optionsFor(root.filePath("game"), root.filePath("new/out"));
    PlatformRule rule;
    QString error;
    QVERIFY(parsePlatformRule(QStringLiteral("*.dll=win"), &rule, &error));
    options.platforms.append(rule);

    Release release;
    QVERIFY(readGameTree(options, &release));
    const QString canonical = QFileInfo(scratch.path()).canonicalFilePath();
    QCOMPARE(release.game, canonical + "/game");
    QCOMPARE(release.out, canonical + "/new/out"); // not there yet
    QCOMPARE(release.directories, (QStringList{"data", "empty"}));
    QCOMPARE(release.files.size(), 2);
    // Paths are relative to the game folder and sorted, so "b.txt" comes before "data/a.dll" and
    // the positions can be relied on below.
    QCOMPARE(release.files.at(0).source.relativePath, QStringLiteral("b.txt"));
    // The version of a file is its modification time in whole seconds.
    QCOMPARE(release.files.at(0).source.version, baseTime);
    QCOMPARE(release.files.at(1).source.relativePath, QStringLiteral("data/a.dll"));
    QCOMPARE(release.files.at(1).source.platform, QStringLiteral("win"));
    QCOMPARE(release.files.at(1).source.size, 3);
    // Reading the tree does not look for older copies; previous stays null until planReuse() sets
    // it.
    QVERIFY(!release.files.at(1).previous);
}

// The walk lists folders on many threads: the tree and every refusal, in the order of a walk
// on one thread (depth first, each folder's entries by name), are the same for any number.
void TestPublishSteps::walkSameOnAnyThreads()
{
    QTemporaryDir scratch;
    // Resolved up front because the refusals below quote link targets, and the links are made from
    // this same text.
    const QString canonical = QFileInfo(scratch.path()).canonicalFilePath();
    const QString game = canonical + "/game";
    QVERIFY(writeWholeFile(game + "/a.txt", "a", baseTime));
    QVERIFY(writeWholeFile(game + "/bad:name.txt", "x", baseTime));
    // This folder is walked twice, once as d1 and once through d5/alias, so its bad name has to be
    // refused under both paths and f.dll listed under both.
    QVERIFY(writeWholeFile(game + "/d1/c:d", "x", baseTime));
    QVERIFY(writeWholeFile(game + "/d1/f.dll", "ff", baseTime + 1));
    QVERIFY(QDir(game).mkpath("d2"));
    // The link leads to the folder that contains it. Followed without a check, it would give
    // d2/loop/loop and so on without end.
    QVERIFY(QFile::link(game + "/d2", game + "/d2/loop"));
    QVERIFY(QDir(game).mkpath("d3"));
    QVERIFY(QFile::link(game + "/d3/nowhere", game + "/d3/dangling"));
    QVERIFY(QDir(game).mkpath("d4"));
    // The target is the parent of the game folder, so it exists and is readable, and has to be
    // refused only for where it lies.
    QVERIFY(QFile::link(canonical, game + "/d4/out"));
    QVERIFY(QDir(game).mkpath("d5"));
    QVERIFY(QFile::link(game + "/d1", game + "/d5/alias")); // no loop: walked again
    QVERIFY(QDir(game).mkpath("d6"));
    // A named pipe is neither a file nor a folder. Opening one to read can block until a writer
    // comes, so the walk has to tell by its type.
    QCOMPARE(::mkfifo(QFile::encodeName(game + "/d6/pipe").constData(), 0644), 0);
    QVERIFY(writeWholeFile(game + "/d7/good.txt", "g", baseTime));
    // Times the toolkit gives in whole milliseconds, then in seconds towards zero.
    const auto touch = [](const QString &path, time_t seconds, long nanoseconds) {
        // The first entry is the access time and the second the modification time, the one the
        // walk reports. utimensat is used because it sets nanoseconds.
        const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        return writeWholeFile(path, "t")
                && ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
    };
    // Half a second after -2 is -1.5 s, or -1500 ms, which cut towards zero gives -1. The seconds
    // field of stat alone would say -2, so a walk that copied it would differ from the toolkit.
    QVERIFY(touch(game + "/d7/before-1970.txt", -2, 500000000));
    // One nanosecond short of the next second; the version has to stay at baseTime and not be
    // rounded up.
    QVERIFY(touch(game + "/d7/fraction.txt", time_t(baseTime), 999999999));
    // The byte 0xff does not occur in UTF-8. The path is kept as bytes, and the file made with
    // open(), because a QString would not carry that byte through.
    const QByteArray raw = QFile::encodeName(game) + "/d7/bad\xff";
    const int fd = ::open(raw.constData(), O_CREAT | O_WRONLY, 0644);
    QVERIFY(fd >= 0);
    ::close(fd);
    // QTemporaryDir cannot see the file, so it would leave the folder behind.
    const auto removeRaw = qScopeGuard([&raw] { ::unlink(raw.constData()); });
    // The superuser reads every folder.
    const bool unreadable = ::geteuid() != 0;
    QVERIFY(writeWholeFile(game + "/d8/hidden.txt", "h", baseTime));
    // Write permission alone does not allow listing the folder, so the walk can name d8 but not
    // read what is in it.
    QVERIFY(QFile::setPermissions(game + "/d8", QFileDevice::WriteOwner));
    // Declared after scratch, so it runs before the temporary folder is removed. Without the
    // permissions back, the contents of d8 could not be deleted.
    const auto readable = qScopeGuard([&game] {
        QFile::setPermissions(game + "/d8",
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                      | QFileDevice::ExeOwner);
    });
    // Needs a filesystem that tells letter case apart. "X.BIN" sorts first and stays in the tree;
    // "x.bin" is the one dropped, which the file count further down relies on.
    QVERIFY(writeWholeFile(game + "/data/X.BIN", "X", baseTime));
    QVERIFY(writeWholeFile(game + "/data/x.bin", "x", baseTime));
    QVERIFY(QDir(game).mkpath("empty"));
    QVERIFY(writeWholeFile(game + "/manifest-kept.json", "k", baseTime));
    // Many folders, a few with a refusal of their own, so that the threads overlap.
    for (int i = 0; i < 40; ++i) {
        // Two digits make the names sort as the numbers do, m00 to m39, so the expected refusals
        // can be written in order of i.
        const QString folder = game + QString::asprintf("/many/m%02d", i);
        // Sizes run from 0 bytes (m00/f0.txt) to 43 (m39/f4.txt) and the time shifts with the
        // folder, so size or time taken from another folder's file would show in the comparisons.
        for (int j = 0; j < 5; ++j)
            QVERIFY(writeWholeFile(folder + QString::asprintf("/f%d.txt", j),
                                   QByteArray(i + j, 'm'), baseTime + i));
        // True for 4, 17 and 30, the three folders with an unsafe name in the expected list.
        if (i % 13 == 4)
            QVERIFY(writeWholeFile(folder + "/what?.txt", "q", baseTime));
        // True for 7, 18 and 29, where "Y.txt" and "y.txt" then differ only in case.
        if (i % 11 == 7)
            QVERIFY(writeWholeFile(folder + "/Y.txt", "Y", baseTime));
        if (i % 11 == 7)
            QVERIFY(writeWholeFile(folder + "/y.txt", "y", baseTime));
    }
    QVERIFY(writeWholeFile(game + "/releases/r.txt", "r", baseTime));
    QVector<PlatformRule> rules(2);
    QString error;
    QVERIFY(parsePlatformRule(QStringLiteral("*.dll=win"), &rules[0], &error));
    // The pattern spans folders: it matches f1.txt in m10 to m19, ten files, and nothing else in
    // the tree.
    QVERIFY(parsePlatformRule(QStringLiteral("many/m1*/f1.txt=lin"), &rules[1], &error));

    // Listed in walk order and compared by prefix, so a refusal may go on after the text given
    // here.
    QStringList expected{"unsafe name: \"bad:name.txt\"",
                         "unsafe name: \"d1/c:d\"",
                         "symbolic link loop: \"d2/loop\" -> \"" + game + "/d2\"",
                         "dangling symbolic link: \"d3/dangling\" -> \"" + game + "/d3/nowhere\"",
                         "symbolic link leaves the game folder: \"d4/out\" -> \"" + canonical
                                 + "\"",
                         "unsafe name: \"d5/alias/c:d\"",
                         "not a regular file or folder: \"d6/pipe\"",
                         "name is not valid UTF-8: \"d7/bad%FF\" (shown %-encoded)"};
    // Belongs between d7 and data, since a digit sorts before a letter. That is why the list is
    // built in two parts.
    if (unreadable)
        expected.append("cannot read the folder \"d8\"");
    expected += QStringList{"names differ only in letter case: \"data/X.BIN\" and \"data/x.bin\"",
                            "name reserved for the launcher: \"manifest-kept.json\"",
                            "unsafe name: \"many/m04/what?.txt\"",
                            "names differ only in letter case: \"many/m07/Y.txt\" and "
                            "\"many/m07/y.txt\"",
                            "unsafe name: \"many/m17/what?.txt\"",
                            "names differ only in letter case: \"many/m18/Y.txt\" and "
                            "\"many/m18/y.txt\"",
                            "names differ only in letter case: \"many/m29/Y.txt\" and "
                            "\"many/m29/y.txt\"",
                            "unsafe name: \"many/m30/what?.txt\"",
                            "name reserved for the published tree: \"releases\""};

    GameTree serial;
    QStringList serialProblems;
    // One thread and no progress line: this result is checked in full and then serves as the
    // measure for the other thread counts. The walk returns false because of the refusals but
    // still fills the tree with the rest.
    QVERIFY(!scanGameFolder(game, rules, &serial, &serialProblems, nullptr, 1));
    // Comparing the counts first ends the test on a mismatch, so the loop cannot index past either
    // list.
    QCOMPARE(serialProblems.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(serialProblems.at(i).startsWith(expected.at(i)),
                 qPrintable(serialProblems.at(i) + " is not " + expected.at(i)));
    // Holds d5/alias, since a link inside the game folder is followed, and d8, although it cannot
    // be read. The refused links and "releases" are left out.
    QStringList directories{"d1", "d2", "d3", "d4",   "d5",    "d5/alias",
                            "d6", "d7", "d8", "data", "empty", "many"};
    for (int i = 0; i < 40; ++i)
        directories.append(QString::asprintf("many/m%02d", i));
    directories.sort();
    QCOMPARE(serial.directories, directories);
    QStringList paths;
    for (const SourceFile &file : qAsConst(serial.files))
        paths.append(file.relativePath);
    QVERIFY(std::is_sorted(paths.cbegin(), paths.cend()));
    QVERIFY(paths.contains("d5/alias/f.dll"));
    QVERIFY(paths.contains("d7/good.txt"));
    // Each file as the toolkit sees it.
    for (const SourceFile &file : qAsConst(serial.files)) {
        // QFileInfo looks at each path independently of the walk, which makes it the check on
        // size, time and type.
        const QFileInfo info(file.absolutePath);
        QCOMPARE(info.absoluteFilePath(), file.absolutePath);
        QVERIFY2(info.isFile(), qPrintable(file.absolutePath));
        QCOMPARE(file.size, info.size());
        QCOMPARE(file.version, info.lastModified().toSecsSinceEpoch());
    }
    QCOMPARE(serial.files.at(paths.indexOf("d7/before-1970.txt")).version, qint64(-1));
    QCOMPARE(serial.files.at(paths.indexOf("d7/fraction.txt")).version, baseTime);
    // The path stays as walked, through the link, and is not resolved to d1.
    QCOMPARE(serial.files.at(paths.indexOf("d5/alias/f.dll")).absolutePath,
             game + "/d5/alias/f.dll");
    QCOMPARE(paths.contains("d8/hidden.txt"), !unreadable);
    // a.txt, d1/f.dll, d5/alias/f.dll, 3 in d7, data/X.BIN, 200 in many, 3 Y.txt there.
    QCOMPARE(paths.size(), 210 + (unreadable ? 0 : 1));

    // Five rounds for each thread count, twenty walks in all, because an ordering mistake between
    // threads shows only under some timings.
    for (const int threads : {2, 3, 8, 32}) {
        for (int round = 0; round < 5; ++round) {
            GameTree tree;
            QStringList problems;
            ProgressLine progress("walking", -1);
            // Each walk gets a progress line, unlike the serial one, so reporting must not change
            // the result either.
            QVERIFY(!scanGameFolder(game, rules, &tree, &problems, &progress, threads));
            QCOMPARE(problems, serialProblems);
            QCOMPARE(tree.directories, serial.directories);
            QCOMPARE(tree.files.size(), serial.files.size());
            for (int i = 0; i < tree.files.size(); ++i) {
                const SourceFile &file = tree.files.at(i);
                const SourceFile &one = serial.files.at(i);
                QCOMPARE(file.relativePath, one.relativePath);
                QCOMPARE(file.absolutePath, one.absolutePath);
                QCOMPARE(file.size, one.size);
                QCOMPARE(file.version, one.version);
                QCOMPARE(file.platform, one.platform);
            }
        }
    }
    // Checking the serial tree is enough here: the loop above found the platforms of the other
    // walks equal to it.
    for (const SourceFile &file : qAsConst(serial.files)) {
        if (file.relativePath.endsWith(".dll"))
            QCOMPARE(file.platform, QStringLiteral("win"));
        else if (file.relativePath.startsWith("many/m1") && file.relativePath.endsWith("/f1.txt"))
            QCOMPARE(file.platform, QStringLiteral("lin"));
        else
            QVERIFY2(file.platform.isEmpty(), qPrintable(file.relativePath));
    }

    // A folder the walk can publish: the same on any number of threads, and true.
    const QString clean = canonical + "/clean";
    for (int i = 0; i < 30; ++i)
        QVERIFY(writeWholeFile(clean + QString::asprintf("/d%02d/sub/f.bin", i), "c", baseTime));
    GameTree one;
    QStringList none;
    // The same problem list goes to both walks, so one check at the end covers them. No rule is
    // given, and this time the return value has to be true.
    QVERIFY(scanGameFolder(clean, {}, &one, &none, nullptr, 1));
    GameTree many;
    QVERIFY(scanGameFolder(clean, {}, &many, &none, nullptr, 6));
    QVERIFY(none.isEmpty());
    QCOMPARE(many.directories, one.directories);
    QCOMPARE(many.files.size(), 30);
    QCOMPARE(one.files.size(), 30);
    for (int i = 0; i < 30; ++i)
        QCOMPARE(many.files.at(i).relativePath, one.files.at(i).relativePath);
}

// A file is reused only when size and time match the published tree and both of its old
// copies still hold what the state says.
void TestPublishSteps::plansAndProvesReuse()
{
    QTemporaryDir scratch;
    const QDir root(scratch.path());
    const QString game = root.filePath("game");
    const QString out = root.filePath("out");
    const QByteArray kept = randomBytes(3 * chunk, 1);
    const QByteArray sameStamp = randomBytes(2 * chunk, 2);
    // All four files share one time, so what decides their fate later is size, content or the
    // state of the old copies.
    QVERIFY(writeWholeFile(game + "/kept.bin", kept, baseTime));
    QVERIFY(writeWholeFile(game + "/same-stamp.bin", sameStamp, baseTime));
    QVERIFY(writeWholeFile(game + "/damaged.bin", randomBytes(chunk + 5, 3), baseTime));
    QVERIFY(writeWholeFile(game + "/resized.bin", randomBytes(100, 4), baseTime));
    // Makes the older tree and its state that the rest of the test plans against.
    QCOMPARE(publish(optionsFor(game, out)), Published);

    // Other bytes behind the same size and time; a damaged compressed copy of the same size;
    // a new size; a file the tree does not have.
    QVERIFY(writeWholeFile(game + "/same-stamp.bin", randomBytes(2 * chunk, 22), baseTime));
    QByteArray packed = readWholeFile(out + "/damaged.bin.qtzip");
    // An exclusive or with a value other than zero is sure to change the byte. The size stays the
    // same, so only reading the copy can reveal the damage.
    packed[packed.size() / 2] = char(packed.at(packed.size() / 2) ^ 0x5a);
    QVERIFY(writeWholeFile(out + "/damaged.bin.qtzip", packed));
    QVERIFY(writeWholeFile(game + "/resized.bin", randomBytes(101, 4), baseTime));
    QVERIFY(writeWholeFile(game + "/new.bin", randomBytes(10, 5), baseTime));

    Steps steps(optionsFor(game, out));
    QVERIFY(readGameTree(steps.options, &steps.release));
    planReuse(steps.options, &steps.release);
    // Planning goes by size and time and does not read content. same-stamp.bin and damaged.bin
    // therefore still pass here, and drop out only when the next step compares digests.
    for (const char *path : {"kept.bin", "same-stamp.bin", "damaged.bin"})
        QVERIFY2(steps.file(path)->previous, path);
    // resized.bin went from 100 to 101 bytes under the same time, and new.bin has no older entry
    // to match.
    for (const char *path : {"resized.bin", "new.bin"})
        QVERIFY2(!steps.file(path)->previous, path);
    QCOMPARE(steps.file("kept.bin")->previous->hash, Md5::hashHex(kept));

    QVERIFY(reuseProvenCopies(steps.options, steps.staging, steps.reader, &steps.release,
                              &steps.toPack));
    const ReleaseFile *reused = steps.file("kept.bin");
    // A reused file skips packing, so both its digests have to be filled in by the proof, as later
    // steps read them from the same fields.
    QVERIFY(reused->reused);
    QCOMPARE(reused->hash, Md5::hashHex(kept));
    QCOMPARE(reused->packedHash, Md5::hashHex(readWholeFile(out + "/kept.bin.qtzip")));
    // Linked, not copied.
    QCOMPARE(inodeOf(steps.staging.filePath("kept.bin")), inodeOf(out + "/kept.bin"));
    QCOMPARE(inodeOf(steps.staging.filePath("kept.bin.qtzip")), inodeOf(out + "/kept.bin.qtzip"));

    QStringList packing;
    for (const ReleaseFile *file : qAsConst(steps.toPack)) {
        QVERIFY(!file->reused);
        packing.append(file->source.relativePath);
    }
    // The order of the list is left open here; only which files are on it matters.
    packing.sort();
    QCOMPARE(packing, (QStringList{"damaged.bin", "new.bin", "resized.bin", "same-stamp.bin"}));
    // The old plain copy holds other bytes than the game folder now, so it must not be left in
    // staging after the proof failed.
    QVERIFY(!QFileInfo::exists(steps.staging.filePath("same-stamp.bin")));

    // Packed with other settings, nothing is planned for reuse.
    PublishOptions otherLevel = optionsFor(game, out);
    // The tree was packed at level 6. Old compressed copies would not be what level 9 gives, so
    // every file loses its plan, even those with matching size and time.
    otherLevel.level = 9;
    Release again;
    QVERIFY(readGameTree(otherLevel, &again));
    planReuse(otherLevel, &again);
    for (const ReleaseFile &file : qAsConst(again.files))
        QVERIFY2(!file.previous, qPrintable(file.source.relativePath));
}

void TestPublishSteps::packsAndIndexes()
{
    QTemporaryDir scratch;
    const QDir root(scratch.path());
    // 20487 bytes make five full blocks and a last one of 7 bytes.
    const QByteArray large = randomBytes(5 * chunk + 7, 6);
    const QByteArray small = randomBytes(chunk / 2, 7);
    QVERIFY(writeWholeFile(root.filePath("game/data/large.bin"), large, baseTime));
    QVERIFY(writeWholeFile(root.filePath("game/small.bin"), small, baseTime));

    Steps steps(optionsFor(root.filePath("game"), root.filePath("out")));
    QVERIFY(steps.throughPacking());
    QCOMPARE(steps.toPack.size(), 2);
    // Called in the path layout as well, where the files stay at their own relative paths.
    QVERIFY(placeObjects(steps.options, steps.staging, &steps.release, steps.toPack));
    // Comes after all reading is done, so that a change during packing is still noticed before a
    // release is written.
    QVERIFY(sourcesUnchanged(steps.release));
    QVERIFY(placeIndexes(steps.options, steps.staging, &steps.release));

    const ReleaseFile *largeFile = steps.file("data/large.bin");
    QCOMPARE(largeFile->hash, Md5::hashHex(large));
    QCOMPARE(readWholeFile(steps.staging.filePath("data/large.bin")), large);
    const QByteArray packed = readWholeFile(steps.staging.filePath("data/large.bin.qtzip"));
    // The digest recorded in the release has to be that of the compressed bytes on disk, since the
    // state and later reuse go by it.
    QCOMPARE(largeFile->packedHash, Md5::hashHex(packed));
    QCOMPARE(largeFile->packedSize, qint64(packed.size()));
    // Six blocks: an index, and the manifest's digest is that of its head.
    QVERIFY(!largeFile->indexMd5.isEmpty());
    const QByteArray indexBytes = readWholeFile(steps.staging.filePath("data/large.bin.qtidx"));
    Problem indexProblem;
    // The head has to be a real part of the index: longer than nothing and shorter than the whole.
    // Otherwise the comparison below could not tell a digest of the head from one of the entire
    // file.
    const qint64 head = BlockIndex::headLengthOf(indexBytes, large.size(), &indexProblem);
    QVERIFY2(head > 0 && head < indexBytes.size(), qPrintable(indexProblem.detail));
    QCOMPARE(largeFile->indexMd5, Md5::hashHex(indexBytes.left(int(head))));
    // One block: nothing to index.
    QVERIFY(steps.file("small.bin")->indexMd5.isEmpty());
    QVERIFY(!QFileInfo::exists(steps.staging.filePath("small.bin.qtidx")));

    // A file that changes after it was read is caught.
    QVERIFY(writeWholeFile(root.filePath("game/small.bin"), small + "more", baseTime));
    QTest::ignoreMessage(QtWarningMsg,
                         "launcher-publish: small.bin changed while it was being published; "
                         "run again");
    QVERIFY(!sourcesUnchanged(steps.release));
}

// Identical files share one object; an object the published tree holds keeps its bytes; the
// launcher is also at its path.
void TestPublishSteps::placesObjects()
{
    QTemporaryDir scratch;
    const QDir root(scratch.path());
    const QString game = root.filePath("game");
    const QString out = root.filePath("out");
    const QByteArray old = randomBytes(2 * chunk, 8);
    const QByteArray twin = randomBytes(chunk, 9);
    const QByteArray launcher = randomBytes(3000, 10);
    QVERIFY(writeWholeFile(game + "/old.bin", old, baseTime));
    // Puts the first object into the published tree, for the check that it is kept.
    QCOMPARE(publish(optionsFor(game, out, PublishLayout::Objects)), Published);
    // An object's path follows from the digest of the plain content, so equal content leads to the
    // same path whatever the file is called.
    const QString oldObject = ContentNames::objectPath(QString::fromLatin1(Md5::hashHex(old)));
    QVERIFY(QFileInfo(out + '/' + oldObject).isFile());

    // The old content comes back under a new time, so it is packed again.
    QVERIFY(writeWholeFile(game + "/old.bin", old, baseTime + 5));
    QVERIFY(writeWholeFile(game + "/a/twin.bin", twin, baseTime));
    QVERIFY(writeWholeFile(game + "/b/twin.bin", twin, baseTime));
    QVERIFY(writeWholeFile(game + "/" + ContentNames::launcherExecutable, launcher, baseTime));

    Steps steps(optionsFor(game, out, PublishLayout::Objects));
    QVERIFY(steps.throughPacking());
    // All four are packed: old.bin because its time moved on by 5 seconds, and both twins although
    // their content is equal. Sharing is settled only when objects are placed, once the digests
    // are known.
    QCOMPARE(steps.toPack.size(), 4);
    QVERIFY(placeObjects(steps.options, steps.staging, &steps.release, steps.toPack));

    QVERIFY(!QFileInfo::exists(steps.staging.filePath(".packing")));
    const QString twinObject = ContentNames::objectPath(QString::fromLatin1(Md5::hashHex(twin)));
    QCOMPARE(storedPath(steps.options, *steps.file("a/twin.bin")), twinObject);
    QCOMPARE(storedPath(steps.options, *steps.file("b/twin.bin")), twinObject);
    QCOMPARE(readWholeFile(steps.staging.filePath(twinObject)), twin);
    // Only one compressed copy remains, so both entries have to carry its digest.
    QCOMPARE(steps.file("b/twin.bin")->packedHash, steps.file("a/twin.bin")->packedHash);
    QCOMPARE(steps.file("a/twin.bin")->packedHash,
             Md5::hashHex(readWholeFile(steps.staging.filePath(twinObject + ".qtzip"))));
    QVERIFY(!QFileInfo::exists(steps.staging.filePath("a/twin.bin")));

    // The object already published is the same file, not the one just packed.
    QCOMPARE(inodeOf(steps.staging.filePath(oldObject)), inodeOf(out + '/' + oldObject));
    // The plain object and its compressed copy have to come from the published tree as a pair.
    QCOMPARE(inodeOf(steps.staging.filePath(oldObject + ".qtzip")),
             inodeOf(out + '/' + oldObject + ".qtzip"));
    // The digest of the fresh packing has to give way to that of the copy that was kept, or the
    // state would describe bytes that are not in the tree.
    QCOMPARE(steps.file("old.bin")->packedHash,
             Md5::hashHex(readWholeFile(out + '/' + oldObject + ".qtzip")));

    const QString launcherObject = steps.staging.filePath(storedPath(
            steps.options, *steps.file(QString::fromLatin1(ContentNames::launcherExecutable))));
    // The launcher's fixed path is a hard link to its object, so both names hold the same bytes
    // without taking space twice.
    QCOMPARE(inodeOf(steps.staging.filePath(ContentNames::launcherExecutable)),
             inodeOf(launcherObject));
    QVERIFY(QFileInfo(steps.staging.filePath(ContentNames::launcherExecutable) + ".qtzip")
                    .isFile());
}

void TestPublishSteps::manifestAndState()
{
    QTemporaryDir scratch;
    const QDir root(scratch.path());
    const QString game = root.filePath("game");
    const QByteArray large = randomBytes(4 * chunk, 11);
    // Four full blocks, so this file gets an index, while the four bytes of tool.so get none. The
    // manifest has to show both cases.
    QVERIFY(writeWholeFile(game + "/data/large.bin", large, baseTime));
    QVERIFY(writeWholeFile(game + "/bin/tool.so", "tool", baseTime + 1));

    Steps steps(optionsFor(game, root.filePath("out"), PublishLayout::Objects));
    // Set on the copy inside Steps, and before throughPacking(), because platforms are given to
    // the files while the tree is read.
    steps.options.gameServer = QStringLiteral("play.example:7000");
    PlatformRule rule;
    QString error;
    QVERIFY(parsePlatformRule(QStringLiteral("*.so=linux"), &rule, &error));
    steps.options.platforms.append(rule);
    QVERIFY(steps.throughPacking());
    QVERIFY(placeObjects(steps.options, steps.staging, &steps.release, steps.toPack));
    QVERIFY(placeIndexes(steps.options, steps.staging, &steps.release));

    Manifest manifest;
    // Read back with the parser instead of comparing text, which checks that what is written can
    // also be understood. The exact bytes are compared further down.
    QVERIFY(Manifest::parse(buildManifest(steps.options, steps.release), &manifest));
    QCOMPARE(manifest.gameServer, QStringLiteral("play.example:7000"));
    QCOMPARE(manifest.fileCount(), 2);
    QHash<QString, ManifestFile> entries;
    for (const ManifestDirectory &directory : qAsConst(manifest.directories)) {
        for (const ManifestFile &entry : directory.files)
            entries.insert(directory.path + '/' + entry.name, entry);
    }
    const ManifestFile largeEntry = entries.value("./data/large.bin");
    const QString largeObject = ContentNames::objectPath(QString::fromLatin1(Md5::hashHex(large)));
    QCOMPARE(largeEntry.hash(), QString::fromLatin1(Md5::hashHex(large)));
    QCOMPARE(largeEntry.version, baseTime);
    QVERIFY(largeEntry.hasObject());
    QCOMPARE(largeEntry.object(), largeObject);
    QCOMPARE(largeEntry.index(), largeObject + ".qtidx");
    QCOMPARE(largeEntry.indexMd5(), QString::fromLatin1(steps.file("data/large.bin")->indexMd5));
    const ManifestFile toolEntry = entries.value("./bin/tool.so");
    QCOMPARE(toolEntry.platform(), QStringLiteral("linux"));
    QCOMPARE(toolEntry.size, 4);
    // An index that does not exist is an empty path, not a path to a missing file.
    QVERIFY(toolEntry.index().isEmpty());

    // Runs before the state is built, because the stamp lines come from what this step records in
    // the release.
    stampCopies(steps.options, steps.staging, &steps.release);
    const PublishState state = releaseState(steps.options, steps.release, 7);
    QVERIFY(state.isCurrent());
    // One line for each of the two files.
    QCOMPARE(state.stampsText().count('\n'), 2);
    // Written without the table: the same state, the same stamp lines.
    const StateFiles files = releaseStateFiles(steps.options, steps.release, 7);
    // The JSON has to agree byte for byte, while the stamp lines are sorted first, so only their
    // order may differ.
    QCOMPARE(files.json, state.toJson());
    const auto lines = [](const QByteArray &text) {
        QList<QByteArray> sorted = text.split('\n');
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    };
    QCOMPARE(lines(files.stamps), lines(state.stampsText()));
    QVERIFY(state.packedWith(chunk, 6));
    QCOMPARE(state.sequence, quint64(7));
    QCOMPARE(state.packed.size(), 2);
    // The state keeps the digest of the compressed copy, not of the content. That is what lets a
    // later run prove the old copy without packing again.
    QCOMPARE(state.packed.value("data/large.bin").md5,
             Md5::hashHex(readWholeFile(steps.staging.filePath(largeObject + ".qtzip"))));

    // Unsigned: the manifest and the state land in staging, and no release is kept.
    const QByteArray bytes = buildManifest(steps.options, steps.release);
    // Byte for byte what launchers of every release read: compact, keys in order, each entry's
    // digest and object as text.
    const QString toolObject = ContentNames::objectPath(QString::fromLatin1(Md5::hashHex("tool")));
    // QJsonObject keeps its keys sorted, so the order they are written in here does not matter.
    // What does matter is which keys exist: large.bin has no "platform" and tool.so no "index" or
    // "index-md5", while empty "files" and "directories" are still written.
    const QJsonObject written{
            {"game-server", "play.example:7000"},
            {".",
             QJsonObject{
                     {"files", QJsonArray()},
                     {"directories",
                      QJsonObject{
                              {"bin",
                               QJsonObject{
                                       {"files",
                                        QJsonArray{QJsonObject{
                                                {"name", "tool.so"},
                                                {"size", 4},
                                                {"hash", QString::fromLatin1(Md5::hashHex("tool"))},
                                                {"version", baseTime + 1},
                                                {"platform", "linux"},
                                                {"object", toolObject}}}},
                                       {"directories", QJsonObject()}}},
                              {"data",
                               QJsonObject{
                                       {"files",
                                        QJsonArray{QJsonObject{
                                                {"name", "large.bin"},
                                                {"size", 4 * chunk},
                                                {"hash", QString::fromLatin1(Md5::hashHex(large))},
                                                {"version", baseTime},
                                                {"object", largeObject},
                                                {"index", QString(largeObject + ".qtidx")},
                                                {"index-md5",
                                                 QString::fromLatin1(steps.file("data/large.bin")
                                                                             ->indexMd5)}}}},
                                       {"directories", QJsonObject()}}}}}}}};
    QCOMPARE(bytes, QJsonDocument(written).toJson(QJsonDocument::Compact));
    // Takes the finished manifest bytes and the state separately, so the same bytes can be
    // compared with the file on disk.
    QVERIFY2(writeRelease(steps.options, steps.release.out, steps.staging, bytes, state, &error),
             qPrintable(error));
    QCOMPARE(readWholeFile(steps.staging.filePath("manifest.json")), bytes);
    // Compact, and its gzip copy beside it inflates to the same bytes.
    QVERIFY2(!bytes.contains('\n') && !bytes.contains(": "), bytes.constData());
    QByteArray inflated;
    Problem problem;
    QVERIFY2(GzipCopy::inflate(readWholeFile(steps.staging.filePath("manifest.json.gz")),
                               bytes.size(), &inflated, &problem),
             qPrintable(problem.logText()));
    QCOMPARE(inflated, bytes);
    // The state is loaded from staging, which shows it was written beside the manifest and can be
    // read by the next run.
    QCOMPARE(PublishState::read(steps.staging.path()).packed.value("bin/tool.so").md5,
             steps.file("bin/tool.so")->packedHash);
    QVERIFY(!QFileInfo::exists(steps.staging.filePath("manifest.json.minisig")));
    // Also holds when the folder was not made at all.
    QVERIFY(QDir(steps.staging.filePath("releases")).isEmpty());
}

// Launchers of earlier releases refuse a manifest past 16 MiB: one is written only when the
// publisher is told every player reads larger ones.
void TestPublishSteps::manifestPastTheLegacyCap()
{
    QTemporaryDir scratch;
    PublishOptions options = optionsFor(scratch.filePath("game"), scratch.filePath("out"));
    const QDir staging(scratch.filePath("staging"));
    // The folder itself has to be made here, since writeRelease() is called without the earlier
    // steps.
    QVERIFY(staging.mkpath("."));
    const PublishState state;
    QString error;

    // Blanks are no manifest, but writeRelease() takes the bytes as they are, so only their number
    // counts. Exactly 16777216 bytes still have to pass.
    const QByteArray atCap(legacyManifestCap, ' ');
    QVERIFY2(writeRelease(options, options.outDir, staging, atCap, state, &error),
             qPrintable(error));

    const QByteArray pastCap(legacyManifestCap + 1, ' ');
    // Removed so that the check after the refusal shows whether that call wrote anything.
    QVERIFY(QFile::remove(staging.filePath("manifest.json")));
    QVERIFY(!writeRelease(options, options.outDir, staging, pastCap, state, &error));
    // One byte past the cap is 16777217. The message has to give that size and name the option
    // that lifts the limit.
    QVERIFY2(error.contains("16777217 bytes") && error.contains("--large-manifest"),
             qPrintable(error));
    QVERIFY(!QFileInfo::exists(staging.filePath("manifest.json")));

    options.largeManifest = true;
    QVERIFY2(writeRelease(options, options.outDir, staging, pastCap, state, &error),
             qPrintable(error));
    QCOMPARE(QFileInfo(staging.filePath("manifest.json")).size(), pastCap.size());
    // Blanks compress to a tiny part of their size, so a larger file would mean the copy was
    // stored unpacked.
    QVERIFY(QFileInfo(staging.filePath("manifest.json.gz")).size() < 1024 * 1024);
}

namespace {

// Every file below root by its relative path, with its content; but the stamps, which hold this
// disk's file ids.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> files;
    // QDir::Hidden is needed for names with a leading dot, such as .publish-state.json. Only files
    // are collected, so two trees that differ in empty folders alone compare equal.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName() != PublishState::stampsFileName())
            files.insert(QDir(root).relativeFilePath(path), readWholeFile(path));
    }
    return files;
}

// Has to follow the order of stepsInOrder in cutRunThenRerun(). The assertion there compares only
// the lengths, so a swapped pair would compile and label the rows wrongly.
const char *const stepNames[] = {
        "staging folders made", "kept copies placed", "files packed",  "objects placed",
        "indexes placed",       "copies stamped",     "staging swept", "release written",
};

} // namespace

void TestPublishSteps::cutRunThenRerun_data()
{
    QTest::addColumn<int>("steps");
    QTest::addColumn<bool>("objects");
    // Two layouts with eight cuts each make sixteen rows. The number is how many steps run: 1
    // stops after the folders are made, 8 runs all of them but still does not swap.
    for (const bool objects : {false, true}) {
        for (int steps = 1; steps <= int(std::size(stepNames)); ++steps)
            QTest::addRow("%s, cut with %s", objects ? "objects" : "paths", stepNames[steps - 1])
                    << steps << objects;
    }
}

// A run cut at any point, on the staging tree the last swap left, never touches the served
// tree, and the next run publishes what a run from an empty staging tree publishes.
void TestPublishSteps::cutRunThenRerun()
{
    QFETCH(int, steps);
    QFETCH(bool, objects);
    QTemporaryDir scratch;
    const QString game = scratch.filePath("game");
    const PublishLayout layout = objects ? PublishLayout::Objects : PublishLayout::Paths;
    const PublishOptions options = optionsFor(game, scratch.filePath("out"), layout);
    // Same game folder and settings as options; only the output differs, so the two trees can be
    // compared at the end.
    const PublishOptions reference = optionsFor(game, scratch.filePath("reference"), layout);
    QVERIFY(writeWholeFile(game + "/steady.bin", randomBytes(3 * chunk, 51), baseTime));
    QVERIFY(writeWholeFile(game + "/data/big.bin", randomBytes(4 * chunk, 52), baseTime));
    QVERIFY(writeWholeFile(game + "/gone.bin", randomBytes(chunk, 53), baseTime));
    QVERIFY(writeWholeFile(game + "/other.bin", randomBytes(100, 54), baseTime));
    QCOMPARE(publish(options), Published);
    // A change between the two runs, so the tree left over from the first one differs from the
    // tree being served.
    QVERIFY(writeWholeFile(game + "/other.bin", randomBytes(101, 55), baseTime + 10));
    QCOMPARE(publish(options), Published);
    // Published once only, so no earlier tree is left behind for its next run to build on.
    QCOMPARE(publish(reference), Published);

    // Replaced where the kept tree links the served copy, removed, added, an index dropped.
    QVERIFY(writeWholeFile(game + "/steady.bin", randomBytes(3 * chunk, 56), baseTime + 20));
    QVERIFY(QFile::remove(game + "/gone.bin"));
    QVERIFY(writeWholeFile(game + "/new/added.bin", randomBytes(2 * chunk, 57), baseTime));
    // Shrinks from four blocks to half of one, so the old index in the kept tree has to disappear
    // and not be published beside the new file.
    QVERIFY(writeWholeFile(game + "/data/big.bin", randomBytes(chunk / 2, 58), baseTime + 30));
    const QMap<QString, QByteArray> served = snapshot(options.outDir);
    {
        Release release;
        QVERIFY(readGameTree(options, &release));
        TreeLock lock;
        QString error;
        QVERIFY2(lock.acquire(release.out, &error), qPrintable(error));
        TreeSwap swap(release.out);
        // Only the staging side of the swap is used. The block ends without swapping, so even
        // after all eight steps the served tree has to be the old one.
        QVERIFY2(swap.createStaging(&error), qPrintable(error));
        const QDir staging(swap.stagingPath());
        // Jobs, chunk size and level match what publish() uses for these options, so copies the
        // cut run leaves are of the same kind as those the next run makes.
        Packer packer(2, chunk, 6);
        const Reader reader{&packer};
        QVector<ReleaseFile *> toPack;
        // The steps capture the locals by reference and pass results on through release and
        // toPack. Those without a result of their own return true, so that all fit one loop.
        const std::function<bool()> stepsInOrder[] = {
                [&] {
                    makeStagingFolders(options, release, staging);
                    return true;
                },
                [&] {
                    planReuse(options, &release);
                    return reuseProvenCopies(options, staging, reader, &release, &toPack);
                },
                [&] { return packFiles(options, staging, reader, toPack); },
                [&] {
                    return placeObjects(options, staging, &release, toPack)
                            && sourcesUnchanged(release);
                },
                [&] { return placeIndexes(options, staging, &release); },
                [&] {
                    stampCopies(options, staging, &release);
                    return true;
                },
                [&] {
                    // gone.bin may still lie in the kept tree from the earlier swap. It is no
                    // longer in the release, and the last comparison fails if it reaches the
                    // served tree.
                    sweepStaging(options, staging, release);
                    return true;
                },
                [&] {
                    // Comes last because the manifest needs the digests of objects and indexes,
                    // and the state what stampCopies() recorded.
                    return writeRelease(options, release.out, staging,
                                        buildManifest(options, release),
                                        releaseState(options, release, 0), &error);
                },
        };
        static_assert(std::size(stepsInOrder) == std::size(stepNames));
        // Runs the first steps only; the cut comes from leaving the block early, with whatever is
        // in staging at that point.
        for (int step = 0; step < steps; ++step)
            QVERIFY2(stepsInOrder[step](), stepNames[step]);
    }
    QVERIFY2(snapshot(options.outDir) == served, "the cut run changed the served tree");

    QCOMPARE(publish(options), Published);
    QCOMPARE(publish(reference), Published);
    // The snapshots include .publish-state.json, so the state has to match as well, although one
    // folder has been published three times and the other twice.
    QVERIFY2(snapshot(options.outDir) == snapshot(reference.outDir),
             "the run after the cut published another tree than a run from an empty staging tree");
}

// Makes a main() with a QCoreApplication, so no display is needed. The moc include has to come
// after the class, because it is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPublishSteps)
#include "tst_publishsteps.moc"
