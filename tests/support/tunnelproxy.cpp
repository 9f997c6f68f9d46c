/*
 * Runs an HTTP proxy in a thread of its own that sends named hosts to local ports. A connection's
 * request head is collected up to the blank line, its host and port are looked up in routes, and
 * bytes then flow both ways between the client and that local port. The sockets belong to the
 * proxy thread. TunnelProxy, used from the test thread, reaches them through blocking calls into
 * that thread, and shares the routes and targets under a mutex and the counters and flags as
 * atomics.
 */
#include "tunnelproxy.h"

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <atomic>

namespace {

// Checked only while the end of the head has not yet arrived.
constexpr int maxHeadBytes = 16 * 1024;
constexpr int pumpIntervalMs = 20;

// One client connection and, once its CONNECT is accepted, the upstream socket. Owns both
// sockets as children, so deleting it closes them.
struct Tunnel : QObject
{
    QTcpSocket *client = nullptr;
    // Null while the head is still being read. Set with established false, it means the connection
    // to the server is being made; clientData() tells its three stages apart by these two.
    QTcpSocket *upstream = nullptr;
    QByteArray head; // the CONNECT request as it arrives
    QByteArray pending; // client bytes that came before the upstream connection was up
    bool established = false;
    bool forwarded = false; // a plain request passed on, not a CONNECT
    bool upstreamDone = false; // the server closed; drain what is buffered, then close
    // Set once by finish(). The object lives on until its deferred deletion, so the handlers check
    // this before they touch the sockets.
    bool dead = false;
};

} // namespace

// Lives in the proxy thread; everything here runs there.
class TunnelProxyCore : public QObject
{
public:
    QMutex mutex; // guards routes and targets, which the test thread reads and writes
    QHash<QString, quint16> routes; // "host:port" (host lower-case) -> local port
    QStringList targets;
    // opened only grows, while open falls again when an established tunnel finishes. Refused
    // requests count in neither.
    std::atomic<int> opened{0};
    std::atomic<int> open{0};
    std::atomic<quint16> listenPort{0};
    std::atomic<bool> askForPassword{false};

    // Must run in the proxy thread, so that the server and the timer are created in the thread
    // whose event loop serves them. If listening fails, listenPort stays 0.
    void init()
    {
        server = new QTcpServer(this);
        connect(server, &QTcpServer::newConnection, this, [this] { acceptAll(); });
        if (server->listen(QHostAddress::LocalHost, 0))
            listenPort = server->serverPort();
        else
            qWarning("TunnelProxy: cannot listen: %s", qPrintable(server->errorString()));
        pumpTimer = new QTimer(this);
        pumpTimer->setInterval(pumpIntervalMs);
        connect(pumpTimer, &QTimer::timeout, this, [this] { pumpAll(); });
    }

    void shutdown()
    {
        // The children are the server, the timer and the tunnels, each tunnel taking its sockets
        // along. Deleting a child changes the parent's own list, hence the copy.
        const QObjectList kids = children();
        qDeleteAll(kids);
        tunnels.clear();
        server = nullptr;
        pumpTimer = nullptr;
    }

    void cutAll()
    {
        // finish() removes the tunnel from tunnels, so the loop walks a copy.
        const QList<Tunnel *> all = tunnels;
        for (Tunnel *t : all)
            finish(t, false);
    }

    void setThrottle(qint64 bytesPerSecond)
    {
        // Zero means unlimited, and negative values are treated the same.
        throttle = qMax<qint64>(0, bytesPerSecond);
        for (Tunnel *t : qAsConst(tunnels)) {
            if (t->upstream)
                t->upstream->setReadBufferSize(readBufferSize());
        }
        if (throttle > 0) {
            pumpTimer->start();
        } else {
            pumpTimer->stop();
            // Bytes held back by the old limit may be followed by no further readyRead, so they
            // are moved on here. throttle is already 0, so pumpAll() takes everything that is
            // buffered.
            pumpAll();
        }
    }

private:
    QTcpServer *server = nullptr;
    QTimer *pumpTimer = nullptr;
    QList<Tunnel *> tunnels;
    qint64 throttle = 0;

