#pragma once

#include <QtGlobal>

#include <sys/resource.h>

// CPU time of this process so far (user + system, all threads), in nanoseconds.
inline qint64 cpuNs()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000
            + (qint64(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
}
