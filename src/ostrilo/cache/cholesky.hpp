// The parts of the Cholesky factorisation: views of the factor, the
// substitutions, the border, the two numeric factors, and the whole.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "ostrilo/cache/analysis.hpp"
#include "ostrilo/cache/records.hpp"

namespace ostrilo::cache_detail {

// The supernodal factor's arrays, typed.
struct SupernodalView {
    std::size_t count = 0;
    const CholInt* super = nullptr;  // first column of each supernode
    const CholInt* pi = nullptr;     // start of each supernode's rows in `rows`
    const CholInt* px = nullptr;     // start of each supernode's block in `x`
    const CholInt* rows = nullptr;
    const CholInt* perm = nullptr;   // L L' = A(perm, perm)
    const double* x = nullptr;

    explicit SupernodalView(const cholmod_factor& L)
        : count(L.nsuper),
          super(static_cast<const CholInt*>(L.super)),
          pi(static_cast<const CholInt*>(L.pi)),
          px(static_cast<const CholInt*>(L.px)),
          rows(static_cast<const CholInt*>(L.s)),
          perm(static_cast<const CholInt*>(L.Perm)),
          x(static_cast<const double*>(L.x)) {}
    Eigen::Index width(std::size_t s) const { return static_cast<Eigen::Index>(super[s + 1] - super[s]); }
    Eigen::Index height(std::size_t s) const { return static_cast<Eigen::Index>(pi[s + 1] - pi[s]); }
};

using ConstBlock = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using Block = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

// A simplicial LL' factor's columns: the diagonal first, then the rows
// below it.
struct SimplicialView {
    const CholInt* p = nullptr;
    const CholInt* rows = nullptr;
    const double* x = nullptr;

    explicit SimplicialView(const CholeskyFactor& f)
        : p(f.column_start.data()), rows(f.column_rows.data()), x(f.column_values.data()) {}
};

// L x = b (forward) or L' x = b (backward) in the factor's own order, in place.
void substitute(CholeskyFactor& f, Eigen::MatrixXd& x, bool forward);

// B's columns as (row of the leading block, value) lists.
using BorderEntries = std::vector<std::vector<std::pair<Eigen::Index, double>>>;
// W = L^-1 P B beside a supernodal factor, and the Schur complement's update -W'W.
ForwardBorder forward_border(const cholmod_factor& L, Eigen::Index n, const BorderEntries& entries,
                             Eigen::MatrixXd& schur);
// out -= W' c (c in the factor's order).
void border_product(const cholmod_factor& L, const ForwardBorder& w, const Eigen::MatrixXd& c, Eigen::MatrixXd& out);
// c -= W y.
void border_update(const cholmod_factor& L, const ForwardBorder& w, const Eigen::MatrixXd& y, Eigen::MatrixXd& c);
// W = L^-1 P B beside a simplicial factor, and the Schur complement's update -W'W.
void simplicial_border(CholeskyFactor& f, const BorderEntries& entries, Eigen::MatrixXd& schur);

// The numeric factors of the leading block (n rows) of m with the anchor
// shifts; false when the block is not positive definite.
bool simplicial_factor(const SparseMatrix& m, Eigen::Index n, std::span<const double> shift, CholeskyFactor& f);
bool supernodal_factor(const SparseMatrix& m, Eigen::Index n, std::span<const double> shift, cholmod_factor& L,
                       cholmod_common& c, FactorTimings& timings);

// The numeric supernodal factor's work (multiply-adds counted as two
// operations) as its scheduling shares it out: the subtrees side by side,
// then the top supernodes one at a time, each in tiles of its block.
struct SupernodalWork {
    double total = 0.0;
    double subtrees = 0.0;          // in the supernodes below the top
    double subtree_chain = 0.0;     // the costliest chain of them, leaf to top
    double top_serial = 0.0;        // in the top supernodes' diagonal blocks' blocks (one thread each)
    double top_shared = 0.0;        // in the top supernodes' tiles
    std::size_t supernodes = 0;
    struct Top {
        double serial = 0.0, shared = 0.0;
        std::size_t tiles = 0;
        std::size_t level = 0;  // those of one level go side by side
    };
    std::vector<Top> top;
    // The least operations on the longest path with this many threads:
    // the subtrees (or their longest chain), then each level of the top
    // (its share of the threads' work, or its costliest supernode).
    double critical(unsigned threads) const;
};
SupernodalWork supernodal_work(const cholmod_factor& L);

// Leading blocks from this many rows hand the free heap back before their
// factor is allocated, and their planned analysis hands back what it used.
inline constexpr Eigen::Index TRIM_FROM = 200000;

// The Cholesky factor of m when the matrix allows it; null when it is not
// definite (or not symmetric, or its border is numerically singular).
std::unique_ptr<CholeskyFactor> factorise_cholesky(const SparseMatrix& m, const FactorOptions& opts,
                                                   const FactorHint* hint);
Eigen::MatrixXd solve_cholesky(CholeskyFactor& f, const Eigen::MatrixXd& rhs);

}  // namespace ostrilo::cache_detail
