// CHOLMOD's settings and symbolic analysis, and the lock of the orderings
// that keep state of their own.
#pragma once

#include <mutex>

#include "ostrilo/cache/records.hpp"

namespace ostrilo::cache_detail {

// Held around every ordering routine not known to be re-entrant.
std::mutex& ordering_lock();

// Throws MemoryError or FactorError for a failed CHOLMOD call; returns
// quietly on success and on warnings.
void check_cholmod(const cholmod_common& c, Eigen::Index n);

// Whether the factor of a leading block of n rows bordered by `bordering`
// columns may come out column by column (simplicial) as well as supernodal.
bool either_form(const FactorOptions& opts, Eigen::Index n, Eigen::Index bordering);
// CHOLMOD's settings for a leading block of n rows bordered by `bordering`
// columns; returns either_form.
bool configure_cholesky(cholmod_common& c, const FactorOptions& opts, Eigen::Index n, Eigen::Index bordering);
// What the minimum-degree ordering may use instead of itself: the rows'
// points, and from how many rows on a block is dissected along them.
struct Dissection {
    const NodePoints* points = nullptr;
    std::int64_t from = 0;
};
// CHOLMOD's analysis of the upper triangle `a` under the settings in `c`;
// `timings`, when given, gets the seconds of the dissection's parts and of
// the symbolic analysis after it.
cholmod_factor* analyse(cholmod_sparse& a, cholmod_common& c, const Dissection& dissection = {},
                        PlanTimings* timings = nullptr);
// A pattern-only CHOLMOD view of a compressed-column upper triangle.
cholmod_sparse upper_view(Eigen::Index n, const CholInt* p, const CholInt* i, const double* x);

}  // namespace ostrilo::cache_detail
