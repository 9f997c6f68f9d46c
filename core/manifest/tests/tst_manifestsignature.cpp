// The manifest signature unit: Ed25519 against the RFC 8032 vectors, signature files made by
// the minisign tool and by the unit itself, every tampered form the launcher must refuse, the
// rollback and expiry rules, and the configure-time rules on the built-in keys.

#include "fullfileops.h"
#include "manifestsignature.h"
#include "testhelpers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using ManifestSignature::PublicKey;
using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

namespace {

// The key files live in a directory compiled in as SIGNING_FIXTURES, named key-NAME.pub and
// key-NAME.key. The password below opens the encrypted keys c and d; key-full has a password of
// its own, given where it is used.
const QString fixtures = QStringLiteral(SIGNING_FIXTURES);
const QByteArray fixturePassword = "moor-test-password";

QByteArray fixture(const QString &name)
{
    return readWholeFile(fixtures + QLatin1Char('/') + name);
}

PublicKey fixturePublicKey(const QString &name)
{
    // A file that does not parse gives a default PublicKey without any message, so the calling
    // test learns of it only through its own checks.
    const auto key
            = ManifestSignature::parsePublicKey(fixture(QStringLiteral("key-%1.pub").arg(name)));
    return key ? *key : PublicKey();
}

std::unique_ptr<SigningKey> fixtureSigningKey(const QString &name)
{
    Problem error;
    // The callback is passed for unencrypted keys too, where it is not called. A key that fails to
    // load is logged with its fixture name and returned as null, which callers must check before
    // they sign.
    auto key = SigningKey::load(
            fixture(QStringLiteral("key-%1.key").arg(name)), [] { return fixturePassword; },
            &error);
    if (!key)
        qWarning("fixture key %s: %s", qPrintable(name), qPrintable(error.text));
    return key;
}

QByteArray sampleManifest()
{
    // Other tests depend on these exact bytes: tampered_data() flips byte 20, the space after the
    // first colon, which becomes '!', and minisignSignsUnitVerifies() replaces a.exe by a name of
    // the same length.
    return QByteArrayLiteral("{\n    \"game-server\": \"127.0.0.1:7000\",\n    \".\": {\n"
                             "        \"files\": [{\"name\": \"a.exe\", \"size\": 3, \"hash\": "
                             "\"900150983cd24fb0d6963f7d28e17f72\", \"version\": 1}]\n    }\n}\n");
}

// Handed to verifyManifest() as the current time, so that the expiry rows give the same result
// whatever the clock of the machine says.
const QDateTime fixedNow = QDateTime(QDate(2030, 6, 1), QTime(12, 0), Qt::UTC);

QByteArray expiresWord(const QDateTime &when)
{
    // The Z is literal text and no conversion takes place, so the time passed in must already be
    // in UTC. fixedNow plus 30 days gives expires:2030-07-01T12:00:00Z.
    return "expires:" + when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")).toLatin1();
}

// The lines of a signature file, and the file again from them.
QList<QByteArray> linesOf(const QByteArray &file)
{
    // Splitting "a\nb\n" gives "a", "b" and an empty piece, which is dropped so that indexes 0 to
    // 3 are the four lines of a signature file. The split yields at least one piece even for empty
    // input, so constLast() has something to look at.
    QList<QByteArray> lines = file.split('\n');
    if (lines.constLast().isEmpty())
        lines.removeLast();
    return lines;
}

QByteArray joinLines(const QList<QByteArray> &lines)
{
    return lines.join('\n') + '\n';
}

// Flips one bit of the decoded bytes of a base64 line.
QByteArray flipInBase64(const QByteArray &line, int index)
{
    // The flip is made on the decoded bytes and encoded again, so the line keeps its length and
    // stays valid base64. What the verifier refuses is then the changed value, not the encoding.
    QByteArray bytes = QByteArray::fromBase64(line);
    bytes[index] = char(bytes.at(index) ^ 0x01);
    return bytes.toBase64();
}

QString minisignPath()
{
    // Empty when the tool is not on the path; the tests that need it skip themselves then.
    return QStandardPaths::findExecutable(QStringLiteral("minisign"));
}

struct ToolRun
{
    // Stays -1 if the program does not start, runs out of time or crashes, so that none of these
    // can be taken for a successful run.
    int exitCode = -1;
    QByteArray output;
};

ToolRun runTool(const QString &program, const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    // Errors go to stderr, and callers search the output for them, so both channels are read as
    // one.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ToolRun run;
    if (!process.waitForStarted(10000))
        return run;
    // The input goes in at once and the channel is then closed: a tool that asks for a password
    // reads it from here, and one that asks for more meets the end of input and does not sit
    // waiting until the timeout.
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        process.kill();
        // Waits for the killed process to end, because a QProcess should not be destroyed while
        // its program still runs.
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = process.readAll();
    return run;
}

} // namespace

// Lets the channel travel through the QVariant behind the test tables. It must stand at global
// scope, ahead of the class whose tests use the type in addColumn and QFETCH.
Q_DECLARE_METATYPE(ContentNames::Channel)

class TestManifestSignature : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order written and finds the table of a test by its name plus
    // _data, so a renamed test must take its table along. Tests that write files make a temporary
    // folder of their own, so none builds on the files of another.
    void rfc8032Vectors_data();
    void rfc8032Vectors();
    void blake2b512KnownAnswer();
    void publicKeys_data();
    void publicKeys();
    void trustedComment_data();
    void trustedComment();
    void tampered_data();
    void tampered();
    void channels_data();
    void channels();
    void builtInKeysRotate();
    void sequenceState();
    void sequenceRecordOnAFullDisk_data();
    void sequenceRecordOnAFullDisk();
    void damagedRecordFallsBackToItsCopy_data();
    void damagedRecordFallsBackToItsCopy();
    void rollbackAcrossCommits();
    void anyBytes();
    void signingKeys_data();
    void signingKeys();
    void defaultCostKey();
    void minisignSignsUnitVerifies_data();
    void minisignSignsUnitVerifies();
    void unitSignsMinisignVerifies_data();
    void unitSignsMinisignVerifies();
    void configureRules_data();
    void configureRules();
};

