// deploy/nginx-cdn.conf: nginx caching in front of a bucket (s3rver) that launcher-publish
// filled, with launchers behind it. nginx's log says what reached the origin.

#include "keptmanifest.h"
#include "manifestgate.h"
#include "manifestsignature.h"
#include "nginxserver.h"
#include "runupdate.h"
#include "s3server.h"
#include "testca.h"
#include "testhelpers.h"
#include "updatesession.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using TestSupport::randomBytes;
using TestSupport::readWholeFile;
using TestSupport::waitUntil;
using TestSupport::writeWholeFile;

namespace {

// Names the bucket in three places that must agree: S3Server::start(), nginx's ORIGIN_PATH and the
// publisher's --target.
const QString bucket = QStringLiteral("releases");

// One request nginx answered: its path without the query, whether the origin was asked, and
// the bytes that came from it.
struct Answered
{
    QString path;
    int status = 0;
    // What follows "cache=" in the log line. The test expects "HIT" for an object served from the
    // cache and "-" for a manifest request after a publish.
    QString cache;
    // True when the log's "origin=" field holds anything but "-".
    bool fromOrigin = false;
    qint64 originBytes = 0;
};

} // namespace

// Each test function gets a bucket, an nginx and a work folder of its own from init(). Inside a
// test, publish() changes the bucket, update() plays one launcher, and takeAnswered() tells what
// nginx did since it was last asked.
class TestCdnDeploy : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cachedObjectsAndAFreshManifest();

private:
    bool publish(const QString &game);
    TestSupport::UpdateOutcome update(const QString &folder, bool verify = false);
    QList<Answered> takeAnswered();

    std::unique_ptr<TestSupport::ScratchFolder> work;
    std::unique_ptr<S3Server> s3;
    std::unique_ptr<TestCa> ca;
    std::unique_ptr<NginxServer> cdn;
    std::unique_ptr<SigningKey> key;
    QString base;
    // How many access log lines takeAnswered() has already consumed.
    int seen = 0;
    QNetworkAccessManager manager;
};

// Builds the chain from the back: the bucket first, because its endpoint is known only once it
// runs, then nginx pointed at it.
void TestCdnDeploy::init()
{
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    Problem error;
    key = SigningKey::load(readWholeFile(QStringLiteral(SIGNING_FIXTURES "/key-a.key")), {},
                           &error);
    QVERIFY2(key, qPrintable(error.text));
    s3 = std::make_unique<S3Server>();
    QVERIFY2(s3->start(bucket), qPrintable(s3->errorString()));
    ca = std::make_unique<TestCa>();
    QVERIFY2(ca->isValid(), qPrintable(ca->errorString()));
    cdn = std::make_unique<NginxServer>();
    cdn->setPlaceholder(QStringLiteral("ORIGIN_HOST"), s3->endpoint().toString());
    cdn->setPlaceholder(QStringLiteral("ORIGIN_PATH"), QLatin1Char('/') + bucket + "/live");
    cdn->setPlaceholder(QStringLiteral("CACHE_DIR"), QDir(work->path()).filePath("cache"));
    // start() takes a folder to serve, and this one stays empty, so the content has to come from
    // the origin.
    QVERIFY(QDir(work->path()).mkpath(QStringLiteral("unused")));
    QVERIFY2(cdn->start(QDir(work->path()).filePath(QStringLiteral("unused")), ca->certPath(),
                        ca->keyPath(),
                        QStringLiteral(LAUNCHER_SOURCE_DIR "/deploy/nginx-cdn.conf")),
             qPrintable(cdn->errorString()));
    // The manifest's name is appended to this directly, so it has to end in a slash.
    base = cdn->httpUrl().toString();
    seen = 0;
}

// nginx goes before the origin it asks, and the work folder last: it holds the cache and the game
// folders, and its destructor puts back the current folder that update() changed. Resetting an
// empty pointer does nothing, so this also works after an init() that stopped halfway.
void TestCdnDeploy::cleanup()
{
    cdn.reset();
    s3.reset();
    ca.reset();
    work.reset();
}

