/*
 * Tests how manifest entries become download decisions: single entries go through
 * decideManifestEntry, whole trees through walkManifest. The _data slots supply rows to the slot
 * of the same name, which builds matching files on disk, asks for a decision and compares it with
 * the row. Normal mode is expected to judge a file by its size and modification time, verify mode
 * by its content. The tests share the process's working directory, which GameFolder switches to a
 * fresh temporary folder. It must therefore exist before a relative path is used, and stay alive
 * until the last check.
 */
#include "manifest.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

// Whole seconds, because writeFile stamps files in seconds. The JSON in
// verifyKeepsTheManifestOrder spells the same number out, so the two must change together.
const qint64 manifestTime = 1700000000; // the "version" the manifest rows use
// 19 bytes long; decide_data relies on there being a byte at index 3 to damage.
const QByteArray gameBytes = "quillmoor game data";

// toHex gives lower-case digits, the only form the hash comparison accepts.
QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// An invalid QVariant leaves its key out of the map altogether, which is how rows express a
// missing field as opposed to an empty one.
QVariantMap entry(const QString &name, const QVariant &size, const QVariant &hash,
                  const QVariant &version)
{
    QVariantMap map{{QStringLiteral("name"), name}};
    if (size.isValid())
        map.insert(QStringLiteral("size"), size);
    if (hash.isValid())
        map.insert(QStringLiteral("hash"), hash);
    if (version.isValid())
        map.insert(QStringLiteral("version"), version);
    return map;
}

// JSON numbers arrive as doubles after toVariant(); the rows use the same types.
QVariantMap gameEntry()
{
    return entry(QStringLiteral("game.dat"), double(gameBytes.size()), md5(gameBytes),
                 double(manifestTime));
}

// The parent folder must already exist, since QFile creates only the file itself. An existing file
// is truncated.
bool writeFile(const QString &path, const QByteArray &bytes, qint64 modified)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
        return false; // flushed first: a later flush would stamp the time again
    // setFileTime works only on an open file, so the stamp is set here, after the content and
    // before the destructor closes it.
    return file.setFileTime(QDateTime::fromSecsSinceEpoch(modified),
                            QFileDevice::FileModificationTime);
}

// Makes a temporary folder the working directory for one test, as the launcher's folder is.
class GameFolder
{
public:
    // The result of setCurrent is not kept here; isValid compares the paths instead, so each test
    // asserts it before touching a file.
    GameFolder()
        : previous(QDir::currentPath())
    {
        QDir::setCurrent(dir.path());
    }
    // The destructor body runs before the members are destroyed, so the process has left the
    // folder by the time QTemporaryDir removes it. Windows will not delete a folder that is some
    // process's working directory.
    ~GameFolder() { QDir::setCurrent(previous); }
    bool isValid() const
    {
        // The canonical path is needed because the system may report the working directory with
        // symbolic links resolved, while QTemporaryDir keeps the path as it was built.
        return dir.isValid() && QDir::currentPath() == QDir(dir.path()).canonicalPath();
    }

private:
    QTemporaryDir dir;
    QString previous;
};

} // namespace

// Qt Test finds the private slots through the meta-object and pairs each test with its _data slot
// by name, so renaming one without the other leaves the test without its rows.
class TestManifestWalk : public QObject
{
    Q_OBJECT

private slots:
    void platform();
    void decide_data();
    void decide();
    void unsafeNames_data();
    void unsafeNames();
    void unsafeObjects_data();
    void unsafeObjects();
    void sizesBeyond32Bits_data();
    void sizesBeyond32Bits();
    void verifyHashesInChunks();
    void verifyKeepsTheManifestOrder();
    void walkConflicts_data();
    void walkConflicts();
    void launcherOnlyAtTheTop_data();
    void launcherOnlyAtTheTop();
    void stateFileNameAtTheTop_data();
    void stateFileNameAtTheTop();
    void pathsTooLongForTheSystem_data();
    void pathsTooLongForTheSystem();
};

namespace {

// Bad JSON here is a mistake in the test itself, so it ends the whole run. QVERIFY could not be
// used, because it returns without a value.
Manifest parsed(const QByteArray &json)
{
    Manifest manifest;
    Problem error;
    if (!Manifest::parse(json, &manifest, &error))
        qFatal("test manifest does not parse: %s", qPrintable(error.logText()));
    return manifest;
}

// Keeps the order of the queue, so comparing with a literal list checks the order as well as the
// content.
QStringList queuedPaths(const WalkResult &result)
{
    QStringList paths;
    for (const QueuedFile &queued : result.queue)
        paths << queued.localPath;
    return paths;
}

} // namespace

// The platform rows in decide_data depend on this value: "windows64" counts as the own platform
// there, and "windows" as a foreign one.
void TestManifestWalk::platform()
{
    QCOMPARE(platformName(), QStringLiteral("windows64"));
}

