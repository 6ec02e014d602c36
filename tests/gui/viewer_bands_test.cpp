// A tile drawn as bands of whole rows, each its own Cairo surface clipped to
// its rows, against the same tile drawn at once: the bytes must be the
// same, antialiased edges and strokes that cross band borders included, and
// large fills thinned to a band's rows included (and shapes beside the tile,
// whose runs of points there must stay: Cairo's antialiasing takes a pixel
// row another way where an edge begins in it, beside the tile too); and
// a band must write nothing outside its rows (the bands of a tile are drawn
// side by side into one buffer).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <cairo.h>

#include "gui/viewer/cairo_fill.hpp"
#include "gui/viewer/tile_surface.hpp"
#include "ostrilo/threads.hpp"

namespace ostrilo::gui {
namespace {

constexpr int kSide = 518;
constexpr std::uint32_t kBackground = 0xFF0B121Du;

// Rings in metres of a polygon given in millimetres.
ShapeRings rings_mm(const std::vector<std::vector<std::array<double, 2>>>& rings) {
    ShapeRings out;
    for (const auto& ring : rings) {
        for (const auto& p : ring) out.points.push_back({p[0] / 1000.0, p[1] / 1000.0});
        out.ends.push_back(out.points.size());
    }
    return out;
}

std::vector<std::array<double, 2>> circle_mm(double cx, double cy, double r, int n) {
    std::vector<std::array<double, 2>> ring;
    for (int k = 0; k < n; ++k)
        ring.push_back({cx + r * std::cos(2 * M_PI * k / n), cy + r * std::sin(2 * M_PI * k / n)});
    return ring;
}

// A scene of shapes that cross the tile's rows at every kind of slope, some
// thinner than a pixel and some within a fraction of a pixel of a border.
struct Scene {
    std::vector<ShapeRings> fills;
    ShapeRings stroked;
};

Scene scene() {
    Scene s;
    s.fills.push_back(rings_mm({{{0.1, 0.2}, {26.0, 3.1}, {13.0, 25.9}}}));              // long shallow edges
    s.fills.push_back(rings_mm({circle_mm(13.0, 13.0, 9.3, 97), circle_mm(13.5, 12.6, 4.1, 41)}));  // a hole
    s.fills.push_back(rings_mm({{{2.0, 12.96}, {24.0, 13.01}, {24.0, 13.05}, {2.0, 13.0}}}));  // a sliver along a row
    s.fills.push_back(rings_mm({{{12.97, 0.5}, {13.03, 0.5}, {13.2, 25.5}, {13.1, 25.5}}}));   // a sliver across rows
    for (int k = 0; k < 40; ++k) {
        const double y = 0.3 + 0.641 * k, x = 0.5 + 0.613 * k;  // small shapes at every sub-pixel phase
        s.fills.push_back(rings_mm({{{x, y}, {x + 0.31, y + 0.07}, {x + 0.12, y + 0.23}}}));
    }
    s.stroked = rings_mm({{{1.0, 24.0}, {12.9, 1.3}, {25.0, 24.7}, {3.0, 13.02}}});
    // Large shapes, as the board's zones: a wavy ring of many points reaching
    // past the tile on every side, with a hole, and a staircase of level and
    // upright edges only (which Cairo fills its own way).
    std::vector<std::array<double, 2>> wave, stairs;
    for (int k = 0; k < 2000; ++k) {
        const double t = 2 * M_PI * k / 2000;
        const double r = 16.0 + 3.0 * std::sin(37 * t) + 0.4 * std::sin(501 * t);
        wave.push_back({13.0 + r * std::cos(t), 13.0 + r * std::sin(t)});
    }
    s.fills.push_back(rings_mm({wave, circle_mm(12.0, 14.0, 3.3, 300)}));
    for (int k = 0; k < 150; ++k) stairs.push_back({-3.0 + 0.21 * k, -3.0 + 0.2 * k}), stairs.push_back({-2.79 + 0.21 * k, -3.0 + 0.2 * k});
    stairs.push_back({-3.0, 27.0});
    s.fills.push_back(rings_mm({stairs}));
    // Beside the tile: combs whose teeth reach in from far left and far
    // right, their backs runs of points beyond the columns broken by every
    // tooth, and a ring wholly left of the tile.
    std::vector<std::array<double, 2>> left_comb, right_comb;
    for (int k = 0; k < 60; ++k) {
        const double y = -2.0 + 0.5 * k;
        left_comb.push_back({-40.0 - 0.3 * (k % 7), y});
        left_comb.push_back({-9.0, y + 0.01});
        left_comb.push_back({1.5 + 0.37 * (k % 5), y + 0.2});
        left_comb.push_back({-9.5, y + 0.33});
        right_comb.push_back({70.0 + 0.3 * (k % 4), 28.0 - 0.5 * k});
        right_comb.push_back({24.8 - 0.41 * (k % 6), 27.85 - 0.5 * k});
        right_comb.push_back({41.0, 27.7 - 0.5 * k});
    }
    left_comb.push_back({-40.0, 29.0});
    right_comb.push_back({70.0, -3.0});
    s.fills.push_back(rings_mm({left_comb}));
    s.fills.push_back(rings_mm({right_comb}));
    s.fills.push_back(rings_mm({circle_mm(-30.0, 10.0, 6.0, 120)}));
    return s;
}

struct Case {
    const char* name;
    double scale;  // px/m
    Vec2 offset;
    bool millimetres;  // as a cached path under the tile's millimetre matrix, or in tile pixels
    cairo_antialias_t antialias;
    bool thinned = false;  // a band's large fills thinned to its rows
};

// The shapes drawn as the tiles draw them: fills even-odd with the
// toolkit's calls, then a round-capped stroke of 0.7 px.
void draw(cairo_t* cr, const Scene& scene, const Case& c, TileRows rows) {
    const ViewTransform view{c.scale, c.offset};
    cairo_set_antialias(cr, c.antialias);
    std::vector<std::unique_ptr<cairo_path_t, void (*)(cairo_path_t*)>> paths;
    if (c.millimetres) {
        cairo_translate(cr, c.offset[0], c.offset[1]);
        cairo_scale(cr, c.scale / 1000.0, c.scale / 1000.0);
    }
    auto shape_of = [&](const ShapeRings& rings) -> PlanShape {
        if (!c.millimetres) return {nullptr, &rings};
        // Held in millimetres as the viewer caches a path.
        cairo_save(cr);
        cairo_identity_matrix(cr);
        cairo_new_path(cr);
        each_ring(
            rings, [](const Pt& p) { return Vec2{p.x * 1000.0, p.y * 1000.0}; },
            [&](const Vec2& p) { cairo_move_to(cr, p[0], p[1]); }, [&](const Vec2& p) { cairo_line_to(cr, p[0], p[1]); },
            [&] { cairo_close_path(cr); });
        paths.emplace_back(cairo_copy_path(cr), cairo_path_destroy);
        cairo_new_path(cr);
        cairo_restore(cr);
        return {paths.back().get(), nullptr};
    };
    double hue = 0.1;
    BandScratch scratch;
    for (const ShapeRings& rings : scene.fills) {
        hue = std::fmod(hue + 0.37, 1.0);
        const double rgba[4] = {hue, 1.0 - hue, 0.5, 0.86};
        if (c.thinned)
            trace_shape_in_rows(cr, shape_of(rings), view, rows, scratch);
        else
            trace_shape(cr, shape_of(rings), view);
        fill_current(cr, rgba);
        cairo_new_path(cr);
    }
    fill_kept(cr, shape_of(scene.stroked), view, {0.0, 0.0, 0.0, 0.0});
    cairo_set_line_width(cr, c.millimetres ? 700.0 / c.scale : 0.7);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_source_rgba(cr, 0.95, 0.98, 1.0, 0.75);
    cairo_stroke_preserve(cr);
    cairo_new_path(cr);
}

// The tile in `bands`, each band loaded from `under` and drawn, on up to
// `threads` threads.
std::vector<unsigned char> in_bands(const std::vector<TileRows>& bands, const std::vector<unsigned char>& under,
                                    const Scene& s, const Case& c, unsigned threads) {
    TilePixels pixels(kSide);
    std::vector<unsigned char> rgb(under.size());
    run_side_by_side(bands.size(), threads, [&](std::size_t b) {
        TileSurface tile(pixels, bands[b]);
        tile.load(under.data());
        draw(tile.context(), s, c, bands[b]);
        tile.store(rgb.data());
    });
    return rgb;
}

// What a tile holds beneath: the background, with a gradient, so that a
// band loading or storing the wrong rows shows.
std::vector<unsigned char> underneath() {
    std::vector<unsigned char> rgb(static_cast<std::size_t>(kSide) * kSide * 3);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * kSide + x) * 3];
            p[0] = static_cast<unsigned char>(kBackground >> 16 ^ x);
            p[1] = static_cast<unsigned char>(kBackground >> 8 ^ y);
            p[2] = static_cast<unsigned char>(kBackground);
        }
    return rgb;
}

