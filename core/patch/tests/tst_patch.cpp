// Patches: a file the player has in another version is rebuilt from its old bytes and the
// parts it lacks, fetched with Range requests from a tree launcher-publish wrote, served by
// the dev server through the test proxy (which logs every request and injects faults), and
// by nginx with the deployment configuration.
// Whatever goes wrong on the way, the update ends with the right file or falls back to whole
// copies, and the old file stays as it was until the proven file replaces it.

#include "blockformat.h"
#include "blockindex.h"
#include "devserver.h"
#include "fullfileops.h"
#include "nginxserver.h"
#include "patcher.h"
#include "runupdate.h"
#include "testca.h"
#include "testhelpers.h"
#include "testproxy.h"
#include "updatesession.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using TestSupport::mixedBytes;
using TestSupport::noProblem;
using TestSupport::randomBytes;
using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

namespace {

const QString worldPath = QStringLiteral("data/world.pak");
const qint64 oldTime = 1700000000;

// Script-like lines that compress about four to one.
QByteArray textBytes(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes;
    bytes.reserve(size + 64);
    while (bytes.size() < size)
        bytes += "entity " + QByteArray::number(random.bounded(100000)) + " spawn "
                + QByteArray::number(random.bounded(1000)) + ' '
                + QByteArray::number(random.bounded(1000)) + '\n';
    bytes.truncate(size);
    return bytes;
}

QByteArray md5Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// The head of a block index, the part the manifest's digest covers: all but the piece
// entries, 10 bytes each, of the file of fileSize bytes in pieces of 4 KiB.
QByteArray indexHead(const QByteArray &index, qint64 fileSize)
{
    return index.chopped(int((fileSize + 4095) / 4096 * 10));
}

} // namespace

class TestPatch : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void patchesOnlyWhatChanged_data();
    void patchesOnlyWhatChanged();
    void patchesUnderLimit();
    void fallsBackToWholeCopies_data();
    void fallsBackToWholeCopies();
    void overNginx_data();
    void overNginx();
    void cutRangeFailsAndTheNextLoginPatches();
    void closedBeforeAnsweringIsAskedAgain_data();
    void closedBeforeAnsweringIsAskedAgain();
    void junkIndexIsCutOffAtItsCap();
    void smallEditFetchesOnlyItsGroup_data();
    void smallEditFetchesOnlyItsGroup();
    void stallClockStopsWhileTheDiskWorks();
    void verifyRepairsDamagedParts();
    void fifoInPlaceOfTheOldFile();
    void failedWriteStopsThePatch_data();
    void failedWriteStopsThePatch();

private:
    // Publishes world (and a small file) as the new release, served below /content/.
    bool publish(const QByteArray &world, const QStringList &options = {});
    // Makes old the player's world and publishes it with length bytes from at overwritten by
    // random ones; returns the new version, empty when it could not be published.
    QByteArray publishEditOf(const QByteArray &old, int at, int length, quint32 seed);
    // The session's requests through the proxy since the last call, with their bytes.
    QList<TestProxy::Request> takeRequests();
    bool startProxy(const QStringList &faults = {});
    // A session reading the release at base (default: the dev server through the proxy).
    void makeSession(const QString &base = QString());
    TestSupport::UpdateOutcome runUpdate(bool verify = false, const QString &base = QString());

    std::unique_ptr<TestSupport::ScratchFolder> work;
    QString gameDir;
    QString sourceDir;
    QString contentDir;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<TestProxy> proxy;
    std::unique_ptr<QNetworkAccessManager> manager;
    std::unique_ptr<UpdateSession> session;
    int requestsSeen = 0;
};

