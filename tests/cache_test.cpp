#include "ostrilo/cache.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/mesh.hpp"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <numeric>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace ostrilo;

namespace {

// --- systems with known answers ----------------------------------------------------------

// A chain of `n` nodes joined by resistors `r`, node 0 tied to ground through
// `r0`, current `i` injected at the last node: V_k = i * (r0 + k * r).
SparseMatrix chain_conductance(int n, double r, double r0) {
    std::vector<Eigen::Triplet<double, int>> t;
    for (int k = 0; k + 1 < n; ++k) {
        const double g = 1.0 / r;
        t.emplace_back(k, k, g);
        t.emplace_back(k + 1, k + 1, g);
        t.emplace_back(k, k + 1, -g);
        t.emplace_back(k + 1, k, -g);
    }
    t.emplace_back(0, 0, 1.0 / r0);
    SparseMatrix m(n, n);
    m.setFromTriplets(t.begin(), t.end());
    return m;
}

// The five-point conductance matrix of an nx x ny sheet with every border
// node tied to ground through one more branch.
SparseMatrix grid_conductance(int nx, int ny) {
    std::vector<Eigen::Triplet<double, int>> t;
    auto id = [nx](int x, int y) { return y * nx + x; };
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            double diag = 0.0;
            for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                const int xx = x + dx, yy = y + dy;
                diag += 1.0;
                if (xx >= 0 && xx < nx && yy >= 0 && yy < ny) t.emplace_back(id(x, y), id(xx, yy), -1.0);
            }
            t.emplace_back(id(x, y), id(x, y), diag);
        }
    SparseMatrix m(nx * ny, nx * ny);
    m.setFromTriplets(t.begin(), t.end());
    return m;
}

SparseMatrix small_matrix(double scale = 1.0) {
    SparseMatrix m = chain_conductance(4, 0.5, 0.25);
    return m * scale;
}

Eigen::MatrixXd ones(Eigen::Index n, Eigen::Index k = 1) { return Eigen::MatrixXd::Ones(n, k); }

FactorOptions sparse_lu(FactorOptions o) {
    o.method = FactorMethod::SparseLU;
    return o;
}

// A hint that asks for `options` and tells nothing of the structure.
FactorHint under(const FactorOptions& options) {
    FactorHint hint;
    hint.options = options;
    return hint;
}

// The default options on `threads` threads.
FactorOptions on_threads(unsigned threads) {
    FactorOptions o;
    o.threads = threads;
    return o;
}

// Cholesky in its supernodal form even where a block is small enough to be
// factorised column by column.
FactorOptions supernodal(FactorOptions o = {}) {
    o.simplicial_below = 0;
    return o;
}

// Cholesky column by column however dense the factor.
FactorOptions simplicial(FactorOptions o = {}) {
    o.supernodal_from = std::numeric_limits<double>::infinity();
    return o;
}

// Cholesky under both of its orderings and both of its forms, and the
// sparse LU under its own.
std::vector<FactorOptions> all_options() {
    FactorOptions amd = symmetric_factor_options();
    amd.ordering = ColumnOrdering::AmdAtPlusA;
    FactorOptions dissection;
    dissection.cholesky_ordering = CholeskyOrdering::NestedDissection;
    return {FactorOptions{},
            dissection,
            supernodal(),
            simplicial(),
            sparse_lu(FactorOptions{}),
            sparse_lu(symmetric_factor_options()),
            sparse_lu(amd)};
}

class FactorCache : public ::testing::Test {
protected:
    void SetUp() override { clear_caches(); }
    void TearDown() override { clear_caches(); }
    static bool hit(const SparseMatrix& m, bool reuse = true) { return factor_solve(m, ones(m.rows()), reuse).hit; }
};

TEST_F(FactorCache, SolvesSeriesChainToRounding) {
    const int n = 200;
    const double r = 0.002, r0 = 0.05, i = 3.0;
    const SparseMatrix g = chain_conductance(n, r, r0);
    Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(n, 2);
    rhs(n - 1, 0) = i;
    rhs(n - 1, 1) = -2.0 * i;  // a second column: superposition, same factorisation
    for (const FactorOptions& options : all_options()) {
        clear_caches();
        const FactorHint hint = under(options);
        const FactorSolution s = factor_solve(g, rhs, true, nullptr, &hint);
        ASSERT_EQ(s.answer.rows(), n);
        ASSERT_EQ(s.answer.cols(), 2);
        EXPECT_FALSE(s.hit);
        EXPECT_GE(s.seconds, 0.0);
        for (int k = 0; k < n; ++k) {
            const double expected = i * (r0 + k * r);
            EXPECT_NEAR(s.answer(k, 0), expected, 1e-13 * expected) << k;
            EXPECT_NEAR(s.answer(k, 1), -2.0 * expected, 2e-13 * expected) << k;
        }
    }
}

TEST_F(FactorCache, SecondIdenticalCallReusesTheFactorisation) {
    const SparseMatrix g = grid_conductance(30, 20);
    const Eigen::MatrixXd b = Eigen::MatrixXd::Random(g.rows(), 1);
    const FactorSolution first = factor_solve(g, b);
    const FactorSolution second = factor_solve(g, b);
    EXPECT_FALSE(first.hit);
    EXPECT_TRUE(second.hit);
    EXPECT_EQ(first.answer, second.answer);  // bit for bit
    EXPECT_LT((g * second.answer - b).norm(), 1e-12 * b.norm());
    EXPECT_EQ(cached_factor_count(), 1u);
    // A hit solves any right-hand side.
    const Eigen::VectorXd other = Eigen::VectorXd::LinSpaced(g.rows(), -1.0, 1.0);
    const FactorSolution third = factor_solve(g, other);
    EXPECT_TRUE(third.hit);
    EXPECT_LT((g * third.answer - other).norm(), 1e-12 * other.norm());
}

TEST_F(FactorCache, KeyIsTheExactCompressedColumnForm) {
    const SparseMatrix base = small_matrix();
    ASSERT_FALSE(hit(base));

    SparseMatrix uncompressed(base.rows(), base.cols());  // same arrays once compressed
    uncompressed.reserve(Eigen::VectorXi::Constant(base.cols(), 6));
    for (int c = 0; c < base.outerSize(); ++c)
        for (SparseMatrix::InnerIterator it(base, c); it; ++it) uncompressed.insert(it.row(), it.col()) = it.value();
    ASSERT_FALSE(uncompressed.isCompressed());
    EXPECT_EQ(factor_key(uncompressed), factor_key(base));
    EXPECT_TRUE(hit(uncompressed));

    const Eigen::SparseMatrix<double, Eigen::RowMajor, int> row_major = base;
    EXPECT_TRUE(hit(SparseMatrix(row_major)));

    SparseMatrix changed = base;
    changed.coeffRef(1, 1) += 1e-12;
    SparseMatrix explicit_zero = base;
    explicit_zero.coeffRef(3, 0) = 0.0;  // stored, so the arrays differ
    const SparseMatrix doubled = base * 2.0;
    EXPECT_NE(factor_key(changed), factor_key(base));
    EXPECT_NE(factor_key(explicit_zero), factor_key(base));
    EXPECT_NE(factor_key(doubled), factor_key(base));
    EXPECT_EQ(factor_key(base).size(), 64u);
    clear_caches();
    EXPECT_FALSE(hit(base));
    EXPECT_FALSE(hit(changed));
    EXPECT_FALSE(hit(explicit_zero));
    clear_caches();
    EXPECT_FALSE(hit(doubled));
}

TEST_F(FactorCache, DropsLeastRecentlyUsed) {
    // Matrices of one pattern (the key must tell them apart by their values)
    // and of orders no cached matrix has (their keys are hashed beside the
    // factorisation and must still be stored and found).
    const std::vector<std::vector<SparseMatrix>> triples = {
        {small_matrix(1.0), small_matrix(2.0), small_matrix(3.0)},
        {chain_conductance(4, 0.5, 0.25), chain_conductance(5, 0.5, 0.25), grid_conductance(3, 2)},
    };
    for (const auto& triple : triples) {
        clear_caches();
        const SparseMatrix &a = triple[0], &b = triple[1], &c = triple[2];
        // A, B, C: A is dropped.
        EXPECT_FALSE(hit(a));
        EXPECT_FALSE(hit(b));
        EXPECT_FALSE(hit(c));
        EXPECT_EQ(cached_factor_count(), 2u);
        EXPECT_TRUE(hit(b));
        EXPECT_TRUE(hit(c));
        EXPECT_FALSE(hit(a));  // gone; this stores it again and drops B
        // Now C, A cached; a hit on C makes A the oldest.
        EXPECT_TRUE(hit(c));
        EXPECT_FALSE(hit(b));  // drops A
        EXPECT_TRUE(hit(c));
        EXPECT_FALSE(hit(a));
    }
}

TEST_F(FactorCache, WithoutReuseTheCacheIsUntouched) {
    const SparseMatrix a = small_matrix(1.0), b = small_matrix(2.0), c = small_matrix(3.0);
    hit(a);
    hit(b);  // order: A (oldest), B
    EXPECT_FALSE(hit(a, false));  // would be a hit; neither read nor reordered
    EXPECT_FALSE(hit(c, false));  // not stored
    EXPECT_EQ(cached_factor_count(), 2u);
    hit(c);  // must drop A, still the oldest
    EXPECT_TRUE(hit(b));
    EXPECT_FALSE(hit(a));
}

