#pragma once

// The memory figures the benchmarks print, in KiB.

#include <QFile>
#include <QList>

#include <sys/resource.h>
#include <unistd.h>

namespace TLN::Bench {

/// The most resident memory the process has used so far.
inline long peakRssKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

/// The resident memory of the process now.
inline long currentRssKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

} // namespace TLN::Bench