void TestPatch::init()
{
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    const QDir root(work->path());
    QVERIFY(root.mkpath(QStringLiteral("game")));
    gameDir = QFileInfo(root.filePath(QStringLiteral("game"))).canonicalFilePath();
    sourceDir = root.filePath(QStringLiteral("source"));
    contentDir = root.filePath(QStringLiteral("content"));
    QVERIFY(root.mkpath(QStringLiteral("content")));
    server = std::make_unique<DevServer>(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    QVERIFY2(server->start({QStringLiteral("--content"), contentDir}),
             qPrintable(server->errorString()));
    QVERIFY(startProxy());
    QVERIFY(QDir::setCurrent(gameDir));
    manager = std::make_unique<QNetworkAccessManager>();
}

void TestPatch::cleanup()
{
    session.reset();
    manager.reset();
    proxy.reset();
    server.reset();
    work.reset();
}

bool TestPatch::startProxy(const QStringList &faults)
{
    proxy = std::make_unique<TestProxy>(QStringLiteral(LAUNCHER_TESTPROXY_PATH));
    QStringList arguments{QStringLiteral("--http")};
    for (const QString &fault : faults)
        arguments << QStringLiteral("--fault") << fault;
    if (!proxy->start(server->port(), arguments)) {
        qWarning("proxy: %s", qPrintable(proxy->errorString()));
        return false;
    }
    requestsSeen = 0;
    return true;
}

TestSupport::UpdateOutcome TestPatch::runUpdate(bool verify, const QString &base)
{
    makeSession(base);
    return TestSupport::runUpdate(*session, verify);
}

QByteArray TestPatch::publishEditOf(const QByteArray &old, int at, int length, quint32 seed)
{
    QByteArray current = old;
    current.replace(at, length, randomBytes(length, seed));
    if (!writeWholeFile(QDir(gameDir).filePath(worldPath), old) || !publish(current))
        return QByteArray();
    return current;
}

void TestPatch::makeSession(const QString &contentBase)
{
    if (!manager)
        manager = std::make_unique<QNetworkAccessManager>();
    session = std::make_unique<UpdateSession>(manager.get());
    const QString base = contentBase.isEmpty()
            ? QStringLiteral("http://127.0.0.1:%1/content/").arg(proxy->port())
            : contentBase;
    session->setFileBase([base] { return base; });
    session->setLauncherPath(QDir(gameDir).filePath(QStringLiteral("Launcher2.exe")));
    const QString manifestUrl = base + QStringLiteral("manifest.json");
    session->setManifestSource(
            [manifestUrl] { return UpdateSession::ManifestSource{manifestUrl}; });
}

bool TestPatch::publish(const QByteArray &world, const QStringList &options)
{
    const QString file = QDir(sourceDir).filePath(worldPath);
    static qint64 version = oldTime;
    if (!writeWholeFile(file, world) || !TestSupport::setModificationTime(file, ++version)
        || !writeWholeFile(QDir(sourceDir).filePath(QStringLiteral("readme.txt")), "read me\n"))
        return false;
    QProcess publisher;
    publisher.setProcessChannelMode(QProcess::MergedChannels);
    publisher.start(QStringLiteral(LAUNCHER_PUBLISH_PATH),
                    QStringList{QStringLiteral("--chunk-size"), QStringLiteral("64K")} + options
                            + QStringList{sourceDir, contentDir});
    if (!publisher.waitForFinished(60000) || publisher.exitCode() != 0) {
        qWarning("launcher-publish: %s", publisher.readAll().constData());
        return false;
    }
    return true;
}

QList<TestProxy::Request> TestPatch::takeRequests()
{
    // The proxy logs a request once its response is done: wait for the last lines.
    QList<TestProxy::Request> all = proxy->requests();
    for (int quiet = 0; quiet < 3;) {
        QTest::qWait(50);
        const QList<TestProxy::Request> again = proxy->requests();
        quiet = again.size() == all.size() ? quiet + 1 : 0;
        all = again;
    }
    QList<TestProxy::Request> files;
    for (int i = requestsSeen; i < all.size(); ++i) {
        // The small file of every release is not the one patched.
        const QByteArray &target = all.at(i).target;
        if (!target.contains("manifest.json") && !target.contains("readme.txt")
            && !target.contains(md5Hex("read me\n")))
            files << all.at(i);
    }
    requestsSeen = all.size();
    return files;
}

void TestPatch::patchesOnlyWhatChanged_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("maxPercent"); // of the file's size fetched, index included
    QTest::addColumn<bool>("compressedParts"); // some parts must come as compressed blocks

    const QByteArray base = mixedBytes(1024 * 1024 + 77, 1, 40 * 1024);
    QByteArray changed = base;
    changed.replace(600000, 3000, randomBytes(3000, 2));
    QTest::newRow("a change in the middle") << base << changed << "paths" << 3 << false;
    QTest::newRow("stored by content") << base << changed << "objects" << 3 << false;

    QByteArray shifted = base;
    for (int i = 4; i >= 0; --i) {
        shifted.insert(100000 + i * 200000, randomBytes(100, 3 + quint32(i)));
        shifted.remove(150000 + i * 200000, 100);
    }
    QTest::newRow("insertions and deletions") << base << shifted << "paths" << 10 << false;
    QTest::newRow("shrank") << base << base.left(800000) << "paths" << 2 << false;
    QTest::newRow("grew") << base << base + randomBytes(30000, 4) << "paths" << 5 << false;
    QTest::newRow("blocks reordered")
            << base << base.mid(524288) + base.left(524288) << "paths" << 3 << false;
    // Text compresses: its changed blocks come compressed, cheaper than its plain bytes.
    const QByteArray text = textBytes(1024 * 1024, 5);
    QByteArray newText = text;
    for (int i = 0; i < 4; ++i)
        newText.replace(50000 + i * 250000, 40000, textBytes(40000, 6 + quint32(i)));
    // 160,000 bytes changed, 15% of the file: compressed, less than that is fetched.
    QTest::newRow("compressible changes") << text << newText << "paths" << 14 << true;
}

