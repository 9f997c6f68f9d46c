#include "settings.h"
#include "ui_settings.h"

// Placeholder until the preferences dialog lands: shows the form, saves nothing.
Settings::Settings(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::Settings)
{
    ui->setupUi(this);
}

Settings::~Settings()
{
    delete ui;
}

void Settings::on_btnSave_clicked() {}
void Settings::updateCheckText() {}
void Settings::on_chkMusic_clicked() {}
void Settings::on_chkSfx_clicked() {}
void Settings::on_chkMinGraphics_clicked() {}
void Settings::on_chkDiscord_clicked() {}
void Settings::on_chkDiscordDetail_clicked() {}
void Settings::on_chkSSToPictures_clicked() {}
void Settings::on_chkAltGraphics_clicked() {}
