// KiCad polygon sets become GEOS geometries in metres: outlines read as drawn,
// checked only where they are not sure to be valid, and united.
#include "ostrilo/intake.hpp"

#include <geos_c.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kicad/pcbnew.hpp"
#include "ostrilo/intake/polygons.hpp"

namespace ostrilo {

std::vector<Pt> ring(const kicad::SHAPE_LINE_CHAIN& chain) {
    const int n = chain.PointCount();
    std::vector<Pt> out;
    out.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
    for (int k = 0; k < n; ++k) {
        const kicad::VECTOR2I& p = chain.CPoint(k);
        out.push_back({static_cast<double>(p.x) * IU_TO_M, static_cast<double>(p.y) * IU_TO_M});
    }
    return out;
}

Geom make_empty_collection() {
    return Geom(GEOSGeom_createEmptyCollection_r(geos(), GEOS_GEOMETRYCOLLECTION));
}

namespace {

void collect_polygon_parts(const Geom& g, std::vector<Geom>& out) {
    if (g.null()) return;
    const int t = g.type_id();
    if (t == GEOS_POLYGON) {
        out.push_back(g);
        return;
    }
    if (t == GEOS_MULTIPOLYGON || t == GEOS_GEOMETRYCOLLECTION) {
        const std::size_t n = g.num_geometries();
        for (std::size_t i = 0; i < n; ++i) collect_polygon_parts(g.geometry_n(i), out);
    }
}

}  // namespace

std::vector<Geom> polygon_parts(const Geom& geometry) {
    std::vector<Geom> out;
    collect_polygon_parts(geometry, out);
    return out;
}

namespace {

// True when the chain, in internal units, is a ring that turns the same way
// at every corner, by more than the rounding of its points to metres could
// undo, and goes round once: a convex ring, which GEOS holds valid. Tracks,
// vias and most pads are such rings, and their check by GEOS cost more than
// all the rest of their reading.
bool strictly_convex(const kicad::SHAPE_LINE_CHAIN& chain) {
    const std::vector<kicad::VECTOR2I>& p = chain.CPoints();
    const std::size_t n = p.size();
    if (n < 3) return false;
    // Each coordinate in metres is within 2^-22 units of its exact value
    // below 2^31 units, so a turn moves by less than 2^-19 of the corner's
    // two edges: a turn clear of that keeps its sign.
    constexpr std::int64_t LIMIT = std::int64_t{1} << 31;
    int turn = 0, dy_sign = 0, first_dy_sign = 0, dy_changes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const kicad::VECTOR2I& a = p[i];
        const kicad::VECTOR2I& b = p[(i + 1) % n];
        const kicad::VECTOR2I& c = p[(i + 2) % n];
        if (a.x <= -LIMIT || a.x >= LIMIT || a.y <= -LIMIT || a.y >= LIMIT) return false;
        const std::int64_t ux = b.x - a.x, uy = b.y - a.y, vx = c.x - b.x, vy = c.y - b.y;
        const __int128 cross = static_cast<__int128>(ux) * vy - static_cast<__int128>(uy) * vx;
        const std::int64_t span = std::max(std::abs(ux), std::abs(uy)) + std::max(std::abs(vx), std::abs(vy));
        const __int128 margin = (span >> 19) + 1;
        const int here = cross > margin ? 1 : cross < -margin ? -1 : 0;
        if (here == 0 || (turn != 0 && here != turn)) return false;
        turn = here;
        // Going round once, the edges turn from rising to falling twice.
        const int s = uy > 0 ? 1 : uy < 0 ? -1 : 0;
        if (s == 0) continue;
        if (dy_sign == 0) first_dy_sign = s;
        else if (s != dy_sign) ++dy_changes;
        dy_sign = s;
    }
    if (dy_sign != first_dy_sign) ++dy_changes;
    return dy_changes == 2;
}

}  // namespace

namespace intake {

// The polygon of each outline of a set, holes joined, as drawn: neither
// repaired nor united, and `valid` telling which are convex rings, valid
// without a check. Chains of fewer than three points drop out.
std::vector<Geom> outline_polygons(const kicad::SHAPE_POLY_SET& polyset, std::vector<char>& valid) {
    kicad::SHAPE_POLY_SET copy = polyset.CloneDropTriangulation();
    copy.Unfracture();
    std::vector<Geom> polygons;
    valid.clear();
    const int outlines = copy.OutlineCount();
    for (int i = 0; i < outlines; ++i) {
        std::vector<Pt> outer = ring(copy.Outline(i));
        std::vector<std::vector<Pt>> holes;
        const int hole_count = copy.HoleCount(i);
        for (int j = 0; j < hole_count; ++j) holes.push_back(ring(copy.Hole(i, j)));
        if (outer.size() < 3) continue;
        std::erase_if(holes, [](const std::vector<Pt>& h) { return h.size() < 3; });
        polygons.push_back(make_polygon(outer, holes));
        valid.push_back(holes.empty() && strictly_convex(copy.Outline(i)) ? 1 : 0);
    }
    return polygons;
}

// One polygonal geometry of the polygons, `valid[i]` telling whether polygon
// i is known to be valid; the others are checked, and repaired when invalid.
Geom united_polygons(const std::vector<Geom>& polygons, const std::vector<char>& valid) {
    std::vector<Geom> parts;
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        if (valid[i] || is_valid(polygons[i])) collect_polygon_parts(polygons[i], parts);
        else collect_polygon_parts(make_valid(polygons[i]), parts);
    }
    if (parts.empty()) return make_empty_collection();
    // Every part is valid here (as read or as repaired), and the union of one
    // valid polygon is that polygon: most copper shapes are one outline, and
    // skipping the overlay keeps reading fast.
    if (parts.size() == 1) return parts.front();
    return unary_union(parts);
}

}  // namespace intake

Geom polyset_to_geometry(const kicad::SHAPE_POLY_SET& polyset) {
    std::vector<char> valid;
    const std::vector<Geom> polygons = intake::outline_polygons(polyset, valid);
    return intake::united_polygons(polygons, valid);
}

}  // namespace ostrilo
