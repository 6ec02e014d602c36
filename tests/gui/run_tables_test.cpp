// The result pages without a window: the sort order of cell texts (NaN as
// one group after every number), and the Pins, Vias, Statistics and
// Hotspots rows of a hand-built result on the small fixture board.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ostrilo/errors.hpp"

#include "board_fixture.hpp"
#include "gui/cockpit/tables.hpp"

namespace ostrilo::gui {
namespace {

// Checks how result tables are sorted and how their rows are built, with no window open. The
// sorting tests turn plain texts into one-column rows and pass them through sort_key, key_less and
// sort_rows. The row tests fill a SmallResult, hand its TableSource to the function that builds a
// page, and compare whole rows, hidden key included. A TableSource holds plain pointers into the
// SmallResult, which therefore has to outlive it.
constexpr double Inf = std::numeric_limits<double>::infinity();

// The key is "#" and the row's place before sorting, taken from the size before the row is added:
// the first text gets "#0". A test can so tell where a sorted row came from.
std::vector<TableRow> column_of(const std::vector<std::string>& texts) {
    std::vector<TableRow> rows;
    for (const auto& t : texts) rows.push_back(TableRow(std::vector<std::string>{t}, std::string("#").append(std::to_string(rows.size()))));
    return rows;
}

// Reads one column back in the rows' present order; at() throws if a row is too short instead of
// reading past its end.
std::vector<std::string> texts(const std::vector<TableRow>& rows, std::size_t column = 0) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.cells.at(column));
    return out;
}

// Both orders are written out because descending is not ascending reversed: equal cells keep their
// first order in both directions.
struct SortCase {
    const char* what;
    std::vector<std::string> cells;
    std::vector<std::string> ascending;
    std::vector<std::string> descending;
};

// Numbers sort by value, with commas and outer blanks ignored: "1,200" is 1200 and " 2 " is 2.
// Infinities count as numbers. A cell with a unit, a dash or nothing in it is text. Descending
// turns the groups round as well, so text comes first, then NaN, then numbers; "Alpha" still
// stands before "alpha" because they tie.
TEST(ResultTableSort, NumbersThenNanThenTextsStableInBothDirections) {
    const std::vector<SortCase> cases = {
        {"commas ignored, text last", {"12", "UNKNOWN", "3.5", "1,200"},
         {"3.5", "12", "1,200", "UNKNOWN"}, {"UNKNOWN", "1,200", "12", "3.5"}},
        {"case-blind texts keep their order", {"beta", "Alpha", "alpha"},
         {"Alpha", "alpha", "beta"}, {"beta", "Alpha", "alpha"}},
        {"the dash is text", {"—", "5", "-2"}, {"-2", "5", "—"}, {"—", "5", "-2"}},
        {"exponents are numbers, units and the empty text are not", {"12.3 mV", "1e-05", "", "-2"},
         {"-2", "1e-05", "", "12.3 mV"}, {"12.3 mV", "", "1e-05", "-2"}},
        {"nan after every number, before texts", {"nan", "1", "UNKNOWN", "-inf", "NaN", "inf", " 2 "},
         {"-inf", "1", " 2 ", "inf", "nan", "NaN", "UNKNOWN"},
         {"UNKNOWN", "nan", "NaN", "inf", " 2 ", "1", "-inf"}},
        {"an empty table", {}, {}, {}},
    };
    for (const SortCase& c : cases) {
        auto rows = column_of(c.cells);
        sort_rows(rows, 0, false);
        EXPECT_EQ(texts(rows), c.ascending) << c.what;
        // Built afresh from the original order: rows already sorted ascending could carry a
        // changed order of ties into the second sort.
        rows = column_of(c.cells);
        sort_rows(rows, 0, true);
        EXPECT_EQ(texts(rows), c.descending) << c.what;
    }
}

