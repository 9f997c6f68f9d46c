/*
 * Takes the player from a typed login through an update to a running game, and back to the login
 * form when the game ends. do_login posts the form, gotLoginResponse keeps the token and starts
 * the UpdateSession, and the session's signals then lead to updateFailed, finishSelfUpdate or
 * launchGame. Download text and progress are queued and painted by applyQueued at a throttled
 * pace, while setStatus writes at once and drops whatever was queued. The token, log file name and
 * verify mode are shared members set in one step and read in later ones, so the order of the steps
 * matters.
 */
#include "mainwindow.h"
#include "contentnames.h"
#include "transferpolicy.h"
#include "ui_mainwindow.h"

#include "appearance.h"
#include "endpoints.h"
#include "formvalue.h"
#include "gameenvironment.h"
#include "gamelog.h"
#include "graphicsshadoweffect.h"
#include "launcherlog.h"
#include "launchersettings.h"
#include "manifestsignature.h"
#include "messagehandler.h"
#include "reportbug.h"
#include "settings.h"
#include "systemproxies.h"
#include "uninstallentry.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QJsonDocument>
#include <QMessageBox>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <limits>

// In milliseconds, compared with the time since the launch: a game gone after 59999 ms brings up
// the bug report question, one gone after 60000 ms does not.
int MainWindow::suddenCloseThresholdMs = 60000;

namespace {

const QString userAgent = QString::fromLatin1(TransferPolicy::userAgent);
const QString gameExecutable = QStringLiteral("quillmoor.exe");
// The time between asking for the game's start and hideLauncher's look at whether it is running.
const int hideDelayMs = 2000;

// Integer division drops the milliseconds: 1700000000999 gives 1700000000.
qint64 secondsSinceEpoch()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000;
}

// The server choice is read once per call, so the address and the channel in one result always
// belong together.
UpdateSession::ManifestSource manifestSource()
{
    const bool test = Endpoints::testServerSelected();
    const QByteArray base = test ? Endpoints::testContentBaseForManifest().unscramble()
                                 : Endpoints::contentBaseForManifest().unscramble();
    return {QString::fromUtf8(base) + QLatin1String(ContentNames::manifestFile),
            test ? ContentNames::Channel::Test : ContentNames::Channel::Live};
}

QString fileBaseUrl()
{
    return QString::fromUtf8(Endpoints::testServerSelected()
                                     ? Endpoints::testContentBaseForFile().unscramble()
                                     : Endpoints::contentBaseForFile().unscramble());
}

} // namespace

// Called from the constructor's initializer list while the session is being built, so the thread
// pool has to be declared before the session in the class. An empty gameFolder means the folder
// the launcher itself runs from.
UpdateSession::Setup MainWindow::updateSetup(QThreadPool *workers, const QString &gameFolder)
{
    // The network waits on neither the disk nor the CPU: proofs run beside the transfers.
    workers->setMaxThreadCount(qMax(2, QThread::idealThreadCount()));
    UpdateSession::Setup setup;
    setup.policy = TransferPolicy::defaults();
    setup.clock = [] { return QDateTime::currentDateTimeUtc(); };
    setup.workers = workers;
    setup.gameFolder = gameFolder.isEmpty() ? QCoreApplication::applicationDirPath() : gameFolder;
    return setup;
}

