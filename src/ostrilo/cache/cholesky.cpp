// The Cholesky factorisation of a bordered leading block with anchor
// shifts, and its solve through the dense Schur complement.

#include "ostrilo/cache/cholesky.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <span>

#include "ostrilo/cache/matrix.hpp"
#include "ostrilo/cache/plans.hpp"
#include "ostrilo/cache/timings.hpp"
#include "ostrilo/threads.hpp"

namespace ostrilo::cache_detail {

namespace {

// The anchors of a hint and the diagonal shift each gets.
struct Shifts {
    std::unique_ptr<double[]> values;  // per row of the leading block; 0 but at the anchors
    std::size_t rows = 0;
    std::span<const double> shift() const { return {values.get(), rows}; }
    std::vector<int> anchors;
    std::vector<double> anchor_shift;  // per anchor
};

// Anchor shifts: the leading block's own diagonal (1 where it has none).
// None for an anchor outside the block or given twice.
std::optional<Shifts> anchor_shifts(const SparseMatrix& m, Eigen::Index n, const FactorHint* hint) {
    Shifts out;
    // Millions of rows of fresh memory: zeroed side by side, so that the
    // pages are faulted in on every thread.
    const std::size_t rows = static_cast<std::size_t>(n);
    out.values = std::make_unique_for_overwrite<double[]>(rows);
    out.rows = rows;
    double* shift = out.values.get();
    for_each_span(rows, 65536, [&](std::size_t begin, std::size_t end) { std::fill(shift + begin, shift + end, 0.0); });
    if (hint != nullptr)
        for (int a : hint->anchors) {
            if (a < 0 || a >= n || shift[static_cast<std::size_t>(a)] != 0.0) return std::nullopt;
            bool found = false;
            const double d = stored(m, a, a, found);
            shift[static_cast<std::size_t>(a)] = d > 0.0 ? d : 1.0;
            out.anchors.push_back(a);
        }
    for (int a : out.anchors) out.anchor_shift.push_back(shift[static_cast<std::size_t>(a)]);
    return out;
}

// The upper triangle of the leading block with the shifts, every diagonal
// entry stored, in CHOLMOD's compressed-column form.
struct UpperTriangle {
    std::vector<CholInt> p, i;
    std::vector<double> x;
    bool positive = true;  // every diagonal entry
};

UpperTriangle upper_triangle(const SparseMatrix& m, Eigen::Index n, std::span<const double> shift) {
    const int* outer = m.outerIndexPtr();
    const int* inner = m.innerIndexPtr();
    const double* values = m.valuePtr();
    std::size_t upper = 0;
    for (Eigen::Index j = 0; j < n; ++j) {
        bool diagonal = false;
        for (int k = outer[j]; k < outer[j + 1] && inner[k] <= j; ++k) {
            ++upper;
            diagonal = diagonal || inner[k] == j;
        }
        if (!diagonal) ++upper;
    }
    UpperTriangle out;
    out.p.resize(static_cast<std::size_t>(n) + 1);
    out.i.resize(upper);
    out.x.resize(upper);
    CholInt* Ap = out.p.data();
    CholInt* Ai = out.i.data();
    double* Ax = out.x.data();
    CholInt at = 0;
    bool positive = true;
    for (Eigen::Index j = 0; j < n; ++j) {
        Ap[j] = at;
        bool diagonal = false;
        for (int k = outer[j]; k < outer[j + 1] && inner[k] <= j; ++k) {
            Ai[at] = inner[k];
            Ax[at] = values[k];
            if (inner[k] == j) {
                diagonal = true;
                Ax[at] += shift[static_cast<std::size_t>(j)];
                positive = positive && Ax[at] > 0.0;
            }
            ++at;
        }
        if (!diagonal) {
            Ai[at] = static_cast<CholInt>(j);
            Ax[at] = shift[static_cast<std::size_t>(j)];
            positive = positive && Ax[at] > 0.0;
            ++at;
        }
    }
    Ap[n] = at;
    out.positive = positive;
    return out;
}

// Whether every diagonal entry of the leading block with the shifts is
// positive, as upper_triangle would find, without its copy.
bool positive_diagonal(const SparseMatrix& m, Eigen::Index n, std::span<const double> shift) {
    const int* outer = m.outerIndexPtr();
    const int* inner = m.innerIndexPtr();
    const double* values = m.valuePtr();
    std::atomic<bool> positive{true};
    for_each_span(static_cast<std::size_t>(n), 65536, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end && positive.load(std::memory_order_relaxed); ++c) {
            const int j = static_cast<int>(c);
            double d = shift[c];
            for (int k = outer[j]; k < outer[j + 1] && inner[k] <= j; ++k)
                if (inner[k] == j) d += values[k];
            if (!(d > 0.0)) positive.store(false, std::memory_order_relaxed);
        }
    });
    return positive.load();
}

