/*
 * Drives the Settings dialog through its widgets in a throwaway working directory. It checks the
 * form itself, how a preferences file sets the controls, and what Save, Cancel and failed writes
 * leave on disk. init() enters a new temporary folder before each test row and cleanup() leaves
 * and removes it, so rows share no files. File contents are compared byte for byte, so key order
 * and number spelling count. The helpers at the top click boxes, answer modal warnings from a
 * timer, and make writes fail through attributes, permissions or a process limit. Those
 * restrictions have to be lifted before cleanup() can remove the folder.
 */
#include "appearance.h"
#include "launchersettings.h"
#include "settings.h"
#include "testhelpers.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopedPointer>
#include <QSpacerItem>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

using TestSupport::readWholeFile;
using TestSupport::writeWholeFile;

namespace {

// A bare name, so it resolves against the temporary folder that init() makes current. Using it
// outside a test function would touch whatever directory the program was started in.
const QString fileName = QStringLiteral("preferences.json");

// Object names from the form. The tests look the boxes up by these strings and also use the list
// as click sequences and expected sets, so a box added to the form needs an entry here to be
// covered.
const QStringList checkBoxes{"chkMusic",         "chkSfx",          "chkMinGraphics", "chkDiscord",
                             "chkDiscordDetail", "chkSSToPictures", "chkAltGraphics"};
// Kept apart from the boxes because the two lists start empty and are filled only when the file
// holds their key.
const QStringList lists{"cbxTexQuality", "cbxResScale"};

// What Save writes when no usable file existed: the form's initial box states with keys in
// alphabetical order. texQuality and resolutionMult are missing because both lists are empty then
// and have no value to give.
const QByteArray freshFile = R"({"discord":true,"discordDetail":false,"loadDisplay":"primary",)"
                             R"("music":true,"screenshotToPicsFolder":true,"sfx":true,)"
                             R"("weakDisplay":false})";

// Has a usable value for each box and list, so none of them is disabled, plus "fov", which no
// control shows and which has to survive a save. The keys are deliberately unsorted here, while a
// saved file has them sorted.
const QByteArray completeFile
        = R"({"music":false,"sfx":true,"weakDisplay":true,"discord":false,"discordDetail":true,)"
          R"("screenshotToPicsFolder":false,"loadDisplay":"alt","texQuality":"medium",)"
          R"("resolutionMult":0.6,"fov":{"deg":90}})";

// Values of the wrong type or spelling. Text still converts to a state ("no" counts as on, "FALSE"
// and "" as off), while null, an array and an object do not convert and leave their box disabled.
// "PRIMARY" and "High" differ from the known words only in case and are not recognised as them.
const QByteArray oddFile
        = R"({"loadDisplay":"PRIMARY","texQuality":"High","resolutionMult":0.8,"music":"no",)"
          R"("sfx":"FALSE","weakDisplay":null,"discord":[1],"discordDetail":{},)"
          R"("screenshotToPicsFolder":""})";

// Hidden entries and folders are included so that a temporary or backup file left behind by a save
// shows up when the result is compared with the one expected name.
QStringList filesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs
                               | QDir::NoDotAndDotDot);
}

// Turns file bytes into text for failure messages only; the comparisons themselves work on the raw
// bytes.
QString show(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes);
}

// A real mouse click on the box's indicator, so a disabled box ignores it as it would a player.
void clickBox(QCheckBox *box)
{
    // The style needs the box's current rectangle, font and state to place the indicator. Aiming
    // at the indicator matters because a check box reacts only over its indicator and caption, so
    // the middle of a wide box could miss, above all when a test has emptied the caption.
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator
            = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, indicator.center());
}

// Reads the entries in list order, so comparing the result checks the order as well as the words.
// An empty list gives an empty result.
QStringList itemTexts(const QComboBox *list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->itemText(i);
    return texts;
}

// Accepts the first modal message box that appears and keeps what it showed.
class MessageBoxCatcher : public QObject
{
public:
    // Create it before the click that may open a box. The box runs its own event loop inside that
    // click, and this timer, firing in that loop, is what gets the test out again. The optional
    // callback runs while the box is still open.
    explicit MessageBoxCatcher(std::function<void()> whenShown = {})
        : whenShown(std::move(whenShown))
    {
        connect(&timer, &QTimer::timeout, this, &MessageBoxCatcher::poll);
        timer.start(10);
    }

    // Stays false if no box came up, in which case the fields below keep their defaults. Tests
    // that expect a quiet save check this flag, and print the text if it is set.
    bool seen = false;
    QString text;
    QString title;
    // Kept for comparing addresses with the dialog under test; the catcher does not own it.
    QWidget *parent = nullptr;
    QMessageBox::Icon icon = QMessageBox::NoIcon;

private:
    // Runs every 10 ms until a message box is the active modal widget. Another kind of modal
    // window, such as the Settings dialog in its own exec(), fails the cast and polling goes on.
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        // One catcher handles one box. Stopping first also keeps the timer from entering poll()
        // again should the callback process events.
        timer.stop();
        seen = true;
        // Everything is copied out before accept(), since the box may be gone once its event loop
        // returns.
        text = box->text();
        title = box->windowTitle();
        parent = box->parentWidget();
        icon = box->icon();
        if (whenShown)
            whenShown();
        box->accept();
    }

    // Declared before the timer and so initialised first; poll() can run only after the
    // constructor has started the timer.
    std::function<void()> whenShown;
    QTimer timer;
};

// Keeps a file or folder from being written. Root writes through permission bits, so for
// root the immutable attribute is set (the ioctl behind chattr +i); anyone else loses the
// write bits. release() undoes either.
class WriteBlock
{
public:
    // QVERIFY and QSKIP return from the test early, so the undo sits in the destructor. Without it
    // a protected folder would still be locked when cleanup() tries to delete it.
    ~WriteBlock() { release(); }

