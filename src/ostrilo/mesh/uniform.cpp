// The uniform grid's pieces: one layer's copper cut square by square, band by
// band and strip by strip, whole squares handed out uncut.
#include <algorithm>
#include <cmath>

#include "ostrilo/mesh.hpp"
#include "ostrilo/mesh/clip.hpp"
#include "ostrilo/mesh/rings.hpp"
#include "ostrilo/mesh/tuning.hpp"

namespace ostrilo {

using meshing::BAND_COORDS;
using meshing::BLOCK_COORDS;
using meshing::BLOCK_SQUARES;
using meshing::clip_rect;
using meshing::collect_polygons;
using meshing::coordinate_count;
using meshing::for_each_ring;
using meshing::split_polygons;

IndexRange index_range(double low, double high, double origin, double step) {
    double a = std::floor((low - origin) / step + 1e-10);
    double b = std::ceil((high - origin) / step - 1e-10);
    IndexRange r{static_cast<std::int64_t>(a), static_cast<std::int64_t>(b)};
    if (r.end < r.begin) r.end = r.begin;
    return r;
}

std::vector<UniformSpan> uniform_spans(const Geom& copper, double origin_y, double mesh_size) {
    std::vector<const GEOSGeometry*> polygons;
    collect_polygons(copper.get(), polygons);
    std::vector<UniformSpan> out;
    for (std::size_t p = 0; p < polygons.size(); ++p) {
        double ymin = 0.0, ymax = 0.0;
        GEOSGeom_getYMin_r(geos(), polygons[p], &ymin);
        GEOSGeom_getYMax_r(geos(), polygons[p], &ymax);
        // Spans start where the bands of a large polygon start, so that a
        // span's pieces are cut from the same band clips as a whole pass's.
        IndexRange rows = index_range(ymin, ymax, origin_y, mesh_size);
        for (std::int64_t r = rows.begin; r < rows.end; r += BLOCK_SQUARES)
            out.push_back(UniformSpan{p, IndexRange{r, std::min(r + BLOCK_SQUARES, rows.end)}, polygons[p]});
    }
    return out;
}

struct UniformFragments::State {
    Geom copper;
    double ox, oy, m;
    Cancel cancel;
    std::optional<IndexRange> only_rows;  // a span's rows of its one polygon
    std::vector<const GEOSGeometry*> polygons;
    std::size_t polygon = 0;
    bool polygon_started = false;
    Bounds envelope;
    IndexRange rows;
    std::int64_t row = 0;
    Geom row_geometry;  // the current row of the current polygon
    bool banded = false;
    Geom band;  // the current band of rows of a large polygon
    std::int64_t band_end = 0;
    std::vector<const GEOSGeometry*> strips;
    std::size_t strip = 0;
    std::vector<Fragment> pending;  // the current strip's pieces, handed out from `head`
    std::size_t head = 0;
    std::vector<Geom> parts;
    std::vector<double> buf;
    std::vector<char> cut;
    std::vector<double> crossings;

    double gx(std::int64_t ix) const { return ox + static_cast<double>(ix) * m; }
    double gy(std::int64_t iy) const { return oy + static_cast<double>(iy) * m; }

    // Cuts one strip of row iy into its fragments, appended to `pending`.
    void cut_strip(const GEOSGeometry* strip_polygon) {
        double y0 = gy(row), y1 = gy(row + 1);
        double sx0 = 0, sx1 = 0;
        GEOSGeom_getXMin_r(geos(), strip_polygon, &sx0);
        GEOSGeom_getXMax_r(geos(), strip_polygon, &sx1);
        IndexRange cols = index_range(sx0, sx1, ox, m);
        if (cols.empty()) return;
        auto n = static_cast<std::size_t>(cols.end - cols.begin);
        cut.assign(n, 0);
        crossings.clear();
        double yc = 0.5 * (y0 + y1);
        // A square that no boundary edge of the strip enters (edges along the
        // row's own top and bottom lines aside) lies wholly inside or wholly
        // outside it; the crossings of the row's mid-line tell which.
        for_each_ring(strip_polygon, buf, [&](const std::vector<double>& xy) {
            std::size_t count = xy.size() / 2;
            for (std::size_t i = 0; i + 1 < count; ++i) {
                double ax = xy[2 * i], ay = xy[2 * i + 1], bx = xy[2 * i + 2], by = xy[2 * i + 3];
                if ((ay > yc) != (by > yc)) crossings.push_back(ax + (yc - ay) * (bx - ax) / (by - ay));
                if ((ay == y0 && by == y0) || (ay == y1 && by == y1)) continue;
                // The columns whose open x-interval the edge's x-range meets,
                // decided on the same lattice values that bound the squares.
                double lo = std::min(ax, bx), hi = std::max(ax, bx);
                auto c0 = static_cast<std::int64_t>(std::floor((lo - ox) / m));
                while (gx(c0) > lo) --c0;
                while (gx(c0 + 1) <= lo) ++c0;
                std::int64_t c1 = c0;
                if (hi > lo) {
                    c1 = static_cast<std::int64_t>(std::floor((hi - ox) / m));
                    while (gx(c1) >= hi) --c1;
                    while (gx(c1 + 1) < hi) ++c1;
                } else if (gx(c0) == lo) {
                    continue;  // a vertical edge on a grid line enters no square
                }
                c0 = std::max(c0, cols.begin);
                c1 = std::min(c1, cols.end - 1);
                for (std::int64_t c = c0; c <= c1; ++c) cut[static_cast<std::size_t>(c - cols.begin)] = 1;
            }
        });
        std::sort(crossings.begin(), crossings.end());
        // A long strip is cut block by block first, so a square never walks
        // the whole strip.
        const bool blocks = coordinate_count(strip_polygon) > BLOCK_COORDS;
        Geom block;
        std::int64_t block_end = cols.begin;
        for (std::int64_t ix = cols.begin; ix < cols.end; ++ix) {
            double x0 = gx(ix), x1 = gx(ix + 1);
            if (cut[static_cast<std::size_t>(ix - cols.begin)]) {
                const GEOSGeometry* source = strip_polygon;
                if (blocks) {
                    if (ix >= block_end) {
                        block_end = std::min(ix + BLOCK_SQUARES, cols.end);
                        block = clip_rect(strip_polygon, x0, y0, gx(block_end), y1);
                    }
                    if (block.empty()) continue;
                    source = block.get();
                }
                Geom g = clip_rect(source, x0, y0, x1, y1);
                parts.clear();
                split_polygons(g, parts);
                for (auto& p : parts) pending.push_back(Fragment{ix, row, std::move(p), false});
                continue;
            }
            double xc = 0.5 * (x0 + x1);
            auto left = std::lower_bound(crossings.begin(), crossings.end(), xc) - crossings.begin();
            if (left % 2 == 1) pending.push_back(Fragment{ix, row, make_lazy_box(x0, y0, x1, y1), true});
        }
    }

