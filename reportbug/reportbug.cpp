/*
 * Posts the player's report and tells them how it went. Submit reads the public fields, joins
 * comments, game log and launcher log tail into one plain text body, and puts the token in the
 * query. The reply pointer then carries the transfer over to submitDone, which closes the dialog
 * on success, or shows what failureText makes of the error and lets the player try again.
 */
#include "reportbug.h"
#include "ui_reportbug.h"

#include "endpoints.h"
#include "formvalue.h"
#include "launcherlog.h"
#include "systemproxies.h"

#include <QFile>
#include <QMessageBox>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>

ReportBug::ReportBug(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::ReportBug)
{
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
}

ReportBug::~ReportBug()
{
    delete ui;
}

void ReportBug::on_btnSubmit_clicked()
{
    // Both buttons stay off until submitDone has seen an error, so a second click cannot start
    // another post and overwrite reply.
    ui->btnSubmit->setEnabled(false);
    ui->btnCancel->setEnabled(false);

    QUrl url(tr(Endpoints::bugReportUrlForReport().unscramble()), QUrl::TolerantMode);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("token"), escapedFormValue(token));
    url.setQuery(query);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Quillmoor Launcher 2.1"));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("text/plain"));

    QFile log(logFileName);
    // A log that cannot be opened reads as empty, and the report still goes out with the comments
    // and the tail.
    log.open(QIODevice::ReadOnly);
    const QByteArray logBytes = log.readAll();
    log.close();
    // The log is taken up to its first zero byte.
    const QString body = ui->txtComments->toPlainText() + QStringLiteral("|||")
            + QString::fromUtf8(logBytes.constData(),
                                logBytes.indexOf('\0') < 0 ? logBytes.size()
                                                           : logBytes.indexOf('\0'));

    reply = networkManager.post(request,
                                body.toUtf8() + LauncherLog::reportSeparator + launcherLogTail);
    connect(reply, SIGNAL(finished()), this, SLOT(submitDone()));
}

QString ReportBug::failureText() const
{
    // The toolkit's text for an HTTP error names the URL, and the URL carries the token.
    const QString proxyText = proxyFailureText(reply->error(), reply->url());
    if (!proxyText.isEmpty())
        return proxyText;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // The status is set only if an HTTP answer came. A refused connection has none and falls
    // through to the general text.
    if (status.isValid()) {
        return QStringLiteral("The server replied %1 %2.")
                .arg(status.toInt())
                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
    }
    QString text = reply->errorString();
    // Replacing an empty string would put the dots between all the characters.
    if (!token.isEmpty())
        text.replace(token, QStringLiteral("..."));
    return text;
}

void ReportBug::submitDone()
{
    // deleteLater keeps the reply alive until this slot has returned, so failureText can still
    // read it.
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        // A report that did not arrive is not a success: say why and let the player retry.
        QMessageBox::warning(
                this, QStringLiteral("Quillmoor"),
                QStringLiteral("Your bug report could not be sent:\n%1").arg(failureText()));
        ui->btnSubmit->setEnabled(true);
        ui->btnCancel->setEnabled(true);
        return;
    }
    QMessageBox::information(this, QStringLiteral("Quillmoor"),
                             QStringLiteral("Thank you for submitting your bug report. Our team "
                                            "will review it as soon as possible."));
    close();
}
