// Copper cut by the drilled holes of its layer and clipped to the board
// outline, and the test that tells a fill sure to keep copper.
#include "ostrilo/intake/clipping.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "ostrilo/intake.hpp"

namespace ostrilo {

namespace {

// The rings of every polygon of a geometry, each as its points.
std::vector<std::vector<Pt>> rings_of(const Geom& g) {
    std::vector<std::vector<Pt>> rings;
    for (const Geom& polygon : polygons_of(g)) {
        rings.push_back(exterior_points(polygon));
        for (std::vector<Pt>& hole : interior_points(polygon)) rings.push_back(std::move(hole));
    }
    return rings;
}

double distance_to_segment(Pt p, Pt a, Pt b) {
    const double dx = b.x - a.x, dy = b.y - a.y, length2 = dx * dx + dy * dy;
    double t = length2 > 0.0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Whether `p` lies inside the rings by the even-odd rule (which is also
// how a repair of invalid rings decides), farther than `margin` from every
// edge.
bool well_inside(Pt p, const std::vector<std::vector<Pt>>& rings, double margin) {
    bool inside = false;
    for (const std::vector<Pt>& ring : rings)
        for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
            const Pt a = ring[k], b = ring[k + 1];
            if (distance_to_segment(p, a, b) <= margin) return false;
            if ((a.y > p.y) != (b.y > p.y) && p.x < a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y)) inside = !inside;
        }
    return inside;
}

}  // namespace

namespace intake {

// Whether some copper of `drawn` (repaired, should it be invalid) is sure
// to be left once any of `holes` is cut out of it and it is clipped to
// `outline`: a point well inside it, clear of every hole's box and well
// inside the outline, keeps a disc of copper round it. Points are sought
// in the middle of the widest stretches of a few lines across the shape.
bool keeps_copper(const Geom& drawn, const std::vector<Geom>& holes, const std::optional<Geom>& outline) {
    // Far beyond the rounding of any overlay at board sizes.
    constexpr double MARGIN = 1e-6;
    const std::vector<std::vector<Pt>> rings = rings_of(drawn);
    std::vector<std::vector<Pt>> edge;
    if (outline) edge = rings_of(*outline);
    std::vector<Bounds> boxes;
    for (const Geom& hole : holes)
        if (!hole.empty()) boxes.push_back(hole.bounds());
    const Bounds b = drawn.bounds();
    std::vector<double> xs;
    std::vector<std::pair<double, double>> stretches;
    for (const double at : {0.5, 0.25, 0.75, 0.375, 0.625, 0.125, 0.875}) {
        const double y = b.ymin + at * (b.ymax - b.ymin);
        xs.clear();
        for (const std::vector<Pt>& ring : rings)
            for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
                const Pt p = ring[k], q = ring[k + 1];
                if ((p.y > y) != (q.y > y)) xs.push_back(p.x + (y - p.y) * (q.x - p.x) / (q.y - p.y));
            }
        std::sort(xs.begin(), xs.end());
        stretches.clear();
        for (std::size_t k = 0; k + 1 < xs.size(); k += 2) stretches.emplace_back(xs[k], xs[k + 1]);
        std::stable_sort(stretches.begin(), stretches.end(), [](const auto& u, const auto& v) {
            return u.second - u.first > v.second - v.first;
        });
        if (stretches.size() > 3) stretches.resize(3);
        for (const auto& [x0, x1] : stretches) {
            const Pt p{x0 + (x1 - x0) / 2.0, y};
            if (!well_inside(p, rings, MARGIN)) continue;
            if (outline && !well_inside(p, edge, MARGIN)) continue;
            const bool in_hole = std::any_of(boxes.begin(), boxes.end(), [&](const Bounds& h) {
                return p.x >= h.xmin - MARGIN && p.x <= h.xmax + MARGIN && p.y >= h.ymin - MARGIN &&
                       p.y <= h.ymax + MARGIN;
            });
            if (!in_hole) return true;
        }
    }
    return false;
}

// The copper of an item with the holes of its layer that meet it cut out
// (bar `own`, already cut) and clipped to the outline; `metadata` marks
// copper of which nothing remains.
Geom cut_copper(Geom polygon, Metadata& metadata, const StrTree* holes, const Prepared* prepared_outline,
                const Geom* outline, const Geom& own) {
    if (polygon.empty()) return polygon;
    if (holes != nullptr) {
        std::vector<Geom> hits;
        for (std::size_t k : holes->query_intersects(polygon)) {
            const Geom& hole = holes->item(k);
            if (hole.get() != own.get()) hits.push_back(hole);
        }
        if (hits.size() == 1) polygon = difference(polygon, hits.front());
        else if (!hits.empty()) polygon = difference(polygon, unary_union(hits));
        if (polygon.empty()) {
            metadata[INSIDE_HOLE_KEY] = true;
            return polygon;
        }
    }
    if (prepared_outline != nullptr && !polygon.empty() && !prepared_outline->covers(polygon)) {
        polygon = intersection(polygon, *outline);
        if (polygon.empty()) metadata[OUTSIDE_OUTLINE_KEY] = true;
    }
    return polygon;
}


}  // namespace intake
}  // namespace ostrilo
