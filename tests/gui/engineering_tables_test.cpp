// The rows of the engineering pages from solved runs and from records, the
// ranked vias, the convergence pitch list and the density summary text.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "../track_board.hpp"
#include "gui/annex/engineering_tables.hpp"
#include "ostrilo/engineering.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {
namespace {

using fixtures::TrackBoard;
// Checks the text cells that the engineering tables show, including their units and rounding.
// Solved track boards tie the numbers to a closed form, while hand-made records reach values that
// such a run would not give, such as NaN, null or an unknown contact. The refresh test passes its
// own callbacks and a replaced calculation to refresh_pages to see which pages change and in what
// order. The last tests cover via ranking, pitch parsing and the density text.
const std::string DASH = "\xe2\x80\x94";

// Reads a cell back as a number. An unreadable cell is reported here and becomes NaN, which also
// fails the comparison it is used in, and the test goes on to its other cells.
double number(const std::string& text) {
    auto v = parse_real(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(NaN);
}

TEST(EngineeringRows, LoadAndSourceRowsOfATrackFollowTheStripClosedForm) {
    const TrackBoard t(1.0, 0.25, 2.0, true);
    const auto result = t.solved_shared();
    const auto labels = contact_labels(t.board);
    const TextRows loads = load_rows(*result, labels);
    ASSERT_EQ(loads.size(), 1u);
    const TextRow& row = loads[0];
    // A row must have one cell for each column heading; the assertion stops the test before cells
    // are read by index from a row of the wrong length.
    ASSERT_EQ(row.size(), engineering_columns("Loads").size());
    EXPECT_EQ(row[0], "L1 / U1.1");
    EXPECT_EQ(row[1], "Constant Current");
    // The requested current is an input and so is compared as text; the current in the next cell
    // comes out of the solver and gets a tolerance.
    EXPECT_EQ(row[2], "2");
    EXPECT_NEAR(number(row[3]), 2.0, 1e-9);
    // The drop of the track between the pads is I rho L / (w t); the pads
    // add a little spreading, not more than a few per cent.
    const double expected_mv = 2.0 * t.track_resistance() * 1000.0;
    // Drop cells are in millivolts, hence the factor 1000 here and the division by 1000 in the
    // next check.
    EXPECT_NEAR(number(row[7]), expected_mv, 0.05 * expected_mv);
    EXPECT_NEAR(number(row[6]), 5.0 - number(row[7]) / 1000.0, 1e-6);  // load V = source V - drop (ideal ground)
    EXPECT_EQ(row[5], "0");                                              // ideal ground
    EXPECT_EQ(row[9], row[7]);                                           // loop drop = positive drop

    const TextRows sources = source_rows(*result, labels);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0][0], "S1 / J1.1");
    EXPECT_EQ(sources[0][1], "Ideal");
    EXPECT_NEAR(number(sources[0][2]), 2.0, 1e-9);
    EXPECT_NEAR(number(sources[0][3]), 10.0, 1e-8);  // 5 V x 2 A
    EXPECT_EQ(sources[0][4], "0");
}

TEST(EngineeringRows, RecordCellsKeepDigitsDashesAndUnknownContacts) {
    Results result;
    // A hand-made record with awkward values: a contact without a label, a null request, a NaN
    // current and a drop large enough to need an exponent.
    result.load_metrics = {Json{{"name", "L2"},
                                {"contact", "not-on-board"},
                                {"return_contact", ""},
                                {"kind", "Constant Power"},
                                {"requested_current", nullptr},
                                {"current", NaN},
                                {"vcc", 3.3},
                                {"gnd", 0.0},
                                {"voltage", 3.3},
                                {"positive_drop", 0.0123456789},
                                {"ground_drop", 0.0},
                                {"loop_drop", 2.5e6}}};
    result.source_metrics = {Json{{"name", "S2"},
                                  {"contact", "p"},
                                  {"return_contact", "g"},
                                  {"current", 0.05},
                                  {"power", 12.34567891},
                                  {"internal_loss", 0.00001}}};
    const std::map<std::string, std::string> labels = {{"p", "J9.1"}, {"g", "J9.2"}};
    const TextRow load = load_rows(result, labels).at(0);
    // A contact without a label shows its raw id, null shows a dash and NaN shows nan. Drops go
    // from volts to millivolts with seven significant digits: 0.0123456789 V becomes 12.3456789
    // and then 12.34568, and 2.5e6 V becomes 2.5e+09.
    EXPECT_EQ(load, (TextRow{"L2 / not-on-board", "Constant Power", DASH, "nan", "3.3", "0", "3.3", "12.34568", "0",
                             "2.5e+09"}));
    const TextRow source = source_rows(result, labels).at(0);
    // Both contacts go through the label map. Current, power and loss are not scaled, so 0.00001
    // prints as 1e-05.
    EXPECT_EQ(source, (TextRow{"S2 / J9.1", "J9.2", "0.05", "12.34568", "1e-05"}));

    // A record without a key that a column needs ends that page.
    result.load_metrics[0].erase("vcc");
    // A missing key is an error, unlike the null value above, which gives a dash.
    EXPECT_THROW(load_rows(result, labels), ValueError);
}

