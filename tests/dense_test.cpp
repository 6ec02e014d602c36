// The supernodal factor's dense product: the same bits on every instruction
// set, whatever the shape, the strides and the part of C that is wanted.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ostrilo/cache/dense.hpp"

using ostrilo::cache_detail::dense_product;
using ostrilo::cache_detail::DenseInto;
using ostrilo::cache_detail::DenseProduct;
using ostrilo::cache_detail::DenseVectors;

namespace {

// One case for the product: C is m by n, and k is the number of products summed into each entry.
struct Shape {
    std::ptrdiff_t m, n, k;
    // Smallest i - j that is wanted; empty wants the whole of C. With 13, column 0 starts at row
    // 13 and column 2 at row 15; with -5, column 10 starts at row 5. In a 50x50 shape i - j never
    // passes 49, so 100 wants nothing.
    std::optional<std::ptrdiff_t> lowest;
};

// Each entry's products summed one after the other from the first, as the
// kernel promises.
double in_order(const std::vector<double>& a, std::ptrdiff_t lda, const std::vector<double>& b, std::ptrdiff_t ldb,
                std::ptrdiff_t i, std::ptrdiff_t j, std::ptrdiff_t k) {
    // Starting from +0.0 matters for the bits: a lone product of -0.0 still sums to +0.0, and k =
    // 0 gives +0.0.
    double sum = 0.0;
    // Both factors are stored by columns, and b is read as its transpose: entry (i, j) pairs row i
    // of a with row j of b. Regrouping the additions could round differently and break the
    // comparison.
    for (std::ptrdiff_t q = 0; q < k; ++q) sum = sum + a[static_cast<std::size_t>(i + q * lda)] * b[static_cast<std::size_t>(j + q * ldb)];
    return sum;
}

// Draws advance the caller's generator, so adding or reordering calls changes the data of every
// later case.
std::vector<double> noise(std::size_t count, std::mt19937_64& random) {
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::vector<double> out(count);
    for (double& x : out) x = value(random);
    return out;
}

// Comparing the representation rather than the value tells +0.0 from -0.0, which == would treat as
// equal.
std::uint64_t bits(double x) {
    std::uint64_t out;
    std::memcpy(&out, &x, sizeof out);
    return out;
}

}  // namespace

TEST(DenseProduct, EveryInstructionSetGivesTheSumsInOrderBitForBit) {
    // Shapes around the register tiles' sizes (6, 12, 24 rows; 4, 8
    // columns), depths across the blocks' limits, and diagonals that cut
    // tiles, leave whole ones out or want everything.
    const std::vector<Shape> shapes = {
        {1, 1, 1, {}},       {5, 3, 2, {}},        {24, 8, 7, {}},       {25, 9, 1, {}},      {23, 7, 33, {}},
        {96, 96, 96, 0},     {96, 96, 300, {}},    {97, 40, 5, 0},       {40, 97, 5, 0},      {130, 64, 640, -5},
        {300, 230, 600, {}}, {61, 61, 17, 13},     {61, 20, 17, -40},    {50, 50, 3, 100},    {12, 4, 0, {}},
        {7, 300, 2, {}},     {1000, 3, 9, 2},
    };
    std::mt19937_64 random(20261218);
    for (const Shape& s : shapes)
        for (DenseInto into : {DenseInto::Set, DenseInto::Subtract}) {
            // Strides longer than the rows, as in a supernode's block.
            const std::ptrdiff_t lda = s.m + 3, ldb = s.n + 5, ldc = s.m + 2;
            // At least one column is allocated, so the k = 0 shape still passes pointers to real
            // storage.
            const auto a = noise(static_cast<std::size_t>(lda * std::max<std::ptrdiff_t>(s.k, 1)), random);
            const auto b = noise(static_cast<std::size_t>(ldb * std::max<std::ptrdiff_t>(s.k, 1)), random);
            const auto c0 = noise(static_cast<std::size_t>(ldc * s.n), random);
            // Points into the shape itself, which outlives the calls; null asks for all of C.
            const std::ptrdiff_t* lowest = s.lowest ? &*s.lowest : nullptr;
            for (DenseVectors vectors : {DenseVectors::Auto, DenseVectors::Avx512, DenseVectors::Avx, DenseVectors::Sse2}) {
                // Each set starts from the same c0, so one set's result can't leak into the next
                // one's check.
                std::vector<double> c = c0;
                dense_product({s.m, s.n, s.k, a.data(), lda, b.data(), ldb, c.data(), ldc}, into, lowest, vectors);
                const std::string where = std::to_string(s.m) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k) +
                                          (into == DenseInto::Set ? " set" : " subtract") + " on set " +
                                          std::to_string(static_cast<int>(vectors));
                // Rows run to ldc, not m, so the two padding rows below each column are checked
                // too. Unwanted entries inside C go unchecked for Set, where the kernel may leave
                // anything in them.
                for (std::ptrdiff_t j = 0; j < s.n; ++j)
                    for (std::ptrdiff_t i = 0; i < ldc; ++i) {
                        const std::size_t at = static_cast<std::size_t>(i + j * ldc);
                        const bool wanted = i < s.m && (!lowest || i - j >= *lowest);
                        if (wanted) {
                            const double sum = in_order(a, lda, b, ldb, i, j, s.k);
                            // With k = 0 the sum is zero, so Set must clear the entry and Subtract
                            // must leave it as it was.
                            const double expected = into == DenseInto::Set ? sum : c0[at] - sum;
                            ASSERT_EQ(bits(c[at]), bits(expected)) << where << " at " << i << "," << j;
                        } else if (into == DenseInto::Subtract || i >= s.m) {
                            // Outside C, or not wanted when subtracting: untouched.
                            ASSERT_EQ(bits(c[at]), bits(c0[at])) << where << " outside at " << i << "," << j;
                        }
                    }
            }
        }
}

