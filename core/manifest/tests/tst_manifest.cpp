// Reading and writing the manifest: what is an error, what the parsed values are, and that
// a manifest written again keeps what it said.

#include "contentnames.h"
#include "manifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>
#include <QtTest>

// Pins down how manifest JSON is read and written. Qt Test runs the private slots in declared
// order and calls a slot ending in _data first, then its namesake once per row of the table it
// filled. The class has no fields, so no test depends on another. Bodies go through
// Manifest::parse and are checked in three ways: against fixed values, against a reference built
// on QJsonDocument, or by writing them out and comparing bytes. A new slot needs nothing but its
// declaration here; a new case is usually one more row.
class TestManifest : public QObject
{
    Q_OBJECT

private slots:
    void unreadable_data();
    void unreadable();
    void sameAsTheDocumentReader_data();
    void sameAsTheDocumentReader();
    void emptyManifests_data();
    void emptyManifests();
    void values();
    void walkOrder();
    void unsafeDirectoriesLeftOut();
    void writtenAgain();
    void writtenAsRead_data();
    void writtenAsRead();
    void valuesSetAgain();
    void writerBuildsDirectories();
};

// The rows mix text that is not JSON with well-formed JSON whose top level is not an object. Both
// must end in the same kind of error.
void TestManifest::unreadable_data()
{
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("empty body") << QByteArray();
    QTest::newRow("only white space") << QByteArray(" \r\n\t");
    QTest::newRow("HTML error page") << QByteArray("<html><body>Bad Gateway</body></html>");
    // The server name is complete before the text breaks off, so this row also catches a parser
    // that leaves half-read values behind.
    QTest::newRow("cut short") << QByteArray(R"({"game-server": "a:1", ".": {"files": [)");
    QTest::newRow("array") << QByteArray(R"([{"game-server": "a:1"}])");
    QTest::newRow("string") << QByteArray(R"("manifest")");
    QTest::newRow("number") << QByteArray("42");
    QTest::newRow("null") << QByteArray("null");
    // The object itself is complete; the extra text after it is what makes the body an error.
    QTest::newRow("trailing garbage") << QByteArray("{} x");
    const int depth = 5000;
    // The brackets are balanced, so the depth of 5000 is the one reason to refuse this body. A
    // parser that recursed without a limit could exhaust the stack here.
    QTest::newRow("nested past the parser's limit")
            << QByteArray(R"({".": )") + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
}

void TestManifest::unreadable()
{
    QFETCH(QByteArray, body);

    Manifest manifest;
    // Filled in beforehand to prove that a failed parse clears the caller's manifest. Without this
    // line the isEmpty check on the server name would pass even if parse never touched its output.
    manifest.gameServer = QStringLiteral("left from before");
    Problem error;
    QVERIFY(!Manifest::parse(body, &manifest, &error));
    QCOMPARE(error.kind, Problem::Kind::UnreadableManifest);
    QVERIFY2(!error.detail.isEmpty(), "an unreadable manifest says why in the log");
    QVERIFY(manifest.gameServer.isEmpty());
    QVERIFY(manifest.directories.isEmpty());
}

