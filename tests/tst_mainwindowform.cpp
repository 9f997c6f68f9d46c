/*
 * Checks the launcher's main window as a real widget, with no server behind it: first its fixed
 * look, then what key presses and clicks do to the status text, the enabled controls and the
 * verify flag. Every test works on a new window and temporary folder made by init() and reaches
 * the controls by object name. The fonts are loaded once, before the first window, because the
 * font tests compare the faces really in use. Most logins here leave a field empty and so end
 * before any request; the one with both fields filled runs into a network error.
 */
#include "appearance.h"
#include "graphicsshadoweffect.h"
#include "mainwindow.h"

#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// Reads what the form does not show.
class MainWindowProbe
{
public:
    static bool verifyMode(const MainWindow &window) { return window.verifyMode; }
};

namespace {

const QString loginToBegin = QStringLiteral("Login To Begin");
const QString enterCredentials = QStringLiteral("Please enter your username and password.");
const QString verifying = QStringLiteral("Verifying your login...");
// The login address of the test endpoints set this test links (tests/CMakeLists.txt): a host
// that never resolves, so every login ends in a network error.
const QString loginUrl = QStringLiteral("http://accounts.launcher.test/login");

// Searches all descendants by object name. A missing widget, or one of another class, ends the
// whole run through qFatal(), so callers may use the result without a null check. QVERIFY would
// not do here, since it returns from the function without a value.
template<typename T>
T *child(QWidget *window, const char *name)
{
    T *widget = window->findChild<T *>(QLatin1String(name));
    if (!widget)
        qFatal("no %s named %s", T::staticMetaObject.className(), name);
    return widget;
}

} // namespace

class TestMainWindowForm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void windowIsFixed();
    void initialState();
    void fonts_data();
    void fonts();
    void texts_data();
    void texts();
    void images_data();
    void images();
    void showingHiddenWidgetsMovesNothing();
    void tabOrder();
    void returnPressesLogin_data();
    void returnPressesLogin();
    void returnWhileLoginDisabled();
    void emptyFieldLogin_data();
    void emptyFieldLogin();
    void networkErrorState();

private:
    // Valid only between init() and cleanup(); outside them there is no window to refer to.
    MainWindow &window() { return *mainWindow; }
    template<typename T>
    T *widget(const char *name)
    {
        return child<T>(mainWindow.get(), name);
    }

    // Read before the first window is built, since the constructor changes the current folder.
    // cleanup() returns here after each test.
    QString startDirectory;
    // Declared before the window, so that even without cleanup() the window is destroyed before
    // its folder is removed.
    std::unique_ptr<QTemporaryDir> gameFolder;
    // Keeps what the constructor did to the current folder. init() sets the folder itself right
    // afterwards, which would otherwise hide it from windowIsFixed().
    QString directoryAfterConstruction;
    std::unique_ptr<MainWindow> mainWindow;
};

void TestMainWindowForm::initTestCase()
{
    // Nothing between the window and the unresolvable test host.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    startDirectory = QDir::currentPath();
    // Fonts are registered for the whole application, so once is enough for all the windows that
    // follow.
    QVERIFY2(Appearance::loadFonts(), "the bundled fonts did not load");
}

void TestMainWindowForm::init()
{
    gameFolder = std::make_unique<QTemporaryDir>();
    QVERIFY2(gameFolder->isValid(), qPrintable(gameFolder->errorString()));
    mainWindow = std::make_unique<MainWindow>(nullptr, nullptr, gameFolder->path());
    directoryAfterConstruction = QDir::currentPath();
    // The window makes its own folder current; work in a temporary one instead, so a login's
    // clean-up of "oldVer" touches nothing of the build.
    QDir::setCurrent(gameFolder->path());
}

// The order matters: the window goes first, then the process leaves the temporary folder, and only
// then is it deleted. Some platforms refuse to remove a folder that is still current.
void TestMainWindowForm::cleanup()
{
    mainWindow.reset();
    QDir::setCurrent(startDirectory);
    gameFolder.reset();
}

