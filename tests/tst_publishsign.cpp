// launcher-publish --sign-key, run as the operator runs it: the signature it writes is accepted
// by the minisign tool and by the launcher's unit, seq grows from publish to publish, and the
// signature is swapped in together with its manifest.

#include "contentnames.h"
#include "gzipcopy.h"
#include "manifestsignature.h"
#include "testhelpers.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using ManifestSignature::PublicKey;
using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

namespace {

// SIGNING_FIXTURES comes from the build as a string literal, which QStringLiteral and the literal
// joining need.
const QString fixtures = QStringLiteral(SIGNING_FIXTURES);
// Opens key d in signedPublish. The wrong-password row uses key c with a different text.
const QByteArray fixturePassword = "moor-test-password";

// Only builds the path and does not look whether the file is there; a wrong name shows up as a
// refusal from the publisher.
QString keyFile(const QString &name)
{
    return fixtures + QStringLiteral("/key-%1.key").arg(name);
}

// A file that is missing or does not parse gives a default PublicKey instead of a dereferenced
// empty result, so the mistake surfaces as a failed verification in the test that asked for the
// key.
PublicKey publicKey(const QString &name)
{
    const auto key = ManifestSignature::parsePublicKey(
            readWholeFile(fixtures + QStringLiteral("/key-%1.pub").arg(name)));
    return key ? *key : PublicKey();
}

// What one call of runPublish left behind. The tests compare exitCode with 0 for a publish that
// went through and with 2 for one the publisher refused.
struct Run
{
    // Stays -1 when the process did not start, ran too long or crashed. That is neither 0 nor 2,
    // so such a run can pass neither for a success nor for a proper refusal.
    int exitCode = -1;
    QByteArray output; // standard output and error together
};

// password: set as LAUNCHER_SIGN_PASSWORD unless null. The publisher runs in a session of its
// own, without a terminal to ask on.
Run runPublish(const QStringList &arguments, const QByteArray &password = {})
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A password set in the shell that runs the tests would otherwise be inherited, and the row
    // that expects "no password was given" would get one.
    environment.remove(QStringLiteral("LAUNCHER_SIGN_PASSWORD"));
    // Null and empty differ here: QByteArray() leaves the variable unset, while an empty but
    // non-null array would set it to an empty value.
    if (!password.isNull())
        environment.insert(QStringLiteral("LAUNCHER_SIGN_PASSWORD"), QString::fromUtf8(password));
    process.setProcessEnvironment(environment);
    // The tests look for messages without caring which of the two streams carries them.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // A read from standard input ends at once instead of waiting for someone to type.
    process.setStandardInputFile(QProcess::nullDevice());
    // setsid starts the publisher in a new session, which has no controlling terminal, so a
    // password prompt cannot reach the terminal of whoever runs the tests. With -w it waits for
    // the publisher and passes on its exit status; without it, setsid may fork and return before
    // the publish is done.
    process.start(QStringLiteral("setsid"),
                  QStringList{QStringLiteral("-w"), QStringLiteral(LAUNCHER_PUBLISH_PATH)}
                          + arguments);
    Run run;
    // Two minutes, in milliseconds. False also comes back when setsid could not be started. After
    // the kill, the second wait lets the process end before QProcess is destroyed, and the Run
    // returned still holds -1 and no output.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // exitCode() means something only after a normal exit, so a crash is turned into -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = process.readAll();
    return run;
}

// Empty when minisign is not in PATH; signedPublish then leaves out its cross-check.
QString minisignPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("minisign"));
}

// Maps each file's path below root to its bytes. Comparing a snapshot from before a run with one
// from after it shows a file added, removed or changed, which is how the refusal tests prove that
// the tree was left alone. Empty folders and file times do not show in it.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> files;
    // Hidden files are included, so a leftover whose name starts with a dot would also make two
    // snapshots differ.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), readWholeFile(path));
    }
    return files;
}