// Runs the publisher on the game folder and blocks until it ends. Both publishes of the test use
// the same "out" folder and target, so the second one is an update of the first release.
bool TestCdnDeploy::publish(const QString &game)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("AWS_ACCESS_KEY_ID"), QStringLiteral("S3RVER"));
    environment.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), QStringLiteral("S3RVER"));
    // An inherited session token belongs to other credentials than the pair set above, and would
    // be sent along with it.
    environment.remove(QStringLiteral("AWS_SESSION_TOKEN"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(LAUNCHER_PUBLISH_PATH),
                  {game, QDir(work->path()).filePath(QStringLiteral("out")),
                   QStringLiteral("--sign-key"), QStringLiteral(SIGNING_FIXTURES "/key-a.key"),
                   QStringLiteral("--game-server"), QStringLiteral("play.example:7777"),
                   QStringLiteral("--target"), QStringLiteral("s3://%1/live").arg(bucket),
                   QStringLiteral("--endpoint"), s3->endpoint().toString(),
                   QStringLiteral("--path-style")});
    // waitForFinished() is also false when the program did not start. The exit status is looked at
    // before the exit code, which means nothing after a crash.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning("launcher-publish failed: %s", process.readAllStandardError().constData());
        return false;
    }
    return true;
}

// One launcher run in a folder of its own, with manifest and files both fetched through nginx. A
// folder used before keeps its files, so a second run there is an update and not a first install.
TestSupport::UpdateOutcome TestCdnDeploy::update(const QString &folder, bool verify)
{
    QDir().mkpath(folder);
    QDir::setCurrent(folder);
    UpdateSession session(&manager);
    session.setManifestKeys({key->asPublicKey()});
    const QString files = base;
    session.setFileBase([files] { return files; });
    session.setLauncherPath(QDir(folder).filePath(QStringLiteral("Launcher2.exe")));
    const QString manifestUrl = base + QStringLiteral("manifest.json");
    session.setManifestSource([manifestUrl] { return UpdateSession::ManifestSource{manifestUrl}; });
    return TestSupport::runUpdate(session, verify);
}

