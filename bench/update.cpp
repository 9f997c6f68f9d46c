// bench-update: a full update through the real MainWindow, as a player's Login starts it:
// login at the dev server, manifest and files from nginx, both reached through the tunnel
// proxy that maps the test host names onto local ports.
//
//   bench-update serve WWW_DIR [--origin devserver] [--round-trip MS [--mbit N]
//                              [--fault RULE]...]
//       runs the services in this process and its children, so the launcher's process
//       holds nothing else: nginx with the deployment configuration over WWW_DIR (the
//       launcher's content base is WWW_DIR/content/), the dev server for the login, and
//       the tunnel proxy; prints "http-port N" (nginx), "proxy-port N" and "ca-cert PATH"
//       (the test CA, for bench-update-tls, whose content is nginx's https over HTTP/2) and
//       "nginx-log PATH" (its access log), and stops them all at end of input. --origin devserver:
//       the plain content host is a dev server serving WWW_DIR/content instead of nginx. With
//       --round-trip, the content host (http and https) is reached through launcher-testproxy
//       adding that round trip, and the login host also over TLS; then it also prints "https-port
//       N" (nginx), "delay-http-port N" and "delay-https-port N" (the delaying proxies), "ca-cert
//       PATH" (the test CA), "delay-http-log PATH" (the plain proxy's request log) and "nginx-log
//       PATH" (its access log), then "delay-http-link PATH" and "delay-https-link PATH" (each
//       delaying proxy's link log: the bytes handed to the launcher every 100 ms). --mbit: the
//       delaying proxies are links of that rate each way.
//       --fault: a launcher-testproxy fault rule for the plain HTTP proxy
//   bench-update run --proxy N --game GAME_DIR [--hidden] [--timeout SECONDS] [--ca PATH]
//       logs in through that proxy and waits for the hand-over to the game; prints
//       key=value lines: the time from Login to the launch, its CPU time, the process's
//       peak resident memory (VmHWM), and how often the login box was painted. --ca: a CA
//       certificate (PEM) to trust, for bench-update-tls, the same built for https

#include "cputime.h"
#include "devserver.h"
#include "mainwindow.h"
#include "mainwindowprobe.h"
#include "myproxystyle.h"
#include "nginxserver.h"
#include "testca.h"
#include "testproxy.h"
#include "tunnelproxy.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

