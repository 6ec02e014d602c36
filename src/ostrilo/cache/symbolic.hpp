// The supernodal symbolic analysis of a block under a given ordering, worked
// out on the helper threads: the very factor structure CHOLMOD's own
// analysis makes under that ordering (its postorder weighted by the column
// counts, its fundamental supernodes and their relaxed amalgamation), array
// for array, so that the numeric factor and its answers do not change.
#pragma once

#include <vector>

#include "ostrilo/cache/records.hpp"
#include "ostrilo/cache/timings.hpp"

namespace ostrilo::cache_detail {

// Wall seconds of the analysis's steps.
struct SymbolicTimings {
    double pattern = 0.0;    // both triangles in the ordering's numbering
    double tree = 0.0;       // elimination tree and column counts
    double postorder = 0.0;  // the weighted postorder and the supernodes
    double rows = 0.0;       // each supernode's rows
};

// The supernodal analysis of the upper-triangle pattern `a` (its diagonal
// stored or not) under `perm` (perm[k]: the row eliminated k-th), with the
// relaxation settings of `c`: what cholmod_analyze_p would return with
// c.supernodal = CHOLMOD_SUPERNODAL and c.postorder set. Null, with
// c.status set, when memory runs out or the factor is too large for
// CHOLMOD's 32-bit indices (CHOLMOD_OUT_OF_MEMORY, CHOLMOD_TOO_LARGE), and
// for a matrix it does not take: not square, not packed, not an upper
// triangle of 32-bit indices, or too many entries for them
// (CHOLMOD_INVALID). The same on any number of threads. `runs`, runs of
// places whose rows reach no row placed before their run (a dissection's
// leaves), let the tree be worked out run by run side by side; a run that
// is not so is passed over, with the same factor.
cholmod_factor* supernodal_analysis(const cholmod_sparse& a, const CholInt* perm, cholmod_common& c,
                                    SymbolicTimings* timings = nullptr, const std::vector<PlaceRun>& runs = {});

}  // namespace ostrilo::cache_detail