namespace {

// The manifest as the toolkit's document reader made it of the same bytes, once the reader of
// the launcher's earlier releases: the reference for every value and refusal.
void referenceDirectory(const QJsonObject &object, const QString &path, Manifest *manifest)
{
    // Wrong types count as empty: toArray() and toObject() return empty containers for any other
    // value. A "files" of 5 gives no files, while a "files" entry that is a string still gives one
    // file, made from an empty object.
    ManifestDirectory directory{path, {}};
    for (const QJsonValue &file : object.value(QLatin1String("files")).toArray())
        directory.files.append(ManifestFile::fromJson(file.toObject()));
    // Appended before the children are visited, so a parent comes ahead of its subdirectories in
    // the list.
    manifest->directories.append(directory);
    const QJsonObject children = object.value(QLatin1String("directories")).toObject();
    // QJsonObject iterates in key order, not in the order of the text, and that sets the order of
    // the directories here.
    for (auto it = children.begin(); it != children.end(); ++it) {
        // An unsafe key is recorded by the path of the directory that holds it, once per key, and
        // nothing below it is visited. Two bad keys directly under the root therefore add "."
        // twice.
        if (!isSafeEntryName(path, it.key()))
            manifest->unsafeDirectories.append(path);
        else
            referenceDirectory(it.value().toObject(), path + QLatin1Char('/') + it.key(), manifest);
    }
}

// How a body is read: by the toolkit's document reader (the reference), or by the launcher's
// from one buffer or from a file.
enum class Read { Reference, Whole, File };

// "refused", or every value read, one line each.
QString described(const QByteArray &body, Read read)
{
    Manifest manifest;
    if (read == Read::Reference) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(body, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return QStringLiteral("refused");
        const QJsonObject top = document.object();
        // Goes through QVariant because QJsonValue::toString() gives an empty string for a number,
        // while the variant gives the number's text.
        manifest.gameServer = top.value(QLatin1String("game-server")).toVariant().toString();
        // A missing root and a root of the wrong type differ: without "." there are no
        // directories, but null or 7 there still makes one empty root.
        if (!top.value(QLatin1String(".")).isUndefined())
            referenceDirectory(top.value(QLatin1String(".")).toObject(), QStringLiteral("."),
                               &manifest);
    } else {
        Problem error;
        if (!Manifest::parse(body, &manifest, &error))
            return QStringLiteral("refused");
    }
    // The unsafe directories are joined in their recorded order, so both their number and their
    // order are part of the comparison.
    QStringList lines{manifest.gameServer, manifest.unsafeDirectories.join(QLatin1Char('|'))};
    for (const ManifestDirectory &directory : manifest.directories) {
        lines << directory.path;
        // hasPlatform() and hasObject() are printed beside the texts because an absent key and an
        // empty string would otherwise look the same. The keys without a field of their own are
        // added as compact JSON, which covers nested values too.
        for (const ManifestFile &f : directory.files)
            lines << QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9|%10|%11")
                             .arg(f.name)
                             .arg(f.size)
                             .arg(f.hash())
                             .arg(f.version)
                             .arg(f.platform())
                             .arg(f.hasPlatform())
                             .arg(f.object())
                             .arg(f.hasObject())
                             .arg(f.index(), f.indexMd5(),
                                  QString::fromUtf8(
                                          QJsonDocument(f.extra()).toJson(QJsonDocument::Compact)));
    }
    return lines.join(QLatin1Char('\n'));
}

// Builds an object nested to exactly the given depth, which must be at least 1. The object is the
// first level, hence depth - 1 arrays: nested(3) is {"x":[[]]}.
QByteArray nested(int depth)
{
    return R"({"x":)" + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + "}";
}

} // namespace

