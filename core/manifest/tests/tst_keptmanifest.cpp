// The kept manifest: a login on an unchanged release fetches the signature alone (or, without
// keys, gets a 304), against the dev server and nginx; what the servers saw is counted.

#include "devserver.h"
#include "endlessserver.h"
#include "gzipcopy.h"
#include "keptmanifest.h"
#include "manifestgate.h"
#include "manifestsignature.h"
#include "nginxserver.h"
#include "testca.h"
#include "testhelpers.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using TestSupport::readWholeFile;
using TestSupport::takeLoggedRequests;
using TestSupport::waitUntil;
using TestSupport::writeWholeFile;

namespace {

// Compared for exact equality with the lines the dev server logs. The plain name is a prefix of
// the other two and "g" sorts before "m", so a sorted full fetch reads plain, gzip, signature.
const QString signatureRequest = QStringLiteral("GET /content/manifest.json.minisig");
const QString gzipRequest = QStringLiteral("GET /content/manifest.json.gz");
const QString plainRequest = QStringLiteral("GET /content/manifest.json");

// Nothing but the game server differs between two of these, so tests tell releases apart by that
// name, and a changed port digit keeps the length the same.
QByteArray manifestOf(const QByteArray &gameServer)
{
    return R"({"game-server": ")" + gameServer
            + R"(", ".": {"files": [{"name": "a.txt", "size": 1, "hash": "0cc175b9c0f1b6a831c399e269772661", "version": 1700000000}]}})";
}

// A manifest of count files, past the reader's and the hash's chunks when count is large.
QByteArray manifestOfFiles(const QByteArray &gameServer, int count)
{
    // The comma goes before each entry but the first, so the array stays valid JSON for any count,
    // 0 included. An entry takes roughly 100 bytes: 4000 of them make about 400 KB.
    QByteArray files;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            files += ',';
        files += R"({"name": "file)" + QByteArray::number(i)
                + R"(.bin", "size": 1, "hash": "0cc175b9c0f1b6a831c399e269772661", "version": 1700000000})";
    }
    return R"({"game-server": ")" + gameServer + R"(", ".": {"files": [)" + files + "]}}";
}

// A file that takes its first 64 KiB, then finds the disk full.
class ShortFile : public QFile
{
public:
    using QFile::QFile;

protected:
    // A write that would cross the limit is refused whole and not counted: with 60 KiB written, 8
    // KiB more fails and the count stays at 60 KiB, while 4 KiB more still fits, as exactly 64 KiB
    // is allowed. The error string is set first, so a caller that sees -1 can read the reason.
    qint64 writeData(const char *data, qint64 size) override
    {
        if (written + size > 64 * 1024) {
            setErrorString(QStringLiteral("No space left on device"));
            return -1;
        }
        written += size;
        return QFile::writeData(data, size);
    }

private:
    qint64 written = 0;
};

// A disk with no room for a manifest's temporary past its first 64 KiB.
class FillingDisk : public FileOps
{
public:
    // Paths are picked by a part of the name, so whatever follows ".tmp" in a temporary's name
    // does not matter, and other files go to the real disk. Each matching open gets its own
    // ShortFile, whose count starts at 0; it works through the QFile pointer because writeData()
    // is virtual.
    std::unique_ptr<QFile> open(const QString &path, QIODevice::OpenMode mode) override
    {
        if (!path.contains(QLatin1String("manifest-kept.json.tmp")))
            return FileOps::open(path, mode);
        auto file = std::make_unique<ShortFile>(path);
        file->open(mode);
        return file;
    }
    // Zero for whatever path is asked, in agreement with the failing write: the row that uses this
    // disk expects Problem::Kind::DiskFull, not a bad manifest.
    qint64 bytesAvailable(const QString &) override { return 0; }
};

// The temporaries a reply was written to, left in the folder.
QStringList leftovers(const QString &folder)
{
    // The second star also catches temporaries with something after ".tmp", and QDir::Hidden those
    // whose names start with a dot. Subfolders are not searched.
    return QDir(folder).entryList({QStringLiteral("*.tmp*")}, QDir::Files | QDir::Hidden);
}

} // namespace

