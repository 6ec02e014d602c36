// Fills straight through Cairo with the calls the toolkit makes for a path
// under a brush and no pen, so that tiles drawn this way, on the window's
// thread or off it, hold the pixels the toolkit would draw; and the shapes
// such a tile is drawn from.
#pragma once

#include <cstddef>
#include <vector>

#include <cairo.h>
#include <wx/colour.h>

#include "gui/viewer/transform.hpp"

namespace ostrilo::gui {

inline void as_rgba(const wxColour& c, double (&out)[4]) {
    out[0] = c.Red() / 255.0;
    out[1] = c.Green() / 255.0;
    out[2] = c.Blue() / 255.0;
    out[3] = c.Alpha() / 255.0;
}

// The current path filled even-odd, and kept for a stroke.
inline void fill_current(cairo_t* cr, const double (&rgba)[4]) {
    cairo_set_source_rgba(cr, rgba[0], rgba[1], rgba[2], rgba[3]);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill_preserve(cr);
}

inline void fill_kept(cairo_t* cr, const cairo_path_t* path, const double (&rgba)[4]) {
    cairo_append_path(cr, path);
    fill_current(cr, rgba);
}

// A geometry's rings of three or more points (each polygon's exterior, then
// its holes), in metres as the geometry library gives them, one after
// another; shorter rings enclose nothing and are left out.
struct ShapeRings {
    std::vector<Pt> points;
    std::vector<std::size_t> ends;  // one past each ring's last point
};

// Visits the rings through `place` (a point in metres to where it is drawn):
// begin starts a ring, line goes on with it, close ends it.
template <class Place, class Begin, class Line, class Close>
void each_ring(const ShapeRings& rings, Place&& place, Begin&& begin, Line&& line, Close&& close) {
    std::size_t k = 0;
    for (const std::size_t end : rings.ends) {
        begin(place(rings.points[k]));
        for (++k; k < end; ++k) line(place(rings.points[k]));
        close();
    }
}

// A shape as a tile drawn off the window's thread holds it: its path in
// millimetres, cached at the toolkit's 1/256 mm and appended under the
// tile's millimetre matrix; or, where that resolution would move edges by
// more than a tenth of a pixel, its rings, put into tile pixels point by
// point under the identity, as the toolkit's path in pixels is made.
struct PlanShape {
    const cairo_path_t* path = nullptr;
    const ShapeRings* rings = nullptr;
    explicit operator bool() const { return path || rings; }
};

// The shape as the current path, on a tile placed by `view`.
inline void trace_shape(cairo_t* cr, const PlanShape& shape, const ViewTransform& view) {
    if (shape.path) {
        cairo_append_path(cr, shape.path);
        return;
    }
    each_ring(
        *shape.rings, [&](const Pt& p) { return to_screen(view, p.x, p.y); },
        [&](const Vec2& p) { cairo_move_to(cr, p[0], p[1]); }, [&](const Vec2& p) { cairo_line_to(cr, p[0], p[1]); },
        [&] { cairo_close_path(cr); });
}

inline void fill_kept(cairo_t* cr, const PlanShape& shape, const ViewTransform& view, const double (&rgba)[4]) {
    trace_shape(cr, shape, view);
    fill_current(cr, rgba);
}

}  // namespace ostrilo::gui