TEST(EngineeringRows, ViaGroupBottleneckAndComparisonCells) {
    const std::vector<Json> groups = {Json{{"net", "VCC"},
                                           {"from_layer", 0},
                                           {"to_layer", 31},
                                           {"count", 2},
                                           {"current", 1.5},
                                           {"per_via", Json::array({Json{{"id", "v1"}, {"current", 1.0}},
                                                                    Json{{"id", "v2"}, {"current", 0.5}}})},
                                           {"imbalance_percent", 33.333333},
                                           {"highest", "v1"},
                                           {"lowest", "v2"}}};
    // The two layer numbers are joined by an arrow, written as its UTF-8 bytes, and the per-via
    // list is folded into one cell with semicolons between the vias.
    EXPECT_EQ(via_group_rows(groups).at(0),
              (TextRow{"VCC / 0 \xe2\x86\x92 31", "2", "1.5", "33.333", "v1", "v2", "v1: 1; v2: 0.5"}));

    const std::vector<Json> findings = {Json{{"kind", "Neck"},
                                             {"net", "VCC"},
                                             {"layer", 0},
                                             {"x", 0.0123456789},
                                             {"y", -0.002},
                                             {"density", 1.5e8},
                                             {"drop", 0.0001},
                                             {"evidence", "narrow"}}};
    // Positions go from metres to millimetres with six significant digits, so 0.0123456789 becomes
    // 12.3457. The density is divided by 1e6, from 1.5e8 to 150 A/mm², and the drop of 0.0001 V
    // becomes 0.1 mV.
    EXPECT_EQ(bottleneck_rows(findings).at(0),
              (TextRow{"Neck", "VCC", "0", "12.3457", "-2", "150", "0.1", "narrow"}));

    const std::vector<Json> comparison = {Json{
        {"quantity", "Copper Loss"}, {"A", 0.123456789}, {"B", 0.2}, {"difference", 0.076543211}, {"unit", "W"}}};
    // These cells keep eight significant digits and the record's own unit. The difference is B
    // minus A: 0.2 - 0.123456789 = 0.076543211.
    EXPECT_EQ(comparison_rows(comparison).at(0), (TextRow{"Copper Loss", "0.12345679", "0.2", "0.076543211", "W"}));
}

TEST(EngineeringRows, ComparingARunWithItselfGivesFourZeroDifferences) {
    const TrackBoard t(1.0, 0.25, 2.0, true);
    const auto result = t.solved_shared();
    const TextRows rows = comparison_rows(compare_results(*result, *result));
    ASSERT_EQ(rows.size(), 4u);
    for (const TextRow& row : rows) {
        // Both sides are compared as text, so equal values must also print alike, and the
        // difference must print as a plain 0.
        EXPECT_EQ(row[1], row[2]) << row[0];
        EXPECT_EQ(row[3], "0") << row[0];
    }
}

TEST(EngineeringRows, ConvergenceRowsStartWithDashesAndTheFlagsLine) {
    // A result without a convergence study gives no rows and no line, rather than an error.
    Results plain;
    EXPECT_TRUE(convergence_rows(plain).empty());
    EXPECT_FALSE(convergence_line(plain).has_value());

    const TrackBoard t(1.0, 0.25, 2.0, true);
    // The pitches are in metres, from coarse to fine. The returned result carries the study with
    // it, which is why the rows and the line below are built from it alone.
    const auto [finest, study] = convergence_analysis(t.board, t.config, {0.0005, 0.00025, 0.000125});
    const TextRows rows = convergence_rows(finest);
    ASSERT_EQ(rows.size(), 3u);
    // Rows keep the order of the pitches given and show them in millimetres: 0.0005 m becomes 0.5.
    EXPECT_EQ(rows[0][0], "0.5");
    EXPECT_EQ(rows[1][0], "0.25");
    EXPECT_EQ(rows[2][0], "0.125");
    // The first mesh has no earlier one to be set against, so its last three checked cells are
    // dashes; the second row must already have a value there.
    EXPECT_EQ(rows[0][6], DASH);
    EXPECT_EQ(rows[0][7], DASH);
    EXPECT_EQ(rows[0][8], DASH);
    EXPECT_NE(rows[1][6], DASH);
    // Finer meshes have more cells.
    EXPECT_LT(number(rows[0][1]), number(rows[2][1]));
    const auto line = convergence_line(finest);
    ASSERT_TRUE(line.has_value());
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix. Whether the voltage converged is left open, as the pattern stops before that value.
    EXPECT_EQ(line->rfind("Convergence: {'terminal_voltage_converged': ", 0), 0u) << *line;
    EXPECT_NE(line->find(", 'distinct_meshes': True, 'criteria': '"), std::string::npos) << *line;
    EXPECT_EQ(line->back(), '}');
}