// A null fileOps leaves the session with the file operations it already has. The window and
// session are wired up completely here; nothing is fetched until a login succeeds.
MainWindow::MainWindow(QWidget *parent, FileOps *fileOps, const QString &gameFolder)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , session(&networkManager, updateSetup(&updateWorkers, gameFolder))
{
    ui->setupUi(this);
    if (fileOps)
        session.setFileOps(fileOps);
    // Also fixes the executable's path for the self-update before anything can move it.
    QDir::setCurrent(session.folder());

    auto *shadow = new GraphicsShadowEffect(this);
    shadow->setBlurRadius(10.0);
    shadow->setColor(Qt::white);
    shadow->setPasses(10);
    // The widget takes ownership of the effect, so it needs no delete in the destructor.
    ui->LoginBox->setGraphicsEffect(shadow);

    QFont font;
    font.setFamily(Appearance::serifFamily);
    font.setPointSize(16);
    ui->lblStatus->setFont(font);
    ui->lblUsername->setFont(font);
    ui->txtUsername->setFont(font);
    ui->lblPassword->setFont(font);
    ui->txtPassword->setFont(font);
    ui->btnLogin->setFont(font);
    QFont boldFont = font;
    boldFont.setWeight(75);
    ui->btnBugReport->setFont(boldFont);
    ui->btnVerifyFiles->setFont(boldFont);

    ui->btnLogin->setStyleSheet(QStringLiteral("QPushButton { color : black; }"));

    // Under a parent with a style sheet a widget takes a missing family from the
    // application font, not from the window: name it for the two that set only a size.
    for (QWidget *widget :
         {static_cast<QWidget *>(ui->btnSettings), static_cast<QWidget *>(ui->progressBar)}) {
        QFont own = widget->font();
        own.setFamily(font.family());
        widget->setFont(own);
    }

    // Hidden but keeping their space, so showing them later moves nothing.
    QSizePolicy policy = ui->progressBar->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    ui->progressBar->setSizePolicy(policy);
    ui->progressBar->hide();
    policy = ui->btnBugReport->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    ui->btnBugReport->setSizePolicy(policy);
    ui->btnBugReport->hide();
    policy = ui->btnPause->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    ui->btnPause->setSizePolicy(policy);
    ui->btnPause->hide();
    ui->btnPause->setFont(font);

    ui->txtPassword->setEchoMode(QLineEdit::Password);

    // Requests made between two refreshes collapse into one call, which paints just the latest
    // queued values.
    connect(&progressRefresh, &RefreshThrottle::refresh, this, &MainWindow::applyQueued);

    session.setUserAgent(userAgent);
    // The function itself is handed over, not an address worked out now; the same goes for the
    // manifest source below.
    session.setFileBase(fileBaseUrl);
    session.setManifestSource(manifestSource);
    connect(&session, &UpdateSession::statusChanged, this, &MainWindow::updateStatus);
    connect(&session, &UpdateSession::progressChanged, this, &MainWindow::fileUpdateProgress);
    connect(&session, &UpdateSession::failed, this, &MainWindow::updateFailed);
    // Pausing is for fetching: the button shows once there is something to fetch.
    connect(&session, &UpdateSession::walked, this, [this](int queuedFiles) {
        ui->btnPause->setText(QStringLiteral("Pause"));
        ui->btnPause->setVisible(queuedFiles > 0);
    });
    connect(&session, &UpdateSession::readyToLaunch, this, &MainWindow::launchGame);
    connect(&session, &UpdateSession::launcherReplaced, this, &MainWindow::finishSelfUpdate);

    // Once for the window's life: every launch reuses the one process object.
    connect(&gameProcess, SIGNAL(readyReadStandardOutput()), this, SLOT(gameOutputReady()));
    // These string-based connections are matched by name at run time: renaming a slot still
    // compiles, but the connection is then lost with no more than a warning.
    connect(&gameProcess, SIGNAL(readyReadStandardError()), this, SLOT(gameOutputReady()));
    connect(&gameProcess, SIGNAL(finished(int, QProcess::ExitStatus)), this,
            SLOT(gameExited(int, QProcess::ExitStatus)));
    // A failed start leaves its warning line too.
    connect(&gameProcess, SIGNAL(errorOccurred(QProcess::ProcessError)), this,
            SLOT(gameProcessError(QProcess::ProcessError)));
}

// The slots use ui, which is deleted first, so every disconnect below has to happen before
// anything that can emit a signal.
MainWindow::~MainWindow()
{
    delete ui;
    ui = nullptr;
    // A game still running is ended here, and a reply still in flight is deleted with the
    // manager: neither may reach the slots of a window being destroyed.
    gameProcess.disconnect(this);
    session.disconnect(this);
    for (QNetworkReply *pending : networkManager.findChildren<QNetworkReply *>())
        pending->disconnect(this);
    // waitForFinished can emit finished() from inside the call. Were the process still connected,
    // gameExited would run here and use the deleted ui.
    if (gameProcess.state() != QProcess::NotRunning) {
        gameProcess.kill();
        gameProcess.waitForFinished();
    }
}

// Connected through its name by setupUi, as are the other on_ slots, so the slot and the button
// have to be renamed together. The mode is stored before the request because gotLoginResponse
// reads it only when the answer arrives.
void MainWindow::on_btnLogin_clicked()
{
    verifyMode = false;
    do_login();
}

void MainWindow::on_btnVerifyFiles_clicked()
{
    verifyMode = true;
    do_login();
}

