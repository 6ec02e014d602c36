// How many threads the analysis may keep busy at once: meshing, reading,
// assembling and factorising all size their work by the count the caller
// hands them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace ostrilo {

// The threads a count asked for stands for: layers are unioned, and spans of
// rows cut, on up to this many threads, and joined in board order, so the
// network is the same whatever the number. 0 (every caller's default) takes
// the cores this process may run on (its affinity), at most 8.
unsigned thread_count(unsigned asked);

// The cores this process may run on (its affinity), at least 1.
unsigned usable_cores();

// Calls job(0) .. job(count - 1), each once, on the calling thread and on up
// to thread_count(threads) - 1 of the helper threads the factorisations keep
// for the process (no pool of its own), each taking the next job not yet
// taken. The first exception a job raises is raised again here once all are
// done. A job must not depend on which thread runs it nor on the order the
// jobs run in: the caller cuts the work into pieces that do not depend on
// the thread count, so the answer is the same on any number.
void run_side_by_side(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job);

// Jobs offered to the helpers alone, so the calling thread goes on with its
// own work meanwhile: wait() then runs on it the jobs no helper took and
// waits for the others (raising the first exception a job raised). A job
// run with `threads` as factor_threads(). Waits too when it goes, raising
// nothing.
class HelpersAtWork {
public:
    HelpersAtWork(std::size_t count, unsigned threads, std::function<void(std::size_t)> job);
    ~HelpersAtWork();
    HelpersAtWork(const HelpersAtWork&) = delete;
    HelpersAtWork& operator=(const HelpersAtWork&) = delete;
    void wait();

private:
    std::shared_ptr<struct SideBySide> call_;
};

// Calls body(begin, end) for the spans [k * span, min((k + 1) * span, count))
// side by side as above.
void for_each_span(std::size_t count, std::size_t span, unsigned threads,
                   const std::function<void(std::size_t begin, std::size_t end)>& body);

// Threads of the factorisation (or other work) the calling thread works for:
// the count its options asked for (FactorOptions::threads), carried down
// from the way in and on to every helper that takes one of its jobs, so
// that the kernels and the orderings deep inside need not each be handed it.
unsigned factor_threads();
// Holds the count for the work run on this thread while it lives.
class FactorThreads {
public:
    explicit FactorThreads(unsigned asked);
    ~FactorThreads();
    FactorThreads(const FactorThreads&) = delete;
    FactorThreads& operator=(const FactorThreads&) = delete;

private:
    unsigned outer_;
};
// Calls job(0) .. job(count - 1) on the calling thread and up to
// factor_threads() - 1 helpers, each taking the next job not yet taken. The
// first exception a job raises is raised again here once all are done.
void run_side_by_side(std::size_t count, const std::function<void(std::size_t)>& job);
// for_each_span on the threads factor_threads() carries.
void for_each_span(std::size_t count, std::size_t span,
                   const std::function<void(std::size_t begin, std::size_t end)>& body);

}  // namespace ostrilo
