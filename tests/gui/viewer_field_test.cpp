// The canvas's displayed field without a window: values by mode, rail and
// comparison, via group values, the colour-scale limits, the display record
// cache and the legend's texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "gui/viewer/ramp.hpp"
#include "gui/viewer/state.hpp"
#include "ostrilo/engineering.hpp"
#include "viewer_fixture.hpp"

namespace ostrilo::gui {
namespace {

using testing::small_board;
using testing::small_config;
using testing::small_results;
using testing::StateUnderTest;

// Drives a canvas state object with small synthetic results of known numbers and checks what it
// derives from them. The tests set plain fields such as mode, rail, comparison or scale mode and
// then ask for values, limits, records or texts. No refresh call comes between, so the state has
// to take up each change by itself. Local helpers make results with moved voltages or with three
// cells of chosen areas, and compare whole fields. NaN stands for a cell or barrel without a
// value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal element by element, NaN matching NaN.
void expect_field(const RealArray& got, const std::vector<double>& want, const std::string& what) {
    // A size mismatch returns from this helper, so the loop below cannot read past the shorter
    // array; the calling test itself goes on.
    ASSERT_EQ(got.size(), static_cast<Eigen::Index>(want.size())) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const double g = got[static_cast<Eigen::Index>(i)];
        // NaN is unequal to everything, itself included, so a plain comparison would fail just
        // where NaN is wanted.
        if (std::isnan(want[i]))
            EXPECT_TRUE(std::isnan(g)) << what << " cell " << i << " = " << g;
        else
            EXPECT_NEAR(g, want[i], 1e-12) << what << " cell " << i;
    }
}

// A copy of `r` on the same mesh with every cell voltage moved by `shift`.
std::shared_ptr<Results> shifted(const Results& r, double shift) {
    auto a = std::make_shared<Results>(r);
    // A NaN voltage stays NaN under the shift, so the copy lacks a value in the same cells as the
    // source.
    a->voltage = (a->voltage.array() + shift).matrix();
    return a;
}

TEST(ViewerField, ValuesAndUnitsByModeRailAndComparison) {
    const auto r = small_results();
    const std::vector<double> voltage = {3.3, 3.29, 3.28, 3.27, kNaN, 3.25, 3.24};
    std::vector<double> drop;
    // For example 3.3 - 3.29 gives 0.01 V in cell 1, and the NaN of cell 4 carries over into the
    // drop.
    for (double v : voltage) drop.push_back(3.3 - v);
    const std::vector<double> nan7(7, kNaN), current(7, 1.5);
    struct Case {
        const char* mode;
        const char* rail;
        const char* comparison;
        std::vector<double> values;
        // Multiplies a raw value to reach the shown unit; the expected values are those before it
        // is applied. A density of 1e8 A/m² times 1e-6 reads 100 A/mm².
        double factor;
        const char* unit;
    };
    const Case cases[] = {
        {"Via Current", "Power Rail", "B", nan7, 1, "A / barrel"},
        {"Via Current", "Combined Loop", "Difference", nan7, 1, "A / barrel"},
        {"Voltage", "Power Rail", "B", voltage, 1, "V"},
        {"Voltage", "Return Rail", "B", voltage, 1000.0, "mV ground rise"},
        {"Voltage Drop", "Return Rail", "B", voltage, 1000.0, "mV"},  // ground rise, not a drop
        {"Voltage Drop", "Power Rail", "A", drop, 1000.0, "mV"},
        {"Current", "Combined Loop", "B", current, 1, "A"},
        {"Current Density", "Power Rail", "Difference", {1e8, 2e8, 3e8, 4e8, 5e8, 6e8, 7e8}, 1e-06, "A/mm²"},
        {"Power Loss", "Power Rail", "B", std::vector<double>(7, 1e-3), 1000.0, "mW / cell or barrel"},
        // With an ideal ground and no load the loop voltage is the cell's own.
        {"Voltage", "Combined Loop", "B", voltage, 1, "V"},
        {"Voltage Drop", "Combined Loop", "B", drop, 1000.0, "mV"},
    };
    // One state serves all rows, so a field made for one combination must not come back for the
    // next.
    StateUnderTest s(small_board());
    s.set_results(r, small_config());
    for (const Case& c : cases) {
        s.mode = display_mode_of(c.mode);
        s.rail = c.rail;
        s.comparison = comparison_named(c.comparison);  // "Difference" without a stored A shows B itself
        const std::string what = std::string(c.mode) + " / " + c.rail + " / " + c.comparison;
        expect_field(s.values(), c.values, what);
        EXPECT_EQ(s.units(), (std::pair<double, std::string>{c.factor, c.unit})) << what;
    }
    // The name lookup throws while the right-hand side is evaluated, so no mode is assigned.
    EXPECT_THROW(s.mode = display_mode_of("Temperature"), LookupError);
}

// Both results have the same mesh, so the difference is taken cell by cell, B minus A. Lowering A
// by 10 mV therefore gives +0.01 V wherever B has a value.
TEST(ViewerField, DifferenceFollowsEachStoredResultA) {
    const auto b = small_results();
    StateUnderTest s(small_board());
    s.set_results(b, small_config());
    s.mode = DisplayMode::Voltage;
    s.comparison = Comparison::difference;
    const std::vector<double> rise = {0.01, 0.01, 0.01, 0.01, kNaN, 0.01, 0.01};
    s.comparison_a = shifted(*b, -0.01);
    expect_field(s.values(), rise, "B - A with A 10 mV lower");
    const auto first = s.render_data();
    // Storing another A, without rebinding B, shows the new difference.
    s.comparison_a = shifted(*b, -0.03);
    std::vector<double> rise3 = rise;
    for (double& v : rise3) v *= 3;
    expect_field(s.values(), rise3, "B - A with the next A 30 mV lower");
    // Every finite cell holds the same difference here, so the upper limit is 0.03 whether or not
    // the scale clips at a percentile.
    const auto second = s.render_data();
    EXPECT_NE(first->key, second->key);
    EXPECT_NEAR(second->high, 0.03, 1e-12);
    // The same A again is found in the cache.
    const auto hits = s.render_cache_stats["display_field_builds"];
    EXPECT_EQ(s.render_data(), second);
    EXPECT_EQ(s.render_cache_stats["display_field_builds"], hits);

    // In the combined loop without A's own set-up, A's loop uses B's.
    s.rail = "Combined Loop";
    // A drop is the reference minus the voltage, so the sign turns: with A 30 mV lower its drop is
    // 30 mV larger, and B - A is -0.03.
    s.mode = DisplayMode::VoltageDrop;
    s.comparison_a_config.reset();
    expect_field(s.values(), {-0.03, -0.03, -0.03, -0.03, kNaN, -0.03, -0.03}, "loop drop B - A");
}

TEST(ViewerField, VisibleNetByRailAndSetUp) {
    StateUnderTest s(small_board());
    // The three cells differ only in their net: the set-up's power net, another net, and none
    // given.
    const Cell own{.layer = 0, .net = "VCC"}, other{.layer = 0, .net = "GND"}, bare{.layer = 0};
    struct Case {
        const char* name;
        bool config;
        const char* rail;
        const char* net;
        bool own, other, bare;
    };
    const Case cases[] = {
        {"no set-up: the canvas net; an unnamed cell always", false, "Power Rail", "GND", false, true, true},
        {"no set-up, combined loop: still the canvas net", false, "Combined Loop", "GND", false, true, true},
        {"set-up: an unnamed cell is the power net", true, "Power Rail", "GND", false, true, false},
        {"set-up, combined loop: the power net whatever the canvas net", true, "Combined Loop", "GND", true, false,
         true},
    };
    for (const Case& c : cases) {
        // Both branches assign, so a set-up from an earlier row does not linger in a row that
        // wants none.
        s.config = c.config ? small_config() : nullptr;
        s.rail = c.rail;
        s.net = c.net;
        EXPECT_EQ(s.visible_net(own), c.own) << c.name;
        EXPECT_EQ(s.visible_net(other), c.other) << c.name;
        EXPECT_EQ(s.visible_net(bare), c.bare) << c.name;
    }
}

TEST(ViewerField, ViaGroupValuesIgnoreNaNAndMissingGroupsInA) {
    auto r = small_results();
    // Only the loss is blanked here. The rows below that expect NaN for the current of barrel 3
    // rely on the fixture having no current there already.
    r->branch_loss[3] = kNaN;
    StateUnderTest s(small_board());
    s.set_results(r, small_config());
    // The numbers are branch indices, the same ones that index the branch arrays of the result.
    const std::vector<std::int64_t> group = {5}, with_nan = {3, 5}, all_nan = {3};
    struct Case {
        const char* mode;
        std::vector<std::int64_t> keys;
        double value;
    };
    // A group is reduced by its mode: currents take the largest magnitude, losses are added up.
    // With barrel 3 blank, the pair {3, 5} gives barrel 5's 1.25 A or 3.125e-3 W alone; a group
    // with no finite barrel gives NaN, not zero.
    const Case cases[] = {
        {"Current", group, 1.25},         {"Via Current", with_nan, 1.25},  // |I| max, NaN ignored
        {"Current", all_nan, kNaN},       {"Current Density", group, 2e8},
        {"Power Loss", with_nan, 3.125e-3},  // the sum of the finite barrels
        {"Power Loss", all_nan, kNaN},
    };
    for (const Case& c : cases) {
        s.mode = display_mode_of(c.mode);
        const double v = s.via_value(c.keys);
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(v)) << c.mode;
        else
            EXPECT_DOUBLE_EQ(v, c.value) << c.mode;
    }
    s.mode = DisplayMode::Current;
    s.comparison = Comparison::difference;
    auto a = std::make_shared<Results>(*small_results());
    a->branch_current[5] = 1.0;
    s.comparison_a = a;
    // B carries 1.25 A and A now 1.0 A through this barrel, which leaves 0.25 A.
    EXPECT_DOUBLE_EQ(s.via_value(group), 0.25);
    // The state holds this same object, so the write reaches it without storing A again, and the
    // via value must be worked out from the current contents.
    a->branch_current[5] = kNaN;  // A's barrels without a value
    EXPECT_TRUE(std::isnan(s.via_value(group)));
    auto moved = std::make_shared<Results>(*small_results());
    // The mesh is held by pointer and may have other holders, so the renaming is done on a copy
    // that is then put in its place.
    auto nw = std::make_shared<Network>(*moved->network);
    // Branch 5 still exists in A with a current, yet the result below is NaN: barrels are matched
    // between A and B by item id, not by index.
    nw->item_ids.set(5, "v9");  // A has no barrel of this via
    moved->network = nw;
    s.comparison_a = moved;
    EXPECT_TRUE(std::isnan(s.via_value(group)));
}

