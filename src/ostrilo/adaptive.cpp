// Adaptive quadtree refinement. A layer's copper is cut on base squares of
// the mesh pitch, and a square is halved wherever a refinement feature that
// asks for a finer depth touches it (pads and vias, tracks too narrow for three
// cells, sharp zone corners, steep-gradient points of a pilot solve) or where
// a copper edge leaves it mostly empty. Neighbouring cells of unequal size are
// then joined across the copper they really share.
#include "ostrilo/adaptive.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "ostrilo/text.hpp"

namespace ostrilo {
namespace {

// Base squares of a row are clipped in blocks first, so that a base square
// cut by the copper edge never walks the whole row of a large plane.
constexpr std::int64_t BLOCK_SQUARES = 16;
// Segments per quarter circle of every round offset.
constexpr int QUADSEGS = 16;
// Coverage below which a square crossed by a copper edge is halved.
constexpr double SPARSE_COVERAGE = 0.35;

// Calls f(x0, y0, x1, y1) for every edge of every ring of the polygon parts of g.
template <typename F>
void for_each_edge(const GEOSGeometry* g, F&& f) {
    GEOSContextHandle_t h = geos();
    if (g == nullptr || GEOSisEmpty_r(h, g) == 1) return;
    int type = GEOSGeomTypeId_r(h, g);
    if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
        int n = GEOSGetNumGeometries_r(h, g);
        for (int i = 0; i < n; ++i) for_each_edge(GEOSGetGeometryN_r(h, g, i), f);
        return;
    }
    if (type != GEOS_POLYGON) return;
    auto ring = [&](const GEOSGeometry* r) {
        const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(h, r);
        unsigned int size = 0;
        if (seq == nullptr || GEOSCoordSeq_getSize_r(h, seq, &size) == 0 || size < 2) return;
        double px = 0, py = 0;
        GEOSCoordSeq_getXY_r(h, seq, 0, &px, &py);
        for (unsigned int k = 1; k < size; ++k) {
            double x = 0, y = 0;
            GEOSCoordSeq_getXY_r(h, seq, k, &x, &y);
            f(px, py, x, y);
            px = x;
            py = y;
        }
    };
    ring(GEOSGetExteriorRing_r(h, g));
    int holes = GEOSGetNumInteriorRings_r(h, g);
    for (int i = 0; i < holes; ++i) ring(GEOSGetInteriorRingN_r(h, g, i));
}

// Whether g, copper clipped to the box, is the whole box: one polygon without
// holes whose every edge runs along a side of the box.
bool is_whole_box(const Geom& g, double x0, double y0, double x1, double y1) {
    if (g.type_id() != GEOS_POLYGON || GEOSGetNumInteriorRings_r(geos(), g.get()) != 0) return false;
    bool along = true;
    for_each_edge(g.get(), [&](double ax, double ay, double bx, double by) {
        if ((ax == x0 && bx == x0) || (ax == x1 && bx == x1) || (ay == y0 && by == y0) || (ay == y1 && by == y1))
            return;
        along = false;
    });
    return along && g.area() > 0.0;
}

// The copper of a box: nothing, all of it (whole), or a cut geometry.
struct Region {
    Geom geom;
    bool whole = false;
    bool none() const { return !whole && geom.empty(); }
};

// The copper of `source` (a region of a larger box) inside the box.
Region clip_region(const Region& source, double x0, double y0, double x1, double y1) {
    if (source.whole) return Region{Geom(), true};
    if (source.geom.empty()) return Region{};
    Bounds b = source.geom.bounds();
    if (b.xmax < x0 || b.xmin > x1 || b.ymax < y0 || b.ymin > y1) return Region{};
    // A full overlay, not the rectangle clipper: the latter loses whole bands
    // where a hole of the copper touches the clipping line.
    Geom g = intersection(source.geom, make_box(x0, y0, x1, y1));
    if (g.empty()) return Region{};
    if (is_whole_box(g, x0, y0, x1, y1)) return Region{Geom(), true};
    return Region{std::move(g), false};
}

struct Feature {
    Geom geometry;
    std::int64_t depth = 0;
};

// The depth at which a track of this width gets three cells across, on base
// squares of side h (none for a track that already has them).
double track_depth(double width, double h) {
    const double ratio = 3.0 * h / width;
    // A width so small that the ratio overflows still has a depth.
    const double depth = std::isfinite(ratio) ? std::ceil(std::log2(ratio)) : std::ceil(std::log2(3.0 * h) - std::log2(width));
    return std::max(0.0, depth);
}

double track_width(const CopperItem& item, double h) {
    auto it = item.metadata.find("width");
    if (it != item.metadata.end())
        if (const double* w = std::get_if<double>(&it->second)) return *w;
    return 3.0 * h;
}

// The refinement features of a layer's items on base squares of side h, in
// the order the walk tests them: pads, vias and sharp zone corners in item
// order, then the given points, then tracks too narrow for three cells. A
// track that needs more than `levels` is refused, or with `clamp` given the
// deepest level.
std::vector<Feature> layer_features(const std::vector<const CopperItem*>& items, double h, std::int64_t levels,
                                    const std::vector<Pt>& points, bool clamp) {
    std::vector<Feature> features, thin;
    auto add_zone_corners = [&](const std::vector<Pt>& ring) {
        const std::size_t n = ring.size();
        if (n < 2) return;
        for (std::size_t j = 0; j + 1 < n; ++j) {
            const Pt& current = ring[j];
            const Pt& following = ring[j + 1];
            const Pt& previous = j == 0 ? ring[n >= 2 ? n - 2 : 0] : ring[j - 1];
            const double ax = current.x - previous.x, ay = current.y - previous.y;
            const double bx = following.x - current.x, by = following.y - current.y;
            if (std::abs(ax * by - ay * bx) > 0.02 * std::hypot(ax, ay) * std::hypot(bx, by))
                features.push_back({buffer(make_point(current.x, current.y), 0.6 * h, QUADSEGS), levels});
        }
    };
    for (const CopperItem* item : items) {
        if (item->kind == CopperKind::Pad || item->kind == CopperKind::Via) {
            features.push_back({buffer(item->polygon, 0.4 * h, QUADSEGS), levels});
        } else if (item->kind == CopperKind::Track || item->kind == CopperKind::Arc) {
            const double width = track_width(*item, h);
            if (!(width < 3.0 * h)) continue;
            double required = track_depth(width, h);
            if (required > static_cast<double>(levels) && clamp) required = static_cast<double>(levels);
            if (required > static_cast<double>(levels))
                throw AnalysisError("Adaptive Levels must be at least " + fmt_f(required, 0) + " to resolve track " +
                                    item->id + " with three cells across its width.");
            thin.push_back({buffer(item->polygon, 0.2 * h, QUADSEGS), static_cast<std::int64_t>(required)});
        } else if (item->kind == CopperKind::Zone) {
            for (const Geom& polygon : polygons_of(item->polygon)) {
                add_zone_corners(exterior_points(polygon));
                for (const auto& hole : interior_points(polygon)) add_zone_corners(hole);
            }
        }
    }
    for (const Pt& p : points) features.push_back({buffer(make_point(p.x, p.y), 0.7 * h, QUADSEGS), levels});
    for (auto& f : thin) features.push_back(std::move(f));
    return features;
}

struct Square {
    double x0 = 0.0, y0 = 0.0, size = 0.0;
    std::int64_t depth = 0;
    Region source;  // copper of an enclosing box, holding all copper of this square
};

}  // namespace

