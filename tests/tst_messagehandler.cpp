/*
 * Checks the log line formatter, the message handler that writes such lines, and a proxy style
 * that shows tool tips without delay. The formatter and the style are called directly in the test
 * process. The handler writes to standard error and a fatal message ends the process, so for those
 * cases the program starts itself again with a mode argument. main() picks the role: a mode
 * argument runs a short child function, anything else runs the Qt test class. The child logs fixed
 * messages, and the parent compares its exit status and both output streams as a whole.
 */
#include "messagehandler.h"
#include "myproxystyle.h"

#include <QApplication>
#include <QProcess>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <memory>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace {

// Child modes: the handler writes to the process's own standard error and ends it on a
// fatal message, so those parts are watched from outside.
int runLinesChild()
{
    qInstallMessageHandler(messageHandler);
    // The parent expects no line for this one, so a handler that lets debug messages through fails
    // the comparison in writesToStandardError().
    QMessageLogger("debug.cpp", 1, "void quiet()").debug("dropped");
    QMessageLogger("login.cpp", 12, "void MainWindow::do_login()").info("info text");
    QMessageLogger("walk.cpp", 34, "void walk()").warning("warning %s", "text");
    QMessageLogger("disk.cpp", 56, "bool write()").critical("critical text");
    QMessageLogger(nullptr, 0, nullptr).warning("no context");
    return 0;
}

int runFatalChild()
{
#ifdef Q_OS_UNIX
    const rlimit noCore{0, 0}; // the abort is expected: leave no core file behind
    setrlimit(RLIMIT_CORE, &noCore);
#endif
    qInstallMessageHandler(messageHandler);
    QMessageLogger("boom.cpp", 7, "void explode()").fatal("it broke: %d", 42);
    // Reached only if the fatal message returns. Then the parent sees a normal exit and text on
    // standard output, and both fail its checks.
    std::fputs("still running after a fatal message\n", stdout);
    return 0;
}

// What the parent can observe of a finished child. The exit code has a meaning only when the
// status is NormalExit.
struct ChildResult
{
    QProcess::ExitStatus status;
    int code;
    QByteArray out;
    QByteArray err;
};

// Starts this same executable with one mode argument and blocks until it ends. The path is
// absolute, so the changed working directory does not affect finding it.
ChildResult runChild(const QString &mode, const QString &workingDirectory)
{
    QProcess child;
    child.setWorkingDirectory(workingDirectory);
    child.start(QCoreApplication::applicationFilePath(), {mode});
    // A child that hangs is killed after 60 seconds and then reports CrashExit too, so a crash
    // status alone does not prove a fatal message. The callers compare the output as well.
    if (!child.waitForFinished(60000))
        child.kill();
    // Collects the child after a kill. If it has already finished, this returns at once.
    child.waitForFinished();
    return {child.exitStatus(), child.exitCode(), child.readAllStandardOutput(),
            child.readAllStandardError()};
}

} // namespace

class TestMessageHandler : public QObject
{
    Q_OBJECT

private slots:
    void lines_data();
    void lines();
    void writesToStandardError();
    void fatalEndsTheProcess();
    void toolTipsWithoutDelay();
    void otherHintsFromTheBaseStyle_data();
    void otherHintsFromTheBaseStyle();
    void installedAsApplicationStyle();
};

