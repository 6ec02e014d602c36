// The engineering view state: fifteen keys captured in order, read back
// entry by entry with the context overlay checked first and strictly, and
// the intensity slider that keeps what it was not moved from.
#include <gtest/gtest.h>

#include "gui/annex/engineering_view.hpp"
#include "ostrilo/errors.hpp"

namespace ostrilo::gui {
namespace {

// The captured state is written to text and parsed again before two readers take it:
// engineering_restorable for the engineering entries and restorable for the base ones. Both ignore
// keys that belong to the other, so one object serves both.
TEST(EngineeringViewState, CaptureHasFifteenKeysInOrderAndRoundTrips) {
    ViewFields base;
    base.mode = DisplayMode::VoltageDrop;
    // Given out of order on purpose: the capture must sort them to 0, 3, 31, whatever order the
    // view held them in.
    base.layers = {31, 0, 3};
    base.arrows = false;
    EngineeringFields fields;
    fields.scale_mode = "99 %";
    fields.arrow_density = "High";
    fields.flow_lines = true;
    fields.via_labels = true;
    fields.rail = "Combined Loop";
    fields.section_layer = 31;
    fields.scenery.intensity = 0.125;
    fields.scenery.references = false;
    const Json state = full_view_state(base, fields);
    std::vector<std::string> keys;
    for (const auto& item : state.items()) keys.push_back(item.key());
    // Comparing whole vectors checks the order as well as the names. The expected order is not
    // alphabetical, so a JSON type that sorts its keys would fail here.
    EXPECT_EQ(keys, (std::vector<std::string>{"mode", "layers", "arrows", "mesh_visible", "hide_unrelated", "invert",
                                              "area_scale", "manual_scale", "scale_mode", "arrow_density",
                                              "flow_lines", "via_labels", "rail", "section_layer", "scenery"}));
    EXPECT_EQ(state["layers"], Json::array({0, 3, 31}));
    // With no manual bounds set, the key is still written, as null, which keeps the count at
    // fifteen.
    EXPECT_TRUE(state["manual_scale"].is_null());
    EXPECT_EQ(state["scenery"].size(), 8u);

    // Through a document's text and back.
    const Json read = Json::parse(state.dump());
    // The second argument lists the layer ids a section layer may name; 31 is restored because it
    // is among them.
    const auto restore = engineering_restorable(read, {0, 3, 31});
    ASSERT_TRUE(restore.scenery.has_value());
    EXPECT_EQ(*restore.scenery, fields.scenery);
    EXPECT_EQ(restore.scale_mode, fields.scale_mode);
    EXPECT_EQ(restore.arrow_density, fields.arrow_density);
    EXPECT_EQ(restore.flow_lines, true);
    EXPECT_EQ(restore.via_labels, true);
    EXPECT_EQ(restore.section_layer, 31);
    EXPECT_EQ(restore.rail, "Combined Loop");
    const auto base_restore = restorable(read);
    EXPECT_EQ(base_restore.mode, DisplayMode::VoltageDrop);
    EXPECT_EQ(base_restore.layers, (std::vector<int>{0, 3, 31}));
}

TEST(EngineeringViewState, EntriesOfTheWrongKindAreSkipped) {
    struct Case {
        const char* json;
        bool scale, density, flow, labels, section, rail;
    };
    // The flags say whether an entry is restored, not what it holds, so the false and 0 of the
    // second row still count as present. Names are case-sensitive ("Manual" passes, "manual" does
    // not), and layer 7 is not in {0, 31}. 0.0 equals the listed layer 0 but is refused for not
    // being an integer. A root that is not an object restores nothing and does not throw.
    const std::vector<Case> cases = {
        {"{}", false, false, false, false, false, false},
        {R"({"scale_mode": "Manual", "arrow_density": "Low", "flow_lines": false, "via_labels": false,
             "section_layer": 0, "rail": "Return Rail"})",
         true, true, true, true, true, true},
        {R"({"scale_mode": "manual", "arrow_density": 1, "flow_lines": 1, "via_labels": "yes",
             "section_layer": 7, "rail": "Ground"})",
         false, false, false, false, false, false},
        {R"({"section_layer": true})", false, false, false, false, false, false},
        {R"({"section_layer": 0.0})", false, false, false, false, false, false},
        {R"([1, 2])", false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        const auto r = engineering_restorable(Json::parse(c.json), {0, 31});
        EXPECT_EQ(r.scale_mode.has_value(), c.scale) << c.json;
        EXPECT_EQ(r.arrow_density.has_value(), c.density) << c.json;
        EXPECT_EQ(r.flow_lines.has_value(), c.flow) << c.json;
        EXPECT_EQ(r.via_labels.has_value(), c.labels) << c.json;
        EXPECT_EQ(r.section_layer.has_value(), c.section) << c.json;
        EXPECT_EQ(r.rail.has_value(), c.rail) << c.json;
        // No row has a scenery entry, and a missing one stays empty instead of becoming a set of
        // defaults.
        EXPECT_FALSE(r.scenery.has_value()) << c.json;
    }
}

