// The node blocks with the branches that reach them, and the matrix stamped
// block by block.
#include "ostrilo/stamping.hpp"

#include <cstring>
#include <limits>
#include <tuple>

#include "ostrilo/errors.hpp"

namespace ostrilo {

// Each span appends to its own list, found[begin / ITEM_SPAN], so the threads share no vector and
// need no lock. With spans of 32768, branch 40000 lands in found[1].
std::vector<std::int64_t> barrel_branches(const TextColumn& kinds, unsigned threads) {
    std::vector<std::vector<std::int64_t>> found((kinds.size() + ITEM_SPAN - 1) / ITEM_SPAN);
    for_each_span(kinds.size(), ITEM_SPAN, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b)
            if (kinds[b] == "via" || kinds[b] == "pad barrel")
                found[begin / ITEM_SPAN].push_back(static_cast<std::int64_t>(b));
    });
    // Joining the lists in span order keeps the result ascending, whichever span finished first.
    std::vector<std::int64_t> out;
    for (const auto& span : found) out.insert(out.end(), span.begin(), span.end());
    return out;
}

// Finds the range of nodes each chunk of branches touches, then files the chunk under every block
// in that range by a counting sort. A block strictly between the two ends is listed even if no
// branch ends on it, which costs a visit but changes no sum, as a pass adds only into its block's
// own nodes.
BranchReach::BranchReach(const EdgeArray& edges, const SpreadEnds& spread_ends, std::int64_t nodes, unsigned threads)
    : nodes_(nodes), branches_(edges.rows()) {
    const std::size_t chunk_count = static_cast<std::size_t>((branches_ + BRANCH_CHUNK - 1) / BRANCH_CHUNK);
    // Per chunk, the first and last block its branches' ends lie in.
    std::vector<std::pair<std::int64_t, std::int64_t>> reach(chunk_count, {nodes_, -1});
    run_side_by_side(chunk_count, threads, [&](std::size_t c) {
        auto& [low, high] = reach[c];
        const std::int64_t begin = static_cast<std::int64_t>(c) * BRANCH_CHUNK;
        const std::int64_t end = std::min(branches_, begin + BRANCH_CHUNK);
        for (std::int64_t b = begin; b < end; ++b)
            for (int side = 0; side < 2; ++side) {
                low = std::min<std::int64_t>(low, edges(b, side));
                high = std::max<std::int64_t>(high, edges(b, side));
            }
    });
    // Runs after the threads are done, because it widens the same per-chunk ranges and several
    // barrels may fall in one chunk.
    for (const auto& [b, ends] : spread_ends) {
        auto& [low, high] = reach[static_cast<std::size_t>(b / BRANCH_CHUNK)];
        for (const auto& end : ends)
            for (const auto& [node, w] : end) {
                low = std::min(low, node);
                high = std::max(high, node);
            }
    }
    const std::size_t block_count = static_cast<std::size_t>((nodes_ + NODE_BLOCK - 1) / NODE_BLOCK);
    starts_.assign(block_count + 1, 0);
    // Counts go one place up so that the running sum turns them into starts. Division truncates -1
    // to block 0, so without the test on high an untouched range could be counted there.
    for (const auto& [low, high] : reach)
        for (std::int64_t k = low / NODE_BLOCK; high >= 0 && k <= high / NODE_BLOCK; ++k)
            ++starts_[static_cast<std::size_t>(k) + 1];
    // Counts of 2, 0 and 3 chunks give starts 0, 2, 2, 5; the empty block has equal start and end.
    for (std::size_t k = 0; k < block_count; ++k) starts_[k + 1] += starts_[k];
    chunks_.resize(starts_.back());
    std::vector<std::size_t> next(starts_.begin(), starts_.end() - 1);
    // Taking chunks in ascending order leaves each block's list ascending, which each_branch
    // relies on to visit in branch order.
    for (std::size_t c = 0; c < chunk_count; ++c) {
        const auto& [low, high] = reach[c];
        for (std::int64_t k = low / NODE_BLOCK; high >= 0 && k <= high / NODE_BLOCK; ++k)
            chunks_[next[static_cast<std::size_t>(k)]++] = static_cast<std::int64_t>(c);
    }
}

