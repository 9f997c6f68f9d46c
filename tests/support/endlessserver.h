#pragma once

#include <QByteArray>
#include <QHash>
#include <QTcpServer>
#include <QUrl>

// A hostile HTTP server on 127.0.0.1: each path answers 200 with fixed bytes, or streams
// bytes without end (until the client hangs up), or announces a length it never sends, or
// sends half of a body and hangs up.
// Everything else is 404.
class EndlessServer : public QObject
{
    Q_OBJECT

public:
    enum Mode { Fixed, Endless, HugeLength, CutShort };

    explicit EndlessServer(QObject *parent = nullptr);
    bool start();
    QUrl baseUrl() const;

    void serve(const QString &path, Mode mode, const QByteArray &body = QByteArray());

private:
    void answer(class QTcpSocket *socket, const QString &path);

    QTcpServer server;
    struct Route
    {
        Mode mode = Fixed;
        QByteArray body;
    };
    QHash<QString, Route> routes;
};