    // Returns false and fills `why` if the target could not be protected, in which case release()
    // has nothing to undo. One object remembers one target, so call release() before protecting
    // another.
    bool protect(const QString &target, QString *why)
    {
        path = target;
        // The effective user is what counts for file access, so it is checked rather than the real
        // one.
        if (::geteuid() == 0) {
            if (!setImmutable(true, why))
                return false;
            immutable = true;
            return true;
        }
        // The old permissions are read before the change so that release() can put back exactly
        // those. A file with mode 0644 becomes 0444 and later returns to 0644.
        permissions = QFile::permissions(path);
        const QFileDevice::Permissions writeBits = QFileDevice::WriteOwner | QFileDevice::WriteUser
                | QFileDevice::WriteGroup | QFileDevice::WriteOther;
        if (!QFile::setPermissions(path, permissions & ~writeBits)) {
            *why = QStringLiteral("cannot change the permissions of %1").arg(path);
            return false;
        }
        // Set only after the change worked, so release() does not write permissions back that were
        // never altered.
        restorePermissions = true;
        return true;
    }

    // May be called repeatedly: the flags are cleared at the end, so a second call, or the
    // destructor after an explicit call, does nothing.
    void release()
    {
        if (immutable)
            setImmutable(false, nullptr);
        if (restorePermissions)
            QFile::setPermissions(path, permissions);
        immutable = restorePermissions = false;
    }

private:
    // Returns whether the attribute was changed. `why` may be null, as release() passes it, and
    // then a failure goes unreported.
    bool setImmutable(bool on, QString *why)
    {
        // A read-only descriptor is enough for the attribute calls and can be opened on a folder
        // too. It also still works when the target is already immutable, which an open for writing
        // would not, and release() depends on that.
        const int fd
                = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        bool ok = fd >= 0;
        int flags = 0;
        if (ok)
            ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            // The flags were read first and only one bit is changed, so other attributes the file
            // system keeps on the target stay as they were.
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        // Saved at once because close() may overwrite errno before the message is built. It has
        // meaning only when `ok` is false.
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        if (!ok && why)
            *why = QStringLiteral("cannot set the immutable attribute on %1 (%2)")
                           .arg(path, QString::fromLocal8Bit(std::strerror(error)));
        return ok;
    }

    QString path;
    bool immutable = false;
    bool restorePermissions = false;
    QFileDevice::Permissions permissions;
};

// A full disk for this process: writing past `bytes` fails with EFBIG, also for root.
class FileSizeLimit
{
public:
    // The limit holds for the whole process, including a test log written to a file, so keep the
    // object's life short and check isActive() before relying on it.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &previous);
        // By default, crossing the limit raises SIGXFSZ, which ends the process. With the signal
        // ignored, the write call returns an error instead, and the dialog can report it.
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &previousAction);
        rlimit limited = previous;
        // Only the soft limit is lowered. The hard limit stays where it was, so an ordinary user
        // can raise the soft one again in release().
        limited.rlim_cur = bytes;
        active = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() { release(); }

    bool isActive() const { return active; }

    // Puts back the limit first and the signal action second, so no write can meet the low limit
    // with the default action in force. Later calls return at once because `active` is cleared.
    void release()
    {
        if (!active)
            return;
        ::setrlimit(RLIMIT_FSIZE, &previous);
        ::sigaction(SIGXFSZ, &previousAction, nullptr);
        active = false;
    }

private:
    // The limits found at construction. The lowered set starts as a copy of them, and release()
    // writes them back unchanged.
    rlimit previous = {};
    struct sigaction previousAction = {};
    bool active = false;
};

} // namespace

// QtTest calls the private slots in turn. A slot named like a test plus "_data" supplies its rows,
// and init() and cleanup() run around each row, not once for the whole table.
class tst_Settings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void formTree();
    void formTexts();
    void tabOrder();
    void captionsFollowClicks();
    void controlsFromFile_data();
    void controlsFromFile();
    void saveWritesFile_data();
    void saveWritesFile();
    void downloadLimit();
    void closingWithoutSaveLeavesFile_data();
    void closingWithoutSaveLeavesFile();
    void saveEndsModalRun();
    void failedSaveWarns_data();
    void failedSaveWarns();

private:
    // Replaced in init() and deleted in cleanup(), which also removes the folder and whatever the
    // test left in it.
    QScopedPointer<QTemporaryDir> dir;
    QString previousDir;
};

// The dialog names its file relative to the working directory, as the game expects it.
void tst_Settings::init()
{
    // A new folder for each row means the dialog starts without a preferences file unless the test
    // writes one first.
    dir.reset(new QTemporaryDir);
    QVERIFY2(dir->isValid(), qPrintable(dir->errorString()));
    previousDir = QDir::currentPath();
    QVERIFY2(QDir::setCurrent(dir->path()), "cannot enter the test folder");
}

void tst_Settings::cleanup()
{
    // Leaves the folder before deleting it, so the process is not left with a working directory
    // that no longer exists and relative paths go on working for the next row.
    QDir::setCurrent(previousDir);
    dir.reset();
}

