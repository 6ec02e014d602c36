// Checks and forms of the matrices handed to the factorisations, and the
// memory sentence they end with.
#pragma once

#include <string>

#include "ostrilo/cache.hpp"

namespace ostrilo::cache_detail {

void require_square(const SparseMatrix& m);
// Compressed form, copied only when the matrix is not compressed already.
const SparseMatrix& compressed(const SparseMatrix& m, SparseMatrix& storage);
[[noreturn]] void out_of_memory(Eigen::Index n, const std::string& detail = {});
// Every row and every column holds at least one stored entry: SuperLU reads
// uninitialised memory on an empty one, and such a matrix is singular.
void require_no_empty_line(const SparseMatrix& m);
// Value stored at (row, col), 0 when the entry is not stored; `found` tells.
double stored(const SparseMatrix& m, int row, int col, bool& found);
// Symmetric in pattern and values, with rows ascending in every column.
bool symmetric(const SparseMatrix& m);

}  // namespace ostrilo::cache_detail