// Three cells of areas 1, 1 and 0.01 m² on F.Cu with values 1, 2 and 10 in
// every cell quantity, and optional vias between cells 0 and 1 carrying the
// given currents.
std::shared_ptr<Results> three_cells(const std::vector<double>& via_currents = {}) {
    auto nw = std::make_shared<Network>();
    nw->cells = {{.polygon = make_box(0, 0, 1, 1), .layer = 0, .x = 0.5, .y = 0.5, .net = "VCC"},
                 {.polygon = make_box(1, 0, 2, 1), .layer = 0, .x = 1.5, .y = 0.5, .net = "VCC"},
                 {.polygon = make_box(2, 0, 2.1, 0.1), .layer = 0, .x = 2.05, .y = 0.05, .net = "VCC"}};
    const auto nb = static_cast<Eigen::Index>(via_currents.size());
    // The resize leaves the entries unset, so the loop has to fill both columns of each row.
    // Without vias the count is 0 and every branch array is empty.
    nw->edges.resize(nb, 2);
    for (Eigen::Index k = 0; k < nb; ++k) {
        nw->edges(k, 0) = 0;
        nw->edges(k, 1) = 1;
        // Kinds and ids run parallel to the edge rows, so exactly one of each is added per edge.
        nw->kinds.push_back("via");
        std::string id = "v";  // appended: GCC 12 at -O3 warns on "v" + a temporary
        id += std::to_string(k);
        nw->item_ids.push_back(id);
    }
    nw->resistance = RealArray::Constant(nb, 1e-3);
    auto r = std::make_shared<Results>();
    r->network = nw;
    RealArray v(3);
    v << 1, 2, 10;
    // All cell quantities get the same numbers, so a test can change the mode and keep the same
    // expected cell limits.
    r->voltage = r->cell_current = r->cell_density = r->cell_loss = v;
    r->reference_voltage = 10;
    r->branch_current.resize(nb);
    for (Eigen::Index k = 0; k < nb; ++k) r->branch_current[k] = via_currents[static_cast<std::size_t>(k)];
    // Density and loss repeat the currents for the same reason, with one entry per edge.
    r->branch_density = r->branch_loss = r->branch_current;
    return r;
}