void TestMainWindowForm::windowIsFixed()
{
    // Equal minimum and maximum sizes are what fix the window; the resize attempts further down
    // show that the limits hold in practice.
    QCOMPARE(window().size(), QSize(1139, 627));
    QCOMPARE(window().minimumSize(), QSize(1139, 627));
    QCOMPARE(window().maximumSize(), QSize(1139, 627));
    window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    // One attempt is above the fixed size and one below, so that each limit is tried by itself.
    // Events are processed after each to let the window system have its say.
    window().resize(1400, 800);
    QCoreApplication::processEvents();
    QCOMPARE(window().size(), QSize(1139, 627));
    window().resize(300, 200);
    QCoreApplication::processEvents();
    QCOMPARE(window().size(), QSize(1139, 627));
    QCOMPARE(window().windowTitle(), QStringLiteral("Quillmoor"));
    QVERIFY2(!window().windowIcon().isNull(), "no window icon");
    // The constructor must have made the folder it was given current, before init() did the same.
    QCOMPARE(directoryAfterConstruction, gameFolder->path());
}

void TestMainWindowForm::initialState()
{
    QCOMPARE(widget<QLabel>("lblStatus")->text(), loginToBegin);
    QCOMPARE(widget<QLabel>("lblStatus")->alignment(), Qt::AlignCenter);

    // The window is not shown in this test, so isVisible() would be false for every widget.
    // isHidden() tells the explicitly hidden ones apart.
    for (const char *name : {"progressBar", "btnBugReport"}) {
        QWidget *hidden = widget<QWidget>(name);
        QVERIFY2(hidden->isHidden(), name);
        // The layout has to keep the space of these two while they are hidden;
        // showingHiddenWidgetsMovesNothing() depends on it.
        QVERIFY2(hidden->sizePolicy().retainSizeWhenHidden(), name);
    }
    QCOMPARE(widget<QProgressBar>("progressBar")->value(), 0);
    QCOMPARE(widget<QProgressBar>("progressBar")->maximum(), 100);

    QCOMPARE(widget<QLineEdit>("txtPassword")->echoMode(), QLineEdit::Password);
    QCOMPARE(widget<QLineEdit>("txtUsername")->echoMode(), QLineEdit::Normal);
    for (const char *name :
         {"txtUsername", "txtPassword", "btnLogin", "btnVerifyFiles", "btnSettings"})
        QVERIFY2(widget<QWidget>(name)->isEnabled(), name);

    auto *login = widget<QPushButton>("btnLogin");
    QVERIFY2(login->isDefault(), "Login is not the default button");
    QVERIFY(!login->autoDefault());
    QCOMPARE(login->styleSheet(), QStringLiteral("QPushButton { color : black; }"));

    auto *settings = widget<QPushButton>("btnSettings");
    QCOMPARE(settings->toolTip(), QStringLiteral("Quick Settings"));
    // The button shows only its gear icon, so the tool tip is what names it.
    QCOMPARE(settings->text(), QString());
    QVERIFY(!settings->icon().isNull());
    QCOMPARE(settings->iconSize(), QSize(32, 32));
    QCOMPARE(settings->minimumSize(), QSize(48, 48));
    QCOMPARE(settings->maximumSize(), QSize(48, 48));

    // The glow on the login panel: blur radius 10, so 10 pixels on every side.
    auto *shadow
            = dynamic_cast<GraphicsShadowEffect *>(widget<QWidget>("LoginBox")->graphicsEffect());
    // The cast gives null both when there is no effect and when the effect is of another class, so
    // this check covers both cases.
    QVERIFY2(shadow, "LoginBox carries no shadow effect");
    // The rectangle grows by 10 on each side: the corner moves from 0,0 to -10,-10, the width
    // becomes 100 + 20 = 120 and the height 50 + 20 = 70.
    QCOMPARE(shadow->boundingRectFor(QRectF(0, 0, 100, 50)), QRectF(-10, -10, 120, 70));
    // The glow must sit on the panel alone; an effect on the central widget would be applied to
    // everything inside it.
    QVERIFY(!widget<QWidget>("centralWidget")->graphicsEffect());

    QVERIFY(!MainWindowProbe::verifyMode(window()));
}

