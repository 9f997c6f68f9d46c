// deploy/nginx.conf as a game team would run it: nginx on free ports with a certificate from
// a CA made for the test, serving a published tree. Checks the bytes, the cache headers the
// configuration promises, what it refuses to serve, and that an untrusted CA fails.

#include "blockformat.h"
#include "digest.h"
#include "gzipcopy.h"
#include "manifest.h"
#include "manifestgate.h"
#include "nginxserver.h"
#include "testca.h"
#include "testhelpers.h"
#include "transferpolicy.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using TestSupport::HttpResult;
using TestSupport::randomBytes;

namespace {

// An absolute path, so whether the tests run does not depend on PATH, which often leaves out
// /usr/sbin for ordinary users.
const QString nginxProgram = "/usr/sbin/nginx";
// A file stored by its content, as --layout objects publishes it.
const QString objectPath = QStringLiteral("objects/5e/5eb63bbbe01eeed093cb22bb8f5acdc3");

// Compressible but not trivially: text-like lines with random numbers.
QByteArray gameData(int lines)
{
    // The numbers come from the global generator and differ on each run, so a test has to compare
    // with the bytes kept or written to disk, never with a second call.
    QByteArray data;
    // Room for all of it up front: appending a string builder reserves the exact new size,
    // which would make this loop quadratic.
    data.reserve(lines * 40);
    // A line takes at most 33 bytes: 7 for "entity ", 5 for a number below 100000, 10 for "
    // position ", up to 10 for the index and 1 for the newline. The 40 reserved per line therefore
    // suffice and the loop never reallocates.
    for (int i = 0; i < lines; ++i)
        data += "entity " + QByteArray::number(QRandomGenerator::global()->bounded(100000))
                + " position " + QByteArray::number(i) + "\n";
    return data;
}

// Builds a .qtzip copy in memory. packBlocks works on devices, so both ends are wrapped in a
// QBuffer; setData() has to come before open(), as an open QBuffer ignores it.
QByteArray pack(const QByteArray &plain)
{
    QBuffer in;
    in.setData(plain);
    in.open(QIODevice::ReadOnly);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    packBlocks(&in, &out, 64 * 1024, 6);
    return out.data();
}

// The reverse of pack(). It returns whatever was written even when unpacking stopped early, so a
// caller must look at the status before it relies on the bytes.
QByteArray unpack(const QByteArray &packed, BlockReader::Status *status)
{
    QBuffer in;
    in.setData(packed);
    in.open(QIODevice::ReadOnly);
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    *status = unpackBlocks(&in, &out);
    return out.data();
}

// Gives the seconds of the first max-age, or -1 when there is none: "public, max-age=31536000,
// immutable" gives 31536000. The -1 lets fetch() treat a missing max-age as not cacheable: it
// passes a "<= 0" check and fails a ">= 86400" one.
qint64 maxAge(const QByteArray &cacheControl)
{
    const QRegularExpressionMatch match
            = QRegularExpression("max-age=(\\d+)").match(QString::fromLatin1(cacheControl));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

// Writes the target to the socket exactly as given, so dot segments and percent escapes reach
// nginx without a URL class reworking them first. Returns 0 when the connection fails, and then
// leaves the body untouched.
int rawStatus(quint16 port, const QByteArray &target, QByteArray *body)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return 0;
    socket.write("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    // "Connection: close" makes nginx hang up after its reply, and that ends the loop at once. On
    // a connection kept open, the last wait could run its full ten seconds.
    QByteArray all;
    while (socket.waitForReadyRead(10000))
        all += socket.readAll();
    *body = all.mid(all.indexOf("\r\n\r\n") + 4);
    // The status line "HTTP/1.1 404 Not Found" splits at its spaces, and item 1 is "404". An empty
    // reply has no item 1; value() then gives an empty array, which converts to 0.
    return all.split(' ').value(1).toInt();
}

// One GET over plain HTTP with extra header lines; the head comes back apart from the body.
QByteArray rawGet(quint16 port, const QByteArray &target, const QByteArray &headerLines,
                  QByteArray *body)
{
    // Used where QNetworkAccessManager would get in the way: it adds its own Accept-Encoding and
    // inflates gzip replies unasked, while this shows what went over the wire.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    // The extra lines are pasted in front of "Connection", so each one must end in \r\n itself; an
    // empty array adds none.
    socket.write("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headerLines
                 + "Connection: close\r\n\r\n");
    QByteArray all;
    while (socket.waitForReadyRead(10000))
        all += socket.readAll();
    // The body stays as it came: neither gzip nor chunked framing is undone, so comparing it with
    // a file works only for a reply sent in one piece.
    const int end = all.indexOf("\r\n\r\n");
    *body = all.mid(end + 4);
    // Lower-cased because header names may come in either case. Callers must search in lower case
    // too, values included, as in "http/1.1 200". The head ends before the blank line, so its last
    // header has no \r\n after it.
    return all.left(end).toLower();
}

// A manifest of many files, as the publisher writes it.
QByteArray largeManifest(int files)
{
    // Each entry derives from its index alone, so the entries are the same on every run. The files
    // do not exist in the tree; only the manifest itself is fetched.
    Manifest manifest;
    manifest.gameServer = QStringLiteral("play.example:7000");
    for (int i = 0; i < files; ++i) {
        ManifestFile file;
        file.name = QStringLiteral("file%1.bin").arg(i);
        file.size = 1000 + i;
        // The hash must be set before the object path, which is computed from file.hash() two
        // lines below.
        file.setHash(QString::fromLatin1(Md5::hashHex(QByteArray::number(i))));
        file.version = 1700000000 + i;
        file.setObject(ContentNames::objectPath(file.hash()));
        // The remainder spreads the files over 50 folders: file 57 goes to data/7, and 3000 files
        // make 60 per folder.
        manifest.directory(QStringLiteral("data/%1").arg(i % 50)).files.append(file);
    }
    return manifest.toJson();
}

} // namespace

// One nginx and one tree serve all the tests. Qt Test runs the slots in the order declared here,
// and those with a _data partner once per row. A test that changes the tree must put it back,
// since later ones read the same files.
class TestNginxDeploy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void fetch_data();
    void fetch();
    void manifestGoesOutGzipped();
    void compressedCopyUnpacks_data();
    void compressedCopyUnpacks();
    void notServed_data();
    void notServed();
    void untrustedCaFails();
    void httpVersions_data();
    void httpVersions();
    void http2WithQt();

private:
    // The folder nginx serves, deleted with this object. Members are destroyed in reverse order,
    // so a server still running goes before the certificate and the tree it uses.
    QTemporaryDir tree;
    // Kept after it is written so that the HTTP version tests can compare a download with it.
    QByteArray gameExe;
    QByteArray dataFile;
    // The small manifest in the tree. manifestGoesOutGzipped() replaces the file for a while and
    // writes it back from here.
    QByteArray manifest;
    // Lives as long as the tests: nginx is started with its files by path, and curl reads the CA
    // certificate from disk in httpVersions().
    std::unique_ptr<TestCa> ca;
    std::unique_ptr<NginxServer> nginx;
    // Shared by tests that may reuse a connection. Those that depend on how a connection is set up
    // create a manager of their own.
    QNetworkAccessManager manager;
};

