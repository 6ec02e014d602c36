#include "ostrilo/cache.hpp"
#include "ostrilo/cache/analysis.hpp"
#include "ostrilo/cache/dissection.hpp"
#include "ostrilo/cache/symbolic.hpp"
#include "ostrilo/threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

using namespace ostrilo;
using ostrilo::cache_detail::CholInt;
using ostrilo::cache_detail::dissection_ordering;
using ostrilo::cache_detail::rows_by_coordinate;

namespace {

// A mesh as the ordering sees it: the upper triangle's pattern (diagonal
// stored) and each row's point.
struct Mesh {
    std::vector<CholInt> p, i;
    NodePoints points;
    CholInt n() const { return static_cast<CholInt>(points.x.size()); }
};

// Branches into an upper-triangle compressed-column pattern.
void close_pattern(Mesh& m, const std::vector<std::pair<CholInt, CholInt>>& branches) {
    std::vector<std::vector<CholInt>> above(static_cast<std::size_t>(m.n()));
    for (auto [a, b] : branches) above[static_cast<std::size_t>(std::max(a, b))].push_back(std::min(a, b));
    m.p.assign(1, 0);
    for (CholInt c = 0; c < m.n(); ++c) {
        auto& rows = above[static_cast<std::size_t>(c)];
        std::sort(rows.begin(), rows.end());
        m.i.insert(m.i.end(), rows.begin(), rows.end());
        m.i.push_back(c);
        m.p.push_back(static_cast<CholInt>(m.i.size()));
    }
}

// Sheets of nx x ny cells at a pitch of 1, the k-th moved along x by
// shift[k] and joined to the one before it by a via every `via_every`
// cells (0: not joined); `lone` cells by themselves beyond them all.
Mesh sheets(int nx, int ny, const std::vector<double>& shift, int via_every, int lone = 0) {
    Mesh m;
    std::vector<std::pair<CholInt, CholInt>> branches;
    const CholInt per = nx * ny;
    for (std::size_t k = 0; k < shift.size(); ++k) {
        const CholInt base = static_cast<CholInt>(k) * per;
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) {
                const CholInt at = base + y * nx + x;
                m.points.x.push_back(x + shift[k]);
                m.points.y.push_back(y);
                if (x + 1 < nx) branches.push_back({at, at + 1});
                if (y + 1 < ny) branches.push_back({at, at + nx});
                if (k > 0 && via_every > 0 && (y * nx + x) % via_every == 0) branches.push_back({at, at - per});
            }
    }
    for (int k = 0; k < lone; ++k) {
        m.points.x.push_back(-10.0 - k);
        m.points.y.push_back(-10.0);
    }
    close_pattern(m, branches);
    return m;
}

bool is_permutation(const std::vector<CholInt>& perm, CholInt n) {
    if (static_cast<CholInt>(perm.size()) != n) return false;
    std::vector<char> seen(static_cast<std::size_t>(n), 0);
    for (CholInt r : perm) {
        if (r < 0 || r >= n || seen[static_cast<std::size_t>(r)]) return false;
        seen[static_cast<std::size_t>(r)] = 1;
    }
    return true;
}

// Entries of the Cholesky factor of the pattern eliminated in `perm`'s
// order (perm empty: under minimum degree), as CHOLMOD counts them.
double factor_entries(const Mesh& m, const std::vector<CholInt>& perm) {
    cholmod_common c;
    cholmod_start(&c);
    c.print = 0;
    c.supernodal = CHOLMOD_SIMPLICIAL;
    c.nmethods = 1;
    c.method[0].ordering = perm.empty() ? CHOLMOD_AMD : CHOLMOD_GIVEN;
    cholmod_sparse a{};
    a.nrow = a.ncol = static_cast<std::size_t>(m.n());
    a.nzmax = m.i.size();
    a.p = const_cast<CholInt*>(m.p.data());
    a.i = const_cast<CholInt*>(m.i.data());
    a.stype = 1;
    a.itype = CHOLMOD_INT;
    a.xtype = CHOLMOD_PATTERN;
    a.dtype = CHOLMOD_DOUBLE;
    a.sorted = a.packed = 1;
    cholmod_factor* L = cholmod_analyze_p(&a, perm.empty() ? nullptr : const_cast<CholInt*>(perm.data()), nullptr, 0, &c);
    const double entries = L != nullptr ? c.lnz : -1.0;
    cholmod_free_factor(&L, &c);
    cholmod_finish(&c);
    return entries;
}

