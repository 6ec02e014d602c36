// The pieces the solves share out over threads: the compressed-column matrix
// stamped block by block, checked bit for bit against one stable sort of its
// stamps on several thread counts, and the branch chunks each node block
// visits, checked against the branches that reach it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ostrilo/stamping.hpp"

namespace ostrilo {
namespace {

// Stamps go two ways here and must come out the same: through one_pass, a plain single-threaded
// build, and through stamp_columns with given bounds and thread counts, after which same_bits
// compares the stored arrays byte for byte. The second half builds a grid of edges with one spread
// branch, hands it to BranchReach, and checks the branches visited for each block against a
// brute-force scan of every branch's nodes. The generators have fixed seeds, so a failing case can
// be run again.
struct Stamp {
    std::int64_t row, column;
    double value;
};

// The matrix of one pass: the stamps stably sorted by column, then by row,
// and those at one place summed from 0.0 in the order stamped.
SparseMatrix one_pass(std::int64_t size, std::vector<Stamp> stamps) {
    std::stable_sort(stamps.begin(), stamps.end(), [](const Stamp& a, const Stamp& b) {
        return a.column != b.column ? a.column < b.column : a.row < b.row;
    });
    std::vector<int> outer(static_cast<std::size_t>(size) + 1, 0), rows;
    std::vector<double> values;
    // The step is missing on purpose: the inner loop moves k past the whole run of stamps at one
    // place. It always advances at least once, since stamps[k] matches itself.
    for (std::size_t k = 0; k < stamps.size();) {
        const Stamp& at = stamps[k];
        double sum = 0.0;
        for (; k < stamps.size() && stamps[k].column == at.column && stamps[k].row == at.row; ++k)
            sum += stamps[k].value;
        rows.push_back(static_cast<int>(at.row));
        values.push_back(sum);
        // Entries are counted one slot up, so that the running sum below turns counts into column
        // starts. Two entries in column 0 and one in column 2 give 0,2,0,1 and then 0,2,2,3; the
        // empty column 1 starts and ends at 2.
        ++outer[static_cast<std::size_t>(at.column) + 1];
    }
    for (std::int64_t c = 0; c < size; ++c) outer[c + 1] += outer[c];
    SparseMatrix m(static_cast<int>(size), static_cast<int>(size));
    // The entry arrays need their room before the copies below write through raw pointers.
    m.resizeNonZeros(static_cast<std::int64_t>(values.size()));
    std::copy(outer.begin(), outer.end(), m.outerIndexPtr());
    std::copy(rows.begin(), rows.end(), m.innerIndexPtr());
    std::copy(values.begin(), values.end(), m.valuePtr());
    return m;
}

::testing::AssertionResult same_bits(const SparseMatrix& a, const SparseMatrix& b) {
    // Shapes come first because the lengths of the comparisons below are taken from a alone.
    if (a.rows() != b.rows() || a.cols() != b.cols() || a.nonZeros() != b.nonZeros())
        return ::testing::AssertionFailure()
               << "shapes " << a.cols() << "/" << a.nonZeros() << " and " << b.cols() << "/" << b.nonZeros();
    const std::size_t entries = static_cast<std::size_t>(a.nonZeros());
    if (std::memcmp(a.outerIndexPtr(), b.outerIndexPtr(), sizeof(int) * static_cast<std::size_t>(a.cols() + 1)) != 0)
        return ::testing::AssertionFailure() << "column starts differ";
    if (entries == 0) return ::testing::AssertionSuccess();  // no entry arrays held
    if (std::memcmp(a.innerIndexPtr(), b.innerIndexPtr(), sizeof(int) * entries) != 0)
        return ::testing::AssertionFailure() << "rows differ";
    // Comparing bytes rather than numbers tells -0.0 from 0.0, which == would call equal.
    if (std::memcmp(a.valuePtr(), b.valuePtr(), sizeof(double) * entries) != 0)
        return ::testing::AssertionFailure() << "values differ";
    return ::testing::AssertionSuccess();
}

// Stamps whose sums depend on their order: magnitudes from 1e-8 to 1e8.
std::vector<Stamp> random_stamps(std::int64_t size, std::size_t count, std::int64_t rows_per_column) {
    std::mt19937_64 draw(20240611);
    std::uniform_int_distribution<std::int64_t> column(0, size - 1), offset(0, rows_per_column - 1);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> power(-8, 8);
    std::vector<Stamp> stamps;
    for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t c = column(draw);
        // Rows run on from the diagonal and wrap round: with size 3000, column 2990 and offset 15
        // give row 5.
        stamps.push_back({(c + offset(draw)) % size, c, unit(draw) * std::pow(10.0, power(draw))});
    }
    return stamps;
}

TEST(StampColumns, MatchesOneStableSortOfTheStampsOnAnyThreadCount) {
    std::vector<Stamp> long_column;
    // 37 and 60 share no factor, so the rows come scrambled and each returns 60 stamps later: 20
    // rows get four stamps and 40 get three.
    for (int k = 0; k < 200; ++k) long_column.push_back({(k * 37) % 60, 7, k % 2 == 0 ? 1e16 : 1.0 + k});
    // In the second case, place (1,4) sums to 1.0 only in the order given: 1e16 swallows the first
    // 1.0, -1e16 brings the sum to 0, and the last 1.0 stays. Adding both ones first would give
    // 2.0. Place (4,4) cancels to zero yet must remain as a stored entry, as one_pass keeps it.
    const struct Case {
        const char* what;
        std::int64_t size;
        std::vector<std::int64_t> bounds;
        std::vector<Stamp> stamps;
    } cases[] = {
        {"no stamps", 5, {0, 2, 5}, {}},
        {"order-dependent sums, empty columns and blocks",
         9,
         {0, 0, 3, 3, 8, 9},
         {{1, 4, 1e16},
          {4, 4, 2.0},
          {1, 4, 1.0},
          {1, 4, -1e16},
          {1, 4, 1.0},
          {0, 0, -0.0},
          {8, 8, 3.0},
          {2, 4, 5.0},
          {4, 4, -2.0}}},
        {"a column of 200 stamps over 60 rows", 64, {0, 5, 20, 64}, long_column},
        {"40,000 random stamps in 24 blocks", 3000, {}, random_stamps(3000, 40000, 40)},
        {"stamps in one block of every column", 500, {0, 500}, random_stamps(500, 5000, 500)},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> bounds = c.bounds;
        // Empty bounds stand for steps of 128 with the last one cut to the size: 0, 128, ... 2944,
        // 3000 makes 24 blocks. Breaking only after the push ensures that the size itself is the
        // last bound.
        if (bounds.empty())
            for (std::int64_t at = 0;; at += 128) {
                bounds.push_back(std::min(at, c.size));
                if (at >= c.size) break;
            }
        const SparseMatrix expected = one_pass(c.size, c.stamps);
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            // The callback ignores its first argument and offers the full list on every call, so
            // the result matches only if each stamp counts once however often the callback runs.
            // It only reads the shared stamps.
            const SparseMatrix m = stamp_columns(c.size, bounds, threads, [&](std::size_t, auto& stamp) {
                for (const Stamp& s : c.stamps) stamp(s.row, s.column, s.value);
            });
            EXPECT_TRUE(same_bits(m, expected)) << c.what << " on " << threads;
            // Stamps at one place merged leave no room held beyond the matrix.
            EXPECT_EQ(m.data().allocatedSize(), m.nonZeros()) << c.what << " on " << threads;
        }
    }
    // A lone -0.0 is summed from 0.0 like every other place.
    const SparseMatrix zero = stamp_columns(1, {0, 1}, 2, [](std::size_t, auto& stamp) { stamp(0, 0, -0.0); });
    // The sign bit is asked for because -0.0 == 0.0 holds and a plain comparison would pass either
    // way.
    EXPECT_FALSE(std::signbit(zero.valuePtr()[0]));
}