// What the launcher would conclude from the published pair.
ManifestVerification verifyTree(const QString &out, const QString &keyName,
                                const QDateTime &now = QDateTime::currentDateTimeUtc())
{
    // Both files are read anew on each call, so the result is about the tree as it stands now.
    // Passing a later now lets expiry() move the launcher's clock without waiting.
    return verifyManifest(readWholeFile(out + QStringLiteral("/manifest.json")),
                          readWholeFile(out + QStringLiteral("/manifest.json.minisig")),
                          {publicKey(keyName)}, QString(), now);
}

} // namespace

// Qt Test calls the private slots in the order declared, and runs a slot that has a _data partner
// once for each row of it. Each test builds its own temporary folder with a game folder and a
// published tree, so none depends on what another left, and counting starts afresh in each.
class TestPublishSign : public QObject
{
    Q_OBJECT

private slots:
    void signedPublish_data();
    void signedPublish();
    void sequenceNumbers();
    void expiry();
    void refusals_data();
    void refusals();
    void pairSwappedTogether();
    void releasesKeptUnderTheirSeq();
    void objectsOfKeptReleasesStay();
    void rollbackRefusals_data();
    void rollbackRefusals();
};

// The null password of the first row leaves the variable unset, which shows that key a signs
// without being asked for one. Key d needs the fixture password.
void TestPublishSign::signedPublish_data()
{
    QTest::addColumn<QString>("keyName");
    QTest::addColumn<QByteArray>("password");

    QTest::newRow("unencrypted key") << QStringLiteral("a") << QByteArray();
    QTest::newRow("password-protected key") << QStringLiteral("d") << fixturePassword;
}

// Publishes twice into the same folder with the same key. The first run finds no earlier count and
// signs as seq 1; the second, after a change to the game, has to carry on with 2.
void TestPublishSign::signedPublish()
{
    QFETCH(QString, keyName);
    QFETCH(QByteArray, password);

    QTemporaryDir folder;
    const QString game = folder.filePath(QStringLiteral("game"));
    const QString out = folder.filePath(QStringLiteral("out"));
    QVERIFY(writeWholeFile(game + QStringLiteral("/a.exe"), "launch me"));
    QVERIFY(writeWholeFile(game + QStringLiteral("/data/c.bin"),
                           TestSupport::randomBytes(5000, 3)));

    Run run = runPublish({QStringLiteral("--sign-key"), keyFile(keyName), game, out}, password);
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // Neither the password nor the key's secret line shows in what it prints.
    const QByteArray secretLine = readWholeFile(keyFile(keyName)).split('\n').value(1);
    // value(1) is empty when the key file is missing or has a single line. An empty array counts
    // as contained in any other, so without this check the next one would fail and blame the
    // publisher for printing the secret.
    QVERIFY(!secretLine.isEmpty());
    QVERIFY(!run.output.contains(secretLine));
    // The unencrypted row has an empty password, which contains() would find in any output.
    if (!password.isEmpty())
        QVERIFY2(!run.output.contains(password), run.output.constData());

    ManifestVerification result = verifyTree(out, keyName);
    QVERIFY2(result.ok(), qPrintable(result.reason()));
    QCOMPARE(result.sequence, quint64(1));
    // No --expires was given, so the signature must not carry an expiry.
    QVERIFY(!result.expires);
    // A signature of either form could pass the verification above; this pins the form that signs
    // a hash of the manifest rather than the manifest itself.
    QVERIFY(ManifestSignature::parseSignatureFile(
                    readWholeFile(out + QStringLiteral("/manifest.json.minisig")))
                    ->prehashed);

    // A second, independent implementation checks the pair. minisign is given only the manifest
    // and finds the signature itself by adding .minisig to the name, so the published file name is
    // tested too.
    if (!minisignPath().isEmpty()) {
        QProcess minisign;
        minisign.setProcessChannelMode(QProcess::MergedChannels);
        minisign.start(minisignPath(),
                       {QStringLiteral("-V"), QStringLiteral("-p"),
                        fixtures + QStringLiteral("/key-%1.pub").arg(keyName), QStringLiteral("-m"),
                        out + QStringLiteral("/manifest.json")});
        QVERIFY(minisign.waitForFinished(60000));
        const QByteArray said = minisign.readAll();
        QVERIFY2(minisign.exitCode() == 0, said.constData());
        // The tab ends the number: without it, seq:10 or seq:12 would match as well.
        QVERIFY2(said.contains("Trusted comment: seq:1\t"), said.constData());
    } else {
        // A warning and not QSKIP, which would end the test here and lose the second publish
        // below.
        qWarning("minisign is not installed (Debian: minisign); its cross-check was left out");
    }

    // A changed game folder: a new manifest, a new signature, the next seq.
    QVERIFY(writeWholeFile(game + QStringLiteral("/a.exe"), "launch me, version 2"));
    run = runPublish({QStringLiteral("--sign-key"), keyFile(keyName), game, out}, password);
    QVERIFY2(run.exitCode == 0, run.output.constData());
    result = verifyTree(out, keyName);
    QVERIFY2(result.ok(), qPrintable(result.reason()));
    QCOMPARE(result.sequence, quint64(2));
}

