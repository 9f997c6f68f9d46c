#pragma once

#include <QDialog>
#include <QNetworkAccessManager>
#include <QString>

namespace Ui {
class ReportBug;
}
class QNetworkReply;

// Sends the player's comments, the latest game log and the tail of the launcher's own log to
// the account service.
class ReportBug : public QDialog
{
    Q_OBJECT

public:
    explicit ReportBug(QWidget *parent = nullptr);
    ~ReportBug() override;

    // Set by the opener before the dialog runs.
    QString token;
    QString logFileName;
    QByteArray launcherLogTail;

private slots:
    void on_btnSubmit_clicked();
    void submitDone();

private:
    QString failureText() const;

    Ui::ReportBug *ui;
    QNetworkAccessManager networkManager;
    QNetworkReply *reply = nullptr;
};