    // The share of each tunnel per tick, not of all together: 100000 bytes a second gives 100000 *
    // 20 / 1000 = 2000 bytes. At 10 the division gives 0, and the minimum of 1 keeps the data
    // moving. readBufferSize() turns 2000 into 4096, and uses 0, Qt's value for no limit, when
    // unthrottled.
    qint64 budgetPerTick() const { return qMax<qint64>(1, throttle * pumpIntervalMs / 1000); }

    // Throttled, Qt must not pull the whole response out of the kernel at once, or the
    // server would finish sending long before the client sees the bytes.
    qint64 readBufferSize() const { return throttle > 0 ? qMax<qint64>(4096, budgetPerTick()) : 0; }

    void acceptAll()
    {
        // One signal may stand for several waiting connections.
        while (QTcpSocket *client = server->nextPendingConnection()) {
            auto *t = new Tunnel;
            t->setParent(this);
            t->client = client;
            // Takes the socket from the server, its first parent, so that it goes when the tunnel
            // does.
            client->setParent(t);
            tunnels.append(t);
            connect(client, &QTcpSocket::readyRead, t, [this, t] { clientData(t); });
            connect(client, &QTcpSocket::disconnected, t, [this, t] { finish(t, true); });
            // Data may have arrived before readyRead was connected, and no new signal would
            // announce it.
            clientData(t);
        }
    }

    void refuse(Tunnel *t, const QByteArray &status)
    {
        t->client->write("HTTP/1.1 " + status
                         + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        finish(t, true);
    }

    void clientData(Tunnel *t)
    {
        if (t->dead)
            return;
        if (t->established) {
            t->upstream->write(t->client->readAll());
            return;
        }
        if (t->upstream) { // still connecting upstream
            t->pending += t->client->readAll();
            return;
        }

        // The head may come in several pieces; each call adds its bytes and searches again.
        t->head += t->client->readAll();
        const int end = t->head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (t->head.size() > maxHeadBytes)
                refuse(t, "431 Request Header Fields Too Large");
            return;
        }
        const int lineEnd = t->head.indexOf("\r\n");
        QList<QByteArray> words = t->head.left(lineEnd).split(' ');
        if (words.size() != 3)
            return refuse(t, "400 Bad Request");
        // No credentials are looked at: while the flag is set, each request line of three words
        // gets the 407. This comes before the lookup, so such requests are not listed in targets.
        if (askForPassword) {
            t->client->write("HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Proxy-Authenticate: Basic realm=\"test\"\r\n"
                             "Content-Length: 0\r\nConnection: close\r\n\r\n");
            return finish(t, true);
        }
        // A plain request in absolute form, as a proxy named by the system gets for http://:
        // passed on in origin form, one request per connection.
        QByteArray forward;
        if (words[0] != "CONNECT") {
            const QUrl url(QString::fromLatin1(words[1]));
            if (url.scheme() != QLatin1String("http") || url.host().isEmpty())
                return refuse(t, "405 Method Not Allowed");
            words[1] = url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded)
                               .toLatin1();
            if (words[1].isEmpty())
                words[1] = "/";
            forward = words.join(' ') + "\r\n";
            for (const QByteArray &line : t->head.mid(lineEnd + 2, end - lineEnd - 2).split('\n')) {
                // The client's connection headers are replaced by "Connection: close". The server
                // then closes after its response, which ends the tunnel; a second request on the
                // same connection would otherwise go out without being rewritten.
                const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
                if (name != "connection" && name != "proxy-connection" && !line.trimmed().isEmpty())
                    forward += line.trimmed() + "\r\n";
            }
            forward += "Connection: close\r\n\r\n";
            words[1] = url.host().toLatin1() + ':' + QByteArray::number(url.port(80));
            t->forwarded = true;
        }

