// The hand-made overlap measures and the overlay they fall back to.
#include "ostrilo/mesh/overlap.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ostrilo/errors.hpp"
#include "ostrilo/mesh/rings.hpp"

namespace ostrilo::meshing {

// Coordinates of a ring without its closing point, counter-clockwise; false
// when the ring is not convex (a turn against the others) or has no area.
// Items and cells are valid polygons, so a ring turning one way only is a
// convex polygon.
bool convex_ring(const GEOSGeometry* ring, std::vector<double>& xy) {
    ring_coords(ring, xy);
    std::size_t n = xy.size() / 2;
    if (n < 4) return false;
    xy.resize(2 * (n - 1));
    n -= 1;
    int sign = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t j = (i + 1) % n, k = (i + 2) % n;
        double cross = (xy[2 * j] - xy[2 * i]) * (xy[2 * k + 1] - xy[2 * j + 1]) -
                       (xy[2 * j + 1] - xy[2 * i + 1]) * (xy[2 * k] - xy[2 * j]);
        int turn = cross > 0.0 ? 1 : cross < 0.0 ? -1 : 0;
        if (turn == 0) continue;
        if (sign == 0) sign = turn;
        else if (turn != sign) return false;
    }
    if (sign == 0) return false;
    if (sign < 0) {
        for (std::size_t i = 0, j = n - 1; i < j; ++i, --j) {
            std::swap(xy[2 * i], xy[2 * j]);
            std::swap(xy[2 * i + 1], xy[2 * j + 1]);
        }
    }
    return true;
}

namespace {

// Twice the signed area of a ring of interleaved x, y without its closing point.
double shoelace(const std::vector<double>& a) {
    const std::size_t n = a.size() / 2;
    double twice = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = (i + 1) % n;
        twice += a[2 * i] * a[2 * j + 1] - a[2 * j] * a[2 * i + 1];
    }
    return twice;
}

}  // namespace

double clipped_ring_area(const std::vector<double>& ring, const std::vector<double>& clip, double ox, double oy,
                         std::vector<double>& a, std::vector<double>& b, bool inside) {
    a.clear();
    for (std::size_t i = 0; i + 2 < ring.size(); i += 2) {
        a.push_back(ring[i] - ox);
        a.push_back(ring[i + 1] - oy);
    }
    if (inside) return std::abs(0.5 * shoelace(a));
    double bx0 = 0.0, by0 = 0.0, bx1 = 0.0, by1 = 0.0;  // the clipped ring's box
    auto measure_box = [&] {
        if (!a.empty()) bx0 = bx1 = a[0], by0 = by1 = a[1];
        for (std::size_t i = 0; i < a.size(); i += 2) {
            bx0 = std::min(bx0, a[i]);
            bx1 = std::max(bx1, a[i]);
            by0 = std::min(by0, a[i + 1]);
            by1 = std::max(by1, a[i + 1]);
        }
    };
    measure_box();
    const std::size_t m = clip.size() / 2;
    for (std::size_t e = 0; e < m && !a.empty(); ++e) {
        const double px = clip[2 * e] - ox, py = clip[2 * e + 1] - oy;
        const double qx = clip[2 * ((e + 1) % m)] - ox, qy = clip[2 * ((e + 1) % m) + 1] - oy;
        const double dx = qx - px, dy = qy - py;
        // A side whose inner half-plane holds the whole box keeps every
        // point: the same sign tests as below, on the box's corners.
        if (dx * (by0 - py) - dy * (bx0 - px) >= 0.0 && dx * (by0 - py) - dy * (bx1 - px) >= 0.0 &&
            dx * (by1 - py) - dy * (bx0 - px) >= 0.0 && dx * (by1 - py) - dy * (bx1 - px) >= 0.0)
            continue;
        b.clear();
        const std::size_t n = a.size() / 2;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t j = (i + 1) % n;
            const double sx = a[2 * i], sy = a[2 * i + 1], tx = a[2 * j], ty = a[2 * j + 1];
            const double ds = dx * (sy - py) - dy * (sx - px);
            const double dt = dx * (ty - py) - dy * (tx - px);
            if (ds >= 0.0) {
                b.push_back(sx);
                b.push_back(sy);
            }
            if ((ds >= 0.0) != (dt >= 0.0)) {
                const double t = ds / (ds - dt);
                b.push_back(sx + t * (tx - sx));
                b.push_back(sy + t * (ty - sy));
            }
        }
        a.swap(b);
        // The ring shrinks as it is clipped: its new box lets more of the
        // remaining sides pass it whole (a cell beside a barrel meets only
        // the quarter of the land circle that faces it).
        measure_box();
    }
    return std::abs(0.5 * shoelace(a));
}

std::optional<double> convex_overlap(const GEOSGeometry* piece, const GEOSGeometry* convex) {
    if (GEOSGeomTypeId_r(geos(), piece) != GEOS_POLYGON || GEOSisEmpty_r(geos(), piece) == 1) return std::nullopt;
    return ConvexClip(convex, true).overlap(piece);
}

double overlap_area(const Geom& a, const Geom& b) {
    if (std::optional<double> hand = convex_overlap(a.get(), b.get())) return *hand;
    try {
        return intersection(a, b).area();
    } catch (const RuntimeError&) {
    }
    return intersection(valid_polygons(a), valid_polygons(b)).area();
}

}  // namespace ostrilo::meshing
