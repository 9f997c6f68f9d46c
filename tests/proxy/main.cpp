// launcher-testproxy: a loopback TCP proxy for tests and benchmarks.
//
//   launcher-testproxy --target HOST:PORT [--port 0] [--round-trip MS] [--mbit N] [--http]
//                      [--fault "WORDS"]... [--log FILE] [--link-log FILE]
//                      [--max-connections N] [--lifetime SECONDS] [--stop-with-parent]
//
// It listens on 127.0.0.1 and forwards every connection to the target, which must be a
// loopback address. The first line on standard output is "listening on 127.0.0.1:PORT".
// --round-trip adds that round-trip time: each direction's bytes pass half of it after they
// arrive, and a new connection waits one round trip (its handshake) before its first bytes
// pass. --mbit makes each direction a link of that rate that all connections share: bytes
// wait their turn on it, as on a player's line. Any protocol passes (TLS, HTTP/2). --http
// reads plain HTTP/1.1 to log one line per request ("METHOD TARGET STATUS BODY_BYTES
// [NOTES]", written when its response is done) and to apply --fault rules (rules.h lists
// them); without it the log has one line per
// connection ("TCP - - BYTES_TO_CLIENT"). --link-log writes, every 100 ms while bytes move,
// "MS BYTES": the milliseconds since the start and the bytes that reached the clients so far
// (written, less what still waits in the system's send queue), whatever the protocol. SIGINT and
// SIGTERM stop it with exit code 0.

#include "proxyconnection.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSet>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <csignal>
#include <cstdio>

#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

int fail(const QString &message)
{
    std::fprintf(stderr, "launcher-testproxy: %s\n", qUtf8Printable(message));
    return 2;
}

// Loopback only: this program must never become a way out of the machine.
bool loopbackAddress(const QString &text, QHostAddress *address)
{
    *address = text == QLatin1String("localhost") ? QHostAddress(QHostAddress::LocalHost)
                                                  : QHostAddress(text);
    return !address->isNull() && address->isLoopback();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
            "Loopback proxy that adds a round trip and, for plain HTTP/1.1, faults.\n\n"
            "A --fault is one fault and what it applies to, as words:\n"
            "  answer=STATUS [body-file=PATH] [type=TYPE]  answer here, never forward\n"
            "  cut-request=K    forward the head and K body bytes, then close\n"
            "  cut-response=K   pass the response head and K body bytes, then close\n"
            "  stall=K          pass the response head and K body bytes, then hold\n"
            "  strip-range      remove Range and If-Range from the request\n"
            "  close            close the connection after the response, unannounced\n"
            "  new-validator    a new ETag and Last-Modified on every response\n"
            "  method=M path=PATTERN times=N   which requests (default: all); '*' in\n"
            "                   PATTERN matches anything; without '?' it is matched\n"
            "                   against the path without its query\n\n"
            "The log has one line per request: METHOD TARGET STATUS BODY_BYTES [NOTES]."));
    parser.addHelpOption();
    const QCommandLineOption targetOption("target", "Loopback address to forward to.", "host:port");
    const QCommandLineOption hostOption("host", "Loopback address to listen on.", "address",
                                        "127.0.0.1");
    const QCommandLineOption portOption("port", "Port to listen on; 0 picks a free one.", "port",
                                        "0");
    const QCommandLineOption delayOption("round-trip", "Round-trip time to add.", "ms", "0");
    const QCommandLineOption rateOption("mbit",
                                        "Link rate each way, in megabits a second, shared by "
                                        "every connection (0: none).",
                                        "n", "0");
    const QCommandLineOption httpOption("http", "Read plain HTTP/1.1: request log and faults.");
    const QCommandLineOption faultOption("fault", "A fault rule (implies --http).", "words");
    const QCommandLineOption logOption("log", "Append the request log here.", "file");
    const QCommandLineOption linkLogOption(
            "link-log", "Append the bytes handed to the clients every 100 ms here.", "file");
    const QCommandLineOption maxOption("max-connections", "Connections open at once.", "n", "256");
    const QCommandLineOption lifetimeOption("lifetime", "Stop after this many seconds (0: never).",
                                            "seconds", "3600");
    const QCommandLineOption parentOption("stop-with-parent",
                                          "Stop when the process that started it ends.");
    parser.addOptions({targetOption, hostOption, portOption, delayOption, rateOption, httpOption,
                       faultOption, logOption, linkLogOption, maxOption, lifetimeOption,
                       parentOption});
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        return fail(
                QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    ProxySettings settings;
    const QString target = parser.value(targetOption);
    const int colon = target.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const uint targetPort = target.mid(colon + 1).toUInt(&ok);
    QString targetHost = target.left(colon);
    if (targetHost.startsWith(QLatin1Char('[')) && targetHost.endsWith(QLatin1Char(']')))
        targetHost = targetHost.mid(1, targetHost.size() - 2);
    if (colon <= 0 || !ok || targetPort == 0 || targetPort > 65535)
        return fail(QStringLiteral("--target expects HOST:PORT"));
    if (!loopbackAddress(targetHost, &settings.targetAddress))
        return fail(QStringLiteral("--target %1 is not a loopback address").arg(target));
    settings.targetPort = quint16(targetPort);

    QHostAddress listenAddress;
    if (!loopbackAddress(parser.value(hostOption), &listenAddress))
        return fail(QStringLiteral("--host %1 is not a loopback address")
                            .arg(parser.value(hostOption)));
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535)
        return fail(QStringLiteral("--port expects a number from 0 to 65535"));
    settings.roundTripMs = parser.value(delayOption).toLongLong(&ok);
    if (!ok || settings.roundTripMs < 0 || settings.roundTripMs > 60000)
        return fail(QStringLiteral("--round-trip expects milliseconds from 0 to 60000"));
    const qint64 mbit = parser.value(rateOption).toLongLong(&ok);
    if (!ok || mbit < 0 || mbit > 100000)
        return fail(QStringLiteral("--mbit expects megabits a second from 0 to 100000"));
    settings.rateBytesPerSecond = mbit * 1000000 / 8;
    const int maxConnections = parser.value(maxOption).toInt(&ok);
    if (!ok || maxConnections < 1)
        return fail(QStringLiteral("--max-connections expects a positive number"));
    const int lifetime = parser.value(lifetimeOption).toInt(&ok);
    if (!ok || lifetime < 0)
        return fail(QStringLiteral("--lifetime expects seconds"));

    const QStringList faults = parser.values(faultOption);
    for (const QString &ruleText : faults) {
        FaultRule rule;
        QString error;
        if (!FaultRule::parse(ruleText, &rule, &error))
            return fail(error);
        settings.rules.append(rule);
    }
    settings.http = parser.isSet(httpOption) || !settings.rules.isEmpty();

    QFile log;
    if (parser.isSet(logOption)) {
        log.setFileName(parser.value(logOption));
        if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
            return fail(
                    QStringLiteral("cannot open %1: %2").arg(log.fileName(), log.errorString()));
        settings.log = &log;
    }

    QFile linkLog;
    QTimer linkTicker;
    qint64 loggedBytes = 0;
    if (parser.isSet(linkLogOption)) {
        linkLog.setFileName(parser.value(linkLogOption));
        if (!linkLog.open(QIODevice::WriteOnly | QIODevice::Append))
            return fail(QStringLiteral("cannot open %1: %2")
                                .arg(linkLog.fileName(), linkLog.errorString()));
    }

    std::signal(SIGPIPE, SIG_IGN);
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return fail(QStringLiteral("cannot set up signal handling"));
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
#ifdef __linux__
    if (parser.isSet(parentOption)) {
        const pid_t parent = getppid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            return 0;
    }
