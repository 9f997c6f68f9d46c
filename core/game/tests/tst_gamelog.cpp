/*
 * Checks the name gameLogFileName builds from a start time, and what trimGameLogs deletes from a
 * temporary folder filled afresh for each data row. The trim test holds the returned list, the
 * warnings logged during the call and the files left on disk against the same expected list, so
 * all three must agree. A message handler gathers the warnings in a variable of the whole file,
 * which is emptied before each call.
 */
#include "gamelog.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QStringList capturedWarnings;
QtMessageHandler previousHandler = nullptr;

// Qt takes a plain function as handler, so its state lives in the two variables above. A warning
// is kept back from the test's output; other messages go on to the handler that was there before.
void captureWarnings(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (type == QtWarningMsg)
        capturedWarnings << msg;
    else if (previousHandler)
        previousHandler(type, context, msg);
}

QString stamped(int second)
{
    return QStringLiteral("QMRLog-20240101-0000%1.log").arg(second, 2, 10, QLatin1Char('0'));
}

} // namespace

class TestGameLog : public QObject
{
    Q_OBJECT

private slots:
    void fileName_data();
    void fileName();
    void trim_data();
    void trim();
};

void TestGameLog::fileName_data()
{
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QString>("name");

    QTest::newRow("morning") << QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5))
                             << "QMRLog-20240102-030405.log";
    // The 999 milliseconds must be dropped, not rounded up into the next day.
    QTest::newRow("24-hour clock") << QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59, 999))
                                   << "QMRLog-20231231-235959.log";
    QTest::newRow("midnight") << QDateTime(QDate(2025, 10, 9), QTime(0, 0, 0))
                              << "QMRLog-20251009-000000.log";
}

void TestGameLog::fileName()
{
    QFETCH(QDateTime, start);
    QFETCH(QString, name);

    QCOMPARE(gameLogFileName(start), name);
}

void TestGameLog::trim_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QStringList>("deleted"); // in the order of deletion

    QStringList seven;
    for (int second = 1; second <= 7; ++second)
        seven << stamped(second);
    const QStringList others{QStringLiteral("other.log"), QStringLiteral("QMRLog-1.txt"),
                             QStringLiteral("MyQMRLog-1.log")};

    QTest::newRow("seven logs: the two oldest go, newer first")
            << seven << QStringList() << QStringList{stamped(2), stamped(1)};
    QTest::newRow("seven logs in another creation order")
            << QStringList{stamped(5), stamped(1), stamped(7), stamped(3),
                           stamped(2), stamped(6), stamped(4)}
            << QStringList() << QStringList{stamped(2), stamped(1)};
    // A letter sorts after the digits, so QMRLog-old.log takes one of the five kept places and
    // stamps 6 to 3 the other four; 2 and 1 go.
    QTest::newRow("QMRLog-old.log ranks above every stamp")
            << QStringList{QStringLiteral("QMRLog-old.log"),
                           stamped(1),
                           stamped(2),
                           stamped(3),
                           stamped(4),
                           stamped(5),
                           stamped(6)}
            << QStringList() << QStringList{stamped(2), stamped(1)};
    QTest::newRow("five logs: nothing")
            << QStringList(seven.mid(0, 5)) << QStringList() << QStringList();
    QTest::newRow("no logs") << QStringList() << QStringList() << QStringList();
    QTest::newRow("other names are no logs")
            << QStringList(seven.mid(0, 5) + others) << QStringList() << QStringList();
    // If it were counted, the folder would be the sixth log and, by its 1999 stamp, the first to
    // go.
    QTest::newRow("a folder named like a log is neither counted nor deleted")
            << QStringList(seven.mid(0, 5))
            << QStringList{QStringLiteral("QMRLog-19990101-000000.log")} << QStringList();
    // Six files are one over the limit of five, so one goes; counting the folder would make it
    // two.
    QTest::newRow("a folder among six logs")
            << QStringList(seven.mid(0, 6))
            << QStringList{QStringLiteral("QMRLog-19990101-000000.log")} << QStringList{stamped(1)};
}

void TestGameLog::trim()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, folders);
    QFETCH(QStringList, deleted);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    for (const QString &name : files) {
        QFile file(dir.filePath(name));
        QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
        file.write(name.toUtf8());
    }
    for (const QString &name : folders)
        QVERIFY(QDir(dir.path()).mkdir(name));

    capturedWarnings.clear();
    previousHandler = qInstallMessageHandler(captureWarnings);
    const QStringList result = trimGameLogs(dir.path());
    // Restored before the first comparison: a failing QCOMPARE returns from the function and would
    // leave the handler installed.
    qInstallMessageHandler(previousHandler);

    QCOMPARE(result, deleted);
    QStringList expectedWarnings;
    for (const QString &name : deleted)
        expectedWarnings << QStringLiteral("Deleted old log file: \"%1\"").arg(name);
    QCOMPARE(capturedWarnings, expectedWarnings);

    for (const QString &name : files) {
        // Holds when exactly one is true: the file exists, or its name is among the deleted.
        QVERIFY2(QFile::exists(dir.filePath(name)) != deleted.contains(name),
                 qPrintable(name
                            + (deleted.contains(name) ? QStringLiteral(" is still there")
                                                      : QStringLiteral(" was deleted"))));
    }
    for (const QString &name : folders)
        QVERIFY2(QFileInfo(dir.filePath(name)).isDir(), qPrintable(name + " was removed"));
}

QTEST_GUILESS_MAIN(TestGameLog)
#include "tst_gamelog.moc"
