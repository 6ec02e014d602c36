#include "gui/viewer/tile_surface.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

namespace ostrilo::gui {

namespace {
cairo_surface_t* surface_over(const TilePixels& pixels) {
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(pixels.row(0)), CAIRO_FORMAT_RGB24, pixels.side(), pixels.side(),
        pixels.side() * 4);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        throw std::bad_alloc();
    }
    return surface;
}
}  // namespace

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

namespace {

// Past a pixel beyond the rows, so that fixed-point rounding keeps a point there.
constexpr double kBeyond = 1.0;

// -1 above the rows, 1 below, 0 reaching them.
int side_of(double row, TileRows rows) { return row < rows.top - kBeyond ? -1 : row > rows.bottom + kBeyond ? 1 : 0; }

// Appends to scratch.kept the ring of scratch.points with the inner points of
// runs of edges outside the rows left out; true when an edge kept is
// neither level nor upright by more than a pixel either way.
bool thin_ring(BandScratch& s, double scale, TileRows rows) {
    const std::size_t n = s.points.size();
    bool slanted = false;
    const std::size_t start = s.kept.size();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t before = (k + n - 1) % n, after = (k + 1) % n;
        const int here = side_of(s.rows[k], rows);
        const bool out_before = here != 0 && side_of(s.rows[before], rows) == here;
        const bool out_after = here != 0 && side_of(s.rows[after], rows) == here;
        if (out_before && out_after) continue;
        s.kept.push_back(s.points[k]);
        if (!out_after) {
            const double dx = (s.points[after][0] - s.points[k][0]) * scale, dy = s.rows[after] - s.rows[k];
            slanted = slanted || (std::abs(dx) >= 1.0 && std::abs(dy) >= 1.0);
        }
    }
    if (s.kept.size() > start) s.ends.push_back(s.kept.size());
    return slanted;
}

// The shape's rings, each through thin_ring; true when one kept a slanted edge.
bool thin_rings(const PlanShape& shape, const ViewTransform& view, TileRows rows, BandScratch& s) {
    s.kept.clear();
    s.ends.clear();
    bool slanted = false;
    auto ring_done = [&](double scale) {
        // A lone point (the move Cairo puts after a closed ring) draws nothing.
        if (s.points.size() >= 3) slanted = thin_ring(s, scale, rows) || slanted;
        s.points.clear();
        s.rows.clear();
    };
    if (shape.rings) {
        each_ring(
            *shape.rings, [&](const Pt& p) { return to_screen(view, p.x, p.y); },
            [&](const Vec2& p) { s.points.push_back(p), s.rows.push_back(p[1]); },
            [&](const Vec2& p) { s.points.push_back(p), s.rows.push_back(p[1]); }, [&] { ring_done(1.0); });
        return slanted;
    }
    // A cached path, in millimetres under the tile's matrix.
    const double per_mm = view.scale / 1000.0;
    const cairo_path_t& path = *shape.path;
    for (int i = 0; i < path.num_data; i += path.data[i].header.length) {
        const cairo_path_data_t& d = path.data[i];
        if (d.header.type == CAIRO_PATH_MOVE_TO) ring_done(per_mm);
        if (d.header.type == CAIRO_PATH_MOVE_TO || d.header.type == CAIRO_PATH_LINE_TO) {
            s.points.push_back({path.data[i + 1].point.x, path.data[i + 1].point.y});
            s.rows.push_back(view.offset[1] + path.data[i + 1].point.y * per_mm);
        }
        if (d.header.type == CAIRO_PATH_CLOSE_PATH) ring_done(per_mm);
    }
    ring_done(per_mm);
    return slanted;
}

bool only_lines(const PlanShape& shape) {
    if (!shape.path) return true;
    for (int i = 0; i < shape.path->num_data; i += shape.path->data[i].header.length)
        if (shape.path->data[i].header.type == CAIRO_PATH_CURVE_TO) return false;
    return true;
}

}  // namespace

void trace_shape_in_rows(cairo_t* cr, const PlanShape& shape, const ViewTransform& view, TileRows rows,
                         BandScratch& scratch) {
    if (!only_lines(shape) || !thin_rings(shape, view, rows, scratch)) {
        trace_shape(cr, shape, view);
        return;
    }
    std::size_t k = 0;
    for (const std::size_t end : scratch.ends) {
        cairo_move_to(cr, scratch.kept[k][0], scratch.kept[k][1]);
        for (++k; k < end; ++k) cairo_line_to(cr, scratch.kept[k][0], scratch.kept[k][1]);
        cairo_close_path(cr);
    }
}

TilePixels::TilePixels(int side) : side_(side), words_(new std::uint32_t[static_cast<std::size_t>(side) * side]) {}

TileSurface::TileSurface(TilePixels& pixels, TileRows rows)
    : pixels_(pixels), rows_(rows), surface_(surface_over(pixels)) {}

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

void TileSurface::load(const TilePixels& from) {
    const std::size_t words = static_cast<std::size_t>(pixels_.side());
    for (int y = rows_.top; y < rows_.bottom; ++y) std::copy_n(from.row(y), words, pixels_.row(y));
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

TileImage::TileImage(std::unique_ptr<TilePixels> pixels)
    : pixels_(std::move(pixels)), surface_(surface_over(*pixels_)) {}

TileImage::~TileImage() { cairo_surface_destroy(surface_); }

void TileImage::store(unsigned char* rgb) const {
    TileSurface all(*pixels_, {0, pixels_->side()});
    all.store(rgb);
}

}  // namespace ostrilo::gui
