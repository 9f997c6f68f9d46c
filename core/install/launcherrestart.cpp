/*
 * Removes an earlier copy before making the new one, because QFile::copy does not overwrite.
 */
#include "launcherrestart.h"

#include <QFile>

void prepareLauncherRestart(const QString &launcherPath)
{
    const QString copy = launcherPath + QStringLiteral(".old");
    if (QFile::exists(copy))
        QFile::remove(copy);
    QFile::copy(launcherPath, copy);
    QFile::setPermissions(launcherPath, QFileDevice::Permissions(0x4355));
}
