// Set-up and project documents: the strict reader, the checks of a set-up
// object, byte-exact writing and atomic replacement.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrilo/persistence.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace ostrilo;
using fixtures::slurp;
using Folder = fixtures::TempFolder;

namespace {

// A set-up document around a "config" object (and optionally more members).
std::string setup_doc(const std::string& config, const std::string& extra = "") {
    // The extra text is pasted in right after the config object, so it has to bring its own
    // leading comma.
    return R"({"schema_version": 1, "units": "SI", "config": )" + config + extra + "}";
}

const std::string kSource = R"({"name": "VR", "contact": "U1.1"})";

// Runs the call and returns the message of what it threw. A call that throws nothing gives a
// marker text, so a missing refusal fails the comparison visibly instead of passing.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(DocumentSidecarPath, NamesTheDocumentBesideTheBoard) {
    // A board extension is replaced whatever its case, a name already ending in .json is kept as
    // it is, and anything else has the suffix added. Only the last part of the path counts, so a
    // folder named like a board changes nothing. A bare .json is a whole name without an extension
    // and therefore gets the suffix too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"board.kicad_pcb", "board.kitrel.json"},
        {"Board.KiCad_PCB", "Board.kitrel.json"},
        {"BOARD.KICAD_PCB", "BOARD.kitrel.json"},
        {"board.txt", "board.txt.kitrel.json"},
        {"board", "board.kitrel.json"},
        {"p.kitrel.json", "p.kitrel.json"},
        {"setup.JSON", "setup.JSON"},
        {".json", ".json.kitrel.json"},
        {"a.", "a..kitrel.json"},
        {"/work/x.y/board.kicad_pcb", "/work/x.y/board.kitrel.json"},
        {"dir.kicad_pcb/board", "dir.kicad_pcb/board.kitrel.json"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sidecar_path(in), fs::path(out)) << in;
}