void TestManifest::sameAsTheDocumentReader_data()
{
    QTest::addColumn<QByteArray>("body");

    // The document reader leaks a non-empty container that a duplicate replaces, so here each
    // replaced value is a scalar or empty; emptyManifests has the others.
    QTest::newRow("duplicate keys: the last wins")
            << QByteArray(R"({"game-server": "a", "game-server": "b", ".": {"files": [{"name": "x",
                "name": "y", "size": 1, "size": "2", "k": 1, "k": {"a": 1, "a": [true]},
                "platform": "p", "platform": 3}],
                "directories": {"d": {}, "d": {"files": [{"name": "2"}]}}}})");
    QTest::newRow("duplicate root") << QByteArray(R"({".": 7, ".": {"files": [{"name": "a"}]}})");
    QTest::newRow("duplicate files")
            << QByteArray(R"({".": {"files": 5, "files": [{"name": "b"}]}})");
    // Covers fractions, exponents, texts and wrong types in the numeric fields, with values at the
    // edges of a signed 64-bit integer: 9223372036854775807 is the largest, 9223372036854775808 is
    // one above it and -9223372036854775809 is one below the smallest.
    QTest::newRow("numbers as they were read")
            << QByteArray(R"({"game-server": 1700000000.0, ".": {"files": [
                {"size": 2.5, "version": -2.5, "platform": 1.5},
                {"size": 1e3, "version": "17", "platform": 1e20},
                {"size": 9223372036854775807, "version": 9223372036854775808, "platform": -0.0},
                {"size": " 12 ", "version": true, "platform": false, "object": 5, "index": 1},
                {"size": [1], "version": {"a": 1}, "platform": null, "hash": ["x"]},
                {"n": 123456789012345678901234567890, "m": 0.1, "o": -9223372036854775809}]}})");
    QTest::newRow("escapes and pairs")
            << QByteArray(R"({".": {"files": [{"name": "caf\u00e9 \ud83d\ude00 \"q\" \/"}],
                "directories": {"\u0041": {}, "\u00e9": {}, "a": {}}}})");
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"game-server\": \"bom\"}");
    // This row and the next differ by one level, so a limit that is off by one in either direction
    // shows up as a mismatch with the reference.
    QTest::newRow("nested to the limit") << nested(1024);
    QTest::newRow("nested past the limit") << nested(1025);
    // The largest finite double is about 1.8e308 and the smallest above zero about 4.9e-324, so
    // neither this exponent nor the one in the next row fits.
    QTest::newRow("number overflowing a double") << QByteArray(R"({"x": 1e400})");
    QTest::newRow("number underflowing a double") << QByteArray(R"({"x": 1e-400})");
    // The byte 0xff occurs nowhere in valid UTF-8.
    QTest::newRow("invalid UTF-8") << QByteArray("{\"game-server\": \"\xff\"}");
    // 6000 files make a body of more than 262144 bytes. The sizes reach 5999 * 1234567 =
    // 7406167433, past 32 bits, so i is widened before the multiplication. The versions run from
    // 1.5e0 to 1.5e299, which all fit a double.
    QByteArray many = R"({"game-server": "many", ".": {"files": [)";
    for (int i = 0; i < 6000; ++i)
        many += R"({"name": "f)" + QByteArray::number(i) + R"(", "size": )"
                + QByteArray::number(qint64(i) * 1234567) + R"(, "version": 1.5e)"
                + QByteArray::number(i % 300) + "},";
    // Each pass leaves a comma behind, and JSON allows none before the closing bracket. The empty
    // object completes the list and adds a file without any values.
    many += "{}]}}";
    QTest::newRow("past the reader's chunks") << many;
    // The reader takes its input 256 KiB at a time: a number, a string with escapes and a
    // literal that end or begin there.
    const int chunk = 256 * 1024;
    for (const QByteArray &value :
         {QByteArray("-12345678901.5e3"), QByteArray(R"("caf\u00e9 \ud83d\ude00")"),
          QByteArray("true")}) {
        // The variable before is the number of bytes of the value that fall ahead of the boundary.
        // It starts at 1 and stays below the value's size, so the value is really split: the
        // number of 16 bytes gets 1, 4, 7, 10 and 13, and "true" just 1.
        for (int before = 1; before < value.size(); before += 3) {
            const QByteArray head = R"({"game-server": )";
            // Spaces between the colon and the value are legal JSON, so they move the value
            // without changing it. The head has 16 bytes; for "true" with before at 1, 262127
            // spaces put the "t" at offset 262143, the last byte of the first chunk, and "rue" in
            // the next.
            const QByteArray body
                    = head + QByteArray(chunk - head.size() - before, ' ') + value + "}";
            QTest::addRow("%s across the reader's chunk at %d", value.constData(), before) << body;
        }
    }
    // In code unit order the root's keys are "B", "CON", "a", "b", "launcher.lock". That last key
    // also appears below "a", because the safety check gets the directory's path as well as the
    // key and may answer differently there.
    QTest::newRow("unsafe and safe keys in key order") << QByteArray(
            R"({".": {"directories": {"b": {}, "CON": {}, "B": {}, "launcher.lock": {},
                "a": {"directories": {"launcher.lock": {}, "..": {}}}}}})");
}

// Every value, every refusal, the order of directories: as the document reader gave them,
// however the bytes come.
void TestManifest::sameAsTheDocumentReader()
{
    QFETCH(QByteArray, body);
    // The expected text is worked out anew for each row, so the table holds bodies alone. Two
    // refusals count as equal, whatever their reasons.
    const QString reference = described(body, Read::Reference);
    QCOMPARE(described(body, Read::Whole), reference);
    QCOMPARE(described(body, Read::File), reference);
}

