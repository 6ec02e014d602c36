// Coordinate nested dissection of a mesh's pattern: the board's copper cut
// in halves at the median of its wider side, again and again, the rows along
// each cut eliminated last, so that the factor's elimination tree splits
// into independent subtrees from the root down, and the halves are ordered
// at once.

#include "ostrilo/cache/dissection.hpp"

#include <amd.h>

#include <algorithm>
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
// permutation, and its label (each row's label names the part that holds it;
// the two halves of part t are 2t + 1 and 2t + 2, and a separator's rows
// are labelled -1). The halves are at most half their part, so the labels
// stay far inside 64 bits.
struct Piece {
    std::vector<CholInt> rows;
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

// Minimum degree on the pattern among the part's own rows, into its places.
void order_leaf(const Piece& piece, Shared& s) {
    const CholInt m = static_cast<CholInt>(piece.rows.size());
    for (CholInt j = 0; j < m; ++j) s.local[static_cast<std::size_t>(piece.rows[static_cast<std::size_t>(j)])] = j;
    std::vector<CholInt> lp(static_cast<std::size_t>(m) + 1, 0), li, order(static_cast<std::size_t>(m));
    for (CholInt j = 0; j < m; ++j) {
        const std::size_t r = static_cast<std::size_t>(piece.rows[static_cast<std::size_t>(j)]);
        for (std::size_t q = s.adjacency.start[r]; q < s.adjacency.start[r + 1]; ++q)
            if (s.label[static_cast<std::size_t>(s.adjacency.rows[q])] == piece.label)
                li.push_back(s.local[static_cast<std::size_t>(s.adjacency.rows[q])]);
        lp[static_cast<std::size_t>(j) + 1] = static_cast<CholInt>(li.size());
    }
    double control[AMD_CONTROL], info[AMD_INFO];
    amd_defaults(control);
    // A part without branches still needs a row list that is not null.
    CholInt none = 0;
    const int status = amd_order(m, lp.data(), li.empty() ? &none : li.data(), order.data(), control, info);
    if (status == AMD_OUT_OF_MEMORY) throw std::bad_alloc();
    if (status != AMD_OK && status != AMD_OK_BUT_JUMBLED)
        throw FactorError("Minimum-degree ordering failed with status " + std::to_string(status) + ".");
    for (CholInt j = 0; j < m; ++j)
        s.perm[piece.first + static_cast<std::size_t>(j)] = piece.rows[static_cast<std::size_t>(order[static_cast<std::size_t>(j)])];
}

// The coordinate the part is cut across: the one its rows spread wider in.
const std::vector<double>& wider(const Piece& piece, const NodePoints& points) {
    double lo[2] = {points.x[static_cast<std::size_t>(piece.rows.front())], points.y[static_cast<std::size_t>(piece.rows.front())]};
    double hi[2] = {lo[0], lo[1]};
    for (CholInt r : piece.rows) {
        const double at[2] = {points.x[static_cast<std::size_t>(r)], points.y[static_cast<std::size_t>(r)]};
        for (int k = 0; k < 2; ++k) {
            lo[k] = std::min(lo[k], at[k]);
            hi[k] = std::max(hi[k], at[k]);
        }
    }
    return hi[0] - lo[0] >= hi[1] - lo[1] ? points.x : points.y;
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

// The part cut in two halves at the median, ties broken by row so that the
// cut depends on nothing but the pattern and the points; the separator's
// rows go to the part's last places, and the halves' rows, the separator's
// taken out, are returned to be ordered in turn.
std::pair<Piece, Piece> split(Piece piece, Shared& s) {
    const std::vector<double>& along = wider(piece, s.points);
    std::vector<CholInt>& rows = piece.rows;
    const auto middle = rows.begin() + static_cast<std::ptrdiff_t>(rows.size() / 2);
    std::nth_element(rows.begin(), middle, rows.end(), [&](CholInt a, CholInt b) {
        const double ca = along[static_cast<std::size_t>(a)], cb = along[static_cast<std::size_t>(b)];
        return ca < cb || (ca == cb && a < b);
    });
    Piece low{{}, piece.first, 2 * piece.label + 1}, high{{}, 0, 2 * piece.label + 2};
    for (auto r = rows.begin(); r != rows.end(); ++r) s.label[static_cast<std::size_t>(*r)] = r < middle ? low.label : high.label;
    std::vector<CholInt> cut = reaching(rows.data(), &*middle, high.label, s);
    std::vector<CholInt> other = reaching(&*middle, rows.data() + rows.size(), low.label, s);
    if (other.size() < cut.size()) cut.swap(other);
    for (CholInt r : cut) s.label[static_cast<std::size_t>(r)] = -1;
    for (auto r = rows.begin(); r != rows.end(); ++r)
        if (s.label[static_cast<std::size_t>(*r)] != -1) (r < middle ? low : high).rows.push_back(*r);
    high.first = low.first + low.rows.size();
    std::copy(cut.begin(), cut.end(), s.perm.begin() + static_cast<std::ptrdiff_t>(high.first + high.rows.size()));
    return {std::move(low), std::move(high)};
}

}  // namespace

// The parts of each depth worked on side by side, a small part ordered as it
// is met, a large one split into the next depth's parts.
std::vector<CholInt> dissection_ordering(CholInt n, const CholInt* p, const CholInt* i, const NodePoints& points,
                                         CholInt leaf) {
    leaf = std::max(leaf, CholInt{1});  // a single row cannot be split
    const Adjacency adj = adjacency(n, p, i);
    std::vector<std::int64_t> label(static_cast<std::size_t>(n), 0);
    std::vector<CholInt> local(static_cast<std::size_t>(n)), perm(static_cast<std::size_t>(n));
    Shared shared{adj, points, label, local, perm};
    std::vector<Piece> depth(1);
    depth[0].rows.resize(static_cast<std::size_t>(n));
    for (CholInt r = 0; r < n; ++r) depth[0].rows[static_cast<std::size_t>(r)] = r;
    while (!depth.empty()) {
        std::vector<std::pair<Piece, Piece>> halves(depth.size());
        std::vector<char> whole(depth.size(), 0);
        run_side_by_side(depth.size(), [&](std::size_t k) {
            if (static_cast<CholInt>(depth[k].rows.size()) <= leaf) {
                if (!depth[k].rows.empty()) order_leaf(depth[k], shared);
                whole[k] = 1;
                return;
            }
            halves[k] = split(std::move(depth[k]), shared);
        });
        std::vector<Piece> next;
        for (std::size_t k = 0; k < halves.size(); ++k) {
            if (whole[k]) continue;
            next.push_back(std::move(halves[k].first));
            next.push_back(std::move(halves[k].second));
        }
        depth = std::move(next);
    }
    return perm;
}

}  // namespace ostrilo::cache_detail
