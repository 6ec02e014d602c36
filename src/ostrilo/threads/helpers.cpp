// The helper threads kept for the process: jobs run side by side on the
// calling thread and on them.

#include "ostrilo/threads.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "ostrilo/errors.hpp"
#include "ostrilo/interrupts.hpp"

namespace ostrilo {

namespace {

// 0 on a thread that works for no factorisation: the default count.
thread_local unsigned call_threads = 0;

}  // namespace

unsigned factor_threads() { return call_threads != 0 ? call_threads : std::max(1u, thread_count(0)); }

FactorThreads::FactorThreads(unsigned asked) : outer_(call_threads) { call_threads = std::max(1u, thread_count(asked)); }

FactorThreads::~FactorThreads() { call_threads = outer_; }

// One call of run_side_by_side, shared with the threads that help with it.
// A helper that comes to it after every job is taken finds nothing to do
// and touches nothing else, so the caller waits for its jobs, not for its
// helpers: on a busy machine a helper slow to be scheduled costs nothing.
struct SideBySide {
    std::size_t count = 0;
    unsigned threads = 1;  // the caller's factor_threads(), for the jobs' own calls
    const std::function<void(std::size_t)>* job = nullptr;
    std::function<void(std::size_t)> own_job;  // the job, where the call keeps it
    std::atomic<std::size_t> taken{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;
    std::exception_ptr failure;

    void work() {
        const FactorThreads held(threads);
        for (std::size_t k; (k = taken.fetch_add(1)) < count;) {
            std::exception_ptr error;
            try {
                (*job)(k);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard guard(mutex);
            if (error && !failure) failure = error;
            if (++done == count) finished.notify_all();
        }
    }

    // The caller's part: the jobs left, then the wait for the others.
    void finish() {
        work();
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return done == count; });
        if (failure) std::rethrow_exception(failure);
    }
};

namespace {

// The threads that help the factorisations, started when first wanted and
// kept for the process, each waiting for a call with jobs left to take. Never
// destroyed: a plan set aside may still be ordering on its own thread while
// the process runs its exit handlers, and asks for helpers then; the helpers
// themselves only ever wait at exit, their callers having waited for every
// job.
class FactorHelpers {
public:
    static FactorHelpers& get() {
        static FactorHelpers* const helpers = new FactorHelpers;
        return *helpers;
    }
    FactorHelpers(const FactorHelpers&) = delete;
    FactorHelpers& operator=(const FactorHelpers&) = delete;
    // Offers `call` to up to `wanted` helpers; false when none can help (a
    // forked child has none of its parent's threads).
    bool offer(const std::shared_ptr<SideBySide>& call, unsigned wanted) {
        if (getpid() != owner_) return false;
        {
            std::lock_guard guard(mutex_);
            const InterruptsHeld held;  // kept by the helper for good
            while (threads_.size() < wanted) {
                try {
                    threads_.emplace_back([this] { serve(); });
                } catch (const std::system_error&) {
                    break;  // no thread to spare: the others take its share
                }
            }
            if (threads_.empty()) return false;
            calls_.push_back(call);
        }
        wake_.notify_all();
        return true;
    }

private:
    FactorHelpers() : owner_(getpid()) {}
    // A helper takes the latest call with jobs still untaken: a call made
    // by a job of an earlier one is what that job waits for, and once it is
    // done the earlier call's jobs left are taken up again, not left to its
    // caller alone.
    void serve() {
        for (;;) {
            std::shared_ptr<SideBySide> call;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return (call = open_call()) != nullptr; });
            }
            call->work();
        }
    }
    // Under mutex_: the calls all of whose jobs are taken dropped.
    std::shared_ptr<SideBySide> open_call() {
        std::erase_if(calls_, [](const std::shared_ptr<SideBySide>& c) { return c->taken.load() >= c->count; });
        return calls_.empty() ? nullptr : calls_.back();
    }
    const pid_t owner_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<SideBySide>> calls_;  // latest last
};

}  // namespace

HelpersAtWork::HelpersAtWork(std::size_t count, unsigned threads, std::function<void(std::size_t)> job)
    : call_(std::make_shared<SideBySide>()) {
    call_->own_job = std::move(job);
    call_->count = count;
    call_->threads = thread_count(threads);
    call_->job = &call_->own_job;
    const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(call_->threads, count));
    if (helpers > 0) FactorHelpers::get().offer(call_, helpers);
}

HelpersAtWork::~HelpersAtWork() {
    try {
        wait();
    } catch (...) {
        // Raised by wait() when asked; a failure met while going is dropped.
    }
}

void HelpersAtWork::wait() {
    if (!call_) return;
    const std::shared_ptr<SideBySide> call = std::move(call_);
    call->finish();
}

void run_side_by_side(std::size_t count, const std::function<void(std::size_t)>& job) {
    auto call = std::make_shared<SideBySide>();
    call->count = count;
    call->threads = factor_threads();
    call->job = &job;
    const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(call->threads - 1, count > 0 ? count - 1 : 0));
    if (helpers > 0) FactorHelpers::get().offer(call, helpers);
    call->finish();
}

}  // namespace ostrilo
