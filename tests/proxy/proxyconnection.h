#pragma once

#include "httpmessage.h"
#include "rules.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>

class QFile;
class QTcpSocket;

struct ProxySettings
{
    QHostAddress targetAddress;
    quint16 targetPort = 0;
    qint64 roundTripMs = 0;
    // A link of this many bytes a second each way, shared by every connection (0: none).
    qint64 rateBytesPerSecond = 0;
    qint64 downLinkFreeNs = 0; // when the link towards the clients is free again
    qint64 upLinkFreeNs = 0;
    bool http = false; // parse HTTP/1.1: the request log per request, and the faults
    QList<FaultRule> rules;
    QFile *log = nullptr;
    qint64 deliveredToClients = 0; // bytes written towards the clients, all connections
};

// Bytes on their way to one socket, each handed over a fixed delay after it arrived, in
// order; nothing passes before the gate time (the handshake round trip of a new connection).
// With a link rate, bytes also wait their turn on the link the pipes of one direction share.
class DelayPipe : public QObject
{
public:
    DelayPipe(QTcpSocket *sink, qint64 delayNs, qint64 gateNs, const QElapsedTimer *clock,
              QObject *parent, qint64 rate = 0, qint64 *linkFreeNs = nullptr);

    void send(const QByteArray &bytes);
    void finish(); // close the sink once everything before has gone out
    void kick(); // the sink became writable (connected)
    qint64 backlog() const; // bytes queued here and in the sink's write buffer
    bool idle() const { return items.empty(); }

    std::function<void()> onDrained; // called when the backlog shrank
    qint64 *delivered = nullptr; // counts the bytes the sink handed to the system

private:
    struct Item
    {
        qint64 dueNs;
        QByteArray bytes;
        bool close;
    };

    void push(Item item);
    void deliver(bool notify);

    QTcpSocket *sink;
    qint64 delayNs;
    qint64 gateNs;
    qint64 rate; // bytes a second; 0: no link limit
    qint64 *linkFreeNs;
    const QElapsedTimer *clock;
    std::deque<Item> items;
    qint64 queued = 0;
    bool closing = false;
    QTimer timer;
};

// One client connection and its upstream connection to the target.
class ProxyConnection : public QObject
{
public:
    ProxyConnection(QTcpSocket *client, ProxySettings *settings, const QElapsedTimer *clock,
                    QObject *parent);
    ~ProxyConnection() override;

    std::function<void()> onFinished; // both sides closed; the owner deletes it later
    // Bytes written towards the client that the system has not yet passed on to it.
    qint64 unsentToClient() const;

private:
    // One request, from its head until its response went out (or the connection ended).
    struct Exchange
    {
        QByteArray method;
        QByteArray target;
        int status = 0;
        qint64 bytes = 0; // response body bytes passed to the client
        QList<QByteArray> notes;
        FaultPlan plan;
        bool requestDone = false;
        bool expectsContinue = false; // answered at its head; the body may never come
        bool logged = false;
    };

    void pumpClient();
    void pumpUpstream();
    void clientBytes(QByteArray data);
    void upstreamBytes(QByteArray data);
    void requestHead(const QByteArray &raw);
    void requestBody(const QByteArray &part, bool done);
    void requestComplete();
    void responseHead(const QByteArray &raw);
    void responseBody(const QByteArray &part);
    void responseComplete();
    void answerReady();
    void cut(Exchange &exchange, const QByteArray &note);
    void stall(Exchange &exchange);
    void clientGone();
    void upstreamGone();
    void upstreamEnded();
    void closeBoth();
    void maybeFinished();
    void logExchange(Exchange &exchange, const QByteArray &extraNote = {});
    void logLine(const QByteArray &line);

    ProxySettings *settings;
    const QElapsedTimer *clock;
    QTcpSocket *client;
    QTcpSocket *upstream;
    DelayPipe *toUpstream;
    DelayPipe *toClient;

    bool clientClosed = false;
    bool upstreamClosed = false;
    bool upstreamEndHandled = false;
    bool stalled = false;
    bool passThrough = false; // not HTTP after all: bytes pass untouched, no request log
    bool halted = false; // cut or stalled: no more bytes in either direction
    bool finishedSignalled = false;
    qint64 rawBytesToClient = 0;

    // Request side.
    QByteArray requestBuffer;
    bool inRequestBody = false;
    BodyFramer requestFramer;
    qint64 requestBodySent = 0;
    std::deque<Exchange> exchanges; // in order; the front is the one being answered

    // Response side.
    QByteArray responseBuffer;
    bool inResponseBody = false;
    bool tunnel = false; // after 101 Switching Protocols: bytes pass untouched
    BodyFramer responseFramer;
};