// Fills the tree, makes the CA and starts nginx. A skip or failure here keeps the tests from
// running, but cleanupTestCase() is still called.
void TestNginxDeploy::initTestCase()
{
    if (!QFileInfo(nginxProgram).isExecutable())
        QSKIP("nginx is not installed (Debian: nginx-light)");
    QVERIFY2(tree.isValid(), qPrintable(tree.errorString()));

    gameExe = randomBytes(300 * 1024, 1);
    dataFile = gameData(40000);
    // Written by hand with the real size and MD5 of a.exe. It lists that file alone; the others in
    // the tree are requested by path without being in it.
    manifest = "{\"game-server\":\"play.example:7000\",\".\":{\"files\":[{\"name\":\"a.exe\","
               "\"size\":"
            + QByteArray::number(gameExe.size()) + ",\"hash\":\""
            + QCryptographicHash::hash(gameExe, QCryptographicHash::Md5).toHex()
            + "\",\"version\":1}]}}";
    QVERIFY(TestSupport::writeWholeFile(tree.filePath("manifest.json"), manifest));
    QVERIFY(TestSupport::writeWholeFile(tree.filePath("a.exe"), gameExe));
    // Each .qtzip is packed from the same bytes as the plain file beside it, which
    // compressedCopyUnpacks() relies on when it compares the two.
    QVERIFY(TestSupport::writeWholeFile(tree.filePath("a.exe.qtzip"), pack(gameExe)));
    QVERIFY(TestSupport::writeWholeFile(tree.filePath("data/level one.bin"), dataFile));
    QVERIFY(TestSupport::writeWholeFile(tree.filePath("data/level one.bin.qtzip"), pack(dataFile)));
    QVERIFY(TestSupport::writeWholeFile(tree.filePath("windows64/b.dll.qtzip"), pack("dll")));
    QVERIFY(TestSupport::writeWholeFile(tree.filePath("data/notes.txt"), "release notes\n"));
    QVERIFY(TestSupport::writeWholeFile(tree.filePath(objectPath), "hello world"));
    QVERIFY(TestSupport::writeWholeFile(tree.filePath(objectPath + ".qtzip"), pack("hello world")));
    QVERIFY(TestSupport::writeWholeFile(tree.filePath("manifest.json.minisig"), "signature\n"));
    QVERIFY(TestSupport::writeWholeFile(tree.filePath("releases/3.json"), manifest));
    // The same content as a.exe.qtzip under another name. fetch() expects different cache headers
    // for the two, so the rule has to go by path.
    QVERIFY(TestSupport::writeWholeFile(tree.filePath("Launcher2.exe.qtzip"), pack(gameExe)));

    ca = std::make_unique<TestCa>();
    QVERIFY2(ca->isValid(), qPrintable(ca->errorString()));
    // Trust is added for this process only, before any request is made. curl runs as its own
    // process and has to be given the CA file.
    ca->trustInThisProcess();
    nginx = std::make_unique<NginxServer>();
    QVERIFY2(nginx->start(tree.path(), ca->certPath(), ca->keyPath()),
             qPrintable(nginx->errorString()));
}