// Each row describes one entry and one local file and gives the decision for both modes, so a row
// where the two differ shows which property each mode looks at.
void TestManifestWalk::decide_data()
{
    QTest::addColumn<QString>("dirPath");
    QTest::addColumn<QVariantMap>("entry");
    QTest::addColumn<QByteArray>("localBytes"); // null: no local file
    QTest::addColumn<qint64>("localTime");
    QTest::addColumn<EntryDecision>("normal");
    QTest::addColumn<EntryDecision>("verify");

    const auto up = EntryDecision::UpToDate;
    const auto out = EntryDecision::OutOfDate;
    const auto skipped = EntryDecision::Skipped;
    // Changes one byte, "quillmoor" to "quiXlmoor", and keeps the length at 19, so that size and
    // time cannot give the damage away.
    QByteArray damaged = gameBytes;
    damaged[3] = 'X';

    QTest::newRow("missing file") << "." << gameEntry() << QByteArray() << manifestTime << out
                                  << out;
    QTest::newRow("all equal") << "." << gameEntry() << gameBytes << manifestTime << up << up;
    // 20 bytes on disk against 19 in the manifest. Verify mode refuses it too, as the added byte
    // also changes the digest.
    QTest::newRow("size differs") << "." << gameEntry() << QByteArray(gameBytes + "!")
                                  << manifestTime << out << out;
    // The file is one second newer than the version. Normal mode wants the times to be equal, not
    // merely recent, while verify mode ignores the time once the digest agrees.
    QTest::newRow("right content, other time: only normal mode fetches")
            << "." << gameEntry() << gameBytes << manifestTime + 1 << out << up;
    QTest::newRow("damaged content, right size and time: only verify mode fetches")
            << "." << gameEntry() << damaged << manifestTime << up << out;
    // Maps built in code may hold integers where parsed JSON holds doubles; both must lead to the
    // same decision.
    QTest::newRow("version given as integer")
            << "."
            << entry(QStringLiteral("game.dat"), gameBytes.size(), md5(gameBytes), manifestTime)
            << gameBytes << manifestTime << up << up;
    // Normal mode does not consult the hash, so only verify mode notices that it is absent, and it
    // then treats the file as damaged.
    QTest::newRow("missing hash never matches")
            << "."
            << entry(QStringLiteral("game.dat"), double(gameBytes.size()), QVariant(),
                     double(manifestTime))
            << gameBytes << manifestTime << up << out;
    // The digest is compared case-sensitively: a manifest with upper-case hashes would make verify
    // mode fetch every such file again.
    QTest::newRow("upper-case hash never matches")
            << "."
            << entry(QStringLiteral("game.dat"), double(gameBytes.size()), md5(gameBytes).toUpper(),
                     double(manifestTime))
            << gameBytes << manifestTime << up << out;
    // QByteArray("") is empty but not null, so decide() does create a file here, 0 bytes long and
    // stamped with time 0. Both equal the defaults of the absent fields, and the hash is that of
    // no bytes.
    QTest::newRow("missing size and version read as zero")
            << "." << entry(QStringLiteral("empty.dat"), QVariant(), md5(QByteArray()), QVariant())
            << QByteArray("") << qint64(0) << up << up;
    QTest::newRow("file in a subdirectory")
            << "./data/sub" << gameEntry() << gameBytes << manifestTime << up << up;
    QTest::newRow("subdirectory file missing")
            << "./data/sub" << gameEntry() << QByteArray() << manifestTime << out << out;

    // An absent file would normally be out of date, so Skipped shows that the name is checked
    // before the disk matters.
    QVariantMap backup = gameEntry();
    backup.insert(QStringLiteral("name"), QStringLiteral("Launcher2.exe_"));
    QTest::newRow("Launcher2.exe_ missing is still skipped")
            << "." << backup << QByteArray() << manifestTime << skipped << skipped;

    // The platform must match as a whole: "windows" is a prefix of "windows64" and is still
    // foreign.
    QVariantMap windows = gameEntry();
    windows.insert(QStringLiteral("platform"), QStringLiteral("windows"));
    QTest::newRow("other platform skipped")
            << "." << windows << QByteArray() << manifestTime << skipped << skipped;
    QVariantMap windows64 = gameEntry();
    windows64.insert(QStringLiteral("platform"), QStringLiteral("windows64"));
    QTest::newRow("own platform taken")
            << "." << windows64 << QByteArray() << manifestTime << out << out;
    QTest::newRow("own platform, up to date")
            << "." << windows64 << gameBytes << manifestTime << up << up;
    // The key is present with an empty value. That differs from gameEntry(), which has no platform
    // key and is taken on any platform.
    QVariantMap emptyPlatform = gameEntry();
    emptyPlatform.insert(QStringLiteral("platform"), QString());
    QTest::newRow("present but empty platform differs")
            << "." << emptyPlatform << QByteArray() << manifestTime << skipped << skipped;
}