void TestManifestSignature::rfc8032Vectors_data()
{
    // The columns hold raw bytes: 32 for the seed, 32 for the public key and 64 for the signature.
    // The message is empty in TEST 1 and a 64-byte SHA-512 digest in the last row.
    QTest::addColumn<QByteArray>("seed");
    QTest::addColumn<QByteArray>("publicKey");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("signature");

    // RFC 8032, section 7.1: TEST 1, TEST 2, TEST 3 and TEST SHA(abc).
    QTest::newRow("TEST 1")
            << QByteArray::fromHex(
                       "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
            << QByteArray::fromHex(
                       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
            << QByteArray()
            << QByteArray::fromHex(
                       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    QTest::newRow("TEST 2")
            << QByteArray::fromHex(
                       "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")
            << QByteArray::fromHex(
                       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")
            << QByteArray::fromHex("72")
            << QByteArray::fromHex(
                       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    QTest::newRow("TEST 3")
            << QByteArray::fromHex(
                       "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7")
            << QByteArray::fromHex(
                       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025")
            << QByteArray::fromHex("af82")
            << QByteArray::fromHex(
                       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
                       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a");
    QTest::newRow("TEST SHA(abc)")
            << QByteArray::fromHex(
                       "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42")
            << QByteArray::fromHex(
                       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf")
            << QCryptographicHash::hash("abc", QCryptographicHash::Sha512)
            << QByteArray::fromHex(
                       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
                       "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704");
}

void TestManifestSignature::rfc8032Vectors()
{
    QFETCH(QByteArray, seed);
    QFETCH(QByteArray, publicKey);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, signature);

    QVERIFY(ManifestSignature::verifyEd25519(publicKey, message, signature));

    QByteArray otherMessage = message + 'x';
    QVERIFY(!ManifestSignature::verifyEd25519(publicKey, otherMessage, signature));
    // An Ed25519 signature is two halves of 32 bytes, so these are the first and last byte of each
    // half. The flip in byte 63 also pushes the second half, a number, above the group order,
    // where it must be refused.
    for (int index : {0, 31, 32, 63}) {
        QByteArray damaged = signature;
        damaged[index] = char(damaged.at(index) ^ 0x40);
        QVERIFY2(!ManifestSignature::verifyEd25519(publicKey, message, damaged),
                 qPrintable(QStringLiteral("signature byte %1 flipped").arg(index)));
    }
    QByteArray otherKey = publicKey;
    otherKey[5] = char(otherKey.at(5) ^ 0x01);
    QVERIFY(!ManifestSignature::verifyEd25519(otherKey, message, signature));
    // One byte too few in the signature, and below in the key: both must be turned down as false,
    // without the missing byte being read.
    QVERIFY(!ManifestSignature::verifyEd25519(publicKey, message, signature.left(63)));
    QVERIFY(!ManifestSignature::verifyEd25519(publicKey.left(31), message, signature));

    // The signer is held to the same vectors: a minisign key file around the RFC's seed signs
    // in the legacy form, whose signature line carries the plain Ed25519 signature.
    const QByteArray raw = QByteArray("Ed") + QByteArray(2, '\0') + "B2" + QByteArray(48, '\0')
            + QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + seed + publicKey
            + QByteArray(32, '\0');
    // The 158 bytes above follow minisign's secret key layout: 2 for the algorithm, 2 zeros for no
    // key derivation, 2 for the checksum type, 48 unused for salt and costs, 8 of key id, the
    // seed, the public key and a 32-byte checksum. The checksum is left as zeros, and load() is
    // expected to take the key all the same.
    const QByteArray keyFile = "untrusted comment: rfc 8032 key\n" + raw.toBase64() + '\n';
    Problem error;
    // No password callback is given; the zeros in the key derivation field mean that none is
    // needed.
    const auto key = SigningKey::load(keyFile, {}, &error);
    QVERIFY2(key, qPrintable(error.text));
    // The last argument, false, selects the legacy form, which signs the message itself. The
    // default signs its BLAKE2b hash, and that could not be compared with the vectors.
    const auto file
            = ManifestSignature::parseSignatureFile(key->signFile(message, "seq:1", "x", false));
    QVERIFY(file);
    QVERIFY(!file->prehashed);
    // Ed25519 uses no random input when signing, so the same seed and message give exactly the
    // signature of the vector, not merely one that verifies.
    QCOMPARE(file->signature.toHex(), signature.toHex());
}

void TestManifestSignature::blake2b512KnownAnswer()
{
    // RFC 7693, appendix A.
    QCOMPARE(ManifestSignature::blake2b512("abc").toHex(),
             QByteArray("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                        "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"));
}

void TestManifestSignature::publicKeys_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");

    const QByteArray file = fixture(QStringLiteral("key-a.pub"));
    const QByteArray line = linesOf(file).at(1);
    // 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. They fill 56 base64
    // characters with no padding, so a shorter or longer line cannot be a key.
    const QByteArray raw = QByteArray::fromBase64(line);
    QTest::newRow("base64 line") << line << true;
    QTest::newRow("line with white space around") << "  " + line + " \r\n" << true;
    QTest::newRow("whole .pub file") << file << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("one character short") << line.chopped(1) << false;
    // Qt's base64 decoder skips foreign characters by default, so this line would still decode to
    // the right 42 bytes. The parser has to look at the characters themselves to refuse it.
    QTest::newRow("space inside") << line.left(20) + ' ' + line.mid(20) << false;
    QTest::newRow("not base64") << QByteArray(line).replace(10, 1, "*") << false;
    QTest::newRow("two bytes more") << QByteArray(raw + "xy").toBase64() << false;
    QTest::newRow("other algorithm") << QByteArray("Sm" + raw.mid(2)).toBase64() << false;
    QTest::newRow("secret key line")
            << linesOf(fixture(QStringLiteral("key-a.key"))).at(1) << false;
    QTest::newRow("comment only") << linesOf(file).at(0) << false;
}

void TestManifestSignature::publicKeys()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);

    const auto key = ManifestSignature::parsePublicKey(text);
    QCOMPARE(bool(key), valid);
    if (valid) {
        QCOMPARE(key->key.size(), 32);
        // The comment the tool writes names the key id as it shows it.
        QVERIFY(fixture(QStringLiteral("key-a.pub"))
                        .contains(ManifestSignature::keyIdText(key->keyId).toLatin1()));
    }
}

void TestManifestSignature::trustedComment_data()
{
    QTest::addColumn<QByteArray>("comment");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<quint64>("sequence");
    QTest::addColumn<QDateTime>("expires");

    // An invalid QDateTime stands for no expiry; the test turns it into an empty optional when it
    // compares.
    const QDateTime none;
    QTest::newRow("seq only") << QByteArray("seq:1") << true << quint64(1) << none;
    QTest::newRow("among other words")
            << QByteArray("timestamp:1700000000\tseq:42\tfile:manifest.json") << true << quint64(42)
            << none;
    QTest::newRow("with expiry") << QByteArray("expires:2030-01-02T03:04:05Z seq:7") << true
                                 << quint64(7)
                                 << QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC);
    // 18446744073709551615 is the largest value of 64 bits. The row with one more,
    // 18446744073709551616, must be refused and not wrap round to 0.
    QTest::newRow("largest seq") << QByteArray("seq:18446744073709551615") << true
                                 << quint64(18446744073709551615ULL) << none;
    // A seq of 0 parses, although 0 is also what highestAcceptedSequence() returns when nothing
    // has been recorded.
    QTest::newRow("seq zero") << QByteArray("seq:0") << true << quint64(0) << none;
    QTest::newRow("seq too large")
            << QByteArray("seq:18446744073709551616") << false << quint64(0) << none;
    QTest::newRow("no seq") << QByteArray("timestamp:1 file:manifest.json") << false << quint64(0)
                            << none;
    QTest::newRow("empty") << QByteArray() << false << quint64(0) << none;
    QTest::newRow("seq without digits") << QByteArray("seq:") << false << quint64(0) << none;
    QTest::newRow("negative seq") << QByteArray("seq:-1") << false << quint64(0) << none;
    QTest::newRow("seq with plus") << QByteArray("seq:+1") << false << quint64(0) << none;
    QTest::newRow("seq with suffix") << QByteArray("seq:5x") << false << quint64(0) << none;
    QTest::newRow("seq in hex") << QByteArray("seq:0x10") << false << quint64(0) << none;
    QTest::newRow("two seq") << QByteArray("seq:1 seq:2") << false << quint64(0) << none;
    // A name counts only from the start of a word, so this comment has no seq at all and fails for
    // that reason.
    QTest::newRow("seq as part of a word") << QByteArray("myseq:3") << false << quint64(0) << none;
    QTest::newRow("expiry with offset")
            << QByteArray("seq:1 expires:2030-01-01T00:00:00+01:00") << false << quint64(0) << none;
    QTest::newRow("expiry without zone")
            << QByteArray("seq:1 expires:2030-01-01T00:00:00") << false << quint64(0) << none;
    QTest::newRow("expiry month 13")
            << QByteArray("seq:1 expires:2030-13-01T00:00:00Z") << false << quint64(0) << none;
    QTest::newRow("expiry as a date")
            << QByteArray("seq:1 expires:2030-01-01") << false << quint64(0) << none;
    // A known name in other letters is an error, not an unknown word to skip. The next rows show
    // it beside a correct seq: were Channel:test skipped, a test release would pass for one that
    // names no channel.
    QTest::newRow("seq in capitals") << QByteArray("SEQ:4") << false << quint64(0) << none;
    QTest::newRow("seq beside one in capitals")
            << QByteArray("seq:4 Seq:5") << false << quint64(0) << none;
    QTest::newRow("channel capitalised")
            << QByteArray("seq:4\tChannel:test") << false << quint64(0) << none;
    QTest::newRow("expires capitalised")
            << QByteArray("seq:4 EXPIRES:2030-01-01T00:00:00Z") << false << quint64(0) << none;
    QTest::newRow("two channels") << QByteArray("seq:4 channel:live channel:test") << false
                                  << quint64(0) << none;
    // Repeating a field is refused even if both values agree, so there is never a question of
    // which one counts.
    QTest::newRow("the same channel twice")
            << QByteArray("seq:4 channel:test channel:test") << false << quint64(0) << none;
    // Words with unknown names are skipped whatever their case. Channels and sequence only begin
    // like known names and must not be taken for them: the result is 4, not 9.
    QTest::newRow("unknown words in any case")
            << QByteArray("Timestamp:1 seq:4 Future-Key:x FILE:manifest.json Channels:x sequence:9")
            << true << quint64(4) << none;
    QTest::newRow("two expiries") << QByteArray(
            "seq:1 expires:2030-01-01T00:00:00Z expires:2031-01-01T00:00:00Z")
                                  << false << quint64(0) << none;
}

void TestManifestSignature::trustedComment()
{
    QFETCH(QByteArray, comment);
    QFETCH(bool, valid);
    QFETCH(quint64, sequence);
    QFETCH(QDateTime, expires);

    Problem error;
    const auto fields = ManifestSignature::parseTrustedComment(comment, &error);
    // The parser must agree with the table in both directions. On a refusal it has to fill in the
    // kind and a detail too, since that is all a caller can report.
    QVERIFY2(bool(fields) == valid, qPrintable(error.logText()));
    if (!valid) {
        QCOMPARE(error.kind, Problem::Kind::Unverified);
        QVERIFY(!error.detail.isEmpty());
        return;
    }
    QCOMPARE(fields->sequence, sequence);
    QCOMPARE(fields->expires.has_value(), expires.isValid());
    if (expires.isValid())
        QCOMPARE(*fields->expires, expires);
}

void TestManifestSignature::tampered_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<QString>("keys"); // fixture names
    // Written to the state file before verifying, as the mark left by an earlier update. With 0 no
    // file is made, and reading the missing file gives 0 again, so the closing check of tampered()
    // holds for those rows as well.
    QTest::addColumn<quint64>("accepted"); // in the state file before; 0: no file
    QTest::addColumn<ManifestVerification::Failure>("failure");

    const auto keyA = fixtureSigningKey(QStringLiteral("a"));
    const auto keyB = fixtureSigningKey(QStringLiteral("b"));
    // The keys are used to sign in the lines below, so a missing fixture has to stop the table
    // here.
    QVERIFY(keyA && keyB);
    const QByteArray manifest = sampleManifest();
    const QByteArray comment
            = "seq:5\t" + expiresWord(fixedNow.addDays(30)) + "\tfile:manifest.json";
    const QByteArray good = keyA->signFile(manifest, comment, "signature from a test key");
    // The rows below change one of these lines at a time: 0 is the untrusted comment, 1 the
    // signature, 2 the trusted comment and 3 the global signature.
    const QList<QByteArray> lines = linesOf(good);
    const QString a = QStringLiteral("a");
    using F = ManifestVerification;

    QTest::newRow("good") << manifest << good << a << quint64(0) << F::NoFailure;
    QByteArray flipped = manifest;
    flipped[20] = char(flipped.at(20) ^ 0x01);
    QTest::newRow("byte flipped in the manifest")
            << flipped << good << a << quint64(0) << F::BadSignature;
    QTest::newRow("byte added to the manifest")
            << manifest + ' ' << good << a << quint64(0) << F::BadSignature;
    QTest::newRow("empty manifest") << QByteArray() << good << a << quint64(0) << F::BadSignature;

    QList<QByteArray> changed = lines;
    changed[1] = flipInBase64(lines.at(1), 10 + 7);
    QTest::newRow("byte flipped in the signature")
            << manifest << joinLines(changed) << a << quint64(0) << F::BadSignature;
    changed = lines;
    // Index 4 is the third byte of the key id. No key has the changed id, so the result is
    // UnknownKey and not BadSignature.
    changed[1] = flipInBase64(lines.at(1), 4);
    QTest::newRow("byte flipped in the key id")
            << manifest << joinLines(changed) << a << quint64(0) << F::UnknownKey;
    changed = lines;
    // ED marks a signature over the hash of the manifest, Ed one over the manifest itself. Under
    // the other label the same 64 bytes are checked against the wrong message and must fail.
    changed[1] = QByteArray::fromBase64(lines.at(1)).replace(0, 2, "Ed").toBase64();
    QTest::newRow("prehashed signature relabelled legacy")
            << manifest << joinLines(changed) << a << quint64(0) << F::BadSignature;
    changed = lines;
    changed[1] = QByteArray::fromBase64(lines.at(1)).replace(0, 2, "EE").toBase64();
    QTest::newRow("unknown algorithm")
            << manifest << joinLines(changed) << a << quint64(0) << F::Malformed;
    changed = lines;
    // The signature over the manifest still holds here. It is the global signature, made over that
    // signature and the trusted comment, that catches the edit; without it an old manifest could
    // be given a higher seq.
    changed[2] = QByteArray(lines.at(2)).replace("seq:5", "seq:6");
    QTest::newRow("seq raised in the trusted comment")
            << manifest << joinLines(changed) << a << quint64(0) << F::BadSignature;
    changed = lines;
    changed[2] = lines.at(2) + ' ';
    QTest::newRow("space added to the trusted comment")
            << manifest << joinLines(changed) << a << quint64(0) << F::BadSignature;
    changed = lines;
    changed[3] = flipInBase64(lines.at(3), 40);
    QTest::newRow("byte flipped in the global signature")
            << manifest << joinLines(changed) << a << quint64(0) << F::BadSignature;
    changed = lines;
    // This text is covered by neither signature, so any wording is accepted after the fixed start
    // of the line. That start itself is required, as a later row shows.
    changed[0] = "untrusted comment: anything at all";
    QTest::newRow("untrusted comment changed")
            << manifest << joinLines(changed) << a << quint64(0) << F::NoFailure;
    // The carriage returns have to be taken off as part of the line end. Left in the trusted
    // comment they would count as signed text and break the global signature, just as the added
    // space does above.
    QTest::newRow("CRLF line ends") << manifest << QByteArray(good).replace("\n", "\r\n") << a
                                    << quint64(0) << F::NoFailure;
    QTest::newRow("no final line end")
            << manifest << good.chopped(1) << a << quint64(0) << F::NoFailure;
    changed = lines;
    changed[0] = "comment: signature";
    QTest::newRow("first line not an untrusted comment")
            << manifest << joinLines(changed) << a << quint64(0) << F::Malformed;
    QTest::newRow("truncated in the middle")
            << manifest << good.left(good.size() / 2) << a << quint64(0) << F::Malformed;
    // Removes the line end and one '='. 64 bytes encode to 88 characters ending in "==", so all
    // the data is still there and only the padding is wrong; the line is refused nonetheless.
    QTest::newRow("truncated by one character")
            << manifest << good.chopped(2) << a << quint64(0) << F::Malformed;
    QTest::newRow("lines missing")
            << manifest << joinLines(lines.mid(0, 3)) << a << quint64(0) << F::Malformed;
    QTest::newRow("line added") << manifest << good + "extra\n" << a << quint64(0) << F::Malformed;
    // An empty signature has a result of its own, which keeps a file that was not there apart from
    // one that cannot be read.
    QTest::newRow("missing") << manifest << QByteArray() << a << quint64(0) << F::Missing;
    QTest::newRow("not a signature")
            << manifest << QByteArray("<html>404</html>\n") << a << quint64(0) << F::Malformed;
    QTest::newRow("key not built in")
            << manifest << good << QStringLiteral("b") << quint64(0) << F::UnknownKey;
    QTest::newRow("no keys at all") << manifest << good << QString() << quint64(0) << F::UnknownKey;
    QTest::newRow("legacy form") << manifest << keyA->signFile(manifest, "seq:5", "legacy", false)
                                 << a << quint64(0) << F::NoFailure;
    // The signature is good for the unchanged manifest, so this shows that the legacy path reads
    // the manifest too.
    QTest::newRow("legacy form, manifest changed")
            << flipped << keyA->signFile(manifest, "seq:5", "legacy", false) << a << quint64(0)
            << F::BadSignature;
    // Signed by the second key of the list: a launcher that carries both keys accepts either,
    // which allows the signing key to be replaced.
    QTest::newRow("rotation: key B of A and B")
            << manifest << keyB->signFile(manifest, comment, "b") << QStringLiteral("a,b")
            << quint64(0) << F::NoFailure;
    // The signature names seq 5, and only a recorded mark above it refuses: 6 is a rollback, while
    // 5 and 4 pass. Equality must pass, or a launcher could not verify the release it already has.
    QTest::newRow("rollback") << manifest << good << a << quint64(6) << F::Rollback;
    QTest::newRow("same seq again") << manifest << good << a << quint64(5) << F::NoFailure;
    QTest::newRow("newer seq") << manifest << good << a << quint64(4) << F::NoFailure;
    // This row and the next stand on either side of the allowance for a wrong clock: 25 hours past
    // the expiry fails, 23 hours still passes.
    QTest::newRow("expired beyond the allowance")
            << manifest
            << keyA->signFile(manifest, "seq:5 " + expiresWord(fixedNow.addSecs(-25 * 3600)), "x")
            << a << quint64(0) << F::Expired;
    QTest::newRow("expired within the allowance")
            << manifest
            << keyA->signFile(manifest, "seq:5 " + expiresWord(fixedNow.addSecs(-23 * 3600)), "x")
            << a << quint64(0) << F::NoFailure;
    // Both signatures are correct here; what is refused is the signed comment, which lacks the seq
    // that the rollback rule needs.
    QTest::newRow("signed without seq")
            << manifest << keyA->signFile(manifest, "timestamp:1\tfile:manifest.json", "x") << a
            << quint64(0) << F::Malformed;
    QTest::newRow("signed with a broken expiry")
            << manifest << keyA->signFile(manifest, "seq:5 expires:soon", "x") << a << quint64(0)
            << F::Malformed;
}

void TestManifestSignature::tampered()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QByteArray, signature);
    QFETCH(QString, keys);
    QFETCH(quint64, accepted);
    QFETCH(ManifestVerification::Failure, failure);

    QList<PublicKey> keyList;
    // SkipEmptyParts makes the empty name string an empty key list rather than a list with one
    // nameless key.
    for (const QString &name : keys.split(QLatin1Char(','), Qt::SkipEmptyParts))
        keyList.append(fixturePublicKey(name));
    QTemporaryDir folder;
    const QString state = folder.filePath(QStringLiteral("manifest-seq.txt"));
    if (accepted > 0)
        QVERIFY(ManifestSignature::commitAcceptedSequence(state, accepted));

    const ManifestVerification result
            = verifyManifest(manifest, signature, keyList, state, fixedNow);
    QVERIFY2(result.failure == failure, qPrintable(result.reason()));
    // Every accepted row is signed with seq:5. For a refusal the reason must begin with the name
    // of the enum value, so that the log names the rule that was broken.
    if (result.ok())
        QCOMPARE(result.sequence, quint64(5));
    else
        QVERIFY(result.reason().startsWith(QString::fromLatin1(
                QMetaEnum::fromType<ManifestVerification::Failure>().valueToKey(failure))));
    // Verifying never records anything.
    QCOMPARE(ManifestSignature::highestAcceptedSequence(state), accepted);
}

void TestManifestSignature::channels_data()
{
    QTest::addColumn<QByteArray>("comment");
    QTest::addColumn<ContentNames::Channel>("fetchedFrom");
    QTest::addColumn<ManifestVerification::Failure>("failure");

    using C = ContentNames::Channel;
    using F = ManifestVerification;
    QTest::newRow("live on live") << QByteArray("seq:5\tchannel:live") << C::Live << F::NoFailure;
    QTest::newRow("test on test") << QByteArray("seq:5\tchannel:test") << C::Test << F::NoFailure;
    QTest::newRow("test on live") << QByteArray("seq:5\tchannel:test") << C::Live
                                  << F::WrongChannel;
    QTest::newRow("live on test") << QByteArray("seq:5\tchannel:live") << C::Test
                                  << F::WrongChannel;
    // Signed before there were channels, when every release was a live one.
    QTest::newRow("none on live") << QByteArray("seq:5") << C::Live << F::NoFailure;
    // Without a channel word a signature counts as live, so the test channel must not take it.
    QTest::newRow("none on test") << QByteArray("seq:5") << C::Test << F::WrongChannel;
    QTest::newRow("unknown channel")
            << QByteArray("seq:5 channel:beta") << C::Live << F::WrongChannel;
    // The value is compared letter by letter: LIVE is a different channel, not a spelling of live.
    // An empty value, in the next row, is no channel at all and makes the comment malformed.
    QTest::newRow("channel in other case")
            << QByteArray("seq:5 channel:LIVE") << C::Live << F::WrongChannel;
    QTest::newRow("empty channel") << QByteArray("seq:5 channel:") << C::Live << F::Malformed;
    QTest::newRow("two channels") << QByteArray("seq:5 channel:live channel:test") << C::Live
                                  << F::Malformed;
}

void TestManifestSignature::channels()
{
    QFETCH(QByteArray, comment);
    QFETCH(ContentNames::Channel, fetchedFrom);
    QFETCH(ManifestVerification::Failure, failure);

    const auto key = fixtureSigningKey(QStringLiteral("a"));
    QVERIFY(key);
    QTemporaryDir folder;
    // The last argument says where the manifest was fetched from, and the channel in the signature
    // is checked against it. The tests that leave it out sign without a channel word and still
    // pass.
    const ManifestVerification result
            = verifyManifest(sampleManifest(), key->signFile(sampleManifest(), comment, "x"),
                             {fixturePublicKey(QStringLiteral("a"))},
                             folder.filePath(QStringLiteral("seq.txt")), fixedNow, fetchedFrom);
    QVERIFY2(result.failure == failure, qPrintable(result.reason()));
}

void TestManifestSignature::builtInKeysRotate()
{
    // This test links the key set of fixtures A and B, as a launcher built with both would.
    const QList<PublicKey> keys = ManifestSignature::builtInKeys();
    // The order matters as well as the number: the key ids are compared by position, A first.
    QCOMPARE(keys.size(), 2);
    QCOMPARE(keys.at(0).keyId, fixturePublicKey(QStringLiteral("a")).keyId);
    QCOMPARE(keys.at(1).keyId, fixturePublicKey(QStringLiteral("b")).keyId);

    QTemporaryDir folder;
    const QString state = folder.filePath(QStringLiteral("seq.txt"));
    for (const QString &name : {QStringLiteral("a"), QStringLiteral("b")}) {
        const auto key = fixtureSigningKey(name);
        QVERIFY(key);
        // Both rounds use seq:1 and the same state path. Nothing is committed in between, so the
        // second does not depend on the first.
        const ManifestVerification result
                = verifyManifest(sampleManifest(), key->signFile(sampleManifest(), "seq:1", "x"),
                                 keys, state, fixedNow);
        QVERIFY2(result.ok(), qPrintable(name + QStringLiteral(": ") + result.reason()));
    }
    const auto other = fixtureSigningKey(QStringLiteral("c"));
    QVERIFY(other);
    // A third key signs correctly but is not in the set, so the refusal must be about the key and
    // not about the signature.
    QCOMPARE(verifyManifest(sampleManifest(), other->signFile(sampleManifest(), "seq:1", "x"), keys,
                            state, fixedNow)
                     .failure,
             ManifestVerification::UnknownKey);
}

void TestManifestSignature::sequenceState()
{
    QTemporaryDir folder;
    const QString state = folder.filePath(QStringLiteral("seq.txt"));
    // No file yet: this reads as 0 and logs no failure, as on a first start.
    QCOMPARE(ManifestSignature::highestAcceptedSequence(state), quint64(0));
    QVERIFY(ManifestSignature::commitAcceptedSequence(state, 7));
    QCOMPARE(ManifestSignature::highestAcceptedSequence(state), quint64(7));
    // A lower commit (an older update finishing late) never lowers the mark.
    QVERIFY(ManifestSignature::commitAcceptedSequence(state, 3));
    QCOMPARE(ManifestSignature::highestAcceptedSequence(state), quint64(7));
    // The largest 64-bit value must survive being written as text and read back.
    QVERIFY(ManifestSignature::commitAcceptedSequence(state, 18446744073709551615ULL));
    QCOMPARE(ManifestSignature::highestAcceptedSequence(state), quint64(18446744073709551615ULL));

    // A damaged record of an older launcher, with no copy beside it, counts as none.
    QVERIFY(QFile::remove(ContentNames::sequenceRecordCopy(state)));
    QVERIFY(writeWholeFile(state, "garbage\n"));
    QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("accepted update sequence .* unreadable")));
    QCOMPARE(ManifestSignature::highestAcceptedSequence(state), quint64(0));
    // Each ignoreMessage covers one message. The read above used the first; this one is for the
    // commit, which reads the old mark before it writes.
    QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression(QStringLiteral("accepted update sequence .* unreadable")));
    // The damaged record counted as 0, so even 2 is higher. Both the record and its copy are
    // written anew.
    QVERIFY(ManifestSignature::commitAcceptedSequence(state, 2));
    QCOMPARE(readWholeFile(state), QByteArray("2\n"));
    QCOMPARE(readWholeFile(ContentNames::sequenceRecordCopy(state)), QByteArray("2\n"));

    // The folder cannot take the file: the commit says so and nothing is left behind.
    Problem problem;
    // A plain file takes the place of the folder in this path, so nothing can be created below it,
    // whatever rights the test runs with.
    const QString blocked = folder.filePath(QStringLiteral("not-a-folder/seq.txt"));
    QVERIFY(writeWholeFile(folder.filePath(QStringLiteral("not-a-folder")), "x"));
    QVERIFY(!ManifestSignature::commitAcceptedSequence(blocked, 9, &problem));
    QCOMPARE(problem.kind, Problem::Kind::LocalFile);
    QVERIFY2(problem.logText().contains(blocked), qPrintable(problem.logText()));
}