void TestNginxDeploy::cleanupTestCase()
{
    // Null when initTestCase() skipped or failed before creating the server.
    if (nginx) {
        // Read first, because the reset destroys the object that gives access to the log.
        const QString log = nginx->errorLog();
        nginx.reset();
        // nginx by default logs a missing file as [error], and the tests ask for missing files on
        // purpose, so only these two graver levels fail the run.
        QVERIFY2(!log.contains("[emerg]") && !log.contains("[crit]"), qPrintable(log));
    }
}

// The four main kinds of file are fetched over both TLS and plain HTTP, the special cases over TLS
// only. The path column is what the client asks for; the file column is where those bytes lie on
// disk.
void TestNginxDeploy::fetch_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("file"); // in the tree
    QTest::addColumn<QString>("caching"); // "never", "days" or "immutable"
    QTest::addColumn<QByteArray>("contentType");

    const QByteArray binary("application/octet-stream");
    for (bool tls : {true, false}) {
        // The trailing space is part of the row name: "https " and "manifest" make "https
        // manifest".
        const char *scheme = tls ? "https " : "http ";
        // The query must change neither the file found nor its cache headers.
        QTest::addRow("%smanifest", scheme) << tls << "manifest.json?t=1700000000"
                                            << "manifest.json"
                                            << "never" << QByteArray("application/json");
        QTest::addRow("%sqtzip", scheme) << tls << "./a.exe.qtzip"
                                         << "a.exe.qtzip"
                                         << "days" << binary;
        QTest::addRow("%splain file", scheme) << tls << "./a.exe"
                                              << "a.exe"
                                              << "days" << binary;
        QTest::addRow("%sobject", scheme)
                << tls << objectPath << objectPath << "immutable" << binary;
    }
    QTest::newRow("compressed object") << true << objectPath + ".qtzip" << objectPath + ".qtzip"
                                       << "immutable" << binary;
    QTest::newRow("signature") << true << "manifest.json.minisig?t=1700000000"
                               << "manifest.json.minisig"
                               << "never" << binary;
    // A manifest under releases/ must not be cached either, although its name carries a number.
    QTest::newRow("kept release") << true << "releases/3.json"
                                  << "releases/3.json"
                                  << "never" << QByteArray("application/json");
    QTest::newRow("launcher at its path") << true << "./Launcher2.exe.qtzip"
                                          << "Launcher2.exe.qtzip"
                                          << "never" << binary;
    // The escape %20 has to be decoded to reach the file with a space in its name.
    QTest::newRow("subfolder with a space") << true << "./data/level%20one.bin.qtzip"
                                            << "data/level one.bin.qtzip"
                                            << "days" << binary;
    // The dot segment sits in the middle here, so nginx has to match its rules against the cleaned
    // path.
    QTest::newRow("platform folder") << true << "windows64/./b.dll.qtzip"
                                     << "windows64/b.dll.qtzip"
                                     << "days" << binary;
    QTest::newRow("query on a file") << true << "./a.exe.qtzip?t=5"
                                     << "a.exe.qtzip"
                                     << "days" << binary;
    QTest::newRow("text file") << true << "data/notes.txt"
                               << "data/notes.txt"
                               << "days" << QByteArray("text/plain");
}