// Runs whole manifest logins and checks the verdict, the files left in gameDir and the requests
// the server saw. publish() signs a release into contentDir, login() takes a new ManifestGate
// through fetch and accept, and takeRequests() hands over what was logged since it was last
// called. Since each login builds its own gate and network manager, what one login leaves to the
// next is on disk in gameDir, so the order of logins within a test matters. Most tests therefore
// log in once to fill the kept copy, drop those requests, change something and log in again.
class TestKeptManifest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds init() and cleanup() by name and runs them around each test function and
    // around each row of a _data() table, so no row sees another's kept copy or sequence record.
    void init();
    void cleanup();
    void unchangedReleaseFetchesOnlyTheSignature();
    void keptCopyPassedOver_data();
    void keptCopyPassedOver();
    void verifyFilesFetchesAgain();
    void legacySignatureForm();
    void streamedManifest_data();
    void streamedManifest();
    void failedReplyLeavesTheKeptCopy_data();
    void failedReplyLeavesTheKeptCopy();
    void withoutKeysTheTagIsAsked();

private:
    struct Login
    {
        QString verdict; // "accepted", "refused: ...", "failed: ..." or "none"
        QByteArray manifest;
        // Stays -1 unless the manifest was accepted, so a refused one cannot pass for an accepted
        // one with no files.
        int files = -1; // read from the manifest once accepted
        Problem::Kind failure = Problem::Kind::None;
        QStringList leftovers; // the reply's temporaries still there once it is done with
    };
    Login login(bool mayUseKept, const QList<ManifestSignature::PublicKey> &keys,
                const QString &url, ContentNames::Channel channel = ContentNames::Channel::Live);
    // The common case: the live manifest on the dev server, checked against the fixture key. It
    // reads key and url at the time of the call, so it needs init() to have run.
    Login login(bool mayUseKept = true) { return login(mayUseKept, {key->asPublicKey()}, url); }
    void publish(const QString &root, const QByteArray &manifest, quint64 sequence,
                 const QByteArray &channel = "live");
    // Each call consumes what it returns; a call whose result is dropped clears the log before the
    // step under test.
    QStringList takeRequests();

    std::unique_ptr<TestSupport::ScratchFolder> work;
    QString gameDir;
    QString contentDir;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<SigningKey> key;
    // Both policy and ops are read afresh by each login(), so a test can change them between two
    // logins. ops is not owned.
    TransferPolicy policy;
    FileOps *ops = FileOps::system();
    QString url;
    qint64 logOffset = 0;
};

