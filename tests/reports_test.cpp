// The report tables and the HTML report, on hand-built runs whose every
// figure is known.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ostrilo/engineering.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/outfile.hpp"
#include "ostrilo/reports.hpp"
#include "ostrilo/solver.hpp"
#include "ostrilo/text.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace ostrilo;
using namespace ostrilo::reports;
using ::testing::HasSubstr;
using ::testing::Not;
using fixtures::slurp;
using fixtures::spill;

namespace {

// A name and its number, appended: GCC 12 at -O3 takes "t" + a temporary for
// an overlapping copy (-Wrestrict).
std::string numbered(const char* name, std::size_t k) {
    std::string out = name;
    out += std::to_string(k);
    return out;
}

constexpr double Inf = std::numeric_limits<double>::infinity();

// The array is exactly as long as the list, so a list of the wrong length, or an empty one, is how
// tests build a result column that does not fit the mesh.
RealArray arr(std::initializer_list<double> v) {
    RealArray a(static_cast<Eigen::Index>(v.size()));
    Eigen::Index i = 0;
    for (double x : v) a[i++] = x;
    return a;
}

// Fields not named here keep their defaults. The fixed thickness of 3.5e-05 m is what the tables
// show as copper_thickness_m.
Cell cell(int layer, const std::string& net, double x, double y, std::vector<std::string> items = {}) {
    Cell c;
    c.layer = layer;
    c.net = net;
    c.x = x;
    c.y = y;
    c.thickness = 3.5e-05;
    c.item_ids = std::move(items);
    return c;
}

// A small solved run: four cells (one on a layer the board does not list,
// floating), one planar branch and three barrels, one of them unsolved.
struct Fixture {
    BoardData board;
    SimulationConfig config;
    Results results;
};

// Starting point for most tests, which change one thing and compare with the figures set here. The
// fixture is returned by value, but its network sits behind a shared pointer, so a test that
// changes the network copies it first and swaps the copy in.
Fixture make_run() {
    Fixture r;
    r.board.filename = "/boards/demo.kicad_pcb";
    r.board.kicad_version = "8.0.1";
    // One layer with both thickness and depth, one without a thickness and one without a depth, so
    // the stackup table has to show a fallback and an unavailable value beside a complete row.
    r.board.layers = {{0, "F.Cu", 3.5e-05, 0.0}, {31, "B.Cu", std::nullopt, 0.0016}, {1, "In1.Cu", 1.8e-05, std::nullopt}};
    // c1 spans two layers and c2 one. c3 has no layer and lies on another net, so it must still
    // get a row, with no voltage; its label also needs the CSV text guard.
    r.board.contacts = {
        {"c1", "J1.1", "+3V3", 0.001, 0.002, {0, 31}, "pad", {}},
        {"c2", "U1.5", "+3V3", 0.002, 0.002, {0}, "pad", {}},
        {"c3", "=X", "-5V", 0.02, 0.02, {}, "pad", {}},
    };
    r.board.vias = {{"v1", "+3V3", 0.0021, 0.0022, 6e-4, 3e-4, {0, 31}, "via", ""},
                    {"v2", "+3V3", 0.009, 0.001, 6e-4, 3e-4, {0, 31}, "via", ""}};
    r.board.warnings = {"Board warning", "Shared warning"};

    auto net = std::make_shared<Network>();
    // Cell 1 has an empty net name and counts as power copper. Cell 3 lies on layer 7, which the
    // board does not list, so it has no layer name or depth of its own.
    net->cells = {cell(0, "+3V3", 0.001, 0.002, {"t1:0", "z1:0"}), cell(0, "", 0.002, 0.002),
                  cell(31, "+3V3", 0.002, 0.002, {"v1:31"}), cell(7, "+3V3", 0.009, 0.002)};
    net->edges.resize(4, 2);
    // Filled row by row: the branches are 0-1, 1-2, 2-0 and 3-0. The order within a pair sets the
    // from and to columns and the sign of the current.
    net->edges << 0, 1, 1, 2, 2, 0, 3, 0;
    net->resistance = arr({0.1, 0.125, 0.25, 0.1});
    net->area = arr({1e-8, 2.5e-08, 2.5e-08, 2.5e-08});
    net->length = arr({5e-4, 0.0016, 0.0016, 0.0016});
    net->kinds = {"copper_x", "via", "pad barrel", "via"};
    net->item_ids = {"t1:0", "v1", "pad9", "v2"};
    // Each contact is entered under its id and under its label, because a configuration may use
    // either. c1 is a weighted mean of two cells: 0.25 * 3.5 + 0.75 * 3.25 = 3.3125 V.
    net->contact_weights = {{"c1", {{0, 0.25}, {1, 0.75}}}, {"J1.1", {{0, 0.25}, {1, 0.75}}}};
    net->contact_nodes = {{"c2", 2}, {"U1.5", 2}};
    net->mesh_size = 0.0005;
    // The three warning lists overlap on purpose: board, network and results merge to Board,
    // Shared, Mesh, Result, with a repeated text kept at its first place.
    net->warnings = {"Shared warning", "Mesh warning"};

    Results& res = r.results;
    res.network = net;
    // NaN marks cell 3 as unsolved. Against the 3.5 V reference the solved cells drop 0, 0.25 and
    // 0.5 V.
    res.voltage = arr({3.5, 3.25, 3.0, NaN});
    res.cell_current = arr({1.0, 0.5, 0.5, NaN});
    // Cell 3 keeps a finite density although its voltage is NaN, so tests can see that each
    // quantity is judged by its own value: density ranks four cells, drop three.
    res.cell_density = arr({2.5e8, 1e8, 1e8, 0.0});
    res.cell_loss = arr({0.25, 0.5, NaN, NaN});
    res.jx = arr({1.0, 2.0, 3.0, NaN});
    res.jy = arr({-1.0, 0.0, 0.5, NaN});
    // The sign follows the branch's node order. A barrel's drop is current times resistance: 0.4 *
    // 0.125 = 0.05 V for v1 and -0.6 * 0.25 = -0.15 V for pad9.
    res.branch_current = arr({0.5, 0.4, -0.6, NaN});
    res.branch_density = arr({1e8, 2e8, 3e8, NaN});
    res.branch_loss = arr({0.025, 0.02, 0.09, NaN});
    res.reference_voltage = 3.5;
    res.source_currents = {0.5};
    res.load_voltages = {3.0};
    res.load_currents = {0.5};
    res.warnings = {"Result warning", "Board warning"};
    res.stats = Json::object();
    res.stats["nodes"] = 4;
    res.stats["copper_loss"] = 0.75;
    // Differs from the 0.5 V the voltages give, so a test can tell whether a figure came from the
    // statistic or from the cells.
    res.stats["max_drop"] = 0.3;
    res.stats["floating_nodes"] = 812;
    // A nested list among plain figures; the report's statistics table must leave it out.
    res.stats["via_metrics"] = Json::array({Json{{"id", "v1"}}});
    res.stats["reference_source"] = "VIN";
    res.load_metrics = {Json{{"name", "U1"}, {"contact", "c2"}, {"return_contact", ""}, {"kind", "Constant Current"},
                             {"requested_current", 0.5}, {"current", 0.5}, {"vcc", 3.0}, {"gnd", 0.0}, {"voltage", 3.0},
                             {"positive_drop", 0.5}, {"ground_drop", NaN}, {"loop_drop", 0.5}}};
    res.source_metrics = {Json{{"name", "VIN"}, {"contact", "c1"}, {"return_contact", ""}, {"current", 0.5},
                               {"power", 1.75}, {"internal_loss", 0.00625}}};

    r.config.power_net = "+3V3";
    r.config.return_net = "GND";
    r.config.ideal_ground = true;
    // The source names its contact by label and the load by id, so both ways of looking up a
    // contact are exercised by the same run.
    Source s;
    s.name = "VIN";
    s.contact = "J1.1";
    s.voltage = 3.5;
    r.config.sources = {s};
    Load l;
    l.name = "U1";
    l.contact = "c2";
    l.current = 0.5;
    r.config.loads = {l};
    return r;
}

// Gives the run one more cell, on the return net, left unsolved.
void add_unsolved_return_cell(Fixture& r) {
    // The network is copied, extended and swapped in. All six per-cell arrays then grow by one as
    // well, since an export refuses a run whose arrays do not match the cell count.
    auto net = std::make_shared<Network>(*r.results.network);
    net->cells.push_back(cell(31, "GND", 0.005, 0.005));
    r.results.network = net;
    // conservativeResize keeps the old entries but leaves the new one unset, hence the assignment
    // that follows it.
    auto grow = [](RealArray& a, double v) {
        a.conservativeResize(a.size() + 1);
        a[a.size() - 1] = v;
    };
    for (RealArray* a : {&r.results.voltage, &r.results.cell_current, &r.results.cell_density, &r.results.cell_loss,
                         &r.results.jx, &r.results.jy})
        grow(*a, NaN);
}

// The records of a CSV file after its byte-order mark, split at CR LF.
std::vector<std::string> records(const fs::path& p) {
    // Uses EXPECT, since ASSERT cannot be used in a function that returns a value. The split
    // ignores quotes: a lone line feed inside a quoted field stays in its record, but a CR LF
    // there would cut the record in two.
    std::string bytes = slurp(p);
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF") << p;
    bytes = bytes.substr(3);
    EXPECT_TRUE(bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "\r\n") << p;
    std::vector<std::string> out;
    std::size_t at = 0;
    // Relies on the closing CR LF checked above: each search then succeeds, and the last step
    // lands exactly on the end of the bytes.
    while (at < bytes.size()) {
        auto end = bytes.find("\r\n", at);
        out.push_back(bytes.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// The PNG signature and the start of an IHDR chunk, enough for a check of the file type but not a
// decodable picture. The explicit lengths are needed because the second literal begins with NUL
// bytes.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + "rest";

// Exports with chosen findings and a fixed clock, so that the page text depends on the arguments
// alone, and returns the file as read back from disk. Exceptions from the export pass through,
// which the failure tests rely on.
std::string engine_html(const Fixture& r, const fs::path& out, const ReportImages& images = std::nullopt,
                        EngineeringFindings findings = {}, const outfile::Seams& seams = {}) {
    HtmlOptions options;
    options.seams = seams;
    options.engineering = [findings](const BoardData&, const SimulationConfig&, const Results&) { return findings; };
    options.now = [] { return std::string("2025-03-04T10:11:12+00:00"); };
    reports::export_html(out, r.board, r.config, r.results, images, options);
    return slurp(out);
}

}  // namespace

// --- values -----------------------------------------------------------------------------

TEST(ReportValues, DisplayFormSevenDigitsWithUnitOrUnavailable) {
    // The value is checked for being finite before it is scaled: an infinite input is unavailable,
    // while 1e308 * 1000 overflows afterwards and prints as "inf mm". Text that reads as a number
    // is treated as one, so "12.5" becomes "12.5 V". Seven significant digits turn 9999999.5 into
    // 1e+07.
    struct Case {
        CellValue value;
        const char* unit;
        double scale;
        const char* text;
    } cases[] = {
        {CellValue(), "V", 1.0, "Unavailable / unsolved"},
        {NaN, "V", 1.0, "Unavailable / unsolved"},
        {-Inf, "V", 1000.0, "Unavailable / unsolved"},
        {0.0035, "mm", 1000.0, "3.5 mm"},
        {3.5e-05, "µm", 1e6, "35 µm"},
        {2e8, "A/mm²", 1e-06, "200 A/mm²"},
        {100.0, "W", 1.0, "100 W"},
        {1.0 / 3.0, "", 1.0, "0.3333333"},
        {12345678.0, "", 1.0, "1.234568e+07"},
        {9999999.5, "", 1.0, "1e+07"},
        {-0.0, "", 1.0, "-0"},
        {std::string("12.5"), "V", 1.0, "12.5 V"},
        {std::string("n/a"), "V", 1.0, "Unavailable / unsolved"},
        {1e308, "mm", 1000.0, "inf mm"},
        {std::int64_t{3}, "A", 1.0, "3 A"},
        {true, "", 1.0, "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(reports::fmt(c.value, c.unit, c.scale), c.text) << c.text;
    // A list of one number counts as that number; a longer list has no single value to show.
    EXPECT_EQ(reports::fmt(Json::array({0.5}), "A"), "0.5 A");
    EXPECT_EQ(reports::fmt(Json::array({0.5, 1.0}), "A"), "Unavailable / unsolved");
}

// CSV figures are not rounded for display: 3.5e-05 * 1000 is written as 0.034999999999999996, the
// double that the product gives. Integers become reals ("3.0"), and the exponent form starts at
// 1e16 for large values. Missing, NaN and infinite values become an empty text, that is, a blank
// field.
TEST(ReportValues, CsvNumbersGuardAndCellTexts) {
    auto csv_text = [](const CellValue& v, double scale = 1.0) { return cell_text(csv_number(v, scale)); };
    EXPECT_EQ(csv_text(3.5e-05, 1000.0), "0.034999999999999996");
    EXPECT_EQ(csv_text(std::int64_t{3}), "3.0");
    EXPECT_EQ(csv_text(1e-05), "1e-05");
    EXPECT_EQ(csv_text(1e15), "1000000000000000.0");
    EXPECT_EQ(csv_text(1e16), "1e+16");
    EXPECT_EQ(csv_number(NaN), CellValue(std::string()));
    EXPECT_EQ(csv_number(CellValue()), CellValue(std::string()));
    EXPECT_EQ(csv_number(Inf), CellValue(std::string()));

    // Text whose first character after blanks is =, +, - or @ gets a leading apostrophe, so that a
    // spreadsheet does not read it as a formula. That is why the net +3V3 appears as '+3V3 in the
    // CSV tables. A minus further in, as in a-b, is left alone.
    struct Guard {
        const char* in;
        const char* out;
    } guards[] = {{"=SUM(A1)", "'=SUM(A1)"}, {"  +1", "'  +1"},     {"-", "'-"},   {"a-b", "a-b"},
                  {"", ""},                 {"@x", "'@x"},         {"+3V3", "'+3V3"},
                  {"\xC2\xA0\t=1", "'\xC2\xA0\t=1"},  // no-break space and tab are blanks
                  {"\xE2\x80\x8B=1", "\xE2\x80\x8B=1"}};  // a zero-width space is not
    for (const auto& g : guards) EXPECT_EQ(safe_csv_text(g.in), g.out) << g.in;
    // The guard acts on text alone; a negative number keeps its minus sign and stays a number.
    EXPECT_EQ(safe_csv(CellValue(-5.0)), CellValue(-5.0));

    EXPECT_EQ(cell_text(std::int64_t{3}), "3");
    EXPECT_EQ(cell_text(3.0), "3.0");
    EXPECT_EQ(cell_text(CellValue()), "None");
    EXPECT_EQ(cell_text(false), "False");
    // Nested values print as Python literals: True, None, single quotes, and double quotes around
    // a text that holds an apostrophe. A text at the top level prints bare, without quotes.
    Json flags = {{"terminal_voltage_converged", true}, {"criteria", "a's"}, {"list", {1, 2.5, nullptr, "x"}}};
    EXPECT_EQ(json_text(flags), "{'terminal_voltage_converged': True, 'criteria': \"a's\", 'list': [1, 2.5, None, 'x']}");
    EXPECT_EQ(json_text(Json("plain")), "plain");
}

// Headers and cells are escaped inside table(), so callers must pass raw text; text already
// escaped is escaped again, as "&amp;" shows. Rows are not padded to the header: an empty row
// stays an empty tr, while a table with no rows at all gets the "No data." cell.
TEST(ReportValues, TablesEscapeEveryTextAndFillEmptyBodies) {
    EXPECT_EQ(table({"A", "B"}, {}),
              "<div class=\"table-scroll\"><table><thead><tr><th scope=\"col\">A</th><th scope=\"col\">B</th></tr>"
              "</thead><tbody><tr><td colspan=\"2\">No data.</td></tr></tbody></table></div>");
    EXPECT_THAT(table({}, {}), HasSubstr("<thead><tr></tr></thead><tbody><tr><td colspan=\"0\">No data.</td></tr>"));
    const std::string t = table({"it's"}, {{std::string("x<y & \"z\""), std::int64_t{3}, CellValue()}, {}});
    EXPECT_THAT(t, HasSubstr("<th scope=\"col\">it&#x27;s</th>"));
    EXPECT_THAT(t, HasSubstr("<tr><td>x&lt;y &amp; &quot;z&quot;</td><td>3</td><td>None</td></tr><tr></tr>"));
    EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
}

// NaN is the answer when no finite entry is left. Infinity is skipped like NaN, so a single
// overflowed cell cannot become the reported extreme.
TEST(ReportValues, ExtremesSkipMissingAndInfiniteEntries) {
    EXPECT_TRUE(std::isnan(maximum(std::vector<double>{})));
    EXPECT_TRUE(std::isnan(maximum(std::vector<double>{NaN, NaN})));
    EXPECT_EQ(maximum(std::vector<double>{1.0, NaN, 3.0, Inf}), 3.0);
    EXPECT_EQ(minimum(std::vector<double>{2.0, NaN, -1.0, -Inf}), -1.0);
}

// A field is quoted for a comma, a quote or a line break, not for padding. The guard comes before
// the quoting, so the apostrophe lands inside the quotes: =A,"B" becomes "'=A,""B""". Headers are
// written without the guard, and the row here has eleven fields under two headers, so widths are
// not compared.
TEST(ReportValues, CsvRecordsQuoteOnlyWhereNeededAndGuardDataNotHeaders) {
    fixtures::TempFolder dir;
    const fs::path file = dir.path() / "t.csv";
    write_csv(file, {"-head", "b,c"},
              Rows{{std::string("a,b"), std::string("say \"hi\""), std::string("two\nlines"), std::string("-1 mV"),
                    std::string(" padded "), -5.0, std::int64_t{-2}, true, CellValue(), std::string(), std::string("=A,\"B\"")}});
    EXPECT_EQ(slurp(file), "\xEF\xBB\xBF-head,\"b,c\"\r\n"
                           "\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",'-1 mV, padded ,-5.0,-2,True,,,\"'=A,\"\"B\"\"\"\r\n");
    // Writing to the same name replaces the earlier content, and no rows leave just the header
    // record.
    write_csv(file, {"x"}, Rows{});
    EXPECT_EQ(slurp(file), "\xEF\xBB\xBFx\r\n");
    // A folder that does not exist is reported as an error, not created.
    EXPECT_THROW(write_csv(dir.path() / "missing" / "t.csv", {"x"}, Rows{}), OSError);
}

// --- checks and look-ups ---------------------------------------------------------------

TEST(ReportChecks, EveryMismatchIsNamedAndNoFileIsWritten) {
    // Each case spoils a fresh run in one way and gives the exact message expected from both
    // exporters.
    struct Case {
        const char* message;
        std::function<void(Fixture&)> spoil;
    } cases[] = {
        {"Result voltage does not match the mesh cell count.",
         [](Fixture& r) { r.results.voltage = arr({1, 2, 3, 4, 5}); }},
        {"Result jx does not match the mesh cell count.", [](Fixture& r) { r.results.jx = arr({1}); }},
        {"Result cell_loss does not match the mesh cell count.",
         [](Fixture& r) {
             // Two things are wrong at once here. The message names cell_loss, so the per-cell
             // lengths are compared before the source and load counts.
             r.results.cell_loss = arr({1});
             r.results.source_currents.clear();
         }},
        {"Result branch_loss does not match the branch count.", [](Fixture& r) { r.results.branch_loss = arr({}); }},
        {"Network kinds does not match the branch count.",
         [](Fixture& r) {
             // kinds loses an entry in a copy of the network, so the branch count taken from the
             // edges no longer agrees with it.
             auto net = std::make_shared<Network>(*r.results.network);
             net->kinds.pop_back();
             r.results.network = net;
         }},
        {"Source/load results do not match the supplied configuration.",
         [](Fixture& r) { r.results.load_voltages.push_back(1.0); }},
        {"Source/load results do not match the supplied configuration.",
         [](Fixture& r) { r.results.source_currents.clear(); }},
        {"Load current results do not match the supplied configuration.",
         [](Fixture& r) { r.results.load_currents = {0.5, 0.5}; }},
    };
    for (const auto& c : cases) {
        Fixture r = make_run();
        c.spoil(r);
        fixtures::TempFolder dir;
        // CSV and HTML run the same checks before writing, so both must give the same text and the
        // folder must still be empty after both.
        for (int html = 0; html < 2; ++html) {
            try {
                if (html)
                    engine_html(r, dir.path() / "r.html");
                else
                    export_csv(dir.path() / "run", r.board, r.config, r.results);
                // Reached only if the export returned normally; without it a check that never
                // fires would pass unnoticed.
                ADD_FAILURE() << "no error for " << c.message;
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        EXPECT_TRUE(dir.names().empty()) << c.message;
    }
    Fixture r = make_run();
    r.results.load_currents.clear();  // requested currents stand in
    EXPECT_NO_THROW(validate_results(r.config, r.results));
}

TEST(ReportChecks, LayersBarrelsAndContactVoltages) {
    Fixture r = make_run();
    EXPECT_EQ(layer_name(r.board, 31), "B.Cu");
    EXPECT_EQ(layer_name(r.board, 7), "Layer 7");
    EXPECT_EQ(layer_z(r.board, 1), std::nullopt);
    EXPECT_EQ(layer_z(r.board, 31), 0.0016);
    r.board.layers.push_back({31, "Bottom", std::nullopt, std::nullopt});  // the later layer wins
    EXPECT_EQ(layer_name(r.board, 31), "Bottom");

    auto net = std::make_shared<Network>();
    // Kinds are compared exactly: "Via" with a capital is no barrel, while via, pad barrel,
    // pad_barrel, pth, barrel and via_barrel are.
    net->kinds = {"copper_x", "via", "copper_y", "pad barrel", "Via", "pad_barrel", "pth", "barrel", "via_barrel"};
    net->cells.resize(5);
    // "a" gives 0.25 * 4 + 0.75 * 5 = 4.75. The weights of "b" add up to 2 and are divided out: (1
    // + 3) / 2 = 2. "c" has no weights and falls back to its node, cell 2. "d", "e" and "f" point
    // outside the five cells and yield NaN.
    net->contact_weights = {{"a", {{3, 0.25}, {4, 0.75}}}, {"b", {{0, 1.0}, {1, 1.0}}}, {"c", {}}, {"d", {{9, 1.0}}}};
    net->contact_nodes = {{"c", 2}, {"e", -1}, {"f", 5}};
    Results res;
    res.network = net;
    res.voltage = arr({1.0, 3.0, 7.0, 4.0, 5.0});
    EXPECT_EQ(via_indices(res), (std::vector<std::int64_t>{1, 3, 5, 6, 7, 8}));
    EXPECT_EQ(contact_voltage(res, "a"), 4.75);
    EXPECT_EQ(contact_voltage(res, "b"), 2.0);
    EXPECT_EQ(contact_voltage(res, "c"), 7.0);
    for (const char* unresolved : {"d", "e", "f", "nowhere"}) EXPECT_TRUE(std::isnan(contact_voltage(res, unresolved)));
    // One unsolved cell under a contact makes the whole contact voltage NaN; the mean is not taken
    // over the remaining cells.
    res.voltage[4] = NaN;
    EXPECT_TRUE(std::isnan(contact_voltage(res, "a")));
}

// --- CSV export --------------------------------------------------------------------------

TEST(CsvExport, FileNamesFollowTheCellsTable) {
    // A .csv ending in either case is kept, another extension such as .txt is replaced, and the
    // other tables take the stem plus an underscore. ".csv" counts as a name without an extension
    // and gives ".csv.csv"; the trailing dot of "run." belongs to the name and gives "run..csv".
    struct Case {
        const char* given;
        const char* cells;
        const char* prefix;
    } cases[] = {{"run", "run.csv", "run_"},          {"run.txt", "run.csv", "run_"}, {"Run.CSV", "Run.CSV", "Run_"},
                 {"a.b.csv", "a.b.csv", "a.b_"}, {".csv", ".csv.csv", ".csv_"},  {"run.", "run..csv", "run._"}};
    for (const auto& c : cases) {
        fixtures::TempFolder dir;
        Fixture r = make_run();
        const CsvPaths paths = export_csv(dir.path() / c.given, r.board, r.config, r.results);
        const auto items = paths.items();
        ASSERT_EQ(items.size(), 6u);
        const char* keys[] = {"cells", "vias", "pins", "nets", "hotspots", "summary"};
        for (std::size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(items[i].first, keys[i]);
            EXPECT_EQ(items[i].second.parent_path(), dir.path());
            EXPECT_TRUE(fs::exists(items[i].second)) << items[i].second;
        }
        const std::string p = c.prefix;
        // The exact comparison also shows that no temporary file stays behind. The cells table
        // comes first because '.' sorts before '_'.
        EXPECT_EQ(dir.names(), (std::vector<std::string>{c.cells, p + "hotspots.csv", p + "nets.csv", p + "pins.csv",
                                                            p + "summary.csv", p + "vias.csv"}))
            << c.given;
    }
    Fixture r = make_run();
    // An empty path leaves no name to derive the tables from, so it is refused as a bad value and
    // not as a file error.
    EXPECT_THROW(export_csv("", r.board, r.config, r.results), ValueError);
}

TEST(CsvExport, CellsTableRows) {
    fixtures::TempFolder dir;
    Fixture r = make_run();
    auto rec = records(export_csv(dir.path() / "run", r.board, r.config, r.results).cells);
    ASSERT_EQ(rec.size(), 5u);
    EXPECT_EQ(rec[0],
              "cell,net,layer_id,layer,x_m,y_m,z_m,copper_thickness_m,voltage_V,voltage_drop_V,"
              "cell_throughput_current_A,current_density_A_per_m2,current_density_A_per_mm2,power_loss_W,jx_A_per_m2,"
              "jy_A_per_m2,status,copper_item_ids");
    // Cell 0 sits at the 3.5 V reference, so its drop is 0. The density is given twice, 2.5e8 A/m²
    // and 250 A/mm², and the copper items are joined with a bar so that they stay in one field.
    EXPECT_EQ(rec[1], "0,'+3V3,0,F.Cu,0.001,0.002,0.0,3.5e-05,3.5,0.0,1.0,250000000.0,250.0,0.25,1.0,-1.0,solved,t1:0|z1:0");
    // An empty net stands for the power net; a layer without depth has no z.
    EXPECT_EQ(rec[2], "1,'+3V3,0,F.Cu,0.002,0.002,0.0,3.5e-05,3.25,0.25,0.5,100000000.0,100.0,0.5,2.0,0.0,solved,");
    // The status follows the voltage alone: cell 2 has no loss figure, which leaves that field
    // blank, yet the row reads "solved".
    EXPECT_EQ(rec[3], "2,'+3V3,31,B.Cu,0.002,0.002,0.0016,3.5e-05,3.0,0.5,0.5,100000000.0,100.0,,3.0,0.5,solved,v1:31");
    // Floating copper: blank where unsolved, figures kept where they exist.
    EXPECT_EQ(rec[4], "3,'+3V3,7,Layer 7,0.009,0.002,,3.5e-05,,,,0.0,0.0,,,,unsolved,");

    // Return copper shows its own rise as its drop.
    r.config.ideal_ground = false;
    // Naming the power net as the return net as well makes the named cells return copper: cell 2
    // then shows its own 3.0 V as its drop instead of 3.5 - 3.0.
    r.config.return_net = "+3V3";
    rec = records(export_csv(dir.path() / "run", r.board, r.config, r.results).cells);
    EXPECT_THAT(rec[3], HasSubstr(",3.0,3.0,"));
    EXPECT_THAT(rec[2], HasSubstr(",3.25,0.25,"));  // the empty net is not the return net
}

TEST(CsvExport, LargeCellsTableKeepsCellOrder) {
    // Enough cells for the table to be laid out in many blocks.
    const std::size_t n = 50000;
    Fixture r = make_run();
    auto net = std::make_shared<Network>();
    // Every third cell lies on layer 31 and, below, every seventh is unsolved, so a block of rows
    // put in the wrong place shows up in the row number, the status or the layer.
    for (std::size_t i = 0; i < n; ++i) net->cells.push_back(cell(i % 3 ? 0 : 31, "+3V3", 1e-5 * i, 0.001));
    // A fresh Results has no per-source or per-load figures, so the configuration's sources and
    // loads are cleared below; otherwise the count check would refuse the run.
    r.results = Results{};
    r.results.network = net;
    r.results.reference_voltage = 3.5;
    RealArray v(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < n; ++i) v[static_cast<Eigen::Index>(i)] = i % 7 ? 3.5 - 1e-6 * i : NaN;
    r.results.voltage = r.results.cell_current = r.results.cell_density = r.results.cell_loss = r.results.jx =
        r.results.jy = v;
    r.config.sources.clear();
    r.config.loads.clear();
    fixtures::TempFolder dir;
    const auto rec = records(export_csv(dir.path() / "big", r.board, r.config, r.results).cells);
    ASSERT_EQ(rec.size(), n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& line = rec[i + 1];
        ASSERT_EQ(line.substr(0, line.find(',')), std::to_string(i));
        ASSERT_EQ(line.find(",unsolved,") != std::string::npos, i % 7 == 0) << line;
    }
    // 49999 leaves remainder 1 on division by 3 and lies on F.Cu; 49998 divides evenly and lies on
    // B.Cu.
    EXPECT_THAT(rec[n], ::testing::StartsWith("49999,'+3V3,0,F.Cu,"));
    EXPECT_THAT(rec[n - 1], ::testing::StartsWith("49998,'+3V3,31,B.Cu,"));
}

TEST(CsvExport, ACellsTableIsWrittenAloneWhenNoThreadCanStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit leaves";
#else
    // Under an address-space cap a thread's stack may not be had; the table
    // must still be written, and not fail as if the export itself had.
    const std::size_t n = 50000;
    Fixture r = make_run();
    auto net = std::make_shared<Network>();
    for (std::size_t i = 0; i < n; ++i) net->cells.push_back(cell(0, "+3V3", 1e-5 * i, 0.001));
    r.results = Results{};
    r.results.network = net;
    r.results.reference_voltage = 3.5;
    RealArray v = RealArray::Constant(static_cast<Eigen::Index>(n), 3.25);
    r.results.voltage = r.results.cell_current = r.results.cell_density = r.results.cell_loss = r.results.jx =
        r.results.jy = v;
    r.config.sources.clear();
    r.config.loads.clear();
    fixtures::TempFolder dir;
    // An export without the cap comes first and supplies the bytes that the capped one must match.
    const fs::path free_cells = export_csv(dir.path() / "free", r.board, r.config, r.results).cells;
    ASSERT_EQ(records(free_cells).size(), n + 1);

    // The limit goes on a child process so that the test process keeps its own. The child reports
    // through its exit code: 90 if the limit could not be set, 1 if the export threw, 0 if it
    // finished. _exit skips destructors, so the child does not tear down dir, which the parent
    // still reads.
    const pid_t child = fork();
    if (child == 0) {
        // Less room than one thread's stack, more than the table's blocks need.
        std::size_t pages = 0;
        // The first number in statm is the current address-space size in pages; the cap is that
        // size in bytes plus 6 MiB.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (6u << 20);
        const rlimit cap{limit, limit};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(90);
        try {
            export_csv(dir.path() / "capped", r.board, r.config, r.results);
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Equal bytes show that the fallback changes who does the work and not the rows or their
    // order.
    EXPECT_EQ(slurp(dir.path() / "capped.csv"), slurp(free_cells));
#endif
}

TEST(CsvExport, ViasAndPinsTables) {
    fixtures::TempFolder dir;
    Fixture r = make_run();
    const auto paths = export_csv(dir.path() / "run", r.board, r.config, r.results);
    // Three rows for four branches: the planar copper_x branch 0 is left out, and the first column
    // keeps the network's branch numbers, 1 to 3.
    auto vias = records(paths.vias);
    ASSERT_EQ(vias.size(), 4u);
    EXPECT_EQ(vias[0],
              "branch,item_id,kind,net,x_m,y_m,from_layer_id,to_layer_id,from_layer,to_layer,from_z_m,to_z_m,"
              "barrel_length_m,barrel_area_m2,resistance_ohm,signed_current_A,current_density_A_per_m2,"
              "signed_voltage_drop_V,power_loss_W,status");
    // Position comes from the board's via v1, depths from the layers of the two cells, and the
    // drop from current times resistance: 0.4 A * 0.125 ohm = 0.05 V.
    EXPECT_EQ(vias[1], "1,v1,via,'+3V3,0.0021,0.0022,0,31,F.Cu,B.Cu,0.0,0.0016,0.0016,2.5e-08,0.125,0.4,200000000.0,"
                       "0.05,0.02,solved");
    // No board barrel of that id: the midpoint of its cells; negative flow.
    EXPECT_EQ(vias[2], "2,pad9,pad barrel,'+3V3,0.0015,0.002,31,0,B.Cu,F.Cu,0.0016,0.0,0.0016,2.5e-08,0.25,-0.6,"
                       "300000000.0,-0.15,0.09,solved");
    // An unsolved barrel keeps its geometry and resistance and has blank electrical fields.
    // from_z_m is blank too, since layer 7 has no depth on this board.
    EXPECT_EQ(vias[3], "3,v2,via,'+3V3,0.009,0.001,7,0,Layer 7,F.Cu,,0.0,0.0016,2.5e-08,0.1,,,,,unsolved");

    auto pins = records(paths.pins);
    ASSERT_EQ(pins.size(), 4u);
    EXPECT_EQ(pins[0], "contact_id,label,kind,net,x_m,y_m,layer_ids,layers,voltage_V,terminal_current_injected_A,"
                       "role,status");
    // Current counts as positive where it enters the board, so the source pad shows +0.5 A and the
    // load pad below shows -0.5 A for the same flow.
    EXPECT_EQ(pins[1], "c1,J1.1,pad,'+3V3,0.001,0.002,0|31,F.Cu|B.Cu,3.3125,0.5,source,solved");
    EXPECT_EQ(pins[2], "c2,U1.5,pad,'+3V3,0.002,0.002,0,F.Cu,3.0,-0.5,load,solved");
    // A contact the run does not reach is still listed; its layer, voltage, current and role
    // fields stay blank.
    EXPECT_EQ(pins[3], "c3,'=X,pad,'-5V,0.02,0.02,,,,,,unsolved / outside selected net");
}

// A via id the board repeats: the first in board order names the position,
// as in the via groups and the bottlenecks, in every table and in the report.
TEST(CsvExport, ARepeatedViaIdTakesTheFirstVia) {
    fixtures::TempFolder dir;
    Fixture r = make_run();
    // The copy has the same id but a position of its own, so whichever via was taken can be read
    // from the coordinates.
    r.board.vias.push_back(r.board.vias[0]);
    r.board.vias.back().x = 0.04;
    r.board.vias.back().y = 0.03;
    const auto paths = export_csv(dir.path() / "run", r.board, r.config, r.results);
    EXPECT_THAT(records(paths.vias)[1], ::testing::StartsWith("1,v1,via,'+3V3,0.0021,0.0022,"));
    // The flag guards against a loop that matches no row and so would check nothing.
    bool barrel_row = false;
    for (const auto& row : records(paths.hotspots))
        if (row.find("Absolute barrel-segment current") == 0 && row.find(",v1") != std::string::npos) {
            EXPECT_THAT(row, HasSubstr(",0.0021,0.0022,"));
            barrel_row = true;
        }
    EXPECT_TRUE(barrel_row);
    const std::string html = engine_html(r, dir.path() / "r.html");
    // The report shows millimetres: the first via's 0.0021 m must appear as 2.1 mm, and the second
    // one's 40 mm nowhere on the page.
    EXPECT_THAT(html, HasSubstr("<td>" + fmt(CellValue(0.0021), "mm", 1000.0) + "</td>"));
    EXPECT_THAT(html, Not(HasSubstr(fmt(CellValue(0.04), "mm", 1000.0))));
}

TEST(CsvExport, PinCurrentsSumEveryTerminalOfAContact) {
    // A source adds its current at its contact and a load subtracts; at the return contacts the
    // signs turn round, and that happens only without an ideal ground. On one pad, 2.0 - 0.5 = 1.5
    // A; on c3 as shared return, -2.0 + 0.5 = -1.5 A. A return contact gets no role, ids and
    // labels add to the same contact, and one NaN blanks the sum.
    struct Case {
        const char* name;
        bool ideal;
        std::vector<std::string> source_contacts, source_returns, load_contacts, load_returns;
        std::vector<double> source_currents, load_currents;
        const char* c1;  // terminal current and role of contact c1 (label J1.1)
        const char* c3;
    } cases[] = {
        {"source and load on one pad", true, {"c1"}, {""}, {"J1.1"}, {""}, {2.0}, {0.5}, "1.5,source|load", ",,"},
        {"two sources", true, {"c1", "J1.1"}, {"", ""}, {"c2"}, {""}, {1.0, 1.5}, {0.5}, "2.5,source", ",,"},
        {"finite return", false, {"c1"}, {"c3"}, {"c2"}, {"=X"}, {2.0}, {0.5}, "2.0,source", "-1.5,"},
        {"return pads ignored with an ideal ground", true, {"c1"}, {"c3"}, {"c2"}, {"c3"}, {2.0}, {0.5}, "2.0,source",
         ",,"},
        {"requested currents stand in", false, {"c2"}, {""}, {"c1"}, {"c3"}, {2.0}, {}, "-0.5,load", "0.5,"},
        {"an unsolved current blanks the sum", true, {"c1"}, {""}, {"c2"}, {""}, {NaN}, {0.5}, ",source", ",,"},
    };
    for (const auto& c : cases) {
        Fixture r = make_run();
        r.config.ideal_ground = c.ideal;
        r.config.sources.clear();
        for (std::size_t k = 0; k < c.source_contacts.size(); ++k) {
            Source s;
            s.contact = c.source_contacts[k];
            s.return_contact = c.source_returns[k];
            r.config.sources.push_back(s);
        }
        r.config.loads.clear();
        for (std::size_t k = 0; k < c.load_contacts.size(); ++k) {
            Load l;
            l.contact = c.load_contacts[k];
            l.return_contact = c.load_returns[k];
            l.current = 0.5;
            r.config.loads.push_back(l);
        }
        r.results.source_currents = c.source_currents;
        r.results.load_currents = c.load_currents;
        // One voltage for each load keeps the count check satisfied; the pin table takes its
        // currents from the other two lists.
        r.results.load_voltages.assign(r.config.loads.size(), 3.0);
        fixtures::TempFolder dir;
        auto pins = records(export_csv(dir.path() / "run", r.board, r.config, r.results).pins);
        // pins[0] is the header, so index 1 is c1 and index 3 is c3. c3 has no voltage, which is
        // why its current follows an empty field.
        EXPECT_THAT(pins[1], HasSubstr(std::string(",3.3125,") + c.c1 + ",solved")) << c.name;
        EXPECT_THAT(pins[3], HasSubstr(std::string(",,") + c.c3 + ",unsolved")) << c.name;
    }
}

TEST(CsvExport, HotspotsSummaryAndNetsTables) {
    fixtures::TempFolder dir;
    Fixture r = make_run();
    // Gives the return net a cell of its own, without which the nets table would have no unsolved
    // return copper to describe.
    add_unsolved_return_cell(r);
    r.results.load_metrics[0]["gnd"] = NaN;
    const auto paths = export_csv(dir.path() / "run", r.board, r.config, r.results);

    // Twelve records: the header, three solved drops, four finite densities, two finite losses and
    // two barrels with a known current. Ranks start again at 1 for each quantity.
    auto hot = records(paths.hotspots);
    EXPECT_EQ(hot[0], "quantity,rank,entity_kind,cell,branch,layer_id,layer,x_m,y_m,z_m,value,unit,copper_item_ids");
    EXPECT_EQ(hot[1], "Voltage drop / ground rise,1,mesh cell,2,,31,B.Cu,0.002,0.002,0.0016,0.5,V,v1:31");
    EXPECT_EQ(hot[4], "Current density,1,mesh cell,0,,0,F.Cu,0.001,0.002,0.0,250000000.0,A/m^2,t1:0|z1:0");
    // Barrels by current magnitude; the unsolved one is left out.
    ASSERT_EQ(hot.size(), 1u + 3 + 4 + 2 + 2);
    // Ranked by magnitude, so -0.6 A appears as 0.6 and comes before 0.4. The depth is the middle
    // of the barrel, (0.0016 + 0) / 2 = 0.0008 m, and the layers are joined in the direction of
    // the branch.
    EXPECT_EQ(hot[10], "Absolute barrel-segment current,1,pad barrel,,2,31|0,B.Cu \u2192 F.Cu,0.0015,0.002,0.0008,0.6,A,pad9");
    EXPECT_EQ(hot[11], "Absolute barrel-segment current,2,via,,1,0|31,F.Cu \u2192 B.Cu,0.0021,0.0022,0.0008,0.4,A,v1");

    auto sum = records(paths.summary);
    EXPECT_EQ(sum[0], "metric,value,unit");
    EXPECT_EQ(sum[1], "Application,Railvane by Brastoke,");
    EXPECT_EQ(sum[3], "Version,1.1,");
    EXPECT_EQ(sum[4], "Board filename,/boards/demo.kicad_pcb,");
    EXPECT_THAT(sum[6], ::testing::MatchesRegex("Generated UTC,[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\+00:00,"));
    EXPECT_EQ(sum[7], "Power net,'+3V3,");
    EXPECT_EQ(sum[9], "Return model,Ideal ground; return voltage drop omitted,");
    EXPECT_EQ(sum[10], "Copper temperature,20.0,degC");
    EXPECT_EQ(sum[18], "Reference source voltage (first configured source),3.5,V");
    EXPECT_EQ(sum[22], "Maximum solved voltage drop,0.5,V");  // an ideal ground ignores the statistic
    EXPECT_EQ(sum[31], "Mesh cells,5.0,count");
    // Counts are written as reals, hence 5.0 for the four cells of the run and the one added
    // above.
    EXPECT_EQ(sum[34], "Solver elapsed time (mesh construction excluded),,s");
    // This run has no solver time among its statistics; the row remains, with a blank value, so
    // the positions of later rows do not shift.
    EXPECT_EQ(sum[39], "Floating / unenergized mesh cells,812.0,count");
    EXPECT_EQ(std::vector<std::string>(sum.begin() + 40, sum.begin() + 44),
              (std::vector<std::string>{"Warning,Board warning,", "Warning,Shared warning,", "Warning,Mesh warning,",
                                        "Warning,Result warning,"}));
    EXPECT_EQ(sum[44], "Load U1 current,0.5,A");
    // A NaN inside a load metric is written as the word nan, unlike the blank fields of the cells
    // table.
    EXPECT_EQ(sum[46], "Load U1 gnd,nan,V");
    // The header is record 0, and records 44 to 50 belong to the one load.
    EXPECT_EQ(sum.size(), 51u);

    auto nets = records(paths.nets);
    // The empty-net cell counts towards the power net, which gives three solved cells and one
    // unsolved. The copper loss is 0.25 + 0.5 = 0.75 W; the cells without a loss figure add
    // nothing.
    EXPECT_EQ(nets, (std::vector<std::string>{
                        "net,role,model,solved_cells,unsolved_cells,specified_load_current_A,copper_loss_W",
                        "'+3V3,power,Resistive copper,3,1,0.5,0.75",
                        // No solved cell: no loss figure rather than 0 W.
                        "GND,return,Ideal ground; omitted return drop,0,1,0.5,"}));
}

TEST(CsvExport, AFailedExportLeavesEarlierTablesUntouched) {
    fixtures::TempFolder dir;
    Fixture r = make_run();
    export_csv(dir.path() / "run", r.board, r.config, r.results);
    std::map<std::string, std::string> before;
    for (const auto& name : dir.names()) before[name] = slurp(dir.path() / name);

    // A load record without its name fails after three tables are complete.
    Fixture broken = make_run();
    broken.results.load_metrics[0].erase("name");
    // A changed voltage alters the cells table, so a table replaced before the failure would show
    // up in the byte comparison.
    broken.results.voltage[0] = 1.0;
    EXPECT_THROW(export_csv(dir.path() / "run", broken.board, broken.config, broken.results), LookupError);
    std::map<std::string, std::string> after;
    for (const auto& name : dir.names()) after[name] = slurp(dir.path() / name);
    EXPECT_EQ(after, before);  // same names (no temporaries left), same bytes

    EXPECT_THROW(export_csv(dir.path() / "no" / "run", r.board, r.config, r.results), OSError);
}

// --- files replaced whole --------------------------------------------------------------

namespace {

// Every entry below a folder, links by their target, files by their bytes.
std::map<std::string, std::string> tree(const fs::path& top) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(top).string();
        // Links are tested first, because is_directory follows a link and would report its target;
        // reading a dangling link's content would not work either.
        if (it->is_symlink()) out[name] = "link to " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[name] = "folder";
        else out[name] = slurp(it->path());
    }
    return out;
}

}  // namespace

// Links and folders planted at the names an export writes to: nothing outside
// the output folder changes, a failure names the final file and leaves the old
// set, and no temporary is left either way.
TEST(OutputFiles, PlantedLinksAndFoldersAtFinalAndTemporaryNames) {
    // Each case puts one entry at a name the export is going to use. error holds the start of the
    // expected message; the final path is added to it below.
    struct Case {
        const char* label;
        const char* planted;   // name in the output folder
        const char* kind;      // "link", "dangling" or "folder"
        bool html;
        const char* error;     // empty: the export succeeds
    };
    const Case cases[] = {
        {"link at a table", "run_pins.csv", "link", false, ""},
        {"dangling link at a table", "run_hotspots.csv", "dangling", false, ""},
        {"folder at a table", "run_summary.csv", "folder", false, "[Errno 21] Is a directory: "},
        {"link at a temporary name", ".run_vias.csv.planted.tmp", "link", false, ""},
        {"link at the report", "r.html", "link", true, ""},
        {"dangling link at the report", "r.html", "dangling", true, ""},
        {"folder at the report", "r.html", "folder", true, "[Errno 21] Is a directory: "},
        {"link at the report's temporary name", ".r.html.planted.tmp", "link", true, ""},
    };
    const Fixture r = make_run();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fixtures::TempFolder dir;
        const fs::path out = dir.path() / "out", outside = dir.path() / "outside";
        fs::create_directories(out);
        fs::create_directories(outside);
        // Anything written through a planted link would change this file, or create "created"
        // beside it, and the comparison of the outside folder would show it.
        spill(outside / "victim", "precious");
        // An older run's set, to be replaced whole or kept whole.
        if (!c.html) export_csv(out / "run", r.board, r.config, r.results);
        else spill(out / "r.html", "old report");
        // The older run may already have a table at this name, so it is removed to make room; for
        // the temporary names there is nothing to remove. The planted folder gets a subfolder so
        // that it is not empty.
        const fs::path planted = out / c.planted;
        fs::remove(planted);
        if (std::string(c.kind) == "link") fs::create_symlink(outside / "victim", planted);
        else if (std::string(c.kind) == "dangling") fs::create_symlink(outside / "created", planted);
        else fs::create_directories(planted / "inner");
        const auto outside_before = tree(outside);
        const auto before = tree(out);

        // Every file first tries the planted name, then a random one.
        std::set<fs::path> tried;
        outfile::Seams seams;
        // insert().second is true just the first time a final path is seen, so each file gets
        // "planted" once and then an empty name.
        seams.name = [&](const fs::path& final_path) {
            return tried.insert(final_path).second ? std::string("planted") : std::string();
        };
        Fixture changed = make_run();
        // Cell 1 goes from 3.25 to 3.125 V, which makes the new cells table differ from the old
        // one and is looked for in record 2 at the end.
        changed.results.voltage[1] = 3.125;
        std::string error;
        try {
            if (c.html) engine_html(changed, out / "r.html", std::nullopt, {}, seams);
            else export_csv(out / "run", changed.board, changed.config, changed.results, seams);
        } catch (const OSError& e) {
            error = e.what();
        }
        EXPECT_EQ(tree(outside), outside_before);
        // Holds after success and failure alike: an export must not leave temporaries on the count
        // once it has returned or thrown.
        EXPECT_EQ(outfile::live_count(), 0);
        const auto after = tree(out);
        for (const auto& [name, content] : after) {
            if (name == c.planted) continue;
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        }
        if (*c.error) {
            // The message names the entry the user asked for, not the temporary file from which it
            // was to be moved.
            EXPECT_EQ(error, std::string(c.error) + repr(planted.string()));
            EXPECT_EQ(after, before);  // the old set, whole
            continue;
        }
        EXPECT_EQ(error, "");
        if (std::string(c.planted).find(".tmp") != std::string::npos) {
            EXPECT_EQ(after.at(c.planted), before.at(c.planted));  // a planted name is left alone
        } else {
            EXPECT_FALSE(fs::is_symlink(planted));  // the name itself was replaced
        }
        // Besides the planted name, the new content has to have arrived, so that a run which
        // quietly kept the old set is caught.
        if (c.html) EXPECT_THAT(slurp(out / "r.html"), HasSubstr("<h1>"));
        else EXPECT_THAT(records(out / "run.csv")[2], HasSubstr(",3.125,"));
    }
}

// When the fifth table cannot be put in place, every table keeps its old
// content and no new file or temporary stays.
TEST(OutputFiles, AFailedRenameOfTheFifthTableLeavesTheOldSet) {
    fixtures::TempFolder dir;
    const Fixture r = make_run();
    const CsvPaths old_paths = export_csv(dir.path() / "run", r.board, r.config, r.results);
    fs::remove(old_paths.pins);  // one table of the old set is missing
    // Taken after the removal, so it holds five tables. Putting back the old set must therefore
    // leave pins absent too, not merely restore the files that existed.
    const auto before = tree(dir.path());

    int tables = 0;
    fs::path failed;
    outfile::Seams seams;
    // Counts just the moves whose source has a temporary name and throws at the fifth; moves from
    // other names pass without being counted. The target is kept because it depends on the order
    // in which the tables are put in place.
    seams.rename = [&](const fs::path& from, const fs::path& to) {
        if (from.filename().string().find(".tmp") == std::string::npos || ++tables != 5) return;
        failed = to;
        throw OSError(os_error_text(EACCES, to.string()));
    };
    Fixture changed = make_run();
    changed.results.voltage[1] = 3.125;
    try {
        export_csv(dir.path() / "run", changed.board, changed.config, changed.results, seams);
        ADD_FAILURE() << "the export went through";
    } catch (const OSError& e) {
        // EACCES is error 13, and the text carries the final name of the table whose move failed.
        EXPECT_EQ(std::string(e.what()), "[Errno 13] Permission denied: " + repr(failed.string()));
    }
    // Compares names and bytes at once: the tables already replaced must hold their old content
    // again, and no .tmp file may be left.
    EXPECT_EQ(tree(dir.path()), before);
    EXPECT_EQ(outfile::live_count(), 0);
}

// --- one drop figure everywhere ------------------------------------------------------------

namespace {

// Strips side by side, one island each: source contact "S<k>" on the first
// cell, load contact "L<k>" on the last. Each strip is 10 mm of 0.25 mm x
// 35 um copper, R = rho L / (w t).
constexpr double STRIP_R = 1.724e-08 * 0.01 / (0.25e-3 * 35e-6);

// Eleven cells make ten branches in series, each a tenth of STRIP_R, so a strip has STRIP_R from
// end to end, about 19.7 milliohm. No branch joins two strips, which makes each an electrical
// island with its own source.
std::shared_ptr<Network> strips(std::size_t count) {
    auto net = std::make_shared<Network>();
    const int cells = 11;
    const double pitch = 0.001;
    net->edges.resize(0, 2);
    for (std::size_t k = 0; k < count; ++k) {
        // Taken before the strip's cells are added, so it is the index of the strip's first cell,
        // to which the branch ends and contacts are offset.
        const auto first = static_cast<std::int64_t>(net->cells.size());
        for (int i = 0; i < cells; ++i) net->cells.push_back(cell(0, "VCC", i * pitch, 0.005 * k));
        for (int i = 0; i + 1 < cells; ++i) {
            const auto e = net->edges.rows();
            net->edges.conservativeResize(e + 1, 2);
            net->edges(e, 0) = first + i;
            net->edges(e, 1) = first + i + 1;
            // The three branch arrays grow together with the edges; the entries must stay aligned,
            // row for row, with kinds and item_ids.
            for (auto* a : {&net->resistance, &net->area, &net->length}) a->conservativeResize(e + 1);
            net->resistance[e] = STRIP_R / (cells - 1);
            net->area[e] = 0.25e-3 * 35e-6;
            net->length[e] = pitch;
            net->kinds.push_back("copper_x");
            net->item_ids.push_back(numbered("t", k));
        }
        net->contact_nodes[numbered("S", k)] = first;
        net->contact_nodes[numbered("L", k)] = first + cells - 1;
    }
    net->mesh_size = pitch;
    return net;
}

// Finds a column by counting commas and ignores quotes, so it suits records without quoted commas
// in or before that column. A blank field becomes NaN.
double field(const std::string& record, std::size_t column) {
    std::size_t at = 0;
    for (std::size_t c = 0; c < column; ++c) at = record.find(',', at) + 1;
    const std::string text = record.substr(at, record.find(',', at) - at);
    return text.empty() ? NaN : std::stod(text);
}

}  // namespace

// Every figure that shows a drop measures each node from its own island's
// source: the statistic, the warning, the summary rows, the hotspots, the
// cells table, the display values, the load rows and the comparison rows all
// agree with each other and with the strips' closed form.
TEST(DropFigures, EveryOutputMeasuresEachIslandFromItsOwnSource) {
    struct Island {
        double volts, amps;
    };
    struct Case {
        const char* label;
        std::vector<Island> islands;
    };
    const Case cases[] = {
        {"one island", {{5.0, 2.0}}},
        {"two islands at one voltage", {{5.0, 2.0}, {5.0, 1.5}}},
        // The 3.3 V strip has the smaller drop but the larger share of its rail.
        {"islands at 5 V and 3.3 V", {{5.0, 2.0}, {3.3, 1.5}}},
    };
    for (const Case& c : cases)
        for (const double limit : {0.85, 5.0}) {
            SCOPED_TRACE(std::string(c.label) + ", limit " + real_repr(limit) + " %");
            SimulationConfig config;
            config.power_net = "VCC";
            config.return_net = "GND";
            config.drop_limit_percent = limit;
            // NaN means "nothing yet": !(drop <= NaN) is true, so the first value is taken.
            // worst_excess stays NaN when no strip passes the limit, and that later decides
            // whether a warning is expected.
            double max_drop = NaN, max_percent = NaN, worst_excess = NaN;
            for (std::size_t k = 0; k < c.islands.size(); ++k) {
                Source s;
                s.name = numbered("S", k);
                s.contact = s.name;
                s.voltage = c.islands[k].volts;
                s.ideal = true;
                s.max_current = 10.0;
                config.sources.push_back(s);
                Load l;
                l.name = numbered("L", k);
                l.contact = l.name;
                l.current = c.islands[k].amps;
                config.loads.push_back(l);
                const double drop = c.islands[k].amps * STRIP_R;
                const double percent = 100.0 * drop / c.islands[k].volts;
                if (!(drop <= max_drop)) max_drop = drop;
                if (!(percent <= max_percent)) max_percent = percent;
                // The warning looks at the percentage of each strip's own rail. At 2 A the 5 V
                // strip drops about 39.4 mV, or 0.79 %; at 1.5 A the 3.3 V strip drops 29.6 mV, or
                // 0.90 %. With the limit at 0.85 % just the second is over, so the warning names
                // 29.6 mV although the largest drop is 39.4 mV.
                if (percent > limit && !(drop <= worst_excess)) worst_excess = drop;
            }
            const Results run = solve(strips(c.islands.size()), config);

            // The statistic and the warning.
            EXPECT_NEAR(run.stats["max_drop"].get<double>(), max_drop, 1e-12);
            std::vector<std::string> drop_warnings;
            for (const auto& w : run.warnings)
                if (w.rfind("Maximum voltage drop", 0) == 0) drop_warnings.push_back(w);
            // The 5 % limit is above both strips, so in that half of the cases no drop warning may
            // appear.
            if (std::isnan(worst_excess))
                EXPECT_TRUE(drop_warnings.empty()) << drop_warnings.front();
            else
                EXPECT_EQ(drop_warnings, std::vector<std::string>{"Maximum voltage drop " +
                                                                  fmt_g(worst_excess * 1000.0, 6) +
                                                                  " mV exceeds the configured " + fmt_g(limit, 6) +
                                                                  "% warning limit."});

            // Run summary rows 5 and 6, shared by the CSV table and the report.
            const auto rows = summary(config, run);
            // The indices count from 0, so these are the largest drop in volts and the largest
            // share in percent. In the mixed case they come from different strips: 39.4 mV from
            // the 5 V one, 0.90 % from the 3.3 V one.
            EXPECT_NEAR(number_of(rows[4].value).value(), max_drop, 1e-12);
            EXPECT_NEAR(number_of(rows[5].value).value(), max_percent, 1e-9);

            // Hotspots: the worst cell is the load end of the strip with the largest drop.
            const auto hot = cell_hotspots(run, &config);
            ASSERT_FALSE(hot.empty());
            EXPECT_EQ(hot.front().quantity, "Voltage drop / ground rise");
            EXPECT_NEAR(hot.front().value, max_drop, 1e-12);

            // The cells table, cell by cell against the display values.
            fixtures::TempFolder dir;
            // An empty board is enough: the cells and their figures come from the network and the
            // results, and no contact or via is looked up here.
            const CsvPaths paths = export_csv(dir.path() / "run", BoardData{}, config, run);
            const auto cells = records(paths.cells);
            const RealArray shown = run.values(DisplayMode::VoltageDrop);
            ASSERT_EQ(cells.size(), static_cast<std::size_t>(shown.size()) + 1);
            double table_max = NaN;
            for (Eigen::Index i = 0; i < shown.size(); ++i) {
                // Column 9 is voltage_drop_V; the record index is one ahead of the cell index
                // because of the header.
                const double drop = field(cells[static_cast<std::size_t>(i) + 1], 9);
                EXPECT_NEAR(drop, shown[i], 1e-15) << i;
                if (!(drop <= table_max)) table_max = drop;
            }
            EXPECT_NEAR(table_max, max_drop, 1e-12);
            const auto sum = records(paths.summary);
            // The run summary starts at record 18 of the CSV table, so rows[4] is record 22. Its
            // value is written in full, which lets the texts be compared exactly.
            EXPECT_EQ(sum[22], "Maximum solved voltage drop," + real_repr(*number_of(rows[4].value)) + ",V");
            EXPECT_EQ(sum[23],
                      "Maximum drop relative to reference magnitude," + real_repr(*number_of(rows[5].value)) + ",%");

            // Each load's drops, and the comparison rows.
            for (std::size_t k = 0; k < c.islands.size(); ++k) {
                // These strips have no return copper, so the drop around the loop equals the drop
                // on the supply side.
                EXPECT_NEAR(run.load_metrics[k]["positive_drop"].get<double>(), c.islands[k].amps * STRIP_R, 1e-12);
                EXPECT_NEAR(run.load_metrics[k]["loop_drop"].get<double>(), c.islands[k].amps * STRIP_R, 1e-12);
            }
            // A run compared with itself: row 1 is the largest drop, and its column A must be the
            // statistic unchanged.
            EXPECT_EQ(compare_results(run, run)[1]["A"].get<double>(), run.stats["max_drop"].get<double>());
        }
}

// --- summary, hotspots, terminals -----------------------------------------------------

TEST(RunSummary, FallbacksAndRatios) {
    // The row numbers used below are part of what is tested: a row inserted in summary() shifts
    // them and the record numbers of the CSV table.
    auto value = [](const std::vector<SummaryRow>& rows, std::size_t i) { return number_of(rows[i].value); };
    Fixture r = make_run();
    auto rows = summary(r.config, r.results);
    ASSERT_EQ(rows.size(), 22u);
    EXPECT_EQ(value(rows, 12), 0.75 / 0.25);
    EXPECT_EQ(rows[13].value, CellValue(std::int64_t{4}));

    r.config.ideal_ground = false;
    EXPECT_EQ(value(summary(r.config, r.results), 4), 0.3);  // a finite return takes the statistic
    r.results.stats.erase("max_drop");
    // With the statistic gone the figure is worked out from the cells: 3.5 - 3.0 = 0.5 V.
    EXPECT_EQ(value(summary(r.config, r.results), 4), 0.5);

    r.results.stats.erase("copper_loss");
    // Without the copper_loss statistic the branch losses are added up, skipping NaN: 1.0 + 2.5 =
    // 3.5 W.
    r.results.branch_loss = arr({1.0, NaN, 2.5, NaN});
    EXPECT_EQ(value(summary(r.config, r.results), 8), 3.5);
    // With no finite loss at all the sum is NaN and not 0, and the ratio built on it in row 12 is
    // NaN as well.
    r.results.branch_loss = arr({NaN, NaN, NaN, NaN});
    rows = summary(r.config, r.results);
    EXPECT_TRUE(std::isnan(*value(rows, 8)));
    EXPECT_TRUE(std::isnan(*value(rows, 12)));

    // With no solved load currents the requested ones are added instead, 1.0 + 2.0 = 3.0 A. The
    // two NaN load voltages match the two loads in number but leave the voltage row without a
    // value.
    r.results.load_currents.clear();
    r.config.loads = {Load{}, Load{}};
    r.config.loads[0].current = 1.0;
    r.config.loads[1].current = 2.0;
    r.results.load_voltages = {NaN, NaN};
    rows = summary(r.config, r.results);
    EXPECT_EQ(value(rows, 1), 3.0);
    EXPECT_TRUE(std::isnan(*value(rows, 3)));

    r.config.loads.clear();
    r.config.sources.clear();
    r.results.load_voltages.clear();
    r.results.source_currents.clear();
    // A negative rail: the drop is still reference minus cell, -5.0 - (-5.25) = 0.25 V, and the
    // percentage is taken of the magnitude, so it comes out positive.
    r.results.reference_voltage = -5.0;
    r.results.voltage = arr({-5.25, -5.0, NaN, NaN});
    rows = summary(r.config, r.results);
    // With no sources or loads the totals are the integer 0, a known value, where a figure that
    // needs a terminal is NaN.
    EXPECT_EQ(rows[1].value, CellValue(std::int64_t{0}));
    EXPECT_EQ(rows[2].value, CellValue(std::int64_t{0}));
    EXPECT_EQ(value(rows, 5), 5.0);  // drop 0.25 V over |-5 V|
    EXPECT_TRUE(std::isnan(*value(rows, 12)));
    // A zero reference has no percentage; the result is NaN, not infinity.
    r.results.reference_voltage = 0.0;
    EXPECT_TRUE(std::isnan(*value(summary(r.config, r.results), 5)));
}

TEST(MeshHotspots, RankingTiesAndGroundRise) {
    auto net = std::make_shared<Network>();
    for (int i = 0; i < 12; ++i) net->cells.push_back(cell(0, i < 2 ? "GND" : "VCC", i, 0));
    Results res;
    res.network = net;
    res.reference_voltage = 5.0;
    // Drops: cell 0 ground 12 mV rise, cell 1 ground, cells 2.. power.
    res.voltage = arr({0.012, NaN, 4.99, 4.99, 4.98, 4.97, 4.96, 4.95, 4.94, 4.93, 4.92, 5.02});
    res.cell_density = arr({1, 2, 2, Inf, NaN, 1, 1, 1, 1, 1, 1, 1});
    // No loss is finite, so loss yields no rows at all; the sorting by quantity below relies on
    // this when it takes all other rows for density.
    res.cell_loss = arr({NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN});
    SimulationConfig finite;
    finite.ideal_ground = false;
    finite.return_net = "GND";
    // Each quantity lists at most ten cells. Eleven have a voltage here, and cell 11, whose drop
    // is -0.02 V, is the one cut off.
    auto rows = cell_hotspots(res, &finite);
    std::vector<std::int64_t> drop_cells, density_cells;
    for (const auto& h : rows) (h.quantity == "Voltage drop / ground rise" ? drop_cells : density_cells).push_back(h.cell);
    // Ground rise of 12 mV above power drops of 10 mV and less; 20 mV above
    // the reference ranks last.
    EXPECT_EQ(drop_cells, (std::vector<std::int64_t>{10, 9, 8, 7, 6, 5, 4, 0, 2, 3}));
    // Ties keep ascending cells, also at the tenth place; infinity is left out.
    EXPECT_EQ(density_cells, (std::vector<std::int64_t>{1, 2, 0, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(rows.back().rank, 10);
    EXPECT_EQ(rows.back().unit, "A/m^2");

    auto ideal = cell_hotspots(res);  // no set-up: every cell ranked by its drop
    // Without a configuration cell 0 is not known as ground and is measured from the reference:
    // 5.0 - 0.012 = 4.988 V, which puts it first.
    EXPECT_EQ(ideal.front().cell, 0);
    EXPECT_NEAR(ideal.front().value, 4.988, 1e-12);
}

TEST(TerminalRows, VoltagesCurrentsAndMissingContacts) {
    Fixture r = make_run();
    // A source with internal resistance shows the voltage left at its terminal: 5.0 V - 2.0 A *
    // 0.025 ohm = 4.95 V.
    Source finite;
    finite.name = "F";
    finite.contact = "c1";
    finite.voltage = 5.0;
    finite.resistance = 0.025;
    // An ideal source keeps its set 5 V whatever the current. Its contact does not exist on the
    // board, so the row shows the given name with place and layers unavailable and is not dropped.
    Source ideal = finite;
    ideal.name = "I";
    ideal.ideal = true;
    ideal.contact = "nowhere";
    r.config.sources = {finite, ideal};
    r.results.source_currents = {2.0, -1.0};
    r.config.loads[0].contact = "U1.5";
    // Without solved load currents the load row shows the requested 0.75 A; the voltage still
    // comes from the results.
    r.results.load_currents.clear();
    r.config.loads[0].current = 0.75;
    auto rows = terminal_rows(r.board, r.config, r.results);
    ASSERT_EQ(rows.size(), 3u);
    auto texts = [](const Row& row) {
        std::vector<std::string> t;
        for (const auto& v : row) t.push_back(cell_text(v));
        return t;
    };
    EXPECT_EQ(texts(rows[0]), (std::vector<std::string>{"Source", "F", "J1.1", "1 mm", "2 mm", "F.Cu, B.Cu", "4.95 V",
                                                        "2 A", "Delivered to board; negative means absorbed"}));
    EXPECT_EQ(texts(rows[1]), (std::vector<std::string>{"Source", "I", "nowhere", "Unavailable", "Unavailable",
                                                        "Unavailable", "5 V", "-1 A",
                                                        "Delivered to board; negative means absorbed"}));
    EXPECT_EQ(texts(rows[2]), (std::vector<std::string>{"Load", "U1", "U1.5", "2 mm", "2 mm", "F.Cu", "3 V", "0.75 A",
                                                        "Drawn to ideal return"}));
    // The last column describes the return path, so the same run reads differently once the ground
    // is no longer ideal.
    r.config.ideal_ground = false;
    EXPECT_EQ(cell_text(terminal_rows(r.board, r.config, r.results)[2][8]), "Drawn between paired power/return ports");
}

// --- HTML report ----------------------------------------------------------------------------

TEST(HtmlReport, PageFramesTheSectionsInOrder) {
    fixtures::TempFolder dir;
    Fixture r = make_run();
    // Markup in a name must reach the page escaped; the check against "<VIN" further down covers
    // the whole page and not just the table.
    r.config.sources[0].name = "<VIN & \"main\">";
    // The report goes to exactly the name given, .txt included, whereas the CSV export would
    // replace that extension.
    const std::string html = engine_html(r, dir.path() / "report.txt");
    EXPECT_EQ(html.rfind("<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">", 0), 0u);
    EXPECT_THAT(html, HasSubstr("<title>Railvane by Brastoke \u2014 demo.kicad_pcb</title>"));
    std::size_t h1 = 0;
    for (auto at = html.find("<h1"); at != std::string::npos; at = html.find("<h1", at + 1)) ++h1;
    EXPECT_EQ(h1, 1u);
    const char* order[] = {"<header><h1>Railvane by Brastoke</h1><div class=\"muted\">",
                           "<p class=\"notice\"><strong>IDEAL GROUND: return copper resistance and return voltage "
                           "drop are omitted.</strong> DC electrical analysis",
                           "<td>Project</td><td>demo</td>",
                           "<td>Generated (UTC)</td><td>2025-03-04T10:11:12+00:00</td>",
                           "<h2>Simulation setup</h2>",
                           "<h3>Layer stackup</h3>",
                           "<h3>Sources</h3>",
                           "<h3>Loads</h3>",
                           "<h2>Executive Electrical Summary</h2>",
                           "<h3>Source Conditions and Sharing</h3>",
                           "<h3>Solver Statistics</h3>",
                           "<h3>Contact results</h3>",
                           "<h2>Worst solved mesh locations</h2>",
                           "<h2>Highest via / plated-hole branch currents</h2>",
                           "<h2>Warnings</h2><ul><li>Board warning</li><li>Shared warning</li><li>Mesh warning</li>"
                           "<li>Result warning</li></ul>",
                           "<h2>Engineering Assumptions and Model Limits</h2>",
                           "<footer>Railvane by Brastoke \u00b7 ",
                           " \u00b7 Version 1.1 \u00b7 2025-03-04T10:11:12+00:00</footer>\n</body></html>"};
    std::size_t at = 0;
    // Each search starts where the previous fragment was found, so a heading in the wrong place
    // counts as not found. After a miss the position stays put, and the later fragments are still
    // checked.
    for (const char* fragment : order) {
        auto found = html.find(fragment, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << fragment;
        if (found != std::string::npos) at = found;
    }
    // Contact table followed directly by the hotspot heading when there is no capture.
    EXPECT_THAT(html, HasSubstr("</table></div>\n\n<h2>Worst solved mesh locations</h2>"));
    EXPECT_THAT(html, Not(HasSubstr("Captured PCB result")));
    EXPECT_THAT(html, HasSubstr("<td>&lt;VIN &amp; &quot;main&quot;&gt;</td>"));
    EXPECT_THAT(html, Not(HasSubstr("<VIN")));
    EXPECT_THAT(html, HasSubstr("<td>Maximum mesh nodes</td><td>150000</td>"));
    // The board gives no thickness in this run, so the 1.6 mm comes from the configuration and is
    // marked as an assumption.
    EXPECT_THAT(html, HasSubstr("<td>Board thickness</td><td>1.6 mm (manual assumption)</td>"));
    // B.Cu has a depth but no copper thickness: the table shows the 35 µm fallback and says so,
    // while In1.Cu in the next check shows its own 18 µm.
    EXPECT_THAT(html, HasSubstr("<td>B.Cu</td><td>31</td><td>1.6 mm</td><td>35 µm</td><td>Manual fallback</td>"));
    EXPECT_THAT(html, HasSubstr("<td>In1.Cu</td><td>1</td><td>Unavailable / unsolved</td><td>18 µm</td>"
                                "<td>Board stackup</td>"));
    EXPECT_THAT(html, HasSubstr("<td>Current density</td><td>1</td><td>0</td><td>F.Cu</td><td>1 mm</td><td>2 mm</td>"
                                "<td>0 mm</td><td>250 A/mm²</td><td>t1:0, z1:0</td>"));
    // No via or pad of the board has the id pad9, so the place is the middle of its two cells, (2
    // mm + 1 mm) / 2 = 1.5 mm. The report keeps the sign of the current that the hotspot table
    // drops.
    EXPECT_THAT(html, HasSubstr("<td>pad9</td><td>pad barrel</td><td>B.Cu \u2192 F.Cu</td><td>1.5 mm</td><td>2 mm</td>"
                                "<td>1.6 mm \u2192 0 mm</td><td>-0.6 A</td><td>300 A/mm²</td><td>0.25 ohm</td>"
                                "<td>-0.15 V</td><td>0.09 W</td>"));

    r.config.ideal_ground = false;
    r.board.filename.clear();
    r.board.board_thickness = 0.0012;
    r.board.warnings.clear();
    r.results.warnings.clear();
    std::make_shared<Network>();
    // The warnings on the page merge the board's, the network's and the results' lists, so all
    // three must be empty for the "No recorded warnings" line. The network is copied before it is
    // changed.
    auto net = std::make_shared<Network>(*r.results.network);
    net->warnings.clear();
    r.results.network = net;
    const std::string finite = engine_html(r, dir.path() / "report.txt");
    EXPECT_THAT(finite, HasSubstr("<title>Railvane by Brastoke \u2014 Unsaved board</title>"));
    EXPECT_THAT(finite, HasSubstr("<td>Project</td><td>Unsaved board</td></tr>"));
    EXPECT_THAT(finite, HasSubstr("FINITE RETURN NETWORK: both copper nets solved; load voltage is VCC \u2212 GND."));
    EXPECT_THAT(finite, HasSubstr("<td>Board thickness</td><td>1.2 mm (board data)</td>"));
    EXPECT_THAT(finite, HasSubstr("<h2>Warnings</h2><p>No recorded warnings.</p>"));
}

TEST(HtmlReport, CapturesAreEmbeddedPngsOrNothingIsWritten) {
    fixtures::TempFolder dir;
    Fixture r = make_run();
    spill(dir.path() / "view.png", PNG_BYTES);
    spill(dir.path() / "view.jpg", "\xFF\xD8\xFF\xE0 not a png");
    // Four of the eight signature bytes: a file too short to be judged has to be refused like one
    // of the wrong type.
    spill(dir.path() / "short.png", "\x89PNG");

    // single_capture uses the section's own title as label, and the file name is added in the
    // caption. The image travels inside the page as base64, so the report needs no second file.
    const std::string one = engine_html(r, dir.path() / "one.html", single_capture(dir.path() / "view.png"));
    EXPECT_THAT(one, HasSubstr("</table></div>\n<h2>Captured PCB result</h2><figure><img alt=\"Captured PCB result\" "
                               "src=\"data:image/png;base64," + base64(PNG_BYTES) +
                               "\"><figcaption>Captured PCB result \u00b7 view.png</figcaption></figure>\n"));
    // Sixteen bytes leave one over after five groups of three, so this covers the padding with two
    // equals signs.
    EXPECT_EQ(base64("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");

    // Labels go into an attribute as well as the caption, so quotes need escaping along with angle
    // brackets. Captures keep the order in which they are given.
    const std::string two = engine_html(r, dir.path() / "two.html",
                                        std::vector<ReportImage>{{"Top <&>", dir.path() / "view.png"},
                                                                 {"it's \"B\"", dir.path() / "view.png"}});
    EXPECT_THAT(two, HasSubstr("alt=\"Top &lt;&amp;&gt;\""));
    EXPECT_THAT(two, HasSubstr("<figcaption>it&#x27;s &quot;B&quot; \u00b7 view.png</figcaption>"));
    EXPECT_LT(two.find("Top &lt;"), two.find("it&#x27;s"));
    // An empty list is not the same as no list: the heading stays with no figure under it, while
    // nullopt leaves the section out.
    EXPECT_THAT(engine_html(r, dir.path() / "none.html", std::vector<ReportImage>{}),
                HasSubstr("\n<h2>Captured PCB result</h2>\n<h2>Worst solved mesh locations</h2>"));

    spill(dir.path() / "old.html", "old report");
    // The good capture comes first, so the refusal happens part of the way through the list, and
    // the old report must still be untouched afterwards.
    for (const char* bad : {"view.jpg", "short.png"}) {
        try {
            engine_html(r, dir.path() / "old.html",
                        std::vector<ReportImage>{{"ok", dir.path() / "view.png"}, {"bad", dir.path() / bad}});
            ADD_FAILURE() << bad;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "The captured result image must be a PNG file.");
        }
    }
    EXPECT_THROW(engine_html(r, dir.path() / "old.html", single_capture(dir.path() / "absent.png")), OSError);
    EXPECT_EQ(slurp(dir.path() / "old.html"), "old report");
    EXPECT_FALSE(fs::exists(dir.path() / "fresh.html"));
}

TEST(HtmlReport, EngineeringSection) {
    Fixture r = make_run();
    EngineeringFindings f;
    f.bottlenecks = {Json{{"kind", "Ground Return Bottleneck: Narrow Copper Neck"}, {"net", "<GND>"}, {"layer", 31},
                          {"x", 0.0015}, {"y", 0.002}, {"density", 3e8}, {"drop", 0.0125}, {"evidence", "a & b"}}};
    // The labels on the page are these keys with underscores turned into blanks, which is how
    // percentile_99_9 becomes "percentile 99 9".
    f.density = Json{{"absolute_maximum", 2.5e8}, {"percentile_99_9", 2e8}, {"percentile_99", NaN},
                     {"region_average", 1e8}};
    f.via_groups = {Json{{"net", "+3V3"}, {"from_layer", 0}, {"to_layer", 31}, {"count", 2}, {"current", 3.0},
                         {"per_via", Json::array({Json{{"id", "v1"}, {"current", 2.0}},
                                                  Json{{"id", "v2"}, {"current", NaN}}})},
                         {"imbalance_percent", 66.66666666666667}, {"highest", "v1"}, {"lowest", "v2"}}};
    r.results.sections = {Json{{"net", "+3V3"}, {"layer", 7}, {"current", -1.25}, {"width", 0.0004},
                               {"average_density", NaN}, {"definition", "Signed"}}};
    // The coarse mesh has no earlier row to compare with and carries no change figures, so those
    // three cells must read as unavailable; the finer mesh carries all three but an empty voltage
    // list.
    r.results.convergence = Json{
        {"rows", Json::array({Json{{"mesh", 0.001}, {"nodes", 120}, {"load_voltages", {4.123456789, NaN}},
                                   {"copper_loss", 0.012}, {"peak_density", 2e8}},
                              Json{{"mesh", 0.0005}, {"nodes", 480}, {"load_voltages", Json::array()},
                                   {"copper_loss", 0.0125}, {"peak_density", 2.1e8}, {"voltage_change_percent", 0.004},
                                   {"copper_loss_change_percent", 4.0}, {"peak_density_change_percent", 5.0}}})},
        {"flags", Json{{"terminal_voltage_converged", true}, {"criteria", "Voltage <0.01%"}}}};
    const std::string s = engineering_html(r.board, r.config, r.results, f);

    EXPECT_THAT(s, HasSubstr("<h3>Source Conditions and Sharing</h3>"));
    EXPECT_THAT(s, HasSubstr("<tr><td>VIN</td><td>J1.1</td><td>Ideal</td><td>0.5 A</td><td>1.75 W</td><td>0.00625 W</td>"));
    // Drops are shown in millivolts, 0.5 V as 500 mV. The NaN ground drop is unavailable, while
    // the measured ground voltage of 0 is shown as 0 V.
    EXPECT_THAT(s, HasSubstr("<tr><td>U1</td><td>U1.5</td><td>Ideal</td><td>Constant Current</td><td>0.5 A</td><td>3 V</td>"
                             "<td>0 V</td><td>3 V</td><td>500 mV</td><td>Unavailable / unsolved</td><td>500 mV</td></tr>"));
    EXPECT_THAT(s, HasSubstr("<tr><td>absolute maximum</td><td>250 A/mm²</td></tr><tr><td>percentile 99 9</td>"
                             "<td>200 A/mm²</td></tr><tr><td>percentile 99</td><td>Unavailable / unsolved</td></tr>"));
    EXPECT_THAT(s, HasSubstr("<tr><td>+3V3</td><td>Layer 7</td><td>-1.25 A</td><td>0.4 mm</td>"
                             "<td>Unavailable / unsolved</td><td>Signed</td></tr>"));
    // Layers appear as numbers in this table. In the list of single vias an unknown current prints
    // as "nan A" and does not use the long unavailable text.
    EXPECT_THAT(s, HasSubstr("<td>0 \u2192 31</td><td>2</td><td>3 A</td><td>66.66667 %</td><td>v1</td><td>v2</td>"
                             "<td>v1: 2 A; v2: nan A</td>"));
    EXPECT_THAT(s, HasSubstr("<tr><td>Ground Return Bottleneck: Narrow Copper Neck</td><td>&lt;GND&gt;</td><td>B.Cu</td>"
                             "<td>1.5 mm</td><td>2 mm</td><td>300 A/mm²</td><td>12.5 mV</td><td>a &amp; b</td></tr>"));
    // Load voltages have eight significant digits here, one more than other figures: 4.123456789
    // becomes 4.1234568.
    EXPECT_THAT(s, HasSubstr("<tr><td>1 mm</td><td>120</td><td>4.1234568 V, nan V</td><td>12 mW</td><td>200 A/mm²</td>"
                             "<td>Unavailable / unsolved</td><td>Unavailable / unsolved</td><td>Unavailable / unsolved</td>"));
    EXPECT_THAT(s, HasSubstr("<td>0.5 mm</td><td>480</td><td></td>"));
    // The flags are printed as one literal and then escaped, so the apostrophes and the angle
    // bracket of the criteria text arrive as entities.
    EXPECT_THAT(s, HasSubstr("</table></div><p>{&#x27;terminal_voltage_converged&#x27;: True, &#x27;criteria&#x27;: "
                             "&#x27;Voltage &lt;0.01%&#x27;}</p><h3>Solver Statistics</h3>"));
    EXPECT_THAT(s, HasSubstr("<tr><td>nodes</td><td>4</td></tr><tr><td>copper_loss</td><td>0.75</td></tr>"));
    EXPECT_THAT(s, Not(HasSubstr("via_metrics")));

    // Nothing run, nothing found: every sub-section still stands.
    r.results.convergence = Json::object();
    r.results.sections.clear();
    // via_metrics is skipped by the statistics table, so having it alone leaves that table empty,
    // and it counts among the six below.
    r.results.stats = Json{{"via_metrics", Json::array()}};
    const std::string empty = engineering_html(r.board, r.config, r.results, {});
    EXPECT_THAT(empty, HasSubstr("<h3>Mesh Convergence</h3>"));
    EXPECT_THAT(empty, HasSubstr("<p>Not run. Refine the mesh before interpreting a sharp-corner maximum.</p>"));
    std::size_t no_data = 0;
    for (auto at = empty.find("No data."); at != std::string::npos; at = empty.find("No data.", at + 1)) ++no_data;
    EXPECT_EQ(no_data, 6u);  // all but the two terminal tables
}

// --- a real board, solved ------------------------------------------------------------------

namespace {

// Fields of one CSV record (quoted fields with doubled quotes allowed).
std::vector<std::string> fields(const std::string& record) {
    // Starts with one empty field, and each comma outside quotes adds another, so blank fields at
    // the end of a record are kept and the column count is exact.
    std::vector<std::string> out(1);
    bool quoted = false;
    for (std::size_t i = 0; i < record.size(); ++i) {
        const char c = record[i];
        // The doubled quote has to be tested before the single one, or it would close the field
        // and open it again, losing the quote character. "a ""b""" gives a "b".
        if (quoted && c == '"' && i + 1 < record.size() && record[i + 1] == '"') {
            out.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

}  // namespace

TEST(ReportsOfARealBoard, TablesAgreeWithTheSolvedRun) {
    const BoardData board = read_board_file(std::string(OSTRILO_TEST_DATA) + "/boards/pic_programmer.kicad_pcb");
    // These point into board.contacts, so the board has to stay alive and unchanged while they are
    // used; it is const for the rest of the test.
    const Contact *jumper = nullptr, *pic = nullptr;
    for (const auto& c : board.contacts) {
        if (c.net == "VCC" && c.label == "JP1.1") jumper = &c;
        if (c.net == "VCC" && c.label == "U2.14") pic = &c;
    }
    ASSERT_TRUE(jumper && pic);
    SimulationConfig config;
    config.power_net = "VCC";
    Source s;
    s.name = "supply";
    // Source by label and load by id, as in the hand-built run, this time on contacts read from a
    // board file.
    s.contact = jumper->label;  // by label
    s.max_current = 100.0;
    config.sources = {s};
    Load l;
    l.name = "pic";
    l.contact = pic->id;  // by id
    l.current = 1.0;
    config.loads = {l};
    const Results r = analyze(board, config);
    const std::size_t nodes = r.network->cells.size();

    fixtures::TempFolder dir;
    const CsvPaths paths = export_csv(dir.path() / "pic", board, config, r);
    const auto cells = records(paths.cells);
    ASSERT_EQ(cells.size(), nodes + 1);
    std::size_t solved = 0;
    double worst_drop = -Inf;
    for (std::size_t i = 1; i < cells.size(); ++i) {
        const auto f = fields(cells[i]);
        // The check on 18 columns protects the fixed indices that follow: 8 is the voltage, 9 the
        // drop and 16 the status.
        ASSERT_EQ(f.size(), 18u) << cells[i];
        if (f[16] == "solved") {
            ++solved;
            worst_drop = std::max(worst_drop, *parse_real(f[9]));
        } else {
            EXPECT_EQ(f[8], "") << cells[i];
        }
    }
    // Cells without a solution in the table must be as many as the solver itself counted as
    // floating.
    EXPECT_EQ(static_cast<std::int64_t>(nodes - solved), r.stats["floating_nodes"].get<std::int64_t>());

    // One worst drop, whichever table shows it.
    const auto hot = records(paths.hotspots);
    ASSERT_GT(hot.size(), 1u);
    EXPECT_EQ(fields(hot[1])[0], "Voltage drop / ground rise");
    // Exact equality is possible because both tables write reals in full; column 10 of the hotspot
    // table is the value.
    EXPECT_EQ(*parse_real(fields(hot[1])[10]), worst_drop);
    std::map<std::string, std::string> summary_values;
    // Keyed by the first column, so of several rows with the same name, such as Warning, the last
    // one stays. The rows read below have names of their own.
    for (const auto& rec : records(paths.summary)) summary_values[fields(rec)[0]] = fields(rec)[1];
    EXPECT_EQ(*parse_real(summary_values["Maximum solved voltage drop"]), worst_drop);
    EXPECT_EQ(summary_values["Mesh cells"], real_repr(static_cast<double>(nodes)));
    EXPECT_NEAR(*parse_real(summary_values["Total delivered source current"]), 1.0, 1e-6);

    // The supply pad injects what the load pad draws; each has its role.
    std::map<std::string, std::vector<std::string>> pins;
    // The header record is taken in as well, which is the extra entry in the size check; the count
    // also fails if two contacts share an id.
    for (const auto& rec : records(paths.pins)) pins[fields(rec)[0]] = fields(rec);
    EXPECT_EQ(pins.size(), board.contacts.size() + 1);
    EXPECT_EQ(pins[jumper->id][10], "source");
    EXPECT_EQ(pins[pic->id][10], "load");
    // The source current comes out of the solution, so it is compared within 1e-6 A; the load
    // draws a fixed 1 A and must read exactly -1.
    EXPECT_NEAR(*parse_real(pins[jumper->id][9]), 1.0, 1e-6);
    EXPECT_EQ(*parse_real(pins[pic->id][9]), -1.0);
    // Current flows from the jumper to the load through copper with resistance, so the load pad
    // has to be the lower of the two.
    EXPECT_LT(*parse_real(pins[pic->id][8]), *parse_real(pins[jumper->id][8]));

    // Every barrel branch of the mesh is a row of the vias table.
    EXPECT_EQ(records(paths.vias).size(), via_indices(r).size() + 1);
    // Record 1 is the power net. Its solved and unsolved cells together have to cover the mesh, as
    // no return copper is meshed in this run.
    const auto nets = records(paths.nets);
    const auto power = fields(nets[1]);
    EXPECT_EQ(power[0], "VCC");
    EXPECT_EQ(*parse_int(power[3]) + *parse_int(power[4]), static_cast<std::int64_t>(nodes));

    const std::string html = engine_html(Fixture{board, config, r}, dir.path() / "pic.html");
    EXPECT_THAT(html, HasSubstr("<title>Railvane by Brastoke \u2014 pic_programmer.kicad_pcb</title>"));
    // The report shows counts with seven significant digits, so the expected text goes through
    // fmt_g and not through a plain integer conversion.
    EXPECT_THAT(html, HasSubstr("<td>Mesh cells</td><td>" + fmt_g(static_cast<double>(nodes), 7) + " count</td>"));

    // The report as the program writes it, with the engineering module's findings.
    spill(dir.path() / "view.png", PNG_BYTES);
    // Called without options, unlike engine_html, so the findings and the clock are the program's
    // own; just labels and headings are checked, since the figures are not fixed here.
    const fs::path written = export_html(dir.path() / "full.html", board, config, r, single_capture(dir.path() / "view.png"));
    EXPECT_EQ(written, dir.path() / "full.html");
    const std::string full = slurp(written);
    for (const char* label : {"absolute maximum", "percentile 99 9", "percentile 99", "region average"})
        EXPECT_THAT(full, HasSubstr(std::string("<tr><td>") + label + "</td><td>")) << label;
    EXPECT_THAT(full, HasSubstr("<h3>Via Array Analysis</h3>"));
    EXPECT_THAT(full, HasSubstr("src=\"data:image/png;base64,"));
}
