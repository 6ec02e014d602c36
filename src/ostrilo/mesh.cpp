#include "ostrilo/mesh.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "ostrilo/adaptive.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/reserve.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace {

constexpr std::size_t BATCH_SIZE = 2048;
// Items with more coordinates than this are clipped tile by tile before their
// overlap with a cell is measured, so one cell never walks a whole plane.
constexpr std::size_t BIG_ITEM_COORDS = 256;
constexpr std::int64_t TILE_SQUARES = 16;
// Large polygons are cut in bands of rows, long strips in blocks of squares.
constexpr std::size_t BAND_COORDS = 512;
constexpr std::size_t BLOCK_COORDS = 256;
constexpr std::int64_t BLOCK_SQUARES = 32;
// Pieces below this share of a grid square are slivers left by cutting along
// copper edges that lie on or within rounding of a grid line: no area worth a
// node, and too thin to measure which copper item they belong to.
constexpr double SLIVER_SHARE = 1e-9;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// --- raw GEOS helpers (no ownership) -----------------------------------------------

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

// Calls fn(polygon) for the polygons collect_polygons would collect, in the
// same order, without a list of them (the clip checks run for every square).
template <class Fn>
void for_each_polygon(const GEOSGeometry* g, Fn&& fn) {
    if (g == nullptr || GEOSisEmpty_r(geos(), g) == 1) return;
    int type = GEOSGeomTypeId_r(geos(), g);
    if (type == GEOS_POLYGON) {
        fn(g);
        return;
    }
    if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION || type == GEOS_MULTILINESTRING ||
        type == GEOS_MULTIPOINT) {
        int n = GEOSGetNumGeometries_r(geos(), g);
        for (int i = 0; i < n; ++i) for_each_polygon(GEOSGetGeometryN_r(geos(), g, i), fn);
    }
}

// The polygons of an owned geometry, each as its own Geom (the geometry itself
// when it is a single polygon, so nothing is copied then).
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

// Calls fn(xy) for the exterior ring and every hole of a polygon.
template <class Fn>
void for_each_ring(const GEOSGeometry* polygon, std::vector<double>& buf, Fn&& fn) {
    const GEOSGeometry* shell = GEOSGetExteriorRing_r(geos(), polygon);
    if (shell == nullptr) return;
    ring_coords(shell, buf);
    fn(buf);
    int holes = GEOSGetNumInteriorRings_r(geos(), polygon);
    for (int i = 0; i < holes; ++i) {
        ring_coords(GEOSGetInteriorRingN_r(geos(), polygon, i), buf);
        fn(buf);
    }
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

// The centroid of a polygon without holes, summed over the same fan of
// triangles about the ring's first point, term by term, as GEOS's centroid
// of the polygon, so that both give the same bits without a point geometry
// made and freed for every piece. The ring's orientation only turns the sign
// of every term and of the total area alike, which the quotient cancels
// exactly. None for a polygon with holes or without area (GEOS decides
// those); `xy` is left holding the ring.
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

// True when a ring of a clipped polygon meets the clip rectangle's boundary
// at a point where it also runs along that boundary or passes a second time:
// copper that only grazes the rectangle's edge (a drill hole whose top lies on
// a grid line) comes out of the fast clipper as one ring touching itself.
// That ring covers the right area, but the next clip of it returns the
// complement of the copper in the squares it crosses (the hole itself becomes
// a cell without any copper item, cut off from its neighbours). Exact
// comparisons: the clipper writes the rectangle's own values on its edges.
bool touches_itself_on_rect(const GEOSGeometry* clipped, double xmin, double ymin, double xmax, double ymax,
                            std::vector<double>& buf) {
    const double lines[4] = {xmin, xmax, ymin, ymax};
    // Per line, runs along it as (from, to) pairs, flat, and touches; all
    // this thread's scratch. Each ring is read once for the four lines.
    std::vector<double>* runs[4] = {&thread_scratch(4), &thread_scratch(5), &thread_scratch(6), &thread_scratch(7)};
    std::vector<double>* touches[4] = {&thread_scratch(8), &thread_scratch(9), &thread_scratch(10), &thread_scratch(11)};
    bool found = false;
    for_each_polygon(clipped, [&](const GEOSGeometry* polygon) {
        if (found) return;
        for (int l = 0; l < 4; ++l) {
            runs[l]->clear();
            touches[l]->clear();
        }
        for_each_ring(polygon, buf, [&](const std::vector<double>& xy) {
            const std::size_t n = xy.size() / 2;
            if (n < 4) return;
            for (int l = 0; l < 4; ++l) {
                const bool vertical = l < 2;  // x = line, positions along y
                const double line = lines[l];
                auto on = [&](std::size_t i) { return (vertical ? xy[2 * i] : xy[2 * i + 1]) == line; };
                auto along = [&](std::size_t i) { return vertical ? xy[2 * i + 1] : xy[2 * i]; };
                // Vertices 0 .. n-2 (the last repeats the first); edge i runs
                // from vertex i to vertex i + 1.
                const std::size_t k = n - 1;
                for (std::size_t i = 0; i < k; ++i) {
                    if (!on(i)) continue;
                    const std::size_t next = i + 1;
                    if (on(next) && along(i) != along(next)) {
                        runs[l]->push_back(std::min(along(i), along(next)));
                        runs[l]->push_back(std::max(along(i), along(next)));
                    }
                    const std::size_t prev = (i + k - 1) % k;
                    // A vertex where the ring arrives at the line and leaves it
                    // again without running along it.
                    if (!on(prev) && !on(next % k)) touches[l]->push_back(along(i));
                }
            }
        });
        for (int l = 0; l < 4 && !found; ++l) {
            std::vector<double>& t = *touches[l];
            if (t.empty()) continue;
            std::sort(t.begin(), t.end());
            for (std::size_t i = 1; i < t.size() && !found; ++i)
                if (t[i] == t[i - 1]) found = true;
            const std::vector<double>& r = *runs[l];
            for (double v : t)
                for (std::size_t q = 0; q < r.size() && !found; q += 2)
                    if (r[q] <= v && v <= r[q + 1]) found = true;
        }
    });
    return found;
}

// True when a ring of `g` meets a side of the rectangle at a single vertex
// without crossing it there (both neighbours on the same side of that line):
// a drill hole whose rim reaches a grid line. The fast clipper then cuts the
// square beside that vertex wrongly and returns the hole instead of the copper
// around it, so such input goes to the overlay.
bool grazes_rect(const GEOSGeometry* g, double xmin, double ymin, double xmax, double ymax, std::vector<double>& buf) {
    bool grazed = false;
    for_each_polygon(g, [&](const GEOSGeometry* polygon) {
        if (grazed) return;
        for_each_ring(polygon, buf, [&](const std::vector<double>& xy) {
            const std::size_t n = xy.size() / 2;
            if (grazed || n < 4) return;
            const std::size_t k = n - 1;  // the last vertex repeats the first
            for (std::size_t i = 0; i < k && !grazed; ++i) {
                const double x = xy[2 * i], y = xy[2 * i + 1];
                if (x < xmin || x > xmax || y < ymin || y > ymax) continue;
                if (x != xmin && x != xmax && y != ymin && y != ymax) continue;
                const std::size_t p = (i + k - 1) % k, q = (i + 1) % k;
                const double px = xy[2 * p], py = xy[2 * p + 1], qx = xy[2 * q], qy = xy[2 * q + 1];
                auto same_side = [](double a, double b, double line) {
                    return (a < line && b < line) || (a > line && b > line);
                };
                grazed = (x == xmin && same_side(px, qx, xmin)) || (x == xmax && same_side(px, qx, xmax)) ||
                         (y == ymin && same_side(py, qy, ymin)) || (y == ymax && same_side(py, qy, ymax));
            }
        });
    });
    return grazed;
}

// Rectangle clipping. The fast clipper is used where it is sound; input that
// grazes the rectangle's sides, or that the clipper refuses (it can build a
// ring of three points from a sliver), goes to an overlay with the rectangle,
// and a clipped ring that touches itself on the boundary is split into valid
// polygons.
Geom clip_rect(const GEOSGeometry* g, double xmin, double ymin, double xmax, double ymax) {
    std::vector<double>& buf = thread_scratch(0);
    if (!grazes_rect(g, xmin, ymin, xmax, ymax, buf)) {
        check_memory();
        if (GEOSGeometry* out = GEOSClipByRect_r(geos(), g, xmin, ymin, xmax, ymax)) {
            Geom clipped(out);
            if (!touches_itself_on_rect(clipped.get(), xmin, ymin, xmax, ymax, buf)) return clipped;
            return valid_polygons(clipped);
        }
    }
    Geom source(GEOSGeom_clone_r(geos(), g));
    return intersection(valid_polygons(source), make_box(xmin, ymin, xmax, ymax));
}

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

// Area of a ring (closing point included) clipped to a convex
// counter-clockwise polygon (Sutherland-Hodgman: a concave ring may come out
// with edges doubled back along the clip's boundary, which carry no area),
// measured about (ox, oy) to keep the products small.
// `inside`: the ring's box is known to lie well within every side, so no
// side would cut it.
double clipped_ring_area(const std::vector<double>& ring, const std::vector<double>& clip, double ox, double oy,
                         std::vector<double>& a, std::vector<double>& b, bool inside = false) {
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

// Where a box lies against a convex counter-clockwise ring, told only when
// it is so clear that rounding cannot have it otherwise: well inside the
// ring's inscribed circle (no side cuts it), or well beyond one side (that
// side cuts it away whole, so its clipped area is exactly zero).
class ConvexRing {
public:
    enum class Place { Unclear, Inside, Outside };

    explicit ConvexRing(const std::vector<double>& xy) {
        const std::size_t n = xy.size() / 2;
        if (n < 3) return;
        for (std::size_t i = 0; i < n; ++i) {
            cx_ += xy[2 * i];
            cy_ += xy[2 * i + 1];
        }
        cx_ /= static_cast<double>(n);
        cy_ /= static_cast<double>(n);
        double reach = 0.0;
        for (std::size_t i = 0; i < n; ++i) reach = std::max(reach, std::hypot(xy[2 * i] - cx_, xy[2 * i + 1] - cy_));
        margin_ = 1e-9 * reach;
        inscribed_ = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t j = (i + 1) % n;
            const double dx = xy[2 * j] - xy[2 * i], dy = xy[2 * j + 1] - xy[2 * i + 1];
            const double length = std::hypot(dx, dy);
            if (!(length > 0.0)) continue;
            // Outward unit normal of a counter-clockwise side, and the side's
            // distance from the centre along it.
            Side side{dy / length, -dx / length, 0.0, 0.0};
            side.offset = side.nx * (xy[2 * i] - cx_) + side.ny * (xy[2 * i + 1] - cy_);
            side.angle = pseudo_angle(side.nx, side.ny);
            inscribed_ = std::min(inscribed_, side.offset);
            sides_.push_back(side);
        }
        std::sort(sides_.begin(), sides_.end(), [](const Side& p, const Side& q) { return p.angle < q.angle; });
        usable_ = !sides_.empty() && inscribed_ > 4.0 * margin_;
    }

    Place place(double xmin, double ymin, double xmax, double ymax) const {
        if (!usable_) return Place::Unclear;
        const double x0 = xmin - cx_, x1 = xmax - cx_, y0 = ymin - cy_, y1 = ymax - cy_;
        const double fx = std::max(std::abs(x0), std::abs(x1)), fy = std::max(std::abs(y0), std::abs(y1));
        const double within = inscribed_ - margin_;
        if (fx * fx + fy * fy < within * within) return Place::Inside;
        // The sides facing the box's centre, by the angle of their normals.
        const double angle = pseudo_angle(0.5 * (x0 + x1), 0.5 * (y0 + y1));
        const std::size_t count = sides_.size();
        const std::size_t at = static_cast<std::size_t>(
            std::lower_bound(sides_.begin(), sides_.end(), angle, [](const Side& s, double v) { return s.angle < v; }) -
            sides_.begin());
        for (std::size_t k = 0; k < 4; ++k) {
            const Side& s = sides_[(at + count + k - 2) % count];
            const double nearest = s.nx * (s.nx > 0.0 ? x0 : x1) + s.ny * (s.ny > 0.0 ? y0 : y1);
            if (nearest > s.offset + margin_) return Place::Outside;
        }
        return Place::Unclear;
    }

private:
    struct Side {
        double nx, ny, offset, angle;
    };
    // Rises with the direction's angle over (-pi, pi], as atan2 does, but
    // costs a division: it only orders the sides and finds the facing one.
    static double pseudo_angle(double x, double y) {
        const double sum = std::abs(x) + std::abs(y);
        if (!(sum > 0.0)) return 0.0;
        const double p = 1.0 - x / sum;  // 0 along +x, 2 along -x
        return y < 0.0 ? -p : p;
    }
    double cx_ = 0.0, cy_ = 0.0, margin_ = 0.0, inscribed_ = 0.0;
    std::vector<Side> sides_;
    bool usable_ = false;
};

// The overlap area of polygons with one polygon whose rings are all convex
// (a land ring, a pad, a barrel's annulus), by hand. The convex polygon's
// rings are read and checked once, however many pieces are measured against
// it (a barrel's land meets a thousand cells).
class ConvexClip {
public:
    // `once`: a single piece is measured, so the rings are not prepared for
    // the quick placing of many.
    explicit ConvexClip(const GEOSGeometry* convex, bool once = false) {
        if (GEOSGeomTypeId_r(geos(), convex) != GEOS_POLYGON || GEOSisEmpty_r(geos(), convex) == 1) return;
        const int holes = GEOSGetNumInteriorRings_r(geos(), convex);
        if (holes < 0) return;
        clips_.resize(static_cast<std::size_t>(holes) + 1);
        if (!convex_ring(GEOSGetExteriorRing_r(geos(), convex), clips_[0])) return;
        for (int h = 0; h < holes; ++h)
            if (!convex_ring(GEOSGetInteriorRingN_r(geos(), convex, h), clips_[static_cast<std::size_t>(h) + 1]))
                return;
        if (!once)
            for (const auto& clip : clips_) places_.emplace_back(clip);
        usable_ = true;
    }

    // None when the polygon is not such a polygon or the overlap is so
    // small against the piece that rounding could decide it (overlay
    // measures those); zero when the piece clearly lies apart from it.
    std::optional<double> overlap(const GEOSGeometry* piece) const {
        if (!usable_) return std::nullopt;
        if (GEOSGeomTypeId_r(geos(), piece) != GEOS_POLYGON || GEOSisEmpty_r(geos(), piece) == 1) return std::nullopt;
        std::vector<double>& ring = thread_scratch(1);
        std::vector<double>& a = thread_scratch(2);
        std::vector<double>& b = thread_scratch(3);
        std::vector<ConvexRing::Place>& places = seen_;
        double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
        GEOSGeom_getXMin_r(geos(), piece, &xmin);
        GEOSGeom_getYMin_r(geos(), piece, &ymin);
        GEOSGeom_getXMax_r(geos(), piece, &xmax);
        GEOSGeom_getYMax_r(geos(), piece, &ymax);
        const double ox = xmin, oy = ymin;
        double total = 0.0;
        bool shell = true;
        // Every ring of the piece lies in its box: a clip ring that clearly
        // holds the box cuts nothing, one that clearly misses it leaves
        // nothing, which is what the clipping would find, bit for bit.
        places.resize(clips_.size());
        for (std::size_t c = 0; c < clips_.size(); ++c)
            places[c] = places_.empty() ? ConvexRing::Place::Unclear : places_[c].place(xmin, ymin, xmax, ymax);
        // Clearly past a side of the outer ring: the two do not meet, and an
        // overlay would find no overlap either.
        if (places[0] == ConvexRing::Place::Outside) return 0.0;
        for_each_ring(piece, ring, [&](const std::vector<double>& xy) {
            for (std::size_t c = 0; c < clips_.size(); ++c) {
                const double part = places[c] == ConvexRing::Place::Outside
                                        ? 0.0
                                        : clipped_ring_area(xy, clips_[c], ox, oy, a, b,
                                                            places[c] == ConvexRing::Place::Inside);
                total += (shell == (c == 0)) ? part : -part;
            }
            shell = false;
        });
        // Each clipped ring's area is off by a few units of rounding of the
        // piece's box; a thousandth of the box leaves the value good to far
        // better than 1e-12 relative, and keeps touching pieces (true overlap
        // zero) with overlay, which returns them exactly.
        if (!(total > 0.1 * (xmax - xmin) * (ymax - ymin))) return std::nullopt;
        return total;
    }

private:
    std::vector<std::vector<double>> clips_;
    std::vector<ConvexRing> places_;
    // Where each clip ring lies against the piece being measured: scratch of
    // overlap(), which a clip runs on one thread only.
    mutable std::vector<ConvexRing::Place> seen_;
    bool usable_ = false;
};

std::optional<double> convex_overlap(const GEOSGeometry* piece, const GEOSGeometry* convex) {
    if (GEOSGeomTypeId_r(geos(), piece) != GEOS_POLYGON || GEOSisEmpty_r(geos(), piece) == 1) return std::nullopt;
    return ConvexClip(convex, true).overlap(piece);
}

// The rings of a polygon (or of the polygons of a collection), read once,
// for the area of its overlap with many boxes, by hand: each ring clipped
// to the box (the box is convex, so Sutherland-Hodgman measures any ring
// right), shells added, holes taken away. Rings whose box lies apart from
// the box add nothing; rings whose box it holds add their whole area.
class RingSet {
public:
    explicit RingSet(const GEOSGeometry* g) {
        std::vector<double> buf;
        for_each_polygon(g, [&](const GEOSGeometry* polygon) {
            bool shell = true;
            for_each_ring(polygon, buf, [&](const std::vector<double>& xy) {
                if (xy.size() < 8) return;
                Ring ring{xy, {xy[0], xy[1], xy[0], xy[1]}, shell};
                shell = false;
                for (std::size_t i = 2; i < xy.size(); i += 2) {
                    ring.box.xmin = std::min(ring.box.xmin, xy[i]);
                    ring.box.xmax = std::max(ring.box.xmax, xy[i]);
                    ring.box.ymin = std::min(ring.box.ymin, xy[i + 1]);
                    ring.box.ymax = std::max(ring.box.ymax, xy[i + 1]);
                }
                rings_.push_back(std::move(ring));
            });
        });
    }

    // Good to a few units of rounding of the box's area.
    double box_overlap(const Bounds& b) const {
        std::vector<double>& clip = thread_scratch(1);
        std::vector<double>& a = thread_scratch(2);
        std::vector<double>& c = thread_scratch(3);
        clip.assign({b.xmin, b.ymin, b.xmax, b.ymin, b.xmax, b.ymax, b.xmin, b.ymax});
        double total = 0.0;
        for (const Ring& ring : rings_) {
            const Bounds& r = ring.box;
            if (r.xmax < b.xmin || r.xmin > b.xmax || r.ymax < b.ymin || r.ymin > b.ymax) continue;
            const bool inside = b.xmin < r.xmin && r.xmax < b.xmax && b.ymin < r.ymin && r.ymax < b.ymax;
            const double part = clipped_ring_area(ring.xy, clip, b.xmin, b.ymin, a, c, inside);
            total += ring.shell ? part : -part;
        }
        return total;
    }

private:
    struct Ring {
        std::vector<double> xy;  // closing point included
        Bounds box;
        bool shell;
    };
    std::vector<Ring> rings_;
};

// Rectangle clipping does not promise valid output: a clipped ring may touch
// itself or collapse to a sliver where copper grazes a grid line, and overlay
// then refuses it. Only when overlay fails are both sides repaired (repair
// keeps the area) and the overlap measured again, so valid input pays nothing.
double overlap_area(const Geom& a, const Geom& b) {
    if (std::optional<double> hand = convex_overlap(a.get(), b.get())) return *hand;
    try {
        return intersection(a, b).area();
    } catch (const RuntimeError&) {
    }
    return intersection(valid_polygons(a), valid_polygons(b)).area();
}

bool boxes_meet(const Bounds& a, const Bounds& b) {
    return a.xmin <= b.xmax && b.xmin <= a.xmax && a.ymin <= b.ymax && b.ymin <= a.ymax;
}

std::string item_name(const CopperItem& item) { return item.label.empty() ? item.id : item.label; }

// The refusal of a label that several pads share lists them, each by the id
// that names it alone, its layers and its place as KiCad shows it, so that
// the user can pick the one meant.
std::string ambiguous_label(const std::string& label, const std::vector<const Contact*>& candidates,
                            const BoardData& board) {
    std::string out = "Ambiguous contact label " + repr(label) + "; use uniquely numbered pads. Candidates: ";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Contact& c = *candidates[i];
        std::string layers;
        for (int id : c.layers) {
            auto named = std::find_if(board.layers.begin(), board.layers.end(),
                                      [id](const Layer& layer) { return layer.id == id; });
            layers += (layers.empty() ? "" : ", ") + (named != board.layers.end() ? named->name : std::to_string(id));
        }
        out += (i ? "; " : "") + c.id + " on " + layers + " at (" + fmt_f(c.x * 1000.0, 3) + ", " +
               fmt_f(c.y * 1000.0, 3) + ") mm";
    }
    return out + ".";
}

