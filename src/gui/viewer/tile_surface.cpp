#include "gui/viewer/tile_surface.hpp"

#include <algorithm>
#include <new>

namespace ostrilo::gui {

std::vector<TileRows> tile_bands(int side, int count) {
    count = std::clamp(count, 1, std::max(side, 1));
    std::vector<TileRows> bands;
    for (int k = 0; k < count; ++k) bands.push_back({side * k / count, side * (k + 1) / count});
    return bands;
}

bool meets_rows(double top, double bottom, double reach, TileRows rows) {
    // A pixel row y holds device y in [y, y + 1).
    return bottom + reach >= rows.top && top - reach < rows.bottom;
}

TilePixels::TilePixels(int side) : side_(side), words_(new std::uint32_t[static_cast<std::size_t>(side) * side]) {}

TileSurface::TileSurface(TilePixels& pixels, TileRows rows)
    : pixels_(pixels),
      rows_(rows),
      surface_(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.row(0)),
                                                   CAIRO_FORMAT_RGB24, pixels.side(), pixels.side(),
                                                   pixels.side() * 4)) {
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface_);
        throw std::bad_alloc();
    }
}

TileSurface::~TileSurface() {
    if (cr_) cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

cairo_t* TileSurface::context() {
    if (!cr_) {
        cr_ = cairo_create(surface_);
        // Whole rows only: a clip of fractional rows would blend its edges.
        cairo_rectangle(cr_, 0, rows_.top, pixels_.side(), rows_.bottom - rows_.top);
        cairo_clip(cr_);
    }
    return cr_;
}

void TileSurface::fill(std::uint32_t pixel) {
    for (int y = rows_.top; y < rows_.bottom; ++y) std::fill_n(pixels_.row(y), pixels_.side(), pixel);
    cairo_surface_mark_dirty(surface_);
}

void TileSurface::load(const unsigned char* rgb) {
    const int side = pixels_.side();
    rgb += static_cast<std::ptrdiff_t>(rows_.top) * side * 3;
    for (int y = rows_.top; y < rows_.bottom; ++y) {
        std::uint32_t* r = pixels_.row(y);
        for (int x = 0; x < side; ++x, rgb += 3)
            r[x] = 0xFF000000u | std::uint32_t{rgb[0]} << 16 | std::uint32_t{rgb[1]} << 8 | rgb[2];
    }
    cairo_surface_mark_dirty(surface_);
}

void TileSurface::store(unsigned char* rgb) {
    cairo_surface_flush(surface_);
    const int side = pixels_.side();
    rgb += static_cast<std::ptrdiff_t>(rows_.top) * side * 3;
    for (int y = rows_.top; y < rows_.bottom; ++y) {
        const std::uint32_t* r = pixels_.row(y);
        for (int x = 0; x < side; ++x, rgb += 3) {
            rgb[0] = static_cast<unsigned char>(r[x] >> 16);
            rgb[1] = static_cast<unsigned char>(r[x] >> 8);
            rgb[2] = static_cast<unsigned char>(r[x]);
        }
    }
}

}  // namespace ostrilo::gui
