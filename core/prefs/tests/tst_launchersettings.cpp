// The launcher's own settings file: defaults when it is missing or unreadable, and a save
// that says when it could not write.

#include "launchersettings.h"
#include "testhelpers.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

// Qt Test runs the private slots as tests, calling load() once for each row that load_data() adds.
// Every test works in its own temporary folder, so no settings file carries over.
class TestLauncherSettings : public QObject
{
    Q_OBJECT

private slots:
    void load_data();
    void load();
    void saveAndLoadAgain();
    void offNeedsNoFile();
    void unwritableSaveIsAProblem();
};

void TestLauncherSettings::load_data()
{
    QTest::addColumn<QByteArray>("text"); // null: no file
    QTest::addColumn<qint64>("limit");

    QTest::newRow("no file") << QByteArray() << qint64(0);
    QTest::newRow("a limit") << QByteArray("[download]\nlimit-bytes-per-second=2000000\n")
                             << qint64(2000000);
    QTest::newRow("not a number") << QByteArray("[download]\nlimit-bytes-per-second=fast\n")
                                  << qint64(0);
    // Unlike "fast", this converts to a number, so it is the limit > 0 test in load() that turns
    // it down.
    QTest::newRow("negative") << QByteArray("[download]\nlimit-bytes-per-second=-5\n")
                              << qint64(0);
    // The length of 10 is given because the text starts with a zero byte, where a plain C string
    // would end.
    QTest::newRow("not INI") << QByteArray("\x00\x01\x02 binary", 10) << qint64(0);
}

void TestLauncherSettings::load()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, limit);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QLatin1String(LauncherSettings::fileName));
    // Tests for null, not empty: an empty text would still create a file.
    if (!text.isNull())
        QVERIFY(TestSupport::writeWholeFile(path, text));
    QCOMPARE(LauncherSettings::load(path).downloadLimit, limit);
}

void TestLauncherSettings::saveAndLoadAgain()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QLatin1String(LauncherSettings::fileName));
    LauncherSettings settings;
    settings.downloadLimit = 1500000;
    const Problem saved = settings.save(path);
    QVERIFY2(!saved, qPrintable(saved.logText()));
    QCOMPARE(LauncherSettings::load(path).downloadLimit, qint64(1500000));
    // The file exists by now, so save() gets past its early return and removes the key. Were the
    // key left in place, the load below would give 1500000 again.
    settings.downloadLimit = 0;
    QVERIFY(!settings.save(path));
    QCOMPARE(LauncherSettings::load(path).downloadLimit, qint64(0));
}

void TestLauncherSettings::offNeedsNoFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QLatin1String(LauncherSettings::fileName));
    // With the limit at 0 and no file there, save() returns before it creates a QSettings.
    QVERIFY(!LauncherSettings().save(path));
    QVERIFY(!QFileInfo::exists(path));
}

void TestLauncherSettings::unwritableSaveIsAProblem()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A folder where the file goes: nothing can replace it.
    const QString path = dir.filePath(QLatin1String(LauncherSettings::fileName));
    QVERIFY(QDir().mkpath(path));
    LauncherSettings settings;
    // A positive limit gives sync() a change that it has to write.
    settings.downloadLimit = 1000000;
    const Problem problem = settings.save(path);
    QCOMPARE(problem.kind, Problem::Kind::LocalFile);
    QVERIFY(problem.detail.contains(path));
}

// Runs without a GUI application, so no display is needed. The moc include follows because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestLauncherSettings)
#include "tst_launchersettings.moc"