// Pins down the generated form: names, classes, creation order, grid cells, fonts and initial
// states. No file is written first, so the states seen are those of the form alone.
void tst_Settings::formTree()
{
    Settings dialog;

    // Every widget, layout and spacer, in the order the form creates them.
    const QStringList created{"verticalLayout",
                              "gridLayout_2",
                              "line_11",
                              "line_6",
                              "line_14",
                              "layoutAltGraphics",
                              "lblAltGraphics",
                              "lblAltGraphicsDesc",
                              "chkDiscord",
                              "chkMinGraphics",
                              "line_3",
                              "line_10",
                              "line_13",
                              "layoutDiscord",
                              "lblDiscord",
                              "lblDiscordDesc",
                              "chkDiscordDetail",
                              "line_4",
                              "layoutMinGraphics",
                              "lblMinGraphics",
                              "lblMinGraphicsDesc",
                              "layoutResScale",
                              "lblResScale",
                              "lblResScaleDesc",
                              "cbxTexQuality",
                              "layoutSSToPictures",
                              "lblSSToPictures",
                              "lblSSToPicturesDesc",
                              "line",
                              "layoutSfx",
                              "lblSfx",
                              "lblSfxDesc",
                              "layoutMusic",
                              "lblMusic",
                              "lblMusicDesc",
                              "line_12",
                              "line_2",
                              "line_9",
                              "layoutDownloadLimit",
                              "lblDownloadLimit",
                              "lblDownloadLimitDesc",
                              "spnDownloadLimit",
                              "chkSSToPictures",
                              "line_8",
                              "line_17",
                              "cbxResScale",
                              "chkMusic",
                              "chkSfx",
                              "layoutDiscordDetail",
                              "lblDiscordDetail",
                              "lblDiscordDetailDesc",
                              "line_7",
                              "line_15",
                              "layoutTexQuality",
                              "lblTexQuality",
                              "lblTexQualityDesc",
                              "line_16",
                              "line_5",
                              "chkAltGraphics",
                              "line_18",
                              "line_19",
                              "line_20",
                              "line_21",
                              "horizontalLayout",
                              "btnSave",
                              "btnCancel"};

    // Collects the widgets among the names above, in that same order, for comparison with the
    // dialog's real child order further down. Layouts are looked up and class-checked but not
    // collected.
    QStringList widgetOrder;
    for (const QString &name : created) {
        QObject *object = dialog.findChild<QObject *>(name);
        QVERIFY2(object, qPrintable(name + " is missing"));
        // The class follows from the name's prefix. Names matching no earlier case, such as
        // "layoutMusic" or "verticalLayout", must be QVBoxLayout, so a new kind of object needs
        // its own branch before the last one.
        const char *expectedClass = name.startsWith("line") ? "QFrame"
                : name.startsWith("lbl")                    ? "QLabel"
                : name.startsWith("chk")                    ? "QCheckBox"
                : name.startsWith("cbx")                    ? "QComboBox"
                : name.startsWith("spn")                    ? "QDoubleSpinBox"
                : name.startsWith("btn")                    ? "QPushButton"
                : name == "gridLayout_2"                    ? "QGridLayout"
                : name == "horizontalLayout"                ? "QHBoxLayout"
                                                            : "QVBoxLayout";
        // Compares the exact class name, so a subclass standing in for the plain Qt class fails
        // here, which a qobject_cast would let through.
        QVERIFY2(qstrcmp(object->metaObject()->className(), expectedClass) == 0,
                 qPrintable(QStringLiteral("%1 is a %2, expected %3")
                                    .arg(name, object->metaObject()->className(), expectedClass)));
        if (auto *widget = qobject_cast<QWidget *>(object)) {
            QVERIFY2(widget->parentWidget() == &dialog, qPrintable(name + " has another parent"));
            widgetOrder << name;
        }
    }
    // children() lists objects in the order they were added. Comparing whole lists catches a
    // changed order and also an additional widget that the name list does not mention, which the
    // lookups above would miss.
    QStringList childOrder;
    for (QObject *child : dialog.children()) {
        if (child->isWidgetType())
            childOrder << child->objectName();
    }
    QCOMPARE(childOrder, widgetOrder);

    // Window.
    QCOMPARE(dialog.objectName(), QStringLiteral("Settings"));
    // Large enough for every description at its width in the bundled face.
    QCOMPARE(dialog.size(), QSize(880, 560));
    QCOMPARE(dialog.minimumSize(), QSize(450, 350));
    QCOMPARE(dialog.maximumSize(), QSize(4500, 3590));
    QCOMPARE(dialog.font().pointSize(), 16);
    QCOMPARE(dialog.font().family(), QString(Appearance::sansFamily));
    QVERIFY2(!dialog.windowIcon().isNull(), "the window icon did not load from the resources");

    // Layout.
    auto *top = qobject_cast<QVBoxLayout *>(dialog.layout());
    QVERIFY2(top && top->objectName() == "verticalLayout", "verticalLayout is not the dialog's");
    QCOMPARE(top->count(), 2);
    QCOMPARE(top->itemAt(0)->layout()->objectName(), QStringLiteral("gridLayout_2"));
    QCOMPARE(top->itemAt(1)->layout()->objectName(), QStringLiteral("horizontalLayout"));
    QLayout *buttons = top->itemAt(1)->layout();
    QCOMPARE(buttons->count(), 2);
    QCOMPARE(buttons->itemAt(0)->widget()->objectName(), QStringLiteral("btnSave"));
    QCOMPARE(buttons->itemAt(1)->widget()->objectName(), QStringLiteral("btnCancel"));

    auto *grid = dialog.findChild<QGridLayout *>("gridLayout_2");
    // The expected grid by object name, with "" for a cell that must be empty. Even rows hold two
    // settings with a vertical line between them; odd rows hold the horizontal lines and leave the
    // middle cell free.
    const QStringList rows[] = {
            {"layoutMusic", "chkMusic", "line_5", "layoutAltGraphics", "chkAltGraphics"},
            {"line_6", "line_7", "", "line_8", "line_9"},
            {"layoutSfx", "chkSfx", "line_4", "layoutTexQuality", "cbxTexQuality"},
            {"line_10", "line_11", "", "line_12", "line_13"},
            {"layoutDiscord", "chkDiscord", "line_3", "layoutResScale", "cbxResScale"},
            {"line_14", "line_15", "", "line_16", "line_17"},
            {"layoutDiscordDetail", "chkDiscordDetail", "line_2", "layoutMinGraphics",
             "chkMinGraphics"},
            {"line_18", "line_19", "", "line_20", "line_21"},
            {"layoutSSToPictures", "chkSSToPictures", "line", "layoutDownloadLimit",
             "spnDownloadLimit"},
    };
    QCOMPARE(grid->rowCount(), 9);
    QCOMPARE(grid->columnCount(), 5);
    // Counts the filled cells: five rows of 5 and four rows of 4 make 41. Comparing this with
    // grid->count() afterwards shows that no item lies outside the table or shares a cell with
    // another.
    int placed = 0;
    for (int row = 0; row < 9; ++row) {
        for (int column = 0; column < 5; ++column) {
            const QString expected = rows[row].at(column);
            QLayoutItem *item = grid->itemAtPosition(row, column);
            // An empty cell gives a null string, which compares equal to the "" in the table. A
            // spacer or other item gives "<other>", which matches no entry and so fails with a
            // readable message.
            const QString found = !item ? QString()
                    : item->widget()    ? item->widget()->objectName()
                    : item->layout()    ? item->layout()->objectName()
                                        : QStringLiteral("<other>");
            QVERIFY2(found == expected,
                     qPrintable(QStringLiteral("cell %1,%2 holds '%3', expected '%4'")
                                        .arg(row)
                                        .arg(column)
                                        .arg(found, expected)));
            if (!item)
                continue;
            ++placed;
            // No alignment means the item fills its cell. An aligned line would shrink to its size
            // hint instead of reaching across.
            QCOMPARE(item->alignment(), Qt::Alignment());
            if (auto *line = qobject_cast<QFrame *>(item->widget())) {
                QCOMPARE(line->frameShape(), column == 2 ? QFrame::VLine : QFrame::HLine);
                QCOMPARE(line->frameShadow(), QFrame::Sunken);
            }
        }
    }
    QCOMPARE(grid->count(), placed);
    for (int i = 0; i < grid->count(); ++i) {
        int row, column, rowSpan, columnSpan;
        // itemAtPosition() returns a spanning item for each cell it covers, so spans are checked
        // separately here.
        grid->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
        QVERIFY2(rowSpan == 1 && columnSpan == 1, "a grid item spans more than one cell");
    }
    // The two label columns share spare width equally, 3 to 3. The control columns and the
    // dividing line have stretch 0 and take no share of it.
    const int stretch[] = {3, 0, 0, 3, 0};
    for (int column = 0; column < 5; ++column)
        QCOMPARE(grid->columnStretch(column), stretch[column]);

    // Label blocks: title, description, and a flexible-free spacer under Sfx and Music.
    for (const QString word :
         {"Music", "Sfx", "Discord", "DiscordDetail", "SSToPictures", "AltGraphics", "TexQuality",
          "ResScale", "MinGraphics", "DownloadLimit"}) {
        auto *block = dialog.findChild<QVBoxLayout *>("layout" + word);
        // Only these two blocks have a third item, so the count is 3 for them and 2 for the rest,
        // and the spacer checks below run for them alone.
        const bool withSpacer = word == "Music" || word == "Sfx";
        QCOMPARE(block->count(), withSpacer ? 3 : 2);
        auto *title = qobject_cast<QLabel *>(block->itemAt(0)->widget());
        auto *description = qobject_cast<QLabel *>(block->itemAt(1)->widget());
        QVERIFY2(title && title->objectName() == "lbl" + word, qPrintable(word + ": title"));
        QVERIFY2(description && description->objectName() == "lbl" + word + "Desc",
                 qPrintable(word + ": description"));
        QCOMPARE(title->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
        QCOMPARE(title->font().pointSize(), 16);
        QCOMPARE(description->alignment(), Qt::AlignRight | Qt::AlignTrailing | Qt::AlignTop);
        QVERIFY2(description->wordWrap(), qPrintable(word + ": description does not wrap"));
        QCOMPARE(description->font().pointSize(), 12);
        if (withSpacer) {
            QSpacerItem *spacer = block->itemAt(2)->spacerItem();
            QVERIFY2(spacer, qPrintable(word + ": third item is not a spacer"));
            QCOMPARE(spacer->sizeHint(), QSize(0, 0));
            QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
            QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);
        }
    }

    // Without a file: the form's own states, everything enabled, both lists empty.
    const QStringList checkedByForm{"chkMusic", "chkSfx", "chkDiscord", "chkSSToPictures"};
    for (const QString &name : checkBoxes) {
        // The state comes from the form, not from a file: four boxes start checked and the other
        // three do not. A missing file also disables nothing, unlike a file that is valid JSON but
        // lacks the keys.
        auto *box = dialog.findChild<QCheckBox *>(name);
        QCOMPARE(box->isChecked(), checkedByForm.contains(name));
        QVERIFY2(box->isEnabled(), qPrintable(name + " is disabled without a file"));
    }
    for (const QString &name : lists) {
        auto *list = dialog.findChild<QComboBox *>(name);
        QCOMPARE(list->count(), 0);
        QVERIFY2(list->isEnabled(), qPrintable(name + " is disabled without a file"));
    }
    QVERIFY(!dialog.findChild<QComboBox *>("cbxTexQuality")->isEditable());
}