bool meta_true(const Metadata& metadata, const std::string& key) {
    auto it = metadata.find(key);
    if (it == metadata.end()) return false;
    if (const bool* b = std::get_if<bool>(&it->second)) return *b;
    if (const double* d = std::get_if<double>(&it->second)) return *d != 0.0;
    return false;
}

double meta_number(const MetaValue& value) {
    if (const double* d = std::get_if<double>(&value)) return *d;
    return std::numeric_limits<double>::quiet_NaN();
}

// The ids two cells share, else the ids of either; sorted, each once, ";"-joined.
std::string joined_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() == 1 && b.size() == 1 && a[0] == b[0]) return a[0];
    std::vector<std::string> common;
    for (const auto& id : a)
        if (std::find(b.begin(), b.end(), id) != b.end()) common.push_back(id);
    if (common.empty()) {
        common = a;
        common.insert(common.end(), b.begin(), b.end());
    }
    std::sort(common.begin(), common.end());
    common.erase(std::unique(common.begin(), common.end()), common.end());
    std::string out;
    for (std::size_t i = 0; i < common.size(); ++i) {
        if (i) out += ';';
        out += common[i];
    }
    return out;
}

using Intervals = std::vector<std::pair<double, double>>;
using IntervalSpan = std::span<const std::pair<double, double>>;

// Sorts closed intervals and merges those that meet.
void merge_intervals(Intervals& out) {
    if (out.size() < 2) return;
    std::sort(out.begin(), out.end());
    std::size_t k = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i].first <= out[k].second)
            out[k].second = std::max(out[k].second, out[i].second);
        else
            out[++k] = out[i];
    }
    out.resize(k + 1);
}

// Closed intervals of a cell's exterior edges lying exactly on one grid line:
// on x = line (vertical = true, intervals in y) or y = line (intervals in x).
// Merged and ascending.
void edges_on_line(const GEOSGeometry* polygon, bool vertical, double line, std::vector<double>& buf, Intervals& out) {
    out.clear();
    const GEOSGeometry* shell = GEOSGetExteriorRing_r(geos(), polygon);
    if (shell == nullptr) return;
    ring_coords(shell, buf);
    std::size_t n = buf.size() / 2;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        double ax = buf[2 * i], ay = buf[2 * i + 1], bx = buf[2 * i + 2], by = buf[2 * i + 3];
        if (vertical) {
            if (ax == line && bx == line && ay != by) out.emplace_back(std::min(ay, by), std::max(ay, by));
        } else {
            if (ay == line && by == line && ax != bx) out.emplace_back(std::min(ax, bx), std::max(ax, bx));
        }
    }
    merge_intervals(out);
}

double interval_length(IntervalSpan v) {
    double total = 0.0;
    for (const auto& [a, b] : v) total += b - a;
    return total;
}

double common_length(IntervalSpan a, IntervalSpan b) {
    double total = 0.0;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        double lo = std::max(a[i].first, b[j].first);
        double hi = std::min(a[i].second, b[j].second);
        if (hi > lo) total += hi - lo;
        if (a[i].second < b[j].second)
            ++i;
        else
            ++j;
    }
    return total;
}

// Pieces of one big polygon near small query boxes: a quadtree of clips,
// each child clipped from its parent to its quarter widened by `margin` on
// every side, so that any box no wider than `margin` lies inside the widened
// quarter holding its centre and never waits for a clip of the whole polygon.
class LocalPieces {
public:
    LocalPieces(const Geom& polygon, double margin) : margin_(margin) {
        Bounds b = polygon.bounds();
        nodes_.push_back(Node{b, polygon, coordinate_count(polygon.get()), {-1, -1, -1, -1}});
    }

    // The polygon clipped to a box that holds `box` (within `margin` in size);
    // null when `box` is wider than that.
    const Geom* around(const Bounds& box) {
        if (box.xmax - box.xmin > margin_ || box.ymax - box.ymin > margin_) return nullptr;
        const double cx = 0.5 * (box.xmin + box.xmax), cy = 0.5 * (box.ymin + box.ymax);
        std::size_t at = 0;
        while (true) {
            Node& node = nodes_[at];
            if (node.piece.empty() || node.coords <= LEAF_COORDS) break;
            const double mx = 0.5 * (node.box.xmin + node.box.xmax), my = 0.5 * (node.box.ymin + node.box.ymax);
            // A quarter no larger than twice the margin would hardly shrink.
            if (mx - node.box.xmin <= 2.0 * margin_ && my - node.box.ymin <= 2.0 * margin_) break;
            const int q = (cx >= mx ? 1 : 0) + (cy >= my ? 2 : 0);
            if (node.children[q] < 0) {
                Bounds quarter{q & 1 ? mx : node.box.xmin, q & 2 ? my : node.box.ymin, q & 1 ? node.box.xmax : mx,
                               q & 2 ? node.box.ymax : my};
                Geom piece = clip_rect(node.piece.get(), quarter.xmin - margin_, quarter.ymin - margin_,
                                       quarter.xmax + margin_, quarter.ymax + margin_);
                nodes_[at].children[q] = static_cast<std::int32_t>(nodes_.size());
                const std::size_t coords = piece.empty() ? 0 : coordinate_count(piece.get());
                nodes_.push_back(Node{quarter, std::move(piece), coords, {-1, -1, -1, -1}});
            }
            at = static_cast<std::size_t>(nodes_[at].children[q]);
        }
        return &nodes_[at].piece;
    }

private:
    static constexpr std::size_t LEAF_COORDS = 512;
    struct Node {
        Bounds box;  // the quarter; its piece reaches `margin` beyond it
        Geom piece;
        std::size_t coords;  // counting walks the geometry: once per node
        std::array<std::int32_t, 4> children;
    };
    double margin_;
    std::vector<Node> nodes_;
};

