/*
 * Turns byte counts and elapsed milliseconds into short texts for a transfer rate and for the time
 * left.
 */
#include "ratetext.h"

#include <cmath>

QString formatRate(qint64 bytesRead, qint64 elapsedMs)
{
    if (elapsedMs < 1)
        return QString();

    // Computed in double, so multiplying a large count by 1000 cannot overflow.
    double rate = double(bytesRead) * 1000.0 / double(elapsedMs);
    QString unit;
    if (rate < 1024.0) {
        unit = QStringLiteral("bytes/sec");
    } else if (rate < 1024.0 * 1024.0) {
        rate /= 1024.0;
        unit = QStringLiteral("kB/s");
    } else {
        rate /= 1024.0 * 1024.0;
        unit = QStringLiteral("MB/s");
    }
    return QStringLiteral("%1 %2").arg(rate, 3, 'f', 1).arg(unit);
}

QString formatTimeLeft(qint64 remaining, qint64 progressed, qint64 elapsedMs)
{
    if (elapsedMs < 1000 || progressed <= 0 || remaining < 0)
        return QString();
    const qint64 seconds = qint64(
            std::ceil(double(remaining) * double(elapsedMs) / double(progressed) / 1000.0));
    if (seconds < 60)
        return QStringLiteral("%1 s left").arg(seconds);
    // Rounds up in whole numbers: 60 s gives 1, 61 s gives 2, and 7500 s gives 125, shown as 2 h 5
    // min.
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes < 60)
        return QStringLiteral("%1 min left").arg(minutes);
    return QStringLiteral("%1 h %2 min left").arg(minutes / 60).arg(minutes % 60);
}
