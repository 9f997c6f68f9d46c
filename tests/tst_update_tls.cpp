// The update chain over TLS, as deployed: the login goes to the dev server speaking HTTPS,
// the manifest and the files come from nginx running deploy/nginx.conf over a tree written
// by launcher-publish, both with certificates from a CA made for the test. The launcher is
// built for https:// test host names, which the tunnelling proxy maps onto the two ports.

#include "contentnames.h"
#include "devserver.h"
#include "mainwindowprobe.h"
#include "nginxserver.h"
#include "testca.h"
#include "testhelpers.h"
#include "transferpolicy.h"
#include "tunnelproxy.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using TestSupport::randomBytes;
using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

namespace {

const QString nginxProgram = QStringLiteral("/usr/sbin/nginx");
const QString launchStatus = QStringLiteral("Entering the Quillverse...");

// One game file of the published folder: where it lives and what the launcher must end with.
struct GameFile
{
    QString path;
    QByteArray bytes;
    qint64 version;
};

} // namespace

class TestUpdateTls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void updateThroughNginx_data();
    void updateThroughNginx();
    void moreFilesThanOneConnectionServes();
    void largeFilesComeOverHttp1();
    void largeFilesWaitForAConnection();
    void untrustedCertificate_data();
    void untrustedCertificate();

private:
    // Publishes files with launcher-publish into the tree nginx serves under /content/.
    bool publish(const QList<GameFile> &files, const QStringList &options = {});
    // Dev server for the login and nginx for the content, each with its CA's certificate,
    // reached through the proxy at port 443 of the two host names.
    bool startServices(const TestCa &loginCa, const TestCa &contentCa,
                       const QString &nginxTemplate = NginxServer::defaultConfigTemplate());
    // "METHOD path status" of each request nginx logged since the last call.
    QStringList takeNginxRequests();
    QStringList takeLoginRequests();

    std::unique_ptr<TestCa> trustedCa;
    std::unique_ptr<TestSupport::ScratchFolder> work;
    QString gameDir;
    QString wwwDir;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<NginxServer> nginx;
    std::unique_ptr<TunnelProxy> proxy;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowProbe> probe;
    qint64 nginxLogOffset = 0;
    qint64 loginLogOffset = 0;
    QStringList nginxUserAgents;
    QStringList nginxProtocols;
};

void TestUpdateTls::initTestCase()
{
    if (!QFileInfo(nginxProgram).isExecutable())
        QSKIP("nginx is not installed (Debian: nginx-light)");
    trustedCa = std::make_unique<TestCa>();
    QVERIFY2(trustedCa->isValid(), qPrintable(trustedCa->errorString()));
    trustedCa->trustInThisProcess();
}

void TestUpdateTls::init()
{
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    QDir root(work->path());
    QVERIFY(root.mkpath(QStringLiteral("game")));
    QVERIFY(root.mkpath(QStringLiteral("www")));
    gameDir = root.filePath(QStringLiteral("game"));
    wwwDir = root.filePath(QStringLiteral("www"));
    nginxLogOffset = 0;
    loginLogOffset = 0;
    nginxUserAgents.clear();
    nginxProtocols.clear();
}

void TestUpdateTls::cleanup()
{
    probe.reset();
    window.reset();
    proxy.reset();
    nginx.reset();
    server.reset();
    work.reset(); // back to the previous folder and PATH
}

bool TestUpdateTls::publish(const QList<GameFile> &files, const QStringList &options)
{
    const QString source = QDir(work->path()).filePath(QStringLiteral("source"));
    for (const GameFile &file : files) {
        const QString path = QDir(source).filePath(file.path);
        QFile written(path);
        if (!writeWholeFile(path, file.bytes) || !written.open(QIODevice::ReadWrite)
            || !written.setFileTime(QDateTime::fromSecsSinceEpoch(file.version),
                                    QFileDevice::FileModificationTime)) {
            qWarning("cannot write %s", qPrintable(path));
            return false;
        }
    }
    QProcess publisher;
    publisher.setProcessChannelMode(QProcess::MergedChannels);
    publisher.start(QStringLiteral(LAUNCHER_PUBLISH_PATH),
                    options
                            + QStringList{QStringLiteral("--game-server"),
                                          QStringLiteral("play.example:7777"), source,
                                          QDir(wwwDir).filePath(QStringLiteral("content"))});
    if (!publisher.waitForFinished(120000) || publisher.exitStatus() != QProcess::NormalExit
        || publisher.exitCode() != 0) {
        qWarning("launcher-publish failed: %s", publisher.readAll().constData());
        return false;
    }
    return true;
}