// Compares the visible wording exactly, markup and punctuation included, so any change of text in
// the form has to be repeated in this table.
void tst_Settings::formTexts()
{
    Settings dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Quick Settings"));
    const QPair<const char *, const char *> texts[] = {
            {"lblMusic", "Music:"},
            {"lblMusicDesc", "Enables or disables background music."},
            {"lblSfx", "Sound Effects:"},
            {"lblSfxDesc", "Enables or disables in-game sound effects.."},
            {"lblDiscord", "Discord Presence:"},
            {"lblDiscordDesc", "Shows when you are playing Quillmoor on your Discord profile."},
            {"lblDiscordDetail", "Detailed Discord Presence:"},
            {"lblDiscordDetailDesc",
             "Displays what you are doing in-game on your Discord profile."},
            {"lblSSToPictures", "Screenshot to Pictures folder:"},
            {"lblSSToPicturesDesc",
             "If enabled, screenshots are saved in a folder in your Pictures folder."},
            {"lblAltGraphics", "Alternate Graphics Engine:"},
            {"lblAltGraphicsDesc",
             "Change this option if you are having issues with visual "
             "glitches. Disabled uses DirectX, Enabled uses OpenGL."},
            {"lblTexQuality", "Texture Quality:"},
            {"lblTexQualityDesc",
             "<html><head/><body><p>Changes the texture quality. Lower this "
             "in case of poor performance.</p></body></html>"},
            {"lblResScale", "Resolution Scale:"},
            {"lblResScaleDesc",
             "<html><head/><body><p>Changes the render resolution. Lower this "
             "in case other options do not help.</p></body></html>"},
            {"lblMinGraphics", "Minimize Graphics:"},
            {"lblMinGraphicsDesc",
             "Disables some visual effects. Turn this on if you are having "
             "poor performance."},
    };
    for (const auto &text : texts) {
        auto *label = dialog.findChild<QLabel *>(text.first);
        QVERIFY2(label, text.first);
        QCOMPARE(label->text(), QString::fromUtf8(text.second));
    }
    QCOMPARE(dialog.findChild<QPushButton *>("btnSave")->text(), QStringLiteral("Save"));
    QCOMPARE(dialog.findChild<QPushButton *>("btnCancel")->text(), QStringLiteral("Cancel"));
    // The captions must agree with the state as soon as the dialog is built, before any click and
    // without a file.
    for (const QString &name : checkBoxes) {
        auto *box = dialog.findChild<QCheckBox *>(name);
        QCOMPARE(box->text(),
                 box->isChecked() ? QStringLiteral("Enabled") : QStringLiteral("Disabled"));
    }
}