TEST(EngineeringRefresh, PagesFillInOrderAndAFailureStopsAtItsPage) {
    const TrackBoard t(1.0, 0.25, 2.0, true);
    const std::shared_ptr<const Results> result = t.solved_shared();
    std::map<std::string, TextRows> pages;
    std::vector<std::string> order;
    // Each page starts with a marker row, so a page that was not touched can be told from one that
    // was cleared.
    for (const auto& page : ENGINEERING_PAGES) pages[page] = {{"old"}};
    // Stands in for the window: it stores the rows and notes the order in which the pages were
    // set.
    auto set_rows = [&](const std::string& page, TextRows rows) {
        order.push_back(page);
        pages[page] = std::move(rows);
    };
    std::vector<std::string> logged;
    auto log = [&](const std::string& line) { logged.push_back(line); };
    int calls = 0;
    EngineeringCalls counting = EngineeringCalls::standard();
    // The original call must be copied out first. The replacement holds counting by reference, so
    // calling counting.via_groups from inside it would call itself without end.
    auto real_groups = counting.via_groups;
    counting.via_groups = [&](const BoardData& b, const Results& r) {
        ++calls;
        return real_groups(b, r);
    };

    std::vector<Json> records = {Json{{"kept", true}}};
    // Without a result each page is still set, to no rows, and the via grouping is not run.
    refresh_pages(nullptr, nullptr, nullptr, nullptr, counting, set_rows, records, log);
    EXPECT_EQ(order, ENGINEERING_PAGES);
    for (const auto& page : ENGINEERING_PAGES) EXPECT_TRUE(pages[page].empty()) << page;
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(records.size(), 1u);  // kept when the result goes
    EXPECT_TRUE(logged.empty());

    // The callback only appends, so the order of the first refresh has to go before the second is
    // recorded.
    order.clear();
    // The result is also passed as the one to compare with, which fills the Comparison page with
    // its four rows.
    refresh_pages(result, t.shared.get(), &t.config, result, counting, set_rows, records, log);
    EXPECT_EQ(order, ENGINEERING_PAGES);
    EXPECT_EQ(pages["Loads"].size(), 1u);
    EXPECT_EQ(pages["Comparison"].size(), 4u);
    // A single solved run carries no convergence study, so this page is cleared although there is
    // a result.
    EXPECT_TRUE(pages["Convergence"].empty());
    EXPECT_TRUE(logged.empty());
    // The marker record is replaced by the findings of this run, one for each row of the page.
    EXPECT_EQ(pages["Bottlenecks"].size(), records.size());

    // The via grouping fails: loads and sources are new, the rest stay.
    for (const auto& page : ENGINEERING_PAGES) pages[page] = {{"old"}};
    EngineeringCalls failing = EngineeringCalls::standard();
    // Throws in the third page's calculation, so there are pages both before and after the point
    // of failure.
    failing.via_groups = [](const BoardData&, const Results&) -> std::vector<Json> {
        throw ValueError("grouping failed");
    };
    records = {Json{{"kept", true}}};
    // The error has to reach the caller; swallowed here, it would leave new and old pages side by
    // side with nothing said.
    EXPECT_THROW(refresh_pages(result, t.shared.get(), &t.config, nullptr, failing, set_rows, records, log),
                 ValueError);
    EXPECT_EQ(pages["Loads"].size(), 1u);
    EXPECT_NE(pages["Loads"][0][0], "old");
    EXPECT_NE(pages["Sources"][0][0], "old");
    // Comparison keeps its marker too, although nothing was passed to compare with and a full
    // refresh would have set it.
    for (const char* page : {"Via Groups", "Bottlenecks", "Convergence", "Comparison"})
        EXPECT_EQ(pages[page], (TextRows{{"old"}})) << page;
    // The records change only together with their page, so a failure before Bottlenecks leaves the
    // earlier ones in place.
    EXPECT_EQ(records, (std::vector<Json>{Json{{"kept", true}}}));
}