// On the weight scale used here 50 is QFont::Normal and 75 is QFont::Bold. The names are object
// names, except for "MainWindow", which fonts() treats specially.
void TestMainWindowForm::fonts_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<int>("weight");

    QTest::newRow("window") << QByteArray("MainWindow") << 15 << 50;
    QTest::newRow("status") << QByteArray("lblStatus") << 16 << 50;
    QTest::newRow("user name label") << QByteArray("lblUsername") << 16 << 50;
    QTest::newRow("user name") << QByteArray("txtUsername") << 16 << 50;
    QTest::newRow("password label") << QByteArray("lblPassword") << 16 << 50;
    QTest::newRow("password") << QByteArray("txtPassword") << 16 << 50;
    QTest::newRow("login") << QByteArray("btnLogin") << 16 << 50;
    QTest::newRow("verify files") << QByteArray("btnVerifyFiles") << 16 << 75;
    QTest::newRow("report a bug") << QByteArray("btnBugReport") << 16 << 75;
    QTest::newRow("login panel") << QByteArray("LoginBox") << 15 << 50;
    // These two set only size and weight, and their parents carry style sheets: the window
    // names the family for them.
    QTest::newRow("settings") << QByteArray("btnSettings") << 16 << 75;
    QTest::newRow("progress bar") << QByteArray("progressBar") << 15 << 50;
}

void TestMainWindowForm::fonts()
{
    QFETCH(QByteArray, name);
    QFETCH(int, pointSize);
    QFETCH(int, weight);

    // findChild() looks only below the window and never returns the window itself, so that row
    // needs its own branch.
    QWidget *target = name == "MainWindow" ? &window() : widget<QWidget>(name.constData());
    // font() is the widget's own setting completed by what it inherits, so a family that comes
    // from the window is covered too.
    const QFont font = target->font();
    QCOMPARE(font.family(), QString(Appearance::serifFamily));
    // The bundled face, bold included, not a look-alike.
    QCOMPARE(QFontInfo(font).family(), QString(Appearance::serifFamily));
    // QFont repeats what was asked for, while QFontInfo tells what was found. If the bold face
    // were missing, font.weight() could still say 75 while this value differed.
    QCOMPARE(QFontInfo(font).weight(), weight);
    QCOMPARE(font.pointSize(), pointSize);
    QCOMPARE(font.weight(), weight);
}

void TestMainWindowForm::texts_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("text");

    QTest::newRow("user name label") << QByteArray("lblUsername") << "Username:";
    QTest::newRow("password label") << QByteArray("lblPassword") << "Password:";
    QTest::newRow("login") << QByteArray("btnLogin") << "Login";
    QTest::newRow("verify files") << QByteArray("btnVerifyFiles") << "Verify Files";
    QTest::newRow("report a bug") << QByteArray("btnBugReport") << "Report A Bug";
}

void TestMainWindowForm::texts()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, text);

    QWidget *target = widget<QWidget>(name.constData());
    // Labels and buttons share no base class with a text() method, so the text is read as a
    // property. A widget without that property would give an empty string and fail the row.
    QCOMPARE(target->property("text").toString(), text);
}

void TestMainWindowForm::images_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");

    // The background has exactly the fixed size checked in windowIsFixed(), so the two have to
    // change together.
    QTest::newRow("background") << ":/splash5.bmp" << QSize(1139, 627);
    QTest::newRow("logo") << ":/logo.png" << QSize(1080, 1080);
    QTest::newRow("gear") << ":/settings.png" << QSize(512, 512);
}

void TestMainWindowForm::images()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);

    // A path that starts with ":/" is read from the resources built into the program, so the
    // current folder does not matter.
    const QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path + QStringLiteral(" does not load")));
    QCOMPARE(image.size(), size);
    // Only the two PNG files need an alpha channel; the background covers the window and is
    // exempt.
    if (path.endsWith(QLatin1String(".png")))
        QVERIFY2(image.hasAlphaChannel(), "the icon has no transparency");
}

