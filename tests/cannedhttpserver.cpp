#include "cannedhttpserver.h"

#include <QTcpSocket>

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
    server.listen(QHostAddress::LocalHost, 0);
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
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

void CannedHttpServer::setRedirect(const QByteArray &path, int status, const QByteArray &location)
{
    replies.insert(path, Reply{status, "text/html", "<p>moved</p>"});
    locations.insert(path, location);
}

void CannedHttpServer::readRequest(QTcpSocket *socket)
{
    // Keep-alive: several requests may follow one another on the same connection.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    for (;;) {
        const int headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            break;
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
        if (buffer.size() < headEnd + 4 + contentLength)
            break;
        request.body = buffer.mid(headEnd + 4, int(contentLength));
        buffer.remove(0, headEnd + 4 + int(contentLength));
        requests.append(request);

        const QByteArray path = request.target.left(request.target.indexOf('?') < 0
                                                        ? request.target.size()
                                                        : request.target.indexOf('?'));
        Reply reply;
        if (replies.contains(path))
            reply = replies.value(path);
        else
            reply = Reply{404, "text/plain", "not found"};
        if (reply.status == 0)
            continue; // held: the client waits for an answer that never comes
        QByteArray reason = "Canned";
        switch (reply.status) {
        case 200: reason = "OK"; break;
        case 401: reason = "Unauthorized"; break;
        case 404: reason = "Not Found"; break;
        case 500: reason = "Internal Server Error"; break;
        }
        QByteArray response = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason + "\r\n";
        response += "Content-Type: " + reply.contentType + "\r\n";
        if (locations.contains(path))
            response += "Location: " + locations.value(path) + "\r\n";
        response += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
        response += reply.body;
        socket->write(response);
    }
    socket->setProperty("buffer", buffer);
}