// Walks the focus chain, which is a ring, from the dialog until it comes back to it. The expected
// order is the order in which the form creates the widgets, not the order the grid shows them in.
void tst_Settings::tabOrder()
{
    Settings dialog;
    QStringList order;
    for (QWidget *w = dialog.nextInFocusChain(); w != &dialog; w = w->nextInFocusChain()) {
        // A spin box's editor hands its focus to the spin box: one stop.
        if (w->focusPolicy() & Qt::TabFocus && !w->focusProxy())
            order << w->objectName();
    }
    QCOMPARE(order,
             QStringList({"chkDiscord", "chkMinGraphics", "chkDiscordDetail", "cbxTexQuality",
                          "spnDownloadLimit", "chkSSToPictures", "cbxResScale", "chkMusic",
                          "chkSfx", "chkAltGraphics", "btnSave", "btnCancel"}));
}

// completeFile enables all seven boxes, so each click in this test takes effect. The dialog must
// be on screen first, hence the wait for exposure.
void tst_Settings::captionsFollowClicks()
{
    QVERIFY(writeWholeFile(fileName, completeFile));
    Settings dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    auto *sfx = dialog.findChild<QCheckBox *>("chkSfx");
    auto *music = dialog.findChild<QCheckBox *>("chkMusic");
    QCOMPARE(sfx->text(), QStringLiteral("Enabled"));
    QCOMPARE(music->text(), QStringLiteral("Disabled"));

    clickBox(sfx);
    QVERIFY2(!sfx->isChecked(), "the click did not reach chkSfx");
    QCOMPARE(sfx->text(), QStringLiteral("Disabled"));
    QCOMPARE(music->text(), QStringLiteral("Disabled"));

    // Text changed behind the slot's back is put right by the next click on any box.
    music->setText(QStringLiteral("stale"));
    clickBox(sfx);
    QCOMPARE(sfx->text(), QStringLiteral("Enabled"));
    QCOMPARE(music->text(), QStringLiteral("Disabled"));

    // Clears each caption and expects the click to fill it with the word for the new state. The
    // second click returns the box to its old state before the next one is tried.
    for (const QString &name : checkBoxes) {
        auto *box = dialog.findChild<QCheckBox *>(name);
        box->setText(QString());
        clickBox(box);
        QCOMPARE(box->text(),
                 box->isChecked() ? QStringLiteral("Enabled") : QStringLiteral("Disabled"));
        clickBox(box);
    }
    // A dozen or more clicks later the file still has its first bytes: toggling a box does not
    // write, only Save does.
    QCOMPARE(readWholeFile(fileName), completeFile);
}

// One row per kind of input. `disabled` and `checked` name the controls expected in that state,
// and any box not named must be in the opposite one. An empty list text means the list must hold
// no entries.
void tst_Settings::controlsFromFile_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("disabled");
    QTest::addColumn<QStringList>("checked");
    QTest::addColumn<QString>("texQuality");
    QTest::addColumn<QString>("resScale");

    // The boxes the form checks by itself. A value that is missing or cannot be used leaves its
    // box as it was, so rows that set no box expect just this list.
    const QStringList formChecked{"chkMusic", "chkSfx", "chkDiscord", "chkSSToPictures"};
    const QStringList everything = checkBoxes + lists;

    // Without a file nothing is disabled, and a file that cannot be parsed is treated the same
    // way, as the next row shows.
    QTest::newRow("absent") << false << QByteArray() << QStringList() << formChecked << QString()
                            << QString();
    QTest::newRow("invalid JSON") << true << QByteArray("{\"music\":") << QStringList()
                                  << formChecked << QString() << QString();
    // Here the JSON is valid but has no keys, and that disables every box and list while their
    // states remain. A top-level array gives the same result as an empty object.
    QTest::newRow("{}") << true << QByteArray("{}") << everything << formChecked << QString()
                        << QString();
    QTest::newRow("array") << true << QByteArray("[true]") << everything << formChecked << QString()
                           << QString();
    // "weakDisplay" true checks chkMinGraphics, "loadDisplay" of "alt" checks chkAltGraphics, and
    // a resolutionMult of 0.6 selects "Low". "music" and "discord" are false, which unchecks two
    // boxes the form had checked.
    QTest::newRow("complete") << true << completeFile << QStringList()
                              << QStringList{"chkSfx", "chkMinGraphics", "chkDiscordDetail",
                                             "chkAltGraphics"}
                              << "Medium"
                              << "Low";
    // A single key enables only its own box. That box ends up checked by the file, next to the
    // four checked by the form.
    QStringList allButDetail = everything;
    allButDetail.removeOne("chkDiscordDetail");
    QTest::newRow("discordDetail only")
            << true << QByteArray(R"({"discordDetail":true})") << allButDetail
            << formChecked + QStringList{"chkDiscordDetail"} << QString() << QString();
    // The unusable null, array and object disable their boxes, and chkDiscord stays checked from
    // the form. The unrecognised "High" falls to "Max", a resolutionMult of 0.8 shows as "Medium",
    // and "PRIMARY" does not count as primary, so chkAltGraphics is checked.
    QTest::newRow("odd values") << true << oddFile
                                << QStringList{"chkMinGraphics", "chkDiscord", "chkDiscordDetail"}
                                << QStringList{"chkMusic", "chkDiscord", "chkAltGraphics"} << "Max"
                                << "Medium";
    // Numbers given as text are accepted: "0.75" selects "Medium". The boxes have no keys in this
    // file, so all of them are disabled.
    QStringList allButLists = checkBoxes;
    QTest::newRow("lists from text")
            << true << QByteArray(R"({"resolutionMult":"0.75","texQuality":"low"})") << allButLists
            << formChecked << "Low"
            << "Medium";
}