bool TestUpdateTls::startServices(const TestCa &loginCa, const TestCa &contentCa,
                                  const QString &nginxTemplate)
{
    server = std::make_unique<DevServer>(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    if (!server->start({QStringLiteral("--tls-cert"), loginCa.certPath(),
                        QStringLiteral("--tls-key"), loginCa.keyPath(),
                        QStringLiteral("--request-log"),
                        QDir(work->path()).filePath(QStringLiteral("login-requests.log"))})) {
        qWarning("dev server: %s", qPrintable(server->errorString()));
        return false;
    }
    if (server->baseUrl().scheme() != QLatin1String("https")) {
        qWarning("the dev server does not speak TLS: %s", qPrintable(server->baseUrl().toString()));
        return false;
    }
    nginx = std::make_unique<NginxServer>();
    if (!nginx->start(wwwDir, contentCa.certPath(), contentCa.keyPath(), nginxTemplate)) {
        qWarning("nginx: %s", qPrintable(nginx->errorString()));
        return false;
    }
    proxy = std::make_unique<TunnelProxy>();
    proxy->map(QStringLiteral("accounts.launcher.test"), 443, server->port());
    proxy->map(QStringLiteral("content.launcher.test"), 443, nginx->httpsPort());
    proxy->install();

    window = std::make_unique<MainWindow>(nullptr, nullptr, gameDir);
    probe = std::make_unique<MainWindowProbe>(*window);
    QDir::setCurrent(gameDir);
    return true;
}

QStringList TestUpdateTls::takeNginxRequests()
{
    // The rendered configuration sits next to its "logs" folder.
    QFile log(QFileInfo(nginx->renderedConfigPath())
                      .dir()
                      .filePath(QStringLiteral("logs/access.log")));
    QStringList requests;
    if (!log.open(QIODevice::ReadOnly))
        return requests;
    log.seek(nginxLogOffset);
    const QByteArray data = log.readAll();
    nginxLogOffset += data.size();
    // Combined format: ... "GET /path HTTP/1.1" 200 1234 "referer" "user agent"
    const QRegularExpression line(QStringLiteral(
            "\"(\\S+) (\\S+) (HTTP/[0-9.]+)\" (\\d{3}) \\S+ \"[^\"]*\" \"([^\"]*)\""));
    for (const QByteArray &text : data.split('\n')) {
        if (text.isEmpty())
            continue;
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(text));
        if (!match.hasMatch()) {
            requests << QStringLiteral("unparsed: ") + QString::fromUtf8(text);
            continue;
        }
        requests << match.captured(1) + QLatin1Char(' ') + match.captured(2) + QLatin1Char(' ')
                        + match.captured(4);
        nginxProtocols << match.captured(3);
        nginxUserAgents << match.captured(5);
    }
    return requests;
}

QStringList TestUpdateTls::takeLoginRequests()
{
    return TestSupport::takeLoggedRequests(
            QDir(work->path()).filePath(QStringLiteral("login-requests.log")), &loginLogOffset);
}

void TestUpdateTls::updateThroughNginx_data()
{
    QTest::addColumn<QString>("layout");
    QTest::newRow("files at their paths") << "paths";
    QTest::newRow("files stored by content") << "objects";
}

