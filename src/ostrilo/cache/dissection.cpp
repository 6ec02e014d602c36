// Coordinate nested dissection of a mesh's pattern: the board's copper cut
// in two across one of its coordinates where the cut crosses the fewest
// branches for the halves it makes, again and again, the rows along each cut
// eliminated last, so that the factor's elimination tree splits into
// independent subtrees from the root down, and the halves are ordered at once.

#include "ostrilo/cache/dissection.hpp"

#include <camd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstdint>
#include <new>
#include <string>

#include "ostrilo/threads.hpp"

namespace ostrilo::cache_detail {

namespace {

// Each row's neighbours, both directions, no diagonal.
struct Adjacency {
    std::vector<std::size_t> start;
    std::vector<CholInt> rows;
};

// Columns of the pattern that one job of the adjacency takes.
constexpr std::size_t ADJACENCY_SPAN = 16384;

// Row r's neighbours are its own column's rows above the diagonal, as
// stored, then the later columns that hold r, ascending: the order a pass
// over the columns one by one would give. The columns are taken span by
// span side by side; the later columns land in their rows in any order, and
// each row's share of them is sorted after.
Adjacency adjacency(CholInt n, const CholInt* p, const CholInt* i) {
    Adjacency a;
    const std::size_t rows = static_cast<std::size_t>(n);
    a.start.assign(rows + 1, 0);
    auto own = [&](std::size_t c) {
        std::size_t count = 0;
        for (CholInt q = p[c]; q < p[c + 1]; ++q) count += i[q] != static_cast<CholInt>(c) ? 1 : 0;
        return count;
    };
    auto each_span = [&](auto&& body) {
        for_each_span(rows, ADJACENCY_SPAN, [&](std::size_t first, std::size_t last) {
            for (std::size_t c = first; c < last; ++c) body(c);
        });
    };
    each_span([&](std::size_t c) {
        std::atomic_ref<std::size_t>(a.start[c + 1]).fetch_add(own(c), std::memory_order_relaxed);
        for (CholInt q = p[c]; q < p[c + 1]; ++q)
            if (i[q] != static_cast<CholInt>(c))
                std::atomic_ref<std::size_t>(a.start[static_cast<std::size_t>(i[q]) + 1]).fetch_add(1, std::memory_order_relaxed);
    });
    for (std::size_t k = 0; k < rows; ++k) a.start[k + 1] += a.start[k];
    a.rows.resize(a.start.back());
    std::vector<std::size_t> next(rows);
    each_span([&](std::size_t c) {
        std::size_t at = a.start[c];
        for (CholInt q = p[c]; q < p[c + 1]; ++q)
            if (i[q] != static_cast<CholInt>(c)) a.rows[at++] = i[q];
        next[c] = at;
    });
    each_span([&](std::size_t c) {
        for (CholInt q = p[c]; q < p[c + 1]; ++q)
            if (i[q] != static_cast<CholInt>(c)) {
                const std::size_t r = static_cast<std::size_t>(i[q]);
                a.rows[std::atomic_ref<std::size_t>(next[r]).fetch_add(1, std::memory_order_relaxed)] = static_cast<CholInt>(c);
            }
    });
    each_span([&](std::size_t r) {
        std::sort(a.rows.begin() + static_cast<std::ptrdiff_t>(a.start[r] + own(r)),
                  a.rows.begin() + static_cast<std::ptrdiff_t>(a.start[r + 1]));
    });
    return a;
}

// A part still to be ordered: its rows, the place its ordering starts in the
// permutation, and its label (each row's label names the part that holds it,
// a separator's rows are labelled -1).
struct Piece {
    std::vector<CholInt> rows, across;  // by x, by y (ties by row)
    std::size_t first = 0;
    std::int64_t label = 0;
};

// What the weighing of the cuts across one coordinate writes: each row's
// rank along it (by row), and per rank its farthest neighbours up and down
// and the counts of the cuts that start and end there (by the part's places
// in the permutation, which the parts of a depth do not share). Made once
// for the whole dissection: fresh arrays for every part would cost more in
// page faults than the weighing itself.
struct CutScratch {
    std::vector<CholInt> rank, up, down, low, high;
};

// What every part reads, and the per-row arrays each part writes for its own
// rows only (so parts worked on at once never write the same place). The
// cuts across x and across y write each to scratch of their own, so that
// the two are weighed at once; a leaf numbers its rows in `local`.
struct Shared {
    const Adjacency& adjacency;
    const NodePoints& points;
    std::vector<std::int64_t>& label;
    CutScratch (&scratch)[2];
    std::vector<CholInt>& local;
    std::vector<CholInt>& perm;
};

// The separators' rows next to a part, ascending.
std::vector<CholInt> halo(const Piece& piece, const Shared& s) {
    std::vector<CholInt> out;
    for (CholInt r : piece.rows)
        for (std::size_t q = s.adjacency.start[static_cast<std::size_t>(r)]; q < s.adjacency.start[static_cast<std::size_t>(r) + 1]; ++q)
            if (s.label[static_cast<std::size_t>(s.adjacency.rows[q])] == -1) out.push_back(s.adjacency.rows[q]);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Minimum degree on the part's own rows, into its places. The separators
// next to it are eliminated later: left out, minimum degree would take the
// rows along them first as if they had few neighbours, and the fill they
// spread towards the separators would swell the factor by a third on a
// board. So they are ordered with it, constrained to come after its rows,
// and then dropped.
void order_leaf(const Piece& piece, Shared& s) {
    const CholInt m = static_cast<CholInt>(piece.rows.size());
    for (CholInt j = 0; j < m; ++j) s.local[static_cast<std::size_t>(piece.rows[static_cast<std::size_t>(j)])] = j;
    const std::vector<CholInt> around = halo(piece, s);
    const CholInt total = m + static_cast<CholInt>(around.size());
    std::vector<CholInt> lp(static_cast<std::size_t>(total) + 1, 0), li, order(static_cast<std::size_t>(total));
    for (CholInt j = 0; j < m; ++j) {
        const std::size_t r = static_cast<std::size_t>(piece.rows[static_cast<std::size_t>(j)]);
        for (std::size_t q = s.adjacency.start[r]; q < s.adjacency.start[r + 1]; ++q) {
            const CholInt to = s.adjacency.rows[q];
            const std::int64_t at = s.label[static_cast<std::size_t>(to)];
            if (at == piece.label) li.push_back(s.local[static_cast<std::size_t>(to)]);
            else if (at == -1)
                li.push_back(m + static_cast<CholInt>(std::lower_bound(around.begin(), around.end(), to) - around.begin()));
        }
        lp[static_cast<std::size_t>(j) + 1] = static_cast<CholInt>(li.size());
    }
    // The separators' columns stay empty: the ordering reads A + A'.
    for (CholInt j = m; j < total; ++j) lp[static_cast<std::size_t>(j) + 1] = static_cast<CholInt>(li.size());
    std::vector<CholInt> constraint(static_cast<std::size_t>(total), 0);
    std::fill(constraint.begin() + m, constraint.end(), 1);
    double control[CAMD_CONTROL], info[CAMD_INFO];
    camd_defaults(control);
    // A part without branches still needs a row list that is not null.
    CholInt none = 0;
    const int status =
        camd_order(total, lp.data(), li.empty() ? &none : li.data(), order.data(), control, info, constraint.data());
    if (status == CAMD_OUT_OF_MEMORY) throw std::bad_alloc();
    if (status != CAMD_OK && status != CAMD_OK_BUT_JUMBLED)
        throw FactorError("Minimum-degree ordering failed with status " + std::to_string(status) + ".");
    std::size_t at = piece.first;
    for (CholInt k : order)
        if (k < m) s.perm[at++] = piece.rows[static_cast<std::size_t>(k)];
}

// A cut of a part: its rows along one coordinate (ties by row), the first
// `at` of them on the low side, and the rows its separator would hold.
struct Cut {
    const std::vector<CholInt>* sorted = nullptr;
    CholInt at = 0;
    CholInt separator = 0;
};

// Is a separator of `sep` rows with `low` of the part's m rows on one side
// better than `best`: fewer separator rows for the halves it makes (a ratio
// cut, which finds a narrow neck between two wide parts of copper anywhere
// along the board), then the more even halves.
bool better(CholInt sep, CholInt low, CholInt m, const Cut& best) {
    if (best.at == 0) return true;
    const double mine = static_cast<double>(sep) * best.at * static_cast<double>(m - best.at);
    const double theirs = static_cast<double>(best.separator) * low * static_cast<double>(m - low);
    if (mine != theirs) return mine < theirs;
    return std::abs(2 * static_cast<std::int64_t>(low) - m) < std::abs(2 * static_cast<std::int64_t>(best.at) - m);
}

// Rows of a part that one job of a pass over it takes: a large part's
// passes are shared out span by span, the spans fixed by the part's size
// alone, so that what they find does not depend on the thread count.
constexpr std::size_t PASS_SPAN = 32768;

// The spans' findings one after the other.
std::vector<CholInt> spans_joined(const std::vector<std::vector<CholInt>>& found) {
    std::size_t total = 0;
    for (const auto& part : found) total += part.size();
    std::vector<CholInt> out;
    out.reserve(total);
    for (const auto& part : found) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The best cut across one coordinate, every place along it weighed at once:
// a row at rank a whose neighbours in the part reach up to rank b lies on
// the low side with a neighbour across for every cut at a+1 .. b (and
// likewise down for the high side), so the separators of all the cuts are
// running sums. Places keep a tenth of the rows on each side.
Cut best_cut(const Piece& piece, const std::vector<CholInt>& sorted, CutScratch& w, const Shared& s) {
    const CholInt m = static_cast<CholInt>(sorted.size());
    Cut cut;
    cut.sorted = &sorted;
    std::vector<CholInt>& rank = w.rank;
    for_each_span(sorted.size(), PASS_SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) rank[static_cast<std::size_t>(sorted[k])] = static_cast<CholInt>(k);
    });
    // Each rank's farthest neighbours in the part, up and down, found span
    // by span (read in the rows' order along y, close to their order in
    // memory); the counts are then summed in rank order.
    CholInt* const up = w.up.data() + piece.first;
    CholInt* const down = w.down.data() + piece.first;
    for_each_span(piece.across.size(), PASS_SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const std::size_t r = static_cast<std::size_t>(piece.across[j]);
            const CholInt k = rank[r];
            CholInt far_up = k, far_down = k;
            for (std::size_t q = s.adjacency.start[r]; q < s.adjacency.start[r + 1]; ++q)
                if (s.label[static_cast<std::size_t>(s.adjacency.rows[q])] == piece.label) {
                    const CholInt other = rank[static_cast<std::size_t>(s.adjacency.rows[q])];
                    far_up = std::max(far_up, other);
                    far_down = std::min(far_down, other);
                }
            up[k] = far_up;
            down[k] = far_down;
        }
    });
    // low[k - 1], high[k - 1]: the change at the cut after rank k - 1 in the
    // count of the low side's rows with a neighbour across, and the high side's.
    CholInt* const low = w.low.data() + piece.first;
    CholInt* const high = w.high.data() + piece.first;
    std::fill(low, low + m, 0);
    std::fill(high, high + m, 0);
    for (CholInt k = 0; k < m; ++k) {
        if (up[k] > k) ++low[k], --low[up[k]];
        if (down[k] < k) ++high[down[k]], --high[k];
    }
    CholInt reach_low = 0, reach_high = 0;
    const CholInt from = std::max<CholInt>(1, m / 10), to = std::min<CholInt>(m - 1, m - m / 10);
    Cut best;
    for (CholInt k = 1; k <= to; ++k) {
        reach_low += low[k - 1];
        reach_high += high[k - 1];
        const CholInt sep = std::min(reach_low, reach_high);
        if (k >= from && better(sep, k, m, best)) best.at = k, best.separator = sep;
    }
    cut.at = best.at;
    cut.separator = best.separator;
    return cut;
}