TEST_F(FactorCache, FailuresStoreNothingAndReleaseTheLock) {
    const SparseMatrix a = small_matrix();
    hit(a);
    SparseMatrix singular(3, 3);  // the middle node floats
    singular.insert(0, 0) = 1.0;
    singular.insert(2, 2) = 1.0;
    singular.insert(1, 0) = 1.0;
    singular.makeCompressed();
    for (const FactorOptions& options : all_options()) {
        const FactorHint hint = under(options);
        for (bool reuse : {true, false}) {
            EXPECT_THROW(factor_solve(singular, ones(3), reuse, nullptr, &hint), FactorError);
            EXPECT_EQ(cached_factor_count(), 1u);
        }
    }
    // An empty row or column never reaches the factorisation: it names it.
    SparseMatrix empty_row(3, 3);
    empty_row.insert(0, 0) = 1.0;
    empty_row.insert(0, 1) = 1.0;
    empty_row.insert(2, 2) = 1.0;
    empty_row.makeCompressed();
    for (const auto& [matrix, sentence] :
         {std::pair{singular, "Matrix is exactly singular: column 1 has no stored entry."},
          std::pair{empty_row, "Matrix is exactly singular: row 1 has no stored entry."}}) {
        try {
            factor_solve(matrix, ones(3));
            ADD_FAILURE() << sentence;
        } catch (const FactorError& e) {
            EXPECT_STREQ(e.what(), sentence);
        }
    }
    const SparseMatrix empty_pattern(4, 4);  // all-zero matrix
    EXPECT_THROW(factor_solve(empty_pattern, ones(4)), FactorError);
    EXPECT_THROW(factor_solve(SparseMatrix(3, 4), ones(3)), FactorError);
    EXPECT_EQ(cached_factor_count(), 1u);

    // A right-hand side of the wrong length fails in the solve, after the
    // fresh factorisation was stored: it stays cached.
    const SparseMatrix b = small_matrix(5.0);
    EXPECT_THROW(factor_solve(b, ones(7)), FactorError);
    EXPECT_TRUE(hit(b));

    // Another thread takes the lock at once.
    bool other_hit = false;
    std::thread worker([&] { other_hit = factor_solve(a, ones(4)).hit; });
    worker.join();
    EXPECT_TRUE(other_hit);
}

TEST_F(FactorCache, PrecomputedOrderingGivesBitIdenticalAnswers) {
    const SparseMatrix g = grid_conductance(25, 25);
    const Eigen::MatrixXd b = Eigen::MatrixXd::Random(g.rows(), 3);
    for (const FactorOptions& options : all_options()) {
        const FactorHint hint = under(options);
        const ColumnPermutation perm = column_permutation(g, options);
        EXPECT_EQ(perm.ordering, options.ordering);
        const FactorSolution plain = factor_solve(g, b, false, nullptr, &hint);
        const FactorSolution ordered = factor_solve(g, b, false, &perm, &hint);
        EXPECT_EQ(plain.answer, ordered.answer);
        // Same pattern, other values: the ordering still serves.
        const SparseMatrix g2 = g * 3.0;
        EXPECT_EQ(factor_solve(g2, b, false, nullptr, &hint).answer, factor_solve(g2, b, false, &perm, &hint).answer);
        EXPECT_LT((g2 * factor_solve(g2, b, false, &perm, &hint).answer - b).norm(), 1e-12 * b.norm());
    }
    ColumnPermutation wrong = column_permutation(g, ColumnOrdering::Natural);
    wrong.perm_c.pop_back();
    EXPECT_THROW(factor_solve(g, b, false, &wrong), FactorError);
    wrong.perm_c.push_back(0);  // a repeat, not a permutation
    EXPECT_THROW(factor_solve(g, b, false, &wrong), FactorError);
    EXPECT_THROW(column_permutation(SparseMatrix(2, 3)), FactorError);
}