// Every refusal of a whole document, as the reader sees it, with its exact sentence.
TEST(DocumentLoadConfig, RefusesFaultyDocumentsWithTheirSentence) {
    // Arrays nested 20 and 21 deep around a single number, for trying both sides of the depth
    // limit of a view state.
    const std::string deep20 = std::string(20, '[') + "1" + std::string(20, ']');
    const std::string deep21 = std::string(21, '[') + "1" + std::string(21, ']');
    struct Case {
        std::string text;
        std::string message;
    };
    // The messages are compared whole, so wording and the way a value is shown are part of the
    // contract: null appears as None, true as True and a text in single quotes. The version must
    // be the integer 1, as 1.0, true and "1" are all refused. At -234.46 degrees the default alpha
    // gives 1 + 0.00393 * (-254.46), just below zero, so the resistivity check refuses a
    // temperature that is still above absolute zero. A number too large for a double counts as not
    // finite, whether written with an exponent or with 400 zeros.
    const std::vector<Case> cases = {
        {R"({"schema_version": 3, "config": {}})", "Unsupported simulation schema version 3; expected 1."},
        {R"({"config": {}})", "Unsupported simulation schema version None; expected 1."},
        {R"({"schema_version": null})", "Unsupported simulation schema version None; expected 1."},
        {R"({"schema_version": "1"})", "Unsupported simulation schema version '1'; expected 1."},
        {R"({"schema_version": true})", "Unsupported simulation schema version True; expected 1."},
        {R"({"schema_version": 1.0})", "Unsupported simulation schema version 1.0; expected 1."},
        {R"({"schema_version": 1, "units": "si", "config": {}})", "Simulation values must use SI units."},
        {"[1]", "Simulation sidecar must be a JSON object."},
        {setup_doc("{}", R"(, "visualization": null)"), "visualization must be an object."},
        {setup_doc("{}", R"(, "visualization": {"a": )" + deep21 + "}"), "visualization is nested too deeply."},
        {setup_doc("{}", R"(, "visualization": {"zoom": NaN})"), "Nonfinite JSON constant NaN is not allowed."},
        // The constant is refused while parsing, before the schema is looked at.
        {R"({"schema_version": 7, "never_read": [-Infinity]})",
         "Nonfinite JSON constant -Infinity is not allowed."},
        {R"({"schema_version": 1, "x": Infinity})", "Nonfinite JSON constant Infinity is not allowed."},
        {R"({"schema_version": 1})", "config must be a JSON object."},
        {setup_doc(R"({"b": 1, "power_net": "P", "A": 2})"), "Unknown config field(s): A, b."},
        {setup_doc(R"({"sources": null})"), "config.sources must be a list."},
        {setup_doc(R"({"loads": {}})"), "config.loads must be a list."},
        {setup_doc(R"({"sources": [{"name": "VR"}]})"), "sources[0].contact must be a nonempty string."},
        {setup_doc(R"({"sources": [{"name": " \u00a0\t", "contact": "U1.1"}]})"),
         "sources[0].name must be a nonempty string."},
        {setup_doc(R"({"sources": [{"name": "VR", "contact": "U1.1", "return_contact": 5}]})"),
         "sources[0].return_contact must be a string or null."},
        {setup_doc(R"({"loads": [{"name": "L", "contact": "U2.1", "return_contact": ["J1.2"]}]})"),
         "loads[0].return_contact must be a string or null."},
        {setup_doc(R"({"loads": [{"name": "L", "contact": "U2.1", "wat": 1, "Wat": 2}]})"),
         "Unknown loads[0] field(s): Wat, wat."},
        // Faults are reported in step order, not in document order.
        {setup_doc(R"({"power_net": "GND", "sources": [{"name": "VR", "contact": "U1.1", "voltage": "5"}]})"),
         "Power and return nets must differ."},
        {setup_doc(R"({"mesh_size": 0, "loads": [{"name": "L", "contact": "U2.1", "x": 1}]})"),
         "Unknown loads[0] field(s): x."},
        {setup_doc(R"({"ideal_ground": 1})"), "ideal_ground must be a boolean."},
        {setup_doc(R"({"max_nodes": 150000.0})"), "max_nodes must be a positive integer."},
        {setup_doc(R"({"max_nodes": true})"), "max_nodes must be a positive integer."},
        {setup_doc(R"({"max_nodes": 0})"), "max_nodes must be a positive integer."},
        {setup_doc(R"({"max_nodes": -99999999999999999999999})"), "max_nodes must be a positive integer."},
        {setup_doc(R"({"mesh_size": 0})"), "mesh_size must be greater than zero."},
        {setup_doc(R"({"mesh_size": true})"), "mesh_size must be a number."},
        {setup_doc(R"({"mesh_size": "0.001"})"), "mesh_size must be a number."},
        {setup_doc(R"({"mesh_size": 1e999})"), "mesh_size must be finite."},
        {setup_doc(R"({"mesh_size": 1)" + std::string(400, '0') + "}"), "mesh_size must be finite."},
        {setup_doc(R"({"tolerance": 0})"), "tolerance must be greater than zero."},
        {setup_doc(R"({"tolerance": 1})"), "tolerance must be less than one."},
        {setup_doc(R"({"temperature": -273.15})"), "temperature must exceed absolute zero in degrees Celsius."},
        {setup_doc(R"({"temperature": -234.46})"),
         "Copper resistivity at simulation temperature must be greater than zero."},
        {setup_doc(R"({"nonlinear_tolerance": "1e-8"})"), "nonlinear_tolerance must be a number."},
        {setup_doc(R"({"minimum_load_voltage": false})"), "minimum_load_voltage must be a number."},
        {setup_doc(R"({"nonlinear_tolerance": 1})"), "Nonlinear tolerance must be less than one."},
        {setup_doc(R"({"sources": [{"name": "VR", "contact": "U1.1", "resistance": 0}]})"),
         "sources[0] requires positive resistance or explicit ideal=True."},
        {setup_doc(R"({"sources": [{"name": "VR", "contact": "U1.1", "resistance": -1, "ideal": true}]})"),
         "sources[0].resistance must not be negative."},
        {setup_doc(R"({"sources": [{"name": "VR", "contact": "U1.1", "ideal": 1}]})"),
         "sources[0].ideal must be a boolean."},
        {setup_doc(R"({"loads": [{"name": "L", "contact": "U2.1", "kind": "constant power"}]})"),
         "loads[0].kind is unsupported."},
        {setup_doc(R"({"loads": [{"name": "L", "contact": "U2.1", "kind": "Constant Power", "resistance": 0}]})"),
         "loads[0].resistance must be greater than zero."},
        {setup_doc(R"({"adaptive": 1})"), "Ground and adaptive mesh options must be boolean."},
        {setup_doc(R"({"adaptive_levels": 9})"), "Adaptive refinement is limited to eight levels."},
        {setup_doc(R"({"adaptive_levels": 2.0})"), "adaptive_levels must be a positive integer."},
        {setup_doc(R"({"nonlinear_max_iterations": false})"), "nonlinear_max_iterations must be a positive integer."},
        {setup_doc(R"({"ideal_ground": false, "sources": [{"name": "VR", "contact": "U1.1", "return_contact": "U1.2"}],
                      "loads": [{"name": "L", "contact": "U2.1"}]})"),
         "Finite return requires a GND return contact for every source and load."},
    };
    Folder folder;
    for (const auto& c : cases) {
        // The same file is written anew for each case, so a message can only come from the text of
        // this round.
        const fs::path file = folder.write("case.kitrel.json", c.text);
        EXPECT_EQ(error_of([&] { load_config(file); }), c.message) << c.text;
    }
    // Twenty levels below the view state's top are still plain data.
    const fs::path ok = folder.write("ok.kitrel.json", setup_doc("{}", R"(, "visualization": {"a": )" +
                                                                           deep20.substr(1, deep20.size() - 2) + "}"));
    // The substr takes one pair of brackets off deep20 and leaves 19 arrays. The outermost is one
    // level below the view state's top, the innermost 19, and the number inside it 20, which is
    // the last level allowed.
    EXPECT_NO_THROW(load_visualization(ok));
}

