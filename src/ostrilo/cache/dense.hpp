// The dense product at the heart of the supernodal factor, C = A B' or
// C -= A B', on the widest vectors the processor has. Each entry is the sum
// of its products taken in order from the first, every product and sum
// rounded on its own (no fused multiply-add), and a vector's lanes are
// entries of their own: the result is the same bit for bit whatever the
// vectors' width, so on every processor the program runs on.
#pragma once

#include <cstddef>

namespace ostrilo::cache_detail {

// Column-major operands: A is m x k, B is n x k, C is m x n, each with its
// leading dimension.
struct DenseProduct {
    std::ptrdiff_t m = 0, n = 0, k = 0;
    const double* a = nullptr;
    std::ptrdiff_t lda = 0;
    const double* b = nullptr;
    std::ptrdiff_t ldb = 0;
    double* c = nullptr;
    std::ptrdiff_t ldc = 0;
};

enum class DenseInto { Set, Subtract };

// The instruction sets the product can run on, the widest first.
enum class DenseVectors { Auto, Avx512, Avx, Sse2 };

// C = A B' (Set) or C -= A B' (Subtract). With `lowest` set, only the
// entries (i, j) with i - j >= *lowest need be right; the others may be left
// as they were or written (Set only: Subtract writes just what it must).
// `vectors` picks an instruction set (tests), Auto the widest at hand;
// one the processor lacks falls back to the next.
void dense_product(const DenseProduct& p, DenseInto into, const std::ptrdiff_t* lowest = nullptr,
                   DenseVectors vectors = DenseVectors::Auto);

// X L' = R solved in place (R's m x n entries become X's) for L lower
// triangular, n x n, its diagonal not zero: each entry is R's less the
// products of the entries before it in its row, one after the other, then
// divided by L's diagonal, a row's entries lanes of their own as above.
struct DenseSolve {
    std::ptrdiff_t m = 0, n = 0;
    const double* l = nullptr;
    std::ptrdiff_t ldl = 0;
    double* x = nullptr;
    std::ptrdiff_t ldx = 0;
};

void dense_solve(const DenseSolve& s, DenseVectors vectors = DenseVectors::Auto);

}  // namespace ostrilo::cache_detail
