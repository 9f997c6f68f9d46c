// quillmoor.exe, the sample game: what it prints about its environment, working directory
// and preferences, its output ordering and raw bytes, and its exit code.

#include "testhelpers.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Runs the sample game as a child process under a controlled environment and compares what it
// prints, dumps and returns with exact expectations. Each test starts from baseEnvironment(), adds
// the variables it is about, and hands the result to runGame(), which collects one run into this
// struct. The exit code and output describe a complete run only if finished is true. Most tests
// share one temporary folder as working directory; the one about preferences makes its own.
struct GameRun
{
    bool finished = false;
    int exitCode = -1;
    QByteArray output; // stdout and stderr merged, in the order written
};

GameRun runGame(const QString &workingDirectory, const QProcessEnvironment &environment)
{
    QProcess game;
    // One merged channel keeps the relative order of stdout and stderr, which
    // stderrBetweenStdoutLines() depends on; two separate buffers would lose it.
    game.setProcessChannelMode(QProcess::MergedChannels);
    game.setWorkingDirectory(workingDirectory);
    game.setProcessEnvironment(environment);
    game.start(QUILLMOOR_PATH, {});
    GameRun run;
    // False after 30 seconds without an end, and also when the game could not be started. kill()
    // does not wait, so the exit code read below has no meaning then; the QProcess destructor
    // waits for the process to go.
    run.finished = game.waitForFinished(30000);
    if (!run.finished)
        game.kill();
    run.exitCode = game.exitCode();
    run.output = game.readAll();
    return run;
}

// The test's own environment (sanitizer settings included) without the game's variables.
QProcessEnvironment baseEnvironment()
{
    // Variables set on the machine running the tests must not leak in:
    // workingDirectoryAndPreferences() expects VXR_PLAYCOOKIE to be reported as not set.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name :
         {"VXR_PLAYCOOKIE", "VXR_GAMESERVER", "QMR_PLAYCOOKIE", "QMR_GAMESERVER", "PATH"})
        environment.remove(name);
    environment.insert("QUILLMOOR_RUN_MS", "0");
    return environment;
}

} // namespace

class TestSampleGame : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void printsEnvironment_data();
    void printsEnvironment();
    void workingDirectoryAndPreferences();
    void stderrBetweenStdoutLines();
    void rawOutputAndDump();
    void exitCode_data();
    void exitCode();

private:
    // Created with the test object and kept until it is destroyed, so files written by one test,
    // such as raw.bin, are still there for the next.
    QTemporaryDir dir;
};

void TestSampleGame::initTestCase()
{
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QCOMPARE(QFileInfo(QUILLMOOR_PATH).fileName(), QString("quillmoor.exe"));
}

void TestSampleGame::printsEnvironment_data()
{
    QTest::addColumn<QByteArray>("cookie");
    QTest::addColumn<QByteArray>("shown");

    // The token is what follows the first colon. Its last four characters stay readable and each
    // one before them becomes a star: 16 characters give 12 stars and "cdef". With four or fewer,
    // nothing is left readable.
    QTest::newRow("user and long token")
            << QByteArray("player:0123456789abcdef") << QByteArray("player:************cdef");
    QTest::newRow("five-character token")
            << QByteArray("player:abcde") << QByteArray("player:*bcde");
    QTest::newRow("four-character token, masked whole")
            << QByteArray("player:abcd") << QByteArray("player:****");
    QTest::newRow("empty token") << QByteArray("player:") << QByteArray("player:");
    // Only the first colon separates: the token is "x:y12345", eight characters, so four stars and
    // "2345", and the second colon is masked too.
    QTest::newRow("colon in the token part")
            << QByteArray("anna:x:y12345") << QByteArray("anna:****2345");
    QTest::newRow("no colon: all token") << QByteArray("tokenonly99") << QByteArray("*******ly99");
}

void TestSampleGame::printsEnvironment()
{
    QFETCH(QByteArray, cookie);
    QFETCH(QByteArray, shown);

    QProcessEnvironment environment = baseEnvironment();
    environment.insert("VXR_PLAYCOOKIE", QString::fromUtf8(cookie));
    environment.insert("QMR_PLAYCOOKIE", QString::fromUtf8(cookie));
    environment.insert("VXR_GAMESERVER", "play.example:7000");
    environment.insert("QMR_GAMESERVER", "play.example:7000");
    environment.insert("PATH", "C:\\Windows\\System32;C:\\Windows");
    const GameRun run = runGame(dir.path(), environment);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);

    // contains() on the list compares whole lines, so a longer line that merely includes the
    // expected text, or one ending in a carriage return, does not match.
    const QList<QByteArray> lines = run.output.split('\n');
    QVERIFY2(lines.contains("VXR_PLAYCOOKIE=" + shown), run.output.constData());
    QVERIFY2(lines.contains("QMR_PLAYCOOKIE=" + shown), run.output.constData());
    QVERIFY2(lines.contains("VXR_GAMESERVER=play.example:7000"), run.output.constData());
    QVERIFY2(lines.contains("QMR_GAMESERVER=play.example:7000"), run.output.constData());
    QVERIFY2(lines.contains("PATH=C:\\Windows\\System32;C:\\Windows"), run.output.constData());
    // Without a colon indexOf() gives -1, so mid(0) takes the whole cookie, in line with the "all
    // token" row.
    const QByteArray token = cookie.mid(cookie.indexOf(':') + 1);
    // An empty token has to be left out, since every byte array contains the empty one.
    if (token.size() > 4)
        QVERIFY2(!run.output.contains(token), "the whole token was printed");
}