void TestKeptManifest::init()
{
    // Replacing the folder drops the kept copies and the accepted sequences along with it;
    // otherwise a test publishing seq 3 could be refused as a rollback after one that accepted seq
    // 4.
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    QDir root(work->path());
    QVERIFY(root.mkpath(QStringLiteral("game")) && root.mkpath(QStringLiteral("content")));
    gameDir = root.filePath(QStringLiteral("game"));
    contentDir = root.filePath(QStringLiteral("content"));
    Problem error;
    // An empty password function will do because load() asks for a password only when the key file
    // is encrypted.
    key = SigningKey::load(readWholeFile(QStringLiteral(SIGNING_FIXTURES "/key-a.key")), {},
                           &error);
    QVERIFY2(key, qPrintable(error.text));
    server = std::make_unique<DevServer>(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    // The content folder must exist by now, and the request log goes beside it, not inside, so it
    // is not among the served files.
    QVERIFY2(
            server->start({QStringLiteral("--content"), contentDir, QStringLiteral("--request-log"),
                           root.filePath(QStringLiteral("requests.log"))}),
            qPrintable(server->errorString()));
    logOffset = 0;
    policy = TransferPolicy::defaults();
    // A failed check returns from a test at once and can leave ops pointing at that test's own
    // FillingDisk, which is gone by then; this points it back at the real disk.
    ops = FileOps::system();
    url = server->baseUrl().toString() + QStringLiteral("/content/manifest.json");
}

void TestKeptManifest::cleanup()
{
    // The server goes before the folder that holds its content and its log.
    server.reset();
    work.reset();
}

void TestKeptManifest::publish(const QString &root, const QByteArray &manifest, quint64 sequence,
                               const QByteArray &channel)
{
    // For example "seq:4 channel:live". It becomes the trusted comment, so the signature covers
    // the sequence and the channel too.
    const QByteArray comment = "seq:" + QByteArray::number(sequence) + " channel:" + channel;
    QVERIFY(writeWholeFile(QDir(root).filePath(QStringLiteral("manifest.json")), manifest));
    // signFile() is left at its default, the prehashed form. No gzip copy is written here, so a
    // full fetch after publish() makes three requests: the signature, the missing .gz and the
    // plain name.
    QVERIFY(writeWholeFile(QDir(root).filePath(QStringLiteral("manifest.json.minisig")),
                           key->signFile(manifest, comment, "signed by the test")));
}

TestKeptManifest::Login TestKeptManifest::login(bool mayUseKept,
                                                const QList<ManifestSignature::PublicKey> &keys,
                                                const QString &manifestUrl,
                                                ContentNames::Channel channel)
{
    // Declared before the gate that uses it, so it is destroyed after it.
    QNetworkAccessManager manager;
    ManifestGate gate(&manager);
    gate.setPolicy(policy);
    // The spies are connected before the fetch starts, so a signal sent from within fetchKeeping()
    // is not missed.
    QSignalSpy fetched(&gate, &ManifestGate::fetched);
    QSignalSpy failed(&gate, &ManifestGate::failed);
    // The same check serves the fetch and accept(), so both see one time, channel and game folder.
    // The manifests signed in these tests name no expiry, so the real clock does not affect the
    // outcome.
    const ManifestGate::Check check{keys, gameDir, channel, QDateTime::currentDateTimeUtc(), ops};
    gate.fetchKeeping(manifestUrl, check, mayUseKept);
    // Ends at the first signal of either kind, or after 10 seconds with neither, which is reported
    // below as "none".
    waitUntil([&] { return fetched.size() + failed.size() > 0; }, 10000);
    if (!failed.isEmpty())
        return {QStringLiteral("failed: ") + failed.first().at(0).value<Problem>().logText(),
                {},
                -1,
                failed.first().at(0).value<Problem>().kind,
                leftovers(gameDir)};
    Login outcome;
    if (fetched.isEmpty()) {
        outcome.verdict = QStringLiteral("none");
        return outcome;
    }
    // Read before accept() moves it to the kept copy.
    const QByteArray bytes = readWholeFile(fetched.first().at(0).toString());
    Problem problem;
    Manifest manifest;
    // While the gate lives, as the session's does: its end would take them with it.
    switch (gate.accept(check, &manifest, &problem)) {
    case ManifestGate::Verdict::Accepted:
        return {QStringLiteral("accepted"), bytes, manifest.fileCount(), Problem::Kind::None,
                leftovers(gameDir)};
    case ManifestGate::Verdict::Refused:
        return {QStringLiteral("refused: ") + problem.logText(), bytes, -1, problem.kind,
                leftovers(gameDir)};
    // The further fetch is not waited for. It gets a verdict of its own, so a test that expects
    // "accepted" fails with a telling text.
    case ManifestGate::Verdict::FetchingRelease:
        break;
    }
    outcome.verdict = QStringLiteral("fetching a release");
    outcome.manifest = bytes;
    return outcome;
}

QStringList TestKeptManifest::takeRequests()
{
    return takeLoggedRequests(QDir(work->path()).filePath(QStringLiteral("requests.log")),
                              &logOffset);
}

void TestKeptManifest::unchangedReleaseFetchesOnlyTheSignature()
{
    const QByteArray manifest = manifestOf("play.example:7777");
    publish(contentDir, manifest, 4);

    Login first = login();
    QCOMPARE(first.verdict, QStringLiteral("accepted"));
    QCOMPARE(first.manifest, manifest);
    QStringList requests = takeRequests();
    // With no kept copy to try first, the order of the three requests is left open; sorting
    // compares them as a set.
    requests.sort();
    QCOMPARE(requests, QStringList({plainRequest, gzipRequest, signatureRequest}));
    const QString kept = KeptManifest::path(gameDir, ContentNames::Channel::Live);
    // The pair is kept byte for byte, signature included: later logins have to check the copy
    // against a signature over exactly these bytes.
    QCOMPARE(readWholeFile(kept), manifest);
    QCOMPARE(readWholeFile(kept + QStringLiteral(".minisig")),
             readWholeFile(QDir(contentDir).filePath(QStringLiteral("manifest.json.minisig"))));

    // Repeated to show that a login served from the kept copy leaves it fit for the next one.
    for (int i = 0; i < 3; ++i) {
        const Login again = login();
        QCOMPARE(again.verdict, QStringLiteral("accepted"));
        QCOMPARE(again.manifest, manifest);
        QCOMPARE(takeRequests(), QStringList({signatureRequest}));
    }
    // Each channel keeps its own: the test server's first login fetches its manifest whole.
    QVERIFY(QDir(contentDir).mkpath(QStringLiteral("test")));
    const QByteArray testManifest = manifestOf("test.example:7777");
    // Seq 1 is below the live channel's accepted seq 4, so this login would be refused as a
    // rollback if the two channels shared a record.
    publish(QDir(contentDir).filePath(QStringLiteral("test")), testManifest, 1, "test");
    const QString testUrl
            = server->baseUrl().toString() + QStringLiteral("/content/test/manifest.json");
    const Login test = login(true, {key->asPublicKey()}, testUrl, ContentNames::Channel::Test);
    QCOMPARE(test.verdict, QStringLiteral("accepted"));
    QCOMPARE(test.manifest, testManifest);
    // Counted rather than compared, as the request constants name the live paths.
    QCOMPARE(takeRequests().size(), 3);
    QCOMPARE(readWholeFile(KeptManifest::path(gameDir, ContentNames::Channel::Test)), testManifest);
    QCOMPARE(readWholeFile(kept), manifest);
}

void TestKeptManifest::keptCopyPassedOver_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("warning"); // a pattern; empty: none
    QTest::addColumn<QString>("verdict");

    // One pattern serves all three kinds of damage: even an emptied copy is reported as not
    // matching its signature, not as missing.
    const QString passedOver = QStringLiteral(
            "^Passed over the kept manifest .*manifest-kept.json: BadSignature: the manifest does "
            "not match its signature$");
    QTest::newRow("tampered") << "tamper" << passedOver << "accepted";
    QTest::newRow("cut") << "cut" << passedOver << "accepted";
    QTest::newRow("emptied") << "empty" << passedOver << "accepted";
    // The player copied the test channel's copy and signature over the live ones.
    QTest::newRow("another channel's") << "test channel" << QString() << "accepted";
    QTest::newRow("a new release") << "publish" << QString() << "accepted";
    // The signature now served is older than the record: the kept copy does not stand in for
    // it, and the release it names is refused as before.
    QTest::newRow("a rollback")
            << "rollback" << QString()
            << "refused: Refused the update manifest: Rollback: seq 3 is older than seq 4 "
               "accepted before";
}

