#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QString>
#include <QStringList>

// The launcher's own log: every line the message handler writes, kept in a file per run beside
// the game's logs. A launcher on Windows has no console, so this is what support reads when an
// update fails; the bug report sends its tail.
//
// Lines written before open() are held (up to preOpenLimit bytes) and written first. write()
// may be called from any thread. Each write reaches the file before it returns, so a crash
// keeps everything logged before it.
class LauncherLog
{
public:
    static constexpr int keep = 5; // runs' logs kept in a folder, this one's included
    static constexpr qint64 maxBytes = 4 * 1024 * 1024;
    static constexpr qint64 preOpenLimit = 64 * 1024;
    // What a bug report carries of it, after the game's log and this line of its own, on
    // which the account service splits the two.
    static constexpr qint64 reportTailBytes = 256 * 1024;
    static constexpr char reportSeparator[] = "\n===== Quillmoor Launcher log =====\n";

    // "LauncherLog-yyyyMMdd-HHmmss-zzz.log": fixed width, so name order is start order.
    static QString fileNameFor(const QDateTime &start);
    static bool isLogName(const QString &name);

    // Creates this run's log in folder, or in the system's temporary folder when folder cannot
    // be written, and removes the oldest logs there beyond keep. False when neither works;
    // lines are then dropped.
    bool open(const QString &folder, const QDateTime &start);
    void write(const QByteArray &line);
    // The file's path; empty before open() or when it failed.
    QString filePath() const;
    // The last bytes of the log, from the first whole line within them.
    QByteArray tail(qint64 bytes) const;

    // Keeps the newest keep files of dir whose names match pattern (and isOurs, when given),
    // ranked by name; returns the names it removed. A glob alone also takes game files that
    // merely look like logs.
    static QStringList keepNewest(const QString &dir, const QString &pattern, int keep,
                                  bool (*isOurs)(const QString &) = nullptr);

private:
    bool create(const QString &folder, const QDateTime &start);
    void append(const QByteArray &bytes);

    mutable QMutex mutex;
    QFile file;
    QByteArray pending; // before open()
    bool opened = false;
    bool pendingCut = false;
    qint64 size = 0;
};