// Rows by coordinate must be the comparison sort's order, ties by row, on
// any number of threads: the cuts and so the answers depend on it.
TEST(Dissection, RowsByCoordinateAreTheStableSortsOrder) {
    std::vector<double> wide;  // many rows on a few grid lines, both signs
    for (int k = 0; k < 200000; ++k) wide.push_back(((k * 7919) % 613 - 300) * 1.25e-4 + (k % 5 == 0 ? 3e-9 * (k % 11) : 0.0));
    const std::vector<std::pair<std::string, std::vector<double>>> cases = {
        {"none", {}},
        {"one", {0.5}},
        {"all equal", {2.0, 2.0, 2.0, 2.0}},
        {"signs and zeros", {0.0, -1e-3, -0.0, 1e-3, -2.5, 0.0, 1e300, -1e-300, -0.0, 1e-300, -2.5}},
        {"grid of both signs", wide},
    };
    for (const auto& [name, c] : cases) {
        std::vector<CholInt> expected(c.size());
        for (std::size_t r = 0; r < c.size(); ++r) expected[r] = static_cast<CholInt>(r);
        std::stable_sort(expected.begin(), expected.end(), [&](CholInt a, CholInt b) {
            return c[static_cast<std::size_t>(a)] < c[static_cast<std::size_t>(b)];
        });
        for (unsigned threads : {1u, 8u}) {
            const FactorThreads held(threads);
            EXPECT_EQ(rows_by_coordinate(c), expected) << name << " on " << threads << " threads";
        }
    }
}

TEST(Dissection, EveryShapeOfMeshGetsOneOrderingOfAllItsRowsOnAnyNumberOfThreads) {
    struct Case {
        std::string what;
        Mesh mesh;
        CholInt leaf;
    };
    const std::vector<Case> cases = {
        {"one layer", sheets(90, 70, {0.0}, 0), 64},
        {"one layer, parts of one row", sheets(12, 9, {0.0}, 0), 1},
        {"a single row of cells", sheets(300, 1, {0.0}, 0), 16},
        {"two layers joined by vias", sheets(60, 50, {0.0, 0.0}, 7), 100},
        {"islands side by side and lone cells", sheets(40, 30, {0.0, 100.0, 250.0}, 0, 5), 50},
        {"a single cell", sheets(1, 1, {0.0}, 0), 4096},
        {"nothing to split", sheets(20, 20, {0.0}, 0), 4096},
        // Parts of more rows than one span of a pass, cut and gathered span by span.
        {"two large layers joined by vias", sheets(230, 200, {0.0, 0.3}, 5), 2048},
    };
    for (const Case& c : cases) {
        std::vector<CholInt> first;
        for (unsigned threads : {1u, 2u, 4u, 8u}) {
            const FactorThreads held(threads);
            const std::vector<CholInt> perm =
                dissection_ordering(c.mesh.n(), c.mesh.p.data(), c.mesh.i.data(), c.mesh.points, c.leaf);
            EXPECT_TRUE(is_permutation(perm, c.mesh.n())) << c.what << " on " << threads;
            if (first.empty()) first = perm;
            else EXPECT_EQ(perm, first) << c.what << " on " << threads;
        }
    }
}