// Whether `outer` covers `inner`, a polygon whose rings are all convex (a via
// land, a round or rectangular pad), decided from their overlap area: the
// exact predicate builds a topology graph for every pair, and a land whose
// drill circle is also a hole of the plane shares a whole ring with it, so
// that graph is all the predicate does. An overlap short of the item's area
// by more than rounding leaves it in the union; one that falls short by less
// leaves out no copper worth a node. None when the overlap cannot be
// measured by hand.
std::optional<bool> covers_convex(const GEOSGeometry* outer, const GEOSGeometry* inner, double inner_area) {
    std::optional<double> overlap = convex_overlap(outer, inner);
    if (!overlap) return std::nullopt;
    return *overlap >= inner_area * (1.0 - 1e-10);
}

// Which items lie wholly inside another item of the same layer (a via land or
// pad in a solid zone fill): they add nothing to the layer's copper union, and
// leaving them out keeps that union from growing with their number (overlay
// places each free ring by scanning all others). Only a covers test against
// one other item marks an item; of items covering each other the first stays.
// Big covering items are tested through local pieces.
std::vector<char> covered_items(const std::vector<const CopperItem*>& items) {
    std::vector<char> covered(items.size(), 0);
    if (items.size() < 2) return covered;
    std::vector<Bounds> bounds;
    std::vector<double> extents;
    std::vector<bool> big;
    StrTree tree;
    for (const CopperItem* item : items) {
        tree.insert(item->polygon);
        big.push_back(coordinate_count(item->polygon.get()) > BIG_ITEM_COORDS);
        bounds.push_back(item->polygon.bounds());
        extents.push_back(std::max(bounds.back().xmax - bounds.back().xmin, bounds.back().ymax - bounds.back().ymin));
    }
    // Local pieces wide enough for nine items in ten.
    std::vector<double> sorted = extents;
    std::sort(sorted.begin(), sorted.end());
    const double margin = sorted[std::min(sorted.size() - 1, sorted.size() * 9 / 10)] * 1.0001;
    std::unordered_map<std::size_t, std::unique_ptr<LocalPieces>> local;
    auto inside = [](const Bounds& in, const Bounds& out) {
        return out.xmin <= in.xmin && in.xmax <= out.xmax && out.ymin <= in.ymin && in.ymax <= out.ymax;
    };
    std::vector<double> areas(items.size(), -1.0);
    auto covers_item = [&](std::size_t j, std::size_t i) {
        const Geom& outer = items[j]->polygon;
        const Geom& inner = items[i]->polygon;
        auto test = [&](const Geom& around) {
            if (areas[i] < 0.0) areas[i] = inner.area();
            if (std::optional<bool> by_area = covers_convex(around.get(), inner.get(), areas[i])) return *by_area;
            return covers(around, inner);
        };
        if (!big[j]) return test(outer);
        auto& pieces = local[j];
        if (!pieces) pieces = std::make_unique<LocalPieces>(outer, margin);
        const Geom* near = pieces->around(bounds[i]);
        if (near == nullptr || near->empty()) return false;
        // The piece cut once more just beyond the item's box, so that the
        // exact test walks only the copper around the item.
        const Bounds& b = bounds[i];
        const double pad = 0.01 * margin;
        Geom tight = clip_rect(near->get(), b.xmin - pad, b.ymin - pad, b.xmax + pad, b.ymax + pad);
        return !tight.empty() && test(tight);
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (big[i]) continue;
        for (std::size_t j : tree.query(items[i]->polygon)) {
            if (j == i || !inside(bounds[i], bounds[j])) continue;
            if (!covers_item(j, i)) continue;
            // Equal copper: the first of them stays.
            if (j > i && inside(bounds[j], bounds[i]) && covers_item(i, j)) continue;
            covered[i] = 1;
            break;
        }
    }
    return covered;
}

// The union of one layer's copper items: items are unioned only with those
// their envelopes reach, group by group, and the groups set side by side
// (their envelopes are apart, so the copper is too). Overlay of many separate
// items at once places each free ring by scanning all the others, which
// grows with the square of their number (lands without a plane around
// them). A group of one valid polygon is its own union.
Geom layer_union(const std::vector<Geom>& parts) {
    if (parts.empty()) return make_empty_polygon();
    if (parts.size() == 1) return parts[0].type_id() == GEOS_POLYGON ? parts[0] : unary_union(parts);
    std::vector<std::size_t> parent(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) parent[i] = i;
    auto find = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    StrTree tree;
    for (const Geom& part : parts) tree.insert(part);
    for (std::size_t i = 0; i < parts.size(); ++i)
        for (std::size_t j : tree.query(parts[i])) {
            const std::size_t a = find(i), b = find(j);
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
        }
    // Groups in the order of their first item.
    std::vector<std::vector<Geom>> groups;
    std::vector<std::size_t> group_of(parts.size(), 0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t root = find(i);
        if (root == i) {
            group_of[i] = groups.size();
            groups.emplace_back();
        }
        groups[group_of[root]].push_back(parts[i]);
    }
    if (groups.size() == 1) return unary_union(parts);
    std::vector<Geom> pieces;
    for (const auto& group : groups) {
        if (group.size() == 1 && group[0].type_id() == GEOS_POLYGON) {
            pieces.push_back(group[0]);
            continue;
        }
        for (Geom& polygon : polygons_of(unary_union(group))) pieces.push_back(std::move(polygon));
    }
    return make_collection(pieces);
}

// --- grid index ---------------------------------------------------------------------

// Map from a grid key (ix, iy) to the node indices of its cells, in the order
// keys were first used. Open addressing on a packed key; most keys hold one
// node, further nodes go to a shared overflow chain.
class GridIndex {
public:
    struct Entry {
        std::int32_t ix, iy;
        std::int32_t first;
        std::int32_t head = -1, tail = -1;  // overflow chain
    };

    // Keys in columns [ix0, ix0 + nx) and rows [iy0, iy0 + ny) are looked up
    // in tiles of squares instead of by hash: a key's neighbours (the next
    // key cut, the squares beside it when faces are joined) then lie in the
    // same few cache lines, where hashed slots are each a miss. A tile's
    // slots are made when its first key is filed, so sparse copper (tracks
    // across a board) costs little more than its own keys.
    void use_tiles(std::int64_t ix0, std::int64_t iy0, std::int64_t nx, std::int64_t ny) {
        ix0_ = ix0;
        iy0_ = iy0;
        nx_ = nx;
        ny_ = ny;
        tiles_x_ = (nx + TILE - 1) / TILE;
        tile_at_.assign(static_cast<std::size_t>(tiles_x_ * ((ny + TILE - 1) / TILE)), -1);
    }

    // Room for `count` keys, so that filing them moves and rehashes nothing.
    void reserve(std::size_t count) {
        entries_.reserve(count);
        if (!tile_at_.empty()) return;
        std::size_t capacity = 64;
        while (capacity < 2 * (count + 1)) capacity *= 2;
        if (capacity > slots_.size()) rehash(capacity);
    }

    void add(std::int64_t ix, std::int64_t iy, std::int64_t node) {
        std::int32_t* slot = nullptr;
        if (const std::ptrdiff_t at = make_tile_slot(ix, iy); at >= 0) {
            slot = &tile_slots_[static_cast<std::size_t>(at)];
        } else {
            if ((hashed_ + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(64, slots_.size() * 2));
            slot = &slots_[slot_of(ix, iy)];
            if (*slot < 0) ++hashed_;
        }
        if (*slot < 0) {
            *slot = static_cast<std::int32_t>(entries_.size());
            entries_.push_back(Entry{static_cast<std::int32_t>(ix), static_cast<std::int32_t>(iy),
                                     static_cast<std::int32_t>(node)});
            return;
        }
        Entry& e = entries_[static_cast<std::size_t>(*slot)];
        auto link = static_cast<std::int32_t>(overflow_.size());
        overflow_.push_back({static_cast<std::int32_t>(node), -1});
        if (e.tail < 0)
            e.head = link;
        else
            overflow_[static_cast<std::size_t>(e.tail)].second = link;
        e.tail = link;
    }

    const Entry* find(std::int64_t ix, std::int64_t iy) const {
        std::int32_t i = -1;
        if (in_tiles(ix, iy)) {
            const std::int32_t tile = tile_at_[tile_index(ix, iy)];
            if (tile >= 0) i = tile_slots_[static_cast<std::size_t>(slot_in_tile(tile, ix, iy))];
        } else if (!slots_.empty()) {
            i = slots_[slot_of(ix, iy)];
        }
        return i < 0 ? nullptr : &entries_[static_cast<std::size_t>(i)];
    }

    const std::vector<Entry>& entries() const { return entries_; }

    // Node indices of an entry, ascending (creation order).
    void nodes(const Entry& e, std::vector<std::int64_t>& out) const {
        out.clear();
        out.push_back(e.first);
        for (std::int32_t k = e.head; k >= 0; k = overflow_[static_cast<std::size_t>(k)].second)
            out.push_back(overflow_[static_cast<std::size_t>(k)].first);
    }
    bool single(const Entry& e) const { return e.head < 0; }
    std::size_t size() const { return entries_.size(); }

private:
    static std::uint64_t hash(std::int64_t ix, std::int64_t iy) {
        std::uint64_t h = static_cast<std::uint64_t>(ix) * 0x9E3779B97F4A7C15ULL;
        h ^= static_cast<std::uint64_t>(iy) + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ULL;
        return h ^ (h >> 32);
    }
    // The slot holding the key, or the empty slot where it would go.
    std::size_t slot_of(std::int64_t ix, std::int64_t iy) const {
        std::size_t mask = slots_.size() - 1;
        std::size_t s = static_cast<std::size_t>(hash(ix, iy)) & mask;
        while (slots_[s] >= 0) {
            const Entry& e = entries_[static_cast<std::size_t>(slots_[s])];
            if (e.ix == ix && e.iy == iy) return s;
            s = (s + 1) & mask;
        }
        return s;
    }
    void rehash(std::size_t capacity) {
        slots_.assign(capacity, -1);
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (!in_tiles(entries_[i].ix, entries_[i].iy))
                slots_[slot_of(entries_[i].ix, entries_[i].iy)] = static_cast<std::int32_t>(i);
    }
    bool in_tiles(std::int64_t ix, std::int64_t iy) const {
        const std::int64_t cx = ix - ix0_, cy = iy - iy0_;
        return cx >= 0 && cy >= 0 && cx < nx_ && cy < ny_;
    }
    std::size_t tile_index(std::int64_t ix, std::int64_t iy) const {
        return static_cast<std::size_t>(((iy - iy0_) / TILE) * tiles_x_ + (ix - ix0_) / TILE);
    }
    std::ptrdiff_t slot_in_tile(std::int32_t tile, std::int64_t ix, std::int64_t iy) const {
        return static_cast<std::ptrdiff_t>(tile) * TILE * TILE + ((iy - iy0_) % TILE) * TILE + (ix - ix0_) % TILE;
    }
    // The key's slot among the tiles' slots, its tile made when it has none
    // yet; -1 outside the tiles.
    std::ptrdiff_t make_tile_slot(std::int64_t ix, std::int64_t iy) {
        if (!in_tiles(ix, iy)) return -1;
        std::int32_t& tile = tile_at_[tile_index(ix, iy)];
        if (tile < 0) {
            tile = static_cast<std::int32_t>(tile_slots_.size() / (TILE * TILE));
            tile_slots_.resize(tile_slots_.size() + TILE * TILE, -1);
        }
        return slot_in_tile(tile, ix, iy);
    }

    std::vector<Entry> entries_;
    static constexpr std::int64_t TILE = 16;
    std::int64_t ix0_ = 0, iy0_ = 0, nx_ = 0, ny_ = 0, tiles_x_ = 0;
    std::vector<std::int32_t> tile_at_;     // by tile, row by row: its first slot / TILE^2, -1 when not made
    std::vector<std::int32_t> tile_slots_;  // TILE^2 per made tile, row by row: the key's entry, -1 when none
    std::size_t hashed_ = 0;                // entries whose key is outside the tiles
    std::vector<std::int32_t> slots_;
    std::vector<std::pair<std::int32_t, std::int32_t>> overflow_;
};

}  // namespace

// --- index range and uniform fragments --------------------------------------------------

IndexRange index_range(double low, double high, double origin, double step) {
    double a = std::floor((low - origin) / step + 1e-10);
    double b = std::ceil((high - origin) / step - 1e-10);
    IndexRange r{static_cast<std::int64_t>(a), static_cast<std::int64_t>(b)};
    if (r.end < r.begin) r.end = r.begin;
    return r;
}

std::vector<UniformSpan> uniform_spans(const Geom& copper, double origin_y, double mesh_size) {
    std::vector<const GEOSGeometry*> polygons;
    collect_polygons(copper.get(), polygons);
    std::vector<UniformSpan> out;
    for (std::size_t p = 0; p < polygons.size(); ++p) {
        double ymin = 0.0, ymax = 0.0;
        GEOSGeom_getYMin_r(geos(), polygons[p], &ymin);
        GEOSGeom_getYMax_r(geos(), polygons[p], &ymax);
        // Spans start where the bands of a large polygon start, so that a
        // span's pieces are cut from the same band clips as a whole pass's.
        IndexRange rows = index_range(ymin, ymax, origin_y, mesh_size);
        for (std::int64_t r = rows.begin; r < rows.end; r += BLOCK_SQUARES)
            out.push_back(UniformSpan{p, IndexRange{r, std::min(r + BLOCK_SQUARES, rows.end)}, polygons[p]});
    }
    return out;
}

struct UniformFragments::State {
    Geom copper;
    double ox, oy, m;
    Cancel cancel;
    std::optional<IndexRange> only_rows;  // a span's rows of its one polygon
    std::vector<const GEOSGeometry*> polygons;
    std::size_t polygon = 0;
    bool polygon_started = false;
    Bounds envelope;
    IndexRange rows;
    std::int64_t row = 0;
    Geom row_geometry;  // the current row of the current polygon
    bool banded = false;
    Geom band;  // the current band of rows of a large polygon
    std::int64_t band_end = 0;
    std::vector<const GEOSGeometry*> strips;
    std::size_t strip = 0;
    std::vector<Fragment> pending;  // the current strip's pieces, handed out from `head`
    std::size_t head = 0;
    std::vector<Geom> parts;
    std::vector<double> buf;
    std::vector<char> cut;
    std::vector<double> crossings;

