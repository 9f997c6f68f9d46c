// Replacing a game file by its proven copy, with the system's calls and with files that
// cannot be replaced (a running program, a file held open), in-process.

#include "fakefileops.h"
#include "installer.h"
#include "testhelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

// Runs Installer::install on a scratch game folder, one table row for each starting state of the
// target and the staged copy, and checks the result, the message and the bytes left on disk. init
// builds the folder tree and makes game the current folder, so the relative paths staging, data
// and oldVer resolve inside it. A FakeFileOps passed to the installer plays the files that are
// held, pinned or refused. A file beside the game folder shows whether a link was written through.
// A separate case plants a link on the backup path and then removes the backups.
class TestInstaller : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void install_data();
    void install();
    void backupPathsFollowNoLink();

private:
    std::unique_ptr<TestSupport::ScratchFolder> work;
    // Lies beside game, not inside it. The planted links lead here, so its content shows whether
    // one was followed.
    QString outside;
};

void TestInstaller::init()
{
    // Qt Test calls init before every data row, so no row sees files left by another.
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    // QFile::link makes no folders, so data has to exist before the row that puts a link at
    // data/c.bin.
    QVERIFY(QDir(work->path()).mkpath(QStringLiteral("game/data")));
    outside = QDir(work->path()).filePath(QStringLiteral("outside"));
    QVERIFY(writeWholeFile(outside + QStringLiteral("/target.txt"), "outside bytes"));
    // The staged copy below is written by a relative path, so the folder has to change first.
    QVERIFY(QDir::setCurrent(QDir(work->path()).filePath(QStringLiteral("game"))));
    QVERIFY(writeWholeFile(QStringLiteral("staging/new.qtpart"), "new bytes"));
}

void TestInstaller::cleanup()
{
    work.reset();
}

void TestInstaller::install_data()
{
    QTest::addColumn<QString>("setup");
    // Held as int, so the column needs no metatype registration for Installer::Result.
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("after"); // the bytes at the target afterwards
    QTest::addColumn<bool>("backedUp"); // the old bytes wait in oldVer
    QTest::addColumn<QString>("error");

    const int installed = int(Installer::Result::Installed);
    const int failed = int(Installer::Result::Failed);
    QTest::newRow("replaced in one step")
            << "plain" << installed << QByteArray("new bytes") << false << QString();
    QTest::newRow("a new file") << "none" << installed << QByteArray("new bytes") << false
                                << QString();
    QTest::newRow("running program moved aside")
            << "held" << installed << QByteArray("new bytes") << true << QString();
    QTest::newRow("held open: neither replaced nor moved")
            << "pinned" << failed << QByteArray("old bytes") << false
            << "Could not replace data/c.bin: The file is in use";
    // No backup is expected although the file was moved aside first: bringing it back must also
    // take it out of oldVer.
    QTest::newRow("moved aside, then the new one refused: the old one comes back")
            << "held, refused" << failed << QByteArray("old bytes") << false
            << "Could not replace data/c.bin: Refused by the test";
    QTest::newRow("new copy gone: the old file stays")
            << "no staged" << failed << QByteArray("old bytes") << false
            << "Could not replace data/c.bin: its new copy is gone";
    // The empty bytes are not compared in this row; install() reads the file inside the folder
    // instead.
    QTest::newRow("folder where the file goes")
            << "folder" << int(Installer::Result::FolderConflict) << QByteArray() << false
            << "data/c.bin is a folder, but the update puts a file there. Move the folder away "
               "and try again.";
#ifndef Q_OS_WIN // QFile::link makes a shortcut there, no link
    // A link in staging counts as a missing copy, hence the same message as in the row before
    // last.
    QTest::newRow("new copy is a link: the old file stays")
            << "staged link" << failed << QByteArray("old bytes") << false
            << "Could not replace data/c.bin: its new copy is gone";
    QTest::newRow("link in place of the file: the link goes, never its target")
            << "link" << installed << QByteArray("new bytes") << false << QString();
#endif
}

