// Display modes, units and the colour ramp of the board canvas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "gui/viewer/ramp.hpp"
#include "ostrilo/errors.hpp"

namespace ostrilo::gui {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RampCase {
    double value, low, high;
    bool invert;
    Rgb8 expected;
};

TEST(ViewerRamp, ColoursOfTheStopsAndTheEdgeCases) {
    const RampCase cases[] = {
        {0.0, 0, 1, false, {40, 95, 240}},     // first stop
        {1.0, 0, 1, false, {233, 59, 56}},     // last stop, in the last segment
        {0.5, 0, 1, false, {134, 211, 96}},    // between stops 2 and 3
        {0.25, 0, 1, false, {24, 204, 202}},   // 24.5 and 202.5 truncated
        {0.25, 0, 1, true, {243, 163, 44}},    // inverted: same as 0.75
        {0.75, 0, 1, false, {243, 163, 44}},
        {0.2, 0, 1, false, {20, 205, 226}},    // exactly stop 1
        {-1.0, 0, 1, false, {40, 95, 240}},    // clipped low
        {2.0, 0, 1, false, {233, 59, 56}},     // clipped high
        {5.0, 3, 3, false, {134, 211, 96}},    // empty range: middle
        {-7.0, 3, 1, true, {134, 211, 96}},    // reversed range: middle, inverted too
        {kNaN, 0, 1, false, {72, 80, 96}},
        {kInf, 0, 1, true, {72, 80, 96}},
        {-kInf, 0, 1, false, {72, 80, 96}},
        {30.0, 10, 50, false, {134, 211, 96}},  // a range not starting at 0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(color(c.value, c.low, c.high, c.invert), c.expected)
            << "value " << c.value << " on " << c.low << ".." << c.high << (c.invert ? " inverted" : "");
    }
}

TEST(ViewerRamp, ModesAndUnits) {
    EXPECT_EQ(MODES.size(), 5u);
    EXPECT_EQ(UNITS.size(), 6u);
    for (const auto& [mode, text] : DISPLAY_MODES)
        EXPECT_EQ(std::count_if(UNITS.begin(), UNITS.end(), [mode](const ModeUnit& u) { return u.mode == mode; }), 1)
            << text;
    for (auto m : MODES) EXPECT_NE(m, DisplayMode::ViaCurrent);
    EXPECT_EQ(unit_of(DisplayMode::CurrentDensity), (std::pair<double, std::string>{1e-06, "A/mm²"}));
    EXPECT_EQ(unit_of(DisplayMode::PowerLoss).second, "mW / cell or barrel");
    EXPECT_EQ(unit_of(DisplayMode::ViaCurrent).second, "A / barrel");
    EXPECT_THROW(unit_of(display_mode_of("Temperature")), LookupError);
}

TEST(ViewerRamp, PolygonsFlattenCollectionsInOrder) {
    const Geom a = make_box(0, 0, 1, 1), b = make_box(2, 0, 3, 1), c = make_box(4, 0, 5, 1);
    EXPECT_TRUE(polygons(Geom()).empty());
    EXPECT_TRUE(polygons(make_empty_polygon()).empty());
    EXPECT_TRUE(polygons(make_linestring({{0, 0}, {1, 1}})).empty());
    const auto three = polygons(make_collection({a, b, c}));
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[0], a);
    EXPECT_EQ(three[2], c);
    // A polygon then a multipolygon of two, inside a collection with a line.
    const Geom nested = Geom(GEOSGeom_createCollection_r(
        geos(), GEOS_GEOMETRYCOLLECTION,
        std::array<GEOSGeometry*, 3>{a.clone(), make_collection({b, c}).clone(),
                                     make_linestring({{0, 0}, {1, 0}}).clone()}
            .data(),
        3));
    const auto flat = polygons(nested);
    ASSERT_EQ(flat.size(), 3u);
    EXPECT_EQ(flat[0], a);
    EXPECT_EQ(flat[1], b);
    EXPECT_EQ(flat[2], c);
}

}  // namespace
}  // namespace ostrilo::gui
