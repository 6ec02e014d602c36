// The analysis's thread count: asked for, or the usable cores up to 8.
#include "ostrilo/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace ostrilo {

namespace {

// The cores this process may run on: a run confined to some of them
// (taskset, a container's cpuset) would only crowd them with more threads.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::thread::hardware_concurrency();
}

}  // namespace

unsigned thread_count(unsigned asked) {
    if (asked != 0) return asked;
    return std::clamp(usable_cores(), 1u, 8u);
}

}  // namespace ostrilo
