// A fill-reducing ordering of a mesh's pattern by coordinate nested
// dissection, its parts ordered side by side.
#pragma once

#include <vector>

#include "ostrilo/cache/records.hpp"
#include "ostrilo/cache/timings.hpp"

namespace ostrilo::cache_detail {

// Parts of a dissection of at most this many rows are ordered by minimum
// degree. Large parts keep the factor close to minimum degree's on the whole
// block (smaller ones, 65,536 rows, made it 5 % larger on a board), while a
// board of millions of rows still gives every thread a part.
inline constexpr CholInt DISSECTION_LEAF = 262144;

// Rows 0 .. n-1 by their coordinate c[row], ties by row (the two zeros
// alike); the same order on any number of threads.
std::vector<CholInt> rows_by_coordinate(const std::vector<double>& c);

// The ordering (perm[k]: the row eliminated k-th) of the symmetric pattern
// p, i (compressed columns of either triangle or both; the diagonal may be
// stored) whose rows sit at `points`: each part cut across x or y where the
// cut's separator is smallest for the halves it makes, the rows of one side
// that reach the other side kept as the separator (the smaller of the two
// such sets), eliminated after both halves; parts of at most `leaf` rows
// ordered by minimum degree. The same ordering on any number of threads.
// `timings`, when given, gets the seconds of the dissection's parts, and
// `leaves` the places of the parts ordered by minimum degree (rows that
// reach no row placed before their part).
std::vector<CholInt> dissection_ordering(CholInt n, const CholInt* p, const CholInt* i, const NodePoints& points,
                                         CholInt leaf = DISSECTION_LEAF, PlanTimings* timings = nullptr,
                                         std::vector<PlaceRun>* leaves = nullptr);

}  // namespace ostrilo::cache_detail