TEST_F(FactorCache, EmptyRowsAndColumnsAreRefusedBeforeFactorising) {
    // [[1, 1], [0, 0]] has an empty row, its transpose an empty column; both
    // are singular, and the sparse LU would read uninitialised memory.
    SparseMatrix row(2, 2), column(2, 2);
    row.insert(0, 0) = 1.0;
    row.insert(0, 1) = 1.0;
    column.insert(0, 0) = 1.0;
    column.insert(1, 0) = 1.0;
    row.makeCompressed();
    column.makeCompressed();
    struct Case {
        const SparseMatrix* matrix;
        const char* message;
    } cases[] = {{&row, "Matrix is exactly singular: row 1 has no stored entry."},
                 {&column, "Matrix is exactly singular: column 1 has no stored entry."}};
    for (const FactorOptions& options : all_options()) {
        const FactorHint hint = under(options);
        for (const Case& c : cases) {
            try {
                factor_solve(*c.matrix, ones(2), true, nullptr, &hint);
                ADD_FAILURE() << c.message;
            } catch (const FactorError& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
            EXPECT_EQ(cached_factor_count(), 0u);
        }
    }
}

TEST_F(FactorCache, CholeskyTakesDefiniteMatricesAndTheLuTheRest) {
    // Each matrix against a dense solve of the same system.
    SparseMatrix indefinite(2, 2);  // symmetric, eigenvalues 3 and -1
    indefinite.insert(0, 0) = 1.0;
    indefinite.insert(0, 1) = 2.0;
    indefinite.insert(1, 0) = 2.0;
    indefinite.insert(1, 1) = 1.0;
    indefinite.makeCompressed();
    SparseMatrix unsymmetric = grid_conductance(6, 5);
    unsymmetric.coeffRef(0, 1) = -0.5;
    SparseMatrix nearly = grid_conductance(6, 5);  // one value off by a rounding step
    nearly.coeffRef(3, 4) = std::nextafter(nearly.coeff(3, 4), 0.0);
    SparseMatrix one_sided = grid_conductance(6, 5);  // a zero stored below the diagonal only
    one_sided.coeffRef(7, 0) = 0.0;
    // Three sheets of different sizes, ordered part by part, with a chain's
    // cells interleaved among them.
    SparseMatrix parts(134, 134);
    {
        std::vector<Eigen::Triplet<double, int>> t;
        int at = 0;
        for (const SparseMatrix& block : {grid_conductance(7, 6), grid_conductance(3, 9), grid_conductance(5, 5)}) {
            for (int c = 0; c < block.outerSize(); ++c)
                for (SparseMatrix::InnerIterator it(block, c); it; ++it)
                    t.emplace_back(at + static_cast<int>(it.row()), at + c, it.value());
            at += static_cast<int>(block.rows());
        }
        const SparseMatrix chain = chain_conductance(134 - at, 0.5, 0.25);
        for (int c = 0; c < chain.outerSize(); ++c)
            for (SparseMatrix::InnerIterator it(chain, c); it; ++it)
                t.emplace_back(at + static_cast<int>(it.row()), at + c, it.value());
        // Swap the chain's cells into every third place, so parts interleave.
        std::vector<int> place(134);
        std::iota(place.begin(), place.end(), 0);
        for (int k = 0; at + k < 134 && 3 * k + 1 < at; ++k) std::swap(place[at + k], place[3 * k + 1]);
        for (auto& e : t) e = Eigen::Triplet<double, int>(place[e.row()], place[e.col()], e.value());
        parts.setFromTriplets(t.begin(), t.end());
    }
    const struct Case {
        const char* what;
        SparseMatrix matrix;
        bool cholesky;
    } cases[] = {{"grid", grid_conductance(12, 9), true},
                 {"chain", chain_conductance(50, 0.01, 0.2), true},
                 {"indefinite", indefinite, false},
                 {"unsymmetric", unsymmetric, false},
                 {"symmetric but for one bit", nearly, false},
                 {"symmetric values, one-sided pattern", one_sided, false},
                 {"separate parts", parts, true}};
    for (const Case& c : cases) {
        const Eigen::MatrixXd b = Eigen::MatrixXd::Random(c.matrix.rows(), 2);
        const Eigen::MatrixXd dense = Eigen::MatrixXd(c.matrix).fullPivLu().solve(b);
        const FactorSolution s = factor_solve(c.matrix, b, false);
        EXPECT_EQ(s.cholesky, c.cholesky) << c.what;
        EXPECT_LT((s.answer - dense).norm(), 1e-12 * dense.norm()) << c.what;
        const FactorHint lu_hint = under(sparse_lu(FactorOptions{}));
        const FactorSolution lu = factor_solve(c.matrix, b, false, nullptr, &lu_hint);
        EXPECT_FALSE(lu.cholesky) << c.what;
        EXPECT_LT((lu.answer - dense).norm(), 1e-12 * dense.norm()) << c.what;
    }
    // Positive semi-definite and singular: Cholesky declines, the LU finds
    // the zero pivot and its error reaches the caller.
    SparseMatrix floating(2, 2);
    floating.insert(0, 0) = 1.0;
    floating.insert(0, 1) = -1.0;
    floating.insert(1, 0) = -1.0;
    floating.insert(1, 1) = 1.0;
    floating.makeCompressed();
    EXPECT_THROW(factor_solve(floating, ones(2)), FactorError);
    EXPECT_EQ(cached_factor_count(), 0u);
}

// A conductance Laplacian of two separate chains (each floats on its own)
// bordered by `sources` port rows: the shape of the ideal-ground system.
struct Bordered {
    SparseMatrix matrix;
    Eigen::Index leading = 0;
    std::vector<int> anchors;
};

Bordered bordered(const std::vector<std::vector<std::pair<int, double>>>& ports, const std::vector<double>& resistance) {
    const int n = 12;  // nodes 0-5 and 6-11, two islands
    std::vector<Eigen::Triplet<double, int>> t;
    for (int k = 0; k + 1 < n; ++k) {
        if (k == 5) continue;
        const double g = 1.0 + 0.25 * k;
        t.emplace_back(k, k, g);
        t.emplace_back(k + 1, k + 1, g);
        t.emplace_back(k, k + 1, -g);
        t.emplace_back(k + 1, k, -g);
    }
    for (std::size_t s = 0; s < ports.size(); ++s) {
        const int col = n + static_cast<int>(s);
        for (const auto& [node, weight] : ports[s]) {
            t.emplace_back(node, col, -weight);
            t.emplace_back(col, node, -weight);
        }
        if (resistance[s] != 0.0) t.emplace_back(col, col, -resistance[s]);
    }
    Bordered out;
    out.matrix.resize(n + static_cast<int>(ports.size()), n + static_cast<int>(ports.size()));
    out.matrix.setFromTriplets(t.begin(), t.end());
    out.leading = n;
    out.anchors = {ports.front().front().first, 6};
    return out;
}

TEST_F(FactorCache, BorderedLaplacianIsSolvedThroughItsSchurComplement) {
    // The node block floats until anchored; the port rows tie it down.
    const struct Case {
        const char* what;
        std::vector<std::vector<std::pair<int, double>>> ports;
        std::vector<double> resistance;
    } cases[] = {
        {"ideal and resistive sources", {{{0, 0.25}, {1, 0.75}}, {{8, 1.0}}}, {0.0, 0.3}},
        {"two sources on one island", {{{2, 1.0}}, {{4, 0.5}, {5, 0.5}}, {{11, 1.0}}}, {0.1, 0.0, 0.2}},
    };
    for (const FactorOptions& form : {simplicial(), supernodal()}) {
        for (const Case& c : cases) {
            const Bordered system = bordered(c.ports, c.resistance);
            FactorHint hint = under(form);
            hint.leading = system.leading;
            hint.anchors = system.anchors;
            const Eigen::MatrixXd b = Eigen::MatrixXd::Random(system.matrix.rows(), 3);
            const Eigen::MatrixXd dense = Eigen::MatrixXd(system.matrix).fullPivLu().solve(b);
            clear_caches();
            const FactorSolution s = factor_solve(system.matrix, b, true, nullptr, &hint);
            EXPECT_TRUE(s.cholesky) << c.what;
            EXPECT_EQ(cached_cholesky_count(), 1u) << c.what;
            EXPECT_LT((s.answer - dense).norm(), 1e-12 * dense.norm()) << c.what;
            // A hit solves through the cached factor and border.
            const FactorSolution again = factor_solve(system.matrix, b, true, nullptr, &hint);
            EXPECT_TRUE(again.hit);
            EXPECT_EQ(again.answer, s.answer);
            // Without the hint the node block is not definite: the LU solves it.
            const FactorHint unhinted = under(form);
            const FactorSolution plain = factor_solve(system.matrix, b, false, nullptr, &unhinted);
            EXPECT_FALSE(plain.cholesky) << c.what;
            EXPECT_LT((plain.answer - dense).norm(), 1e-12 * dense.norm()) << c.what;
            // Anchors that do not make the block definite (an island left
            // floating), or lie outside it: the LU again.
            for (const std::vector<int>& anchors : {std::vector<int>{0}, std::vector<int>{0, 12}, std::vector<int>{0, 0}}) {
                FactorHint wrong = hint;
                wrong.anchors = anchors;
                const FactorSolution lu = factor_solve(system.matrix, b, false, nullptr, &wrong);
                EXPECT_FALSE(lu.cholesky) << c.what;
                EXPECT_LT((lu.answer - dense).norm(), 1e-12 * dense.norm()) << c.what;
            }
        }
    }
    // Dependent ideal constraints (the third port is the mean of the other
    // two): the border is singular, and the LU's verdict is the error.
    const Bordered dependent = bordered({{{0, 1.0}}, {{1, 1.0}}, {{0, 0.5}, {1, 0.5}}, {{7, 1.0}}}, {0, 0, 0, 0});
    FactorHint hint;
    hint.leading = dependent.leading;
    hint.anchors = dependent.anchors;
    hint.lu_ordering = ColumnOrdering::MmdAtPlusA;
    for (const FactorOptions& form : {simplicial(), supernodal()}) {
        hint.options = form;
        clear_caches();
        EXPECT_THROW(factor_solve(dependent.matrix, ones(dependent.matrix.rows()), true, nullptr, &hint), FactorError);
        EXPECT_EQ(cached_factor_count(), 0u);
    }
}

// The compressed-column pattern of the upper triangle of m's leading n x n
// block, every diagonal entry included.
std::pair<std::vector<int>, std::vector<int>> upper_pattern(const SparseMatrix& m, Eigen::Index n) {
    std::vector<int> outer{0}, inner;
    for (Eigen::Index j = 0; j < n; ++j) {
        bool diagonal = false;
        for (SparseMatrix::InnerIterator it(m, j); it && it.row() <= j; ++it) {
            inner.push_back(static_cast<int>(it.row()));
            diagonal = diagonal || it.row() == j;
        }
        if (!diagonal) inner.push_back(static_cast<int>(j));
        outer.push_back(static_cast<int>(inner.size()));
    }
    return {outer, inner};
}

TEST_F(FactorCache, AnAnalysisPlannedAheadGivesBitIdenticalAnswersOrIsSetAside) {
    const Bordered ported = bordered({{{0, 0.25}, {1, 0.75}}, {{8, 1.0}}}, {0.0, 0.3});
    struct System {
        const char* what;
        SparseMatrix matrix;
        FactorHint hint;
    };
    std::vector<System> systems;
    systems.push_back({"definite sheet", grid_conductance(25, 25), FactorHint{}});
    {
        FactorHint hint;
        hint.leading = ported.leading;
        hint.anchors = ported.anchors;
        systems.push_back({"anchored islands with a border", ported.matrix, hint});
    }
    FactorOptions dissection;
    dissection.cholesky_ordering = CholeskyOrdering::NestedDissection;
    for (const FactorOptions& options : {FactorOptions{}, dissection, supernodal(), simplicial()}) {
        for (const System& system : systems) {
            FactorHint base = system.hint;
            base.options = options;
            const SparseMatrix& m = system.matrix;
            const Eigen::Index n = system.hint.leading >= 0 ? system.hint.leading : m.rows();
            const std::int64_t bordering = m.rows() - n + static_cast<std::int64_t>(system.hint.anchors.size());
            const Eigen::MatrixXd b = Eigen::MatrixXd::Random(m.rows(), 2);
            const FactorSolution plain = factor_solve(m, b, false, nullptr, &base);
            ASSERT_TRUE(plain.cholesky) << system.what;
            const auto [outer, inner] = upper_pattern(m, n);
            auto planned_with = [&](std::vector<int> o, std::vector<int> i, std::int64_t border) {
                FactorHint hint = base;
                hint.plan = plan_cholesky(std::move(o), std::move(i), border, options);
                EXPECT_TRUE(hint.plan) << system.what;
                return hint;
            };
            {
                const FactorHint hint = planned_with(outer, inner, bordering);
                EXPECT_EQ(factor_solve(m, b, false, nullptr, &hint).answer, plain.answer) << system.what;
                EXPECT_TRUE(plan_was_taken(*hint.plan)) << system.what;
            }
            // Plans that do not fit: another pattern (one entry less), another
            // border, other settings by the time of the factorisation.
            std::vector<int> fewer_outer = outer, fewer_inner = inner;
            ASSERT_EQ(fewer_inner[static_cast<std::size_t>(outer[1])], 0);  // column 1 starts at row 0
            fewer_inner.erase(fewer_inner.begin() + outer[1]);
            for (std::size_t j = 2; j < fewer_outer.size(); ++j) --fewer_outer[j];
            FactorOptions other_ordering = options;
            other_ordering.cholesky_ordering = options.cholesky_ordering == CholeskyOrdering::Amd
                                                   ? CholeskyOrdering::NestedDissection
                                                   : CholeskyOrdering::Amd;
            const struct Misfit {
                const char* what;
                FactorHint hint;
                FactorOptions later;
            } misfits[] = {
                {"another pattern", planned_with(fewer_outer, fewer_inner, bordering), options},
                {"another border", planned_with(outer, inner, bordering + 1), options},
                {"another ordering", planned_with(outer, inner, bordering), other_ordering},
            };
            for (const Misfit& misfit : misfits) {
                FactorHint hint = misfit.hint;
                hint.options = misfit.later;
                const FactorSolution s = factor_solve(m, b, false, nullptr, &hint);
                if (misfit.later == options) {
                    EXPECT_EQ(s.answer, plain.answer) << system.what << ": " << misfit.what;
                }
                EXPECT_LT((m * s.answer - b).norm(), 1e-9 * b.norm()) << system.what << ": " << misfit.what;
                EXPECT_FALSE(plan_was_taken(*misfit.hint.plan)) << system.what << ": " << misfit.what;
            }
            // A cache hit leaves its plan untaken (and does not wait for it).
            clear_caches();
            factor_solve(m, b, true, nullptr, &base);
            const FactorHint hint = planned_with(outer, inner, bordering);
            EXPECT_TRUE(factor_solve(m, b, true, nullptr, &hint).hit) << system.what;
            EXPECT_FALSE(plan_was_taken(*hint.plan)) << system.what;
        }
    }
    // Nothing to plan when the options never factorise by Cholesky.
    const auto [outer, inner] = upper_pattern(systems[0].matrix, systems[0].matrix.rows());
    EXPECT_FALSE(plan_cholesky(outer, inner, 0, sparse_lu(FactorOptions{})));
}

TEST_F(FactorCache, ManyBorderColumnsAcrossALargeSheetAgreeWithTheSparseLu) {
    // A floating 60 x 40 sheet (a few hundred supernodes) bordered by an
    // ideal source along its left edge, a resistive source at one node and
    // thirty barrel-like columns, each joining a weighted pair of cells to
    // another pair under a negative series term: every border column reaches
    // a different part of the elimination tree, some only near the root.
    const int nx = 60, ny = 40, n = nx * ny;
    auto id = [nx](int x, int y) { return y * nx + x; };
    std::vector<Eigen::Triplet<double, int>> t;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x)
            for (auto [dx, dy] : {std::pair{1, 0}, {0, 1}}) {
                const int xx = x + dx, yy = y + dy;
                if (xx >= nx || yy >= ny) continue;
                const double g = 1.0 + 0.01 * ((x * 7 + y * 3) % 11);
                t.emplace_back(id(x, y), id(x, y), g);
                t.emplace_back(id(xx, yy), id(xx, yy), g);
                t.emplace_back(id(x, y), id(xx, yy), -g);
                t.emplace_back(id(xx, yy), id(x, y), -g);
            }
    int col = n;
    auto border = [&](const std::vector<std::pair<int, double>>& cells, double diagonal) {
        for (const auto& [node, w] : cells) {
            t.emplace_back(node, col, w);
            t.emplace_back(col, node, w);
        }
        if (diagonal != 0.0) t.emplace_back(col, col, diagonal);
        ++col;
    };
    std::vector<std::pair<int, double>> edge;
    for (int y = 0; y < ny; ++y) edge.emplace_back(id(0, y), -1.0 / ny);
    border(edge, 0.0);
    border({{id(nx - 1, ny / 2), -1.0}}, -0.5);
    for (int k = 0; k < 30; ++k) {
        const int x = (k * 37) % (nx - 1), y = (k * 23) % (ny - 1);
        const int x2 = (x + 17 + k) % (nx - 1), y2 = (y + 11) % (ny - 1);
        border({{id(x, y), 0.25}, {id(x + 1, y), 0.75}, {id(x2, y2), -0.5}, {id(x2, y2 + 1), -0.5}}, -0.1 - 0.01 * k);
    }
    SparseMatrix matrix(col, col);
    matrix.setFromTriplets(t.begin(), t.end());
    FactorHint hint;
    hint.leading = n;
    hint.anchors = {id(0, 0)};
    const Eigen::MatrixXd b = Eigen::MatrixXd::Random(col, 2);
    const FactorHint lu_hint = under(sparse_lu(FactorOptions{}));
    const FactorSolution lu = factor_solve(matrix, b, false, nullptr, &lu_hint);
    EXPECT_FALSE(lu.cholesky);
    Eigen::MatrixXd by_columns_answer;
    for (const FactorOptions& form : {simplicial(), supernodal()}) {
        const bool by_columns = form.simplicial_below > n;  // else supernodal
        hint.options = form;
        const FactorSolution s = factor_solve(matrix, b, false, nullptr, &hint);
        EXPECT_TRUE(s.cholesky) << by_columns;
        EXPECT_LT((s.answer - lu.answer).norm(), 1e-10 * lu.answer.norm()) << by_columns;
        EXPECT_LT((matrix * s.answer - b).norm(), 1e-12 * b.norm() * matrix.norm()) << by_columns;
        // The two forms differ by rounding only.
        if (by_columns) by_columns_answer = s.answer;
        else EXPECT_LT((s.answer - by_columns_answer).norm(), 1e-12 * by_columns_answer.norm());
    }
}

