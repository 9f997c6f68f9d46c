#include "ratetext.h"

QString formatRate(qint64 bytesRead, qint64 elapsedMs)
{
    if (elapsedMs < 1)
        return QString();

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
