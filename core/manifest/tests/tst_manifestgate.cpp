// The manifest and its signature fetched with their caps, against a server that lies about
// or never ends its replies.

#include "endlessserver.h"
#include "manifestgate.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QtTest>

class TestManifestGate : public QObject
{
    Q_OBJECT

private slots:
    void replies_data();
    void replies();
};

void TestManifestGate::replies_data()
{
    QTest::addColumn<int>("manifest"); // EndlessServer::Mode, or -1 for none (404)
    QTest::addColumn<int>("signature");
    QTest::addColumn<QString>("outcome"); // "fetched", or the failure's text
    QTest::addColumn<QByteArray>("signatureBytes");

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
    QSignalSpy fetched(&gate, &ManifestGate::fetched);
    QSignalSpy failed(&gate, &ManifestGate::failed);
    if (signature < 0)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^Could not fetch the manifest's "
                                                               "signature: ")));
    gate.fetch(server.baseUrl().toString() + QStringLiteral("/manifest.json"), true);
    QTRY_VERIFY_WITH_TIMEOUT(fetched.size() + failed.size() > 0, 60000);
    QTest::qWait(50);
    QCOMPARE(fetched.size() + failed.size(), 1);

    if (outcome == QLatin1String("fetched")) {
        QCOMPARE(fetched.size(), 1);
        QCOMPARE(fetched.first().at(0).toByteArray(), QByteArray("{}"));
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

QTEST_GUILESS_MAIN(TestManifestGate)
#include "tst_manifestgate.moc"
