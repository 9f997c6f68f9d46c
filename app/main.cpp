#include "appearance.h"
#include "launcherlog.h"
#include "mainwindow.h"
#include "messagehandler.h"
#include "myproxystyle.h"
#include "systemproxies.h"
#include "uninstallentry.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>

int main(int argc, char *argv[])
{
    qInstallMessageHandler(messageHandler);
    Appearance::prepareScaling();
    QApplication app(argc, argv);
    SystemProxies::install();
    QApplication::setStyle(new MyProxyStyle(QApplication::style()));
    // Every file the launcher touches is named relative to its own folder.
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    launcherLog().open(QDir::currentPath(), QDateTime::currentDateTime());
    // A folder the player moved keeps its uninstall entry.
    UninstallEntry().followMove(QDir::currentPath());
    Appearance::loadFonts();

    MainWindow window;
    window.show();
    const int result = QApplication::exec();
    return result;
}
