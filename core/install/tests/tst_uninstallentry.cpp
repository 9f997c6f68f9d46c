// The uninstall entry after an update and after the player moved the install, read back
// from the registry with Windows' own calls.

#include "testhelpers.h"
#include "uninstallentry.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QUuid>
#include <QtTest>

#include <windows.h>

namespace {

// Writes an uninstall entry under the current user's key as an installer would, lets
// UninstallEntry change it and reads the result back through the Windows registry calls. Every
// test has a key name and a scratch folder of its own, and cleanup removes both. The rule behind
// the tests is that the entry belongs to the folder in its InstallLocation: its size is recorded
// for that folder alone, it follows an install that has really moved, and none is made where none
// was.
const QString uninstallPath
        = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\");

// Makes the missing folders first. The file is closed on return, so its full size is on disk when
// a folder is measured.
bool writeFile(const QString &path, qint64 size)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly)
            && file.write(QByteArray(int(size), 'q')) == size;
}

// Valid until the end of the caller's expression, as the string is.
const wchar_t *wide(const QString &text)
{
    // The cast holds because wchar_t has 16 bits on Windows, the same as QString's units, and
    // utf16() ends the text with a null.
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

} // namespace

class TestUninstallEntry : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sizeAfterAnUpdate();
    void followsAMovedInstall_data();
    void followsAMovedInstall();
    void neverCreatesAnEntry();

private:
    // The entry as the installer leaves it, for the install in folder.
    void install(const QString &folder);
    bool exists() const;
    QString text(const char *value) const;
    // -1 when missing or not a DWORD.
    qint64 dword(const char *value) const;

    std::unique_ptr<TestSupport::ScratchFolder> work;
    QString keyPath() const { return uninstallPath + name; }

    QString name; // a key of this run's own: others may run beside it in the same prefix
};

void TestUninstallEntry::init()
{
    work = std::make_unique<TestSupport::ScratchFolder>();
    QVERIFY(work->isValid());
    // A fresh name for every row, in plain hex digits without braces or dashes.
    name = QStringLiteral("QuillmoorTest-") + QUuid::createUuid().toString(QUuid::Id128);
}

void TestUninstallEntry::cleanup()
{
    // Takes the key with all its values. The result is not looked at, since neverCreatesAnEntry
    // leaves no key to delete.
    RegDeleteTreeW(HKEY_CURRENT_USER, wide(keyPath()));
    work.reset();
}

// The paths are stored with backslashes, the form followsAMovedInstall compares with. The two
// files written at the end count towards the folder's size with 20000 and 3000 bytes.
void TestUninstallEntry::install(const QString &folder)
{
    const QString native = QDir::toNativeSeparators(folder);
    QSettings entry(QString(QStringLiteral("HKEY_CURRENT_USER\\") + keyPath()),
                    QSettings::NativeFormat);
    entry.setValue(QStringLiteral("DisplayName"), QStringLiteral("Quillmoor"));
    entry.setValue(QStringLiteral("InstallLocation"), native);
    entry.setValue(QStringLiteral("DisplayIcon"),
                   QString(native + QStringLiteral("\\Launcher2.exe")));
    entry.setValue(QStringLiteral("UninstallString"),
                   QStringLiteral("\"%1\\Uninstall.exe\"").arg(native));
    entry.setValue(QStringLiteral("QuietUninstallString"),
                   QStringLiteral("\"%1\\Uninstall.exe\" /S").arg(native));
    // Writes the values out now, because the tests read them with Windows calls that do not go
    // through this object.
    entry.sync();
    QVERIFY(writeFile(folder + QStringLiteral("/Launcher2.exe"), 20000));
    QVERIFY(writeFile(folder + QStringLiteral("/Uninstall.exe"), 3000));
}

bool TestUninstallEntry::exists() const
{
    HKEY handle = nullptr;
    // Opening a key never creates it, so asking cannot spoil the test that expects none.
    const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, wide(keyPath()), 0, KEY_READ, &handle);
    if (status == ERROR_SUCCESS)
        RegCloseKey(handle);
    return status == ERROR_SUCCESS;
}

QString TestUninstallEntry::text(const char *value) const
{
    wchar_t buffer[1024];
    // The size is in bytes, not characters. A missing value, one of another type or one too long
    // for the buffer gives an empty string; a value that is returned always ends with a null.
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, wide(keyPath()), wide(QString::fromLatin1(value)),
                     RRF_RT_REG_SZ, nullptr, buffer, &size)
        != ERROR_SUCCESS)
        return QString();
    return QString::fromWCharArray(buffer);
}

qint64 TestUninstallEntry::dword(const char *value) const
{
    DWORD data = 0;
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, wide(keyPath()), wide(QString::fromLatin1(value)),
                     RRF_RT_REG_DWORD, nullptr, &data, &size)
        != ERROR_SUCCESS)
        return -1;
    // Widened to 64 bits, so that no DWORD, however large, can be mistaken for the -1 of a missing
    // value.
    return data;
}