// With includingVerify false the Verify Files button keeps its present state, it is not disabled.
// After do_login has turned everything off, a call with (true, false) therefore brings back the
// login fields and leaves Verify Files off.
void MainWindow::setLoginFormEnabled(bool enabled, bool includingVerify)
{
    ui->txtUsername->setEnabled(enabled);
    ui->txtPassword->setEnabled(enabled);
    ui->btnLogin->setEnabled(enabled);
    if (includingVerify)
        ui->btnVerifyFiles->setEnabled(enabled);
}

// errorOccurred comes before finished, so gotLoginResponse still runs for the same reply
// afterwards. That is why the reply goes through deleteLater and not a direct delete.
void MainWindow::onNetworkError(QNetworkReply::NetworkError code)
{
    auto *failed = qobject_cast<QNetworkReply *>(sender());
    if (!failed)
        failed = reply;
    // An empty proxy text means the failure is not explained by a proxy, and the reply's own error
    // string is shown.
    const QString proxyText = proxyFailureText(code, failed->url());
    setStatus(proxyText.isEmpty() ? failed->errorString() : proxyText);
    setLoginFormEnabled(true, false);
    failed->deleteLater();
}

void MainWindow::onSSLErrors(QList<QSslError> errors)
{
    // Certificate errors stay in force: the reply fails and onNetworkError reports it.
    Q_UNUSED(errors)
}

void MainWindow::do_login()
{
    const QString userName = ui->txtUsername->text();
    const QString password = ui->txtPassword->text();
    // Checked before the form is disabled, so this return leaves it usable.
    if (userName.isEmpty() || password.isEmpty()) {
        setStatus(QStringLiteral("Please enter your username and password."));
        return;
    }

    // Also keeps a second login from starting while one is under way: there is a single reply
    // member, and a new request would overwrite it.
    setLoginFormEnabled(false, true);
    ui->btnBugReport->hide();
    setStatus(QStringLiteral("Verifying your login..."));
    SystemProxies::newLogin();

    // A failure here is only logged; the login goes on.
    if (const Problem problem = UpdateSession::removeBackupFolder(session.folder()))
        qWarning("Could not remove the backups of the last update: %s",
                 qUtf8Printable(problem.logText()));

    QUrl url(QString::fromUtf8(Endpoints::loginUrlForLogin().unscramble()), QUrl::TolerantMode);
    QUrlQuery query;
    // QUrlQuery leaves a plus sign as it stands, though form decoding reads one as a space, hence
    // the pass through escapedFormValue first.
    query.addQueryItem(QStringLiteral("user"), escapedFormValue(userName));
    query.addQueryItem(QStringLiteral("pass"), escapedFormValue(password));
    query.addQueryItem(QStringLiteral("t"), QString::number(secondsSinceEpoch()));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));

    // The signals arrive through the event loop, so connecting after the post misses none of them.
    reply = networkManager.post(request, query.toString(QUrl::FullyEncoded).toUtf8());
    connect(reply, SIGNAL(finished()), this, SLOT(gotLoginResponse()));
    connect(reply, SIGNAL(sslErrors(QList<QSslError>)), this, SLOT(onSSLErrors(QList<QSslError>)));
    connect(reply, &QNetworkReply::errorOccurred, this, &MainWindow::onNetworkError);
}

void MainWindow::gotLoginResponse()
{
    // onNetworkError has already shown the reason, re-enabled the form and scheduled the deletion.
    if (reply->error() != QNetworkReply::NoError)
        return;

    // A body that is not a JSON object gives an empty map, so the result is empty and takes the
    // refusal path below.
    const QVariantMap answer = QJsonDocument::fromJson(reply->readAll()).toVariant().toMap();
    const QString result = answer.value(QStringLiteral("result")).toString();
    if (result != QLatin1String("OK")) {
        setStatus(result);
        setLoginFormEnabled(true, true);
        reply->deleteLater();
        return;
    }

    // Kept beyond this login step: launchGame passes it to the game and openBugReport to the
    // report. The form stays disabled from here until the update fails, the game does not start,
    // or it exits.
    token = answer.value(QStringLiteral("token")).toString();
    reply->deleteLater();
    setStatus(verifyMode ? QStringLiteral("Verifying Game Files...")
                         : QStringLiteral("Checking for updates..."));
    // Quick Settings may have changed the limit since the last update.
    session.setDownloadLimit(
            LauncherSettings::load(QLatin1String(LauncherSettings::fileName)).downloadLimit);
    session.start(verifyMode);
}

