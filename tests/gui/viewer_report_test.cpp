// Board and result binding, the probe report and peak cycling of the board
// canvas, on the small board built in code.
#include <gtest/gtest.h>

#include <cmath>

#include "gui/viewer/index.hpp"
#include "gui/viewer/peaks.hpp"
#include "viewer_fixture.hpp"

namespace ostrilo::gui {
namespace {

using testing::small_board;
using testing::small_config;
using testing::small_results;
using testing::StateUnderTest;

TEST(ViewerBinding, InitialStateFromTheBoard) {
    StateUnderTest s(small_board());
    EXPECT_EQ(s.net, "VCC");  // present though not first
    EXPECT_EQ(s.layers, (std::set<int>{0, 31}));
    EXPECT_EQ(s.section_layer, 0);
    EXPECT_EQ(s.scale, 10000.0);
    EXPECT_EQ(s.offset, (Vec2{50.0, 50.0}));
    EXPECT_EQ(s.render_cache_stats.size(), 7u);

    auto other = std::make_shared<BoardData>();
    other->nets = {"GND", "3V3"};
    StateUnderTest first_net(other);
    EXPECT_EQ(first_net.net, "GND");
    StateUnderTest empty(std::make_shared<BoardData>());
    EXPECT_EQ(empty.net, "");
    EXPECT_TRUE(empty.layers.empty());
    EXPECT_EQ(empty.section_layer, 0);
    EXPECT_EQ(empty.probe(0, 0), "PDN Probe\nX 0.0000 mm   Y 0.0000 mm\nNo selected-net copper at this location.");
}

TEST(ViewerBinding, ContactsFirstClaimWins) {
    auto b = std::make_shared<BoardData>(*small_board());
    // A label equal to an earlier contact's id does not take that key over;
    // a shared label resolves to the contact listed first.
    b->contacts = {{.id = "A", .label = "X"}, {.id = "B", .label = "A"}, {.id = "C", .label = "X"}};
    StateUnderTest s(b);
    EXPECT_EQ(s.find_contact("A")->id, "A");
    EXPECT_EQ(s.find_contact("X")->id, "A");
    EXPECT_EQ(s.find_contact("B")->id, "B");
    EXPECT_EQ(s.find_contact("C")->id, "C");
    EXPECT_EQ(s.find_contact("Y"), nullptr);
    EXPECT_EQ(s.contact_lookup().size(), 4u);  // A, X, B, C in that order
    EXPECT_EQ(s.contact_lookup()[1].first, "X");
}

TEST(ViewerBinding, ResultsBindAndClearWithTheirResets) {
    StateUnderTest s(small_board());
    auto r = small_results();
    // Two barrel branches of one via (out of order with a copper branch
    // between them) and one branch of another kind with a via's id.
    auto nw = std::make_shared<Network>(*r->network);
    nw->kinds = {"via", "copper_x", "copper_y", "copper_x", "copper_x", "pad barrel"};
    nw->item_ids = {"v1", "v1", "v2", "t1:0", "t1:0", "v1"};
    r->network = nw;
    s.rail = RAIL_LOOP;
    s.net = "GND";
    s.peak_value = 4.0;
    s.peak_mode = DisplayMode::Voltage;
    s.peak_cursor = 3;
    s.selected = 2;
    s.peak = 2;
    s.section = Json::object();
    s.set_results(r, small_config());
    EXPECT_EQ(s.net, "VCC");
    EXPECT_EQ(s.rail, RAIL_POWER);
    EXPECT_FALSE(s.section);
    EXPECT_FALSE(s.selected);
    EXPECT_FALSE(s.peak);
    EXPECT_EQ(s.peak_cursor, -1);
    EXPECT_EQ(s.peak_value, 4.0);
    EXPECT_EQ(s.peak_mode, DisplayMode::Voltage);
    ASSERT_EQ(s.via_groups().size(), 1u);
    EXPECT_EQ(s.via_groups()[0].first, "v1");
    EXPECT_EQ(s.via_groups()[0].second, (std::vector<std::int64_t>{0, 5}));
    EXPECT_EQ(s.render_cache_stats["probe_index_builds"], 1);
    s.set_results(r, small_config());
    EXPECT_EQ(s.render_cache_stats["probe_index_builds"], 2);

    s.rail = RAIL_RETURN;
    s.peak_cursor = 2;
    s.selected = 1;
    s.clear_results();
    EXPECT_FALSE(s.results);
    EXPECT_FALSE(s.cell_tree());
    EXPECT_TRUE(s.via_groups().empty());
    EXPECT_FALSE(s.selected);
    EXPECT_EQ(s.rail, RAIL_RETURN);
    EXPECT_EQ(s.peak_cursor, 2);
    EXPECT_EQ(s.net, "VCC");
    EXPECT_EQ(s.render_cache_stats["probe_index_builds"], 2);

    // A board rebinding keeps the bound result.
    s.set_results(small_results(), small_config());
    s.context_selected = Pt{1, 1};
    s.set_board(small_board());
    EXPECT_TRUE(s.results);
    EXPECT_TRUE(s.cell_tree());
    EXPECT_FALSE(s.context_selected);
}

TEST(ViewerBinding, CellIndexAnswersAsAnEnvelopeScan) {
    // Cells of mixed sizes, some sharing edges, one empty; queries by points
    // on edges and corners and by boxes, against a scan of every envelope.
    std::vector<Cell> cells;
    for (int j = 0; j < 12; ++j)
        for (int i = 0; i < 15; ++i)
            cells.push_back({.polygon = make_box(i * 0.25, j * 0.25, i * 0.25 + 0.25 * (1 + (i * j) % 3), j * 0.25 + 0.25)});
    cells.push_back({.polygon = make_empty_polygon()});
    cells.push_back({.polygon = make_box(-1, -1, 5, 5)});  // covers everything
    const CellIndex index(cells);
    auto scan = [&](const Bounds& q) {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (cells[i].polygon.empty()) continue;
            const Bounds b = cells[i].polygon.bounds();
            if (b.xmin <= q.xmax && b.xmax >= q.xmin && b.ymin <= q.ymax && b.ymax >= q.ymin) out.push_back(i);
        }
        return out;
    };
    const Bounds queries[] = {{0.5, 0.5, 0.5, 0.5}, {0, 0, 0, 0}, {5, 5, 5, 5}, {-1, -1, -1, -1},
                              {3.75, 2.0, 3.75, 2.0}, {0.3, 0.1, 1.7, 2.2}, {-3, -3, 9, 9},
                              {6, 6, 7, 7}, {4.9, 2.9, 4.95, 3.1}, {-1, -1, 5, 5}};
    for (const Bounds& q : queries)
        EXPECT_EQ(index.query(q), scan(q)) << q.xmin << "," << q.ymin << " " << q.xmax << "," << q.ymax;
    EXPECT_TRUE(CellIndex(std::vector<Cell>{}).query(0, 0).empty());
    // A query answered in steps (a paint that stops at its deadline) ends
    // with the same hits in the same order, whatever the step, one entry
    // at a time included; each step moves it on.
    for (const std::size_t work : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}}) {
        for (const Bounds& q : queries) {
            CellIndex::Stepper stepper(index, q);
            std::vector<std::size_t> out;
            std::size_t steps = 0;
            while (!stepper.done() && steps <= 4 * cells.size() + 2) {
                stepper.step(out, work);
                ++steps;
            }
            EXPECT_TRUE(stepper.done());
            EXPECT_EQ(out, scan(q)) << "step " << work << " at " << q.xmin << "," << q.ymin << " " << q.xmax << ","
                                    << q.ymax;
        }
    }
}

