// Replacing a game file by its proven copy, with the system's calls and with files that
// cannot be replaced (a running program, a file held open): in-process through a fake, and
// with real processes against the system's own rules (under Wine for the Windows build).

#include "downloadnames.h"
#include "fullfileops.h"
#include "installer.h"
#include "testhelpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <memory>

using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

namespace {

// For tests that do not check the backup's name; install() hands in a fixed moment instead.
QDateTime localClock()
{
    return QDateTime::currentDateTime();
}

} // namespace

// Runs the installer on a scratch game folder that is also the current directory, so the relative
// paths here and the absolute folder given to Installer mean the same place. install() and
// backupPathsFollowNoLink() provoke failures through fake file operations, while systemRules()
// uses the system's own with real processes. init() and cleanup() run around each data row, so no
// row sees another's files.
class TestInstaller : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void install_data();
    void install();
    void backupPathsFollowNoLink();
    void systemRules_data();
    void systemRules();

private:
    std::unique_ptr<TestSupport::ScratchFolder> work;
    // A folder beside the game folder that links lead to; its file must keep its bytes whatever is
    // installed.
    QString outside;
};

void TestInstaller::init()
{
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    QVERIFY(QDir(work->path()).mkpath(QStringLiteral("game/data")));
    outside = QDir(work->path()).filePath(QStringLiteral("outside"));
    QVERIFY(writeWholeFile(outside + QStringLiteral("/target.txt"), "outside bytes"));
    // Must come before the staged file is written, as that path is relative to the game folder.
    QVERIFY(QDir::setCurrent(QDir(work->path()).filePath(QStringLiteral("game"))));
    QVERIFY(writeWholeFile(QStringLiteral("staging/new.qtpart"), "new bytes"));
}

// Qt Test calls this after a failed row too, so the next init() does not depend on how the last
// row ended.
void TestInstaller::cleanup()
{
    work.reset();
}

