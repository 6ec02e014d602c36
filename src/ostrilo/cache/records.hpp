// The records of a factorisation as the cache keeps them: the sparse LU's
// factors, the Cholesky factor with its border, and the entry that holds
// either.
#pragma once

#include <Eigen/LU>
#include <cholmod.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ostrilo/cache.hpp"
#include "ostrilo/cache/timings.hpp"
#include "superlu_module/superlu_module.hpp"

namespace ostrilo::cache_detail {

// One SuperLU factorisation: L and U (kept by the sparse LU module) with the
// row and (post-ordered) column permutations that the triangular solves need.
struct LuFactor {
    OstriloLuFactors* factors = nullptr;
    void (*release)(OstriloLuFactors*) = nullptr;
    std::vector<int> perm_r;
    std::vector<int> perm_c;

    LuFactor() = default;
    LuFactor(const LuFactor&) = delete;
    LuFactor& operator=(const LuFactor&) = delete;
    ~LuFactor() {
        if (factors != nullptr) release(factors);
    }
};

// CHOLMOD's 32-bit interface: half the index memory of the 64-bit one, and
// a factor too large for it is far beyond this machine's memory anyway
// (CHOLMOD then reports it as too large, which ends as the memory sentence).
using CholInt = int;

// A run of an ordering's places, [first, end): a dissection's leaf, whose
// rows reach no row placed before it.
struct PlaceRun {
    CholInt first = 0, end = 0;
};

// The border's columns after forward substitution, W = L^-1 P B. A column
// of B reaches only the supernodes on the paths from its rows to the root,
// so W is kept per supernode it reaches: a dense block over the supernode's
// own columns for just the border columns that reach it (ascending).
struct ForwardBorder {
    std::vector<int> supernodes;      // those reached, ascending
    std::vector<std::size_t> offset;  // per supernode reached: where its block starts in `values`
    std::vector<int> first;           // per supernode reached: where its border columns start in `columns`
    std::vector<int> columns;
    std::vector<double> values;
};

struct SubstitutionSchedule;

// A supernodal Cholesky factor of the leading block (with its anchor
// shifts), and the LU of the dense Schur complement of the border.
struct CholeskyFactor {
    cholmod_common common{};
    cholmod_factor* L = nullptr;
    Eigen::Index leading = 0;
    Eigen::Index extra = 0;                   // border columns, then one per anchor
    ForwardBorder border;
    // Beside a simplicial factor: W = L^-1 P B by columns, each over the
    // rows (in the factor's order, ascending) its entries reach.
    std::vector<std::size_t> reach_start;
    std::vector<CholInt> reach_rows;
    std::vector<double> reach_values;
    // A simplicial factor is worked out here from CHOLMOD's analysis (its
    // ordering and column counts): per column the diagonal first, then the
    // rows below it, ascending; column j ends where column j + 1 starts.
    std::vector<CholInt> column_start;
    std::vector<CholInt> column_rows;
    std::vector<double> column_values;
    Eigen::FullPivLU<Eigen::MatrixXd> schur;  // extra x extra
    FactorTimings timings;                    // where its factorisation's time went
    // Made by the first substitution with a supernodal factor (solves are
    // one at a time per factorisation).
    std::shared_ptr<const SubstitutionSchedule> schedule;

    CholeskyFactor() { cholmod_start(&common); }
    CholeskyFactor(const CholeskyFactor&) = delete;
    CholeskyFactor& operator=(const CholeskyFactor&) = delete;
    ~CholeskyFactor() {
        if (L != nullptr) cholmod_free_factor(&L, &common);
        cholmod_finish(&common);
    }
};

struct Factorisation {
    int n = 0;
    std::int64_t nonzeros = 0;  // of the matrix factorised: no other matrix can share its key
    std::unique_ptr<LuFactor> lu;
    std::unique_ptr<CholeskyFactor> cholesky;
    // A solve writes the Cholesky factor's workspace: one solve at a time per
    // factorisation, while other factorisations solve on.
    std::mutex solving;
};

}  // namespace ostrilo::cache_detail
