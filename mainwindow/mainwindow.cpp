#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "blockformat.h"
#include "digest.h"
#include "downloadnames.h"
#include "endpoints.h"
#include "formvalue.h"
#include "gameenvironment.h"
#include "gamelog.h"
#include "graphicsshadoweffect.h"
#include "ratetext.h"
#include "reportbug.h"
#include "settings.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMessageBox>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <limits>

int MainWindow::suddenCloseThresholdMs = 60000;

namespace {

const QString userAgent = QStringLiteral("Quillmoor Launcher 2.4");
const QString gameExecutable = QStringLiteral("quillmoor.exe");
const int hideDelayMs = 2000;
const qint64 downloadReadBufferSize = 1024 * 1024;

qint64 secondsSinceEpoch()
{
    return QDateTime::currentMSecsSinceEpoch() / 1000;
}

// Let paints and timers run between the chunks of a long file loop.
void keepWindowResponsive()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
{
    ui->setupUi(this);
    // Also fixes the executable's path for the self-update before anything can move it.
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    auto *shadow = new GraphicsShadowEffect(this);
    shadow->setBlurRadius(10.0);
    shadow->setColor(Qt::white);
    shadow->setPasses(10);
    ui->LoginBox->setGraphicsEffect(shadow);

    QFont font;
    font.setFamily(QStringLiteral("Times New Roman"));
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
    for (QWidget *widget : {static_cast<QWidget *>(ui->btnSettings),
                            static_cast<QWidget *>(ui->progressBar)}) {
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

    ui->txtPassword->setEchoMode(QLineEdit::Password);

    connect(&progressRefresh, &RefreshThrottle::refresh, this, &MainWindow::applyQueued);

    connect(&gameProcess, SIGNAL(finished(int, QProcess::ExitStatus)), this,
            SLOT(gameExited(int, QProcess::ExitStatus)));
    // A failed start leaves its warning line too.
    connect(&gameProcess, SIGNAL(errorOccurred(QProcess::ProcessError)), this,
            SLOT(gameProcessError(QProcess::ProcessError)));
}

MainWindow::~MainWindow()
{
    delete ui;
    ui = nullptr;
    // A game still running is ended here, and a reply still in flight is deleted with the
    // manager: neither may reach the slots of a window being destroyed.
    gameProcess.disconnect(this);
    for (QNetworkReply *pending : networkManager.findChildren<QNetworkReply *>())
        pending->disconnect(this);
    if (gameProcess.state() != QProcess::NotRunning) {
        gameProcess.kill();
        gameProcess.waitForFinished();
    }
}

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

void MainWindow::setLoginFormEnabled(bool enabled, bool includingVerify)
{
    ui->txtUsername->setEnabled(enabled);
    ui->txtPassword->setEnabled(enabled);
    ui->btnLogin->setEnabled(enabled);
    if (includingVerify)
        ui->btnVerifyFiles->setEnabled(enabled);
}

void MainWindow::onNetworkError(QNetworkReply::NetworkError code)
{
    Q_UNUSED(code)
    auto *failed = qobject_cast<QNetworkReply *>(sender());
    if (!failed)
        failed = reply;
    setStatus(failed->errorString());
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
    if (userName.isEmpty() || password.isEmpty()) {
        setStatus(QStringLiteral("Please enter your username and password."));
        return;
    }

    setLoginFormEnabled(false, true);
    ui->btnBugReport->hide();
    setStatus(QStringLiteral("Verifying your login..."));

    QDir oldVer(QStringLiteral("oldVer"));
    if (oldVer.exists())
        oldVer.removeRecursively();
    retryCount = 0;

    QUrl url(tr(Endpoints::loginUrlForLogin().unscramble()), QUrl::TolerantMode);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("user"), escapedFormValue(userName));
    query.addQueryItem(QStringLiteral("pass"), escapedFormValue(password));
    query.addQueryItem(QStringLiteral("t"), QString::number(secondsSinceEpoch()));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));

    reply = networkManager.post(request, query.toString(QUrl::FullyEncoded).toUtf8());
    connect(reply, SIGNAL(finished()), this, SLOT(gotLoginResponse()));
    connect(reply, SIGNAL(sslErrors(QList<QSslError>)), this, SLOT(onSSLErrors(QList<QSslError>)));
    connect(reply, &QNetworkReply::errorOccurred, this, &MainWindow::onNetworkError);
}