// The rows of `side` with a neighbour labelled `other`, found span by span
// and joined in the spans' order.
std::vector<CholInt> reaching(const CholInt* begin, const CholInt* end, std::int64_t other, const Shared& s) {
    const std::size_t count = static_cast<std::size_t>(end - begin);
    std::vector<std::vector<CholInt>> found((count + PASS_SPAN - 1) / PASS_SPAN);
    for_each_span(count, PASS_SPAN, [&](std::size_t from, std::size_t to) {
        // A separator is a thin line of rows. Room for the whole span in
        // each (128 KiB, the heap's threshold for mapping memory apart) made
        // every span of the first cut map and unmap memory of its own,
        // which the threads do one at a time.
        std::vector<CholInt>& out = found[from / PASS_SPAN];
        for (const CholInt* r = begin + from; r != begin + to; ++r) {
            const std::size_t row = static_cast<std::size_t>(*r);
            for (std::size_t q = s.adjacency.start[row]; q < s.adjacency.start[row + 1]; ++q)
                if (s.label[static_cast<std::size_t>(s.adjacency.rows[q])] == other) {
                    out.push_back(*r);
                    break;
                }
        }
    });
    return spans_joined(found);
}

// A part being cut in two: the better of its cuts across x and y, then
// the sides labelled, the rows of each side that reach the other, the
// separator (the smaller such set) and the halves. Each step of a depth runs
// for all its parts side by side, and the steps one after the other, so that
// a step reads only labels the steps before it have written. The cut
// depends on nothing but the pattern and the points.
struct Split {
    Cut along[2];  // across x, across y
    Cut cut;
    std::vector<CholInt> reach[2];  // the low side's rows reaching the high side, and the other way
    Piece low, high;
};