namespace {

const QString launchStatus = QStringLiteral("Entering the Quillverse...");

int usage()
{
    std::fputs("usage: bench-update serve WWW_DIR [--round-trip MS [--mbit N] [--fault RULE]...]\n"
               "       bench-update run --proxy N --game GAME_DIR [--hidden] [--timeout SECONDS]\n"
               "                        [--ca PATH]\n",
               stderr);
    return 2;
}

// A "VmHWM:   1234 kB" line of /proc/self/status, in KiB.
qint64 procStatusKib(const char *field)
{
    // A /proc file reports no size, so it is read to its end rather than tested for it.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Counts the paints of one widget.
class PaintCounter : public QObject
{
public:
    using QObject::QObject;
    int paints = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

int serve(const QStringList &args)
{
    int roundTripMs = -1;
    QString mbit;
    QStringList faults;
    bool devServerOrigin = false;
    for (int i = 1; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args.at(i) == QLatin1String("--origin") && hasValue
            && args.at(i + 1) == QLatin1String("devserver")) {
            devServerOrigin = true;
            ++i;
        } else if (args.at(i) == QLatin1String("--round-trip") && hasValue)
            roundTripMs = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--mbit") && hasValue)
            mbit = args.at(++i);
        else if (args.at(i) == QLatin1String("--fault") && hasValue)
            faults << QStringLiteral("--fault") << args.at(++i);
        else
            return usage();
    }
    if (args.isEmpty() || ((!faults.isEmpty() || !mbit.isEmpty()) && roundTripMs < 0)
        || (devServerOrigin && roundTripMs >= 0))
        return usage();
    TestCa ca;
    if (!ca.isValid()) {
        std::fprintf(stderr, "bench-update: %s\n", qUtf8Printable(ca.errorString()));
        return 1;
    }
    NginxServer nginx;
    if (!nginx.start(QFileInfo(args.at(0)).absoluteFilePath(), ca.certPath(), ca.keyPath())) {
        std::fprintf(stderr, "bench-update: %s\n", qUtf8Printable(nginx.errorString()));
        return 1;
    }
    QTemporaryDir scratch;
    DevServer accounts(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    if (!scratch.isValid()
        || !accounts.start(
                {QStringLiteral("--reports"), scratch.filePath(QStringLiteral("reports"))})) {
        std::fprintf(stderr, "bench-update: %s\n", qUtf8Printable(accounts.errorString()));
        return 1;
    }
    TunnelProxy proxy;
    proxy.map(QStringLiteral("accounts.launcher.test"), 80, accounts.port());

    DevServer tlsAccounts(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    const QStringList tlsAccountsArguments{
            QStringLiteral("--reports"),  scratch.filePath(QStringLiteral("reports")),
            QStringLiteral("--tls-cert"), ca.certPath(),
            QStringLiteral("--tls-key"),  ca.keyPath()};
    DevServer contentServer(QStringLiteral(LAUNCHER_DEVSERVER_PATH));
    std::unique_ptr<TestProxy> delayHttp;
    std::unique_ptr<TestProxy> delayHttps;
    if (roundTripMs < 0) {
        quint16 contentPort = nginx.httpPort();
        if (devServerOrigin) {
            const QString content = QDir(args.at(0)).absoluteFilePath(QStringLiteral("content"));
            if (!contentServer.start({QStringLiteral("--content"), content})) {
                std::fprintf(stderr, "bench-update: %s\n",
                             qUtf8Printable(contentServer.errorString()));
                return 1;
            }
            contentPort = contentServer.port();
        }
        if (!tlsAccounts.start(tlsAccountsArguments)) {
            std::fprintf(stderr, "bench-update: %s\n", qUtf8Printable(tlsAccounts.errorString()));
            return 1;
        }
        proxy.map(QStringLiteral("content.launcher.test"), 80, contentPort);
        proxy.map(QStringLiteral("content.launcher.test"), 443, nginx.httpsPort());
        proxy.map(QStringLiteral("accounts.launcher.test"), 443, tlsAccounts.port());
        std::printf("http-port %u\nproxy-port %u\nca-cert %s\nnginx-log %s\n", nginx.httpPort(),
                    proxy.port(), qUtf8Printable(ca.caCertificatePath()),
                    qUtf8Printable(QFileInfo(nginx.renderedConfigPath())
                                           .dir()
                                           .filePath(QStringLiteral("logs/access.log"))));
    } else {
#ifdef LAUNCHER_TESTPROXY_PATH
        QStringList delay{QStringLiteral("--round-trip"), QString::number(roundTripMs),
                          QStringLiteral("--lifetime"), QStringLiteral("0")};
        if (!mbit.isEmpty())
            delay << QStringLiteral("--mbit") << mbit;
        const QString httpLink = scratch.filePath(QStringLiteral("http-link.log"));
        const QString httpsLink = scratch.filePath(QStringLiteral("https-link.log"));
        delayHttp = std::make_unique<TestProxy>(QStringLiteral(LAUNCHER_TESTPROXY_PATH));
        delayHttps = std::make_unique<TestProxy>(QStringLiteral(LAUNCHER_TESTPROXY_PATH));
        if (!delayHttp->start(nginx.httpPort(),
                              delay + faults + QStringList{QStringLiteral("--link-log"), httpLink})
            || !delayHttps->start(nginx.httpsPort(),
                                  delay + QStringList{QStringLiteral("--link-log"), httpsLink})) {
            std::fprintf(stderr, "bench-update: %s%s\n", qUtf8Printable(delayHttp->errorString()),
                         qUtf8Printable(delayHttps->errorString()));
            return 1;
        }
        if (!tlsAccounts.start(tlsAccountsArguments)) {
            std::fprintf(stderr, "bench-update: %s\n", qUtf8Printable(tlsAccounts.errorString()));
            return 1;
        }
        proxy.map(QStringLiteral("accounts.launcher.test"), 443, tlsAccounts.port());
        proxy.map(QStringLiteral("content.launcher.test"), 80, delayHttp->port());
        proxy.map(QStringLiteral("content.launcher.test"), 443, delayHttps->port());
        std::printf("http-port %u\nproxy-port %u\nhttps-port %u\ndelay-http-port %u\n"
                    "delay-https-port %u\nca-cert %s\ndelay-http-log %s\nnginx-log %s\n"
                    "delay-http-link %s\ndelay-https-link %s\n",
                    nginx.httpPort(), proxy.port(), nginx.httpsPort(), delayHttp->port(),
                    delayHttps->port(), qUtf8Printable(ca.caCertificatePath()),
                    qUtf8Printable(delayHttp->logPath()),
                    qUtf8Printable(QFileInfo(nginx.renderedConfigPath())
                                           .dir()
                                           .filePath(QStringLiteral("logs/access.log"))),
                    qUtf8Printable(httpLink), qUtf8Printable(httpsLink));
#else
        std::fputs("bench-update: built without launcher-testproxy\n", stderr);
        return 1;
#endif
    }
    std::fflush(stdout);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) { }
    accounts.stop();
    tlsAccounts.stop();
    contentServer.stop();
    nginx.stop();
    return 0;
}

int run(const QStringList &args)
{
    quint16 proxyPort = 0;
    QString gameDir;
    bool hidden = false;
    int timeoutSeconds = 600;
    QString caPath;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        const bool hasValue = i + 1 < args.size();
        if (arg == QLatin1String("--proxy") && hasValue)
            proxyPort = quint16(args.at(++i).toUInt());
        else if (arg == QLatin1String("--game") && hasValue)
            gameDir = QFileInfo(args.at(++i)).absoluteFilePath();
        else if (arg == QLatin1String("--timeout") && hasValue)
            timeoutSeconds = args.at(++i).toInt();
        else if (arg == QLatin1String("--hidden"))
            hidden = true;
        else if (arg == QLatin1String("--ca") && hasValue)
            caPath = args.at(++i);
        else
            return usage();
    }
    if (proxyPort == 0 || gameDir.isEmpty() || !QFileInfo(gameDir).isDir())
        return usage();

    if (!caPath.isEmpty()) {
        // As TestCa::trustInThisProcess() does, for a CA another process made.
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(caPath);
        if (certificates.isEmpty()) {
            std::fprintf(stderr, "bench-update: no certificate in %s\n", qUtf8Printable(caPath));
            return 2;
        }
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(certificates);
        QSslConfiguration::setDefaultConfiguration(tls);
    }

    // As TunnelProxy::install() does for a proxy in this process.
    QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxyPort);
    proxy.setCapabilities(QNetworkProxy::TunnelingCapability
                          | QNetworkProxy::HostNameLookupCapability);
    QNetworkProxy::setApplicationProxy(proxy);
    // The launcher's own style, as its main() sets it.
    QApplication::setStyle(new MyProxyStyle(QApplication::style()));

    MainWindow window(nullptr, nullptr, gameDir);
    MainWindowProbe probe(window);
    // The login box carries the drop-shadow effect and holds the status line and the
    // progress bar: each of its paints runs the effect.
    PaintCounter loginBoxPaints;
    if (QWidget *loginBox = window.findChild<QWidget *>(QStringLiteral("LoginBox")))
        loginBox->installEventFilter(&loginBoxPaints);
    if (!hidden)
        window.show();
    QDir::setCurrent(gameDir);
    QCoreApplication::processEvents();
    const qint64 baselineKib = procStatusKib("VmRSS");

    // A timer that looks at the status text, so the launcher's event loop never sleeps.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    bool launched = false;
    // Where the time goes, by the status line seen at each look: downloads, and the
    // extraction with the digest that follows it (the digest loop shows no text of its own).
    QElapsedTimer phaseClock;
    qint64 downloadNs = 0;
    qint64 extractNs = 0;
    qint64 *phase = nullptr;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        const QString text = probe.statusText();
        if (phase)
            *phase += phaseClock.nsecsElapsed();
        phaseClock.start();
        phase = text.startsWith(QLatin1String("Downloading"))  ? &downloadNs
                : text.startsWith(QLatin1String("Extracting")) ? &extractNs
                                                               : nullptr;
        if (text == launchStatus) {
            launched = true;
            loop.quit();
        } else if (probe.formEnabled()) {
            loop.quit(); // the chain stopped with a message
        }
    });
    QTimer::singleShot(timeoutSeconds * 1000, &loop, &QEventLoop::quit);

    QElapsedTimer timer;
    timer.start();
    const qint64 cpuBefore = cpuNs();
    probe.login(QStringLiteral("player"), QStringLiteral("quill"));
    poll.start();
    loop.exec();
    const qint64 elapsedNs = timer.nsecsElapsed();
    const qint64 updateCpuNs = cpuNs() - cpuBefore;
    poll.stop();

    std::printf("launched=%d\nupdate_ms=%.1f\nupdate_cpu_ms=%.1f\nvmhwm_kib=%lld\n"
                "baseline_rss_kib=%lld\nlogin_box_paints=%d\ndownload_ms=%.1f\n"
                "extract_and_digest_ms=%.1f\nstatus=%s\n",
                launched ? 1 : 0, elapsedNs / 1e6, updateCpuNs / 1e6, procStatusKib("VmHWM"),
                baselineKib, loginBoxPaints.paints, downloadNs / 1e6, extractNs / 1e6,
                qUtf8Printable(probe.statusText().replace(QLatin1Char('\n'), QLatin1Char(' '))));
    std::fflush(stdout);
    return launched ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return usage();
    const QByteArray mode = argv[1];
    if (mode == "serve") {
        QCoreApplication app(argc, argv);
        return serve(QCoreApplication::arguments().mid(2));
    }
    if (mode == "run") {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        return run(QCoreApplication::arguments().mid(2));
    }
    return usage();
}