TEST_F(FactorCache, AColumnByColumnFactorSharedOutAmongThreadsIsTheSameBitForBit) {
    // A long 8 x 3000 strip tied down at its border: a sparse factor of some
    // millions of operations, whose elimination tree the factorisation
    // splits between threads. Shifted down by 0.37 it is indefinite, with a
    // positive diagonal: the factorisation fails part-way, and the LU takes it.
    const SparseMatrix definite = grid_conductance(8, 3000);
    SparseMatrix indefinite = definite;
    for (int k = 0; k < indefinite.rows(); ++k) indefinite.coeffRef(k, k) -= 0.37;
    const Eigen::MatrixXd b = Eigen::MatrixXd::Random(definite.rows(), 2);
    for (const auto& [what, matrix, cholesky] :
         {std::tuple{"definite", definite, true}, std::tuple{"indefinite", indefinite, false}}) {
        const FactorHint lu_hint = under(sparse_lu(FactorOptions{}));
        const FactorSolution lu = factor_solve(matrix, b, false, nullptr, &lu_hint);
        Eigen::MatrixXd first;
        for (unsigned threads : {1u, 2u, 4u, 3u}) {
            const FactorHint hint = under(on_threads(threads));
            const FactorSolution s = factor_solve(matrix, b, false, nullptr, &hint);
            EXPECT_EQ(s.cholesky, cholesky) << what << " on " << threads;
            EXPECT_LT((s.answer - lu.answer).norm(), 1e-12 * lu.answer.norm()) << what << " on " << threads;
            if (first.size() == 0) first = s.answer;
            else EXPECT_TRUE(s.answer == first) << what << " on " << threads;
        }
    }
}

namespace {

// `copies` separate copies of `block` down the diagonal: a system of
// several connected parts, which minimum degree orders part by part on the
// factorisation's helper threads.
SparseMatrix block_diagonal(const SparseMatrix& block, int copies) {
    std::vector<Eigen::Triplet<double>> entries;
    for (int c = 0; c < copies; ++c)
        for (int k = 0; k < block.outerSize(); ++k)
            for (SparseMatrix::InnerIterator it(block, k); it; ++it)
                entries.emplace_back(static_cast<int>(it.row()) + c * block.rows(),
                                     static_cast<int>(it.col()) + c * block.cols(), it.value());
    SparseMatrix m(block.rows() * copies, block.cols() * copies);
    m.setFromTriplets(entries.begin(), entries.end());
    return m;
}

// The signals blocked by thread `task` of this process, from its status file.
unsigned long long blocked_signals(const std::string& task) {
    std::ifstream status("/proc/self/task/" + task + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

}  // namespace

TEST_F(FactorCache, ThreadsKeptByTheFactorisationNeverTakeAnInterrupt) {
    // The program's interrupt handler removes the output files' temporaries;
    // a file being entered in their registry holds interrupts back on its
    // own thread, which is no hold at all if a helper kept for the process
    // can take the signal instead.
    const FactorHint four = under(on_threads(4));
    const SparseMatrix parts = block_diagonal(grid_conductance(30, 30), 4);
    const auto [outer, inner] = upper_pattern(parts, parts.rows());
    plan_cholesky(outer, inner, 0, four.options).reset();  // a plan set aside, perhaps still at work
    ASSERT_TRUE(factor_solve(parts, ones(parts.rows()), false, nullptr, &four).cholesky);
    const std::string self = std::to_string(gettid());
    const unsigned long long interrupts = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    int others = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string id = task.path().filename().string();
        if (id == self) continue;
        ++others;
        EXPECT_EQ(blocked_signals(id) & interrupts, interrupts) << "thread " << id;
    }
    EXPECT_GT(others, 0);
}

// Ends the process while a plan set aside is still at work, its ordering
// to be shared with the factorisation's helpers.
[[noreturn]] void end_with_a_plan_at_work() {
    const FactorHint four = under(on_threads(4));
    // The list of plans set aside is made before the helpers are.
    const SparseMatrix sheet = grid_conductance(5, 5);
    const auto [outer, inner] = upper_pattern(sheet, sheet.rows());
    plan_cholesky(outer, inner, 0, four.options).reset();
    auto parts = std::make_shared<SparseMatrix>(block_diagonal(grid_conductance(30, 30), 4));
    if (!factor_solve(*parts, ones(parts->rows()), false, nullptr, &four).cholesky) std::_Exit(3);
    plan_cholesky([parts] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // still at work at the exit
        auto [o, i] = upper_pattern(*parts, parts->rows());
        return PlannedPattern{std::move(o), std::move(i), 0};
    }, four.options).reset();
    std::exit(0);
}