// --- quadtree fragments ---------------------------------------------------------------

struct AdaptiveFragments::State {
    // Arguments.
    Geom copper;
    std::vector<const CopperItem*> items;
    double mesh_size = 0.0;
    std::int64_t levels = 0;
    std::int64_t max_nodes = 0;
    Cancel cancel;
    std::vector<Pt> points;

    bool started = false;
    bool over = false;

    // The walk over the base squares.
    double h = 0.0, x_origin = 0.0, y_origin = 0.0;
    Bounds extent;
    std::int64_t row = 0, row_end = 0, col = 0, col_begin = 0, col_end = 0, block_end = 0;
    bool row_open = false;
    Region band, block;

    std::vector<Feature> features;
    StrTree tree;
    std::int64_t emitted = 0;

    std::vector<Square> pending;  // squares still to visit, the next on top
    std::vector<Geom> leaf;       // polygons of the leaf being delivered
    std::size_t leaf_head = 0;

    double gx(std::int64_t ix) const { return x_origin + static_cast<double>(ix) * h; }
    double gy(std::int64_t iy) const { return y_origin + static_cast<double>(iy) * h; }

    // The layer's refinement features and the extent of the walk.
    void start() {
        h = positive(mesh_size, "Mesh size");
        extent = copper.bounds();
        x_origin = std::floor(extent.xmin / h) * h;
        y_origin = std::floor(extent.ymin / h) * h;

        features = layer_features(items, h, levels, points, false);
        for (const Feature& f : features) tree.insert(f.geometry);

        row = static_cast<std::int64_t>(std::floor((extent.ymin - y_origin) / h));
        row_end = static_cast<std::int64_t>(std::ceil((extent.ymax - y_origin) / h));
        col_begin = static_cast<std::int64_t>(std::floor((extent.xmin - x_origin) / h));
        col_end = static_cast<std::int64_t>(std::ceil((extent.xmax - x_origin) / h));
    }