// A cell is drawn as a plain box when its polygon is one with the envelope
// given: a whole lattice square's box, whose geometry is made only when
// asked for, is told one as the same box made at once is.
TEST(ViewerBinding, CellsDrawnAsBoxesWhicheverWayTheirBoxesAreMade) {
    const double m = 1.25e-4, ox = std::floor(0.0837419 / m) * m, oy = std::floor(-0.0412093 / m) * m;
    const std::vector<Bounds> squares = {{0, 0, 1, 1}, {-0.0, -0.5, 0.25, 0.0}, {ox + 417 * m, oy - 7 * m, ox + 418 * m, oy - 6 * m}};
    for (const Bounds& q : squares) {
        const Geom eager = make_box(q.xmin, q.ymin, q.xmax, q.ymax);
        const Geom lazy = make_lazy_box(q.xmin, q.ymin, q.xmax, q.ymax);
        const double w = q.xmax - q.xmin;
        for (const Bounds& envelope : {q, Bounds{q.xmin, q.ymin, q.xmax + w, q.ymax}, Bounds{q.xmin - w, q.ymin, q.xmax, q.ymax},
                                       Bounds{q.xmin, q.ymin, q.xmax, q.ymax + w}, Bounds{q.xmax, q.ymin, q.xmin, q.ymax}}) {
            EXPECT_EQ(axis_aligned_box(lazy, envelope), axis_aligned_box(eager, envelope))
                << q.xmin << "," << q.ymin << " against " << envelope.xmin << "," << envelope.ymin << " " << envelope.xmax
                << "," << envelope.ymax;
        }
        EXPECT_TRUE(axis_aligned_box(lazy, lazy.bounds()));
    }
    // Shapes that are no box within their envelopes.
    for (const char* wkt : {"POLYGON ((0 0, 1 0, 1 1, 0 0))", "POLYGON ((0.5 0, 1 0.5, 0.5 1, 0 0.5, 0.5 0))",
                            "POLYGON ((0 0, 2 0, 2 2, 0 2, 0 0), (0.5 0.5, 0.5 1, 1 1, 0.5 0.5))",
                            "POLYGON ((0 0, 2 0, 2 1, 1 1, 1 2, 0 2, 0 0))"}) {
        const Geom g = Geom::from_wkt(wkt);
        EXPECT_FALSE(axis_aligned_box(g, g.bounds())) << wkt;
    }
}

