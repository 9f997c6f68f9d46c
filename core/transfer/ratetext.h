#pragma once

#include <QString>

// The average transfer rate text, "512.0 bytes/sec", "1.5 kB/s", "12.3 MB/s": bytes read
// since the request was sent over the milliseconds elapsed. Below one millisecond there
// is no rate yet and the text is empty.
QString formatRate(qint64 bytesRead, qint64 elapsedMs);