// A grid of side x side nodes, its branches along rows then columns, and
// one spread barrel whose ends are cells at both far corners.
struct Grid {
    EdgeArray edges;
    BranchReach::SpreadEnds spread;
    std::int64_t nodes = 0;
};

// Node (i, j) is numbered j * side + i and adds its branch to the next node, then the one a row
// further on, where these exist. That makes 2 * side * (side - 1) branches, 179,400 for side 300.
Grid grid(int side, bool shuffled) {
    Grid g;
    g.nodes = static_cast<std::int64_t>(side) * side;
    std::vector<std::pair<std::int32_t, std::int32_t>> list;
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            if (i + 1 < side) list.emplace_back(j * side + i, j * side + i + 1);
            if (j + 1 < side) list.emplace_back(j * side + i, (j + 1) * side + i);
        }
    // Shuffling moves branches in the list but leaves node numbers alone, so neighbouring branches
    // no longer touch neighbouring nodes.
    if (shuffled) std::shuffle(list.begin(), list.end(), std::mt19937(7));
    g.edges.resize(static_cast<Eigen::Index>(list.size()), 2);
    for (std::size_t b = 0; b < list.size(); ++b) {
        g.edges(static_cast<Eigen::Index>(b), 0) = list[b].first;
        g.edges(static_cast<Eigen::Index>(b), 1) = list[b].second;
    }
    // For side 300 unshuffled this is branch 89,700, joining nodes 44,924 and 45,224. Its spread
    // ends lie at nodes 0, 1 and 89,999, so the first and last blocks are reached through the
    // spread alone.
    const std::int64_t barrel = static_cast<std::int64_t>(list.size()) / 2;
    g.spread[barrel] = {ContactWeights{{0, 0.5}, {1, 0.5}}, ContactWeights{{g.nodes - 1, 1.0}}};
    return g;
}

