// The numeric simplicial (column by column) Cholesky factor, up-looking,
// with disjoint subtrees on the helper threads.

#include "ostrilo/cache/cholesky.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ostrilo/threads.hpp"
#include "ostrilo/cache/matrix.hpp"

namespace ostrilo::cache_detail {

namespace {

// The elimination tree of the leading block (n rows) of m, which stores both
// triangles with rows ascending, under the ordering `perm` (position is its
// inverse): the parent of column k of L is its first row below the
// diagonal, -1 at a root. Liu's algorithm, with path compression.
std::vector<CholInt> elimination_tree(const SparseMatrix& m, Eigen::Index n, const CholInt* perm,
                                      const std::vector<CholInt>& position) {
    const int* outer = m.outerIndexPtr();
    const int* inner = m.innerIndexPtr();
    std::vector<CholInt> parent(static_cast<std::size_t>(n), -1), ancestor(static_cast<std::size_t>(n), -1);
    for (CholInt k = 0; k < static_cast<CholInt>(n); ++k) {
        const int col = perm[k];
        for (int q = outer[col]; q < outer[col + 1] && inner[q] < n; ++q)
            for (CholInt j = position[static_cast<std::size_t>(inner[q])]; j != -1 && j < k;) {
                const CholInt next = ancestor[static_cast<std::size_t>(j)];
                ancestor[static_cast<std::size_t>(j)] = k;
                if (next == -1) {
                    parent[static_cast<std::size_t>(j)] = k;
                    break;
                }
                j = next;
            }
    }
    return parent;
}

// The simplicial factor's numeric values, row by row of L (up-looking):
// row k solves with the rows above it over the elimination tree's reach of
// the matrix's column k, which is the pattern of that row; each entry is
// appended to its column, so a column's rows come out ascending. A row
// reads only columns of its own subtree, and those hold by then exactly the
// rows of that subtree above it; so the rows of disjoint subtrees may be
// worked out in any order, each subtree's in ascending order, and the rows
// above them after them all: every value is the same bit for bit.
struct UpLooking {
    const SparseMatrix& m;
    Eigen::Index n;
    const CholInt* perm;
    const CholInt* position;
    const CholInt* parent;
    const double* shift;  // by the matrix's own row
    CholeskyFactor& f;
    CholInt* next;        // per column: where its next entry goes