void TestNginxDeploy::fetch()
{
    QFETCH(bool, tls);
    QFETCH(QString, path);
    QFETCH(QString, file);
    QFETCH(QString, caching);
    QFETCH(QByteArray, contentType);

    // The host name is one of those the certificate names, as a real deployment's would be.
    const QUrl base = tls ? nginx->httpsUrl("localhost") : nginx->httpUrl();
    // The path is appended as text, not resolved, because resolving would drop the "./" that some
    // rows are there to test. This needs a base address that ends in a slash.
    QNetworkRequest request(QUrl(base.toString() + path, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::UserAgentHeader, TransferPolicy::userAgent);
    const HttpResult result = TestSupport::httpRequest(manager, request);
    QVERIFY2(result.error == QNetworkReply::NoError, qPrintable(result.errorString));
    QVERIFY2(result.sslErrors.isEmpty(), "the test CA was not trusted");
    QCOMPARE(result.status, 200);

    const QByteArray expected = TestSupport::readWholeFile(tree.filePath(file));
    QVERIFY2(result.body == expected, "the served bytes differ from the file");
    // A matching length also shows that the reply was announced at its full size rather than sent
    // in chunks.
    QCOMPARE(result.header("Content-Length"), QByteArray::number(expected.size()));
    // Only the start is compared, so "text/plain; charset=utf-8" would pass for "text/plain".
    QVERIFY2(result.header("Content-Type").startsWith(contentType),
             result.header("Content-Type").constData());
    QVERIFY2(result.header("Content-Encoding").isEmpty(),
             "a file went out re-encoded; the launcher expects its exact bytes");

    const QByteArray cacheControl = result.header("Cache-Control");
    if (caching == QLatin1String("immutable")) {
        // 31536000 seconds are 365 days of 86400. This class is compared as a whole, while the
        // next one only needs a day or more.
        QCOMPARE(cacheControl, QByteArray("public, max-age=31536000, immutable"));
    } else if (caching == QLatin1String("days")) {
        QVERIFY2(maxAge(cacheControl) >= 86400, cacheControl.constData());
        QVERIFY2(!cacheControl.contains("no-store"), cacheControl.constData());
    } else {
        QVERIFY2(cacheControl.contains("no-cache") && cacheControl.contains("no-store"),
                 cacheControl.constData());
        // Passes for max-age=0 and for no max-age at all, which maxAge() reports as -1.
        QVERIFY2(maxAge(cacheControl) <= 0, cacheControl.constData());
        // A cache that knows only Expires would keep the manifest until that date, so the header
        // must be absent or already past.
        QVERIFY2(result.header("Expires").isEmpty()
                         || QDateTime::fromString(QString::fromLatin1(result.header("Expires")),
                                                  Qt::RFC2822Date)
                                 <= QDateTime::currentDateTimeUtc(),
                 "the manifest carries a future Expires date");
    }
}

// With the publisher's gzip copy beside it, the manifest goes out gzipped to a client that
// asks for gzip (launchers of earlier releases too: the toolkit asks) and plain to one that
// does not; the launcher's gate reads it either way as the exact bytes the signature signs.
void TestNginxDeploy::manifestGoesOutGzipped()
{
    // Large enough for compression to show clearly; the few bytes of the usual manifest would
    // prove little.
    const QByteArray plain = largeManifest(3000);
    const QByteArray gzip = GzipCopy::compress(plain);
    const QString gzipPath = tree.filePath(QStringLiteral("manifest.json.gz"));
    const QString plainPath = tree.filePath(QStringLiteral("manifest.json"));
    // A failing QVERIFY returns from the function at once, so the tree is restored by a guard
    // rather than by the last lines. Later tests fetch manifest.json again. Removing a copy that
    // is already gone does no harm.
    const auto restore = qScopeGuard([&] {
        QFile::remove(gzipPath);
        TestSupport::writeWholeFile(plainPath, manifest);
    });
    QVERIFY(TestSupport::writeWholeFile(plainPath, plain));
    QVERIFY(TestSupport::writeWholeFile(gzipPath, gzip));

    QByteArray body;
    QByteArray head = rawGet(nginx->httpPort(), "/manifest.json?t=5",
                             "Accept-Encoding: gzip, deflate\r\n", &body);
    QVERIFY2(head.startsWith("http/1.1 200"), head.constData());
    // The leading \r\n ties the match to the start of a header line, so the text cannot match
    // inside another header.
    QVERIFY2(head.contains("\r\ncontent-encoding: gzip"), head.constData());
    // Without Vary, a cache in between could hand the gzipped reply to a client that did not ask
    // for gzip.
    QVERIFY2(head.contains("\r\nvary: accept-encoding"), head.constData());
    QVERIFY2(head.contains("no-cache"), head.constData());
    // Shows that the small form really travelled: for 400000 plain bytes, fewer than 100000 may
    // arrive.
    QVERIFY2(body.size() < plain.size() / 4,
             qPrintable(QStringLiteral("%1 bytes on the wire for %2")
                                .arg(body.size())
                                .arg(plain.size())));
    QByteArray inflated;
    Problem problem;
    QVERIFY2(GzipCopy::inflate(body, plain.size(), &inflated, &problem),
             qPrintable(problem.logText()));
    QVERIFY(inflated == plain);

    // The same address without Accept-Encoding, while the gzip copy still lies beside the file.
    head = rawGet(nginx->httpPort(), "/manifest.json", QByteArray(), &body);
    QVERIFY2(!head.contains("content-encoding"), head.constData());
    QVERIFY(body == plain);

    // The gate, over TLS: the copy by its name, then the plain name once the copy is gone.
    for (const bool withCopy : {true, false}) {
        // In the second pass the request for the copy gets a 404, and the gate has to go on to the
        // plain name.
        if (!withCopy)
            QVERIFY(QFile::remove(gzipPath));
        // A new gate and new spies for each pass, so the counts start at zero and first() is this
        // pass's result.
        ManifestGate gate(&manager);
        QSignalSpy fetched(&gate, &ManifestGate::fetched);
        QSignalSpy failed(&gate, &ManifestGate::failed);
        gate.fetch(nginx->httpsUrl().resolved(QUrl("manifest.json")).toString(), false);
        // Waits for either signal, so a failure is reported by the next check at once and not
        // after the full timeout.
        QTRY_VERIFY_WITH_TIMEOUT(fetched.size() + failed.size() > 0, 20000);
        QCOMPARE(failed.size(), 0);
        // The signal's first argument is the path of a file holding the fetched manifest, which
        // must be the plain bytes in both passes.
        QVERIFY2(TestSupport::readWholeFile(fetched.first().at(0).toString()) == plain,
                 withCopy ? "the gzip copy did not inflate to the signed bytes"
                          : "the plain manifest was not fetched after a 404");
    }
    // The right bytes alone would not show which name the gate asked for; the log does. In a full
    // run, the tests that provoke 404s on purpose come later, so the 404 found here is from the
    // missing copy.
    const QString log = QString::fromUtf8(TestSupport::readWholeFile(
            QFileInfo(nginx->renderedConfigPath()).dir().filePath("logs/access.log")));
    QVERIFY2(log.contains("GET /manifest.json.gz?t=") && log.contains(" 404 "), qPrintable(log));
}

// The .qtzip copies come out of nginx as the launcher's reader expects them and unpack to
// the original bytes.
void TestNginxDeploy::compressedCopyUnpacks_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("original");

    QTest::newRow("random executable") << "./a.exe.qtzip"
                                       << "a.exe";
    QTest::newRow("compressible data") << "./data/level%20one.bin.qtzip"
                                       << "data/level one.bin";
}

