/*
 * Tests that endpoint addresses stay scrambled until used and are wiped afterwards. One table
 * describes each use site, and the tests walk it by row number: holder state and bytes are checked
 * inside this process, the wipe at exit in a child run of the same executable, and the absence of
 * clear text by scanning the launcher's binary. The accessors hand out holders that live as long
 * as the process, so unscrambling one is visible to whatever runs later; the order of the tests
 * matters for that reason.
 */
#include "endpoints.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Tests link the test endpoints set (tests/CMakeLists.txt); the launcher links the configured
// one, whose texts and keys CMake passes in as CONFIGURED_*.

namespace {

using Accessor = ScrambledHolder &(*)();

// One use site: the accessor under test, the address it must yield and the key its bytes are
// scrambled with. The name labels the test row and the failure message.
struct Site
{
    const char *name;
    Accessor accessor;
    const char *text;
    unsigned char key;
};

// Row numbers are used as data: wipedAfterExit_data takes row 0 as the login address and the last
// row as the bug report, so new rows belong between those two.
const Site sites[] = {
        {"login", Endpoints::loginUrlForLogin, "http://accounts.launcher.test/login", 0x3C},
        {"content base, manifest", Endpoints::contentBaseForManifest,
         "http://content.launcher.test/content/", 0x3C},
        {"content base, file", Endpoints::contentBaseForFile,
         "http://content.launcher.test/content/", 0x3C},
        {"test content base, manifest", Endpoints::testContentBaseForManifest,
         "http://content.launcher.test/test-content/", 0x3C},
        {"test content base, file", Endpoints::testContentBaseForFile,
         "http://content.launcher.test/test-content/", 0x3C},
        {"bug report", Endpoints::bugReportUrlForReport, "http://accounts.launcher.test/bugreport",
         0xC3},
};
constexpr int siteCount = int(sizeof(sites) / sizeof(sites[0]));

// Copies the whole capacity, the final NUL included and zero bytes in the middle kept, which a
// conversion from a plain char pointer would cut off.
QByteArray holderBytes(const ScrambledHolder &holder)
{
    return QByteArray(holder.data(), int(holder.capacity()));
}

// Works out the expected bytes independently of the code under test. The NUL is scrambled too: "x"
// with key 0xFF gives 0x87 0xFF.
QByteArray scrambled(const QByteArray &text, unsigned char key)
{
    QByteArray bytes = text + '\0';
    for (char &byte : bytes)
        byte = char(static_cast<unsigned char>(byte) ^ key);
    return bytes;
}

// Puts a zero after each byte, so "ab" becomes 61 00 62 00, the way a UTF-16 string literal lies
// in a little-endian binary.
QByteArray utf16le(const QByteArray &latin1)
{
    QByteArray bytes;
    for (char c : latin1)
        bytes += QByteArray(1, c) + '\0';
    return bytes;
}

// Checks one holder type; a template because the capacity is part of the type.
template<std::size_t N>
void checkHolder(const char (&text)[N], unsigned char key)
{
    const QByteArray plain(text, int(N)); // with the NUL
    static constexpr char zeros[N] = {};

    ScrambledString<N> holder;
    QCOMPARE(holder.state(), ScrambledHolder::Empty);
    QCOMPARE(holder.capacity(), std::strlen(text) + 1);
    QVERIFY2(std::memcmp(holder.data(), zeros, N) == 0, "a new holder is not all zero");

    // From here the holder goes through its states in order: Scrambled, Plain after the first use,
    // Empty after the wipe.
    holder.fill(scrambleText(text, key), key);
    QCOMPARE(holder.state(), ScrambledHolder::Scrambled);
    QCOMPARE(holderBytes(holder), scrambled(QByteArray(text), key));
    // XOR with a key other than zero changes every byte, so not even one position may match the
    // text. A zero key would fail here.
    for (std::size_t i = 0; i < N; ++i)
        QVERIFY2(holder.data()[i] != text[i], "a byte is stored in clear");

    const char *first = holder.unscramble();
    QVERIFY2(first == holder.data(), "unscramble does not return the holder's own bytes");
    QCOMPARE(QByteArray(first), QByteArray(text));
    QCOMPARE(holderBytes(holder), plain);
    QCOMPARE(holder.state(), ScrambledHolder::Plain);

    // Once plain it stays plain: a second use must not scramble it back.
    QVERIFY(holder.unscramble() == first);
    QCOMPARE(holderBytes(holder), plain);

    holder.wipe();
    QVERIFY2(std::memcmp(holder.data(), zeros, N) == 0, "wipe left bytes behind");
    QCOMPARE(holder.state(), ScrambledHolder::Empty);
}

// Child mode: a holder in use must be zero once the process has exited normally.
const ScrambledHolder *watched = nullptr;

void reportAfterExit()
{
    // Registered before the holder's wipe, so it runs after it.
    const QByteArray bytes = holderBytes(*watched);
    // A holder that was missed by the wipe shows its bytes in hex, so the parent's comparison
    // reports what was left.
    const QByteArray line = bytes.count('\0') == bytes.size()
            ? QByteArray("after exit: zero\n")
            : "after exit: " + bytes.toHex() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

// Runs in the child process. The holder is unscrambled and printed first, so the zeros seen at
// exit come from a wipe and not from a holder that was never filled.
int runWipeChild(int site)
{
    // This has to precede the accessor call: exit handlers run in reverse order, and with the two
    // swapped the report would still see the plain text.
    std::atexit(reportAfterExit);
    ScrambledHolder &holder = sites[site].accessor();
    watched = &holder;
    std::printf("plain: %s\n", holder.unscramble());
    std::fflush(stdout);
    return 0;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and accessors() needs holders nobody has
// unscrambled yet. A test that uses an accessor's text must therefore come after it.
class TestEndpoints : public QObject
{
    Q_OBJECT

private slots:
    void holder();
    void accessors_data();
    void accessors();
    void probeFile();
    void wipedAfterExit_data();
    void wipedAfterExit();
    void binaryHoldsNoAddressInClear_data();
    void binaryHoldsNoAddressInClear();
};

void TestEndpoints::holder()
{
    checkHolder("https://accounts.example.test/login", 0x5A);
    if (QTest::currentTestFailed())
        return;
    checkHolder("x", 0xFF);
    if (QTest::currentTestFailed())
        return;
    // The key occurs in the text, so a middle byte scrambles to zero; only the last byte
    // tells the state.
    checkHolder("banana", 'a');
    if (QTest::currentTestFailed())
        return;
    // The empty text still has its NUL, so the holder has a capacity of 1 and stores the single
    // byte 0x01 while scrambled.
    checkHolder("", 0x01);
}

void TestEndpoints::accessors_data()
{
    QTest::addColumn<int>("site");
    for (int i = 0; i < siteCount; ++i)
        QTest::newRow(sites[i].name) << i;
}

void TestEndpoints::accessors()
{
    QFETCH(int, site);
    const Site &s = sites[site];

    // This test is the first to reach these holders in this process.
    ScrambledHolder &holder = s.accessor();
    QCOMPARE(holder.state(), ScrambledHolder::Scrambled);
    QCOMPARE(holder.capacity(), std::strlen(s.text) + 1);
    QCOMPARE(holderBytes(holder), scrambled(s.text, s.key));
    QVERIFY2(&s.accessor() == &holder, "a second call returned another holder");

    QCOMPARE(QByteArray(holder.unscramble()), QByteArray(s.text));
    QCOMPARE(holder.state(), ScrambledHolder::Plain);
    QCOMPARE(&s.accessor(), &holder);
    QCOMPARE(QByteArray(s.accessor().unscramble()), QByteArray(s.text));

    // Every use site has a holder of its own, also where the texts are equal.
    for (int other = 0; other < siteCount; ++other) {
        // Calling another site's accessor does not unscramble its holder, so the later rows still
        // find theirs in the Scrambled state.
        if (other != site)
            QVERIFY2(&sites[other].accessor() != &holder, sites[other].name);
    }
}

void TestEndpoints::probeFile()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());

    // The three answers are collected first and checked only after the folder is restored. A
    // failing check returns at once and would leave the later tests in the temporary folder.
    const bool before = Endpoints::testServerSelected();
    QFile probe(QString::fromLatin1(Endpoints::testServerProbeFile));
    const bool created = probe.open(QIODevice::WriteOnly); // content is never read
    probe.close();
    const bool with = Endpoints::testServerSelected();
    probe.remove();
    const bool after = Endpoints::testServerSelected();
    QDir::setCurrent(previous);

    QVERIFY(created);
    QCOMPARE(QByteArray(Endpoints::testServerProbeFile), QByteArray("QMRTest.txt"));
    QVERIFY2(!before, "the test server is chosen without the probe file");
    QVERIFY2(with, "the probe file does not choose the test server");
    QVERIFY2(!after, "removing the probe file does not switch back");
}

void TestEndpoints::wipedAfterExit_data()
{
    QTest::addColumn<int>("site");
    // One row for each of the two keys in the table, 0x3C for the login and 0xC3 for the bug
    // report.
    QTest::newRow("login") << 0;
    QTest::newRow("bug report") << siteCount - 1;
}

void TestEndpoints::wipedAfterExit()
{
    QFETCH(int, site);

    QProcess child;
    // The child is this same executable; main() sees the option and runs runWipeChild instead of
    // the tests.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--wipe-child"), QString::number(site)});
    QVERIFY2(child.waitForFinished(60000), qPrintable(child.errorString()));
    const QByteArray errors = child.readAllStandardError();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             errors.constData());
    QCOMPARE(child.readAllStandardOutput(),
             QByteArray("plain: ") + sites[site].text + "\nafter exit: zero\n");
}