TEST(DocumentLoadConfig, DescribesTextThatIsNotJson) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", "Invalid simulation JSON: Expecting value: line 1 column 1 (char 0)"},
        {"{\n  \"a\": tru}", "Invalid simulation JSON: Expecting value: line 2 column 8 (char 9)"},
        {"{\"a\" 1}", "Invalid simulation JSON: Expecting ':' delimiter: line 1 column 6 (char 5)"},
        {"{\"a\": 1,}", "Invalid simulation JSON: Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
        {"[1 2]", "Invalid simulation JSON: Expecting ',' delimiter: line 1 column 4 (char 3)"},
        {"{} x", "Invalid simulation JSON: Extra data: line 1 column 4 (char 3)"},
        {"\"\xC3\xA9\x01\"", "Invalid simulation JSON: Invalid control character at: line 1 column 3 (char 2)"},
        {"\"abc", "Invalid simulation JSON: Unterminated string starting at: line 1 column 1 (char 0)"},
        {"{\"a\xff\": 1}", "Invalid simulation JSON: 'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"},
        {"[\"\\ud800\"]", "Invalid simulation JSON: Unpaired surrogate in \\uXXXX escape: line 1 column 3 (char 2)"},
    };
    Folder folder;
    for (const auto& c : cases) {
        const fs::path file = folder.write("bad.kitrel.json", c.text);
        EXPECT_EQ(error_of([&] { load_config(file); }), c.message) << c.text;
    }
}

