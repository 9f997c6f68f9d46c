#include "gamelog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>

#include <algorithm>

QString gameLogFileName(const QDateTime &start)
{
    return QCoreApplication::translate("MainWindow", "QMRLog-%1.log")
        .arg(start.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

QStringList trimGameLogs(const QString &dir, int keep)
{
    const QDir folder(dir);
    // Name order is start-time order: the stamp is fixed-width, most significant first.
    QStringList logs = folder.entryList({QStringLiteral("QMRLog-*.log")},
                                        QDir::Files, QDir::NoSort);
    std::sort(logs.begin(), logs.end(), [](const QString &a, const QString &b) { return a > b; });

    QStringList deleted;
    for (int i = keep; i < logs.size(); ++i) {
        QFile::remove(folder.filePath(logs.at(i)));
        qWarning() << "Deleted old log file:" << logs.at(i);
        deleted.append(logs.at(i));
    }
    return deleted;
}