void TestPatch::patchesOnlyWhatChanged()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, current);
    QFETCH(QString, layout);
    QFETCH(int, maxPercent);
    QFETCH(bool, compressedParts);

    QVERIFY(writeWholeFile(QDir(gameDir).filePath(worldPath), old));
    QVERIFY(publish(current, {QStringLiteral("--layout"), layout}));
    makeSession();
    QSignalSpy progress(session.get(), &UpdateSession::progressChanged);
    const TestSupport::UpdateOutcome outcome = TestSupport::runUpdate(*session, false);
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QVERIFY2(readWholeFile(QDir(gameDir).filePath(worldPath)) == current,
             "the patched file is not the new version");
    QCOMPARE(session->retryCount(), 0);

    // The index and ranges of the file (206), no whole copy of it.
    qint64 fetched = 0;
    qint64 rangeBytes = 0;
    int ranges = 0;
    int compressedRanges = 0;
    for (const TestProxy::Request &request : takeRequests()) {
        if (request.status == 206 && !request.target.endsWith(".qtidx")) {
            ++ranges;
            rangeBytes += request.bytes;
            if (request.target.endsWith(".qtzip"))
                ++compressedRanges;
        } else {
            // The index's head and the entries of the groups the old file lacks.
            QVERIFY2(request.target.endsWith(".qtidx") && request.status == 206,
                     qPrintable(QStringLiteral("%1 %2")
                                        .arg(QString::fromLatin1(request.target))
                                        .arg(request.status)));
        }
        fetched += request.bytes;
    }
    QVERIFY(ranges > 0 || current.size() < old.size());
    if (compressedParts)
        QVERIFY(compressedRanges > 0);
    QVERIFY2(fetched * 100 <= qint64(current.size()) * maxPercent,
             qPrintable(QStringLiteral("%1 bytes fetched for a file of %2")
                                .arg(fetched)
                                .arg(current.size())));

    // The bar counts the bytes the patch fetched, not the file's size, and each file's proof
    // (the small file comes whole).
    QVERIFY(!progress.isEmpty());
    const qint64 small = 2 * qint64(sizeof("read me\n") - 1);
    QCOMPARE(progress.last().at(1).toLongLong(), rangeBytes + current.size() + small);
    QCOMPARE(progress.last().at(0), progress.last().at(1));
    for (const QList<QVariant> &signal : qAsConst(progress))
        QVERIFY(signal.at(0).toLongLong() <= signal.at(1).toLongLong());
}

// Under a limit the index and the ranges come in pieces of at most what the bucket holds,
// and the patch is the same.
void TestPatch::patchesUnderLimit()
{
    const QByteArray old = mixedBytes(1024 * 1024 + 77, 1, 40 * 1024);
    QByteArray current = old;
    // Incompressible blocks: each comes as its 64 KiB.
    current.replace(400000, 200000, randomBytes(200000, 2));
    QVERIFY(writeWholeFile(QDir(gameDir).filePath(worldPath), old));
    QVERIFY(publish(current));
    makeSession();
    const qint64 limit = 200000; // pieces of 50 kB: each 64 KiB block takes two
    TransferPolicy policy = TransferPolicy::defaults();
    policy.downloadLimit = limit;
    session->setTransferPolicy(policy);
    QCOMPARE(TestSupport::runUpdate(*session, false).end, QStringLiteral("launch"));
    QVERIFY2(readWholeFile(QDir(gameDir).filePath(worldPath)) == current,
             "the patched file is not the new version");
    QCOMPARE(session->retryCount(), 0);
    qint64 fetched = 0;
    int ranges = 0;
    for (const TestProxy::Request &request : takeRequests()) {
        QCOMPARE(request.status, 206);
        QVERIFY2(request.bytes <= limit / 4, qPrintable(QString::number(request.bytes)));
        if (!request.target.endsWith(".qtidx"))
            ++ranges;
        fetched += request.bytes;
    }
    QVERIFY(ranges > 2);
    QVERIFY2(fetched * 100 <= qint64(current.size()) * 30, qPrintable(QString::number(fetched)));
}

void TestPatch::fallsBackToWholeCopies_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("proxyFaults");

    QTest::newRow("another file entirely") << "unrelated" << QStringList();
    QTest::newRow("old file is a link") << "link" << QStringList();
    QTest::newRow("old file far larger than the new") << "huge old" << QStringList();
    QTest::newRow("no index on the server") << "index missing" << QStringList();
    QTest::newRow("index fails its digest") << "index swapped" << QStringList();
    QTest::newRow("head fails its digest") << "head changed" << QStringList();
    QTest::newRow("index lies about a piece") << "lying piece" << QStringList();
    QTest::newRow("a group's entries fail its digest") << "lying group" << QStringList();
    QTest::newRow("groups answered for another group's range") << "groups swapped" << QStringList();
    QTest::newRow("index cut in its groups") << "groups cut" << QStringList();
    QTest::newRow("index names impossible lengths") << "lying lengths" << QStringList();
    QTest::newRow("whole file fails its digest") << "plain copy differs" << QStringList();
    QTest::newRow("server ignores Range")
            << "" << QStringList{QStringLiteral("strip-range path=/content/data/world.pak*")};
    QTest::newRow("server answers 416")
            << "" << QStringList{QStringLiteral("answer=416 path=/content/data/world.pak")};
}

