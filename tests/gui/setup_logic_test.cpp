// The window logic that needs no window: reading typed numbers, the default
// set-up of a board, the pane clamps, where file dialogs open and what a save
// really writes, the set-up pane's texts and the view-state record.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gui/cockpit/default_config.hpp"
#include "gui/cockpit/layout_clamps.hpp"
#include "gui/cockpit/paths.hpp"
#include "gui/cockpit/number.hpp"
#include "gui/cockpit/setup_text.hpp"
#include "gui/viewer/view_state.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/launcher.hpp"

namespace ostrilo::gui {
namespace {

// Runs the body and returns the text of the ValueError it threw, or an empty string when it came
// back normally, so one comparison covers both outcomes. Other exception types are not caught
// here: they reach the test framework and fail the test instead of passing for a refusal.
std::string failure(const std::function<void()>& body) {
    try {
        body();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

// Every row is read under the same field name, because the refusals begin with it. The factor
// scales the typed number, so "1e3" with 0.001 gives 1.0. The finite check also covers the scaled
// result: 1e308 passes with factor 1, but with factor 1000 it leaves the range of a double and is
// refused.
TEST(NumberReading, AcceptsTheDecimalGrammarAndNamesTheFieldOtherwise) {
    struct Case {
        const char* text;
        double factor;
        double value;       // when accepted
        const char* error;  // "" when accepted
    };
    const Case cases[] = {
        {" 2.5 ", 1.0, 2.5, ""},
        {"1e3", 0.001, 1.0, ""},
        {"1_000", 1.0, 1000.0, ""},
        {"-.5E-1", 1.0, -0.05, ""},
        {"\xc2\xa0" "7\xe2\x80\x83", 1.0, 7.0, ""},  // no-break and em spaces around
        {"1e308", 1.0, 1e308, ""},
        {"", 1.0, 0, "Mesh (mm) must be numeric."},
        {"   ", 1.0, 0, "Mesh (mm) must be numeric."},
        {"2,5", 1.0, 0, "Mesh (mm) must be numeric."},
        {"12 mm", 1.0, 0, "Mesh (mm) must be numeric."},
        {"1 2", 1.0, 0, "Mesh (mm) must be numeric."},
        {"0x10", 1.0, 0, "Mesh (mm) must be numeric."},
        {"1__0", 1.0, 0, "Mesh (mm) must be numeric."},
        {"_1", 1.0, 0, "Mesh (mm) must be numeric."},
        {"1_", 1.0, 0, "Mesh (mm) must be numeric."},
        {"\xef\xbc\x95", 1.0, 0, "Mesh (mm) must be numeric."},  // a fullwidth digit
        {"nan", 1.0, 0, "Mesh (mm) must be finite."},
        {"inf", 1.0, 0, "Mesh (mm) must be finite."},
        {"-Infinity", 1.0, 0, "Mesh (mm) must be finite."},
        {"1e308", 1000.0, 0, "Mesh (mm) must be finite."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double got = 0;
        const std::string error = failure([&] { got = read_number(c.text, "Mesh (mm)", c.factor); });
        EXPECT_EQ(error, c.error);
        // Refused rows carry a placeholder 0 as their value, so the number is compared only where
        // no error is expected.
        if (!*c.error) {
            EXPECT_DOUBLE_EQ(got, c.value);
        }
    }
}

// What counts is the value and not the spelling: "1.5e5" is whole and accepted. The bound is 2^53
// = 9007199254740992, included. The next even number, 9007199254740994, is still an exact double
// yet is refused, so the rule is about magnitude and not about whether this one figure happens to
// be representable.
TEST(NumberReading, WholeNumbersRefuseFractionsAndMagnitudesPastExactDoubles) {
    struct Case {
        const char* text;
        std::int64_t value;
        bool ok;
    };
    const Case cases[] = {
        {"150000", 150000, true}, {"1.5e5", 150000, true},   {"0", 0, true},
        {"-3", -3, true},         {"9007199254740992", 9007199254740992, true},
        {"150000.5", 0, false},   {"1e30", 0, false},        {"-1e19", 0, false},
        {"9007199254740994", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at a value no row expects, so a read that stored nothing cannot pass for the "0"
        // row.
        std::int64_t got = -1;
        const std::string error = failure([&] { got = read_integer(c.text, "Maximum nodes"); });
        if (c.ok) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(got, c.value);
        } else {
            // Fractions and figures that are too large share one message, so the text does not
            // tell which of the two was wrong.
            EXPECT_EQ(error, "Maximum nodes must be an integer.");
        }
    }
}

// Builds a contact from the fields these tests look at and leaves the rest at their defaults. The
// coordinates are stored as given: the terminal lines below rely on metres, while the default
// set-up cases use round numbers since only the relative distances matter there.
Contact pad(const char* id, const char* label, const char* net, double x, double y, const char* kind = "pad") {
    Contact c;
    c.id = id;
    c.label = label;
    c.net = net;
    c.x = x;
    c.y = y;
    c.kind = kind;
    return c;
}

// In the first case the J1 pad "c" becomes the source and the U2 pad "a" the load, although "a"
// comes first in the list. Each then takes the return pad closest to it: from "c" at x = 10, "g1"
// at 11 is 1 away and "g2" at 1 is 9 away, while from "a" at 0 it is "g2" that is 1 away.
TEST(DefaultSetup, ChoosesNetsTerminalsAndNearestReturnPads) {
    struct Case {
        const char* name;
        std::vector<std::string> nets;
        std::vector<Contact> contacts;
        // Terminals are named by contact id, not by label. An empty source_at means that neither a
        // source nor a load is expected; an empty return means the terminal exists but no return
        // pad was found for it.
        std::string power, ret, source_at, source_return, load_at, load_return;
    };
    const std::vector<Case> cases = {
        {"VCC and GND with preferred labels",
         {"GND", "VCC", "+3V3"},
         {pad("a", "U2.1", "VCC", 0, 0), pad("b", "J3.2", "VCC", 5, 0), pad("c", "J1.1", "VCC", 10, 0),
          pad("g1", "J1.2", "GND", 11, 0), pad("g2", "U2.2", "GND", 1, 0)},
         "VCC", "GND", "c", "g1", "a", "g2"},
        {"no preferred labels: first and last pad",
         {"VCC", "GND"},
         {pad("r1", "R1.1", "VCC", 0, 0), pad("r2", "R2.2", "VCC", 1, 0), pad("r3", "R3.1", "VCC", 2, 0)},
         "VCC", "GND", "r1", "", "r3", ""},
        {"neither VCC nor GND", {"+3V3", "+5V"}, {}, "+3V3", "+5V", "", "", "", ""},
        {"GND and one other", {"GND", "VBUS"}, {pad("v", "J1.1", "VBUS", 0, 0)}, "VBUS", "GND", "v", "", "v", ""},
        {"VCC alone", {"VCC"}, {pad("v", "J1.1", "VCC", 0, 0)}, "VCC", "(ideal reference)", "v", "", "v", ""},
        {"GND alone", {"GND"}, {pad("g", "J1.1", "GND", 0, 0)}, "", "GND", "", "", "", ""},
        {"no nets", {}, {}, "", "(ideal reference)", "", "", "", ""},
        {"equal distances: the earlier return pad",
         {"VCC", "GND"},
         {pad("v", "J1.1", "VCC", 0, 0), pad("g1", "G1.1", "GND", -2, 0), pad("g2", "G2.1", "GND", 2, 0)},
         "VCC", "GND", "v", "g1", "v", "g1"},
        {"vias stand in when the net has no pad; returns stay pads only",
         {"VCC", "GND"},
         {pad("via1", "via", "VCC", 0, 0, "via"), pad("via2", "via", "VCC", 5, 0, "via"),
          pad("gv", "via", "GND", 0, 0, "via"), pad("gp", "J9.1", "GND", 9, 0)},
         "VCC", "GND", "via1", "gp", "via2", "gp"},
        {"pads preferred over vias of the same net",
         {"VCC", "GND"},
         {pad("via1", "via", "VCC", 0, 0, "via"), pad("p", "R1.1", "VCC", 5, 0)},
         "VCC", "GND", "p", "", "p", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoardData board;
        board.nets = c.nets;
        board.contacts = c.contacts;
        const SimulationConfig config = default_config(board);
        EXPECT_EQ(config.power_net, c.power);
        EXPECT_EQ(config.return_net, c.ret);
        // Holds in every case, also where the board has a real return net with pads on it.
        EXPECT_TRUE(config.ideal_ground);
        // With no contact on the power net both lists stay empty, and the case ends here because
        // the checks below index their first entries.
        if (c.source_at.empty()) {
            EXPECT_TRUE(config.sources.empty());
            EXPECT_TRUE(config.loads.empty());
            continue;
        }
        // ASSERT and not EXPECT: a wrong size leaves the test before sources[0] or loads[0] could
        // be read out of bounds.
        ASSERT_EQ(config.sources.size(), 1u);
        ASSERT_EQ(config.loads.size(), 1u);
        EXPECT_EQ(config.sources[0].name, "Source 1");
        EXPECT_EQ(config.sources[0].contact, c.source_at);
        EXPECT_EQ(config.sources[0].return_contact, c.source_return);
        EXPECT_EQ(config.loads[0].name, "Load 1");
        EXPECT_EQ(config.loads[0].contact, c.load_at);
        EXPECT_EQ(config.loads[0].return_contact, c.load_return);
        // Everything else keeps the record's defaults.
        SimulationConfig expected;
        // The nets were checked above, so they are copied over; the comparison of whole records
        // then catches a change in any other field that default_config was not meant to touch.
        expected.power_net = config.power_net;
        expected.return_net = config.return_net;
        expected.sources = {Source{"Source 1", c.source_at, 5.0, 0.025, false, 2.0, c.source_return}};
        expected.loads = {Load{"Load 1", c.load_at, 2.0, c.load_return, LOAD_CONSTANT_CURRENT, 2.5, 10.0}};
        EXPECT_EQ(config, expected);
    }
}

// Both functions take the room available and a wanted size, and return a position that leaves each
// side its minimum where that is possible.
TEST(LayoutClamps, PanesReturnWithTheirSizeWithinTheMinimums) {
    // The upper limit leaves 270 for the other side: 700 - 270 = 430, so a wish for 500 is cut
    // back. Below a width of 540 the two minimums no longer fit together and the set-up side keeps
    // its 270.
    EXPECT_EQ(setup_sash(700, 500), 430);
    EXPECT_EQ(setup_sash(700, 200), 270);
    EXPECT_EQ(setup_sash(1400, 420), 420);
    EXPECT_EQ(setup_sash(500, 300), 270);  // narrower than 540: the minimum
    // Inner splitter 600 high, minimum 80, sash 5: the notebook's height.
    EXPECT_EQ(viewer_height(600, 80, 5, 175), 420);
    // 600 - 5 - 560 leaves 35 for the viewer, which is raised to its minimum of 80. In the next
    // line a notebook of 10 would leave 585, so the viewer is held to 600 - 5 - 80 = 515.
    EXPECT_EQ(viewer_height(600, 80, 5, 560), 80);
    EXPECT_EQ(viewer_height(600, 80, 5, 10), 515);
    EXPECT_EQ(viewer_height(100, 80, 5, 50), 80);  // both cannot fit: the viewer wins
}

TEST(FileLocations, OpenBesideTheBoardTheUserKnows) {
    struct Case {
        const char* name;
        // The second member has three meanings: nullopt for a board opened as a plain file, a path
        // for the original behind a plug-in's copy, and an empty string for a plug-in board that
        // was never saved. Merging nullopt with the empty string would send the dialogs to the
        // wrong folder.
        BoardOrigin origin;
        const char* extension;
        FileLocation expected;
    };
    const Case cases[] = {
        {"board file", {"/boards/power.kicad_pcb", std::nullopt}, ".png", {"/boards", "power.png"}},
        {"two extensions", {"/boards/power.kicad_pcb", std::nullopt}, ".kitrel.json",
         {"/boards", "power.kitrel.json"}},
        {"dotted stem", {"/b/rev.b.kicad_pcb", std::nullopt}, ".csv", {"/b", "rev.b.csv"}},
        {"no folder part", {"power.kicad_pcb", std::nullopt}, ".html", {".", "power.html"}},
        {"no file", {"", std::nullopt}, ".csv", {"/work/dir", "pdn_analysis.csv"}},
        {"plug-in copy: the original board", {"/tmp/railvane_board_x/power.kicad_pcb", "/home/u/p/power.kicad_pcb"},
         ".kitrel.json", {"/home/u/p", "power.kitrel.json"}},
        {"plug-in, board never saved in KiCad: home", {"/tmp/railvane_board_x/board.kicad_pcb", ""}, ".png",
         {"/home/u", "pdn_analysis.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The working and home folders are passed in, so the expected paths do not depend on the
        // machine that runs the test.
        EXPECT_EQ(default_location(c.origin, c.extension, "/work/dir", "/home/u"), c.expected);
    }
    const BoardOrigin copy{"/tmp/railvane_board_x/power.kicad_pcb", "/home/u/p/power.kicad_pcb"};
    EXPECT_EQ(copy.log_name(), "/home/u/p/power.kicad_pcb");
    EXPECT_EQ(copy.reload_file(), "/home/u/p/power.kicad_pcb");
    // An unsaved board has no original to name or to read, so the log shows a fixed text while a
    // reload falls back to the temporary copy. For a saved board both use the original path.
    const BoardOrigin unsaved{"/tmp/railvane_board_x/board.kicad_pcb", ""};
    EXPECT_EQ(unsaved.log_name(), "(unsaved active PCB)");
    EXPECT_EQ(unsaved.reload_file(), "/tmp/railvane_board_x/board.kicad_pcb");
    EXPECT_EQ((BoardOrigin{"", std::nullopt}).log_name(), "(unsaved active PCB)");
}

// Started from the plug-in, the window knows its channel to KiCad; started
// otherwise it has none and reloads the file.
TEST(FileLocations, TheChannelComesFromThePlugIn) {
    const char* before = std::getenv(CHANNEL_ENV);
    // Copied before the first setenv, since the pointer from getenv may no longer be valid once
    // the variable changes. Afterwards the pointer serves only to tell whether the variable was
    // set at all.
    const std::string saved = before != nullptr ? before : "";
    ::setenv(CHANNEL_ENV, "/tmp/railvane_board_x/channel", 1);
    EXPECT_EQ(BoardOrigin::from_environment("/tmp/railvane_board_x/power.kicad_pcb").channel,
              std::optional<std::string>("/tmp/railvane_board_x/channel"));
    ::setenv(CHANNEL_ENV, "", 1);
    // An empty variable counts the same as an unset one: no channel, rather than a channel with an
    // empty path.
    EXPECT_EQ(BoardOrigin::from_environment("/b/power.kicad_pcb").channel, std::nullopt);
    ::unsetenv(CHANNEL_ENV);
    EXPECT_EQ(BoardOrigin::from_environment("/b/power.kicad_pcb").channel, std::nullopt);
    // The variable is unset at this point, so it needs putting back only if it existed before; the
    // other tests in the process then see the environment they started with.
    if (before != nullptr) ::setenv(CHANNEL_ENV, saved.c_str(), 1);
}

// The name typed in the dialog is not always the name written. For a set-up an unrelated ending
// such as .txt is kept and the extension added, the board's own ending is replaced, and a plain
// .json stays. For a table .txt is replaced, and an ending that matches in another letter case is
// left as typed.
TEST(FileLocations, ASaveNamesEveryFileItReallyWrites) {
    EXPECT_EQ(written_files("/p/x.txt", ".kitrel.json"), std::vector<std::string>{"/p/x.txt.kitrel.json"});
    EXPECT_EQ(written_files("/p/board.kicad_pcb", ".kitrel.json"), std::vector<std::string>{"/p/board.kitrel.json"});
    EXPECT_EQ(written_files("/p/run.json", ".kitrel.json"), std::vector<std::string>{"/p/run.json"});
    // One table save writes a group of files. The companions are named from the stem of the main
    // file, so "run" gives "run_vias.csv" and so on.
    EXPECT_EQ(written_files("/p/run.txt", ".csv"),
              (std::vector<std::string>{"/p/run.csv", "/p/run_vias.csv", "/p/run_pins.csv", "/p/run_nets.csv",
                                        "/p/run_hotspots.csv", "/p/run_summary.csv"}));
    EXPECT_EQ(written_files("/p/Run.CSV", ".csv").front(), "/p/Run.CSV");
    EXPECT_EQ(written_files("/p/v.png", ".png"), std::vector<std::string>{"/p/v.png"});
}

TEST(SetupTexts, FieldsShowAndReadBackTheRecordExactly) {
    const SimulationConfig defaults;
    std::vector<std::string> shown;
    // The expected list also fixes the number and the order of the specs. Another test takes the
    // mesh size as entry 0, so a reordering has to be followed there.
    for (const FieldSpec& spec : field_specs()) shown.push_back(field_text(defaults, spec));
    EXPECT_EQ(shown, (std::vector<std::string>{"0.5", "35", "25", "1.6", "20", "150000", "1e-08", "1.724e-08",
                                               "0.00393", "5", "200", "2", "3", "60", "1e-08", "0.2"}));
    // Unchanged texts keep values that ".9g" and the unit scale would round.
    SimulationConfig exact;
    // These figures have more digits than the nine that are shown: 1234567891 appears as
    // 1.23456789e+09, which reads back as 1234567890.
    exact.max_nodes = 1234567891;
    exact.via_plating = 2.5e-05;
    exact.rho20 = 1.7241234567891e-08;
    SimulationConfig read = exact;
    SimulationConfig retyped = exact;
    for (const FieldSpec& spec : field_specs()) {
        const std::string text = field_text(exact, spec);
        // The last argument is the text the field showed before editing. When it equals the
        // present text the field was left alone and the stored value stays; with nullopt the text
        // is parsed whatever it says. Without this rule, merely reading the pane back would round
        // the record.
        read_field(read, spec, text, text);
        read_field(retyped, spec, text, std::nullopt);
    }
    EXPECT_EQ(read, exact);
    // The same texts typed anew do round, so the record above kept its values
    // only because they were left untouched.
    EXPECT_EQ(retyped.max_nodes, 1234567890);
    EXPECT_EQ(retyped.rho20, 1.72412346e-08);
    EXPECT_EQ(retyped.via_plating, exact.via_plating);
    // A typed text is divided by the scale: 25 µm is 2.5e-05 m exactly.
    SimulationConfig typed;
    // Returns a copy of the spec. An unknown key throws logic_error, which failure() does not
    // catch, so a misspelt key breaks the test instead of looking like a refused value.
    const auto spec_of = [](const char* key) {
        for (const FieldSpec& s : field_specs()) {
            if (std::string(s.key) == key) return s;
        }
        throw std::logic_error(key);
    };
    // The earlier text "24" differs from "25", so this counts as an edit and is parsed.
    read_field(typed, spec_of("via_plating"), "25", std::string("24"));
    EXPECT_EQ(typed.via_plating, 2.5e-05);
    read_field(typed, spec_of("max_nodes"), "1.5e5", std::nullopt);
    EXPECT_EQ(typed.max_nodes, 150000);
    read_field(typed, spec_of("density_limit"), "300", std::nullopt);
    // This field's unit is a million times the stored one, so 300 is stored as 3e8.
    EXPECT_EQ(typed.density_limit, 3e8);
    EXPECT_EQ(failure([&] { read_field(typed, spec_of("adaptive_levels"), "2.5", std::nullopt); }),
              "Maximum local refinement levels must be an integer.");
    EXPECT_EQ(failure([&] { read_field(typed, spec_of("nonlinear_max_iterations"), "1e30", std::nullopt); }),
              "Power-load maximum iterations must be an integer.");
    EXPECT_EQ(failure([&] { read_field(typed, spec_of("temperature"), "", std::nullopt); }),
              "Copper temperature (°C) must be numeric.");
}

// A stored 1e308 shown in a unit a thousand times smaller is 1e+311, more than a double can hold.
// Neither showing nor reading can therefore go through a scaled double, and both directions are
// checked here.
TEST(SetupTexts, FiguresPastTheRangeOfADoubleInTheFieldUnitStayFiniteAndRead) {
    const auto spec_of = [](const char* key) {
        for (const FieldSpec& s : field_specs()) {
            if (std::string(s.key) == key) return s;
        }
        throw std::logic_error(key);
    };
    // What a document may hold shows as a figure, never "inf" or "0", and
    // the same figure typed again reads as the document's value.
    const struct {
        const char* key;
        double stored;
        const char* shown;
    } stored[] = {
        {"mesh_size", 1e308, "1e+311"},
        {"copper_thickness", 1.5e305, "1.5e+311"},
        {"density_limit", 1e-310, "1e-316"},
    };
    for (const auto& c : stored) {
        SimulationConfig config;
        const FieldSpec spec = spec_of(c.key);
        // Writes the stored value straight into the record, past read_field. The member is a
        // variant, and std::get throws if a key chosen here does not name a double field.
        config.*std::get<double SimulationConfig::*>(spec.member) = c.stored;
        EXPECT_EQ(field_text(config, spec), c.shown) << c.key;
        SimulationConfig typed;
        read_field(typed, spec, c.shown, std::nullopt);
        EXPECT_EQ(field_value(typed, spec), c.stored) << c.key;
    }
    // What no document can hold is refused, typed as a word or as a figure.
    const struct {
        const char* key;
        const char* text;
        const char* refusal;
    } refused[] = {
        {"mesh_size", "inf", "Mesh (mm) must be finite."},
        {"mesh_size", "-Infinity", "Mesh (mm) must be finite."},
        {"mesh_size", "nan", "Mesh (mm) must be finite."},
        {"mesh_size", "1e+312", "Mesh (mm) must be finite."},
        {"mesh_size", "1e99999999999999999999", "Mesh (mm) must be finite."},
        {"mesh_size", "1e+3x", "Mesh (mm) must be numeric."},
        {"copper_thickness", "2e+314", "Copper fallback (µm) ASSUMED must be finite."},
    };
    // The limit applies to the stored value, not the typed one: "1e+311" mm was accepted above as
    // 1e308, while "1e+312" mm would be 1e309 and is refused. An exponent too long for a 64-bit
    // integer is also reported as not finite, but trailing letters make the text not numeric.
    for (const auto& c : refused) {
        SimulationConfig typed;
        EXPECT_EQ(failure([&] { read_field(typed, spec_of(c.key), c.text, std::nullopt); }), c.refusal) << c.text;
    }
}

TEST(SetupTexts, AccuracyPresetsMatchExactly) {
    EXPECT_EQ(accuracy_entry(0.001), "Fast");
    EXPECT_EQ(accuracy_entry(0.0005), "Normal");
    EXPECT_EQ(accuracy_entry(0.0002), "Fine");
    // No tolerance: a difference of 1e-11 from the Normal preset is already Custom.
    EXPECT_EQ(accuracy_entry(0.00050000001), "Custom");
    for (const char* entry : {"Fast", "Normal", "Fine"}) {
        SimulationConfig config;
        // Entry 0 of the specs is the mesh size. The preset's text has to read back to exactly the
        // preset's double, or choosing "Fine" would turn the entry to "Custom" at once.
        read_field(config, field_specs()[0], *accuracy_mesh_text(entry), std::nullopt);
        EXPECT_EQ(accuracy_entry(config.mesh_size), entry);
    }
    // Custom stands for no particular mesh size, so there is no text to fill in; callers must
    // check before dereferencing.
    EXPECT_FALSE(accuracy_mesh_text("Custom"));
}

TEST(SetupTexts, AssumptionsFollowTheBoardAndTheFieldsAsTyped) {
    BoardData board;
    for (int id : {0, 1, 2, 31}) {
        Layer layer;
        layer.id = id;
        // Two of the four layers get a thickness. The others keep the default, which counts as not
        // known from the board and gives "2/4" below.
        if (id == 0 || id == 31) layer.thickness = 3.5e-05;
        board.layers.push_back(layer);
    }
    EXPECT_EQ(assumptions_text(board, "35", "25", "20", true),
              "ANALYSIS ASSUMPTIONS\nCopper stackup: 2/4 layers [BOARD].\nCopper fallback: 35 µm [ASSUMED].\n"
              "Via plating: 25 µm [ASSUMED].\nTemperature: 20 °C [USER].\nConductivity: user ρ(T).\n"
              "Ground: IDEAL.\nFinite pad-area contacts. DC resistance only; no thermal or AC prediction.");
    // The texts are inserted as typed, without parsing, so an empty field and "17.5abc" both
    // appear unchanged instead of raising an error. The final flag picks the ground line, and a
    // board without layers gives 0/0.
    const std::string odd = assumptions_text(BoardData{}, "", "17.5abc", "20", false);
    EXPECT_NE(odd.find("Copper stackup: 0/0 layers [BOARD]."), std::string::npos);
    EXPECT_NE(odd.find("Copper fallback:  µm [ASSUMED]."), std::string::npos);
    EXPECT_NE(odd.find("Via plating: 17.5abc µm"), std::string::npos);
    EXPECT_NE(odd.find("Ground: FINITE RETURN NETWORK."), std::string::npos);
}

TEST(SetupTexts, TerminalLines) {
    BoardData board;
    board.contacts = {pad("p1", "J1.1", "VCC", 0.005, 0.00725), pad("p2", "U2.1", "VCC", 0, 0),
                      pad("p2", "U2.9", "VCC", 0, 0)};
    // Maps contact ids to labels. With the id "p2" present twice the later label, U2.9, replaces
    // U2.1; an id that is not on the board, such as "gone", is shown as it is.
    const auto names = contact_names(board);
    struct SourceCase {
        Source source;
        const char* line;
    };
    const SourceCase sources[] = {
        {Source{"S", "p1", 5.0, 0.025, false, 2.0, ""}, "J1.1 · 5 V · 25 mΩ"},
        {Source{"S", "p1", 5.0, 0.025, true, 2.0, ""}, "J1.1 · 5 V · IDEAL"},
        {Source{"S", "p1", 2e6, 0.0005, false, 2.0, ""}, "J1.1 · 2e+06 V · 0.5 mΩ"},
        {Source{"S", "gone", 3.3, 0.1, false, 2.0, ""}, "gone · 3.3 V · 100 mΩ"},
    };
    // The resistance is stored in ohms and shown in milliohms, 0.025 as 25 mΩ. An ideal source
    // shows IDEAL instead, even though its record still holds a resistance.
    for (const auto& c : sources) EXPECT_EQ(source_line(c.source, names), c.line);
    // The record holds a current, a resistance and a power at the same time; the kind decides
    // which one the line shows. Changing only the kind below therefore moves from 1e-05 A to 2.5 Ω
    // to 10 W.
    Load load{"L", "p2", 2.0, "", LOAD_CONSTANT_CURRENT, 2.5, 10.0};
    EXPECT_EQ(load_line(load, names), "U2.9 · 2 A");  // the later of two equal ids
    load.contact = "p1";
    load.current = 1e-05;
    EXPECT_EQ(load_line(load, names), "J1.1 · 1e-05 A");
    load.kind = LOAD_CONSTANT_RESISTANCE;
    EXPECT_EQ(load_line(load, names), "J1.1 · 2.5 Ω");
    load.kind = LOAD_CONSTANT_POWER;
    EXPECT_EQ(load_line(load, names), "J1.1 · 10 W");
    // Coordinates are stored in metres and shown in millimetres with two decimals, so 0.00725
    // becomes 7.25.
    EXPECT_EQ(contact_item(board.contacts[0]), "J1.1  (5.00, 7.25 mm)");
}

TEST(ViewStateRecord, BaseRecordAndWhatALoadRestores) {
    ViewFields view;
    // Given out of order on purpose: the record lists the layers in ascending order.
    view.layers = {31, 0};
    // Comparing the dumped text pins the order of the keys as well as their values, and shows that
    // an unset scale is written as null rather than left out.
    EXPECT_EQ(base_view_state(view).dump(),
              R"({"mode":"Current Density","layers":[0,31],"arrows":true,"mesh_visible":false,)"
              R"("hide_unrelated":false,"invert":false,"area_scale":false,"manual_scale":null})");
    view.manual_scale = std::make_pair(0.1, 2.5);
    EXPECT_EQ(base_view_state(view)["manual_scale"], Json::array({0.1, 2.5}));

    // An empty expectation means the entry is ignored without an error. Modes must match letter
    // for letter, and a scale needs exactly two numbers with the first below the second; true does
    // not count as a number. The entries are judged separately, so the unknown mode "Sideways"
    // does not cost its valid scale [0, 1.5].
    struct Case {
        const char* state;
        std::optional<std::string> mode;
        std::optional<std::pair<double, double>> scale;
    };
    const Case cases[] = {
        {R"({"mode":"Voltage"})", "Voltage", std::nullopt},
        {R"({"mode":"Voltage Drop"})", "Voltage Drop", std::nullopt},
        {R"({"mode":"Current"})", "Current", std::nullopt},
        {R"({"mode":"Current Density"})", "Current Density", std::nullopt},
        {R"({"mode":"Power Loss"})", "Power Loss", std::nullopt},
        {R"({"mode":"Via Current"})", "Via Current", std::nullopt},
        {R"({"mode":"voltage drop"})", std::nullopt, std::nullopt},
        {R"({"mode":"Sideways","manual_scale":[0,1.5]})", std::nullopt, std::make_pair(0.0, 1.5)},
        {R"({"manual_scale":[2,2]})", std::nullopt, std::nullopt},
        {R"({"manual_scale":[5,1]})", std::nullopt, std::nullopt},
        {R"({"manual_scale":[1,2,3]})", std::nullopt, std::nullopt},
        {R"({"manual_scale":["x",1]})", std::nullopt, std::nullopt},
        {R"({"manual_scale":[true,2]})", std::nullopt, std::nullopt},
        {R"({"manual_scale":null})", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        const ViewRestore r = restorable(Json::parse(c.state));
        EXPECT_EQ(r.mode ? std::optional<std::string>(text_of(*r.mode)) : std::nullopt, c.mode);
        EXPECT_EQ(r.manual_scale, c.scale);
        // None of these states has a "layers" key, and that must stay distinct from an empty list
        // of layers.
        EXPECT_FALSE(r.layers);
    }
    const ViewRestore r = restorable(Json::parse(R"({"arrows":1,"invert":true,"layers":[0,7],"area_scale":false})"));
    // The number 1 is not taken for true, so "arrows" is dropped, while a false is restored like a
    // true. Switches missing from the state do not appear, which lets the caller leave them as
    // they are.
    EXPECT_EQ(r.switches, (std::vector<std::pair<std::string, bool>>{{"invert", true}, {"area_scale", false}}));
    // The function is given no board to check against, so the layer ids come back as they were
    // saved.
    EXPECT_EQ(r.layers, (std::vector<int>{0, 7}));
}

}  // namespace
}  // namespace ostrilo::gui