// Scenery is all or nothing: a missing field takes its default, but a bad one throws, where a bad
// entry elsewhere in the state is merely skipped.
TEST(EngineeringViewState, SceneryTakesDefaultsForMissingFieldsAndRefusesBadOnes) {
    const auto partial = engineering_restorable(Json::parse(R"({"scenery": {"intensity": 0.3}})"), {});
    ASSERT_TRUE(partial.scenery.has_value());
    ScenerySettings expected;
    expected.intensity = 0.3;
    EXPECT_EQ(*partial.scenery, expected);

    struct Bad {
        const char* json;
        const char* message;
    };
    // Numbers and booleans do not stand in for each other: true is no intensity and 1 is no
    // visibility flag. The valid rail in the second row does not rescue the call.
    for (const Bad& bad : {Bad{R"({"mode": "Voltage", "scenery": {"intensity": true}})",
                               "PCB context intensity must be between 0 and 50%."},
                           Bad{R"({"scenery": {"enabled": 1}, "rail": "Return Rail"})",
                               "PCB context visibility settings must be boolean."},
                           Bad{R"({"scenery": [1]})", "PCB context settings must be an object."},
                           Bad{R"({"scenery": {"glow": true}})", "Unknown PCB context setting."}}) {
        // Caught by hand so that the exact message can be compared. ADD_FAILURE is reached only if
        // nothing was thrown.
        try {
            engineering_restorable(Json::parse(bad.json), {0});
            ADD_FAILURE() << "accepted " << bad.json;
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), bad.message) << bad.json;
        }
    }
}

TEST(IntensitySlider, CoversWhatDocumentsHoldAndKeepsAnUnmovedValue) {
    struct Case {
        double intensity;
        int position;
    };
    // Positions are whole percents, with halves going to the even neighbour: 0.125 is 12.5 and
    // gives 12, while 0.135 is 13.5 and gives 14. Values beyond the slider's ends are clamped, so
    // 0.9 gives 50 and -0.1 gives 0.
    for (const Case& c : {Case{0.0, 0}, Case{0.05, 5}, Case{0.125, 12}, Case{0.135, 14}, Case{0.25, 25},
                          Case{0.45, 45}, Case{0.5, 50}, Case{0.9, 50}, Case{-0.1, 0}}) {
        EXPECT_EQ(intensity_position(c.intensity), c.position) << c.intensity;
    }
    EXPECT_DOUBLE_EQ(intensity_after(0.125, 12, 12), 0.125);  // not moved: the stored value, not 0.12
    // Once the position differs from the opening one, the stored value is dropped and the position
    // is divided by 100. Zero is an ordinary position, so moving from 5 to 0 gives 0.0.
    EXPECT_DOUBLE_EQ(intensity_after(0.125, 12, 30), 0.30);
    EXPECT_DOUBLE_EQ(intensity_after(0.05, 5, 0), 0.0);
}

}  // namespace
}  // namespace ostrilo::gui

#include "gui/annex/comparison.hpp"

namespace ostrilo::gui {
namespace {

TEST(CompareChoice, OnlyWhatCanBeShownIsShown) {
    struct Case {
        const char* selection;
        bool has_a, has_results;
        bool back_to_b, ask, bind, bind_a;
    };
    // Without results nothing is bound, and A or Difference falls back to B. With results but no
    // stored A, those two also ask the user to store one. With both present the step binds, and
    // bind_a is set only for A, since Difference keeps the current result bound.
    const std::vector<Case> cases = {
        {"B", false, false, false, false, false, false}, {"B", false, true, false, false, true, false},
        {"A", false, true, true, true, false, false},     {"Difference", false, true, true, true, false, false},
        {"A", true, false, true, false, false, false},    {"Difference", true, false, true, false, false, false},
        {"B", true, false, false, false, false, false},   {"A", true, true, false, false, true, true},
        {"Difference", true, true, false, false, true, false},
    };
    for (const Case& c : cases) {
        const ComparisonStep step = comparison_step(comparison_named(c.selection), c.has_a, c.has_results);
        // Names the row in a failure message: selection A with a stored A but no results reads "A
        // A -".
        const std::string label = std::string(c.selection) + (c.has_a ? " A" : " -") + (c.has_results ? " R" : " -");
        EXPECT_EQ(step.back_to_b, c.back_to_b) << label;
        EXPECT_EQ(step.ask_to_store, c.ask) << label;
        EXPECT_EQ(step.bind, c.bind) << label;
        EXPECT_EQ(step.bind_a, c.bind_a) << label;
    }
}

}  // namespace
}  // namespace ostrilo::gui
