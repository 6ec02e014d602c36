// The view transform, fitting and centring, the wheel and the mouse tools'
// event sequences of the board canvas.
#include <gtest/gtest.h>

#include <cmath>

#include "gui/viewer/mouse.hpp"
#include "gui/viewer/transform.hpp"
#include "viewer_fixture.hpp"

namespace ostrilo::gui {
namespace {

using testing::small_board;
using testing::small_config;
using testing::small_results;
using testing::StateUnderTest;

struct FitCase {
    int w, h;
    Bounds box;
    double scale;
    Vec2 offset;
};

TEST(ViewerFit, BoxesIntoClientAreas) {
    const FitCase cases[] = {
        // The width allows 900 px/m, the height 510: the height binds.
        {1000, 700, {0, 0, 1, 1}, 510.0, {245.0, 56.0}},
        // Nothing to fit into: 100 px each way, centre at (0, -39).
        {0, 0, {0, 0, 1, 1}, 100.0, {-50.0, -89.0}},
        // A point counts as 2 mm square and lands on the map centre.
        {1000, 700, {0.01, 0.02, 0.01, 0.02}, 255000.0, {500.0 - 0.01 * 255000.0, 311.0 - 0.02 * 255000.0}},
        // A reversed box counts as 2 mm wide about its mid-point.
        {1000, 700, {0.004, 0, 0.002, 0.1}, 5100.0, {500.0 - 0.003 * 5100.0, 311.0 - 0.05 * 5100.0}},
        // Too large for either axis: the 10 px/m floor, still centred.
        {1000, 700, {0, 0, 1000, 1000}, 10.0, {500.0 - 500 * 10.0, 311.0 - 500 * 10.0}},
    };
    for (const auto& c : cases) {
        const ViewTransform v = fit_bounds(c.w, c.h, c.box);
        EXPECT_DOUBLE_EQ(v.scale, c.scale) << c.w << "x" << c.h;
        EXPECT_NEAR(v.offset[0], c.offset[0], 1e-9) << c.w << "x" << c.h;
        EXPECT_NEAR(v.offset[1], c.offset[1], 1e-9) << c.w << "x" << c.h;
    }
}

TEST(ViewerFit, BoardNetSelectionAndContacts) {
    StateUnderTest s(small_board());
    s.fit_board();  // the outline, -1..14 x -1..6 mm
    EXPECT_DOUBLE_EQ(s.scale, std::min(900 / 0.015, 510 / 0.007));
    const Vec2 centre = s.to_screen(0.0065, 0.0025);
    EXPECT_NEAR(centre[0], 500.0, 1e-9);
    EXPECT_NEAR(centre[1], 311.0, 1e-9);

    s.fit_net();  // the VCC copper, 0..12.5 x 0..1 mm
    EXPECT_DOUBLE_EQ(s.scale, 900 / 0.0125);
    const int before = s.repaints;
    s.fit_selection();  // no result: nothing
    EXPECT_EQ(s.repaints, before);

    s.set_results(small_results(), small_config());
    s.selected = 0;  // cell 0 is a selection; 5 pitches = 10 mm margin
    s.fit_selection();
    EXPECT_NEAR(s.scale, 510 / 0.021, 1e-6);
    s.selected = 99;  // out of range: none
    const double kept = s.scale;
    s.fit_selection();
    EXPECT_EQ(s.scale, kept);

    // "J1.2" is c1's label; "U1.1" is c2's. The first contact either way wins.
    s.center_contact("U1.1");
    EXPECT_NEAR(s.to_screen(0.006, 0.004)[0], 500.0, 1e-9);
    EXPECT_NEAR(s.to_screen(0.006, 0.004)[1], 311.0, 1e-9);
    const Vec2 held = s.offset;
    s.center_contact("nothing");
    EXPECT_EQ(s.offset, held);
}

TEST(ViewerFit, ViewportCoversTheMapAreaOnly) {
    StateUnderTest s(small_board());
    s.scale = 1000.0;
    s.offset = {100.0, 50.0};
    const Bounds b = s.viewport().bounds();
    EXPECT_DOUBLE_EQ(b.xmin, -0.1);
    EXPECT_DOUBLE_EQ(b.ymin, -0.05);
    EXPECT_DOUBLE_EQ(b.xmax, 0.9);
    EXPECT_DOUBLE_EQ(b.ymax, (622 - 50) / 1000.0);
    s.size = {300, 40};  // shorter than the legend: one pixel tall
    EXPECT_DOUBLE_EQ(s.viewport().bounds().ymax, (1 - 50) / 1000.0);
    const Vec2 w = s.to_world(123.25, -7.5);
    const Vec2 back = s.to_screen(w[0], w[1]);
    EXPECT_NEAR(back[0], 123.25, 1e-9);
    EXPECT_NEAR(back[1], -7.5, 1e-9);
}

TEST(ViewerWheel, ZoomsAboutTheCursorWithinItsRange) {
    struct Case {
        double scale;
        int rotation, delta;
        double expected;
    };
    const Case cases[] = {
        {1000.0, 120, 120, 1200.0},
        {1200.0, -120, 120, 1000.0},
        {1000.0, 60, 120, 1000.0 * std::sqrt(1.2)},
        {1e8, 120, 120, 1e8},     // at the top already
        {100.0, -120, 120, 100.0},  // at the bottom already
        {50.0, 120, 120, 100.0},  // a fit can leave less than the wheel's floor
        {50.0, -120, 120, 100.0},
    };
    for (const auto& c : cases) {
        const ViewTransform v{c.scale, {30.0, -20.0}};
        const auto z = wheel_zoom(v, 400, 300, c.rotation, c.delta);
        ASSERT_TRUE(z);
        EXPECT_NEAR(z->scale, c.expected, c.expected * 1e-12);
        const Vec2 before = to_world(v, 400, 300), after = to_world(*z, 400, 300);
        EXPECT_NEAR(after[0], before[0], 1e-12);
        EXPECT_NEAR(after[1], before[1], 1e-12);
    }
    // A wheel event without a delta is ignored instead of giving NaN.
    EXPECT_FALSE(wheel_zoom({1000.0, {0, 0}}, 1, 1, 120, 0));
    StateUnderTest s(small_board());
    s.wheel(10, 10, 120, 0);
    EXPECT_EQ(s.scale, 10000.0);
    EXPECT_EQ(s.repaints, 0);
}

struct Step {
    char what;  // 'L' left press, 'M' middle press, 'm' motion (button held), 'f' free motion, 'u' release
    int x, y;
};

struct SequenceCase {
    const char* name;
    std::string tool;
    bool with_results;
    std::vector<Step> steps;
    Vec2 offset_change;
    int probes;
    int sections;
    const char* first_report = nullptr;  // checked when given
};

// Runs a sequence the way the panel does: a release clears the drag first.
void run(StateUnderTest& s, const std::vector<Step>& steps) {
    for (const Step& e : steps) {
        switch (e.what) {
            case 'L': s.press(e.x, e.y, false); break;
            case 'M': s.press(e.x, e.y, true); break;
            case 'm': s.drag_motion(e.x, e.y, true); break;
            case 'f': s.drag_motion(e.x, e.y, false); break;
            case 'u': {
                const auto d = s.drag;
                s.drag.reset();
                if (d) s.finish_drag(*d, e.x, e.y);
                break;
            }
        }
    }
}

TEST(ViewerMouse, EventSequences) {
    // 0.1 mm per pixel with the origin at (0, 0): the track spans x 0..100,
    // y 0..10 px; pixel (45, 5) is on cell 2.
    const std::vector<SequenceCase> cases = {
        {"click probes", "Probe", true, {{'L', 45, 5}, {'u', 45, 5}}, {0, 0}, 1, 0},
        {"4.24 px is a click", "Probe", true, {{'L', 45, 5}, {'m', 48, 8}, {'u', 48, 8}}, {0, 0}, 1, 0},
        {"5 px is not", "Probe", true, {{'L', 45, 5}, {'m', 48, 9}, {'u', 48, 9}}, {0, 0}, 0, 0},
        {"left drag with Probe does not pan", "Probe", true, {{'L', 45, 5}, {'m', 80, 40}, {'u', 80, 40}}, {0, 0}, 0, 0},
        {"pan tool pans from the press", "Pan", true,
         {{'L', 100, 100}, {'m', 110, 120}, {'m', 131, 95}, {'m', 130, 90}, {'u', 130, 90}}, {30, -10}, 0, 0},
        {"middle pans in every tool", "Current Cross Section", true,
         {{'M', 10, 10}, {'m', 12, 13}, {'u', 12, 13}}, {2, 3}, 0, 0},
        {"a middle click never probes", "Probe", true, {{'M', 45, 5}, {'u', 45, 5}}, {0, 0}, 0, 0},
        {"a section click reports the zero-length cut, then probes", "Current Cross Section", true,
         {{'L', 45, 5}, {'u', 45, 5}}, {0, 0}, 1, 0, "Draw a nonzero cross-section line across copper."},
        {"1 px section stroke is a section and a click", "Current Cross Section", true,
         {{'L', 45, 4}, {'m', 45, 5}, {'u', 45, 5}}, {0, 0}, 1, 1, "Cross-Section Current"},
        {"4 px section stroke is a section and a click", "Current Cross Section", true,
         {{'L', 45, 0}, {'m', 45, 4}, {'u', 45, 4}}, {0, 0}, 1, 1, "Cross-Section Current"},
        {"5 px section stroke is a section", "Current Cross Section", true,
         {{'L', 45, 0}, {'m', 45, 5}, {'u', 45, 5}}, {0, 0}, 0, 1},
        {"section across the track", "Current Cross Section", true,
         {{'L', 45, -5}, {'m', 45, 15}, {'u', 45, 15}}, {0, 0}, 0, 1},
        {"no section without a result", "Current Cross Section", false,
         {{'L', 45, -5}, {'m', 45, 15}, {'u', 45, 15}}, {0, 0}, 0, 0},
        {"chord: the middle press takes over as a pan", "Probe", true,
         {{'L', 45, 5}, {'M', 45, 5}, {'m', 50, 5}, {'u', 45, 5}}, {5, 0}, 0, 0},
        {"motion without a button changes nothing", "Pan", true,
         {{'L', 0, 0}, {'f', 50, 50}, {'u', 0, 0}}, {0, 0}, 0, 0},
        {"release without a press", "Probe", true, {{'u', 45, 5}}, {0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        StateUnderTest s(small_board());
        if (c.with_results) s.set_results(small_results(), small_config());
        s.listen();
        s.scale = 10000.0;
        s.offset = {0.0, 0.0};
        s.tool = c.tool;
        run(s, c.steps);
        EXPECT_EQ(s.offset, (Vec2{c.offset_change[0], c.offset_change[1]})) << c.name;
        int probes = 0;
        for (const auto& r : s.reports) probes += r.rfind("PDN Probe", 0) == 0;
        EXPECT_EQ(probes, c.probes) << c.name;
        const int sections = s.results ? static_cast<int>(s.results->sections.size()) : 0;
        EXPECT_EQ(sections, c.sections) << c.name;
        EXPECT_EQ(s.section.has_value(), c.sections > 0) << c.name;
        EXPECT_FALSE(s.drag) << c.name;
        if (c.first_report) {
            ASSERT_FALSE(s.reports.empty()) << c.name;
            EXPECT_EQ(s.reports.front().substr(0, std::string(c.first_report).size()), c.first_report) << c.name;
        }
    }
}

TEST(ViewerMouse, SectionReportAndItsErrors) {
    StateUnderTest s(small_board());
    s.set_results(small_results(), small_config());
    s.listen();
    s.scale = 10000.0;
    s.offset = {0.0, 0.0};
    s.take_section(45, -5, 45, 15);  // across branch 1 (1.5 A), positive along (dy, -dx)
    ASSERT_EQ(s.reports.size(), 1u);
    EXPECT_EQ(s.reports[0],
              "Cross-Section Current\n"
              "Net: VCC\n"
              "Layer: F.Cu\n"
              "Current: 1.500000 A\n"
              "Cross-Section Width: 1 mm\n"
              "Average Normal Current Density: 42.8571 A/mm²\n"
              "Peak Crossed Branch Density: 100 A/mm²\n"
              "Crossed mesh branches: 1\n"
              "Signed solved mesh-branch flux; positive normal is (dy,-dx). Finite section endpoints must span the "
              "intended conductor. Planar cuts exclude via barrel transfer.");
    s.take_section(45, 15, 45, -5);  // reversed stroke, reversed sign
    EXPECT_NE(s.reports[1].find("Current: -1.500000 A"), std::string::npos);
    ASSERT_EQ(s.results->sections.size(), 2u);
    EXPECT_EQ(*s.section, s.results->sections.back());
    // A section layer the board does not have is named by its id; a
    // zero-length cut reports the analysis message and keeps what was there.
    s.section_layer = 37;
    s.take_section(45, 5, 45, 25);
    EXPECT_NE(s.reports[2].find("Layer: 37\n"), std::string::npos);
    EXPECT_NE(s.reports[2].find("Average Normal Current Density: nan A/mm²"), std::string::npos);
    const std::size_t kept = s.results->sections.size();
    s.take_section(45, 5, 45, 5);
    EXPECT_EQ(s.reports.back(), "Draw a nonzero cross-section line across copper.");
    EXPECT_EQ(s.results->sections.size(), kept);
}

}  // namespace
}  // namespace ostrilo::gui