    double gx(std::int64_t ix) const { return ox + static_cast<double>(ix) * m; }
    double gy(std::int64_t iy) const { return oy + static_cast<double>(iy) * m; }

    // Cuts one strip of row iy into its fragments, appended to `pending`.
    void cut_strip(const GEOSGeometry* strip_polygon) {
        double y0 = gy(row), y1 = gy(row + 1);
        double sx0 = 0, sx1 = 0;
        GEOSGeom_getXMin_r(geos(), strip_polygon, &sx0);
        GEOSGeom_getXMax_r(geos(), strip_polygon, &sx1);
        IndexRange cols = index_range(sx0, sx1, ox, m);
        if (cols.empty()) return;
        auto n = static_cast<std::size_t>(cols.end - cols.begin);
        cut.assign(n, 0);
        crossings.clear();
        double yc = 0.5 * (y0 + y1);
        // A square that no boundary edge of the strip enters (edges along the
        // row's own top and bottom lines aside) lies wholly inside or wholly
        // outside it; the crossings of the row's mid-line tell which.
        for_each_ring(strip_polygon, buf, [&](const std::vector<double>& xy) {
            std::size_t count = xy.size() / 2;
            for (std::size_t i = 0; i + 1 < count; ++i) {
                double ax = xy[2 * i], ay = xy[2 * i + 1], bx = xy[2 * i + 2], by = xy[2 * i + 3];
                if ((ay > yc) != (by > yc)) crossings.push_back(ax + (yc - ay) * (bx - ax) / (by - ay));
                if ((ay == y0 && by == y0) || (ay == y1 && by == y1)) continue;
                // The columns whose open x-interval the edge's x-range meets,
                // decided on the same lattice values that bound the squares.
                double lo = std::min(ax, bx), hi = std::max(ax, bx);
                auto c0 = static_cast<std::int64_t>(std::floor((lo - ox) / m));
                while (gx(c0) > lo) --c0;
                while (gx(c0 + 1) <= lo) ++c0;
                std::int64_t c1 = c0;
                if (hi > lo) {
                    c1 = static_cast<std::int64_t>(std::floor((hi - ox) / m));
                    while (gx(c1) >= hi) --c1;
                    while (gx(c1 + 1) < hi) ++c1;
                } else if (gx(c0) == lo) {
                    continue;  // a vertical edge on a grid line enters no square
                }
                c0 = std::max(c0, cols.begin);
                c1 = std::min(c1, cols.end - 1);
                for (std::int64_t c = c0; c <= c1; ++c) cut[static_cast<std::size_t>(c - cols.begin)] = 1;
            }
        });
        std::sort(crossings.begin(), crossings.end());
        // A long strip is cut block by block first, so a square never walks
        // the whole strip.
        const bool blocks = coordinate_count(strip_polygon) > BLOCK_COORDS;
        Geom block;
        std::int64_t block_end = cols.begin;
        for (std::int64_t ix = cols.begin; ix < cols.end; ++ix) {
            double x0 = gx(ix), x1 = gx(ix + 1);
            if (cut[static_cast<std::size_t>(ix - cols.begin)]) {
                const GEOSGeometry* source = strip_polygon;
                if (blocks) {
                    if (ix >= block_end) {
                        block_end = std::min(ix + BLOCK_SQUARES, cols.end);
                        block = clip_rect(strip_polygon, x0, y0, gx(block_end), y1);
                    }
                    if (block.empty()) continue;
                    source = block.get();
                }
                Geom g = clip_rect(source, x0, y0, x1, y1);
                parts.clear();
                split_polygons(g, parts);
                for (auto& p : parts) pending.push_back(Fragment{ix, row, std::move(p), false});
                continue;
            }
            double xc = 0.5 * (x0 + x1);
            auto left = std::lower_bound(crossings.begin(), crossings.end(), xc) - crossings.begin();
            if (left % 2 == 1) pending.push_back(Fragment{ix, row, make_box(x0, y0, x1, y1), true});
        }
    }

    // Fills `pending` with the next strip's fragments; false once exhausted.
    bool advance() {
        while (true) {
            if (strip < strips.size()) {
                cut_strip(strips[strip++]);
                return true;
            }
            if (polygon_started && row + 1 < rows.end) {
                ++row;
            } else {
                if (polygon_started) ++polygon;
                if (polygon >= polygons.size()) return false;
                polygon_started = true;
                const GEOSGeometry* p = polygons[polygon];
                GEOSGeom_getXMin_r(geos(), p, &envelope.xmin);
                GEOSGeom_getYMin_r(geos(), p, &envelope.ymin);
                GEOSGeom_getXMax_r(geos(), p, &envelope.xmax);
                GEOSGeom_getYMax_r(geos(), p, &envelope.ymax);
                rows = index_range(envelope.ymin, envelope.ymax, oy, m);
                if (only_rows) {
                    rows.begin = std::max(rows.begin, only_rows->begin);
                    rows.end = std::min(rows.end, only_rows->end);
                }
                if (rows.empty()) {
                    polygon_started = false;
                    ++polygon;
                    continue;
                }
                row = rows.begin;
                banded = coordinate_count(p) > BAND_COORDS;
                band_end = row;
                band = Geom();
            }
            check_cancel(cancel);
            const GEOSGeometry* source = polygons[polygon];
            if (banded) {
                // A large polygon is cut into bands of rows first, so a row
                // never walks the whole polygon.
                if (row >= band_end) {
                    band_end = std::min(row + BLOCK_SQUARES, rows.end);
                    band = clip_rect(source, envelope.xmin - m, gy(row), envelope.xmax + m, gy(band_end));
                }
                source = band.get();
            }
            strips.clear();
            strip = 0;
            if (banded && band.empty()) continue;
            row_geometry = clip_rect(source, envelope.xmin - m, gy(row), envelope.xmax + m, gy(row + 1));
            collect_polygons(row_geometry.get(), strips);
        }
    }
};

UniformFragments::UniformFragments(const Geom& copper, double origin_x, double origin_y, double mesh_size,
                                   const Cancel& cancel)
    : s_(std::make_unique<State>()) {
    s_->copper = copper;
    s_->ox = origin_x;
    s_->oy = origin_y;
    s_->m = mesh_size;
    s_->cancel = cancel;
    collect_polygons(s_->copper.get(), s_->polygons);
}

UniformFragments::UniformFragments(const Geom& copper, double origin_x, double origin_y, double mesh_size,
                                   const UniformSpan& span, const Cancel& cancel)
    : s_(std::make_unique<State>()) {
    s_->copper = copper;
    s_->ox = origin_x;
    s_->oy = origin_y;
    s_->m = mesh_size;
    s_->cancel = cancel;
    const GEOSGeometry* polygon = span.part;
    if (polygon == nullptr) {
        collect_polygons(s_->copper.get(), s_->polygons);
        polygon = span.polygon < s_->polygons.size() ? s_->polygons[span.polygon] : nullptr;
        s_->polygons.clear();
    }
    if (polygon != nullptr) s_->polygons.push_back(polygon);
    s_->only_rows = span.rows;
}

UniformFragments::~UniformFragments() = default;

bool UniformFragments::next(Fragment& out) {
    while (s_->head >= s_->pending.size()) {
        s_->pending.clear();
        s_->head = 0;
        if (!s_->advance()) return false;
    }
    out = std::move(s_->pending[s_->head++]);
    return true;
}

// --- the mesh pass ------------------------------------------------------------------

namespace {

struct LayerMesh {
    int id = 0;
    std::string name;
    double thickness = 0.0;
    double ox = 0.0, oy = 0.0;
    bool adaptive = false;
    GridIndex grid;
    std::int64_t first_node = 0, end_node = 0;  // this layer's cells: [first_node, end_node)
    std::vector<const CopperItem*> items;
    std::unordered_map<std::string, std::size_t> item_position;
    // Item positions by id, every occurrence, ascending; and by the owner part
    // of the id (before its first ':'), which names the via or pad that a land
    // or pad copper item belongs to. Barrels and contacts find their copper
    // here instead of scanning the layer's items.
    std::unordered_map<std::string, std::vector<std::size_t>> positions_by_id;
    std::unordered_map<std::string, std::vector<std::size_t>> positions_by_owner;
    std::vector<std::vector<std::int64_t>> cells_by_item;  // by item position
    std::unique_ptr<StrTree> cell_tree;                    // built on first need
    // Read by every thread that cuts the layer: each item's envelope, whether
    // it is big enough to be clipped tile by tile, and whether another item
    // covers it (it is then left out of the union).
    std::vector<Bounds> item_bounds;
    std::vector<char> item_big;
    std::vector<char> item_covered;
};

// What cutting makes of a run of fragments of one layer: the cells in order,
// each with its grid key, whether it fills its square, and the positions of
// the layer's items it carries (item_end[j] ends cell j's run of `items`).
struct CutCells {
    std::vector<Cell> cells;
    std::vector<std::array<std::int64_t, 2>> keys;
    std::vector<char> full;
    std::vector<std::uint32_t> item_end;
    std::vector<std::uint32_t> items;
};

// Turns fragments of one layer into cells and finds the items each cell
// carries. One per thread and layer: it keeps its own item tree and its own
// clips of big items, and reads only what the layer shares.
class Cutter {
public:
    Cutter(const LayerMesh& layer, double mesh_size, double epsilon, const std::string& net)
        : layer_(layer), m_(mesh_size), epsilon_(epsilon), net_(net), clips_(layer.items.size()),
          rings_(layer.items.size()) {
        for (const CopperItem* item : layer.items) tree_.insert(item->polygon);
    }

    // Cells of a batch of fragments, one per fragment in batch order that
    // some item overlaps by more than epsilon squared, each carrying those
    // items. The
    // pieces are moved into the cells.
    void cut(std::vector<Fragment>& batch, CutCells& out) {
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

        // One tree query for the whole batch, then envelope pairs by a sweep
        // over x: (piece, item) envelope pairs, flat, grouped by piece afterwards.
        std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs = pairs_;
        pairs.clear();
        std::vector<std::size_t> candidates = tree_.query(make_box(all.xmin, all.ymin, all.xmax, all.ymax));
        if (!candidates.empty()) {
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
                    if (boxes_meet(fb[j], ib))
                        pairs.emplace_back(static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(k));
                }
            }
            sort_pairs(n, pairs);
        }