// Each row gives the parts of one message and the exact bytes expected, including the final
// newline. An empty expected value means the message is dropped.
void TestMessageHandler::lines_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QByteArray>("function");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray file = "mainwindow.cpp";
    const QByteArray function = "void MainWindow::gameExited(int, QProcess::ExitStatus)";
    QTest::newRow("info") << int(QtInfoMsg) << file << 12 << function << "hello"
                          << QByteArray("Info: hello (mainwindow.cpp:12, void "
                                        "MainWindow::gameExited(int, QProcess::ExitStatus))\n");
    QTest::newRow("warning") << int(QtWarningMsg) << file << 12 << function << "text"
                             << QByteArray("Warning: text (mainwindow.cpp:12, void "
                                           "MainWindow::gameExited(int, QProcess::ExitStatus))\n");
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("a.cpp") << 3 << QByteArray("f")
                              << "bad" << QByteArray("Critical: bad (a.cpp:3, f)\n");
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("a.cpp") << 3 << QByteArray("f")
                           << "worse" << QByteArray("Fatal: worse (a.cpp:3, f)\n");
    QTest::newRow("debug is dropped")
            << int(QtDebugMsg) << file << 12 << function << "noise" << QByteArray();
    // 42 matches no QtMsgType value here, so the row covers a type the formatter has no label for.
    QTest::newRow("unknown type is dropped")
            << 42 << file << 12 << function << "odd" << QByteArray();
    // Null arrays, which lines() turns into null pointers. The next row uses empty but non-null
    // arrays, and both must print "(unknown)".
    QTest::newRow("no file or function")
            << int(QtWarningMsg) << QByteArray() << 0 << QByteArray() << "bare"
            << QByteArray("Warning: bare ((unknown):0, (unknown))\n");
    QTest::newRow("empty file and function")
            << int(QtInfoMsg) << QByteArray("") << 5 << QByteArray("") << "bare"
            << QByteArray("Info: bare ((unknown):5, (unknown))\n");
    // -1 converted to a 32-bit unsigned number is 4294967295.
    QTest::newRow("line printed unsigned")
            << int(QtWarningMsg) << QByteArray("x.cpp") << -1 << QByteArray("g") << "neg"
            << QByteArray("Warning: neg (x.cpp:4294967295, g)\n");
    // The message must never be used as a format string itself: %s, %u and %n have no arguments
    // here.
    QTest::newRow("format characters in the text are plain text")
            << int(QtWarningMsg) << QByteArray("x.cpp") << 1 << QByteArray("g")
            << "100% done %s %u %n" << QByteArray("Warning: 100% done %s %u %n (x.cpp:1, g)\n");
    QTest::newRow("the log warning")
            << int(QtWarningMsg) << QByteArray("gamelog.cpp") << 30
            << QByteArray("QStringList trimGameLogs(const QString&, int)")
            << "Deleted old log file: \"QMRLog-20240101-000001.log\""
            << QByteArray("Warning: Deleted old log file: \"QMRLog-20240101-000001.log\" "
                          "(gamelog.cpp:30, QStringList trimGameLogs(const QString&, int))\n");
}

void TestMessageHandler::lines()
{
    QFETCH(int, type);
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QByteArray, function);
    QFETCH(QString, message);
    QFETCH(QByteArray, expected);

    // constData() of a null array still points to an empty string, so null has to be passed
    // explicitly. The context keeps only the pointers; the arrays live until the end of this
    // function.
    const QMessageLogContext context(file.isNull() ? nullptr : file.constData(), line,
                                     function.isNull() ? nullptr : function.constData(), "default");
    QCOMPARE(formatMessageLine(QtMsgType(type), context, message), expected);
}

void TestMessageHandler::writesToStandardError()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const ChildResult child = runChild(QStringLiteral("--child-lines"), dir.path());
    QVERIFY2(child.status == QProcess::NormalExit && child.code == 0, child.err.constData());
    QCOMPARE(child.out, QByteArray());
    // One comparison of the whole stream checks the text, the order of the lines and that nothing
    // else was written.
    QCOMPARE(child.err,
             QByteArray("Info: info text (login.cpp:12, void MainWindow::do_login())\n"
                        "Warning: warning text (walk.cpp:34, void walk())\n"
                        "Critical: critical text (disk.cpp:56, bool write())\n"
                        "Warning: no context ((unknown):0, (unknown))\n"));
}