// The threads of this process.
std::size_t task_count() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Factorises, on the threads `options` asks for, systems whose orderings and
// kernels fan out to helpers deep inside: several parts ordered side by
// side, a plane in supernodes; ends with 0 when the process then has exactly
// `expected_growth` more threads than before (none, or some: -1).
[[noreturn]] void factorise_and_count_threads(const FactorOptions& options, int expected_growth) {
    const std::size_t before = task_count();
    const FactorHint hint = under(options);
    for (const SparseMatrix& m : {block_diagonal(grid_conductance(30, 30), 4), grid_conductance(200, 200)})
        if (!factor_solve(m, ones(m.rows()), false, nullptr, &hint).cholesky) std::_Exit(3);
    const std::size_t grown = task_count() - before;
    std::_Exit(expected_growth < 0 ? (grown > 0 ? 0 : 4) : (grown == static_cast<std::size_t>(expected_growth) ? 0 : 4));
}

TEST_F(FactorCache, TheThreadCountReachesEveryHelperOfTheFactorisation) {
    // The count goes with the call, not with the process: one thread asked
    // for starts no helper anywhere down the factorisation, several do. In a
    // process of its own, whose helpers are not yet started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(factorise_and_count_threads(on_threads(1), 0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(factorise_and_count_threads(supernodal(on_threads(1)), 0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(factorise_and_count_threads(on_threads(4), -1), ::testing::ExitedWithCode(0), "");
}

TEST_F(FactorCache, APlanSetAsideAsTheProcessEndsStillFindsItsHelpers) {
    // The helpers were once destroyed at exit before the plans set aside
    // were joined, and a plan still ordering asked the destroyed helpers for
    // help. In a process of its own: the order of its statics is the point.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(end_with_a_plan_at_work(), ::testing::ExitedWithCode(0), "");
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs `body` in a child process whose address space may grow by only
// `headroom` bytes; returns the child's exit status. (The address sanitizer's
// reservations exceed any such limit: its build has no use for this.)
constexpr int SPUN = 200;
int in_small_address_space(std::size_t headroom, const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        std::size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
        const rlimit cap{limit, limit};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(90);
        _exit(body());
    }
    // A child still running after two minutes is spinning: it is ended and
    // told apart from any status it could give.
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return SPUN;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
#endif

TEST_F(FactorCache, RunningOutOfMemoryIsAMemoryErrorInEitherFactorisation) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit leaves";
#else
    // A sheet of 490,000 nodes needs several hundred megabytes to factorise;
    // 64 MB more than the child holds is not enough for either method.
    const SparseMatrix sheet = grid_conductance(700, 700);
    const Eigen::MatrixXd b = ones(sheet.rows());
    for (const FactorOptions& options : {FactorOptions{}, sparse_lu(symmetric_factor_options())}) {
        const FactorHint hint = under(options);
        std::string message;
        const int status = in_small_address_space(64u << 20, [&] {
            try {
                factor_solve(sheet, b, true, nullptr, &hint);
            } catch (const MemoryError& e) {
                const std::string text = e.what();
                return text.rfind("Not enough memory to factorise the sparse system of 490,000 equations", 0) == 0 ? 0
                                                                                                                  : 1;
            } catch (const FactorError&) {
                return 2;
            } catch (...) {
                return 3;
            }
            return 4;  // solved after all
        });
        EXPECT_EQ(status, 0) << (options.method == FactorMethod::SparseLU ? "sparse LU" : "Cholesky");
    }
    // MemoryError is not a RuntimeError: the solvers' handlers of failed
    // factorisations never turn it into a singular-system sentence.
    const MemoryError e("x");
    EXPECT_EQ(dynamic_cast<const RuntimeError*>(static_cast<const Error*>(&e)), nullptr);
    EXPECT_STREQ(e.type_name(), "MemoryError");
#endif
}

TEST_F(FactorCache, TooLittleRoomForTheDenseKernelsIsAMemoryErrorNotASpin) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit leaves";
#else
    // A 3,600-node sheet factorises in a few megabytes, but the dense
    // kernels under both factorisations map a workspace of their own (some
    // 128 MB) on their first call, and retry that for ever when it does not
    // fit. With 48 MB to spare, the solve has to end: with the memory
    // sentence, or with the answer where the workspace was already there
    // (an earlier test in this process made it).
    const SparseMatrix sheet = grid_conductance(60, 60);
    const Eigen::MatrixXd b = ones(sheet.rows());
    for (const FactorOptions& options : {FactorOptions{}, sparse_lu(symmetric_factor_options())}) {
        const FactorHint hint = under(options);
        const int status = in_small_address_space(48u << 20, [&] {
            try {
                const FactorSolution s = factor_solve(sheet, b, true, nullptr, &hint);
                return (sheet * s.answer - b).norm() < 1e-9 * b.norm() ? 4 : 5;
            } catch (const MemoryError& e) {
                const std::string text = e.what();
                return text.rfind("Not enough memory to factorise the sparse system of 3,600 equations", 0) == 0 ? 0
                                                                                                                : 1;
            } catch (...) {
                return 3;
            }
        });
        EXPECT_TRUE(status == 0 || status == 4)
            << (options.method == FactorMethod::SparseLU ? "sparse LU" : "Cholesky") << ": status " << status;
    }
#endif
}

// The cancellable solve starts threads, after which the allocator places a
// small address space differently: these come after the test above.

// Holds every factorisation given its hint (or the first `held`) at its
// start until released, and tells on which thread each one ran.
class HeldFactorisations {
public:
    explicit HeldFactorisations(std::size_t held = std::numeric_limits<std::size_t>::max()) {
        hint_.before_factorising = [this, held] {
            std::unique_lock lock(mutex_);
            threads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
            if (threads_.size() > held) return;
            changed_.wait(lock, [this] { return released_; });
        };
    }
    ~HeldFactorisations() {
        release();
        join_abandoned_factorisations();
    }
    const FactorHint* hint() const { return &hint_; }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Waits until `count` factorisations have started.
    void wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return threads_.size() >= count; });
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    FactorHint hint_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::vector<std::thread::id> threads_;
};

TEST_F(FactorCache, CancelLeavesAHeldFactorisationBehindAndDropsIt) {
    auto g = std::make_shared<const SparseMatrix>(grid_conductance(30, 20));
    auto b = std::make_shared<const Eigen::MatrixXd>(Eigen::MatrixXd::Random(g->rows(), 1));
    const SparseMatrix expected_matrix = *g;
    const Eigen::MatrixXd expected_rhs = *b;
    {
        HeldFactorisations held;
        CancelEvent event;
        using Clock = std::chrono::steady_clock;
        Clock::time_point requested;
        std::thread canceller([&] {
            held.wait_for(1);
            requested = Clock::now();
            event.set();
        });
        EXPECT_THROW(cancellable_factor_solve(g, b, true, held.hint(), Cancel(event)), AnalysisCancelled);
        const auto returned = Clock::now();
        canceller.join();
        EXPECT_LT(returned - requested, std::chrono::seconds(1));
        ASSERT_EQ(held.threads().size(), 1u);
        EXPECT_NE(held.threads()[0], std::this_thread::get_id());
        // The factorisation, still held, owns what it reads.
        g.reset();
        b.reset();
        held.release();
    }
    EXPECT_EQ(cached_factor_count(), 0u);

    // A token that is never set: the same answer and cache use as factor_solve.
    g = std::make_shared<const SparseMatrix>(expected_matrix);
    b = std::make_shared<const Eigen::MatrixXd>(expected_rhs);
    CancelEvent unset;
    const FactorSolution first = cancellable_factor_solve(g, b, true, nullptr, Cancel(unset));
    EXPECT_FALSE(first.hit);
    EXPECT_EQ(cached_factor_count(), 1u);
    const FactorSolution again = cancellable_factor_solve(g, b, true, nullptr, Cancel(unset));
    EXPECT_TRUE(again.hit);
    const FactorSolution plain = factor_solve(expected_matrix, expected_rhs);
    EXPECT_TRUE(plain.hit);
    EXPECT_EQ(first.answer, plain.answer);
    EXPECT_EQ(again.answer, plain.answer);
    EXPECT_FALSE(cancellable_factor_solve(g, b, false, nullptr, Cancel(unset)).hit);
    EXPECT_EQ(cached_factor_count(), 1u);

    // A token set before the call: nothing starts.
    CancelEvent set;
    set.set();
    clear_caches();
    EXPECT_THROW(cancellable_factor_solve(g, b, true, nullptr, Cancel(set)), AnalysisCancelled);
    EXPECT_EQ(cached_factor_count(), 0u);
}