void TestInstaller::install()
{
    QFETCH(QString, setup);
    QFETCH(int, result);
    QFETCH(QByteArray, after);
    QFETCH(bool, backedUp);
    QFETCH(QString, error);

    // The expected messages name data/c.bin, so the rows also check that the leading ./ is dropped
    // for display.
    const QString target = QStringLiteral("./data/c.bin");
    const QString staged = QStringLiteral("staging/new.qtpart");
    TestSupport::FakeFileOps ops;
    if (setup == QLatin1String("folder")) {
        QVERIFY(writeWholeFile(target + QStringLiteral("/save.dat"), "progress"));
    } else if (setup == QLatin1String("link")) {
        QVERIFY(QFile::link(outside + QStringLiteral("/target.txt"), target));
    } else if (setup != QLatin1String("none")) {
        QVERIFY(writeWholeFile(target, "old bytes"));
    }
    // A prefix match, so "held, refused" gets the hold here and its refusal below.
    if (setup.startsWith(QLatin1String("held")))
        ops.holdFile(target);
    if (setup == QLatin1String("held, refused"))
        ops.failReplacesAfter(0);
    if (setup == QLatin1String("pinned"))
        ops.pinFile(target);
    if (setup == QLatin1String("no staged"))
        QVERIFY(QFile::remove(staged));
    if (setup == QLatin1String("staged link")) {
        QVERIFY(QFile::remove(staged));
        QVERIFY(QFile::link(outside + QStringLiteral("/target.txt"), staged));
    }

    // Starts empty and has to be empty again after a success, as the installed rows expect.
    QString message;
    QCOMPARE(int(Installer(&ops).install(staged, target, &message)), result);
    QCOMPARE(message, error);
    if (setup == QLatin1String("folder")) {
        QCOMPARE(readWholeFile(target + QStringLiteral("/save.dat")), QByteArray("progress"));
    } else {
        QCOMPARE(readWholeFile(target), after);
        // Reading through a link gives its target's bytes, so the comparison above would miss a
        // link left in place.
        QVERIFY(!QFileInfo(target).isSymLink());
    }
    QCOMPARE(readWholeFile(outside + QStringLiteral("/target.txt")), QByteArray("outside bytes"));
    // A copy that did not go in stays for its owner to remove.
    if (result == int(Installer::Result::Installed))
        QVERIFY(!QFileInfo::exists(staged));
    // A missing oldVer/data gives an empty list, so rows without a backup pass whether or not the
    // folder was made.
    const QStringList backups
            = QDir(QStringLiteral("oldVer/data")).entryList({QStringLiteral("c.bin_*")});
    QCOMPARE(backups.size(), backedUp ? 1 : 0);
    if (backedUp)
        QCOMPARE(readWholeFile(QStringLiteral("oldVer/data/") + backups.first()),
                 QByteArray("old bytes"));
}

void TestInstaller::backupPathsFollowNoLink()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut on Windows, no link");
#endif
    // Links planted where the backup folder and its subfolders go are removed, never used.
    QVERIFY(QDir().mkpath(QStringLiteral("oldVer/.")));
    QVERIFY(QFile::link(outside, QStringLiteral("oldVer/data")));
    QVERIFY(writeWholeFile(QStringLiteral("data/c.bin"), "old bytes"));
    TestSupport::FakeFileOps ops;
    // The hold forces the move aside; without it the backup path and its planted link would not
    // come into play.
    ops.holdFile(QStringLiteral("./data/c.bin"));

    QString message;
    QCOMPARE(Installer(&ops).install(QStringLiteral("staging/new.qtpart"),
                                     QStringLiteral("./data/c.bin"), &message),
             Installer::Result::Installed);
    QCOMPARE(readWholeFile(QStringLiteral("data/c.bin")), QByteArray("new bytes"));
    const QFileInfo folder(QStringLiteral("oldVer/data"));
    QVERIFY(folder.isDir() && !folder.isSymLink());
    // A backup written through the link would appear here beside target.txt.
    QCOMPARE(QDir(outside).entryList(QDir::Files), QStringList({"target.txt"}));

    // oldVer holds at least the data folder by now, so a whole tree has to go.
    QVERIFY(Installer::removeBackupFolder(&message));
    QVERIFY(!QFileInfo::exists(QStringLiteral("oldVer")));
    QCOMPARE(readWholeFile(outside + QStringLiteral("/target.txt")), QByteArray("outside bytes"));
}

// These tests need files and no windows, so an application object without a GUI is enough.
QTEST_GUILESS_MAIN(TestInstaller)
#include "tst_installer.moc"
