#pragma once

#include <QString>

// After the launcher's own file was replaced: a copy beside it (".old") for the restart to
// fall back on, and its permissions set. Both are a courtesy to the restart: their failure
// changes nothing about the update that already succeeded.
void prepareLauncherRestart(const QString &launcherPath);