void BranchReach::for_each_block(
    unsigned threads, const std::function<void(std::size_t k, std::int64_t first, std::int64_t last)>& pass) const {
    run_side_by_side(blocks(), threads, [&](std::size_t k) { pass(k, first(k), last(k)); });
}

// The binary search needs `active` ascending. With active {0, 5, 16384, 20000}, two node blocks
// and size 6, the bounds are 0, 2, 4, 6. A node block with no active node gets an empty range of
// columns.
std::vector<std::int64_t> column_bounds(const BranchReach& reach, const std::vector<std::int32_t>& active,
                                        std::int64_t size) {
    std::vector<std::int64_t> bounds;
    bounds.reserve(reach.blocks() + 2);
    for (std::size_t k = 0; k < reach.blocks(); ++k)
        bounds.push_back(std::lower_bound(active.begin(), active.end(), reach.first(k)) - active.begin());
    bounds.push_back(static_cast<std::int64_t>(active.size()));
    bounds.push_back(size);
    return bounds;
}

namespace stamping_detail {

// The bounds are held by reference, so the caller's vector must outlive the build. The new
// matrix's column starts are all zero, which the counters need.
ColumnBuild::ColumnBuild(std::int64_t size, const std::vector<std::int64_t>& bounds)
    : matrix_(static_cast<int>(size), static_cast<int>(size)), bounds_(bounds) {}

// Block k's counter touches only the entries bounds_[k] + 1 to bounds_[k + 1], so counters of
// different blocks can share the array across threads.
Counter ColumnBuild::counter(std::size_t k) { return Counter{bounds_[k], bounds_[k + 1], matrix_.outerIndexPtr()}; }

// Turns the per-column counts into column starts in place, so it must run once, after all counting
// and before any placer is made.
void ColumnBuild::allocate() {
    int* outer = matrix_.outerIndexPtr();
    std::int64_t total = 0;
    for (std::int64_t c = 0; c < matrix_.outerSize(); ++c) {
        total += outer[c + 1];
        // The total is kept in 64 bits so that an overflow is caught before it is narrowed to int.
        if (total > std::numeric_limits<int>::max())
            throw AnalysisError("The sparse system is too large for the solver.");
        outer[c + 1] = static_cast<int>(total);
    }
    matrix_.resizeNonZeros(total);
}

// The placer advances its own copy of the starts; the matrix's stay as they are for merge_block to
// read.
Placer ColumnBuild::placer(std::size_t k) {
    const int* outer = matrix_.outerIndexPtr();
    return Placer{bounds_[k], bounds_[k + 1], std::vector<int>(outer + bounds_[k], outer + bounds_[k + 1]),
                  matrix_.innerIndexPtr(), matrix_.valuePtr()};
}

// Sorts each column of block k by row, stably (equal rows keep the order
// they were stamped in), and sums the stamps at one place in that order,
// packing the block's entries from its first place on. Writes the new start
// of each column of the block but its first (which stays); reads the old
// starts of the block's own columns only, and `begins` for the block's
// ends. Returns the entries the block keeps.
std::size_t ColumnBuild::merge_block(std::size_t k, const std::vector<int>& begins) {
    int* outer = matrix_.outerIndexPtr();
    int* rows = matrix_.innerIndexPtr();
    double* values = matrix_.valuePtr();
    const std::int64_t lo = bounds_[k], hi = bounds_[k + 1];
    int write = begins[k];
    int begin = begins[k];
    std::vector<std::pair<int, double>> long_column;
    for (std::int64_t c = lo; c < hi; ++c) {
        // The old end is read before the next round overwrites outer[c + 1] with the packed start,
        // and `begin` carries the old start forward.
        const int end = c + 1 == hi ? begins[k + 1] : outer[c + 1];
        if (c > lo) outer[c] = write;
        if (end - begin > 32) {
            // A long column (the source column of a large contact): a stable
            // sort instead of the quadratic insertion sort.
            long_column.clear();
            for (int at = begin; at < end; ++at) long_column.emplace_back(rows[at], values[at]);
            std::stable_sort(long_column.begin(), long_column.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (int at = begin; at < end; ++at) std::tie(rows[at], values[at]) = long_column[at - begin];
        }
        // Moving only past strictly greater rows keeps equal rows in stamping order. A column
        // already sorted above costs one comparison per entry here.
        for (int at = begin + 1; at < end; ++at) {
            const int row = rows[at];
            const double value = values[at];
            int to = at;
            for (; to > begin && rows[to - 1] > row; --to) {
                rows[to] = rows[to - 1];
                values[to] = values[to - 1];
            }
            rows[to] = row;
            values[to] = value;
        }
        // Rows 1, 4, 4 with values 5, 2, 3 become rows 1, 4 with values 5, 5. `write` never passes
        // `at`, so packing in place overwrites no unread entry.
        for (int at = begin; at < end;) {
            const int row = rows[at];
            double sum = 0.0;
            for (; at < end && rows[at] == row; ++at) sum += values[at];
            rows[write] = row;
            values[write] = sum;
            ++write;
        }
        begin = end;
    }
    return static_cast<std::size_t>(write - begins[k]);
}

SparseMatrix ColumnBuild::finish(unsigned threads) {
    int* outer = matrix_.outerIndexPtr();
    const std::size_t count = blocks();
    std::vector<int> begins(count + 1);
    // These are the places before merging, kept apart because the column starts are shifted below
    // while the old places are still needed.
    for (std::size_t k = 0; k <= count; ++k) begins[k] = outer[bounds_[k]];
    std::vector<std::size_t> kept(count);
    run_side_by_side(count, threads, [&](std::size_t k) { kept[k] = merge_block(k, begins); });
    // Stamps at one place were merged: the blocks close up, in order.
    std::size_t gap = 0;
    // With begins 0, 10, 16 and kept 8, 5, the second block moves from 10 to 8 and the gap grows
    // from 2 to 3, leaving 13 entries. Going in ascending order, each block moves only into room
    // already given up; source and target may overlap, hence memmove.
    for (std::size_t k = 0; k < count; ++k) {
        if (gap > 0 && kept[k] > 0) {
            std::memmove(matrix_.innerIndexPtr() + begins[k] - gap, matrix_.innerIndexPtr() + begins[k],
                         kept[k] * sizeof(int));
            std::memmove(matrix_.valuePtr() + begins[k] - gap, matrix_.valuePtr() + begins[k],
                         kept[k] * sizeof(double));
        }
        if (gap > 0)
            for (std::int64_t c = bounds_[k]; c < bounds_[k + 1]; ++c) outer[c] -= static_cast<int>(gap);
        gap += static_cast<std::size_t>(begins[k + 1] - begins[k]) - kept[k];
    }
    const std::int64_t entries = begins[count] - static_cast<std::int64_t>(gap);
    // The closing entry belongs to no block's columns, so it still holds the total before merging
    // until it is set here.
    outer[matrix_.outerSize()] = static_cast<int>(entries);
    matrix_.resizeNonZeros(entries);
    // Held at its exact size, as the factorisation's peak keeps it.
    if (gap > 0) matrix_.data().squeeze();
    // The swap hands over the arrays without copying them and leaves the build empty, so finish
    // can be called only once.
    SparseMatrix out;
    out.swap(matrix_);
    return out;
}

}  // namespace stamping_detail

}  // namespace ostrilo