void TestManifest::emptyManifests_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("gameServer");
    // Counts the directories in the result, the root included.
    QTest::addColumn<int>("directories");

    QTest::newRow("{}") << QByteArray("{}") << "" << 0;
    QTest::newRow("server only") << QByteArray(R"({"game-server": "play:1"})") << "play:1" << 0;
    QTest::newRow("root without keys") << QByteArray(R"({".": {}})") << "" << 1;
    // Any value under "." makes a root directory, even one that is not an object.
    QTest::newRow("root not an object") << QByteArray(R"({".": 7})") << "" << 1;
    // The last of duplicate keys wins, also over a container.
    QTest::newRow("root replaced by null")
            << QByteArray(R"({".": {"files": [{"name": "a"}]}, ".": null})") << "" << 1;
    QTest::newRow("files replaced by an object")
            << QByteArray(R"({".": {"files": [{"name": "a"}], "files": {"name": "b"}}})") << ""
            << 1;
    // Two directories remain, "." and "./d". The number takes away the file of the first "d" but
    // not the directory itself.
    QTest::newRow("directory replaced by a number")
            << QByteArray(R"({".": {"directories": {"d": {"files": [{"name": "a"}]}, "d": 1}}})")
            << "" << 2;
}

void TestManifest::emptyManifests()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, gameServer);
    QFETCH(int, directories);

    Manifest manifest;
    Problem error;
    QVERIFY2(Manifest::parse(body, &manifest, &error), qPrintable(error.logText()));
    QCOMPARE(manifest.gameServer, gameServer);
    QCOMPARE(manifest.directories.size(), directories);
    // Holds for all rows, including those whose first duplicate lists a file: a replaced container
    // must take its files with it.
    QCOMPARE(manifest.fileCount(), 0);
}

void TestManifest::values()
{
    // 3000000000 does not fit a signed 32-bit integer, 1700000000.0 is a whole number written with
    // a fraction, and "other" is an unknown key at the top that must not stop the parse.
    const QByteArray body = R"({"game-server": "play.example:7777", "other": 1,
        ".": {"files": [
            {"name": "a.exe", "size": 3000000000, "hash": "00ff", "version": 1700000000.0},
            {"name": "b.dll", "size": "12", "version": "17", "platform": "windows"},
            {"name": "c.dat", "platform": "", "mirror": "eu", "flags": [1, 2]},
            "not an object"
        ]}})";
    Manifest manifest;
    Problem error;
    QVERIFY2(Manifest::parse(body, &manifest, &error), qPrintable(error.logText()));
    QCOMPARE(manifest.gameServer, QStringLiteral("play.example:7777"));
    QCOMPARE(manifest.directories.size(), 1);
    const QVector<ManifestFile> &files = manifest.directories.first().files;
    QCOMPARE(manifest.directories.first().path, QStringLiteral("."));
    // The string in the list still takes a place, as a file with no name, so the count is 4 and
    // not 3.
    QCOMPARE(files.size(), 4);

    QCOMPARE(files.at(0).name, QStringLiteral("a.exe"));
    QCOMPARE(files.at(0).size, 3000000000LL);
    QCOMPARE(files.at(0).hash(), QStringLiteral("00ff"));
    QCOMPARE(files.at(0).version, 1700000000LL);
    // An absent platform is not the same as an empty one; the third file below has the key with an
    // empty text and must report that it has one.
    QVERIFY(!files.at(0).hasPlatform());
    // Keys that have a field of their own must not turn up among the extra ones as well.
    QVERIFY(files.at(0).extra().isEmpty());

    // Numeric texts read as numbers, as the launcher always read them.
    QCOMPARE(files.at(1).size, 12LL);
    QCOMPARE(files.at(1).version, 17LL);
    QVERIFY(files.at(1).hash().isEmpty());
    QVERIFY(files.at(1).hasPlatform());
    QCOMPARE(files.at(1).platform(), QStringLiteral("windows"));

    QVERIFY(files.at(2).hasPlatform());
    QVERIFY(files.at(2).platform().isEmpty());
    QCOMPARE(files.at(2).size, 0LL);
    QCOMPARE(files.at(2).extra().value(QStringLiteral("mirror")).toString(), QStringLiteral("eu"));
    QCOMPARE(files.at(2).extra().value(QStringLiteral("flags")).toArray(), QJsonArray({1, 2}));

    QVERIFY(files.at(3).name.isEmpty());
}