// The file must be in place before the dialog is constructed, because the constructor is what
// reads it; the dialog is not even shown here.
void tst_Settings::controlsFromFile()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, disabled);
    QFETCH(QStringList, checked);
    QFETCH(QString, texQuality);
    QFETCH(QString, resScale);

    if (present)
        QVERIFY(writeWholeFile(fileName, content));
    Settings dialog;

    for (const QString &name : checkBoxes) {
        auto *box = dialog.findChild<QCheckBox *>(name);
        // Passes when exactly one of "enabled" and "listed as disabled" holds, so a wrongly
        // enabled box fails as well as a wrongly disabled one.
        QVERIFY2(box->isEnabled() != disabled.contains(name),
                 qPrintable(name + (box->isEnabled() ? " is enabled" : " is disabled")));
        QVERIFY2(box->isChecked() == checked.contains(name),
                 qPrintable(name + (box->isChecked() ? " is checked" : " is not checked")));
        QCOMPARE(box->text(),
                 box->isChecked() ? QStringLiteral("Enabled") : QStringLiteral("Disabled"));
    }

    const QPair<QString, QString> expectedLists[]
            = {{"cbxTexQuality", texQuality}, {"cbxResScale", resScale}};
    for (const auto &expected : expectedLists) {
        auto *list = dialog.findChild<QComboBox *>(expected.first);
        QVERIFY2(list->isEnabled() != disabled.contains(expected.first),
                 qPrintable(expected.first + (list->isEnabled() ? " is enabled" : " is disabled")));
        // An empty expectation covers both a list that is disabled and one left enabled because no
        // usable file was there. In either case it has no entries.
        if (expected.second.isEmpty()) {
            QCOMPARE(list->count(), 0);
            continue;
        }
        QCOMPARE(itemTexts(list),
                 expected.first == "cbxTexQuality" ? QStringList({"Max", "High", "Medium", "Low"})
                                                   : QStringList({"Max", "Medium", "Low"}));
        QCOMPARE(list->currentText(), expected.second);
    }
    if (present)
        QCOMPARE(readWholeFile(fileName), content);
    else
        QVERIFY2(!QFile::exists(fileName), "opening the dialog created the file");
}

// `clicks` names boxes to toggle, and an index of -1 leaves that list alone. `expected` is the
// whole file after Save, with its keys sorted at each level.
void tst_Settings::saveWritesFile_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<int>("texIndex");
    QTest::addColumn<int>("scaleIndex");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("absent, unchanged")
            << false << QByteArray() << QStringList() << -1 << -1 << freshFile;
    // Differs from freshFile in two places: clicking chkMusic turns it off, and clicking
    // chkAltGraphics changes "loadDisplay" from "primary" to "alt".
    QTest::newRow("absent, two clicks")
            << false << QByteArray() << QStringList{"chkMusic", "chkAltGraphics"} << -1 << -1
            << QByteArray(R"({"discord":true,"discordDetail":false,"loadDisplay":"alt",)"
                          R"("music":false,"screenshotToPicsFolder":true,"sfx":true,)"
                          R"("weakDisplay":false})");
    QTest::newRow("invalid JSON replaced")
            << true << QByteArray("not json") << QStringList() << -1 << -1 << freshFile;
    // All boxes are disabled with an empty object, so the clicks do nothing and Save adds no keys.
    QTest::newRow("{} stays empty")
            << true << QByteArray("{}") << checkBoxes << -1 << -1 << QByteArray("{}");
    // Each box flips, and index 0 in both lists gives "max" and a multiplier of 1. "fov" has no
    // control and comes through untouched.
    QTest::newRow("complete, every control changed")
            << true << completeFile << checkBoxes << 0 << 0
            << QByteArray(R"({"discord":true,"discordDetail":false,"fov":{"deg":90},)"
                          R"("loadDisplay":"primary","music":true,"resolutionMult":1,)"
                          R"("screenshotToPicsFolder":true,"sfx":false,"texQuality":"max",)"
                          R"("weakDisplay":false})");
    // Index 3 is "Low" and is saved as "low"; index 1 of the resolution list is "Medium" and is
    // saved as 0.75. The boxes keep the values they were read with.
    QTest::newRow("complete, lists lowered")
            << true << completeFile << QStringList() << 3 << 1
            << QByteArray(R"({"discord":false,"discordDetail":true,"fov":{"deg":90},)"
                          R"("loadDisplay":"alt","music":false,"resolutionMult":0.75,)"
                          R"("screenshotToPicsFolder":false,"sfx":true,"texQuality":"low",)"
                          R"("weakDisplay":true})");
    // "music" is not in the file, so its box is disabled, the click is ignored and the key is not
    // added. The nested "window" object keeps its values but has its keys sorted too.
    QTest::newRow("discordDetail only, music stays absent")
            << true << QByteArray(R"({"window":{"w":800,"h":600},"discordDetail":true})")
            << QStringList{"chkDiscordDetail", "chkMusic"} << -1 << -1
            << QByteArray(R"({"discordDetail":false,"window":{"h":600,"w":800}})");
    // Saving without a click still rewrites what the controls understood: "no" becomes true,
    // "FALSE" becomes false and 0.8 becomes 0.75. Values behind disabled controls, null, [1] and
    // {}, are written back as they were.
    QTest::newRow("odd values, unchanged")
            << true << oddFile << QStringList() << -1 << -1
            << QByteArray(R"({"discord":[1],"discordDetail":{},"loadDisplay":"alt",)"
                          R"("music":true,"resolutionMult":0.75,"screenshotToPicsFolder":false,)"
                          R"("sfx":false,"texQuality":"max","weakDisplay":null})");
    QTest::newRow("values the dialog does not own keep their text")
            << true
            << QByteArray("{\"id\": 123456789012345678, \"zoom\": 1.0, \"tilt\": -0.0,\n"
                          " \"music\": false, \"hud\": {\"z\": 1E2, \"a\": \"\\u00e9\"}}")
            << QStringList{"chkMusic"} << -1 << -1
            << QByteArray(R"({"hud":{"a":"\u00e9","z":1E2},"id":123456789012345678,"music":true,)"
                          R"("tilt":-0.0,"zoom":1.0})");
}

