/*
 * Checks the context drawing settings, and the colour and visibility functions that use them,
 * through hand-written inputs and exact expected results. Settings go to a map and back, and
 * refused maps are compared by their full error text. The visibility tests start from default
 * settings, switch off one flag at a time and look at which items vanish, so the order of the
 * statements matters: a flag stays changed until the settings are reset.
 */
#include "ostrilo/scenery.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "ostrilo/errors.hpp"

using namespace ostrilo;

namespace {

// Turns the outcome into text so one table can hold accepted and refused input: an empty string
// means the map was accepted. Only ValueError is caught; another exception type escapes and fails
// the test.
std::string from_dict_error(const Json& data) {
    try {
        ScenerySettings::from_dict(data);
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

const char* INTENSITY = "PCB context intensity must be between 0 and 50%.";
const char* BOOLEAN = "PCB context visibility settings must be boolean.";
const char* UNKNOWN = "Unknown PCB context setting.";
const char* OBJECT = "PCB context settings must be an object.";

}  // namespace

TEST(ScenerySettings, MapFormRoundTripsAndDefaultsFillMissingKeys) {
    EXPECT_EQ(ScenerySettings::from_dict(Json::object()), ScenerySettings{});
    ScenerySettings s;
    s.enabled = false;
    s.references = false;
    s.intensity = 0.5;
    s.use_layer_colors = false;
    const Json map = s.to_dict();
    std::vector<std::string> keys;
    for (const auto& [k, v] : map.items()) keys.push_back(k);
    // The expected order is not alphabetical, so the map has to keep its insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "components", "pads_vias", "other_nets", "other_layers",
                                              "references", "intensity", "use_layer_colors"}));
    EXPECT_EQ(ScenerySettings::from_dict(map), s);

    // The integer 0 must be accepted as an intensity, and the keys left out keep their defaults.
    const ScenerySettings partial = ScenerySettings::from_dict(Json{{"other_nets", false}, {"intensity", 0}});
    EXPECT_FALSE(partial.other_nets);
    EXPECT_EQ(partial.intensity, 0.0);
    EXPECT_TRUE(partial.enabled);
}

TEST(ScenerySettings, FromDictRefusesBadEntriesWithTheFirstOffendersMessage) {
    // NaN compares false with both bounds, so a check written only as x < 0 or x > 0.5 would let
    // it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Json data;
        const char* message;
    };
    // Types are strict both ways: true is no intensity and 1 is no boolean. The last two rows hold
    // the same two bad entries in opposite order, and the entry that comes first in the object
    // decides the message.
    const std::vector<Case> cases = {
        {Json{{"intensity", 0.0}}, ""},
        {Json{{"intensity", 0.5}}, ""},
        {Json{{"intensity", 0.5000001}}, INTENSITY},
        {Json{{"intensity", -0.1}}, INTENSITY},
        {Json{{"intensity", nan}}, INTENSITY},
        {Json{{"intensity", inf}}, INTENSITY},
        {Json{{"intensity", "0.3"}}, INTENSITY},
        {Json{{"intensity", true}}, INTENSITY},
        {Json{{"enabled", 1}}, BOOLEAN},
        {Json{{"use_layer_colors", "true"}}, BOOLEAN},
        {Json{{"colour", true}}, UNKNOWN},
        {Json::array({1, 2}), OBJECT},
        {Json("scenery"), OBJECT},
        {Json::parse(R"({"intensity": 2, "bogus": true})"), INTENSITY},
        {Json::parse(R"({"bogus": true, "intensity": 2})"), UNKNOWN},
    };
    for (const Case& c : cases) EXPECT_EQ(from_dict_error(c.data), c.message) << c.data.dump();
}