    // Puts the next base square on the stack; false after the last one.
    bool next_base_square() {
        while (row < row_end) {
            const double y0 = gy(row), y1 = y0 + h;
            if (!row_open) {
                check_cancel(cancel);
                row_open = true;
                col = col_begin;
                block_end = col_begin;
                band = clip_region(Region{copper, false}, extent.xmin - h, y0, extent.xmax + h, y1);
            }
            if (col >= col_end || band.none()) {
                ++row;
                row_open = false;
                continue;
            }
            if (col >= block_end) {
                block_end = std::min(col + BLOCK_SQUARES, col_end);
                block = clip_region(band, gx(col), y0, gx(block_end), y1);
            }
            if (block.none()) {
                col = block_end;
                continue;
            }
            pending.push_back(Square{gx(col), y0, h, 0, block});
            ++col;
            return true;
        }
        return false;
    }

    // Decides one square: dropped, split (its children pushed) or a leaf
    // (its polygons queued for delivery).
    void visit(Square sq) {
        const double x1 = sq.x0 + sq.size, y1 = sq.y0 + sq.size;
        Region clipped = clip_region(sq.source, sq.x0, sq.y0, x1, y1);
        if (clipped.none()) return;
        const double tile_area = sq.size * sq.size;
        const double area = clipped.whole ? tile_area : clipped.geom.area();
        if (!clipped.whole && area <= tile_area * 1e-16) return;

        // No feature asks for more than `levels`, so the deepest squares are
        // leaves without looking.
        std::int64_t required = 0;
        if (sq.depth < levels) {
            if (!features.empty()) {
                Geom tile = make_box(sq.x0, sq.y0, x1, y1);
                for (std::size_t k : tree.query(tile)) {
                    const Feature& f = features[k];
                    if (f.depth <= required) continue;
                    char hit = GEOSIntersects_r(geos(), f.geometry.get(), tile.get());
                    if (hit == 2) throw RuntimeError("GEOS intersects test failed: " + geos_last_error());
                    if (hit == 1) required = f.depth;
                }
            }
            if (area < SPARSE_COVERAGE * tile_area) required = std::max(required, sq.depth + 1);
        }

        if (sq.depth < required) {
            const double half = sq.size / 2.0;
            // Pushed last-first, so the child at the square's own corner comes
            // off the stack first, then +x, +y and +x+y.
            for (int k = 3; k >= 0; --k) {
                const double dx = (k & 1) ? half : 0.0, dy = (k & 2) ? half : 0.0;
                pending.push_back(Square{sq.x0 + dx, sq.y0 + dy, half, sq.depth + 1, clipped});
            }
            return;
        }
        leaf.clear();
        leaf_head = 0;
        if (clipped.whole)
            leaf.push_back(make_box(sq.x0, sq.y0, x1, y1));
        else
            leaf = polygons_of(clipped.geom);
    }

    Geom next() {
        if (!started) {
            started = true;
            start();
        }
        while (true) {
            if (leaf_head < leaf.size()) {
                if (++emitted > max_nodes) throw AnalysisError("Adaptive mesh exceeds Maximum Nodes.");
                return std::move(leaf[leaf_head++]);
            }
            if (!pending.empty()) {
                Square sq = std::move(pending.back());
                pending.pop_back();
                visit(std::move(sq));
                continue;
            }
            if (!next_base_square()) return Geom();
        }
    }
};