void TestKeptManifest::keptCopyPassedOver()
{
    QFETCH(QString, change);
    QFETCH(QString, warning);
    QFETCH(QString, verdict);

    QByteArray manifest = manifestOf("play.example:7777");
    publish(contentDir, manifest, 4);
    // This login puts the kept copy in place and records seq 4, which the rollback row's seq 3
    // then falls below.
    QCOMPARE(login().verdict, QStringLiteral("accepted"));
    takeRequests();

    const QString kept = KeptManifest::path(gameDir, ContentNames::Channel::Live);
    if (change == QLatin1String("tamper")) {
        QByteArray bytes = manifest;
        // The length stays the same, so a comparison of sizes alone would not notice the change.
        bytes.replace("7777", "7778");
        QVERIFY(writeWholeFile(kept, bytes));
    } else if (change == QLatin1String("cut")) {
        QVERIFY(QFile::resize(kept, manifest.size() / 2));
    } else if (change == QLatin1String("empty")) {
        QVERIFY(QFile::resize(kept, 0));
    } else if (change == QLatin1String("test channel")) {
        const QByteArray testManifest = manifestOf("test.example:7777");
        QVERIFY(writeWholeFile(kept, testManifest));
        // This signature is valid for the copy beside it, made with an accepted key and carrying a
        // higher seq than the live release, so neither the key, the bytes nor the sequence gives
        // the swap away.
        QVERIFY(writeWholeFile(kept + QStringLiteral(".minisig"),
                               key->signFile(testManifest, "seq:9 channel:test", "test")));
    } else if (change == QLatin1String("publish")) {
        // The variable is reassigned so that the comparisons below expect the new release. The
        // rollback branch leaves it alone, as its verdict skips them.
        manifest = manifestOf("new.example:7777");
        publish(contentDir, manifest, 5);
    } else if (change == QLatin1String("rollback")) {
        publish(contentDir, manifestOf("old.example:7777"), 3);
    }
    // Has to be set before the login that logs the warning. Qt Test also fails the test if the
    // announced message does not come, so this checks that it was given.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    const Login again = login();
    QCOMPARE(again.verdict, verdict);
    // Not sorted: with a kept copy present the signature comes first, and the manifest is asked
    // for once the copy has been passed over.
    QCOMPARE(takeRequests(), QStringList({signatureRequest, gzipRequest, plainRequest}));
    if (verdict == QLatin1String("accepted")) {
        QCOMPARE(again.manifest, manifest);
        // The copy is whole again, and the next login is a signature's worth.
        QCOMPARE(readWholeFile(kept), manifest);
        QCOMPARE(login().verdict, QStringLiteral("accepted"));
        QCOMPARE(takeRequests(), QStringList({signatureRequest}));
    }
}

