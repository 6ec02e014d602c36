// Coordinate nested dissection of a mesh's pattern: the board's copper cut
// in two across one of its coordinates where the cut crosses the fewest
// branches for the halves it makes, again and again, the rows along each cut
// eliminated last, so that the factor's elimination tree splits into
// independent subtrees from the root down, and the halves are ordered at once.

#include "ostrilo/cache/dissection.hpp"

#include <camd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <new>
#include <string>

#include "ostrilo/cache/helpers.hpp"

namespace ostrilo::cache_detail {

namespace {

// Each row's neighbours, both directions, no diagonal.
struct Adjacency {
    std::vector<std::size_t> start;
    std::vector<CholInt> rows;
};

Adjacency adjacency(CholInt n, const CholInt* p, const CholInt* i) {
    Adjacency a;
    a.start.assign(static_cast<std::size_t>(n) + 1, 0);
    for (CholInt c = 0; c < n; ++c)
        for (CholInt q = p[c]; q < p[c + 1]; ++q)
            if (i[q] != c) {
                ++a.start[static_cast<std::size_t>(c) + 1];
                ++a.start[static_cast<std::size_t>(i[q]) + 1];
            }
    for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) a.start[k + 1] += a.start[k];
    a.rows.resize(a.start.back());
    std::vector<std::size_t> next(a.start.begin(), a.start.end() - 1);
    for (CholInt c = 0; c < n; ++c)
        for (CholInt q = p[c]; q < p[c + 1]; ++q)
            if (i[q] != c) {
                a.rows[next[static_cast<std::size_t>(c)]++] = i[q];
                a.rows[next[static_cast<std::size_t>(i[q])]++] = c;
            }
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

// What every part reads, and the per-row arrays each part writes for its own
// rows only (so parts worked on at once never write the same place).
struct Shared {
    const Adjacency& adjacency;
    const NodePoints& points;
    std::vector<std::int64_t>& label;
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

// The best cut across one coordinate, every place along it weighed at once:
// a row at rank a whose neighbours in the part reach up to rank b lies on
// the low side with a neighbour across for every cut at a+1 .. b (and
// likewise down for the high side), so the separators of all the cuts are
// running sums. Places keep a tenth of the rows on each side.
Cut best_cut(const Piece& piece, const std::vector<CholInt>& sorted, Shared& s) {
    const CholInt m = static_cast<CholInt>(sorted.size());
    Cut cut;
    cut.sorted = &sorted;
    for (CholInt k = 0; k < m; ++k) s.local[static_cast<std::size_t>(sorted[static_cast<std::size_t>(k)])] = k;
    std::vector<CholInt> low(static_cast<std::size_t>(m) + 1, 0), high(static_cast<std::size_t>(m) + 1, 0);
    // Read in the rows' order along y, close to their order in memory.
    for (CholInt row : piece.across) {
        const std::size_t r = static_cast<std::size_t>(row);
        const CholInt k = s.local[r];
        CholInt up = k, down = k;
        for (std::size_t q = s.adjacency.start[r]; q < s.adjacency.start[r + 1]; ++q)
            if (s.label[static_cast<std::size_t>(s.adjacency.rows[q])] == piece.label) {
                const CholInt other = s.local[static_cast<std::size_t>(s.adjacency.rows[q])];
                up = std::max(up, other);
                down = std::min(down, other);
            }
        if (up > k) ++low[static_cast<std::size_t>(k) + 1], --low[static_cast<std::size_t>(up) + 1];
        if (down < k) ++high[static_cast<std::size_t>(down) + 1], --high[static_cast<std::size_t>(k) + 1];
    }
    CholInt reach_low = 0, reach_high = 0;
    const CholInt from = std::max<CholInt>(1, m / 10), to = std::min<CholInt>(m - 1, m - m / 10);
    Cut best;
    for (CholInt k = 1; k <= to; ++k) {
        reach_low += low[static_cast<std::size_t>(k)];
        reach_high += high[static_cast<std::size_t>(k)];
        const CholInt sep = std::min(reach_low, reach_high);
        if (k >= from && better(sep, k, m, best)) best.at = k, best.separator = sep;
    }
    cut.at = best.at;
    cut.separator = best.separator;
    return cut;
}

// The rows of `side` with a neighbour labelled `other`.
std::vector<CholInt> reaching(const CholInt* begin, const CholInt* end, std::int64_t other, const Shared& s) {
    std::vector<CholInt> out;
    for (const CholInt* r = begin; r != end; ++r) {
        const std::size_t row = static_cast<std::size_t>(*r);
        for (std::size_t q = s.adjacency.start[row]; q < s.adjacency.start[row + 1]; ++q)
            if (s.label[static_cast<std::size_t>(s.adjacency.rows[q])] == other) {
                out.push_back(*r);
                break;
            }
    }
    return out;
}

// The part cut in two halves across the better of its two coordinates;
// the separator's rows go to the part's last places, and the halves' rows,
// the separator's taken out, are returned to be ordered in turn, labelled
// `low` and `high`. The cut depends on nothing but the pattern and the points.
std::pair<Piece, Piece> split(const Piece& piece, std::int64_t low_label, std::int64_t high_label, Shared& s) {
    Cut cut = best_cut(piece, piece.rows, s);
    Cut across = best_cut(piece, piece.across, s);
    const bool by_y = better(across.separator, across.at, static_cast<CholInt>(piece.rows.size()), cut);
    if (by_y) cut = across;
    const std::vector<CholInt>& rows = *cut.sorted;
    const auto middle = rows.begin() + cut.at;
    Piece low{{}, {}, piece.first, low_label}, high{{}, {}, 0, high_label};
    for (auto r = rows.begin(); r != rows.end(); ++r) s.label[static_cast<std::size_t>(*r)] = r < middle ? low.label : high.label;
    std::vector<CholInt> separator = reaching(rows.data(), &*middle, high.label, s);
    std::vector<CholInt> other = reaching(&*middle, rows.data() + rows.size(), low.label, s);
    if (other.size() < separator.size()) separator.swap(other);
    for (CholInt r : separator) s.label[static_cast<std::size_t>(r)] = -1;
    // Each half keeps its rows in both orders, read off the part's own.
    for (const auto& [sorted, x] : {std::pair{&piece.rows, true}, std::pair{&piece.across, false}})
        for (CholInt r : *sorted) {
            const std::int64_t at = s.label[static_cast<std::size_t>(r)];
            if (at == -1) continue;
            Piece& half = at == low.label ? low : high;
            (x ? half.rows : half.across).push_back(r);
        }
    high.first = low.first + low.rows.size();
    std::copy(separator.begin(), separator.end(), s.perm.begin() + static_cast<std::ptrdiff_t>(high.first + high.rows.size()));
    return {std::move(low), std::move(high)};
}

// The rows 0 .. n-1 in the order of one coordinate, ties by row.
std::vector<CholInt> sorted_along(CholInt n, const std::vector<double>& along) {
    std::vector<CholInt> rows(static_cast<std::size_t>(n));
    for (CholInt r = 0; r < n; ++r) rows[static_cast<std::size_t>(r)] = r;
    std::sort(rows.begin(), rows.end(), [&](CholInt a, CholInt b) {
        const double ca = along[static_cast<std::size_t>(a)], cb = along[static_cast<std::size_t>(b)];
        return ca < cb || (ca == cb && a < b);
    });
    return rows;
}

}  // namespace

// The parts of each depth worked on side by side, a small part ordered as it
// is met, a large one split into the next depth's parts.
std::vector<CholInt> dissection_ordering(CholInt n, const CholInt* p, const CholInt* i, const NodePoints& points,
                                         CholInt leaf, PlanTimings* timings) {
    leaf = std::max(leaf, CholInt{1});  // a single row cannot be split
    PlanTimings spent;
    Stopwatch clock;
    const Adjacency adj = adjacency(n, p, i);
    spent.adjacency = clock.lap();
    std::vector<std::int64_t> label(static_cast<std::size_t>(n), 0);
    std::vector<CholInt> local(static_cast<std::size_t>(n)), perm(static_cast<std::size_t>(n));
    Shared shared{adj, points, label, local, perm};
    std::vector<Piece> depth(1);
    run_side_by_side(2, [&](std::size_t k) {
        (k == 0 ? depth[0].rows : depth[0].across) = sorted_along(n, k == 0 ? points.x : points.y);
    });
    spent.sorts = clock.lap();
    std::int64_t next_label = 1;
    while (!depth.empty()) {
        std::vector<std::pair<Piece, Piece>> halves(depth.size());
        std::vector<char> whole(depth.size(), 0);
        run_side_by_side(depth.size(), [&](std::size_t k) {
            if (static_cast<CholInt>(depth[k].rows.size()) <= leaf) {
                if (!depth[k].rows.empty()) order_leaf(depth[k], shared);
                whole[k] = 1;
                return;
            }
            halves[k] = split(depth[k], next_label + 2 * static_cast<std::int64_t>(k),
                              next_label + 2 * static_cast<std::int64_t>(k) + 1, shared);
        });
        next_label += 2 * static_cast<std::int64_t>(depth.size());
        const bool cut_only = std::find(whole.begin(), whole.end(), 1) == whole.end();
        (cut_only ? spent.cuts : spent.leaves) += clock.lap();
        std::vector<Piece> next;
        for (std::size_t k = 0; k < halves.size(); ++k) {
            if (whole[k]) continue;
            next.push_back(std::move(halves[k].first));
            next.push_back(std::move(halves[k].second));
        }
        depth = std::move(next);
    }
    if (timings != nullptr) {
        timings->adjacency = spent.adjacency;
        timings->sorts = spent.sorts;
        timings->cuts = spent.cuts;
        timings->leaves = spent.leaves;
    }
    return perm;
}

}  // namespace ostrilo::cache_detail
