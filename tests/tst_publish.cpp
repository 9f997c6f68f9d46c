// launcher-publish, run as the operator runs it: a game folder in, a content tree out. The
// compressed copies are read back here with the toolkit's own QDataStream and qUncompress, not
// with the core block reader, so a fault shared by the publisher and the launcher's reader
// cannot hide itself.

#include "blockindex.h"
#include "testhelpers.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#ifdef LAUNCHER_DEVSERVER_PATH
#include "devserver.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::noProblem;
using TestSupport::randomBytes;
using TestSupport::readWholeFile;

namespace {

constexpr int chunk = 64 * 1024; // small blocks, so modest files span several
// Taken once when the program starts, so files written at different moments of a run still share
// one time. Rewriting a file without naming a version therefore leaves its modification time as it
// was, which incrementalRerun needs for new content behind an old time; a small offset such as
// baseTime + 50 makes a file look changed.
const qint64 baseTime = QDateTime::currentSecsSinceEpoch() - 100000;

// The defaults describe a run that came to nothing. Tests look at finished as well as exitCode,
// since a publisher that hangs must not be mistaken for one that refused its input.
struct Run
{
    bool finished = false;
    int exitCode = -1;
    QString errorOutput;
};

// Starts the publisher as a process of its own and blocks until it ends, for at most 240000 ms. A
// process still running then is killed and waited for, so it cannot go on writing into a temporary
// folder that is about to be removed. A crash or a kill is reported as exit code -1, which is
// neither the 0 of a publish nor the 2 of a refusal. Standard error is kept for the tests that
// search its messages.
Run runPublish(const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(LAUNCHER_PUBLISH_PATH), arguments);
    Run run;
    run.finished = process.waitForFinished(240000);
    if (!run.finished) {
        process.kill();
        process.waitForFinished();
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errorOutput = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Makes text that compresses well, in contrast to randomBytes, and is the same for the same size
// and seed. The loop appends whole lines until size is reached and then cuts the last one. A line
// is 19 to 21 bytes long, so the buffer ends at most 20 bytes beyond size, within the 32 reserved:
// for size 1000 the loop can stop no later than at 1020.
QByteArray textBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes;
    bytes.reserve(size + 32); // a builder's += reserves exactly, which would copy every time
    while (bytes.size() < size) {
        bytes.append("line ");
        bytes.append(QByteArray::number(generator.bounded(1000)));
        bytes.append(" of the moor\n");
    }
    bytes.truncate(size);
    return bytes;
}

// Writes a game file and gives it a fixed modification time.
bool putFile(const QString &path, const QByteArray &content, qint64 version = baseTime)
{
    return TestSupport::writeWholeFile(path, content, version);
}

// Every file below root (hidden ones too) by its relative path, with its content; but the
// publisher's stamps, which hold this disk's file ids and times.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> files;
    // Without FollowSymlinks the walk does not enter linked folders, so the link in
    // outputPlacement does not bring in the game's data a second time. Hidden files are asked for
    // because a leftover with a leading dot must show up as a difference.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName() == QLatin1String(".publish-stamps"))
            continue;
        files.insert(QDir(root).relativeFilePath(path), readWholeFile(path));
    }
    return files;
}

