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

bool stroke_meets(const std::array<double, 4>& line, double width, TileRows rows, int side) {
    // No further than half its pen and a pixel of antialiasing past its ends.
    const double reach = width / 2 + 1.0;
    return meets_rows(std::min(line[1], line[3]), std::max(line[1], line[3]), reach, rows) &&
           meets_rows(std::min(line[0], line[2]), std::max(line[0], line[2]), reach, {0, side});
}

namespace {

// Past a pixel beyond the rows, so that fixed-point rounding keeps a point there.
constexpr double kBeyond = 1.0;

// -1 above the rows, 1 below, 0 reaching them.
int side_of(double row, TileRows rows) { return row < rows.top - kBeyond ? -1 : row > rows.bottom + kBeyond ? 1 : 0; }

// The points of a shape's rings where a band reads them: as drawn (tile
// pixels, or the path's millimetres) and their device rows, each worked out
// as the whole shape's drawing does.
class Placed {
public:
    Placed(const BandRings& r, const ViewTransform& view)
        : r_(r), view_(view), per_unit_(r.metres ? view.scale : view.scale / 1000.0) {}
    Vec2 at(std::size_t k) const {
        const Vec2& p = r_.points[k];
        return r_.metres ? to_screen(view_, p[0], p[1]) : p;
    }
    double row(std::size_t k) const { return row_of(r_.points[k][1]); }
    double row_of(double y) const { return r_.metres ? to_screen(view_, 0.0, y)[1] : view_.offset[1] + y * per_unit_; }
    // What a difference of two placed x values is in pixels.
    double x_scale() const { return r_.metres ? 1.0 : per_unit_; }
    // The side of the rows all points of chunk c lie on, 0 for none: rows
    // only grow with y, so its extent's rows bound theirs.
    int chunk_side(std::size_t c, TileRows rows) const {
        const int top = side_of(row_of(r_.chunk_y[c][0]), rows), bottom = side_of(row_of(r_.chunk_y[c][1]), rows);
        return top == bottom ? top : 0;
    }

private:
    const BandRings& r_;
    const ViewTransform& view_;
    double per_unit_;
};

// Appends to scratch.kept ring [s, e) with the inner points of runs of
// edges outside the rows left out; true when an edge kept is neither level
// nor upright by more than a pixel either way. The inner points of a whole
// chunk on one side are passed over unread.
bool thin_ring(const Placed& placed, std::size_t s, std::size_t e, TileRows rows, BandScratch& out) {
    constexpr std::size_t K = BandRings::CHUNK;
    const std::size_t n = e - s;
    bool slanted = false;
    const std::size_t start = out.kept.size();
    auto side = [&](std::size_t k) { return side_of(placed.row(k), rows); };
    auto visit = [&](std::size_t k) {
        const std::size_t before = k == s ? e - 1 : k - 1, after = k + 1 == e ? s : k + 1;
        const int here = side(k);
        const bool out_before = here != 0 && side(before) == here;
        const bool out_after = here != 0 && side(after) == here;
        if (out_before && out_after) return;
        const Vec2 p = placed.at(k);
        out.kept.push_back(p);
        if (!out_after) {
            const double dx = (placed.at(after)[0] - p[0]) * placed.x_scale(), dy = placed.row(after) - placed.row(k);
            slanted = slanted || (std::abs(dx) >= 1.0 && std::abs(dy) >= 1.0);
        }
    };
    for (std::size_t k = s; k < e; ++k) {
        // A chunk wholly inside the ring and on one side: only its ends may stay.
        if (k % K == 0 && k + K <= e && n > 2 && placed.chunk_side(k / K, rows) != 0) {
            visit(k);
            k += K - 1;
        }
        visit(k);
    }
    if (out.kept.size() > start) out.ends.push_back(out.kept.size());
    return slanted;
}

}  // namespace

BandRings band_rings(const PlanShape& shape) {
    BandRings r;
    auto ring_done = [&](std::size_t from) {
        // A lone point (the move Cairo puts after a closed ring) draws nothing.
        if (r.points.size() - from < 3)
            r.points.resize(from);
        else
            r.ends.push_back(r.points.size());
    };
    if (shape.rings) {
        r.metres = true;
        for (const Pt& p : shape.rings->points) r.points.push_back({p.x, p.y});
        r.ends = shape.rings->ends;
    } else if (shape.path) {
        const cairo_path_t& path = *shape.path;
        std::size_t from = 0;
        for (int i = 0; i < path.num_data; i += path.data[i].header.length) {
            const cairo_path_data_t& d = path.data[i];
            if (d.header.type == CAIRO_PATH_CURVE_TO) r.lines_only = false;
            if (d.header.type == CAIRO_PATH_MOVE_TO) ring_done(from), from = r.points.size();
            if (d.header.type == CAIRO_PATH_MOVE_TO || d.header.type == CAIRO_PATH_LINE_TO)
                r.points.push_back({path.data[i + 1].point.x, path.data[i + 1].point.y});
            if (d.header.type == CAIRO_PATH_CLOSE_PATH) ring_done(from), from = r.points.size();
        }
        ring_done(from);
    }
    for (std::size_t c = 0; c * BandRings::CHUNK < r.points.size(); ++c) {
        const std::size_t a = c * BandRings::CHUNK, b = std::min(r.points.size(), a + BandRings::CHUNK);
        double low = r.points[a][1], high = low;
        for (std::size_t k = a + 1; k < b; ++k) low = std::min(low, r.points[k][1]), high = std::max(high, r.points[k][1]);
        r.chunk_y.push_back({low, high});
    }
    return r;
}

void trace_shape_in_rows(cairo_t* cr, const PlanShape& shape, const BandRings& rings, const ViewTransform& view,
                         TileRows rows, BandScratch& scratch) {
    scratch.kept.clear();
    scratch.ends.clear();
    bool slanted = false;
    if (rings.lines_only) {
        const Placed placed(rings, view);
        std::size_t s = 0;
        for (const std::size_t e : rings.ends) {
            slanted = thin_ring(placed, s, e, rows, scratch) || slanted;
            s = e;
        }
    }
    if (!slanted) {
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

void trace_shape_in_rows(cairo_t* cr, const PlanShape& shape, const ViewTransform& view, TileRows rows,
                         BandScratch& scratch) {
    trace_shape_in_rows(cr, shape, band_rings(shape), view, rows, scratch);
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