// A sheet of nx x ny cells whose cell (x, y) is also strapped to cell
// (nx - 1 - x, y) for every `strap_every`-th cell of a row: branches that
// reach across the whole part, far past the next span of a pass.
Mesh strapped(int nx, int ny, int strap_every) {
    Mesh m;
    std::vector<std::pair<CholInt, CholInt>> branches;
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const CholInt at = y * nx + x;
            m.points.x.push_back(x);
            m.points.y.push_back(y);
            if (x + 1 < nx) branches.push_back({at, at + 1});
            if (y + 1 < ny) branches.push_back({at, at + nx});
            if (x < nx / 2 && x % strap_every == 0) branches.push_back({at, y * nx + nx - 1 - x});
        }
    close_pattern(m, branches);
    return m;
}

// 64-bit FNV-1a of an ordering.
unsigned long long fingerprint(const std::vector<CholInt>& perm) {
    unsigned long long h = 14695981039346656037ull;
    for (CholInt r : perm) {
        h ^= static_cast<unsigned long long>(static_cast<unsigned>(r));
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

// The cuts are weighed span by span side by side, yet each must be the one
// a pass over the part's places one by one picks (the first of the best,
// ties included), or the factor and every answer would change: the
// fingerprints are those of that pass. Parts of several spans: a regular
// sheet (its best cuts tied about its middle, astride two spans), sheets
// apart (cuts of no separator), branches reaching across the whole part,
// layers shifted apart.
TEST(Dissection, CutsAreThoseOfWeighingEachPlaceInTurn) {
    struct Case {
        std::string what;
        Mesh mesh;
        CholInt leaf;
        unsigned long long expected;
    };
    const std::vector<Case> cases = {
        {"a regular sheet, its two best cuts in two spans", sheets(256, 256, {0.0}, 0, 1), 4096, 9562160824834747691ull},
        {"sheets apart", sheets(150, 120, {0.0, 400.0, 900.0}, 0, 3), 2048, 4864283074001257722ull},
        {"strapped across", strapped(600, 180, 7), 4096, 5092864868620637043ull},
        {"layers shifted, joined by vias", sheets(200, 130, {0.0, 0.45, 0.2}, 3), 8192, 11316652119729274675ull},
    };
    for (const Case& c : cases)
        for (unsigned threads : {1u, 8u}) {
            const FactorThreads held(threads);
            const std::vector<CholInt> perm =
                dissection_ordering(c.mesh.n(), c.mesh.p.data(), c.mesh.i.data(), c.mesh.points, c.leaf);
            ASSERT_TRUE(is_permutation(perm, c.mesh.n())) << c.what;
            EXPECT_EQ(fingerprint(perm), c.expected) << c.what << " on " << threads << " threads";
        }
}

namespace {

TEST(Dissection, ASheetsFactorIsNoLargerThanUnderMinimumDegree) {
    // Separators out of place (or a half eliminated after its separator)
    // fill the factor far beyond minimum degree's on a mesh.
    for (const auto& [what, mesh] : {std::pair{"one layer", sheets(400, 300, {0.0}, 0)},
                                     std::pair{"two layers joined by vias", sheets(220, 200, {0.0, 0.0}, 9)}}) {
        for (CholInt leaf : {CholInt{1024}, cache_detail::DISSECTION_LEAF}) {
            const std::vector<CholInt> perm =
                dissection_ordering(mesh.n(), mesh.p.data(), mesh.i.data(), mesh.points, leaf);
            ASSERT_TRUE(is_permutation(perm, mesh.n())) << what;
            EXPECT_LT(factor_entries(mesh, perm), 1.1 * factor_entries(mesh, {})) << what << ", parts of " << leaf;
        }
    }
}

// A strip of `rows` parallel rows of `cells` unit conductances, cross-linked
// by unit rungs, its first column tied to ground through g0 each and
// `amps` / rows fed into each cell of its last column: every row carries the
// same current, so V(x) = (amps / rows) (1 / g0 + x) exactly.
TEST(Dissection, AStripDissectedSolvesToItsResistanceOnAnyNumberOfThreads) {
    const int cells = 400, rows = 250;
    const double g0 = 4.0, amps = 2.0;
    Mesh mesh = sheets(cells, rows, {0.0}, 0);
    std::vector<Eigen::Triplet<double, int>> t;
    for (CholInt c = 0; c < mesh.n(); ++c)
        for (CholInt q = mesh.p[static_cast<std::size_t>(c)]; q < mesh.p[static_cast<std::size_t>(c) + 1]; ++q) {
            const CholInt r = mesh.i[static_cast<std::size_t>(q)];
            if (r == c) continue;
            t.emplace_back(r, c, -1.0);
            t.emplace_back(c, r, -1.0);
            t.emplace_back(r, r, 1.0);
            t.emplace_back(c, c, 1.0);
        }
    Eigen::MatrixXd b = Eigen::MatrixXd::Zero(mesh.n(), 1);
    for (int y = 0; y < rows; ++y) {
        t.emplace_back(y * cells, y * cells, g0);
        b(y * cells + cells - 1, 0) = amps / rows;
    }
    SparseMatrix m(mesh.n(), mesh.n());
    m.setFromTriplets(t.begin(), t.end());
    FactorHint hint;
    hint.options.dissection_from = 0;
    hint.points = std::make_shared<NodePoints>(mesh.points);
    Eigen::MatrixXd first;
    for (unsigned threads : {1u, 2u, 4u, 8u}) {
        hint.options.threads = threads;
        clear_caches();
        const FactorSolution s = factor_solve(m, b, false, nullptr, &hint);
        EXPECT_TRUE(s.cholesky) << threads;
        double worst = 0.0;
        for (CholInt k = 0; k < mesh.n(); ++k) {
            const double expected = amps / rows * (1.0 / g0 + k % cells);
            worst = std::max(worst, std::abs(s.answer(k, 0) - expected) / expected);
        }
        EXPECT_LT(worst, 1e-11) << threads;
        if (first.size() == 0) first = s.answer;
        else EXPECT_TRUE(s.answer == first) << threads;
    }
    clear_caches();
}

}  // namespace

// Minimum degree on a whole connected block is worked out apart from the
// symbolic analysis on it: the factor's structure must be the one CHOLMOD's
// own analysis under minimum degree makes, or the answers would change.
TEST(Dissection, MinimumDegreeWorkedOutApartGivesCholmodsOwnAnalysis) {
    const std::vector<std::pair<std::string, Mesh>> cases = {
        {"one layer", sheets(90, 70, {0.0}, 0)},
        {"one layer of more rows than a job takes", sheets(200, 120, {0.0}, 0)},
        {"two layers joined by vias", sheets(60, 50, {0.0, 0.4}, 7)},
    };
    for (const auto& [what, mesh] : cases) {
        cholmod_factor* L[2] = {nullptr, nullptr};
        cholmod_common c[2];
        for (int k = 0; k < 2; ++k) {
            cholmod_start(&c[k]);
            cache_detail::configure_cholesky(c[k], FactorOptions{}, mesh.n(), 1);
            cholmod_sparse a = cache_detail::upper_view(mesh.n(), mesh.p.data(), mesh.i.data(), nullptr);
            L[k] = k == 0 ? cache_detail::analyse(a, c[k]) : cholmod_analyze(&a, &c[k]);
            ASSERT_NE(L[k], nullptr) << what;
        }
        ASSERT_TRUE(L[0]->is_super && L[1]->is_super) << what;
        auto same = [&](const void* x, const void* y, std::size_t count) {
            return std::equal(static_cast<const CholInt*>(x), static_cast<const CholInt*>(x) + count,
                              static_cast<const CholInt*>(y));
        };
        const std::size_t n = static_cast<std::size_t>(mesh.n());
        EXPECT_EQ(L[0]->ordering, L[1]->ordering) << what;
        EXPECT_TRUE(same(L[0]->Perm, L[1]->Perm, n)) << what;
        EXPECT_TRUE(same(L[0]->ColCount, L[1]->ColCount, n)) << what;
        ASSERT_EQ(L[0]->nsuper, L[1]->nsuper) << what;
        ASSERT_EQ(L[0]->ssize, L[1]->ssize) << what;
        EXPECT_EQ(L[0]->xsize, L[1]->xsize) << what;
        EXPECT_TRUE(same(L[0]->super, L[1]->super, L[0]->nsuper + 1)) << what;
        EXPECT_TRUE(same(L[0]->pi, L[1]->pi, L[0]->nsuper + 1)) << what;
        EXPECT_TRUE(same(L[0]->px, L[1]->px, L[0]->nsuper + 1)) << what;
        EXPECT_TRUE(same(L[0]->s, L[1]->s, L[0]->ssize)) << what;
        for (int k = 0; k < 2; ++k) {
            cholmod_free_factor(&L[k], &c[k]);
            cholmod_finish(&c[k]);
        }
    }
}

namespace {

// Every array and size of two supernodal analyses, told apart by `what`.
void expect_same_factor(const cholmod_factor& ours, const cholmod_factor& theirs, const std::string& what) {
    auto same = [](const void* x, const void* y, std::size_t count) {
        return std::equal(static_cast<const CholInt*>(x), static_cast<const CholInt*>(x) + count,
                          static_cast<const CholInt*>(y));
    };
    ASSERT_TRUE(ours.is_super && theirs.is_super) << what;
    EXPECT_EQ(ours.n, theirs.n) << what;
    EXPECT_EQ(ours.ordering, theirs.ordering) << what;
    EXPECT_EQ(ours.is_ll, theirs.is_ll) << what;
    EXPECT_EQ(ours.is_monotonic, theirs.is_monotonic) << what;
    EXPECT_EQ(ours.xtype, theirs.xtype) << what;
    EXPECT_EQ(ours.minor, theirs.minor) << what;
    EXPECT_TRUE(same(ours.Perm, theirs.Perm, ours.n)) << what;
    EXPECT_TRUE(same(ours.ColCount, theirs.ColCount, ours.n)) << what;
    ASSERT_EQ(ours.nsuper, theirs.nsuper) << what;
    ASSERT_EQ(ours.ssize, theirs.ssize) << what;
    EXPECT_EQ(ours.xsize, theirs.xsize) << what;
    EXPECT_EQ(ours.maxcsize, theirs.maxcsize) << what;
    EXPECT_EQ(ours.maxesize, theirs.maxesize) << what;
    EXPECT_TRUE(same(ours.super, theirs.super, ours.nsuper + 1)) << what;
    EXPECT_TRUE(same(ours.pi, theirs.pi, ours.nsuper + 1)) << what;
    EXPECT_TRUE(same(ours.px, theirs.px, ours.nsuper + 1)) << what;
    EXPECT_TRUE(same(ours.s, theirs.s, ours.ssize)) << what;
}

// Rows in a shuffled order, the same each run (seed 0: their own order).
std::vector<CholInt> shuffled(CholInt n, unsigned seed) {
    std::vector<CholInt> perm(static_cast<std::size_t>(n));
    for (CholInt k = 0; k < n; ++k) perm[static_cast<std::size_t>(k)] = k;
    for (CholInt k = n - 1; seed != 0 && k > 0; --k) {
        seed = seed * 1103515245u + 12345u;
        std::swap(perm[static_cast<std::size_t>(k)], perm[static_cast<std::size_t>((seed >> 8) % static_cast<unsigned>(k + 1))]);
    }
    return perm;
}

// A block whose every row meets every other: its one column of L holds
// them all, the weight the postorder clamps.
Mesh dense(int n) {
    Mesh m;
    std::vector<std::pair<CholInt, CholInt>> branches;
    for (int a = 0; a < n; ++a) {
        m.points.x.push_back(a);
        m.points.y.push_back(0.0);
        for (int b = a + 1; b < n; ++b) branches.push_back({a, b});
    }
    close_pattern(m, branches);
    return m;
}

}  // namespace

namespace {

// Runs of places handed to the analysis that are not a dissection's leaves:
// some reach rows placed before them, some overlap, some lie beyond the
// rows, one is empty; the analysis must pass over what is not so.
std::vector<cache_detail::PlaceRun> wrong_runs(CholInt n) {
    return {{n / 4, n / 2}, {n / 3, n - 1}, {n / 2, n}, {n - 1, n + 5}, {n / 5, n / 5}, {-3, 2}};
}

}  // namespace

// The supernodal analysis worked out side by side must be CHOLMOD's own
// under the same ordering, array for array, or the numeric factor (and so
// every answer) would change: meshes of one and more layers (one of more
// rows than one job of a pass takes, so that the jobs meet), parts apart,
// lone rows, a dense block; orderings from the dissection (with its leaves'
// places handed on, as the plan does, and without), minimum degree, the
// rows' own and shuffled (with wrong runs handed on); CHOLMOD's relaxation
// and ours; 1 and 8 threads.
TEST(SymbolicAnalysis, EveryArrayIsCholmodsOwnUnderTheSameOrdering) {
    const std::vector<std::pair<std::string, Mesh>> meshes = {
        {"one layer", sheets(90, 70, {0.0}, 0)},
        {"one layer of more rows than a job takes", sheets(200, 120, {0.0}, 0)},
        {"two layers joined by vias", sheets(60, 50, {0.0, 0.4}, 7)},
        {"three layers, two apart, lone rows", sheets(40, 30, {0.0, 0.3, 100.0}, 5, 9)},
        {"one row", sheets(1, 1, {0.0}, 0)},
        {"dense", dense(40)},
    };
    for (const auto& [name, mesh] : meshes) {
        struct Ordering {
            std::string name;
            std::vector<CholInt> perm;
            std::vector<cache_detail::PlaceRun> runs;
        };
        std::vector<cache_detail::PlaceRun> leaves;
        std::vector<CholInt> dissection =
            dissection_ordering(mesh.n(), mesh.p.data(), mesh.i.data(), mesh.points, 500, nullptr, &leaves);
        const std::vector<Ordering> orderings = {
            {"dissection", dissection, {}},
            {"dissection with its leaves", dissection, leaves},
            {"own", shuffled(mesh.n(), 0), {}},
            {"own with wrong runs", shuffled(mesh.n(), 0), wrong_runs(mesh.n())},
            {"shuffled with wrong runs", shuffled(mesh.n(), 7), wrong_runs(mesh.n())},
        };
        for (const auto& [order_name, perm, runs] : orderings)
            for (int relaxation = 0; relaxation < 2; ++relaxation)
                for (unsigned threads : {1u, 8u}) {
                    const std::string what = name + ", " + order_name + (relaxation ? ", ours" : ", CHOLMOD's") +
                                             ", " + std::to_string(threads) + " threads";
                    const FactorThreads held(threads);
                    cholmod_common c[2];
                    cholmod_factor* L[2] = {nullptr, nullptr};
                    for (int k = 0; k < 2; ++k) {
                        cholmod_start(&c[k]);
                        c[k].print = 0;
                        c[k].supernodal = CHOLMOD_SUPERNODAL;
                        if (relaxation)
                            for (double& z : c[k].zrelax) z *= 0.25;
                        c[k].nmethods = 1;
                        c[k].method[0].ordering = CHOLMOD_GIVEN;
                        cholmod_sparse a = cache_detail::upper_view(mesh.n(), mesh.p.data(), mesh.i.data(), nullptr);
                        CholInt* given = const_cast<CholInt*>(perm.data());
                        L[k] = k == 0 ? cache_detail::supernodal_analysis(a, given, c[k], nullptr, runs)
                                      : cholmod_analyze_p(&a, given, nullptr, 0, &c[k]);
                        ASSERT_NE(L[k], nullptr) << what;
                    }
                    expect_same_factor(*L[0], *L[1], what);
                    for (int k = 0; k < 2; ++k) {
                        cholmod_free_factor(&L[k], &c[k]);
                        cholmod_finish(&c[k]);
                    }
                }
    }
}