TEST(ViewerField, ColourScaleLimits) {
    struct Case {
        const char* name;
        std::vector<double> vias;
        const char* mode;
        const char* scale_mode;
        bool show_vias;
        double low, high;
    };
    // The percentile weighs cells by area. The total is 2.01 m², and 99 % of it, 1.9899, is
    // reached within the first two cells (2.0), so high is 2; 99.9 % is 2.00799, which needs the
    // small third cell, so high is 10. Vias alone are interpolated by rank: 0.99 of the way over
    // three steps from 1 to 4 gives 1 + 2.97 = 3.97. With nothing to show, the limits fall back to
    // 0 and 1.
    const Case cases[] = {
        {"full range", {}, "Current Density", "Full Range", true, 1, 10},
        {"99 %: area-weighted", {}, "Current Density", "99 %", true, 1, 2},
        {"99.9 %: area-weighted", {}, "Current Density", "99.9 %", true, 1, 10},
        {"manual without a pair is full range", {}, "Current Density", "Manual", true, 1, 10},
        {"a via above the cells sets high", {20}, "Current", "Full Range", true, 1, 20},
        {"but not in a percentile mode", {20}, "Current", "99 %", true, 1, 2},
        {"a via below the cells sets low", {0.5}, "Current", "99 %", true, 0.5, 2},
        {"no vias in Voltage", {20, 0.5}, "Voltage", "Full Range", true, 1, 10},
        {"vias hidden", {20}, "Current", "Full Range", false, 1, 10},
        {"vias alone: a linear percentile", {1, 2, 3, 4}, "Via Current", "99 %", true, 1, 3.97},
        {"Via Current with vias hidden has nothing", {1, 2}, "Via Current", "Full Range", false, 0, 1},
    };
    for (const Case& c : cases) {
        StateUnderTest s(small_board());
        s.set_results(three_cells(c.vias), small_config());
        // The cells of the helper lie on layer 0, so that layer alone is shown.
        s.layers = {0};
        s.mode = display_mode_of(c.mode);
        s.scale_mode = c.scale_mode;
        s.show_vias = c.show_vias;
        const auto [low, high] = s.limits();
        EXPECT_DOUBLE_EQ(low, c.low) << c.name;
        EXPECT_NEAR(high, c.high, 1e-12) << c.name;
    }
    StateUnderTest s(small_board());
    EXPECT_EQ(s.limits(), (std::pair<double, double>{0.0, 1.0})) << "no result";
    s.manual_scale = std::pair{5.0, 6.0};
    EXPECT_EQ(s.limits(), (std::pair<double, double>{5.0, 6.0})) << "a manual pair wins, even without a result";
    s.set_results(three_cells(), small_config());
    s.scale_mode = "99 %";
    EXPECT_EQ(s.limits(), (std::pair<double, double>{5.0, 6.0}));
}