// Both numbers are scaled together, so the ratio holds: 1610612736 of 3221225472 bytes becomes
// 1572864 of 3145728 KiB. A maximum of 0 makes the range 0 to 0, which Qt draws as a busy
// indicator.
void MainWindow::setProgress(qint64 value, qint64 maximum)
{
    // The bar counts in int; a file beyond 2 GiB is shown in KiB instead of wrapping.
    if (maximum > std::numeric_limits<int>::max()) {
        value /= 1024;
        maximum /= 1024;
    }
    ui->progressBar->setRange(0, int(maximum));
    ui->progressBar->setValue(int(value));
}

void MainWindow::setStatus(const QString &text)
{
    // A queued refresh would bring back the download text this one replaces.
    progressRefresh.cancel();
    // Cancelling alone is not enough: the next queueStatus would trigger a refresh that also
    // paints this old progress.
    progressQueued = false;
    queuedStatus.clear();
    ui->lblStatus->setText(text);
}

// Only the newest text survives until the refresh. An empty one changes nothing, since applyQueued
// takes empty to mean that no text is waiting.
void MainWindow::queueStatus(const QString &text)
{
    queuedStatus = text;
    progressRefresh.request();
}

void MainWindow::queueProgress(qint64 value, qint64 maximum)
{
    // A flag of its own, because 0 is a valid progress value and cannot stand for "nothing
    // queued".
    progressQueued = true;
    queuedValue = value;
    queuedMaximum = maximum;
    progressRefresh.request();
}

void MainWindow::applyQueued()
{
    if (progressQueued)
        setProgress(queuedValue, queuedMaximum);
    if (!queuedStatus.isEmpty())
        ui->lblStatus->setText(queuedStatus);
    progressQueued = false;
    queuedStatus.clear();
}

void MainWindow::fileUpdateProgress(qint64 read, qint64 total)
{
    queueProgress(read, total);
}

// The bar appears at once, the text with the next refresh.
void MainWindow::updateStatus(const QString &text)
{
    ui->progressBar->show();
    queueStatus(text);
}

// The button names what the next click does, and its text changes only when the session accepts
// the request; a refused pause or resume leaves it as it was.
void MainWindow::on_btnPause_clicked()
{
    if (session.phase() == UpdateSession::Phase::Paused) {
        if (session.resume())
            ui->btnPause->setText(QStringLiteral("Pause"));
    } else if (session.pause()) {
        ui->btnPause->setText(QStringLiteral("Resume"));
    }
}

void MainWindow::updateFailed(const Problem &problem)
{
    ui->btnPause->hide();
    // Written directly, so a download text still in the queue cannot replace the reason for the
    // failure.
    setStatus(problem.text);
    // A failed update is when support needs the launcher's log most.
    if (!token.isEmpty())
        ui->btnBugReport->show();
    // As for any failed request: the bar stays, Verify Files waits for a later success.
    if (problem.kind == Problem::Kind::Network) {
        setLoginFormEnabled(true, false);
        return;
    }
    ui->progressBar->hide();
    setLoginFormEnabled(true, true);
}

void MainWindow::finishSelfUpdate(const QString &executable)
{
    ui->btnPause->hide();
    QMessageBox box(QMessageBox::Information, QStringLiteral("Quillmoor"),
                    QStringLiteral("The Quillmoor launcher has been updated. If the launcher does "
                                   "not automatically restart, please manually restart it."),
                    QMessageBox::Ok, this);
    // Blocks until the player closes the box; only then is the new launcher started and this one
    // told to quit.
    box.exec();

    QProcess::startDetached(executable, QStringList(), QDir::currentPath());
    // Queued, so the quit happens after this slot has returned to the session that emitted the
    // signal.
    QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
}

