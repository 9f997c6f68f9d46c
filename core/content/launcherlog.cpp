/*
 * Keeps one log file per run: lines wait in memory until open() has created the file, then go out
 * ahead of newer ones. open(), write(), filePath() and tail() take the mutex, while create() and
 * append() count on their caller holding it. The mutex is not recursive, so those two must not
 * call a method that locks. append() holds the file to its cap by rewriting it with its newest
 * part, with size as the running count of its length.
 */
#include "launcherlog.h"

#include <QDir>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>

namespace {

const char prefix[] = "LauncherLog-";
const char suffix[] = ".log";

// What stays of a log that reached its cap: its newest lines matter most to whoever reads it.
constexpr qint64 keptOnCut = LauncherLog::maxBytes / 2;
// The 4 MiB is spelled out, so a change of maxBytes needs a change here.
const char cutNote[] = "(older lines of this run were dropped: the log reached 4 MiB)\n";

// A cut by byte count usually lands inside a line, so everything up to the first newline goes:
// "ab\ncd\n" gives "cd\n". Without a newline no whole line is left.
QByteArray fromFirstLine(const QByteArray &bytes)
{
    const int newline = bytes.indexOf('\n');
    return newline < 0 ? QByteArray() : bytes.mid(newline + 1);
}

} // namespace

QString LauncherLog::fileNameFor(const QDateTime &start)
{
    return QLatin1String(prefix) + start.toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"))
            + QLatin1String(suffix);
}

bool LauncherLog::isLogName(const QString &name)
{
    static const QRegularExpression pattern(
            QStringLiteral("^LauncherLog-[0-9]{8}-[0-9]{6}-[0-9]{3}\\.log$"),
            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

QStringList LauncherLog::keepNewest(const QString &dir, const QString &pattern, int keep,
                                    bool (*isOurs)(const QString &))
{
    const QDir folder(dir);
    QStringList files = folder.entryList({pattern}, QDir::Files, QDir::NoSort);
    if (isOurs)
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [isOurs](const QString &name) { return !isOurs(name); }),
                    files.end());
    std::sort(files.begin(), files.end(), [](const QString &a, const QString &b) { return a > b; });
    QStringList removed;
    // Names sort newest first, so with keep at 5 and seven files, those at 5 and 6 go.
    for (int i = keep; i < files.size(); ++i) {
        QFile::remove(folder.filePath(files.at(i)));
        removed.append(files.at(i));
    }
    return removed;
}

bool LauncherLog::open(const QString &folder, const QDateTime &start)
{
    QMutexLocker lock(&mutex);
    if (opened)
        return true;
    if (!create(folder, start) && !create(QDir::tempPath(), start))
        return false;
    opened = true;
    const QString dir = QFileInfo(file.fileName()).absolutePath();
    // Runs after create(), so this run's file is counted, and in the folder really used, which may
    // be the temporary one.
    keepNewest(dir, QLatin1String(prefix) + QLatin1Char('*') + QLatin1String(suffix), keep,
               isLogName);
    if (pendingCut)
        append(QByteArray("(the first lines of this run were dropped before the log opened)\n"));
    append(pending);
    pending.clear();
    return true;
}

bool LauncherLog::create(const QString &folder, const QDateTime &start)
{
    // A name of its own, never a file another run (or anyone) made: two launchers started in
    // the same millisecond take the next one.
    QDateTime stamp = start;
    for (int attempt = 0; attempt < 100; ++attempt, stamp = stamp.addMSecs(1)) {
        file.setFileName(QDir(folder).filePath(fileNameFor(stamp)));
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            return true;
        // Only a taken name is worth another millisecond. Any other failure would repeat for each
        // name, so it returns at once and open() can try its fallback folder.
        if (file.exists())
            continue;
        return false;
    }
    return false;
}

void LauncherLog::write(const QByteArray &line)
{
    QMutexLocker lock(&mutex);
    if (!opened) {
        // With 60,000 bytes held, a line of 6,000 would pass 65,536: the last 32,768 bytes stay,
        // less the broken line at their start.
        if (pending.size() + line.size() > preOpenLimit) {
            pendingCut = true;
            pending = fromFirstLine(pending.right(int(preOpenLimit / 2)));
        }
        pending.append(line);
        return;
    }
    append(line);
}

void LauncherLog::append(const QByteArray &bytes)
{
    if (!file.isOpen() || bytes.isEmpty())
        return;
    // At a size of 4,194,200 a line of 200 bytes would pass the cap, so the kept part is read from
    // 2,097,048 on. It must be in memory before resize(0) discards it, and needs a second handle
    // because file is open for writing only.
    if (size + bytes.size() > maxBytes) {
        QByteArray kept;
        QFile reader(file.fileName());
        if (reader.open(QIODevice::ReadOnly) && reader.seek(qMax<qint64>(0, size - keptOnCut)))
            kept = fromFirstLine(reader.read(keptOnCut));
        kept.prepend(cutNote);
        if (!file.resize(0) || !file.seek(0))
            return;
        size = 0;
        if (file.write(kept) == kept.size())
            size = kept.size();
        if (size + bytes.size() > maxBytes)
            return; // a single line larger than the cap
    }
    const qint64 written = file.write(bytes);
    if (written > 0)
        size += written;
}

QString LauncherLog::filePath() const
{
    QMutexLocker lock(&mutex);
    return opened ? file.fileName() : QString();
}

QByteArray LauncherLog::tail(qint64 bytes) const
{
    QMutexLocker lock(&mutex);
    if (!opened)
        return pending.right(int(qMin<qint64>(bytes, pending.size())));
    QFile reader(file.fileName());
    if (!reader.open(QIODevice::ReadOnly))
        return QByteArray();
    const qint64 start = qMax<qint64>(0, reader.size() - bytes);
    if (!reader.seek(start))
        return QByteArray();
    const QByteArray read = reader.read(bytes);
    // A read from the very start begins with a whole line, so nothing is dropped then.
    return start == 0 ? read : fromFirstLine(read);
}