const Case kCases[] = {
    {"millimetres, whole-pixel offset", 19300.0, {-3.0, 4.0}, true, CAIRO_ANTIALIAS_DEFAULT},
    {"millimetres, sub-pixel offset", 19300.0, {-2.37, 3.61}, true, CAIRO_ANTIALIAS_DEFAULT},
    {"millimetres, another scale", 11200.0, {40.5, 60.49}, true, CAIRO_ANTIALIAS_DEFAULT},
    {"millimetres, no antialiasing", 19300.0, {-2.37, 3.61}, true, CAIRO_ANTIALIAS_NONE},
    {"pixels, sub-pixel offset", 40000.0, {-255.73, -120.15}, false, CAIRO_ANTIALIAS_DEFAULT},
    {"pixels, no antialiasing", 40000.0, {-255.73, -120.15}, false, CAIRO_ANTIALIAS_NONE},
    {"millimetres, thinned", 19300.0, {-2.37, 3.61}, true, CAIRO_ANTIALIAS_DEFAULT, true},
    {"millimetres, thinned, far out", 48100.0, {-300.37, -180.61}, true, CAIRO_ANTIALIAS_DEFAULT, true},
    {"pixels, thinned", 40000.0, {-255.73, -120.15}, false, CAIRO_ANTIALIAS_DEFAULT, true},
    {"pixels, thinned, no antialiasing", 40000.0, {-255.73, -120.15}, false, CAIRO_ANTIALIAS_NONE, true},
};

