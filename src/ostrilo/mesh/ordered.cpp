// The ordered parallel runner: a pool of workers that take the next index
// while they stay within a window of the taker, and a taker on the calling
// thread that waits for each index in turn.
#include "ostrilo/mesh/ordered.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrilo::meshing {
namespace {

void run_here(std::size_t count, const Cancel& cancel, const OrderedWork& work, const OrderedTake& take) {
    for (std::size_t i = 0; i < count; ++i) {
        work(i, cancel, 0u);
        take(i);
    }
}

class OrderedPool {
public:
    OrderedPool(std::size_t count, unsigned threads, const OrderedWork& work)
        : count_(count), window_(4 * static_cast<std::size_t>(threads)), work_(work), done_(count, 0),
          failed_(count), stop_([this] { return stop_flag_.load(std::memory_order_relaxed); }) {}

    // Starts up to `threads` workers. Under an address-space limit a thread
    // may not be had: the pass goes on with the threads it got, or on this
    // thread alone, so that running out of memory is told by the work itself
    // and not by a refused thread. False when none started.
    bool start(unsigned threads) {
        for (unsigned w = 0; w < threads; ++w) {
            try {
                pool_.emplace_back([this, w] { serve(w); });
            } catch (const std::system_error&) {
                break;
            }
        }
        return !pool_.empty();
    }

    // Takes every result in order.
    void take_all(const Cancel& cancel, const OrderedTake& take) {
        auto last_asked = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count_; ++i) {
            wait_for(i, cancel, last_asked);
            if (failed_[i]) std::rethrow_exception(failed_[i]);
            take(i);
            {
                std::lock_guard<std::mutex> hold(lock_);
                taken_ = i + 1;
            }
            changed_.notify_all();
        }
    }

    // Stops the workers and joins them.
    void finish() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        stop_flag_.store(true, std::memory_order_relaxed);
        changed_.notify_all();
        for (auto& t : pool_) t.join();
    }

private:
    void serve(unsigned worker) {
        while (true) {
            std::size_t i = 0;
            {
                std::unique_lock<std::mutex> hold(lock_);
                changed_.wait(hold, [&] { return stopping_ || next_ >= count_ || next_ < taken_ + window_; });
                if (stopping_ || next_ >= count_) return;
                i = next_++;
            }
            try {
                work_(i, stop_, worker);
            } catch (...) {
                failed_[i] = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                done_[i] = 1;
            }
            changed_.notify_all();
        }
    }

    // Waits for work(i), asking the caller's cancel token now and then.
    void wait_for(std::size_t i, const Cancel& cancel, std::chrono::steady_clock::time_point& last_asked) {
        std::unique_lock<std::mutex> hold(lock_);
        while (!done_[i]) {
            changed_.wait_for(hold, std::chrono::milliseconds(20));
            const auto at = std::chrono::steady_clock::now();
            if (at - last_asked < std::chrono::milliseconds(20)) continue;
            last_asked = at;
            hold.unlock();
            check_cancel(cancel);
            hold.lock();
        }
    }

    const std::size_t count_;
    const std::size_t window_;
    const OrderedWork& work_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<char> done_;
    std::vector<std::exception_ptr> failed_;
    std::size_t next_ = 0, taken_ = 0;
    bool stopping_ = false;
    std::atomic<bool> stop_flag_{false};
    const Cancel stop_;
    std::vector<std::thread> pool_;
};

}  // namespace

void run_in_order(std::size_t count, unsigned threads, const Cancel& cancel, const OrderedWork& work,
                  const OrderedTake& take) {
    if (threads <= 1 || count <= 1) {
        run_here(count, cancel, work, take);
        return;
    }
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    OrderedPool pool(count, threads, work);
    if (!pool.start(threads)) {
        run_here(count, cancel, work, take);
        return;
    }
    try {
        pool.take_all(cancel, take);
    } catch (...) {
        pool.finish();
        throw;
    }
    pool.finish();
}

}  // namespace ostrilo::meshing