        std::size_t next_pair = 0;
        std::vector<std::size_t>& hits = hits_;
        const double m2 = m_ * m_;
        for (std::size_t j = 0; j < n; ++j) {
            Fragment& f = batch[j];
            const double area = f.whole ? (fb[j].xmax - fb[j].xmin) * (fb[j].ymax - fb[j].ymin) : f.piece.area();
            hits.clear();
            while (next_pair < pairs.size() && pairs[next_pair].first == j) hits.push_back(pairs[next_pair++].second);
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
            auto carry = [&](std::size_t k) {
                carried.push_back(static_cast<std::uint32_t>(k));
                out.items.push_back(static_cast<std::uint32_t>(k));
            };
            if (hits.size() == 1) {
                carry(hits[0]);
            } else {
                for (std::size_t k : hits)
                    if ((in_union == 1 && k == only) || overlaps_item(f, fb[j], area, k)) carry(k);
            }
            // A piece of the union that no item overlaps beyond rounding is
            // an artefact of the overlay, not copper: as a cell it would join
            // nothing and float.
            if (carried.empty()) continue;
            out.item_end.push_back(static_cast<std::uint32_t>(out.items.size()));
            // 2: the whole lattice square, its faces the square's sides.
            out.full.push_back(f.whole ? 2 : std::abs(area - m2) <= m2 * 1e-12 ? 1 : 0);
            out.keys.push_back({f.ix, f.iy});
            Cell& cell = out.cells.emplace_back();
            cell.polygon = std::move(f.piece);
            cell.layer = layer_.id;
            cell.x = centre[j].x;
            cell.y = centre[j].y;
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
    }

private:
    // `order` (the batch's positions) by their pieces' left edges. A piece
    // of a grid square lies within its column, so on a uniform grid the
    // positions are counted into columns and only each column's few are
    // sorted; adaptive pieces are sorted outright.
    void sort_by_left_edge(const std::vector<Fragment>& batch, std::vector<std::size_t>& order) {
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
    void sort_pairs(std::size_t pieces, std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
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

    IdList last_ids_;  // the ids of the last piece cut
    std::vector<std::uint32_t> last_carried_;  // and the positions of its items
    std::vector<std::uint32_t> carried_;       // scratch: the items of the piece being cut
    // The part of a big item inside one tile of the layer's lattice.
    const std::pair<Geom, bool>& tile_of(std::size_t item, std::int64_t tx, std::int64_t ty) {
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
    bool overlaps_item(const Fragment& f, const Bounds& fb, double piece_area, std::size_t k) {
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

    const LayerMesh& layer_;
    double m_, epsilon_;
    const std::string& net_;
    StrTree tree_;
    std::vector<std::unique_ptr<ConvexClip>> clips_;  // by item position, made on first need
    std::vector<std::unique_ptr<RingSet>> rings_;     // likewise
    std::unordered_map<std::uint64_t, std::pair<Geom, bool>> tiles_;  // clipped big item, tile full
    std::unordered_map<std::uint64_t, Geom> tile_rows_;                // big item clipped to a row of tiles
    // Scratch of cut, kept between batches.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_, sorted_pairs_;
    std::vector<std::uint32_t> column_start_, column_at_;
    std::vector<std::size_t> order_, hits_;
    std::vector<double> xmins_;
    std::vector<Bounds> piece_bounds_;
    std::vector<Pt> centres_;
    std::vector<double> buf_;
};

// Runs work(i, stop, worker) for every i in [0, count) on up to `threads`
// threads (`worker` numbers the thread), and take(i) on the calling thread
// for i = 0, 1, ... strictly in order, each once work(i) is done, so nothing
// taken depends on which thread made it or when. Work runs at most a window
// ahead of take, so finished results do not pile up. The caller's cancel
// token is asked on this thread only (it need not be thread-safe); the work
// polls `stop`, which is set when the pass ends early. The first failure in
// order is rethrown once every thread has ended.
template <class Work, class Take>
void run_in_order(std::size_t count, unsigned threads, const Cancel& cancel, Work&& work, Take&& take) {
    if (threads <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) {
            work(i, cancel, 0u);
            take(i);
        }
        return;
    }
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::mutex lock;
    std::condition_variable changed;
    std::vector<char> done(count, 0);
    std::vector<std::exception_ptr> failed(count);
    std::size_t next = 0, taken = 0;
    bool stopping = false;
    std::atomic<bool> stop_flag{false};
    const Cancel stop([&stop_flag] { return stop_flag.load(std::memory_order_relaxed); });
    const std::size_t window = 4 * static_cast<std::size_t>(threads);
    auto run = [&](unsigned worker) {
        while (true) {
            std::size_t i = 0;
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return stopping || next >= count || next < taken + window; });
                if (stopping || next >= count) return;
                i = next++;
            }
            try {
                work(i, stop, worker);
            } catch (...) {
                failed[i] = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                done[i] = 1;
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    auto finish = [&] {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        stop_flag.store(true, std::memory_order_relaxed);
        changed.notify_all();
        for (auto& t : pool) t.join();
    };
    // Under an address-space limit a thread may not be had: the pass goes on
    // with the threads it got, or on this thread alone, so that running out
    // of memory is told by the work itself and not by a refused thread.
    for (unsigned w = 0; w < threads; ++w) {
        try {
            pool.emplace_back(run, w);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (pool.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            work(i, cancel, 0u);
            take(i);
        }
        return;
    }
    try {
        auto last_asked = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            {
                std::unique_lock<std::mutex> hold(lock);
                while (!done[i]) {
                    changed.wait_for(hold, std::chrono::milliseconds(20));
                    const auto at = std::chrono::steady_clock::now();
                    if (at - last_asked < std::chrono::milliseconds(20)) continue;
                    last_asked = at;
                    hold.unlock();
                    check_cancel(cancel);
                    hold.lock();
                }
            }
            if (failed[i]) std::rethrow_exception(failed[i]);
            take(i);
            {
                std::lock_guard<std::mutex> hold(lock);
                taken = i + 1;
            }
            changed.notify_all();
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

// The length of the runs `count` jobs of some milliseconds each are handed
// out in: up to 64 at a time, but short enough that a dozen barrels or pads
// (each ringed by a thousand cells) still spread over the threads.
std::size_t run_length(std::size_t count, unsigned threads) {
    return std::clamp<std::size_t>(count / (4 * static_cast<std::size_t>(std::max(threads, 1u))), 1, 64);
}

}  // namespace

struct MeshPass::State {
    const BoardData& board;
    const SimulationConfig& config;
    Progress progress;
    Cancel cancel;
    const std::vector<GradientPoint>& gradient_points;

    double rho = 0.0;
    double started = 0.0;
    std::vector<std::pair<std::string, double>> timings;
    std::vector<std::string> warnings;
    double mesh_size = 0.0;
    double epsilon = 0.0;
    std::map<int, const Layer*> layer_lookup;

    std::vector<Cell> cells;
    std::vector<char> full;
    std::vector<LayerMesh> layers;  // meshed layers, in meshing order
    std::unordered_map<int, std::size_t> layer_index;

    // Branch lists.
    // Node pairs fit 32 bits (a cell costs hundreds of bytes); resistances
    // are worked out when the arrays are made, from the checked values.
    std::vector<std::array<std::uint32_t, 2>> edges;
    std::vector<double> areas, lengths;
    TextColumn kinds, identities;

    std::map<std::string, std::int64_t> contact_nodes;
    std::map<std::string, ContactWeights> contact_weights;
    std::map<std::int64_t, std::array<ContactWeights, 2>> spread_ends;

    mutable std::vector<double> buf;

    State(const BoardData& b, const SimulationConfig& c, const Progress& p, const Cancel& k,
          const std::vector<GradientPoint>& g)
        : board(b), config(c), progress(p), cancel(k), gradient_points(g) {}

    const LayerMesh* meshed(int layer) const {
        auto it = layer_index.find(layer);
        return it == layer_index.end() ? nullptr : &layers[it->second];
    }
};

namespace {

// Labels of the pieces of copper that the planar branches join (union-find).
std::vector<std::int32_t> copper_pieces(std::size_t count, const std::vector<std::array<std::uint32_t, 2>>& edges) {
    std::vector<std::int32_t> parent(count);
    for (std::size_t i = 0; i < count; ++i) parent[i] = static_cast<std::int32_t>(i);
    auto find = [&](std::int32_t i) {
        while (parent[static_cast<std::size_t>(i)] != i) {
            parent[static_cast<std::size_t>(i)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(i)])];
            i = parent[static_cast<std::size_t>(i)];
        }
        return i;
    };
    for (const auto& e : edges) {
        std::int32_t a = find(static_cast<std::int32_t>(e[0])), b = find(static_cast<std::int32_t>(e[1]));
        if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
    }
    for (std::size_t i = 0; i < count; ++i) parent[i] = find(static_cast<std::int32_t>(i));
    return parent;
}

// The share of a barrel end's current that each land cell takes: the cells of
// the barrel's land items on one layer, weighted by the area they overlap the
// land ring. Empty where the ring covers at most one cell (the end then stays
// on its single nearest cell).
ContactWeights ring_weights(const std::vector<Cell>& cells, const LayerMesh& L, const std::vector<std::size_t>& owned,
                            const Geom& annulus, const Prepared& ring, double eps2, const std::vector<std::int32_t>& piece,
                            std::int64_t nearest) {
    std::vector<std::int64_t> candidates;
    for (std::size_t k : owned) candidates.insert(candidates.end(), L.cells_by_item[k].begin(), L.cells_by_item[k].end());
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    ContactWeights out;
    double total = 0.0;
    const ConvexClip clip(annulus.get());
    for (std::int64_t i : candidates) {
        // Only land copper joined to the nearest land cell takes a share: a
        // cell cut off from it could not pass its share on.
        if (piece[static_cast<std::size_t>(i)] != piece[static_cast<std::size_t>(nearest)]) continue;
        const Geom& polygon = cells[static_cast<std::size_t>(i)].polygon;
        // The overlap by hand first: a land cell's edges often meet the
        // ring's circles at shared vertices, and the prepared predicates then
        // fall back to a topology graph for every cell.
        double a = 0.0;
        if (std::optional<double> hand = clip.overlap(polygon.get())) {
            a = *hand;
        } else {
            if (!ring.intersects(polygon)) continue;
            a = ring.covers(polygon) ? polygon.area() : overlap_area(polygon, annulus);
        }
        if (a > eps2) {
            out.emplace_back(i, a);
            total += a;
        }
    }
    if (out.size() < 2) return {};
    for (auto& [i, a] : out) a /= total;
    return out;
}

// One branch into any store of parallel branch columns (the pass's own, or a
// run's, filed later in order). The checks' sentences are only built for a
// value that fails.
template <class Columns>
void append_branch(Columns& to, std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                   std::string&& item_id) {
    if (a == b) return;
    if (!(std::isfinite(length) && length > 0.0)) positive(length, "Branch length");
    if (!(std::isfinite(area) && area > 0.0)) positive(area, "Branch cross-section");
    to.edges.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
    to.areas.push_back(area);
    to.lengths.push_back(length);
    to.kinds.push_back(kind);
    to.identities.push_back(std::move(item_id));
}

}  // namespace

MeshPass::MeshPass(const BoardData& board, const SimulationConfig& config, const Progress& progress,
                   const Cancel& cancel, const std::vector<GradientPoint>& gradient_points)
    : s_(std::make_unique<State>(board, config, progress, cancel, gradient_points)) {}

MeshPass::~MeshPass() = default;

void MeshPass::add_branch(std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                          const std::string& item_id) {
    add_branch_owned(a, b, area, length, kind, std::string(item_id));
}

void MeshPass::add_branch_owned(std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                                std::string&& item_id) {
    append_branch(*s_, a, b, area, length, kind, std::move(item_id));
}

std::optional<std::int64_t> MeshPass::closest_node(double x, double y, const std::vector<int>& layers,
                                                   const std::vector<std::string>& item_ids,
                                                   const Geom* region) const {
    const State& s = *s_;
    double eps2 = s.epsilon * s.epsilon;
    std::unordered_set<std::string> allowed(item_ids.begin(), item_ids.end());
    Geom point = make_point(x, y);
    std::unique_ptr<Prepared> prepared_region;
    if (region != nullptr && !region->null()) prepared_region = std::make_unique<Prepared>(*region);
    auto region_ok = [&](const Cell& c) {
        if (!prepared_region) return true;
        if (!prepared_region->intersects(c.polygon)) return false;
        return overlap_area(c.polygon, *region) > eps2;
    };
    auto carries = [&](const Cell& c) {
        if (allowed.empty()) return true;
        for (const auto& id : c.item_ids)
            if (allowed.count(id)) return true;
        return false;
    };
    auto d2 = [&](std::int64_t node) {
        const Cell& c = s.cells[static_cast<std::size_t>(node)];
        return (c.x - x) * (c.x - x) + (c.y - y) * (c.y - y);
    };
    // The cells of one layer whose envelope meets a box.
    std::vector<std::int64_t> nodes_buf;
    auto cells_near = [&](const LayerMesh& L, const Bounds& box, std::vector<std::int64_t>& out) {
        out.clear();
        if (!L.adaptive) {
            IndexRange cx = index_range(box.xmin, box.xmax, L.ox, s.mesh_size);
            IndexRange cy = index_range(box.ymin, box.ymax, L.oy, s.mesh_size);
            // A point (or an edge on a grid line) also reaches the squares beside it.
            for (std::int64_t iy = cy.begin - 1; iy <= std::max(cy.end, cy.begin + 1); ++iy)
                for (std::int64_t ix = cx.begin - 1; ix <= std::max(cx.end, cx.begin + 1); ++ix) {
                    const GridIndex::Entry* e = L.grid.find(ix, iy);
                    if (e == nullptr) continue;
                    L.grid.nodes(*e, nodes_buf);
                    out.insert(out.end(), nodes_buf.begin(), nodes_buf.end());
                }
        } else {
            auto& Lm = const_cast<LayerMesh&>(L);
            if (!Lm.cell_tree) {
                Lm.cell_tree = std::make_unique<StrTree>();
                for (std::int64_t i = L.first_node; i < L.end_node; ++i)
                    Lm.cell_tree->insert(s.cells[static_cast<std::size_t>(i)].polygon);
            }
            for (std::size_t k : Lm.cell_tree->query(make_box(box.xmin, box.ymin, box.xmax, box.ymax)))
                out.push_back(L.first_node + static_cast<std::int64_t>(k));
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    };

    std::vector<std::int64_t> near;
    std::optional<std::int64_t> best;
    double best_d2 = 0.0;
    Bounds at{x, y, x, y};
    for (int layer : layers) {
        const LayerMesh* L = s.meshed(layer);
        if (L == nullptr) continue;
        cells_near(*L, at, near);
        for (std::int64_t node : near) {
            const Cell& c = s.cells[static_cast<std::size_t>(node)];
            Bounds cb = c.polygon.bounds();
            if (!boxes_meet(cb, at) || !intersects(c.polygon, point)) continue;
            if (!carries(c) || !region_ok(c)) continue;
            double d = d2(node);
            if (!best || d < best_d2 || (d == best_d2 && node < *best)) {
                best = node;
                best_d2 = d;
            }
        }
    }
    if (best) return best;

    std::vector<std::int64_t> candidates;
    for (int layer : layers) {
        const LayerMesh* L = s.meshed(layer);
        if (L == nullptr) continue;
        if (!item_ids.empty()) {
            for (const auto& id : item_ids) {
                auto it = L->item_position.find(id);
                if (it == L->item_position.end()) continue;
                const auto& list = L->cells_by_item[it->second];
                candidates.insert(candidates.end(), list.begin(), list.end());
            }
        } else if (prepared_region) {
            cells_near(*L, region->bounds(), near);
            for (std::int64_t node : near)
                if (region_ok(s.cells[static_cast<std::size_t>(node)])) candidates.push_back(node);
        }
    }
    if (candidates.empty()) return std::nullopt;
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    double best_dist = 0.0;
    for (std::int64_t node : candidates) {
        const Cell& c = s.cells[static_cast<std::size_t>(node)];
        double dist = distance(c.polygon, point);
        double d = d2(node);
        if (!best || dist < best_dist || (dist == best_dist && (d < best_d2 || (d == best_d2 && node < *best)))) {
            best = node;
            best_dist = dist;
            best_d2 = d;
        }
    }
    return best;
}

Network MeshPass::run() {
    State& s = *s_;
    const SimulationConfig& config = s.config;
    const BoardData& board = s.board;
    const std::string& net = config.power_net;

    // Entry, checks, pitch.
    s.rho = validate_config(config);
    s.started = now();
    check_cancel(s.cancel);

    std::vector<const CopperItem*> selected;
    std::size_t outside = 0, drilled = 0;
    std::vector<std::string> filled_empty;
    for (const auto& item : board.items) {
        if (item.net != net) continue;
        // KiCad filled this zone layer and nothing remained: it holds no
        // copper, and no refill would change that. A stale fill might, so
        // that one still stops the net below.
        if (meta_true(item.metadata, FILLED_EMPTY_KEY) && !meta_true(item.metadata, "stale")) {
            filled_empty.push_back(item_name(item));
            continue;
        }
        if (meta_true(item.metadata, OUTSIDE_OUTLINE_KEY)) {
            ++outside;
            continue;
        }
        // Copper wholly inside drilled holes carries no current of its own;
        // the barrel does.
        if (meta_true(item.metadata, INSIDE_HOLE_KEY)) {
            ++drilled;
            continue;
        }
        selected.push_back(&item);
    }
    if (selected.empty()) throw AnalysisError("No copper geometry found on net " + repr(net) + ".");
    for (const CopperItem* item : selected) {
        std::string name = item_name(*item);
        if (meta_true(item->metadata, "stale") || meta_true(item->metadata, "unfilled"))
            throw AnalysisError("Zone " + name + " has stale or missing fill. Refill zones in KiCad, then read the board again.");
        if (item->polygon.empty()) throw AnalysisError("Copper item " + name + " has no usable physical geometry.");
        Bounds b = item->polygon.bounds();
        if (!is_valid(item->polygon) || !std::isfinite(b.xmin) || !std::isfinite(b.ymin) || !std::isfinite(b.xmax) ||
            !std::isfinite(b.ymax))
            throw AnalysisError("Invalid polygon in " + name + "; repair the board geometry before solving.");
    }
    for (const auto& layer : board.layers) s.layer_lookup[layer.id] = &layer;
    std::set<int> missing;
    for (const CopperItem* item : selected)
        if (!s.layer_lookup.count(item->layer)) missing.insert(item->layer);
    if (!missing.empty()) {
        std::string list;
        for (int id : missing) list += (list.empty() ? "" : ", ") + std::to_string(id);
        throw AnalysisError("Copper references unknown layers: [" + list + "].");
    }

    s.warnings = board.warnings;
    s.warnings.push_back("Ideal Ground: return copper voltage drop is omitted.");
    s.warnings.push_back(
        "Pad/via terminal current is distributed by copper overlap area on the first available contact layer; "
        "terminal voltage is the same area-weighted mean. Barrel-to-land spreading remains a local contact "
        "approximation.");
    auto left_out = [&](std::size_t count, const std::string& where) {
        if (count == 0) return;
        s.warnings.push_back(thousands(static_cast<std::int64_t>(count)) +
                             (count == 1 ? " copper item of net " : " copper items of net ") + repr(net) +
                             (count == 1 ? " lies " : " lie ") + where +
                             (count == 1 ? " and is left out of the mesh." : " and are left out of the mesh."));
    };
    left_out(outside, "outside the board outline");
    left_out(drilled, "wholly inside drilled holes");
    for (const auto& name : filled_empty)
        s.warnings.push_back("Zone " + name + " of net " + repr(net) +
                             " was filled to nothing in KiCad; it holds no copper and is left out of the mesh.");
    std::vector<double> widths;
    for (const CopperItem* item : selected) {
        if (item->kind != "track" && item->kind != "arc") continue;
        auto it = item->metadata.find("width");
        if (it == item->metadata.end()) continue;
        widths.push_back(positive(meta_number(it->second), "Track " + item->id + " width"));
    }
    s.mesh_size = config.mesh_size;
    if (!config.adaptive && !widths.empty())
        s.mesh_size = std::min(config.mesh_size, *std::min_element(widths.begin(), widths.end()) / 3.0);
    if (s.mesh_size < config.mesh_size * 0.9999999999)
        s.warnings.push_back("Mesh refined from " + fmt_g(config.mesh_size * 1000.0, 4) + " to " +
                             fmt_g(s.mesh_size * 1000.0, 4) +
                             " mm to resolve the narrowest track with at least three cells.");
    s.warnings.push_back(
        "Rectangular cut cells approximate curved/oblique boundaries. Zone necks and contact crowding require "
        "mesh-convergence checks.");
    s.epsilon = std::max(s.mesh_size * 1e-9, 1e-15);
    const double m = s.mesh_size;

    // Layer unions.
    std::vector<std::pair<int, std::vector<const CopperItem*>>> layer_items;
    {
        std::unordered_map<int, std::size_t> at;
        for (const CopperItem* item : selected) {
            auto [it, fresh] = at.emplace(item->layer, layer_items.size());
            if (fresh) layer_items.push_back({item->layer, {}});
            layer_items[it->second].second.push_back(item);
        }
    }
    std::vector<Geom> unions(layer_items.size());
    std::vector<std::vector<char>> covered(layer_items.size());
    // The adaptive mesh refines around the layer's features: its fewest
    // cells per layer, as the uniform grid's follow from the copper's area.
    std::vector<double> fewest_adaptive(layer_items.size(), 0.0);
    const unsigned threads = meshing_threads();
    run_in_order(
        layer_items.size(), threads, s.cancel,
        [&](std::size_t li, const Cancel&, unsigned) {
            const auto& items = layer_items[li].second;
            covered[li] = covered_items(items);
            std::vector<Geom> parts;
            parts.reserve(items.size());
            for (std::size_t k = 0; k < items.size(); ++k)
                if (!covered[li][k]) parts.push_back(items[k]->polygon);
            // A layer left with one valid polygon (a plane whose lands and
            // pads it covers) is its own union: overlay would only rebuild it,
            // ring by ring, for every drill hole.
            unions[li] = layer_union(parts);
            if (config.adaptive) {
                std::vector<Pt> points;
                for (const auto& g : s.gradient_points)
                    if (g.net == net && g.layer == layer_items[li].first) points.push_back(Pt{g.x, g.y});
                fewest_adaptive[li] = adaptive_fewest_cells(unions[li], items, config, points);
            }
        },
        [&](std::size_t li) {
            report_progress(s.progress, "Unioning " + s.layer_lookup.at(layer_items[li].first)->name + " copper", 0.04);
            check_cancel(s.cancel);
        });
    s.timings.push_back({"union_seconds", now() - s.started});
    double clipping_started = now();

    double total_area = 0.0;
    for (const auto& u : unions) total_area += u.area();
    // Divided twice: the square of a tiny pitch underflows to zero. A count
    // past the largest double is told as that double, still "at least".
    double estimate = std::ceil(total_area / m / m);
    if (config.adaptive)
        estimate = std::ceil(std::accumulate(fewest_adaptive.begin(), fewest_adaptive.end(), 0.0));
    if (estimate > static_cast<double>(config.max_nodes)) {
        throw AnalysisError("Mesh needs at least " +
                            thousands(std::min(estimate, std::numeric_limits<double>::max()), 0) + " nodes at " +
                            fmt_g_scaled(m, 3, 4) + " mm; maximum is " + thousands(config.max_nodes) +
                            ". Increase Maximum Nodes or analyze a smaller net. Track-width refinement cannot "
                            "safely be disabled.");
    }
    std::size_t reserve = static_cast<std::size_t>(std::min<double>(estimate * 1.3 + 1024.0,
                                                                    static_cast<double>(config.max_nodes) + 1.0));
    s.full.reserve(reserve);
    // No cell is larger than its square, so the layers' copper needs at
    // least this many (slivers aside, which fall far short of one part in
    // a million of it).
    const auto fewest = static_cast<std::size_t>(std::min(std::floor(total_area / (m * m) * (1.0 - 1e-6)),
                                                          static_cast<double>(reserve)));
    s.cells.reserve(reserve);

    // Grids and cells: the layers are set up in board order, then cut.
    s.layers.reserve(layer_items.size());
    for (std::size_t li = 0; li < layer_items.size(); ++li) {
        const auto& [layer_id, items] = layer_items[li];
        const Geom& copper = unions[li];
        const Layer& info = *s.layer_lookup.at(layer_id);
        double thickness = 0.0;
        if (info.thickness) {
            thickness = *info.thickness;
        } else {
            thickness = config.copper_thickness;
            s.warnings.push_back("ASSUMED " + info.name + " copper thickness: " + fmt_g(thickness * 1e6, 6) +
                                 " um (manual setting).");
        }
        thickness = positive(thickness, info.name + " copper thickness");

        s.layer_index[layer_id] = s.layers.size();
        s.layers.emplace_back();
        LayerMesh& L = s.layers.back();
        L.id = layer_id;
        L.name = info.name;
        L.thickness = thickness;
        Bounds cb = copper.bounds();
        L.ox = std::floor(cb.xmin / m) * m;
        L.oy = std::floor(cb.ymin / m) * m;
        L.adaptive = config.adaptive;
        L.items = items;
        L.cells_by_item.resize(items.size());
        for (std::size_t k = 0; k < items.size(); ++k) {
            const std::string& id = items[k]->id;
            L.item_position.emplace(id, k);
            L.positions_by_id[id].push_back(k);
            L.positions_by_owner[id.substr(0, id.find(':'))].push_back(k);
            L.item_bounds.push_back(items[k]->polygon.bounds());
            L.item_big.push_back(coordinate_count(items[k]->polygon.get()) > BIG_ITEM_COORDS ? 1 : 0);
        }
        L.item_covered = std::move(covered[li]);
        if (!config.adaptive && !copper.empty()) {
            // Tiles over the copper's squares (and one beyond each side)
            // when their table is not much larger than the cells the copper
            // needs.
            const IndexRange cols = index_range(cb.xmin, cb.xmax, L.ox, m);
            const IndexRange rows = index_range(cb.ymin, cb.ymax, L.oy, m);
            const double squares = static_cast<double>(cols.end - cols.begin + 2) * static_cast<double>(rows.end - rows.begin + 2);
            const double least = std::ceil(copper.area() / (m * m));
            if (squares <= 256.0 * (4.0 * least + 4096.0))
                L.grid.use_tiles(cols.begin - 1, rows.begin - 1, cols.end - cols.begin + 2, rows.end - rows.begin + 2);
            // As many keys as the cells reserved for: the copper's squares
            // and a third more for the squares its edges cut.
            L.grid.reserve(static_cast<std::size_t>(std::min(least * 1.3 + 1024.0, static_cast<double>(config.max_nodes) + 1.0)));
        }
        if (config.adaptive)
            s.warnings.push_back("Adaptive quadtree mesh: base " + fmt_g(m * 1000.0, 6) + " mm; up to " +
                                 std::to_string(config.adaptive_levels) +
                                 " local levels around necks, corners and contacts. Peak values require "
                                 "convergence checks.");
    }

    const double negligible = std::max(s.epsilon * s.epsilon, SLIVER_SHARE * m * m);
    // Fragments kept so far over all layers, on whichever thread cut them:
    // the limit holds for the count however the cutting is shared out. Past
    // the limit nothing more is cut, but the fragments are still counted, so
    // that the refusal names a limit that is enough.
    std::atomic<std::int64_t> kept{0};
    auto keep = [&] { return kept.fetch_add(1) < config.max_nodes; };
    auto refuse_if_over = [&] {
        const std::int64_t needed = kept.load();
        if (needed > config.max_nodes)
            throw AnalysisError("Maximum node count " + thousands(config.max_nodes) + " exceeded; mesh needs " +
                                thousands(needed) + " nodes. Increase Maximum Nodes or select a smaller net.");
    };
    // Layers are filed in board order: a layer opens at the node count that
    // the layers before it reached.
    std::int64_t nodes_filed = 0;
    std::size_t opened = 0;
    auto open_up_to = [&](std::size_t count) {
        for (; opened < count; ++opened) s.layers[opened].first_node = s.layers[opened].end_node = nodes_filed;
    };
    // Cut cells wait in the runs they were cut in until all are numbered:
    // then they are moved into one array of their exact number, run by run
    // side by side. The array is made while the other threads go on
    // cutting, as far as the fewest cells the copper needs reach: it grows
    // only that far before every cell is numbered, so it never outgrows what
    // it was reserved for early.
    std::vector<std::vector<Cell>> cut_runs;
    // Files cut cells of layer li under the next node numbers, in the order
    // they were cut.
    auto file = [&](std::size_t li, CutCells& cut) {
        open_up_to(li + 1);
        LayerMesh& L = s.layers[li];
        std::size_t begin = 0;
        for (std::size_t j = 0; j < cut.cells.size(); ++j) {
            const std::int64_t node = nodes_filed++;
            for (std::size_t q = begin; q < cut.item_end[j]; ++q) L.cells_by_item[cut.items[q]].push_back(node);
            begin = cut.item_end[j];
            if (!L.adaptive) L.grid.add(cut.keys[j][0], cut.keys[j][1], node);
            s.full.push_back(cut.full[j]);
            L.end_node = node + 1;
            if ((L.end_node - L.first_node) % static_cast<std::int64_t>(BATCH_SIZE) == 0)
                report_progress(s.progress, "Meshing " + L.name + ": " + thousands(nodes_filed) + " nodes", 0.3);
        }
        const std::size_t room = std::min(static_cast<std::size_t>(nodes_filed), fewest);
        if (s.cells.size() < room) s.cells.resize(room);
        if (!cut.cells.empty()) cut_runs.push_back(std::move(cut.cells));
        cut = CutCells{};
    };
    if (config.adaptive) {
        // The pieces are counted against the limit here, over all layers,
        // so that they are still counted past it.
        SimulationConfig unlimited = config;
        unlimited.max_nodes = std::numeric_limits<std::int64_t>::max();
        for (std::size_t li = 0; li < s.layers.size(); ++li) {
            LayerMesh& L = s.layers[li];
            std::vector<Pt> points;
            for (const auto& g : s.gradient_points)
                if (g.net == net && g.layer == L.id) points.push_back(Pt{g.x, g.y});
            PieceGenerator generator = fragments(unions[li], L.items, board, unlimited, L.id, s.cancel, points);
            Cutter cutter(L, m, s.epsilon, net);
            std::vector<Fragment> batch;
            batch.reserve(BATCH_SIZE);
            std::int64_t ordinal = 0;
            CutCells cut;
            for (Geom piece = generator(); !piece.null(); piece = generator()) {
                Fragment f{ordinal++, 0, std::move(piece), false};
                if (f.piece.area() <= negligible || !keep()) continue;
                batch.push_back(std::move(f));
                if (batch.size() == BATCH_SIZE) {
                    cutter.cut(batch, cut);
                    batch.clear();
                    file(li, cut);
                    check_cancel(s.cancel);
                }
            }
            if (!batch.empty()) cutter.cut(batch, cut);
            file(li, cut);
        }
    } else {
        // Spans of rows of every layer, in board order; each thread cuts the
        // spans it takes with its own cutter per layer.
        struct Job {
            std::size_t layer;
            UniformSpan span;
            CutCells cut;
        };
        std::vector<Job> jobs;
        for (std::size_t li = 0; li < s.layers.size(); ++li)
            for (const UniformSpan& span : uniform_spans(unions[li], s.layers[li].oy, m))
                jobs.push_back(Job{li, span, {}});
        std::vector<std::pair<std::size_t, std::unique_ptr<Cutter>>> cutters(std::max(1u, threads));
        run_in_order(
            jobs.size(), threads, s.cancel,
            [&](std::size_t j, const Cancel& stop, unsigned worker) {
                Job& job = jobs[j];
                const LayerMesh& L = s.layers[job.layer];
                auto& [layer, cutter] = cutters[worker];
                // Spans come in layer order: a thread's cutter of an earlier
                // layer (and its clips of that layer's items) is done with.
                if (!cutter || layer != job.layer) {
                    cutter.reset();
                    cutter = std::make_unique<Cutter>(L, m, s.epsilon, net);
                    layer = job.layer;
                }
                UniformFragments pieces(unions[job.layer], L.ox, L.oy, m, job.span, stop);
                std::vector<Fragment> batch;
                batch.reserve(BATCH_SIZE);
                Fragment f;
                while (pieces.next(f)) {
                    if ((!f.whole && f.piece.area() <= negligible) || !keep()) continue;
                    batch.push_back(std::move(f));
                    if (batch.size() == BATCH_SIZE) {
                        cutter->cut(batch, job.cut);
                        batch.clear();
                    }
                }
                if (!batch.empty()) cutter->cut(batch, job.cut);
            },
            [&](std::size_t j) {
                file(jobs[j].layer, jobs[j].cut);
                check_cancel(s.cancel);
            });
    }
    refuse_if_over();
    open_up_to(s.layers.size());
    // The unions are cut: their geometry goes before the branches are made
    // (a plane with its holes is as big as many thousands of cells).
    std::vector<Geom>().swap(unions);
    if (nodes_filed == 0) throw AnalysisError("No positive-area copper remains in the mesh.");
    s.cells.resize(static_cast<std::size_t>(nodes_filed));
    {
        std::vector<std::size_t> run_start(cut_runs.size() + 1, 0);
        for (std::size_t r = 0; r < cut_runs.size(); ++r) run_start[r + 1] = run_start[r] + cut_runs[r].size();
        run_in_order(
            cut_runs.size(), threads, s.cancel,
            [&](std::size_t r, const Cancel&, unsigned) {
                std::move(cut_runs[r].begin(), cut_runs[r].end(),
                          s.cells.begin() + static_cast<std::ptrdiff_t>(run_start[r]));
                std::vector<Cell>().swap(cut_runs[r]);
            },
            [](std::size_t) {});
        std::vector<std::vector<Cell>>().swap(cut_runs);
    }

    // Planar branches.
    s.timings.push_back({"clipping_and_identity_seconds", now() - clipping_started});
    double graph_started = now();
    report_progress(s.progress, "Connecting shared copper faces", 0.5);
    s.edges.reserve(s.cells.size() * 2);
    s.areas.reserve(s.cells.size() * 2);
    s.lengths.reserve(s.cells.size() * 2);
    s.kinds.reserve(s.cells.size() * 2);
    s.identities.reserve(s.cells.size() * 2);
    if (config.adaptive) {
        LayerIndices indices;
        for (const auto& L : s.layers) {
            std::vector<std::int64_t> nodes;
            for (std::int64_t i = L.first_node; i < L.end_node; ++i) nodes.push_back(i);
            indices.emplace_back(L.id, std::move(nodes));
        }
        AddBranch add = [this](std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                               const std::string& item_id) { add_branch(a, b, area, length, kind, item_id); };
        connections(s.cells, indices, add, s.epsilon, s.cancel);
    } else {
        // Runs of grid entries are joined side by side (the cells are only
        // read) and their branches filed in the order of one pass over the
        // entries.
        struct Planar {
            std::vector<std::array<std::uint32_t, 2>> edges;
            std::vector<double> areas, lengths;
            TextColumn kinds, identities;
        };
        struct EntryRun {
            const LayerMesh* layer;
            std::size_t begin, end;
            Planar out;
        };
        // Runs short enough that the runs of a small board's layers still
        // spread over the threads.
        constexpr std::size_t ENTRY_RUN = 2048;
        std::vector<EntryRun> runs;
        for (const auto& L : s.layers)
            for (std::size_t at = 0; at < L.grid.size(); at += ENTRY_RUN)
                runs.push_back(EntryRun{&L, at, std::min(at + ENTRY_RUN, L.grid.size()), {}});
        const std::string kind_x = "copper_x", kind_y = "copper_y";
        run_in_order(
            runs.size(), threads, s.cancel,
            [&](std::size_t r, const Cancel& stop, unsigned) {
                EntryRun& run = runs[r];
                const LayerMesh& L = *run.layer;
                Planar& out = run.out;
                auto add = [&](std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                               std::string&& item_id) {
                    append_branch(out, a, b, area, length, kind, std::move(item_id));
                };
                std::vector<std::int64_t> nodes, others;
                Intervals face_a, face_b;
                std::vector<double> buf;
                // Neighbouring cells mostly carry the same lists of ids: the
                // joined ids of the last pair of lists are kept.
                const std::vector<std::string>* last_a = nullptr;
                const std::vector<std::string>* last_b = nullptr;
                std::string last_ids;
                auto ids_of = [&](std::int64_t a, std::int64_t b) {
                    const std::vector<std::string>& la = s.cells[static_cast<std::size_t>(a)].item_ids.list();
                    const std::vector<std::string>& lb = s.cells[static_cast<std::size_t>(b)].item_ids.list();
                    if (&la != last_a || &lb != last_b) {
                        last_ids = joined_ids(la, lb);
                        last_a = &la;
                        last_b = &lb;
                    }
                    return last_ids;
                };
                const auto& entries = L.grid.entries();
                for (std::size_t index = run.begin; index < run.end; ++index) {
                    if (index % 1000 == 0) check_cancel(stop);
                    const GridIndex::Entry& e = entries[index];
                    for (int dir = 0; dir < 2; ++dir) {
                        const GridIndex::Entry* o = dir == 0 ? L.grid.find(e.ix + 1, e.iy) : L.grid.find(e.ix, e.iy + 1);
                        if (o == nullptr) continue;
                        const std::string& kind = dir == 0 ? kind_x : kind_y;
                        auto length_of = [&](std::int64_t a, std::int64_t b) {
                            const Cell& ca = s.cells[static_cast<std::size_t>(a)];
                            const Cell& cb = s.cells[static_cast<std::size_t>(b)];
                            return dir == 0 ? std::abs(cb.x - ca.x) : std::abs(cb.y - ca.y);
                        };
                        if (L.grid.single(e) && L.grid.single(*o) && s.full[static_cast<std::size_t>(e.first)] &&
                            s.full[static_cast<std::size_t>(o->first)]) {
                            add(e.first, o->first, m * s.cells[static_cast<std::size_t>(e.first)].thickness,
                                length_of(e.first, o->first), kind, ids_of(e.first, o->first));
                            continue;
                        }
                        // The shared face lies on one grid line; both squares take
                        // its coordinate from the same lattice expression, so the
                        // cells' edges on it compare exactly.
                        double line = dir == 0 ? L.ox + static_cast<double>(e.ix + 1) * m
                                               : L.oy + static_cast<double>(e.iy + 1) * m;
                        // A whole square's face is its side, from the
                        // lattice values its corners were made of.
                        const double side_lo = dir == 0 ? L.oy + static_cast<double>(e.iy) * m
                                                        : L.ox + static_cast<double>(e.ix) * m;
                        const double side_hi = dir == 0 ? L.oy + static_cast<double>(e.iy + 1) * m
                                                        : L.ox + static_cast<double>(e.ix + 1) * m;
                        auto face = [&](std::int64_t node, Intervals& out) {
                            if (s.full[static_cast<std::size_t>(node)] == 2) {
                                out.assign(1, {side_lo, side_hi});
                                return;
                            }
                            edges_on_line(s.cells[static_cast<std::size_t>(node)].polygon.get(), dir == 0, line, buf,
                                          out);
                        };
                        L.grid.nodes(e, nodes);
                        L.grid.nodes(*o, others);
                        for (std::int64_t a : nodes) {
                            const Cell& ca = s.cells[static_cast<std::size_t>(a)];
                            face(a, face_a);
                            if (interval_length(face_a) <= s.epsilon) continue;
                            for (std::int64_t b : others) {
                                face(b, face_b);
                                double width = common_length(face_a, face_b);
                                if (width <= s.epsilon) continue;
                                add(a, b, width * ca.thickness, length_of(a, b), kind, ids_of(a, b));
                            }
                        }
                    }
                }
            },
            [&](std::size_t r) {
                Planar& out = runs[r].out;
                s.edges.insert(s.edges.end(), out.edges.begin(), out.edges.end());
                s.areas.insert(s.areas.end(), out.areas.begin(), out.areas.end());
                s.lengths.insert(s.lengths.end(), out.lengths.begin(), out.lengths.end());
                s.kinds.append(out.kinds);
                s.identities.append(out.identities);
                out = Planar{};
            });
    }
    s.timings.push_back({"graph_seconds", now() - graph_started});

    // Contact terminals.
    double contacts_started = now();
    struct Tied {
        const Contact* contact;
        std::int64_t node;
        ContactWeights weights;
    };
    std::vector<const Contact*> net_contacts;
    for (const auto& contact : board.contacts)
        if (contact.net == net) net_contacts.push_back(&contact);
    // The node and weights of one contact, none when it ties to no cell.
    auto tie = [&](const Contact& contact) -> std::optional<Tied> {
        finite(contact.x, "Contact " + contact.label + " X");
        finite(contact.y, "Contact " + contact.label + " Y");
        if ((contact.kind == "pad" || contact.kind == "via") && !contact.item_ids.empty()) {
            for (int layer : contact.layers) {
                const LayerMesh* L = s.meshed(layer);
                if (L == nullptr) continue;
                std::vector<std::size_t> positions;
                for (const auto& id : contact.item_ids)
                    if (auto it = L->positions_by_id.find(id); it != L->positions_by_id.end())
                        positions.insert(positions.end(), it->second.begin(), it->second.end());
                std::sort(positions.begin(), positions.end());
                positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
                std::vector<Geom> associated;
                for (std::size_t k : positions) associated.push_back(L->items[k]->polygon);
                if (associated.empty()) continue;
                Geom region = associated.size() == 1 ? associated[0] : unary_union(associated);
                std::vector<std::int64_t> candidates;
                for (const auto& id : contact.item_ids) {
                    auto it = L->item_position.find(id);
                    if (it == L->item_position.end()) continue;
                    const auto& list = L->cells_by_item[it->second];
                    candidates.insert(candidates.end(), list.begin(), list.end());
                }
                std::sort(candidates.begin(), candidates.end());
                candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
                Prepared prepared(region);
                ContactWeights overlap;
                double total = 0.0;
                double eps2 = s.epsilon * s.epsilon;
                const ConvexClip clip(region.get());
                for (std::int64_t i : candidates) {
                    const Cell& c = s.cells[static_cast<std::size_t>(i)];
                    std::optional<double> hand = clip.overlap(c.polygon.get());
                    double a = hand                        ? *hand
                               : prepared.covers(c.polygon) ? c.polygon.area()
                                                            : overlap_area(c.polygon, region);
                    if (a > eps2) {
                        overlap.emplace_back(i, a);
                        total += a;
                    }
                }
                if (!(total > 0.0)) continue;
                for (auto& [i, a] : overlap) a /= total;
                std::optional<std::int64_t> node = closest_node(contact.x, contact.y, {layer}, contact.item_ids);
                if (node) return Tied{&contact, *node, std::move(overlap)};
                return std::nullopt;
            }
            return std::nullopt;
        }
        std::optional<std::int64_t> node = closest_node(contact.x, contact.y, contact.layers, contact.item_ids);
        if (node) return Tied{&contact, *node, ContactWeights{{*node, 1.0}}};
        return std::nullopt;
    };
    // Via barrels: made ready here, found side by side with the contacts,
    // and filed after the contacts' labels are settled. A failure in making
    // them ready is raised where the barrels are filed, so that the
    // contacts' own failures still come first.
    std::vector<const Via*> vias;
    for (const auto& via : board.vias)
        if (via.net == net) vias.push_back(&via);
    std::map<int, double> z;
    std::vector<std::int32_t> pieces;
    std::map<double, std::vector<Pt>> circles;
    std::exception_ptr barrels_unready;
    if (!vias.empty()) {
        try {
            s.warnings.push_back("ASSUMED via plating: " + fmt_g(config.via_plating * 1e6, 6) + " um (manual setting).");
            bool all_z = std::all_of(board.layers.begin(), board.layers.end(), [](const Layer& l) { return l.z.has_value(); });
            if (all_z) {
                for (const auto& layer : board.layers) z[layer.id] = finite(*layer.z, layer.name + " stackup Z");
            } else {
                double thickness = 0.0;
                if (board.board_thickness) {
                    thickness = *board.board_thickness;
                } else {
                    thickness = config.board_thickness;
                    s.warnings.push_back("ASSUMED board thickness: " + fmt_g(thickness * 1000.0, 6) +
                                         " mm (manual setting).");
                }
                thickness = positive(thickness, "Board thickness");
                std::size_t count = board.layers.size();
                double divisor = static_cast<double>(std::max<std::size_t>(count, 2) - 1);
                for (std::size_t i = 0; i < count; ++i)
                    z[board.layers[i].id] = static_cast<double>(i) * thickness / divisor;
                s.warnings.push_back(
                    "ASSUMED uniform copper-layer spacing: stackup layer Z positions unavailable; blind/buried via "
                    "lengths are approximate.");
            }
            // Copper-joined pieces of the planar mesh (before any barrel).
            pieces = copper_pieces(s.cells.size(), s.edges);
            // The outline of a buffered point is its centre plus fixed offsets
            // (GEOS adds the centre to each radius * cos, radius * sin), so one
            // buffer about the origin per radius gives every barrel's circles,
            // coordinate for coordinate, without running the buffer builder
            // once per barrel.
            for (const Via* via : vias)
                for (double radius : {via->diameter / 2.0, via->drill / 2.0})
                    if (std::isfinite(radius) && radius > 0.0 && !circles.count(radius))
                        circles.emplace(radius, exterior_points(buffer(make_point(0.0, 0.0), radius, 24)));
        } catch (...) {
            barrels_unready = std::current_exception();
        }
    }
    auto circle_about = [&](double x, double y, double radius) {
        const std::vector<Pt>& offsets = circles.at(radius);
        std::vector<Pt> moved(offsets.size());
        for (std::size_t i = 0; i < moved.size(); ++i) moved[i] = Pt{x + offsets[i].x, y + offsets[i].y};
        return moved;
    };
    auto depth = [&](int layer) {
        auto it = z.find(layer);
        return it == z.end() ? std::numeric_limits<double>::infinity() : it->second;
    };
    // A barrel's ends: its land cells on each layer it reaches, top
    // down, and the share of each end's current that each cell takes.
    struct BarrelEnds {
        std::vector<std::pair<int, std::int64_t>> endpoints;
        std::vector<ContactWeights> ends;
    };
    auto barrel_ends = [&](const Via* via) {
        if (!via->unsupported_reason.empty()) throw AnalysisError("Via " + via->id + ": " + via->unsupported_reason);
        positive(via->diameter, "Via " + via->id + " land diameter");
        positive(via->drill, "Via " + via->id + " drill");
        if (via->drill >= via->diameter)
            throw AnalysisError("Via " + via->id + ": land diameter must exceed drill diameter.");
        if (via->drill + 2.0 * config.via_plating > via->diameter)
            throw AnalysisError("Via " + via->id +
                                ": assumed plating makes the barrel wider than its copper land; correct the "
                                "plating or geometry.");
        // Two concentric discs: the ring is the outer one's boundary
        // with the inner one's as its hole, no overlay needed.
        Geom annulus = make_polygon(circle_about(via->x, via->y, via->diameter / 2.0),
                                    {circle_about(via->x, via->y, via->drill / 2.0)});
        double target_x = via->x + (via->diameter + via->drill) / 4.0;
        std::vector<int> layers(via->layers.begin(), via->layers.end());
        std::sort(layers.begin(), layers.end());
        layers.erase(std::unique(layers.begin(), layers.end()), layers.end());
        std::stable_sort(layers.begin(), layers.end(), [&](int a, int b) { return depth(a) < depth(b); });
        BarrelEnds out;
        Prepared ring(annulus);
        for (int layer : layers) {
            if (!z.count(layer)) throw AnalysisError("Via " + via->id + " references a layer absent from the stackup.");
            const LayerMesh* L = s.meshed(layer);
            if (L == nullptr) continue;
            auto owned = L->positions_by_owner.find(via->id);
            if (owned == L->positions_by_owner.end()) continue;
            std::vector<std::string> via_ids;
            for (std::size_t k : owned->second) via_ids.push_back(L->items[k]->id);
            std::optional<std::int64_t> node = closest_node(target_x, via->y, {layer}, via_ids, &annulus);
            if (!node) continue;
            out.endpoints.emplace_back(layer, *node);
            out.ends.push_back(
                ring_weights(s.cells, *L, owned->second, annulus, ring, s.epsilon * s.epsilon, pieces, *node));
        }
        return out;
    };
    // Contacts and barrels only read the cells: tied and found side by side
    // in runs (contacts first, then barrels), kept in board order (one by
    // one on adaptive layers, which build cell trees on need). A barrel's
    // failure waits for its filing, after the contacts' labels.
    const unsigned threads_here = config.adaptive ? 1u : threads;
    const std::size_t CONTACT_RUN = run_length(net_contacts.size(), threads_here);
    const std::size_t contact_runs = (net_contacts.size() + CONTACT_RUN - 1) / CONTACT_RUN;
    const std::size_t barrel_jobs = barrels_unready ? 0 : vias.size();
    std::vector<std::optional<Tied>> ties(net_contacts.size());
    std::vector<Tied> tied;
    std::vector<BarrelEnds> found(barrel_jobs);
    std::vector<std::exception_ptr> barrel_failed(barrel_jobs);
    run_in_order(
        contact_runs + barrel_jobs, threads_here, s.cancel,
        [&](std::size_t r, const Cancel& stop, unsigned) {
            if (r >= contact_runs) {
                const std::size_t v = r - contact_runs;
                try {
                    check_cancel(stop);
                    found[v] = barrel_ends(vias[v]);
                } catch (...) {
                    barrel_failed[v] = std::current_exception();
                }
                return;
            }
            for (std::size_t c = r * CONTACT_RUN; c < std::min(net_contacts.size(), (r + 1) * CONTACT_RUN); ++c)
                ties[c] = tie(*net_contacts[c]);
        },
        [&](std::size_t r) {
            if (r >= contact_runs) return;
            for (std::size_t c = r * CONTACT_RUN; c < std::min(net_contacts.size(), (r + 1) * CONTACT_RUN); ++c)
                if (ties[c]) tied.push_back(std::move(*ties[c]));
        });
    // Ids first: a contact stays reachable by its id whatever the labels.
    for (const auto& t : tied) {
        s.contact_nodes[t.contact->id] = t.node;
        s.contact_weights[t.contact->id] = t.weights;
    }
    std::set<std::string> ids;
    for (const auto& t : tied) ids.insert(t.contact->id);
    std::set<std::string> ambiguous;
    std::map<std::string, std::int64_t> label_nodes;
    for (const auto& t : tied) {
        const std::string& label = t.contact->label;
        if (label.empty() || ids.count(label) || ambiguous.count(label)) continue;
        auto it = label_nodes.find(label);
        if (it != label_nodes.end() && it->second != t.node) {
            ambiguous.insert(label);
            s.contact_nodes.erase(label);
            s.contact_weights.erase(label);
            continue;
        }
        label_nodes[label] = t.node;
        s.contact_nodes[label] = t.node;
        s.contact_weights[label] = t.weights;
    }
    auto named = [&](const std::string& key) {
        for (const auto& src : config.sources)
            if (src.contact == key) return true;
        for (const auto& load : config.loads)
            if (load.contact == key) return true;
        return false;
    };
    for (const auto& label : ambiguous) {
        if (!named(label)) continue;
        std::vector<const Contact*> candidates;
        for (const auto& t : tied)
            if (t.contact->label == label) candidates.push_back(t.contact);
        throw AnalysisError(ambiguous_label(label, candidates, board));
    }

    if (barrels_unready) std::rethrow_exception(barrels_unready);
    for (std::size_t v = 0; v < barrel_jobs; ++v) {
        if (barrel_failed[v]) std::rethrow_exception(barrel_failed[v]);
        const Via* via = vias[v];
        const auto& [endpoints, ends] = found[v];
        if (endpoints.size() < 2) {
            s.warnings.push_back("Via " + via->id + " has fewer than two meshed copper land connections.");
        } else {
            const double area = barrel_area(via->drill, config.via_plating);
            for (std::size_t i = 0; i + 1 < endpoints.size(); ++i) {
                auto branch = static_cast<std::int64_t>(s.edges.size());
                add_branch(endpoints[i].second, endpoints[i + 1].second, area,
                           std::abs(z.at(endpoints[i + 1].first) - z.at(endpoints[i].first)), via->kind, via->id);
                if (ends[i].empty() && ends[i + 1].empty()) continue;
                auto& spread = s.spread_ends[branch];
                spread[0] = ends[i].empty() ? ContactWeights{{endpoints[i].second, 1.0}} : ends[i];
                spread[1] = ends[i + 1].empty() ? ContactWeights{{endpoints[i + 1].second, 1.0}} : ends[i + 1];
            }
        }
        found[v] = BarrelEnds{};
    }

    // The network.
    check_cancel(s.cancel);
    s.timings.push_back({"contacts_and_vias_seconds", now() - contacts_started});
    report_progress(s.progress,
                    "Network: " + thousands(static_cast<std::int64_t>(s.cells.size())) + " nodes, " +
                        thousands(static_cast<std::int64_t>(s.edges.size())) + " branches",
                    0.65);

    // The cell indexes go first, and each list as soon as its array is
    // filled, so the arrays and the lists never all live at once.
    s.layers.clear();
    std::vector<char>().swap(s.full);
    Network network;
    network.cells = std::move(s.cells);
    auto e = static_cast<Eigen::Index>(s.edges.size());
    network.edges.resize(e, 2);
    for (Eigen::Index i = 0; i < e; ++i) {
        network.edges(i, 0) = static_cast<std::int32_t>(s.edges[static_cast<std::size_t>(i)][0]);
        network.edges(i, 1) = static_cast<std::int32_t>(s.edges[static_cast<std::size_t>(i)][1]);
    }
    std::vector<std::array<std::uint32_t, 2>>().swap(s.edges);
    network.resistance.resize(e);
    for (Eigen::Index i = 0; i < e; ++i) {
        double r = s.rho * s.lengths[static_cast<std::size_t>(i)];
        r /= s.areas[static_cast<std::size_t>(i)];
        network.resistance[i] = r;
    }
    auto to_array = [e](std::vector<double>& list, RealArray& out) {
        out = Eigen::Map<const RealArray>(list.data(), e);
        std::vector<double>().swap(list);
    };
    to_array(s.areas, network.area);
    to_array(s.lengths, network.length);
    network.kinds = std::move(s.kinds);
    network.item_ids = std::move(s.identities);
    network.contact_nodes = std::move(s.contact_nodes);
    network.mesh_size = m;
    std::unordered_set<std::string> seen;
    for (auto& w : s.warnings)
        if (seen.insert(w).second) network.warnings.push_back(w);
    network.contact_weights = std::move(s.contact_weights);
    network.spread_ends = std::move(s.spread_ends);
    network.timings = std::move(s.timings);
    return network;
}

// --- entry points -------------------------------------------------------------------------

Network build_network(const BoardData& board, const SimulationConfig& config, const Progress& progress,
                      const Cancel& cancel, const std::vector<GradientPoint>& gradient_points) {
    MeshPass pass(board, config, progress, cancel, gradient_points);
    return pass.run();
}

std::vector<std::string> contact_warnings(const Network& network, const BoardData& board,
                                          const SimulationConfig& config) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    // (key, net) of every terminal the set-up names.
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& src : config.sources) {
        named.emplace_back(src.contact, config.power_net);
        if (!config.ideal_ground) named.emplace_back(src.return_contact, config.return_net);
    }
    for (const auto& load : config.loads) {
        named.emplace_back(load.contact, config.power_net);
        if (!config.ideal_ground) named.emplace_back(load.return_contact, config.return_net);
    }
    for (const auto& [key, net] : named) {
        if (key.empty()) continue;
        // The tied contacts of the net that the key names: by id, else by label.
        std::vector<const Contact*> by_id, by_label;
        for (const auto& c : board.contacts) {
            if (c.net != net || !network.contact_nodes.count(c.id)) continue;
            if (c.id == key) by_id.push_back(&c);
            else if (c.label == key) by_label.push_back(&c);
        }
        const std::vector<const Contact*>& hits = by_id.empty() ? by_label : by_id;
        if (by_id.empty() && by_label.size() > 1) {
            std::set<std::int64_t> nodes;
            for (const Contact* c : by_label) nodes.insert(network.contact_nodes.at(c->id));
            if (nodes.size() > 1)
                throw AnalysisError(ambiguous_label(key, by_label, board));
        }
        for (const Contact* c : hits) {
            bool point = !((c->kind == "pad" || c->kind == "via") && !c->item_ids.empty());
            if (!point) continue;
            std::string sentence = "Contact " + c->label +
                                   " is a point contact. Its local peak density and spreading resistance are mesh "
                                   "dependent; use a finite-area pad/via contact for convergence.";
            if (seen.insert(sentence).second) out.push_back(sentence);
        }
    }
    return out;
}

}  // namespace ostrilo