void TestEndpoints::binaryHoldsNoAddressInClear_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("key");

    QTest::newRow("login") << QByteArray(CONFIGURED_LOGIN_URL) << CONFIGURED_SCRAMBLE_KEY;
    QTest::newRow("content base") << QByteArray(CONFIGURED_CONTENT_BASE_URL)
                                  << CONFIGURED_SCRAMBLE_KEY;
    QTest::newRow("test content base")
            << QByteArray(CONFIGURED_TEST_CONTENT_BASE_URL) << CONFIGURED_SCRAMBLE_KEY;
    QTest::newRow("bug report") << QByteArray(CONFIGURED_BUG_REPORT_URL)
                                << CONFIGURED_REPORT_SCRAMBLE_KEY;
}

void TestEndpoints::binaryHoldsNoAddressInClear()
{
    QFETCH(QByteArray, text);
    QFETCH(int, key);

    QFile file(QStringLiteral(LAUNCHER2_PATH));
    QVERIFY2(file.open(QIODevice::ReadOnly),
             qPrintable(file.fileName() + QStringLiteral(": ") + file.errorString()));
    const QByteArray binary = file.readAll();
    // The checks below look for absence, and an empty or truncated read would pass them all.
    QVERIFY2(binary.size() > 100000, "the launcher binary was not read");

    // The scan can see texts: one of the form's texts, and the address itself in its
    // scrambled form, which is how the launcher carries it.
    QVERIFY2(binary.contains("Login To Begin"), "control text not found: the scan is blind");
    // The scrambled form includes the NUL, so a match means the whole address is there with its
    // end, not just a longer text that begins alike.
    QVERIFY2(binary.contains(scrambled(text, static_cast<unsigned char>(key))),
             "the address is not in the binary in its scrambled form");

    const QByteArray withoutScheme = text.mid(text.indexOf("://") + 3);
    for (const QByteArray &clear : {text, withoutScheme}) {
        QVERIFY2(!binary.contains(clear), clear.constData());
        QVERIFY2(!binary.contains(utf16le(clear)), clear.constData());
    }
}

int main(int argc, char *argv[])
{
    // Handled before any Qt object exists, as the child needs only the holder and the C library's
    // exit handlers.
    if (argc == 3 && std::strcmp(argv[1], "--wipe-child") == 0)
        return runWipeChild(std::atoi(argv[2]));

    QCoreApplication app(argc, argv);
    TestEndpoints test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_endpoints.moc"
