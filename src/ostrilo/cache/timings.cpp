// The latest Cholesky factorisation's timings, for the benchmarks.

#include "ostrilo/cache/timings.hpp"

#include <mutex>

namespace ostrilo::cache_detail {

namespace {

std::mutex& timings_lock() {
    static std::mutex lock;
    return lock;
}

FactorTimings& latest() {
    static FactorTimings timings;
    return timings;
}

}  // namespace

FactorTimings latest_factor_timings() {
    std::lock_guard guard(timings_lock());
    return latest();
}

void publish_factor_timings(const FactorTimings& timings) {
    std::lock_guard guard(timings_lock());
    latest() = timings;
}

}  // namespace ostrilo::cache_detail
