/*
 * Keeps the download limit in an INI file through QSettings, opened anew by each call, so only the
 * path links a save to a later load.
 */
#include "launchersettings.h"

#include <QFileInfo>
#include <QSettings>

namespace {

const QString downloadLimitKey = QStringLiteral("download/limit-bytes-per-second");

} // namespace

LauncherSettings LauncherSettings::load(const QString &path)
{
    const QSettings file(path, QSettings::IniFormat);
    LauncherSettings settings;
    bool ok = false;
    // A missing key or text such as "fast" clears ok, and -5 converts but fails the range test;
    // each leaves the default.
    const qint64 limit = file.value(downloadLimitKey).toLongLong(&ok);
    if (ok && limit > 0)
        settings.downloadLimit = limit;
    return settings;
}

Problem LauncherSettings::save(const QString &path) const
{
    // The defaults need no file.
    if (downloadLimit <= 0 && !QFileInfo::exists(path))
        return {};
    QSettings file(path, QSettings::IniFormat);
    if (downloadLimit > 0)
        file.setValue(downloadLimitKey, downloadLimit);
    else
        file.remove(downloadLimitKey);
    // QSettings holds changes back until a sync, so status() could not report a failed write
    // before this.
    file.sync();
    if (file.status() == QSettings::NoError)
        return {};
    const QString reason = file.status() == QSettings::AccessError
            ? QStringLiteral("the file cannot be written")
            : QStringLiteral("the file is not in INI format");
    return {Problem::Kind::LocalFile, reason,
            QStringLiteral("Could not save %1: %2").arg(path, reason)};
}
