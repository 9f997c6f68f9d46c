// The system's proxies, asked once per login: the variables a player set are read at a login
// and kept for the rest of it, and the failure texts name the proxy.

#include "systemproxies.h"

#include <QNetworkProxy>
#include <QScopeGuard>
#include <QtTest>

// Sets the proxy variables of its own process, so it relies on a platform where the toolkit reads
// the system's proxies from the environment.
class TestSystemProxies : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void askedOncePerLogin();
    void noProxyHonoured();
    void failureTextNamesTheProxy_data();
    void failureTextNamesTheProxy();
};

// Runs after each test and each data row. Passing null deletes the factory a row installed, and
// unsetting the variables keeps one test's proxies out of the next.
void TestSystemProxies::cleanup()
{
    QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
    for (const char *name : {"http_proxy", "https_proxy", "no_proxy"})
        qunsetenv(name);
}

void TestSystemProxies::askedOncePerLogin()
{
    SystemProxies proxies;
    const QNetworkProxyQuery content(QUrl(QStringLiteral("http://content.launcher.test/a")));
    qputenv("http_proxy", "http://10.1.1.1:3128");
    SystemProxies::newLogin();
    QCOMPARE(proxies.queryProxy(content).value(0).hostName(), QStringLiteral("10.1.1.1"));
    QCOMPARE(proxies.queryProxy(content).value(0).port(), quint16(3128));

    qputenv("http_proxy", "http://10.2.2.2:8080");
    // The variable has changed, but the counter has not, so the table still answers with the first
    // proxy.
    QCOMPARE(proxies.queryProxy(content).value(0).hostName(), QStringLiteral("10.1.1.1"));
    SystemProxies::newLogin();
    QCOMPARE(proxies.queryProxy(content).value(0).hostName(), QStringLiteral("10.2.2.2"));

    qunsetenv("http_proxy");
    SystemProxies::newLogin();
    // With no variable set the answer is a direct connection, not the proxy kept from the login
    // before.
    QCOMPARE(proxies.queryProxy(content).value(0).type(), QNetworkProxy::NoProxy);
}

void TestSystemProxies::noProxyHonoured()
{
    SystemProxies proxies;
    qputenv("http_proxy", "http://10.1.1.1:3128");
    qputenv("https_proxy", "http://10.3.3.3:3129");
    qputenv("no_proxy", "accounts.launcher.test");
    SystemProxies::newLogin();
    const auto proxyFor = [&proxies](const char *url) {
        return proxies.queryProxy(QNetworkProxyQuery(QUrl(QLatin1String(url)))).value(0);
    };
    // http_proxy covers this address too; the host's entry in no_proxy is what makes the answer
    // direct.
    QCOMPARE(proxyFor("http://accounts.launcher.test/login").type(), QNetworkProxy::NoProxy);
    QCOMPARE(proxyFor("http://content.launcher.test/x").hostName(), QStringLiteral("10.1.1.1"));
    // Same host as the line above but another scheme: the protocol in the table's key keeps the
    // two answers apart.
    QCOMPARE(proxyFor("https://content.launcher.test/x").hostName(), QStringLiteral("10.3.3.3"));
}

void TestSystemProxies::failureTextNamesTheProxy_data()
{
    // The error travels as an int and is cast back to NetworkError in the test.
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");
    QTest::newRow("407") << int(QNetworkReply::ProxyAuthenticationRequiredError)
                         << "Could not connect: the proxy 10.1.1.1:3128 asks for a user name and "
                            "password, which the launcher cannot give (407).";
    QTest::newRow("refused") << int(QNetworkReply::ProxyConnectionRefusedError)
                             << "Could not connect: the proxy 10.1.1.1:3128 refused or closed "
                                "the connection.";
    // HostNotFoundError concerns the server's own name, so the text must stay empty although a
    // proxy is set.
    QTest::newRow("not the proxy's") << int(QNetworkReply::HostNotFoundError) << QString();
}

void TestSystemProxies::failureTextNamesTheProxy()
{
    QFETCH(int, error);
    QFETCH(QString, text);
    // proxyFailureText asks the application's factory, not an object passed to it, so one has to
    // be installed here; the toolkit takes ownership and cleanup has it deleted.
    QNetworkProxyFactory::setApplicationProxyFactory(new SystemProxies);
    qputenv("http_proxy", "http://10.1.1.1:3128");
    // The counter is shared by all factory objects, so this also reaches the one just installed.
    SystemProxies::newLogin();
    QCOMPARE(proxyFailureText(QNetworkReply::NetworkError(error),
                              QUrl(QStringLiteral("http://accounts.launcher.test/login"))),
             text);
}

QTEST_GUILESS_MAIN(TestSystemProxies)
#include "tst_systemproxies.moc"