void MainWindow::gotLoginResponse()
{
    if (reply->error() != QNetworkReply::NoError)
        return;

    const QVariantMap answer = QJsonDocument::fromJson(reply->readAll()).toVariant().toMap();
    const QString result = answer.value(QStringLiteral("result")).toString();
    if (result != QLatin1String("OK")) {
        setStatus(result);
        setLoginFormEnabled(true, true);
        reply->deleteLater();
        return;
    }

    token = answer.value(QStringLiteral("token")).toString();
    reply->deleteLater();
    setStatus(verifyMode ? QStringLiteral("Verifying Game Files...")
                         : QStringLiteral("Checking for updates..."));
    requestManifest();
}

void MainWindow::requestManifest()
{
    const char *base = Endpoints::testServerSelected()
                           ? Endpoints::testContentBaseForManifest().unscramble()
                           : Endpoints::contentBaseForManifest().unscramble();
    QUrl url;
    url.setUrl(tr(base) + tr("manifest.json?t=%1").arg(secondsSinceEpoch()), QUrl::TolerantMode);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);

    reply = networkManager.get(request);
    connect(reply, SIGNAL(finished()), this, SLOT(gotUpdateManifest()));
    connect(reply, SIGNAL(sslErrors(QList<QSslError>)), this, SLOT(onSSLErrors(QList<QSslError>)));
    connect(reply, &QNetworkReply::errorOccurred, this, &MainWindow::onNetworkError);
}

void MainWindow::gotUpdateManifest()
{
    if (reply->error() != QNetworkReply::NoError)
        return;

    const QVariantMap manifest = QJsonDocument::fromJson(reply->readAll()).toVariant().toMap();
    gameServer = manifest.value(QStringLiteral("game-server")).toString();
    fileQueue.clear();
    parseManifestDir(QStringLiteral("."), manifest.value(QStringLiteral(".")).toMap());
    reply->deleteLater();

    // The launcher is replaced first and alone; the restarted one updates the game.
    if (launcherUpdatePending) {
        fileQueue.clear();
        fileQueue.append(launcherFile);
    }
    loadNextFile();
}

void MainWindow::parseManifestDir(QString path, QVariantMap obj)
{
    const QString launcherName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();

    const QVariantList files = obj.value(QStringLiteral("files")).toList();
    for (const QVariant &item : files) {
        const QVariantMap entry = item.toMap();
        switch (decideManifestEntry(path, entry, verifyMode, keepWindowResponsive)) {
        case EntryDecision::Unsafe:
            qWarning("Skipped manifest file with an unusable name in %s",
                     qUtf8Printable(path));
            continue;
        case EntryDecision::Skipped:
        case EntryDecision::UpToDate:
            continue;
        case EntryDecision::OutOfDate:
            break;
        }

        QDir().mkpath(path);
        const FileEntry file(manifestLocalPath(path, entry), entry);
        fileQueue.append(file);
        if (entry.value(QStringLiteral("name")).toString() == launcherName) {
            launcherUpdatePending = true;
            launcherFile = file;
        }
    }

    const QVariantMap directories = obj.value(QStringLiteral("directories")).toMap();
    for (auto it = directories.constBegin(); it != directories.constEnd(); ++it) {
        if (!isSafeManifestName(it.key())) {
            qWarning("Skipped manifest directory with an unusable name in %s",
                     qUtf8Printable(path));
            continue;
        }
        parseManifestDir(path + QLatin1Char('/') + it.key(), it.value().toMap());
    }
}

