/*
 * Checks the names a download is built from: the suffix chosen for each retry, the text of the
 * request URL and the dated name of a backup copy. Each check is a pair, where the function ending
 * in _data fills a table and its partner runs once per row, fetching the columns by name. The URL
 * check goes both ways: it compares the text built, then parses it again to see that no part of
 * the file name turned into a query or fragment. Nothing touches the network or disk, and the rows
 * share no state.
 */
#include "downloadnames.h"
#include "transferpolicy.h"

#include <QUrl>
#include <QtTest>

// Qt Test finds the table for a test by name, so suffix() needs suffix_data() and so on. Renaming
// one of a pair leaves the test without its rows.
class TestDownloadNames : public QObject
{
    Q_OBJECT

private slots:
    void suffix_data();
    void suffix();
    void urlText_data();
    void urlText();
    void backup_data();
    void backup();
};

void TestDownloadNames::suffix_data()
{
    QTest::addColumn<int>("retryCount");
    QTest::addColumn<QString>("suffix");

    // The count starts at zero: tries 0 and 1 ask for the compressed file, and from 2 on the
    // suffix is empty, so the plain file is asked for. The last rows show that it does not switch
    // back.
    QTest::newRow("first copy") << 0 << ".qtzip";
    QTest::newRow("second copy") << 1 << ".qtzip";
    QTest::newRow("third copy") << 2 << "";
    QTest::newRow("fourth copy") << 3 << "";
    QTest::newRow("fifth copy") << 4 << "";
}

void TestDownloadNames::suffix()
{
    QFETCH(int, retryCount);
    QFETCH(QString, suffix);

    QCOMPARE(TransferPolicy::downloadSuffix(retryCount), suffix);
}

void TestDownloadNames::urlText_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QVariantMap>("entry");
    QTest::addColumn<QString>("localPath");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("path"); // what the server must see, decoded

    // The base ends with a slash, since the rest is appended directly: this base, "windows64/",
    // "./a.exe" and ".qtzip" in the platform row.
    const QString base = QStringLiteral("https://content.example.test/content/");
    const QVariantMap plain{{QStringLiteral("name"), QStringLiteral("a.exe")}};
    const QVariantMap win64{{QStringLiteral("name"), QStringLiteral("a.exe")},
                            {QStringLiteral("platform"), QStringLiteral("windows64")}};

    // Keeps the platform of win64 on purpose: with an object set, neither the platform nor the
    // local path may appear in the URL.
    QVariantMap stored = win64;
    stored.insert(QStringLiteral("object"),
                  QStringLiteral("objects/3f/3fa9c0e7a1b2c3d4e5f60718293a4b5c"));

    // A file stored by its content: the object alone, no platform folder, no local path.
    QTest::newRow("object, compressed")
            << base << stored << "./data/a.exe"
            << ".qtzip"
            << "https://content.example.test/content/objects/3f/"
               "3fa9c0e7a1b2c3d4e5f60718293a4b5c.qtzip"
            << "/content/objects/3f/3fa9c0e7a1b2c3d4e5f60718293a4b5c.qtzip";
    QTest::newRow("object, plain")
            << base << stored << "./data/a.exe"
            << ""
            << "https://content.example.test/content/objects/3f/3fa9c0e7a1b2c3d4e5f60718293a4b5c"
            << "/content/objects/3f/3fa9c0e7a1b2c3d4e5f60718293a4b5c";
    QTest::newRow("compressed, no platform") << base << plain << "./a.exe"
                                             << ".qtzip"
                                             << "https://content.example.test/content/./a.exe.qtzip"
                                             << "/content/./a.exe.qtzip";
    QTest::newRow("plain, no platform") << base << plain << "./a.exe"
                                        << ""
                                        << "https://content.example.test/content/./a.exe"
                                        << "/content/./a.exe";
    // The folder comes from the platform entry and stands before the "./" of the local path, which
    // is kept and not tidied away.
    QTest::newRow("platform folder")
            << base << win64 << "./a.exe"
            << ".qtzip"
            << "https://content.example.test/content/windows64/./a.exe.qtzip"
            << "/content/windows64/./a.exe.qtzip";
    QTest::newRow("subdirectory") << base << plain << "./data/sub/c.bin"
                                  << ".qtzip"
                                  << "https://content.example.test/content/./data/sub/c.bin.qtzip"
                                  << "/content/./data/sub/c.bin.qtzip";
    QTest::newRow("test server base with a port")
            << "http://127.0.0.1:8450/test-content/" << plain << "./a.exe"
            << ""
            << "http://127.0.0.1:8450/test-content/./a.exe"
            << "/test-content/./a.exe";
    QTest::newRow("space") << base << plain << "./my file.txt"
                           << ""
                           << "https://content.example.test/content/./my%20file.txt"
                           << "/content/./my file.txt";
    // Left bare, "#" would start a fragment and the server would be asked for "/content/./a"
    // alone.
    QTest::newRow("hash sign") << base << plain << "./a#b.txt"
                               << ".qtzip"
                               << "https://content.example.test/content/./a%23b.txt.qtzip"
                               << "/content/./a#b.txt.qtzip";
    // Left bare, "?" would start a query and cut the path in the same way.
    QTest::newRow("question mark") << base << plain << "./a?b.txt"
                                   << ""
                                   << "https://content.example.test/content/./a%3Fb.txt"
                                   << "/content/./a?b.txt";
    // The "%25" here is literally part of the file name, so its "%" is encoded once more to
    // "%2525". Left as it is, the server would decode it to "100%.txt", another file.
    QTest::newRow("percent") << base << plain << "./100%25.txt"
                             << ""
                             << "https://content.example.test/content/./100%2525.txt"
                             << "/content/./100%25.txt";
    // Each non-ASCII letter is encoded as its UTF-8 bytes: "ü" becomes "%C3%BC".
    QTest::newRow("non-ASCII")
            << base << plain << QString::fromUtf8("./Grüße/ü.txt") << ""
            << "https://content.example.test/content/./Gr%C3%BC%C3%9Fe/%C3%BC.txt"
            << QString::fromUtf8("/content/./Grüße/ü.txt");
}