void TestKeptManifest::verifyFilesFetchesAgain()
{
    const QByteArray manifest = manifestOf("play.example:7777");
    publish(contentDir, manifest, 4);
    QCOMPARE(login().verdict, QStringLiteral("accepted"));
    takeRequests();

    // The kept copy is intact and matches the served release, so it is the false alone that makes
    // the manifest come again.
    const Login verify = login(false);
    QCOMPARE(verify.verdict, QStringLiteral("accepted"));
    QCOMPARE(verify.manifest, manifest);
    QStringList requests = takeRequests();
    requests.sort();
    QCOMPARE(requests, QStringList({plainRequest, gzipRequest, signatureRequest}));
}

// The legacy form signs the bytes themselves: the digest made while reading is no use to it.
void TestKeptManifest::legacySignatureForm()
{
    const QByteArray manifest = manifestOf("play.example:7777");
    QVERIFY(writeWholeFile(QDir(contentDir).filePath(QStringLiteral("manifest.json")), manifest));
    // Signed here and not through publish(), which writes the prehashed form. The comment names no
    // channel, which counts as live.
    QVERIFY(writeWholeFile(QDir(contentDir).filePath(QStringLiteral("manifest.json.minisig")),
                           key->signFile(manifest, "seq:2", "legacy", false)));
    QCOMPARE(login().verdict, QStringLiteral("accepted"));
    takeRequests();
    // Passing here means the kept copy was checked by its own bytes, since this signature is not
    // over a digest.
    const Login again = login();
    QCOMPARE(again.verdict, QStringLiteral("accepted"));
    QCOMPARE(again.manifest, manifest);
    QCOMPARE(takeRequests(), QStringList({signatureRequest}));
}

void TestKeptManifest::streamedManifest_data()
{
    QTest::addColumn<bool>("gzipCopy"); // else the server has none: a 404, then the plain name
    QTest::addColumn<bool>("prehashed");
    QTest::addColumn<qint64>("legacyCap"); // 0: the build's
    QTest::addColumn<QString>("verdict");

    // Matched as a prefix, because the refusal goes on with the manifest's size.
    const QString pastLegacyCap = QStringLiteral(
            "refused: Refused the update manifest: its signature is of the legacy form, which "
            "covers manifests up to 64 KiB; this one has ");
    QTest::newRow("gzip copy, prehashed") << true << true << qint64(0) << "accepted";
    QTest::newRow("plain, prehashed") << false << true << qint64(0) << "accepted";
    QTest::newRow("gzip copy, legacy form") << true << false << qint64(0) << "accepted";
    QTest::newRow("plain, legacy form") << false << false << qint64(0) << "accepted";
    QTest::newRow("legacy form past its cap")
            << false << false << qint64(64 * 1024) << pastLegacyCap;
    // Compressed, the file is far smaller than on disk, yet the same refusal is expected: the cap
    // applies to the inflated manifest.
    QTest::newRow("gzip copy, legacy form past its cap")
            << true << false << qint64(64 * 1024) << pastLegacyCap;
    // Only the legacy form needs the bytes in memory: the prehashed one has no such cap.
    QTest::newRow("prehashed past the legacy cap")
            << true << true << qint64(64 * 1024) << "accepted";
}

