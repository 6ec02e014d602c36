// Boxes filled into a tile's pixels without the drawing back end: most cells
// are axis-aligned boxes, far cheaper to blend here than to rasterise as
// paths, and blended with the same rounding the back end's fills give.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gui/viewer/transform.hpp"
#include "ostrilo/geom.hpp"

namespace ostrilo::gui {

// Pixels the boxes of a tile are filled into: its RGB image, or, while
// the painter of its paths holds them, the painter's 32-bit surface
// (so the pixels are not copied out and in again for each layer).
struct PixelRows {
    unsigned char* data;
    int w, h;
    std::ptrdiff_t stride;  // bytes a row
    int step;               // bytes a pixel
    int r, g, b;            // each channel's byte in a pixel
};

// The first pixel of n whose centre lies past `edge`: a pixel is covered when
// its centre lies inside a box, the rule of the drawing back end without
// antialiasing; far-off boxes of a deep zoom are held in range. ceil(v)
// clamped to [0, n], without the rounding call: a tile places millions of
// boxes a step.
inline int first_covered(double edge, int n) {
    const double v = edge - 0.5;
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(n)) return n;
    const int whole = static_cast<int>(v);
    return whole + (static_cast<double>(whole) < v ? 1 : 0);
}

// The pixels of a w x h tile placed at `offset` and `scale` that a box (in
// metres) fills: columns [x0, x1), rows [y0, y1).
struct BoxPixels {
    int x0, x1, y0, y1;
};
inline BoxPixels box_pixels(const Bounds& box, Vec2 offset, double scale, int w, int h) {
    return {first_covered(offset[0] + box.xmin * scale, w), first_covered(offset[0] + box.xmax * scale, w),
            first_covered(offset[1] + box.ymin * scale, h), first_covered(offset[1] + box.ymax * scale, h)};
}

// Blends `rgb` at `alpha` (0..255, 255 opaque) over the pixels of columns
// [x0, x1) and rows [y0, y1), which lie inside `into`; a pixel's other
// bytes (a surface's alpha) are left as they are.
void blend_box(const PixelRows& into, int x0, int x1, int y0, int y1, const std::uint8_t* rgb, int alpha);

}  // namespace ostrilo::gui