void TestInstaller::install_data()
{
    // The word install() builds its case from. Rows that begin with "held" share the held file and
    // differ in what is added to it.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<Problem::Kind>("result");
    QTest::addColumn<QByteArray>("after"); // the bytes at the target afterwards
    QTest::addColumn<bool>("backedUp"); // the old bytes wait in oldVer
    QTest::addColumn<QString>("error");

    const Problem::Kind installed = Problem::Kind::None;
    const Problem::Kind failed = Problem::Kind::LocalFile;
    // The first replace succeeds, so nothing is moved aside and oldVer holds no copy.
    QTest::newRow("replaced in one step")
            << "plain" << installed << QByteArray("new bytes") << false << QString();
    QTest::newRow("a new file") << "none" << installed << QByteArray("new bytes") << false
                                << QString();
    // The first replace fails, the move to oldVer works and the second replace succeeds, which
    // leaves one backup.
    QTest::newRow("running program moved aside")
            << "held" << installed << QByteArray("new bytes") << true << QString();
    // The move is refused as well, so the reason in the text is the one the move gave.
    QTest::newRow("held open: neither replaced nor moved")
            << "pinned" << failed << QByteArray("old bytes") << false
            << "Could not replace data/c.bin: The file is in use";
    // No backup is expected although the file was moved: putting it back takes it out of oldVer
    // again.
    QTest::newRow("moved aside, then the new one refused: the old one comes back")
            << "held, refused" << failed << QByteArray("old bytes") << false
            << "Could not replace data/c.bin: Refused by the test";
    QTest::newRow("moved aside on a full disk: the old one comes back")
            << "held, disk full" << Problem::Kind::DiskFull << QByteArray("old bytes") << false
            << "The disk DISK is full.";
    // The staged file is checked before the first replace, so the old file is not even tried.
    QTest::newRow("new copy gone: the old file stays")
            << "no staged" << failed << QByteArray("old bytes") << false
            << "Could not replace data/c.bin: its new copy is gone";
    // The bytes column is not used for this row; install() looks at the file inside the folder
    // instead.
    QTest::newRow("folder where the file goes")
            << "folder" << Problem::Kind::FolderConflict << QByteArray() << false
            << "data/c.bin is a folder, but the update puts a file there. Move the folder away "
               "and try again.";
#ifndef Q_OS_WIN // QFile::link makes a shortcut there, no link
    // A staged link counts as no copy at all, even though its target is a readable file.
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
    QFETCH(Problem::Kind, result);
    QFETCH(QByteArray, after);
    QFETCH(bool, backedUp);
    QFETCH(QString, error);

    const QString target = QStringLiteral("./data/c.bin");
    const QString staged = QStringLiteral("staging/new.qtpart");
    TestSupport::FullDiskFileOps ops;
    // Writing a file below the target's name makes the target itself a folder.
    if (setup == QLatin1String("folder")) {
        QVERIFY(writeWholeFile(target + QStringLiteral("/save.dat"), "progress"));
    } else if (setup == QLatin1String("link")) {
        QVERIFY(QFile::link(outside + QStringLiteral("/target.txt"), target));
    } else if (setup != QLatin1String("none")) {
        QVERIFY(writeWholeFile(target, "old bytes"));
    }
    // Matches three rows: "held", "held, refused" and "held, disk full".
    if (setup.startsWith(QLatin1String("held")))
        ops.holdFile(target);
    // The replace must fail after the move too, or the step that puts the old file back is never
    // reached.
    if (setup == QLatin1String("held, refused") || setup == QLatin1String("held, disk full"))
        ops.failReplacesAfter(0);
    // Only the full disk sets this row apart from "held, refused": the same failed replace has to
    // come out as DiskFull instead of LocalFile.
    if (setup == QLatin1String("held, disk full"))
        ops.fillUp();
    if (setup == QLatin1String("pinned"))
        ops.pinFile(target);
    if (setup == QLatin1String("no staged"))
        QVERIFY(QFile::remove(staged));
    if (setup == QLatin1String("staged link")) {
        QVERIFY(QFile::remove(staged));
        QVERIFY(QFile::link(outside + QStringLiteral("/target.txt"), staged));
    }

    // A fixed local time: toLocalTime() in the installer leaves it unchanged, so backupName()
    // gives the same name for it at the end of this test.
    const QDateTime moment(QDate(2026, 12, 18), QTime(7, 5, 9));
    const Problem problem = Installer(QDir::currentPath(), &ops, [moment] {
                                return moment;
                            }).install(staged, target);
    QCOMPARE(problem.kind, result);
    // DISK in a row's text becomes the name of the disk the test runs on; other rows pass
    // unchanged.
    QCOMPARE(problem.text, QString(error).replace(QStringLiteral("DISK"), diskOf(target)));
    // The log names the file's own path and what failed; the player's text alone may not.
    if (problem.kind == Problem::Kind::LocalFile || problem.kind == Problem::Kind::DiskFull)
        QVERIFY2(problem.logText().contains(target), qPrintable(problem.logText()));
    if (setup == QLatin1String("folder")) {
        QCOMPARE(readWholeFile(target + QStringLiteral("/save.dat")), QByteArray("progress"));
    } else {
        // Reading follows a link, so the bytes alone would not show that the target is now a file
        // of its own. The link check does.
        QCOMPARE(readWholeFile(target), after);
        QVERIFY(!QFileInfo(target).isSymLink());
    }
    // Checked for every row: a write through a link at the target or the staged name would show up
    // here.
    QCOMPARE(readWholeFile(outside + QStringLiteral("/target.txt")), QByteArray("outside bytes"));
    // A copy that did not go in stays for its owner to remove.
    if (result == Problem::Kind::None)
        QVERIFY(!QFileInfo::exists(staged));
    // A folder that does not exist lists as empty, so rows that never made oldVer count 0.
    const QStringList backups
            = QDir(QStringLiteral("oldVer/data")).entryList({QStringLiteral("c.bin_*")});
    QCOMPARE(backups.size(), backedUp ? 1 : 0);
    if (backedUp) {
        QCOMPARE(readWholeFile(QStringLiteral("oldVer/data/") + backups.first()),
                 QByteArray("old bytes"));
        // Named by the clock it was handed, not the system's.
        QCOMPARE(QStringLiteral("oldVer/data/") + backups.first(),
                 QDir::cleanPath(backupName(target, moment)));
    }
}

void TestInstaller::backupPathsFollowNoLink()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut on Windows, no link");
#endif
    // Links planted where the backup folder and its subfolders go are removed, never used.
    QVERIFY(QDir().mkpath(QStringLiteral("oldVer/.")));
    // If this link were followed, the backup of data/c.bin would land in the outside folder.
    QVERIFY(QFile::link(outside, QStringLiteral("oldVer/data")));
    QVERIFY(writeWholeFile(QStringLiteral("data/c.bin"), "old bytes"));
    TestSupport::FakeFileOps ops;
    // Holding the file forces the move aside; a replace that worked at once would never touch
    // oldVer.
    ops.holdFile(QStringLiteral("./data/c.bin"));

    QCOMPARE(Installer(QDir::currentPath(), &ops, localClock)
                     .install(QStringLiteral("staging/new.qtpart"), QStringLiteral("./data/c.bin"))
                     .kind,
             Problem::Kind::None);
    QCOMPARE(readWholeFile(QStringLiteral("data/c.bin")), QByteArray("new bytes"));
    // isDir() is true for a link to a folder as well, so the link check is what proves the planted
    // one was replaced.
    const QFileInfo folder(QStringLiteral("oldVer/data"));
    QVERIFY(folder.isDir() && !folder.isSymLink());
    // One more file here would be the old c.bin, moved out of the game folder.
    QCOMPARE(QDir(outside).entryList(QDir::Files), QStringList({"target.txt"}));

    QVERIFY(!Installer::removeBackupFolder(QDir::currentPath()));
    QVERIFY(!QFileInfo::exists(QStringLiteral("oldVer")));
    QCOMPARE(readWholeFile(outside + QStringLiteral("/target.txt")), QByteArray("outside bytes"));
}