void TestManifestSignature::sequenceRecordOnAFullDisk_data()
{
    QTest::addColumn<int>("writesLeft"); // before the disk is full
    QTest::addColumn<quint64>("highest"); // read afterwards
    // A commit writes the copy first and the record second. With no write left neither changes and
    // 2 is read; with one left the copy already holds 3 beside a record of 2, and the reader takes
    // the higher.
    QTest::newRow("full before the copy") << 0 << quint64(2);
    QTest::newRow("full between copy and record") << 1 << quint64(3);
}

void TestManifestSignature::sequenceRecordOnAFullDisk()
{
    QFETCH(int, writesLeft);
    QFETCH(quint64, highest);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString state = folder.filePath(QStringLiteral("manifest-seq.txt"));
    TestSupport::FullDiskFileOps ops;
    QVERIFY(ManifestSignature::commitAcceptedSequence(state, 2, nullptr, &ops));

    // Set only after the first commit, which needs its own writes to leave 2 in both files.
    ops.failWritesAfter(writesLeft);
    Problem problem;
    // Must report failure even if the copy was written, since the record that older launchers read
    // still says 2.
    QVERIFY(!ManifestSignature::commitAcceptedSequence(state, 3, &problem, &ops));
    QCOMPARE(problem.kind, Problem::Kind::DiskFull);
    QVERIFY2(problem.text.startsWith(QStringLiteral("The disk ")), qPrintable(problem.text));
    // The record is whole, in the format older launchers read, and no temporary is left.
    QCOMPARE(readWholeFile(state), QByteArray("2\n"));
    // Hidden files are listed too, so a leftover temporary whose name begins with a dot would also
    // show up here.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({"manifest-seq.txt", "manifest-seq.txt.copy"}));
    QCOMPARE(ManifestSignature::highestAcceptedSequence(state, &ops), highest);
}

