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
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "ostrilo/threads.hpp"

namespace ostrilo::cache_detail {

namespace {

// An array every place of which is written before it is read, left
// untouched when made: its pages are then faulted in by the passes that
// fill it, side by side, instead of being zeroed on one thread first (fresh
// memory costs about as much to fault in as the dissection's passes over it).
template <class T>
std::unique_ptr<T[]> unfilled(std::size_t count) {
    return std::unique_ptr<T[]>(new T[count]);
}

using Rows = std::unique_ptr<CholInt[]>;

// Each row's neighbours, both directions, no diagonal.
struct Adjacency {
    std::unique_ptr<std::size_t[]> start;
    Rows rows;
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
    a.start = unfilled<std::size_t>(rows + 1);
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
    a.start[0] = 0;
    each_span([&](std::size_t c) { a.start[c + 1] = 0; });
    each_span([&](std::size_t c) {
        std::atomic_ref<std::size_t>(a.start[c + 1]).fetch_add(own(c), std::memory_order_relaxed);
        for (CholInt q = p[c]; q < p[c + 1]; ++q)
            if (i[q] != static_cast<CholInt>(c))
                std::atomic_ref<std::size_t>(a.start[static_cast<std::size_t>(i[q]) + 1]).fetch_add(1, std::memory_order_relaxed);
    });
    for (std::size_t k = 0; k < rows; ++k) a.start[k + 1] += a.start[k];
    a.rows = unfilled<CholInt>(a.start[rows]);
    const std::unique_ptr<std::size_t[]> next = unfilled<std::size_t>(rows);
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
    each_span([&](std::size_t r) { std::sort(a.rows.get() + a.start[r] + own(r), a.rows.get() + a.start[r + 1]); });
    return a;
}

// A part still to be ordered: its rows along x and along y (ties by row),
// held in the dissection's row buffers at the places the part's ordering
// takes in the permutation, and its label (each row's label names the part
// that holds it, a separator's rows are labelled -1).
struct Piece {
    const CholInt* rows[2] = {nullptr, nullptr};  // by x, by y
    std::size_t first = 0, size = 0;
    std::int64_t label = 0;
};

// What the weighing of the cuts across one coordinate writes: each row's
// rank along it (by row), and per rank its farthest neighbours up and down
// and the counts of the cuts that start and end there (by the part's places
// in the permutation, which the parts of a depth do not share). Made once
// for the whole dissection: fresh arrays for every part would cost more in
// page faults than the weighing itself.
struct CutScratch {
    Rows rank, up, down, low, high;
};

// What every part reads, and the per-row arrays each part writes for its own
// rows only (so parts worked on at once never write the same place). Each
// coordinate's rows of the parts of one depth lie in one of its two buffers,
// their halves gathered into the other; a leaf numbers its rows in `local`.
struct Shared {
    const Adjacency& adjacency;
    std::int64_t* label;
    CutScratch (&scratch)[2];
    Rows (&order)[2][2];  // by coordinate, then buffer
    CholInt* local;
    CholInt* perm;
};

// The separators' rows next to a part, ascending.
std::vector<CholInt> halo(const Piece& piece, const Shared& s) {
    std::vector<CholInt> out;
    for (std::size_t j = 0; j < piece.size; ++j) {
        const std::size_t r = static_cast<std::size_t>(piece.rows[0][j]);
        for (std::size_t q = s.adjacency.start[r]; q < s.adjacency.start[r + 1]; ++q)
            if (s.label[static_cast<std::size_t>(s.adjacency.rows[q])] == -1) out.push_back(s.adjacency.rows[q]);
    }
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
    const CholInt m = static_cast<CholInt>(piece.size);
    const CholInt* rows = piece.rows[0];
    for (CholInt j = 0; j < m; ++j) s.local[static_cast<std::size_t>(rows[j])] = j;
    const std::vector<CholInt> around = halo(piece, s);
    const CholInt total = m + static_cast<CholInt>(around.size());
    std::vector<CholInt> lp(static_cast<std::size_t>(total) + 1, 0), li, order(static_cast<std::size_t>(total));
    for (CholInt j = 0; j < m; ++j) {
        const std::size_t r = static_cast<std::size_t>(rows[j]);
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
        if (k < m) s.perm[at++] = rows[k];
}

// A cut of a part: along one coordinate (0: x), the first `at` of its rows
// along it on the low side, and the rows its separator would hold.
struct Cut {
    int coordinate = 0;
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

// Are all the products better() forms for a part's cuts (a separator's
// rows times the two halves' of another cut) below 2^53, so exact: then it
// orders the cuts by their exact ratio, then by evenness, a strict weak
// order, under which the first best cut of each span's first best is the
// first best of all, as a pass over all the cuts one by one finds.
bool exact_products(CholInt widest, CholInt m) {
    const std::uint64_t halves = static_cast<std::uint64_t>(m / 2) * static_cast<std::uint64_t>(m - m / 2);
    return static_cast<std::uint64_t>(widest) <= ((std::uint64_t{1} << 53) - 1) / halves;
}

// Rows of a part that one job of a pass over it takes: a large part's
// passes are shared out span by span, the spans fixed by the part's size
// alone, so that what they find does not depend on the thread count.
constexpr std::size_t PASS_SPAN = 32768;

std::size_t span_count(std::size_t rows) { return (rows + PASS_SPAN - 1) / PASS_SPAN; }

// Calls body(unit, span, begin, end) for every span of every unit's
// size(unit) rows, the spans of all the units in one call side by side: the
// parts of a depth (or their coordinates) share the threads however few
// they are, with one wait for the whole pass.
template <class Size, class Body>
void each_span_of(std::size_t units, Size&& size, Body&& body) {
    struct Job {
        std::size_t unit, span, begin, end;
    };
    std::vector<Job> jobs;
    for (std::size_t u = 0; u < units; ++u) {
        const std::size_t m = size(u);
        for (std::size_t b = 0; b < m; b += PASS_SPAN) jobs.push_back({u, b / PASS_SPAN, b, std::min(m, b + PASS_SPAN)});
    }
    run_side_by_side(jobs.size(), [&](std::size_t k) { body(jobs[k].unit, jobs[k].span, jobs[k].begin, jobs[k].end); });
}

// One coordinate's weighing of a part's cuts, span by span of its ranks:
// the changes past a span that its ranks' farthest neighbours make (taken up
// by the spans they fall in) and how far they go, each span's sums of the
// changes, and its first best cut and widest separator.
struct Weighing {
    std::vector<std::vector<CholInt>> up_past, down_past;
    std::vector<CholInt> up_most, down_least;
    std::vector<CholInt> low_sum, high_sum;
    std::vector<Cut> best;
    std::vector<CholInt> widest;
};

// A part being cut in two: its weighings, the cut, which side holds the
// separator (the smaller of the sets of a side's rows that reach the other)
// and the halves. Each pass of a depth runs for all its parts side by side,
// and the passes one after the other, so that a pass reads only what the
// passes before it have written. The cut depends on nothing but the pattern
// and the points.
struct Split {
    const Piece* piece = nullptr;
    Weighing along[2];  // across x, across y
    Cut cut;
    int separator_side = 0;  // 0: the low side's rows that reach the high side
    std::size_t separator_size = 0;
    std::vector<std::vector<CholInt>> separator;  // per span of the cut's order
    std::vector<std::size_t> kept[2][2];          // by order, per span: rows of the low half, of the high half
    std::int64_t low_label = 0, high_label = 0;
    std::size_t low_size = 0, high_size = 0;
};

// Cuts a part may take along one coordinate: low sides from a tenth of its
// rows to all but a tenth, at least one row each side.
CholInt first_cut(CholInt m) { return std::max<CholInt>(1, m / 10); }
CholInt last_cut(CholInt m) { return std::min<CholInt>(m - 1, m - m / 10); }

// Each rank's farthest neighbours in the part, up and down, along both
// coordinates, read in the rows' order along y (close to their order in
// memory).
void reach_far(const Split& split, std::size_t begin, std::size_t end, const Shared& s) {
    const Piece& piece = *split.piece;
    const CholInt* rank_x = s.scratch[0].rank.get();
    const CholInt* rank_y = s.scratch[1].rank.get();
    CholInt* up[2] = {s.scratch[0].up.get() + piece.first, s.scratch[1].up.get() + piece.first};
    CholInt* down[2] = {s.scratch[0].down.get() + piece.first, s.scratch[1].down.get() + piece.first};
    for (std::size_t j = begin; j < end; ++j) {
        const std::size_t r = static_cast<std::size_t>(piece.rows[1][j]);
        const CholInt kx = rank_x[r], ky = static_cast<CholInt>(j);
        CholInt up_x = kx, down_x = kx, up_y = ky, down_y = ky;
        for (std::size_t q = s.adjacency.start[r]; q < s.adjacency.start[r + 1]; ++q) {
            const std::size_t other = static_cast<std::size_t>(s.adjacency.rows[q]);
            if (s.label[other] != piece.label) continue;
            up_x = std::max(up_x, rank_x[other]), down_x = std::min(down_x, rank_x[other]);
            up_y = std::max(up_y, rank_y[other]), down_y = std::min(down_y, rank_y[other]);
        }
        up[0][kx] = up_x, down[0][kx] = down_x;
        up[1][ky] = up_y, down[1][ky] = down_y;
    }
}

// low[k - 1], high[k - 1]: the change at the cut after rank k - 1 in the
// count of the low side's rows with a neighbour across, and the high side's.
// A row at rank a whose neighbours reach up to rank b lies on the low side
// with a neighbour across for every cut at a+1 .. b (likewise down for the
// high side). The changes that fall past the span are set aside.
void count_changes(const Piece& piece, CutScratch& w, Weighing& weighing, std::size_t span, std::size_t begin,
                   std::size_t end) {
    const CholInt* up = w.up.get() + piece.first;
    const CholInt* down = w.down.get() + piece.first;
    CholInt* low = w.low.get() + piece.first;
    CholInt* high = w.high.get() + piece.first;
    std::fill(low + begin, low + end, 0);
    std::fill(high + begin, high + end, 0);
    std::vector<CholInt>& up_past = weighing.up_past[span];
    std::vector<CholInt>& down_past = weighing.down_past[span];
    const CholInt b = static_cast<CholInt>(begin), e = static_cast<CholInt>(end);
    CholInt up_most = 0, down_least = b;
    for (CholInt k = b; k < e; ++k) {
        if (up[k] > k) {
            ++low[k];
            if (up[k] < e) --low[up[k]];
            else up_past.push_back(up[k]), up_most = std::max(up_most, up[k]);
        }
        if (down[k] < k) {
            --high[k];
            if (down[k] >= b) ++high[down[k]];
            else down_past.push_back(down[k]), down_least = std::min(down_least, down[k]);
        }
    }
    weighing.up_most[span] = up_most;
    weighing.down_least[span] = down_least;
}

// The changes the other spans set aside for this one taken up (from those
// whose changes reach it), and the span's sums of the changes.
void sum_changes(const Piece& piece, CutScratch& w, Weighing& weighing, std::size_t span, std::size_t begin,
                 std::size_t end) {
    CholInt* low = w.low.get() + piece.first;
    CholInt* high = w.high.get() + piece.first;
    const CholInt b = static_cast<CholInt>(begin), e = static_cast<CholInt>(end);
    for (std::size_t t = 0; t < span; ++t)
        if (weighing.up_most[t] >= b)
            for (CholInt at : weighing.up_past[t])
                if (at >= b && at < e) --low[at];
    for (std::size_t t = span + 1; t < weighing.down_past.size(); ++t)
        if (weighing.down_least[t] < e)
            for (CholInt at : weighing.down_past[t])
                if (at >= b && at < e) ++high[at];
    CholInt low_sum = 0, high_sum = 0;
    for (std::size_t k = begin; k < end; ++k) low_sum += low[k], high_sum += high[k];
    weighing.low_sum[span] = low_sum;
    weighing.high_sum[span] = high_sum;
}

// The first of the best cuts by better() among `count` cuts from k = `from`
// on, after `best`; a cut's separator is the smaller of its sides' rows with
// a neighbour across, low[k - 1] and high[k - 1].
Cut first_best(const CholInt* low, const CholInt* high, CholInt from, CholInt count, CholInt m, Cut best) {
    for (CholInt k = from; k < from + count; ++k) {
        const CholInt sep = std::min(low[k - 1], high[k - 1]);
        if (better(sep, k, m, best)) best.at = k, best.separator = sep;
    }
    return best;
}

// The counts of the span's cuts as running sums from those of the spans
// before it, into low[k - 1] and high[k - 1] for the cut at k, and the first
// best and the widest separator of the cuts the part may take.
void weigh_span(const Piece& piece, CutScratch& w, Weighing& weighing, std::size_t span, std::size_t begin,
                std::size_t end) {
    CholInt* low = w.low.get() + piece.first;
    CholInt* high = w.high.get() + piece.first;
    const CholInt m = static_cast<CholInt>(piece.size);
    CholInt reach_low = 0, reach_high = 0;
    for (std::size_t t = 0; t < span; ++t) reach_low += weighing.low_sum[t], reach_high += weighing.high_sum[t];
    for (std::size_t i = begin; i < end; ++i) {
        low[i] = reach_low += low[i];
        high[i] = reach_high += high[i];
    }
    const CholInt from = std::max(static_cast<CholInt>(begin) + 1, first_cut(m));
    const CholInt to = std::min(static_cast<CholInt>(end), last_cut(m));
    CholInt widest = 0;
    for (CholInt k = from; k <= to; ++k) widest = std::max(widest, std::min(low[k - 1], high[k - 1]));
    weighing.widest[span] = widest;
    if (from <= to) weighing.best[span] = first_best(low, high, from, to - from + 1, m, Cut{});
}

// The first of the best cuts by better(), as if weighed one by one: the
// first best of the spans' first bests where better() is exact, else all
// the cuts again one by one.
Cut best_cut(const Piece& piece, const CutScratch& w, const Weighing& weighing, int coordinate) {
    const CholInt m = static_cast<CholInt>(piece.size);
    Cut best;
    const CholInt widest = *std::max_element(weighing.widest.begin(), weighing.widest.end());
    if (exact_products(widest, m)) {
        for (const Cut& cut : weighing.best)
            if (cut.at != 0 && better(cut.separator, cut.at, m, best)) best = cut;
    } else {
        const CholInt* low = w.low.get() + piece.first;
        const CholInt* high = w.high.get() + piece.first;
        best = first_best(low, high, first_cut(m), last_cut(m) - first_cut(m) + 1, m, best);
    }
    best.coordinate = coordinate;
    return best;
}

// The better of a part's cuts across x and y, and the side whose rows with
// a neighbour across are fewer (the low side's when as few), which become
// the separator.
void choose_cut(Split& split, const Shared& s) {
    const Piece& piece = *split.piece;
    const CholInt m = static_cast<CholInt>(piece.size);
    const Cut x = best_cut(piece, s.scratch[0], split.along[0], 0);
    const Cut y = best_cut(piece, s.scratch[1], split.along[1], 1);
    split.cut = better(y.separator, y.at, m, x) ? y : x;
    const CutScratch& w = s.scratch[split.cut.coordinate];
    const std::size_t last = piece.first + static_cast<std::size_t>(split.cut.at) - 1;
    const CholInt low = w.low[last], high = w.high[last];
    split.separator_side = high < low ? 1 : 0;
    split.separator_size = static_cast<std::size_t>(std::min(low, high));
}

// The weighing of both coordinates' cuts of every part, pass by pass, and
// each part's cut.
void weigh_cuts(std::vector<Split>& splits, Shared& s) {
    const std::size_t count = splits.size();
    auto unit_size = [&](std::size_t u) { return splits[u / 2].piece->size; };
    for (Split& split : splits)
        for (Weighing& weighing : split.along) {
            const std::size_t spans = span_count(split.piece->size);
            weighing.up_past.assign(spans, {});
            weighing.down_past.assign(spans, {});
            weighing.up_most.assign(spans, 0);
            weighing.down_least.assign(spans, 0);
            weighing.low_sum.assign(spans, 0);
            weighing.high_sum.assign(spans, 0);
            weighing.best.assign(spans, Cut{});
            weighing.widest.assign(spans, 0);
        }
    each_span_of(count, [&](std::size_t k) { return splits[k].piece->size; },
                 [&](std::size_t k, std::size_t, std::size_t b, std::size_t e) { reach_far(splits[k], b, e, s); });
    auto each_coordinate_span = [&](auto pass) {
        each_span_of(2 * count, unit_size, [&](std::size_t u, std::size_t span, std::size_t b, std::size_t e) {
            Split& split = splits[u / 2];
            pass(*split.piece, s.scratch[u % 2], split.along[u % 2], span, b, e);
        });
    };
    each_coordinate_span(count_changes);
    each_coordinate_span(sum_changes);
    each_coordinate_span(weigh_span);
    run_side_by_side(count, [&](std::size_t k) { choose_cut(splits[k], s); });
}

// Where the part's row at rank k along its cut goes: -1 to the separator,
// else 0 to the low half, 1 to the high. A row reaches the other side when
// its farthest neighbour along the cut lies there.
int side_of(const Split& split, const CutScratch& w, CholInt k) {
    const std::size_t at = split.piece->first + static_cast<std::size_t>(k);
    if (k < split.cut.at) return split.separator_side == 0 && w.up[at] >= split.cut.at ? -1 : 0;
    return split.separator_side == 1 && w.down[at] < split.cut.at ? -1 : 1;
}

// Each row's side labelled (from the cut's order), the separator's rows
// kept in that order, and the halves' rows counted span by span in both
// orders.
void label_sides(std::vector<Split>& splits, Shared& s) {
    for (Split& split : splits) {
        for (auto& kept : split.kept) {
            kept[0].assign(span_count(split.piece->size), 0);
            kept[1].assign(span_count(split.piece->size), 0);
        }
        split.separator.assign(span_count(split.piece->size), {});
    }
    each_span_of(2 * splits.size(), [&](std::size_t u) { return splits[u / 2].piece->size; },
                 [&](std::size_t u, std::size_t span, std::size_t b, std::size_t e) {
        Split& split = splits[u / 2];
        const int c = static_cast<int>(u % 2);
        const bool along_cut = c == split.cut.coordinate;
        const CutScratch& w = s.scratch[split.cut.coordinate];
        const CholInt* rows = split.piece->rows[c];
        std::size_t kept[2] = {0, 0};
        for (std::size_t j = b; j < e; ++j) {
            const std::size_t r = static_cast<std::size_t>(rows[j]);
            const int side = side_of(split, w, along_cut ? static_cast<CholInt>(j) : w.rank[r]);
            if (side >= 0) ++kept[side];
            if (!along_cut) continue;
            s.label[r] = side < 0 ? -1 : side == 0 ? split.low_label : split.high_label;
            if (side < 0) split.separator[span].push_back(rows[j]);
        }
        split.kept[c][0][span] = kept[0];
        split.kept[c][1][span] = kept[1];
    });
    for (Split& split : splits) {
        split.low_size = split.high_size = 0;
        for (std::size_t low : split.kept[0][0]) split.low_size += low;
        for (std::size_t high : split.kept[0][1]) split.high_size += high;
    }
}

// Each half's rows in both orders, read off the part's span by span into
// the other buffer at the halves' places, with their ranks along each
// coordinate within their half; the separator's rows placed last in the
// part's places.
void gather_halves(std::vector<Split>& splits, std::size_t buffer, Shared& s) {
    each_span_of(2 * splits.size(), [&](std::size_t u) { return splits[u / 2].piece->size; },
                 [&](std::size_t u, std::size_t span, std::size_t b, std::size_t e) {
        const Split& split = splits[u / 2];
        const int c = static_cast<int>(u % 2);
        const CholInt* rows = split.piece->rows[c];
        CholInt* to = s.order[c][buffer].get() + split.piece->first;
        CholInt* rank = s.scratch[c].rank.get();
        std::size_t low = 0, high = split.low_size;
        for (std::size_t t = 0; t < span; ++t) low += split.kept[c][0][t], high += split.kept[c][1][t];
        for (std::size_t j = b; j < e; ++j) {
            const std::size_t r = static_cast<std::size_t>(rows[j]);
            const std::int64_t at = s.label[r];
            if (at == split.low_label) rank[r] = static_cast<CholInt>(low), to[low++] = rows[j];
            else if (at == split.high_label) rank[r] = static_cast<CholInt>(high - split.low_size), to[high++] = rows[j];
        }
        if (c != split.cut.coordinate) return;
        std::size_t place = split.piece->first + split.piece->size - split.separator_size;
        for (std::size_t t = 0; t < span; ++t) place += split.separator[t].size();
        std::copy(split.separator[span].begin(), split.separator[span].end(), s.perm + place);
    });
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

// One set of coordinates being sorted: keys and rows in their order so far
// (rows null: still in row order), and room for the next pass.
struct Sorting {
    const std::vector<double>* c = nullptr;
    std::unique_ptr<std::uint64_t[]> keys, moved_keys;
    Rows rows, moved_rows;
    bool moved = false;
    std::uint64_t differ = 0;
    std::vector<std::size_t> place = std::vector<std::size_t>(SORT_SPANS * DIGITS);
};

// The spans' places of each digit: digit by digit, span by span within a
// digit, a stable placing.
void place_digits(std::vector<std::size_t>& place) {
    std::size_t at = 0;
    for (std::size_t d = 0; d < DIGITS; ++d)
        for (std::size_t t = 0; t < SORT_SPANS; ++t) {
            const std::size_t c = place[t * DIGITS + d];
            place[t * DIGITS + d] = at;
            at += c;
        }
}

// Rows 0 .. n-1 of each set by its keys, ties by row: a stable
// least-significant-digit radix sort from row order, each pass counted,
// placed and moved span by span, the spans of all the sets side by side in
// one call, skipping the digits no two keys of a set differ in (a board's
// coordinates share their sign, exponent and leading bits). Each set's
// sorted rows end in `rows`, the other array left in `moved_rows`.
void sort_rows(std::vector<Sorting>& sets, std::size_t n) {
    const std::size_t span = n / SORT_SPANS + 1;
    const std::size_t jobs = sets.size() * SORT_SPANS;
    std::vector<std::uint64_t> differ(jobs, 0);
    for (Sorting& set : sets) {
        set.keys = unfilled<std::uint64_t>(n), set.moved_keys = unfilled<std::uint64_t>(n);
        set.rows = unfilled<CholInt>(n), set.moved_rows = unfilled<CholInt>(n);
    }
    auto each_span = [&](auto&& body) {
        run_side_by_side(jobs, [&](std::size_t job) {
            const std::size_t begin = std::min(n, job % SORT_SPANS * span);
            body(sets[job / SORT_SPANS], job, begin, std::min(n, begin + span));
        });
    };
    each_span([&](Sorting& set, std::size_t job, std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) set.keys[r] = ordered_key((*set.c)[r]);
        if (begin == end) return;
        const std::uint64_t first = ordered_key((*set.c)[0]);
        for (std::size_t r = begin; r < end; ++r) differ[job] |= set.keys[r] ^ first;
    });
    for (std::size_t job = 0; job < jobs; ++job) sets[job / SORT_SPANS].differ |= differ[job];
    for (int shift = 0; shift < 64; shift += DIGIT_BITS) {
        auto active = [&](const Sorting& set) { return ((set.differ >> shift) & (DIGITS - 1)) != 0; };
        auto digit = [shift](std::uint64_t k) { return static_cast<std::size_t>((k >> shift) & (DIGITS - 1)); };
        for (Sorting& set : sets)
            if (active(set)) std::fill(set.place.begin(), set.place.end(), 0);
        each_span([&](Sorting& set, std::size_t job, std::size_t begin, std::size_t end) {
            if (!active(set)) return;
            std::size_t* count = set.place.data() + job % SORT_SPANS * DIGITS;
            for (std::size_t q = begin; q < end; ++q) ++count[digit(set.keys[q])];
        });
        for (Sorting& set : sets)
            if (active(set)) place_digits(set.place);
        each_span([&](Sorting& set, std::size_t job, std::size_t begin, std::size_t end) {
            if (!active(set)) return;
            std::size_t* next = set.place.data() + job % SORT_SPANS * DIGITS;
            for (std::size_t q = begin; q < end; ++q) {
                const std::size_t to = next[digit(set.keys[q])]++;
                set.moved_keys[to] = set.keys[q];
                set.moved_rows[to] = set.moved ? set.rows[q] : static_cast<CholInt>(q);
            }
        });
        for (Sorting& set : sets)
            if (active(set)) {
                set.keys.swap(set.moved_keys);
                set.rows.swap(set.moved_rows);
                set.moved = true;
            }
    }
    each_span([&](Sorting& set, std::size_t, std::size_t begin, std::size_t end) {
        if (!set.moved)
            for (std::size_t r = begin; r < end; ++r) set.rows[r] = static_cast<CholInt>(r);
    });
    for (Sorting& set : sets) set.keys.reset(), set.moved_keys.reset();
}

// One depth: its large parts cut into the next depth's parts, labelled from
// `next_label` on (two per part), their rows gathered into `buffer`; its
// small ones moved to `leaves`.
std::vector<Piece> cut_depth(std::vector<Piece>& depth, std::int64_t next_label, CholInt leaf, std::size_t buffer,
                             Shared& s, std::vector<Piece>& leaves) {
    std::vector<Split> splits;
    for (std::size_t k = 0; k < depth.size(); ++k) {
        if (static_cast<CholInt>(depth[k].size) <= leaf) {
            if (depth[k].size != 0) leaves.push_back(depth[k]);
            continue;
        }
        Split& split = splits.emplace_back();
        split.piece = &depth[k];
        split.low_label = next_label + 2 * static_cast<std::int64_t>(k);
        split.high_label = split.low_label + 1;
    }
    weigh_cuts(splits, s);
    label_sides(splits, s);
    gather_halves(splits, buffer, s);
    std::vector<Piece> next;
    for (const Split& split : splits) {
        Piece low, high;
        low.first = split.piece->first;
        low.size = split.low_size;
        low.label = split.low_label;
        high.first = low.first + low.size;
        high.size = split.high_size;
        high.label = split.high_label;
        for (int c = 0; c < 2; ++c) {
            low.rows[c] = s.order[c][buffer].get() + low.first;
            high.rows[c] = s.order[c][buffer].get() + high.first;
        }
        next.push_back(low);
        next.push_back(high);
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
                     [&](std::size_t a, std::size_t b) { return leaves[a].size > leaves[b].size; });
    run_side_by_side(by_size.size(), [&](std::size_t job) { order_leaf(leaves[by_size[job]], s); });
}

// The per-row arrays of the dissection, untouched but for the labels (all
// of the first part, 0) and the permutation (handed back as a vector, so
// zeroed as it is made: one job beside the labels' spans).
void make_arrays(std::size_t n, std::unique_ptr<std::int64_t[]>& label, std::vector<CholInt>& perm,
                 CutScratch (&scratch)[2]) {
    for (CutScratch& w : scratch)
        for (Rows* array : {&w.rank, &w.up, &w.down, &w.low, &w.high}) *array = unfilled<CholInt>(n);
    label = unfilled<std::int64_t>(n);
    const std::size_t spans = span_count(n);
    run_side_by_side(spans + 1, [&](std::size_t k) {
        if (k == spans) perm.assign(n, 0);
        else std::fill(label.get() + k * PASS_SPAN, label.get() + std::min(n, (k + 1) * PASS_SPAN), 0);
    });
}

}  // namespace

std::vector<CholInt> rows_by_coordinate(const std::vector<double>& c) {
    std::vector<Sorting> sets(1);
    sets[0].c = &c;
    sort_rows(sets, c.size());
    return std::vector<CholInt>(sets[0].rows.get(), sets[0].rows.get() + c.size());
}

// The parts of each depth cut side by side, depth by depth, into the next
// depth's parts; the small parts (leaves) are set aside and ordered at the end
// all at once.
std::vector<CholInt> dissection_ordering(CholInt n, const CholInt* p, const CholInt* i, const NodePoints& points,
                                         CholInt leaf, PlanTimings* timings, std::vector<PlaceRun>* leaf_runs) {
    leaf = std::max(leaf, CholInt{1});  // a single row cannot be split
    const std::size_t rows = static_cast<std::size_t>(n);
    PlanTimings spent;
    Stopwatch clock;
    const Adjacency adj = adjacency(n, p, i);
    spent.adjacency = clock.lap();
    std::unique_ptr<std::int64_t[]> label;
    CutScratch scratch[2];
    std::vector<CholInt> perm;
    make_arrays(rows, label, perm, scratch);
    Rows order[2][2];
    {
        std::vector<Sorting> sets(2);
        sets[0].c = &points.x;
        sets[1].c = &points.y;
        sort_rows(sets, rows);
        for (int c = 0; c < 2; ++c) {
            order[c][0] = std::move(sets[c].rows);
            order[c][1] = std::move(sets[c].moved_rows);
        }
    }
    Shared shared{adj, label.get(), scratch, order, scratch[0].rank.get(), perm.data()};
    std::vector<Piece> depth(1);
    depth[0].size = rows;
    depth[0].rows[0] = order[0][0].get();
    depth[0].rows[1] = order[1][0].get();
    each_span_of(2, [&](std::size_t) { return rows; }, [&](std::size_t c, std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) scratch[c].rank[static_cast<std::size_t>(order[c][0][k])] = static_cast<CholInt>(k);
    });
    spent.sorts = clock.lap();
    std::int64_t next_label = 1;
    std::vector<Piece> leaves;
    for (std::size_t buffer = 1; !depth.empty(); buffer ^= 1) {
        std::vector<Piece> next = cut_depth(depth, next_label, leaf, buffer, shared, leaves);
        next_label += 2 * static_cast<std::int64_t>(depth.size());
        depth = std::move(next);
    }
    spent.cuts = clock.lap();
    order_leaves(leaves, shared);
    spent.leaves = clock.lap();
    if (leaf_runs != nullptr)
        for (const Piece& piece : leaves)
            leaf_runs->push_back({static_cast<CholInt>(piece.first), static_cast<CholInt>(piece.first + piece.size)});
    if (timings != nullptr) {
        timings->adjacency = spent.adjacency;
        timings->sorts = spent.sorts;
        timings->cuts = spent.cuts;
        timings->leaves = spent.leaves;
    }
    return perm;
}

}  // namespace ostrilo::cache_detail