// Solves X times the transpose of L = R in place, with L lower triangular, and compares each set
// with a plain scalar substitution.
TEST(DenseSolve, EveryInstructionSetGivesTheSubstitutionInOrderBitForBit) {
    std::mt19937_64 random(18122026);
    // The 7x0 case has no entries to compare; it only requires the call to return.
    for (const auto& [m, n] : std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>{
             {1, 1}, {5, 3}, {24, 8}, {25, 1}, {23, 40}, {96, 96}, {97, 17}, {300, 130}, {7, 0}}) {
        const std::ptrdiff_t ldl = n + 4, ldx = m + 3;
        // The part above the diagonal stays filled with noise that the reference never reads, so a
        // kernel that used it would show up as a mismatch.
        auto l = noise(static_cast<std::size_t>(ldl * n), random);
        // A diagonal well away from zero, as a factor's is.
        for (std::ptrdiff_t j = 0; j < n; ++j) l[static_cast<std::size_t>(j + j * ldl)] = 2.0 + 0.25 * static_cast<double>(j % 5);
        const auto r = noise(static_cast<std::size_t>(ldx * n), random);
        std::vector<double> expected = r;
        for (std::ptrdiff_t i = 0; i < m; ++i)
            for (std::ptrdiff_t j = 0; j < n; ++j) {
                // Columns go left to right, because entry j needs the finished entries 0 to j - 1
                // of its row. For j = 2 that is r2 - x0 * l20 - x1 * l21, subtracted in that
                // order, then divided by l22.
                double left = r[static_cast<std::size_t>(i + j * ldx)];
                for (std::ptrdiff_t q = 0; q < j; ++q)
                    left = left - expected[static_cast<std::size_t>(i + q * ldx)] * l[static_cast<std::size_t>(j + q * ldl)];
                expected[static_cast<std::size_t>(i + j * ldx)] = left / l[static_cast<std::size_t>(j + j * ldl)];
            }
        for (DenseVectors vectors : {DenseVectors::Auto, DenseVectors::Avx512, DenseVectors::Avx, DenseVectors::Sse2}) {
            std::vector<double> x = r;
            ostrilo::cache_detail::dense_solve({m, n, l.data(), ldl, x.data(), ldx}, vectors);
            // Covers the three padding rows of each column as well: expected began as a copy of r,
            // so they must come back unchanged.
            for (std::size_t at = 0; at < x.size(); ++at)
                ASSERT_EQ(bits(x[at]), bits(expected[at]))
                    << m << "x" << n << " on set " << static_cast<int>(vectors) << " at " << at;
        }
    }
}