void TestManifestSignature::damagedRecordFallsBackToItsCopy_data()
{
    QTest::addColumn<QByteArray>("record"); // "-": no record at all
    QTest::addColumn<quint64>("highest");
    // The copy holds 5 in all rows, and the expected value is the higher of the two files: 3 gives
    // 5, 9 gives 9, and a record that is empty, unreadable or missing leaves the 5 of the copy.
    QTest::newRow("empty") << QByteArray() << quint64(5);
    QTest::newRow("garbage") << QByteArray("x7\n") << quint64(5);
    QTest::newRow("missing") << QByteArray("-") << quint64(5);
    QTest::newRow("lower") << QByteArray("3\n") << quint64(5);
    QTest::newRow("higher") << QByteArray("9\n") << quint64(9);
}

void TestManifestSignature::damagedRecordFallsBackToItsCopy()
{
    QFETCH(QByteArray, record);
    QFETCH(quint64, highest);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString state = folder.filePath(QStringLiteral("manifest-seq.txt"));
    QVERIFY(ManifestSignature::commitAcceptedSequence(state, 5));
    if (record == "-")
        QVERIFY(QFile::remove(state));
    else
        QVERIFY(writeWholeFile(state, record));
    // Picks out the empty and the garbage record, which both parse to 0. For these the read must
    // warn; a missing record is not required to.
    if (record != "-" && record.trimmed().toULongLong() == 0)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("unreadable; its copy holds 5")));
    QCOMPARE(ManifestSignature::highestAcceptedSequence(state), highest);
    // The next commit of the same seq mends the record for older launchers.
    if (record != "-" && record.trimmed().toULongLong() == 0)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("unreadable")));
    QVERIFY(ManifestSignature::commitAcceptedSequence(state, 5));
    // Committing 5 raises the damaged, missing and lower records to 5 but leaves the 9 alone,
    // because a commit does not lower the mark.
    QCOMPARE(readWholeFile(state), QByteArray::number(highest) + '\n');
}