    // Rows begin .. end-1, with workspaces for the rows from `base` (every
    // row these reach lies in base .. end-1); `values` must be zero, and is
    // left so. False at a pivot that is not positive.
    bool rows(CholInt begin, CholInt end, CholInt base, double* values, CholInt* mark, CholInt* stack) const {
        const int* outer = m.outerIndexPtr();
        const int* inner = m.innerIndexPtr();
        const double* matrix = m.valuePtr();
        const CholInt* start = f.column_start.data();
        CholInt* rows = f.column_rows.data();
        double* lx = f.column_values.data();
        const CholInt size = end - base;
        for (CholInt k = begin; k < end; ++k) {
            const int col = perm[k];
            double d = shift[col];
            mark[k - base] = k;
            // The reach, children before parents, in stack[top .. size).
            CholInt top = size;
            for (int q = outer[col]; q < outer[col + 1] && inner[q] < n; ++q) {
                const CholInt i = position[inner[q]];
                if (i > k) continue;
                if (i == k) {
                    d = matrix[q] + shift[col];
                    continue;
                }
                values[i - base] = matrix[q];
                CholInt length = 0;
                for (CholInt j = i; mark[j - base] != k; j = parent[j]) {
                    stack[length++] = j;
                    mark[j - base] = k;
                }
                while (length > 0) stack[--top] = stack[--length];
            }
            if (!(d > 0.0)) return false;
            for (CholInt t = top; t < size; ++t) {
                const CholInt i = stack[t];
                const double lki = values[i - base] / lx[start[i]];
                values[i - base] = 0.0;
                for (CholInt p = start[i] + 1; p < next[i]; ++p) values[rows[p] - base] -= lx[p] * lki;
                d -= lki * lki;
                if (next[i] == start[i + 1]) throw FactorError("Cholesky factor does not match its analysis.");
                const CholInt p = next[i]++;
                rows[p] = k;
                lx[p] = lki;
            }
            if (!(d > 0.0)) return false;
            const CholInt p = next[k]++;
            rows[p] = k;
            lx[p] = std::sqrt(d);
        }
        return true;
    }
};

// Below this many operations a factor is worked out on one thread.
constexpr double SHARED_FROM = 1e6;

// Disjoint subtrees of the elimination tree (first row, root) to be worked
// out side by side, heaviest first, leaving the rows above them little
// work; empty when one thread is to do it all. A column's operations are
// about the square of its count. The subtrees of a postordered tree are
// runs of rows, which the caller relies on: any other tree gets none.
std::vector<std::pair<CholInt, CholInt>> factor_subtrees(const std::vector<CholInt>& parent, const CholInt* counts,
                                                          unsigned threads) {
    const std::size_t n = parent.size();
    std::vector<std::pair<CholInt, CholInt>> out;
    if (threads < 2) return out;
    std::vector<double> work(n);
    std::vector<CholInt> first(n);
    for (std::size_t j = 0; j < n; ++j) {
        work[j] = static_cast<double>(counts[j]) * static_cast<double>(counts[j]);
        first[j] = static_cast<CholInt>(j);
    }
    double total = 0.0;
    std::vector<CholInt> child(n, -1), sibling(n, -1), chosen;
    // Children before parents: a child's sums are complete when its parent takes them.
    for (std::size_t j = 0; j < n; ++j) {
        const CholInt p = parent[j];
        if (p < 0) {
            total += work[j];
            continue;
        }
        if (static_cast<std::size_t>(p) <= j) return out;
        work[static_cast<std::size_t>(p)] += work[j];
        first[static_cast<std::size_t>(p)] = std::min(first[static_cast<std::size_t>(p)], first[j]);
    }
    if (total < SHARED_FROM) return out;
    for (std::size_t j = n; j-- > 0;) {
        const CholInt p = parent[j];
        if (p < 0) {
            chosen.push_back(static_cast<CholInt>(j));
        } else {
            sibling[j] = child[static_cast<std::size_t>(p)];
            child[static_cast<std::size_t>(p)] = static_cast<CholInt>(j);
        }
    }
    // Split the heaviest subtree into its children while it would hold up the others.
    const double share = total / (2.0 * threads);
    for (;;) {
        auto heaviest = std::max_element(chosen.begin(), chosen.end(), [&](CholInt a, CholInt b) {
            return work[static_cast<std::size_t>(a)] < work[static_cast<std::size_t>(b)];
        });
        const CholInt root = *heaviest;
        if (work[static_cast<std::size_t>(root)] <= share || child[static_cast<std::size_t>(root)] < 0) break;
        chosen.erase(heaviest);
        for (CholInt c = child[static_cast<std::size_t>(root)]; c >= 0; c = sibling[static_cast<std::size_t>(c)])
            chosen.push_back(c);
    }
    std::sort(chosen.begin(), chosen.end(), [&](CholInt a, CholInt b) {
        const double wa = work[static_cast<std::size_t>(a)], wb = work[static_cast<std::size_t>(b)];
        return wa != wb ? wa > wb : a < b;
    });
    std::vector<CholInt> size(n, 1);
    for (std::size_t j = 0; j < n; ++j)
        if (parent[j] >= 0) size[static_cast<std::size_t>(parent[j])] += size[j];
    for (CholInt root : chosen) {
        const CholInt begin = first[static_cast<std::size_t>(root)];
        if (root - begin + 1 != size[static_cast<std::size_t>(root)]) return {};
        out.emplace_back(begin, root);
    }
    return out;
}

}  // namespace

// The numeric simplicial factor of the leading block (n rows) of m with the
// anchor shifts, into f's own columns, on the ordering and column counts of
// f's analysis. False when the block is not positive definite.
bool simplicial_factor(const SparseMatrix& m, Eigen::Index n, std::span<const double> shift, CholeskyFactor& f) {
    const auto* perm = static_cast<const CholInt*>(f.L->Perm);
    const auto* counts = static_cast<const CholInt*>(f.L->ColCount);
    std::vector<CholInt> position(static_cast<std::size_t>(n));
    for (Eigen::Index k = 0; k < n; ++k) position[static_cast<std::size_t>(perm[k])] = static_cast<CholInt>(k);
    const std::vector<CholInt> parent = elimination_tree(m, n, perm, position);
    f.column_start.resize(static_cast<std::size_t>(n) + 1);
    std::int64_t total = 0;
    for (Eigen::Index j = 0; j < n; ++j) {
        f.column_start[static_cast<std::size_t>(j)] = static_cast<CholInt>(total);
        total += counts[j];
        if (total > std::numeric_limits<CholInt>::max()) out_of_memory(n, "Cholesky factorisation");
    }
    f.column_start[static_cast<std::size_t>(n)] = static_cast<CholInt>(total);
    f.column_rows.resize(static_cast<std::size_t>(total));
    f.column_values.resize(static_cast<std::size_t>(total));
    std::vector<CholInt> next(f.column_start.begin(), f.column_start.end() - 1);
    const UpLooking up{m, n, perm, position.data(), parent.data(), shift.data(), f, next.data()};
    // Rows begin .. end-1 with workspaces of their own.
    auto rows = [&up](CholInt begin, CholInt end, CholInt base) {
        const std::size_t size = static_cast<std::size_t>(end - base);
        std::vector<double> values(size, 0.0);
        std::vector<CholInt> mark(size, -1), stack(size);
        return up.rows(begin, end, base, values.data(), mark.data(), stack.data());
    };
    const std::vector<std::pair<CholInt, CholInt>> subtrees = factor_subtrees(parent, counts, factor_threads());
    if (subtrees.empty()) {
        if (!rows(0, static_cast<CholInt>(n), 0)) return false;
    } else {
        // The subtrees side by side, then the rows above them, in order.
        std::atomic<bool> definite{true};
        run_side_by_side(subtrees.size(), [&](std::size_t k) {
            const auto [first, root] = subtrees[k];
            if (!rows(first, root + 1, first)) definite.store(false, std::memory_order_relaxed);
        });
        if (!definite.load()) return false;
        std::vector<char> done(static_cast<std::size_t>(n), 0);
        for (const auto& [first, root] : subtrees) std::fill(done.begin() + first, done.begin() + root + 1, 1);
        std::vector<double> values(static_cast<std::size_t>(n), 0.0);
        std::vector<CholInt> mark(static_cast<std::size_t>(n), -1), stack(static_cast<std::size_t>(n));
        for (CholInt k = 0; k < static_cast<CholInt>(n); ++k)
            if (!done[static_cast<std::size_t>(k)] && !up.rows(k, k + 1, 0, values.data(), mark.data(), stack.data()))
                return false;
    }
    // Every column holds as many rows as the analysis counted.
    for (Eigen::Index j = 0; j < n; ++j)
        if (next[static_cast<std::size_t>(j)] != f.column_start[static_cast<std::size_t>(j) + 1])
            throw FactorError("Cholesky factor does not match its analysis.");
    return true;
}

}  // namespace ostrilo::cache_detail