// Each ends with the right file, from whole copies, none of them counted as a retry.
void TestPatch::fallsBackToWholeCopies()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, proxyFaults);

    // Text with a long change, for the index's blocks to be fetched; else random bytes
    // with a short one, for its pieces to be.
    const bool blocks = fault == QLatin1String("lying lengths");
    const QByteArray old
            = blocks ? textBytes(700 * 1024 + 5, 10) : mixedBytes(700 * 1024 + 5, 10, 40 * 1024);
    QByteArray current = old;
    current.replace(300000, blocks ? 60000 : 5000,
                    blocks ? textBytes(60000, 11) : randomBytes(5000, 11));
    const QString local = QDir(gameDir).filePath(worldPath);
    if (fault == QLatin1String("unrelated")) {
        QVERIFY(writeWholeFile(local, randomBytes(old.size(), 12)));
    } else if (fault == QLatin1String("link")) {
        QVERIFY(writeWholeFile(QDir(gameDir).filePath(QStringLiteral("elsewhere.pak")), old));
        QVERIFY(QDir().mkpath(QDir(gameDir).filePath(QStringLiteral("data"))));
        QVERIFY(QFile::link(QDir(gameDir).filePath(QStringLiteral("elsewhere.pak")), local));
    } else {
        QVERIFY(writeWholeFile(local, old));
    }
    if (fault == QLatin1String("huge old")) {
        // Its first bytes are the old version: a scan would find nearly every piece.
        QFile file(local);
        QVERIFY(file.open(QIODevice::ReadWrite)
                && file.resize(4 * current.size() + 64 * 1024 * 1024 + 1));
    }
    QVERIFY(publish(current));

    const QString indexFile = QDir(contentDir).filePath(worldPath + QStringLiteral(".qtidx"));
    const QString manifestFile = QDir(contentDir).filePath(QStringLiteral("manifest.json"));
    BlockIndex index;
    QString error;
    QVERIFY2(noProblem(BlockIndex::parse(readWholeFile(indexFile), current.size(), &index), &error),
             qPrintable(error));
    // A tree served without signatures: the manifest names what the lie needs.
    const auto serveIndex = [&](const QByteArray &bytes) {
        QByteArray manifest = readWholeFile(manifestFile);
        const QByteArray was = md5Hex(indexHead(readWholeFile(indexFile), current.size()));
        if (!manifest.contains(was))
            return false;
        manifest.replace(was, md5Hex(indexHead(bytes, current.size())));
        return writeWholeFile(indexFile, bytes) && writeWholeFile(manifestFile, manifest);
    };
    if (fault == QLatin1String("index missing")) {
        QVERIFY(QFile::remove(indexFile));
    } else if (fault == QLatin1String("index swapped")) {
        QVERIFY(writeWholeFile(indexFile, readWholeFile(indexFile).left(100)));
    } else if (fault == QLatin1String("lying piece")) {
        const int changedPiece = 300000 / 4096 + 1;
        index.strong[changedPiece] ^= 1;
        QVERIFY(serveIndex(index.toBytes()));
    } else if (fault == QLatin1String("head changed")) {
        // One group's checksum in the head, the manifest unchanged.
        QByteArray bytes = readWholeFile(indexFile);
        const int at = BlockIndex::headerBytes + 4 * index.blockLengths.size() + 4 * 12 + 1;
        bytes[at] = char(bytes.at(at) ^ 1);
        QVERIFY(writeWholeFile(indexFile, bytes));
    } else if (fault == QLatin1String("lying group") || fault == QLatin1String("groups swapped")
               || fault == QLatin1String("groups cut")) {
        // The head stays the published one: only what follows it is another.
        QByteArray bytes = readWholeFile(indexFile);
        const int head = indexHead(bytes, current.size()).size();
        const int group = 16 * 10;
        const int changed = head + 300000 / (64 * 1024) * group;
        if (fault == QLatin1String("lying group"))
            bytes[changed + 7] = char(bytes.at(changed + 7) ^ 1);
        else if (fault == QLatin1String("groups swapped"))
            bytes.replace(changed, group, bytes.mid(changed + group, group));
        else
            bytes.truncate(changed + group / 2);
        QVERIFY(writeWholeFile(indexFile, bytes));
    } else if (fault == QLatin1String("lying lengths")) {
        index.blockLengths[0] += 10;
        QVERIFY(serveIndex(index.toBytes()));
    } else if (fault == QLatin1String("plain copy differs")) {
        // The plain copy and its index agree with each other, not with the manifest's MD5.
        QByteArray other = current;
        other.replace(300500, 10, "0123456789");
        QVERIFY(writeWholeFile(QDir(contentDir).filePath(worldPath), other));
        QFile plain(QDir(contentDir).filePath(worldPath));
        QFile packed(QDir(contentDir).filePath(worldPath + QStringLiteral(".qtzip")));
        QVERIFY(plain.open(QIODevice::ReadOnly) && packed.open(QIODevice::ReadOnly));
        BlockIndex lying;
        QVERIFY2(noProblem(BlockIndex::build(&plain, &packed, 64 * 1024, &lying), &error),
                 qPrintable(error));
        QVERIFY(serveIndex(lying.toBytes()));
    }
    if (!proxyFaults.isEmpty())
        QVERIFY(startProxy(proxyFaults));

    const TestSupport::UpdateOutcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QVERIFY2(readWholeFile(local) == current, "the file is not the new version");
    QCOMPARE(session->retryCount(), 0);
    bool wholeCopy = false;
    bool indexFetched = false;
    for (const TestProxy::Request &request : takeRequests()) {
        wholeCopy = wholeCopy
                || (request.target.endsWith("world.pak.qtzip") && request.status == 200
                    && request.bytes > 100000);
        indexFetched = indexFetched || request.target.endsWith(".qtidx");
    }
    QVERIFY2(wholeCopy, "no whole copy was fetched");
    if (fault == QLatin1String("huge old"))
        QVERIFY2(!indexFetched, "the block index was fetched for an old file not worth a scan");
    if (fault == QLatin1String("link"))
        QCOMPARE(readWholeFile(QDir(gameDir).filePath(QStringLiteral("elsewhere.pak"))), old);
}