void TestManifestSignature::rollbackAcrossCommits()
{
    const auto key = fixtureSigningKey(QStringLiteral("a"));
    QVERIFY(key);
    // The public half is taken from the signing key itself, so this test needs no .pub file.
    const QList<PublicKey> keys{key->asPublicKey()};
    QTemporaryDir folder;
    const QString state = folder.filePath(QStringLiteral("seq.txt"));
    const auto signedAs = [&](int seq) {
        return key->signFile(sampleManifest(), "seq:" + QByteArray::number(seq), "x");
    };

    // A verified but never committed seq (the update failed) does not block an older one.
    QVERIFY(verifyManifest(sampleManifest(), signedAs(9), keys, state, fixedNow).ok());
    const ManifestVerification seven
            = verifyManifest(sampleManifest(), signedAs(7), keys, state, fixedNow);
    QVERIFY(seven.ok());
    // The caller commits the seq that verification returned, as a separate step. Until then the
    // verified 9 has left no mark, which is why 7 was still accepted.
    QVERIFY(ManifestSignature::commitAcceptedSequence(state, seven.sequence));
    // With 7 recorded, 6 is refused while 7 and 8 pass in the lines below.
    QCOMPARE(verifyManifest(sampleManifest(), signedAs(6), keys, state, fixedNow).failure,
             ManifestVerification::Rollback);
    QVERIFY(verifyManifest(sampleManifest(), signedAs(7), keys, state, fixedNow).ok());
    QVERIFY(verifyManifest(sampleManifest(), signedAs(8), keys, state, fixedNow).ok());
}