TEST(ViewerBinding, CellIndexLeavesOutTheCellsOfNoClassAndFindsCentresByBucket) {
    // A mesh big enough for buckets wholly inside a query (taken without
    // testing their cells), with cells spanning many buckets.
    std::vector<Cell> cells;
    for (int j = 0; j < 60; ++j)
        for (int i = 0; i < 80; ++i) {
            const double w = (i + j) % 17 == 0 ? 1.3 : 0.1;
            cells.push_back({.polygon = make_box(i * 0.1, j * 0.1, i * 0.1 + w, j * 0.1 + 0.1), .x = i * 0.1 + 0.05,
                             .y = j * 0.1 + 0.05});
        }
    cells.push_back({.polygon = make_box(1, 1, 2, 2), .x = std::nan(""), .y = 1.5});
    const CellIndex index(cells);
    std::vector<std::uint8_t> classes(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) classes[i] = i % 3 == 1 ? CellIndex::LEFT_OUT : i % 5;
    const Bounds queries[] = {{0.55, 0.42, 5.31, 4.77}, {0.0, 0.0, 8.0, 6.0}, {2.0, 2.0, 2.0, 2.0},
                              {-1, -1, 9, 9}, {7.91, 0.0, 7.99, 5.99}, {3.0, 1.0, 3.05, 5.5}};
    for (const Bounds& q : queries) {
        std::vector<std::size_t> want;
        for (std::size_t i : index.query(q))
            if (classes[i] != CellIndex::LEFT_OUT) want.push_back(i);
        for (const std::size_t work : {std::size_t{3}, std::size_t{100000}}) {
            CellIndex::Stepper stepper(index, q, classes.data());
            std::vector<std::size_t> out;
            std::vector<std::uint64_t> scratch;
            while (!stepper.done()) stepper.step(out, work, &scratch);
            EXPECT_EQ(out, want) << "step " << work << " at " << q.xmin << "," << q.ymin;
        }
        // Every centre inside the box is in one of the buckets the box meets.
        const CentreGrid& g = index.centres();
        int i0 = 0, i1 = -1, j0 = 0, j1 = -1;
        ASSERT_TRUE(g.range(q, i0, i1, j0, j1));
        std::vector<std::size_t> found, inside;
        for (int j = j0; j <= j1; ++j)
            for (int i = i0; i <= i1; ++i)
                for (std::uint32_t c : g.cells(i, j))
                    if (cells[c].x >= q.xmin && cells[c].x <= q.xmax && cells[c].y >= q.ymin && cells[c].y <= q.ymax)
                        found.push_back(c);
        for (std::size_t c = 0; c < cells.size(); ++c)
            if (cells[c].x >= q.xmin && cells[c].x <= q.xmax && cells[c].y >= q.ymin && cells[c].y <= q.ymax)
                inside.push_back(c);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, inside);
    }
    EXPECT_EQ(index.centres().size(), cells.size() - 1) << "a cell without a centre is in no bucket";
}