void TestNginxDeploy::compressedCopyUnpacks()
{
    QFETCH(QString, path);
    QFETCH(QString, original);

    QNetworkRequest request(QUrl(nginx->httpsUrl().toString() + path, QUrl::TolerantMode));
    const HttpResult result = TestSupport::httpRequest(manager, request);
    QVERIFY2(result.status == 200, qPrintable(result.errorString));

    // Starts as a failure, so the check below passes only if unpacking itself reported the end of
    // the data.
    BlockReader::Status status = BlockReader::Corrupt;
    const QByteArray unpacked = unpack(result.body, &status);
    QCOMPARE(status, BlockReader::End);
    QBuffer buffer;
    buffer.setData(unpacked);
    buffer.open(QIODevice::ReadOnly);
    // Both sides are hashed, so a mismatch prints two short strings instead of whole files.
    QCOMPARE(md5Hex(&buffer), fileMd5Hex(tree.filePath(original)));
}

// By default nginx answers 403 for a folder it may not list and redirects a folder name without
// its slash. These rows demand 404 for both, the same as for a missing file.
void TestNginxDeploy::notServed_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");

    QTest::newRow("folder: no listing") << QByteArray("/data/") << 404;
    QTest::newRow("folder without slash") << QByteArray("/data") << 404;
    QTest::newRow("root: no listing") << QByteArray("/") << 404;
    QTest::newRow("missing file") << QByteArray("/missing.bin") << 404;
    // nginx itself rejects a path that climbs above the root with 400, before it looks for a file.
    QTest::newRow("above the root") << QByteArray("/../../etc/passwd") << 400;
    // %2e is an encoded dot. nginx decodes before it resolves dot segments, so this must end like
    // the row above.
    QTest::newRow("encoded, above the root") << QByteArray("/%2e%2e/%2e%2e/etc/passwd") << 400;
}

