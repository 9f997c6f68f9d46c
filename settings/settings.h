#pragma once

#include <QByteArray>
#include <QDialog>
#include <QVariantMap>

namespace Ui {
class Settings;
}

// "Quick Settings": nine of the game's preferences in preferences.json.
class Settings : public QDialog
{
    Q_OBJECT

public:
    explicit Settings(QWidget *parent = nullptr);
    ~Settings() override;

private slots:
    void on_btnSave_clicked();
    void updateCheckText();
    void on_chkMusic_clicked();
    void on_chkSfx_clicked();
    void on_chkMinGraphics_clicked();
    void on_chkDiscord_clicked();
    void on_chkDiscordDetail_clicked();
    void on_chkSSToPictures_clicked();
    void on_chkAltGraphics_clicked();

private:
    Ui::Settings *ui;
    QVariantMap prefs;
    QByteArray prefsText; // the file as read: what Save leaves alone keeps its text
};