const char* const kSectionNote =
    "Automatic section normal to the physical straight track; signed solved branch currents are integrated.";

struct ProbeCase {
    const char* name;
    bool with_results;
    double x_mm, y_mm;
    std::string report;
    std::optional<std::int64_t> selected;  // after the probe, from none
    bool context_point;
};

TEST(ViewerProbe, GoldenReports) {
    const std::vector<ProbeCase> cases = {
        {"nothing here", true, 13.5, 5.0,
         "PDN Probe\nX 13.5000 mm   Y 5.0000 mm\nNo selected-net copper at this location.", std::nullopt, false},
        {"context only", true, 6.0, 4.0,
         "PDN Probe\nX 6.0000 mm   Y 4.0000 mm\n"
         "Component: U1 · Net: (drawing) · Layer: F.Fab\n"
         "Not part of current PDN analysis. Electrical values are unavailable.",
         std::nullopt, true},
        {"other-net pad and a drawing", true, 1.0, 4.0,
         "PDN Probe\nX 1.0000 mm   Y 4.0000 mm\n"
         "Component: J1 · Net: GND · Layer: F.Cu · pad\n"
         "Component: U1 · Net: (drawing) · Layer: F.Fab\n"
         "Not part of current PDN analysis. Electrical values are unavailable.",
         std::nullopt, true},
        {"no result", false, 4.5, 0.5,
         "PDN Probe\nX 4.5000 mm   Y 0.5000 mm\n"
         "track · t1:0 · VCC · F.Cu\nWidth: 1.0000 mm\nLength: 10.0000 mm\n"
         "Electrical values: UNKNOWN — run analysis.",
         std::nullopt, false},
        {"a cell of a track", true, 4.5, 0.5,
         "PDN Probe\nX 4.5000 mm   Y 0.5000 mm\n"
         "Integrated Cross-Section Current: 1.500000 A · VCC · F.Cu\n"
         "track · t1:0 · VCC · F.Cu\nWidth: 1.0000 mm\nLength: 10.0000 mm\n"
         "Cell 2 · F.Cu · copper 35 µm\n"
         "Voltage: 3.280000 V\n"
         "Positive Rail Drop: 20.0000 mV\n"
         "Mesh Cell Throughput (advanced): 1.5 A\n"
         "Mesh Branch Current (largest incident): 1.5 A\n"
         "Local Current Density: 300 A/mm²\n"
         "Jx: 150   Jy: 0 A/mm²\n"
         "Local loss: 1 mW\n" +
             std::string(kSectionNote),
         2, false},
        {"a dead cell; no branch crossed", true, 8.5, 0.5,
         "PDN Probe\nX 8.5000 mm   Y 0.5000 mm\n"
         "Integrated Cross-Section Current: 0.000000 A · VCC · F.Cu\n"
         "track · t1:0 · VCC · F.Cu\nWidth: 1.0000 mm\nLength: 10.0000 mm\n"
         "F.Cu: UNKNOWN — unenergized copper island\n" +
             std::string(kSectionNote),
         4, false},
        {"a barrel hole", true, 12.0, 0.5,
         "PDN Probe\nX 12.0000 mm   Y 0.5000 mm\n"
         "Barrel selected at drilled hole; hole is not planar copper.\n"
         "via · v1:0 · VCC · F.Cu\nDiameter: 1.0000 mm\nDrill: 0.4000 mm\n"
         "via · v1:31 · VCC · B.Cu\nDiameter: 1.0000 mm\nDrill: 0.4000 mm\n"
         "Cell 5 · F.Cu · copper 35 µm\nVoltage: 3.250000 V\nPositive Rail Drop: 50.0000 mV\n"
         "Mesh Cell Throughput (advanced): 1.5 A\nMesh Branch Current (largest incident): 1.5 A\n"
         "Local Current Density: 600 A/mm²\nJx: 150   Jy: 0 A/mm²\nLocal loss: 1 mW\n"
         "Cell 6 · B.Cu · copper 35 µm\nVoltage: 3.240000 V\nPositive Rail Drop: 60.0000 mV\n"
         "Mesh Cell Throughput (advanced): 1.5 A\nMesh Branch Current (largest incident): 1.25 A\n"
         "Local Current Density: 700 A/mm²\nJx: 150   Jy: 0 A/mm²\nLocal loss: 1 mW\n"
         "Barrel: 2 mΩ · length 1.6 mm\nVia current: 1.25 A\nVia density: 200 A/mm²\nVia drop: 10 mV\n"
         "Via loss: 3.125 mW",
         6, false},
    };
    for (const auto& c : cases) {
        StateUnderTest s(small_board());
        if (c.with_results) s.set_results(small_results(), small_config());
        s.listen();
        const std::string report = s.probe(c.x_mm * 1e-3, c.y_mm * 1e-3);
        EXPECT_EQ(report, c.report) << c.name;
        ASSERT_EQ(s.reports.size(), 1u) << c.name;
        EXPECT_EQ(s.reports[0], report) << c.name;
        EXPECT_EQ(s.selected, c.selected) << c.name;
        EXPECT_EQ(s.context_selected.has_value(), c.context_point) << c.name;
        EXPECT_GE(s.repaints, 1) << c.name;
    }
}

