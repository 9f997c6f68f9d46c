// The proxy a Windows player set in the system's Internet settings, written here where the
// settings page keeps it, and asked once per login.

#include "systemproxies.h"

#include <QNetworkProxy>
#include <QtTest>

#include <windows.h>

namespace {

const wchar_t settingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Lowest byte first, whatever the machine's own order: 0x46 becomes 46 00 00 00.
void appendDword(QByteArray *bytes, quint32 value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes->append(char((value >> shift) & 0xff));
}

// The length in bytes, then the text without a terminating zero: "proxy.launcher.test:3128" gives
// 24 and its 24 characters, an empty text just four zero bytes.
void appendText(QByteArray *bytes, const QByteArray &text)
{
    appendDword(bytes, quint32(text.size()));
    bytes->append(text);
}

// server empty: a direct connection. The settings page keeps both the values older programs
// read and the connection's settings record the system's HTTP client reads.
bool setSystemProxy(const QString &server, const QString &bypass = QString())
{
    constexpr quint32 direct = 1;
    constexpr quint32 named = 2;
    // Static, so each record written in a run carries a higher number than the one before.
    static quint32 counter = 0;
    QByteArray record;
    appendDword(&record, 0x46); // the record's version
    appendDword(&record, ++counter);
    // A named proxy keeps the direct bit as well: 1 | 2 = 3, against 1 for a direct connection.
    appendDword(&record, server.isEmpty() ? direct : direct | named);
    appendText(&record, server.toLatin1());
    appendText(&record, bypass.toLatin1());
    appendText(&record, QByteArray()); // no configuration script
    record.append(QByteArray(32, '\0'));

    const std::wstring serverText = server.toStdWString();
    const std::wstring bypassText = bypass.toStdWString();
    const DWORD enable = server.isEmpty() ? 0 : 1;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, settingsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr)
        != ERROR_SUCCESS)
        return false;
    // The chain stops at the first value that fails, and those written before it stay. REG_SZ data
    // counts its terminating zero in bytes, so a server text of 24 characters is written as 25 * 2
    // = 50 bytes.
    const bool written = RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD,
                                        reinterpret_cast<const BYTE *>(&enable), sizeof(enable))
                    == ERROR_SUCCESS
            && RegSetValueExW(key, L"ProxyServer", 0, REG_SZ,
                              reinterpret_cast<const BYTE *>(serverText.c_str()),
                              DWORD((serverText.size() + 1) * sizeof(wchar_t)))
                    == ERROR_SUCCESS
            && RegSetValueExW(key, L"ProxyOverride", 0, REG_SZ,
                              reinterpret_cast<const BYTE *>(bypassText.c_str()),
                              DWORD((bypassText.size() + 1) * sizeof(wchar_t)))
                    == ERROR_SUCCESS
            && RegSetKeyValueW(key, L"Connections", L"DefaultConnectionSettings", REG_BINARY,
                               record.constData(), DWORD(record.size()))
                    == ERROR_SUCCESS;
    // Reached whether or not the writes succeeded, so the key is closed on both paths.
    RegCloseKey(key);
    return written;
}

// The first proxy of the answer, the one the tests compare; it goes through the table of the given
// object.
QNetworkProxy proxyFor(SystemProxies &proxies, const char *url)
{
    return proxies.queryProxy(QNetworkProxyQuery(QUrl(QLatin1String(url)))).value(0);
}

} // namespace

// Writes the real Internet settings of the Windows user who runs it, so it must not run beside
// another test that reads or changes them.
class TestWindowsProxy : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void systemSettingsUsed();
    void askedOncePerLogin();
};

// Leaves a direct connection after each test, so the next does not start with this one's proxy; a
// write that fails is reported as a failure.
void TestWindowsProxy::cleanup()
{
    QVERIFY(setSystemProxy(QString()));
}

void TestWindowsProxy::systemSettingsUsed()
{
    QVERIFY(setSystemProxy(QStringLiteral("proxy.launcher.test:3128"),
                           QStringLiteral("accounts.launcher.test")));
    SystemProxies proxies;
    SystemProxies::newLogin();
    const QNetworkProxy content = proxyFor(proxies, "http://content.launcher.test/a");
    QCOMPARE(content.type(), QNetworkProxy::HttpProxy);
    QCOMPARE(content.hostName(), QStringLiteral("proxy.launcher.test"));
    QCOMPARE(content.port(), quint16(3128));
    // The bypass text names this host, so it is reached directly while content.launcher.test goes
    // through the proxy.
    QCOMPARE(proxyFor(proxies, "http://accounts.launcher.test/login").type(),
             QNetworkProxy::NoProxy);
}

void TestWindowsProxy::askedOncePerLogin()
{
    QVERIFY(setSystemProxy(QStringLiteral("proxy.launcher.test:3128")));
    SystemProxies proxies;
    SystemProxies::newLogin();
    QCOMPARE(proxyFor(proxies, "http://content.launcher.test/a").port(), quint16(3128));

    QVERIFY(setSystemProxy(QStringLiteral("other.launcher.test:8080")));
    // The registry already names the other proxy; port 3128 shows that the answer came from the
    // table.
    QCOMPARE(proxyFor(proxies, "http://content.launcher.test/a").port(), quint16(3128));
    SystemProxies::newLogin();
    QCOMPARE(proxyFor(proxies, "http://content.launcher.test/a").hostName(),
             QStringLiteral("other.launcher.test"));

    // An empty server sets ProxyEnable to 0 and leaves just the direct bit in the record, so both
    // places agree that there is no proxy.
    QVERIFY(setSystemProxy(QString()));
    SystemProxies::newLogin();
    QCOMPARE(proxyFor(proxies, "http://content.launcher.test/a").type(), QNetworkProxy::NoProxy);
}

QTEST_GUILESS_MAIN(TestWindowsProxy)
#include "tst_windowsproxy.moc"