void tst_Settings::saveWritesFile()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, clicks);
    QFETCH(int, texIndex);
    QFETCH(int, scaleIndex);
    QFETCH(QByteArray, expected);

    if (present)
        QVERIFY(writeWholeFile(fileName, content));
    Settings dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    for (const QString &name : clicks)
        clickBox(dialog.findChild<QCheckBox *>(name));
    if (texIndex >= 0)
        dialog.findChild<QComboBox *>("cbxTexQuality")->setCurrentIndex(texIndex);
    if (scaleIndex >= 0)
        dialog.findChild<QComboBox *>("cbxResScale")->setCurrentIndex(scaleIndex);
    // Checked before Save so that a dialog writing on each change could not pass by ending with
    // the right bytes.
    if (present)
        QVERIFY2(readWholeFile(fileName) == content, "the file changed before Save");
    else
        QVERIFY2(!QFile::exists(fileName), "the file appeared before Save");

    // Nothing should be caught here. Should the save fail, though, the catcher closes the warning,
    // and the test fails with its text instead of hanging in the message box.
    MessageBoxCatcher noWarning;
    QTest::mouseClick(dialog.findChild<QPushButton *>("btnSave"), Qt::LeftButton);
    QVERIFY2(!noWarning.seen, qPrintable("the save warned: " + noWarning.text));
    QVERIFY2(!dialog.isVisible(), "Save did not close the dialog");
    const QByteArray written = readWholeFile(fileName);
    QVERIFY2(
            written == expected,
            qPrintable(QStringLiteral("wrote %1\nexpected %2").arg(show(written), show(expected))));
    // Exactly one entry may remain. That rules out leftover temporary files and also a launcher
    // settings file, which is not to appear while the download limit is unchanged.
    QCOMPARE(filesIn(QDir::currentPath()), QStringList{fileName});
}

// The launcher's own limit goes to its own file, and comes back in the next dialog.
void tst_Settings::downloadLimit()
{
    const QString launcherFile = QString::fromLatin1(LauncherSettings::fileName);
    {
        // The scope destroys the first dialog, so the value seen in the second one must have come
        // from the file.
        Settings dialog;
        auto *limit = dialog.findChild<QDoubleSpinBox *>("spnDownloadLimit");
        QCOMPARE(limit->value(), 0.0);
        QCOMPARE(limit->text(), QStringLiteral("Off"));
        limit->setValue(2.5);
        MessageBoxCatcher noWarning;
        QTest::mouseClick(dialog.findChild<QPushButton *>("btnSave"), Qt::LeftButton);
        QVERIFY2(!noWarning.seen, qPrintable("the save warned: " + noWarning.text));
    }
    // The spin box counts in units of 1048576 bytes and the stored limit in bytes: 2.5 * 1048576 =
    // 2621440.
    QCOMPARE(LauncherSettings::load(launcherFile).downloadLimit, qint64(2621440));
    {
        Settings dialog;
        auto *limit = dialog.findChild<QDoubleSpinBox *>("spnDownloadLimit");
        QCOMPARE(limit->value(), 2.5);
        // Zero is the "Off" setting, and saving it must replace the earlier limit instead of
        // leaving the old value in the file.
        limit->setValue(0);
        QTest::mouseClick(dialog.findChild<QPushButton *>("btnSave"), Qt::LeftButton);
    }
    QCOMPARE(LauncherSettings::load(launcherFile).downloadLimit, qint64(0));
}

// Three ways of closing, each with and without a file, make six rows. The row without a file shows
// that a dismissed dialog does not create one.
void tst_Settings::closingWithoutSaveLeavesFile_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("present");

    for (const char *how : {"Cancel", "Escape", "close"}) {
        QTest::newRow(qPrintable(QStringLiteral("%1, file present").arg(how))) << how << true;
        QTest::newRow(qPrintable(QStringLiteral("%1, no file").arg(how))) << how << false;
    }
}

void tst_Settings::closingWithoutSaveLeavesFile()
{
    QFETCH(QString, how);
    QFETCH(bool, present);

    // Unsorted and spaced: any rewrite, even of the same values, would show.
    const QByteArray content = "{ \"sfx\": true,\n \"music\": true, \"texQuality\": \"low\" }\n";
    if (present)
        QVERIFY(writeWholeFile(fileName, content));
    Settings dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // These changes are pending when the dialog closes; without them, an unwanted save might have
    // nothing to show. With no file the quality list is empty, so setting its index has no effect
    // there.
    clickBox(dialog.findChild<QCheckBox *>("chkSfx"));
    clickBox(dialog.findChild<QCheckBox *>("chkMusic"));
    dialog.findChild<QComboBox *>("cbxTexQuality")->setCurrentIndex(0);

    if (how == "Cancel")
        QTest::mouseClick(dialog.findChild<QPushButton *>("btnCancel"), Qt::LeftButton);
    else if (how == "Escape")
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        dialog.close();

    QVERIFY2(!dialog.isVisible(), qPrintable(how + " left the dialog open"));
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    if (present)
        QCOMPARE(readWholeFile(fileName), content);
    else
        QVERIFY2(!QFile::exists(fileName), qPrintable(how + " created the file"));
    // Looks at the whole folder, so an abandoned temporary file fails the test just as a rewritten
    // preferences file would.
    QCOMPARE(filesIn(QDir::currentPath()), present ? QStringList{fileName} : QStringList());
}

// The window runs the dialog with exec(): Save must end that run, as a rejection like any close.
void tst_Settings::saveEndsModalRun()
{
    QWidget window;
    // Owned by the window, which is on the stack, so the dialog is deleted when the test returns
    // by whichever path.
    auto *dialog = new Settings(&window);
    // exec() blocks, so the clicks are queued beforehand. A zero timeout fires once exec() has
    // started handling events, when the dialog is already up.
    QTimer::singleShot(0, dialog, [dialog] {
        clickBox(dialog->findChild<QCheckBox *>("chkDiscord"));
        QTest::mouseClick(dialog->findChild<QPushButton *>("btnSave"), Qt::LeftButton);
    });
    // If Save left the dialog open, exec() would not return. After 20 seconds this timer ends it
    // with done(-1).
    QTimer failsafe;
    failsafe.setSingleShot(true);
    connect(&failsafe, &QTimer::timeout, dialog, [dialog] { dialog->done(-1); });
    failsafe.start(20000);
    MessageBoxCatcher noWarning;

    const int result = dialog->exec();
    // The single-shot timer is inactive once it has fired, so being active still means that Save,
    // not the timer, ended the run.
    QVERIFY2(failsafe.isActive(), "Save did not end the modal run");
    QVERIFY2(!noWarning.seen, qPrintable("the save warned: " + noWarning.text));
    QCOMPARE(result, int(QDialog::Rejected));
    // The same content as freshFile except for "discord", which the queued click turned off.
    QCOMPARE(readWholeFile(fileName),
             QByteArray(R"({"discord":false,"discordDetail":false,"loadDisplay":"primary",)"
                        R"("music":true,"screenshotToPicsFolder":true,"sfx":true,)"
                        R"("weakDisplay":false})"));
}