// The numeric factor of the leading block into f, on its planned analysis
// or on one made here; false when the block is not definite or its factor
// may not take the form the analysis chose (`either`: both forms allowed).
bool numeric_factor(const SparseMatrix& m, Eigen::Index n, std::span<const double> shift, bool planned,
                    bool either, const Dissection& dissection, CholeskyFactor& f) {
    cholmod_common& c = f.common;
    // A planned analysis goes straight to the numeric factor, which reads
    // the matrix itself; a positive diagonal is needed for definiteness,
    // so anything else goes to the LU. Otherwise the upper triangle of the
    // leading block with the shifts is copied out for CHOLMOD to analyse.
    if (planned) {
        if (f.L->is_super && !positive_diagonal(m, n, shift)) return false;
    } else {
        UpperTriangle upper = upper_triangle(m, n, shift);
        if (!upper.positive) return false;
        cholmod_sparse A = upper_view(n, upper.p.data(), upper.i.data(), upper.x.data());
        Stopwatch clock;
        f.L = analyse(A, c, dissection);
        f.timings.analysis = clock.lap();
        if (f.L == nullptr) {
            check_cholmod(c, m.cols());
            throw FactorError("Cholesky analysis failed.");
        }
        // The ordering's workspace (several integers per row) is not
        // what the numeric factorisation needs: freed, it is not held
        // beside the factor at the run's peak; nor is the copy.
        cholmod_free_work(&c);
    }
    if (f.L->is_super && !supernodal_factor(m, n, shift, *f.L, c, f.timings)) return false;
    if (!f.L->is_super) {
        if (!either) return false;
        if (!simplicial_factor(m, n, shift, f)) return false;
    }
    f.timings.entries = static_cast<double>(f.L->is_super ? f.L->xsize : f.column_values.size());
    return true;
}

// The border: the matrix's trailing columns restricted to the leading
// rows, then -e_a for each anchor; its dense diagonal block is the
// matrix's trailing block, then 1/shift for each anchor. False when the
// Schur complement is singular to working precision.
bool factor_border(const SparseMatrix& m, Eigen::Index n, const Shifts& shifts, CholeskyFactor& f) {
    const Eigen::Index size = m.cols();
    const std::vector<int>& anchors = shifts.anchors;
    const Eigen::Index border = size - n;
    const Eigen::Index extra = border + static_cast<Eigen::Index>(anchors.size());
    if (extra == 0) return true;
    f.extra = extra;
    BorderEntries entries(static_cast<std::size_t>(extra));
    Eigen::MatrixXd schur = Eigen::MatrixXd::Zero(extra, extra);
    for (Eigen::Index j = n; j < size; ++j)
        for (SparseMatrix::InnerIterator it(m, j); it; ++it) {
            if (it.row() < n) entries[static_cast<std::size_t>(j - n)].emplace_back(it.row(), it.value());
            else schur(it.row() - n, j - n) = it.value();
        }
    for (std::size_t k = 0; k < anchors.size(); ++k) {
        const Eigen::Index at = border + static_cast<Eigen::Index>(k);
        entries[static_cast<std::size_t>(at)].emplace_back(anchors[k], -1.0);
        schur(at, at) = 1.0 / shifts.anchor_shift[k];
    }
    // S = D - B' A^-1 B = D - W'W.
    if (!f.L->is_super) {
        simplicial_border(f, entries, schur);
    } else {
        f.border = forward_border(*f.L, n, entries, schur);
    }
    // The two triangles agree to rounding; their mean keeps S symmetric.
    schur = (0.5 * (schur + schur.transpose())).eval();
    f.schur.compute(schur);
    // A border that is singular to working precision (dependent ideal
    // constraints) is left to the sparse LU, whose verdict stands.
    f.schur.setThreshold(1e-12);
    return f.schur.isInvertible();
}

}  // namespace