void TestManifestWalk::decide()
{
    QFETCH(QString, dirPath);
    QFETCH(QVariantMap, entry);
    QFETCH(QByteArray, localBytes);
    QFETCH(qint64, localTime);
    QFETCH(EntryDecision, normal);
    QFETCH(EntryDecision, verify);

    GameFolder folder;
    QVERIFY(folder.isValid());
    QVERIFY(QDir().mkpath(dirPath));
    if (!localBytes.isNull()) {
        // The file goes where the entry's name points, so rows with another name, such as
        // empty.dat, are placed correctly too.
        const QString path = dirPath + QLatin1Char('/') + entry.value("name").toString();
        QVERIFY2(writeFile(path, localBytes, localTime), qPrintable(path));
    }
    // The path is a plain join with the leading "./" kept, for example "./data/sub/game.dat". The
    // queue comparisons in the walk tests rely on this form.
    QCOMPARE(manifestLocalPath(dirPath, entry),
             QString(dirPath + QLatin1Char('/') + entry.value("name").toString()));

    int chunks = 0;
    const auto count = [&] { ++chunks; };
    // Normal mode has to run first: the counter must still be zero afterwards, and the verify call
    // may raise it.
    QCOMPARE(decideManifestEntry(dirPath, entry, false, count), normal);
    QCOMPARE(chunks, 0); // normal mode reads no content
    QCOMPARE(decideManifestEntry(dirPath, entry, true, count), verify);
}

// The names follow Windows rules whatever system the test runs on, and a name must be a single
// path component, so both kinds of slash are refused.
void TestManifestWalk::unsafeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");

    QTest::newRow("empty") << "" << false;
    QTest::newRow(".") << "." << false;
    QTest::newRow("..") << ".." << false;
    QTest::newRow("a/b") << "a/b" << false;
    QTest::newRow("../x") << "../x" << false;
    QTest::newRow("absolute") << "/etc/passwd" << false;
    QTest::newRow("a\\b") << "a\\b" << false;
    QTest::newRow("..\\x") << "..\\x" << false;
    // A colon is refused wherever it stands: on Windows it can select a drive, as in "c:game.dat",
    // or an alternate data stream, as in "game.dat:evil".
    QTest::newRow("c:") << "c:" << false;
    QTest::newRow("drive path") << "c:game.dat" << false;
    QTest::newRow("stream name") << "game.dat:evil" << false;
    // The explicit length of 9 carries the text past the NUL. Without it the string would end
    // there and the row would test the harmless name "game".
    QTest::newRow("NUL inside") << QString::fromLatin1("game\0.dat", 9) << false;
    QTest::newRow("plain") << "game.dat" << true;
    QTest::newRow("dots inside") << "..game..dat" << true;
    // Windows drops trailing dots and spaces, so "game.dat." would end up as the same file as
    // "game.dat".
    QTest::newRow("trailing dot") << "game.dat." << false;
    QTest::newRow("trailing space") << "game.dat " << false;
    QTest::newRow("tab inside") << "game\t.dat" << false;
    QTest::newRow("escape char") << "game\x1b.dat" << false;
    // Places each character that Windows forbids in file names between two letters, giving for
    // instance "a<b", so that its position at an end plays no part.
    for (const char *reserved : {"<", ">", "\"", "|", "?", "*"})
        QTest::newRow(reserved) << QString::fromLatin1("a%1b").arg(QLatin1String(reserved))
                                << false;
    // Windows reserves these device names in any letter case and even with an extension, so the
    // part before the first dot decides. "Aux.tar.gz" is refused, while "my.con" is an ordinary
    // file.
    QTest::newRow("CON") << "CON" << false;
    QTest::newRow("con lower case") << "con" << false;
    QTest::newRow("NUL with extension") << "nul.txt" << false;
    QTest::newRow("AUX with two extensions") << "Aux.tar.gz" << false;
    QTest::newRow("PRN") << "PRN" << false;
    QTest::newRow("COM1") << "COM1" << false;
    QTest::newRow("lpt9 with extension") << "lpt9.log" << false;
    QTest::newRow("COM1 space before extension") << "COM1 .log" << false;
    // Only the digits 1 to 9 make a COM device name in these rules, and only when nothing follows
    // the digit: COM0 and COM10 stay usable.
    QTest::newRow("COM0 is a file") << "COM0" << true;
    QTest::newRow("COM10 is a file") << "COM10" << true;
    QTest::newRow("CONSOLE is a file") << "CONSOLE.dat" << true;
    QTest::newRow("device name inside") << "my.con" << true;
    QTest::newRow("hidden") << ".hidden" << true;
    QTest::newRow("space and non-ASCII") << QString::fromUtf8("Spiel daten ü.dat") << true;
}

