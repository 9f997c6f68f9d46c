#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// "QMRLog-yyyyMMdd-HHmmss.log" for a game started at the given local time.
QString gameLogFileName(const QDateTime &start);

// Keeps the newest `keep` plain files named "QMRLog-*.log" in dir (ranked by name,
// descending) and deletes the rest, writing a "Deleted old log file:" warning for each.
// Returns the names it deleted, in the order it deleted them.
QStringList trimGameLogs(const QString &dir, int keep = 5);