#endif
    if (lifetime > 0)
        QTimer::singleShot(lifetime * 1000, &app, &QCoreApplication::quit);

    QElapsedTimer clock;
    clock.start();
    QSet<ProxyConnection *> open;
    const auto logLink = [&] {
        // What reached the clients: written, less what waits in the system's send queues.
        qint64 reached = settings.deliveredToClients;
        for (const ProxyConnection *connection : qAsConst(open))
            reached -= connection->unsentToClient();
        if (reached == loggedBytes)
            return;
        loggedBytes = reached;
        linkLog.write(QByteArray::number(clock.elapsed()) + ' ' + QByteArray::number(loggedBytes)
                      + '\n');
        linkLog.flush();
    };
    if (linkLog.isOpen()) {
        linkTicker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&linkTicker, &QTimer::timeout, &app, logLink);
        linkTicker.start(100);
    }
    QTcpServer server;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *client = server.nextPendingConnection()) {
            if (open.size() >= maxConnections) {
                qWarning("launcher-testproxy: %d connections open; refusing another",
                         maxConnections);
                client->abort();
                client->deleteLater();
                continue;
            }
            auto *connection = new ProxyConnection(client, &settings, &clock, &server);
            open.insert(connection);
            connection->onFinished = [connection, &open] {
                open.remove(connection);
                connection->deleteLater();
            };
        }
    });
    if (!server.listen(listenAddress, quint16(port)))
        return fail(QStringLiteral("cannot listen on %1:%2: %3")
                            .arg(listenAddress.toString())
                            .arg(port)
                            .arg(server.errorString()));
    std::printf(
            "listening on %s:%u\n",
            qUtf8Printable(listenAddress.protocol() == QAbstractSocket::IPv6Protocol
                                   ? QLatin1Char('[') + listenAddress.toString() + QLatin1Char(']')
                                   : listenAddress.toString()),
            server.serverPort());
    std::fflush(stdout);

    const int status = app.exec();
    if (linkLog.isOpen())
        logLink();
    server.close();
    // Connections still open go now; their unfinished requests are logged as such.
    qDeleteAll(open);
    return status;
}