void MainWindow::loadNextFile()
{
    if (fileQueue.isEmpty()) {
        if (launcherUpdatePending)
            finishSelfUpdate();
        else
            launchGame();
        return;
    }

    currentFile = fileQueue.takeFirst();
    const QString suffix = downloadSuffix(retryCount);

    // Left open by a download that failed on the network.
    if (downloadFile.isOpen())
        downloadFile.close();
    downloadFile.setFileName(currentFile.first + suffix);
    if (downloadFile.exists())
        downloadFile.remove();
    downloadFile.open(QIODevice::WriteOnly);

    const char *base = Endpoints::testServerSelected()
                           ? Endpoints::testContentBaseForFile().unscramble()
                           : Endpoints::contentBaseForFile().unscramble();
    QUrl url;
    url.setUrl(downloadUrlText(QString::fromUtf8(base), currentFile.second, currentFile.first,
                               suffix),
               QUrl::TolerantMode);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, userAgent);
    reply = networkManager.get(request);

    // Bytes are written as they arrive, not only at each progress signal (at most one per
    // 100 ms): a fast link would otherwise pile a large file up in the reply's buffer.
    reply->setReadBufferSize(downloadReadBufferSize);
    connect(reply, &QIODevice::readyRead, this, [this, current = reply] {
        if (current->error() == QNetworkReply::NoError)
            downloadFile.write(current->readAll());
    });
    connect(reply, &QNetworkReply::errorOccurred, this, &MainWindow::onNetworkError);
    connect(reply, SIGNAL(downloadProgress(qint64, qint64)), this,
            SLOT(fileUpdateProgress(qint64, qint64)));
    connect(reply, SIGNAL(sslErrors(QList<QSslError>)), this, SLOT(onSSLErrors(QList<QSslError>)));
    connect(reply, SIGNAL(finished()), this, SLOT(fileFinished()));

    ui->progressBar->show();
    queueStatus(QStringLiteral("Downloading ") + QFileInfo(currentFile.first).fileName()
                + QStringLiteral("..."));
    downloadTime.start();
}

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
    progressQueued = false;
    queuedStatus.clear();
    ui->lblStatus->setText(text);
}

void MainWindow::queueStatus(const QString &text)
{
    queuedStatus = text;
    progressRefresh.request();
}

void MainWindow::queueProgress(qint64 value, qint64 maximum)
{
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
    // A failed reply still reports its progress once more as it finishes; the error text
    // already shown must stay.
    if (reply->error() != QNetworkReply::NoError)
        return;
    downloadFile.write(reply->readAll());

    const QString rate = formatRate(read, downloadTime.elapsed());
    QString status = QStringLiteral("Downloading ") + QFileInfo(currentFile.first).fileName()
                     + QStringLiteral("...");
    if (!rate.isEmpty())
        status += QStringLiteral(" (") + rate + QLatin1Char(')');
    queueProgress(read, total);
    queueStatus(status);
}

void MainWindow::fileFinished()
{
    if (reply->error() != QNetworkReply::NoError)
        return;

    // Whatever arrived after the last signal is still part of the file.
    downloadFile.write(reply->readAll());
    downloadFile.close();
    reply->deleteLater();
    QString checkName = downloadFile.fileName();

    if (retryCount < 2) {
        checkName.chop(6); // ".qtzip"
        unpackDownload(checkName);
    }

    const QByteArray digest = fileMd5Hex(checkName);
    if (digest == currentFile.second.value(QStringLiteral("hash")).toString().toLatin1()) {
        retryCount = 0;
        loadNextFile();
        return;
    }

    if (retryCount > 3) {
        ui->progressBar->hide();
        setStatus(tr("Downloaded corrupt file: %1\nTry again.")
                          .arg(currentFile.second.value(QStringLiteral("name")).toString()));
        setLoginFormEnabled(true, true);
        return;
    }

    ++retryCount;
    fileQueue.prepend(currentFile);
    loadNextFile();
}

void MainWindow::unpackDownload(const QString &targetPath)
{
    downloadFile.open(QIODevice::ReadOnly);

    QFile target(targetPath);
    if (target.exists() && !target.remove()) {
        // In use (the running launcher, say): such a file can still be moved aside.
        const QString backup = backupName(currentFile.first, QDateTime::currentDateTime());
        QDir().mkpath(QFileInfo(backup).path());
        QFile::rename(currentFile.first, backup);
    }
    target.open(QIODevice::WriteOnly);

    queueStatus(QStringLiteral("Extracting ") + QFileInfo(currentFile.first).fileName()
                + QStringLiteral("..."));
    const qint64 compressedSize = downloadFile.size();
    queueProgress(0, compressedSize);
    unpackBlocks(&downloadFile, &target, [this, compressedSize](qint64 position) {
        queueProgress(position, compressedSize);
        keepWindowResponsive();
    });

    // A later walk compares exactly this time with the manifest's "version".
    target.flush();
    const qint64 version = currentFile.second.value(QStringLiteral("version")).toLongLong();
    target.setFileTime(QDateTime::fromSecsSinceEpoch(version), QFileDevice::FileModificationTime);
    target.close();
    downloadFile.close();
    downloadFile.remove();
}