void TestUpdateTls::updateThroughNginx()
{
    QFETCH(QString, layout);
    const QList<GameFile> files = {
            {QStringLiteral("quillmoor.pak"), randomBytes(700 * 1024 + 3, 1), 1700000001},
            {QStringLiteral("maps/level one.bin"), randomBytes(90000, 2), 1700000002},
            {QStringLiteral("maps/empty.txt"), QByteArray(), 1700000003},
            {QStringLiteral("bin/render.dll"), randomBytes(40000, 3), 1700000004},
    };
    QVERIFY(publish(files,
                    {QStringLiteral("--platform"), QStringLiteral("bin/*.dll=windows64"),
                     QStringLiteral("--chunk-size"), QStringLiteral("64K"),
                     QStringLiteral("--layout"), layout}));
    QVERIFY(startServices(*trustedCa, *trustedCa));

    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), launchStatus, 60000);

    QCOMPARE(takeLoginRequests(), QStringList({"POST /login"}));
    QStringList requests = takeNginxRequests();
    QVERIFY2(!requests.isEmpty()
                     && QRegularExpression(
                                QStringLiteral("^GET /content/manifest\\.json\\.gz\\?t=\\d+ 200$"))
                                .match(requests.first())
                                .hasMatch(),
             qPrintable(requests.join(QLatin1Char('\n'))));
    // Fetched at once, so the log holds them in the order they ended.
    QStringList fetched = requests.mid(1);
    fetched.sort();
    QStringList expected{"GET /content/maps/empty.txt.qtzip 200",
                         "GET /content/maps/level%20one.bin.qtzip 200",
                         "GET /content/quillmoor.pak.qtzip 200",
                         "GET /content/windows64/bin/render.dll.qtzip 200"};
    if (layout == QLatin1String("objects")) {
        expected.clear();
        for (const GameFile &file : files)
            expected << QStringLiteral("GET /content/%1.qtzip 200")
                                .arg(ContentNames::objectPath(QString::fromLatin1(
                                        QCryptographicHash::hash(file.bytes,
                                                                 QCryptographicHash::Md5)
                                                .toHex())));
        expected.sort();
    }
    QCOMPARE(fetched, expected);
    // nginx offers HTTP/2 on its TLS listener, and the launcher takes it for the files.
    QCOMPARE(nginxProtocols.mid(1), QStringList({"HTTP/2.0", "HTTP/2.0", "HTTP/2.0", "HTTP/2.0"}));
    QCOMPARE(nginxUserAgents.size(), requests.size());
    for (const QString &agent : qAsConst(nginxUserAgents))
        QCOMPARE(agent, QString::fromLatin1(TransferPolicy::userAgent));
    for (const QString &target : proxy->connectTargets())
        QVERIFY2(target.endsWith(QLatin1String(":443")), qPrintable(target));

    for (const GameFile &file : files) {
        QVERIFY2(readWholeFile(file.path) == file.bytes, qPrintable(file.path));
        QCOMPARE(QFileInfo(file.path).lastModified().toSecsSinceEpoch(), file.version);
    }
    QCOMPARE(probe->gameServer(), QStringLiteral("play.example:7777"));
    QDirIterator leftovers(gameDir, {QStringLiteral("*.qtzip")}, QDir::Files,
                           QDirIterator::Subdirectories);
    QVERIFY2(!leftovers.hasNext(), "a compressed copy stayed on disk");

    // The stamped times hold: the next login fetches nothing but the manifest.
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 10000); // the game is missing here
    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), launchStatus, 30000);
    requests = takeNginxRequests();
    // The publisher's gzip copy, the launcher's first choice.
    QCOMPARE(requests.size(), 1);
    QVERIFY2(requests.first().startsWith(QLatin1String("GET /content/manifest.json.gz?t=")),
             qPrintable(requests.first()));
}

// nginx ends an HTTP/2 connection after 1,000 requests (GOAWAY): the streams it refuses are
// asked again over a new connection, not failed.
void TestUpdateTls::moreFilesThanOneConnectionServes()
{
    QList<GameFile> files;
    for (int i = 0; i < 1100; ++i)
        files << GameFile{QStringLiteral("many/f%1.txt").arg(i), QByteArray::number(i), 1700000000};
    QVERIFY(publish(files));
    QVERIFY(startServices(*trustedCa, *trustedCa));

    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), launchStatus, 120000);
    for (const GameFile &file : qAsConst(files))
        QCOMPARE(readWholeFile(file.path), file.bytes);
    const QStringList requests = takeNginxRequests();
    // A stream the toolkit lost as the connection closed may be fetched once more.
    const int fetched = requests.filter(QStringLiteral(".qtzip 200")).size();
    QVERIFY2(fetched >= files.size() && fetched <= files.size() + 64,
             qPrintable(QString::number(fetched)));
    // Every file request, a re-sent one too, went over HTTP/2.
    const QStringList fileProtocols = nginxProtocols.mid(1);
    QVERIFY(fileProtocols.size() >= files.size());
    QCOMPARE(fileProtocols.filter(QStringLiteral("HTTP/2.0")).size(), fileProtocols.size());
}

// Over HTTP/2 the toolkit takes a reply off the connection as fast as the server sends it,
// however slowly the launcher writes: a large file would wait in memory. Large copies go over
// HTTP/1.1, where the reading side sets the pace, and never more of them at once than
// HTTP/1.1 allows (a request the toolkit holds back for a free connection would stall).
void TestUpdateTls::largeFilesComeOverHttp1()
{
    QList<GameFile> files = {{QStringLiteral("small.txt"), randomBytes(5000, 6), 1700000001}};
    // Random bytes do not pack: each compressed copy is a little over its 9 MiB.
    for (int i = 0; i < 8; ++i)
        files << GameFile{QStringLiteral("big%1.pak").arg(i),
                          randomBytes(9 * 1024 * 1024 + i, 10 + i), 1700000002};
    QVERIFY(publish(files));
    QVERIFY(startServices(*trustedCa, *trustedCa));

    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), launchStatus, 60000);
    for (const GameFile &file : qAsConst(files))
        QVERIFY2(readWholeFile(file.path) == file.bytes, qPrintable(file.path));
    const QStringList requests = takeNginxRequests();
    QStringList seen;
    for (int i = 1; i < requests.size(); ++i)
        seen << requests.at(i) + QLatin1Char(' ') + nginxProtocols.at(i);
    seen.sort();
    QStringList expected;
    for (int i = 0; i < 8; ++i)
        expected << QStringLiteral("GET /content/big%1.pak.qtzip 200 HTTP/1.1").arg(i);
    expected << QStringLiteral("GET /content/small.txt.qtzip 200 HTTP/2.0");
    QCOMPARE(seen, expected);
}