void TestManifestWalk::unsafeNames()
{
    QFETCH(QString, name);
    QFETCH(bool, safe);

    QCOMPARE(isSafeManifestName(name), safe);
    if (safe)
        return;

    // Even where the escaped path exists and matches, the entry is refused, in both modes.
    GameFolder folder;
    QVERIFY(folder.isValid());
    // With "../x" joined to ./sub/inner the path reaches sub/x, which holds the right bytes and
    // time. Without the name check that entry would come back as UpToDate.
    QVERIFY(QDir().mkpath(QStringLiteral("sub/inner")));
    QVERIFY(writeFile(QStringLiteral("sub/x"), gameBytes, manifestTime));
    QVariantMap file = gameEntry();
    file.insert(QStringLiteral("name"), name);
    QCOMPARE(decideManifestEntry(QStringLiteral("./sub/inner"), file, false),
             EntryDecision::Unsafe);
    QCOMPARE(decideManifestEntry(QStringLiteral("./sub/inner"), file, true), EntryDecision::Unsafe);
}

// An object is a relative path of plain segments. The refused rows are forms that a URL resolver
// or server could read as something else: a leading "//" names another host, and "?" or "#" ends
// the path.
void TestManifestWalk::unsafeObjects_data()
{
    QTest::addColumn<QVariant>("object");
    QTest::addColumn<bool>("safe");

    QTest::newRow("object key") << QVariant("objects/3f/3fa9c0e7a1b2c3d4e5f60718293a4b5c") << true;
    QTest::newRow("one segment") << QVariant("blob_1.bin") << true;
    QTest::newRow("empty") << QVariant("") << false;
    // A number is not turned into the text "7"; an object of the wrong type is refused like an
    // empty one.
    QTest::newRow("not a string") << QVariant(7) << false;
    QTest::newRow("parent") << QVariant("objects/../../secret") << false;
    QTest::newRow("dot segment") << QVariant("objects/./3f") << false;
    QTest::newRow("absolute") << QVariant("/objects/3f") << false;
    QTest::newRow("empty segment") << QVariant("objects//3f") << false;
    QTest::newRow("trailing slash") << QVariant("objects/3f/") << false;
    QTest::newRow("other host") << QVariant("//evil.example/x") << false;
    QTest::newRow("scheme") << QVariant("https:x") << false;
    QTest::newRow("query") << QVariant("objects/3f?x=1") << false;
    QTest::newRow("fragment") << QVariant("objects/3f#x") << false;
    QTest::newRow("percent") << QVariant("objects/%2e%2e/x") << false;
    QTest::newRow("backslash") << QVariant("objects\\3f") << false;
    QTest::newRow("space") << QVariant("objects/3 f") << false;
    QTest::newRow("non-ASCII") << QVariant(QString::fromUtf8("objects/\u00fc")) << false;
    // 201 characters must be refused. The table has no row at the limit itself, so it does not pin
    // down where that lies.
    QTest::newRow("too long") << QVariant(QString(201, QLatin1Char('a'))) << false;
}

// An entry whose "object" could point the download anywhere but the content base is
// refused whatever the state of its file, in both modes.
void TestManifestWalk::unsafeObjects()
{
    QFETCH(QVariant, object);
    QFETCH(bool, safe);

    GameFolder folder;
    QVERIFY(folder.isValid());
    // The file matches its entry in size, time and digest, so a refusal can only come from the
    // object.
    QVERIFY(writeFile(QStringLiteral("x"), gameBytes, manifestTime));
    QVariantMap file = gameEntry();
    file.insert(QStringLiteral("name"), QStringLiteral("x"));
    file.insert(QStringLiteral("object"), object);
    // Reads the object back through ManifestFile, so the check sees what the entry decision would
    // see, including the outcome for a value that is not a string.
    QCOMPARE(isSafeObjectPath(ManifestFile::fromVariantMap(file).object()), safe);
    const EntryDecision expected = safe ? EntryDecision::UpToDate : EntryDecision::Unsafe;
    QCOMPARE(decideManifestEntry(QStringLiteral("."), file, false), expected);
    QCOMPARE(decideManifestEntry(QStringLiteral("."), file, true), expected);
}

void TestManifestWalk::sizesBeyond32Bits_data()
{
    QTest::addColumn<QVariant>("size");
    QTest::addColumn<EntryDecision>("decision");

    // Above 2147483647, the largest signed 32-bit value, yet exact as a double, which holds whole
    // numbers up to 2^53. That is why the row one byte larger is still told apart.
    const qint64 size = 3000000000LL;
    QTest::newRow("3,000,000,000 as a JSON double")
            << QVariant(double(size)) << EntryDecision::UpToDate;
    QTest::newRow("3,000,000,000 as a 64-bit integer") << QVariant(size) << EntryDecision::UpToDate;
    // The cast wraps 3000000000 to 3000000000 - 4294967296 = -1294967296. If sizes were cut to 32
    // bits on both sides, this row would wrongly come out as UpToDate.
    QTest::newRow("the size cut to 32 bits")
            << QVariant(double(qint32(quint32(size)))) << EntryDecision::OutOfDate;
    QTest::newRow("one byte more") << QVariant(double(size + 1)) << EntryDecision::OutOfDate;
}

