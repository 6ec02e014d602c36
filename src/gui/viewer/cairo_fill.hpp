// Fills straight through Cairo with the calls the toolkit makes for a path
// under a brush and no pen, so that tiles drawn this way, on the window's
// thread or off it, hold the pixels the toolkit would draw.
#pragma once

#include <cairo.h>
#include <wx/colour.h>

namespace ostrilo::gui {

inline void as_rgba(const wxColour& c, double (&out)[4]) {
    out[0] = c.Red() / 255.0;
    out[1] = c.Green() / 255.0;
    out[2] = c.Blue() / 255.0;
    out[3] = c.Alpha() / 255.0;
}

// The path filled even-odd, and kept as the current path for a stroke.
inline void fill_kept(cairo_t* cr, const cairo_path_t* path, const double (&rgba)[4]) {
    cairo_append_path(cr, path);
    cairo_set_source_rgba(cr, rgba[0], rgba[1], rgba[2], rgba[3]);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill_preserve(cr);
}

}  // namespace ostrilo::gui