TEST(ViewerField, AreaScaleTakesTheVisibleCells) {
    StateUnderTest s(small_board());
    s.set_results(three_cells({20}), small_config());
    s.layers = {0};
    s.mode = DisplayMode::Current;
    s.area_scale = true;
    s.size = {100, 178};  // a 100 x 100 px map above the legend
    s.scale = 100.0;      // 1 m per 100 px
    s.offset = {-100.0, 0.0};  // the view shows x 1..2: cell 1, cell 2's edge and cell 0's edge
    // Touching the border counts as visible. Cell 0 ends at x = 1 and gives the low of 1, cell 2
    // begins at x = 2 and gives the high of 10. The via carries 20 but its first end lies at x =
    // 0.5, outside the view, so it does not raise the high.
    EXPECT_EQ(s.limits(), (std::pair<double, double>{1.0, 10.0}));
    s.offset = {-150.0, 0.0};  // x 1.5..2.5: cells 1 and 2; the via's first cell (0.5) is out
    EXPECT_EQ(s.limits(), (std::pair<double, double>{2.0, 10.0}));
    s.offset = {50.0, 0.0};  // x -0.5..0.5: cell 0, with the via's end point on the border
    EXPECT_EQ(s.limits(), (std::pair<double, double>{1.0, 20.0}));
}

