// The ordered parallel runner: work shared out over threads, its results
// taken strictly in order on the calling thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "ostrilo/materials.hpp"

namespace ostrilo::meshing {

// Runs work(i, stop, worker) for every i in [0, count) on up to `threads`
// threads (`worker` numbers the thread), and take(i) on the calling thread
// for i = 0, 1, ... strictly in order, each once work(i) is done, so nothing
// taken depends on which thread made it or when. Work runs at most a window
// ahead of take, so finished results do not pile up. The caller's cancel
// token is asked on this thread only (it need not be thread-safe); the work
// polls `stop`, which is set when the pass ends early. The first failure in
// order is rethrown once every thread has ended.
template <class Work, class Take>
void run_in_order(std::size_t count, unsigned threads, const Cancel& cancel, Work&& work, Take&& take) {
    if (threads <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            work(i, cancel, 0u);
            take(i);
        }
        return;
    }
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::mutex lock;
    std::condition_variable changed;
    std::vector<char> done(count, 0);
    std::vector<std::exception_ptr> failed(count);
    std::size_t next = 0, taken = 0;
    bool stopping = false;
    std::atomic<bool> stop_flag{false};
    const Cancel stop([&stop_flag] { return stop_flag.load(std::memory_order_relaxed); });
    const std::size_t window = 4 * static_cast<std::size_t>(threads);
    auto run = [&](unsigned worker) {
        while (true) {
            std::size_t i = 0;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return stopping || next >= count || next < taken + window; });
                if (stopping || next >= count) return;
                i = next++;
            }
            try {
                work(i, stop, worker);
            } catch (...) {
                failed[i] = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                done[i] = 1;
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    auto finish = [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        stop_flag.store(true, std::memory_order_relaxed);
        changed.notify_all();
        for (auto& t : pool) t.join();
    };
    // Under an address-space limit a thread may not be had: the pass goes on
    // with the threads it got, or on this thread alone, so that running out
    // of memory is told by the work itself and not by a refused thread.
    for (unsigned w = 0; w < threads; ++w) {
        try {
            pool.emplace_back(run, w);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (pool.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            work(i, cancel, 0u);
            take(i);
        }
        return;
    }
    try {
        auto last_asked = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            {
                std::unique_lock<std::mutex> hold(lock);
                while (!done[i]) {
                    changed.wait_for(hold, std::chrono::milliseconds(20));
                    const auto at = std::chrono::steady_clock::now();
                    if (at - last_asked < std::chrono::milliseconds(20)) continue;
                    last_asked = at;
                    hold.unlock();
                    check_cancel(cancel);
                    hold.lock();
                }
            }
            if (failed[i]) std::rethrow_exception(failed[i]);
            take(i);
            {
                std::lock_guard<std::mutex> hold(lock);
                taken = i + 1;
            }
            changed.notify_all();
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

// The length of the runs `count` jobs of some milliseconds each are handed
// out in: up to 64 at a time, but short enough that a dozen barrels or pads
// (each ringed by a thousand cells) still spread over the threads.
inline std::size_t run_length(std::size_t count, unsigned threads) {
    return std::clamp<std::size_t>(count / (4 * static_cast<std::size_t>(std::max(threads, 1u))), 1, 64);
}

}  // namespace ostrilo::meshing
