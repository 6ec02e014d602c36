// Raw reading of GEOS polygons: parts, ring coordinates, point tests and
// centroids made to agree with GEOS bit for bit.
#include "ostrilo/mesh/rings.hpp"

#include <algorithm>
#include <cmath>

namespace ostrilo::meshing {

void collect_polygons(const GEOSGeometry* g, std::vector<const GEOSGeometry*>& out) {
    if (g == nullptr || GEOSisEmpty_r(geos(), g) == 1) return;
    int type = GEOSGeomTypeId_r(geos(), g);
    if (type == GEOS_POLYGON) {
        out.push_back(g);
        return;
    }
    if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION || type == GEOS_MULTILINESTRING ||
        type == GEOS_MULTIPOINT) {
        int n = GEOSGetNumGeometries_r(geos(), g);
        for (int i = 0; i < n; ++i) collect_polygons(GEOSGetGeometryN_r(geos(), g, i), out);
    }
}

void split_polygons(const Geom& g, std::vector<Geom>& out) {
    if (g.empty()) return;
    if (g.type_id() == GEOS_POLYGON) {
        out.push_back(g);
        return;
    }
    std::vector<const GEOSGeometry*> parts;
    collect_polygons(g.get(), parts);
    for (const GEOSGeometry* p : parts) out.emplace_back(GEOSGeom_clone_r(geos(), p));
}

// Interleaved x, y of a ring.
void ring_coords(const GEOSGeometry* ring, std::vector<double>& xy) {
    const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(geos(), ring);
    unsigned n = 0;
    if (seq == nullptr || !GEOSCoordSeq_getSize_r(geos(), seq, &n) || n == 0) {
        xy.clear();
        return;
    }
    xy.resize(2 * static_cast<std::size_t>(n));
    GEOSCoordSeq_copyToBuffer_r(geos(), seq, xy.data(), 0, 0);
}

std::size_t coordinate_count(const GEOSGeometry* g) {
    int n = GEOSGetNumCoordinates_r(geos(), g);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

// One ring's share of a point-in-polygon test: flips `inside` at each
// crossing of the ray to the right of (x, y), sets `on_boundary` when the
// point lies on an edge (exact orientation tests).
void ring_covers_point(const std::vector<double>& xy, double x, double y, bool& inside, bool& on_boundary) {
    std::size_t n = xy.size() / 2;
    for (std::size_t i = 0; i + 1 < n && !on_boundary; ++i) {
        double ax = xy[2 * i], ay = xy[2 * i + 1], bx = xy[2 * i + 2], by = xy[2 * i + 3];
        double cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax);
        if (cross == 0.0 && std::min(ax, bx) <= x && x <= std::max(ax, bx) && std::min(ay, by) <= y &&
            y <= std::max(ay, by)) {
            on_boundary = true;
            break;
        }
        if ((ay > y) != (by > y)) {
            double xc = ax + (y - ay) * (bx - ax) / (by - ay);
            if (x < xc) inside = !inside;
        }
    }
}

// Point in a polygon, its boundary included.
bool polygon_covers_point(const GEOSGeometry* polygon, double x, double y, std::vector<double>& buf) {
    bool inside = false;
    bool on_boundary = false;
    for_each_ring(polygon, buf, [&](const std::vector<double>& xy) { ring_covers_point(xy, x, y, inside, on_boundary); });
    return on_boundary || inside;
}

std::optional<Pt> shell_centroid(const GEOSGeometry* polygon, std::vector<double>& xy) {
    if (GEOSGeomTypeId_r(geos(), polygon) != GEOS_POLYGON || GEOSGetNumInteriorRings_r(geos(), polygon) != 0)
        return std::nullopt;
    const GEOSGeometry* shell = GEOSGetExteriorRing_r(geos(), polygon);
    if (shell == nullptr) return std::nullopt;
    ring_coords(shell, xy);
    const std::size_t n = xy.size() / 2;
    if (n < 2) return std::nullopt;
    const double bx = xy[0], by = xy[1];
    double sx = 0.0, sy = 0.0, twice = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double x1 = xy[2 * i], y1 = xy[2 * i + 1], x2 = xy[2 * i + 2], y2 = xy[2 * i + 3];
        const double cx = bx + x1 + x2, cy = by + y1 + y2;
        const double a2 = (x1 - bx) * (y2 - by) - (x2 - bx) * (y1 - by);
        sx += a2 * cx;
        sy += a2 * cy;
        twice += a2;
    }
    if (!(std::abs(twice) > 0.0)) return std::nullopt;
    return Pt{sx / 3 / twice, sy / 3 / twice};
}

// The polygonal part of a repaired geometry: repair can leave lines or points
// behind, which carry no area and which overlay refuses beside polygons.
Geom valid_polygons(const Geom& g) {
    if (is_valid(g)) return g;
    std::vector<Geom> parts = polygons_of(make_valid(g));
    return parts.empty() ? make_empty_polygon() : make_collection(parts);
}

}  // namespace ostrilo::meshing