void TestInstaller::systemRules_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("backedUp");

#ifdef Q_OS_WIN
    const bool windows = true;
#else
    const bool windows = false;
#endif
    // Windows refuses to replace a running program but lets it be moved; Linux replaces it.
    QTest::newRow("running program") << "running" << true << windows;
    // Held without delete sharing: neither replaced nor moved on Windows.
    QTest::newRow("file held open") << "held" << !windows << false;
    // The old file's read-only state must neither stop the update nor cause a backup, on either
    // system.
    QTest::newRow("read-only file") << "read-only" << true << false;
}

void TestInstaller::systemRules()
{
    QFETCH(QString, setup);
    QFETCH(bool, installed);
    QFETCH(bool, backedUp);

    // A helper program in two roles: copied to the target and started, it is the running program;
    // started from its own place with a path, it holds that file open.
    const QString holder = QStringLiteral(LAUNCHER_FILEHOLDER_PATH);
    const QString name = setup == QLatin1String("running") ? QStringLiteral("tool.exe")
                                                           : QStringLiteral("c.bin");
    const QString target = QStringLiteral("./data/") + name;
    // For the running program this becomes the helper's own bytes, so the checks below compare
    // with what was really there.
    QByteArray old = "old bytes";
    QProcess process;
    if (setup == QLatin1String("running")) {
        QVERIFY(QFile::copy(holder, target));
        old = readWholeFile(target);
        process.start(QFileInfo(target).absoluteFilePath(), QStringList());
    } else {
        QVERIFY(writeWholeFile(target, old));
        if (setup == QLatin1String("held"))
            process.start(holder, {QDir::toNativeSeparators(QFileInfo(target).absoluteFilePath())});
        else
            QVERIFY(QFile::setPermissions(target, QFile::ReadOwner | QFile::ReadUser));
    }
    // The program name is empty unless a process was started, so the read-only row has nothing to
    // wait for.
    if (process.program().size() > 0) {
        QVERIFY2(process.waitForReadyRead(30000), qPrintable(process.errorString()));
        // The helper prints this line once it is up. Without the wait the installer could run
        // before the file is in use, and the row would test nothing.
        QCOMPARE(process.readLine().trimmed(), QByteArray("ready"));
    }
    // A failing check returns from the function at once, and this still ends the helper then.
    // Declared after process, it runs before process is destroyed.
    const auto stop = qScopeGuard([&process] {
        process.closeWriteChannel();
        process.waitForFinished(30000);
    });

    const QString staged = QStringLiteral("staging/new.qtpart");
    const Problem problem
            = Installer(QDir::currentPath(), FileOps::system(), localClock).install(staged, target);
    QString message = problem.text;
    QCOMPARE(!problem, installed);
    // Read while the helper may still be running, so the result is the one reached under the
    // system's lock.
    QCOMPARE(readWholeFile(target), installed ? QByteArray("new bytes") : old);
    if (installed) {
        QVERIFY2(message.isEmpty(), qPrintable(message));
        QVERIFY(!QFileInfo::exists(staged));
        // The new file must not take over the read-only state of the one it replaced.
        QVERIFY(QFileInfo(target).isWritable());
    } else {
        // Only the start is compared, since the reason after it is in the system's words.
        QVERIFY2(message.startsWith(QStringLiteral("Could not replace data/c.bin: ")),
                 qPrintable(message));
        // A failed install leaves the staged copy whole, so it is still there for its owner.
        QCOMPARE(readWholeFile(staged), QByteArray("new bytes"));
    }
    const QStringList backups = QDir(QStringLiteral("oldVer/data")).entryList({name + "_*"});
    QCOMPARE(backups.size(), backedUp ? 1 : 0);
    if (backedUp)
        QCOMPARE(readWholeFile(QStringLiteral("oldVer/data/") + backups.first()), old);

    // Once the program has ended, the next login clears what was moved aside.
    process.closeWriteChannel();
    // waitForFinished() returns false for a process that is not running, so the state is asked
    // first. That covers the read-only row and a helper that has already ended.
    QVERIFY(process.state() == QProcess::NotRunning || process.waitForFinished(30000));
    const Problem removed = Installer::removeBackupFolder(QDir::currentPath());
    QVERIFY2(!removed, qPrintable(removed.logText()));
    // Holds also for rows without a backup, as removing a folder that is not there counts as
    // success.
    QVERIFY(!QFileInfo::exists(QStringLiteral("oldVer")));
}

// The main function without a GUI application, so the test needs no display.
QTEST_GUILESS_MAIN(TestInstaller)
#include "tst_installer.moc"