// A changed release streamed to the kept copy's temporary, checked from the digest made as it
// came (or, for the legacy form, read back under its cap), read from the file, and kept with
// its signature; a refusal keeps the copy before it.
void TestKeptManifest::streamedManifest()
{
    QFETCH(bool, gzipCopy);
    QFETCH(bool, prehashed);
    QFETCH(qint64, legacyCap);
    QFETCH(QString, verdict);

    // An earlier release under seq 3 is accepted first, so there is a kept pair that a refusal
    // must leave as it was.
    const QByteArray before = manifestOf("before.example:7777");
    publish(contentDir, before, 3);
    QCOMPARE(login().verdict, QStringLiteral("accepted"));
    takeRequests();
    const QString kept = KeptManifest::path(gameDir, ContentNames::Channel::Live);
    const QByteArray beforeSignature = readWholeFile(kept + QStringLiteral(".minisig"));

    // About 400 KB: past the reader's and the hash's chunks.
    const int files = 4000;
    const QByteArray manifest = manifestOfFiles("after.example:7777", files);
    const QByteArray signature = key->signFile(manifest, "seq:4 channel:live", "new", prehashed);
    const QDir content(contentDir);
    QVERIFY(writeWholeFile(content.filePath(QStringLiteral("manifest.json")), manifest));
    QVERIFY(writeWholeFile(content.filePath(QStringLiteral("manifest.json.minisig")), signature));
    // Rows without the copy need no clean-up, as each starts with a new content folder.
    if (gzipCopy)
        QVERIFY(writeWholeFile(content.filePath(QStringLiteral("manifest.json.gz")),
                               GzipCopy::compress(manifest)));
    // Set after the first login, so the earlier release is accepted under the default policy; the
    // next login() hands the changed one to its gate.
    if (legacyCap > 0)
        policy.maxLegacySignedManifestBytes = legacyCap;

    const Login again = login();
    QVERIFY2(again.verdict.startsWith(verdict), qPrintable(again.verdict));
    // A served gzip copy ends the search, so the plain name is asked for only after the 404. The
    // refused rows expect the same requests, since the refusal comes after the download.
    QCOMPARE(takeRequests(),
             gzipCopy ? QStringList({signatureRequest, gzipRequest})
                      : QStringList({signatureRequest, gzipRequest, plainRequest}));
    QCOMPARE(again.leftovers, QStringList());
    if (verdict == QLatin1String("accepted")) {
        QCOMPARE(again.manifest, manifest);
        // The count comes from the parsed manifest, so it shows that all 4000 entries were read
        // from the file and not just its first chunk.
        QCOMPARE(again.files, files);
        QCOMPARE(readWholeFile(kept), manifest);
        QCOMPARE(readWholeFile(kept + QStringLiteral(".minisig")), signature);
        QCOMPARE(login().files, files);
        QCOMPARE(takeRequests(), QStringList({signatureRequest}));
    } else {
        QCOMPARE(readWholeFile(kept), before);
        QCOMPARE(readWholeFile(kept + QStringLiteral(".minisig")), beforeSignature);
    }
}

