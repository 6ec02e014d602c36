// Where a Cholesky factorisation's time goes, kept for the benchmarks that
// show it part by part.
#pragma once

#include <chrono>

namespace ostrilo::cache_detail {

// Wall seconds of the analysis planned ahead, part by part. It runs on a
// thread of its own beside the stages before the factorisation, so only
// what it has not finished by then shows as the factorisation's plan wait.
struct PlanTimings {
    double pattern = 0.0;    // the node block's pattern and points
    double adjacency = 0.0;  // dissection: each row's neighbours
    double sorts = 0.0;      // dissection: the rows sorted along x and y
    double cuts = 0.0;       // dissection: the cuts, depth by depth
    double leaves = 0.0;     // dissection: the leaves ordered by minimum degree
    double ordering = 0.0;   // minimum degree on the whole block, when not dissected
    double symbolic = 0.0;   // CHOLMOD's symbolic analysis on the ordering
};

// Wall seconds of each part of one factor_solve through a fresh Cholesky
// factorisation; `whole` is the factor_solve's own figure, so what the
// parts leave of it went to the checks and copies around them.
struct FactorTimings {
    double plan_wait = 0.0;    // waiting for the analysis planned ahead
    double analysis = 0.0;     // the analysis in place, when no plan was taken
    double trim = 0.0;         // handing the free heap back
    double allocation = 0.0;   // allocating the factor's values
    double subtrees = 0.0;     // numeric factor: the subtrees side by side
    double top = 0.0;          // numeric factor: the top supernodes shared out
    double border = 0.0;       // W = L^-1 P B and the Schur complement
    double solve = 0.0;        // the solve and its refinement: the substitutions, the border, the residual
    double substitutions = 0.0;  // of which the triangular substitutions
    double whole = 0.0;
    double entries = 0.0;      // the factor's stored values, padding included
    PlanTimings plan;  // zeros when no plan was taken
};

// The timings of the latest factor_solve in the process that factorised
// by Cholesky afresh (zeros before any).
FactorTimings latest_factor_timings();
void publish_factor_timings(const FactorTimings& timings);

// Seconds since it was made, or since the last lap.
class Stopwatch {
public:
    double lap() {
        const auto at = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(at - last_).count();
        last_ = at;
        return seconds;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace ostrilo::cache_detail