void TestManifestWalk::sizesBeyond32Bits()
{
    QFETCH(QVariant, size);
    QFETCH(EntryDecision, decision);

    GameFolder folder;
    QVERIFY(folder.isValid());
    {
        // The enclosing block closes the file before it is examined.
        QFile file(QStringLiteral("big.pak"));
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
        // Sparse: no 3 GB are written.
        QVERIFY2(file.resize(3000000000LL), qPrintable(file.errorString()));
        // Comes after the resize, since changing the length would stamp the file with the current
        // time.
        QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(manifestTime),
                                 QFileDevice::FileModificationTime));
    }
    // The hash is that of no bytes and does not fit the file. It plays no part, because only
    // normal mode is asked and so the 3 GB are not read.
    const QVariantMap file
            = entry(QStringLiteral("big.pak"), size, md5(QByteArray()), double(manifestTime));
    QCOMPARE(decideManifestEntry(QStringLiteral("."), file, false), decision);
}

void TestManifestWalk::verifyHashesInChunks()
{
    GameFolder folder;
    QVERIFY(folder.isValid());

    // Two full 25 MiB chunks and a part of a third.
    const qint64 size = 2 * 26214400LL + 1000;
    {
        QFile file(QStringLiteral("archive.pak"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The stretch made by the resize reads as zeros. The text "end" takes the last three
        // bytes, in the third chunk, so a digest that missed the remainder would not match.
        QVERIFY(file.resize(size - 3));
        QVERIFY(file.seek(size - 3));
        QCOMPARE(file.write("end"), qint64(3));
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    // Computes the expected digest separately from the file: the same number of zero bytes, then
    // the same ending.
    hash.addData(QByteArray(int(size - 3), '\0'));
    hash.addData("end");

    // The file's time was not set to this version, and the decision must still be UpToDate, since
    // verify mode goes by size and digest.
    QVariantMap file = entry(QStringLiteral("archive.pak"), double(size),
                             QString::fromLatin1(hash.result().toHex()), double(manifestTime));
    int chunks = 0;
    QCOMPARE(decideManifestEntry(QStringLiteral("."), file, true, [&] { ++chunks; }),
             EntryDecision::UpToDate);
    QCOMPARE(chunks, 3);

    // Replaces the hash under the same key. The file must again be read to its end, as a mismatch
    // is known only once the digest is complete.
    file.insert(QStringLiteral("hash"), md5("something else"));
    chunks = 0;
    QCOMPARE(decideManifestEntry(QStringLiteral("."), file, true, [&] { ++chunks; }),
             EntryDecision::OutOfDate);
    QCOMPARE(chunks, 3);
}

void TestManifestWalk::verifyKeepsTheManifestOrder()
{
    // Files are hashed several at once: the queue is still the damaged ones in manifest
    // order, and a stop asked for before the walk queues nothing.
    GameFolder folder;
    QVERIFY(folder.isValid());
    QByteArray json = R"({"." : {"files": [], "directories": {)";
    QStringList damaged;
    for (int d = 0; d < 4; ++d) {
        QVERIFY(QDir().mkpath(QStringLiteral("d%1").arg(d)));
        QByteArray files;
        for (int f = 0; f < 10; ++f) {
            const QString path = QStringLiteral("d%1/f%2.bin").arg(d).arg(f);
            // The sizes differ, from 20009 bytes for f0 to 28982 for f9, so parallel jobs need not
            // finish in the order they started. The appended path gives each file its own digest.
            const QByteArray bytes = QByteArray(20000 + 997 * f, char('a' + d)) + path.toUtf8();
            QByteArray onDisk = bytes;
            // Damages the files numbered 1, 4, 7 up to 37, which is 13 of the 40, spread over all
            // four folders. Byte 100 lies in the run of letters, so '!' always changes it.
            if ((d * 10 + f) % 3 == 1) {
                onDisk[100] = '!'; // same size and time: only the digest tells
                damaged << QStringLiteral("./") + path;
            }
            QVERIFY(writeFile(path, onDisk, manifestTime));
            // Size and hash come from the undamaged bytes, while the disk holds onDisk; only this
            // difference marks a file as damaged.
            files += (f ? "," : "") + QByteArray(R"({"name": "f)") + QByteArray::number(f)
                    + R"(.bin", "size": )" + QByteArray::number(bytes.size())
                    + R"(, "version": 1700000000, "hash": ")"
                    + QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + "\"}";
        }
        // The folders d0 to d3 are already in alphabetical order, so the expected queue is the
        // same whether the parser keeps or sorts the keys.
        json += (d ? "," : "") + QByteArray(R"("d)") + QByteArray::number(d) + R"(": {"files": [)"
                + files + "]}";
    }
    json += "}}}";
    const Manifest manifest = parsed(json);

    // Normal mode sees equal sizes and times for all 40 files and so queues none, not even the 13
    // damaged ones.
    QCOMPARE(
            queuedPaths(walkManifest(manifest, QDir::currentPath(), false,
                                     QStringLiteral("Launcher2.exe"), QThread::idealThreadCount())),
            QStringList());
    QCOMPARE(
            queuedPaths(walkManifest(manifest, QDir::currentPath(), true,
                                     QStringLiteral("Launcher2.exe"), QThread::idealThreadCount())),
            damaged);
    // Set before the walk begins, so the empty result does not depend on timing. The same walk
    // without it queues 13 files.
    const std::atomic<bool> stopped{true};
    QCOMPARE(queuedPaths(walkManifest(manifest, QDir::currentPath(), true,
                                      QStringLiteral("Launcher2.exe"), QThread::idealThreadCount(),
                                      &stopped)),
             QStringList());
}

// The paths fit the manifest in walkConflicts(), which wants a.txt, data/c.bin and data/sub/d.bin.
// A conflict is a local item of the wrong kind at one of these paths or at a folder above them.
void TestManifestWalk::walkConflicts_data()
{
    QTest::addColumn<QString>("localFolder"); // made before the walk
    QTest::addColumn<QString>("localFile");
    QTest::addColumn<QString>("conflict"); // empty: none
    QTest::addColumn<bool>("conflictIsFolder");

    QTest::newRow("folder where a file goes") << "data/c.bin"
                                              << ""
                                              << "./data/c.bin" << true;
    QTest::newRow("folder where a top file goes") << "a.txt"
                                                  << ""
                                                  << "./a.txt" << true;
    QTest::newRow("file where a folder goes") << ""
                                              << "data"
                                              << "./data" << false;
    // The folder "data" has to be made first, because writeFile does not create the parent of
    // "data/sub".
    QTest::newRow("file where a deeper folder goes") << "data"
                                                     << "data/sub"
                                                     << "./data/sub" << false;
    // Local items that the manifest does not mention are no conflict, and the walk goes on to
    // queue all three files.
    QTest::newRow("no clash") << "data/other"
                              << "other.txt"
                              << "" << false;
}

void TestManifestWalk::walkConflicts()
{
    QFETCH(QString, localFolder);
    QFETCH(QString, localFile);
    QFETCH(QString, conflict);
    QFETCH(bool, conflictIsFolder);

    GameFolder folder;
    QVERIFY(folder.isValid());
    // The inner folder keeps the local folder from being empty, and its survival is checked at the
    // end.
    if (!localFolder.isEmpty())
        QVERIFY(QDir().mkpath(localFolder + QStringLiteral("/inside")));
    if (!localFile.isEmpty())
        QVERIFY(writeFile(localFile, "player's file", manifestTime));
    const Manifest manifest = parsed(R"({"." : {"files": [{"name": "a.txt", "size": 1}],
        "directories": {"data": {"files": [{"name": "c.bin", "size": 1}],
                                 "directories": {"sub": {"files": [{"name": "d.bin"}]}}}}}})");

    // Both modes run over the same folder one after the other, which works because the walk leaves
    // the disk as it found it.
    for (const bool verify : {false, true}) {
        const WalkResult result
                = walkManifest(manifest, QDir::currentPath(), verify,
                               QStringLiteral("Launcher2.exe"), QThread::idealThreadCount());
        QCOMPARE(result.conflict, conflict);
        if (!conflict.isEmpty()) {
            QCOMPARE(result.conflictIsFolder, conflictIsFolder);
        } else {
            // None of the three files exists, so all are queued: the files of a folder first, then
            // those of its subfolders.
            QCOMPARE(queuedPaths(result),
                     QStringList({"./a.txt", "./data/c.bin", "./data/sub/d.bin"}));
        }
    }
    // Whatever the walk found, the player's things are where they were.
    if (!localFolder.isEmpty())
        QVERIFY(QFileInfo(localFolder + QStringLiteral("/inside")).isDir());
    if (!localFile.isEmpty())
        QVERIFY(QFileInfo(localFile).isFile());
}

