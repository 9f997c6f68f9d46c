#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QTcpServer>

// A tiny HTTP/1.1 server on a free loopback port that answers each path with a canned
// reply and records every request as it arrived on the wire: for replies no real service
// would give (a lower-case "ok", an HTML page) and for checking exact request bytes.
class CannedHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query, as sent
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        QByteArray header(const QByteArray &name) const;
    };

    struct Reply
    {
        int status = 200; // 0: never answer, to catch the client mid-request
        QByteArray contentType = "application/json";
        QByteArray body;
    };

    explicit CannedHttpServer(QObject *parent = nullptr);

    quint16 port() const { return server.serverPort(); }

    // Requests whose path (before any '?') equals path get reply; others get 404. A request
    // with "Expect: 100-continue" gets "100 Continue" when its reply is a 2xx, else its reply
    // at once, before its body, and the connection is closed.
    void setReply(const QByteArray &path, const Reply &reply);
    // Requests for path get status with a Location header naming location.
    void setRedirect(const QByteArray &path, int status, const QByteArray &location);

    QList<Request> requests;

private:
    static QByteArray response(const Reply &reply, const QByteArray &extraHeaders = {});
    void readRequest(QTcpSocket *socket);

    QTcpServer server;
    QMap<QByteArray, Reply> replies;
    QMap<QByteArray, QByteArray> locations;
};