// The better of the two cuts; the part's rows labelled by the side they lie on.
void label_sides(const Piece& piece, Split& split, Shared& s) {
    const bool by_y = better(split.along[1].separator, split.along[1].at, static_cast<CholInt>(piece.rows.size()),
                             split.along[0]);
    split.cut = split.along[by_y ? 1 : 0];
    const std::vector<CholInt>& rows = *split.cut.sorted;
    const std::size_t middle = static_cast<std::size_t>(split.cut.at);
    for_each_span(rows.size(), PASS_SPAN, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
            s.label[static_cast<std::size_t>(rows[k])] = k < middle ? split.low.label : split.high.label;
    });
}

// The rows of one side (0: low) with a neighbour on the other.
void reach_across(Split& split, int side, const Shared& s) {
    const std::vector<CholInt>& rows = *split.cut.sorted;
    const CholInt* middle = rows.data() + split.cut.at;
    split.reach[side] = side == 0 ? reaching(rows.data(), middle, split.high.label, s)
                                  : reaching(middle, rows.data() + rows.size(), split.low.label, s);
}

// The smaller reaching set becomes the separator, placed last in the part's
// places.
void place_separator(const Piece& piece, Split& split, Shared& s) {
    std::vector<CholInt>& separator = split.reach[split.reach[1].size() < split.reach[0].size() ? 1 : 0];
    for (CholInt r : separator) s.label[static_cast<std::size_t>(r)] = -1;
    const std::size_t at = piece.first + piece.rows.size() - separator.size();
    std::copy(separator.begin(), separator.end(), s.perm.begin() + static_cast<std::ptrdiff_t>(at));
    split.reach[0] = {};
    split.reach[1] = {};
}

