#pragma once

#include "refreshthrottle.h"
#include "updatesession.h"

#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslError>
#include <QString>
#include <QThreadPool>

namespace Ui {
class MainWindow;
}

// The launcher's one window and the controller of the chain from Login to the game.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    // fileOps: how the update replaces files (the system's calls unless given; a test twin
    // passes the rules of another system). Not owned; it outlives the window.
    // gameFolder: the folder the window updates and starts the game in, made the current one;
    // the launcher's own when empty.
    explicit MainWindow(QWidget *parent = nullptr, FileOps *fileOps = nullptr,
                        const QString &gameFolder = QString());
    ~MainWindow() override;

    // A game that ends sooner than this after its start is taken for a sudden close.
    // Tests lower it so they need not run a game for a minute.
    static int suddenCloseThresholdMs;

private slots:
    void on_btnLogin_clicked();
    void onNetworkError(QNetworkReply::NetworkError code);
    void onSSLErrors(QList<QSslError> errors);
    void gotLoginResponse();
    void fileUpdateProgress(qint64 read, qint64 total);
    void updateStatus(const QString &text);
    void updateFailed(const Problem &problem);
    void finishSelfUpdate(const QString &executable);
    void launchGame(const QString &server);
    void hideLauncher();
    void gameExited(int exitCode, QProcess::ExitStatus exitStatus);
    void gameProcessError(QProcess::ProcessError error);
    void gameOutputReady();
    void on_btnBugReport_clicked();
    void on_btnVerifyFiles_clicked();
    void on_btnSettings_clicked();
    void on_btnPause_clicked();
    void do_login();

private:
    void openBugReport();
    void setLoginFormEnabled(bool enabled, bool includingVerify);
    void setProgress(qint64 value, qint64 maximum);
    void setStatus(const QString &text);
    void queueStatus(const QString &text);
    void queueProgress(qint64 value, qint64 maximum);
    void applyQueued();

    Ui::MainWindow *ui;
    QNetworkAccessManager networkManager;
    QNetworkReply *reply = nullptr;
    QString token;
    QString gameServer;
    // Before the session, which waits for its work on them as it goes.
    QThreadPool updateWorkers;
    static UpdateSession::Setup updateSetup(QThreadPool *workers, const QString &gameFolder);
    // After the manager: it is destroyed first and abandons its transfer while the manager
    // still stands.
    UpdateSession session;
    QProcess gameProcess;
    QFile logFile;
    QString logFileName;
    QElapsedTimer launchTime;
    bool verifyMode = false;
    // While the queue runs, the bar and the status text are shown at most every 100 ms:
    // each refresh repaints the shadowed login box, which costs far more than a small file.
    RefreshThrottle progressRefresh{100};
    bool progressQueued = false;
    qint64 queuedValue = 0;
    qint64 queuedMaximum = 0;
    QString queuedStatus;

    friend class MainWindowProbe;
};
