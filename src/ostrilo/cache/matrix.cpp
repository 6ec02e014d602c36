// Checks and forms of the matrices handed in, their cache key, and the
// memory sentence of a factorisation.

#include "ostrilo/cache/matrix.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ostrilo/cache/sha256.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::cache_detail {

void require_square(const SparseMatrix& m) {
    if (m.rows() != m.cols())
        throw FactorError("Sparse LU needs a square matrix, not " + std::to_string(m.rows()) + " x " +
                          std::to_string(m.cols()) + ".");
}

// Compressed form, copied only when the matrix is not compressed already.
const SparseMatrix& compressed(const SparseMatrix& m, SparseMatrix& storage) {
    if (m.isCompressed()) return m;
    storage = m;
    storage.makeCompressed();
    return storage;
}

[[noreturn]] void out_of_memory(Eigen::Index n, const std::string& detail) {
    throw MemoryError("Not enough memory to factorise the sparse system of " + thousands(static_cast<std::int64_t>(n)) +
                      " equations" + (detail.empty() ? "" : " (" + detail + ")") + ".");
}

// Every row and every column holds at least one stored entry: SuperLU reads
// uninitialised memory on an empty one, and such a matrix is singular.
void require_no_empty_line(const SparseMatrix& m) {
    const int* outer = m.outerIndexPtr();
    std::vector<char> row_seen(static_cast<std::size_t>(m.rows()), 0);
    for (Eigen::Index c = 0; c < m.cols(); ++c) {
        if (outer[c + 1] == outer[c])
            throw FactorError("Matrix is exactly singular: column " + std::to_string(c) + " has no stored entry.");
        for (int k = outer[c]; k < outer[c + 1]; ++k) row_seen[static_cast<std::size_t>(m.innerIndexPtr()[k])] = 1;
    }
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        if (!row_seen[static_cast<std::size_t>(r)])
            throw FactorError("Matrix is exactly singular: row " + std::to_string(r) + " has no stored entry.");
}

// Value stored at (row, col), 0 when the entry is not stored; `found` tells.
double stored(const SparseMatrix& m, int row, int col, bool& found) {
    const int* begin = m.innerIndexPtr() + m.outerIndexPtr()[col];
    const int* end = m.innerIndexPtr() + m.outerIndexPtr()[col + 1];
    const int* at = std::lower_bound(begin, end, row);
    found = at != end && *at == row;
    return found ? m.valuePtr()[at - m.innerIndexPtr()] : 0.0;
}

// Symmetric in pattern and values, with rows ascending in every column. The
// columns are read in order, so the mirrors of a column's entries above the
// diagonal are met in order too, each column's entries below its diagonal
// one after the other: a cursor per column walks them, and must have
// walked them all at the end.
bool symmetric(const SparseMatrix& m) {
    const int* outer = m.outerIndexPtr();
    const int* inner = m.innerIndexPtr();
    const double* values = m.valuePtr();
    const Eigen::Index n = m.cols();
    std::vector<int> below(static_cast<std::size_t>(n));  // per column: its next entry below the diagonal
    for (Eigen::Index c = 0; c < n; ++c) {
        int k = outer[c];
        for (; k < outer[c + 1] && inner[k] < c; ++k) {
            if (k > outer[c] && inner[k] <= inner[k - 1]) return false;
            int& mirror = below[static_cast<std::size_t>(inner[k])];
            if (mirror == outer[inner[k] + 1] || inner[mirror] != c || values[mirror] != values[k]) return false;
            ++mirror;
        }
        if (k > outer[c] && k < outer[c + 1] && inner[k] <= inner[k - 1]) return false;
        if (k < outer[c + 1] && inner[k] == c) ++k;
        below[static_cast<std::size_t>(c)] = k;
        for (int j = k + 1; j < outer[c + 1]; ++j)
            if (inner[j] <= inner[j - 1]) return false;
    }
    for (Eigen::Index c = 0; c < n; ++c)
        if (below[static_cast<std::size_t>(c)] != outer[c + 1]) return false;
    return true;
}

}  // namespace ostrilo::cache_detail

namespace ostrilo {

using namespace cache_detail;

std::string factor_key(const SparseMatrix& matrix) {
    SparseMatrix storage;
    const SparseMatrix& m = compressed(matrix, storage);
    detail::Sha256 digest;
    digest.update(m.outerIndexPtr(), sizeof(int) * static_cast<std::size_t>(m.outerSize() + 1));
    digest.update(m.innerIndexPtr(), sizeof(int) * static_cast<std::size_t>(m.nonZeros()));
    digest.update(m.valuePtr(), sizeof(double) * static_cast<std::size_t>(m.nonZeros()));
    const std::int64_t shape[2] = {static_cast<std::int64_t>(m.rows()), static_cast<std::int64_t>(m.cols())};
    digest.update(shape, sizeof shape);
    return digest.hex();
}

}  // namespace ostrilo