TEST_F(FactorCache, AnAbandonedFactorisationHoldsUpNoLaterCacheUse) {
    HeldFactorisations held(1);
    {
        auto g = std::make_shared<const SparseMatrix>(grid_conductance(30, 20));
        auto b = std::make_shared<const Eigen::MatrixXd>(ones(g->rows()));
        CancelEvent event;
        std::thread canceller([&] {
            held.wait_for(1);
            event.set();
        });
        EXPECT_THROW(cancellable_factor_solve(g, b, true, held.hint(), Cancel(event)), AnalysisCancelled);
        canceller.join();
    }
    // The next run, while the abandoned factorisation is still held: its
    // mesh, ordering, factorisation and solve all go through.
    const SparseMatrix next = grid_conductance(12, 9);
    auto run = std::async(std::launch::async, [&] {
        cached_mesh("next", [] { return std::make_shared<const Network>(); });
        column_permutation(next, ColumnOrdering::MmdAtPlusA);
        CancelEvent unset;
        return cancellable_factor_solve(std::make_shared<const SparseMatrix>(next),
                                        std::make_shared<const Eigen::MatrixXd>(ones(next.rows())), true,
                                        held.hint(), Cancel(unset));
    });
    const auto status = run.wait_for(std::chrono::seconds(20));
    if (status != std::future_status::ready) held.release();
    ASSERT_EQ(status, std::future_status::ready);
    const FactorSolution solved = run.get();
    EXPECT_LT((next * solved.answer - ones(next.rows())).norm(), 1e-12 * ones(next.rows()).norm());
    EXPECT_EQ(cached_factor_count(), 1u);
    held.release();
    join_abandoned_factorisations();
    EXPECT_EQ(cached_factor_count(), 1u);  // the abandoned one stored nothing
}

TEST_F(FactorCache, WithoutATokenTheCallingThreadFactorises) {
    HeldFactorisations held;
    held.release();
    auto g = std::make_shared<const SparseMatrix>(grid_conductance(10, 10));
    auto b = std::make_shared<const Eigen::MatrixXd>(ones(g->rows()));
    const FactorSolution s = cancellable_factor_solve(g, b, true, held.hint(), Cancel());
    ASSERT_EQ(held.threads().size(), 1u);
    EXPECT_EQ(held.threads()[0], std::this_thread::get_id());
    EXPECT_LT((*g * s.answer - *b).norm(), 1e-12 * b->norm());
}

TEST_F(FactorCache, CancellableFailuresPassThroughAndStoreNothing) {
    SparseMatrix singular(3, 3);
    singular.insert(0, 0) = 1.0;
    singular.insert(2, 2) = 1.0;
    singular.insert(1, 0) = 1.0;
    singular.makeCompressed();
    CancelEvent unset;
    EXPECT_THROW(cancellable_factor_solve(std::make_shared<const SparseMatrix>(singular),
                                          std::make_shared<const Eigen::MatrixXd>(ones(3)), true, nullptr,
                                          Cancel(unset)),
                 FactorError);
    EXPECT_EQ(cached_factor_count(), 0u);
}


// --- mesh cache -------------------------------------------------------------------------

class MeshCache : public ::testing::Test {
protected:
    void SetUp() override { clear_caches(); }
    void TearDown() override { clear_caches(); }

    // Requests `key`; counts factory calls.
    std::pair<std::shared_ptr<const Network>, bool> get(const std::string& key) {
        return cached_mesh(key, [this] {
            ++built;
            return std::make_shared<const Network>();
        });
    }
    int built = 0;
};

TEST_F(MeshCache, HitsShareTheNetworkAndLeastRecentlyUsedIsDropped) {
    auto [a1, hit_a1] = get("A");
    auto [a2, hit_a2] = get("A");
    EXPECT_FALSE(hit_a1);
    EXPECT_TRUE(hit_a2);
    EXPECT_EQ(a1.get(), a2.get());  // the same object, not a copy
    get("B");
    get("C");  // drops A
    EXPECT_EQ(cached_mesh_count(), 2u);
    EXPECT_EQ(built, 3);
    EXPECT_FALSE(get("A").second);  // built again; drops B: order C, A
    EXPECT_EQ(built, 4);
    EXPECT_TRUE(get("C").second);  // a hit is a use: order A, C
    get("D");                      // drops A, C stays
    EXPECT_TRUE(get("C").second);
    EXPECT_FALSE(get("A").second);
    // A network dropped from the cache lives on for whoever holds it.
    EXPECT_EQ(a1.use_count(), 2);
}

TEST_F(MeshCache, FailingFactoryStoresNothing) {
    get("A");
    auto failing = []() -> std::shared_ptr<const Network> { throw AnalysisError("Select a power net."); };
    EXPECT_THROW(cached_mesh("B", failing), AnalysisError);
    EXPECT_EQ(cached_mesh_count(), 1u);
    EXPECT_TRUE(get("A").second);
    EXPECT_FALSE(get("B").second);
    EXPECT_EQ(built, 2);
}

TEST_F(MeshCache, FactoryRunsOutsideTheLock) {
    // A factory that waits for another thread to use the cache would
    // deadlock if the lock were held while meshing.
    auto result = cached_mesh("A", [this] {
        std::thread other([this] { get("B"); });
        other.join();
        return std::make_shared<const Network>();
    });
    EXPECT_FALSE(result.second);
    EXPECT_EQ(cached_mesh_count(), 2u);
}

TEST_F(MeshCache, AKeyWorkedOutBesideTheFactoryIsTheOneStored) {
    // Each request: the key it gives, whether it is worked out beside the
    // factory (on an empty cache) or before it, and whether it hits.
    const struct Request {
        const char* key;
        bool beside;
        bool hit;
    } requests[] = {{"A", true, false}, {"A", false, true}, {"B", false, false}, {"B", false, true}};
    for (const Request& request : requests) {
        std::mutex mutex;
        std::condition_variable signal;
        bool factory_started = false, key_saw_factory = false, key_done = false, done_before = false;
        auto key = [&]() -> std::string {
            std::unique_lock lock(mutex);
            // Bounded, so that a key worked out first fails and does not hang.
            if (request.beside)
                key_saw_factory = signal.wait_for(lock, std::chrono::seconds(5), [&] { return factory_started; });
            key_done = true;
            return request.key;
        };
        auto factory = [&] {
            {
                std::lock_guard guard(mutex);
                factory_started = true;
                done_before = key_done;
            }
            signal.notify_all();
            ++built;
            return std::make_shared<const Network>();
        };
        const auto [network, hit] = cached_mesh(std::function<std::string()>(key), factory);
        EXPECT_EQ(hit, request.hit) << request.key;
        EXPECT_EQ(factory_started, !request.hit) << request.key;
        EXPECT_EQ(key_saw_factory, request.beside) << request.key;
        if (!request.hit && !request.beside) {
            EXPECT_TRUE(done_before) << request.key;
        }
    }
    EXPECT_EQ(built, 2);
    EXPECT_TRUE(get("A").second);
    EXPECT_TRUE(get("B").second);
}

TEST_F(MeshCache, ClearCachesEmptiesBoth) {
    get("A");
    factor_solve(small_matrix(), ones(4));
    clear_caches();
    EXPECT_EQ(cached_mesh_count(), 0u);
    EXPECT_EQ(cached_factor_count(), 0u);
    EXPECT_FALSE(get("A").second);
    EXPECT_FALSE(factor_solve(small_matrix(), ones(4)).hit);
}

// --- mesh key ---------------------------------------------------------------------------

CopperItem copper(const std::string& id, const std::string& net, int layer, double x0) {
    CopperItem c;
    c.id = id;
    c.kind = CopperKind::Track;
    c.net = net;
    c.layer = layer;
    c.polygon = make_box(x0, 0.0, x0 + 0.01, 0.001);
    c.metadata["width"] = 0.001;
    c.metadata["start"] = std::pair{x0, 0.0005};
    return c;
}

Contact contact(const std::string& id, const std::string& label, const std::string& net, double x) {
    Contact c;
    c.id = id;
    c.label = label;
    c.net = net;
    c.x = x;
    c.y = 0.0005;
    c.layers = {0};
    c.item_ids = {id + ":0"};
    return c;
}

BoardData sample_board() {
    BoardData b;
    b.filename = "demo.kicad_pcb";
    b.kicad_version = "8.0.4";
    b.layers = {Layer{0, "F.Cu", 3.5e-5, 1.75e-5}, Layer{31, "B.Cu", std::nullopt, std::nullopt}};
    b.nets = {"VCC", "GND", "SIG"};
    b.items = {copper("t1:0", "VCC", 0, 0.0), copper("t2:31", "GND", 31, 0.0), copper("t3:0", "SIG", 0, 0.02)};
    b.contacts = {contact("p1", "J1.1", "VCC", 0.0), contact("p2", "U1.1", "VCC", 0.01),
                  contact("p3", "J1.2", "GND", 0.0), contact("p4", "R1.1", "SIG", 0.02)};
    Via v;
    v.id = "v1";
    v.net = "SIG";
    v.x = 0.025;
    v.diameter = 0.0006;
    v.drill = 0.0003;
    v.layers = {0, 31};
    b.vias = {v};
    b.outline = make_box(0.0, 0.0, 0.05, 0.05);
    b.board_thickness = 0.0016;
    b.warnings = {"Layer B.Cu thickness ASSUMED 35 um."};
    return b;
}