void TestManifestWalk::launcherOnlyAtTheTop_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<bool>("pending");
    QTest::addColumn<QStringList>("queue");

    // a.txt and d/b.txt are missing as well but must not be queued: a pending launcher update
    // pushes all other files out of the queue.
    QTest::newRow("at the top: alone in the queue")
            << QByteArray(R"({".": {"files": [{"name": "a.txt"}, {"name": "Launcher2.exe"}],
                             "directories": {"d": {"files": [{"name": "b.txt"}]}}}})")
            << true << QStringList({"./Launcher2.exe"});
    QTest::newRow("in a subfolder: a game file")
            << QByteArray(R"({".": {"files": [{"name": "a.txt"}],
                             "directories": {"d": {"files": [{"name": "Launcher2.exe"}]}}}})")
            << false << QStringList({"./a.txt", "./d/Launcher2.exe"});
    // The launcher's name is compared case-sensitively, unlike the reserved state file names in
    // stateFileNameAtTheTop_data.
    QTest::newRow("other case: a game file")
            << QByteArray(R"({".": {"files": [{"name": "launcher2.exe"}]}})") << false
            << QStringList({"./launcher2.exe"});
}

void TestManifestWalk::launcherOnlyAtTheTop()
{
    QFETCH(QByteArray, manifest);
    QFETCH(bool, pending);
    QFETCH(QStringList, queue);

    GameFolder folder;
    QVERIFY(folder.isValid());
    const WalkResult result
            = walkManifest(parsed(manifest), QDir::currentPath(), false,
                           QStringLiteral("Launcher2.exe"), QThread::idealThreadCount());
    QVERIFY(result.conflict.isEmpty());
    QCOMPARE(result.launcherUpdatePending, pending);
    QCOMPARE(queuedPaths(result), queue);
    // launcherFile is looked at only when an update is pending; its content is not specified
    // otherwise.
    if (pending)
        QCOMPARE(result.launcherFile.localPath, QStringLiteral("./Launcher2.exe"));
}

