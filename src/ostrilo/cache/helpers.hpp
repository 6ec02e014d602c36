// The threads that help a factorisation.
#pragma once

#include <cstddef>
#include <functional>

namespace ostrilo::cache_detail {

// Threads of a numeric factorisation: the process's meshing threads.
unsigned factor_threads();
// Calls job(0) .. job(count - 1) on the calling thread and up to
// factor_threads() - 1 helpers, each taking the next job not yet taken. The
// first exception a job raises is raised again here once all are done.
void run_side_by_side(std::size_t count, const std::function<void(std::size_t)>& job);

}  // namespace ostrilo::cache_detail