TEST(DocumentLoadConfig, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    Folder folder;
    // Two million open brackets that are never closed. A reader that called itself once for each
    // level would run out of stack long before the end, so the depth has to be checked on the way
    // down.
    const std::string text = R"({"schema_version": 1, "visualization": )" + std::string(2'000'000, '[');
    const fs::path file = folder.write("deep.kitrel.json", text);
    // Only the start of the message is compared; the position after it is left open.
    EXPECT_EQ(error_of([&] { load_config(file); }).rfind("Invalid simulation JSON: Document nested deeper than 512 levels", 0), 0u);
}

TEST(DocumentLoadConfig, ReadsWhatTheChecksAllow) {
    Folder folder;
    // A byte-order mark, an integer in a real field, names kept with their
    // blanks, a repeated key whose later value wins, a negative alpha, a zero
    // source voltage and a null return contact.
    const std::string text =
        "\xEF\xBB\xBF" +
        setup_doc(R"({"power_net": " +5V ", "return_net": "gnd", "mesh_size": 1, "mesh_size": 0.00025,
                      "max_nodes": 7, "alpha": -0.001, "temperature": 85,
                      "sources": [{"name": " VR", "contact": "U1.1", "voltage": 0, "ideal": true, "resistance": 0,
                                   "return_contact": null}],
                      "loads": [{"name": "L1", "contact": "U2.1", "kind": "Constant Power", "power": 2,
                                 "return_contact": "U2.2"}]})");
    // No board file is written here, so the load succeeds only because the path is turned into
    // that of the document beside it.
    const fs::path board = folder.path() / "board.kicad_pcb";
    folder.write("board.kitrel.json", text);
    const SimulationConfig c = load_config(board);  // the document beside the board, not the board
    EXPECT_EQ(c.power_net, " +5V ");
    EXPECT_EQ(c.return_net, "gnd");
    // The key appears twice, first as 1 and then as 0.00025; the later value replaces the earlier
    // one without complaint.
    EXPECT_EQ(c.mesh_size, 0.00025);
    EXPECT_EQ(c.max_nodes, 7);
    // A negative coefficient is allowed as long as the resistivity stays positive: at 85 degrees
    // the factor is 1 - 0.001 * 65 = 0.935.
    EXPECT_EQ(c.alpha, -0.001);
    EXPECT_EQ(c.temperature, 85.0);
    ASSERT_EQ(c.sources.size(), 1u);
    EXPECT_EQ(c.sources[0].name, " VR");
    // Being ideal is what lets this source have a resistance of 0; the same value without the flag
    // is refused.
    EXPECT_TRUE(c.sources[0].ideal);
    EXPECT_EQ(c.sources[0].voltage, 0.0);
    // null and a missing contact end up alike, as an empty text, so the record has no separate
    // state for null.
    EXPECT_EQ(c.sources[0].return_contact, "");
    ASSERT_EQ(c.loads.size(), 1u);
    EXPECT_EQ(c.loads[0].kind, LOAD_CONSTANT_POWER);
    EXPECT_EQ(c.loads[0].power, 2.0);
    EXPECT_EQ(c.loads[0].return_contact, "U2.2");
    EXPECT_EQ(c.loads[0].current, 2.0);  // default

    // An empty set-up object is the default set-up, also as a project of one.
    const fs::path plain = folder.write("plain.kitrel.json", setup_doc("{}"));
    EXPECT_EQ(load_config(plain), SimulationConfig{});
    // A document of a single set-up is read as a project with one entry, which gets a made-up name
    // and is also the selected one.
    const Project p = load_project(plain);
    ASSERT_EQ(p.simulations.size(), 1u);
    EXPECT_EQ(p.simulations[0].first, "Simulation 1");
    EXPECT_EQ(p.selected, "Simulation 1");
    // The view state is optional in the record, but reading fills it in: a document without one
    // gives an empty object, so it can be dereferenced here.
    EXPECT_EQ(*p.simulations[0].second.visualization, Json::object());
    EXPECT_EQ(load_visualization(plain), Json::object());

    // Without "config" a project of one names the missing key.
    const fs::path bare = folder.write("bare.kitrel.json", R"({"schema_version": 1})");
    // The same text given to load_config is refused with a full sentence about the config object;
    // the project reader reports just the key.
    EXPECT_EQ(error_of([&] { load_project(bare); }), "'config'");
}