void TestMessageHandler::fatalEndsTheProcess()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const ChildResult child = runChild(QStringLiteral("--child-fatal"), dir.path());
    // An abort is reported as CrashExit. A normal exit means the fatal message let the process go
    // on.
    QVERIFY2(
            child.status == QProcess::CrashExit,
            qPrintable(QStringLiteral("the process exited normally with code %1").arg(child.code)));
    QCOMPARE(child.out, QByteArray());
    QCOMPARE(child.err, QByteArray("Fatal: it broke: 42 (boom.cpp:7, void explode())\n"));
}

void TestMessageHandler::toolTipsWithoutDelay()
{
    QStyle *base = QStyleFactory::create(QStringLiteral("Fusion"));
    QVERIFY(base);
    QVERIFY2(base->styleHint(QStyle::SH_ToolTip_WakeUpDelay) > 0,
             "the base style shows tool tips at once already: the check would prove nothing");
    const MyProxyStyle style(base); // owns base from here
    // Asked without option and widget first, then with both below, since callers of styleHint()
    // may do either.
    QCOMPARE(style.styleHint(QStyle::SH_ToolTip_WakeUpDelay), 0);
    QWidget widget;
    QStyleOption option;
    option.initFrom(&widget);
    QCOMPARE(style.styleHint(QStyle::SH_ToolTip_WakeUpDelay, &option, &widget), 0);
}

void TestMessageHandler::otherHintsFromTheBaseStyle_data()
{
    QTest::addColumn<int>("hint");
    QTest::newRow("tool tip fall asleep delay") << int(QStyle::SH_ToolTip_FallAsleepDelay);
    QTest::newRow("tool tip opacity") << int(QStyle::SH_ToolTipLabel_Opacity);
    QTest::newRow("dialog button layout") << int(QStyle::SH_DialogButtonLayout);
    QTest::newRow("sub-menu delay") << int(QStyle::SH_Menu_SubMenuPopupDelay);
    QTest::newRow("line edit password character") << int(QStyle::SH_LineEdit_PasswordCharacter);
}

void TestMessageHandler::otherHintsFromTheBaseStyle()
{
    QFETCH(int, hint);

    // Two separate Fusion objects: the proxy takes over the one it is given, so the reference
    // needs its own owner.
    std::unique_ptr<QStyle> reference(QStyleFactory::create(QStringLiteral("Fusion")));
    const MyProxyStyle style(QStyleFactory::create(QStringLiteral("Fusion")));
    QWidget widget;
    QStyleOption option;
    option.initFrom(&widget);
    const auto styleHint = QStyle::StyleHint(hint);
    QCOMPARE(style.styleHint(styleHint), reference->styleHint(styleHint));
    QCOMPARE(style.styleHint(styleHint, &option, &widget),
             reference->styleHint(styleHint, &option, &widget));
}

// Replaces the style of the whole application and does not put it back. Test slots run in
// declaration order, so this one stays last.
void TestMessageHandler::installedAsApplicationStyle()
{
    // As the launcher's start does it: the proxy wraps the style the toolkit chose.
    QStyle *chosen = QApplication::style();
    // Read before the proxy goes in, as the wrapped style's own delay. The last check needs it
    // above 0, or the 0 from the widget would prove nothing.
    const int ownDelay = chosen->styleHint(QStyle::SH_ToolTip_WakeUpDelay);
    QApplication::setStyle(new MyProxyStyle(chosen));
    QWidget widget;
    QCOMPARE(widget.style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, &widget), 0);
    QVERIFY(ownDelay > 0);
}

int main(int argc, char *argv[])
{
    // Child modes are handled before QApplication and QTest::qExec, so no test report reaches the
    // child's standard output, which the parent expects to be empty.
    if (argc == 2 && std::strcmp(argv[1], "--child-lines") == 0)
        return runLinesChild();
    if (argc == 2 && std::strcmp(argv[1], "--child-fatal") == 0)
        return runFatalChild();

    QApplication app(argc, argv);
    TestMessageHandler test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_messagehandler.moc"
