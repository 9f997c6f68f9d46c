// launcher-devserver: a local account service and content server for the launcher.
//
//   launcher-devserver [--host 127.0.0.1] [--port 8450] [--accounts FILE] [--content DIR]
//                      [--test-content DIR] [--reports DIR] [--tls-cert FILE --tls-key FILE]
//                      [--request-log FILE]
//
// The first line on standard output is "listening on http://HOST:PORT" (https:// with TLS);
// scripts and tests wait for it, which is what makes "--port 0" (any free port) usable.
// SIGINT and SIGTERM stop it with exit code 0.

#include "guardedserver.h"
#include "launcherversion.h"
#include "service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include <pthread.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

namespace {

std::string local8Bit(const QString &text)
{
    return text.toLocal8Bit().toStdString();
}

int fail(const std::string &message)
{
    std::fprintf(stderr, "launcher-devserver: %s\n", message.c_str());
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    // The parser's help and version texts come from the application object. It runs no
    // event loop: the server's own threads do the work.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("launcher-devserver"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LAUNCHER_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
            QStringLiteral("Local account service (login, bug reports) and content server."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption hostOption("host", "Address to listen on.", "address", "127.0.0.1");
    const QCommandLineOption portOption("port", "Port to listen on; 0 picks a free one.", "port",
                                        "8450");
    const QCommandLineOption accountsOption(
            "accounts", "File of user:password lines (default: the account player:quill).", "file");
    const QCommandLineOption contentOption("content", "Folder served under /content/.", "dir");
    const QCommandLineOption testContentOption("test-content",
                                               "Folder served under /test-content/.", "dir");
    const QCommandLineOption reportsOption("reports", "Folder bug reports are stored in.", "dir",
                                           "reports");
    const QCommandLineOption certOption("tls-cert", "Serve HTTPS with this certificate (PEM).",
                                        "file");
    const QCommandLineOption keyOption("tls-key", "Private key of --tls-cert (PEM).", "file");
    const QCommandLineOption logOption("request-log", "Append one JSON line per request here.",
                                       "file");
    const QCommandLineOption parentOption(
            "stop-with-parent",
            "Stop when the process that started it ends (tests: no server outlives a crash).");
    const QCommandLineOption tokenLifetimeOption(
            "token-lifetime", "Seconds a login's token is accepted for bug reports.", "seconds",
            "3600");
    parser.addOptions({hostOption, portOption, accountsOption, contentOption, testContentOption,
                       reportsOption, certOption, keyOption, logOption, tokenLifetimeOption,
                       parentOption});
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(local8Bit(parser.errorText()));
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        return fail("unexpected argument " + local8Bit(parser.positionalArguments().first()));

    bool portOk = false;
    const int port = parser.value(portOption).toInt(&portOk);
    if (!portOk || port < 0 || port > 65535)
        return fail("--port expects a number from 0 to 65535");
    if (parser.isSet(certOption) != parser.isSet(keyOption))
        return fail("--tls-cert and --tls-key go together");
    bool lifetimeOk = false;
    const int tokenLifetime = parser.value(tokenLifetimeOption).toInt(&lifetimeOk);
    if (!lifetimeOk || tokenLifetime < 1)
        return fail("--token-lifetime expects a number of seconds from 1 up");

    ServiceOptions options;
    if (parser.isSet(accountsOption)) {
        std::string error;
        auto accounts = Accounts::load(local8Bit(parser.value(accountsOption)), &error);
        if (!accounts)
            return fail(error);
        options.accounts = std::move(*accounts);
    }
    options.contentDir = local8Bit(parser.value(contentOption));
    options.testContentDir = local8Bit(parser.value(testContentOption));
    options.reportsDir = local8Bit(parser.value(reportsOption));
    options.requestLogPath = local8Bit(parser.value(logOption));
    options.tokenLifetime = std::chrono::seconds(tokenLifetime);
    for (const QCommandLineOption *folder : {&contentOption, &testContentOption}) {
        if (parser.isSet(*folder) && !QFileInfo(parser.value(*folder)).isDir())
            qWarning("--%s %s is not a folder; its requests will get 404",
                     qPrintable(folder->names().first()), qPrintable(parser.value(*folder)));
    }

    // The signals are taken by sigwait() below, so they are blocked before any thread
    // exists; every thread the server starts inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
#ifdef __linux__
    if (parser.isSet(parentOption)) {
        const pid_t parent = getppid();
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) // the parent was already gone
            return 0;
    }
#endif

    const bool tls = parser.isSet(certOption);
    std::unique_ptr<httplib::Server> server;
    if (tls) {
        auto tlsServer
                = std::make_unique<httplib::SSLServer>(local8Bit(parser.value(certOption)).c_str(),
                                                       local8Bit(parser.value(keyOption)).c_str());
        if (!tlsServer->is_valid())
            return fail("cannot load the TLS certificate or key");
        // The head and body limits need the plain socket; over TLS only the worker count
        // applies.
        tlsServer->new_task_queue = [] { return new httplib::ThreadPool(serverWorkerCount); };
        server = std::move(tlsServer);
    } else {
        RequestBodyLimits body;
        body.maxBytes = maxBodyBytes;
        server = std::make_unique<GuardedServer>(RequestHeadLimits(), body);
    }
    // Short, so that a stop does not wait long for idle keep-alive connections.
    server->set_keep_alive_timeout(2);

    Service service(std::move(options));
    std::string error;
    if (!service.prepare(&error))
        return fail(error);
    service.install(*server);

    const std::string host = local8Bit(parser.value(hostOption));
    const int boundPort = port == 0 ? server->bind_to_any_port(host)
                                    : (server->bind_to_port(host, port) ? port : -1);
    if (boundPort <= 0)
        return fail("cannot listen on " + host + ":" + std::to_string(port));
    std::printf("listening on %s://%s:%d\n", tls ? "https" : "http", host.c_str(), boundPort);
    std::fflush(stdout);

    bool listenFailed = false;
    std::atomic<bool> listenerDone{false};
    std::thread listener([&] {
        if (!server->listen_after_bind()) {
            listenFailed = true;
            kill(getpid(), SIGTERM); // wakes the sigwait() below
        }
        listenerDone = true;
    });

    int received = 0;
    sigwait(&stopSignals, &received);
    // A signal can come before the listener has entered its accept loop, and stop() only
    // affects a server that runs, so wait until it does (or has already given up).
    while (!listenerDone) {
        if (server->is_running()) {
            server->stop();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    listener.join();
    return listenFailed ? 1 : 0;
}
