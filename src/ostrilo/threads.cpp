// The analysis's thread count, and work shared out over the helper threads
// (threads/helpers.cpp).
#include "ostrilo/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace ostrilo {

// A run confined to some cores (taskset, a container's cpuset) would only
// crowd them with more threads.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned thread_count(unsigned asked) {
    if (asked != 0) return asked;
    return std::clamp(usable_cores(), 1u, 8u);
}

void run_side_by_side(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    if (count == 1 || thread_count(threads) <= 1) {
        for (std::size_t k = 0; k < count; ++k) job(k);
        return;
    }
    // The helpers take the count from the thread they work for.
    const FactorThreads held(threads);
    run_side_by_side(count, job);
}

void for_each_span(std::size_t count, std::size_t span,
                   const std::function<void(std::size_t begin, std::size_t end)>& body) {
    for_each_span(count, span, factor_threads(), body);
}

void for_each_span(std::size_t count, std::size_t span, unsigned threads,
                   const std::function<void(std::size_t begin, std::size_t end)>& body) {
    span = std::max<std::size_t>(span, 1);
    run_side_by_side((count + span - 1) / span, threads,
                     [&](std::size_t k) { body(k * span, std::min(count, (k + 1) * span)); });
}

}  // namespace ostrilo
