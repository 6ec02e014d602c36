// Boxes filled into a tile's pixels without the drawing back end: most cells
// are axis-aligned boxes, far cheaper to blend here than to rasterise as
// paths, and blended with the same rounding the back end's fills give.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Blends `rgb` at `alpha` (0..255, 255 opaque) over the pixels of columns
// [x0, x1) and rows [y0, y1), which lie inside `into`; a pixel's other
// bytes (a surface's alpha) are left as they are.
void blend_box(const PixelRows& into, int x0, int x1, int y0, int y1, const std::uint8_t* rgb, int alpha);

}  // namespace ostrilo::gui