void TestUpdateTls::largeFilesWaitForAConnection()
{
    // Eight large files at 3 MiB/s each: six at a time take about three seconds, so the
    // last two would wait that long in the toolkit's queue, silent past the stall time. The
    // small file first shows the launcher that the server speaks HTTP/2, which lifts its
    // limit of files at once above HTTP/1.1's.
    QList<GameFile> files = {{QStringLiteral("a-small.txt"), randomBytes(5000, 6), 1700000001}};
    for (int i = 0; i < 8; ++i)
        files << GameFile{QStringLiteral("big%1.pak").arg(i),
                          randomBytes(9 * 1024 * 1024 + i, 20 + i), 1700000002};
    QVERIFY(publish(files));
    QByteArray config = readWholeFile(NginxServer::defaultConfigTemplate());
    QVERIFY(config.contains("http {"));
    config.replace("http {", "http {\n    limit_rate 3m;");
    const QString slowTemplate = QDir(work->path()).filePath(QStringLiteral("slow-nginx.conf"));
    QVERIFY(writeWholeFile(slowTemplate, config));
    QVERIFY(startServices(*trustedCa, *trustedCa, slowTemplate));
    probe->session().setStallTimeout(2000);

    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_COMPARE_WITH_TIMEOUT(probe->statusText(), launchStatus, 120000);
    QCOMPARE(probe->session().retryCount(), 0);
    QCOMPARE(takeNginxRequests().size(), 1 + files.size());
    for (const GameFile &file : qAsConst(files))
        QVERIFY2(readWholeFile(file.path) == file.bytes, qPrintable(file.path));
}

void TestUpdateTls::untrustedCertificate_data()
{
    QTest::addColumn<bool>("loginUntrusted");
    QTest::addColumn<QString>("host");
    QTest::newRow("account service") << true << QStringLiteral("accounts.launcher.test");
    QTest::newRow("content server") << false << QStringLiteral("content.launcher.test");
}

void TestUpdateTls::untrustedCertificate()
{
    QFETCH(bool, loginUntrusted);
    QFETCH(QString, host);

    QVERIFY(publish({{QStringLiteral("quillmoor.pak"), randomBytes(50000, 4), 1700000001},
                     {QStringLiteral("maps/a.bin"), "map", 1700000002}}));
    // A CA like the trusted one, except that nobody trusts it.
    TestCa untrustedCa;
    QVERIFY2(untrustedCa.isValid(), qPrintable(untrustedCa.errorString()));
    QVERIFY(startServices(loginUntrusted ? untrustedCa : *trustedCa,
                          loginUntrusted ? *trustedCa : untrustedCa));

    probe->login(QStringLiteral("player"), QStringLiteral("quill"));
    QTRY_VERIFY_WITH_TIMEOUT(probe->formEnabled(), 30000);

    // The toolkit's own text for this failure, from a plain request to the same server.
    QNetworkAccessManager manager;
    const TestSupport::HttpResult reference = TestSupport::httpRequest(
            manager, QNetworkRequest(QUrl(QStringLiteral("https://%1/").arg(host))));
    QCOMPARE(reference.error, QNetworkReply::SslHandshakeFailedError);
    // Refused for its issuer alone: the name and the dates are right.
    bool unknownIssuer = false;
    for (const QSslError &error : reference.sslErrors) {
        QVERIFY2(error.error() != QSslError::HostNameMismatch, qPrintable(error.errorString()));
        unknownIssuer |= error.error() == QSslError::UnableToGetLocalIssuerCertificate;
    }
    QVERIFY(unknownIssuer);
    QCOMPARE(probe->statusText(), reference.errorString);
    QVERIFY2(probe->statusText().contains(QLatin1String("SSL")), qPrintable(probe->statusText()));
    QVERIFY2(!probe->verifyEnabled(), "a TLS failure leaves Verify Files disabled");

    // Nothing got past the handshake: no request was logged, no file was written.
    QCOMPARE(takeLoginRequests(), loginUntrusted ? QStringList() : QStringList({"POST /login"}));
    QCOMPARE(takeNginxRequests(), QStringList());
    QCOMPARE(QDir(gameDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    QVERIFY(probe->token().isEmpty() == loginUntrusted);
}

QTEST_MAIN(TestUpdateTls)
#include "tst_update_tls.moc"
