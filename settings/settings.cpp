/*
 * Fills the quick settings dialog from two files and writes both back on Save. The constructor
 * shows the launcher's download limit, then turns the loaded preferences into ControlStates and
 * those into widget states. Save goes the other way: it reads the widgets into ControlStates and
 * applies them to prefs, the map loaded at the start. The enabled flag of each control makes the
 * round trip too, so applyControlStates learns which controls were greyed out.
 */
#include "settings.h"
#include "ui_settings.h"

#include "launchersettings.h"
#include "preferences.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QMessageBox>

namespace {

// The game reads it from its own folder, which is the launcher's working directory.
const QString preferencesFile = QStringLiteral("preferences.json");
// The limit is shown in megabytes a second, as the status line shows the rate.
constexpr double bytesPerMegabyte = 1024.0 * 1024.0;

// The tick is set only for an enabled control. Otherwise the box is greyed out with the tick the
// form gave it, and checkFrom later reports it as disabled.
void setCheck(QCheckBox *box, const CheckControl &control)
{
    if (control.enabled)
        box->setChecked(control.checked);
    else
        box->setEnabled(false);
}

void setList(QComboBox *list, const ListControl &control, const QVector<ListEntry> &entries)
{
    if (!control.enabled) {
        list->setEnabled(false);
        return;
    }
    // The list stays enabled but gets no items. listFrom reports this case through the item count.
    if (!control.hasEntries)
        return;
    for (const ListEntry &entry : entries)
        list->addItem(entry.text, entry.value);
    // This has to follow the items, since an index into an empty list selects nothing.
    list->setCurrentIndex(control.index);
}

CheckControl checkFrom(const QCheckBox *box)
{
    return CheckControl{box->isEnabled(), box->isChecked()};
}

ListControl listFrom(const QComboBox *list)
{
    return ListControl{list->isEnabled(), list->count() > 0, list->currentIndex()};
}

} // namespace

Settings::Settings(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::Settings)
{
    ui->setupUi(this);
    // The launcher's own setting, whatever state the game's preferences are in.
    const LauncherSettings launcher
            = LauncherSettings::load(QLatin1String(LauncherSettings::fileName));
    // The limit is stored in bytes a second: 2621440 is shown as 2.5. The spin box rounds to its
    // own decimals, so a stored value may come back slightly different on Save.
    ui->spnDownloadLimit->setValue(double(launcher.downloadLimit) / bytesPerMegabyte);

    const PreferencesLoad load = loadPreferences(preferencesFile);
    // The game's controls then keep the form's state, and prefs and prefsText stay empty. The
    // download limit is already shown by now.
    if (!load.documentRead)
        return;
    prefs = load.prefs;
    prefsText = load.text;

    const ControlStates states = controlStatesFromPreferences(prefs);
    setCheck(ui->chkMusic, states.music);
    setCheck(ui->chkSfx, states.sfx);
    setCheck(ui->chkMinGraphics, states.weakDisplay);
    setCheck(ui->chkDiscord, states.discord);
    setCheck(ui->chkDiscordDetail, states.discordDetail);
    setCheck(ui->chkSSToPictures, states.screenshotToPicsFolder);
    setCheck(ui->chkAltGraphics, states.altGraphics);
    setList(ui->cbxResScale, states.resolutionMult, resolutionMultEntries());
    setList(ui->cbxTexQuality, states.texQuality, texQualityEntries());
    // setChecked emits no clicked signal, so the captions need this first call.
    updateCheckText();
}

Settings::~Settings()
{
    delete ui;
}

void Settings::on_btnSave_clicked()
{
    ControlStates states;
    states.music = checkFrom(ui->chkMusic);
    states.sfx = checkFrom(ui->chkSfx);
    states.weakDisplay = checkFrom(ui->chkMinGraphics);
    states.discord = checkFrom(ui->chkDiscord);
    states.discordDetail = checkFrom(ui->chkDiscordDetail);
    states.screenshotToPicsFolder = checkFrom(ui->chkSSToPictures);
    states.altGraphics = checkFrom(ui->chkAltGraphics);
    states.texQuality = listFrom(ui->cbxTexQuality);
    states.resolutionMult = listFrom(ui->cbxResScale);
    // The result replaces prefs even if a write below fails, so another Save starts from these
    // choices.
    prefs = applyControlStates(prefs, states);

    // Closing after a failed write would tell the player the choices were kept.
    LauncherSettings launcher;
    // Rounded because the product need not be whole: 0.1 gives 104857.6 and is stored as 104858.
    launcher.downloadLimit = qRound64(ui->spnDownloadLimit->value() * bytesPerMegabyte);
    const QString launcherFile = QLatin1String(LauncherSettings::fileName);
    // A Problem that tests true means the write failed. The dialog stays open and the game's
    // preferences are not touched.
    if (const Problem problem = launcher.save(launcherFile)) {
        QMessageBox::warning(this, windowTitle(),
                             QStringLiteral("Could not save the settings to %1:\n%2")
                                     .arg(QDir::toNativeSeparators(
                                                  QDir::current().absoluteFilePath(launcherFile)),
                                          problem.text));
        return;
    }
    // The launcher's file is already written here, so a failure keeps the new download limit but
    // not the game's choices. Pressing Save again writes both.
    if (const Problem problem = savePreferences(preferencesFile, prefs, prefsText)) {
        QMessageBox::warning(this, windowTitle(),
                             QStringLiteral("Could not save the settings to %1:\n%2")
                                     .arg(QDir::toNativeSeparators(QDir::current().absoluteFilePath(
                                                  preferencesFile)),
                                          problem.text));
        return;
    }
    close();
}

// Works out all seven captions from the boxes' present ticks, so it can be called at any time and
// by any of the click slots.
void Settings::updateCheckText()
{
    const auto caption = [](QCheckBox *box) {
        box->setText(box->isChecked() ? QStringLiteral("Enabled") : QStringLiteral("Disabled"));
    };
    caption(ui->chkMusic);
    caption(ui->chkSfx);
    caption(ui->chkMinGraphics);
    caption(ui->chkDiscord);
    caption(ui->chkDiscordDetail);
    caption(ui->chkSSToPictures);
    caption(ui->chkAltGraphics);
}

// This slot and its siblings are connected by name in setupUi, as on_, the object's name, then the
// signal. Renaming a box in the form without its slot would silently stop its caption from
// changing.
void Settings::on_chkMusic_clicked()
{
    updateCheckText();
}

void Settings::on_chkSfx_clicked()
{
    updateCheckText();
}

void Settings::on_chkMinGraphics_clicked()
{
    updateCheckText();
}

void Settings::on_chkDiscord_clicked()
{
    updateCheckText();
}

void Settings::on_chkDiscordDetail_clicked()
{
    updateCheckText();
}

void Settings::on_chkSSToPictures_clicked()
{
    updateCheckText();
}

void Settings::on_chkAltGraphics_clicked()
{
    updateCheckText();
}
