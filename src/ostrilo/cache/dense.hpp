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

}  // namespace ostrilo::cache_detail