TEST(ContextColor, BlendsHuesByKindAndLayerWithHalfEvenRounding) {
    struct Case {
        const char* kind;
        const char* layer;
        double intensity;
        bool layer_colors;
        Rgb expected;
    };
    // Intensity 0 gives the background {11, 18, 29} and 1 the full hue, with a linear blend
    // between. For silk at 0.25, red is 11 + 0.25 * (177 - 11) = 52.5, where 177 is the red of the
    // component row. Pads and vias expect one colour whatever the layer or the flag.
    const std::vector<Case> cases = {
        {"silk", "B.Silkscreen", 0.25, true, {52, 55, 71}},  // 52.5 rounds to even
        {"drawing", "F.Fab", 0.25, true, {53, 63, 63}},
        {"track", "F.Cu", 0.5, true, {120, 48, 50}},
        {"zone", "In2.Cu", 0.25, true, {32, 58, 55}},
        {"track", "In5.Cu", 1.0, true, {171, 113, 196}},
        {"track", "In0.Cu", 1.0, true, {81, 174, 191}},
        {"track", "In12.Cu", 1.0, true, {81, 174, 191}},
        {"track", "Top", 1.0, true, {171, 113, 196}},
        {"arc", "In\xd9\xa3.Cu", 1.0, true, {191, 162, 80}},  // Arabic-Indic three
        {"track", "B.Cu", 1.0, true, {74, 132, 239}},
        {"zone", "B.Cu", 1.0, false, {154, 170, 184}},
        {"pad", "In1.Cu", 1.0, false, {190, 188, 179}},
        {"via", "F.Cu", 1.0, true, {190, 188, 179}},
        {"reference", "Bottom", 1.0, false, {178, 198, 166}},
        {"component", "B.Fab", 1.0, true, {177, 166, 196}},
        {"zone", "In3.Cu", 0.0, true, {11, 18, 29}},
        {"silk", "F.SilkS", 0.0, true, {11, 18, 29}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(context_color(c.kind, c.layer, c.intensity, c.layer_colors), c.expected) << c.kind << " " << c.layer;
}

TEST(CopperContextVisible, AppliesTheRulesInOrder) {
    CopperItem own{"a:0", CopperKind::Track, "VCC", 0, Geom(), "", {}};
    CopperItem other{"b:0", CopperKind::Zone, "GND", 0, Geom(), "", {}};
    CopperItem via{"v:2", CopperKind::Via, "VCC", 2, Geom(), "", {}};
    CopperItem pad{"p:0", CopperKind::Pad, "VCC", 0, Geom(), "", {}};
    const std::set<int> front = {0};
    ScenerySettings s;
    EXPECT_TRUE(copper_context_visible(s, other, "VCC", front));
    // Hides the other net although the other_nets setting is still on; the item on the selected
    // net stays, as the next check shows.
    EXPECT_FALSE(copper_context_visible(s, other, "VCC", front, /*hide_unrelated=*/true));
    EXPECT_TRUE(copper_context_visible(s, own, "VCC", front, true));
    EXPECT_TRUE(copper_context_visible(s, via, "VCC", front));
    // Hides vias only: the pad below stays visible with the same arguments.
    EXPECT_FALSE(copper_context_visible(s, via, "VCC", front, false, /*show_vias=*/false));
    EXPECT_TRUE(copper_context_visible(s, pad, "VCC", front, false, false));

    // The via sits on layer 2, outside the visible set {0}, so it now disappears, while the track
    // on layer 0 remains.
    s.other_layers = false;
    EXPECT_FALSE(copper_context_visible(s, via, "VCC", front));
    EXPECT_TRUE(copper_context_visible(s, own, "VCC", front));
    // Back to defaults, so that the next flag is tested alone.
    s = {};
    s.other_nets = false;
    EXPECT_FALSE(copper_context_visible(s, other, "VCC", front));
    s = {};
    s.pads_vias = false;
    EXPECT_FALSE(copper_context_visible(s, pad, "VCC", front));
    EXPECT_TRUE(copper_context_visible(s, own, "VCC", front));
    s = {};
    s.enabled = false;
    EXPECT_FALSE(copper_context_visible(s, own, "VCC", front));
}

TEST(ComponentContextVisible, TiesBoardSidesToTheirOuterCopperLayer) {
    // B.Cu has index 2 but comes after index 4, so neither the last place nor the highest index
    // identifies it by both measures.
    const std::vector<Layer> layers = {{0, "F.Cu", {}, {}}, {4, "In1.Cu", {}, {}}, {2, "B.Cu", {}, {}}};
    const std::vector<Layer> renamed = {{0, "Top", {}, {}}, {2, "Bottom", {}, {}}};
    ContextItem back_silk{"s", "silk", 7, "B.SilkS", Geom(), "", "R1", "", {}};
    ContextItem front_ref{"r", "reference", 5, "F.SilkS", Geom(), "U1", "U1", "", {}};
    ContextItem user{"d", "drawing", 17, "Dwgs.User", Geom(), "", "", "", {}};
    ScenerySettings s;
    // With this flag on, the visible set would not matter and the side checks below would prove
    // nothing.
    s.other_layers = false;
    EXPECT_TRUE(component_context_visible(s, back_silk, {2}, layers));
    EXPECT_FALSE(component_context_visible(s, back_silk, {0}, layers));
    EXPECT_TRUE(component_context_visible(s, front_ref, {0}, layers));
    // A drawing on a layer of neither side is shown even when no copper layer is visible.
    EXPECT_TRUE(component_context_visible(s, user, {}, layers));
    // Without a layer named B.Cu the item's own layer decides.
    EXPECT_FALSE(component_context_visible(s, back_silk, {2}, renamed));
    // Layer 7 is the silkscreen's own index, so it now matches directly.
    EXPECT_TRUE(component_context_visible(s, back_silk, {7}, renamed));
    s.other_layers = true;
    EXPECT_TRUE(component_context_visible(s, back_silk, {0}, layers));
    // Affects items of kind reference only; the silkscreen item stays.
    s.references = false;
    EXPECT_FALSE(component_context_visible(s, front_ref, {0}, layers));
    EXPECT_TRUE(component_context_visible(s, back_silk, {0}, layers));
    // Hides the drawing too, which no choice of layers above could do.
    s.components = false;
    EXPECT_FALSE(component_context_visible(s, user, {}, layers));
    s = {};
    s.enabled = false;
    EXPECT_FALSE(component_context_visible(s, user, {}, layers));
}
