#include "gamelog.h"

#include "launcherlog.h"

#include <QCoreApplication>
#include <QDebug>

QString gameLogFileName(const QDateTime &start)
{
    return QCoreApplication::translate("MainWindow", "QMRLog-%1.log")
            .arg(start.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

QStringList trimGameLogs(const QString &dir, int keep)
{
    // Name order is start-time order: the stamp is fixed-width, most significant first.
    const QStringList deleted = LauncherLog::keepNewest(dir, QStringLiteral("QMRLog-*.log"), keep);
    for (const QString &name : deleted)
        qWarning() << "Deleted old log file:" << name;
    return deleted;
}