TEST(ViewerProbe, LayersBoundTheCellsAndTheLands) {
    StateUnderTest s(small_board());
    s.set_results(small_results(), small_config());
    s.layers = {31};  // only B.Cu: the hole gives the B.Cu land and cell 6
    const std::string r = s.probe(0.012, 0.0005);
    EXPECT_EQ(r.find("via · v1:0"), std::string::npos);
    EXPECT_NE(r.find("via · v1:31 · VCC · B.Cu"), std::string::npos);
    EXPECT_EQ(r.find("Cell 5"), std::string::npos);
    EXPECT_NE(r.find("Cell 6 · B.Cu"), std::string::npos);
    EXPECT_EQ(s.selected, 6);
    // The track is on a hidden layer now: its point holds nothing selected.
    s.selected = 3;
    const std::string t = s.probe(0.0045, 0.0005);
    EXPECT_EQ(t.find("track ·"), std::string::npos);
    // A hole whose lands are all hidden keeps the barrel line, then the context probe.
    s.layers = {};
    const std::string h = s.probe(0.012, 0.0005);
    EXPECT_EQ(h, "PDN Probe\nX 12.0000 mm   Y 0.5000 mm\nNo selected-net copper at this location.");
}

TEST(ViewerProbe, LargestIncidentCurrentIgnoresNaN) {
    StateUnderTest s(small_board());
    auto r = small_results();
    r->branch_current[2] = 4.0;  // between cells 2 and 3; branch 3 is NaN
    s.set_results(r, small_config());
    EXPECT_NE(s.probe(0.0065, 0.0005).find("Mesh Branch Current (largest incident): 4 A"), std::string::npos);
    r->branch_current[2] = std::nan("");
    EXPECT_NE(s.probe(0.0065, 0.0005).find("Mesh Branch Current (largest incident): nan A"), std::string::npos);
}

// The cells of the chosen peaks, in order.
std::vector<std::uint32_t> chosen_cells(std::vector<PeakCandidate> list, bool ascending, double pitch,
                                        const std::vector<PeakPlace>& places) {
    std::vector<std::uint32_t> out;
    for (const auto& p : choose_peaks(list, ascending, pitch, [&](std::uint32_t i) { return places[i]; }))
        out.push_back(p.cell);
    return out;
}

