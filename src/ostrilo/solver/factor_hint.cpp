// What the factorisation is told of the node block, and the analysis of its
// pattern planned ahead so that the ordering runs while the values are stamped.
#include "ostrilo/solver/ideal_ground.hpp"

#include "ostrilo/threads.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>

namespace ostrilo::ideal_ground {

namespace {

// The default options but for the analysis's thread count, so that the plan
// made ahead and the factorisation that takes it agree.
FactorOptions thread_options(unsigned threads) {
    FactorOptions options;
    options.threads = threads;
    return options;
}

// Branches that one job counts, places or joins.
constexpr std::size_t BRANCH_SPAN = 65536;

// The node block's connected parts (it holds the plain branches only) by
// union-find, the branches joined span by span side by side: per row, a
// part label that its row's find reaches. A root is only ever linked to a
// smaller root, and only while it is one (compare and swap), so however the
// joins interleave each part ends with its smallest row as its root, and a
// row's parent is always a smaller row of its part.
class BlockParts {
public:
    BlockParts(const EdgeArray& edges, const std::vector<char>& spread, const std::vector<int>& position, Index n,
               unsigned threads)
        : part_(static_cast<std::size_t>(n)), threads_(threads) {
        std::iota(part_.begin(), part_.end(), Index{0});
        for_each_span(static_cast<std::size_t>(edges.rows()), BRANCH_SPAN, threads, [&](std::size_t first, std::size_t last) {
            for (Index b = static_cast<Index>(first); b < static_cast<Index>(last); ++b) {
                if (spread[static_cast<std::size_t>(b)]) continue;
                const int a = position[edges(b, 0)], c = position[edges(b, 1)];
                if (a >= 0 && c >= 0) join(a, c);
            }
        });
    }
    // The smallest row of row i's part.
    Index find(Index i) {
        for (;;) {
            const Index up = parent(i);
            if (up == i) return i;
            // Halving: any ancestor is a sound parent, whatever another
            // thread wrote meanwhile.
            const Index above = parent(up);
            std::atomic_ref<Index>(part_[static_cast<std::size_t>(i)]).store(above, std::memory_order_relaxed);
            i = above;
        }
    }
    Index count() {
        std::vector<Index> roots((part_.size() + BRANCH_SPAN - 1) / BRANCH_SPAN, 0);
        for_each_span(part_.size(), BRANCH_SPAN, threads_, [&](std::size_t first, std::size_t last) {
            for (std::size_t j = first; j < last; ++j) roots[first / BRANCH_SPAN] += part_[j] == static_cast<Index>(j) ? 1 : 0;
        });
        return std::accumulate(roots.begin(), roots.end(), Index{0});
    }

private:
    Index parent(Index i) { return std::atomic_ref<Index>(part_[static_cast<std::size_t>(i)]).load(std::memory_order_relaxed); }
    void join(Index a, Index c) {
        for (;;) {
            Index ra = find(a), rc = find(c);
            if (ra == rc) return;
            if (ra < rc) std::swap(ra, rc);
            if (std::atomic_ref<Index>(part_[static_cast<std::size_t>(ra)]).compare_exchange_weak(ra, rc, std::memory_order_relaxed)) return;
        }
    }