void TestManifestSignature::anyBytes()
{
    // Random damage to a good file: whatever passes must carry the very signed parts of the
    // original; the sanitized build checks that no input is read out of bounds.
    const auto key = fixtureSigningKey(QStringLiteral("a"));
    QVERIFY(key);
    const QByteArray manifest = sampleManifest();
    const QByteArray good = key->signFile(manifest, "seq:3", "x");
    const auto original = ManifestSignature::parseSignatureFile(good);
    QVERIFY(original);
    const QList<PublicKey> keys{key->asPublicKey()};
    // A fixed seed makes the same 3000 files on each run, so a failure can be repeated.
    QRandomGenerator random(12);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        QByteArray bytes = good;
        const int edits = 1 + int(random.bounded(3));
        // One to three edits for each file. The loop stops once the file is empty, as there is
        // then no position left to draw: bounded() needs a limit above zero.
        for (int e = 0; e < edits && !bytes.isEmpty(); ++e) {
            const int at = int(random.bounded(bytes.size()));
            switch (random.bounded(4)) {
            case 0:
                bytes[at] = char(random.bounded(256));
                break;
            case 1:
                bytes.truncate(at);
                break;
            case 2:
                bytes.insert(at, char(random.bounded(256)));
                break;
            default:
                // Removes 1 to 8 bytes; near the end of the file only what is left is removed.
                bytes.remove(at, 1 + int(random.bounded(8)));
            }
        }
        const ManifestVerification result
                = verifyManifest(manifest, bytes, keys, QString(), fixedNow);
        // Refusal is the usual and wanted result. A file can still pass if the damage fell on the
        // untrusted comment, or if a byte was replaced by itself.
        if (!result.ok())
            continue;
        ++accepted;
        const auto parsed = ManifestSignature::parseSignatureFile(bytes);
        QVERIFY(parsed);
        // These three parts are what the key vouches for, so a file that passes may differ from
        // the undamaged one only outside them.
        QVERIFY2(parsed->signature == original->signature
                         && parsed->trustedComment == original->trustedComment
                         && parsed->globalSignature == original->globalSignature,
                 bytes.toPercentEncoding().constData());
    }
    // Guards the loop itself: a verifier that accepted whatever it was given must not get through
    // this test.
    QVERIFY2(accepted < 3000, "every damaged file passed");
}

