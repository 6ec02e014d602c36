// A tile's pixels as the toolkit's 24-bit tile holds them while it is
// drawn: Cairo's RGB24 words. One tile may be drawn as bands of whole rows
// on separate threads, each band its own Cairo surface over the same words,
// clipped to its rows: Cairo writes a pixel of a band as it writes it with
// the whole tile drawn at once, antialiased edges across band borders too.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <cairo.h>

#include "gui/viewer/cairo_fill.hpp"

namespace ostrilo::gui {

// Rows [top, bottom) of a tile.
struct TileRows {
    int top = 0, bottom = 0;
};

// `count` bands of whole rows, in order, together the `side` rows.
std::vector<TileRows> tile_bands(int side, int count);

// Whether device rows [top, bottom] (an extent in pixels, fractional) may
// write into `rows` when drawn, `reach` pixels of spread (antialiasing, half
// a pen) allowed around them.
bool meets_rows(double top, double bottom, double reach, TileRows rows);

// Whether the line (x0, y0, x1, y1) in device pixels, stroked `width` wide
// with round caps, may write into `rows` of a tile `side` pixels wide.
bool stroke_meets(const std::array<double, 4>& line, double width, TileRows rows, int side);

// A shape's rings as the current path for a fill, without antialiasing or
// with, that writes only `rows`: each run of edges lying wholly above the
// rows, or wholly below, becomes one edge from its first point to its last,
// which lies there too. Cairo drops such edges before it rasterises the
// rows, so the rows come out as from the whole shape. Where the edges left
// would be Cairo's axis-aligned kind (filled another way), the whole shape
// goes instead. `scratch` is kept from one shape to the next.
struct BandScratch {
    std::vector<Vec2> kept;
    std::vector<std::size_t> ends;
};
void trace_shape_in_rows(cairo_t* cr, const PlanShape& shape, const ViewTransform& view, TileRows rows,
                         BandScratch& scratch);
// The rings of a shape as bands read them, made once for all of a shape's
// bands: its points (in metres, or in the millimetres of its path) and the
// extent in y of each chunk of CHUNK of them, so that a band passes over a
// chunk lying wholly above or below it without reading its points.
struct BandRings {
    static constexpr std::size_t CHUNK = 32;
    bool metres = false;
    bool lines_only = true;
    std::vector<Vec2> points;
    std::vector<std::size_t> ends;  // one past each ring's last point (of three or more)
    std::vector<std::array<double, 2>> chunk_y;  // points [c * CHUNK, (c + 1) * CHUNK): lowest and highest y
};
BandRings band_rings(const PlanShape& shape);
// The same as the call above, `rings` made of `shape` by band_rings.
void trace_shape_in_rows(cairo_t* cr, const PlanShape& shape, const BandRings& rings, const ViewTransform& view,
                         TileRows rows, BandScratch& scratch);

// A square tile's words, 0xFFRRGGBB, rows one after another.
class TilePixels {
public:
    explicit TilePixels(int side);
    int side() const { return side_; }
    std::uint32_t* row(int y) const { return words_.get() + static_cast<std::ptrdiff_t>(y) * side_; }

private:
    int side_;
    std::unique_ptr<std::uint32_t[]> words_;  // left unset: each band writes its own rows first
};

// A Cairo surface and context drawing on the rows of a tile's words.
class TileSurface {
public:
    TileSurface(TilePixels& pixels, TileRows rows);
    TileSurface(const TileSurface&) = delete;
    TileSurface& operator=(const TileSurface&) = delete;
    ~TileSurface();
    cairo_surface_t* surface() const { return surface_; }
    TileRows rows() const { return rows_; }
    // Clipped to the rows, made once the pixels are in.
    cairo_t* context();
    // The rows set to one pixel, to a tile's RGB pixels (3 bytes each), or
    // to the same rows of another tile's words.
    void fill(std::uint32_t pixel);
    void load(const unsigned char* rgb);
    void load(const TilePixels& from);
    // The rows into a tile's RGB pixels.
    void store(unsigned char* rgb);

private:
    TilePixels& pixels_;
    TileRows rows_;
    cairo_surface_t* surface_;
    cairo_t* cr_ = nullptr;
};

// A finished tile: its words and a Cairo surface over all of them, painted
// from straight onto a frame's surface. A frame shows a dozen new tiles a
// wheel step; turning each into the toolkit's bitmap (an RGB copy, then the
// toolkit's own copies) took longer than drawing some of them.
class TileImage {
public:
    explicit TileImage(std::unique_ptr<TilePixels> pixels);
    TileImage(const TileImage&) = delete;
    TileImage& operator=(const TileImage&) = delete;
    ~TileImage();
    const TilePixels& pixels() const { return *pixels_; }
    cairo_surface_t* surface() const { return surface_; }
    // Its pixels as RGB, 3 bytes each, row after row.
    void store(unsigned char* rgb) const;

private:
    std::unique_ptr<TilePixels> pixels_;
    cairo_surface_t* surface_;
};

}  // namespace ostrilo::gui