TEST(ViewerPeaks, RankingSeparationCapAndOrder) {
    // 30 cells on one layer, 0.5 m apart (exact in binary), values rising
    // with x; a pitch of 0.125 puts the 4-pitch limit at exactly 0.5.
    std::vector<PeakCandidate> row;
    std::vector<PeakPlace> row_places;
    for (std::uint32_t i = 0; i < 30; ++i) {
        row.push_back({double(i), i, -1});
        row_places.push_back({0, i * 0.5, 0.0});
    }
    std::vector<std::uint32_t> every_other;
    for (int i = 29; i >= 0; i -= 2) every_other.push_back(std::uint32_t(i));
    EXPECT_EQ(chosen_cells(row, false, 0.125, row_places), every_other);  // exactly 4 pitches is not apart
    const auto apart = chosen_cells(row, false, 0.1249, row_places);      // a little more is
    ASSERT_EQ(apart.size(), MAX_PEAKS);
    EXPECT_EQ(apart.front(), 29u);
    EXPECT_EQ(apart.back(), 10u);
    const auto low = chosen_cells(row, true, 0.1249, row_places);
    EXPECT_EQ(low.front(), 0u);
    EXPECT_EQ(low.back(), 19u);

    // Another layer is apart even at the same spot; equal values keep list
    // order, cells before via groups, in both directions.
    const std::vector<PeakPlace> spots = {{0, 0, 0}, {31, 0, 0}, {0, 0, 0}, {0, 0.1, 0}};
    const std::vector<PeakCandidate> stack = {{5.0, 0, -1}, {5.0, 1, -1}, {7.0, 3, -1}, {5.0, 2, 0}};
    EXPECT_EQ(chosen_cells(stack, false, 1e-3, spots), (std::vector<std::uint32_t>{3, 0, 1}));
    EXPECT_EQ(chosen_cells(stack, true, 1e-3, spots), (std::vector<std::uint32_t>{0, 1, 3}));
    const std::vector<PeakCandidate> group_first = {{5.0, 2, 0}, {5.0, 1, -1}};
    EXPECT_EQ(chosen_cells(group_first, false, 1e-3, spots), (std::vector<std::uint32_t>{1, 2}));

    // Large lists are only partly sorted; the answer is the same as a full sort's.
    std::vector<PeakCandidate> many;
    std::vector<PeakPlace> near(5000, PeakPlace{0, 0.0, 0.0});
    for (std::uint32_t i = 0; i < 5000; ++i) many.push_back({double((i * 7919) % 5000) / 10.0, i, -1});
    const auto one = chosen_cells(many, false, 1.0, near);  // all within reach: one peak
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ((one[0] * 7919) % 5000, 4999u);

    EXPECT_EQ(step_cursor(-1, 1, 5), 0);
    EXPECT_EQ(step_cursor(-1, -1, 5), 3);
    EXPECT_EQ(step_cursor(19, 1, 20), 0);
    EXPECT_EQ(step_cursor(0, -1, 20), 19);
    EXPECT_EQ(step_cursor(-1, -1, 1), 0);
}

TEST(ViewerPeaks, LocatePeakStepsThroughTheView) {
    StateUnderTest s(small_board());
    s.locate_peak();  // no result: nothing
    EXPECT_FALSE(s.peak);
    s.set_results(small_results(), small_config());
    s.listen();
    // Current Density: cells 6 (B.Cu), 5 and 1 are more than 8 mm apart on F.Cu.
    s.locate_peak(1);
    EXPECT_EQ(s.peak, 6);
    EXPECT_EQ(s.peak_value, 7e8);
    EXPECT_EQ(s.peak_mode, DisplayMode::CurrentDensity);
    EXPECT_NEAR(s.to_screen(0.012, 0.0005)[0], 500.0, 1e-6);  // centred
    ASSERT_EQ(s.reports.size(), 1u);
    EXPECT_NE(s.reports[0].find("Barrel selected at drilled hole"), std::string::npos);
    s.locate_peak(1);
    EXPECT_EQ(s.peak, 5);
    s.locate_peak(1);
    EXPECT_EQ(s.peak, 1);
    s.locate_peak(1);
    EXPECT_EQ(s.peak, 6);  // wrapped
    s.locate_peak(-1);
    EXPECT_EQ(s.peak, 1);

    // Voltage ranks ascending: cell 6 has the lowest voltage.
    s.mode = DisplayMode::Voltage;
    s.peak_cursor = -1;
    s.locate_peak();
    EXPECT_EQ(s.peak, 6);
    // Via Current without vias shown: nothing qualifies, nothing changes.
    s.mode = DisplayMode::ViaCurrent;
    s.show_vias = false;
    s.peak = 2;
    s.locate_peak();
    EXPECT_EQ(s.peak, 2);
    // With vias the group is the only candidate: its first visible end.
    s.show_vias = true;
    s.layers = {31};
    s.locate_peak();
    EXPECT_EQ(s.peak, 6);
    EXPECT_EQ(s.peak_value, 1.25);
}

}  // namespace
}  // namespace ostrilo::gui
