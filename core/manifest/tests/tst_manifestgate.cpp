// The manifest and its signature fetched with their caps, against a server that lies about
// or never ends its replies.

#include "endlessserver.h"
#include "gzipcopy.h"
#include "manifestgate.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QtTest>

// Runs ManifestGate against a local EndlessServer and checks which of its two signals, fetched or
// failed, comes out of each request, and with what content. The tables describe the server's side
// and the expected outcome; each test serves those files, starts a fetch, waits for the signal and
// then compares bodies, signature bytes or the Problem. Recorders have to be connected before the
// fetch begins, because the manifest arrives as a file name whose content is read while the signal
// is being delivered. The last two tests cover what follows a refused signature: choosing a
// release from the signature's own comment and fetching it in place of the manifest.
class TestManifestGate : public QObject
{
    Q_OBJECT

private slots:
    void replies_data();
    void replies();
    void gzipCopy_data();
    void gzipCopy();
    void releaseToTry_data();
    void releaseToTry();
    void namedRelease_data();
    void namedRelease();
};

namespace {

// A signature file as the signing tool lays it out; its bytes sign nothing.
QByteArray signatureNaming(const QByteArray &trustedComment)
{
    // Four lines in minisign's layout. The second decodes to 74 bytes: the two-letter algorithm, 8
    // bytes of key id and 64 of signature. The fourth decodes to the 64 bytes of the global
    // signature. Only the trusted comment differs between callers, since the seq in it is what
    // picks the release.
    return "untrusted comment: signature from the signing tool\n"
            + QByteArray("ED" + QByteArray(8, 'k') + QByteArray(64, 's')).toBase64()
            + "\ntrusted comment: " + trustedComment + '\n' + QByteArray(64, 'g').toBase64() + '\n';
}

// The manifest of each fetched(), read from its file while it is there.
struct Bodies : QList<QByteArray>
{
    explicit Bodies(ManifestGate *gate)
    {
        // The lambda keeps a pointer to this list, so a Bodies must stay where it was built for as
        // long as the gate can emit. The file is read inside the signal, not later by its name.
        QObject::connect(gate, &ManifestGate::fetched, gate, [this](const QString &file) {
            QFile body(file);
            // A file that cannot be opened still adds an entry, so the list stays in step with the
            // fetched() signals and the comparison fails with a readable text.
            append(body.open(QIODevice::ReadOnly) ? body.readAll() : QByteArray("(unreadable)"));
        });
    }
};

} // namespace

void TestManifestGate::replies_data()
{
    QTest::addColumn<int>("manifest"); // EndlessServer::Mode, or -1 for none (404)
    QTest::addColumn<int>("signature");
    QTest::addColumn<QString>("outcome"); // "fetched", or the failure's text
    QTest::addColumn<QByteArray>("signatureBytes");

    // The modes are held as int so that -1, which is no Mode, fits in the same column; replies()
    // casts back only for values from 0 up.
    const int fixed = EndlessServer::Fixed;
    const int endless = EndlessServer::Endless;
    const int huge = EndlessServer::HugeLength;
    QTest::newRow("both fetched") << fixed << fixed << "fetched" << QByteArray("sig");
    QTest::newRow("signature missing: empty, the verifier decides")
            << fixed << -1 << "fetched" << QByteArray();
    QTest::newRow("manifest without end")
            << endless << fixed << "the manifest is larger than 16 MiB" << QByteArray();
    QTest::newRow("manifest announcing 600 MB")
            << huge << fixed << "the manifest is larger than 16 MiB" << QByteArray();
    QTest::newRow("signature without end")
            << fixed << endless << "its signature is larger than 64 KiB" << QByteArray();
    QTest::newRow("signature announcing 600 MB")
            << fixed << huge << "its signature is larger than 64 KiB" << QByteArray();
    // "network" is a marker, not a message: replies() then compares the kind of the Problem alone
    // and leaves its text open.
    QTest::newRow("manifest missing") << -1 << fixed << "network" << QByteArray();
}