// Lists one folder level, hidden names included, because the publisher's staging tree has a name
// with a leading dot. The tests compare the whole list, so a leftover lock or staging folder fails
// them even if its name is not known here. Sorting by name gives the fixed order that the expected
// lists are written in.
QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Every folder below root, empty ones too, by its relative path.
QStringList foldersBelow(const QString &root)
{
    // Complements snapshot, which sees files only: an emptied folder left behind by a re-run is
    // visible here and nowhere else. QDirIterator promises no order, hence the sort before two
    // trees are compared.
    QStringList folders;
    QDirIterator it(root, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        folders.append(QDir(root).relativeFilePath(it.next()));
    folders.sort();
    return folders;
}

// Gives lower case hex digits, and the manifest's values are compared with it as plain bytes, so
// upper case digits in a manifest would count as a wrong hash.
QByteArray md5(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// What unpack found. An empty error means that the input was read to its end; otherwise bytes and
// blocks hold what came before the block that failed. largestBlock is a size after unpacking, to
// be held against the chunk size.
struct Unpacked
{
    QByteArray bytes;
    int blocks = 0;
    int largestBlock = 0;
    QString error;
};

// The launcher's reading of a ".qtzip": byte arrays from a data stream, each qUncompress'd.
Unpacked unpack(const QByteArray &packed)
{
    Unpacked result;
    QDataStream stream(packed);
    // Empty input never enters the loop and gives zero blocks without an error. That is the right
    // reading of an empty file's compressed copy, so a copy that was cut to nothing is found only
    // by comparing the bytes with the source.
    while (!stream.atEnd()) {
        QByteArray block;
        stream >> block;
        // The stream stores a byte array as a 32-bit length followed by that many bytes. A copy
        // that ends inside either part sets the status, so the check must come before the block is
        // used.
        if (stream.status() != QDataStream::Ok) {
            result.error = QStringLiteral("block %1 is cut short").arg(result.blocks);
            return result;
        }
        const QByteArray plain = qUncompress(block);
        // qUncompress answers damaged data with an empty array, so an empty result is taken as a
        // fault. This also means that a block packed from no bytes at all is refused: an empty
        // file has to have no blocks, not one empty block.
        if (plain.isEmpty()) {
            result.error = QStringLiteral("block %1 does not unpack").arg(result.blocks);
            return result;
        }
        result.bytes += plain;
        result.largestBlock = qMax(result.largestBlock, plain.size());
        ++result.blocks;
    }
    return result;
}

// File objects of a manifest by local path ("data/c.bin"), and the first fault found in the
// shape of the tree (missing keys, files out of name order).
QMap<QString, QJsonObject> manifestFiles(const QJsonObject &directory, const QString &prefix,
                                         QString *fault)
{
    QMap<QString, QJsonObject> files;
    // Both keys are required even where they would be empty, so a folder without files still needs
    // its empty "files" array. On this fault the folder's files are left out of the result. fault
    // is written only when something is wrong, so the caller passes an empty string and tests it
    // afterwards.
    if (!directory.value(QLatin1String("files")).isArray()
        || !directory.value(QLatin1String("directories")).isObject()) {
        *fault = QStringLiteral("directory \"%1\" lacks \"files\" or \"directories\"").arg(prefix);
        return files;
    }
    QString previous;
    for (const QJsonValue &value : directory.value(QLatin1String("files")).toArray()) {
        const QJsonObject file = value.toObject();
        const QString name = file.value(QLatin1String("name")).toString();
        // previous is null until the first file has been seen, so the first has nothing to be
        // compared with. The comparison is strict, so a name listed twice is a fault as well.
        // QString's < goes by character code: ".hidden" comes before "B.txt", and that before
        // "a.exe".
        if (!previous.isNull() && !(previous < name))
            *fault = QStringLiteral("\"%1\" listed after \"%2\"").arg(name, previous);
        previous = name;
        files.insert(prefix + name, file);
    }
    const QJsonObject directories = directory.value(QLatin1String("directories")).toObject();
    // Each level passes its path down as a prefix: "" and the key "data" give "data/", and below
    // it "sub" gives "data/sub/", so the file d.bin there ends up under the key "data/sub/d.bin".
    // All levels write to the same fault.
    for (auto it = directories.begin(); it != directories.end(); ++it) {
        const QMap<QString, QJsonObject> below
                = manifestFiles(it.value().toObject(), prefix + it.key() + QLatin1Char('/'), fault);
        for (auto file = below.cbegin(); file != below.cend(); ++file)
            files.insert(file.key(), file.value());
    }
    return files;
}

// A manifest that does not parse comes back as an empty object, not as an error. manifestFiles
// then reports the missing "files" and "directories", so verifyTree still fails on it with a text.
QJsonObject readManifest(const QString &out)
{
    return QJsonDocument::fromJson(readWholeFile(out + QLatin1String("/manifest.json"))).object();
}

// Tells whether a file was left alone between two runs. A file put in place of another has a
// different inode, and one written in place has a new modification time, so equality of both
// stands for "not written again". Two names that are hard links to one file compare equal too,
// which rerunOnKeptStaging uses to see that two trees share a copy.
struct FileId
{
    ino_t inode = 0;
    qint64 modifiedNs = 0;
    bool operator==(const FileId &other) const
    {
        return inode == other.inode && modifiedNs == other.modifiedNs;
    }
};

FileId fileId(const QString &path)
{
    struct stat info;
    // A file that cannot be looked up gives the zero id, so two absent files would compare equal.
    // A test that goes on to compare ids has to be sure that the first one is real, as
    // incrementalRerun does with its check for an inode other than 0.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    // The seconds are widened before the multiplication, so that the product is computed in 64
    // bits. Whole seconds would be too coarse, as two runs of the publisher can fall within one
    // second.
    return {info.st_ino, qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

} // namespace

// Each test builds a small game folder in a temporary folder of its own, runs the real publisher
// on it as a separate process and examines what is left on disk. Nothing is shared between tests
// but constants, so they can run singly and in any order. In these tests a publish ends with exit
// code 0 and a refusal with 2, and a refusal must leave existing output as it was and create none.
class TestPublish : public QObject
{
    Q_OBJECT

private:
    // Checks out against the game files in expected (relative path -> content): the manifest
    // entries, the plain copies and the compressed copies read back independently.
    void verifyTree(const QString &game, const QString &out,
                    const QMap<QString, QByteArray> &expected, int chunkSize,
                    const QMap<QString, QString> &platforms = {});

private slots:
    void roundTrip();
    void incrementalRerun();
    void rerunOnKeptStaging_data();
    void rerunOnKeptStaging();
    void damagedCopyRewritten_data();
    void damagedCopyRewritten();
    void keptCopyTrustedOnItsStamp_data();
    void keptCopyTrustedOnItsStamp();
    void progressLines();
    void emptyCompressedCopyNeverReused();
    void manifestAlwaysWhole();
    void refusedNames_data();
    void refusedNames();
    void undecodableName();
    void symbolicLinks_data();
    void symbolicLinks();
    void outputPlacement_data();
    void outputPlacement();
    void badArguments_data();
    void badArguments();
    void sameOutputForAnyJobs();
    void blockIndexBesideCopies_data();
    void blockIndexBesideCopies();
    void platformFolders();
    void servedByDevServer();
};

// Compares the two key lists first, so a file too many in the manifest is found as surely as one
// too few, and then takes each expected file in turn. It looks for copies under the file's own
// path, so it fits the layout with paths, not the one with objects. A failed check returns from
// this function only: a caller that has more to do asks QTest::currentTestFailed() afterwards.
void TestPublish::verifyTree(const QString &game, const QString &out,
                             const QMap<QString, QByteArray> &expected, int chunkSize,
                             const QMap<QString, QString> &platforms)
{
    QString fault;
    const QMap<QString, QJsonObject> listed = manifestFiles(
            readManifest(out).value(QLatin1String(".")).toObject(), QString(), &fault);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    QCOMPARE(listed.keys(), expected.keys());

    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QString &path = it.key();
        const QByteArray &content = it.value();
        const QJsonObject entry = listed.value(path);
        const QString where = QStringLiteral("%1: ").arg(path);
        QCOMPARE(entry.value(QLatin1String("name")).toString(), QFileInfo(path).fileName());
        QVERIFY2(entry.value(QLatin1String("size")).toVariant().toLongLong() == content.size(),
                 qPrintable(where + QStringLiteral("wrong size")));
        QVERIFY2(entry.value(QLatin1String("hash")).toString().toLatin1() == md5(content),
                 qPrintable(where + QStringLiteral("wrong hash")));
        // The time is read from the game folder now, not remembered from the publish, so a test
        // must not touch the game file between its last run and this call. For a symbolic link it
        // is the time of the file the link leads to.
        const qint64 version
                = QFileInfo(game + QLatin1Char('/') + path).lastModified().toSecsSinceEpoch();
        QVERIFY2(entry.value(QLatin1String("version")).toVariant().toLongLong() == version,
                 qPrintable(where + QStringLiteral("version is not the modification time")));
        const QString platform = platforms.value(path);
        // A file that matches no platform rule must lack the key altogether; an empty "platform"
        // would fail here.
        QVERIFY2(entry.contains(QLatin1String("platform")) == !platform.isEmpty()
                         && entry.value(QLatin1String("platform")).toString() == platform,
                 qPrintable(where + QStringLiteral("wrong platform")));

        // The platform folder goes in front of the whole path: bin/extra.dll with the platform
        // windows64 is looked for at out/windows64/bin/extra.dll, while its manifest entry stays
        // under bin. Without a platform the path follows the output folder directly.
        const QString served = out + QLatin1Char('/')
                + (platform.isEmpty() ? QString() : platform + QLatin1Char('/')) + path;
        QVERIFY2(QFileInfo(served).isFile() && readWholeFile(served) == content,
                 qPrintable(where + QStringLiteral("plain copy missing or different")));
        const QString packedPath = served + QLatin1String(".qtzip");
        QVERIFY2(QFileInfo(packedPath).isFile(), qPrintable(where + QStringLiteral("no .qtzip")));
        const Unpacked unpacked = unpack(readWholeFile(packedPath));
        QVERIFY2(unpacked.error.isEmpty(), qPrintable(where + unpacked.error));
        QVERIFY2(unpacked.bytes == content && md5(unpacked.bytes) == md5(content),
                 qPrintable(where + QStringLiteral("unpacked bytes differ from the source")));
        // Rounds up. With chunks of 65536 bytes, 196731 bytes need 4 blocks, 65536 need 1, 65537
        // need 2, and an empty file needs 0. chunkSize has to be what the publisher was run with;
        // tests that pass no --chunk-size give 1 << 20 here.
        const int blocks = (content.size() + chunkSize - 1) / chunkSize;
        QVERIFY2(unpacked.blocks == blocks && unpacked.largestBlock <= chunkSize,
                 qPrintable(where
                            + QStringLiteral("%1 blocks of up to %2 bytes, expected %3 of up to %4")
                                      .arg(unpacked.blocks)
                                      .arg(unpacked.largestBlock)
                                      .arg(blocks)
                                      .arg(chunkSize)));
    }
}

void TestPublish::roundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    // The sizes sit on the edges of the block count: none for the empty file, exactly one chunk,
    // one byte more, exactly five chunks, and three chunks with a remainder. The names test the
    // order of the manifest (a leading dot, then upper before lower case), nested folders and
    // characters outside ASCII.
    const QMap<QString, QByteArray> files{
            {QStringLiteral("a.exe"), randomBytes(3 * chunk + 123, 1)},
            {QStringLiteral("b.dll"), textBytes(5 * chunk, 2)},
            {QStringLiteral("empty.dat"), QByteArray()},
            {QStringLiteral("one-chunk.bin"), randomBytes(chunk, 3)},
            {QStringLiteral("one-more.bin"), randomBytes(chunk + 1, 4)},
            {QStringLiteral(".hidden"), "kept\n"},
            {QStringLiteral("B.txt"), "upper case sorts first\n"},
            {QStringLiteral("data/c.bin"), textBytes(200000, 5)},
            {QStringLiteral("data/sub/d.bin"), "deep\n"},
            {QStringLiteral("data/m\u00fcnze \u00e4.txt"), "not ASCII\n"},
    };
    // The time is made from the size, so files of different sizes also differ in time, and an
    // entry that carries another file's version is noticed.
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(putFile(game + QLatin1Char('/') + it.key(), it.value(),
                        baseTime + it.value().size()));
    QVERIFY(QDir().mkpath(game + QStringLiteral("/data/nothing")));

    // The size is given as 64K but checked against chunk, which is 65536, so this also holds the
    // suffix K to 1024.
    const Run run
            = runPublish({QStringLiteral("--game-server"), QStringLiteral("play.example:7000"),
                          QStringLiteral("--chunk-size"), QStringLiteral("64K"),
                          QStringLiteral("--jobs"), QStringLiteral("3"), game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));

    const QJsonObject manifest = readManifest(out);
    QCOMPARE(manifest.value(QLatin1String("game-server")).toString(),
             QStringLiteral("play.example:7000"));
    verifyTree(game, out, files, chunk);
    // verifyTree's failed checks leave verifyTree, not this test, so without this the later checks
    // would run on a tree already known to be wrong.
    if (QTest::currentTestFailed())
        return;
    // An empty folder is still a directory object, so the tree mirrors the game folder.
    const QJsonObject data = manifest.value(QLatin1String("."))
                                     .toObject()
                                     .value(QLatin1String("directories"))
                                     .toObject()
                                     .value(QLatin1String("data"))
                                     .toObject();
    QVERIFY2(data.value(QLatin1String("directories")).toObject().contains(QLatin1String("nothing")),
             "the empty folder data/nothing is missing from the manifest");
    // Nothing but the two folders is left beside the output: no staging tree, no lock.
    QCOMPARE(entriesOf(dir.path()), (QStringList{QStringLiteral("game"), QStringLiteral("out")}));
}

void TestPublish::incrementalRerun()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QMap<QString, QByteArray> files{
            {QStringLiteral("kept.bin"), randomBytes(2 * chunk + 5, 10)},
            {QStringLiteral("data/changed.txt"), textBytes(3 * chunk, 11)},
            {QStringLiteral("data/same-size.bin"), randomBytes(chunk / 2, 12)},
            {QStringLiteral("data/touched.txt"), textBytes(1000, 13)},
            {QStringLiteral("gone/removed.bin"), randomBytes(777, 14)},
    };
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(putFile(game + QLatin1Char('/') + it.key(), it.value()));
    const QStringList options{QStringLiteral("--chunk-size"), QString::number(chunk)};
    Run run = runPublish(options + QStringList{game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));

    const FileId keptPlain = fileId(out + QStringLiteral("/kept.bin"));
    const FileId keptPacked = fileId(out + QStringLiteral("/kept.bin.qtzip"));
    const FileId sameSizePacked = fileId(out + QStringLiteral("/data/same-size.bin.qtzip"));
    // Had this lookup failed, the comparison after the second run could succeed on two zero ids
    // and prove nothing.
    QVERIFY(keptPacked.inode != 0);

    // New content and time; new content behind the old size and time (only the digest tells);
    // the old content with a new time; a folder removed; a file added.
    files[QStringLiteral("data/changed.txt")] = textBytes(4 * chunk + 9, 21);
    QVERIFY(putFile(game + QStringLiteral("/data/changed.txt"),
                    files.value(QStringLiteral("data/changed.txt")), baseTime + 50));
    // Written without a version, so the file gets baseTime again, and it has the same length as
    // before. Size and time in whole seconds therefore look unchanged, and a publisher that
    // compared just those would go on serving the old content.
    files[QStringLiteral("data/same-size.bin")] = randomBytes(chunk / 2, 22);
    QVERIFY(putFile(game + QStringLiteral("/data/same-size.bin"),
                    files.value(QStringLiteral("data/same-size.bin"))));
    QVERIFY(putFile(game + QStringLiteral("/data/touched.txt"),
                    files.value(QStringLiteral("data/touched.txt")), baseTime + 60));
    QVERIFY(QDir(game + QStringLiteral("/gone")).removeRecursively());
    files.remove(QStringLiteral("gone/removed.bin"));
    files[QStringLiteral("added.txt")] = textBytes(12345, 23);
    QVERIFY(putFile(game + QStringLiteral("/added.txt"), files.value(QStringLiteral("added.txt"))));

    run = runPublish(options + QStringList{game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    verifyTree(game, out, files, chunk);
    if (QTest::currentTestFailed())
        return;

    // Being equal in content is not enough here. Inode and time must be the same, so the unchanged
    // file has to be carried over into the new tree and not packed or copied afresh.
    QVERIFY2(fileId(out + QStringLiteral("/kept.bin.qtzip")) == keptPacked,
             "the compressed copy of an unchanged file was written again");
    QVERIFY2(fileId(out + QStringLiteral("/kept.bin")) == keptPlain,
             "the plain copy of an unchanged file was written again");
    QVERIFY2(!(fileId(out + QStringLiteral("/data/same-size.bin.qtzip")) == sameSizePacked),
             "a file with new content but the old size and time kept its old compressed copy");
    QVERIFY2(!QFileInfo::exists(out + QStringLiteral("/gone")),
             "the folder of a removed file is still published");
    QVERIFY2(!readManifest(out)
                      .value(QLatin1String("."))
                      .toObject()
                      .value(QLatin1String("directories"))
                      .toObject()
                      .contains(QLatin1String("gone")),
             "the removed folder is still in the manifest");

    // What a re-run leaves is exactly what a first run writes.
    const QString fresh = dir.filePath(QStringLiteral("fresh"));
    // Publishing the same game folder to an output that does not exist yet gives a result free of
    // anything left from before. The comparison covers every file of the tree but the stamps, so a
    // stale copy or a record of the first run would show up.
    run = runPublish(options + QStringList{game, fresh});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    QVERIFY2(snapshot(out) == snapshot(fresh), "the re-published tree differs from a fresh one");

    // Other block settings make other compressed copies: nothing may be reused then.
    run = runPublish({QStringLiteral("--chunk-size"), QString::number(chunk / 2), game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    QVERIFY2(!(fileId(out + QStringLiteral("/kept.bin.qtzip")) == keptPacked),
             "a compressed copy made with another chunk size was reused");
    // With half the chunk size kept.bin, 131077 bytes long, must come in 5 blocks where it had 3
    // before, so a reused copy would also fail the block count.
    verifyTree(game, out, files, chunk / 2);
    // Beside the output only the tree the last swap left, kept for the next run: no lock, no
    // other staging tree.
    QCOMPARE(entriesOf(dir.path()),
             (QStringList{QStringLiteral(".out.staging-kept"), QStringLiteral("fresh"),
                          QStringLiteral("game"), QStringLiteral("out")}));
}

// Makes twelve rows, each of the six changes under both layouts. The change is passed as text and
// picked apart by the if chain in rerunOnKeptStaging, whose last branch takes whatever the others
// did not match: a change added here needs a branch of its own there.
void TestPublish::rerunOnKeptStaging_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("change");
    for (const char *layout : {"paths", "objects"}) {
        for (const char *change : {"added", "replaced", "removed", "folder becomes a file",
                                   "file becomes a folder", "index no longer made"})
            QTest::addRow("%s, %s", layout, change)
                    << QString::fromLatin1(layout) << QString::fromLatin1(change);
    }
}

// The third run works on the tree the second one swapped out, which still holds the first
// release; its result must be what a run that starts from an empty staging tree writes.
void TestPublish::rerunOnKeptStaging()
{
    QFETCH(QString, layout);
    QFETCH(QString, change);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString reference = dir.filePath(QStringLiteral("reference"));
    const QString kept = dir.filePath(QStringLiteral(".out.staging-kept"));
    const QMap<QString, QByteArray> first{
            {QStringLiteral("steady.bin"), randomBytes(3 * chunk, 31)},
            {QStringLiteral("data/big.bin"), randomBytes(4 * chunk, 32)},
            {QStringLiteral("shape/inner.txt"), textBytes(900, 33)},
            {QStringLiteral("flat"), textBytes(800, 34)},
            {QStringLiteral("other.txt"), textBytes(700, 35)},
    };
    for (auto it = first.cbegin(); it != first.cend(); ++it)
        QVERIFY(putFile(game + QLatin1Char('/') + it.key(), it.value()));
    const QStringList options{QStringLiteral("--chunk-size"), QString::number(chunk),
                              QStringLiteral("--layout"), layout};
    // Returns an empty string for success and the publisher's error output otherwise, so the
    // caller can check the outcome and print the reason from one value.
    const auto publishTo = [&](const QString &target) {
        const Run run = runPublish(options + QStringList{game, target});
        return run.finished && run.exitCode == 0 ? QString() : run.errorOutput;
    };
    QString error = publishTo(out);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Just this one file differs between the first and second release. The tree swapped out by the
    // second run therefore still holds the first release, with an other.txt that is out of date
    // when the third run starts on it.
    QVERIFY(putFile(game + QStringLiteral("/other.txt"), textBytes(701, 36), baseTime + 10));
    error = publishTo(out);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The reference is published for the first time here and once more after the change. The
    // staging tree is kept from the second run on, so neither of its runs has an old one to start
    // from, while the third run to out does.
    error = publishTo(reference);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(QFileInfo(kept).isDir(), "the second run left no staging tree for the next one");
    // Unchanged copies are hard links, one file under two names, so both trees give the same id.
    // The check is limited to this layout because with objects a copy is not stored under the path
    // of its game file.
    if (layout == QLatin1String("paths"))
        QVERIFY2(fileId(kept + QStringLiteral("/steady.bin.qtzip"))
                         == fileId(out + QStringLiteral("/steady.bin.qtzip")),
                 "the kept staging tree does not share the unchanged copies");

    // Each branch alters the game folder in a way that the old tree contradicts: a path that is
    // new, that has other content, that should be gone, or that changes between file and folder.
    // In the last two cases what stands at the path must be cleared before the new kind can be put
    // there.
    if (change == QLatin1String("added")) {
        QVERIFY(putFile(game + QStringLiteral("/new/added.bin"), randomBytes(2 * chunk, 37)));
    } else if (change == QLatin1String("replaced")) {
        QVERIFY(putFile(game + QStringLiteral("/steady.bin"), randomBytes(3 * chunk + 1, 38),
                        baseTime + 20));
    } else if (change == QLatin1String("removed")) {
        QVERIFY(QFile::remove(game + QStringLiteral("/steady.bin")));
    } else if (change == QLatin1String("folder becomes a file")) {
        QVERIFY(QDir(game + QStringLiteral("/shape")).removeRecursively());
        QVERIFY(putFile(game + QStringLiteral("/shape"), textBytes(600, 39)));
    } else if (change == QLatin1String("file becomes a folder")) {
        QVERIFY(QFile::remove(game + QStringLiteral("/flat")));
        QVERIFY(putFile(game + QStringLiteral("/flat/inner.txt"), textBytes(500, 40)));
    } else {
        // One block: no index, where the kept tree holds the old one.
        QVERIFY(putFile(game + QStringLiteral("/data/big.bin"), randomBytes(chunk / 2, 41),
                        baseTime + 30));
    }
    // Taken before the third run, because that run swaps this release out of the output folder.
    // The last check expects to find it again, file for file, in the kept staging tree.
    const QMap<QString, QByteArray> served = snapshot(out);
    error = publishTo(out);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = publishTo(reference);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QMap<QString, QByteArray> got = snapshot(out);
    const QMap<QString, QByteArray> want = snapshot(reference);
    // Two passes, because each finds what the other cannot. The first goes through the reference
    // and finds files that are absent or different; the second goes through the published tree and
    // finds leftovers that the reference does not have.
    for (auto it = want.cbegin(); it != want.cend(); ++it)
        QVERIFY2(got.value(it.key()) == it.value(),
                 qPrintable(QStringLiteral("%1 differs from a run on an empty staging tree")
                                    .arg(it.key())));
    for (auto it = got.cbegin(); it != got.cend(); ++it)
        QVERIFY2(want.contains(it.key()),
                 qPrintable(QStringLiteral("%1 is published, but not by a run on an empty "
                                           "staging tree")
                                    .arg(it.key())));
    // Leftover folders without files would pass both loops, as a snapshot holds files only.
    QCOMPARE(foldersBelow(out), foldersBelow(reference));
    // The tree swapped out holds the release before, whole, as the next run's start.
    QVERIFY2(snapshot(kept) == served, "the kept staging tree is not the release before");
}

void TestPublish::damagedCopyRewritten_data()
{
    QTest::addColumn<QString>("copy"); // below the output folder
    QTest::addColumn<bool>("keepSize"); // zeros over the whole copy, or the copy cut short

    QTest::newRow("plain copy zeroed") << "kept.bin" << true;
    QTest::newRow("compressed copy zeroed") << "kept.bin.qtzip" << true;
    QTest::newRow("compressed copy cut short") << "kept.bin.qtzip" << false;
    QTest::newRow("compressed copy of a text zeroed") << "data/kept.txt.qtzip" << true;
}

// Copies are not flushed, so after a power cut one may hold zeros or lose its end while its
// name, size and time look right; the next run must not link it into the new tree again.
void TestPublish::damagedCopyRewritten()
{
    QFETCH(QString, copy);
    QFETCH(bool, keepSize);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    const QMap<QString, QByteArray> files{
            {QStringLiteral("kept.bin"), randomBytes(3 * chunk + 17, 40)},
            {QStringLiteral("data/kept.txt"), textBytes(2 * chunk, 41)},
            {QStringLiteral("other.bin"), randomBytes(999, 42)},
    };
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(putFile(game + QLatin1Char('/') + it.key(), it.value()));
    const QStringList options{QStringLiteral("--chunk-size"), QString::number(chunk)};
    Run run = runPublish(options + QStringList{game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // Kept to show the other side: the run must repair the damaged copy without writing the sound
    // ones again. A publisher that rebuilt everything would pass verifyTree but fail this
    // comparison.
    const FileId untouched = fileId(out + QStringLiteral("/other.bin.qtzip"));

    const QString damaged = out + QLatin1Char('/') + copy;
    const qint64 size = QFileInfo(damaged).size();
    // Makes sure that there is content to damage, so that zeroing or halving the copy really
    // changes it.
    QVERIFY(size > 16);
    {
        // ReadWrite does not cut the file, so writing zeros from the start replaces the bytes and
        // keeps both length and inode. The inner block closes the file, and so flushes it, before
        // the publisher runs. The modification time moves on here; keptCopyTrustedOnItsStamp is
        // the test that puts it back.
        QFile file(damaged);
        QVERIFY(file.open(QIODevice::ReadWrite));
        if (keepSize)
            QCOMPARE(file.write(QByteArray(int(size), '\0')), size);
        else
            QVERIFY(file.resize(size / 2));
    }

    run = runPublish(options + QStringList{game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    verifyTree(game, out, files, chunk);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(fileId(out + QStringLiteral("/other.bin.qtzip")) == untouched,
             "a sound copy was written again");
}

void TestPublish::keptCopyTrustedOnItsStamp_data()
{
    QTest::addColumn<QString>("damaged"); // below the temporary folder
    QTest::addColumn<bool>("replaced"); // a new file renamed over it, or written in place

    QTest::newRow("plain copy written in place") << "out/kept.bin" << false;
    QTest::newRow("compressed copy written in place") << "out/kept.bin.qtzip" << false;
    QTest::newRow("game file written in place") << "game/kept.bin" << false;
    QTest::newRow("plain copy replaced") << "out/kept.bin" << true;
    QTest::newRow("compressed copy replaced") << "out/kept.bin.qtzip" << true;
    QTest::newRow("game file replaced") << "game/kept.bin" << true;
}

// A copy or game file whose size, time and file id are as the last run left them is reused
// without being read, so a change that keeps all three (a disk fault, a tool that restores
// times) is found only by --rehash; a replaced one has another file id and is always read.
void TestPublish::keptCopyTrustedOnItsStamp()
{
    QFETCH(QString, damaged);
    QFETCH(bool, replaced);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QMap<QString, QByteArray> files{
            {QStringLiteral("kept.bin"), randomBytes(2 * chunk + 17, 50)},
            {QStringLiteral("other.txt"), textBytes(5000, 51)},
    };
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(putFile(game + QLatin1Char('/') + it.key(), it.value()));
    const QStringList options{QStringLiteral("--chunk-size"), QString::number(chunk)};
    Run run = runPublish(options + QStringList{game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));

    const QString path = dir.filePath(damaged);
    // Holds the size and the times from before the damage. The size gives the length of the new
    // random bytes, and the times are put back once these are written, so that a change in place
    // cannot be seen from either.
    struct stat before;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
    const QByteArray bytes = randomBytes(int(before.st_size), 52);
    // The new file is written beside the old one while that still exists, so the two cannot have
    // the same inode. Removing the old file first could let the file system hand its inode out
    // again, and the replacement would look like the original. QFile::rename does not overwrite,
    // so with the old file present the first attempt fails and the second half removes it and
    // renames.
    if (replaced) {
        QVERIFY(TestSupport::writeWholeFile(path + QStringLiteral(".new"), bytes));
        QVERIFY(QFile::rename(path + QStringLiteral(".new"), path)
                || (QFile::remove(path) && QFile::rename(path + QStringLiteral(".new"), path)));
    } else {
        // Opening for ReadWrite and writing the same number of bytes keeps the inode and the size;
        // only the content differs.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }
    // Puts access and modification time back to the nanosecond. It has to come after the file is
    // closed, because a later write would move the modification time again.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    const bool gameFile = damaged.startsWith(QLatin1String("game/"));
    const QByteArray original = files.value(QStringLiteral("kept.bin"));
    // Random bytes written over the game file are its real content from now on, so verifyTree must
    // expect them. In the other rows the game file is intact, and the original content remains the
    // one to be restored.
    if (gameFile)
        files[QStringLiteral("kept.bin")] = bytes;

    run = runPublish(options + QStringList{game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // A replaced file has a new id, so the ordinary run already reads it and the tree must be
    // right without --rehash.
    if (replaced) {
        verifyTree(game, out, files, chunk);
        return;
    }
    // Trusted: not read, so the change went unseen; the tree still holds the old game file.
    QCOMPARE(readWholeFile(gameFile ? out + QStringLiteral("/kept.bin") : path),
             gameFile ? original : bytes);

    // With --rehash the same unchanged stamps no longer count, and the tree must match the game
    // folder again.
    run = runPublish(options + QStringList{QStringLiteral("--rehash"), game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    verifyTree(game, out, files, chunk);
}

// With LAUNCHER_PUBLISH_PROGRESS_MS=0 every item of a long step prints its line: the step,
// how many of how many.
void TestPublish::progressLines()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(putFile(game + QStringLiteral("/data/file%1.txt").arg(i), textBytes(3000, 60 + i)));
    // A copy of the system's environment with one more entry, handed to the child process alone,
    // so other tests are not affected by it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LAUNCHER_PUBLISH_PROGRESS_MS"), QStringLiteral("0"));

    Run run = runPublish({game, out}, environment);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // The texts stop after the count and a comma, because what follows on the line is not fixed by
    // this test. Packing ends at 3/3, as nothing has been published before.
    for (const QString &line : {QStringLiteral("launcher-publish: walking: 3 files, "),
                                QStringLiteral("launcher-publish: packing: 3/3 files, "),
                                QStringLiteral("launcher-publish: indexing: 3/3 files, ")})
        QVERIFY2(run.errorOutput.contains(line), qPrintable(line + run.errorOutput));

    // One of the three files changes in content and time. The check of unchanged files still goes
    // through all three, but just the one is packed, hence 1/1 in the next expectation.
    QVERIFY(putFile(game + QStringLiteral("/data/file1.txt"), textBytes(3000, 70), baseTime + 5));
    run = runPublish({game, out}, environment);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    for (const QString &line :
         {QStringLiteral("launcher-publish: checking unchanged files: 3/3 files, "),
          QStringLiteral("launcher-publish: packing: 1/1 files, ")})
        QVERIFY2(run.errorOutput.contains(line), qPrintable(line + run.errorOutput));

    // The default interval prints nothing for a run this short.
    run = runPublish({game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    QVERIFY2(!run.errorOutput.contains(QLatin1String(": walking:")), qPrintable(run.errorOutput));
}

void TestPublish::emptyCompressedCopyNeverReused()
{
    // A copy cut to nothing (a power cut before it reached the disk) must be packed again
    // for a file that is not empty; an empty file's empty copy is right as it is.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    const QMap<QString, QByteArray> files{{QStringLiteral("data.bin"), randomBytes(5000, 30)},
                                          {QStringLiteral("empty.txt"), QByteArray()}};
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(putFile(game + QLatin1Char('/') + it.key(), it.value()));
    Run run = runPublish({game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // The empty file is there to hold back a simple rule such as "an empty copy is never good":
    // its copy has no blocks by right and must keep its id through the second run.
    const FileId emptyPacked = fileId(out + QStringLiteral("/empty.txt.qtzip"));
    QVERIFY(QFile::resize(out + QStringLiteral("/data.bin.qtzip"), 0));

    run = runPublish({game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    QVERIFY2(QFileInfo(out + QStringLiteral("/data.bin.qtzip")).size() > 0,
             "the empty compressed copy of a non-empty file was reused");
    // No --chunk-size was given, so the default of 1 << 20 applies: the 5000 bytes of data.bin
    // must be one block again, and empty.txt none.
    verifyTree(game, out, files, 1 << 20);
    QVERIFY2(fileId(out + QStringLiteral("/empty.txt.qtzip")) == emptyPacked,
             "the empty file's copy was packed again");
}

void TestPublish::manifestAlwaysWhole()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    // Enough files that a publish takes a while, so that the reading loop gets to look at the
    // manifest several times during a run.
    for (int i = 0; i < 150; ++i)
        QVERIFY(putFile(game + QStringLiteral("/f%1.txt").arg(i), textBytes(4000, 70 + i)));
    Run run = runPublish({game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));

    // While the tree is replaced again and again, a reader must always find a whole manifest
    // that lists every file, never a missing, partial or empty one.
    int reads = 0;
    // Each round changes a different file in size and time, so that the publisher has a new
    // release to write and put in place, and the manifest is replaced again.
    for (int round = 0; round < 6; ++round) {
        QVERIFY(putFile(game + QStringLiteral("/f%1.txt").arg(round), textBytes(30000, 90 + round),
                        baseTime + round + 1));
        QProcess process;
        process.start(QStringLiteral(LAUNCHER_PUBLISH_PATH), {game, out});
        QVERIFY(process.waitForStarted());
        // The test has no event loop running, so the process state changes only inside
        // waitForFinished. Its 1 ms wait at the end of the loop is what lets the loop notice the
        // end of the process, besides giving the publisher time between reads.
        while (process.state() != QProcess::NotRunning) {
            QFile manifest(out + QStringLiteral("/manifest.json"));
            // Opening must succeed on each pass, so there may be no moment between taking away the
            // old manifest and putting the new one there.
            QVERIFY2(manifest.open(QIODevice::ReadOnly), "the manifest was missing for a moment");
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(manifest.readAll(), &error);
            QVERIFY2(error.error == QJsonParseError::NoError,
                     qPrintable(QStringLiteral("a partial manifest was read: ")
                                + error.errorString()));
            QString fault;
            const auto listed = manifestFiles(
                    document.object().value(QLatin1String(".")).toObject(), QString(), &fault);
            // A file can be valid JSON and still be incomplete, so the entries are counted too:
            // the 150 files are the same in each round, as changing one does not add any.
            QVERIFY2(fault.isEmpty() && listed.size() == 150,
                     "a manifest without all files was read");
            ++reads;
            process.waitForFinished(1);
        }
        QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    }
    // More than six reads over six rounds means that at least one round read the manifest more
    // than once; otherwise the loop would have tested next to nothing.
    QVERIFY2(reads > 6, "the manifest was hardly read while publishing");
}

void TestPublish::refusedNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<QString>("message");

    // The message column holds a fragment of the expected text. refusedNames also searches the
    // output for the path itself, so the name has to be printed as it is spelled here, with the
    // tab in the row "control character" as a real tab.
    QTest::newRow("backslash") << "back\\slash.txt" << false << "unsafe name";
    QTest::newRow("colon") << "c:drive.txt" << false << "unsafe name";
    QTest::newRow("qtzip file") << "texture.qtzip" << false << "unsafe name";
    QTest::newRow("qtzip folder") << "maps.qtzip" << true << "unsafe name";
    QTest::newRow("nested colon") << "data/sub/a:b" << false << "unsafe name";
    QTest::newRow("nested backslash folder") << "data/x\\y" << true << "unsafe name";
    QTest::newRow("less than") << "a<b.txt" << false << "unsafe name";
    QTest::newRow("greater than folder") << "data/a>b" << true << "unsafe name";
    QTest::newRow("double quote") << "say\"hi\".txt" << false << "unsafe name";
    QTest::newRow("pipe") << "a|b.txt" << false << "unsafe name";
    QTest::newRow("question mark") << "what?.txt" << false << "unsafe name";
    QTest::newRow("asterisk") << "data/all*.txt" << false << "unsafe name";
    QTest::newRow("control character") << "tab\there.txt" << false << "unsafe name";
    QTest::newRow("trailing dot") << "readme." << false << "unsafe name";
    QTest::newRow("trailing space folder") << "maps " << true << "unsafe name";
    QTest::newRow("device") << "CON" << false << "unsafe name";
    QTest::newRow("device with extension") << "data/nul.txt" << false << "unsafe name";
    QTest::newRow("numbered device folder") << "com1" << true << "unsafe name";
    QTest::newRow("printer port with extension") << "LPT9.log" << false << "unsafe name";
    // These rows collide with good.txt and data/sub, which refusedNames puts into the game folder
    // beforehand. They need a file system that keeps names apart by letter case, since otherwise
    // both names would mean the same entry.
    QTest::newRow("file differing in case") << "GOOD.txt" << false << "only in letter case";
    QTest::newRow("folder differing in case") << "Good.TXT" << true << "only in letter case";
    QTest::newRow("nested folders differing in case")
            << "data/SUB" << true << "only in letter case";
    QTest::newRow("the launcher's seq record at the top")
            << "manifest-seq.txt" << false << "reserved for the launcher";
    QTest::newRow("the copy of the launcher's seq record")
            << "manifest-seq.txt.copy" << false << "reserved for the launcher";
    QTest::newRow("the launcher's kept manifest")
            << "manifest-kept.json" << false << "reserved for the launcher";
    QTest::newRow("the test channel's kept signature")
            << "manifest-kept-test.json.minisig" << false << "reserved for the launcher";
    QTest::newRow("the launcher's lock, in other letters")
            << "LAUNCHER.LOCK" << false << "reserved for the launcher";
    QTest::newRow("the launcher's journal as a folder")
            << "download-journal.json" << true << "reserved for the launcher";
    QTest::newRow("the launcher's settings")
            << "launcher-settings.ini" << false << "reserved for the launcher";
    QTest::newRow("a launcher's log")
            << "LauncherLog-20261218-063001-234.log" << false << "reserved for the launcher";
    QTest::newRow("the staging folder's name below the top")
            << "data/launcher-staging" << true << "reserved for the launcher";
    QTest::newRow("the kept releases' folder, in other letters")
            << "Releases" << true << "reserved for the published tree";
    QTest::newRow("the objects' folder, as a file")
            << "objects" << false << "reserved for the published tree";
    // "data/" has 5 characters and the name 196, which makes 201, one more than allowed. The limit
    // is on the whole path, as neither part reaches it alone.
    QTest::newRow("path over 200 characters")
            << "data/" + QString(196, QLatin1Char('p')) << false << "longer than 200 characters";
    // The game's own manifest.json would take the place where the tree's manifest is stored. As a
    // folder it clashes in another way, since one path cannot be a folder and a file at once, so
    // the message is a different one.
    QTest::newRow("file on the manifest") << "manifest.json" << false << "would both be stored";
    QTest::newRow("folder on the manifest") << "manifest.json" << true << "needed both as a folder";
}

void TestPublish::refusedNames()
{
    QFETCH(QString, path);
    QFETCH(bool, isFolder);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    // Besides being an ordinary release to publish first, these two files are the partners that
    // the rows about letter case need.
    QVERIFY(putFile(game + QStringLiteral("/good.txt"), "fine\n"));
    QVERIFY(putFile(game + QStringLiteral("/data/sub/y"), "fine\n"));
    Run run = runPublish({game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    const QMap<QString, QByteArray> published = snapshot(out);

    // A folder is made by way of a file inside it, so the folder with the bad name is not empty.
    // The path searched for in the message is the folder's, which is also the beginning of the
    // file's.
    if (isFolder)
        QVERIFY(putFile(game + QLatin1Char('/') + path + QStringLiteral("/inside.txt"), "x"));
    else
        QVERIFY(putFile(game + QLatin1Char('/') + path, "x"));

    // The same game folder is refused twice: here for an output that does not exist and must not
    // come into being, and below for one that holds a release and must keep it file for file.
    const QString fresh = dir.filePath(QStringLiteral("fresh"));
    run = runPublish({game, fresh});
    QVERIFY2(run.finished && run.exitCode == 2,
             qPrintable(QStringLiteral("exit code %1: %2").arg(run.exitCode).arg(run.errorOutput)));
    QVERIFY2(run.errorOutput.contains(message) && run.errorOutput.contains(path),
             qPrintable(QStringLiteral("message does not name the problem: ") + run.errorOutput));
    QVERIFY2(!QFileInfo::exists(fresh), "a refused publish created its output folder");

    run = runPublish({game, out});
    QVERIFY2(run.finished && run.exitCode == 2, qPrintable(run.errorOutput));
    QVERIFY2(snapshot(out) == published, "a refused publish changed the published tree");
    // Neither refusal may leave anything beside the two folders, whether a lock, a staging tree or
    // the output that was refused.
    QCOMPARE(entriesOf(dir.path()), (QStringList{QStringLiteral("game"), QStringLiteral("out")}));
}

void TestPublish::undecodableName()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QVERIFY(putFile(game + QStringLiteral("/data/good.txt"), "fine\n"));
    // Bytes that are not UTF-8 cannot be named in the manifest; the toolkit's own listing
    // would skip such a file without a word.
    const QByteArray raw = QFile::encodeName(game) + "/data/bad\xff.txt";
    const int fd = ::open(raw.constData(), O_CREAT | O_WRONLY, 0644);
    QVERIFY2(fd >= 0, "cannot create a file with a raw name");
    ::close(fd);
    // QTemporaryDir cannot see the file either, so it would leave the folder behind.
    const auto removeRaw = qScopeGuard([&raw] { ::unlink(raw.constData()); });

    const Run run = runPublish({game, out});
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 2,
             qPrintable(QStringLiteral("exit code %1: %2").arg(run.exitCode).arg(run.errorOutput)));
    // The byte that cannot be decoded is shown in percent form, 0xff as %FF, so the message stays
    // readable and still tells the operator which file to rename.
    QVERIFY2(run.errorOutput.contains(QLatin1String("data/bad%FF.txt")),
             qPrintable(QStringLiteral("message does not name the file: ") + run.errorOutput));
    QVERIFY2(!QFileInfo::exists(out), "a refused publish created its output folder");
}

void TestPublish::symbolicLinks_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("target"); // relative targets are kept relative
    QTest::addColumn<QString>("message"); // empty: the link is published

    // An "@" in the target stands for the temporary folder, which is known only when the test
    // runs; symbolicLinks puts it in. An absolute path leads straight out of the game folder in
    // the first two rows.
    QTest::newRow("file outside") << "data/escape.txt"
                                  << "@/outside.txt"
                                  << "leaves the game folder";
    QTest::newRow("folder outside") << "maps"
                                    << "@/outside-folder"
                                    << "leaves the game folder";
    // A relative target counts from the folder that holds the link. From game/data, the first ".."
    // leads to game and the second to the temporary folder, where outside.txt does exist, so the
    // refusal is for leaving the folder and not for a missing target.
    QTest::newRow("relative escape") << "data/up.txt"
                                     << "../../outside.txt"
                                     << "leaves the game folder";
    QTest::newRow("dangling") << "nowhere.txt"
                              << "missing.txt"
                              << "dangling";
    // From game/data the target ".." is the game folder itself, which contains data and so the
    // link again; following it would never end.
    QTest::newRow("loop") << "data/loop"
                          << ".."
                          << "loop";
    QTest::newRow("file inside") << "alias.txt"
                                 << "data/real.txt"
                                 << "";
    QTest::newRow("folder inside") << "mirror"
                                   << "data"
                                   << "";
}

void TestPublish::symbolicLinks()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QVERIFY(putFile(game + QStringLiteral("/data/real.txt"), "real\n"));
    QVERIFY(putFile(dir.filePath(QStringLiteral("outside.txt")), "secret\n"));
    QVERIFY(putFile(dir.filePath(QStringLiteral("outside-folder/x.txt")), "secret\n"));
    target.replace(QLatin1Char('@'), dir.path());
    // The target is stored in the link as it is given, so relative ones are resolved by the file
    // system from the link's folder and not from the test's current directory.
    QVERIFY(QFile::link(target, game + QLatin1Char('/') + link));

    const Run run = runPublish({game, out});
    QVERIFY(run.finished);
    if (message.isEmpty()) {
        QVERIFY2(run.exitCode == 0, qPrintable(run.errorOutput));
        // A link inside the folder is published as what it points to.
        QMap<QString, QByteArray> expected{{QStringLiteral("data/real.txt"), "real\n"}};
        // QFileInfo follows the link, so this asks what the link leads to. A linked folder adds
        // its content under the link's name, as in mirror/real.txt; a linked file adds one entry,
        // alias.txt, with the content of data/real.txt. The original stays listed in both cases.
        if (QFileInfo(game + QLatin1Char('/') + link).isDir())
            expected.insert(link + QStringLiteral("/real.txt"), "real\n");
        else
            expected.insert(link, "real\n");
        verifyTree(game, out, expected, 1 << 20);
        return;
    }
    QVERIFY2(run.exitCode == 2,
             qPrintable(QStringLiteral("exit code %1: %2").arg(run.exitCode).arg(run.errorOutput)));
    QVERIFY2(run.errorOutput.contains(message) && run.errorOutput.contains(link),
             qPrintable(QStringLiteral("message does not name the link: ") + run.errorOutput));
    QVERIFY2(!QFileInfo::exists(out), "a refused publish created its output folder");
}

void TestPublish::outputPlacement_data()
{
    QTest::addColumn<QString>("outPath"); // relative to the temporary folder
    QTest::addColumn<QString>("message");

    // Each row names an output folder that must be refused. The link row is spelled outside the
    // game folder but resolves to game/data/published, so comparing the paths as text is not
    // enough. With "." the output would be the temporary folder, which contains the game folder.
    QTest::newRow("inside the game folder") << "game/published"
                                            << "inside the game folder";
    QTest::newRow("the game folder itself") << "game"
                                            << "inside the game folder";
    QTest::newRow("through a link into the game folder") << "link-to-data/published"
                                                         << "inside the game folder";
    QTest::newRow("around the game folder") << "."
                                            << "inside the output folder";
    QTest::newRow("a folder of something else") << "documents"
                                                << "not empty";
    // A manifest.json alone does not make a folder an earlier output: this one belongs to some web
    // site, and replacing the folder would destroy its pages.
    QTest::newRow("a web site that holds a manifest.json") << "site"
                                                           << "not empty";
    QTest::newRow("a file") << "documents/letter.txt"
                            << "not a folder";
}

void TestPublish::outputPlacement()
{
    QFETCH(QString, outPath);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    QVERIFY(putFile(game + QStringLiteral("/data/a.txt"), "a\n"));
    QVERIFY(putFile(dir.filePath(QStringLiteral("documents/letter.txt")), "keep me\n"));
    QVERIFY(putFile(dir.filePath(QStringLiteral("site/index.html")), "<p>news</p>\n"));
    QVERIFY(putFile(dir.filePath(QStringLiteral("site/manifest.json")), "{\"name\": \"app\"}\n"));
    QVERIFY(QFile::link(game + QStringLiteral("/data"),
                        dir.filePath(QStringLiteral("link-to-data"))));
    // Taken over the whole temporary folder, game, documents and site together, so that a change
    // anywhere in it is seen, not just in the place named as output.
    const QMap<QString, QByteArray> before = snapshot(dir.path());

    // cleanPath shortens the path as text, so the row "." gives the temporary folder without a
    // trailing dot. It does not resolve links, which leaves the link row for the publisher to work
    // out.
    const Run run = runPublish({game, QDir::cleanPath(dir.filePath(outPath))});
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 2,
             qPrintable(QStringLiteral("exit code %1: %2").arg(run.exitCode).arg(run.errorOutput)));
    QVERIFY2(run.errorOutput.contains(message),
             qPrintable(QStringLiteral("unexpected message: ") + run.errorOutput));
    QVERIFY2(snapshot(dir.path()) == before, "a refused publish changed files");
}

void TestPublish::badArguments_data()
{
    QTest::addColumn<QStringList>("arguments"); // GAME and OUT stand for the two folders
    QTest::addColumn<QString>("message");

    const QString game = QStringLiteral("GAME");
    const QString out = QStringLiteral("OUT");
    // The message fragment is the option or value at fault, so that the operator learns which
    // argument to correct. Rows with a wrong number of folders expect GAME_DIR.
    QTest::newRow("no folders") << QStringList{} << "GAME_DIR";
    QTest::newRow("one folder") << QStringList{game} << "GAME_DIR";
    QTest::newRow("three folders") << QStringList{game, out, out} << "GAME_DIR";
    QTest::newRow("level too high") << QStringList{"--level", "10", game, out} << "--level";
    QTest::newRow("level not a number") << QStringList{"--level", "fast", game, out} << "--level";
    QTest::newRow("chunk size zero")
            << QStringList{"--chunk-size", "0", game, out} << "--chunk-size";
    QTest::newRow("chunk size huge")
            << QStringList{"--chunk-size", "1024M", game, out} << "--chunk-size";
    QTest::newRow("no jobs") << QStringList{"--jobs", "0", game, out} << "--jobs";
    QTest::newRow("platform without name")
            << QStringList{"--platform", "*.dll", game, out} << "GLOB=NAME";
    QTest::newRow("platform name with slash")
            << QStringList{"--platform", "*.dll=a/b", game, out} << "a/b";
    QTest::newRow("platform name .qtzip")
            << QStringList{"--platform", "*.dll=x.qtzip", game, out} << "x.qtzip";
    QTest::newRow("unknown option") << QStringList{"--fast", game, out} << "fast";
    QTest::newRow("missing game folder") << QStringList{"GAME/none", out} << "does not exist";
}

void TestPublish::badArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QVERIFY(putFile(game + QStringLiteral("/a.dll"), "a\n"));
    // Puts in the real folders. OUT must match in full, while GAME may be the start of a longer
    // path: "GAME/none" loses its first 4 characters and becomes the game folder followed by
    // "/none", which does not exist.
    for (QString &argument : arguments) {
        if (argument == QLatin1String("OUT"))
            argument = out;
        else if (argument.startsWith(QLatin1String("GAME")))
            argument = game + argument.mid(4);
    }

    const Run run = runPublish(arguments);
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 2,
             qPrintable(QStringLiteral("exit code %1: %2").arg(run.exitCode).arg(run.errorOutput)));
    QVERIFY2(run.errorOutput.contains(message),
             qPrintable(QStringLiteral("unexpected message: ") + run.errorOutput));
    QVERIFY2(!QFileInfo::exists(out), "refused arguments still created the output folder");
}

void TestPublish::sameOutputForAnyJobs()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    // One large file that several threads share by chunks, and many small ones.
    QByteArray large = textBytes(20 * chunk, 30) + randomBytes(20 * chunk + 17, 31);
    QVERIFY(putFile(game + QStringLiteral("/large.pak"), large));
    for (int i = 0; i < 40; ++i) {
        const QByteArray content
                = i % 2 ? randomBytes(100 + i * 997, 40 + i) : textBytes(100 + i * 3001, 40 + i);
        QVERIFY(putFile(game + QStringLiteral("/set%1/file%2.dat").arg(i % 4).arg(i), content));
    }

    QMap<QString, QByteArray> first;
    for (const QString &jobs : {QStringLiteral("1"), QStringLiteral("4")}) {
        const QString out = dir.filePath(QStringLiteral("out") + jobs);
        const Run run = runPublish({QStringLiteral("--jobs"), jobs, QStringLiteral("--chunk-size"),
                                    QString::number(chunk), game, out});
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
        const QMap<QString, QByteArray> tree = snapshot(out);
        // Plain and packed copies, the large file's block index, manifest and its gzip copy,
        // state. The small files of two blocks compress so well that an index would outweigh
        // them.
        QCOMPARE(tree.size(), 2 * 41 + 1 + 3);
        QVERIFY(tree.contains(QStringLiteral("large.pak.qtidx")));
        // The first pass, with one job, provides the tree that the second pass, with four, is
        // compared with. The size check above rules out an empty tree, so this branch cannot be
        // taken twice.
        if (first.isEmpty()) {
            first = tree;
            continue;
        }
        QCOMPARE(tree.keys(), first.keys());
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            QVERIFY2(it.value() == first.value(it.key()),
                     qPrintable(it.key()
                                + QStringLiteral(" differs between --jobs 1 and --jobs 4")));
    }
    // The two trees agree at this point, so checking one of them against the game folder covers
    // both. The snapshot of the game folder serves as the list of expected files.
    verifyTree(game, dir.filePath(QStringLiteral("out4")), snapshot(game), chunk);
}

void TestPublish::platformFolders()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    const QMap<QString, QByteArray> files{
            {QStringLiteral("a.dll"), textBytes(3000, 50)},
            {QStringLiteral("readme.txt"), "read me\n"},
            {QStringLiteral("bin/tool.exe"), randomBytes(2000, 51)},
            {QStringLiteral("bin/extra.dll"), randomBytes(1000, 52)},
            {QStringLiteral("data/x.dll"), randomBytes(500, 53)},
    };
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        QVERIFY(putFile(game + QLatin1Char('/') + it.key(), it.value()));

    // The order of the rules matters: bin/extra.dll fits both patterns and must go to windows64,
    // the platform of the rule given first. readme.txt fits neither and stays without a platform.
    const Run run = runPublish({QStringLiteral("--platform"), QStringLiteral("*.dll=windows64"),
                                QStringLiteral("--platform"), QStringLiteral("bin/*=windows"), game,
                                out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // By file name the first rule takes every .dll, wherever it lies; the second takes the rest
    // of bin/. The manifest keeps each file in its own folder.
    const QMap<QString, QString> platforms{
            {QStringLiteral("a.dll"), QStringLiteral("windows64")},
            {QStringLiteral("bin/extra.dll"), QStringLiteral("windows64")},
            {QStringLiteral("data/x.dll"), QStringLiteral("windows64")},
            {QStringLiteral("bin/tool.exe"), QStringLiteral("windows")}};
    verifyTree(game, out, files, 1 << 20, platforms);
    // verifyTree has found the copies in their platform folders but would not notice a second pair
    // under the plain path, so that is ruled out here.
    for (auto it = platforms.cbegin(); it != platforms.cend(); ++it) {
        QVERIFY2(!QFileInfo::exists(out + QLatin1Char('/') + it.key())
                         && !QFileInfo::exists(out + QLatin1Char('/') + it.key()
                                               + QStringLiteral(".qtzip")),
                 qPrintable(it.key()
                            + QStringLiteral(" is also stored outside its platform folder")));
    }
}

void TestPublish::servedByDevServer()
{
#ifndef LAUNCHER_DEVSERVER_PATH
    QSKIP("launcher-devserver is not part of this build");
#else
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    const QByteArray big = textBytes(3 * chunk, 60) + randomBytes(chunk, 61);
    const QByteArray tool = randomBytes(5000, 62);
    QVERIFY(putFile(game + QStringLiteral("/data/c.bin"), big));
    QVERIFY(putFile(game + QStringLiteral("/a.dll"), tool));
    // The chunk size makes c.bin four blocks long, so the download is also a test of several
    // blocks in a row, and the platform rule makes a.dll be fetched from another folder than the
    // manifest lists it in.
    Run run = runPublish({QStringLiteral("--chunk-size"), QString::number(chunk),
                          QStringLiteral("--platform"), QStringLiteral("*.dll=windows64"), game,
                          out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));

    // Declared after dir, so an early return from a failed check destroys the server before the
    // folder that it serves.
    DevServer server(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    QVERIFY2(server.start({QStringLiteral("--content"), out}), qPrintable(server.errorString()));
    QNetworkAccessManager manager;
    // The launcher's URLs: base, platform folder, "./" + local path, suffix.
    QString base = server.baseUrl().toString();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    base += QStringLiteral("content/");
    const auto fetch = [&](const QString &tail) {
        return TestSupport::httpRequest(manager,
                                        QNetworkRequest(QUrl(base + tail, QUrl::TolerantMode)));
    };

    const TestSupport::HttpResult manifest = fetch(QStringLiteral("manifest.json?t=1"));
    QCOMPARE(manifest.status, 200);
    QString fault;
    const QMap<QString, QJsonObject> listed = manifestFiles(
            QJsonDocument::fromJson(manifest.body).object().value(QLatin1String(".")).toObject(),
            QString(), &fault);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // The platform folder does not appear in the keys: a.dll is listed at the top, although its
    // copies are below windows64.
    QCOMPARE(listed.keys(), (QStringList{QStringLiteral("a.dll"), QStringLiteral("data/c.bin")}));

    const struct
    {
        QString tail;
        QByteArray content;
        QString path;
    } downloads[] = {{QStringLiteral("./data/c.bin.qtzip"), big, QStringLiteral("data/c.bin")},
                     {QStringLiteral("windows64/./a.dll.qtzip"), tool, QStringLiteral("a.dll")}};
    for (const auto &download : downloads) {
        const TestSupport::HttpResult reply = fetch(download.tail);
        QVERIFY2(
                reply.status == 200,
                qPrintable(
                        download.tail
                        + QStringLiteral(": HTTP %1 %2").arg(reply.status).arg(reply.errorString)));
        const Unpacked unpacked = unpack(reply.body);
        QVERIFY2(unpacked.error.isEmpty(),
                 qPrintable(download.tail + QStringLiteral(": ") + unpacked.error));
        // The downloaded bytes are held against two sources at once, the content that the test
        // wrote and the hash in the manifest that was fetched from the same server.
        QVERIFY2(md5(unpacked.bytes) == md5(download.content)
                         && listed.value(download.path)
                                         .value(QLatin1String("hash"))
                                         .toString()
                                         .toLatin1()
                                 == md5(unpacked.bytes),
                 qPrintable(download.tail
                            + QStringLiteral(" does not unpack to the published file")));
    }
    QVERIFY2(server.stop(), "the dev server did not stop cleanly");
#endif
}

void TestPublish::blockIndexBesideCopies_data()
{
    QTest::addColumn<QString>("layout");
    QTest::newRow("paths") << "paths";
    QTest::newRow("objects") << "objects";
}

// A file of several blocks gets its block index beside its copies, named with its digest in
// the manifest; a re-run keeps it, a change makes a new one.
void TestPublish::blockIndexBesideCopies()
{
    QFETCH(QString, layout);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString game = dir.filePath(QStringLiteral("game"));
    const QString out = dir.filePath(QStringLiteral("out"));
    // 5 chunks and 99 bytes make 6 blocks, the number expected of the index further down;
    // small.txt has a single block and must get no index.
    const QByteArray world = randomBytes(5 * chunk + 99, 50);
    QVERIFY(putFile(game + QStringLiteral("/data/world.pak"), world));
    QVERIFY(putFile(game + QStringLiteral("/small.txt"), "one block\n"));
    const QStringList options{QStringLiteral("--chunk-size"), QString::number(chunk),
                              QStringLiteral("--layout"), layout};
    Run run = runPublish(options + QStringList{game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));

    QString fault;
    QMap<QString, QJsonObject> listed = manifestFiles(
            readManifest(out).value(QLatin1String(".")).toObject(), QString(), &fault);
    const QJsonObject entry = listed.value(QStringLiteral("data/world.pak"));
    // With objects the name of the stored file is taken from the manifest entry; with paths it is
    // the file's own path. The index and the compressed copy are this name with a suffix, so the
    // rest of the test can treat both layouts alike.
    const QString stored = layout == QLatin1String("objects")
            ? entry.value(QLatin1String("object")).toString()
            : QStringLiteral("data/world.pak");
    QCOMPARE(entry.value(QLatin1String("index")).toString(), stored + QStringLiteral(".qtidx"));
    const QString indexPath = out + QLatin1Char('/') + stored + QStringLiteral(".qtidx");
    const QByteArray bytes = readWholeFile(indexPath);
    BlockIndex index;
    QString error;
    // The manifest names the head: a launcher fetches it alone.
    Problem problem;
    // The digest in the manifest covers just the first head bytes of the index, so the length has
    // to be worked out before the digest can be compared. The head must be shorter than the whole,
    // or the test could not tell a digest of the head from one of the entire file.
    const qint64 head = BlockIndex::headLengthOf(bytes, world.size(), &problem);
    QVERIFY2(head > 0 && head < bytes.size(), qPrintable(problem.detail));
    QCOMPARE(entry.value(QLatin1String("index-md5")).toString().toLatin1(),
             md5(bytes.left(int(head))));
    QVERIFY2(noProblem(BlockIndex::parse(bytes, world.size(), &index), &error), qPrintable(error));
    QCOMPARE(index.blockLengths.size(), 6);
    // The index must describe the compressed copy that really lies beside it, down to its length,
    // and the first strong checksum must be that of the file's first 4096 bytes.
    QCOMPARE(index.packedSize(),
             QFileInfo(out + QLatin1Char('/') + stored + QStringLiteral(".qtzip")).size());
    QCOMPARE(index.strong.constFirst(), PieceChecksum::strong(world.constData(), 4096));
    QVERIFY(!listed.value(QStringLiteral("small.txt")).contains(QLatin1String("index")));

    const FileId kept = fileId(indexPath);
    run = runPublish(options + QStringList{game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    QVERIFY2(fileId(indexPath) == kept, "an unchanged file's index was made again");

    // An index of the earlier format, as an earlier publisher left it, is made again in the
    // new one, and the manifest names its head.
    QVERIFY(QFile::remove(indexPath) && putFile(indexPath, index.toBytes(1)));
    run = runPublish(options + QStringList{game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    QCOMPARE(readWholeFile(indexPath), bytes);
    listed = manifestFiles(readManifest(out).value(QLatin1String(".")).toObject(), QString(),
                           &fault);
    QCOMPARE(listed.value(QStringLiteral("data/world.pak"))
                     .value(QLatin1String("index-md5"))
                     .toString()
                     .toLatin1(),
             md5(bytes.left(int(head))));

    QByteArray changed = world;
    // Replaces 100 bytes by 100 others, so the size stays as it was. They lie at offsets 65546 to
    // 65645, inside the second block.
    changed.replace(chunk + 10, 100, randomBytes(100, 51));
    QVERIFY(putFile(game + QStringLiteral("/data/world.pak"), changed, baseTime + 5));
    run = runPublish(options + QStringList{game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    listed = manifestFiles(readManifest(out).value(QLatin1String(".")).toObject(), QString(),
                           &fault);
    // The name is read from the new manifest, since with objects the stored name need not be the
    // one that the old content had.
    const QString newIndex = listed.value(QStringLiteral("data/world.pak"))
                                     .value(QLatin1String("index"))
                                     .toString();
    QVERIFY2(noProblem(BlockIndex::parse(readWholeFile(out + QLatin1Char('/') + newIndex),
                                         changed.size(), &index),
                       &error),
             qPrintable(error));
    // 65536 / 4096 is 16, and piece 16 covers the offsets 65536 to 69631, which include the
    // changed bytes. An index left over from the old content would have another checksum there.
    QCOMPARE(index.strong.at(int(chunk / 4096)),
             PieceChecksum::strong(changed.constData() + chunk, 4096));
    if (layout != QLatin1String("objects"))
        return;

    // An object kept from a run with other settings, and without an index (as a tree of an
    // earlier publisher has them), gets one that describes its own blocks.
    const QString keptIndex = out + QLatin1Char('/') + newIndex;
    QVERIFY(QFile::remove(keptIndex));
    run = runPublish(QStringList{QStringLiteral("--chunk-size"), QStringLiteral("16K"),
                                 QStringLiteral("--layout"), layout, game, out});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    QVERIFY2(noProblem(BlockIndex::parse(readWholeFile(keptIndex), changed.size(), &index), &error),
             qPrintable(error));
    // The run asked for 16K, but the stored object still consists of blocks of 65536 bytes. An
    // index made from the option instead of the object would describe blocks that are not there.
    QCOMPARE(index.chunkSize, qint64(chunk));
}

// The tests use processes, files and the network but no windows, so an application object without
// a GUI is enough and no display is needed to run them.
QTEST_GUILESS_MAIN(TestPublish)
#include "tst_publish.moc"
