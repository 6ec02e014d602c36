// Each tile of C is summed in registers over the whole depth, read straight
// from A and B (a tile's rows of a column are side by side in memory), and
// written once; the tiles are taken in blocks that stay in the caches. The
// depth is never cut, so that every entry's sum runs in one order. Tiles at
// the edges read their rows from a copy padded with zeros.
#include "ostrilo/cache/dense.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace ostrilo::cache_detail {

namespace {

// Room for a tile's rows or columns copied out, kept per thread: a factor
// makes millions of products, most of them small.
thread_local std::vector<double> edge_a, edge_b;

// Rows [first, first + rows) of X (column-major, ld), all `depth` columns,
// into `out` depth-major, `tile` to a column, padded with zeros.
double* copied(const double* x, std::ptrdiff_t ld, std::ptrdiff_t first, std::ptrdiff_t rows,
                     std::ptrdiff_t depth, int tile, std::vector<double>& out) {
    out.resize(static_cast<std::size_t>(depth * tile));
    for (std::ptrdiff_t kk = 0; kk < depth; ++kk) {
        const double* from = x + kk * ld + first;
        double* to = out.data() + kk * tile;
        std::ptrdiff_t r = 0;
        for (; r < rows; ++r) to[r] = from[r];
        for (; r < tile; ++r) to[r] = 0.0;
    }
    return out.data();
}

// Is any entry of the tile at rows [i0, i1), columns [j0, j1) wanted?
bool any_wanted(std::ptrdiff_t i1, std::ptrdiff_t j0, const std::ptrdiff_t* lowest) {
    return lowest == nullptr || i1 - 1 - j0 >= *lowest;
}

// The kernel once per instruction set, each in a namespace of its own and
// compiled for that set alone.
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
constexpr int W = 8, MV = 3, NR = 8;
#include "ostrilo/cache/dense_kernel.inc"
}  // namespace avx512
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx")
namespace avx {
constexpr int W = 4, MV = 3, NR = 4;
#include "ostrilo/cache/dense_kernel.inc"
}  // namespace avx
#pragma GCC pop_options

namespace sse2 {
constexpr int W = 2, MV = 3, NR = 4;
#include "ostrilo/cache/dense_kernel.inc"
}  // namespace sse2

DenseVectors widest() {
    static const DenseVectors found = __builtin_cpu_supports("avx512f") ? DenseVectors::Avx512
                                      : __builtin_cpu_supports("avx")   ? DenseVectors::Avx
                                                                        : DenseVectors::Sse2;
    return found;
}

// The instruction set to run on: the one asked for, or the next the
// processor has; for Auto, the widest whose tile an m x n product fills
// (the sums are the same whichever runs).
DenseVectors chosen(DenseVectors asked, std::ptrdiff_t m, std::ptrdiff_t n) {
    const DenseVectors best = widest();
    if (asked == DenseVectors::Auto) {
        asked = best;
        if (asked == DenseVectors::Avx512 && (m < avx512::MR || n < avx512::NR)) asked = DenseVectors::Avx;
        if (asked == DenseVectors::Avx && (m < avx::MR || n < avx::NR)) asked = DenseVectors::Sse2;
    }
    if (asked == DenseVectors::Avx512 && best != DenseVectors::Avx512) asked = DenseVectors::Avx;
    if (asked == DenseVectors::Avx && best == DenseVectors::Sse2) asked = DenseVectors::Sse2;
    return asked;
}

}  // namespace

void dense_product(const DenseProduct& p, DenseInto into, const std::ptrdiff_t* lowest, DenseVectors vectors) {
    if (p.m <= 0 || p.n <= 0) return;
    switch (chosen(vectors, p.m, p.n)) {
        case DenseVectors::Avx512: avx512::blocked_product(p, into, lowest); break;
        case DenseVectors::Avx: avx::blocked_product(p, into, lowest); break;
        default: sse2::blocked_product(p, into, lowest); break;
    }
}

void dense_solve(const DenseSolve& s, DenseVectors vectors) {
    if (s.m <= 0 || s.n <= 0) return;
    switch (chosen(vectors, s.m, std::numeric_limits<std::ptrdiff_t>::max())) {
        case DenseVectors::Avx512: avx512::blocked_solve(s); break;
        case DenseVectors::Avx: avx::blocked_solve(s); break;
        default: sse2::blocked_solve(s); break;
    }
}

}  // namespace ostrilo::cache_detail