void TestManifestSignature::signingKeys_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("publicName"); // empty: must fail
    QTest::addColumn<QString>("errorPart");

    QTest::newRow("unencrypted") << fixture(QStringLiteral("key-a.key")) << QByteArray()
                                 << QStringLiteral("a") << QString();
    QTest::newRow("encrypted, cheap scrypt cost")
            << fixture(QStringLiteral("key-c.key")) << fixturePassword << QStringLiteral("c")
            << QString();
    QTest::newRow("encrypted, scrypt cost with p=4")
            << fixture(QStringLiteral("key-d.key")) << fixturePassword << QStringLiteral("d")
            << QString();
    // The password differs from the right one in its last letter only.
    QTest::newRow("wrong password")
            << fixture(QStringLiteral("key-c.key")) << QByteArray("moor-test-passwore") << QString()
            << QStringLiteral("wrong password");
    QTest::newRow("no password") << fixture(QStringLiteral("key-d.key")) << QByteArray()
                                 << QString() << QStringLiteral("no password");

    QList<QByteArray> lines = linesOf(fixture(QStringLiteral("key-a.key")));
    QByteArray raw = QByteArray::fromBase64(lines.at(1));
    // Byte 100 lies in the stored public key, which takes up bytes 94 to 125, after 62 bytes of
    // header and key id and the 32 of the seed. Even without a password the damage has to be found
    // before the key is used.
    raw[100] = char(raw.at(100) ^ 0x01);
    lines[1] = raw.toBase64();
    QTest::newRow("damaged unencrypted key")
            << joinLines(lines) << QByteArray() << QString() << QStringLiteral("damaged");
    QTest::newRow("public key file") << fixture(QStringLiteral("key-a.pub")) << QByteArray()
                                     << QString() << QStringLiteral("not a minisign secret key");
    QTest::newRow("empty file") << QByteArray() << QByteArray() << QString()
                                << QStringLiteral("not a minisign secret key");
    lines = linesOf(fixture(QStringLiteral("key-a.key")));
    raw = QByteArray::fromBase64(lines.at(1));
    // Bytes 2 and 3 name the key derivation. Any name the loader does not know must be refused,
    // not treated as an unencrypted key.
    raw.replace(2, 2, "Ar");
    lines[1] = raw.toBase64();
    QTest::newRow("unknown key derivation")
            << joinLines(lines) << QByteArray() << QString() << QStringLiteral("unknown algorithm");
}

void TestManifestSignature::signingKeys()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, password);
    QFETCH(QString, publicName);
    QFETCH(QString, errorPart);

    Problem error;
    // Counts how often the password is asked for. An unencrypted key must not ask at all, and an
    // encrypted one must ask exactly once.
    int asked = 0;
    const auto key = SigningKey::load(
            file,
            [&] {
                ++asked;
                return password;
            },
            &error);
    QCOMPARE(bool(key), !publicName.isEmpty());
    if (!key) {
        QCOMPARE(error.kind, Problem::Kind::UnusableKey);
        QVERIFY2(error.text.contains(errorPart), qPrintable(error.text));
        // A rejected password must not end up in the log. The check is left out for an empty
        // password, because any text contains the empty string.
        if (!password.isEmpty())
            QVERIFY(!error.logText().contains(QString::fromLatin1(password)));
        return;
    }
    const PublicKey expected = fixturePublicKey(publicName);
    QCOMPARE(key->keyId().toHex(), expected.keyId.toHex());
    QCOMPARE(key->publicKey().toHex(), expected.key.toHex());
    QCOMPARE(asked, password.isEmpty() ? 0 : 1);
}

void TestManifestSignature::defaultCostKey()
{
    // Made by "minisign -G" with its default cost (1 GiB of scrypt memory): slow, but it is the
    // key a team actually has.
    Problem error;
    const auto key = SigningKey::load(
            fixture(QStringLiteral("key-full.key")), [] { return QByteArray("hunter2"); }, &error);
    // The full fixture is the only one here with the tool's default cost, so this is the place
    // where a loader that sets too low a limit on scrypt memory would be noticed.
    QVERIFY2(key, qPrintable(error.text));
    QCOMPARE(key->publicKey().toHex(), fixturePublicKey(QStringLiteral("full")).key.toHex());
}

void TestManifestSignature::minisignSignsUnitVerifies_data()
{
    QTest::addColumn<QString>("keyName");
    QTest::addColumn<QStringList>("extraArguments");

    // -W is minisign's switch for a key without a password, so only the password-protected row
    // makes use of the input given to the tool.
    QTest::newRow("unencrypted key (-W)")
            << QStringLiteral("a") << QStringList{QStringLiteral("-W")};
    QTest::newRow("password-protected key") << QStringLiteral("c") << QStringList();
    QTest::newRow("legacy form (-l)")
            << QStringLiteral("a") << QStringList{QStringLiteral("-W"), QStringLiteral("-l")};
}

void TestManifestSignature::minisignSignsUnitVerifies()
{
    QFETCH(QString, keyName);
    QFETCH(QStringList, extraArguments);
    if (minisignPath().isEmpty())
        QSKIP("minisign is not installed (Debian: minisign)");

    QTemporaryDir folder;
    const QString manifestPath = folder.filePath(QStringLiteral("manifest.json"));
    QVERIFY(writeWholeFile(manifestPath, sampleManifest()));
    // The tool writes its signature beside the manifest, with .minisig added to the name. The -t
    // text becomes the trusted comment, which has to carry the seq for the unit to accept the
    // file.
    const ToolRun run
            = runTool(minisignPath(),
                      QStringList{QStringLiteral("-S"), QStringLiteral("-s"),
                                  fixtures + QStringLiteral("/key-%1.key").arg(keyName),
                                  QStringLiteral("-m"), manifestPath, QStringLiteral("-t"),
                                  QStringLiteral("seq:12 expires:2031-01-01T00:00:00Z")}
                              + extraArguments,
                      fixturePassword + '\n');
    QVERIFY2(run.exitCode == 0, run.output.constData());
    const QByteArray signature = readWholeFile(manifestPath + QStringLiteral(".minisig"));

    // Key B stands first in the list although it did not sign, so the verifier has to choose by
    // key id and not just try the first key.
    const ManifestVerification result
            = verifyManifest(sampleManifest(), signature,
                             {fixturePublicKey(QStringLiteral("b")), fixturePublicKey(keyName)},
                             folder.filePath(QStringLiteral("seq.txt")), fixedNow);
    QVERIFY2(result.ok(), qPrintable(result.reason()));
    QCOMPARE(result.sequence, quint64(12));
    QCOMPARE(result.expires,
             std::optional<QDateTime>(QDateTime(QDate(2031, 1, 1), QTime(0, 0), Qt::UTC)));
    // Only the -l row yields the legacy form, which shows that the two rows with key A really take
    // different paths.
    QCOMPARE(ManifestSignature::parseSignatureFile(signature)->prehashed,
             !extraArguments.contains(QStringLiteral("-l")));
    QByteArray changed = sampleManifest();
    changed.replace("a.exe", "b.exe");
    QCOMPARE(verifyManifest(changed, signature, {fixturePublicKey(keyName)}, QString(), fixedNow)
                     .failure,
             ManifestVerification::BadSignature);
}