void TestKeptManifest::failedReplyLeavesTheKeptCopy_data()
{
    QTest::addColumn<QString>("reply"); // "plain", "gzip copy", "cut", "disk full"
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<Problem::Kind>("failure");

    // The cap counts the inflated bytes: the gzip copy is far smaller than it on the wire.
    const QString pastCap = QStringLiteral("failed: the manifest is larger than 64 KiB");
    QTest::newRow("plain past the cap") << "plain" << pastCap << Problem::Kind::UnreadableManifest;
    QTest::newRow("gzip copy inflating past the cap")
            << "gzip copy" << pastCap << Problem::Kind::UnreadableManifest;
    QTest::newRow("cut mid-way") << "cut"
                                 << "failed: Could not fetch the manifest "
                                 << Problem::Kind::Network;
    // Written as it arrives, the reply may find the disk full: said so, not as a bad manifest.
    QTest::newRow("disk full while written") << "disk full"
                                             << "failed: " << Problem::Kind::DiskFull;
}

void TestKeptManifest::failedReplyLeavesTheKeptCopy()
{
    QFETCH(QString, reply);
    QFETCH(QString, verdict);
    QFETCH(Problem::Kind, failure);

    const QByteArray before = manifestOf("before.example:7777");
    publish(contentDir, before, 3);
    QCOMPARE(login().verdict, QStringLiteral("accepted"));
    const QString kept = KeptManifest::path(gameDir, ContentNames::Channel::Live);
    const QByteArray beforeSignature = readWholeFile(kept + QStringLiteral(".minisig"));

    const QByteArray manifest = manifestOfFiles("after.example:7777", 4000);
    // Used by the cut row alone; the other rows sign the same bytes through publish(), also as seq
    // 4.
    const QByteArray signature = key->signFile(manifest, "seq:4 channel:live", "new");
    QString manifestUrl = url;
    EndlessServer cutting;
    FillingDisk fillingDisk;
    if (reply == QLatin1String("cut")) {
        QVERIFY(cutting.start());
        // The manifest breaks off part-way while its signature is served whole, so the transfer of
        // the manifest is what fails.
        cutting.serve(QStringLiteral("/manifest.json"), EndlessServer::CutShort, manifest);
        cutting.serve(QStringLiteral("/manifest.json.minisig"), EndlessServer::Fixed, signature);
        manifestUrl = cutting.baseUrl().toString() + QStringLiteral("/manifest.json");
    } else {
        publish(contentDir, manifest, 4);
        if (reply == QLatin1String("gzip copy")) {
            const QByteArray gzip = GzipCopy::compress(manifest);
            // Guards the row's purpose: were the compressed file over 64 KiB itself, a cap on the
            // bytes received would give the same result and the inflated count would go untested.
            QVERIFY(gzip.size() < 64 * 1024);
            QVERIFY(writeWholeFile(QDir(contentDir).filePath(QStringLiteral("manifest.json.gz")),
                                   gzip));
        }
        // The full disk is tried with the default size cap, so the 400 KB manifest runs into
        // ShortFile's limit. With the 64 KiB cap set as well, the wrong failure could come first.
        if (reply == QLatin1String("disk full"))
            ops = &fillingDisk;
        else
            policy.maxManifestBytes = 64 * 1024;
    }

    const Login again = login(true, {key->asPublicKey()}, manifestUrl);
    QVERIFY2(again.verdict.startsWith(verdict), qPrintable(again.verdict));
    // The disk-full row's verdict is just "failed: ", which any failure would match, so the kind
    // is what tells it apart.
    QCOMPARE(again.failure, failure);
    QCOMPARE(readWholeFile(kept), before);
    QCOMPARE(readWholeFile(kept + QStringLiteral(".minisig")), beforeSignature);
    QCOMPARE(again.leftovers, QStringList());
    // The copy still stands in for its own release.
    policy = TransferPolicy::defaults();
    ops = FileOps::system();
    // Seq 3 equals the highest accepted, which still passes. Had the failed login recorded seq 4,
    // this one would be refused as a rollback.
    publish(contentDir, before, 3);
    const Login unchanged = login();
    QCOMPARE(unchanged.verdict, QStringLiteral("accepted"));
    QCOMPARE(unchanged.manifest, before);
}

