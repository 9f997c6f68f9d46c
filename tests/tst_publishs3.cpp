// launcher-publish --target s3://...: the request signer checked against curl's own, and whole
// runs against a real S3-compatible server (s3rver) on a loopback port: what is stored, in
// which order, with which headers, what a re-run sends, and a launcher updating a game folder
// from the bucket.

#include "contentnames.h"
#include "devserver.h"
#include "gzipcopy.h"
#include "mainwindowprobe.h"
#include "manifest.h"
#include "s3client.h"
#include "s3server.h"
#include "testhelpers.h"
#include "testproxy.h"
#include "tunnelproxy.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>

using TestSupport::randomBytes;
using TestSupport::readWholeFile;

namespace {

// Each server, request path and target built by the helpers uses this name. The proxy fault words,
// the rows of targetArguments_data and sessionTokenSigned spell it out as a literal, so renaming
// it here alone would leave faults that match no request.
const QString bucketName = QStringLiteral("launcher-releases");
// Computed once before main, so all files written with the default version carry the same stamp
// for the whole process. Tests that change a file pass baseTime plus a few seconds, and the 100000
// seconds taken off keep those later stamps in the past too.
const qint64 baseTime = QDateTime::currentSecsSinceEpoch() - 100000;

// What a finished or killed publisher leaves behind. Read finished before exitCode: a run that
// timed out or never started has no exit code of its own.
struct Run
{
    bool finished = false;
    int exitCode = -1;
    QString errorOutput;
};

// The environment of the machine is the base, so that the program still finds its libraries, but
// the token and region variables are taken out: a developer's own settings would otherwise change
// the headers and the region that get signed. The defaults are the pair that s3rver accepts.
QProcessEnvironment s3Environment(const QString &keyId = QStringLiteral("S3RVER"),
                                  const QString &secret = QStringLiteral("S3RVER"))
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("AWS_SESSION_TOKEN"));
    environment.remove(QStringLiteral("AWS_REGION"));
    environment.remove(QStringLiteral("AWS_DEFAULT_REGION"));
    // An empty argument removes the variable instead of setting it to an empty text, which is how
    // the rows "no key id" and "no secret" of targetArguments_data get a publisher without it,
    // even when the machine has one set.
    if (keyId.isEmpty())
        environment.remove(QStringLiteral("AWS_ACCESS_KEY_ID"));
    else
        environment.insert(QStringLiteral("AWS_ACCESS_KEY_ID"), keyId);
    if (secret.isEmpty())
        environment.remove(QStringLiteral("AWS_SECRET_ACCESS_KEY"));
    else
        environment.insert(QStringLiteral("AWS_SECRET_ACCESS_KEY"), secret);
    return environment;
}

// Runs the publisher to its end and blocks meanwhile. A test that must act during the run, such as
// polling the bucket or answering the request itself, starts its own QProcess instead.
Run runPublish(const QStringList &arguments,
               const QProcessEnvironment &environment = s3Environment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(LAUNCHER_PUBLISH_PATH), arguments);
    Run run;
    run.finished = process.waitForFinished(240000);
    // The second wait collects the killed process, so that exitStatus below already reports the
    // kill, and nothing goes on writing to the test's folders after this function returns.
    if (!run.finished) {
        process.kill();
        process.waitForFinished();
    }
    // An exit code means something after a normal exit alone. A crash or a kill becomes -1, which
    // matches none of the codes the tests ask for: 0 for success, 1 for a failed run, 2 for
    // refused arguments.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errorOutput = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Writing an existing file again with the default version leaves its stamp as it was. Tests that
// replace content therefore pass a later version, such as baseTime + 10 for f3.bin, so that the
// new file differs in its stamp as well as its bytes.
bool putFile(const QString &path, const QByteArray &content, qint64 version = baseTime)
{
    return TestSupport::writeWholeFile(path, content, version);
}

// Text that compresses well, in contrast to randomBytes, with the letter telling one file's
// content from another's.
QByteArray textBytes(int size, char letter)
{
    QByteArray line = "a line of the moor, ";
    line += letter;
    line += '\n';
    // Integer division drops the remainder, so one more line is added and the surplus cut off.
    // With lines of 22 bytes, a size of 200000 gives 9090 + 1 lines, or 200002 bytes, of which the
    // last two go.
    QByteArray bytes = line.repeated(size / line.size() + 1);
    bytes.truncate(size);
    return bytes;
}

// Every file below root by its relative path, the publisher's state left out.
QStringList servedFiles(const QString &root)
{
    QStringList files;
    // Without QDir::Hidden, a dot file inside a subfolder would be missing from the list and the
    // comparison with the bucket would not notice it.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir(root).relativeFilePath(it.next());
        // The test looks at the start of the relative path, so it drops dot files and dot folders
        // directly below root. A name such as data/.x stays in the list.
        if (!path.startsWith(QLatin1Char('.')))
            files.append(path);
    }
    files.sort();
    return files;
}

// One HTTP request as curl sent it: its request line and headers.
struct CapturedRequest
{
    QByteArray method;
    // Path and query exactly as they came over the wire, percent-encoding included, since the
    // signature is computed over the encoded path.
    QByteArray target;
    HeaderList headers;

    // Header names compare without regard to case, as HTTP has it. The first match wins, and a
    // missing header gives the same empty bytes as one without a value.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &pair : headers) {
            if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
                return pair.second;
        }
        return {};
    }
};

// Runs curl with the given arguments against a one-shot listener on loopback and returns the
// request it sent (the listener answers 200 with an empty body).
bool captureCurlRequest(const QStringList &curlArguments, const QString &path,
                        CapturedRequest *captured, QString *error)
{
    // No port is given, so the system picks a free one and test runs side by side do not collide.
    // The listener takes a single connection; curl's request is read from it with blocking waits,
    // without an event loop.
    QTcpServer listener;
    if (!listener.listen(QHostAddress::LocalHost)) {
        *error = listener.errorString();
        return false;
    }
    QProcess curl;
    // The path goes in with the last arg() call. An encoded path such as m%C3%BCnze%20%C3%A4.txt
    // holds a "%20", which a later arg() call would take for a place marker and overwrite.
    curl.start(QStringLiteral("curl"),
               curlArguments
                       + QStringList{QStringLiteral("--silent"), QStringLiteral("--max-time"),
                                     QStringLiteral("20"),
                                     QStringLiteral("http://127.0.0.1:%1%2")
                                             .arg(listener.serverPort())
                                             .arg(path)});
    if (!curl.waitForStarted(10000) || !listener.waitForNewConnection(20000)) {
        *error = QStringLiteral("curl did not connect: %1").arg(curl.errorString());
        return false;
    }
    QTcpSocket *socket = listener.nextPendingConnection();
    QByteArray head;
    // A request head can arrive in several pieces, so reading goes on to the blank line that ends
    // it. A timeout or a closed connection ends the loop as well; the incomplete head is then
    // refused further down.
    while (!head.contains("\r\n\r\n") && socket->waitForReadyRead(10000))
        head += socket->readAll();
    // curl needs a complete answer to finish at once; Content-Length: 0 and the closed connection
    // tell it that nothing follows. Without them it would wait until its --max-time of 20 seconds.
    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    socket->waitForBytesWritten(5000);
    socket->disconnectFromHost();
    curl.waitForFinished(20000);

    // Whatever part of a body was read along with the head is cut off here. If the blank line
    // never came, indexOf gives -1, left() then gives nothing, and the request line has one empty
    // word instead of three. Splitting at the line feed leaves a carriage return at each end,
    // which trimmed() removes.
    const QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3) {
        *error = QStringLiteral("no request from curl: %1").arg(QString::fromLatin1(head));
        return false;
    }
    captured->method = requestLine.at(0);
    captured->target = requestLine.at(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            captured->headers.append(
                    {lines.at(i).left(colon).trimmed(), lines.at(i).mid(colon + 1).trimmed()});
    }
    return true;
}

// Lower-case hex, the form in which the manifest's file digests are compared and from which
// ContentNames::objectPath makes the key of an object.
QByteArray md5Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

} // namespace

// Qt Test calls init and cleanup around each test function and each of its data rows, so a test
// starts with an empty folder and an empty bucket. The usual path is: putFile fills a game folder,
// runPublish builds the tree in out and sends it, s3->takeEvents tells what the server stored in
// which order, and get reads the objects back to compare them with out. The proxies stand between
// publisher and server where a test needs faults or delays; the test's own reads go past them.
class TestPublishS3 : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void signerMatchesCurl_data();
    void signerMatchesCurl();
    void targetArguments_data();
    void targetArguments();
    void firstPublishAndOrder();
    void incrementalRerunSendsOnlyChanges();
    void listingOverSeveralPages();
    void failedRequestSentAgain_data();
    void failedRequestSentAgain();
    void signatureBeforeManifest();
    void headers();
    void largeObjectInParts();
    void refusedCredentials();
    void refusedSignature();
    void sessionTokenSigned();
    void serverFailsMidRun_data();
    void serverFailsMidRun();
    void cutBetweenSignatureAndManifest();
    void launcherUpdatesFromBucket();
    void objectsStoredOnceNeverReplaced();
    void deleteKeepsWhatKeptReleasesName();
    void rollbackUploadsNoObject();
    void readerDuringAnUpload_data();
    void readerDuringAnUpload();
    void deleteKeepsTheReplacedRelease_data();
    void deleteKeepsTheReplacedRelease();
    void secondRunWaitsForTheUpload_data();
    void secondRunWaitsForTheUpload();

private:
    // Names are relative to the scratch folder of the current test and change with it: a path kept
    // from one test would point into a folder that is gone.
    QString path(const QString &name) const { return QDir(work->path()).filePath(name); }
    // layout: "objects" or "paths" for --layout, empty for the publisher's default.
    QStringList targetArguments(const QString &prefix, quint16 port = 0,
                                const QString &layout = QStringLiteral("paths")) const;
    // Reads the bucket's manifest below prefix and then every file it names, as a launcher
    // would; returns how many came with other bytes than the manifest's digest (-1: no
    // manifest, -2: a manifest that came cut or unreadable) and the manifest's bytes in
    // manifest.
    int readRelease(const QString &prefix, QByteArray *manifest = nullptr);
    // Reads an object straight from the server, by its key without the bucket's name.
    TestSupport::HttpResult get(const QString &key);

    // Filled by init and emptied by cleanup, and so valid only inside a test.
    std::unique_ptr<TestSupport::ScratchFolder> work;
    std::unique_ptr<S3Server> s3;
    // Lives as long as the test object and serves the requests of all tests, unlike the folder and
    // the server, which are made anew.
    QNetworkAccessManager network;
};