// Takes one tree through a chain of publishes, each step building on the count the last one left:
// 10, 11, a refused 5, an unsigned publish, 12, then two jumps to the edges of the number range.
// Moving or removing a step changes the numbers expected after it.
void TestPublishSign::sequenceNumbers()
{
    QTemporaryDir folder;
    const QString game = folder.filePath(QStringLiteral("game"));
    const QString out = folder.filePath(QStringLiteral("out"));
    QVERIFY(writeWholeFile(game + QStringLiteral("/a.exe"), "x"));
    // The signing options come first and the two folders last, so the steps below put --seq in
    // between.
    const QStringList sign{QStringLiteral("--sign-key"), keyFile(QStringLiteral("a"))};

    Run run = runPublish(sign
                         + QStringList{QStringLiteral("--seq"), QStringLiteral("10"), game, out});
    QVERIFY2(run.exitCode == 0, run.output.constData());
    QCOMPARE(verifyTree(out, QStringLiteral("a")).sequence, quint64(10));

    // Without --seq the next number follows from the last one, 10 + 1, although the game folder
    // has not changed.
    run = runPublish(sign + QStringList{game, out});
    QVERIFY2(run.exitCode == 0, run.output.constData());
    QCOMPARE(verifyTree(out, QStringLiteral("a")).sequence, quint64(11));

    // Below the last one: every launcher that took 11 would refuse it.
    const QMap<QString, QByteArray> before = snapshot(out);
    run = runPublish(sign + QStringList{QStringLiteral("--seq"), QStringLiteral("5"), game, out});
    // The refusal has to come before anything is written: the message names the last seq, 11, and
    // the snapshot shows the tree untouched.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.output.contains("below seq 11"), run.output.constData());
    QCOMPARE(snapshot(out), before);

    // An unsigned publish carries no signature, and the count goes on after it.
    run = runPublish({game, out});
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // The signature of seq 11 must not stay beside a manifest that was published unsigned.
    QVERIFY(!QFile::exists(out + QStringLiteral("/manifest.json.minisig")));
    // The signature that carried 11 is gone, so the count must have been kept outside it: 12 comes
    // next, neither 1 nor 11 again.
    run = runPublish(sign + QStringList{game, out});
    QVERIFY2(run.exitCode == 0, run.output.constData());
    QCOMPARE(verifyTree(out, QStringLiteral("a")).sequence, quint64(12));

    // Beyond a JSON number's exact range.
    run = runPublish(
            sign
            + QStringList{QStringLiteral("--seq"), QStringLiteral("9007199254740993"), game, out});
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; it would be
    // rounded to 9007199254740992 and the next seq would come out as ...993. Expecting ...994
    // shows that the count is stored and read back exactly.
    run = runPublish(sign + QStringList{game, out});
    QVERIFY2(run.exitCode == 0, run.output.constData());
    QCOMPARE(verifyTree(out, QStringLiteral("a")).sequence, quint64(9007199254740994ULL));

    // The count cannot wrap around to 0.
    run = runPublish(sign
                     + QStringList{QStringLiteral("--seq"), QStringLiteral("18446744073709551615"),
                                   game, out});
    // 18446744073709551615 is 2^64 - 1, the largest quint64. It is accepted when asked for, but
    // one more would be 0, below any seq a launcher has taken, so the next publish without --seq
    // has to be refused.
    QVERIFY2(run.exitCode == 0, run.output.constData());
    run = runPublish(sign + QStringList{game, out});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.output.contains("largest"), run.output.constData());
    // The refused run left the last good pair in place.
    QCOMPARE(verifyTree(out, QStringLiteral("a")).sequence, quint64(18446744073709551615ULL));
}