void TestSampleGame::workingDirectoryAndPreferences()
{
    // A fresh folder, because the first run must find no preferences.json; the second run, after
    // the file is written, must print its text unchanged.
    QTemporaryDir game;
    QVERIFY(game.isValid());
    GameRun run = runGame(game.path(), baseEnvironment());
    QVERIFY(run.finished);
    // The canonical path is used because the temporary folder may be reached through a symbolic
    // link, while a process reads back its working directory with links resolved.
    QVERIFY2(run.output.contains("working directory: " + QDir(game.path()).canonicalPath().toUtf8()
                                 + '\n'),
             run.output.constData());
    QVERIFY2(run.output.contains("preferences.json: missing\n"), run.output.constData());
    QVERIFY2(run.output.contains("VXR_PLAYCOOKIE is not set\n"), run.output.constData());

    const QByteArray preferences = "{\n    \"Fullscreen\": true,\n    \"Gamma\": 1.2\n}\n";
    QVERIFY(TestSupport::writeWholeFile(game.filePath("preferences.json"), preferences));
    run = runGame(game.path(), baseEnvironment());
    QVERIFY2(run.output.contains("preferences.json:\n" + preferences), run.output.constData());
}

void TestSampleGame::stderrBetweenStdoutLines()
{
    QProcessEnvironment environment = baseEnvironment();
    environment.insert("QUILLMOOR_STDERR_TEXT", "ERROR-LINE\n");
    const GameRun run = runGame(dir.path(), environment);
    QVERIFY(run.finished);
    const int pathLine = run.output.indexOf("PATH");
    const int error = run.output.indexOf("ERROR-LINE\n");
    const int workingDirectory = run.output.indexOf("working directory: ");
    // A text that is not found has index -1. Requiring pathLine >= 0 and then strictly rising
    // positions therefore also proves that the other two were found.
    QVERIFY2(pathLine >= 0 && pathLine < error && error < workingDirectory, run.output.constData());
}

void TestSampleGame::rawOutputAndDump()
{
    // The length is explicit because the constructor would otherwise stop at the first zero byte.
    // The 21 bytes are the 20 written out plus the literal's own closing zero.
    QByteArray raw("bytes\0with\0zeros\xff\xfe\r\n", 21);
    QVERIFY(TestSupport::writeWholeFile(dir.filePath("raw.bin"), raw));
    // Holds a non-ASCII letter and the characters '=', ';', '%' and '+', so any escaping or
    // splitting of the value on its way to the dump would show.
    const QByteArray cookie = "pl\xc3\xa4yer:tok=en;%20+";
    QProcessEnvironment environment = baseEnvironment();
    environment.insert("QUILLMOOR_RAW_OUTPUT_FILE", dir.filePath("raw.bin"));
    environment.insert("QUILLMOOR_DUMP_ENV_FILE", dir.filePath("env.txt"));
    environment.insert("VXR_PLAYCOOKIE", QString::fromUtf8(cookie));
    environment.insert("QMR_PLAYCOOKIE", QString::fromUtf8(cookie));
    environment.insert("QMR_GAMESERVER", "host:1");
    environment.insert("PATH", "\\System32;");

    const GameRun run = runGame(dir.path(), environment);
    QVERIFY(run.finished);
    QVERIFY2(run.output.contains(raw), "the raw bytes did not come out verbatim");
    // The dump must hold the cookies unmasked, unlike the printed output, and in this order.
    // VXR_GAMESERVER was removed by baseEnvironment() and not set again, so it has no line.
    QCOMPARE(TestSupport::readWholeFile(dir.filePath("env.txt")),
             QByteArray("VXR_PLAYCOOKIE=" + cookie + "\nQMR_PLAYCOOKIE=" + cookie
                        + "\nQMR_GAMESERVER=host:1\nPATH=\\System32;\n"));
}

void TestSampleGame::exitCode_data()
{
    QTest::addColumn<QString>("setting"); // empty: unset
    QTest::addColumn<int>("expected");

    QTest::newRow("default") << QString() << 0;
    QTest::newRow("3") << "3" << 3;
    QTest::newRow("not a number") << "crash" << 0;
}

void TestSampleGame::exitCode()
{
    QFETCH(QString, setting);
    QFETCH(int, expected);

    QProcessEnvironment environment = baseEnvironment();
    // Tests for null, not empty: the default row's QString() leaves the variable out altogether,
    // whereas "" would set it to an empty value.
    if (!setting.isNull())
        environment.insert("QUILLMOOR_EXIT_CODE", setting);
    const GameRun run = runGame(dir.path(), environment);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, expected);
    // endsWith() makes this the last line, with nothing printed after it. The code is thus checked
    // twice, as the process returned it and as the game announced it: "crash" must give 0 in both
    // places.
    QVERIFY2(run.output.endsWith("exiting with code " + QByteArray::number(expected) + '\n'),
             run.output.constData());
}

QTEST_MAIN(TestSampleGame)
#include "tst_samplegame.moc"