// A failed check in here makes Qt Test skip the test function, so the tests need not ask whether
// the server is up.
void TestPublishS3::init()
{
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    // The object exists even for the tests that never start it, so that helpers and cleanup can
    // use the pointer without asking.
    s3 = std::make_unique<S3Server>();
    // These three answer curl or the publisher themselves, or end before a request is sent, and
    // save the time of starting a server. currentTestFunction gives the name without the data row,
    // so one entry covers all rows of a test. A test that is renamed and no longer matches simply
    // gets a server it does not use.
    const QLatin1String withoutServer[]
            = {QLatin1String("signerMatchesCurl"), QLatin1String("targetArguments"),
               QLatin1String("sessionTokenSigned")};
    if (std::find(std::begin(withoutServer), std::end(withoutServer),
                  QLatin1String(QTest::currentTestFunction()))
        == std::end(withoutServer)) {
        QVERIFY2(s3->start(bucketName), qPrintable(s3->errorString()));
    }
}

// Runs after a failed test too. The server goes before the folder, the reverse of init.
void TestPublishS3::cleanup()
{
    s3.reset();
    work.reset();
}

// The publisher's bucket options; port: another port on loopback to send the requests to
// (a fault-injecting proxy in front of the server).
QStringList TestPublishS3::targetArguments(const QString &prefix, quint16 port,
                                           const QString &layout) const
{
    QStringList arguments{QStringLiteral("--target"),
                          QStringLiteral("s3://%1/%2").arg(bucketName, prefix),
                          QStringLiteral("--endpoint"),
                          port ? QStringLiteral("http://127.0.0.1:%1").arg(port)
                               : s3->endpoint().toString(),
                          QStringLiteral("--path-style"),
                          QStringLiteral("--jobs"),
                          QStringLiteral("3")};
    // Leaving the option out is a case of its own: the publisher then picks the layout itself,
    // which for a bucket means objects named by their digest.
    if (!layout.isEmpty())
        arguments << QStringLiteral("--layout") << layout;
    return arguments;
}

// Reads one object after the other, so an upload running meanwhile can replace a file between the
// manifest's read and its own. That is what readerDuringAnUpload counts. A result of 0 means that
// the release under the prefix is whole.
int TestPublishS3::readRelease(const QString &prefix, QByteArray *manifestBytes)
{
    // A missing manifest is told apart from a broken one: during an upload the first must never
    // happen, while the second can come from the test server rewriting the object in place.
    const TestSupport::HttpResult reply = get(prefix + QStringLiteral("/manifest.json"));
    if (reply.status == 404)
        return -1;
    // A cut transfer can still carry status 200, so the network error is looked at as well.
    if (reply.status != 200 || reply.error != QNetworkReply::NoError)
        return -2;
    // The bytes are handed over before they are parsed, so a caller can have them even when the
    // result is -2. When the request itself failed, its variable stays as it was.
    if (manifestBytes)
        *manifestBytes = reply.body;
    Manifest manifest;
    if (!Manifest::parse(reply.body, &manifest))
        return -2;
    int wrong = 0;
    for (const ManifestDirectory &directory : qAsConst(manifest.directories)) {
        // The first two characters of a directory's path are dropped. What is then empty is the
        // root folder, whose files are keyed by their bare name; a leading slash there would ask
        // for another key.
        const QString folder = directory.path.mid(2);
        for (const ManifestFile &file : directory.files) {
            // A manifest entry that names an object is fetched by that name, any other by its
            // path. For the prefix rel, folder data and file c.bin, the second way asks for
            // rel/data/c.bin.
            const QString key = file.hasObject()
                    ? file.object()
                    : (folder.isEmpty() ? file.name : folder + QLatin1Char('/') + file.name);
            // The status is not looked at: the error text that comes for a missing object has
            // another digest than the file and is counted as wrong like any other difference.
            if (md5Hex(get(prefix + QLatin1Char('/') + key).body) != file.hash().toLatin1())
                ++wrong;
        }
    }
    return wrong;
}

// The bucket is the first part of the path, matching the --path-style given to the publisher.
// setPath takes the plain key and encodes it itself, so a name like "münze ä.txt" is passed as it
// is; a key encoded beforehand would be encoded twice. No credentials are sent.
TestSupport::HttpResult TestPublishS3::get(const QString &key)
{
    QUrl url = s3->endpoint();
    url.setPath(QLatin1Char('/') + bucketName + QLatin1Char('/') + key);
    return TestSupport::httpRequest(network, QNetworkRequest(url));
}

// A row gives curl's arguments, the path with its query in encoded form, and the region that both
// sides must sign for.
void TestPublishS3::signerMatchesCurl_data()
{
    QTest::addColumn<QStringList>("curlArguments");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("region");

    // signerMatchesCurl takes the payload hash from this very header, so a row has to state the
    // digest of the body it sends: that of no bytes for the requests without a body, that of "x"
    // for the upload.
    const QString hash = QStringLiteral("x-amz-content-sha256: ") + sha256Hex(QByteArray());
    QTest::newRow("list with a query") << QStringList{"-H", hash} << "/bucket?list-type=2"
                                       << "us-east-1";
    QTest::newRow("object in a folder") << QStringList{"-H", hash} << "/bucket/data/c.bin.qtzip"
                                        << "eu-central-1";
    // The path goes to the signer in the encoded form in which it was sent. A signer that encoded
    // it once more would turn %C3 into %25C3 and fail here.
    QTest::newRow("encoded name") << QStringList{"-H", hash}
                                  << "/bucket/data/m%C3%BCnze%20%C3%A4.txt"
                                  << "us-east-1";
    // The blanks before no-cache check that both sides sign the trimmed value. curl would send a
    // body with POST, hence the explicit method.
    QTest::newRow("put with content headers")
            << QStringList{"-X",
                           "PUT",
                           "-H",
                           "x-amz-content-sha256: " + QString::fromLatin1(sha256Hex("x")),
                           "-H",
                           "Content-Type: application/json",
                           "-H",
                           "Cache-Control:   no-cache",
                           "--data-binary",
                           "x"}
            << "/bucket/manifest.json"
            << "ap-southeast-2";
}

// curl 7.75 and later sign with Signature Version 4 themselves; signing the very request curl
// sent, at the time curl stamped on it, must give curl's signature.
void TestPublishS3::signerMatchesCurl()
{
    QFETCH(QStringList, curlArguments);
    QFETCH(QString, path);
    QFETCH(QString, region);

    // The pair only has to be the same on both sides, as the listener answers 200 without looking
    // at the signature.
    const QString keyId = QStringLiteral("AKIDEXAMPLE");
    const QString secret = QStringLiteral("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    CapturedRequest request;
    QString error;
    // --aws-sigv4 turns on curl's own signing; its last two parts name the region and the service
    // that enter the signature. If the signer under test used another service name than s3, the
    // headers would differ.
    QVERIFY2(captureCurlRequest(curlArguments
                                        + QStringList{QStringLiteral("--aws-sigv4"),
                                                      QStringLiteral("aws:amz:%1:s3").arg(region),
                                                      QStringLiteral("--user"),
                                                      keyId + QLatin1Char(':') + secret},
                                path, &request, &error),
             qPrintable(error));

    const QByteArray authorization = request.header("Authorization");
    const int signedAt = authorization.indexOf("SignedHeaders=");
    // Checked before the position is used: with no list of signed headers, the cut below would
    // pick up arbitrary parts of the header.
    QVERIFY2(authorization.startsWith("AWS4-HMAC-SHA256 ") && signedAt > 0,
             authorization.constData());
    // The text "SignedHeaders=" has 14 characters; the list of names runs from there to the next
    // comma. From "SignedHeaders=host;x-amz-date, Signature=..." it takes "host;x-amz-date".
    const QByteArray signedNames = authorization.mid(
            signedAt + 14, authorization.indexOf(',', signedAt) - signedAt - 14);

    // The request is put together again from what curl really sent, not from the row's arguments,
    // because curl adds headers and the time by itself.
    SigV4Request signing;
    signing.method = request.method;
    const int question = request.target.indexOf('?');
    // "/bucket?list-type=2" is divided into the path /bucket, kept encoded, and the query
    // list-type=2. Query names and values are decoded before they are handed over, so the signer's
    // own encoding of the query is tested too.
    signing.encodedPath = question < 0 ? request.target : request.target.left(question);
    if (question >= 0) {
        for (const QByteArray &pair : request.target.mid(question + 1).split('&')) {
            const int equals = pair.indexOf('=');
            signing.query.append({QByteArray::fromPercentEncoding(pair.left(equals)),
                                  equals < 0
                                          ? QByteArray()
                                          : QByteArray::fromPercentEncoding(pair.mid(equals + 1))});
        }
    }
    // Only the headers curl listed as signed are handed over, in its order. One name too many or
    // too few would change both the list in the header and the signature.
    for (const QByteArray &name : signedNames.split(';'))
        signing.headers.append({name, request.header(name)});
    signing.payloadHash = request.header("x-amz-content-sha256");
    // T and Z are quoted and so are plain letters to fromString, which therefore reads the digits
    // as local time.
    signing.time = QDateTime::fromString(QString::fromLatin1(request.header("x-amz-date")),
                                         QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    // Changes the meaning of the time and not its digits: 10:15 stays 10:15 but is now UTC.
    // Without it, a machine two hours ahead of UTC would sign for a time two hours off.
    signing.time.setTimeSpec(Qt::UTC);
    QVERIFY(signing.time.isValid());
    signing.region = region;

    // The whole header is compared, so the key id, the date and region it names, the list of
    // signed headers and the punctuation must match along with the signature.
    QCOMPARE(sigV4Authorization(signing, keyId.toLatin1(), secret.toLatin1()), authorization);

    // A different secret must change the signature, or the comparison above proves nothing.
    QVERIFY(sigV4Authorization(signing, keyId.toLatin1(), "other") != authorization);
}

// A row holds the arguments before the two folders, the credentials, where an empty one means an
// unset variable, and a text that the error output must contain, so that a refusal for another
// reason does not pass.
void TestPublishS3::targetArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("keyId");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("message");

    QTest::newRow("no secret") << QStringList{"--target", "s3://launcher-releases/x"} << "S3RVER"
                               << ""
                               << "AWS_SECRET_ACCESS_KEY";
    QTest::newRow("no key id") << QStringList{"--target", "s3://launcher-releases"} << ""
                               << "S3RVER"
                               << "AWS_ACCESS_KEY_ID";
    QTest::newRow("not an s3 address")
            << QStringList{"--target", "http://launcher-releases/x"} << "S3RVER"
            << "S3RVER"
            << "s3://BUCKET/PREFIX";
    // Capital letters and underscores are not allowed in S3 bucket names. The message has to
    // repeat the name, so that the user sees what was refused.
    QTest::newRow("bad bucket name") << QStringList{"--target", "s3://Big_Bucket/x"} << "S3RVER"
                                     << "S3RVER"
                                     << "Big_Bucket";
    // An S3 key is a plain string, in which ".." or an empty segment has no special meaning, while
    // programs that handle URLs may fold such parts: zz/../yy would become yy and name another
    // folder. Dots, double slashes and a leading slash are all in the list, at the start, middle
    // and end.
    for (const char *prefix :
         {"zz/../yy", "zz/..", "../yy", "./yy", "zz/./yy", "zz//yy", "/yy", "zz/.//"}) {
        QTest::addRow("prefix %s", prefix)
                << QStringList{"--target", QStringLiteral("s3://launcher-releases/") + prefix}
                << "S3RVER"
                << "S3RVER"
                << "segments";
    }
    QTest::newRow("endpoint not http")
            << QStringList{"--target", "s3://launcher-releases", "--endpoint", "ftp://127.0.0.1"}
            << "S3RVER"
            << "S3RVER"
            << "--endpoint";
    // S3 takes no part below 5 MiB except the last one of an object, so 1M is refused before
    // anything is built or sent.
    QTest::newRow("part size too small")
            << QStringList{"--target", "s3://launcher-releases", "--part-size", "1M"} << "S3RVER"
            << "S3RVER"
            << "--part-size";
    // There is no bucket to delete from, and ignoring the option would leave the user believing
    // that something was cleaned up.
    QTest::newRow("bucket option without a target") << QStringList{"--delete"} << "S3RVER"
                                                    << "S3RVER"
                                                    << "--delete";
    // A carriage return and line feed end a header line in HTTP, so what follows them would be
    // read as a second header instead of as part of the value.
    QTest::newRow("header value with a line break")
            << QStringList{"--target", "s3://launcher-releases", "--cache-control",
                           "no-cache\r\nX-Evil: 1"}
            << "S3RVER"
            << "S3RVER"
            << "--cache-control";
}

void TestPublishS3::targetArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, keyId);
    QFETCH(QString, secret);
    QFETCH(QString, message);

    // The game folder is valid, so the arguments or credentials are the one thing left to refuse.
    QVERIFY(putFile(path(QStringLiteral("game/a.txt")), "a\n"));
    const QString out = path(QStringLiteral("out"));
    const Run run = runPublish(arguments + QStringList{path(QStringLiteral("game")), out},
                               s3Environment(keyId, secret));
    QVERIFY(run.finished);
    // Exit code 2 stands for arguments that cannot work, as opposed to 1 for a run that failed on
    // the way, as in refusedCredentials.
    QVERIFY2(run.exitCode == 2,
             qPrintable(QStringLiteral("exit code %1: %2").arg(run.exitCode).arg(run.errorOutput)));
    QVERIFY2(run.errorOutput.contains(message), qPrintable(run.errorOutput));
    // The refusal has to come before any work: a tree built first would change OUT_DIR although
    // nothing can be uploaded.
    QVERIFY2(!QFileInfo::exists(out), "refused arguments still built the tree");
}