SimulationConfig sample_setup(bool adaptive) {
    SimulationConfig c;
    c.adaptive = adaptive;
    Source s;
    s.name = "VIN";
    s.contact = "J1.1";
    s.return_contact = "J1.2";
    Source s2 = s;
    s2.name = "AUX";
    s2.contact = "p2";
    c.sources = {s, s2};
    Load l;
    l.name = "CPU";
    l.contact = "U1.1";
    c.loads = {l};
    return c;
}

struct KeyCase {
    const char* what;
    std::function<void(BoardData&, SimulationConfig&)> change;
    bool changes_key;
};

void check_key_cases(bool adaptive, const std::vector<KeyCase>& cases) {
    const std::string base = mesh_key(sample_board(), sample_setup(adaptive));
    for (const auto& c : cases) {
        BoardData board = sample_board();
        SimulationConfig setup = sample_setup(adaptive);
        c.change(board, setup);
        EXPECT_EQ(mesh_key(board, setup) != base, c.changes_key)
            << c.what << (adaptive ? " (adaptive)" : " (uniform)");
    }
}

using B = BoardData;
using S = SimulationConfig;

TEST(MeshKey, IsSha256HexAndDeterministic) {
    const std::string key = mesh_key(sample_board(), sample_setup(false));
    EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(mesh_key(sample_board(), sample_setup(false)), key);
    BoardData bare = sample_board();
    bare.items.clear();
    EXPECT_TRUE(std::regex_match(mesh_key(bare, sample_setup(false)), std::regex("[0-9a-f]{64}")));
    SimulationConfig odd = sample_setup(false);
    odd.mesh_size = std::numeric_limits<double>::quiet_NaN();
    const std::string nan_key = mesh_key(sample_board(), odd);
    odd.mesh_size = std::numeric_limits<double>::infinity();
    EXPECT_NE(mesh_key(sample_board(), odd), nan_key);
}

TEST(MeshKey, SolveSideAndForeignInputsLeaveItUnchanged) {
    const std::vector<KeyCase> cases = {
        {"source voltage", [](B&, S& s) { s.sources[0].voltage = 12.0; }, false},
        {"source resistance", [](B&, S& s) { s.sources[0].resistance = 1.0; }, false},
        {"source ideal", [](B&, S& s) { s.sources[0].ideal = true; }, false},
        {"source limit", [](B&, S& s) { s.sources[0].max_current = 9.0; }, false},
        {"source name", [](B&, S& s) { s.sources[0].name = "MAIN"; }, false},
        {"load kind", [](B&, S& s) { s.loads[0].kind = LOAD_CONSTANT_POWER; }, false},
        {"load current", [](B&, S& s) { s.loads[0].current = 7.0; }, false},
        {"load resistance", [](B&, S& s) { s.loads[0].resistance = 7.0; }, false},
        {"load power", [](B&, S& s) { s.loads[0].power = 7.0; }, false},
        {"tolerance", [](B&, S& s) { s.tolerance = 1e-3; }, false},
        {"nonlinear tolerance", [](B&, S& s) { s.nonlinear_tolerance = 1e-3; }, false},
        {"nonlinear iterations", [](B&, S& s) { s.nonlinear_max_iterations = 5; }, false},
        {"minimum load voltage", [](B&, S& s) { s.minimum_load_voltage = 1.0; }, false},
        {"drop limit", [](B&, S& s) { s.drop_limit_percent = 1.0; }, false},
        {"density limit", [](B&, S& s) { s.density_limit = 1.0; }, false},
        {"via current limit", [](B&, S& s) { s.via_current_limit = 1.0; }, false},
        {"foreign net copper", [](B& b, S&) { b.items[2].polygon = make_box(0.0, 0.0, 1.0, 1.0); }, false},
        {"foreign net metadata", [](B& b, S&) { b.items[2].metadata["width"] = 0.5; }, false},
        {"foreign net item added", [](B& b, S&) { b.items.push_back(copper("t9:0", "SIG", 0, 0.03)); }, false},
        {"file name", [](B& b, S&) { b.filename = "other.kicad_pcb"; }, false},
        {"KiCad version", [](B& b, S&) { b.kicad_version = "9.0"; }, false},
        {"net names", [](B& b, S&) { b.nets.push_back("NEW"); }, false},
        {"outline", [](B& b, S&) { b.outline.reset(); }, false},
        {"context items", [](B& b, S&) { b.context_items.push_back(ContextItem{}); }, false},
    };
    check_key_cases(false, cases);
    check_key_cases(true, cases);
    check_key_cases(false, {
        {"source added", [](B&, S& s) { s.sources.push_back(s.sources[0]); }, false},
        {"load removed", [](B&, S& s) { s.loads.clear(); }, false},
        {"source moved", [](B&, S& s) { s.sources[0].contact = "p2"; }, false},
        {"return moved", [](B&, S& s) { s.sources[0].return_contact = "p3"; }, false},
        {"sources swapped", [](B&, S& s) { std::swap(s.sources[0], s.sources[1]); }, false},
    });
}

TEST(MeshKey, MeshInputsChangeIt) {
    const std::vector<KeyCase> cases = {
        {"power copper moved", [](B& b, S&) { b.items[0].polygon = make_box(0.0, 0.0, 0.0101, 0.001); }, true},
        {"return copper, ideal ground", [](B& b, S&) { b.items[1].polygon = make_empty_polygon(); }, true},
        {"power item id", [](B& b, S&) { b.items[0].id = "t1:1"; }, true},
        {"power item layer", [](B& b, S&) { b.items[0].layer = 31; }, true},
        {"power item kind", [](B& b, S&) { b.items[0].kind = CopperKind::Arc; }, true},
        {"power metadata value", [](B& b, S&) { b.items[0].metadata["width"] = 0.0011; }, true},
        {"power metadata real to flag", [](B& b, S&) { b.items[0].metadata["width"] = true; }, true},
        {"power metadata key added", [](B& b, S&) { b.items[0].metadata["stale"] = false; }, true},
        {"power metadata pair", [](B& b, S&) { b.items[0].metadata["start"] = std::pair{0.0, 0.0004}; }, true},
        {"power items reordered", [](B& b, S&) { std::swap(b.items[0], b.items[1]); }, true},
        {"power item joins net", [](B& b, S&) { b.items[2].net = "VCC"; }, true},
        {"layer thickness now absent", [](B& b, S&) { b.layers[0].thickness.reset(); }, true},
        {"layer depth given", [](B& b, S&) { b.layers[1].z = 0.0016; }, true},
        {"layer renamed", [](B& b, S&) { b.layers[1].name = "In1.Cu"; }, true},
        {"foreign contact x", [](B& b, S&) { b.contacts[3].x = 0.021; }, true},
        {"contact label", [](B& b, S&) { b.contacts[0].label = "J1.9"; }, true},
        {"contact item ids split", [](B& b, S&) { b.contacts[0].item_ids = {"p1:0", "x"}; }, true},
        {"contact ids that could forge a list",
         [](B& b, S&) { b.contacts[0].item_ids = {"p1:0', 'x"}; }, true},
        {"contact kind", [](B& b, S&) { b.contacts[0].kind = "via"; }, true},
        {"foreign via drill", [](B& b, S&) { b.vias[0].drill = 0.0004; }, true},
        {"via unsupported", [](B& b, S&) { b.vias[0].unsupported_reason = "Back-drilled via."; }, true},
        {"via kind", [](B& b, S&) { b.vias[0].kind = "pad barrel"; }, true},
        {"board thickness unknown", [](B& b, S&) { b.board_thickness.reset(); }, true},
        {"board warning added", [](B& b, S&) { b.warnings.push_back("Zone Z1 is stale."); }, true},
        {"nets exchanged", [](B&, S& s) { std::swap(s.power_net, s.return_net); }, true},
        {"other power net", [](B&, S& s) { s.power_net = "SIG"; }, true},
        {"temperature", [](B&, S& s) { s.temperature = 25.0; }, true},
        {"rho20", [](B&, S& s) { s.rho20 = 1.7e-8; }, true},
        {"alpha", [](B&, S& s) { s.alpha = 0.004; }, true},
        {"mesh size", [](B&, S& s) { s.mesh_size = 0.00025; }, true},
        {"max nodes", [](B&, S& s) { s.max_nodes = 150001; }, true},
        {"copper thickness", [](B&, S& s) { s.copper_thickness = 7e-5; }, true},
        {"via plating", [](B&, S& s) { s.via_plating = 2e-5; }, true},
        {"board thickness", [](B&, S& s) { s.board_thickness = 0.0008; }, true},
        {"ideal ground", [](B&, S& s) { s.ideal_ground = false; }, true},
        {"adaptive levels", [](B&, S& s) { s.adaptive_levels = 4; }, true},
        {"adaptive switched", [](B&, S& s) { s.adaptive = !s.adaptive; }, true},
    };
    check_key_cases(false, cases);
    check_key_cases(true, cases);
    check_key_cases(true, {
        {"source added", [](B&, S& s) { s.sources.push_back(s.sources[0]); }, true},
        {"load removed", [](B&, S& s) { s.loads.clear(); }, true},
        {"source moved", [](B&, S& s) { s.sources[0].contact = "p2"; }, true},
        {"return moved", [](B&, S& s) { s.sources[0].return_contact = "p3"; }, true},
        {"load moved", [](B&, S& s) { s.loads[0].contact = "J1.1"; }, true},
        {"sources swapped", [](B&, S& s) { std::swap(s.sources[0], s.sources[1]); }, true},
        {"load and source names only", [](B&, S& s) { s.loads[0].name = s.sources[0].name = "X"; }, false},
    });
}