void TestNginxDeploy::notServed()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);

    QByteArray body;
    QCOMPARE(rawStatus(nginx->httpPort(), target, &body), status);
    // Looks beyond the status: "Index of" heads nginx's own listings, and "level one.bin" is a
    // name that a listing of /data/ would show.
    QVERIFY2(!body.contains("Index of") && !body.contains("level one.bin"),
             "a folder listing was served");
    // The entry for root in /etc/passwd begins with "root:".
    QVERIFY2(!body.contains("root:"), "a file outside the tree was served");
}

// Same configuration, certificate from a CA this process does not trust: the request fails
// with an SSL error instead of reaching the content.
void TestNginxDeploy::untrustedCaFails()
{
    // Never passed to trustInThisProcess(), which is the only difference from the CA of the main
    // server.
    TestCa stranger;
    QVERIFY2(stranger.isValid(), qPrintable(stranger.errorString()));
    NginxServer other;
    QVERIFY2(other.start(tree.path(), stranger.certPath(), stranger.keyPath()),
             qPrintable(other.errorString()));

    // A manager without earlier connections, so a full handshake has to take place. The control
    // request below uses it too, which rules out the manager as the cause of the failure.
    QNetworkAccessManager fresh;
    const HttpResult result = TestSupport::httpRequest(
            fresh, QNetworkRequest(other.httpsUrl().resolved(QUrl("manifest.json"))));
    // Checked first, to tell a request that never ended from one that was refused.
    QVERIFY2(result.finished, "no answer");
    QCOMPARE(result.error, QNetworkReply::SslHandshakeFailedError);
    QVERIFY2(!result.sslErrors.isEmpty(), "no SSL error was reported");
    QVERIFY2(result.body.isEmpty(), "content arrived over an untrusted connection");

    // The trusted server still answers, so the failure is the CA's.
    const HttpResult trusted = TestSupport::httpRequest(
            fresh, QNetworkRequest(nginx->httpsUrl().resolved(QUrl("manifest.json"))));
    QCOMPARE(trusted.status, 200);
}