// Records where the visible controls are, shows the two hidden ones and compares. It fails if
// either of them stops keeping its space while hidden.
void TestMainWindowForm::showingHiddenWidgetsMovesNothing()
{
    window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&window()));

    // geometry() is relative to the parent, so a shift of the login panel would not show in the
    // widgets inside it. LoginBox is therefore watched as well.
    const char *const watched[] = {"lblStatus",      "txtUsername", "txtPassword", "btnLogin",
                                   "btnVerifyFiles", "btnSettings", "LoginBox"};
    QHash<QByteArray, QRect> before;
    for (const char *name : watched)
        before.insert(name, widget<QWidget>(name)->geometry());
    // Without this a form that was never laid out could pass, with the same empty rectangles
    // before and after.
    QVERIFY2(!before.value("lblStatus").isEmpty(), "the form was not laid out");

    widget<QWidget>("progressBar")->show();
    widget<QWidget>("btnBugReport")->show();
    // Showing a widget only queues the new layout; it has to be processed before positions are
    // read again.
    QCoreApplication::processEvents();
    QVERIFY(widget<QWidget>("progressBar")->isVisible());
    QVERIFY(widget<QWidget>("btnBugReport")->isVisible());
    QVERIFY(!widget<QWidget>("btnBugReport")->geometry().isEmpty());

    for (const char *name : watched) {
        const QRect now = widget<QWidget>(name)->geometry();
        QVERIFY2(now == before.value(name),
                 qPrintable(QStringLiteral("%1 moved from %2,%3 %4x%5 to %6,%7 %8x%9")
                                    .arg(QLatin1String(name))
                                    .arg(before.value(name).x())
                                    .arg(before.value(name).y())
                                    .arg(before.value(name).width())
                                    .arg(before.value(name).height())
                                    .arg(now.x())
                                    .arg(now.y())
                                    .arg(now.width())
                                    .arg(now.height())));
    }
}

void TestMainWindowForm::tabOrder()
{
    QStringList order;
    QWidget *current = &window();
    // The focus chain is a ring through all widgets of the window, focusable or not. The walk
    // starts at the window and ends on coming back to it, so the test has to stand at the end of
    // the loop.
    do {
        current = current->nextInFocusChain();
        // The policy is a set of bits. StrongFocus includes TabFocus and passes, while ClickFocus
        // does not. Hidden widgets count too, which is why btnBugReport is in the expected list.
        if ((current->focusPolicy() & Qt::TabFocus) && current != &window())
            order << current->objectName();
    } while (current != &window());

    QCOMPARE(order,
             QStringList({"btnSettings", "txtUsername", "txtPassword", "btnLogin", "btnVerifyFiles",
                          "btnPause", "btnBugReport"}));

    // And as the player meets it: Tab from the user name goes on through the form.
    window().show();
    // Keyboard focus needs an active window; being merely exposed is not enough.
    QVERIFY(QTest::qWaitForWindowActive(&window()));
    widget<QWidget>("txtUsername")->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), widget<QWidget>("txtUsername"));
    // Each Tab goes to whichever widget has the focus at that moment, so one wrong step fails at
    // once instead of being made up for later.
    for (const char *next : {"txtPassword", "btnLogin", "btnVerifyFiles"}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        // focusWidget() is null when nothing has the focus, so the message tests for that before
        // asking for a name.
        QVERIFY2(QApplication::focusWidget() == widget<QWidget>(next),
                 qPrintable(QStringLiteral("Tab went to %1 instead of %2")
                                    .arg(QApplication::focusWidget()
                                                 ? QApplication::focusWidget()->objectName()
                                                 : QStringLiteral("nothing"),
                                         QLatin1String(next))));
    }
}

// Every row leaves at least one field empty, so the login ends with a prompt and sends nothing.
// Both fields appear, since Return has to work in either.
void TestMainWindowForm::returnPressesLogin_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    QTest::newRow("user name field, both empty") << QByteArray("txtUsername") << ""
                                                 << "";
    QTest::newRow("user name field, password empty") << QByteArray("txtUsername") << "player"
                                                     << "";
    QTest::newRow("user name field, user name empty") << QByteArray("txtUsername") << ""
                                                      << "secret";
    QTest::newRow("password field, user name empty") << QByteArray("txtPassword") << ""
                                                     << "secret";
    QTest::newRow("password field, password empty") << QByteArray("txtPassword") << "player"
                                                    << "";
}