void TestManifestGate::replies()
{
    QFETCH(int, manifest);
    QFETCH(int, signature);
    QFETCH(QString, outcome);
    QFETCH(QByteArray, signatureBytes);

    EndlessServer server;
    QVERIFY(server.start());
    if (manifest >= 0)
        server.serve(QStringLiteral("/manifest.json"), EndlessServer::Mode(manifest), "{}");
    if (signature >= 0)
        server.serve(QStringLiteral("/manifest.json.minisig"), EndlessServer::Mode(signature),
                     "sig");

    QNetworkAccessManager manager;
    ManifestGate gate(&manager);
    // The caps of launchers of earlier releases: a reply without end ends sooner.
    TransferPolicy policy = TransferPolicy::defaults();
    // 16 * 1024 * 1024 is 16777216 bytes, the "16 MiB" that the expected texts name; change one
    // and the other must follow. The limit of the signature is not set here, so the 64 KiB rows
    // follow whatever the gate already applies.
    policy.maxManifestBytes = 16 * 1024 * 1024;
    gate.setPolicy(policy);
    const Bodies bodies(&gate);
    QSignalSpy fetched(&gate, &ManifestGate::fetched);
    QSignalSpy failed(&gate, &ManifestGate::failed);
    // ignoreMessage also demands the message: the row with no signature fails if the warning is
    // not logged. The fetch itself must still succeed, with empty signature bytes.
    if (signature < 0)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Could not fetch the manifest's "
                                                               "signature: ")));
    gate.fetch(server.baseUrl().toString() + QStringLiteral("/manifest.json"), true);
    QTRY_VERIFY_WITH_TIMEOUT(fetched.size() + failed.size() > 0, 60000);
    // The wait above ends at the first signal. These 50 ms give a wrong second one, such as a
    // failure of the signature after one of the manifest, time to arrive before the count is
    // checked.
    QTest::qWait(50);
    QCOMPARE(fetched.size() + failed.size(), 1);

    if (outcome == QLatin1String("fetched")) {
        QCOMPARE(fetched.size(), 1);
        QCOMPARE(bodies.first(), QByteArray("{}"));
        QCOMPARE(fetched.first().at(1).toByteArray(), signatureBytes);
    } else if (outcome == QLatin1String("network")) {
        QCOMPARE(failed.first().at(0).value<Problem>().kind, Problem::Kind::Network);
    } else {
        const Problem problem = failed.first().at(0).value<Problem>();
        QCOMPARE(problem.kind, Problem::Kind::UnreadableManifest);
        QCOMPARE(problem.text, outcome);
        // A reply without end can only have finished by being cut off.
    }
}

void TestManifestGate::gzipCopy_data()
{
    QTest::addColumn<QByteArray>("gzipCopy"); // empty: none (404)
    QTest::addColumn<QString>("outcome"); // "gzip", "plain", or the failure's text

    // The copy and the plain file name different servers, gzip:1 and plain:1, so the body alone
    // tells which of the two the gate used.
    const QByteArray manifest = R"({"game-server":"gzip:1"})";
    QTest::newRow("copy read") << GzipCopy::compress(manifest) << "gzip";
    QTest::newRow("no copy: the plain name") << QByteArray() << "plain";
    // A gzip stream ends in 8 bytes, a CRC and the length. Without the last 4 the compressed data
    // is still whole but the stream never reaches its end, so the gate has to notice the missing
    // end and drop what it has already inflated.
    QTest::newRow("copy cut short: the plain name")
            << GzipCopy::compress(manifest).chopped(4) << "plain";
    // Past the cap of launchers of earlier releases, within this one's.
    QTest::newRow("copy inflating to 20 MiB") << GzipCopy::compress(
            QByteArray(R"({"game-server":"gzip:1"})") + QByteArray(20 * 1024 * 1024, ' '))
                                              << "gzip";
    // 64 MiB of spaces in a few dozen KiB, under a cap of 16 MiB: refused at the cap, never
    // held whole.
    QTest::newRow("copy inflating past the cap")
            << GzipCopy::compress(QByteArray(64 * 1024 * 1024, ' '))
            << "the manifest is larger than 16 MiB";
    // A store that sets Content-Encoding has the toolkit inflate it: plain bytes come.
    QTest::newRow("copy already inflated") << QByteArray(R"({"game-server":"gzip:1"} )") << "gzip";
}