// Each half's rows in one of the two orders (0: by x), read off the part's
// own span by span.
void gather_halves(const Piece& piece, Split& split, int order, const Shared& s) {
    const std::vector<CholInt>& rows = order == 0 ? piece.rows : piece.across;
    const std::size_t spans = (rows.size() + PASS_SPAN - 1) / PASS_SPAN;
    std::vector<std::vector<CholInt>> low(spans), high(spans);
    for_each_span(rows.size(), PASS_SPAN, [&](std::size_t begin, std::size_t end) {
        low[begin / PASS_SPAN].reserve(end - begin);
        high[begin / PASS_SPAN].reserve(end - begin);
        for (std::size_t k = begin; k < end; ++k) {
            const std::int64_t at = s.label[static_cast<std::size_t>(rows[k])];
            if (at != -1) (at == split.low.label ? low : high)[begin / PASS_SPAN].push_back(rows[k]);
        }
    });
    (order == 0 ? split.low.rows : split.low.across) = spans_joined(low);
    (order == 0 ? split.high.rows : split.high.across) = spans_joined(high);
}

// A coordinate as an unsigned key in the same order (the two zeros one key,
// as they compare equal).
std::uint64_t ordered_key(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v);
    return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The radix sort's digits, and the spans it is cut into: a fixed number,
