// The work both solves share out over threads in their own stages: the
// network's nodes in blocks, each with the branches that reach it, and a
// compressed-column matrix stamped block of columns by block. Each node's
// sums and each column's entries are taken in the order one pass over the
// whole network takes them, so the answer is the same bit for bit on any
// number of threads.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "ostrilo/cache.hpp"
#include "ostrilo/network.hpp"
#include "ostrilo/threads.hpp"

namespace ostrilo {

// Nodes per block, branches per chunk, and nodes or branches per job of a
// pass that treats each on its own: fixed, whatever the thread count.
inline constexpr std::int64_t NODE_BLOCK = std::int64_t{1} << 14;
inline constexpr std::int64_t BRANCH_CHUNK = std::int64_t{1} << 12;
inline constexpr std::size_t ITEM_SPAN = std::size_t{1} << 15;

// Whether bad(i) holds for some i in [0, count), asked span by span side by
// side: for the checks that say which rule a network breaks, not where.
template <class Bad>
bool any_of_items(std::size_t count, unsigned threads, const Bad& bad) {
    std::atomic<bool> found{false};
    for_each_span(count, ITEM_SPAN, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end && !found.load(std::memory_order_relaxed); ++i)
            if (bad(i)) found.store(true, std::memory_order_relaxed);
    });
    return found.load();
}

// The network's via and pad-barrel branches, ascending.
std::vector<std::int64_t> barrel_branches(const TextColumn& kinds, unsigned threads);

// The network's nodes in blocks of NODE_BLOCK, and for each block the chunks
// of BRANCH_CHUNK branches with an end on it (a spread barrel's ends being
// its land cells as well as its two nodes). A pass that adds branch terms
// into per-node sums runs block by block: it visits its block's chunks in
// branch order and adds only into the block's own nodes, so each node's
// terms add up in branch order, as one pass over every branch adds them.
// The mesher numbers cells and branches region by region, so a chunk
// reaches one block or two and a block visits few chunks besides its own
// (on the whole-net case, 1.4 visits per chunk); a network numbered
// otherwise is still summed right, only with more visits.
class BranchReach {
public:
    using SpreadEnds = std::map<std::int64_t, std::array<ContactWeights, 2>>;

    BranchReach() = default;
    // Every node index of `edges` and `spread_ends` lies in [0, nodes).
    BranchReach(const EdgeArray& edges, const SpreadEnds& spread_ends, std::int64_t nodes, unsigned threads);

    std::size_t blocks() const { return starts_.empty() ? 0 : starts_.size() - 1; }
    // Block k holds nodes [first(k), last(k)).
    std::int64_t first(std::size_t k) const { return static_cast<std::int64_t>(k) * NODE_BLOCK; }
    std::int64_t last(std::size_t k) const { return std::min(nodes_, first(k + 1)); }

    // Calls visit(b) for each branch of the chunks that reach block k, in
    // branch order.
    template <class Visit>
    void each_branch(std::size_t k, Visit&& visit) const {
        for (std::size_t at = starts_[k]; at < starts_[k + 1]; ++at) {
            const std::int64_t begin = chunks_[at] * BRANCH_CHUNK;
            const std::int64_t end = std::min(branches_, begin + BRANCH_CHUNK);
            for (std::int64_t b = begin; b < end; ++b) visit(b);
        }
    }

    // Calls pass(k, first(k), last(k)) for every block, side by side on up
    // to `threads` threads (run_side_by_side).
    void for_each_block(unsigned threads,
                        const std::function<void(std::size_t k, std::int64_t first, std::int64_t last)>& pass) const;

private:
    std::int64_t nodes_ = 0, branches_ = 0;
    std::vector<std::size_t> starts_;   // per block, its first entry of chunks_
    std::vector<std::int64_t> chunks_;  // the chunks reaching each block, ascending
};

// The columns of a system whose first rows are nodes (`active`: the node of
// each such row, ascending) cut where the network's node blocks are cut, and
// the rows from active.size() to `size` (sources, barrels, loads) as one
// block after them: bounds[k] .. bounds[k + 1] are the columns of block k,
// block k < reach.blocks() being node block k.
std::vector<std::int64_t> column_bounds(const BranchReach& reach, const std::vector<std::int32_t>& active,
                                        std::int64_t size);

namespace stamping_detail {

// The count of a block's columns' stamps, into counts[column + 1].
struct Counter {
    std::int64_t lo, hi;
    int* counts;
    void operator()(std::int64_t, std::int64_t column, double) const {
        if (column >= lo && column < hi) ++counts[column + 1];
    }
};

// A block's columns' stamps, each put in the next free place of its column.
struct Placer {
    std::int64_t lo, hi;
    std::vector<int> next;  // per column of the block
    int* rows;
    double* values;
    void operator()(std::int64_t row, std::int64_t column, double value) {
        if (column < lo || column >= hi) return;
        const int at = next[static_cast<std::size_t>(column - lo)]++;
        rows[at] = static_cast<int>(row);
        values[at] = value;
    }
};

// The matrix being stamped: counted, given room, filled, then sorted.
class ColumnBuild {
public:
    ColumnBuild(std::int64_t size, const std::vector<std::int64_t>& bounds);
    std::size_t blocks() const { return bounds_.size() - 1; }
    Counter counter(std::size_t k);
    // Room for every stamp counted; throws AnalysisError past the matrix's
    // 32-bit indices.
    void allocate();
    Placer placer(std::size_t k);
    // Rows ascending in each column, stamps at one place summed, packed.
    SparseMatrix finish(unsigned threads);

private:
    std::size_t merge_block(std::size_t k, const std::vector<int>& begins);
    SparseMatrix matrix_;
    const std::vector<std::int64_t>& bounds_;
};

}  // namespace stamping_detail

// The size x size compressed-column matrix of a sequence of stamps (row,
// column, value): rows ascending in each column, the stamps at one place
// summed from 0.0 in the order stamped (a lone -0.0 reads +0.0), exactly as
// stamping them one after another, sorting them stably by column, then by
// row, and adding them up would make it. `bounds` cuts the columns into
// blocks (ascending, from 0 to size); stamp(k, sink) calls sink(row, column,
// value) for at least the stamps whose column lies in block k, in the order
// of stamping (the others are passed over). It runs twice per block, to
// count and then to place, on any thread.
template <class Stamp>
SparseMatrix stamp_columns(std::int64_t size, const std::vector<std::int64_t>& bounds, unsigned threads,
                           const Stamp& stamp) {
    stamping_detail::ColumnBuild build(size, bounds);
    run_side_by_side(build.blocks(), threads, [&](std::size_t k) {
        stamping_detail::Counter count = build.counter(k);
        stamp(k, count);
    });
    build.allocate();
    run_side_by_side(build.blocks(), threads, [&](std::size_t k) {
        stamping_detail::Placer place = build.placer(k);
        stamp(k, place);
    });
    return build.finish(threads);
}

}  // namespace ostrilo
