// Rectangle clipping: the fast clipper where it is sound, an overlay where
// the copper grazes the rectangle, and repair where a clipped ring touches
// itself.
#include "ostrilo/mesh/clip.hpp"

#include <algorithm>
#include <vector>

#include "ostrilo/mesh/rings.hpp"
#include "ostrilo/reserve.hpp"

namespace ostrilo::meshing {
namespace {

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

}  // namespace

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

}  // namespace ostrilo::meshing
