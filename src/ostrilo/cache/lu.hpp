// The sparse LU (SuperLU).
#pragma once

#include <memory>

#include "ostrilo/cache/records.hpp"

namespace ostrilo::cache_detail {

// Factorises a square compressed-column matrix by SuperLU; throws FactorError
// when SuperLU reports an exactly singular factor, MemoryError when it runs
// out of memory.
std::unique_ptr<LuFactor> factorise_lu(const SparseMatrix& m, const FactorOptions& opts, ColumnOrdering ordering,
                                       const ColumnPermutation* permutation);
Eigen::MatrixXd solve_lu(LuFactor& f, int n, Eigen::MatrixXd answer);

}  // namespace ostrilo::cache_detail