TEST(DocumentProject, RefusesFaultyEntries) {
    const std::string cfg = R"({"config": {}})";
    struct Case {
        std::string simulations;
        std::string selected;  // the raw JSON of "selected", empty for none
        std::string message;
    };
    // A selected value of the wrong type is treated as a name that is not there, except for a
    // list, which has a message of its own. The view state nested too deeply is itself an array,
    // yet the depth is what gets reported, so depth is checked before the type.
    const std::vector<Case> cases = {
        {"{}", R"("a")", "Project simulations must be a nonempty object."},
        {"[]", R"("a")", "Project simulations must be a nonempty object."},
        {R"({" ": )" + cfg + "}", R"(" ")", "Simulation name must be a nonempty string."},
        {R"({"a": 1})", R"("a")", "Each simulation must be an object."},
        {R"({"a": {"config": {}, "visualization": null}})", R"("a")", "Visualization must be an object."},
        {R"({"a": {"config": {}, "visualization": [)" + std::string(21, '[') + std::string(21, ']') + "]}}",
         R"("a")", "visualization is nested too deeply."},
        {R"({"a": {}})", R"("a")", "config must be a JSON object."},
        {R"({"a": )" + cfg + "}", "", "Selected simulation is absent from the project."},
        {R"({"a": )" + cfg + "}", R"("b")", "Selected simulation is absent from the project."},
        {R"({"a": )" + cfg + "}", "1", "Selected simulation is absent from the project."},
        {R"({"a": )" + cfg + "}", R"(["a"])", "unhashable type: 'list'"},
    };
    Folder folder;
    for (const auto& c : cases) {
        std::string text = R"({"schema_version": 2, "units": "SI", "simulations": )" + c.simulations;
        // An empty text leaves the member out altogether, which is not the same as selecting an
        // empty name.
        if (!c.selected.empty()) text += R"(, "selected": )" + c.selected;
        // The config at the top of a project is of no interest to the project reader. This one is
        // unusable, and none of the expected messages speaks of it.
        text += R"(, "config": "nonsense"})";
        const fs::path file = folder.write("p.kitrel.json", text);
        EXPECT_EQ(error_of([&] { load_project(file); }), c.message) << text;
    }
}

namespace {

// A set-up that passes the checks, shared by the saving tests below. The braces fill the members
// by position, so reordering the fields of Source or Load would put values in the wrong place, and
// two neighbours of one type would swap without an error. The return contacts may stay empty
// because the ideal ground is left on.
SimulationConfig sample_config() {
    SimulationConfig c;
    c.power_net = "+3V3";
    c.sources.push_back(Source{"VR1", "U1.2", 3.3, 0.01, false, 3.0, ""});
    c.loads.push_back(Load{"MCU", "U2.1", 0.35, "", LOAD_CONSTANT_CURRENT, 2.5, 10.0});
    // The name holds a letter outside ASCII, as its two UTF-8 bytes, to show that the document
    // keeps it unescaped.
    c.loads.push_back(Load{"Radio \xC3\xA9", "U3.4", 2.0, "", LOAD_CONSTANT_POWER, 2.5, 0.5});
    c.mesh_size = 0.00025;
    return c;
}

}  // namespace