TEST(ResultTableSort, KeysFormAStrictWeakOrder) {
    // std::stable_sort needs it: with a plain "<" on NaN it may read past the
    // end of the range.
    const std::vector<std::string> cells = {"nan", "-nan", "NAN", "1", "1.0", "inf", "-inf", "x", "X", "", "1,0"};
    // The cells hold ties on purpose: three spellings of NaN, "1" and "1.0", "x" and "X". "1,0"
    // reads as 10, since the comma is dropped.
    std::vector<SortKey> keys;
    for (const auto& c : cells) keys.push_back(sort_key(c));
    // Two keys tie when neither is less. A strict weak order needs this relation to be transitive
    // too, which a plain "<" breaks: NaN would tie with both 1 and 2, while 1 and 2 do not tie.
    const auto equivalent = [](const SortKey& a, const SortKey& b) { return !key_less(a, b) && !key_less(b, a); };
    // Three nested loops over 11 keys try all 1331 triples, so no pairing of number, NaN and text
    // is left out.
    for (const auto& a : keys) {
        EXPECT_FALSE(key_less(a, a));
        for (const auto& b : keys) {
            EXPECT_FALSE(key_less(a, b) && key_less(b, a));
            for (const auto& k : keys) {
                if (key_less(a, b) && key_less(b, k)) {
                    EXPECT_TRUE(key_less(a, k));
                }
                if (equivalent(a, b) && equivalent(b, k)) {
                    EXPECT_TRUE(equivalent(a, k));
                }
            }
        }
    }
    // Many NaN cells among numbers: every number first, in order.
    std::vector<std::string> mixed;
    // Every third cell from i = 0 on is NaN, 167 of the 500. The others jump about below 101: i =
    // 1 gives 37, i = 2 gives 74, i = 4 gives 148 % 101 = 47.
    for (int i = 0; i < 500; ++i) mixed.push_back(i % 3 == 0 ? "nan" : std::to_string((i * 37) % 101));
    auto rows = column_of(mixed);
    sort_rows(rows, 0, false);
    double last = -Inf;
    bool in_nan = false;
    for (const auto& r : rows) {
        const SortKey k = sort_key(r.cells[0]);
        // Group 1 is the NaN group; its number takes no part in the ordering check.
        if (k.group == 1) {
            in_nan = true;
            continue;
        }
        EXPECT_FALSE(in_nan) << "a number after a nan";
        // Not strictly greater: 333 numbers share at most 101 values, so equal neighbours are
        // certain.
        EXPECT_GE(k.number, last);
        last = k.number;
    }
}

// The arguments of click_direction are the clicked column, the column sorted now (-1 for none) and
// whether that sort is descending. The result is true for descending, and only a second click on
// the same ascending column gives it.
TEST(ResultTableSort, ClickDirectionToggleAndStableSecondarySort) {
    EXPECT_FALSE(click_direction(2, -1, false));  // first click: ascending
    EXPECT_TRUE(click_direction(2, 2, false));    // again: descending
    EXPECT_FALSE(click_direction(2, 2, true));    // and back
    EXPECT_FALSE(click_direction(1, 2, false));   // another column: ascending
    // Sorting by a second column keeps the first column's order among ties.
    std::vector<TableRow> rows = {TableRow({"b", "2"}), TableRow({"a", "1"}), TableRow({"c", "1"}), TableRow({"a", "2"})};
    // After this sort the rows are a1, a2, b2, c1. Sorting by the digit then gives a1, c1, a2, b2:
    // within each digit the letters stay in order, which holds only because the sort is stable.
    sort_rows(rows, 0, false);
    sort_rows(rows, 1, false);
    EXPECT_EQ(texts(rows, 0), (std::vector<std::string>{"a", "c", "a", "b"}));
    // The hidden key travels with its row.
    auto keyed = column_of({"3", "1", "2"});
    sort_rows(keyed, 0, false);
    // "1" was the second text, so its row carries "#1"; "3" was the first and ends last with "#0".
    EXPECT_EQ(keyed[0].key, "#1");
    EXPECT_EQ(keyed[2].key, "#0");
}

// A four-cell result on the fixture board: cells on F.Cu, B.Cu, an unknown
// layer 7 and F.Cu; U2.1 is a load terminal spread half and half over
// cells 2 and 3.
struct SmallResult {
    std::shared_ptr<const BoardData> board = testing::fixture_board(false);
    Results results;
    SimulationConfig config;
    SmallResult() {
        auto network = std::make_shared<Network>();
        // Layer 7 is not on the board, so that the rows have to show an id where no name exists.
        const int layers[] = {0, 31, 7, 0};
        for (int i = 0; i < 4; ++i) {
            Cell cell;
            cell.layer = layers[i];
            // The cells lie at x = 1, 2, 3 and 4 mm, all at y = 12.5 mm; the pages print these in
            // millimetres.
            cell.x = 0.001 * (i + 1);
            cell.y = 0.0125;
            cell.net = "VCC";
            network->cells.push_back(cell);
        }
        // p-u2 has a single node here and also weights below. The two give different voltages, 3.1
        // V and 3.05 V, so the Pins test can tell which one was used.
        network->contact_nodes = {{"p-j1", 0}, {"p-r1", 1}, {"p-u2", 2}};
        network->contact_weights = {{"p-u2", {{2, 0.5}, {3, 0.5}}}};
        network->mesh_size = 0.0005;
        results.network = network;
        results.voltage = RealArray(4);
        results.voltage << 3.3, 3.2, 3.1, 3.0;
        results.cell_density = RealArray(4);
        // Cell 1 has no density and cells 0 and 3 tie, which covers both the skipping and the tie
        // rule of the hotspots.
        results.cell_density << 1e6, NaN, 5e6, 1e6;
        results.reference_voltage = 3.3;
        config.power_net = "VCC";
        Source source;
        source.contact = "p-j1";
        config.sources.push_back(source);
        Load load;
        load.contact = "p-u2";
        config.loads.push_back(load);
    }
    // The pointers stay valid only as long as this object lives and is not moved.
    TableSource source() const { return {board.get(), &results, &config}; }
};