// A zoom under the visible-area scale makes a record of new limits over the
// same field: the values are shared, the legend caption is not made again,
// and no colour table of every cell is made.
TEST(ViewerField, AreaScaleRecordsShareTheFieldAcrossViews) {
    StateUnderTest s(small_board());
    s.set_results(three_cells({20}), small_config());
    s.layers = {0};
    s.mode = DisplayMode::Current;
    s.area_scale = true;
    s.size = {100, 178};
    s.scale = 100.0;
    s.offset = {-100.0, 0.0};
    // Holding the first record keeps it alive, so the comparisons below are between two live
    // objects.
    const auto first = s.render_data();
    const std::string caption = s.legend_caption();
    s.offset = {-150.0, 0.0};
    const auto second = s.render_data();
    EXPECT_NE(first, second);
    EXPECT_NE(first->key, second->key);
    // The full key changes with the limits, while this second key stands for the field alone and
    // survives a pan or zoom.
    EXPECT_EQ(first->shown_key, second->shown_key);
    // These are pointers, so equality means one shared array and not merely equal numbers.
    EXPECT_EQ(first->values, second->values);
    EXPECT_EQ(first->colors, nullptr);
    EXPECT_EQ(std::pair(second->low, second->high), s.limits());
    EXPECT_EQ(s.legend_caption(), caption);
    s.area_scale = false;
    EXPECT_EQ(s.render_data()->values, first->values) << "the same field under a fixed scale";
}

TEST(ViewerField, DisplayRecordsAreCachedByViewAndIdentity) {
    StateUnderTest s(small_board());
    s.set_results(small_results(), small_config());
    // A reference, so that the checks below see the counter as it stands after each call.
    auto& builds = s.render_cache_stats["display_field_builds"];
    const auto first = s.render_data();
    EXPECT_EQ(s.render_data(), first);
    EXPECT_EQ(builds, 1);
    // Every row of colours is the ramp's colour of the cell's value.
    for (Eigen::Index i = 0; i < first->values->size(); ++i) {
        // The table packs three bytes per cell in cell order. The cell without a value is compared
        // too, so the ramp's colour for NaN has to agree with the table.
        const Rgb8 want = color((*first->values)[i], first->low, first->high);
        const auto* got = &(*first->colors)[static_cast<std::size_t>(i) * 3];
        EXPECT_EQ((Rgb8{got[0], got[1], got[2]}), want) << "cell " << i;
    }
    // Twelve records are kept by age of insertion: after 13 keys the first
    // is gone even though it was just returned from the cache.
    for (int k = 1; k <= 12; ++k) {
        // Each upper limit makes another key. With the automatic record that is 1 + 12 = 13
        // builds, one more than the cache holds.
        s.manual_scale = std::pair{0.0, static_cast<double>(k)};
        s.render_data();
    }
    EXPECT_EQ(builds, 13);
    s.manual_scale.reset();
    // The old record is still held by this test, so a new one cannot reuse its address and the
    // pointers tell the two apart.
    EXPECT_NE(s.render_data(), first);
    EXPECT_EQ(builds, 14);
    s.manual_scale = std::pair{0.0, 12.0};
    // This key was the last of the twelve to go in, so it is still held and the count stays at 14.
    s.render_data();
    EXPECT_EQ(builds, 14);
    // Another A with equal contents is another identity.
    s.manual_scale.reset();
    s.comparison = Comparison::difference;
    s.comparison_a = small_results();
    const auto d1 = s.render_data();
    s.comparison_a = small_results();
    EXPECT_NE(s.render_data(), d1);
    // Each of the two stored results A cost one build: 14, then 15, then 16.
    EXPECT_EQ(builds, 16);
}