// Factorises by Cholesky when the matrix allows it; null when it is not
// definite (or not symmetric, or its border is numerically singular), so
// that the sparse LU takes it.
std::unique_ptr<CholeskyFactor> factorise_cholesky(const SparseMatrix& m, const FactorOptions& opts,
                                                   const FactorHint* hint) {
    const Eigen::Index size = m.cols();
    const Eigen::Index n = hint != nullptr && hint->leading >= 0 ? std::min<Eigen::Index>(hint->leading, size) : size;
    if (n == 0 || !symmetric(m)) return nullptr;
    std::optional<Shifts> shifts = anchor_shifts(m, n, hint);
    if (!shifts) return nullptr;

    // The meshing and the stamping leave much of the heap free but mapped;
    // handed back before the factor is allocated (it is mapped afresh, so
    // it could not reuse that memory), it does not count towards the peak.
    // On a small system that peak is a few megabytes, while handing the heap
    // back and faulting the factor's pages in afresh costs a tenth of its
    // factorisation.
    Stopwatch clock;
    if (n >= TRIM_FROM) malloc_trim(0);
    const double trimming = clock.lap();
    const Eigen::Index bordering = size - n + (hint != nullptr ? static_cast<Eigen::Index>(hint->anchors.size()) : 0);
    // An analysis planned ahead for this very pattern and these settings
    // stands in for the analysis here; CHOLMOD's analysis reads the
    // pattern alone, so the factor is the same either way.
    std::unique_ptr<CholeskyFactor> f;
    if (hint != nullptr && hint->plan) f = hint->plan->take(opts, bordering, m, n);
    const bool planned = f != nullptr;
    const double waited = clock.lap();
    if (!f) {
        f = std::make_unique<CholeskyFactor>();
        f->leading = n;
    }
    f->timings.plan_wait = planned ? waited : 0.0;
    f->timings.trim = trimming;
    const bool either = planned ? either_form(opts, n, bordering) : configure_cholesky(f->common, opts, n, bordering);
    const Dissection dissection{hint != nullptr ? hint->points.get() : nullptr, opts.dissection_from};
    if (!numeric_factor(m, n, shifts->shift(), planned, either, dissection, *f)) return nullptr;
    shifts->values.reset();
    shifts->rows = 0;
    clock.lap();
    if (!factor_border(m, n, *shifts, *f)) return nullptr;
    f->timings.border = clock.lap();
    return f;
}

namespace {

// Rows 0 .. n-1 moved to or from the factor's order side by side: on
// millions of rows each move misses the cache, and a solve makes four.
template <typename Move>
void permuted_rows(Eigen::Index n, const Move& move) {
    constexpr std::size_t span = 65536;
    for_each_span(static_cast<std::size_t>(n), span, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) move(static_cast<Eigen::Index>(k));
    });
}

}  // namespace

Eigen::MatrixXd solve_cholesky(CholeskyFactor& f, const Eigen::MatrixXd& rhs) {
    const Eigen::Index n = f.leading;
    const Eigen::Index border = rhs.rows() - n;
    const auto* perm = static_cast<const CholInt*>(f.L->Perm);
    // c = L^-1 P b1;  S y = [b2; 0] - W'c;  x1 = P' L'^-1 (c - W y).
    Eigen::MatrixXd c(n, rhs.cols());
    permuted_rows(n, [&](Eigen::Index k) { c.row(k) = rhs.row(perm[k]); });
    substitute(f, c, true);
    Eigen::MatrixXd y;
    if (f.extra > 0) {
        y = Eigen::MatrixXd::Zero(f.extra, rhs.cols());
        y.topRows(border) = rhs.bottomRows(border);
        const auto& start = f.reach_start;
        if (f.L->is_super) border_product(*f.L, f.border, c, y);
        else
            for (std::size_t j = 0; j + 1 < start.size(); ++j)
                for (std::size_t k = start[j]; k < start[j + 1]; ++k)
                    y.row(static_cast<Eigen::Index>(j)) -= f.reach_values[k] * c.row(f.reach_rows[k]);
        y = f.schur.solve(y).eval();
        if (f.L->is_super) border_update(*f.L, f.border, y, c);
        else
            for (std::size_t j = 0; j + 1 < start.size(); ++j)
                for (std::size_t k = start[j]; k < start[j + 1]; ++k)
                    c.row(f.reach_rows[k]) -= f.reach_values[k] * y.row(static_cast<Eigen::Index>(j));
    }
    substitute(f, c, false);
    Eigen::MatrixXd answer(rhs.rows(), rhs.cols());
    permuted_rows(n, [&](Eigen::Index k) { answer.row(perm[k]) = c.row(k); });
    if (border > 0) answer.bottomRows(border) = y.topRows(border);
    return answer;
}

}  // namespace ostrilo::cache_detail
