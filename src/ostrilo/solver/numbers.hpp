// Small numeric helpers the files of the solver module share: the clock of
// the run statistics and NaN-skipping extremes.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ostrilo/network.hpp"

namespace ostrilo::solver_numbers {

using Index = std::int64_t;

inline double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Largest finite-or-infinite value skipping NaN; NaN when nothing is left.
inline double nan_max(const RealArray& values) {
    double best = NaN;
    for (Index i = 0; i < values.size(); ++i) {
        double v = values[i];
        if (std::isnan(v)) continue;
        if (std::isnan(best) || v > best) best = v;
    }
    return best;
}

inline double nan_min(const RealArray& values) {
    double best = NaN;
    for (Index i = 0; i < values.size(); ++i) {
        double v = values[i];
        if (std::isnan(v)) continue;
        if (std::isnan(best) || v < best) best = v;
    }
    return best;
}

}  // namespace ostrilo::solver_numbers