void TestManifest::walkOrder()
{
    // Files of a directory first, then its subdirectories by key, code units compared.
    const QByteArray body = R"({".": {"files": [{"name": "z"}, {"name": "a"}],
        "directories": {"b": {"directories": {"y": {}, "x": {"files": [{"name": "q"}]}}},
                        "a": {}, "B": {"files": [{"name": "u"}]}}}})";
    Manifest manifest;
    Problem error;
    QVERIFY2(Manifest::parse(body, &manifest, &error), qPrintable(error.logText()));
    QStringList paths;
    // Paths of directories and files go into one list, so the check covers how they interleave.
    // "./a" appears twice in the expected result: first as the root's file, later as the
    // directory.
    for (const ManifestDirectory &directory : manifest.directories) {
        paths << directory.path;
        for (const ManifestFile &file : directory.files)
            paths << directory.path + QLatin1Char('/') + file.name;
    }
    // The files "z" and "a" keep the order of the text, while directories are sorted: "B" (0x42)
    // comes before "a" (0x61), and "x" before "y" although the text has them the other way round.
    QCOMPARE(paths,
             QStringList({".", "./z", "./a", "./B", "./B/u", "./a", "./b", "./b/x", "./b/x/q",
                          "./b/y"}));
    QCOMPARE(manifest.fileCount(), 4);
}

void TestManifest::unsafeDirectoriesLeftOut()
{
    const QByteArray body = R"({".": {"directories": {
        "..": {"files": [{"name": "up"}]}, "a/b": {}, "CON": {}, "ok.": {}, "": {},
        "fine": {"directories": {"c:": {"files": [{"name": "x"}]}}}}}})";
    Manifest manifest;
    Problem error;
    QVERIFY2(Manifest::parse(body, &manifest, &error), qPrintable(error.logText()));
    QStringList paths;
    for (const ManifestDirectory &directory : manifest.directories)
        paths << directory.path;
    // "fine" stays although it holds an unsafe directory; just the bad child is dropped.
    QCOMPARE(paths, QStringList({".", "./fine"}));
    // Five under the root ("..", "a/b", "CON", "ok." and the empty key) and "c:" under "fine" make
    // six.
    QCOMPARE(manifest.unsafeDirectories.size(), 6);
    // The files "up" and "x" go with their directories and are not moved to the parent.
    QCOMPARE(manifest.fileCount(), 0);
}

void TestManifest::writtenAgain()
{
    const QByteArray body = R"({"game-server": "play:1", ".": {
        "files": [{"name": "a.exe", "size": 5, "hash": "ab", "version": 7, "extra": {"k": true}}],
        "directories": {"data": {"files": [{"name": "c.bin", "size": 1, "hash": "cd",
                                            "version": 8, "platform": "windows64"}]},
                        "empty": {}}}})";
    Manifest manifest;
    Problem error;
    QVERIFY2(Manifest::parse(body, &manifest, &error), qPrintable(error.logText()));
    const QByteArray written = manifest.toJson();

    // QJsonObject sorts its keys, so the order used here does not matter to the bytes compared
    // below. Both "files" and "directories" are expected for each directory, even when empty,
    // whereas a platform appears just for the file that was read with one.
    const QJsonObject expected{
            {"game-server", "play:1"},
            {".",
             QJsonObject{
                     {"files",
                      QJsonArray{QJsonObject{{"name", "a.exe"},
                                             {"size", 5},
                                             {"hash", "ab"},
                                             {"version", 7},
                                             {"extra", QJsonObject{{"k", true}}}}}},
                     {"directories",
                      QJsonObject{{"data",
                                   QJsonObject{{"files",
                                                QJsonArray{QJsonObject{{"name", "c.bin"},
                                                                       {"size", 1},
                                                                       {"hash", "cd"},
                                                                       {"version", 8},
                                                                       {"platform", "windows64"}}}},
                                               {"directories", QJsonObject()}}},
                                  {"empty",
                                   QJsonObject{{"files", QJsonArray()},
                                               {"directories", QJsonObject()}}}}}}}};
    QCOMPARE(written, QJsonDocument(expected).toJson(QJsonDocument::Compact));

    // Reading the output and writing it once more must give the same bytes, so repeated round
    // trips cannot drift.
    Manifest again;
    QVERIFY2(Manifest::parse(written, &again, &error), qPrintable(error.logText()));
    QCOMPARE(again.toJson(), written);
}

namespace {

const QByteArray digestA = "0cc175b9c0f1b6a831c399e269772661";
const QByteArray digestB = "900150983cd24fb0d6963f7d28e17f72";
// Made of the first two digits of the digest as a folder, then the whole digest. It must stay
// below digestA, because these constants are initialised from top to bottom.
const QByteArray objectA = "objects/0c/" + digestA;

} // namespace