        const QString target = QString::fromLatin1(words[1]);
        const int colon = target.lastIndexOf(QLatin1Char(':'));
        // Only the host is lower-cased, to match the keys made by map(): "Host.Test:443" looks up
        // "host.test:443".
        const QString key = target.left(colon).toLower() + target.mid(colon);
        quint16 localPort = 0;
        {
            QMutexLocker lock(&mutex);
            // Recorded as the client wrote it and before the route is known, so targets without a
            // route are listed too.
            targets.append(target);
            localPort = routes.value(key, 0);
        }
        if (colon <= 0 || localPort == 0)
            return refuse(t, "502 Bad Gateway");

        // Bytes after the blank line already belong to the tunnel, for example an early TLS
        // greeting, and are kept until the server is connected. For a CONNECT, forward is empty.
        t->pending = forward + t->head.mid(end + 4);
        t->head.clear();
        t->upstream = new QTcpSocket(t);
        // Set before connecting, so that the limit holds from the first response byte.
        t->upstream->setReadBufferSize(readBufferSize());
        connect(t->upstream, &QTcpSocket::connected, t, [this, t] { upstreamConnected(t); });
        connect(t->upstream, &QTcpSocket::readyRead, t, [this, t] { upstreamData(t); });
        connect(t->upstream, &QTcpSocket::disconnected, t, [this, t] { upstreamGone(t); });
        connect(t->upstream, &QAbstractSocket::errorOccurred, t, [this, t] {
            // Before the tunnel is up the client can still be told of the failure. Later the
            // stream is the server's, and an error ends it through disconnected.
            if (!t->established && !t->dead)
                refuse(t, "502 Bad Gateway");
        });
        t->upstream->connectToHost(QHostAddress::LocalHost, localPort);
    }

    void upstreamConnected(Tunnel *t)
    {
        if (t->dead)
            return;
        t->established = true;
        ++opened;
        ++open;
        // The 200 must reach the client ahead of any server bytes. A forwarded request gets none,
        // because the server's own response is its answer.
        if (!t->forwarded)
            t->client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        if (!t->pending.isEmpty())
            t->upstream->write(t->pending);
        t->pending.clear();
        upstreamData(t);
    }

    void upstreamData(Tunnel *t)
    {
        if (t->dead || !t->established || throttle > 0)
            return; // throttled: the pump timer moves the bytes
        t->client->write(t->upstream->readAll());
    }

    void upstreamGone(Tunnel *t)
    {
        if (t->dead)
            return;
        t->upstreamDone = true;
        // Throttled with bytes still buffered, the tunnel stays open and pumpAll() finishes it
        // once they are passed on.
        if (throttle == 0 || t->upstream->bytesAvailable() == 0) {
            t->client->write(t->upstream->readAll());
            finish(t, true);
        }
    }

    void pumpAll()
    {
        const QList<Tunnel *> all = tunnels;
        for (Tunnel *t : all) {
            if (t->dead || !t->established)
                continue;
            // The unlimited case occurs when setThrottle() has just lifted the limit.
            const qint64 budget = throttle > 0 ? budgetPerTick() : t->upstream->bytesAvailable();
            if (t->upstream->bytesAvailable() > 0)
                t->client->write(t->upstream->read(budget));
            if (t->upstreamDone && t->upstream->bytesAvailable() == 0)
                finish(t, true);
        }
    }

    // Graceful: what was written to the client still goes out before it is closed.
    void finish(Tunnel *t, bool graceful)
    {
        if (t->dead)
            return;
        // Set before the sockets are touched: abort() can emit disconnected at once, which leads
        // back here or to upstreamGone(), and both return on a dead tunnel.
        t->dead = true;
        tunnels.removeOne(t);
        if (t->established)
            --open;
        if (t->upstream)
            t->upstream->abort();
        if (graceful && t->client->state() == QAbstractSocket::ConnectedState) {
            connect(t->client, &QTcpSocket::disconnected, t, &QObject::deleteLater);
            t->client->disconnectFromHost();
            // With nothing left to send, the socket can be closed before disconnectFromHost()
            // returns. Calling deleteLater() twice does no harm, as the object is deleted once.
            if (t->client->state() == QAbstractSocket::UnconnectedState)
                t->deleteLater();
        } else {
            t->client->abort();
            // Deletion is deferred because finish() is often called from a signal of a socket that
            // the tunnel owns.
            t->deleteLater();
        }
    }
};

