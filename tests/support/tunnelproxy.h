#pragma once

#include <QString>
#include <QStringList>

#include <memory>

// An HTTP proxy that only tunnels (CONNECT), so a launcher built for test host names such
// as accounts.launcher.test reaches services listening on 127.0.0.1 free ports. It runs in
// a thread of its own, so tunnels keep flowing while the test thread blocks.
//
//     TunnelProxy proxy;
//     proxy.map("accounts.launcher.test", 80, server.port());
//     proxy.install(); // this process's QNetworkAccessManagers now go through it
//
// Qt never sends 127.0.0.1 or localhost through an application proxy, which is why the test
// endpoints use *.launcher.test names. CONNECT to a target that is not mapped gets
// "502 Bad Gateway". A plain request in absolute form ("GET http://host/path", what a proxy
// the system names gets for http://) is passed on to the mapped target as one request per
// connection; any other request gets "405 Method Not Allowed".
class TunnelProxy
{
public:
    TunnelProxy(); // listens on 127.0.0.1, on a free port
    ~TunnelProxy(); // closes every tunnel; restores QNetworkProxy::NoProxy if installed
    TunnelProxy(const TunnelProxy &) = delete;
    TunnelProxy &operator=(const TunnelProxy &) = delete;

    quint16 port() const; // 0 if listening failed

    // CONNECT host:port (host compared case-insensitively) goes to 127.0.0.1:localPort.
    void map(const QString &host, quint16 port, quint16 localPort);

    // Makes this proxy the application proxy (HttpProxy with exactly TunnelingCapability |
    // HostNameLookupCapability: Qt then tunnels plain http:// as well and sends origin-form
    // requests through the tunnel). uninstall() sets NoProxy again.
    void install();
    void uninstall();

    // true: every request is answered "407 Proxy Authentication Required", as a proxy that
    // wants a password the launcher does not have.
    void askForPassword(bool ask);

    // Closes every open tunnel abruptly, both sides, as a network cut mid-transfer would.
    void cutAll();

    // Limits the server-to-client direction of every tunnel to about bytesPerSecond
    // (0: unlimited, the default), so a test can act while a download is under way.
    void setThrottle(qint64 bytesPerSecond);

    int tunnelsOpened() const; // CONNECTs answered with 200 since construction
    int tunnelsOpen() const; // tunnels currently open
    QStringList connectTargets() const; // "host:port" of every CONNECT or request, in order

    class Private;

private:
    std::unique_ptr<Private> d;
};