void TestPatch::overNginx_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("HTTP/1.1") << false;
    QTest::newRow("HTTP/2 over TLS") << true;
}

// The deployment's web server answers the ranges; over HTTP/2 they share one connection.
void TestPatch::overNginx()
{
    QFETCH(bool, tls);
    if (!QFileInfo(QStringLiteral("/usr/sbin/nginx")).isExecutable())
        QSKIP("nginx is not installed (Debian: nginx-light)");
    TestCa ca;
    QVERIFY2(ca.isValid(), qPrintable(ca.errorString()));
    ca.trustInThisProcess();
    NginxServer nginx;
    QVERIFY2(nginx.start(work->path(), ca.certPath(), ca.keyPath()),
             qPrintable(nginx.errorString()));

    // Changes at a dozen places: more ranges than are asked for at once.
    const QByteArray old = mixedBytes(3 * 1024 * 1024 + 11, 40, 40 * 1024);
    QByteArray current = old;
    for (int i = 0; i < 12; ++i)
        current.replace(100000 + i * 250000, 20000, randomBytes(20000, 41 + quint32(i)));
    const QString local = QDir(gameDir).filePath(worldPath);
    QVERIFY(writeWholeFile(local, old));
    QVERIFY(publish(current));

    const QUrl base = (tls ? nginx.httpsUrl() : nginx.httpUrl()).resolved(QUrl("content/"));
    QCOMPARE(runUpdate(false, base.toString()).end, QStringLiteral("launch"));
    QVERIFY2(readWholeFile(local) == current, "the patched file is not the new version");
    QCOMPARE(session->retryCount(), 0);

    QFile log(QFileInfo(nginx.renderedConfigPath())
                      .dir()
                      .filePath(QStringLiteral("logs/access.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    // Combined format: ... "GET /path HTTP/1.1" 206 1234 "referer" "user agent"
    const QRegularExpression line(QStringLiteral("\"GET (\\S+) (HTTP/[0-9.]+)\" (\\d{3}) (\\d+) "));
    qint64 fetched = 0;
    int ranges = 0;
    const QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'));
    for (const QString &text : lines) {
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch() || !match.captured(1).contains(QLatin1String("world.pak")))
            continue;
        QCOMPARE(match.captured(2), tls ? QStringLiteral("HTTP/2.0") : QStringLiteral("HTTP/1.1"));
        if (match.captured(1).endsWith(QLatin1String(".qtidx"))) {
            QCOMPARE(match.captured(3), QStringLiteral("206"));
        } else {
            QVERIFY2(match.captured(3) == QLatin1String("206"), qPrintable(text));
            ++ranges;
        }
        fetched += match.captured(4).toLongLong();
    }
    QVERIFY2(ranges >= 12, qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY2(fetched * 10 < current.size(), qPrintable(QString::number(fetched)));
}

// A range cut short is a network failure: the update stops with the old file as it was, and
// the next login patches it.
void TestPatch::cutRangeFailsAndTheNextLoginPatches()
{
    const QByteArray old = mixedBytes(900 * 1024, 20, 40 * 1024);
    const QByteArray current = publishEditOf(old, 400000, 200000, 21);
    QVERIFY(!current.isEmpty());
    const QString local = QDir(gameDir).filePath(worldPath);
    QVERIFY(TestSupport::setModificationTime(local, oldTime - 100));
    QVERIFY(startProxy({QStringLiteral("cut-response=5000 path=/content/data/world.pak times=1")}));

    TestSupport::UpdateOutcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("failed"));
    QCOMPARE(outcome.failure, Problem::Kind::Network);
    QCOMPARE(readWholeFile(local), old);
    QCOMPARE(QFileInfo(local).lastModified().toSecsSinceEpoch(), oldTime - 100);
    // Also once the session's worker steps are done (it waits for them as it goes): none
    // writes a temporary back after the failure removed it.
    session.reset();
    QCOMPARE(TestSupport::downloadTemporaries(gameDir), QStringList());

    outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(local), current);
}

void TestPatch::closedBeforeAnsweringIsAskedAgain_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("a range") << worldPath;
    QTest::newRow("the block index") << worldPath + QStringLiteral(".qtidx");
    QTest::newRow("the manifest") << QStringLiteral("manifest.json.gz");
}