TEST(MeshKey, EqualSnapshotsGiveEqualKeys) {
    BoardData first = sample_board();
    BoardData second = sample_board();
    second.filename = "copy/demo-renamed.kicad_pcb";
    second.outline = make_box(0, 0, 1, 1);
    // Rebuilt geometry with equal coordinates.
    second.items[0].polygon = Geom::from_wkb(first.items[0].polygon.wkb());
    EXPECT_EQ(mesh_key(first, sample_setup(true)), mesh_key(second, sample_setup(true)));
}

// Keys once written stay valid: the key of a fixed board and set-up is the one
// recorded when it was first computed, every field of every record included.
TEST(MeshKey, AFixedBoardAndSetUpKeepTheirRecordedKey) {
    BoardData board = sample_board();
    board.items[0].metadata["stale"] = false;
    board.items[0].label = "not in the key";
    board.vias[0].kind = "pad barrel";
    board.vias[0].unsupported_reason = "why";
    board.contacts[3].kind = "via";
    struct Case {
        bool adaptive;
        const char* key;
    };
    const Case cases[] = {
        {false, "1c83bbf1f7e51e8cd77362602f01517e42c403bee5022ea06178a3dff2fdc677"},
        {true, "f863f6841cedd2d1f455c0c65450b8d6bdd5a06be1b1af5378fabd20808a0b1b"},
    };
    for (const Case& c : cases) {
        SimulationConfig setup = sample_setup(c.adaptive);
        setup.max_nodes = 123456;
        setup.temperature = -0.0;
        EXPECT_EQ(mesh_key(board, setup), c.key) << (c.adaptive ? "adaptive" : "uniform");
    }
}

}  // namespace

// The sheet bordered by `columns` columns, each joining two scattered
// pairs of its nodes under a negative diagonal term (as a series source
// does), so that each reaches its own paths up the elimination tree.
SparseMatrix bordered(const SparseMatrix& sheet, int columns) {
    const int n = static_cast<int>(sheet.rows());
    std::vector<Eigen::Triplet<double, int>> t;
    for (int k = 0; k < sheet.outerSize(); ++k)
        for (SparseMatrix::InnerIterator it(sheet, k); it; ++it) t.emplace_back(it.row(), it.col(), it.value());
    for (int c = 0; c < columns; ++c) {
        const int col = n + c;
        const int a = static_cast<int>((static_cast<long long>(c) * 7919 + 13) % (n - 1));
        const int b = static_cast<int>((static_cast<long long>(c) * 104729 + n / 2) % (n - 1));
        for (const auto& [node, w] : {std::pair{a, 0.25}, {a + 1, 0.75}, {b, -0.5}, {b + 1, -0.5}}) {
            t.emplace_back(node, col, w);
            t.emplace_back(col, node, w);
        }
        t.emplace_back(col, col, -0.1 - 0.01 * c);
    }
    SparseMatrix m(n + columns, n + columns);
    m.setFromTriplets(t.begin(), t.end());
    return m;
}

TEST_F(FactorCache, AMirrorMissingOrOffFarAcrossTheColumnsSendsTheMatrixToTheLu) {
    // A 300 x 300 sheet (its columns checked in several spans) with one more
    // branch between nodes 10 and 89,850, on its first and last rows: whole,
    // it is definite; stored above the diagonal only, or with its mirror a
    // rounding step off, the matrix is not symmetric.
    const int a = 10, b = 299 * 300 + 150;
    auto joined = [&](double upper, double lower) {
        SparseMatrix m = grid_conductance(300, 300);
        if (upper != 0.0) m.coeffRef(a, b) = upper;
        if (lower != 0.0) m.coeffRef(b, a) = lower;
        m.makeCompressed();
        return m;
    };
    const struct Case {
        const char* what;
        SparseMatrix matrix;
        bool cholesky;
    } cases[] = {{"mirrored", joined(-0.5, -0.5), true},
                 {"above only", joined(-0.5, 0.0), false},
                 {"below only", joined(0.0, -0.5), false},
                 {"a step off", joined(-0.5, std::nextafter(-0.5, 0.0)), false}};
    for (const Case& c : cases) {
        const Eigen::MatrixXd rhs = Eigen::MatrixXd::Random(c.matrix.rows(), 1);
        const FactorSolution s = factor_solve(c.matrix, rhs, false);
        EXPECT_EQ(s.cholesky, c.cholesky) << c.what;
        EXPECT_LT((c.matrix * s.answer - rhs).norm(), 1e-10 * rhs.norm()) << c.what;
    }
}

TEST_F(FactorCache, ALargeMeshFactorisedOnManyThreadsIsTheSameBitForBit) {
    // A sheet large enough to be ordered by nested dissection and factorised
    // in supernodes side by side; shifted down by 0.37 it is indefinite and
    // goes to the LU. Several parts: the same sheet twice over. Bordered,
    // its border is solved through the factor on the threads too.
    const SparseMatrix sheet = grid_conductance(460, 460);
    const SparseMatrix definite = block_diagonal(grid_conductance(330, 330), 2);
    SparseMatrix indefinite = sheet;
    for (int k = 0; k < indefinite.rows(); ++k) indefinite.coeffRef(k, k) -= 0.37;
    const SparseMatrix with_border = bordered(sheet, 60);
    for (const auto& [what, matrix, cholesky, leading] :
         {std::tuple{"definite sheet", sheet, true, -1}, std::tuple{"two definite sheets", definite, true, -1},
          std::tuple{"indefinite sheet", indefinite, false, -1},
          std::tuple{"bordered sheet", with_border, true, static_cast<int>(sheet.rows())}}) {
        const Eigen::MatrixXd b = Eigen::MatrixXd::Random(matrix.rows(), 2);
        Eigen::MatrixXd first;
        for (unsigned threads : {1u, 2u, 4u, 8u}) {
            FactorHint hint = under(on_threads(threads));
            hint.leading = leading;
            const FactorSolution s = factor_solve(matrix, b, false, nullptr, &hint);
            EXPECT_EQ(s.cholesky, cholesky) << what << " on " << threads;
            EXPECT_LT((matrix * s.answer - b).norm(), 1e-12 * b.norm()) << what << " on " << threads;
            if (first.size() == 0) first = s.answer;
            else EXPECT_TRUE(s.answer == first) << what << " on " << threads;
        }
    }
}

TEST_F(FactorCache, AStripFactorisedOnManyThreadsMeetsItsExactAnswerBitForBit) {
    // A strip of nx x ny unit branches, each node of its first column tied
    // to ground through one more, a current i into each node of its last
    // column: every row carries i, so column x stands at (x + 1) i. Wide
    // enough for the top of its factor to be shared out in blocks of
    // columns and in runs of rows, and its substitutions cut into subtrees.
    const int nx = 1500, ny = 300;
    const double i = 0.25;
    std::vector<Eigen::Triplet<double, int>> t;
    auto id = [nx](int x, int y) { return y * nx + x; };
    auto branch = [&](int a, int b) {
        t.emplace_back(a, a, 1.0);
        t.emplace_back(b, b, 1.0);
        t.emplace_back(a, b, -1.0);
        t.emplace_back(b, a, -1.0);
    };
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            if (x + 1 < nx) branch(id(x, y), id(x + 1, y));
            if (y + 1 < ny) branch(id(x, y), id(x, y + 1));
            if (x == 0) t.emplace_back(id(x, y), id(x, y), 1.0);
        }
    SparseMatrix strip(nx * ny, nx * ny);
    strip.setFromTriplets(t.begin(), t.end());
    Eigen::MatrixXd b = Eigen::MatrixXd::Zero(nx * ny, 1), exact(nx * ny, 1);
    for (int y = 0; y < ny; ++y) {
        b(id(nx - 1, y), 0) = i;
        for (int x = 0; x < nx; ++x) exact(id(x, y), 0) = (x + 1) * i;
    }
    // The strip's condition number is some (4 nx / pi)^2 = 4e6: a few
    // hundred ulps of the largest voltage is as close as any solve gets.
    Eigen::MatrixXd first;
    for (unsigned threads : {1u, 3u, 8u}) {
        const FactorHint hint = under(on_threads(threads));
        const FactorSolution s = factor_solve(strip, b, false, nullptr, &hint);
        EXPECT_TRUE(s.cholesky) << threads;
        EXPECT_LT((s.answer - exact).cwiseAbs().maxCoeff(), 1e-11 * exact.maxCoeff()) << threads;
        if (first.size() == 0) first = s.answer;
        else EXPECT_TRUE(s.answer == first) << threads;
    }
}