// whatever the thread count, though the order it makes is unique anyway.
constexpr int DIGIT_BITS = 11;
constexpr std::size_t DIGITS = std::size_t{1} << DIGIT_BITS;
constexpr std::size_t SORT_SPANS = 16;

// Rows 0 .. n-1 by key, ties by row: a stable least-significant-digit radix
// sort from row order, each pass counted, placed and moved span by span side
// by side, skipping the digits no two keys differ in (a board's coordinates
// share their sign, exponent and leading bits).
std::vector<CholInt> rows_by_key(std::vector<std::uint64_t> keys) {
    const std::size_t n = keys.size();
    std::vector<CholInt> rows(n), moved_rows(n);
    for (std::size_t r = 0; r < n; ++r) rows[r] = static_cast<CholInt>(r);
    if (n < 2) return rows;
    std::uint64_t differ = 0;
    for (std::uint64_t k : keys) differ |= k ^ keys[0];
    std::vector<std::uint64_t> moved_keys(n);
    const std::size_t span = (n + SORT_SPANS - 1) / SORT_SPANS;
    std::vector<std::size_t> place(SORT_SPANS * DIGITS);
    for (int shift = 0; shift < 64; shift += DIGIT_BITS) {
        if (((differ >> shift) & (DIGITS - 1)) == 0) continue;
        auto digit = [shift](std::uint64_t k) { return static_cast<std::size_t>((k >> shift) & (DIGITS - 1)); };
        std::fill(place.begin(), place.end(), 0);
        for_each_span(n, span, [&](std::size_t begin, std::size_t end) {
            std::size_t* count = place.data() + begin / span * DIGITS;
            for (std::size_t q = begin; q < end; ++q) ++count[digit(keys[q])];
        });
        // Digit by digit, span by span within a digit: a stable placing.
        std::size_t at = 0;
        for (std::size_t d = 0; d < DIGITS; ++d)
            for (std::size_t t = 0; t < SORT_SPANS; ++t) {
                const std::size_t c = place[t * DIGITS + d];
                place[t * DIGITS + d] = at;
                at += c;
            }
        for_each_span(n, span, [&](std::size_t begin, std::size_t end) {
            std::size_t* next = place.data() + begin / span * DIGITS;
            for (std::size_t q = begin; q < end; ++q) {
                const std::size_t to = next[digit(keys[q])]++;
                moved_keys[to] = keys[q];
                moved_rows[to] = rows[q];
            }
        });
        keys.swap(moved_keys);
        rows.swap(moved_rows);
    }
    return rows;
}

// One depth: its large parts cut into the next depth's parts, labelled from
// `next_label` on (two per part); its small ones moved to `leaves`.
std::vector<Piece> cut_depth(std::vector<Piece>& depth, std::int64_t next_label, CholInt leaf, Shared& s,
                             std::vector<Piece>& leaves) {
    const std::size_t count = depth.size();
    std::vector<Split> splits(count);
    auto cut = [&](std::size_t k) { return static_cast<CholInt>(depth[k].rows.size()) > leaf; };
    for (std::size_t k = 0; k < count; ++k) {
        splits[k].low.label = next_label + 2 * static_cast<std::int64_t>(k);
        splits[k].high.label = splits[k].low.label + 1;
    }
    run_side_by_side(2 * count, [&](std::size_t job) {
        const std::size_t k = job / 2;
        const bool across = job % 2 == 1;
        if (cut(k)) splits[k].along[across ? 1 : 0] = best_cut(depth[k], across ? depth[k].across : depth[k].rows,
                                                               s.scratch[across ? 1 : 0], s);
    });
    run_side_by_side(count, [&](std::size_t k) { if (cut(k)) label_sides(depth[k], splits[k], s); });
    run_side_by_side(2 * count, [&](std::size_t job) { if (cut(job / 2)) reach_across(splits[job / 2], job % 2, s); });
    run_side_by_side(count, [&](std::size_t k) { if (cut(k)) place_separator(depth[k], splits[k], s); });
    run_side_by_side(2 * count, [&](std::size_t job) {
        if (cut(job / 2)) gather_halves(depth[job / 2], splits[job / 2], static_cast<int>(job % 2), s);
    });
    std::vector<Piece> next;
    for (std::size_t k = 0; k < count; ++k) {
        if (!cut(k)) {
            if (!depth[k].rows.empty()) leaves.push_back(std::move(depth[k]));
            continue;
        }
        Split& split = splits[k];
        split.low.first = depth[k].first;
        split.high.first = split.low.first + split.low.rows.size();
        next.push_back(std::move(split.low));
        next.push_back(std::move(split.high));
    }
    return next;
}

