// Cutting: the pieces' boxes and node positions, their candidate items by a
// sweep over x, and the overlap tests that decide which items a cell carries.
#include "ostrilo/mesh/cutter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "ostrilo/mesh/clip.hpp"
#include "ostrilo/mesh/rings.hpp"
#include "ostrilo/mesh/tuning.hpp"

namespace ostrilo::meshing {

Cutter::Cutter(const LayerMesh& layer, double mesh_size, double epsilon, const std::string& net)
    : layer_(layer), m_(mesh_size), epsilon_(epsilon), net_(net), clips_(layer.items.size()),
      rings_(layer.items.size()) {
    for (const CopperItem* item : layer.items) tree_.insert(item->polygon);
}

Cutter::~Cutter() = default;

void Cutter::cut(std::vector<Fragment>& batch, CutCells& out) {
    const std::size_t n = batch.size();
    if (n == 0) return;
    // Room for the batch's cells at once: grown cell by cell, the cells
    // would be moved many times over, each time into fresh pages.
    if (out.cells.capacity() < out.cells.size() + n) {
        const std::size_t room = std::max(2 * out.cells.capacity(), out.cells.size() + n);
        out.cells.reserve(room);
        out.keys.reserve(room);
        out.full.reserve(room);
        out.item_end.reserve(room);
    }
    const Bounds all = measure(batch);
    pair_with_items(batch, all);
    const std::vector<Bounds>& fb = piece_bounds_;
    std::size_t next_pair = 0;
    for (std::size_t j = 0; j < n; ++j) {
        Fragment& f = batch[j];
        const double area = f.whole ? (fb[j].xmax - fb[j].xmin) * (fb[j].ymax - fb[j].ymin) : f.piece.area();
        hits_.clear();
        while (next_pair < pairs_.size() && pairs_[next_pair].first == j) hits_.push_back(pairs_[next_pair++].second);
        carry(f, j, area, out);
        // A piece of the union that no item overlaps beyond rounding is
        // an artefact of the overlay, not copper: as a cell it would join
        // nothing and float.
        if (carried_.empty()) continue;
        add_cell(f, j, area, out);
    }
}

Bounds Cutter::measure(const std::vector<Fragment>& batch) {
    const std::size_t n = batch.size();
    std::vector<Bounds>& fb = piece_bounds_;
    fb.resize(n);
    std::vector<Pt>& centre = centres_;
    centre.resize(n);
    Bounds all{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (std::size_t j = 0; j < n; ++j) {
        const Fragment& f = batch[j];
        // A whole square's box is its lattice square, from the same
        // expressions its corners were made of.
        fb[j] = f.whole ? Bounds{layer_.ox + static_cast<double>(f.ix) * m_, layer_.oy + static_cast<double>(f.iy) * m_,
                                 layer_.ox + static_cast<double>(f.ix + 1) * m_,
                                 layer_.oy + static_cast<double>(f.iy + 1) * m_}
                        : f.piece.bounds();
        all.xmin = std::min(all.xmin, fb[j].xmin);
        all.ymin = std::min(all.ymin, fb[j].ymin);
        all.xmax = std::max(all.xmax, fb[j].xmax);
        all.ymax = std::max(all.ymax, fb[j].ymax);
        if (f.whole) {
            centre[j] = Pt{0.5 * (fb[j].xmin + fb[j].xmax), 0.5 * (fb[j].ymin + fb[j].ymax)};
            continue;
        }
        Pt c;
        bool covered = false;
        if (std::optional<Pt> hand = shell_centroid(f.piece.get(), buf_)) {
            c = *hand;
            bool inside = false;
            ring_covers_point(buf_, c.x, c.y, inside, covered);
            covered = covered || inside;
        } else {
            c = centroid(f.piece);
            covered = polygon_covers_point(f.piece.get(), c.x, c.y, buf_);
        }
        if (!covered) c = point_on_surface(f.piece);
        centre[j] = c;
    }
    return all;
}

void Cutter::pair_with_items(const std::vector<Fragment>& batch, const Bounds& all) {
    // One tree query for the whole batch, then envelope pairs by a sweep
    // over x: (piece, item) envelope pairs, flat, grouped by piece afterwards.
    const std::size_t n = batch.size();
    const std::vector<Bounds>& fb = piece_bounds_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs = pairs_;
    pairs.clear();
    std::vector<std::size_t> candidates = tree_.query(make_box(all.xmin, all.ymin, all.xmax, all.ymax));
    if (candidates.empty()) return;
    std::vector<std::size_t>& order = order_;
    order.resize(n);
    double widest = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        order[j] = j;
        widest = std::max(widest, fb[j].xmax - fb[j].xmin);
    }
    sort_by_left_edge(batch, order);
    std::vector<double>& xmins = xmins_;
    xmins.resize(n);
    for (std::size_t j = 0; j < n; ++j) xmins[j] = fb[order[j]].xmin;
    for (std::size_t k : candidates) {
        const Bounds& ib = layer_.item_bounds[k];
        auto lo = std::lower_bound(xmins.begin(), xmins.end(), ib.xmin - widest) - xmins.begin();
        auto hi = std::upper_bound(xmins.begin(), xmins.end(), ib.xmax) - xmins.begin();
        for (auto q = lo; q < hi; ++q) {
            std::size_t j = order[static_cast<std::size_t>(q)];
            if (boxes_meet(fb[j], ib)) pairs.emplace_back(static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(k));
        }
    }
    sort_pairs(n, pairs);
}

void Cutter::carry(const Fragment& f, std::size_t j, double area, CutCells& out) {
    const std::vector<std::size_t>& hits = hits_;
    std::vector<std::uint32_t>& carried = carried_;
    carried.clear();
    // The piece is copper of the union; when one item of the union alone
    // reaches its box, the piece lies within that item.
    std::size_t in_union = 0, only = 0;
    for (std::size_t k : hits)
        if (!layer_.item_covered[k]) {
            ++in_union;
            only = k;
        }
    auto take = [&](std::size_t k) {
        carried.push_back(static_cast<std::uint32_t>(k));
        out.items.push_back(static_cast<std::uint32_t>(k));
    };
    if (hits.size() == 1) {
        take(hits[0]);
    } else {
        for (std::size_t k : hits)
            if ((in_union == 1 && k == only) || overlaps_item(f, piece_bounds_[j], area, k)) take(k);
    }
}

void Cutter::add_cell(Fragment& f, std::size_t j, double area, CutCells& out) {
    const double m2 = m_ * m_;
    const std::vector<std::uint32_t>& carried = carried_;
    out.item_end.push_back(static_cast<std::uint32_t>(out.items.size()));
    // 2: the whole lattice square, its faces the square's sides.
    out.full.push_back(f.whole ? 2 : std::abs(area - m2) <= m2 * 1e-12 ? 1 : 0);
    out.keys.push_back({f.ix, f.iy});
    Cell& cell = out.cells.emplace_back();
    cell.polygon = std::move(f.piece);
    cell.layer = layer_.id;
    cell.x = centres_[j].x;
    cell.y = centres_[j].y;
    cell.thickness = layer_.thickness;
    // Neighbouring pieces mostly carry the same items: they share
    // one list, and their ids are only copied out when the items
    // differ from the last piece's.
    if (carried != last_carried_) {
        std::vector<std::string> ids;
        ids.reserve(carried.size());
        for (std::uint32_t k : carried) ids.push_back(layer_.items[k]->id);
        if (!(last_ids_ == ids)) last_ids_ = IdList(std::move(ids));
        last_carried_ = carried;
    }
    cell.item_ids = last_ids_;
    cell.net = net_;
}

// `order` (the batch's positions) by their pieces' left edges. A piece
// of a grid square lies within its column, so on a uniform grid the
// positions are counted into columns and only each column's few are
// sorted; adaptive pieces are sorted outright.
void Cutter::sort_by_left_edge(const std::vector<Fragment>& batch, std::vector<std::size_t>& order) {
    const std::vector<Bounds>& fb = piece_bounds_;
    auto by_edge = [&](std::size_t a, std::size_t b) { return fb[a].xmin < fb[b].xmin; };
    if (layer_.adaptive) {
        std::sort(order.begin(), order.end(), by_edge);
        return;
    }
    std::int64_t c0 = batch[0].ix, c1 = batch[0].ix;
    for (const Fragment& f : batch) {
        c0 = std::min(c0, f.ix);
        c1 = std::max(c1, f.ix);
    }
    std::vector<std::uint32_t>& start = column_start_;
    start.assign(static_cast<std::size_t>(c1 - c0) + 2, 0);
    for (const Fragment& f : batch) ++start[static_cast<std::size_t>(f.ix - c0) + 1];
    for (std::size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
    std::vector<std::uint32_t>& at = column_at_;
    at.assign(start.begin(), start.end() - 1);
    for (std::size_t j = 0; j < batch.size(); ++j) order[at[static_cast<std::size_t>(batch[j].ix - c0)]++] = j;
    for (std::size_t c = 0; c + 1 < start.size(); ++c)
        if (start[c + 1] - start[c] > 1) std::sort(order.begin() + start[c], order.begin() + start[c + 1], by_edge);
}

// (piece, item) pairs in ascending order: counted by piece (each piece
// meets few items), then each piece's items sorted.
void Cutter::sort_pairs(std::size_t pieces, std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
    std::vector<std::uint32_t>& start = column_start_;
    start.assign(pieces + 1, 0);
    for (const auto& p : pairs) ++start[p.first + 1];
    for (std::size_t j = 1; j < start.size(); ++j) start[j] += start[j - 1];
    std::vector<std::uint32_t>& at = column_at_;
    at.assign(start.begin(), start.end() - 1);
    std::vector<std::pair<std::uint32_t, std::uint32_t>>& sorted = sorted_pairs_;
    sorted.resize(pairs.size());
    for (const auto& p : pairs) sorted[at[p.first]++] = p;
    for (std::size_t j = 0; j < pieces; ++j)
        if (start[j + 1] - start[j] > 1) std::sort(sorted.begin() + start[j], sorted.begin() + start[j + 1]);
    pairs.swap(sorted);
}

// The part of a big item inside one tile of the layer's lattice.
const std::pair<Geom, bool>& Cutter::tile_of(std::size_t item, std::int64_t tx, std::int64_t ty) {
    std::uint64_t key = (static_cast<std::uint64_t>(item) << 40) ^
                        (static_cast<std::uint64_t>(tx & 0xFFFFF) << 20) ^ static_cast<std::uint64_t>(ty & 0xFFFFF);
    auto it = tiles_.find(key);
    if (it != tiles_.end()) return it->second;
    double t = m_ * static_cast<double>(TILE_SQUARES);
    double x0 = layer_.ox + static_cast<double>(tx) * t, y0 = layer_.oy + static_cast<double>(ty) * t;
    double x1 = layer_.ox + static_cast<double>(tx + 1) * t, y1 = layer_.oy + static_cast<double>(ty + 1) * t;
    // A big item is cut into its row of tiles first, so a tile never
    // walks the whole item (a plane with many thousands of drill holes).
    std::uint64_t row_key = (static_cast<std::uint64_t>(item) << 20) ^ static_cast<std::uint64_t>(ty & 0xFFFFF);
    auto row = tile_rows_.find(row_key);
    if (row == tile_rows_.end()) {
        const Bounds& ib = layer_.item_bounds[item];
        row = tile_rows_.emplace(row_key, clip_rect(layer_.items[item]->polygon.get(), ib.xmin - t, y0, ib.xmax + t, y1))
                  .first;
    }
    Geom clipped = row->second.empty() ? row->second : clip_rect(row->second.get(), x0, y0, x1, y1);
    double tile_area = (x1 - x0) * (y1 - y0);
    bool whole = std::abs(clipped.area() - tile_area) <= tile_area * 1e-12;
    return tiles_.emplace(key, std::make_pair(std::move(clipped), whole)).first->second;
}

// Whether a fragment overlaps item k of the layer by more than epsilon
// squared. Only that answer is asked for, so a bound that settles it
// spares the exact overlap.
// `piece_area`: the fragment's area (its box's when it is whole).
bool Cutter::overlaps_item(const Fragment& f, const Bounds& fb, double piece_area, std::size_t k) {
    const double eps2 = epsilon_ * epsilon_;
    const double box = (fb.xmax - fb.xmin) * (fb.ymax - fb.ymin);
    const Geom* source = &layer_.items[k]->polygon.geom();
    if (layer_.item_big[k]) {
        double t = m_ * static_cast<double>(TILE_SQUARES);
        auto tx = static_cast<std::int64_t>(std::floor((fb.xmin - layer_.ox) / t));
        auto ty = static_cast<std::int64_t>(std::floor((fb.ymin - layer_.oy) / t));
        double x0 = layer_.ox + static_cast<double>(tx) * t, x1 = layer_.ox + static_cast<double>(tx + 1) * t;
        double y0 = layer_.oy + static_cast<double>(ty) * t, y1 = layer_.oy + static_cast<double>(ty + 1) * t;
        if (x0 <= fb.xmin && y0 <= fb.ymin && fb.xmax <= x1 && fb.ymax <= y1) {
            const auto& tile = tile_of(k, tx, ty);
            if (tile.first.empty()) return false;
            if (tile.second) return piece_area > eps2;
            source = &tile.first;
        }
    }
    if (!layer_.item_big[k]) {
        // The item's rings are read and checked once, for all its cells.
        std::unique_ptr<ConvexClip>& clip = clips_[k];
        if (!clip) clip = std::make_unique<ConvexClip>(source->get());
        if (std::optional<double> hand = clip->overlap(f.piece.get())) return *hand > eps2;
        // The item's copper in the piece's box by hand, answering where
        // it settles the tests below whatever its rounding (far less
        // than `slack`): only a clear overlap is told so.
        std::unique_ptr<RingSet>& rings = rings_[k];
        if (!rings) rings = std::make_unique<RingSet>(source->get());
        const double near = rings->box_overlap(fb);
        const double slack = 1e-9 * box;
        if (near > eps2 + slack && (f.whole || piece_area + near - box > eps2 + 1e-9 * box + slack)) return true;
    }
    Geom local = clip_rect(source->get(), fb.xmin, fb.ymin, fb.xmax, fb.ymax);
    double near = local.area();
    if (f.whole || near <= eps2) return near > eps2;
    // The piece and the item's copper in its box both lie in that box, so
    // they share at least what their areas add up to beyond it. A bound
    // clear of epsilon squared by far more than the areas' rounding (a
    // piece beside a track across a plane) answers without an overlay.
    if (piece_area + near - box > eps2 + 1e-9 * box) return true;
    return overlap_area(f.piece, local) > eps2;
}

}  // namespace ostrilo::meshing