void TestPublishSign::expiry()
{
    QTemporaryDir folder;
    const QString game = folder.filePath(QStringLiteral("game"));
    const QString out = folder.filePath(QStringLiteral("out"));
    QVERIFY(writeWholeFile(game + QStringLiteral("/a.exe"), "x"));

    // The moment of signing lies somewhere between before and after, and both are widened by a
    // second because a stamp may be cut to whole seconds. For a run from 12:00:00.7 to 12:00:02.1,
    // the expiry may lie between 11:59:58.7 and 12:00:03.1, thirty days later.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const Run run = runPublish({QStringLiteral("--sign-key"), keyFile(QStringLiteral("a")),
                                QStringLiteral("--expires"), QStringLiteral("30"), game, out});
    QVERIFY2(run.exitCode == 0, run.output.constData());
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);

    const ManifestVerification result = verifyTree(out, QStringLiteral("a"));
    QVERIFY2(result.ok(), qPrintable(result.reason()));
    // Has to come before the comparisons, which dereference expires.
    QVERIFY(result.expires);
    QVERIFY2(*result.expires >= before.addDays(30).addSecs(-1)
                     && *result.expires <= after.addDays(30),
             qPrintable(result.expires->toString(Qt::ISODate)));
    // A launcher whose clock is past the expiry and the allowance refuses it.
    QCOMPARE(verifyTree(out, QStringLiteral("a"), after.addDays(32)).failure,
             ManifestVerification::Expired);
}

// Each row is a command line that must end with exit code 2 and the given message. The folders are
// left out here; refusals() appends them. A null password means that the variable is not set.
void TestPublishSign::refusals_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("gameFile"); // added to the game folder, when set
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("wrong password")
            << QStringList{QStringLiteral("--sign-key"), keyFile(QStringLiteral("c"))}
            << QByteArray("not-the-password") << QString() << QByteArray("wrong password");
    // Key c is protected, the variable is unset and there is no terminal to ask on, so the
    // publisher has to give up with a message instead of waiting for an answer.
    QTest::newRow("no password and no terminal")
            << QStringList{QStringLiteral("--sign-key"), keyFile(QStringLiteral("c"))}
            << QByteArray() << QString() << QByteArray("no password was given");
    QTest::newRow("no such key file")
            << QStringList{QStringLiteral("--sign-key"), fixtures + QStringLiteral("/missing.key")}
            << QByteArray() << QString() << QByteArray("cannot read the secret key");
    // This file exists and can be read, so it is the content that is refused, unlike in the row
    // above.
    QTest::newRow("a public key given")
            << QStringList{QStringLiteral("--sign-key"), fixtures + QStringLiteral("/key-a.pub")}
            << QByteArray() << QString() << QByteArray("not a minisign secret key");
    QTest::newRow("seq without a key")
            << QStringList{QStringLiteral("--seq"), QStringLiteral("3")} << QByteArray()
            << QString() << QByteArray("need --sign-key");
    // The leading minus also shows that -3 is taken as the value of --seq and not as another
    // option.
    QTest::newRow("seq not a number")
            << QStringList{QStringLiteral("--sign-key"), keyFile(QStringLiteral("a")),
                           QStringLiteral("--seq"), QStringLiteral("-3")}
            << QByteArray() << QString() << QByteArray("--seq wants a whole number");
    QTest::newRow("expiry of zero days")
            << QStringList{QStringLiteral("--sign-key"), keyFile(QStringLiteral("a")),
                           QStringLiteral("--expires"), QStringLiteral("0")}
            << QByteArray() << QString() << QByteArray("--expires wants");
    QTest::newRow("unknown channel")
            << QStringList{QStringLiteral("--sign-key"), keyFile(QStringLiteral("a")),
                           QStringLiteral("--channel"), QStringLiteral("beta")}
            << QByteArray() << QString() << QByteArray("--channel wants live or test");
    QTest::newRow("channel without a key")
            << QStringList{QStringLiteral("--channel"), QStringLiteral("test")} << QByteArray()
            << QString() << QByteArray("need --sign-key");
    // No signing options here: the name is refused in an unsigned publish too.
    QTest::newRow("game file where the test seq record goes")
            << QStringList() << QByteArray() << QStringLiteral("manifest-seq-test.txt")
            << QByteArray("reserved for the launcher");
    // The published signature goes to the same path, so one of the two would overwrite the other.
    QTest::newRow("game file where the signature goes")
            << QStringList{QStringLiteral("--sign-key"), keyFile(QStringLiteral("a"))}
            << QByteArray() << QStringLiteral("manifest.json.minisig")
            << QByteArray("the manifest's signature");
}