TEST(DocumentSaveConfig, WritesTheDocumentByteForByte) {
    Folder folder;
    // Given the board's path, the save writes the document beside it and returns the path it wrote
    // to.
    const fs::path written = save_config(folder.path() / "demo.kicad_pcb", sample_config());
    EXPECT_EQ(written, folder.path() / "demo.kitrel.json");
    // Members come in a fixed order with two blanks for each level, and the text ends in a line
    // break. Whole reals keep their .0, so they stay apart from the integers. The raw string is
    // broken around the accented letter because escapes have no meaning inside it.
    const std::string expected = R"({
  "schema_version": 1,
  "application": "Railvane by Brastoke",
  "application_version": "1.1",
  "units": "SI",
  "config": {
    "power_net": "+3V3",
    "return_net": "GND",
    "ideal_ground": true,
    "sources": [
      {
        "name": "VR1",
        "contact": "U1.2",
        "voltage": 3.3,
        "resistance": 0.01,
        "ideal": false,
        "max_current": 3.0,
        "return_contact": ""
      }
    ],
    "loads": [
      {
        "name": "MCU",
        "contact": "U2.1",
        "current": 0.35,
        "return_contact": "",
        "kind": "Constant Current",
        "resistance": 2.5,
        "power": 10.0
      },
      {
        "name": "Radio )" "\xC3\xA9" R"(",
        "contact": "U3.4",
        "current": 2.0,
        "return_contact": "",
        "kind": "Constant Power",
        "resistance": 2.5,
        "power": 0.5
      }
    ],
    "mesh_size": 0.00025,
    "max_nodes": 150000,
    "copper_thickness": 3.5e-05,
    "via_plating": 2.5e-05,
    "board_thickness": 0.0016,
    "temperature": 20.0,
    "rho20": 1.724e-08,
    "alpha": 0.00393,
    "tolerance": 1e-08,
    "drop_limit_percent": 5.0,
    "density_limit": 200000000.0,
    "via_current_limit": 2.0,
    "adaptive": false,
    "adaptive_levels": 3,
    "nonlinear_max_iterations": 60,
    "nonlinear_tolerance": 1e-08,
    "minimum_load_voltage": 0.2
  },
  "visualization": {}
}
)";
    EXPECT_EQ(slurp(written), expected);
    // Equality is exact, so the digits written must be enough to give back the same doubles.
    EXPECT_EQ(load_config(written), sample_config());

    // A view state is stored as given and read back equal; an empty one is {}.
    Json view = Json::parse(R"({"mode": "Voltage", "layers": [0, 31], "scale": 1234.5, "nested": {"a": [[]]}})");
    // This path already names a document, so it is used as it stands and the earlier file is
    // replaced.
    save_config(written, sample_config(), view);
    EXPECT_EQ(load_visualization(written), view);
    save_config(written, sample_config(), Json::object());
    EXPECT_EQ(load_visualization(written), Json::object());
}

TEST(DocumentSaveConfig, RefusesWhatCouldNotBeReadBack) {
    Folder folder;
    const fs::path target = folder.path() / "x.kitrel.json";
    SimulationConfig bad = sample_config();
    // The rules are those of the reader, with the same sentences, so nothing can be saved that a
    // later load would refuse.
    bad.return_net = bad.power_net;
    EXPECT_EQ(error_of([&] { save_config(target, bad); }), "Power and return nets must differ.");
    SimulationConfig no_name = sample_config();
    no_name.loads[1].name = "\t";
    EXPECT_EQ(error_of([&] { save_config(target, no_name); }), "loads[1].name must be a nonempty string.");
    EXPECT_EQ(error_of([&] { save_config(target, sample_config(), Json::array()); }), "visualization must be an object.");
    // JSON has no way to write NaN, and the reader refuses the constant, so the save has to stop
    // before writing.
    Json nan_view = {{"zoom", std::nan("")}};
    EXPECT_EQ(error_of([&] { save_config(target, sample_config(), nan_view); }), "visualization must be finite.");
    Json deep = 1;
    // Each turn wraps the value in one more array, 21 in all. deep[0] takes the outermost off
    // again, and under the key the 20 that remain put the number at level 21, one past the limit.
    for (int k = 0; k < 21; ++k) deep = Json::array({deep});
    EXPECT_EQ(error_of([&] { save_config(target, sample_config(), Json{{"a", deep[0]}}); }),
              "visualization is nested too deeply.");
    // The folder has stayed empty through all the refusals, without a document or a leftover
    // temporary file.
    EXPECT_TRUE(folder.names().empty());
}

