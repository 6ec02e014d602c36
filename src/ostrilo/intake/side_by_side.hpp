// Work spread over threads with the outcome of a loop: the board read makes
// and cuts its copper this way.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrilo::intake {

// (`worker` numbers the thread), taking the indices in the order `claims`
// lists them (heavy work first, so that it does not start last). Each call
// writes only what belongs to its index, so the outcome is that of a loop
// whatever the thread count; the failure of the lowest index is rethrown
// once every thread has ended, the one a loop would have met first.
template <class Work>
void side_by_side(std::size_t count, const std::vector<std::size_t>& claims, unsigned threads, Work&& work) {
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::vector<std::exception_ptr> failed(count);
    std::atomic<std::size_t> next{0};
    auto run = [&](unsigned worker) {
        for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) {
            const std::size_t i = claims[k];
            try {
                work(i, worker);
            } catch (...) {
                failed[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    // Under an address-space limit a thread may not be had: the rest runs
    // here, so that running out of memory is told by the work itself.
    for (unsigned w = 1; w < threads; ++w) {
        try {
            pool.emplace_back(run, w);
        } catch (const std::system_error&) {
            break;
        }
    }
    run(0);
    for (auto& t : pool) t.join();
    for (const auto& f : failed)
        if (f) std::rethrow_exception(f);
}

inline std::vector<std::size_t> in_order(std::size_t count) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    return order;
}

}  // namespace ostrilo::intake