// A request of a patch the server closed before answering is asked again, as a copy's
// would be: the patch goes on and no whole copy is fetched. Twice, as the toolkit tries once
// on its own.
void TestPatch::closedBeforeAnsweringIsAskedAgain()
{
    QFETCH(QString, path);
    const QByteArray old = mixedBytes(900 * 1024, 22, 40 * 1024);
    const QByteArray current = publishEditOf(old, 400000, 200000, 23);
    QVERIFY(!current.isEmpty());
    const QString local = QDir(gameDir).filePath(worldPath);
    QVERIFY(startProxy({QStringLiteral("cut-request=0 path=/content/%1 times=2").arg(path)}));

    const TestSupport::UpdateOutcome outcome = runUpdate();
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QVERIFY2(readWholeFile(local) == current, "the patched file is not the new version");
    QCOMPARE(session->retryCount(), 0);
    int closed = 0;
    for (const TestProxy::Request &request : proxy->requests())
        closed += request.status == 0 ? 1 : 0;
    QCOMPARE(closed, 2);
    int ranges = 0;
    for (const TestProxy::Request &request : takeRequests()) {
        const QString text = QStringLiteral("%1 %2")
                                     .arg(QString::fromLatin1(request.target))
                                     .arg(request.status);
        if (request.status == 206)
            ++ranges;
        else
            QVERIFY2(request.status == 0
                             || (request.target.endsWith(".qtidx") && request.status == 200),
                     qPrintable(text));
    }
    QVERIFY(ranges > 0);
}

// A server answering junk for the index far larger than any index of the file could be is
// cut off at the index's cap, not read to its end, and the patch falls back to a whole copy:
// the server's fault, not the network's.
void TestPatch::junkIndexIsCutOffAtItsCap()
{
    const QByteArray old = mixedBytes(700 * 1024, 24, 40 * 1024);
    const QByteArray current = publishEditOf(old, 300000, 5000, 25);
    QVERIFY(!current.isEmpty());
    const QString local = QDir(gameDir).filePath(worldPath);
    // Junk the manifest vouches for, under the share of the file a cap by size would allow.
    const QString indexFile = QDir(contentDir).filePath(worldPath + QStringLiteral(".qtidx"));
    const QString manifestFile = QDir(contentDir).filePath(QStringLiteral("manifest.json"));
    // A header whose blocks of one byte make a head larger than any index of the file, then
    // junk; the manifest vouches for all of it.
    QByteArray junk = readWholeFile(indexFile).left(BlockIndex::headerBytes);
    qToBigEndian<quint32>(1, reinterpret_cast<uchar *>(junk.data()) + 16);
    qToBigEndian<quint32>(quint32(current.size()), reinterpret_cast<uchar *>(junk.data()) + 20);
    junk += randomBytes(12 * 1024, 26);
    QVERIFY(junk.size() > BlockIndex::maxEncodedSize(current.size()));
    QByteArray manifest = readWholeFile(manifestFile);
    const QByteArray published = md5Hex(indexHead(readWholeFile(indexFile), current.size()));
    QVERIFY(manifest.contains(published));
    manifest.replace(published, md5Hex(junk));
    QVERIFY(writeWholeFile(indexFile, junk) && writeWholeFile(manifestFile, manifest));

    static QStringList logged;
    logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &text) { logged << text; });
    const TestSupport::UpdateOutcome outcome = runUpdate();
    qInstallMessageHandler(previous);
    QCOMPARE(outcome.end, QStringLiteral("launch"));
    QVERIFY2(readWholeFile(local) == current, "the file is not the new version");
    QCOMPARE(session->retryCount(), 0);
    const QStringList fallback = logged.filter(QStringLiteral("Not patching"));
    QCOMPARE(fallback.size(), 1);
    QVERIFY2(fallback.first().contains(QLatin1String("larger than its file allows")),
             qPrintable(fallback.first()));
    // Only the first range of it came: the index is asked for by ranges, never whole.
    qint64 indexBytes = 0;
    for (const TestProxy::Request &request : takeRequests()) {
        if (request.target.endsWith(".qtidx"))
            indexBytes += request.bytes;
    }
    QVERIFY2(indexBytes > 0 && indexBytes <= BlockIndex::firstFetch(current.size()),
             qPrintable(QString::number(indexBytes)));
}

void TestPatch::smallEditFetchesOnlyItsGroup_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("the head and one group") << 2;
    QTest::newRow("an index of the earlier format, whole") << 1;
}

