#pragma once

#include "contentnames.h"
#include "problem.h"

#include <QString>

// The launcher's own settings, in launcher-settings.ini beside it: an INI file of its own,
// never the registry and never the game's preferences.json.
struct LauncherSettings
{
    static constexpr const char *fileName = ContentNames::launcherSettingsFile;

    // Bytes a second an update may download; 0: no limit.
    qint64 downloadLimit = 0;

    // The settings in path; the defaults for what is missing or unreadable.
    static LauncherSettings load(const QString &path);
    Problem save(const QString &path) const;
};