// U2.1 shows 0.5 * 3.1 + 0.5 * 3.0 = 3.05 V, and its last column is the drop from the 3.3 V
// reference in millivolts, 250. R1.1 is neither source nor load and takes its node's 3.2 V, a drop
// of 100 mV. Contacts with no node in the network show UNKNOWN.
TEST(ResultTableRows, PinsShowTerminalVoltagesNodeVoltagesAndUnknown) {
    SmallResult r;
    const std::vector<TableRow> expected = {
        {{"J1.1", "VCC", "5.0000", "7.2500", "3.300000", "0.00000"}, "p-j1"},
        {{"R1.1", "VCC", "10.0000", "10.0000", "3.200000", "100.00000"}, "p-r1"},
        // The load terminal: the weighted voltage over its area, not cell 2's 3.1 V.
        {{"U2.1", "VCC", "30.0000", "20.0000", "3.050000", "250.00000"}, "p-u2"},
        {{"J1.2", "GND", "6.0000", "7.2500", "UNKNOWN", "UNKNOWN"}, "p-j1g"},
        {{"U2.2", "GND", "31.0000", "20.0000", "UNKNOWN", "UNKNOWN"}, "p-u2g"},
        {{"via", "+3V3", "20.0000", "20.0000", "UNKNOWN", "UNKNOWN"}, "v-1"},
    };
    EXPECT_EQ(pins_rows(r.source()), expected);
    // Before any run: every contact, both voltage columns unknown.
    const auto before = pins_rows({r.board.get(), nullptr, nullptr});
    ASSERT_EQ(before.size(), 6u);
    for (const auto& row : before) {
        EXPECT_EQ(row.cells[4], "UNKNOWN");
        EXPECT_EQ(row.cells[5], "UNKNOWN");
    }
    EXPECT_EQ(before[2].cells[0], "U2.1");
}

// Densities are shown per square millimetre, so 5e6 becomes 5, and the last column is the drop
// from 3.3 V in millivolts: 200 for cell 2 at 3.1 V. Cell 1 has a NaN density and gets no row.
TEST(ResultTableRows, HotspotsRankFiniteDensitiesWithTiesInIndexOrder) {
    SmallResult r;
    const std::vector<TableRow> expected = {
        {{"2", "7", "3.0000", "12.5000", "5", "200"}, "2"},  // unknown layer: its id
        {{"0", "F.Cu", "1.0000", "12.5000", "1", "0"}, "0"},
        {{"3", "F.Cu", "4.0000", "12.5000", "1", "300"}, "3"},
    };
    EXPECT_EQ(hotspots_rows(r.source()), expected);

    RealArray density(7);
    // NaN at index 1 and infinity at index 5 are left out, while the negative value stays and
    // ranks last. The two cells at 3.0 come out as 2, 3, the lower index first.
    density << 1.0, NaN, 3.0, 3.0, 2.0, Inf, -1.0;
    EXPECT_EQ(hotspot_cells(density), (std::vector<std::int64_t>{2, 3, 4, 0, 6}));
    EXPECT_EQ(hotspot_cells(density, 3), (std::vector<std::int64_t>{2, 3, 4}));
    RealArray many = RealArray::Constant(250, 7.0);
    // Without a limit argument the list stops at 100 cells. Cell 200 leads with 9.0 and the ties
    // fill the other 99 places with the indexes 0 to 98.
    many[200] = 9.0;
    const auto top = hotspot_cells(many);
    ASSERT_EQ(top.size(), 100u);
    EXPECT_EQ(top[0], 200);
    EXPECT_EQ(top[1], 0);
    EXPECT_EQ(top[99], 98);
}

