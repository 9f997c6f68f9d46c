/*
 * Gives tests a window on MainWindow: widgets are looked up by object name on each call, and
 * private state is read straight from its members. The helpers build on the lookups and use the
 * result at once, so the named child widgets must exist before they are called. The probe keeps
 * only a reference, so the window has to outlive it.
 */
#pragma once

#include "mainwindow.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

// Read access to the window's state for tests; MainWindow names this class its friend.
class MainWindowProbe
{
public:
    explicit MainWindowProbe(MainWindow &window)
        : w(window)
    { }

    QLabel *status() const { return w.findChild<QLabel *>(QStringLiteral("lblStatus")); }
    QLineEdit *user() const { return w.findChild<QLineEdit *>(QStringLiteral("txtUsername")); }
    QLineEdit *password() const { return w.findChild<QLineEdit *>(QStringLiteral("txtPassword")); }
    QPushButton *button(const char *name) const
    {
        return w.findChild<QPushButton *>(QLatin1String(name));
    }
    QProgressBar *progress() const
    {
        return w.findChild<QProgressBar *>(QStringLiteral("progressBar"));
    }

    QString statusText() const { return status()->text(); }
    bool formEnabled() const
    {
        return user()->isEnabled() && password()->isEnabled() && button("btnLogin")->isEnabled();
    }
    bool verifyEnabled() const { return button("btnVerifyFiles")->isEnabled(); }

    // Fills both fields before clicking, because the click runs directly connected slots before it
    // returns. A disabled button ignores click(), so nothing starts then.
    void login(const QString &userName, const QString &pass, bool verify = false)
    {
        user()->setText(userName);
        password()->setText(pass);
        button(verify ? "btnVerifyFiles" : "btnLogin")->click();
    }

    QString token() const { return w.token; }
    QString gameServer() const { return w.gameServer; }
    bool verifyMode() const { return w.verifyMode; }
    int retryCount() const { return w.session.retryCount(); }
    int queued() const { return w.session.queued(); }
    bool launcherUpdatePending() const { return w.session.launcherUpdatePending(); }
    QString logFileName() const { return w.logFileName; }
    QProcess &gameProcess() const { return w.gameProcess; }
    UpdateSession &session() const { return w.session; }

private:
    MainWindow &w;
};