// The TLS listener offers HTTP/2 and still speaks HTTP/1.1 to a client that does not; plain
// HTTP stays HTTP/1.1. curl, trusting the test CA, says which version it used.
void TestNginxDeploy::httpVersions_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("version");

    QTest::newRow("TLS, HTTP/2 offered") << QStringList{"--http2"} << true << QByteArray("2");
    QTest::newRow("TLS, HTTP/1.1 only") << QStringList{"--http1.1"} << true << QByteArray("1.1");
    // Over plain HTTP, curl's --http2 asks for an upgrade inside an HTTP/1.1 request; the server
    // must decline it and stay at 1.1.
    QTest::newRow("plain HTTP") << QStringList{"--http2"} << false << QByteArray("1.1");
}

void TestNginxDeploy::httpVersions()
{
    QFETCH(QStringList, options);
    QFETCH(bool, tls);
    QFETCH(QByteArray, version);

    // The download goes to a file here, which leaves curl's standard output to the version alone.
    QTemporaryDir out;
    QVERIFY(out.isValid());
    const QUrl base = tls ? nginx->httpsUrl("localhost") : nginx->httpUrl();
    QProcess curl;
    // The arguments go to curl without a shell, so "*" arrives as it stands and turns off any
    // proxy set in the environment. --fail turns an HTTP error into a non-zero exit code, and -sS
    // keeps the progress meter out of the error text.
    curl.start("curl",
               options
                       + QStringList{"-sS", "--fail", "--noproxy", "*", "--cacert",
                                     ca->caCertificatePath(), "-o", out.filePath("a.exe"), "-w",
                                     "%{http_version}", base.resolved(QUrl("a.exe")).toString()});
    // Also false when curl could not be started.
    QVERIFY2(curl.waitForFinished(30000), "curl did not finish");
    QVERIFY2(curl.exitCode() == 0, curl.readAllStandardError().constData());
    // curl prints just "2" or "1.1" here, without a newline, so the output can be compared as a
    // whole.
    QCOMPARE(curl.readAllStandardOutput(), version);
    QVERIFY2(TestSupport::readWholeFile(out.filePath("a.exe")) == gameExe,
             "the served bytes differ from the file");
}

// The toolkit's own client, allowed HTTP/2 as the launcher allows it on https, gets it.
void TestNginxDeploy::http2WithQt()
{
    QNetworkRequest request(nginx->httpsUrl().resolved(QUrl("a.exe")));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    // No HTTP/1.1 connection left from an earlier test can be reused for this request.
    QNetworkAccessManager fresh;
    QNetworkReply *reply = fresh.get(request);
    QVERIFY(TestSupport::waitUntil([reply] { return reply->isFinished(); }, 30000));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QVERIFY2(reply->readAll() == gameExe, "the served bytes differ from the file");
    // Allowing HTTP/2 only permits it; the handshake decides. This attribute tells what the
    // connection really used.
    QVERIFY2(reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool(),
             "HTTP/1.1 was used");
    // The caller has to delete a reply. When a check above returns early, the manager, as its
    // parent, deletes it instead.
    delete reply;
}

QTEST_MAIN(TestNginxDeploy)
#include "tst_nginxdeploy.moc"