void tst_Settings::failedSaveWarns_data()
{
    QTest::addColumn<QString>("blocked");
    QTest::newRow("read-only file") << "file";
    QTest::newRow("read-only folder") << "folder";
    QTest::newRow("disk full") << "disk";
}

// The file is written and the dialog opened before anything is blocked, so only the save meets the
// obstacle. The sequence is block, prove the block works, save, unblock, then save again from the
// same dialog.
void tst_Settings::failedSaveWarns()
{
    QFETCH(QString, blocked);

    QVERIFY(writeWholeFile(fileName, completeFile));
    Settings dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    clickBox(dialog.findChild<QCheckBox *>("chkMusic"));
    // The warning is expected to give the full path, although the dialog itself works with the
    // bare name.
    const QString absolutePath = QDir::current().absoluteFilePath(fileName);

    WriteBlock block;
    QScopedPointer<FileSizeLimit> limit;
    QString why;
    if (blocked == "disk") {
        // Leaves room for neither the old file's size nor the new one.
        limit.reset(new FileSizeLimit(16));
        QVERIFY2(limit->isActive(), "cannot lower the file size limit");
        // Some environments may not enforce the limit, so a write is tried first. QFile buffers
        // data, so flush() is needed before 64 bytes against a limit of 16 can fail. The probe is
        // removed before the check, to keep it out of the folder listing.
        QFile probe(QStringLiteral("probe"));
        QVERIFY(probe.open(QIODevice::WriteOnly));
        const bool wrote = probe.write(QByteArray(64, 'x')) == 64 && probe.flush();
        probe.close();
        probe.remove();
        QVERIFY2(!wrote, "the file size limit does not stop writes here");
    } else {
        // Blocking the folder leaves the existing file itself writable, yet the save must fail.
        // That fits a save that creates or renames an entry in the folder, not one that overwrites
        // the file in place.
        const QString target = blocked == "file" ? absolutePath : QDir::currentPath();
        if (!block.protect(target, &why))
            QSKIP(qPrintable(QStringLiteral("cannot make the %1 read-only: %2; as root this "
                                            "needs the immutable attribute (CAP_LINUX_IMMUTABLE)")
                                     .arg(blocked, why)));
        // Append keeps the open from truncating preferences.json should the protection not work.
        // In the folder case the probe is a new file, which is removed again if it could be
        // created after all.
        QFile probe(blocked == "file" ? fileName : QStringLiteral("probe"));
        const bool opened = probe.open(QIODevice::WriteOnly | QIODevice::Append);
        probe.close();
        if (opened && blocked == "folder")
            probe.remove();
        QVERIFY2(!opened, qPrintable("the " + blocked + " is still writable after protecting it"));
    }

    // Lifts the block while the warning is still open, after its text was copied. The references
    // are safe because `block` and `limit` outlive the click; `limit` is null except in the disk
    // row.
    MessageBoxCatcher catcher([&] {
        block.release();
        if (limit)
            limit->release();
    });
    QTest::mouseClick(dialog.findChild<QPushButton *>("btnSave"), Qt::LeftButton);
    // Repeated for the case where no box appeared and the callback did not run. After a normal run
    // both calls find nothing left to undo.
    block.release();
    if (limit)
        limit->release();

    QVERIFY2(catcher.seen, "a failed save showed no message");
    QCOMPARE(catcher.icon, QMessageBox::Warning);
    QVERIFY2(catcher.parent == &dialog, "the warning is not parented to the dialog");
    QVERIFY2(catcher.text.contains(absolutePath),
             qPrintable("the warning does not name the file: " + catcher.text));
    // Takes everything after the first line break, so the path has to stand on the first line and
    // the reason below it. A message of one line gives an empty reason and fails.
    const QString reason = catcher.text.section(QLatin1Char('\n'), 1).trimmed();
    QVERIFY2(!reason.isEmpty(), qPrintable("the warning gives no reason: " + catcher.text));
    qInfo("warning shown: %s", qPrintable(catcher.text));
    QVERIFY2(dialog.isVisible(), "the dialog closed after a failed save");
    // The failed save must leave the previous file whole, not truncated or partly written.
    QVERIFY2(readWholeFile(fileName) == completeFile,
             qPrintable("the old file changed: " + show(readWholeFile(fileName))));
    QCOMPARE(filesIn(QDir::currentPath()), QStringList{fileName});

    // Once the file can be written again, the same dialog saves and closes.
    MessageBoxCatcher noWarning;
    // The click on chkMusic from before the failure must still be pending: "music" was false in
    // completeFile and is true in the file compared below. A second catcher is needed since the
    // first stopped polling after its box.
    QTest::mouseClick(dialog.findChild<QPushButton *>("btnSave"), Qt::LeftButton);
    QVERIFY2(!noWarning.seen, qPrintable("a save that worked warned: " + noWarning.text));
    QVERIFY2(!dialog.isVisible(), "the dialog stayed open after a save that worked");
    QCOMPARE(readWholeFile(fileName),
             QByteArray(R"({"discord":false,"discordDetail":true,"fov":{"deg":90},)"
                        R"("loadDisplay":"alt","music":true,"resolutionMult":0.6,)"
                        R"("screenshotToPicsFolder":false,"sfx":true,"texQuality":"medium",)"
                        R"("weakDisplay":true})"));
}

// Provides main() with a QApplication, which the widgets need. The moc output is included below
// because the class with Q_OBJECT is defined in a source file, not a header.
QTEST_MAIN(tst_Settings)
#include "tst_settings.moc"