TEST(ResultTableRows, StatisticsUnitsFormatsAndNestedMaps) {
    SmallResult r;
    r.results.stats = Json::object();
    Json& s = r.results.stats;
    s["nodes"] = 12345;
    s["mesh_size"] = 0.0005;
    s["max_drop"] = 0.012345;
    // A list of vias has a page of its own, so no statistics row is expected for it.
    s["via_metrics"] = Json::array();
    s["max_density"] = 2.5e7;
    s["converged"] = true;
    s["return_model"] = "ideal ground";
    s["preprocessing"] = Json::object({{"mesh", 0.5}, {"name", "x"}});
    // Too long for eight significant digits, so it is shown rounded with an exponent, where 12345
    // above is shown whole.
    s["big_count"] = 123456789;
    s["residual"] = 1.2e-12;
    s["copper_loss"] = NaN;
    const std::vector<TableRow> expected = {
        {{"nodes", "12345"}, "nodes"},
        {{"mesh size", "0.5 mm"}, "mesh_size"},
        {{"max drop", "12.345 mV"}, "max_drop"},
        {{"max density", "25 A/mm²"}, "max_density"},
        {{"converged", "1"}, "converged"},
        {{"return model", "ideal ground"}, "return_model"},
        {{"preprocessing", "{'mesh': 0.5, 'name': 'x'}"}, "preprocessing"},
        {{"big count", "1.2345679e+08"}, "big_count"},
        {{"residual", "1.2e-12 relative"}, "residual"},
        {{"copper loss", "nan mW"}, "copper_loss"},
    };
    EXPECT_EQ(statistics_rows(r.source()), expected);
}

// The id may stand under "id" or "item_id" and the layers under "from_layer" or "layer_from";
// where neither exists the text is empty. Values are scaled for display: a density of 1.5e7 gives
// 15, a drop of 0.0012 gives 1.2 and a loss of 1.5e-4 gives 0.15. The current keeps seven
// significant digits.
TEST(ResultTableRows, ViasReadEitherLayerKeyAndRefuseMissingValues) {
    SmallResult r;
    r.results.stats["via_metrics"] = Json::array({
        {{"id", "V1"}, {"from_layer", 0}, {"to_layer", 31}, {"current", 0.123456789}, {"density", 1.5e7},
         {"drop", 0.0012}, {"loss", 1.5e-4}},
        {{"item_id", "V2"}, {"layer_from", "F.Cu"}, {"layer_to", "B.Cu"}, {"current", -0.5}, {"density", 0},
         {"drop", 0}, {"loss", 0}},
        {{"current", NaN}, {"density", 1.0}, {"drop", 1.0}, {"loss", 1.0}},
    });
    const std::vector<TableRow> expected = {
        {{"V1", "0 → 31", "0.1234568", "15", "1.2", "0.15"}, "V1"},
        {{"V2", "F.Cu → B.Cu", "-0.5", "0", "0", "0"}, "V2"},
        {{"", " → ", "nan", "1e-06", "1000", "1000"}, ""},
    };
    EXPECT_EQ(vias_rows(r.source()), expected);
    // This via has no "current". A missing number is an error, unlike a missing id or layer, so
    // that no made-up value gets into the table.
    r.results.stats["via_metrics"] = Json::array({{{"id", "V3"}, {"density", 1.0}, {"drop", 1.0}, {"loss", 1.0}}});
    EXPECT_THROW(vias_rows(r.source()), LookupError);
    // With no list at all the page is simply empty, which is not an error.
    r.results.stats.erase("via_metrics");
    EXPECT_TRUE(vias_rows(r.source()).empty());
}

TEST(ResultTableRows, PagesInNotebookOrderWithTheirColumns) {
    std::vector<std::string> titles;
    for (const auto& p : result_pages()) titles.push_back(p.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Pins", "Vias", "Statistics", "Hotspots"}));
    // Pages and columns count from 0, so this is the fourth column of the Vias page, given as
    // title and width.
    EXPECT_EQ(result_pages()[1].columns[3], (std::pair<std::string, int>{"Density A/mm²", 135}));
    EXPECT_EQ(result_pages()[3].columns[4], (std::pair<std::string, int>{"Density A/mm²", 140}));
    EXPECT_EQ(result_pages()[2].columns, (Columns{{"Quantity", 320}, {"Value", 650}}));
}

}  // namespace
}  // namespace ostrilo::gui