// The first column is one file object as read, the second the exact compact text expected for it,
// with its keys sorted. Name, hash, size and version are always written, as "" or 0 if they were
// absent; the other keys appear only if they were read.
void TestManifest::writtenAsRead_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("written");

    const QByteArray a = digestA;
    const QByteArray b = digestB;
    QTest::newRow("digest and its object")
            << QByteArray(R"({"name": "a", "size": 1, "hash": ")" + a
                          + R"(", "version": 2, "object": ")" + objectA + R"("})")
            << QByteArray(R"({"hash":")" + a + R"(","name":"a","object":")" + objectA
                          + R"(","size":1,"version":2})");
    QTest::newRow("the object before the hash")
            << QByteArray(R"({"object": ")" + objectA + R"(", "name": "a", "hash": ")" + a
                          + R"("})")
            << QByteArray(R"({"hash":")" + a + R"(","name":"a","object":")" + objectA
                          + R"(","size":0,"version":0})");
    // The path has the usual shape but belongs to the other digest, so it cannot be derived from
    // the hash and has to come back as given.
    QTest::newRow("the object of another digest")
            << QByteArray(R"({"hash": ")" + a + R"(", "object": "objects/90/)" + b + R"("})")
            << QByteArray(R"({"hash":")" + a + R"(","name":"","object":"objects/90/)" + b
                          + R"(","size":0,"version":0})");
    // Here the digest matches the hash but the two-digit folder is missing. Rebuilding the path
    // from the hash would add the folder and change the text.
    QTest::newRow("the digest in another folder")
            << QByteArray(R"({"hash": ")" + a + R"(", "object": "objects/)" + a + R"("})")
            << QByteArray(R"({"hash":")" + a + R"(","name":"","object":"objects/)" + a
                          + R"(","size":0,"version":0})");
    // Upper and lower case give the same digest value, so the case of the letters is lost if just
    // the value is kept.
    QTest::newRow("upper-case hash and its object")
            << QByteArray(R"({"hash": ")" + a.toUpper() + R"(", "object": "objects/0C/)"
                          + a.toUpper() + R"("})")
            << QByteArray(R"({"hash":")" + a.toUpper() + R"(","name":"","object":"objects/0C/)"
                          + a.toUpper() + R"(","size":0,"version":0})");
    QTest::newRow("short hash") << QByteArray(R"({"name": "a", "hash": "00ff"})")
                                << QByteArray(R"({"hash":"00ff","name":"a","size":0,"version":0})");
    // A value of the wrong type becomes an empty text, but the "object" key still counts as
    // present and is written.
    QTest::newRow("hash and object not strings")
            << QByteArray(R"({"hash": 5, "object": 6})")
            << QByteArray(R"({"hash":"","name":"","object":"","size":0,"version":0})");
    QTest::newRow("no hash") << QByteArray(R"({"name": "a"})")
                             << QByteArray(R"({"hash":"","name":"a","size":0,"version":0})");
    // Differs from the row before it: an empty object is written as "", an absent one not at all.
    QTest::newRow("empty object")
            << QByteArray(R"({"hash": ")" + a + R"(", "object": ""})")
            << QByteArray(R"({"hash":")" + a + R"(","name":"","object":"","size":0,"version":0})");
    // Unknown keys are sorted in among the known ones rather than put at the end, and a null value
    // is kept, not dropped.
    QTest::newRow("platform, index and other keys")
            << QByteArray(R"({"hash": ")" + a + R"(", "platform": "windows64", "index": ")"
                          + objectA + R"(.qtidx", "index-md5": ")" + b
                          + R"(", "x": {"k": [1]}, "y": null})")
            << QByteArray(
                       R"({"hash":")" + a + R"(","index":")" + objectA + R"(.qtidx","index-md5":")"
                       + b
                       + R"(","name":"","platform":"windows64","size":0,"version":0,"x":{"k":[1]},)"
                         R"("y":null})");
    QTest::newRow("empty platform")
            << QByteArray(R"({"platform": ""})")
            << QByteArray(R"({"hash":"","name":"","platform":"","size":0,"version":0})");
    // Written only beside an index, as before.
    QTest::newRow("index-md5 without an index")
            << QByteArray(R"({"index-md5": ")" + b + R"("})")
            << QByteArray(R"({"hash":"","name":"","size":0,"version":0})");
}

