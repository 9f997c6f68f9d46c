// launcher2-testrig: TEST-ONLY twin of the launcher for tst_selfupdate. Same window, message
// handler and style as app/main.cpp, built with the test endpoints, plus what a headless test
// needs to drive a real process through its self-update. Never shipped.
//
// Environment:
//   LAUNCHER_TEST_PROXY_PORT    tunnel to the test services via 127.0.0.1:PORT (as
//                               TunnelProxy::install does in a test process)
//   LAUNCHER_TEST_LOGIN         "user:pass": log in once the window is shown. Taken out of
//                               the environment, so a restarted launcher waits for the player
//   LAUNCHER_TEST_STARTED_LOG   file that gets one JSON line per start and per message box
//   LAUNCHER_TEST_EXE_IN_USE    "1": the running executable cannot be replaced, only moved
//                               (what Windows does; inherited by the restarted launcher).
//                               The Windows build needs no such rule: the system has it.

#include "installer.h"
#include "launcherlog.h"
#include "mainwindow.h"
#include "messagehandler.h"
#include "myproxystyle.h"
#include "systemproxies.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkProxy>
#include <QPushButton>
#include <QTimer>

#include <QFileInfo>

#ifndef Q_OS_WIN
#include <cerrno>
#include <sys/stat.h>
#endif

namespace {

#ifndef Q_OS_WIN
bool exeInUse = false;
dev_t exeDevice = 0;
ino_t exeInode = 0;
#endif

void appendEvent(QJsonObject event)
{
    const QString logPath = qEnvironmentVariable("LAUNCHER_TEST_STARTED_LOG");
    if (logPath.isEmpty())
        return;
    event.insert(QStringLiteral("pid"), QCoreApplication::applicationPid());
    QFile log(logPath);
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n');
}

} // namespace

#ifndef Q_OS_WIN
// Linux lets a running executable be replaced, Windows does not (it can only be moved away),
// and the launcher's move-aside into oldVer exists for exactly that case: the window's file
// operations keep Windows' rule for the image this process runs.
class RunningImageOps : public FileOps
{
public:
    Problem replace(const QString &from, const QString &to) override
    {
        struct stat status;
        if (::lstat(QFile::encodeName(to).constData(), &status) == 0 && status.st_dev == exeDevice
            && status.st_ino == exeInode)
            return {Problem::Kind::LocalFile, qt_error_string(ETXTBSY)};
        return FileOps::replace(from, to);
    }
};
#endif

int main(int argc, char *argv[])
{
    // Before the application object changes the current folder.
    const QString startDir = QDir::currentPath();
    const QString argv0 = QString::fromLocal8Bit(argv[0]);
#ifdef Q_OS_WIN
    // Running, the image cannot change under its name: its size is the one that started.
    const qint64 imageSize = -1; // read once the application knows its own path
#else
    struct stat image;
    const bool haveImage = ::stat("/proc/self/exe", &image) == 0;
    if (haveImage && qgetenv("LAUNCHER_TEST_EXE_IN_USE") == "1") {
        exeDevice = image.st_dev;
        exeInode = image.st_ino;
        exeInUse = true;
    }
    const qint64 imageSize = haveImage ? qint64(image.st_size) : qint64(-1);
#endif

    qInstallMessageHandler(messageHandler);
    QApplication app(argc, argv);
    SystemProxies::install();
    QApplication::setStyle(new MyProxyStyle(QApplication::style()));
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    launcherLog().open(QDir::currentPath(), QDateTime::currentDateTime());

    appendEvent({{QStringLiteral("event"), QStringLiteral("started")},
                 {QStringLiteral("argv0"), argv0},
                 {QStringLiteral("program"), QCoreApplication::applicationFilePath()},
                 {QStringLiteral("arguments"),
                  QJsonArray::fromStringList(QCoreApplication::arguments().mid(1))},
                 {QStringLiteral("startDir"), startDir},
                 {QStringLiteral("imageSize"),
                  imageSize >= 0 ? imageSize
                                 : QFileInfo(QCoreApplication::applicationFilePath()).size()}});

    const quint16 proxyPort = quint16(qEnvironmentVariableIntValue("LAUNCHER_TEST_PROXY_PORT"));
    if (proxyPort != 0) {
        QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxyPort);
        proxy.setCapabilities(QNetworkProxy::TunnelingCapability
                              | QNetworkProxy::HostNameLookupCapability);
        QNetworkProxy::setApplicationProxy(proxy);
    }
    const QString login = qEnvironmentVariable("LAUNCHER_TEST_LOGIN");
    qunsetenv("LAUNCHER_TEST_LOGIN");

#ifdef Q_OS_WIN
    FileOps *fileOps = nullptr; // the system has the rule itself
#else
    RunningImageOps runningImageOps;
    FileOps *fileOps = exeInUse ? &runningImageOps : nullptr;
#endif
    MainWindow window(nullptr, fileOps);
    window.show();

    if (!login.isEmpty()) {
        QTimer::singleShot(0, &window, [&window, login] {
            window.findChild<QLineEdit *>(QStringLiteral("txtUsername"))
                    ->setText(login.section(QLatin1Char(':'), 0, 0));
            window.findChild<QLineEdit *>(QStringLiteral("txtPassword"))
                    ->setText(login.section(QLatin1Char(':'), 1));
            window.findChild<QPushButton *>(QStringLiteral("btnLogin"))->click();
        });
    }

    // Plays the player who presses OK on whatever message box comes up.
    QTimer boxCloser;
    QObject::connect(&boxCloser, &QTimer::timeout, [] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        appendEvent({{QStringLiteral("event"), QStringLiteral("messagebox")},
                     {QStringLiteral("title"), box->windowTitle()},
                     {QStringLiteral("text"), box->text()},
                     {QStringLiteral("icon"), int(box->icon())}});
        for (QAbstractButton *button : box->buttons()) {
            if (box->buttonRole(button) == QMessageBox::AcceptRole) {
                button->click();
                return;
            }
        }
        box->close();
    });
    boxCloser.start(50);

    return QApplication::exec();
}
