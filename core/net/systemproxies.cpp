/*
 * Answers the toolkit's proxy queries from a table that lasts until the next login, and words the
 * failure of a request at its proxy. A new login just raises a shared counter; each factory object
 * compares it with its own number at its next query and drops its table then. The failure text
 * asks the application's factory again, so once install has run it names the proxy from that same
 * table.
 */
#include "systemproxies.h"

#include <QMutexLocker>
#include <QUrl>

std::atomic<int> SystemProxies::generation{0};

void SystemProxies::install()
{
    QNetworkProxyFactory::setApplicationProxyFactory(new SystemProxies);
}

void SystemProxies::newLogin()
{
    ++generation;
}

QList<QNetworkProxy> SystemProxies::queryProxy(const QNetworkProxyQuery &query)
{
    const QString key = query.protocolTag() + QLatin1Char('|') + query.peerHostName().toLower()
            + QLatin1Char('|') + QString::number(query.peerPort());
    QMutexLocker lock(&mutex);
    // newLogin does not take the lock. An answer still being looked up when the counter rises is
    // stored under the old number, and the next query clears it.
    if (answeredGeneration != generation) {
        answers.clear();
        answeredGeneration = generation;
    }
    auto known = answers.constFind(key);
    if (known != answers.constEnd())
        return *known;
    // The lock stays held during the lookup, so two threads asking about one address cause a
    // single lookup.
    QList<QNetworkProxy> answer = systemProxyForQuery(query);
    if (answer.isEmpty())
        answer.append(QNetworkProxy(QNetworkProxy::NoProxy));
    answers.insert(key, answer);
    return answer;
}

QString proxyFailureText(QNetworkReply::NetworkError error, const QUrl &url)
{
    switch (error) {
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        break;
    default:
        return QString();
    }
    const QList<QNetworkProxy> proxies
            = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    // An empty list gives a default proxy without a host name, which the text then calls just "the
    // proxy".
    const QNetworkProxy proxy = proxies.value(0);
    const QString name = proxy.type() == QNetworkProxy::NoProxy || proxy.hostName().isEmpty()
            ? QStringLiteral("the proxy")
            : QStringLiteral("the proxy %1:%2").arg(proxy.hostName()).arg(proxy.port());
    QString text;
    switch (error) {
    case QNetworkReply::ProxyAuthenticationRequiredError:
        text = QStringLiteral("Could not connect: %1 asks for a user name and password, which the "
                              "launcher cannot give (407).");
        break;
    case QNetworkReply::ProxyNotFoundError:
        text = QStringLiteral("Could not connect: %1 was not found.");
        break;
    case QNetworkReply::ProxyTimeoutError:
        text = QStringLiteral("Could not connect: %1 did not answer in time.");
        break;
    default:
        text = QStringLiteral("Could not connect: %1 refused or closed the connection.");
        break;
    }
    return text.arg(name);
}
