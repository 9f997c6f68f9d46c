#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

#include <memory>

class QIODevice;
class HttpConnection;

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Everything Signature Version 4 covers of one request.
struct SigV4Request
{
    QByteArray method; // "GET", "PUT", ...
    QByteArray encodedPath; // as sent: "/bucket/a%20b.txt"
    HeaderList query; // decoded names and values, in any order
    HeaderList headers; // the headers to sign, "host" among them; names in any case
    QByteArray payloadHash; // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
    QDateTime time; // UTC
    QString region;
    QString service = QStringLiteral("s3");
};

// The "Authorization" header value for request, signed with the given key pair.
QByteArray sigV4Authorization(const SigV4Request &request, const QByteArray &accessKeyId,
                              const QByteArray &secretKey);

// "20240101T000000Z", the form of x-amz-date.
QByteArray amzDate(const QDateTime &time);

// Percent-encodes every byte but the unreserved ones (and '/' when keepSlash), as signing wants.
QByteArray uriEncode(const QString &text, bool keepSlash);

QByteArray sha256Hex(const QByteArray &bytes);

struct S3Credentials
{
    QByteArray accessKeyId;
    QByteArray secretKey;
    QByteArray sessionToken;

    // From AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN; false (and why in
    // error) when one of the first two is missing.
    static bool fromEnvironment(S3Credentials *credentials, QString *error);
};

struct S3Location
{
    QUrl endpoint; // "https://s3.example.com" or "http://127.0.0.1:9000"
    QString bucket;
    QString region = QStringLiteral("us-east-1");
    bool pathStyle = false; // bucket in the path instead of the host name
};

struct S3Reply
{
    int status = 0; // 0 when no response arrived
    QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
    QString networkErrorString;
    QByteArray body;
    QByteArray etag; // without quotes

    bool ok() const
    {
        return status >= 200 && status < 300 && networkError == QNetworkReply::NoError;
    }
    QString errorCode() const; // the <Code> of an error body, e.g. "SignatureDoesNotMatch"
    QString describe() const; // one line for the operator
};

// One bucket, spoken to synchronously over one kept-alive connection. An instance belongs to
// one thread; give every upload thread its own.
class S3Client
{
public:
    S3Client(const S3Location &location, const S3Credentials &credentials);
    ~S3Client();

    // body (if set) is read from its current position for contentLength bytes. A 503 answer
    // is sent again after 0.1, 0.2, 0.4, 0.8 and 1.6 s before it is returned.
    S3Reply send(const QByteArray &method, const QString &key, const HeaderList &query,
                 const HeaderList &headers, QIODevice *body, qint64 contentLength,
                 const QByteArray &payloadHash);
    S3Reply send(const QByteArray &method, const QString &key, const HeaderList &query = {},
                 const HeaderList &headers = {}, const QByteArray &body = {});

    QUrl objectUrl(const QString &key, const HeaderList &query = {}) const;

private:
    S3Location location;
    S3Credentials credentials;
    std::unique_ptr<HttpConnection> connection;
};