TEST(BranchReach, EachBlockVisitsEveryBranchReachingItOnceInBranchOrder) {
    for (bool shuffled : {false, true}) {
        const Grid g = grid(300, shuffled);  // 90,000 nodes: six blocks
        for (unsigned threads : {1u, 3u}) {
            const BranchReach reach(g.edges, g.spread, g.nodes, threads);
            ASSERT_EQ(reach.blocks(), static_cast<std::size_t>((g.nodes + NODE_BLOCK - 1) / NODE_BLOCK));
            std::size_t visits = 0;
            for (std::size_t k = 0; k < reach.blocks(); ++k) {
                std::vector<std::int64_t> seen;
                reach.each_branch(k, [&](std::int64_t b) { seen.push_back(b); });
                visits += seen.size();
                // Sorted with no equal neighbours means strictly increasing, which covers both the
                // order and the single visit.
                EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) &&
                            std::adjacent_find(seen.begin(), seen.end()) == seen.end())
                    << "block " << k;
                const std::set<std::int64_t> visited(seen.begin(), seen.end());
                const auto mine = [&](std::int64_t node) { return node >= reach.first(k) && node < reach.last(k); };
                for (std::int64_t b = 0; b < g.edges.rows(); ++b) {
                    bool reaches = mine(g.edges(b, 0)) || mine(g.edges(b, 1));
                    if (auto s = g.spread.find(b); s != g.spread.end())
                        for (const auto& end : s->second)
                            for (const auto& [node, w] : end) reaches = reaches || mine(node);
                    // The check runs one way: a branch that reaches the block must be visited, but
                    // a visited branch need not reach it. The bound on total visits below limits
                    // such extras for the unshuffled list.
                    if (reaches) {
                        EXPECT_TRUE(visited.count(b)) << "block " << k << " branch " << b;
                    }
                }
            }
            // Branches in mesh order are visited little more than once each.
            if (!shuffled) {
                EXPECT_LT(visits, 2 * static_cast<std::size_t>(g.edges.rows()));
            }
        }
    }
}

}  // namespace
}  // namespace ostrilo