// A small edit of a larger file: the launcher fetches the index's head and the entries of
// the one group the edit touched, then the pieces it lacks. An index of the earlier format
// (a tree an earlier publisher left) is still read, whole, and the file still patched.
void TestPatch::smallEditFetchesOnlyItsGroup()
{
    QFETCH(int, format);

    const QByteArray old = mixedBytes(2 * 1024 * 1024, 50, 40 * 1024);
    // Inside the group of 64 KiB from 589,824 on, two pieces of 4 KiB.
    const QByteArray current = publishEditOf(old, 600000, 3000, 51);
    QVERIFY(!current.isEmpty());
    const QString indexFile = QDir(contentDir).filePath(worldPath + QStringLiteral(".qtidx"));
    QByteArray index = readWholeFile(indexFile);
    const QByteArray head = indexHead(index, current.size());
    QCOMPARE(head.size(), BlockIndex::headerBytes + 32 * 4 + 32 * 12);
    if (format == 1) {
        BlockIndex read;
        QString error;
        QVERIFY2(noProblem(BlockIndex::parse(index, current.size(), &read), &error),
                 qPrintable(error));
        const QString manifestFile = QDir(contentDir).filePath(QStringLiteral("manifest.json"));
        QByteArray manifest = readWholeFile(manifestFile);
        QVERIFY(manifest.contains(md5Hex(head)));
        index = read.toBytes(1);
        manifest.replace(md5Hex(head), md5Hex(index));
        QVERIFY(writeWholeFile(indexFile, index) && writeWholeFile(manifestFile, manifest));
        // The edited manifest is the one served: its compressed copy goes.
        QVERIFY(QFile::remove(manifestFile + QStringLiteral(".gz")));
    }

    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QVERIFY2(readWholeFile(QDir(gameDir).filePath(worldPath)) == current,
             "the patched file is not the new version");
    qint64 indexBytes = 0;
    int indexRequests = 0;
    qint64 rangeBytes = 0;
    for (const TestProxy::Request &request : takeRequests()) {
        QVERIFY2(request.status == 206,
                 qPrintable(QStringLiteral("%1 %2")
                                    .arg(QString::fromLatin1(request.target))
                                    .arg(request.status)));
        if (request.target.endsWith(".qtidx")) {
            indexBytes += request.bytes;
            ++indexRequests;
        } else {
            rangeBytes += request.bytes;
        }
    }
    QCOMPARE(indexRequests, 2);
    QCOMPARE(indexBytes, format == 1 ? qint64(index.size()) : qint64(head.size() + 16 * 10));
    QVERIFY2(rangeBytes <= 2 * 4096, qPrintable(QString::number(rangeBytes)));
}

// The stall clock is the network's: a disk busy for longer than the stall time while the
// reused pieces are copied (its worker taken by other work, as a slow disk would hold it)
// costs the patch nothing once every range has come.
void TestPatch::stallClockStopsWhileTheDiskWorks()
{
    const QByteArray old = mixedBytes(700 * 1024, 27, 40 * 1024);
    const QByteArray current = publishEditOf(old, 300000, 5000, 28);
    QVERIFY(!current.isEmpty());
    const QString local = QDir(gameDir).filePath(worldPath);

    const QString base = QStringLiteral("http://127.0.0.1:%1/content/").arg(proxy->port());
    Patcher::Source source;
    source.indexUrl = base + worldPath + QStringLiteral(".qtidx");
    source.indexMd5 = md5Hex(indexHead(
            readWholeFile(QDir(contentDir).filePath(worldPath + QStringLiteral(".qtidx"))),
            current.size()));
    source.packedUrl = base + worldPath + QStringLiteral(".qtzip");
    source.plainUrl = base + worldPath;
    source.fileSize = current.size();
    source.oldFile = local;
    source.staged = QDir(gameDir).filePath(QStringLiteral("world.staged"));
    QThreadPool disk;
    disk.setMaxThreadCount(1);
    Patcher patcher(manager.get(), source, QStringLiteral("test"), &disk);
    patcher.setStallTimeout(300);
    // Once the plan is known the disk is busy for a while: the copy of the reused pieces
    // waits behind it, the ranges do not.
    connect(&patcher, &Patcher::planned, this,
            [&disk] { disk.start([] { QThread::msleep(1500); }); });
    QSignalSpy finished(&patcher, &Patcher::finished);
    patcher.start();
    QVERIFY(finished.wait(20000));
    QCOMPARE(finished.first().first().value<Patcher::Outcome>(), Patcher::Patched);
    QCOMPARE(readWholeFile(source.staged), current);
}

// Verify Files finds a file damaged behind its size and time, and fetches only the damage.
void TestPatch::verifyRepairsDamagedParts()
{
    const QByteArray world = mixedBytes(1024 * 1024, 30, 40 * 1024);
    QVERIFY(publish(world));
    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    takeRequests();
    const QString local = QDir(gameDir).filePath(worldPath);
    const qint64 time = QFileInfo(local).lastModified().toSecsSinceEpoch();
    QByteArray damaged = world;
    damaged.replace(700000, 64, QByteArray(64, '\0'));
    QVERIFY(writeWholeFile(local, damaged));
    QVERIFY(TestSupport::setModificationTime(local, time));

    QCOMPARE(runUpdate().end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(local), damaged); // size and time alone see nothing
    QCOMPARE(runUpdate(true).end, QStringLiteral("launch"));
    QCOMPARE(readWholeFile(local), world);
    qint64 fetched = 0;
    for (const TestProxy::Request &request : takeRequests())
        fetched += request.bytes;
    QVERIFY2(fetched < 30000, qPrintable(QStringLiteral("%1 bytes fetched").arg(fetched)));
}