TEST(ViewerField, LegendCaptionsAndLabels) {
    struct Case {
        const char* name;
        bool results;
        const char* mode;
        const char* rail;
        const char* comparison;
        const char* scale_mode;
        const char* caption;
    };
    // The raw peak is taken before clipping and shown in the mode's unit: the lowest voltage 3.24
    // V gives a drop of 0.06 V, so 60 mV, even on a 99 % scale. The clipping note appears for the
    // percentile modes only, and without a result the caption ends in the waiting text instead.
    const Case cases[] = {
        {"awaiting", false, "Current Density", "Power Rail", "B", "99 %", "Current Density · A/mm² · Awaiting analysis"},
        {"difference awaiting", false, "Current Density", "Power Rail", "Difference", "Full Range",
         "Current Density · A/mm² · B − A · Awaiting analysis"},
        {"current's own label", false, "Current", "Power Rail", "B", "Full Range",
         "Mesh Throughput (advanced) · A · Awaiting analysis"},
        {"raw peak and clipping", true, "Voltage Drop", "Power Rail", "B", "99 %",
         "Voltage Drop · mV · Raw peak 60 mV · Scale clipped at 99 % percentile; saturated red exceeds scale"},
        {"ground rise", true, "Voltage", "Return Rail", "B", "Full Range",
         "Voltage · mV ground rise · Raw peak 3300 mV ground rise"},
        {"vias alone in Via Current", true, "Via Current", "Power Rail", "B", "99.9 %",
         "Via Current · A / barrel · Raw peak 1.25 A / barrel · Scale clipped at 99.9 % percentile; saturated red "
         "exceeds scale"},
        {"the via counts in density, hidden or not", true, "Current Density", "Power Rail", "B", "Manual",
         "Current Density · A/mm² · Raw peak 700 A/mm²"},
    };
    for (const Case& c : cases) {
        StateUnderTest s(small_board());
        if (c.results) s.set_results(small_results(), small_config());
        s.mode = display_mode_of(c.mode);
        s.rail = c.rail;
        s.comparison = comparison_named(c.comparison);
        s.scale_mode = c.scale_mode;
        // Vias are hidden in every row, yet the Via Current caption still reports their peak of
        // 1.25 A.
        s.show_vias = false;
        EXPECT_EQ(s.legend_caption(), c.caption) << c.name;
    }
    StateUnderTest s(small_board());
    // Without a result there is no scale to label, so the limits passed in are ignored.
    EXPECT_EQ(s.legend_labels(0, 1), (std::array<std::string, 5>{"—", "—", "—", "—", "—"}));
    s.set_results(small_results(), small_config());
    s.mode = DisplayMode::VoltageDrop;
    // The five labels divide the range into quarters after conversion to the unit: 0.0123 V is
    // 12.3 mV, in steps of 3.075, with trailing zeros dropped.
    EXPECT_EQ(s.legend_labels(0, 0.0123), (std::array<std::string, 5>{"0", "3.075", "6.15", "9.225", "12.3"}));
    s.mode = DisplayMode::Voltage;
    EXPECT_EQ(s.legend_labels(0, 1), (std::array<std::string, 5>{"0", "0.25", "0.5", "0.75", "1"}));
    // Equal limits make a step of zero, so all five labels repeat the one value.
    EXPECT_EQ(s.legend_labels(2, 2), (std::array<std::string, 5>{"2", "2", "2", "2", "2"}));
}

}  // namespace
}  // namespace ostrilo::gui