void TestManifestGate::gzipCopy()
{
    QFETCH(QByteArray, gzipCopy);
    QFETCH(QString, outcome);

    EndlessServer server;
    QVERIFY(server.start());
    server.serve(QStringLiteral("/manifest.json"), EndlessServer::Fixed,
                 R"({"game-server":"plain:1"})");
    if (!gzipCopy.isEmpty())
        server.serve(QStringLiteral("/manifest.json.gz"), EndlessServer::Fixed, gzipCopy);

    QNetworkAccessManager manager;
    ManifestGate gate(&manager);
    // Only the row that expects the 16 MiB refusal lowers the cap. The 20 MiB row needs the
    // default one, as 20 MiB would be refused under 16.
    if (outcome.contains(QLatin1String("16 MiB"))) {
        TransferPolicy policy = TransferPolicy::defaults();
        policy.maxManifestBytes = 16 * 1024 * 1024;
        gate.setPolicy(policy);
    }
    const Bodies bodies(&gate);
    QSignalSpy fetched(&gate, &ManifestGate::fetched);
    QSignalSpy failed(&gate, &ManifestGate::failed);
    // True for the shortened copy alone: a copy was served, yet the plain file is expected. A copy
    // that is simply absent is not required to log anything.
    if (outcome == QLatin1String("plain") && !gzipCopy.isEmpty())
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^The manifest's gzip copy .*/"
                                                               "manifest.json.gz is unreadable")));
    gate.fetch(server.baseUrl().toString() + QStringLiteral("/manifest.json"), false);
    QTRY_VERIFY_WITH_TIMEOUT(fetched.size() + failed.size() > 0, 20000);
    QTest::qWait(50);
    QCOMPARE(fetched.size() + failed.size(), 1);

    if (outcome == QLatin1String("gzip") || outcome == QLatin1String("plain")) {
        QCOMPARE(fetched.size(), 1);
        const QByteArray body = bodies.first();
        // A prefix is compared, not the whole body, because two of the gzip rows carry spaces
        // after the JSON, one of them 20 MiB of them.
        QVERIFY2(body.startsWith(outcome == QLatin1String("gzip") ? R"({"game-server":"gzip:1"})"
                                                                  : R"({"game-server":"plain:1"})"),
                 body.constData());
    } else {
        QCOMPARE(failed.size(), 1);
        const Problem problem = failed.first().at(0).value<Problem>();
        QCOMPARE(problem.kind, Problem::Kind::UnreadableManifest);
        QCOMPARE(problem.text, outcome);
    }
}

void TestManifestGate::releaseToTry_data()
{
    QTest::addColumn<int>("failure");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<bool>("releaseTried");
    QTest::addColumn<qint64>("release"); // -1: none, the refusal stands

    using V = ManifestVerification;
    const QByteArray seven = signatureNaming("seq:7 expires:2030-01-01T00:00:00Z");
    QTest::newRow("manifest of another release")
            << int(V::BadSignature) << seven << false << qint64(7);
    QTest::newRow("the named release failed too")
            << int(V::BadSignature) << seven << true << qint64(-1);
    QTest::newRow("signature naming no seq")
            << int(V::BadSignature) << signatureNaming("expires:2030-01-01T00:00:00Z") << false
            << qint64(-1);
    QTest::newRow("no signature file")
            << int(V::BadSignature) << QByteArray("not signed") << false << qint64(-1);
    // These rows reuse the signature and the untried state of the first row, which does yield
    // release 7, so the kind of failure is the only thing that can turn the answer into none.
    for (const V::Failure failure :
         {V::Missing, V::Malformed, V::UnknownKey, V::Rollback, V::Expired, V::WrongChannel}) {
        QTest::addRow("%s stands", QMetaEnum::fromType<V::Failure>().valueToKey(failure))
                << int(failure) << seven << false << qint64(-1);
    }
}

void TestManifestGate::releaseToTry()
{
    QFETCH(int, failure);
    QFETCH(QByteArray, signature);
    QFETCH(bool, releaseTried);
    QFETCH(qint64, release);

    const std::optional<quint64> tried = ManifestGate::releaseToTry(
            ManifestVerification::Failure(failure), signature, releaseTried);
    QCOMPARE(tried ? qint64(*tried) : qint64(-1), release);
}