void MainWindow::finishSelfUpdate()
{
    const QString executable = QCoreApplication::applicationFilePath();
    const QString copy = executable + QStringLiteral(".old");
    if (QFile::exists(copy))
        QFile::remove(copy);
    QFile::copy(executable, copy);
    QFile::setPermissions(executable, QFileDevice::Permissions(0x4355));

    QMessageBox box(QMessageBox::Information, QStringLiteral("Quillmoor"),
                    QStringLiteral("The Quillmoor launcher has been updated. If the launcher does "
                                   "not automatically restart, please manually restart it."),
                    QMessageBox::Ok, this);
    box.exec();

    const QStringList command = QProcess::splitCommand(tr("\"%1\"").arg(executable));
    if (!command.isEmpty())
        QProcess::startDetached(command.first(), command.mid(1), QDir::currentPath());
    QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
}

void MainWindow::launchGame()
{
    setStatus(QStringLiteral("Entering the Quillverse..."));
    ui->progressBar->show();
    ui->progressBar->setValue(0);
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(100);

    const QString executable = QCoreApplication::applicationFilePath();
    const QStringList leftovers = {executable + QStringLiteral(".old"),
                                   executable + QStringLiteral("_"),
                                   QStringLiteral("MSVCR120.dll")};
    for (const QString &leftover : leftovers) {
        if (QFile::exists(leftover))
            QFile::remove(leftover);
    }

    gameProcess.setProcessChannelMode(QProcess::MergedChannels);
    connect(&gameProcess, SIGNAL(readyReadStandardOutput()), this, SLOT(gameOutputReady()));
    connect(&gameProcess, SIGNAL(readyReadStandardError()), this, SLOT(gameOutputReady()));

    logFileName = gameLogFileName(QDateTime::currentDateTime());
    if (logFile.isOpen())
        logFile.close();
    logFile.setFileName(logFileName);
    if (logFile.exists())
        logFile.remove();
    logFile.open(QIODevice::WriteOnly);

    applyEnvironment(gameEnvironment(ui->txtUsername->text(), token, gameServer,
                                     qgetenv("SystemRoot")));

    // Windows looks for a bare program name in the launcher's folder first; naming the
    // game by its full path keeps that meaning everywhere.
    const QString game = QDir::current().absoluteFilePath(gameExecutable);
    makeRunnable(game);
    gameProcess.setWorkingDirectory(QDir::currentPath());
    gameProcess.start(game, QStringList(), QIODevice::ReadWrite);
    QTimer::singleShot(hideDelayMs, this, SLOT(hideLauncher()));
    launchTime.start();
}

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
    logFile.flush();
}

void MainWindow::gameExited(int exitCode, QProcess::ExitStatus exitStatus)
{
    Q_UNUSED(exitCode)
    Q_UNUSED(exitStatus)

    logFile.write(gameProcess.readAllStandardOutput());
    logFile.write(gameProcess.readAllStandardError());
    logFile.close();
    trimGameLogs(QDir::currentPath());

    show();
    raise();
    activateWindow();
    ui->btnBugReport->show();
    ui->progressBar->hide();
    setStatus(QStringLiteral("Login To Begin"));
    setLoginFormEnabled(true, true);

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

void MainWindow::gameProcessError(QProcess::ProcessError error)
{
    qWarning() << "error enum val = " << error;
}

void MainWindow::openBugReport()
{
    reportBug = new ReportBug(this);
    reportBug->token = token;
    reportBug->logFileName = logFileName;
    reportBug->exec();
}

void MainWindow::on_btnBugReport_clicked()
{
    openBugReport();
}

void MainWindow::on_btnSettings_clicked()
{
    auto *settings = new Settings(this);
    settings->exec();
}
