// Overlap areas measured by hand: a piece against a polygon whose rings are
// all convex (lands, pads, barrel rings), and a polygon's copper inside a
// box, each told only where rounding cannot have it otherwise; overlay
// measures the rest.
#pragma once

#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "ostrilo/geom.hpp"
#include "ostrilo/mesh/rings.hpp"

namespace ostrilo::meshing {

// Coordinates of a ring without its closing point, counter-clockwise; false
// when the ring is not convex (a turn against the others) or has no area.
// Items and cells are valid polygons, so a ring turning one way only is a
// convex polygon.
bool convex_ring(const GEOSGeometry* ring, std::vector<double>& xy);

// Area of a ring (closing point included) clipped to a convex
// counter-clockwise polygon (Sutherland-Hodgman: a concave ring may come out
// with edges doubled back along the clip's boundary, which carry no area),
// measured about (ox, oy) to keep the products small.
// `inside`: the ring's box is known to lie well within every side, so no
// side would cut it.
double clipped_ring_area(const std::vector<double>& ring, const std::vector<double>& clip, double ox, double oy,
                         std::vector<double>& a, std::vector<double>& b, bool inside = false);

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

std::optional<double> convex_overlap(const GEOSGeometry* piece, const GEOSGeometry* convex);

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
double overlap_area(const Geom& a, const Geom& b);

inline bool boxes_meet(const Bounds& a, const Bounds& b) {
    return a.xmin <= b.xmax && b.xmin <= a.xmax && a.ymin <= b.ymax && b.ymin <= a.ymax;
}

}  // namespace ostrilo::meshing
