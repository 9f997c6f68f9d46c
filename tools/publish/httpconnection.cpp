/*
 * Sends HTTP/1.1 requests one at a time over a blocking TCP or TLS socket and keeps the connection
 * for the next request to the same scheme, host and port. send() builds the head, has connectTo()
 * supply the socket, writes the request and reads the answer, pausing before the body when the
 * caller asked for a go-ahead. The reusable flag is cleared before each request and set again only
 * after an answer is read to its end, so no leftover bytes can be taken for the next answer.
 * Socket and protocol errors end in fail(), which records them in the response and drops the
 * connection.
 */
#include "httpconnection.h"

#include <QIODevice>
#include <QSslSocket>
#include <QTcpSocket>

namespace {

// The head and up to this much of the body go in one write.
const qint64 firstWriteBody = 64 * 1024;
// Larger bodies follow in pieces this large, with at most twice as much waiting unsent.
const qint64 bodyPiece = 256 * 1024;
// A response head longer than this is no server we speak to.
const int maxHeadLine = 64 * 1024;
// Body bytes are read in pieces of at most this size, whatever the server announces.
const qint64 readPiece = 64 * 1024;
// A bucket's answers are listings and short XML documents: a page of 1000 keys is well under
// a megabyte.
const qint64 maxBody = 16 * 1024 * 1024;
// An error answer is kept up to here; only its code and message are read.
const qint64 maxErrorBody = 64 * 1024;
// How long a request sent with "Expect: 100-continue" waits for the go-ahead before its body
// follows anyway (a server may not know the header).
const int continueWaitMs = 1000;

// Translates the socket errors that have a direct counterpart; the others become
// UnknownNetworkError, with the detail left to the error text.
QNetworkReply::NetworkError replyError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
        return QNetworkReply::SslHandshakeFailedError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

} // namespace