// A FIFO put where the old file was, once the scan has it open, neither blocks the copy nor
// changes what it reads: the patch goes on from the file it scanned. A FIFO there from the
// start is no old file.
void TestPatch::fifoInPlaceOfTheOldFile()
{
#ifdef Q_OS_WIN
    QSKIP("no FIFOs on Windows");
#else
    const QByteArray old = mixedBytes(700 * 1024 + 5, 50, 40 * 1024);
    QByteArray current = old;
    current.replace(300000, 5000, randomBytes(5000, 51));
    QBuffer plain;
    plain.setData(current);
    QBuffer packed;
    QVERIFY(plain.open(QIODevice::ReadOnly) && packed.open(QIODevice::ReadWrite));
    QVERIFY(packBlocks(&plain, &packed, 64 * 1024, 6));
    BlockIndex index;
    QString error;
    QVERIFY2(noProblem(BlockIndex::build(&plain, &packed, 64 * 1024, &index), &error),
             qPrintable(error));

    const QString local = QDir(gameDir).filePath(worldPath);
    const QString staged = QDir(gameDir).filePath(QStringLiteral("world.staged"));
    QVERIFY(writeWholeFile(local, old));
    std::atomic<bool> cancel{false};
    const PatchWork::Prepared prepared
            = PatchWork::prepare(index, local, staged, FileOps::system(), 2, cancel);
    QCOMPARE(prepared.outcome, PatchWork::Prepared::Ready);
    QVERIFY(QFile::rename(local, local + QStringLiteral(".moved")));
    QCOMPARE(mkfifo(QFile::encodeName(local).constData(), 0600), 0);

    // A reader stuck on the FIFO is let go after a while, so a fault fails the test instead of
    // hanging it.
    std::atomic<bool> copied{false};
    std::thread release([&] {
        for (int i = 0; i < 50 && !copied; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int fd = ::open(QFile::encodeName(local).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    });
    QElapsedTimer timer;
    timer.start();
    const PatchWork::Prepared copy = PatchWork::copyReused(
            index, prepared.oldOffsets, prepared.old.get(), staged, FileOps::system(), cancel);
    const qint64 elapsed = timer.elapsed();
    copied = true;
    release.join();
    QVERIFY2(elapsed < 2000, qPrintable(QStringLiteral("the copy took %1 ms").arg(elapsed)));
    QCOMPARE(copy.outcome, PatchWork::Prepared::Ready);
    const QByteArray written = readWholeFile(staged);
    QCOMPARE(written.size(), current.size());
    for (int piece = 0; piece < index.pieceCount(); ++piece) {
        const int at = int(piece * index.pieceSize());
        if (prepared.oldOffsets.at(piece) >= 0)
            QVERIFY2(written.mid(at, int(index.pieceLength(piece)))
                             == current.mid(at, int(index.pieceLength(piece))),
                     qPrintable(QStringLiteral("piece %1").arg(piece)));
    }

    QVERIFY(QFile::remove(staged));
    timer.restart();
    const PatchWork::Prepared none
            = PatchWork::prepare(index, local, staged, FileOps::system(), 2, cancel);
    QVERIFY(timer.elapsed() < 2000);
    QCOMPARE(none.outcome, PatchWork::Prepared::Fallback);
    QCOMPARE(none.reason, QStringLiteral("the old file is not a regular file"));
    QVERIFY(!QFileInfo::exists(staged));
#endif
}

// A patch whose staged file cannot be written says why in the player's words (the full disk,
// or the game file it was writing), never in the log's, and leaves the old file as it was.
void TestPatch::failedWriteStopsThePatch_data()
{
    QTest::addColumn<bool>("broken");
    QTest::addColumn<Problem::Kind>("kind");
    QTest::addColumn<QString>("begins");
    QTest::addColumn<QString>("ends");
    QTest::newRow("full disk") << false << Problem::Kind::DiskFull << QStringLiteral("The disk ")
                               << QStringLiteral(" is full.");
    QTest::newRow("broken disk")
            << true << Problem::Kind::LocalFile
            << QStringLiteral("Could not write %1. ").arg(worldPath)
            << QStringLiteral("Check that the game folder can be written and try again.");
}

void TestPatch::failedWriteStopsThePatch()
{
    QFETCH(bool, broken);
    QFETCH(Problem::Kind, kind);
    QFETCH(QString, begins);
    QFETCH(QString, ends);
    const QByteArray old = mixedBytes(900 * 1024, 60, 40 * 1024);
    const QByteArray current = publishEditOf(old, 400000, 20000, 61);
    QVERIFY(!current.isEmpty());
    const QString local = QDir(gameDir).filePath(worldPath);
    // The other file is current and proven by its digest: the first write is the patch's.
    QVERIFY(writeWholeFile(QDir(gameDir).filePath(QStringLiteral("readme.txt")), "read me\n"));

    TestSupport::FullDiskFileOps ops;
    ops.failWritesAfter(0, QStringLiteral("launcher-staging"), broken);
    const auto dropSession = qScopeGuard([this] { session.reset(); });
    makeSession();
    session->setFileOps(&ops);
    const TestSupport::UpdateOutcome outcome = TestSupport::runUpdate(*session, true);
    QCOMPARE(outcome.end, QStringLiteral("failed"));
    QVERIFY2(outcome.failure == kind, qPrintable(outcome.message));
    QVERIFY2(outcome.message.startsWith(begins) && outcome.message.endsWith(ends),
             qPrintable(outcome.message));
    QCOMPARE(readWholeFile(local), old);
}

QTEST_GUILESS_MAIN(TestPatch)
#include "tst_patch.moc"
