// The threads that help a factorisation.
#pragma once

#include <cstddef>
#include <functional>

namespace ostrilo::cache_detail {

// Threads of the factorisation the calling thread works for: the count its
// options asked for (FactorOptions::threads), carried down from the way in
// and on to every helper that takes one of its jobs, so that the kernels and
// the orderings deep inside need not each be handed it.
unsigned factor_threads();
// Holds the count for the factorisation run on this thread while it lives.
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

}  // namespace ostrilo::cache_detail