// Hands out each log line once: it starts at seen and then moves seen to the end. Calling it and
// dropping the result therefore sets a fresh starting point.
QList<Answered> TestCdnDeploy::takeAnswered()
{
    // For example, "GET /manifest.json?t=1 HTTP/1.1" 200 512 cache=- origin=bucket:80
    // origin_bytes=512 gives the path /manifest.json, status 200, cache "-", fromOrigin true and
    // 512 bytes. The number after the status is skipped.
    static const QRegularExpression line(QStringLiteral(
            R"re("GET ([^ ?]+)[^"]*" (\d+) \d+ cache=(\S+) origin=(\S+) origin_bytes=(\S+))re"));
    QList<Answered> answered;
    const QStringList log = cdn->accessLog();
    for (const QString &text : log.mid(seen)) {
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch()) {
            qWarning("unexpected log line: %s", qPrintable(text));
            continue;
        }
        // An origin_bytes of "-" is no number, so toLongLong() makes it 0.
        answered.append({match.captured(1), match.captured(2).toInt(), match.captured(3),
                         match.captured(4) != QLatin1String("-"), match.captured(5).toLongLong()});
    }
    seen = log.size();
    return answered;
}

void TestCdnDeploy::cachedObjectsAndAFreshManifest()
{
    const QString game = QDir(work->path()).filePath(QStringLiteral("game"));
    const QByteArray big = randomBytes(300000, 7);
    QVERIFY(writeWholeFile(game + QStringLiteral("/z.exe"), "the game\n"));
    QVERIFY(writeWholeFile(game + QStringLiteral("/data/big.pak"), big));
    QVERIFY(publish(game));

    // The first player fills the cache; a second one is served from it.
    const QString first = QDir(work->path()).filePath(QStringLiteral("first"));
    QCOMPARE(update(first).end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(first + QStringLiteral("/data/big.pak")), big);
    QList<Answered> answered = takeAnswered();
    QVERIFY(!answered.isEmpty());
    QStringList objects;
    for (const Answered &each : qAsConst(answered)) {
        if (each.path.startsWith(QLatin1String("/objects/")))
            objects << each.path;
    }
    // The release has two different files, so at least two objects.
    QVERIFY2(objects.size() >= 2, qPrintable(objects.join(' ')));

    const QString second = QDir(work->path()).filePath(QStringLiteral("second"));
    QCOMPARE(update(second).end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(second + QStringLiteral("/data/big.pak")), big);
    QStringList fromCache;
    for (const Answered &each : takeAnswered()) {
        if (!each.path.startsWith(QLatin1String("/objects/")))
            continue;
        QVERIFY2(!each.fromOrigin && each.cache == QLatin1String("HIT"), qPrintable(each.path));
        fromCache << each.path;
    }
    // Downloads may end in another order in each run. Once sorted, equal lists show that the
    // second player asked for the same objects, each as often as the first did.
    objects.sort();
    fromCache.sort();
    QCOMPARE(fromCache, objects);

    // Logins on the unchanged release, through the gate as the session starts it: the origin
    // sees one small signature request each and nothing else.
    const int logins = 100;
    const QString manifestUrl = base + QStringLiteral("manifest.json");
    const ManifestGate::Check check{{key->asPublicKey()},
                                    first,
                                    ContentNames::Channel::Live,
                                    QDateTime::currentDateTimeUtc(),
                                    FileOps::system()};
    // The manifest that the first update left in the player's folder; each login has to come back
    // with these very bytes.
    const QByteArray kept = readWholeFile(KeptManifest::path(first, ContentNames::Channel::Live));
    QVERIFY(!kept.isEmpty());
    for (int i = 0; i < logins; ++i) {
        ManifestGate gate(&manager);
        QSignalSpy fetched(&gate, &ManifestGate::fetched);
        QSignalSpy failed(&gate, &ManifestGate::failed);
        gate.fetchKeeping(manifestUrl, check, true);
        // Stops waiting on either signal, so a failure is reported by the next line and not as a
        // timeout.
        QVERIFY(waitUntil([&] { return fetched.size() + failed.size() > 0; }, 5000));
        QCOMPARE(failed.size(), 0);
        QCOMPARE(readWholeFile(fetched.first().at(0).toString()), kept);
    }
    answered = takeAnswered();
    // One log line per login: a request for the manifest itself would make it more than 100.
    QCOMPARE(answered.size(), logins);
    for (const Answered &each : qAsConst(answered)) {
        QCOMPARE(each.path, QStringLiteral("/manifest.json.minisig"));
        QVERIFY(each.fromOrigin);
        QVERIFY2(each.originBytes < 2048, qPrintable(QString::number(each.originBytes)));
    }

    // A publish is seen by the next login at once, and only its new object is fetched.
    const QByteArray newGame = "the game, patched\n";
    QVERIFY(writeWholeFile(game + QStringLiteral("/z.exe"), newGame));
    QVERIFY(publish(game));
    // Drops what was logged so far, so that the list below holds the requests of this update
    // alone.
    takeAnswered();
    const TestSupport::UpdateOutcome outcome = update(first);
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(first + QStringLiteral("/z.exe")), newGame);
    QStringList fetchedObjects;
    for (const Answered &each : takeAnswered()) {
        if (each.path.startsWith(QLatin1String("/objects/")))
            fetchedObjects << each.path;
        else
            QVERIFY2(each.fromOrigin && each.cache == QLatin1String("-"), qPrintable(each.path));
    }
    // big.pak did not change and is already in the player's folder, so the patched z.exe is the
    // one object left to fetch.
    QCOMPARE(fetchedObjects.size(), 1);
    QVERIFY(readWholeFile(KeptManifest::path(first, ContentNames::Channel::Live)) != kept);
}

QTEST_GUILESS_MAIN(TestCdnDeploy)
#include "tst_cdndeploy.moc"