QByteArray HttpConnection::Response::header(const QByteArray &name) const
{
    // Names match in any letter case and the first match wins. A missing header and an empty one
    // both give an empty value.
    for (const auto &pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return QByteArray();
}

HttpConnection::HttpConnection(int timeoutMs)
    : timeoutMs(timeoutMs)
{ }

HttpConnection::~HttpConnection() = default;

void HttpConnection::drop()
{
    // abort() closes at once and discards what is still unsent. Calling this without a socket is
    // harmless.
    if (socket)
        socket->abort();
    socket.reset();
    connectedTo.clear();
    reusable = false;
}

void HttpConnection::fail(Response *response, QNetworkReply::NetworkError error,
                          const QString &text)
{
    // A status and headers already read stay in the response, so a status alone does not mean
    // success; error has to be looked at as well.
    response->error = error;
    response->errorString = text;
    drop();
}

bool HttpConnection::connectTo(const QUrl &url, Response *response)
{
    const bool secure = url.scheme() == QLatin1String("https");
    const quint16 port = quint16(url.port(secure ? 443 : 80));
    const QString where = url.scheme() + QStringLiteral("://") + url.host() + QLatin1Char(':')
            + QString::number(port);
    // The state shows only a close the socket has already noticed; send() covers the others by
    // trying again.
    if (socket && reusable && connectedTo == where
        && socket->state() == QAbstractSocket::ConnectedState)
        return true;
    drop();
    if (secure) {
        auto *tls = new QSslSocket;
        socket.reset(tls);
        tls->connectToHostEncrypted(url.host(), port);
        // The time limit covers the connection and the TLS handshake together.
        if (!tls->waitForEncrypted(timeoutMs)) {
            fail(response, replyError(tls->error()), tls->errorString());
            return false;
        }
    } else {
        socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(url.host(), port);
        if (!socket->waitForConnected(timeoutMs)) {
            fail(response, replyError(socket->error()), socket->errorString());
            return false;
        }
    }
    // Turns off the delay that gathers small writes, which would hold back a short request.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connectedTo = where;
    return true;
}

// Sends length bytes of body from its current position, or no body when it is null. The caller's
// headers must not include Content-Length, since it is added here. The body has to be seekable for
// a second attempt to be possible.
HttpConnection::Response HttpConnection::send(const QByteArray &method, const QUrl &url,
                                              const Headers &headers, QIODevice *body,
                                              qint64 length)
{
    const bool secure = url.scheme() == QLatin1String("https");
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (url.port() != -1 && url.port() != (secure ? 443 : 80))
        host += ':' + QByteArray::number(url.port());
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();

    QByteArray head = method + ' ' + target + " HTTP/1.1\r\n";
    // A Host header from the caller takes the place of the one built from the URL.
    bool hasHost = false;
    for (const auto &pair : headers) {
        hasHost = hasHost || pair.first.compare("host", Qt::CaseInsensitive) == 0;
        head += pair.first + ": " + pair.second + "\r\n";
    }
    if (!hasHost)
        head += "Host: " + host + "\r\n";
    // A PUT or POST without a body still says "Content-Length: 0", so the server knows that
    // nothing follows. A GET without a body gets no such line.
    if (body || method == "PUT" || method == "POST")
        head += "Content-Length: " + QByteArray::number(body ? length : 0) + "\r\n";
    head += "\r\n";

    bool expectContinue = false;
    for (const auto &pair : headers) {
        expectContinue = expectContinue
                || (pair.first.compare("expect", Qt::CaseInsensitive) == 0
                    && pair.second.compare("100-continue", Qt::CaseInsensitive) == 0);
    }
    // Without body bytes there is nothing to hold back, so such a request takes the plain way.
    expectContinue = expectContinue && body && length > 0;

    // The body may start in the middle of its device; a second attempt returns to this position,
    // not to 0.
    const qint64 bodyStart = body ? body->pos() : 0;
    // There are two attempts at most. The second needs a first that began with a kept connection,
    // failed before a status line came, and left a body that can be rewound.
    for (int attempt = 0;; ++attempt) {
        Response response;
        const bool reused = socket && reusable;
        if (!connectTo(url, &response))
            return response;
        // Cleared until the answer is complete, so that no early return leaves a half-used
        // connection marked as free.
        reusable = false;
        bool nothingCame = true;
        if (expectContinue) {
            bool answered = false;
            if (writeRequest(head, nullptr, 0, &response)
                && awaitContinue(method, &response, &nothingCame, &answered)) {
                if (answered)
                    return response;
                if (writeRequest(QByteArray(), body, length, &response)
                    && readResponse(method, &response, &nothingCame))
                    return response;
            }
        } else if (writeRequest(head, body, length, &response)
                   && readResponse(method, &response, &nothingCame)) {
            return response;
        }
        // A kept-alive connection the server had closed: the request never reached it.
        if (attempt > 0 || !reused || !nothingCame || (body && !body->seek(bodyStart)))
            return response;
    }
}

// Has three outcomes: false means the connection failed, true with answered unset means the body
// should be sent now, and true with answered set means response already holds the final answer.
bool HttpConnection::awaitContinue(const QByteArray &method, Response *response, bool *nothingCame,
                                   bool *answered)
{
    *answered = false;
    // Buffered bytes are checked first, since waitForReadyRead() waits for new data and could sit
    // out the time with the answer already there.
    if (socket->bytesAvailable() == 0 && !socket->waitForReadyRead(continueWaitMs)) {
        if (socket->state() == QAbstractSocket::ConnectedState)
            return true; // no word: the body follows
        fail(response, replyError(socket->error()), socket->errorString());
        return false;
    }
    if (!readHead(response, nothingCame))
        return false;
    // Any 1xx status lets the body go; further ones are skipped later by readResponse().
    if (response->status < 200)
        return true;
    // Answered before the body: the request ends here, and the connection with it, since the
    // server may still expect the body.
    *answered = true;
    // readBody() may mark the connection as reusable, so the drop has to come after it. The answer
    // is already copied into response by then.
    const bool read = readBody(method, response);
    drop();
    return read;
}

// Sends the head and exactly length bytes of the body, and returns true only once the socket has
// nothing left to write. Without a body the loop runs once.
bool HttpConnection::writeRequest(const QByteArray &head, QIODevice *body, qint64 length,
                                  Response *response)
{
    QByteArray out = head;
    qint64 left = body ? length : 0;
    while (true) {
        if (left > 0) {
            // The sizes are equal on the first pass only, while out still holds just the head: a
            // body of 600 KiB goes as 64, 256, 256 and 24 KiB. With the empty head used after a
            // go-ahead they are equal on each pass, so the pieces stay at 64 KiB.
            const qint64 piece = qMin(left, out.size() == head.size() ? firstWriteBody : bodyPiece);
            const int at = out.size();
            out.resize(at + int(piece));
            const qint64 got = body->read(out.data() + at, piece);
            // The head has already promised the full length, so a short read cannot be made good
            // and ends the connection.
            if (got != piece) {
                fail(response, QNetworkReply::UnknownContentError,
                     QStringLiteral("could not read the body to send: %1")
                             .arg(body->errorString()));
                return false;
            }
            left -= piece;
        }
        if (socket->write(out) != out.size()) {
            fail(response, replyError(socket->error()), socket->errorString());
            return false;
        }
        out.clear();
        // While more body follows, up to 512 KiB may stay queued, which keeps memory bounded
        // without stalling the line. After the last piece the queue must drain fully.
        while (socket->bytesToWrite() > (left > 0 ? 2 * bodyPiece : 0)) {
            if (!socket->waitForBytesWritten(timeoutMs)) {
                fail(response, replyError(socket->error()), socket->errorString());
                return false;
            }
        }
        if (left == 0)
            return true;
    }
}

bool HttpConnection::waitForData(Response *response)
{
    if (socket->bytesAvailable() > 0)
        return true;
    // The limit applies to each wait, not to the whole answer, so a slow transfer goes on as long
    // as bytes keep coming.
    if (socket->waitForReadyRead(timeoutMs))
        return true;
    fail(response, replyError(socket->error()), socket->errorString());
    return false;
}

// Gives the next line without its line end, either CRLF or a bare LF. An empty result with true is
// the blank line that closes a head.
bool HttpConnection::readLine(QByteArray *line, Response *response)
{
    line->clear();
    for (;;) {
        if (socket->canReadLine()) {
            *line = socket->readLine(maxHeadLine);
            if (!line->endsWith('\n'))
                break;
            line->chop(line->endsWith("\r\n") ? 2 : 1);
            return true;
        }
        // This much data without a line end is refused, or the buffer would grow as long as the
        // server kept sending.
        if (socket->bytesAvailable() > maxHeadLine)
            break;
        if (!waitForData(response))
            return false;
    }
    fail(response, QNetworkReply::ProtocolFailure, QStringLiteral("a header line is too long"));
    return false;
}

bool HttpConnection::readExactly(qint64 count, QByteArray *into, Response *response)
{
    while (count > 0) {
        if (!waitForData(response))
            return false;
        // Takes what is there, up to the piece size, so memory grows with the bytes received and
        // not with the announced count.
        const QByteArray got = socket->read(qMin(count, readPiece));
        into->append(got);
        count -= got.size();
    }
    return true;
}

// Adds count bytes to the body within its cap. Beyond the cap a success answer fails, while an
// error answer is shortened and cut is set; the caller must then drop the connection, as the rest
// is unread.
bool HttpConnection::readBodyBytes(qint64 count, Response *response, bool *cut)
{
    const qint64 limit = response->status >= 300 ? maxErrorBody : maxBody;
    // Subtracting from the limit avoids the overflow that adding a huge announced count could
    // cause. For an error body of 60000 bytes and a chunk of 10000, the 65536 cap leaves 5536 to
    // read.
    if (count > limit - response->body.size()) {
        if (response->status < 300) {
            fail(response, QNetworkReply::ProtocolFailure,
                 QStringLiteral("the answer is larger than %1 bytes").arg(maxBody));
            return false;
        }
        count = limit - response->body.size();
        *cut = true;
    }
    return readExactly(count, &response->body, response);
}

bool HttpConnection::readResponse(const QByteArray &method, Response *response, bool *nothingCame)
{
    do {
        if (!readHead(response, nothingCame))
            return false;
    } while (response->status < 200); // 100 Continue and the like come before the answer
    return readBody(method, response);
}

bool HttpConnection::readHead(Response *response, bool *nothingCame)
{
    // nothingCame turns false once a whole line has been read; from then on send() does not repeat
    // the request.
    QByteArray line;
    if (!readLine(&line, response))
        return false;
    *nothingCame = false;
    const QList<QByteArray> parts = line.split(' ');
    bool ok = false;
    // "HTTP/1.1 200 OK" splits into three parts and gives 200. Another protocol name or a second
    // part that is no number leaves ok false.
    response->status
            = parts.size() >= 2 && parts.first().startsWith("HTTP/1.") ? parts.at(1).toInt(&ok) : 0;
    if (!ok || response->status < 100) {
        fail(response, QNetworkReply::ProtocolFailure,
             QStringLiteral("not an HTTP response: %1").arg(QString::fromLatin1(line.left(80))));
        response->status = 0;
        return false;
    }
    // An interim answer may have filled these; only the final head's headers should remain.
    response->headers.clear();
    for (;;) {
        if (!readLine(&line, response))
            return false;
        if (line.isEmpty())
            break;
        // Only the first colon separates, so "Date: 10:20" keeps "10:20" whole. Lines without a
        // name before the colon are skipped.
        const int colon = line.indexOf(':');
        if (colon > 0)
            response->headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return true;
}

// Finds the end of the body in a fixed order: statuses and methods without one, then chunks, then
// Content-Length, then the end of the connection. Chunked goes before the length because HTTP
// gives it precedence.
bool HttpConnection::readBody(const QByteArray &method, Response *response)
{
    QByteArray line;
    // An error answer longer than its cap is cut there, and its connection is not kept.
    bool cut = false;
    const bool closes = response->header("Connection").toLower() == "close";
    // An answer to HEAD may announce a length, but no bytes follow; waiting for them would run
    // into the timeout.
    if (method == "HEAD" || response->status == 204 || response->status == 304) {
        reusable = !closes;
        return true;
    }
    if (response->header("Transfer-Encoding").toLower().contains("chunked")) {
        for (;;) {
            if (!readLine(&line, response))
                return false;
            bool ok = false;
            // The size is hexadecimal and may carry extensions after a ";": "1A;x=y" means 26
            // bytes.
            const qint64 size = line.split(';').first().trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
                fail(response, QNetworkReply::ProtocolFailure, QStringLiteral("a bad chunk size"));
                return false;
            }
            if (size == 0)
                break;
            if (!readBodyBytes(size, response, &cut))
                return false;
            // A shortened error text still counts as an answer, hence true.
            if (cut) {
                drop();
                return true;
            }
            // The line end after a chunk is not part of its size and has to be consumed before the
            // next size line.
            QByteArray crlf;
            if (!readExactly(2, &crlf, response))
                return false;
            if (crlf != "\r\n") {
                fail(response, QNetworkReply::ProtocolFailure,
                     QStringLiteral("a chunk does not end where its size says"));
                return false;
            }
        }
        // Trailers are read and discarded; left in the buffer, they would be taken for the start
        // of the next answer.
        do { // trailers, up to the empty line
            if (!readLine(&line, response))
                return false;
        } while (!line.isEmpty());
        reusable = !closes;
        return true;
    }
    const QByteArray lengthText = response->header("Content-Length");
    if (!lengthText.isEmpty()) {
        bool ok = false;
        const qint64 length = lengthText.toLongLong(&ok);
        if (!ok || length < 0) {
            fail(response, QNetworkReply::ProtocolFailure, QStringLiteral("a bad Content-Length"));
            return false;
        }
        if (!readBodyBytes(length, response, &cut))
            return false;
        if (cut)
            drop();
        else
            reusable = !closes;
        return true;
    }
    // Neither: the body ends with the connection.
    // What has come is read first: it is taken in pieces, so more may wait in the buffer.
    while (socket->bytesAvailable() > 0 || socket->waitForReadyRead(timeoutMs)) {
        // Asks only for bytes already buffered, so readExactly() does not wait here and the close
        // of the connection is seen by the loop itself.
        if (!readBodyBytes(qMin(socket->bytesAvailable(), readPiece), response, &cut))
            return false;
        if (cut) {
            drop();
            return true;
        }
    }
    // The loop also ends on a timeout. Only a close by the server marks a complete body; anything
    // else would pass off a partial one as whole.
    if (socket->error() != QAbstractSocket::RemoteHostClosedError) {
        fail(response, replyError(socket->error()), socket->errorString());
        return false;
    }
    drop();
    return true;
}