std::vector<std::vector<TileRows>> band_tables() {
    std::vector<std::vector<TileRows>> tables;
    for (int n : {1, 2, 3, 4, 7, 37}) tables.push_back(tile_bands(kSide, n));
    // Bands of one row and of uneven heights.
    tables.push_back({{0, 1}, {1, 2}, {2, 258}, {258, 259}, {259, 260}, {260, 517}, {517, 518}});
    return tables;
}

TEST(TileBands, BandsOfWholeRowsHoldTheWholeTilesBytes) {
    const Scene s = scene();
    const std::vector<unsigned char> under = underneath();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Case unthinned = c;
        unthinned.thinned = false;
        const std::vector<unsigned char> whole = in_bands({{0, kSide}}, under, s, unthinned, 1);
        ASSERT_NE(whole, under) << "the scene draws nothing";
        for (const std::vector<TileRows>& bands : band_tables()) {
            SCOPED_TRACE(std::to_string(bands.size()) + " bands");
            const std::vector<unsigned char> banded = in_bands(bands, under, s, c, 4);
            std::size_t wrong = 0, first = banded.size();
            for (std::size_t k = 0; k < banded.size(); ++k)
                if (banded[k] != whole[k]) ++wrong, first = std::min(first, k);
            EXPECT_EQ(wrong, 0u) << "first at row " << first / 3 / kSide << ", column " << first / 3 % kSide;
        }
    }
}

TEST(TileBands, ABandWritesOnlyItsRows) {
    const Scene s = scene();
    const std::vector<unsigned char> under = underneath();
    constexpr std::uint32_t kUntouched = 0x5A3C7E19u;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (const TileRows rows : {TileRows{0, 100}, TileRows{258, 259}, TileRows{301, 518}}) {
            SCOPED_TRACE("rows " + std::to_string(rows.top) + ".." + std::to_string(rows.bottom));
            TilePixels pixels(kSide);
            for (int y = 0; y < kSide; ++y) std::fill_n(pixels.row(y), kSide, kUntouched);
            {
                TileSurface tile(pixels, rows);
                tile.load(under.data());
                draw(tile.context(), s, c, rows);
                cairo_surface_flush(tile.surface());
            }
            int outside = 0, inside = 0;
            for (int y = 0; y < kSide; ++y) {
                const bool in = y >= rows.top && y < rows.bottom;
                for (int x = 0; x < kSide; ++x) (in ? inside : outside) += pixels.row(y)[x] == kUntouched;
            }
            EXPECT_EQ(outside, kSide * (kSide - (rows.bottom - rows.top))) << "words outside the band written";
            EXPECT_EQ(inside, 0) << "words of the band not loaded";
        }
    }
}

