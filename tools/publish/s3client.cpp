/*
 * Signs requests to an S3 store with AWS Signature Version 4, sends them, and repeats those whose
 * failure may pass. A request with its body in memory is wrapped in a buffer, hashed and handed to
 * the streaming send, which builds the URL once and then the headers and signature anew for each
 * attempt. URL and signature have to agree byte for byte, so both encode through uriEncode and the
 * signed path is read back from the finished URL. The last attempt's response becomes the S3Reply,
 * with status 0 when there was no HTTP answer.
 */
#include "s3client.h"

#include "httpconnection.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QThread>
#include <QXmlStreamReader>

#include <algorithm>

namespace {

// Requests that move no byte for this long are given up.
constexpr int stallTimeoutMs = 60000;
constexpr int slowDownRetries = 5;
constexpr int failureRetries = 3;
// Doubled after each failure: five repeats wait 100, 200, 400, 800 and 1600 ms, 3.1 seconds in
// all, and three wait 700 ms.
constexpr unsigned long slowDownFirstWaitMs = 100;

// How often a request that failed this way is sent again: 503 is the store asking for fewer
// requests a second ("SlowDown"); another server error or a connection that was cut or failed
// may pass. A store replaces an object whole or not at all, so a request sent twice does no
// harm. A refused connection, an unknown host or a timeout would only fail again, slower.
int retriesFor(const HttpConnection::Response &response)
{
    if (response.status == 503)
        return slowDownRetries;
    if (response.status == 500 || response.status == 502 || response.status == 504)
        return failureRetries;
    if (response.status == 0
        && (response.error == QNetworkReply::RemoteHostClosedError
            || response.error == QNetworkReply::UnknownNetworkError
            || response.error == QNetworkReply::ProtocolFailure))
        return failureRetries;
    return 0;
}

QByteArray hmac(const QByteArray &key, const QByteArray &message)
{
    // Qt takes the message before the key, the reverse of this helper's order.
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

QByteArray trimmedHeaderValue(const QByteArray &value)
{
    // Signature Version 4 signs values with their ends trimmed and inner runs of spaces reduced to
    // one. This changes the signed copy, not the header that is sent.
    return value.simplified();
}

} // namespace

QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray amzDate(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")).toLatin1();
}

QByteArray uriEncode(const QString &text, bool keepSlash)
{
    // Qt leaves letters, digits and "-._~" as they are, which is the set the signature demands. "a
    // b/c" becomes "a%20b/c" with keepSlash and "a%20b%2Fc" without.
    return QUrl::toPercentEncoding(text, keepSlash ? QByteArray("/") : QByteArray());
}

QByteArray sigV4Authorization(const SigV4Request &request, const QByteArray &accessKeyId,
                              const QByteArray &secretKey)
{
    HeaderList query;
    for (const auto &pair : request.query)
        query.append({uriEncode(QString::fromUtf8(pair.first), false),
                      uriEncode(QString::fromUtf8(pair.second), false)});
    // Sorting has to follow encoding, because the encoded bytes set the order: "a:" turns into
    // "a%3A" and goes before "a0", though unencoded it would go after it.
    std::sort(query.begin(), query.end());
    QByteArrayList queryParts;
    // The '=' stays even when the value is empty, as the canonical form requires.
    for (const auto &pair : qAsConst(query))
        queryParts.append(pair.first + '=' + pair.second);

    HeaderList headers;
    for (const auto &pair : request.headers)
        headers.append({pair.first.toLower().trimmed(), trimmedHeaderValue(pair.second)});
    std::sort(headers.begin(), headers.end());
    QByteArray canonicalHeaders;
    QByteArrayList signedNames;
    // Both lists come from one sorted sequence, so the names in SignedHeaders match the order of
    // the header lines.
    for (const auto &pair : qAsConst(headers)) {
        canonicalHeaders += pair.first + ':' + pair.second + '\n';
        signedNames.append(pair.first);
    }
    const QByteArray signedHeaders = signedNames.join(';');

    // canonicalHeaders already ends in a newline; the one added after it makes the blank line the
    // format expects before the signed names.
    const QByteArray canonicalRequest = request.method + '\n' + request.encodedPath + '\n'
            + queryParts.join('&') + '\n' + canonicalHeaders + '\n' + signedHeaders + '\n'
            + request.payloadHash;

    const QByteArray date = request.time.toUTC().toString(QStringLiteral("yyyyMMdd")).toLatin1();
    const QByteArray scope = date + '/' + request.region.toUtf8() + '/' + request.service.toUtf8()
            + "/aws4_request";
    const QByteArray stringToSign = "AWS4-HMAC-SHA256\n" + amzDate(request.time) + '\n' + scope
            + '\n' + sha256Hex(canonicalRequest);

    // Each digest is the key of the next step as raw bytes, and just the final signature is hex.
    // The steps must follow the order of the scope: date, region, service, "aws4_request".
    QByteArray key = hmac("AWS4" + secretKey, date);
    key = hmac(key, request.region.toUtf8());
    key = hmac(key, request.service.toUtf8());
    key = hmac(key, "aws4_request");
    const QByteArray signature = hmac(key, stringToSign).toHex();

    return "AWS4-HMAC-SHA256 Credential=" + accessKeyId + '/' + scope
            + ", SignedHeaders=" + signedHeaders + ", Signature=" + signature;
}

bool S3Credentials::fromEnvironment(S3Credentials *credentials, QString *error)
{
    credentials->accessKeyId = qgetenv("AWS_ACCESS_KEY_ID");
    credentials->secretKey = qgetenv("AWS_SECRET_ACCESS_KEY");
    credentials->sessionToken = qgetenv("AWS_SESSION_TOKEN");
    // Both names are gathered before failing, so one message reports everything that is missing.
    // The session token is optional and is not checked.
    QStringList missing;
    if (credentials->accessKeyId.isEmpty())
        missing.append(QStringLiteral("AWS_ACCESS_KEY_ID"));
    if (credentials->secretKey.isEmpty())
        missing.append(QStringLiteral("AWS_SECRET_ACCESS_KEY"));
    if (missing.isEmpty())
        return true;
    *error = QStringLiteral("no credentials for the bucket: set %1 in the environment")
                     .arg(missing.join(QStringLiteral(" and ")));
    return false;
}

QString S3Reply::errorCode() const
{
    QXmlStreamReader reader(body);
    // After "Error" the next call steps into its children. Other elements are skipped whole, so a
    // "Code" nested in one of them is not picked up. A body that is empty or not XML ends the loop
    // with an empty result.
    while (reader.readNextStartElement()) {
        if (reader.name() == QLatin1String("Error"))
            continue;
        if (reader.name() == QLatin1String("Code"))
            return reader.readElementText();
        reader.skipCurrentElement();
    }
    return QString();
}

QString S3Reply::describe() const
{
    if (status == 0)
        return QStringLiteral("no response (%1)").arg(networkErrorString);
    const QString code = errorCode();
    return code.isEmpty() ? QStringLiteral("HTTP %1").arg(status)
                          : QStringLiteral("HTTP %1 %2").arg(status).arg(code);
}

S3Client::S3Client(const S3Location &location, const S3Credentials &credentials)
    : location(location)
    , credentials(credentials)
    , connection(std::make_unique<HttpConnection>(stallTimeoutMs))
{ }

S3Client::~S3Client() = default;

QUrl S3Client::objectUrl(const QString &key, const HeaderList &query) const
{
    QUrl url = location.endpoint;
    // A path in the endpoint is kept as a prefix. With "/store/", bucket "games" and key "a b",
    // path style gives "/store/games/a%20b"; otherwise the bucket moves into the host name and the
    // path is "/store/a%20b".
    QByteArray path = location.endpoint.path(QUrl::FullyEncoded).toLatin1();
    if (path.endsWith('/'))
        path.chop(1);
    if (location.pathStyle)
        path += '/' + uriEncode(location.bucket, false);
    else
        url.setHost(location.bucket + QLatin1Char('.') + location.endpoint.host());
    path += '/' + uriEncode(key, true);
    url.setPath(QString::fromLatin1(path), QUrl::TolerantMode);
    QByteArrayList parts;
    for (const auto &pair : query)
        parts.append(uriEncode(QString::fromUtf8(pair.first), false) + '='
                     + uriEncode(QString::fromUtf8(pair.second), false));
    if (!parts.isEmpty())
        url.setQuery(QString::fromLatin1(parts.join('&')), QUrl::TolerantMode);
    return url;
}

S3Reply S3Client::send(const QByteArray &method, const QString &key, const HeaderList &query,
                       const HeaderList &headers, const QByteArray &body)
{
    QBuffer buffer;
    buffer.setData(body);
    buffer.open(QIODevice::ReadOnly);
    // An empty body goes on as a null device, but still with the digest of zero bytes, since the
    // payload hash is part of what is signed.
    return send(method, key, query, headers, body.isEmpty() ? nullptr : &buffer, body.size(),
                sha256Hex(body));
}

S3Reply S3Client::send(const QByteArray &method, const QString &key, const HeaderList &query,
                       const HeaderList &headers, QIODevice *body, qint64 contentLength,
                       const QByteArray &payloadHash)
{
    const QUrl url = objectUrl(key, query);
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    const bool secure = url.scheme() == QLatin1String("https");
    // The port belongs in the signed host just when it is not the scheme's default: 9000 is
    // appended, 443 under https is not.
    if (url.port() != -1 && url.port() != (secure ? 443 : 80))
        host += ':' + QByteArray::number(url.port());

    // A repeat rewinds to this position, not to 0, so a body may begin partway into its device. A
    // device that cannot seek back is sent once.
    const qint64 bodyStart = body ? body->pos() : 0;
    HttpConnection::Response response;
    for (int attempt = 0;; ++attempt) {
        // Signed again each time: the signature holds the time of the request.
        HeaderList sent = headers;
        // One clock reading serves both the x-amz-date header and the signature; two could fall in
        // different seconds and disagree.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        sent.append({"host", host});
        sent.append({"x-amz-date", amzDate(now)});
        sent.append({"x-amz-content-sha256", payloadHash});
        if (!credentials.sessionToken.isEmpty())
            sent.append({"x-amz-security-token", credentials.sessionToken});

        SigV4Request signing;
        signing.method = method;
        signing.encodedPath = url.path(QUrl::FullyEncoded).toLatin1();
        // Passed unencoded, because sigV4Authorization encodes it itself; encoding here would do
        // it twice.
        signing.query = query;
        // Expect is left unsigned, as the stores' own clients do: a proxy on the way may
        // answer it and drop it.
        for (const auto &header : qAsConst(sent)) {
            if (header.first.compare("expect", Qt::CaseInsensitive) != 0)
                signing.headers.append(header);
        }
        signing.payloadHash = payloadHash;
        signing.time = now;
        signing.region = location.region;

        // Added after the headers to sign were copied, so the signature does not cover itself.
        sent.append({"Authorization",
                     sigV4Authorization(signing, credentials.accessKeyId, credentials.secretKey)});
        response = connection->send(method, url, sent, body, body ? contentLength : 0);
        // Wait and send again, longer each time.
        if (attempt >= retriesFor(response) || (body && !body->seek(bodyStart)))
            break;
        qInfo("launcher-publish: %s %s failed (%s), sending it again", method.constData(),
              qUtf8Printable(key),
              response.status ? qPrintable(QString::number(response.status))
                              : qUtf8Printable(response.errorString));
        // Blocks the calling thread. The limit is looked up anew for each response: steady 503s
        // allow six requests in all, while a 500 on the fourth ends the loop there.
        QThread::msleep(slowDownFirstWaitMs << attempt);
    }

    S3Reply result;
    result.status = response.status;
    result.networkError = response.error;
    result.networkErrorString = response.errorString;
    result.body = response.body;
    result.etag = response.header("ETag");
    // Stores send the tag in quotes: "abc" in quotes becomes bare abc. A weak tag, which starts
    // with W/, is left as it came.
    if (result.etag.startsWith('"') && result.etag.endsWith('"') && result.etag.size() >= 2)
        result.etag = result.etag.mid(1, result.etag.size() - 2);
    return result;
}