void TestManifestWalk::stateFileNameAtTheTop_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QStringList>("queue");
    QTest::addColumn<QString>("skipped"); // the warning of the skipped entry; empty: none

    // ignoreMessage compares the whole text, so these strings must equal the walk's warnings to
    // the letter.
    const QString file = QStringLiteral("Skipped manifest file with an unusable name in .");
    const QString directory
            = QStringLiteral("Skipped manifest directory with an unusable name in .");
    QTest::newRow("the name at the top")
            << QByteArray(R"({".": {"files": [{"name": "manifest-seq.txt"}, {"name": "a.txt"}]}})")
            << QStringList({"./a.txt"}) << file;
    QTest::newRow("upper case") << QByteArray(
            R"({".": {"files": [{"name": "MANIFEST-SEQ.TXT"}, {"name": "a.txt"}]}})")
                                << QStringList({"./a.txt"}) << file;
    QTest::newRow("mixed case") << QByteArray(
            R"({".": {"files": [{"name": "Manifest-Seq.Txt"}, {"name": "a.txt"}]}})")
                                << QStringList({"./a.txt"}) << file;
    // Without the rule the walk would stop at the state file as a file where a folder goes.
    QTest::newRow("a folder of that name at the top")
            << QByteArray(R"({".": {"files": [{"name": "a.txt"}],
                          "directories": {"manifest-seq.txt": {"files": [{"name": "x"}]}}}})")
            << QStringList({"./a.txt"}) << directory;
    // The reservation covers the top folder only. This row expects no warning, and the file is
    // queued like any other.
    QTest::newRow("in a subfolder: a game file") << QByteArray(
            R"({".": {"directories": {"data": {"files": [{"name": "manifest-seq.txt"}]}}}})")
                                                 << QStringList({"./data/manifest-seq.txt"})
                                                 << QString();
    QTest::newRow("the download journal") << QByteArray(
            R"({".": {"files": [{"name": "Download-Journal.json"}, {"name": "a.txt"}]}})")
                                          << QStringList({"./a.txt"}) << file;
    QTest::newRow("the test record's copy") << QByteArray(
            R"({".": {"files": [{"name": "manifest-seq-test.txt.copy"}, {"name": "a.txt"}]}})")
                                            << QStringList({"./a.txt"}) << file;
    QTest::newRow("the kept manifest") << QByteArray(
            R"({".": {"files": [{"name": "manifest-kept.json"}, {"name": "a.txt"}]}})")
                                       << QStringList({"./a.txt"}) << file;
    QTest::newRow("the test channel's kept signature") << QByteArray(
            R"({".": {"files": [{"name": "Manifest-Kept-Test.json.minisig"}, {"name": "a.txt"}]}})")
                                                       << QStringList({"./a.txt"}) << file;
    QTest::newRow("the kept manifest's tag") << QByteArray(
            R"({".": {"files": [{"name": "manifest-kept.json.etag"}, {"name": "a.txt"}]}})")
                                             << QStringList({"./a.txt"}) << file;
    QTest::newRow("the launcher's log") << QByteArray(
            R"({".": {"files": [{"name": "LauncherLog-20261218-063001-234.log"}, {"name": "a.txt"}]}})")
                                        << QStringList({"./a.txt"}) << file;
    // The beginning "LauncherLog-" and the ending ".log" are not enough to reserve a name; what
    // stands between them counts too.
    QTest::newRow("a log of another name: a game file")
            << QByteArray(R"({".": {"files": [{"name": "LauncherLog-notes.log"}]}})")
            << QStringList({"./LauncherLog-notes.log"}) << QString();
    // Reserved names are matched as a whole, so one that merely begins like a state file remains a
    // game file.
    QTest::newRow("a longer name: a game file")
            << QByteArray(R"({".": {"files": [{"name": "manifest-seq.txt.bak"}]}})")
            << QStringList({"./manifest-seq.txt.bak"}) << QString();
}