void TestMainWindowForm::returnPressesLogin()
{
    QFETCH(QByteArray, field);
    QFETCH(QString, user);
    QFETCH(QString, password);

    window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    widget<QLineEdit>("txtUsername")->setText(user);
    widget<QLineEdit>("txtPassword")->setText(password);
    auto *login = widget<QPushButton>("btnLogin");
    // The spy has to exist before the key press, or an early click would go uncounted.
    QSignalSpy clicked(login, &QPushButton::clicked);

    QTest::keyClick(widget<QWidget>(field.constData()), Qt::Key_Return);
    // An animated press: down at once, clicked when the animation ends.
    QVERIFY2(login->isDown(), "Return did not press Login");
    // Together with isDown() this shows that the button is held down first and the login does not
    // start directly from the key press.
    QCOMPARE(clicked.count(), 0);
    // The click comes from a timer, so the event loop has to run until it arrives.
    QTRY_COMPARE(clicked.count(), 1);
    QVERIFY(!login->isDown());
    // The click reached the controller: one field is empty, so it asks for both.
    QCOMPARE(widget<QLabel>("lblStatus")->text(), enterCredentials);
    QVERIFY(!MainWindowProbe::verifyMode(window()));
}

// Return in a field must go through the Login button and so respect its disabled state, otherwise
// a second login could start during the first.
void TestMainWindowForm::returnWhileLoginDisabled()
{
    window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    auto *login = widget<QPushButton>("btnLogin");
    login->setEnabled(false); // as while a login or an update runs
    QSignalSpy clicked(login, &QPushButton::clicked);

    QTest::keyClick(widget<QWidget>("txtUsername"), Qt::Key_Return);
    QTest::keyClick(widget<QWidget>("txtPassword"), Qt::Key_Return);
    QVERIFY(!login->isDown());
    // Longer than the press animation: nothing may follow.
    QTest::qWait(400);
    QCOMPARE(clicked.count(), 0);
    // Both fields are empty, so a login that went round the button would have replaced this text
    // with the request for credentials.
    QCOMPARE(widget<QLabel>("lblStatus")->text(), loginToBegin);
}

void TestMainWindowForm::emptyFieldLogin_data()
{
    QTest::addColumn<QStringList>("buttons"); // pressed in order
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("verifyMode");

    QTest::newRow("Login, no user name") << QStringList{"btnLogin"} << ""
                                         << "secret" << false;
    QTest::newRow("Login, no password") << QStringList{"btnLogin"} << "player"
                                        << "" << false;
    QTest::newRow("Login, nothing") << QStringList{"btnLogin"} << ""
                                    << "" << false;
    // Verify Files goes through the same field check as Login; only the flag it leaves behind
    // differs.
    QTest::newRow("Verify Files, no password") << QStringList{"btnVerifyFiles"} << "player"
                                               << "" << true;
    QTest::newRow("Verify Files, no user name") << QStringList{"btnVerifyFiles"} << ""
                                                << "secret" << true;
    // The flag is set before the fields are checked and stays until the next press of Login.
    QTest::newRow("Verify Files, then Login") << QStringList{"btnVerifyFiles", "btnLogin"} << ""
                                              << "" << false;
    QTest::newRow("Login, then Verify Files") << QStringList{"btnLogin", "btnVerifyFiles"} << ""
                                              << "" << true;
}

void TestMainWindowForm::emptyFieldLogin()
{
    QFETCH(QStringList, buttons);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, verifyMode);

    window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    widget<QLineEdit>("txtUsername")->setText(user);
    widget<QLineEdit>("txtPassword")->setText(password);
    // A login that is stopped at the empty fields must leave this button alone.
    // networkErrorState() shows the opposite: a login that is sent hides it.
    widget<QWidget>("btnBugReport")->show(); // as after a game has ended

    // A simulated mouse click is handled before the call returns, so nothing has to be waited for.
    // With several buttons the last one decides the flag: Login then Verify Files gives false,
    // then true, and only the final value is compared. The temporary byte array lives until the
    // end of the statement, so its pointer stays valid during the lookup.
    for (const QString &button : buttons)
        QTest::mouseClick(widget<QPushButton>(button.toLatin1().constData()), Qt::LeftButton);

    QCOMPARE(widget<QLabel>("lblStatus")->text(), enterCredentials);
    QCOMPARE(MainWindowProbe::verifyMode(window()), verifyMode);
    for (const char *name : {"txtUsername", "txtPassword", "btnLogin", "btnVerifyFiles"})
        QVERIFY2(widget<QWidget>(name)->isEnabled(), name);
    QVERIFY2(widget<QWidget>("btnBugReport")->isVisible(), "the bug report button was hidden");
    QVERIFY(widget<QWidget>("progressBar")->isHidden());
    // What the player typed must stay, so that only the missing field has to be filled in.
    QCOMPARE(widget<QLineEdit>("txtUsername")->text(), user);
    QCOMPARE(widget<QLineEdit>("txtPassword")->text(), password);
}

