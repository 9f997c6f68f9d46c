#pragma once

#include <QHash>
#include <QList>
#include <QMutex>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QString>

#include <atomic>

// The proxies the player's system names for the launcher's requests (the login, the update,
// the bug report): on Windows its settings, elsewhere the lower-case http_proxy, https_proxy
// and no_proxy variables. Each address is asked about once per login: on Windows an answer
// may run the network's configuration script, and an update makes thousands of requests.
class SystemProxies : public QNetworkProxyFactory
{
public:
    // Makes a SystemProxies the application's proxy factory (the toolkit owns it).
    static void install();
    // A new login asks the system again.
    static void newLogin();

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;

private:
    static std::atomic<int> generation;

    QMutex mutex; // the toolkit asks from its network threads too
    int answeredGeneration = -1;
    QHash<QString, QList<QNetworkProxy>> answers; // by protocol, host and port
};

// The player's text for a request that failed at its proxy, naming the proxy; empty when the
// failure was not the proxy's.
QString proxyFailureText(QNetworkReply::NetworkError error, const QUrl &url);