    std::vector<Index> part_;
    unsigned threads_;
};

// What the factorisation is told of the node block: its size, and one anchor
// per connected part of it: a source's node where its part has one, else the
// part's first node (copper joined to the rest by spread barrels).
FactorHint node_block_hint(const CheckedNetwork& checked, const Terminals& t, const std::vector<int>& position,
                           Index n, unsigned threads) {
    // The node block is the equilibrated conductance Laplacian of the
    // powered islands, definite once one node of each island is tied down;
    // the source rows border it. Should the factorisation find it indefinite
    // after all, the sparse LU takes the whole system under minimum degree on
    // A' + A, which suits its symmetric pattern.
    FactorHint hint;
    hint.leading = n;
    hint.lu_ordering = ColumnOrdering::MmdAtPlusA;
    BlockParts parts(checked.edges, checked.spread, position, n, threads);
    std::vector<char> anchored(static_cast<std::size_t>(n), 0);
    for (const Port& port : t.source_ports) {
        const Index at = parts.find(position[port.indices.front()]);
        if (anchored[at]) continue;
        anchored[at] = 1;
        hint.anchors.push_back(position[port.indices.front()]);
    }
    for (Index j = 0; j < n; ++j) {
        const Index at = parts.find(j);
        if (anchored[at]) continue;
        anchored[at] = 1;
        hint.anchors.push_back(static_cast<int>(j));
    }
    return hint;
}

// Columns of the pattern that one job sorts and merges.
constexpr std::size_t PATTERN_SPAN = 16384;

// Per column, the rows above the diagonal of the plain branches between
// powered nodes, unsorted and with repeats: `outer` counts them, `rows`
// holds them. The branches are counted and placed span by span side by
// side; where within its column a row lands depends on timing, which the
// sort that follows undoes.
struct PlacedRows {
    std::vector<int> outer, rows;
};

PlacedRows place_branch_rows(const EdgeArray& edges, const std::vector<char>& spread, const std::vector<int>& position,
                             Index n, unsigned threads) {
    PlacedRows placed;
    std::vector<int>& outer = placed.outer;
    outer.assign(static_cast<std::size_t>(n) + 1, 0);
    auto each_branch = [&](auto&& use) {
        for_each_span(static_cast<std::size_t>(edges.rows()), BRANCH_SPAN, threads,
                      [&](std::size_t first, std::size_t last) {
            for (Index b = static_cast<Index>(first); b < static_cast<Index>(last); ++b) {
                if (spread[static_cast<std::size_t>(b)]) continue;
                const int a = position[edges(b, 0)], c = position[edges(b, 1)];
                if (a >= 0 && c >= 0) use(std::max(a, c), std::min(a, c));
            }
        });
    };
    each_branch([&](int column, int) {
        std::atomic_ref<int>(outer[static_cast<std::size_t>(column) + 1]).fetch_add(1, std::memory_order_relaxed);
    });
    for (Index j = 0; j < n; ++j) outer[static_cast<std::size_t>(j) + 1] += outer[static_cast<std::size_t>(j)];
    placed.rows.resize(static_cast<std::size_t>(outer.back()));
    std::vector<int> next(outer.begin(), outer.end() - 1);
    each_branch([&](int column, int row) {
        const int at = std::atomic_ref<int>(next[static_cast<std::size_t>(column)]).fetch_add(1, std::memory_order_relaxed);
        placed.rows[static_cast<std::size_t>(at)] = row;
    });
    return placed;
}

// The node block's pattern as the stamping gives it, in the form a plan
// takes: per column the rows above the diagonal of the plain branches
// between powered nodes (placed, then sorted and merged, the columns span
// by span side by side), and the diagonal last.
std::pair<std::vector<int>, std::vector<int>> node_block_pattern(const EdgeArray& edges,
                                                                  const std::vector<char>& spread,
                                                                  const std::vector<int>& position, Index n,
                                                                  unsigned threads) {
    PlacedRows placed = place_branch_rows(edges, spread, position, n, threads);
    const std::vector<int>& outer = placed.outer;
    std::vector<int>& rows = placed.rows;
    const std::size_t columns = static_cast<std::size_t>(n);
    std::vector<int> upper(columns + 1, 0);
    for_each_span(columns, PATTERN_SPAN, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t j = first; j < last; ++j) {
            const auto begin = rows.begin() + outer[j], end = rows.begin() + outer[j + 1];
            std::sort(begin, end);
            upper[j + 1] = static_cast<int>(std::unique(begin, end) - begin) + 1;  // and the diagonal
        }
    });
    for (std::size_t j = 0; j < columns; ++j) upper[j + 1] += upper[j];
    std::vector<int> inner(static_cast<std::size_t>(upper.back()));
    for_each_span(columns, PATTERN_SPAN, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t j = first; j < last; ++j) {
            const auto begin = rows.begin() + outer[j];
            const auto at = std::copy(begin, begin + (upper[j + 1] - upper[j] - 1), inner.begin() + upper[j]);
            *at = static_cast<int>(j);
        }
    });
    return {std::move(upper), std::move(inner)};
}

// Where each powered node's row sits: its cell's centre. Worked out only
// for a block large enough to be dissected, span by span side by side (no
// two nodes share a row).
std::shared_ptr<const NodePoints> row_points(const Network& network, const std::vector<int>& position, Index n,
                                             unsigned threads) {
    auto points = std::make_shared<NodePoints>();
    points->x.resize(static_cast<std::size_t>(n));
    points->y.resize(static_cast<std::size_t>(n));
    for_each_span(position.size(), PATTERN_SPAN, threads, [&](std::size_t first, std::size_t last) {
        for (std::size_t node = first; node < last; ++node) {
            const int row = position[node];
            if (row < 0) continue;
            points->x[static_cast<std::size_t>(row)] = network.cells[node].x;
            points->y[static_cast<std::size_t>(row)] = network.cells[node].y;
        }
    });
    return points;
}

