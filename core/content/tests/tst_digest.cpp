/*
 * Tests the MD5 functions against published vectors, against Qt's own MD5 and on real files, and
 * the parsing of digest text. Each test is a pair of slots: the _data slot fills a table, and Qt
 * Test runs the other once per row. The hashing tests count the afterChunk calls as well as
 * comparing digests, so a change in how input is split into chunks shows up even when the digest
 * stays right.
 */
#include "digest.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// Qt Test finds the private slots through the meta-object and pairs them by name, so a table slot
// must be called after its test with _data appended.
class TestDigest : public QObject
{
    Q_OBJECT

private slots:
    void knownVectors_data();
    void knownVectors();
    void chunkBoundaries_data();
    void chunkBoundaries();
    void files_data();
    void files();
    void digestFromHex_data();
    void digestFromHex();
};

void TestDigest::knownVectors_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<qint64>("chunkSize");
    QTest::addColumn<QByteArray>("digest");
    QTest::addColumn<int>("chunks");

    // RFC 1321, appendix A.5.
    QTest::newRow("empty") << QByteArray() << fileChunkSize
                           << QByteArray("d41d8cd98f00b204e9800998ecf8427e") << 0;
    // The chunks column is the expected number of afterChunk calls. Input shorter than a chunk
    // still counts as one, while the empty row above expects none because the device is at its end
    // at once.
    QTest::newRow("a") << QByteArray("a") << fileChunkSize
                       << QByteArray("0cc175b9c0f1b6a831c399e269772661") << 1;
    QTest::newRow("abc") << QByteArray("abc") << fileChunkSize
                         << QByteArray("900150983cd24fb0d6963f7d28e17f72") << 1;
    QTest::newRow("abc, one byte a chunk") << QByteArray("abc") << qint64(1)
                                           << QByteArray("900150983cd24fb0d6963f7d28e17f72") << 3;
    // 14 bytes split as 5, 5 and 4.
    QTest::newRow("message digest, chunks of 5")
            << QByteArray("message digest") << qint64(5)
            << QByteArray("f96b697d7cb7938d525a2f31aaf161d0") << 3;
    // 26 bytes are exactly two chunks, so this row fails if a further, empty chunk is reported at
    // the end.
    QTest::newRow("alphabet, chunks of 13")
            << QByteArray("abcdefghijklmnopqrstuvwxyz") << qint64(13)
            << QByteArray("c3fcd3d76192e4007dfb496cca67e13b") << 2;
    QTest::newRow("80 digits, chunks of 64 (one MD5 block, then a part)")
            << QByteArray("1234567890123456789012345678901234567890"
                          "1234567890123456789012345678901234567890")
            << qint64(64) << QByteArray("57edf4a22be3c955ac49da2e2107b67a") << 2;
}

void TestDigest::knownVectors()
{
    QFETCH(QByteArray, input);
    QFETCH(qint64, chunkSize);
    QFETCH(QByteArray, digest);
    QFETCH(int, chunks);

    // The buffer reads straight from input, which therefore has to outlive it.
    QBuffer buffer(&input);
    buffer.open(QIODevice::ReadOnly);
    int calls = 0;
    QCOMPARE(md5Hex(
                     &buffer, [&] { ++calls; }, chunkSize),
             digest);
    QCOMPARE(calls, chunks);
}

void TestDigest::chunkBoundaries_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<qint64>("chunkSize");

    QTest::newRow("exact multiple") << 4096 * 3 << qint64(4096);
    QTest::newRow("one over") << 4096 * 3 + 1 << qint64(4096);
    QTest::newRow("one under") << 4096 * 3 - 1 << qint64(4096);
    // 65537 is 1024 MD5 blocks of 64 bytes plus one byte, so each chunk ends one byte further into
    // a block than the one before.
    QTest::newRow("odd chunk over a MD5 block edge") << 1000003 << qint64(65537);
    QTest::newRow("chunk larger than the input") << 777 << qint64(1 << 20);
}

