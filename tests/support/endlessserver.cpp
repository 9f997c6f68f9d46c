/*
 * Answers one request per connection with whatever serve() stored for its path, so that a client
 * can be tried against complete, truncated, stalled and unending bodies. The readyRead handler
 * waits for the request line and passes its path to answer(), which looks it up in routes and
 * writes the reply. All of it is driven by socket signals, so the thread's event loop must run.
 */
#include "endlessserver.h"

#include <QTcpSocket>

namespace {
const QByteArray filler(64 * 1024, ' ');
}

EndlessServer::EndlessServer(QObject *parent)
    : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
                // The request line may arrive in pieces; once answered, later header bytes must
                // not trigger a second reply.
                if (socket->property("answered").toBool() || !socket->canReadLine())
                    return;
                const QList<QByteArray> request = socket->readLine().split(' ');
                if (request.size() < 2)
                    return;
                socket->setProperty("answered", true);
                // path() drops the query: "/a?x=1" finds the route "/a".
                answer(socket, QUrl(QString::fromLatin1(request.at(1))).path());
            });
        }
    });
}

bool EndlessServer::start()
{
    // Port 0 lets the system pick a free one, so baseUrl() is meaningful only after this succeeds.
    return server.listen(QHostAddress::LocalHost, 0);
}

QUrl EndlessServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()));
}

void EndlessServer::serve(const QString &path, Mode mode, const QByteArray &body)
{
    routes.insert(path, {mode, body});
}

void EndlessServer::answer(QTcpSocket *socket, const QString &path)
{
    const auto route = routes.constFind(path);
    if (route == routes.cend()) {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    switch (route->mode) {
    case Fixed:
        socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
                      + QByteArray::number(route->body.size()) + "\r\n\r\n" + route->body);
        socket->disconnectFromHost();
        return;
    case HugeLength:
        // One byte of the announced 600 MiB, then the socket stays open and the client keeps
        // waiting.
        socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 629145600\r\n\r\n{");
        return;
    case CutShort:
        // A 5-byte body is announced as 5, but 2 bytes are sent.
        socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: "
                      + QByteArray::number(route->body.size()) + "\r\n\r\n"
                      + route->body.left(route->body.size() / 2));
        socket->disconnectFromHost();
        return;
    case Endless: {
        socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"game-server\": \"");
        // More as soon as the last lot has gone: the client sees bytes as fast as it reads.
        const auto more = [socket] {
            // Caps the unsent data at about 256 KiB; the state check ends the loop once the client
            // hangs up.
            while (socket->bytesToWrite() < 4 * filler.size()
                   && socket->state() == QAbstractSocket::ConnectedState) {
                socket->write(filler);
            }
        };
        connect(socket, &QTcpSocket::bytesWritten, this, more);
        more();
        return;
    }
    }
}