TEST(DocumentSaveProject, RoundTripsNamesOrderSelectionAndViews) {
    Folder folder;
    SimulationConfig second = sample_config();
    // Without the ideal ground every source and load needs a return contact, so the following
    // lines fill them in; otherwise the checks would refuse this set-up.
    second.ideal_ground = false;
    second.sources[0].return_contact = "U1.1";
    for (auto& l : second.loads) l.return_contact = "U2.2";
    // The names are not in sorted order and one has blanks at both ends: order and spelling must
    // come back as given. One entry has no view state, the other has one.
    const Simulations sims = {
        {"zeta", {sample_config(), std::nullopt}},
        {"  alpha run ", {second, Json{{"mode", "Current"}}}},
    };
    const fs::path written = save_project(folder.path() / "board.kicad_pcb", sims, "  alpha run ");
    const Project p = load_project(written);
    ASSERT_EQ(p.simulations.size(), 2u);
    EXPECT_EQ(p.simulations[0].first, "zeta");
    EXPECT_EQ(p.simulations[1].first, "  alpha run ");
    EXPECT_EQ(p.selected, "  alpha run ");
    EXPECT_EQ(p.simulations[0].second.config, sample_config());
    // Saved without a view state, read back with an empty one: the two are not told apart in the
    // document.
    EXPECT_EQ(*p.simulations[0].second.visualization, Json::object());
    EXPECT_EQ(p.simulations[1].second.config, second);
    EXPECT_EQ(*p.simulations[1].second.visualization, (Json{{"mode", "Current"}}));
    // Reading a project as a single set-up yields the selected simulation, here the second, not
    // the first in order.
    EXPECT_EQ(load_config(written), second);
    EXPECT_EQ(load_visualization(written), (Json{{"mode", "Current"}}));
    // The top of a project repeats the selected entry after the simulations.
    const std::string text = slurp(written);
    EXPECT_EQ(text.rfind("{\n  \"schema_version\": 2,\n  \"application\": \"Railvane by Brastoke\",\n"
                         "  \"application_version\": \"1.1\",\n  \"units\": \"SI\",\n  \"selected\": \"  alpha run \",\n"
                         "  \"simulations\": {\n    \"zeta\": {\n      \"config\": {",
                         0),
              0u);
    // The indent of two blanks marks this config as a member of the top object rather than of a
    // simulation, and the ground flag set to false shows that it is the selected one.
    EXPECT_NE(text.find("\n  },\n  \"config\": {\n    \"power_net\": \"+3V3\",\n    \"return_net\": \"GND\",\n"
                        "    \"ideal_ground\": false,"),
              std::string::npos);
    const std::string end = "\n  \"visualization\": {\n    \"mode\": \"Current\"\n  }\n}\n";
    EXPECT_EQ(text.substr(text.size() - end.size()), end);

    // No selection picks the first; a wrong one writes nothing.
    EXPECT_EQ(load_project(save_project(folder.path() / "b.kitrel.json", sims)).selected, "zeta");
    // The list of names is taken before the refused saves and compared after them, so a new
    // document or a temporary file would show.
    const auto before = folder.names();
    EXPECT_EQ(error_of([&] { save_project(folder.path() / "c.kitrel.json", sims, "nope"); }),
              "Selected simulation is absent from the project.");
    EXPECT_EQ(error_of([&] { save_project(folder.path() / "c.kitrel.json", {}); }),
              "A project needs at least one named simulation.");
    EXPECT_EQ(error_of([&] { save_project(folder.path() / "c.kitrel.json", {{"   ", {sample_config(), {}}}}); }),
              "Simulation name must be a nonempty string.");
    EXPECT_EQ(error_of([&] { save_project(folder.path() / "c.kitrel.json", {{"a", {sample_config(), Json::array()}}}); }),
              "Visualization must be an object.");
    EXPECT_EQ(folder.names(), before);
}