void TestManifestSignature::unitSignsMinisignVerifies_data()
{
    QTest::addColumn<QString>("keyName");
    QTest::addColumn<bool>("prehashed");

    QTest::newRow("unencrypted key") << QStringLiteral("a") << true;
    QTest::newRow("password-protected key") << QStringLiteral("d") << true;
    QTest::newRow("legacy form") << QStringLiteral("b") << false;
}

void TestManifestSignature::unitSignsMinisignVerifies()
{
    QFETCH(QString, keyName);
    QFETCH(bool, prehashed);
    if (minisignPath().isEmpty())
        QSKIP("minisign is not installed (Debian: minisign)");

    const auto key = fixtureSigningKey(keyName);
    QVERIFY(key);
    QTemporaryDir folder;
    const QString manifestPath = folder.filePath(QStringLiteral("manifest.json"));
    QVERIFY(writeWholeFile(manifestPath, sampleManifest()));
    // The reverse direction: the unit signs and the tool checks, so a mistake shared by the unit's
    // own signer and verifier would come out here.
    QVERIFY(writeWholeFile(
            manifestPath + QStringLiteral(".minisig"),
            key->signFile(sampleManifest(), "seq:4\tfile:manifest.json", "test", prehashed)));
    const QString publicKey = fixtures + QStringLiteral("/key-%1.pub").arg(keyName);
    ToolRun run = runTool(minisignPath(),
                          {QStringLiteral("-V"), QStringLiteral("-p"), publicKey,
                           QStringLiteral("-m"), manifestPath});
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // The tool prints the trusted comment once it has checked it. Finding the tab and both words
    // shows that the unit wrote the line unchanged.
    QVERIFY2(run.output.contains("Trusted comment: seq:4\tfile:manifest.json"),
             run.output.constData());

    // The tool refuses what the unit refuses.
    QVERIFY(writeWholeFile(manifestPath, sampleManifest() + ' '));
    run = runTool(minisignPath(),
                  {QStringLiteral("-V"), QStringLiteral("-p"), publicKey, QStringLiteral("-m"),
                   manifestPath});
    QVERIFY2(run.exitCode != 0, run.output.constData());
}

void TestManifestSignature::configureRules_data()
{
    QTest::addColumn<QString>("contentUrl");
    QTest::addColumn<QStringList>("keys");
    QTest::addColumn<bool>("allowUnsigned");
    QTest::addColumn<QString>("refusal"); // empty: configures

    const QString keyA = QString::fromLatin1(linesOf(fixture(QStringLiteral("key-a.pub"))).at(1));
    const QString keyB = QString::fromLatin1(linesOf(fixture(QStringLiteral("key-b.pub"))).at(1));
    const QString live = QStringLiteral("https://cdn.quillmoor.test/content/");
    const QString unsignedRefusal = QStringLiteral("LAUNCHER_MANIFEST_PUBLIC_KEYS is empty");
    const QString keyRefusal = QStringLiteral("is not a minisign public key");

    // A loopback address may be configured without keys and without the switch for unsigned
    // manifests, in its IPv4, localhost and IPv6 spellings.
    QTest::newRow("loopback, no keys") << QStringLiteral("http://127.0.0.1:8450/content/")
                                       << QStringList() << false << QString();
    QTest::newRow("localhost, no keys")
            << QStringLiteral("http://localhost/c/") << QStringList() << false << QString();
    QTest::newRow("IPv6 loopback, no keys")
            << QStringLiteral("https://[::1]:8443/c/") << QStringList() << false << QString();
    QTest::newRow("live, no keys") << live << QStringList() << false << unsignedRefusal;
    QTest::newRow("loopback-looking name, no keys")
            << QStringLiteral("https://127.0.0.1.quillmoor.test/c/") << QStringList() << false
            << unsignedRefusal;
    QTest::newRow("live, no keys, unsigned allowed") << live << QStringList() << true << QString();
    QTest::newRow("live, one key") << live << QStringList{keyA} << false << QString();
    QTest::newRow("live, two keys") << live << QStringList{keyA, keyB} << false << QString();
    QTest::newRow("key one character short")
            << live << QStringList{keyA.chopped(1)} << false << keyRefusal;
    // 50 characters and 6 marks give 56, the length of a real key, so the length alone does not
    // give it away. The first key is good, which shows that the check goes on through the list.
    QTest::newRow("second key damaged")
            << live << QStringList{keyA, keyB.left(50) + QStringLiteral("!!!!!!")} << false
            << keyRefusal;
    QTest::newRow("secret key line")
            << live
            << QStringList{QString::fromLatin1(linesOf(fixture(QStringLiteral("key-b.key"))).at(1))}
            << false << keyRefusal;
    // Keys are optional on loopback, but one that is given must still be valid.
    QTest::newRow("damaged key on loopback")
            << QStringLiteral("http://127.0.0.1/c/") << QStringList{QStringLiteral("RWQ-not-a-key")}
            << false << keyRefusal;
}

void TestManifestSignature::configureRules()
{
    QFETCH(QString, contentUrl);
    QFETCH(QStringList, keys);
    QFETCH(bool, allowUnsigned);
    QFETCH(QString, refusal);

    // A project of its own that takes in the launcher's rules: configuring the launcher itself
    // would take far longer and touch the build tree.
    QTemporaryDir folder;
    const QString source = QStringLiteral(LAUNCHER_SOURCE_DIR);
    QVERIFY(writeWholeFile(folder.filePath(QStringLiteral("src/CMakeLists.txt")),
                           QStringLiteral("cmake_minimum_required(VERSION 3.16)\n"
                                          "project(keyrules NONE)\n"
                                          "include(%1/cmake/Endpoints.cmake)\n"
                                          "include(%1/cmake/ManifestKeys.cmake)\n")
                                   .arg(source)
                                   .toUtf8()));
    // The keys form one CMake list, separated by semicolons. The arguments go to the program
    // directly and not through a shell, so the semicolons need no quoting.
    const ToolRun run = runTool(
            QStringLiteral(CMAKE_COMMAND_PATH),
            {QStringLiteral("-S"), folder.filePath(QStringLiteral("src")), QStringLiteral("-B"),
             folder.filePath(QStringLiteral("build")),
             QStringLiteral("-DLAUNCHER_CONTENT_BASE_URL=") + contentUrl,
             QStringLiteral("-DLAUNCHER_MANIFEST_PUBLIC_KEYS=") + keys.join(QLatin1Char(';')),
             QStringLiteral("-DLAUNCHER_ALLOW_UNSIGNED=") + (allowUnsigned ? "ON" : "OFF")});
    if (refusal.isEmpty()) {
        QVERIFY2(run.exitCode == 0, run.output.constData());
    } else {
        QVERIFY2(run.exitCode != 0, run.output.constData());
        // CMake wraps long messages: compare without the line breaks.
        QVERIFY2(run.output.simplified().contains(refusal.toUtf8()), run.output.constData());
    }
}

// Builds a main() with a QCoreApplication, enough for QProcess and free of any display. The
// include below brings in the moc output for the test class, which is needed because the class is
// declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestManifestSignature)
#include "tst_manifestsignature.moc"