TEST(ViaRanking, LargestMagnitudeFirstStableAndNotANumberLast) {
    Results result;
    auto via = [](const char* id, double current, double density) {
        return Json{{"id", id},     {"from_layer", 0}, {"to_layer", 31}, {"current", current},
                    {"density", density}, {"drop", 0.001},  {"loss", 0.002}};
    };
    // By size of current, c has 3, then a, d and e tie at 2, and b is NaN. NaN compares false with
    // every number, so used directly as a sort key it would break the ordering that sorting relies
    // on.
    result.stats["via_metrics"] =
        Json::array({via("a", 2.0, 1e6), via("b", NaN, 3e6), via("c", -3.0, 2e6), via("d", 2.0, NaN),
                     via("e", -2.0, 1e6)});
    auto ids = [](const TextRows& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row[0]);
        return out;
    };
    // The sign is ignored for ranking, and the ties a, d and e stay in the order of the record.
    EXPECT_EQ(ids(ranked_via_rows(result, "current")), (std::vector<std::string>{"c", "a", "d", "e", "b"}));
    EXPECT_EQ(ids(ranked_via_rows(result, "density")), (std::vector<std::string>{"b", "c", "a", "e", "d"}));
    const TextRow first = ranked_via_rows(result, "current").at(0);
    // The sign that ranking ignores is kept in the cell. Density 2e6 becomes 2 A/mm², and the drop
    // of 0.001 V and the loss of 0.002 W both go to thousandths, 1 and 2.
    EXPECT_EQ(first, (TextRow{"c", "0 \xe2\x86\x92 31", "-3", "2", "1", "2"}));

    Results bare;
    // Missing via metrics mean an empty table, not an error.
    EXPECT_TRUE(ranked_via_rows(bare, "loss").empty());
}

TEST(ConvergencePitches, AcceptedAndRefusedLists) {
    struct Case {
        const char* text;
        std::vector<double> pitches;  // empty: refused
        const char* message;
    };
    const char* refused = "Enter at least two different positive pitches.";
    // Input is in millimetres, output in metres. Repeats and order are kept as long as two pitches
    // differ, so 0.5, 0.5, 0.25 passes and 0.5, 0.5 does not. Zero, negative, infinite and NaN
    // pitches are refused with the fixed text. An empty item, as after a final comma, a semicolon
    // or an empty text is refused with some other text, marked by a null message.
    const std::vector<Case> cases = {
        {"0.5, 0.25, 0.125", {0.0005, 0.00025, 0.000125}, nullptr},
        {"0.5, 0.5, 0.25", {0.0005, 0.0005, 0.00025}, nullptr},
        {"0.25,0.5", {0.00025, 0.0005}, nullptr},
        {"  1 ,\t2  ", {0.001, 0.002}, nullptr},
        {"0.5, 0.5", {}, refused},
        {"0.5", {}, refused},
        {"0, -1", {}, refused},
        {"0.5, 0", {}, refused},
        {"0.5, inf", {}, refused},
        {"0.5, nan", {}, refused},
        {"0.5, 0.25,", {}, nullptr},
        {"0.5; 0.25", {}, nullptr},
        {"", {}, nullptr},
    };
    for (const Case& c : cases) {
        if (!c.pitches.empty()) {
            const auto got = parse_pitches(c.text);
            ASSERT_EQ(got.size(), c.pitches.size()) << c.text;
            // Allows for a last-bit difference between a value scaled from millimetres and the
            // literal in metres.
            for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.pitches[i]) << c.text;
            continue;
        }
        try {
            parse_pitches(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const ValueError& error) {
            // With a null message the wording is free, but it must not be the text about two
            // pitches, which would mislead a user whose list could not be read.
            if (c.message != nullptr)
                EXPECT_STREQ(error.what(), c.message) << c.text;
            else
                EXPECT_STRNE(error.what(), refused) << c.text;
        }
    }
}

TEST(PeakSummary, FourTitledLinesInSquareMillimetres) {
    Json summary = Json::object();
    // Densities are given in A/m² and shown in A/mm², so 1.5e8 prints as 150 and 1.23456789e7 as
    // 12.34568. NaN is shown as nan and does not drop its line.
    summary["absolute_maximum"] = 1.5e8;
    summary["percentile_99_9"] = 1.23456789e7;
    summary["percentile_99"] = NaN;
    summary["region_average"] = 0.0;
    EXPECT_EQ(peak_summary_text(summary),
              "Current-density engineering summary (selected net/layers)\n"
              "Absolute Maximum: 150 A/mm\xc2\xb2\n"
              "Percentile 99 9: 12.34568 A/mm\xc2\xb2\n"
              "Percentile 99: nan A/mm\xc2\xb2\n"
              "Region Average: 0 A/mm\xc2\xb2\n"
              "Percentiles use copper area; region average is area weighted. Raw maximum is retained. "
              "Sharp-corner maxima require mesh convergence.");
    // Underscores become spaces, and a letter that follows anything but a letter is capitalised
    // while the rest go to lower case; hence 99Th, and Key from KEY.
    EXPECT_EQ(title_key("the_99th_KEY"), "The 99Th Key");
}

}  // namespace
}  // namespace ostrilo::gui
