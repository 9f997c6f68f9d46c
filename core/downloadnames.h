#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>

// ".qtzip" for the first two copies of a file, nothing (the plain file) after that.
QString downloadSuffix(int retryCount);

// base + platform folder ("windows64/" when the entry names a platform) + local path
// (with its leading "./") + suffix, joined without separators.
QString downloadUrlText(const QString &base, const QVariantMap &entry, const QString &localPath,
                        const QString &suffix);

// "oldVer/<local path>_<yyyyMMddhhmmsszz>": where a file that cannot be deleted is moved.
QString backupName(const QString &localPath, const QDateTime &now);