AdaptiveFragments::AdaptiveFragments(const Geom& copper, std::vector<const CopperItem*> items,
                                     const SimulationConfig& config, const Cancel& cancel,
                                     std::vector<Pt> gradient_points)
    : s_(std::make_unique<State>()) {
    s_->copper = copper;
    s_->items = std::move(items);
    s_->mesh_size = config.mesh_size;
    s_->levels = config.adaptive_levels;
    s_->max_nodes = config.max_nodes;
    s_->cancel = cancel;
    s_->points = std::move(gradient_points);
}

AdaptiveFragments::~AdaptiveFragments() = default;

Geom AdaptiveFragments::next() {
    State& s = *s_;
    if (s.over) return Geom();
    try {
        Geom g = s.next();
        if (g.null()) s.over = true;
        return g;
    } catch (...) {
        s.over = true;
        s.pending.clear();
        s.leaf.clear();
        throw;
    }
}

double adaptive_fewest_cells(const Geom& copper, const std::vector<const CopperItem*>& items,
                             const SimulationConfig& config, const std::vector<Pt>& gradient_points) {
    const double h = positive(config.mesh_size, "Mesh size");
    const std::int64_t levels = std::max<std::int64_t>(config.adaptive_levels, 0);
    const std::vector<Feature> features = layer_features(items, h, levels, gradient_points, true);
    // From the deepest down: the copper that features of depth d or more
    // reach, less the copper that deeper ones reach, needs squares of side
    // h / 2^d.
    double fewest = 0.0, deeper = 0.0;
    std::vector<Geom> reach;
    for (std::int64_t d = levels; d >= 1; --d) {
        const std::size_t before = reach.size();
        for (const Feature& f : features)
            if (f.depth == d) reach.push_back(f.geometry);
        if (reach.size() == before) continue;
        Geom reached = unary_union(reach);
        reach.assign(1, reached);
        const double area = intersection(reached, copper).area();
        const double side = std::ldexp(h, -static_cast<int>(d));
        fewest += std::max(0.0, area - deeper) / (side * side);
        deeper = std::max(deeper, area);
    }
    return fewest + std::max(0.0, copper.area() - deeper) / (h * h);
}

PieceGenerator fragments(const Geom& copper, const std::vector<const CopperItem*>& items, const BoardData&,
                         const SimulationConfig& config, int, const Cancel& cancel,
                         const std::vector<Pt>& gradient_points) {
    auto it = std::make_shared<AdaptiveFragments>(copper, items, config, cancel, gradient_points);
    return [it]() { return it->next(); };
}

// --- face connections -----------------------------------------------------------------

namespace {

using Interval = std::pair<double, double>;

// The transverse extents, within [lo, hi], of the polygon's edges that lie on
// the face line (coordinate `c` along `axis`), merged and ascending.
void face_intervals(const Geom& polygon, int axis, double c, double lo, double hi, double epsilon,
                    std::vector<Interval>& out) {
    out.clear();
    for_each_edge(polygon.get(), [&](double ax, double ay, double bx, double by) {
        const double a_along = axis == 0 ? ax : ay, b_along = axis == 0 ? bx : by;
        if (std::abs(a_along - c) > epsilon || std::abs(b_along - c) > epsilon) return;
        const double a_across = axis == 0 ? ay : ax, b_across = axis == 0 ? by : bx;
        const double from = std::max(lo, std::min(a_across, b_across));
        const double to = std::min(hi, std::max(a_across, b_across));
        if (to > from) out.emplace_back(from, to);
    });
    std::sort(out.begin(), out.end());
    std::size_t w = 0;
    for (std::size_t r = 0; r < out.size(); ++r) {
        if (w > 0 && out[r].first <= out[w - 1].second)
            out[w - 1].second = std::max(out[w - 1].second, out[r].second);
        else
            out[w++] = out[r];
    }
    out.resize(w);
}

// Total length common to two merged, ascending interval lists.
double common_length(const std::vector<Interval>& a, const std::vector<Interval>& b) {
    double total = 0.0;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const double from = std::max(a[i].first, b[j].first), to = std::min(a[i].second, b[j].second);
        if (to > from) total += to - from;
        if (a[i].second < b[j].second)
            ++i;
        else
            ++j;
    }
    return total;
}