class TunnelProxy::Private
{
public:
    QThread thread;
    TunnelProxyCore *core = nullptr;
    bool installed = false;

    template<typename F>
    void inProxyThread(F f)
    {
        // Returns only after f has run, so f's captures stay valid and its effects are visible to
        // the caller. It needs the thread's event loop running, and calling it from the proxy
        // thread itself would deadlock.
        QMetaObject::invokeMethod(core, f, Qt::BlockingQueuedConnection);
    }
};

TunnelProxy::TunnelProxy()
    : d(std::make_unique<Private>())
{
    d->thread.setObjectName(QStringLiteral("TunnelProxy"));
    d->thread.start();
    d->core = new TunnelProxyCore;
    // The core is moved before init(), so what init() creates belongs to the proxy thread from the
    // start.
    d->core->moveToThread(&d->thread);
    d->inProxyThread([core = d->core] { core->init(); });
}

TunnelProxy::~TunnelProxy()
{
    // Done first, so that new connections of this process are no longer sent to a proxy that is
    // going away.
    uninstall();
    QThread *home = QThread::currentThread();
    d->inProxyThread([core = d->core, home] {
        core->shutdown();
        // An object can only be moved away by the thread it lives in, so this happens while the
        // proxy thread still runs. The core can then be deleted here after that thread has ended.
        core->moveToThread(home);
    });
    d->thread.quit();
    d->thread.wait();
    delete d->core;
}

quint16 TunnelProxy::port() const
{
    return d->core->listenPort;
}

void TunnelProxy::map(const QString &host, quint16 port, quint16 localPort)
{
    QMutexLocker lock(&d->core->mutex);
    // Mapping the same host and port again replaces the route; tunnels already connected keep
    // their server.
    d->core->routes.insert(host.toLower() + QLatin1Char(':') + QString::number(port), localPort);
}

void TunnelProxy::install()
{
    QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port());
    // Name lookup is left to the proxy, so that made-up host names reach it unresolved.
    proxy.setCapabilities(QNetworkProxy::TunnelingCapability
                          | QNetworkProxy::HostNameLookupCapability);
    QNetworkProxy::setApplicationProxy(proxy);
    d->installed = true;
}

void TunnelProxy::uninstall()
{
    if (!d->installed)
        return;
    // Sets no proxy at all, rather than one that was in place before install(). The installed flag
    // keeps this from touching a setting that this object did not make.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    d->installed = false;
}

void TunnelProxy::askForPassword(bool ask)
{
    // Applies to requests whose head is completed from now on; tunnels already open are not
    // affected.
    d->core->askForPassword = ask;
}

void TunnelProxy::cutAll()
{
    // When this returns, the connections have been aborted, with unsent bytes dropped, and
    // tunnelsOpen() has gone down accordingly.
    d->inProxyThread([core = d->core] { core->cutAll(); });
}

void TunnelProxy::setThrottle(qint64 bytesPerSecond)
{
    d->inProxyThread([core = d->core, bytesPerSecond] { core->setThrottle(bytesPerSecond); });
}

int TunnelProxy::tunnelsOpened() const
{
    return d->core->opened;
}

int TunnelProxy::tunnelsOpen() const
{
    return d->core->open;
}

QStringList TunnelProxy::connectTargets() const
{
    QMutexLocker lock(&d->core->mutex);
    // The copy is made under the lock, since the proxy thread may be adding a target.
    return d->core->targets;
}
