// What a new user types first: every tool answers --help and --version, on standard output,
// with exit code 0, whether or not anything else was given.

#include "launcherversion.h"

#include <QProcess>
#include <QTest>

// Starts each tool that the build knows a path for as a real process and checks how it ends and
// what it prints. answers_data() makes four rows per tool, and answers() runs once per row, so a
// failure names the tool and the argument it was given.
class TestToolHelp : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
};

void TestToolHelp::answers_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected"); // a line start the output must hold
    QTest::addColumn<QByteArray>("name"); // and the tool's name on that line

    const QList<QPair<QString, QString>> tools = {
#ifdef LAUNCHER_DEVSERVER_PATH
            {"launcher-devserver", LAUNCHER_DEVSERVER_PATH},
#endif
#ifdef LAUNCHER_PUBLISH_PATH
            {"launcher-publish", LAUNCHER_PUBLISH_PATH},
#endif
    };
    // The list holds only tools whose path macro was defined. QSKIP in a data function skips the
    // whole test, so a build without tools reports a skip, not a pass.
    if (tools.isEmpty())
        QSKIP("built without the tools");
    for (const auto &tool : tools) {
        const QByteArray name = tool.first.toUtf8();
        const QByteArray usage = "Usage: ";
        // For launcher-devserver this is the tool's name, a space and LAUNCHER_VERSION. It is only
        // matched as a line start, so more text may follow it.
        const QByteArray version = name + ' ' + LAUNCHER_VERSION;
        QTest::newRow(qPrintable(tool.first + " --help"))
                << tool.second << QStringList{"--help"} << usage << name;
        QTest::newRow(qPrintable(tool.first + " -h"))
                << tool.second << QStringList{"-h"} << usage << name;
        QTest::newRow(qPrintable(tool.first + " --version"))
                << tool.second << QStringList{"--version"} << version << name;
        // Help wins over arguments the tool would refuse.
        QTest::newRow(qPrintable(tool.first + " --help with stray words"))
                << tool.second << QStringList{"--help", "stray", "words"} << usage << name;
    }
}

void TestToolHelp::answers()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);
    QFETCH(QByteArray, name);

    QProcess process;
    process.start(program, arguments);
    // Also false when the program could not be started at all. QProcess buffers both streams
    // meanwhile, so a long output cannot block the tool.
    QVERIFY2(process.waitForFinished(30000), "the tool did not end");
    const QByteArray output = process.readAllStandardOutput();
    const QByteArray errors = process.readAllStandardError();
    // An exit code means something only after a normal exit, so this check comes first.
    QVERIFY2(process.exitStatus() == QProcess::NormalExit,
             QByteArray("crashed; standard error:\n" + errors).constData());
    QVERIFY2(process.exitCode() == 0,
             QByteArray("exit code " + QByteArray::number(process.exitCode())
                        + "; standard error:\n" + errors)
                     .constData());
    bool found = false;
    for (const QByteArray &line : output.split('\n'))
        found = found || (line.startsWith(expected) && line.contains(name));
    QVERIFY2(found,
             QByteArray("no line starting with \"" + expected + "\" and naming " + name + " in:\n"
                        + output)
                     .constData());
}

QTEST_GUILESS_MAIN(TestToolHelp)
#include "tst_toolhelp.moc"