// A save interrupted at any step leaves the old document whole and no
// temporary file behind.
TEST(DocumentAtomicReplacement, InterruptedSaveKeepsTheOldDocument) {
    Folder folder;
    const fs::path target = save_config(folder.path() / "keep.kitrel.json", sample_config());
    const std::string old_text = slurp(target);
    SimulationConfig changed = sample_config();
    // Made different from the saved set-up so that any part of the new text reaching the old
    // document would be noticed.
    changed.mesh_size = 0.001;
    for (const std::string stage : {"created", "written", "synced", "closed"}) {
        outfile::Seams seams;
        // Throws at the one stage under test and lets the others pass. A stage that was never
        // announced would give the no-error marker and fail the check below.
        seams.stage = [&](std::string_view s) {
            if (s == stage) throw OSError("interrupted at " + stage);
        };
        EXPECT_EQ(error_of([&] { save_config(target, changed, std::nullopt, seams); }), "interrupted at " + stage);
        EXPECT_EQ(slurp(target), old_text) << stage;
        EXPECT_EQ(folder.names(), std::vector<std::string>{"keep.kitrel.json"}) << stage;
    }
    // Real failures: a destination that cannot be replaced, a missing folder.
    fs::create_directory(folder.path() / "dir.kitrel.json");
    // With something inside it, the folder cannot give way to the document as an empty one might,
    // so putting the file in place has to fail.
    fs::create_directory(folder.path() / "dir.kitrel.json" / "inner");
    EXPECT_EQ(error_of([&] { save_config(folder.path() / "dir.kitrel.json", changed); })
                  .rfind("[Errno 21] Is a directory: ", 0),
              0u);
    // Here the failure comes earlier: without its folder not even the temporary file can be
    // created.
    EXPECT_EQ(error_of([&] { save_config(folder.path() / "missing" / "x.kitrel.json", changed); })
                  .rfind("[Errno 2] No such file or directory: ", 0),
              0u);
    // Neither failed save has left a temporary file behind, and the folder that stood in the way
    // is still there.
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"dir.kitrel.json", "keep.kitrel.json"}));
    // And a save that runs through replaces the document.
    save_config(target, changed);
    EXPECT_EQ(load_config(target).mesh_size, 0.001);
}

TEST(DocumentWriter, EscapesForAsciiOutput) {
    using document::Value;
    // Members are written in the order they are added, not sorted: the accented key comes first,
    // then big, then r.
    Value v = Value::object();
    v.add("t\xC3\xA9xt", Value::of("\xF0\x9F\x94\x8B \"q\" \\ \x01\x7f"));
    // The largest unsigned 64-bit integer. It would not fit a signed one, and passing through a
    // double would round it up to 18446744073709551616.
    v.add("big", document::from_json(Json(18446744073709551615ull)));
    v.add("r", Value::of(1e16));
    // The second argument asks for pure ASCII. A character beyond 16 bits becomes a surrogate
    // pair: 1F50B less 10000 is F50B, whose upper bits 3D give d83d and whose lower ten bits 10B
    // give dd0b. The control characters, 7f among them, are escaped as well.
    EXPECT_EQ(document::dump(v, true),
              "{\n  \"t\\u00e9xt\": \"\\ud83d\\udd0b \\\"q\\\" \\\\ \\u0001\\u007f\",\n  \"big\": 18446744073709551615,\n"
              "  \"r\": 1e+16\n}\n");
    // The writer refuses NaN by itself, even for a value that has not passed through the checks of
    // a set-up.
    EXPECT_EQ(error_of([&] { document::dump(Value::of(std::nan("")), true); }),
              "Out of range float values are not JSON compliant: nan");
}