TEST(TileBands, BandsCoverTheRowsInOrder) {
    for (int side : {1, 7, 518})
        for (int count : {1, 2, 3, 5, 518, 600}) {
            const std::vector<TileRows> bands = tile_bands(side, count);
            ASSERT_FALSE(bands.empty());
            EXPECT_EQ(bands.front().top, 0);
            EXPECT_EQ(bands.back().bottom, side);
            for (std::size_t k = 0; k < bands.size(); ++k) {
                EXPECT_LT(bands[k].top, bands[k].bottom) << "an empty band";
                if (k > 0) {
                    EXPECT_EQ(bands[k].top, bands[k - 1].bottom);
                }
            }
        }
}

TEST(TileBands, AShapeMeetsTheRowsItsSpreadReaches) {
    const TileRows rows{100, 200};
    struct Extent {
        double top, bottom, reach;
        bool meets;
    };
    const Extent extents[] = {{10, 50, 2, false},    {10, 98.1, 2, true},  {10, 97.9, 2, false}, {150, 160, 0, true},
                              {199.9, 300, 0, true}, {200, 300, 0, false}, {201.9, 300, 2, true}, {202.1, 300, 2, false},
                              {0, 518, 0, true}};
    for (const Extent& e : extents)
        EXPECT_EQ(meets_rows(e.top, e.bottom, e.reach, rows), e.meets) << e.top << ".." << e.bottom << " by " << e.reach;
}

// Arrow strokes are passed over where they cannot write into a band: a
// stroke the test passes over must leave every word of the band as it was,
// beside the tile, above and below the band, and at its corners; and the
// test must pass over some strokes on every side, and keep some that write
// into the band's outer pixels.
TEST(TileBands, AStrokePassedOverWritesNothingInTheBand) {
    constexpr int kSmall = 64;
    constexpr double kWidth = 1.2;
    const TileRows rows{20, 44};
    struct Near {
        const char* name;
        double x0, x1, y0, y1;  // where the strokes' first ends lie
    };
    const Near sides[] = {{"left", -4.0, 1.5, 14.0, 50.0},
                          {"right", kSmall - 1.5, kSmall + 4.0, 14.0, 50.0},
                          {"above", -3.0, kSmall + 3.0, rows.top - 4.0, rows.top + 1.5},
                          {"below", -3.0, kSmall + 3.0, rows.bottom - 1.5, rows.bottom + 4.0}};
    TilePixels pixels(kSmall);
    for (const Near& near : sides) {
        SCOPED_TRACE(near.name);
        int passed = 0, written_close = 0, k = 0;
        for (double y = near.y0; y <= near.y1; y += 0.23)
            for (double x = near.x0; x <= near.x1; x += 0.19, ++k) {
                // Short and long strokes in every direction, some a point.
                const double angle = 0.7 * k, length = (k % 5) * 1.3;
                const std::array<double, 4> line{x, y, x + length * std::cos(angle), y + length * std::sin(angle)};
                TileSurface tile(pixels, rows);
                tile.fill(kBackground);
                cairo_t* cr = tile.context();
                cairo_set_line_width(cr, kWidth);
                cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
                cairo_set_source_rgba(cr, 0.95, 0.98, 1.0, 0.75);
                cairo_move_to(cr, line[0], line[1]);
                cairo_line_to(cr, line[2], line[3]);
                cairo_stroke(cr);
                cairo_surface_flush(tile.surface());
                bool written = false;
                for (int r = rows.top; r < rows.bottom; ++r)
                    for (int c = 0; c < kSmall; ++c) written = written || pixels.row(r)[c] != kBackground;
                if (!stroke_meets(line, kWidth, rows, kSmall)) {
                    ++passed;
                    EXPECT_FALSE(written) << "a stroke passed over writes: " << line[0] << "," << line[1] << " to "
                                          << line[2] << "," << line[3];
                } else if (written && (std::min(line[0], line[2]) < 0.0 || std::max(line[0], line[2]) > kSmall ||
                                       std::min(line[1], line[3]) < rows.top ||
                                       std::max(line[1], line[3]) > rows.bottom)) {
                    ++written_close;
                }
            }
        EXPECT_GT(passed, 20) << "no strokes passed over";
        EXPECT_GT(written_close, 20) << "no strokes from beyond the band that write into it";
    }
}

}  // namespace
}  // namespace ostrilo::gui