// The ids both cells carry, else those of either; sorted, each once, ";"-joined.
std::string branch_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::set<std::string> first(a.begin(), a.end()), second(b.begin(), b.end()), ids;
    std::set_intersection(first.begin(), first.end(), second.begin(), second.end(), std::inserter(ids, ids.end()));
    if (ids.empty()) {
        ids = std::move(first);
        ids.insert(second.begin(), second.end());
    }
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out += ';';
        out += id;
    }
    return out;
}

}  // namespace

void connections(const std::vector<Cell>& cells, const LayerIndices& layer_indices, const AddBranch& add_branch,
                 double epsilon, const Cancel& cancel) {
    static const std::string KIND[2] = {"copper_x", "copper_y"};
    std::vector<Interval> face_a, face_b;
    for (const auto& [layer, indices] : layer_indices) {
        if (indices.empty()) continue;
        const std::size_t n = indices.size();
        StrTree tree;
        std::vector<Bounds> bounds(n);
        std::vector<char> full(n);
        for (std::size_t local = 0; local < n; ++local) {
            const Geom& g = cells[static_cast<std::size_t>(indices[local])].polygon;
            tree.insert(g);
            const Bounds b = g.bounds();
            bounds[local] = b;
            const double envelope_area = (b.xmax - b.xmin) * (b.ymax - b.ymin);
            full[local] = std::abs(g.area() - envelope_area) <= 1e-24 + 1e-12 * envelope_area ? 1 : 0;
        }
        for (std::size_t local = 0; local < n; ++local) {
            if (local % 1000 == 0) check_cancel(cancel);
            const std::int64_t i = indices[local];
            const Cell& ci = cells[static_cast<std::size_t>(i)];
            const Bounds& aa = bounds[local];
            Geom box = make_box(aa.xmin - epsilon, aa.ymin - epsilon, aa.xmax + epsilon, aa.ymax + epsilon);
            for (std::size_t other : tree.query(box)) {
                const std::int64_t j = indices[other];
                if (j <= i) continue;
                const Bounds& bb = bounds[other];
                int axis = 0;
                double first = 0.0, second = 0.0;
                if (std::abs(aa.xmax - bb.xmin) < epsilon) {
                    axis = 0, first = aa.xmax, second = bb.xmin;
                } else if (std::abs(bb.xmax - aa.xmin) < epsilon) {
                    axis = 0, first = aa.xmin, second = bb.xmax;
                } else if (std::abs(aa.ymax - bb.ymin) < epsilon) {
                    axis = 1, first = aa.ymax, second = bb.ymin;
                } else if (std::abs(bb.ymax - aa.ymin) < epsilon) {
                    axis = 1, first = aa.ymin, second = bb.ymax;
                } else {
                    continue;
                }
                const double lo = axis == 0 ? std::max(aa.ymin, bb.ymin) : std::max(aa.xmin, bb.xmin);
                const double hi = axis == 0 ? std::min(aa.ymax, bb.ymax) : std::min(aa.xmax, bb.xmax);
                if (hi - lo <= epsilon) continue;
                const Cell& cj = cells[static_cast<std::size_t>(j)];
                double width = hi - lo;
                if (!full[local] || !full[other]) {
                    // Only the copper both cells bring to the face line carries
                    // current; j's face is read on its own line, which lies
                    // within epsilon of i's.
                    face_intervals(ci.polygon, axis, first, lo, hi, epsilon, face_a);
                    face_intervals(cj.polygon, axis, second, lo, hi, epsilon, face_b);
                    width = common_length(face_a, face_b);
                }
                if (width <= epsilon) continue;
                const double distance = axis == 0 ? std::abs(ci.x - cj.x) : std::abs(ci.y - cj.y);
                add_branch(i, j, width * ci.thickness, distance, KIND[axis], branch_ids(ci.item_ids, cj.item_ids));
            }
        }
    }
}

}  // namespace ostrilo
