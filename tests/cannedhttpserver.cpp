/*
 * Serves canned HTTP replies to tests from a table keyed by path. Each new socket is wired to
 * readRequest, which gathers bytes in a property of that socket, cuts whole requests off the
 * front, records them in requests and writes what response builds. A path's reply is looked up
 * when its request is read, so set it before the client sends. All of it runs on signals and needs
 * a running event loop.
 */
#include "cannedhttpserver.h"

#include <QTcpSocket>

// The first header of that name wins. A missing header and an empty one both give empty bytes.
QByteArray CannedHttpServer::Request::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

CannedHttpServer::CannedHttpServer(QObject *parent)
    : QObject(parent)
{
    // Port 0 lets the system pick a free port, which port() then reports.
    server.listen(QHostAddress::LocalHost, 0);
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            // A socket starts as a child of the QTcpServer. From here this object owns it and
            // deletes it at the end if it has not gone before.
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

void CannedHttpServer::setReply(const QByteArray &path, const Reply &reply)
{
    replies.insert(path, reply);
}

// A status outside the switch keeps the reason "Canned", as in "302 Canned"; clients go by the
// number. Each line in extraHeaders must bring its own line end, as it is pasted in unchanged.
QByteArray CannedHttpServer::response(const Reply &reply, const QByteArray &extraHeaders)
{
    QByteArray reason = "Canned";
    switch (reply.status) {
    case 200:
        reason = "OK";
        break;
    case 401:
        reason = "Unauthorized";
        break;
    case 404:
        reason = "Not Found";
        break;
    case 500:
        reason = "Internal Server Error";
        break;
    }
    QByteArray response = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason + "\r\n";
    response += "Content-Type: " + reply.contentType + "\r\n" + extraHeaders;
    // On a connection that stays open, this length is how the client finds the end of the body.
    response += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    response += reply.body;
    return response;
}

void CannedHttpServer::setRedirect(const QByteArray &path, int status, const QByteArray &location)
{
    replies.insert(path, Reply{status, "text/html", "<p>moved</p>"});
    locations.insert(path, location);
}

// TCP may split or join requests at any byte. What is left over waits in the "buffer" property for
// the next call, and the loop takes as many whole requests as have arrived.
void CannedHttpServer::readRequest(QTcpSocket *socket)
{
    // Keep-alive: several requests may follow one another on the same connection.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    for (;;) {
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            break;
        // Trimming each line drops the carriage return that the split leaves. value() gives empty
        // bytes for a missing part, so a malformed request line does not go out of range.
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        Request request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        qint64 contentLength = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = line.indexOf(':');
            if (colon < 0)
                continue;
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            if (line.left(colon).trimmed().toLower() == "content-length")
                contentLength = line.mid(colon + 1).trimmed().toLongLong();
        }
        const QByteArray path = request.target.left(request.target.indexOf('?') < 0
                                                            ? request.target.size()
                                                            : request.target.indexOf('?'));
        const Reply reply = replies.value(path, Reply{404, "text/plain", "not found"});
        // The 4 is the blank line after the head: with headEnd 50 and a body of 10, the request is
        // whole at 64 bytes. Until then the head is parsed afresh on each call.
        if (buffer.size() < headEnd + 4 + contentLength) {
            // A client that waits for the go-ahead gets it, or its refusal before the body.
            if (request.header("expect").toLower() == "100-continue"
                && !socket->property("continued").toBool()) {
                // The "continued" property keeps the go-ahead from being sent again while the body
                // comes in pieces. A status of 0 takes neither branch, so that client goes on
                // waiting.
                if (reply.status >= 200 && reply.status < 300) {
                    socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                    socket->setProperty("continued", true);
                } else if (reply.status != 0) {
                    request.body = buffer.mid(headEnd + 4);
                    requests.append(request);
                    socket->write(response(reply, "Connection: close\r\n"));
                    socket->disconnectFromHost();
                    return;
                }
            }
            break;
        }
        // The next request on this connection may need a go-ahead of its own.
        socket->setProperty("continued", false);
        request.body = buffer.mid(headEnd + 4, int(contentLength));
        buffer.remove(0, headEnd + 4 + int(contentLength));
        // Recorded before any answer, so a test that has the reply also finds the request, and
        // held requests are listed too.
        requests.append(request);
        if (reply.status == 0)
            continue; // held: the client waits for an answer that never comes
        socket->write(response(reply,
                               locations.contains(path)
                                       ? "Location: " + locations.value(path) + "\r\n"
                                       : QByteArray()));
    }
    socket->setProperty("buffer", buffer);
}