void TestDownloadNames::urlText()
{
    QFETCH(QString, base);
    QFETCH(QVariantMap, entry);
    QFETCH(QString, localPath);
    QFETCH(QString, suffix);
    QFETCH(QString, url);
    QFETCH(QString, path);

    const QString text
            = downloadUrlText(base, ManifestFile::fromVariantMap(entry), localPath, suffix);
    QCOMPARE(text, url);

    // Parsed as the request parses it: the whole name stays in the path.
    const QUrl parsed(text, QUrl::TolerantMode);
    QVERIFY2(parsed.isValid(), qPrintable(parsed.errorString()));
    QVERIFY2(!parsed.hasQuery(), qPrintable(QStringLiteral("query: ") + parsed.query()));
    QVERIFY2(!parsed.hasFragment(), qPrintable(QStringLiteral("fragment: ") + parsed.fragment()));
    // Decoding undoes the escapes, so this compares the name a server looks up, such as "my
    // file.txt" for "my%20file.txt".
    QCOMPARE(parsed.path(QUrl::FullyDecoded), path);
}

void TestDownloadNames::backup_data()
{
    QTest::addColumn<QString>("localPath");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("name");

    // The toolkit reads "zz" as two "z": milliseconds as a fraction of the second, trailing
    // zeros dropped, written twice.
    const QDateTime evening(QDate(2024, 3, 5), QTime(19, 8, 9, 45));
    // 45 ms gives the fraction "045", written twice as "045045"; 500 ms gives "5", so "55". The
    // names therefore differ in length.
    const QDateTime morning(QDate(2023, 12, 31), QTime(7, 0, 0, 500));
    QTest::newRow("the running launcher")
            << "./Launcher2.exe" << evening << "oldVer/./Launcher2.exe_20240305190809045045";
    QTest::newRow("morning, half a second")
            << "./Launcher2.exe" << morning << "oldVer/./Launcher2.exe_2023123107000055";
    QTest::newRow("file in a subdirectory")
            << "./data/c.bin" << evening << "oldVer/./data/c.bin_20240305190809045045";
    // "%2" is a place marker to QString::arg(). A name put in before the date by chained arg()
    // calls would have its own "%2" replaced, so it must come through unchanged.
    QTest::newRow("name holding a place marker")
            << "./100%2.txt" << evening << "oldVer/./100%2.txt_20240305190809045045";
}

void TestDownloadNames::backup()
{
    QFETCH(QString, localPath);
    QFETCH(QDateTime, now);
    QFETCH(QString, name);

    QCOMPARE(backupName(localPath, now), name);
}

QTEST_GUILESS_MAIN(TestDownloadNames)
#include "tst_downloadnames.moc"