void TestManifestWalk::stateFileNameAtTheTop()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QStringList, queue);
    QFETCH(QString, skipped);

    GameFolder folder;
    QVERIFY(folder.isValid());
    // Puts a real file under the reserved name, so that the row with a folder of that name would
    // meet a conflict if the entry were not skipped first.
    QVERIFY(writeFile(QStringLiteral("manifest-seq.txt"), "7\n", manifestTime));
    for (const bool verify : {false, true}) {
        // Must be repeated before each walk, as one call covers one message. If the warning does
        // not appear, Qt Test fails the row, so this also proves that the entry was reported.
        if (!skipped.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(skipped));
        const WalkResult result
                = walkManifest(parsed(manifest), QDir::currentPath(), verify,
                               QStringLiteral("Launcher2.exe"), QThread::idealThreadCount());
        QCOMPARE(result.conflict, QString());
        QCOMPARE(queuedPaths(result), queue);
    }
}

void TestManifestWalk::pathsTooLongForTheSystem_data()
{
    QTest::addColumn<int>("overLimit"); // characters beyond the limit, of the absolute path
    QTest::addColumn<bool>("upToDate"); // the file is there with the manifest's bytes
    QTest::addColumn<bool>("refused");

    QTest::newRow("at the limit") << 0 << false << false;
    QTest::newRow("one over the limit") << 1 << false << true;
    // A file that need not be written costs nothing, however long its path.
    QTest::newRow("over the limit, up to date") << 1 << true << false;
}

void TestManifestWalk::pathsTooLongForTheSystem()
{
    QFETCH(int, overLimit);
    QFETCH(bool, upToDate);
    QFETCH(bool, refused);

    GameFolder folder;
    QVERIFY(folder.isValid());
    // Windows' own limit, as the Windows build has it; elsewhere the same rule, given.
    const int limit = 259;
#ifdef Q_OS_WIN
    QCOMPARE(ContentNames::maxLocalPathLength, limit);
#endif
    // Chooses the name so that the absolute path comes out at exactly limit + overLimit. If the
    // path up to and including "data/" has 40 characters and overLimit is 1, the name gets 259 + 1
    // - 40 = 220, for 260 in total.
    const int nameLength = limit + overLimit
            - int(QDir::current().absoluteFilePath(QStringLiteral("data/")).size());
    // File systems commonly allow 255 units in a single name, so a longer one would fail for a
    // reason other than the length of the path.
    QVERIFY2(nameLength > 0 && nameLength < 250, "the temporary folder's path is unusually long");
    const QString name = QString(nameLength - 4, QLatin1Char('n')) + QStringLiteral(".dat");
    QVERIFY(QDir().mkpath(QStringLiteral("data")));
    if (upToDate)
        QVERIFY(writeFile(QStringLiteral("data/") + name, gameBytes, manifestTime));
    // a.txt is not on disk, so it is a file to fetch in every row and gives the later count
    // something besides the long path.
    const QByteArray json = R"({"." : {"files": [{"name": "a.txt", "size": 1}],
        "directories": {"data": {"files": [{"name": ")"
            + name.toUtf8() + R"(", "size": )" + QByteArray::number(gameBytes.size())
            + R"(, "hash": ")" + md5(gameBytes).toUtf8() + R"(", "version": )"
            + QByteArray::number(manifestTime) + "}]}}}}";
    const Manifest manifest = parsed(json);

#ifdef Q_OS_WIN
    const WalkResult result
            = walkManifest(manifest, QDir::currentPath(), false, QStringLiteral("Launcher2.exe"),
                           QThread::idealThreadCount());
#else
    // The limit is handed over explicitly, after a null pointer for the stop flag, so that the
    // rule is tested the same way on systems with a different limit.
    const WalkResult result
            = walkManifest(manifest, QDir::currentPath(), false, QStringLiteral("Launcher2.exe"),
                           QThread::idealThreadCount(), nullptr, limit);
#endif
    if (refused) {
        // The path is reported in its local "./data/" form, while the length is that of the
        // absolute path. The one refused row is a single character over, hence limit + 1.
        QCOMPARE(result.tooLong, QStringLiteral("./data/") + name);
        QCOMPARE(result.tooLongLength, limit + 1);
    } else {
        QVERIFY(result.tooLong.isEmpty());
        // a.txt is always queued; the long file joins it only when it is missing, which gives 2 at
        // the limit and 1 when it is up to date.
        QCOMPARE(queuedPaths(result).size(), upToDate ? 1 : 2);
    }
    QVERIFY(!QFileInfo::exists(QStringLiteral("a.txt"))); // the walk writes nothing
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include that follows
// is required because the Q_OBJECT class is defined in a source file rather than a header.
QTEST_GUILESS_MAIN(TestManifestWalk)
#include "tst_manifestwalk.moc"