// The leaves side by side, the largest first so that none is left to end
// the pass alone. A leaf reads the labels of its own rows and of the
// separators around it, which no later cut changes, so it is ordered the
// same whenever it is ordered.
void order_leaves(const std::vector<Piece>& leaves, Shared& s) {
    std::vector<std::size_t> by_size(leaves.size());
    for (std::size_t k = 0; k < by_size.size(); ++k) by_size[k] = k;
    std::stable_sort(by_size.begin(), by_size.end(),
                     [&](std::size_t a, std::size_t b) { return leaves[a].rows.size() > leaves[b].rows.size(); });
    run_side_by_side(by_size.size(), [&](std::size_t job) { order_leaf(leaves[by_size[job]], s); });
}

}  // namespace

std::vector<CholInt> rows_by_coordinate(const std::vector<double>& c) {
    std::vector<std::uint64_t> keys(c.size());
    for_each_span(keys.size(), keys.size() / SORT_SPANS + 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) keys[r] = ordered_key(c[r]);
    });
    return rows_by_key(std::move(keys));
}

// The parts of each depth cut side by side, depth by depth, into the next
// depth's parts; the small parts (leaves) are set aside and ordered at the end
// all at once.
std::vector<CholInt> dissection_ordering(CholInt n, const CholInt* p, const CholInt* i, const NodePoints& points,
                                         CholInt leaf, PlanTimings* timings, std::vector<PlaceRun>* leaf_runs) {
    leaf = std::max(leaf, CholInt{1});  // a single row cannot be split
    PlanTimings spent;
    Stopwatch clock;
    const Adjacency adj = adjacency(n, p, i);
    spent.adjacency = clock.lap();
    std::vector<std::int64_t> label;
    CutScratch scratch[2];
    std::vector<CholInt> perm;
    {
        // Some 130 bytes a row, fresh from the system: zeroed one array to a
        // thread, the page faults are shared out too.
        std::vector<CholInt>* arrays[] = {&perm,           &scratch[0].rank, &scratch[0].up,  &scratch[0].down,
                                          &scratch[0].low, &scratch[0].high, &scratch[1].rank, &scratch[1].up,
                                          &scratch[1].down, &scratch[1].low, &scratch[1].high};
        run_side_by_side(std::size(arrays) + 1, [&](std::size_t k) {
            if (k == 0) label.assign(static_cast<std::size_t>(n), 0);
            else arrays[k - 1]->assign(static_cast<std::size_t>(n), 0);
        });
    }
    Shared shared{adj, points, label, scratch, scratch[0].rank, perm};
    std::vector<Piece> depth(1);
    // The two sorts side by side: each pass of one is a few milliseconds of
    // work between two waits for all its spans.
    run_side_by_side(2, [&](std::size_t k) {
        (k == 0 ? depth[0].rows : depth[0].across) = rows_by_coordinate(k == 0 ? points.x : points.y);
    });
    spent.sorts = clock.lap();
    std::int64_t next_label = 1;
    std::vector<Piece> leaves;
    while (!depth.empty()) {
        std::vector<Piece> next = cut_depth(depth, next_label, leaf, shared, leaves);
        next_label += 2 * static_cast<std::int64_t>(depth.size());
        depth = std::move(next);
    }
    spent.cuts = clock.lap();
    order_leaves(leaves, shared);
    spent.leaves = clock.lap();
    if (leaf_runs != nullptr)
        for (const Piece& piece : leaves)
            leaf_runs->push_back({static_cast<CholInt>(piece.first), static_cast<CholInt>(piece.first + piece.rows.size())});
    if (timings != nullptr) {
        timings->adjacency = spent.adjacency;
        timings->sorts = spent.sorts;
        timings->cuts = spent.cuts;
        timings->leaves = spent.leaves;
    }
    return perm;
}

}  // namespace ostrilo::cache_detail
