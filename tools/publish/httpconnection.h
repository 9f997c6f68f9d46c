#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QUrl>

#include <memory>

class QIODevice;
class QTcpSocket;

// One kept-alive HTTP/1.1 connection to one server, spoken to synchronously from one thread.
//
// Why not QNetworkAccessManager: it writes a request's head and its body apart, with
// Nagle's algorithm on, so the body of a small upload waits for the server to acknowledge
// the head, which a server delays by up to 40 ms. That was most of the time of a small
// object. Here the head and the start of the body leave in one write on a socket without
// that delay.
class HttpConnection
{
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Response
    {
        int status = 0; // 0 when no response arrived
        Headers headers;
        QByteArray body;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString errorString;

        QByteArray header(const QByteArray &name) const; // the first of that name, any case
    };

    explicit HttpConnection(int timeoutMs);
    ~HttpConnection();

    // Sends method for url (its scheme, host, port, path and query as given) with headers
    // (Host and Content-Length are added), then body's next length bytes when body is set,
    // and reads the whole response (an error body up to 64 KiB). With "Expect: 100-continue"
    // among the headers the body waits for the server's go-ahead, and a request refused
    // before it is not sent whole. A kept-alive connection that the server closed meanwhile
    // is opened again once, before any byte of the response has come.
    Response send(const QByteArray &method, const QUrl &url, const Headers &headers,
                  QIODevice *body, qint64 length);

private:
    bool connectTo(const QUrl &url, Response *response);
    bool writeRequest(const QByteArray &head, QIODevice *body, qint64 length, Response *response);
    // Reads the "100 Continue" of a request whose body waits for it; answered: the server gave
    // its final answer instead, and the body is not to be sent.
    bool awaitContinue(const QByteArray &method, Response *response, bool *nothingCame,
                       bool *answered);
    bool readResponse(const QByteArray &method, Response *response, bool *nothingCame);
    bool readHead(Response *response, bool *nothingCame); // one status line and its headers
    bool readBody(const QByteArray &method, Response *response);
    bool readLine(QByteArray *line, Response *response);
    bool readExactly(qint64 count, QByteArray *into, Response *response);
    // count more bytes of the body, within the cap of its status; cut: an error body was cut
    // at its cap.
    bool readBodyBytes(qint64 count, Response *response, bool *cut);
    bool waitForData(Response *response);
    void fail(Response *response, QNetworkReply::NetworkError error, const QString &text);
    void drop();

    int timeoutMs;
    std::unique_ptr<QTcpSocket> socket;
    QString connectedTo; // "scheme://host:port" of the open connection
    bool reusable = false;
};
