#pragma once

#include <QString>

// The average transfer rate text, "512.0 bytes/sec", "1.5 kB/s", "12.3 MB/s": bytes read
// since the request was sent over the milliseconds elapsed. Below one millisecond there
// is no rate yet and the text is empty.
QString formatRate(qint64 bytesRead, qint64 elapsedMs);

// The time left at the pace so far: "40 s left", "3 min left", "2 h 5 min left", rounded up;
// empty until a second has passed with some progress.
QString formatTimeLeft(qint64 remaining, qint64 progressed, qint64 elapsedMs);