// A good signed publish comes first, so that there is a tree the refused run could damage. The
// second run must then exit with 2, say why, and leave each file as it was.
void TestPublishSign::refusals()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, password);
    QFETCH(QString, gameFile);
    QFETCH(QByteArray, message);

    QTemporaryDir folder;
    const QString game = folder.filePath(QStringLiteral("game"));
    const QString out = folder.filePath(QStringLiteral("out"));
    QVERIFY(writeWholeFile(game + QStringLiteral("/a.exe"), "x"));
    Run run = runPublish({QStringLiteral("--sign-key"), keyFile(QStringLiteral("a")), game, out});
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // Added only after the first publish, which would otherwise be refused itself.
    if (!gameFile.isEmpty())
        QVERIFY(writeWholeFile(game + QLatin1Char('/') + gameFile, "mine"));
    const QMap<QString, QByteArray> before = snapshot(out);

    run = runPublish(options + QStringList{game, out}, password);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.output.contains(message), run.output.constData());
    // A rejected password must not be repeated in the message either.
    if (!password.isEmpty())
        QVERIFY2(!run.output.contains(password), run.output.constData());
    QCOMPARE(snapshot(out), before);
}

void TestPublishSign::pairSwappedTogether()
{
    // A reader that opens the published folder once and reads both files through it sees one
    // tree: while that tree is in place, its manifest and signature must belong together.
    QTemporaryDir folder;
    const QString game = folder.filePath(QStringLiteral("game"));
    const QString out = folder.filePath(QStringLiteral("out"));
    QVERIFY(writeWholeFile(game + QStringLiteral("/a.exe"), "0"));
    Run run = runPublish({QStringLiteral("--sign-key"), keyFile(QStringLiteral("a")), game, out});
    QVERIFY2(run.exitCode == 0, run.output.constData());

    // Read once, before the thread starts; the reader only uses it.
    const PublicKey key = publicKey(QStringLiteral("a"));
    // Shared by the two threads: the test sets stop, the reader counts, and the totals are read
    // after the join.
    std::atomic<bool> stop{false};
    std::atomic<int> pairs{0};
    std::atomic<int> mismatches{0};
    const QByteArray outPath = QFile::encodeName(out);
    std::thread reader([&] {
        // Opens name relative to the directory descriptor, not by its full path. A full path would
        // be looked up anew for each file and could give the manifest of one tree and the
        // signature of the next. True means that the file was read to its end; a failed open or
        // read gives false.
        const auto readAt = [](int directory, const char *name, QByteArray *bytes) {
            const int fd = ::openat(directory, name, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return false;
            bytes->clear();
            char buffer[65536];
            ssize_t got;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
                bytes->append(buffer, int(got));
            ::close(fd);
            return got == 0;
        };
        while (!stop.load()) {
            const int directory = ::open(outPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // A failed open counts neither as a pair nor as a mismatch; the loop just tries again.
            if (directory < 0)
                continue;
            QByteArray manifest;
            QByteArray signature;
            const bool haveManifest = readAt(directory, "manifest.json", &manifest);
            const bool haveSignature = readAt(directory, "manifest.json.minisig", &signature);
            // A tree swapped out is being deleted and may have lost files; one still in place
            // after both reads was in place all along and must hold its whole pair.
            struct stat opened;
            struct stat current;
            // fstat describes the directory opened above, stat whatever is at the path now; equal
            // inode numbers mean that no swap came in between. The descriptor has to stay open
            // until after this comparison: it keeps the old inode in use, so a new tree cannot be
            // given the same number.
            const bool stillInPlace = ::fstat(directory, &opened) == 0
                    && ::stat(outPath.constData(), &current) == 0
                    && opened.st_ino == current.st_ino;
            ::close(directory);
            if (!stillInPlace)
                continue;
            ++pairs;
            // The tree stayed in place during both reads, so a file that is missing counts against
            // it just like a signature that does not fit.
            if (!haveManifest || !haveSignature
                || !verifyManifest(manifest, signature, {key}, QString(),
                                   QDateTime::currentDateTimeUtc())
                            .ok())
                ++mismatches;
        }
    });
    // Each round writes different content, "1" to "4" after the "0" above, so each manifest
    // differs from the last and a signature from the neighbouring release would not verify against
    // it.
    for (int round = 1; round <= 4; ++round) {
        QVERIFY(writeWholeFile(game + QStringLiteral("/a.exe"), QByteArray::number(round)));
        run = runPublish({QStringLiteral("--sign-key"), keyFile(QStringLiteral("a")), game, out});
        if (run.exitCode != 0)
            break;
    }
    // The reader is stopped and joined before the checks below, since a failed check returns from
    // the test, and a std::thread destroyed while still joinable ends the whole program.
    stop = true;
    reader.join();
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // Without a single complete pair the absence of mismatches would prove nothing.
    QVERIFY(pairs.load() > 0);
    QCOMPARE(mismatches.load(), 0);
    // One publish before the reader started and four during its run.
    QCOMPARE(verifyTree(out, QStringLiteral("a")).sequence, quint64(5));
}

void TestPublishSign::releasesKeptUnderTheirSeq()
{
    QTemporaryDir folder;
    const QString game = folder.filePath(QStringLiteral("game"));
    const QString out = folder.filePath(QStringLiteral("out"));
    const QStringList sign{QStringLiteral("--sign-key"), keyFile(QStringLiteral("a")),
                           QStringLiteral("--keep-releases"), QStringLiteral("2")};
    QMap<quint64, QPair<QByteArray, QByteArray>> pairs; // the served pair of each seq
    for (int i = 0; i < 3; ++i) {
        QVERIFY(writeWholeFile(game + QStringLiteral("/a.exe"), QByteArray::number(i)));
        const Run run = runPublish(sign + QStringList{game, out});
        QVERIFY2(run.exitCode == 0, run.output.constData());
        const ManifestVerification verified = verifyTree(out, QStringLiteral("a"));
        QVERIFY2(verified.ok(), qPrintable(verified.reason()));
        pairs.insert(verified.sequence,
                     {readWholeFile(out + QStringLiteral("/manifest.json")),
                      readWholeFile(out + QStringLiteral("/manifest.json.minisig"))});
    }
    // The newest two, each the pair served when it was current; the oldest is gone.
    QCOMPARE(QDir(out + QStringLiteral("/releases")).entryList(QDir::Files),
             QStringList({"2.json", "2.json.gz", "2.json.minisig", "3.json", "3.json.gz",
                          "3.json.minisig"}));
    for (const quint64 seq : {quint64(2), quint64(3)}) {
        const QString name = out + QStringLiteral("/releases/%1.json").arg(seq);
        QCOMPARE(readWholeFile(name), pairs.value(seq).first);
        QCOMPARE(readWholeFile(name + QStringLiteral(".minisig")), pairs.value(seq).second);
        QByteArray inflated;
        Problem problem;
        QVERIFY2(GzipCopy::inflate(readWholeFile(name + QStringLiteral(".gz")), 1 << 20, &inflated,
                                   &problem),
                 qPrintable(problem.logText()));
        QCOMPARE(inflated, pairs.value(seq).first);
    }

    // An unsigned release adds none and keeps the signed ones.
    QVERIFY2(runPublish({game, out}).exitCode == 0, "unsigned publish failed");
    QCOMPARE(QDir(out + QStringLiteral("/releases")).entryList(QDir::Files).size(), 6);
}

// A local tree stored by content keeps what its kept releases name, so a web server gives a
// reader in the middle of an update the files of the manifest it holds.
void TestPublishSign::objectsOfKeptReleasesStay()
{
    QTemporaryDir folder;
    const QString game = folder.filePath(QStringLiteral("game"));
    const QString out = folder.filePath(QStringLiteral("out"));
    const QStringList sign{QStringLiteral("--sign-key"),      keyFile(QStringLiteral("a")),
                           QStringLiteral("--keep-releases"), QStringLiteral("2"),
                           QStringLiteral("--layout"),        QStringLiteral("objects")};
    // Works out where a content is stored from its MD5 alone, without reading the manifest, so the
    // test can look for objects that no current manifest names any more.
    const auto objectOf = [&out](const QByteArray &content) -> QString {
        return out + QLatin1Char('/')
                + ContentNames::objectPath(QString::fromLatin1(
                        QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex()));
    };
    // Two files at different paths with the same bytes, so they have the same hash and one object
    // path.
    QVERIFY(writeWholeFile(game + QStringLiteral("/same.dat"), "shared\n"));
    QVERIFY(writeWholeFile(game + QStringLiteral("/data/copy.dat"), "shared\n"));
    QVector<QByteArray> versions;
    for (int i = 0; i < 3; ++i) {
        // versions.at(i) is the a.exe of seq i + 1: "version 0" belongs to release 1, "version 2"
        // to release 3.
        versions.append("version " + QByteArray::number(i) + '\n');
        QVERIFY(writeWholeFile(game + QStringLiteral("/a.exe"), versions.last()));
        const Run run = runPublish(sign + QStringList{game, out});
        QVERIFY2(run.exitCode == 0, run.output.constData());
        QVERIFY2(verifyTree(out, QStringLiteral("a")).ok(), "the new pair does not verify");
    }
    // Release 1 alone named this object, and with two releases kept it has dropped out. The shared
    // object was named by release 1 as well, but releases 2 and 3 still name it, so it has to
    // stay.
    QVERIFY(!QFileInfo::exists(objectOf(versions.at(0))));
    for (int i : {1, 2}) {
        QCOMPARE(readWholeFile(objectOf(versions.at(i))), versions.at(i));
        QVERIFY(QFileInfo(objectOf(versions.at(i)) + QStringLiteral(".qtzip")).isFile());
    }
    // Identical files share one object; no game file is at its path.
    QCOMPARE(readWholeFile(objectOf("shared\n")), QByteArray("shared\n"));
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/same.dat")));
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/data")));
    // The manifest has to name the object of the current a.exe, or a launcher could not find it.
    QVERIFY(readWholeFile(out + QStringLiteral("/manifest.json"))
                    .contains(QFileInfo(objectOf(versions.at(2))).fileName().toLatin1()));

    // Release 2 current again, byte for byte, as seq 4; its objects were all there.
    const QByteArray second = readWholeFile(out + QStringLiteral("/releases/2.json"));
    // A rollback is given the published folder and no game folder: it works from the kept release
    // and the objects still stored.
    const Run run = runPublish({QStringLiteral("--sign-key"), keyFile(QStringLiteral("a")),
                                QStringLiteral("--rollback"), QStringLiteral("2"), out});
    QVERIFY2(run.exitCode == 0, run.output.constData());
    // The manifest comes back unchanged although the seq goes from 3 to 4. That works because the
    // seq is carried by the signature's trusted comment, so a new signature is enough, and a
    // launcher that took 3 sees a higher number.
    QCOMPARE(readWholeFile(out + QStringLiteral("/manifest.json")), second);
    const ManifestVerification verified = verifyTree(out, QStringLiteral("a"));
    QVERIFY2(verified.ok(), qPrintable(verified.reason()));
    QCOMPARE(verified.sequence, quint64(4));
    // The rollback is kept as a release of its own, under the new seq.
    QCOMPARE(readWholeFile(out + QStringLiteral("/releases/4.json")), second);
    // The objects of both versions outlast the rollback, the one made current again and the one it
    // replaced.
    QCOMPARE(readWholeFile(objectOf(versions.at(1))), versions.at(1));
    QCOMPARE(readWholeFile(objectOf(versions.at(2))), versions.at(2));
}

// The layout column decides how rollbackRefusals() publishes releases 1 and 2 before the rollback
// is tried; the options are those of the rollback itself.
void TestPublishSign::rollbackRefusals_data()
{
    QTest::addColumn<QString>("layout"); // of the releases published first
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("message");

    const QStringList sign{QStringLiteral("--sign-key"), keyFile(QStringLiteral("a"))};
    // Only seq 1 and 2 are published beforehand, so 7 cannot be there.
    QTest::newRow("a release that is not kept")
            << "objects" << sign + QStringList{QStringLiteral("--rollback"), QStringLiteral("7")}
            << QByteArray("release 7 is not kept in");
    // Release 1 was published, so it is its layout that is refused: with "paths", a later publish
    // puts new content at the same paths, and the older files are no longer there to go back to.
    QTest::newRow("a release stored at its paths")
            << "paths" << sign + QStringList{QStringLiteral("--rollback"), QStringLiteral("1")}
            << QByteArray("only a release published with --layout objects");
    QTest::newRow("no key") << "objects"
                            << QStringList{QStringLiteral("--rollback"), QStringLiteral("1")}
                            << QByteArray("--rollback needs --sign-key");
    QTest::newRow("not a seq") << "objects"
                               << sign
                    + QStringList{QStringLiteral("--rollback"), QStringLiteral("x")}
                               << QByteArray("--rollback wants a seq");
}

// A rollback that cannot be made leaves the tree as it was.
void TestPublishSign::rollbackRefusals()
{
    QFETCH(QString, layout);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, message);

    QTemporaryDir folder;
    const QString game = folder.filePath(QStringLiteral("game"));
    const QString out = folder.filePath(QStringLiteral("out"));
    // Two publishes, so that release 1 is an older one and not the current release.
    for (int i = 0; i < 2; ++i) {
        QVERIFY(writeWholeFile(game + QStringLiteral("/a.exe"), QByteArray::number(i)));
        const Run run = runPublish({QStringLiteral("--sign-key"), keyFile(QStringLiteral("a")),
                                    QStringLiteral("--layout"), layout, game, out});
        QVERIFY2(run.exitCode == 0, run.output.constData());
    }
    const QMap<QString, QByteArray> before = snapshot(out);
    // The published folder is the one path given, as in a rollback that succeeds, so the refusal
    // comes from the row's options or the state of the tree.
    const Run run = runPublish(options + QStringList{out});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.output.contains(message), run.output.constData());
    QCOMPARE(snapshot(out), before);
}

// The guiless main creates a QCoreApplication, so the test runs without a display. The .moc file
// is included because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPublishSign)
#include "tst_publishsign.moc"