    // Fills `pending` with the next strip's fragments; false once exhausted.
    bool advance() {
        while (true) {
            if (strip < strips.size()) {
                cut_strip(strips[strip++]);
                return true;
            }
            if (polygon_started && row + 1 < rows.end) {
                ++row;
            } else {
                if (polygon_started) ++polygon;
                if (polygon >= polygons.size()) return false;
                polygon_started = true;
                const GEOSGeometry* p = polygons[polygon];
                GEOSGeom_getXMin_r(geos(), p, &envelope.xmin);
                GEOSGeom_getYMin_r(geos(), p, &envelope.ymin);
                GEOSGeom_getXMax_r(geos(), p, &envelope.xmax);
                GEOSGeom_getYMax_r(geos(), p, &envelope.ymax);
                rows = index_range(envelope.ymin, envelope.ymax, oy, m);
                if (only_rows) {
                    rows.begin = std::max(rows.begin, only_rows->begin);
                    rows.end = std::min(rows.end, only_rows->end);
                }
                if (rows.empty()) {
                    polygon_started = false;
                    ++polygon;
                    continue;
                }
                row = rows.begin;
                banded = coordinate_count(p) > BAND_COORDS;
                band_end = row;
                band = Geom();
            }
            check_cancel(cancel);
            const GEOSGeometry* source = polygons[polygon];
            if (banded) {
                // A large polygon is cut into bands of rows first, so a row
                // never walks the whole polygon.
                if (row >= band_end) {
                    band_end = std::min(row + BLOCK_SQUARES, rows.end);
                    band = clip_rect(source, envelope.xmin - m, gy(row), envelope.xmax + m, gy(band_end));
                }
                source = band.get();
            }
            strips.clear();
            strip = 0;
            if (banded && band.empty()) continue;
            row_geometry = clip_rect(source, envelope.xmin - m, gy(row), envelope.xmax + m, gy(row + 1));
            collect_polygons(row_geometry.get(), strips);
        }
    }
};

UniformFragments::UniformFragments(const Geom& copper, double origin_x, double origin_y, double mesh_size,
                                   const Cancel& cancel)
    : s_(std::make_unique<State>()) {
    s_->copper = copper;
    s_->ox = origin_x;
    s_->oy = origin_y;
    s_->m = mesh_size;
    s_->cancel = cancel;
    collect_polygons(s_->copper.get(), s_->polygons);
}

UniformFragments::UniformFragments(const Geom& copper, double origin_x, double origin_y, double mesh_size,
                                   const UniformSpan& span, const Cancel& cancel)
    : s_(std::make_unique<State>()) {
    s_->copper = copper;
    s_->ox = origin_x;
    s_->oy = origin_y;
    s_->m = mesh_size;
    s_->cancel = cancel;
    const GEOSGeometry* polygon = span.part;
    if (polygon == nullptr) {
        collect_polygons(s_->copper.get(), s_->polygons);
        polygon = span.polygon < s_->polygons.size() ? s_->polygons[span.polygon] : nullptr;
        s_->polygons.clear();
    }
    if (polygon != nullptr) s_->polygons.push_back(polygon);
    s_->only_rows = span.rows;
}

UniformFragments::~UniformFragments() = default;

bool UniformFragments::next(Fragment& out) {
    while (s_->head >= s_->pending.size()) {
        s_->pending.clear();
        s_->head = 0;
        if (!s_->advance()) return false;
    }
    out = std::move(s_->pending[s_->head++]);
    return true;
}

}  // namespace ostrilo