void MainWindow::launchGame(const QString &server)
{
    ui->btnPause->hide();
    gameServer = server;
    setStatus(QStringLiteral("Entering the Quillverse..."));
    // Off the window's thread: the walk of a large game folder takes a moment.
    QThreadPool::globalInstance()->start(
            [folder = session.folder()] { UninstallEntry().recordSize(folder); });
    ui->progressBar->show();
    ui->progressBar->setValue(0);
    // The range may still be the last file's byte count; the bar is set to show full while the
    // game starts.
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(100);

    const QString executable = QCoreApplication::applicationFilePath();
    const QStringList leftovers
            = {executable + QStringLiteral(".old"), executable + QStringLiteral("_"),
               QStringLiteral("MSVCR120.dll")};
    // The first two names lie beside the launcher's executable, the last is looked up in the
    // current folder. A file that cannot be removed is left for the next launch to try again.
    for (const QString &leftover : leftovers) {
        if (QFile::exists(leftover))
            QFile::remove(leftover);
    }

    // Applies to the start below: the game's error output joins its standard output in the order
    // written, so one log holds both.
    gameProcess.setProcessChannelMode(QProcess::MergedChannels);

    logFileName = gameLogFileName(QDateTime::currentDateTime());
    // Still open if the previous start failed, as gameExited, which closes it, did not run then. A
    // QFile must be closed before it gets a new name.
    if (logFile.isOpen())
        logFile.close();
    logFile.setFileName(logFileName);
    if (logFile.exists())
        logFile.remove();
    logFile.open(QIODevice::WriteOnly);

    // Has to come before start(), when the game receives its environment.
    applyEnvironment(
            gameEnvironment(ui->txtUsername->text(), token, gameServer, qgetenv("SystemRoot")));

    // Windows looks for a bare program name in the launcher's folder first; naming the
    // game by its full path keeps that meaning everywhere.
    const QString game = QDir(session.folder()).absoluteFilePath(gameExecutable);
    makeRunnable(game);
    gameProcess.setWorkingDirectory(session.folder());
    // Returns without waiting for the game to run, so success is judged later, in hideLauncher.
    gameProcess.start(game, QStringList(), QIODevice::ReadWrite);
    QTimer::singleShot(hideDelayMs, this, SLOT(hideLauncher()));
    launchTime.start();
}

// Anything but Running counts as a failed start, and the window stays visible with the form usable
// again.
void MainWindow::hideLauncher()
{
    if (gameProcess.state() == QProcess::Running) {
        hide();
        return;
    }
    ui->progressBar->hide();
    setStatus(QStringLiteral("Could not start the game."));
    setLoginFormEnabled(true, true);
}

void MainWindow::gameOutputReady()
{
    logFile.write(gameProcess.readAllStandardOutput());
    logFile.write(gameProcess.readAllStandardError());
    // Flushed after each piece, so the log on disk keeps up with the game while it runs.
    logFile.flush();
}

// Runs for a normal exit and a crash alike; the exit code plays no part, only how long the game
// ran. Output still buffered is written before the log is closed.
void MainWindow::gameExited(int exitCode, QProcess::ExitStatus exitStatus)
{
    Q_UNUSED(exitCode)
    Q_UNUSED(exitStatus)

    logFile.write(gameProcess.readAllStandardOutput());
    logFile.write(gameProcess.readAllStandardError());
    logFile.close();
    trimGameLogs(session.folder());

    show();
    raise();
    activateWindow();
    ui->btnBugReport->show();
    ui->progressBar->hide();
    setStatus(QStringLiteral("Login To Begin"));
    setLoginFormEnabled(true, true);

    // Asked after the window is back and the form reset, because the question blocks until it is
    // answered.
    if (launchTime.elapsed() < suddenCloseThresholdMs) {
        const auto answer = QMessageBox::question(
                this, QStringLiteral("Quillmoor"),
                QStringLiteral("It seems Quillmoor has suddenly closed. Would you like to submit a "
                               "bug report?"),
                QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        if (answer == QMessageBox::Yes)
            openBugReport();
    }
}

// Only logs. finished() is not emitted when a process fails to start, so the window's recovery
// from that is left to hideLauncher.
void MainWindow::gameProcessError(QProcess::ProcessError error)
{
    qWarning() << "error enum val = " << error;
}

void MainWindow::openBugReport()
{
    // Made for each report and gone with it: it holds the token.
    ReportBug reportBug(this);
    reportBug.token = token;
    reportBug.logFileName = logFileName;
    // Just the end of the launcher's log, limited by reportTailBytes and taken when the dialog
    // opens.
    reportBug.launcherLogTail = launcherLog().tail(LauncherLog::reportTailBytes);
    reportBug.exec();
}

void MainWindow::on_btnBugReport_clicked()
{
    openBugReport();
}

// A changed download limit takes effect with the next successful login, when gotLoginResponse
// loads the settings again.
void MainWindow::on_btnSettings_clicked()
{
    Settings settings(this);
    settings.exec();
}