void TestUninstallEntry::sizeAfterAnUpdate()
{
    const QString folder = work->path() + QStringLiteral("/Quillmoor");
    install(folder);
    // What an update brings: large and small files, some deep.
    QVERIFY(writeFile(folder + QStringLiteral("/data/world.pak"), 5 * 1024 * 1024 + 17));
    for (int i = 0; i < 40; ++i)
        QVERIFY(writeFile(folder + QStringLiteral("/data/maps/m%1.bin").arg(i), 700 + i));
    // The 40 map files have 700 to 739 bytes: 40 * 700 plus 0 + 1 + ... + 39 = 780. The total is
    // 5294677 bytes.
    const qint64 bytes = 20000 + 3000 + 5 * 1024 * 1024 + 17 + 40 * 700 + 780;
    QCOMPARE(UninstallEntry::folderBytes(folder), bytes);

    const UninstallEntry entry(name);
    QVERIFY(entry.recordSize(folder));
    const qint64 kib = dword("EstimatedSize");
    // The entry holds KiB, so it is multiplied back before comparing, with a tenth of the total as
    // leeway.
    QVERIFY2(qAbs(kib * 1024 - bytes) <= bytes / 10, qPrintable(QString::number(kib)));

    // The next update removes most of it.
    QVERIFY(QFile::remove(folder + QStringLiteral("/data/world.pak")));
    // 51780 bytes are left, so a size kept from the first call would be far outside the leeway.
    QVERIFY(entry.recordSize(folder));
    QVERIFY2(qAbs(dword("EstimatedSize") * 1024 - (bytes - 5 * 1024 * 1024 - 17)) <= bytes / 100,
             qPrintable(QString::number(dword("EstimatedSize"))));

    // Another folder's launcher leaves this entry's size alone.
    const QString other = work->path() + QStringLiteral("/build");
    QVERIFY(writeFile(other + QStringLiteral("/big.bin"), 9 * 1024 * 1024));
    const qint64 before = dword("EstimatedSize");
    // The entry names the first folder, so the call must refuse and leave the number as it was.
    QVERIFY(!entry.recordSize(other));
    QCOMPARE(dword("EstimatedSize"), before);
}

// The entry follows only in the row where the old place has no launcher any more and the new one
// has the uninstaller. The other two rows each break one of these conditions.
void TestUninstallEntry::followsAMovedInstall_data()
{
    QTest::addColumn<bool>("launcherLeftBehind");
    QTest::addColumn<bool>("uninstallerHere");
    QTest::addColumn<bool>("follows");
    QTest::newRow("moved") << false << true << true;
    // A copy of the launcher run elsewhere while the install stays where it was.
    QTest::newRow("copied") << true << true << false;
    QTest::newRow("build folder, install removed by hand") << false << false << false;
}

void TestUninstallEntry::followsAMovedInstall()
{
    QFETCH(bool, launcherLeftBehind);
    QFETCH(bool, uninstallerHere);
    QFETCH(bool, follows);

    const QString before = work->path() + QStringLiteral("/Games/Quillmoor");
    install(before);
    QVERIFY(writeFile(before + QStringLiteral("/data/world.pak"), 100000));
    const QString after = work->path() + QStringLiteral("/Other place/Quillmoor");
    // Neither the rename nor the copying makes missing parent folders.
    QVERIFY(QDir().mkpath(QFileInfo(after).path()));
    if (launcherLeftBehind) {
        QVERIFY(QDir().mkpath(after));
        for (const QString &file :
             {QStringLiteral("/Launcher2.exe"), QStringLiteral("/Uninstall.exe")})
            QVERIFY(QFile::copy(before + file, after + file));
    } else {
        // Moves the whole install, so the old place has no launcher left.
        QVERIFY(QDir().rename(before, after));
    }
    if (!uninstallerHere)
        QVERIFY(QFile::remove(after + QStringLiteral("/Uninstall.exe")));

    const UninstallEntry entry(name);
    QCOMPARE(entry.followMove(after), follows);
    // The folder all the entry's paths must name afterwards. When the entry does not follow, they
    // must be exactly what install() wrote.
    const QString where = QDir::toNativeSeparators(follows ? after : before);
    QCOMPARE(text("InstallLocation"), where);
    QCOMPARE(text("UninstallString"), QStringLiteral("\"%1\\Uninstall.exe\"").arg(where));
    QCOMPARE(text("QuietUninstallString"), QStringLiteral("\"%1\\Uninstall.exe\" /S").arg(where));
    QCOMPARE(text("DisplayIcon"), where + QStringLiteral("\\Launcher2.exe"));
    QCOMPARE(text("DisplayName"), QStringLiteral("Quillmoor"));

    // Once followed, the next start changes nothing, and the size is the new folder's.
    QVERIFY(!entry.followMove(after));
    // Just one of the two folders is accepted, the one the entry names. In the last row that is
    // the old folder although it has been moved away, so the entry decides and not what is on
    // disk.
    QCOMPARE(entry.recordSize(after), follows);
    QCOMPARE(entry.recordSize(before), !follows);
}

// The folder has both launcher and uninstaller, so only the missing key can make the two calls
// refuse. The last check shows that neither of them made the key while looking for it.
void TestUninstallEntry::neverCreatesAnEntry()
{
    const QString folder = work->path() + QStringLiteral("/build");
    QVERIFY(writeFile(folder + QStringLiteral("/Launcher2.exe"), 20000));
    QVERIFY(writeFile(folder + QStringLiteral("/Uninstall.exe"), 3000));
    const UninstallEntry entry(name);
    QVERIFY(!entry.followMove(folder));
    QVERIFY(!entry.recordSize(folder));
    QVERIFY(!exists());
}

QTEST_GUILESS_MAIN(TestUninstallEntry)
#include "tst_uninstallentry.moc"