void TestDigest::chunkBoundaries()
{
    QFETCH(int, size);
    QFETCH(qint64, chunkSize);

    // Seeding with the size gives a row the same bytes on every run, so a failure can be repeated.
    QRandomGenerator generator{quint32(size)};
    QByteArray input(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        input[i] = char(generator.bounded(256));

    QBuffer buffer(&input);
    buffer.open(QIODevice::ReadOnly);
    int calls = 0;
    const QByteArray chunked = md5Hex(
            &buffer, [&] { ++calls; }, chunkSize);
    // Random input has no published digest, so Qt's hash of the whole array in one call is the
    // reference.
    QCOMPARE(chunked, QCryptographicHash::hash(input, QCryptographicHash::Md5).toHex());
    // Division rounded up: one byte over gives (12289 + 4095) / 4096 = 4 calls, and one byte under
    // gives 16382 / 4096 = 3.
    QCOMPARE(calls, int((size + chunkSize - 1) / chunkSize));
}

void TestDigest::files_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("digest");
    QTest::addColumn<int>("chunks");

    QTest::newRow("file") << "file" << QByteArray("900150983cd24fb0d6963f7d28e17f72") << 3;
    QTest::newRow("missing file hashes as empty input")
            << "missing" << QByteArray("d41d8cd98f00b204e9800998ecf8427e") << 0;
    QTest::newRow("a directory hashes as empty input")
            << "directory" << QByteArray("d41d8cd98f00b204e9800998ecf8427e") << 0;
}

void TestDigest::files()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, digest);
    QFETCH(int, chunks);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(QStringLiteral("game.dat"));
    if (kind == QLatin1String("file")) {
        // The file object goes out of scope with this block, which closes it and puts the bytes on
        // disk before they are hashed.
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
        file.write("abc");
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("game.dat")));
    }

    int calls = 0;
    // With chunks of one byte, the three bytes of "abc" make three calls; a path that cannot be
    // opened makes none.
    const QByteArray result = fileMd5Hex(
            path, [&] { ++calls; }, 1);
    QCOMPARE(result, digest);
    QCOMPARE(calls, chunks);
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$"))
                     .match(QString::fromLatin1(result))
                     .hasMatch(),
             "the digest is not 32 lower-case hex digits");
}

void TestDigest::digestFromHex_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isDigest");

    QTest::newRow("digest") << "900150983cd24fb0d6963f7d28e17f72" << true;
    QTest::newRow("every hex digit") << "0123456789abcdeffedcba9876543210" << true;
    QTest::newRow("all zero") << "00000000000000000000000000000000" << true;
    QTest::newRow("upper case") << "900150983CD24FB0D6963F7D28E17F72" << false;
    QTest::newRow("one digit short") << "900150983cd24fb0d6963f7d28e17f7" << false;
    QTest::newRow("one digit over") << "900150983cd24fb0d6963f7d28e17f720" << false;
    QTest::newRow("not hex") << "900150983cd24fb0d6963f7d28e17f7g" << false;
    // The leading space brings the text to 32 characters, so the length test passes and the
    // character itself has to be rejected.
    QTest::newRow("space") << " 900150983cd24fb0d6963f7d28e17f7" << false;
    QTest::newRow("empty") << "" << false;
    // U+0661 ends in the byte 0x61, which is 'a': cutting characters to 8 bits would accept this
    // text.
    QTest::newRow("a digit past Latin-1")
            << QString::fromUtf8("900150983cd24fb0d6963f7d28e17f7\u0661") << false;
}

// Only the text the digest is written as is one, and it reads back as the same text.
void TestDigest::digestFromHex()
{
    QFETCH(QString, text);
    QFETCH(bool, isDigest);

    const std::optional<Md5Digest> digest = Md5Digest::fromHex(text);
    QCOMPARE(digest.has_value(), isDigest);
    // Kept in a variable because QLatin1String only points at the bytes and is used again further
    // down.
    const QByteArray latin1 = text.toLatin1();
    // The two encodings agree for plain ASCII, which any valid digest is. A character outside
    // Latin-1 does not survive toLatin1(), so that row must fail in this form too.
    QCOMPARE(Md5Digest::fromHex(QLatin1String(latin1)).has_value(),
             isDigest && latin1 == text.toUtf8());
    if (!digest)
        return;
    QCOMPARE(digest->toHex(), text);
    QVERIFY(Md5Digest::fromHex(QLatin1String(latin1)) == digest);
    // Each of the 16 bytes counts.
    for (int i = 0; i < text.size(); ++i) {
        // The replacement is a different but valid digit, so the text still parses and the
        // inequality comes from the bytes. Going through all 32 positions covers both halves of
        // each byte.
        QString other = text;
        other[i] = other.at(i) == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
        QVERIFY2(Md5Digest::fromHex(other) != digest, qPrintable(other));
    }
}

// Supplies a main() with a QCoreApplication, so the test needs no display. The .moc file is
// included because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestDigest)
#include "tst_digest.moc"
