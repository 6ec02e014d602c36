// Checks and forms of the matrices handed in, their cache key, and the
// memory sentence of a factorisation.

#include "ostrilo/cache/matrix.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "ostrilo/cache/sha256.hpp"
#include "ostrilo/text.hpp"
#include "ostrilo/threads.hpp"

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

// Symmetric in pattern and values, with rows strictly ascending in every
// column: each entry above the diagonal has its mirror below it, of the same
// value, and there are as many entries below as above, so the mirrors pair
// them all off. On millions of columns the check is shared out span by
// span; each mirror is found in its own column by bisection.
bool symmetric(const SparseMatrix& m) {
    const int* outer = m.outerIndexPtr();
    const int* inner = m.innerIndexPtr();
    const double* values = m.valuePtr();
    constexpr std::size_t span = 65536;
    std::atomic<bool> alike{true};
    std::atomic<std::int64_t> surplus{0};  // above less below
    for_each_span(static_cast<std::size_t>(m.cols()), span, [&](std::size_t begin, std::size_t end) {
        std::int64_t above = 0, below = 0;
        for (std::size_t c = begin; c < end; ++c) {
            const int column = static_cast<int>(c);
            for (int k = outer[c]; k < outer[c + 1]; ++k) {
                if (k > outer[c] && inner[k] <= inner[k - 1]) return alike.store(false);
                if (inner[k] > column) {
                    ++below;
                    continue;
                }
                if (inner[k] == column) continue;
                ++above;
                bool found = false;
                if (stored(m, column, inner[k], found) != values[k] || !found) return alike.store(false);
            }
        }
        surplus.fetch_add(above - below, std::memory_order_relaxed);
    });
    return alike.load() && surplus.load() == 0;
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