// Takes a login with both fields filled through its whole failure, twice in the same window.
void TestMainWindowForm::networkErrorState()
{
    // What the toolkit says about this host, asked independently of the window.
    QString expectedError;
    {
        // The reply is declared after the manager and so is deleted first, which also takes it off
        // the manager's list of children. Nothing is deleted twice.
        QNetworkAccessManager manager;
        std::unique_ptr<QNetworkReply> reply(
                manager.post(QNetworkRequest(QUrl(loginUrl)), QByteArray("user=a&pass=b")));
        // A failing name lookup can take long on some systems, hence the generous limit here and
        // in the loop below.
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 60000);
        // If something answers for this host, the test stops here with a clear reason instead of
        // failing later on the status text.
        QVERIFY2(reply->error() != QNetworkReply::NoError,
                 "the test host answered: the network-error state cannot be reached");
        // The wording is Qt's and names the host, so it is taken from a real failure of the same
        // address rather than written into the test.
        expectedError = reply->errorString();
    }

    window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
    // Created once, before the loop. The first login removes it, and the second shows that a
    // missing folder does no harm.
    QVERIFY(QDir().mkdir(QStringLiteral("oldVer")));
    widget<QLineEdit>("txtUsername")->setText(QStringLiteral("player"));
    widget<QLineEdit>("txtPassword")->setText(QStringLiteral("secret"));
    widget<QWidget>("btnBugReport")->show(); // as after a game has ended

    // The second round proves that the form can be used again after an error and that the result
    // is the same when the bug report button is already hidden.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // The click is handled before the call returns, while the failure needs the event loop, so
        // the locked state can be read without a race.
        QTest::mouseClick(widget<QPushButton>("btnLogin"), Qt::LeftButton);

        // Logging in: the form is locked and the bug report button gone.
        QCOMPARE(widget<QLabel>("lblStatus")->text(), verifying);
        for (const char *name : {"txtUsername", "txtPassword", "btnLogin", "btnVerifyFiles"})
            QVERIFY2(!widget<QWidget>(name)->isEnabled(), name);
        QVERIFY(widget<QWidget>("btnBugReport")->isHidden());
        // Settings are not part of the lock and stay usable during a login.
        QVERIFY(widget<QWidget>("btnSettings")->isEnabled());
        QVERIFY2(!QFileInfo::exists(QStringLiteral("oldVer")), "oldVer was not removed");

        // Login being enabled again marks the end of the failed request; the checks after it can
        // then do without waiting.
        QTRY_VERIFY_WITH_TIMEOUT(widget<QWidget>("btnLogin")->isEnabled(), 60000);

        // The network error: its text shown, three controls back, Verify Files still locked.
        QCOMPARE(widget<QLabel>("lblStatus")->text(), expectedError);
        QVERIFY(widget<QWidget>("txtUsername")->isEnabled());
        QVERIFY(widget<QWidget>("txtPassword")->isEnabled());
        // An empty-field login leaves Verify Files enabled, as emptyFieldLogin() checks. Only a
        // login that was really sent and failed keeps it locked.
        QVERIFY2(!widget<QWidget>("btnVerifyFiles")->isEnabled(),
                 "Verify Files was enabled after a network error");
        QVERIFY(widget<QWidget>("progressBar")->isHidden());
        QVERIFY(widget<QWidget>("btnBugReport")->isHidden());
        QVERIFY(!MainWindowProbe::verifyMode(window()));
    }

    // Verify Files stays out of reach, so Return or Login are the only way on.
    QTest::mouseClick(widget<QPushButton>("btnVerifyFiles"), Qt::LeftButton);
    // A disabled button ignores the click. Had it been handled, the text would now say that the
    // login is being verified.
    QCOMPARE(widget<QLabel>("lblStatus")->text(), expectedError);
}

QTEST_MAIN(TestMainWindowForm)
#include "tst_mainwindowform.moc"