void TestPublishS3::firstPublishAndOrder()
{
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    // The files cover the cases that can go separate ways: bytes that do not shrink, text that
    // does, a name beyond ASCII, an empty file, and a file that the platform rule moves to another
    // folder.
    QVERIFY(putFile(game + QStringLiteral("/a.exe"), randomBytes(300000, 1)));
    QVERIFY(putFile(game + QStringLiteral("/data/c.txt"), textBytes(200000, 'c')));
    QVERIFY(putFile(game + QStringLiteral("/data/m\u00fcnze \u00e4.txt"), "not ASCII\n"));
    QVERIFY(putFile(game + QStringLiteral("/empty.dat"), QByteArray()));
    QVERIFY(putFile(game + QStringLiteral("/tool.dll"), randomBytes(1000, 2)));

    const Run run = runPublish(
            QStringList{QStringLiteral("--platform"), QStringLiteral("*.dll=windows64"), game, out}
            + targetArguments(QStringLiteral("game/live"), 0, QStringLiteral("paths")));
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));

    // Every file of the local tree is in the bucket, byte for byte, below the prefix.
    const QStringList local = servedFiles(out);
    // The rule *.dll=windows64 has moved the file, and its compressed copy lies beside it. The
    // check also makes sure that the list is not empty, since the loop below would then pass
    // without comparing anything.
    QVERIFY(local.contains(QStringLiteral("windows64/tool.dll.qtzip")));
    QStringList expectedKeys;
    for (const QString &file : local) {
        const QString key = QStringLiteral("game/live/") + file;
        expectedKeys.append(QStringLiteral("PUT ") + key);
        // Read under the same relative name as the local file, so a key that was encoded wrongly
        // on the way up shows as a 404 here.
        const TestSupport::HttpResult stored = get(key);
        QVERIFY2(stored.status == 200, qPrintable(key));
        QVERIFY2(stored.body == readWholeFile(out + QLatin1Char('/') + file), qPrintable(key));
    }
    // servedFiles leaves the publisher's own state out of the list, so the loop above could not
    // notice if it had been uploaded.
    QCOMPARE(get(QStringLiteral("game/live/.publish-state.json")).status, 404);

    // The manifest is stored last, after everything it names.
    const QStringList events = s3->takeEvents();
    // The same count and the same sorted list together mean that each file was stored exactly
    // once; a file sent twice would already fail here.
    QCOMPARE(events.size(), expectedKeys.size());
    QCOMPARE(events.last(), QStringLiteral("PUT game/live/manifest.json"));
    // Parallel jobs finish in varying order, so the events are sorted before the comparison. The
    // one place that matters, the last, was checked on the unsorted list.
    QStringList sorted = events;
    sorted.sort();
    expectedKeys.sort();
    QCOMPARE(sorted, expectedKeys);
}