// Whether every branch joins two different nodes of the `count`, the
// branches checked span by span side by side.
bool branches_fit(const EdgeArray& edges, Index count, unsigned threads) {
    const std::size_t branches = static_cast<std::size_t>(edges.rows()), span = 4 * PATTERN_SPAN;
    std::vector<char> off((branches + span - 1) / span, 0);
    for_each_span(branches, span, threads, [&](std::size_t first, std::size_t last) {
        for (Index b = static_cast<Index>(first); b < static_cast<Index>(last); ++b)
            if (edges(b, 0) < 0 || edges(b, 1) < 0 || edges(b, 0) >= count || edges(b, 1) >= count ||
                edges(b, 0) == edges(b, 1)) {
                off[first / span] = 1;
                return;
            }
    });
    return std::find(off.begin(), off.end(), 1) == off.end();
}

}  // namespace

// The node block's analysis planned from the network alone, before it is
// checked and the terminals are placed: it fits when every node turns out to
// be powered (a whole net fed at one pad), when the node block is the whole
// network in node order, bordered by every source and spread barrel and
// one anchor per part. The planning thread shares the network; a network
// that the checks will refuse plans nothing. Null for a network too large
// to plan, and when there is no thread to spare.
std::shared_ptr<CholeskyPlan> whole_network_plan(std::shared_ptr<const Network> network, std::size_t sources,
                                                 unsigned threads) {
    const Index count = static_cast<Index>(network->cells.size());
    if (count < 2 || count >= PLAN_BELOW || count > std::numeric_limits<int>::max() / 2) return nullptr;
    return plan_cholesky([network = std::move(network), sources, count, threads]() -> PlannedPattern {
        const EdgeArray& edges = network->edges;
        if (edges.cols() != 2 || edges.rows() != network->resistance.size()) return {};
        if (!branches_fit(edges, count, threads)) return {};
        std::vector<char> spread(static_cast<std::size_t>(edges.rows()), 0);
        for (const auto& [b, ends] : network->spread_ends) {
            if (b < 0 || b >= edges.rows()) return {};
            spread[static_cast<std::size_t>(b)] = 1;
        }
        std::vector<int> position(static_cast<std::size_t>(count));
        std::iota(position.begin(), position.end(), 0);
        PlannedPattern out;
        // The parts are counted beside the pattern's making.
        Index parts = 0;
        run_side_by_side(2, threads, [&](std::size_t job) {
            if (job == 0) parts = BlockParts(edges, spread, position, count, threads).count();
            else std::tie(out.outer, out.inner) = node_block_pattern(edges, spread, position, count, threads);
        });
        out.bordering = static_cast<std::int64_t>(sources + network->spread_ends.size()) + parts;
        if (count >= thread_options(threads).dissection_from) out.points = row_points(*network, position, count, threads);
        return out;
    }, thread_options(threads));
}

// The factorisation's hint, worked out before the system is stamped, with
// the node block's analysis planned from its pattern so that the ordering
// runs while the values are stamped: the whole network's plan when every
// node is powered, else one planned here (the factorisation checks the
// pattern, and analyses afresh should it differ).
FactorHint factor_hint(const CheckedNetwork& checked, const Terminals& t, std::shared_ptr<CholeskyPlan> whole,
                       const SolveProbe& probe, unsigned threads) {
    const std::vector<int> position = row_positions(t, threads);
    Index n = 0;
    for (char powered : t.powered) n += powered ? 1 : 0;
    FactorHint hint = node_block_hint(checked, t, position, n, threads);
    hint.options = thread_options(threads);
    if (probe.factor) probe.factor(hint);
    if (n >= PLAN_BELOW) return hint;
    if (t.floating == 0 && whole) {
        hint.plan = std::move(whole);
        return hint;
    }
    whole.reset();
    Index border = static_cast<Index>(t.source_ports.size());
    for (const auto& term : checked.spread_terms)
        if (position[checked.edges(term.first, 0)] >= 0) ++border;
    auto [upper, inner] = node_block_pattern(checked.edges, checked.spread, position, n, threads);
    std::shared_ptr<const NodePoints> points;
    if (n >= hint.options.dissection_from) points = row_points(checked.network, position, n, threads);
    hint.plan = plan_cholesky(std::move(upper), std::move(inner),
                              border + static_cast<Index>(hint.anchors.size()), hint.options, points);
    // Without a plan the factorisation orders in place, and may dissect the
    // board as the plan would have; with one, the points are not held beside
    // the factor.
    if (!hint.plan) hint.points = std::move(points);
    return hint;
}

}  // namespace ostrilo::ideal_ground