// However compactly a file is held, it is written as it was read, by either reader.
void TestManifest::writtenAsRead()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, written);

    Manifest manifest;
    Problem error;
    const QByteArray body = R"({".": {"files": [)" + file + "]}}";
    QVERIFY2(Manifest::parse(body, &manifest, &error), qPrintable(error.logText()));
    // The file is wrapped in a root directory, so the whole manifest is expected around it. "."
    // sorts before "game-server", which is written even when empty.
    const QByteArray expected
            = R"({".":{"directories":{},"files":[)" + written + R"(]},"game-server":""})";
    QCOMPARE(manifest.toJson(), expected);

    const QJsonObject document = QJsonDocument::fromJson(file).object();
    // A mistyped row would parse to an empty object; this catches it before the comparison below,
    // where the failure would be harder to understand.
    QVERIFY(!document.isEmpty());
    QCOMPARE(
            QJsonDocument(ManifestFile::fromJson(document).toJson()).toJson(QJsonDocument::Compact),
            written);
}

// Takes one file through the hashes a, b, "odd", a and b, while the object set at the start has to
// stay the same. The order matters: the object is set while the hash matches it, and the later
// steps break that match, restore it and break it again.
void TestManifest::valuesSetAgain()
{
    const QString a = QString::fromLatin1(digestA);
    const QString b = QString::fromLatin1(digestB);
    ManifestFile file;
    file.setHash(a);
    file.setObject(ContentNames::objectPath(a));
    QCOMPARE(file.digest()->toHex(), a);

    // The object names the copy it named, whatever the hash says later.
    file.setHash(b);
    QCOMPARE(file.hash(), b);
    QCOMPARE(file.object(), ContentNames::objectPath(a));
    // This text is no digest, so digest() has nothing to return while hash() must still give the
    // text back unchanged.
    file.setHash(QStringLiteral("odd"));
    QCOMPARE(file.hash(), QStringLiteral("odd"));
    QVERIFY(!file.digest());
    QCOMPARE(file.object(), ContentNames::objectPath(a));
    file.setHash(a);
    QCOMPARE(file.hash(), a);
    QCOMPARE(file.object(), ContentNames::objectPath(a));
    file.setHash(b);
    QCOMPARE(file.object(), ContentNames::objectPath(a));

    // A copy is a value of its own.
    ManifestFile copy = file;
    copy.setPlatform(QStringLiteral("windows"));
    copy.setExtra(QStringLiteral("k"), 1);
    copy.setObject(QStringLiteral("elsewhere"));
    // The changes made to the copy must not show in the file it was copied from, whichever way the
    // two hold their values.
    QVERIFY(!file.hasPlatform());
    QVERIFY(file.extra().isEmpty());
    QCOMPARE(file.object(), ContentNames::objectPath(a));
    QCOMPARE(copy.platform(), QStringLiteral("windows"));
    QCOMPARE(copy.object(), QStringLiteral("elsewhere"));
}

void TestManifest::writerBuildsDirectories()
{
    Manifest manifest;
    manifest.gameServer = QStringLiteral("g:1");
    ManifestFile deep;
    deep.name = QStringLiteral("d.bin");
    deep.size = 4;
    // The path is given without the leading "./", and the missing parents "a" and "a/b" need no
    // calls of their own. The returned reference is used at once and not kept across the next
    // directory() call.
    manifest.directory(QStringLiteral("a/b/c")).files.append(deep);
    ManifestFile top;
    top.name = QStringLiteral("t.exe");
    // An empty path means the root.
    manifest.directory(QString()).files.append(top);
    QCOMPARE(manifest.directory(QStringLiteral("a/b")).path, QStringLiteral("./a/b"));

    Manifest read;
    Problem error;
    QVERIFY2(Manifest::parse(manifest.toJson(), &read, &error), qPrintable(error.logText()));
    QStringList paths;
    // Collects files alone, so "a" and "a/b", which have none, leave no trace in the list.
    for (const ManifestDirectory &directory : read.directories) {
        for (const ManifestFile &file : directory.files)
            paths << directory.path + QLatin1Char('/') + file.name;
    }
    // The root's file comes first although it was added last: the order follows the tree, not the
    // calls.
    QCOMPARE(paths, QStringList({"./t.exe", "./a/b/c/d.bin"}));
    QCOMPARE(read.gameServer, QStringLiteral("g:1"));
}

QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