void TestPublishS3::incrementalRerunSendsOnlyChanges()
{
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    for (int i = 0; i < 12; ++i)
        QVERIFY(putFile(game + QStringLiteral("/f%1.bin").arg(i), randomBytes(5000 + i, 10 + i)));
    // The one file in its folder, so its later removal takes away the folder as well.
    QVERIFY(putFile(game + QStringLiteral("/gone/old.txt"), "old\n"));
    // Something of another tool below another prefix stays whatever happens.
    QVERIFY(TestSupport::httpRequest(network,
                                     QNetworkRequest(QUrl(s3->endpoint().toString() + "/"
                                                          + bucketName + "/elsewhere/keep.txt")),
                                     "PUT", "keep")
                    .status
            != 0);
    const QStringList arguments = targetArguments(QStringLiteral("rel"));
    Run run = runPublish(QStringList{game, out} + arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // Taking the events also empties the list, so the next check sees the second run alone.
    s3->takeEvents();

    // Nothing changed: only the manifest and its gzip copy go up again.
    run = runPublish(QStringList{game, out} + arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // The exact list shows that none of the stored objects was sent again. The gzip copy comes
    // first because the plain manifest has to be the last thing stored.
    QCOMPARE(s3->takeEvents(),
             (QStringList{QStringLiteral("PUT rel/manifest.json.gz"),
                          QStringLiteral("PUT rel/manifest.json")}));

    // One file changed, one added, one removed.
    QVERIFY(putFile(game + QStringLiteral("/f3.bin"), randomBytes(6000, 99), baseTime + 10));
    QVERIFY(putFile(game + QStringLiteral("/new/n.txt"), "new\n"));
    QVERIFY(QDir(game + QStringLiteral("/gone")).removeRecursively());
    run = runPublish(QStringList{game, out, QStringLiteral("--delete")} + arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    const QStringList events = s3->takeEvents();
    // Two files with their .qtzip copies make four uploads, in any order among themselves. They
    // must all come before the manifest, which is why the first four and the rest are compared
    // apart.
    const QStringList uploads = events.mid(0, 4);
    QCOMPARE(
            QSet<QString>(uploads.cbegin(), uploads.cend()),
            (QSet<QString>{QStringLiteral("PUT rel/f3.bin"), QStringLiteral("PUT rel/f3.bin.qtzip"),
                           QStringLiteral("PUT rel/new/n.txt"),
                           QStringLiteral("PUT rel/new/n.txt.qtzip")}));
    QCOMPARE(events.mid(4),
             (QStringList{QStringLiteral("PUT rel/manifest.json.gz"),
                          QStringLiteral("PUT rel/manifest.json")}));
    // Deletions do not show up among the events, whose list above is complete with six uploads, so
    // they are checked by asking for the keys. Both the file and its compressed copy have to go.
    QCOMPARE(get(QStringLiteral("rel/gone/old.txt")).status, 404);
    QCOMPARE(get(QStringLiteral("rel/gone/old.txt.qtzip")).status, 404);
    // Neighbours of the changed files: one that was left alone must survive --delete, the changed
    // one must have its new bytes, and a key outside rel/ is none of this run's business.
    QCOMPARE(get(QStringLiteral("rel/f4.bin")).status, 200);
    QCOMPARE(get(QStringLiteral("rel/f3.bin")).body, randomBytes(6000, 99));
    QCOMPARE(get(QStringLiteral("elsewhere/keep.txt")).status, 200);

    // An object changed in the bucket behind the publisher's back is put right.
    QVERIFY(TestSupport::httpRequest(network,
                                     QNetworkRequest(QUrl(s3->endpoint().toString() + "/"
                                                          + bucketName + "/rel/f5.bin")),
                                     "PUT", "tampered")
                    .status
            != 0);
    // Drops the event of the test's own upload just above, which would otherwise be counted as the
    // publisher's.
    s3->takeEvents();
    run = runPublish(QStringList{game, out} + arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // The file in the game folder did not change, so comparing with the local tree alone would
    // miss it: the run must look at what the bucket holds. The .qtzip copy was not touched and is
    // not sent.
    QCOMPARE(s3->takeEvents(),
             (QStringList{QStringLiteral("PUT rel/f5.bin"),
                          QStringLiteral("PUT rel/manifest.json.gz"),
                          QStringLiteral("PUT rel/manifest.json")}));
    // f5.bin was made with size 5000 + 5 and seed 10 + 5; the same arguments give the same bytes
    // again.
    QCOMPARE(get(QStringLiteral("rel/f5.bin")).body, randomBytes(5005, 15));
}

// A bucket answers at most 1,000 keys a page: a release of more objects is listed page by
// page, or every re-run would upload what lies beyond the first page again.
void TestPublishS3::listingOverSeveralPages()
{
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    // Numbers are padded to three digits so that names sort in numeric order, as a listing returns
    // them. The first 1,000 keys are those of f000 to f499, and the file changed below, f519, lies
    // on the second page.
    for (int i = 0; i < 520; ++i) // 1,040 objects with their compressed copies
        QVERIFY(putFile(game + QStringLiteral("/f%1.txt").arg(i, 3, 10, QLatin1Char('0')),
                        QByteArray::number(i)));
    const QStringList arguments = targetArguments(QStringLiteral("big"));
    Run run = runPublish(QStringList{game, out} + arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    s3->takeEvents();

    QVERIFY(putFile(game + QStringLiteral("/f519.txt"), "changed", baseTime + 10));
    run = runPublish(QStringList{game, out} + arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    const QStringList events = s3->takeEvents();
    // With the second page ignored, f500 to f518 would look missing and go up again: 19 files with
    // two objects each, or 38 events more than the four expected. Only the first five are printed
    // on failure to keep the message short.
    QVERIFY2(events.size() == 4,
             qPrintable(events.mid(0, 5).join(QLatin1Char(','))
                        + QStringLiteral(" ... %1 events").arg(events.size())));
    // The count was checked just before, so stepping back two from the end stays inside the list.
    QCOMPARE(QSet<QString>(events.cbegin(), events.cend() - 2),
             (QSet<QString>{QStringLiteral("PUT big/f519.txt"),
                            QStringLiteral("PUT big/f519.txt.qtzip")}));
    QCOMPARE(events.mid(2),
             (QStringList{QStringLiteral("PUT big/manifest.json.gz"),
                          QStringLiteral("PUT big/manifest.json")}));
}

void TestPublishS3::failedRequestSentAgain_data()
{
    // times=1 uses the fault up with the first matching request, so that the repeated one gets
    // through. serverFailsMidRun_data leaves that word out and thereby makes the failure last.
    QTest::addColumn<QString>("fault"); // launcher-testproxy --fault words

    // Only a request for a further page carries a continuation token, so the first page passes and
    // the fault hits in the middle of the listing.
    QTest::newRow("500 for the second listing page")
            << "answer=500 times=1 method=GET path=/launcher-releases*?*continuation-token=*";
    QTest::newRow("500 for an upload")
            << "answer=500 times=1 method=PUT path=/launcher-releases/big/f519.txt";
    QTest::newRow("connection cut in an upload")
            << "cut-request=100 times=1 method=PUT path=/launcher-releases/big/f519.txt.qtzip";
}

// One failed request, even a page in the middle of the listing, is sent again: the run
// completes, and with the whole listing it uploads only what changed.
void TestPublishS3::failedRequestSentAgain()
{
    QFETCH(QString, fault);

    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    for (int i = 0; i < 520; ++i) // 1,040 objects with their compressed copies: two pages
        QVERIFY(putFile(game + QStringLiteral("/f%1.txt").arg(i, 3, 10, QLatin1Char('0')),
                        QByteArray::number(i)));
    // The first release goes straight to the server, without faults. The proxy stands in the way
    // of the second run alone.
    Run run = runPublish(QStringList{game, out} + targetArguments(QStringLiteral("big")));
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    s3->takeEvents();

    QVERIFY(putFile(game + QStringLiteral("/f519.txt"), "changed", baseTime + 10));
    TestProxy proxy(QStringLiteral(LAUNCHER_TESTPROXY_PATH));
    QVERIFY2(proxy.start(s3->port(), {QStringLiteral("--http"), QStringLiteral("--fault"), fault}),
             qPrintable(proxy.errorString()));
    // The run reaches the same bucket through another port, so it finds the objects of the first
    // release there and has just f519 to send.
    run = runPublish(QStringList{game, out} + targetArguments(QStringLiteral("big"), proxy.port()));
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // Proof that the fault really hit: if its pattern matched no request, the rest of the test
    // would pass without a single repeated request.
    QVERIFY2(run.errorOutput.contains(QLatin1String("failed"))
                     && run.errorOutput.contains(QLatin1String("sending it again")),
             qPrintable(run.errorOutput));
    // The number shows two things: the repeated listing page was joined to the first one, or 38
    // more objects would go up, and the failed upload left no event of its own.
    const QStringList events = s3->takeEvents();
    QVERIFY2(events.size() == 4,
             qPrintable(events.mid(0, 5).join(QLatin1Char(','))
                        + QStringLiteral(" ... %1 events").arg(events.size())));
    QCOMPARE(QSet<QString>(events.cbegin(), events.cend() - 2),
             (QSet<QString>{QStringLiteral("PUT big/f519.txt"),
                            QStringLiteral("PUT big/f519.txt.qtzip")}));
    QCOMPARE(get(QStringLiteral("big/f519.txt")).body, QByteArray("changed"));
    QCOMPARE(get(QStringLiteral("big/manifest.json")).body,
             readWholeFile(out + QStringLiteral("/manifest.json")));
}

// A signed release: the signature goes up after the files and before its manifest, so a
// reader that finds the new manifest also finds the signature that belongs to it.
void TestPublishS3::signatureBeforeManifest()
{
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    QVERIFY(putFile(game + QStringLiteral("/a.bin"), randomBytes(4000, 5)));
    // The fixture folder is a string literal given by the build, which the compiler joins with the
    // file name.
    const QStringList signing{QStringLiteral("--sign-key"),
                              QStringLiteral(SIGNING_FIXTURES "/key-a.key")};
    const QStringList arguments = targetArguments(QStringLiteral("signed"));
    Run run = runPublish(signing + QStringList{game, out} + arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // Only the last three are looked at here; the file, its copy and the release kept under
    // releases/ come before them in no fixed order.
    QStringList events = s3->takeEvents();
    // The gzip copy, which launchers of this version read, between the two.
    QCOMPARE(events.mid(events.size() - 3),
             (QStringList{QStringLiteral("PUT signed/manifest.json.minisig"),
                          QStringLiteral("PUT signed/manifest.json.gz"),
                          QStringLiteral("PUT signed/manifest.json")}));
    QByteArray inflated;
    Problem problem;
    // The gzip copy must hold the same bytes as the plain manifest, since the one signature beside
    // them belongs to both.
    QVERIFY2(GzipCopy::inflate(get(QStringLiteral("signed/manifest.json.gz")).body, 1 << 20,
                               &inflated, &problem),
             qPrintable(problem.logText()));
    QCOMPARE(inflated, get(QStringLiteral("signed/manifest.json")).body);
    QCOMPARE(get(QStringLiteral("signed/manifest.json.minisig")).body,
             readWholeFile(out + QStringLiteral("/manifest.json.minisig")));

    // The first signed publish gets seq 1 and is kept under that number. For the current release
    // it is the same manifest under a second name.
    QCOMPARE(get(QStringLiteral("signed/releases/1.json")).body,
             readWholeFile(out + QStringLiteral("/manifest.json")));

    // Nothing changed, but each publish signs anew: the release under its seq, then
    // signature and manifest, in that order.
    run = runPublish(signing + QStringList{game, out} + arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    events = s3->takeEvents();
    // Three files for the kept release and three for the current one. A seventh event would be an
    // unchanged game file sent again.
    QCOMPARE(events.size(), 6);
    QCOMPARE(QSet<QString>(events.cbegin(), events.cbegin() + 3),
             (QSet<QString>{QStringLiteral("PUT signed/releases/2.json"),
                            QStringLiteral("PUT signed/releases/2.json.gz"),
                            QStringLiteral("PUT signed/releases/2.json.minisig")}));
    QCOMPARE(events.mid(3),
             (QStringList{QStringLiteral("PUT signed/manifest.json.minisig"),
                          QStringLiteral("PUT signed/manifest.json.gz"),
                          QStringLiteral("PUT signed/manifest.json")}));
    // The kept release has the very signature that stands beside the current manifest, so it can
    // be checked on its own later, when another release has taken that place.
    QCOMPARE(get(QStringLiteral("signed/releases/2.json.minisig")).body,
             readWholeFile(out + QStringLiteral("/manifest.json.minisig")));
    // A new seq is added beside the old ones: nothing was written over release 1.
    QCOMPARE(get(QStringLiteral("signed/releases/1.json")).status, 200);
}

void TestPublishS3::headers()
{
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    QVERIFY(putFile(game + QStringLiteral("/readme.txt"), "read me\n"));
    QVERIFY(putFile(game + QStringLiteral("/data/c.bin"), randomBytes(70000, 3)));
    QVERIFY(putFile(game + QStringLiteral("/empty.dat"), QByteArray()));
    // The empty prefix puts the keys at the root of the bucket, and the value given for
    // --cache-control has to reach the game files but not the manifest.
    const Run run = runPublish(QStringList{game, out, QStringLiteral("--cache-control"),
                                           QStringLiteral("public, max-age=300")}
                               + targetArguments(QString()));
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));

    // Manifest and gzip copy keep no-cache whatever the option says: a cached manifest would hide
    // a new release. The type comes from the file's name, and .qtzip copies and unknown endings
    // are plain byte streams.
    const struct
    {
        const char *key;
        const char *cacheControl;
        const char *contentType;
    } expected[] = {
            {"manifest.json", "no-cache", "application/json"},
            {"manifest.json.gz", "no-cache", "application/gzip"},
            {"readme.txt", "public, max-age=300", "text/plain"},
            {"readme.txt.qtzip", "public, max-age=300", "application/octet-stream"},
            {"data/c.bin", "public, max-age=300", "application/octet-stream"},
            {"data/c.bin.qtzip", "public, max-age=300", "application/octet-stream"},
            {"empty.dat", "public, max-age=300", "application/octet-stream"},
    };
    for (const auto &object : expected) {
        const TestSupport::HttpResult reply = get(QString::fromLatin1(object.key));
        QVERIFY2(reply.status == 200, object.key);
        QCOMPARE(reply.header("Cache-Control"), QByteArray(object.cacheControl));
        // Only the beginning is compared, as a charset may follow text/plain.
        QVERIFY2(reply.header("Content-Type").startsWith(object.contentType),
                 qPrintable(QStringLiteral("%1: %2")
                                    .arg(object.key)
                                    .arg(QString::fromLatin1(reply.header("Content-Type")))));
        const QByteArray local = readWholeFile(out + QLatin1Char('/') + object.key);
        // The length on the wire must be the size of the stored file, which it would not be if
        // something on the way had packed or unpacked it.
        QCOMPARE(reply.header("Content-Length"), QByteArray::number(local.size()));
        // The gzip copy too is stored as it is: a client that did not ask for gzip gets none.
        QVERIFY2(reply.header("Content-Encoding").isEmpty(), object.key);
        QCOMPARE(md5Hex(reply.body), md5Hex(local));
    }
}

void TestPublishS3::largeObjectInParts()
{
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    // With parts of 5 MiB, 11 MiB and 5 bytes make two full parts and a last one of 1 MiB and 5
    // bytes. The odd 5 bytes would show an error in the size or the offset of the last part.
    const QByteArray big = randomBytes(11 * 1024 * 1024 + 5, 7);
    QVERIFY(putFile(game + QStringLiteral("/big.pak"), big));
    QVERIFY(putFile(game + QStringLiteral("/small.txt"), "small\n"));
    const QStringList arguments
            = QStringList{game, out, QStringLiteral("--part-size"), QStringLiteral("5M")}
            + targetArguments(QStringLiteral("p"));
    Run run = runPublish(arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));

    const TestSupport::HttpResult stored = get(QStringLiteral("p/big.pak"));
    QCOMPARE(stored.status, 200);
    QVERIFY2(stored.body == big, "the object put together from parts differs");
    const QStringList events = s3->takeEvents();
    // An object put together from parts is reported under its final key like any other.
    QVERIFY2(events.contains(QStringLiteral("PUT p/big.pak")), qPrintable(events.join(", ")));
    // Three parts each for the plain copy and the compressed one (random bytes do not shrink).
    QCOMPARE(s3->log().count(QStringLiteral("Stored part ")), 6);

    // However the store computes the ETag of an object sent in parts, a re-run sends it no more.
    run = runPublish(arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    QCOMPARE(s3->takeEvents(),
             (QStringList{QStringLiteral("PUT p/manifest.json.gz"),
                          QStringLiteral("PUT p/manifest.json")}));
}

void TestPublishS3::refusedCredentials()
{
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    QVERIFY(putFile(game + QStringLiteral("/a.txt"), "a\n"));
    // A value that occurs nowhere else, so that finding it in the output can only mean that the
    // key was printed.
    const QString secret = QStringLiteral("very-secret-value-123");
    // The server does not know this key id, so it refuses the first request by itself, without a
    // proxy.
    const Run run = runPublish(QStringList{game, out} + targetArguments(QStringLiteral("x")),
                               s3Environment(QStringLiteral("NOBODY"), secret));
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 1,
             qPrintable(QStringLiteral("exit code %1: %2").arg(run.exitCode).arg(run.errorOutput)));
    // The server's own error code and the publisher's explanation both have to be there: the first
    // to look up, the second to act on.
    QVERIFY2(run.errorOutput.contains(QLatin1String("InvalidAccessKeyId"))
                     && run.errorOutput.contains(QLatin1String("refused the credentials")),
             qPrintable(run.errorOutput));
    QVERIFY2(!run.errorOutput.contains(secret), "the secret key was printed");
    // Nothing was stored although the local tree is ready.
    QCOMPARE(s3->takeEvents(), QStringList());
}

// s3rver does not check secrets, so its refusal of a wrong one is played by the proxy.
void TestPublishS3::refusedSignature()
{
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    QVERIFY(putFile(game + QStringLiteral("/a.txt"), "a\n"));
    const QString body = path(QStringLiteral("refusal.xml"));
    // The answer an S3 server gives to a wrong signature, kept in a file from which the proxy
    // sends it as the body of its 403.
    QVERIFY(TestSupport::writeWholeFile(
            body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>"
            "<Message>The request signature we calculated does not match the signature you "
            "provided.</Message></Error>"));
    TestProxy proxy(QStringLiteral(LAUNCHER_TESTPROXY_PATH));
    // The fault names neither a method nor a path nor a number of times, so any request the
    // publisher sends meets the refusal.
    QVERIFY2(
            proxy.start(s3->port(),
                        {QStringLiteral("--http"), QStringLiteral("--fault"),
                         QStringLiteral("answer=403 body-file=%1 type=application/xml").arg(body)}),
            qPrintable(proxy.errorString()));

    const QString secret = QStringLiteral("not-the-right-secret-42");
    const Run run = runPublish(QStringList{game, out}
                                       + targetArguments(QStringLiteral("x"), proxy.port()),
                               s3Environment(QStringLiteral("S3RVER"), secret));
    QVERIFY(run.finished);
    QVERIFY2(run.exitCode == 1,
             qPrintable(QStringLiteral("exit code %1: %2").arg(run.exitCode).arg(run.errorOutput)));
    // The code inside the XML has to be found and shown next to the HTTP status, because 403 alone
    // does not tell a wrong secret from a missing permission.
    QVERIFY2(run.errorOutput.contains(QLatin1String("HTTP 403 SignatureDoesNotMatch"))
                     && run.errorOutput.contains(QLatin1String("refused the credentials")),
             qPrintable(run.errorOutput));
    QVERIFY2(!run.errorOutput.contains(secret), "the secret key was printed");
    QCOMPARE(s3->takeEvents(), QStringList());
    // The listing was refused, so nothing else was even tried.
    QCOMPARE(proxy.requests().size(), 1);
}

// The session token of temporary credentials travels in a signed header and is never printed.
void TestPublishS3::sessionTokenSigned()
{
    const QString game = path(QStringLiteral("game"));
    QVERIFY(putFile(game + QStringLiteral("/a.txt"), "a\n"));
    // A bare listener instead of the server, because the test has to see the raw bytes of the
    // request.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    QProcessEnvironment environment = s3Environment();
    // Slash, plus and equals signs would change under URL encoding, so a token that was encoded on
    // its way into the header would not match below.
    const QString token = QStringLiteral("FQoGZXIvYXdzEXAMPLETOKEN/with+signs==");
    environment.insert(QStringLiteral("AWS_SESSION_TOKEN"), token);

    QProcess publisher;
    publisher.setProcessEnvironment(environment);
    // Started without waiting for its end, as runPublish would: the listener lives in the same
    // thread as the test and could not answer, so both sides would wait for each other.
    publisher.start(QStringLiteral(LAUNCHER_PUBLISH_PATH),
                    {game, path(QStringLiteral("out")), QStringLiteral("--target"),
                     QStringLiteral("s3://launcher-releases/x"), QStringLiteral("--endpoint"),
                     QStringLiteral("http://127.0.0.1:%1").arg(listener.serverPort()),
                     QStringLiteral("--path-style"), QStringLiteral("--region"),
                     QStringLiteral("eu-west-3")});
    // The tree is built before the first request goes out, hence the long wait.
    QVERIFY(listener.waitForNewConnection(60000));
    QTcpSocket *socket = listener.nextPendingConnection();
    QByteArray head;
    while (!head.contains("\r\n\r\n") && socket->waitForReadyRead(10000))
        head += socket->readAll();
    // The refusal ends the run after its first request, so a single connection is all the test has
    // to serve.
    const QByteArray refusal = "<Error><Code>ExpiredToken</Code></Error>";
    socket->write("HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: "
                  + QByteArray::number(refusal.size()) + "\r\nConnection: close\r\n\r\n" + refusal);
    socket->waitForBytesWritten(5000);
    socket->disconnectFromHost();
    QVERIFY(publisher.waitForFinished(60000));
    const QString errors = QString::fromUtf8(publisher.readAllStandardError());
    QCOMPARE(publisher.exitCode(), 1);

    // The listing asks for x/ with its slash, encoded as %2F, so that keys of a prefix such as x2
    // are not among the answers. The parameters are in sorted order.
    QVERIFY2(head.startsWith("GET /launcher-releases/?list-type=2&prefix=x%2F HTTP/1.1"),
             head.constData());
    QVERIFY2(head.contains("\r\nx-amz-security-token: " + token.toLatin1() + "\r\n"),
             head.constData());
    // The token's header must be in the signed list, or a server would refuse the signature. Names
    // are sorted, the date has 8 digits, the region is the one given by --region, and an
    // HMAC-SHA256 value has 32 bytes, or 64 hex digits.
    const QRegularExpression authorization(QStringLiteral(
            "\r\nAuthorization: AWS4-HMAC-SHA256 "
            "Credential=S3RVER/\\d{8}/eu-west-3/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token, "
            "Signature=[0-9a-f]{64}\r\n"));
    QVERIFY2(authorization.match(QString::fromLatin1(head)).hasMatch(), head.constData());
    QVERIFY2(errors.contains(QLatin1String("HTTP 403 ExpiredToken")), qPrintable(errors));
    QVERIFY2(!errors.contains(token), qPrintable(errors));
}

void TestPublishS3::serverFailsMidRun_data()
{
    // None of the rows limits how often its fault applies, so sending the request again does not
    // help and the run has to give up.
    QTest::addColumn<QString>("fault"); // launcher-testproxy --fault words

    QTest::newRow("500 for one object")
            << "answer=500 method=PUT path=/launcher-releases/rel/f7.bin";
    QTest::newRow("connection cut in an upload")
            << "cut-request=2000 method=PUT path=/launcher-releases/rel/f7.bin";
    // The latest point at which a run can fail: all files of the new release are in the bucket by
    // then, and only the switch to it is missing.
    QTest::newRow("500 for the manifest")
            << "answer=500 method=PUT path=/launcher-releases/rel/manifest.json";
    // The earliest point: without a listing the publisher cannot tell what the bucket has, and
    // must not send or delete anything on a guess.
    QTest::newRow("500 for the listing") << "answer=500 method=GET";
}

// A run that fails part way leaves the old manifest in the bucket, and with it every file the
// release did not change (a changed file keeps its key, so it may already be new); the next
// run completes the new release.
void TestPublishS3::serverFailsMidRun()
{
    QFETCH(QString, fault);

    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    // Content follows from size and seed, so the checks below can make it again: f1.bin is 20000
    // bytes with seed 30 + 1.
    for (int i = 0; i < 10; ++i)
        QVERIFY(putFile(game + QStringLiteral("/f%1.bin").arg(i), randomBytes(20000, 30 + i)));
    QVERIFY(putFile(game + QStringLiteral("/old.txt"), "only in the old release\n"));
    Run run = runPublish(QStringList{game, out} + targetArguments(QStringLiteral("rel")));
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // Read from the local tree before the next run replaces it there.
    const QByteArray oldManifest = readWholeFile(out + QStringLiteral("/manifest.json"));

    for (int i = 5; i < 10; ++i)
        QVERIFY(putFile(game + QStringLiteral("/f%1.bin").arg(i), randomBytes(30000, 60 + i),
                        baseTime + 5));
    // The file is gone from the new release but still named by the old one. The failing run has
    // --delete, so removing it too early would break the release that the bucket goes on serving.
    QVERIFY(QFile::remove(game + QStringLiteral("/old.txt")));

    {
        TestProxy proxy(QStringLiteral(LAUNCHER_TESTPROXY_PATH));
        QVERIFY2(proxy.start(s3->port(),
                             {QStringLiteral("--http"), QStringLiteral("--fault"), fault}),
                 qPrintable(proxy.errorString()));
        // Deleting comes after the new manifest is stored, and so must not happen at all in this
        // run.
        run = runPublish(QStringList{game, out, QStringLiteral("--delete")}
                         + targetArguments(QStringLiteral("rel"), proxy.port()));
        QVERIFY(run.finished);
        QVERIFY2(
                run.exitCode == 1,
                qPrintable(
                        QStringLiteral("exit code %1: %2").arg(run.exitCode).arg(run.errorOutput)));
        // The message tells the user that players are not affected yet, and the checks after the
        // block hold the bucket to it.
        QVERIFY2(run.errorOutput.contains(QLatin1String("still serves its old release")),
                 qPrintable(run.errorOutput));
    }
    // The old manifest, the file only it names, and an unchanged file are as they were.
    QCOMPARE(get(QStringLiteral("rel/manifest.json")).body, oldManifest);
    QCOMPARE(get(QStringLiteral("rel/old.txt")).body, QByteArray("only in the old release\n"));
    QCOMPARE(get(QStringLiteral("rel/f1.bin")).body, randomBytes(20000, 31));
    // f7.bin changed in the new release under the same key, so either version may be there,
    // depending on the row. It only has to exist.
    QCOMPARE(get(QStringLiteral("rel/f7.bin")).status, 200);

    // Clears what the failed run stored before it gave up, whose number differs from row to row.
    s3->takeEvents();
    run = runPublish(QStringList{game, out, QStringLiteral("--delete")}
                     + targetArguments(QStringLiteral("rel")));
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    const QStringList events = s3->takeEvents();
    // How many files are still to be sent depends on how far the failed run came, so only the last
    // event is fixed.
    QVERIFY2(!events.isEmpty() && events.last() == QStringLiteral("PUT rel/manifest.json"),
             qPrintable(events.join(QStringLiteral(", "))));
    QCOMPARE(get(QStringLiteral("rel/manifest.json")).body,
             readWholeFile(out + QStringLiteral("/manifest.json")));
    // After the second run no trace of the broken one may be left: each file is compared byte for
    // byte, including those that were half way up before.
    for (const QString &file : servedFiles(out)) {
        QVERIFY2(get(QStringLiteral("rel/") + file).body
                         == readWholeFile(out + QLatin1Char('/') + file),
                 qPrintable(file));
    }
    // Only now, with the new manifest in place, does --delete take the file away.
    QCOMPARE(get(QStringLiteral("rel/old.txt")).status, 404);
}

// The signature went up, its manifest did not: the bucket serves a torn pair, whose
// signature names a release that is complete under releases/, and the publisher says so.
void TestPublishS3::cutBetweenSignatureAndManifest()
{
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    QVERIFY(putFile(game + QStringLiteral("/a.bin"), randomBytes(4000, 5)));
    const QStringList signing{QStringLiteral("--sign-key"),
                              QStringLiteral(SIGNING_FIXTURES "/key-a.key")};
    // The empty text leaves --layout out, so objects are keyed by their digest and the new release
    // does not touch a key of the old one.
    const QStringList objects = targetArguments(QStringLiteral("rel"), 0, QString());
    Run run = runPublish(signing + QStringList{game, out} + objects);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    const QByteArray oldManifest = readWholeFile(out + QStringLiteral("/manifest.json"));

    QVERIFY(putFile(game + QStringLiteral("/b.bin"), randomBytes(4000, 6)));
    {
        // The fault names the exact key of the manifest, so the signature, which ends in .minisig,
        // still gets through, and the run breaks between the two.
        TestProxy proxy(QStringLiteral(LAUNCHER_TESTPROXY_PATH));
        QVERIFY2(proxy.start(s3->port(),
                             {QStringLiteral("--http"), QStringLiteral("--fault"),
                              QStringLiteral("answer=500 method=PUT "
                                             "path=/launcher-releases/rel/manifest.json")}),
                 qPrintable(proxy.errorString()));
        run = runPublish(signing + QStringList{game, out}
                         + targetArguments(QStringLiteral("rel"), proxy.port(), QString()));
    }
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.errorOutput.contains(QLatin1String("the new signature is up but its manifest is "
                                                    "not")),
             qPrintable(run.errorOutput));
    // The bucket now has the old manifest beside the signature of seq 2. The checks below show
    // that the release this signature belongs to can be had in full under releases/2.json.
    QCOMPARE(get(QStringLiteral("rel/manifest.json")).body, oldManifest);
    const QByteArray signature = get(QStringLiteral("rel/manifest.json.minisig")).body;
    QCOMPARE(signature, readWholeFile(out + QStringLiteral("/manifest.json.minisig")));
    QVERIFY(signature.contains("seq:2"));
    QCOMPARE(get(QStringLiteral("rel/releases/2.json")).body,
             readWholeFile(out + QStringLiteral("/manifest.json")));
    // The object of the new file b.bin, found by making the same bytes again and taking their
    // digest.
    const QString object
            = ContentNames::objectPath(QString::fromLatin1(md5Hex(randomBytes(4000, 6))));
    QCOMPARE(get(QStringLiteral("rel/") + object + QStringLiteral(".qtzip")).status, 200);
    // Both releases stay whole for their readers.
    QCOMPARE(readRelease(QStringLiteral("rel")), 0);
}

void TestPublishS3::launcherUpdatesFromBucket()
{
    // The bucket is named after the content host, so s3rver serves it to requests for that
    // host at the launcher's content path: as a CDN or a bucket website would.
    S3Server content;
    QVERIFY2(content.start(QStringLiteral("content.launcher.test")),
             qPrintable(content.errorString()));

    const QString game = path(QStringLiteral("release"));
    const QString out = path(QStringLiteral("out"));
    const QByteArray big = randomBytes(2 * 1024 * 1024 + 3, 5);
    // Fixed times instead of baseTime, so that the check at the end can ask for the exact second
    // that has to arrive in the player's folder.
    QVERIFY(putFile(game + QStringLiteral("/z.exe"), "the game\n", 1700000001));
    QVERIFY(putFile(game + QStringLiteral("/data/big.pak"), big, 1700000002));
    QVERIFY(putFile(game + QStringLiteral("/data/sub/text.txt"), textBytes(100000, 't'),
                    1700000003));
    // The arguments are written out because the bucket, prefix and endpoint differ from those that
    // targetArguments gives. With no --layout the default for buckets is tested.
    const Run run = runPublish({game, out, QStringLiteral("--target"),
                                QStringLiteral("s3://content.launcher.test/content"),
                                QStringLiteral("--endpoint"), content.endpoint().toString(),
                                QStringLiteral("--path-style"), QStringLiteral("--game-server"),
                                QStringLiteral("play.example:7000")});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));

    // Answers the login alone: its content folder is empty, so the game files can only have come
    // from the bucket.
    DevServer accounts(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    QVERIFY(QDir().mkpath(path(QStringLiteral("unused"))));
    QVERIFY2(accounts.start({QStringLiteral("--content"), path(QStringLiteral("unused"))}),
             qPrintable(accounts.errorString()));
    // Sends the two host names on port 80 to the loopback ports of the account server and of the
    // bucket. It has to be installed before the window makes its first request.
    TunnelProxy proxy;
    proxy.map(QStringLiteral("accounts.launcher.test"), 80, accounts.port());
    proxy.map(QStringLiteral("content.launcher.test"), 80, content.port());
    proxy.install();

    const QString player = path(QStringLiteral("player"));
    QVERIFY(QDir().mkpath(player));
    {
        // The block ends the window's life before the files are compared, so nothing is still
        // being written then.
        MainWindow window(nullptr, nullptr, player);
        MainWindowProbe probe(window);
        probe.login(QStringLiteral("player"), QStringLiteral("quill"));
        // QTRY keeps the event loop turning while it waits, which the launcher's login and
        // downloads need.
        QTRY_COMPARE_WITH_TIMEOUT(probe.statusText(), QStringLiteral("Entering the Quillverse..."),
                                  60000);
        // The address was given to the publisher and went through the manifest in the bucket to
        // the launcher.
        QCOMPARE(probe.gameServer(), QStringLiteral("play.example:7000"));
    }
    for (const QString &file : {QStringLiteral("z.exe"), QStringLiteral("data/big.pak"),
                                QStringLiteral("data/sub/text.txt")}) {
        QVERIFY2(readWholeFile(player + QLatin1Char('/') + file)
                         == readWholeFile(game + QLatin1Char('/') + file),
                 qPrintable(file));
    }
    // The time of the release file travels with the manifest; a launcher that left the time of the
    // download would fail here.
    QCOMPARE(QFileInfo(player + QStringLiteral("/data/big.pak")).lastModified().toSecsSinceEpoch(),
             1700000002);
    QVERIFY2(!QFileInfo::exists(player + QStringLiteral("/data/big.pak.qtzip")),
             "a compressed copy was left behind");
    proxy.uninstall();
}

// The default layout of a bucket: each content once under its digest, the launcher also at
// its path for launchers of earlier releases, and a key once stored never written again.
void TestPublishS3::objectsStoredOnceNeverReplaced()
{
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    const QByteArray launcher = randomBytes(90000, 1);
    // Used for two files below, so that storing content by digest makes one object out of both.
    const QByteArray shared = randomBytes(150000, 2);
    const QByteArray tool = randomBytes(3000, 3);
    QVERIFY(putFile(game + QStringLiteral("/Launcher2.exe"), launcher));
    QVERIFY(putFile(game + QStringLiteral("/data/a.bin"), shared));
    QVERIFY(putFile(game + QStringLiteral("/data/copy of a.bin"), shared));
    QVERIFY(putFile(game + QStringLiteral("/tool.dll"), tool));
    const QStringList arguments
            = QStringList{QStringLiteral("--platform"), QStringLiteral("*.dll=windows64")}
            + targetArguments(QStringLiteral("live"), 0, QString());
    Run run = runPublish(QStringList{game, out} + arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));

    // Makes the expected key from the content alone. The stated return type forces a finished
    // QString; if the project builds strings with QStringBuilder, the plain expression would keep
    // references to temporaries that are gone after the return.
    const auto object = [](const QByteArray &content) -> QString {
        return QStringLiteral("live/")
                + ContentNames::objectPath(QString::fromLatin1(md5Hex(content)));
    };
    // Ten keys in all: two for the launcher at its path, two for each of the three contents, and
    // one index for each of the two larger ones. The small tool.dll gets no index.
    QSet<QString> expected{QStringLiteral("PUT live/Launcher2.exe"),
                           QStringLiteral("PUT live/Launcher2.exe.qtzip")};
    for (const QByteArray &content : {launcher, shared, tool})
        expected << QStringLiteral("PUT ") + object(content)
                 << QStringLiteral("PUT ") + object(content) + QStringLiteral(".qtzip");
    // Files of several blocks have their block index beside them.
    for (const QByteArray &content : {launcher, shared})
        expected << QStringLiteral("PUT ") + object(content) + QStringLiteral(".qtidx");
    QStringList events = s3->takeEvents();
    QCOMPARE(events.mid(events.size() - 2),
             (QStringList{QStringLiteral("PUT live/manifest.json.gz"),
                          QStringLiteral("PUT live/manifest.json")}));
    // With the two manifests that makes 12 events. Shared content sent once for each path would
    // add more, which the set comparison alone could not show.
    QCOMPARE(events.size(), expected.size() + 2); // the shared content went up once
    QCOMPARE(QSet<QString>(events.cbegin(), events.cend() - 2), expected);

    // The manifest names each file's object; the game files are not at their paths.
    QByteArray manifest;
    // The files are fetched by the object names in the manifest, so a name without an object
    // behind it would be counted as wrong.
    QCOMPARE(readRelease(QStringLiteral("live"), &manifest), 0);
    QVERIFY(manifest.contains(
            ("\"object\":\"" + ContentNames::objectPath(QString::fromLatin1(md5Hex(shared))) + "\"")
                    .toUtf8()));
    QCOMPARE(get(QStringLiteral("live/data/a.bin.qtzip")).status, 404);
    // The platform folder, too, exists only as a path in the manifest and not as a key.
    QCOMPARE(get(QStringLiteral("live/windows64/tool.dll")).status, 404);
    // A launcher of an earlier release fetches its successor there, compressed as the object.
    QCOMPARE(get(QStringLiteral("live/Launcher2.exe")).body, launcher);
    QCOMPARE(get(QStringLiteral("live/Launcher2.exe.qtzip")).body,
             get(object(launcher) + QStringLiteral(".qtzip")).body);

    // Objects are cached for a year; what changes from release to release never.
    const QPair<QString, QByteArray> caching[] = {
            {object(shared), "public, max-age=31536000, immutable"},
            {object(tool) + QStringLiteral(".qtzip"), "public, max-age=31536000, immutable"},
            {QStringLiteral("live/Launcher2.exe"), "no-cache"},
            {QStringLiteral("live/Launcher2.exe.qtzip"), "no-cache"},
            {QStringLiteral("live/manifest.json"), "no-cache"},
    };
    for (const auto &expectedCaching : caching)
        QCOMPARE(get(expectedCaching.first).header("Cache-Control"), expectedCaching.second);

    // Packed again with other settings and one file changed: only the new content goes up;
    // the compressed objects already stored keep their bytes.
    const QByteArray storedPacked = get(object(shared) + QStringLiteral(".qtzip")).body;
    const QByteArray changed = randomBytes(150000, 4);
    // Only one of the two files with the shared content changes. The other one still names the old
    // object, which therefore belongs to the new release as well.
    QVERIFY(putFile(game + QStringLiteral("/data/a.bin"), changed, baseTime + 10));
    // Another chunk size makes other compressed bytes from the same content. An object already
    // stored under its digest must not be replaced by them, as caches may hold the earlier one for
    // a year.
    run = runPublish(QStringList{QStringLiteral("--chunk-size"), QStringLiteral("16K"), game, out}
                     + arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    events = s3->takeEvents();
    // The new object is of several blocks now: its block index goes up with it.
    QCOMPARE(events.size(), 5);
    // The plain object, its compressed copy and its index: three uploads for one changed file,
    // then the two manifests.
    QCOMPARE(QSet<QString>(events.cbegin(), events.cbegin() + 3),
             (QSet<QString>{QStringLiteral("PUT ") + object(changed),
                            QStringLiteral("PUT ") + object(changed) + QStringLiteral(".qtzip"),
                            QStringLiteral("PUT ") + object(changed) + QStringLiteral(".qtidx")}));
    QCOMPARE(events.mid(3),
             (QStringList{QStringLiteral("PUT live/manifest.json.gz"),
                          QStringLiteral("PUT live/manifest.json")}));
    QCOMPARE(get(object(shared) + QStringLiteral(".qtzip")).body, storedPacked);
    QCOMPARE(readRelease(QStringLiteral("live")), 0);
}

// --delete removes what no kept release names, below PREFIX/ alone.
void TestPublishS3::deleteKeepsWhatKeptReleasesName()
{
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    // Three keys that merely begin like the prefix, and one inside rel/ that no release names.
    // Comparing without the slash would wrongly take relx, rel.json and rel2/ for part of the
    // release.
    for (const char *key : {"rel2/keep.txt", "relx", "rel.json", "rel/stray.bin"})
        QVERIFY(TestSupport::httpRequest(
                        network,
                        QNetworkRequest(QUrl(s3->endpoint().toString() + "/" + bucketName + "/"
                                             + QLatin1String(key))),
                        "PUT", "someone else's")
                        .status
                == 200);
    // Each run deletes with the same settings, so the clean-up happens step by step as releases
    // fall out of the two that are kept.
    const QStringList arguments = QStringList{QStringLiteral("--sign-key"),
                                              QStringLiteral(SIGNING_FIXTURES "/key-a.key"),
                                              QStringLiteral("--keep-releases"),
                                              QStringLiteral("2"), QStringLiteral("--delete")}
            + targetArguments(QStringLiteral("rel"), 0, QString());
    QVERIFY(putFile(game + QStringLiteral("/same.txt"), "in every release\n"));
    QVector<QByteArray> versions;
    // The files have the same size in each release, and their stamp moves on by a second. versions
    // counts from 0, so release N has its content at N - 1.
    for (int release = 1; release <= 3; ++release) {
        versions.append(randomBytes(5000, 20 + release));
        QVERIFY(putFile(game + QStringLiteral("/a.bin"), versions.last(), baseTime + release));
        const Run run = runPublish(QStringList{game, out} + arguments);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    }

    const auto objectOf = [](const QByteArray &content) -> QString {
        return QStringLiteral("rel/")
                + ContentNames::objectPath(QString::fromLatin1(md5Hex(content)));
    };
    // Releases 3 and 2 are kept, and what they name; release 1 alone is gone.
    QCOMPARE(get(objectOf(versions.at(0))).status, 404);
    QCOMPARE(get(objectOf(versions.at(0)) + QStringLiteral(".qtzip")).status, 404);
    QCOMPARE(get(QStringLiteral("rel/releases/1.json")).status, 404);
    // For both kept releases the content, its compressed copy and the release's own manifest must
    // be there, since any of them may be made current again.
    for (int release : {2, 3}) {
        QCOMPARE(get(objectOf(versions.at(release - 1))).body, versions.at(release - 1));
        QCOMPARE(get(objectOf(versions.at(release - 1)) + QStringLiteral(".qtzip")).status, 200);
        QCOMPARE(get(QStringLiteral("rel/releases/%1.json").arg(release)).status, 200);
    }
    // Named by the kept releases as much as by the deleted one: an object may go only when no kept
    // release names it.
    QCOMPARE(get(objectOf("in every release\n")).status, 200);
    // Inside the prefix nothing is spared for being unknown, so a prefix should be left to the
    // publisher alone.
    QCOMPARE(get(QStringLiteral("rel/stray.bin")).status, 404);
    // Prefixes that share the first letters are other folders.
    for (const char *key : {"rel2/keep.txt", "relx", "rel.json"})
        QCOMPARE(get(QLatin1String(key)).body, QByteArray("someone else's"));
    QCOMPARE(readRelease(QStringLiteral("rel")), 0);
}

// A kept release made current again: signed under a new seq, its objects already stored.
void TestPublishS3::rollbackUploadsNoObject()
{
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    const QStringList signing{QStringLiteral("--sign-key"),
                              QStringLiteral(SIGNING_FIXTURES "/key-a.key")};
    const QStringList arguments = targetArguments(QStringLiteral("rel"), 0, QString());
    QVERIFY(putFile(game + QStringLiteral("/a.bin"), randomBytes(5000, 1)));
    Run run = runPublish(signing + QStringList{game, out} + arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // The manifest of seq 1 as the bucket serves it, which has to come back unchanged.
    const QByteArray first = get(QStringLiteral("rel/manifest.json")).body;
    QVERIFY(putFile(game + QStringLiteral("/a.bin"), randomBytes(5000, 2), baseTime + 1));
    run = runPublish(signing + QStringList{game, out} + arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    s3->takeEvents();

    // A rollback takes no game folder: it works from what OUT_DIR has kept of release 1.
    run = runPublish(signing + QStringList{QStringLiteral("--rollback"), QStringLiteral("1"), out}
                     + arguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    const QStringList events = s3->takeEvents();
    // Seq 1 and 2 are used up, so the old content goes out as release 3. A launcher that has seen
    // seq 2 thus gets a higher number and not a lower one.
    QCOMPARE(QSet<QString>(events.cbegin(), events.cbegin() + 3),
             (QSet<QString>{QStringLiteral("PUT rel/releases/3.json"),
                            QStringLiteral("PUT rel/releases/3.json.gz"),
                            QStringLiteral("PUT rel/releases/3.json.minisig")}));
    QCOMPARE(events.mid(3),
             (QStringList{QStringLiteral("PUT rel/manifest.json.minisig"),
                          QStringLiteral("PUT rel/manifest.json.gz"),
                          QStringLiteral("PUT rel/manifest.json")}));
    // The manifest has the very bytes of the first release; the new number stands in the signature
    // file, as the next check shows.
    QCOMPARE(get(QStringLiteral("rel/manifest.json")).body, first);
    // The tab after the number ends it, so a seq such as 30 would not match.
    QVERIFY(get(QStringLiteral("rel/manifest.json.minisig")).body.contains("seq:3\t"));
    QCOMPARE(readRelease(QStringLiteral("rel")), 0);

    // A release that is not kept cannot come back.
    run = runPublish(signing + QStringList{QStringLiteral("--rollback"), QStringLiteral("9"), out}
                     + arguments);
    QVERIFY(run.finished);
    // Asking for a release that is not there counts as a refused argument, with code 2, and not as
    // a failed run.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.errorOutput.contains(QLatin1String("release 9 is not kept")),
             qPrintable(run.errorOutput));
}

void TestPublishS3::readerDuringAnUpload_data()
{
    // The second row is the counter-proof: in the paths layout the reader has to see wrong files.
    // If it saw none, the upload was too fast or the reader too slow, and the result of the first
    // row would mean nothing.
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("torn");
    QTest::newRow("objects: every instant is one release") << "objects" << false;
    QTest::newRow("paths: new files under the old manifest") << "paths" << true;
}

// A reader polls the bucket while a slowed upload of the next release runs: with objects,
// whatever instant it reads, every file of the manifest it got has that manifest's digest.
void TestPublishS3::readerDuringAnUpload()
{
    QFETCH(QString, layout);
    QFETCH(bool, torn);
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    for (int i = 0; i < 16; ++i)
        QVERIFY(putFile(game + QStringLiteral("/f%1.bin").arg(i), randomBytes(20000, 100 + i)));
    Run run = runPublish(QStringList{game, out}
                         + targetArguments(QStringLiteral("rel"), 0, layout));
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // All 16 files change and keep their size, so a mixture of old and new can be told by the
    // digests alone.
    for (int i = 0; i < 16; ++i)
        QVERIFY(putFile(game + QStringLiteral("/f%1.bin").arg(i), randomBytes(20000, 200 + i),
                        baseTime + 1));

    TestProxy proxy(QStringLiteral(LAUNCHER_TESTPROXY_PATH));
    // The delay stretches the publisher's upload so that several reads fit into it. The reader
    // goes straight to the server and is not slowed down.
    QVERIFY2(proxy.start(s3->port(), {QStringLiteral("--round-trip"), QStringLiteral("150")}),
             qPrintable(proxy.errorString()));
    QProcess publisher;
    publisher.setProcessEnvironment(s3Environment());
    publisher.setProcessChannelMode(QProcess::MergedChannels);
    publisher.start(QStringLiteral(LAUNCHER_PUBLISH_PATH),
                    QStringList{game, out}
                            + targetArguments(QStringLiteral("rel"), proxy.port(), layout));
    QVERIFY(publisher.waitForStarted());
    int reads = 0;
    int wrongFiles = 0;
    QSet<QByteArray> manifests;
    // Reads the release again and again until the publisher has ended. A missing manifest fails at
    // once, because replacing it must leave no gap.
    while (publisher.state() != QProcess::NotRunning) {
        QByteArray manifest;
        const int wrong = readRelease(QStringLiteral("rel"), &manifest);
        QVERIFY2(wrong != -1, "the bucket had no manifest");
        // s3rver rewrites an object in place, so a read racing the manifest's own upload can
        // get a cut copy; S3 never serves one. Such a read says nothing about the order.
        if (wrong >= 0) {
            wrongFiles += wrong;
            // Kept as a set of whole manifests, so reading the same release many times counts as
            // one.
            manifests.insert(manifest);
            ++reads;
        }
        // The short pause also lets QProcess notice that the program has ended, which state()
        // would otherwise not learn without an event loop.
        publisher.waitForFinished(10);
    }
    QCOMPARE(publisher.exitCode(), 0);
    QByteArray last;
    QCOMPARE(readRelease(QStringLiteral("rel"), &last), 0);
    manifests.insert(last);
    // With fewer reads than this, the test could pass without having looked at the upload at all.
    QVERIFY2(reads >= 3, qPrintable(QStringLiteral("only %1 reads during the upload").arg(reads)));
    // The old and the new manifest and nothing else: a third one would be a state between the two.
    // The last read was put in by hand, so the old one must have been seen while the upload ran.
    QCOMPARE(manifests.size(), 2); // the reader saw both releases
    if (torn)
        QVERIFY2(wrongFiles > 0, "no torn moment seen");
    else
        QCOMPARE(wrongFiles, 0);
}

void TestPublishS3::deleteKeepsTheReplacedRelease_data()
{
    QTest::addColumn<QStringList>("signing");
    // Without signing there are no numbered releases to keep objects alive, and with one kept
    // release only the newest counts. In both rows the replaced release is therefore protected by
    // nothing but the rule under test.
    QTest::newRow("unsigned") << QStringList();
    QTest::newRow("one release kept")
            << QStringList{"--sign-key", SIGNING_FIXTURES "/key-a.key", "--keep-releases", "1"};
}

// The release the bucket serves when a run starts may be half downloaded by players: --delete
// keeps its objects until the next run, even when the local tree moved on without an upload.
void TestPublishS3::deleteKeepsTheReplacedRelease()
{
    QFETCH(QStringList, signing);
    const QString game = path(QStringLiteral("game"));
    const QString out = path(QStringLiteral("out"));
    const QStringList upload = QStringList{QStringLiteral("--delete")}
            + targetArguments(QStringLiteral("rel"), 0, QString());
    const auto objectOf = [](const QByteArray &content) -> QString {
        return QStringLiteral("rel/")
                + ContentNames::objectPath(QString::fromLatin1(md5Hex(content)));
    };
    QVector<QByteArray> versions;
    // Publishes one more version of a.bin, to the bucket or to OUT_DIR alone. The seed is taken
    // before the append and the stamp after it: the first call uses seed 40 and baseTime + 1, the
    // second seed 41 and baseTime + 2. Without a bucket the layout is named, so that the local
    // tree stays of the same kind.
    const auto publishVersion = [&](bool toBucket) {
        versions.append(randomBytes(5000, 40 + versions.size()));
        return putFile(game + QStringLiteral("/a.bin"), versions.last(), baseTime + versions.size())
                && runPublish(signing + QStringList{game, out}
                              + (toBucket ? upload
                                          : QStringList{QStringLiteral("--layout"),
                                                        QStringLiteral("objects")}))
                           .exitCode
                == 0;
    };
    QVERIFY(publishVersion(true));
    QVERIFY(publishVersion(false)); // OUT_DIR only: the bucket still serves the first
    // The local tree now comes from the second version, while the bucket still serves the first. A
    // publisher that took the previous local release for the replaced one would delete the wrong
    // objects here.
    QVERIFY(publishVersion(true));
    // The empty suffix stands for the plain object; the compressed copy follows the same rule.
    for (const QString &suffix : {QString(), QStringLiteral(".qtzip")}) {
        QVERIFY2(get(objectOf(versions.at(0)) + suffix).status == 200,
                 "the objects of the replaced release were deleted");
        QCOMPARE(get(objectOf(versions.at(2)) + suffix).status, 200);
    }
    QCOMPARE(readRelease(QStringLiteral("rel")), 0);

    // One release later they go; the one just replaced stays in turn.
    QVERIFY(publishVersion(true));
    for (const QString &suffix : {QString(), QStringLiteral(".qtzip")}) {
        QCOMPARE(get(objectOf(versions.at(0)) + suffix).status, 404);
        QCOMPARE(get(objectOf(versions.at(2)) + suffix).status, 200);
        QCOMPARE(get(objectOf(versions.at(3)) + suffix).status, 200);
    }
    QCOMPARE(readRelease(QStringLiteral("rel")), 0);
}

void TestPublishS3::secondRunWaitsForTheUpload_data()
{
    // Both kinds of run change OUT_DIR, so the refusal is tested for each.
    QTest::addColumn<bool>("rollback");
    QTest::newRow("a publish") << false;
    QTest::newRow("a rollback") << true;
}

// A second run on the same OUT_DIR while the first one uploads is refused: it would swap its
// own tree (or sign its own seq) under the first one's upload.
void TestPublishS3::secondRunWaitsForTheUpload()
{
    QFETCH(bool, rollback);
    const QString game = path(QStringLiteral("game"));
    const QString other = path(QStringLiteral("other"));
    const QString out = path(QStringLiteral("out"));
    const QStringList signing{QStringLiteral("--sign-key"),
                              QStringLiteral(SIGNING_FIXTURES "/key-a.key")};
    // The second folder has other names and other content, so its files would show at once if they
    // got into the first run's release.
    for (int i = 0; i < 16; ++i) {
        QVERIFY(putFile(game + QStringLiteral("/f%1.bin").arg(i), randomBytes(20000, 100 + i)));
        QVERIFY(putFile(other + QStringLiteral("/g%1.bin").arg(i), randomBytes(20000, 300 + i)));
    }
    Run run = runPublish(signing + QStringList{game, out}
                         + targetArguments(QStringLiteral("rel"), 0, QString()));
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    // The manifest of seq 1, used twice: to see when the next tree is in place, and at the end to
    // recognise the release that the rollback brings back.
    const QByteArray firstManifest = readWholeFile(out + QStringLiteral("/manifest.json"));
    for (int i = 0; i < 16; ++i)
        QVERIFY(putFile(game + QStringLiteral("/f%1.bin").arg(i), randomBytes(20000, 200 + i),
                        baseTime + 1));

    TestProxy proxy(QStringLiteral(LAUNCHER_TESTPROXY_PATH));
    QVERIFY2(proxy.start(s3->port(), {QStringLiteral("--round-trip"), QStringLiteral("150")}),
             qPrintable(proxy.errorString()));
    // Runs in the background behind the slow proxy, which gives the second run time to start and
    // be refused. Both output channels are merged, so the message on failure has everything.
    QProcess first;
    first.setProcessEnvironment(s3Environment());
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(QStringLiteral(LAUNCHER_PUBLISH_PATH),
                signing + QStringList{game, out}
                        + targetArguments(QStringLiteral("rel"), proxy.port(), QString()));
    QVERIFY(first.waitForStarted());
    // The new tree is swapped in before its upload starts.
    QTRY_VERIFY_WITH_TIMEOUT(readWholeFile(out + QStringLiteral("/manifest.json")) != firstManifest,
                             20000);
    // The second run has to overlap with the first: one that started after its end would rightly
    // be accepted.
    QCOMPARE(first.state(), QProcess::Running);

    // Port 0 goes straight to the server, so the second run is neither slowed down nor refused on
    // account of the proxy.
    const QStringList target = targetArguments(QStringLiteral("rel"), 0, QString());
    run = rollback ? runPublish(
                  signing + QStringList{QStringLiteral("--rollback"), QStringLiteral("1"), out}
                  + target)
                   : runPublish(signing + QStringList{other, out} + target);
    QVERIFY(run.finished);
    QVERIFY2(first.state() == QProcess::Running, "the first run was done before the second one");
    // Code 1 and not 2: the arguments are in order and the same command works once the other run
    // has ended, as the rollback at the end shows.
    QVERIFY2(run.exitCode == 1,
             qPrintable(QStringLiteral("exit code %1: %2").arg(run.exitCode).arg(run.errorOutput)));
    QVERIFY2(run.errorOutput.contains(QLatin1String("another launcher-publish is writing")),
             qPrintable(run.errorOutput));

    QVERIFY(first.waitForFinished(60000));
    QVERIFY2(first.exitCode() == 0, first.readAll().constData());
    // The bucket serves the first run's release, whole, as seq 2, kept under its seq.
    QByteArray served;
    QCOMPARE(readRelease(QStringLiteral("rel"), &served), 0);
    // OUT_DIR and bucket agree on the first run's release, so the refused run has changed neither.
    // It has not used up a number either, as the signature still says 2.
    QCOMPARE(served, readWholeFile(out + QStringLiteral("/manifest.json")));
    QVERIFY(get(QStringLiteral("rel/manifest.json.minisig")).body.contains("seq:2\t"));
    QCOMPARE(get(QStringLiteral("rel/releases/2.json")).body, served);

    // Once it is done, a rollback takes the next seq.
    run = runPublish(signing + QStringList{QStringLiteral("--rollback"), QStringLiteral("1"), out}
                     + target);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.errorOutput));
    QVERIFY(get(QStringLiteral("rel/manifest.json.minisig")).body.contains("seq:3\t"));
    // The rollback stored release 3 and made the old manifest current again, while release 2 stays
    // readable under its number.
    QCOMPARE(get(QStringLiteral("rel/releases/2.json")).body, served);
    QCOMPARE(get(QStringLiteral("rel/manifest.json")).body, firstManifest);
}

QTEST_MAIN(TestPublishS3)
#include "tst_publishs3.moc"