void TestKeptManifest::withoutKeysTheTagIsAsked()
{
    // The dev server sends no ETag; nginx, as deployed, does.
    TestCa ca;
    // The logins below go over plain HTTP; the certificate is there because start() takes one.
    QVERIFY2(ca.isValid(), qPrintable(ca.errorString()));
    NginxServer nginx;
    QVERIFY2(nginx.start(contentDir, ca.certPath(), ca.keyPath()), qPrintable(nginx.errorString()));
    // nginx serves contentDir at its root, so the logged paths lack the "/content" of the dev
    // server's.
    const QString nginxUrl = nginx.httpUrl().toString() + QStringLiteral("manifest.json");
    QByteArray manifest = manifestOf("play.example:7777");
    QVERIFY(writeWholeFile(QDir(contentDir).filePath(QStringLiteral("manifest.json")), manifest));

    // The status and the path of the next count requests nginx answered (its log line may
    // trail the reply by a moment).
    int seen = 0;
    // Waits until count more lines are there, then returns everything past seen, so an unexpected
    // extra request makes the list longer and fails the comparison. After 5 seconds it returns
    // what there is.
    const auto answered = [&nginx, &seen](int count) {
        waitUntil([&] { return nginx.accessLog().size() >= seen + count; }, 5000);
        QStringList lines;
        const QStringList log = nginx.accessLog();
        for (const QString &line : log.mid(seen)) {
            // A line holding "GET /manifest.json HTTP/1.1" 304 becomes "304 /manifest.json"; a
            // query string is left out of the path.
            const QRegularExpressionMatch match
                    = QRegularExpression(QStringLiteral(R"("GET ([^ ?]+)[^"]*" (\d+))"))
                              .match(line);
            lines << match.captured(2) + QLatin1Char(' ') + match.captured(1);
        }
        // Taken from the copy of the log just walked through, not from a new reading, so a line
        // written meanwhile is left for the next call.
        seen = log.size();
        return lines;
    };

    // With an empty key list no signature is asked for, and none was published.
    Login first = login(true, {}, nginxUrl);
    QCOMPARE(first.verdict, QStringLiteral("accepted"));
    QCOMPARE(first.manifest, manifest);
    QCOMPARE(answered(2), QStringList({"404 /manifest.json.gz", "200 /manifest.json"}));
    const QString kept = KeptManifest::path(gameDir, ContentNames::Channel::Live);
    QCOMPARE(readWholeFile(kept), manifest);

    const Login again = login(true, {}, nginxUrl);
    QCOMPARE(again.verdict, QStringLiteral("accepted"));
    QCOMPARE(again.manifest, manifest);
    QCOMPARE(answered(2), QStringList({"404 /manifest.json.gz", "304 /manifest.json"}));

    // A copy changed behind the tag's back is not used for the server's 304.
    QVERIFY(writeWholeFile(kept, manifestOf("play.example:7778")));
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral(
                                 "^Passed over the kept manifest .*manifest-kept.json: its bytes "
                                 "are not those kept with its tag$")));
    const Login tampered = login(true, {}, nginxUrl);
    QCOMPARE(tampered.manifest, manifest);
    // The first pair ends in a 304, but the copy it vouches for has changed. The manifest is then
    // asked for again, this time answered with a 200 and the whole file.
    QCOMPARE(answered(4),
             QStringList({"404 /manifest.json.gz", "304 /manifest.json", "404 /manifest.json.gz",
                          "200 /manifest.json"}));
    QCOMPARE(readWholeFile(kept), manifest);

    // A new manifest comes whole, and Verify Files never asks with the tag.
    manifest = manifestOf("new.example:7777");
    QVERIFY(writeWholeFile(QDir(contentDir).filePath(QStringLiteral("manifest.json")), manifest));
    QCOMPARE(login(true, {}, nginxUrl).manifest, manifest);
    QCOMPARE(answered(2), QStringList({"404 /manifest.json.gz", "200 /manifest.json"}));
    // The file on the server has not changed since the login before, so a 200 instead of a 304
    // shows that no tag was sent.
    QCOMPARE(login(false, {}, nginxUrl).manifest, manifest);
    QCOMPARE(answered(2), QStringList({"404 /manifest.json.gz", "200 /manifest.json"}));
}

// Gives the tests a QCoreApplication, whose event loop the network code needs, without a GUI. The
// .moc include after it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestKeptManifest)
#include "tst_keptmanifest.moc"
