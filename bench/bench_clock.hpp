#pragma once
// The wall clock, the peak resident size and the machine's load the timed
// programs report.

#include <sys/resource.h>

#include <cstdlib>

#include <chrono>

namespace ostrilo::bench {

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double peak_gib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / (1024.0 * 1024.0);  // ru_maxrss is in KiB
}

// The one-minute load average; -1 when the system does not say.
inline double load() {
    double one = 0.0;
    return getloadavg(&one, 1) == 1 ? one : -1.0;
}

}  // namespace ostrilo::bench