void TestManifestGate::namedRelease_data()
{
    QTest::addColumn<bool>("released"); // the publisher kept release 7
    QTest::newRow("release kept") << true;
    QTest::newRow("no releases kept") << false;
}

// The release comes alone and is handed over with the pair's signature; one that cannot be
// fetched leaves the pair refused, and a second refusal of this fetch tries nothing more.
void TestManifestGate::namedRelease()
{
    QFETCH(bool, released);

    const QByteArray signature = signatureNaming("seq:7");
    EndlessServer server;
    QVERIFY(server.start());
    // The manifest says seq 8 while its signature names 7, as when the two files come from
    // different releases. The gate has to take the 7 from the signature to arrive at
    // releases/7.json.
    server.serve(QStringLiteral("/content/manifest.json"), EndlessServer::Fixed, "{\"seq\": 8}");
    server.serve(QStringLiteral("/content/manifest.json.minisig"), EndlessServer::Fixed, signature);
    if (released)
        server.serve(QStringLiteral("/content/releases/7.json"), EndlessServer::Fixed,
                     "{\"seq\": 7}");

    QNetworkAccessManager manager;
    ManifestGate gate(&manager);
    const Bodies bodies(&gate);
    QSignalSpy fetched(&gate, &ManifestGate::fetched);
    QSignalSpy failed(&gate, &ManifestGate::failed);
    const Problem refusal(Problem::Kind::Unverified, QStringLiteral("refused pair"));
    int asked = 0;
    // Starts as true so that the check for false further down also fails if the lambda never ran.
    bool otherRefusalTried = true;
    // As the session asks: from the signal, with the bytes it carries.
    connect(&gate, &ManifestGate::fetched, this, [&](const QString &, const QByteArray &sig) {
        // fetched() fires again for the named release and for the second fetch; only the first
        // pair is refused here.
        if (asked++ > 0)
            return;
        // The expired refusal is asked first and must start nothing. That the next call still
        // returns true shows that a declined request does not use up the one try.
        otherRefusalTried = gate.fetchNamedRelease(ManifestVerification::Expired, sig, refusal);
        QVERIFY(gate.fetchNamedRelease(ManifestVerification::BadSignature, sig, refusal));
    });
    gate.fetch(server.baseUrl().toString() + QStringLiteral("/content/manifest.json"), true);
    // Two signals in both rows: fetched for the pair, then fetched for release 7 or failed when
    // the server has no such file. The failure has to be the refusal passed in, not a network
    // error.
    QTRY_COMPARE_WITH_TIMEOUT(fetched.size() + failed.size(), 2, 10000);
    QCOMPARE(fetched.first().at(1).toByteArray(), signature);
    QVERIFY(!otherRefusalTried);
    if (released) {
        QCOMPARE(fetched.size(), 2);
        QCOMPARE(bodies.last(), QByteArray("{\"seq\": 7}"));
        QCOMPARE(fetched.last().at(1).toByteArray(), signature);
        QVERIFY(!gate.fetchNamedRelease(ManifestVerification::BadSignature, signature, refusal));
    } else {
        QCOMPARE(failed.size(), 1);
        const Problem problem = failed.first().at(0).value<Problem>();
        QCOMPARE(problem.kind, Problem::Kind::Unverified);
        QCOMPARE(problem.text, refusal.text);
    }

    // A new fetch starts with a pair of its own.
    gate.fetch(server.baseUrl().toString() + QStringLiteral("/content/manifest.json"), true);
    // With the release kept there were two fetched() before this, so the third is awaited; without
    // it there was one, so the second.
    QTRY_COMPARE_WITH_TIMEOUT(fetched.size(), released ? 3 : 2, 10000);
    QCOMPARE(bodies.last(), QByteArray("{\"seq\": 8}"));
    // Returns true again because the new fetch cleared the used-up try. The request it starts is
    // not awaited, hence the abort before the server and the manager go out of scope.
    QVERIFY(gate.fetchNamedRelease(ManifestVerification::BadSignature, signature, refusal));
    gate.abort();
}

QTEST_GUILESS_MAIN(TestManifestGate)
#include "tst_manifestgate.moc"
