// Engineering figures of solved runs: the current through cuts checked
// against Kirchhoff (a cut across the only conductor carries the load
// current), the area-weighted density figures, parallel via groups, the
// bottleneck ranking, the convergence study, comparisons, the loop-voltage
// and difference maps, and current flow lines on a real board.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ostrilo/cache.hpp"
#include "ostrilo/engineering.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/solver.hpp"
#include "track_board.hpp"

namespace ostrilo {
namespace {

// The board geometry, cut ends and mesh pitches in these tests are in metres. The figures are
// written in millimetres and scaled by this, so 10 * MM is 0.01.
constexpr double MM = 1e-3;
constexpr double INF = std::numeric_limits<double>::infinity();

using fixtures::TrackBoard;

// A name and its number, appended: GCC 12 at -O3 takes "t" + a temporary for
// an overlapping copy (-Wrestrict).
std::string numbered(const char* name, std::size_t k) {
    std::string out = name;
    out += std::to_string(k);
    return out;
}

// --- cuts ------------------------------------------------------------------------

TEST(CrossSection, ACutAcrossTheOnlyTrackCarriesTheLoadCurrent) {
    // The fixture takes its track width in millimetres and keeps `width` in metres: 0.8 here is
    // 0.0008 in the checks below, as 0.25 is 0.00025 in the narrow-track test.
    const TrackBoard t(0.8);
    const Results r = t.solved();
    struct Case {
        double x_mm, y0_mm, y1_mm, current;
    };
    // Up the cut the positive side is +x, the way the current flows; down it, -x.
    for (const Case& c : {Case{5.0, -1.0, 1.0, 2.0}, Case{10.0, -1.0, 1.0, 2.0}, Case{10.0, 1.0, -1.0, -2.0},
                          Case{17.3, -0.6, 0.7, 2.0}}) {
        SCOPED_TRACE(c.x_mm);
        // The track is 0.8 mm wide about y = 0, so a line that passes both y = -0.4 mm and y = 0.4
        // mm cuts it whole. The last case runs from -0.6 to 0.7 mm to show that the cut need not
        // be centred to collect the full 2 A.
        const Json s = integrate_section(t.board, r, t.config, {c.x_mm * MM, c.y0_mm * MM},
                                         {c.x_mm * MM, c.y1_mm * MM}, 0);
        EXPECT_NEAR(s.at("current").get<double>(), c.current, 1e-9);
        // Width is the copper met by the line, not the length of the line: 2 mm drawn across the
        // track still measures 0.8 mm.
        EXPECT_NEAR(s.at("width").get<double>(), t.width, 1e-12);
        // The expected figure is 2 A over 0.8 mm x 35 um = 2.8e-8 m2, about 7.14e7 A/m2. It stays
        // positive for the cut drawn downwards, whose current is -2 A, so the average density is a
        // magnitude while the current keeps its sign.
        EXPECT_NEAR(s.at("average_density").get<double>(), 2.0 / (t.width * 35e-6), 1e-3);
        EXPECT_EQ(s.at("net"), "VCC");
        EXPECT_FALSE(s.at("crossed_branches").empty());
        std::vector<std::string> keys;
        for (const auto& [k, v] : s.items()) keys.push_back(k);
        // Comparing with a vector fixes the order of the keys as well as their names. The order is
        // not alphabetical, so the Json type has to keep insertion order for this to hold, and a
        // new field has to be added here at its own place.
        EXPECT_EQ(keys, (std::vector<std::string>{"net", "layer", "start", "end", "current", "width",
                                                  "average_density", "peak_density", "crossed_branches",
                                                  "branch_currents", "normal", "definition"}));
    }
    // Another layer or another net crosses nothing and measures no copper.
    for (const auto& [layer, net] : {std::pair{31, std::string("VCC")}, std::pair{0, std::string("GND")}}) {
        const Json s = integrate_section(t.board, r, t.config, {10 * MM, -1 * MM}, {10 * MM, 1 * MM}, layer, net);
        EXPECT_EQ(s.at("current").get<double>(), 0.0);
        EXPECT_EQ(s.at("width").get<double>(), 0.0);
        // With no copper on the line there is no area to divide by, so the densities are NaN,
        // while current and width are plain zeros. A caller can thus tell "nothing was cut" from
        // "copper that carries nothing".
        EXPECT_TRUE(std::isnan(s.at("average_density").get<double>()));
        EXPECT_TRUE(std::isnan(s.at("peak_density").get<double>()));
    }
}

TEST(CrossSection, LinesWithoutLengthAreRefused) {
    const TrackBoard t(0.8, 0.5);
    const Results r = t.solved();
    // The pairs are a line of no length, one of 1e-10 m that is too short to count, one starting
    // at NaN and one ending at infinity. They share one message, so a length test that NaN or
    // infinity slips through would show here.
    for (const auto& [a, b] : {std::pair{Pt{0.01, 0.0}, Pt{0.01, 0.0}}, std::pair{Pt{0.01, 0.0}, Pt{0.01, 1e-10}},
                               std::pair{Pt{NaN, -0.001}, Pt{0.01, 0.001}},
                               std::pair{Pt{0.01, -0.001}, Pt{0.01, INF}}}) {
        try {
            integrate_section(t.board, r, t.config, a, b, 0);
            // Reached only if the call returns. An exception of another type is not caught below
            // and fails the test as well, so the refusal must be an AnalysisError.
            ADD_FAILURE() << "accepted";
        } catch (const AnalysisError& e) {
            EXPECT_STREQ(e.what(), "Draw a nonzero cross-section line across copper.");
        }
    }
}

TEST(CrossSection, AutomaticCutSpansTheWholeTrackEvenOffItsAxis) {
    const TrackBoard t(0.8);
    const Results r = t.solved();
    // Points on the axis and near an edge of the track: both cuts go through
    // the axis and so cut the whole conductor.
    for (double y : {0.0, 0.3 * MM, -0.35 * MM}) {
        // The point given lies on the track but up to 0.35 mm off the axis, still inside the half
        // width of 0.4 mm. The results must not depend on that offset: it picks the place along
        // the track, and the cut is then laid through the axis.
        const auto s = automatic_track_section(t.board, r, t.config, t.track(), 10 * MM, y);
        ASSERT_TRUE(s);
        EXPECT_NEAR(s->at("current").get<double>(), 2.0, 1e-9);
        EXPECT_NEAR(s->at("width").get<double>(), t.width, 1e-12);
        // The cut starts 0.65 widths below the axis, here -0.52 mm, which leaves 0.12 mm beyond
        // the track's edge at -0.4 mm. The same start is expected for the three values of y, which
        // a cut centred on the clicked point would not give.
        EXPECT_NEAR(s->at("start")[1].get<double>(), -0.65 * t.width, 1e-15);
    }
    // Current runs from "end" to "start" of a reversed track: negative.
    CopperItem reversed = t.track();
    // Only the item's recorded end points are swapped; the board and the solved result are the
    // same as before. The sign of the current therefore comes from the direction of the track's
    // own axis, not from the flow.
    std::swap(reversed.metadata["start"], reversed.metadata["end"]);
    EXPECT_NEAR(automatic_track_section(t.board, r, t.config, reversed, 10 * MM, 0.0)->at("current").get<double>(),
                -2.0, 1e-9);
    // Not a usable straight track.
    CopperItem pad = t.board.items[0];
    CopperItem no_width = t.track();
    // Two ways to lose the section: without "width" the length of the cut is unknown, and with
    // both ends at one point (below) the axis has no direction. Both, like the pad, give an empty
    // result, not an exception.
    no_width.metadata.erase("width");
    CopperItem point = t.track();
    point.metadata["end"] = point.metadata["start"];
    for (const CopperItem* item : {&pad, &no_width, &point})
        EXPECT_FALSE(automatic_track_section(t.board, r, t.config, *item, 10 * MM, 0.0));
}

// --- density summary ------------------------------------------------------------

// A result whose cells are squares of the given areas and densities.
Results cells_with(const std::vector<double>& areas, const std::vector<double>& densities) {
    auto network = std::make_shared<Network>();
    for (std::size_t i = 0; i < areas.size(); ++i) {
        Cell c;
        const double side = std::sqrt(areas[i]);
        // The squares have sides of sqrt(area) and lie on top of one another at the origin, which
        // does no harm where areas alone are weighed. A cell of area 0 gets an empty polygon, so
        // the case of copper without area has real empty geometry behind it.
        c.polygon = areas[i] > 0 ? make_box(0.0, 0.0, side, side) : make_empty_polygon();
        network->cells.push_back(c);
    }
    network->edges.resize(0, 2);
    Results r;
    r.network = network;
    r.cell_density = Eigen::Map<const RealArray>(densities.data(), static_cast<Eigen::Index>(densities.size()));
    return r;
}

TEST(DensitySummary, AreaWeightedPercentilesAndMean) {
    struct Case {
        std::vector<double> areas, densities;
        std::optional<std::vector<std::int64_t>> indices;
        double maximum, p999, p99, average;
    };
    // In the first case the cell of density 1 holds 999 of 1000 parts of the area, so the 99.9 %
    // point is reached exactly at its end and the percentile is 1, not 2; the mean is (999 x 1 + 1
    // x 2) / 1000 = 1.001. With ten equal cells the first nine cover only 90 %, so both
    // percentiles fall in the tenth.
    const std::vector<Case> cases = {
        {{999.0, 1.0}, {1.0, 2.0}, std::nullopt, 2.0, 1.0, 1.0, 1.001},
        {std::vector<double>(10, 1.0), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, std::nullopt, 10.0, 10.0, 10.0, 5.5},
        // Infinite and NaN densities are left out; they never become the maximum.
        {{1.0, 1.0, 1.0}, {3.0, INF, NaN}, std::nullopt, 3.0, 3.0, 3.0, 3.0},
        // A cell listed twice counts twice, as much as itself alone; negative indices count from the end.
        {{1.0, 1.0, 1.0, 1.0}, {1.0, 2.0, 3.0, 4.0}, std::vector<std::int64_t>{3, 3}, 4.0, 4.0, 4.0, 4.0},
        {{1.0, 1.0, 1.0, 1.0}, {1.0, 2.0, 3.0, 4.0}, std::vector<std::int64_t>{-4, 1}, 2.0, 2.0, 2.0, 1.5},
        // Nothing finite, nothing selected, or copper of no area: no figure.
        {{1.0, 1.0}, {NaN, NaN}, std::nullopt, NaN, NaN, NaN, NaN},
        {{1.0}, {1.0}, std::vector<std::int64_t>{}, NaN, NaN, NaN, NaN},
        {{0.0, 0.0}, {1.0, 2.0}, std::nullopt, NaN, NaN, NaN, NaN},
    };
    auto same = [](double expected, const Json& got) {
        const double v = got.get<double>();
        // NaN compares unequal to itself, so an expected NaN needs its own branch. Otherwise the
        // tolerance is relative, 1e-12 of the expected value, and a NaN result fails because the
        // comparison with it is false.
        return std::isnan(expected) ? std::isnan(v) : std::abs(v - expected) <= 1e-12 * std::abs(expected);
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        const Case& c = cases[k];
        const Json s = density_summary(cells_with(c.areas, c.densities), c.indices);
        ASSERT_EQ(s.size(), 4u);
        EXPECT_TRUE(same(c.maximum, s.at("absolute_maximum"))) << s.dump();
        EXPECT_TRUE(same(c.p999, s.at("percentile_99_9"))) << s.dump();
        EXPECT_TRUE(same(c.p99, s.at("percentile_99"))) << s.dump();
        EXPECT_TRUE(same(c.average, s.at("region_average"))) << s.dump();
        EXPECT_EQ(s.begin().key(), "absolute_maximum");
    }
    // With one cell the valid indices are 0 and -1. The two calls try the first index beyond each
    // end, so an error of one in either bound, or a wrap of negative indices applied twice, shows
    // here.
    EXPECT_THROW(density_summary(cells_with({1.0}, {1.0}), std::vector<std::int64_t>{1}), LookupError);
    EXPECT_THROW(density_summary(cells_with({1.0}, {1.0}), std::vector<std::int64_t>{-2}), LookupError);
}

// --- via groups --------------------------------------------------------------------

// Cells on layers 0 and 31, one pair per via position, all cells of a layer
// joined by planar branches (or not), and one barrel branch per via with its
// via_metrics record.
struct ViaFixture {
    BoardData board;
    std::shared_ptr<Network> network = std::make_shared<Network>();
    Results result;

    // `currents` is read at each position's index without a check, so it needs at least as many
    // entries as `positions`. Cells are laid out layer by layer: with n vias, cell i is via i on
    // layer 0 and cell n + i is the same via on layer 31.
    ViaFixture(const std::vector<Pt>& positions, const std::vector<double>& currents, bool joined = true) {
        network->edges.resize(0, 2);
        const auto n = static_cast<std::int64_t>(positions.size());
        for (int layer : {0, 31})
            for (const Pt& p : positions) {
                Cell c;
                c.x = p.x;
                c.y = p.y;
                c.layer = layer;
                c.net = "VCC";
                c.polygon = make_box(p.x - 1e-4, p.y - 1e-4, p.x + 1e-4, p.y + 1e-4);
                network->cells.push_back(c);
            }
        // Appends the edge row and its kind together, so kinds[e] describes row e of `edges`. The
        // resize has to be the conservative one, which keeps the rows already written. The
        // returned row number goes into the via's record as its "branch".
        auto branch = [&](std::int64_t a, std::int64_t b, const std::string& kind) {
            const auto e = network->edges.rows();
            network->edges.conservativeResize(e + 1, 2);
            network->edges(e, 0) = a;
            network->edges(e, 1) = b;
            network->kinds.push_back(kind);
            return e;
        };
        // Neighbouring cells in the list are linked on both layers whatever the distance between
        // them. Connectivity and distance can thus be set apart in the tests: with `joined` false
        // two vias 1 mm apart have no planar copper in common.
        if (joined)
            for (std::int64_t i = 0; i + 1 < n; ++i) {
                branch(i, i + 1, "copper_x");
                branch(n + i, n + i + 1, "copper_y");
            }
        Json metrics = Json::array();
        for (std::int64_t i = 0; i < n; ++i) {
            Via v;
            v.id = "v" + std::to_string(i);
            v.net = "VCC";
            v.x = positions[static_cast<std::size_t>(i)].x;
            v.y = positions[static_cast<std::size_t>(i)].y;
            board.vias.push_back(v);
            const auto e = branch(i, n + i, "via");
            const double current = currents[static_cast<std::size_t>(i)];
            // The record is consistent with a barrel of 1 milliohm. Drop and current carry the
            // sign, density and loss do not: -2.5 A gives a drop of -2.5e-3, a density of 2.5e6
            // and a loss of 6.25e-3.
            metrics.push_back({{"id", v.id}, {"branch", e}, {"kind", "via"}, {"from_layer", 0}, {"to_layer", 31},
                               {"resistance", 1e-3}, {"current", current}, {"density", std::abs(current) * 1e6},
                               {"drop", current * 1e-3}, {"loss", current * current * 1e-3}});
        }
        result.network = network;
        result.stats["via_metrics"] = metrics;
    }
};

TEST(ViaGroups, ParallelBarrelsShareTheirCurrent) {
    // The vias are exactly 3 mm apart, the distance named in the group's definition, so this also
    // fixes that the bound is inclusive. The next test puts them 0.1 um further apart and expects
    // no group.
    const ViaFixture f({{0.0, 0.0}, {0.003, 0.0}}, {2.0, 1.0});
    const auto groups = via_groups(f.board, f.result);
    ASSERT_EQ(groups.size(), 1u);
    const Json& g = groups[0];
    EXPECT_EQ(g.at("count"), 2);
    EXPECT_EQ(g.at("current").get<double>(), 3.0);
    // The spread of 2 - 1 = 1 A over the mean of 1.5 A is 66.67 %. The group current above is the
    // signed sum, 2 + 1 = 3.
    EXPECT_EQ(g.at("imbalance_percent").get<double>(), 66.66666666666667);
    EXPECT_EQ(g.at("highest"), "v0");
    EXPECT_EQ(g.at("lowest"), "v1");
    EXPECT_EQ(g.at("definition"),
              "Spatial cluster within 3 mm, same planar connectivity and layer interface; signed segment currents.");
    std::vector<std::string> keys;
    for (const auto& [k, v] : g.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"net", "from_layer", "to_layer", "count", "current", "per_via",
                                              "imbalance_percent", "highest", "lowest", "definition"}));
}

TEST(ViaGroups, WhoGroupsWithWhom) {
    struct Case {
        const char* what;
        std::vector<Pt> positions;
        std::vector<double> currents;
        bool joined;
        double distance;
        // Expected group sizes, in the order reported. An empty list means no group at all: a via
        // left without a partner is not reported as a group of one.
        std::vector<std::size_t> counts;
    };
    // In the chain the outer vias are 5 mm apart but each is 2.5 mm from the middle one, so
    // membership passes from neighbour to neighbour. The unsolved segment drops out and leaves its
    // partner alone. A NaN distance satisfies no comparison and groups nothing. Opposed currents
    // still group, although their sum is 0.
    for (const Case& c : std::vector<Case>{
             {"just beyond the bound", {{0, 0}, {0.0030001, 0}}, {1, 1}, true, 0.003, {}},
             {"a chain of neighbours", {{0, 0}, {0.0025, 0}, {0.005, 0}}, {1, 1, 1}, true, 0.003, {3}},
             {"separate copper regions", {{0, 0}, {0.001, 0}}, {1, 1}, false, 0.003, {}},
             {"an unsolved segment", {{0, 0}, {0.001, 0}}, {1, NaN}, true, 0.003, {}},
             {"a distance of nothing", {{0, 0}, {0.001, 0}}, {1, 1}, true, NaN, {}},
             {"opposed currents", {{0, 0}, {0.001, 0}}, {1, -1}, true, 0.003, {2}},
         }) {
        SCOPED_TRACE(c.what);
        const ViaFixture f(c.positions, c.currents, c.joined);
        std::vector<std::size_t> counts;
        for (const Json& g : via_groups(f.board, f.result, c.distance)) counts.push_back(g.at("count"));
        EXPECT_EQ(counts, c.counts);
    }
    // A repeated via id names the first via with it: here the one beside v1.
    ViaFixture f({{0.0, 0.0}, {0.001, 0.0}}, {1.0, 1.0});
    // The copy keeps the id v0 but sits 1 m away, and it is appended after the original. The group
    // therefore survives only if the first via with that id is the one looked up.
    Via far = f.board.vias[0];
    far.x = 1.0;
    f.board.vias.push_back(far);
    EXPECT_EQ(via_groups(f.board, f.result).size(), 1u);
    // Now the distant copy comes first, so v0 is looked up 1 m from v1 and the pair falls apart.
    // The copper and the via records are unchanged; the order of board.vias alone decides.
    std::swap(f.board.vias[0], f.board.vias[2]);
    EXPECT_TRUE(via_groups(f.board, f.result).empty());
}

// Four through vias at the corners of a square join a fed plane on F.Cu to a
// loaded plane on B.Cu. With inner layers each barrel passes through lands
// that nothing else touches there: they carry its current on unchanged, so
// the four still join the same two planes and form one group per interface,
// each carrying the whole load current, a quarter per via by symmetry.
TEST(ViaGroups, BarrelsThroughUnconnectedInnerLandsStillShareTheirCurrent) {
    struct Case {
        const char* what;
        std::vector<int> layers;
        bool strip;  // a strip on In1.Cu joins the inner lands of v0 and v1
        // Groups in total and vias in each. Four copper layers have three interfaces, so the
        // isolated lands give 3 groups of 4, and the strip splits these into two pairs per
        // interface, 6 groups of 2.
        std::size_t groups, count;
    };
    // With the strip the lands of v0 and v1 on In1.Cu are a region of two
    // barrels: their segments group with each other, not with v2 and v3. By
    // the mirror symmetry about x = 5 mm the strip carries nothing.
    for (const Case& c : {Case{"two layers", {0, 31}, false, 1, 4},
                          Case{"isolated inner lands", {0, 1, 2, 31}, false, 3, 4},
                          Case{"inner lands joined in pairs", {0, 1, 2, 31}, true, 6, 2}}) {
        SCOPED_TRACE(c.what);
        BoardData board;
        // The four layers are listed in every case. In the two-layer case the inner ones simply
        // hold no copper, because the lands below are made only for the layers in c.layers.
        board.layers = {Layer{0, "F.Cu", 35e-6, 0.0175 * MM}, Layer{1, "In1.Cu", 35e-6, 0.5 * MM},
                        Layer{2, "In2.Cu", 35e-6, 1.1 * MM}, Layer{31, "B.Cu", 35e-6, 1.5625 * MM}};
        auto add = [&](const std::string& id, const std::string& kind, const Geom& polygon, int layer) {
            CopperItem item;
            item.id = id;
            item.kind = copper_kind_of(kind);
            item.net = "VCC";
            item.layer = layer;
            item.polygon = polygon;
            board.items.push_back(item);
        };
        auto disc = [](double x, double y, double r) { return buffer(make_point(x * MM, y * MM), r * MM, 24); };
        const std::vector<Pt> corners{{4, 4}, {6, 4}, {4, 6}, {6, 6}};
        std::vector<Geom> holes;
        for (const Pt& p : corners) holes.push_back(disc(p.x, p.y, 0.15));
        // The holes are cut from the planes and the strip with the same discs of 0.15 mm radius
        // that are cut from the lands, matching the 0.3 mm drill. No copper is left inside a
        // barrel where it could short the path past it.
        const Geom drilled = unary_union(holes);
        const Geom plane = difference(make_box(0, 0, 10 * MM, 10 * MM), drilled);
        for (int layer : {0, 31}) add("plane:" + std::to_string(layer), "zone", plane, layer);
        // Running from x = 4 to 6 mm about y = 4 mm, the strip overlaps the lands of v0 and v1 and
        // stays well clear of v2 and v3 at y = 6 mm.
        if (c.strip) add("strip:1", "zone", difference(make_box(4 * MM, 3.9 * MM, 6 * MM, 4.1 * MM), drilled), 1);
        for (std::size_t k = 0; k < corners.size(); ++k) {
            Via v;
            v.id = "v" + std::to_string(k);
            v.net = "VCC";
            v.x = corners[k].x * MM;
            v.y = corners[k].y * MM;
            v.diameter = 0.6 * MM;
            v.drill = 0.3 * MM;
            v.layers = c.layers;
            board.vias.push_back(v);
            for (int layer : c.layers)
                add(v.id + ":" + std::to_string(layer), "via",
                    difference(disc(corners[k].x, corners[k].y, 0.3), disc(corners[k].x, corners[k].y, 0.15)), layer);
        }
        for (const auto& [name, layer] : {std::pair{"S", 0}, std::pair{"L", 31}}) {
            const std::string pad = std::string(name) + ":" + std::to_string(layer);
            // Both pads are centred at (5, 5) mm, equally far from the four vias, with the source
            // on F.Cu and the load on B.Cu. Moving either one breaks the symmetry on which the
            // quarter-per-via figures rest.
            add(pad, "pad", make_box(4.75 * MM, 4.75 * MM, 5.25 * MM, 5.25 * MM), layer);
            Contact contact;
            contact.id = contact.label = name;
            contact.net = "VCC";
            contact.x = contact.y = 5 * MM;
            contact.layers = {layer};
            contact.item_ids = {pad};
            board.contacts.push_back(contact);
        }
        SimulationConfig config;
        config.mesh_size = 0.25 * MM;
        Source source;
        source.name = "S1";
        source.contact = "S";
        source.voltage = 1.0;
        config.sources = {source};
        Load load;
        load.name = "L1";
        load.contact = "L";
        load.current = 1.0;
        config.loads = {load};
        const Results result = analyze(board, config);
        const std::vector<Json> groups = via_groups(board, result);
        ASSERT_EQ(groups.size(), c.groups);
        std::map<std::pair<int, int>, std::size_t> members;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            // Sums the group sizes per interface, so that two pairs and one group of four give the
            // same total of 4. Comparing this map with the expected one catches an interface that
            // was left out or reported too often, which the size of a single group would not show.
            members[{groups[g].at("from_layer").get<int>(), groups[g].at("to_layer").get<int>()}] +=
                groups[g].at("count").get<std::size_t>();
            EXPECT_EQ(groups[g].at("count"), c.count);
            // The magnitude is compared because the sign follows the segment's direction. With 1 A
            // in all, a group of four carries 1 A and a pair 0.5 A.
            EXPECT_NEAR(std::abs(groups[g].at("current").get<double>()), 0.25 * static_cast<double>(c.count), 1e-6);
            for (const Json& record : groups[g].at("per_via"))
                EXPECT_NEAR(std::abs(record.at("current").get<double>()), 0.25, 1e-6);
        }
        // Every via on every interface, each once.
        std::map<std::pair<int, int>, std::size_t> expected;
        for (std::size_t k = 0; k + 1 < c.layers.size(); ++k) expected[{c.layers[k], c.layers[k + 1]}] = 4;
        EXPECT_EQ(members, expected);
    }
}

// --- bottlenecks ---------------------------------------------------------------------

// One zone whose peak cell sits at the origin with density 10, a cell of the
// zone exactly `radius` away with density 1, and one just beyond it (of an
// item not on the board) with density 1000.
Results neighbourhood(double pitch, double radius, BoardData& board) {
    auto network = std::make_shared<Network>();
    network->mesh_size = pitch;
    network->edges.resize(0, 2);
    auto cell = [&](double x, const std::string& item) {
        Cell c;
        c.x = x;
        c.polygon = make_box(x - 1e-5, -1e-5, x + 1e-5, 1e-5);
        c.net = "VCC";
        c.item_ids = {item};
        network->cells.push_back(c);
    };
    cell(0.0, "z:0");
    cell(radius, "z:0");
    // The next double above `radius`, so the neighbourhood has to end exactly there, bound
    // included. If this cell counted, the median of 10, 1 and 1000 would be 10; if the cell at
    // `radius` were missed, the median of 10 alone would be 10 too. Only the right bound gives
    // 5.5.
    cell(std::nextafter(radius, 1.0), "elsewhere");
    CopperItem zone;
    zone.id = "z:0";
    zone.kind = CopperKind::Zone;
    zone.net = "VCC";
    board.items = {zone};
    Results r;
    r.network = network;
    r.cell_density = RealArray::Map(std::vector<double>{10.0, 1.0, 1000.0}.data(), 3);
    r.voltage = RealArray::Constant(3, 4.9);
    return r;
}

TEST(Bottlenecks, NeighbourhoodRadiusFollowsThePitch) {
    SimulationConfig config;
    config.sources = {Source{}};
    // The pairs fit a radius that is the larger of 8 pitches and 3 mm: 8 x 0.5 mm = 4 mm in the
    // first, while 8 x 0.2 mm = 1.6 mm is below the floor and gives 3 mm in the second.
    for (const auto& [pitch, radius] : {std::pair{0.0005, 0.004}, std::pair{0.0002, 0.003}}) {
        SCOPED_TRACE(pitch);
        BoardData board;
        const Results r = neighbourhood(pitch, radius, board);
        const auto rows = bottlenecks(board, r, config);
        ASSERT_EQ(rows.size(), 1u);
        const Json& row = rows[0];
        EXPECT_EQ(row.at("kind"), "Plane Constriction");
        EXPECT_EQ(row.at("nearby_median").get<double>(), 5.5);
        EXPECT_EQ(row.at("ratio").get<double>(), 10.0 / 5.5);
        // The cells are at 4.9 V and the source is a default one, so the 0.1 V expected here
        // relies on a default source voltage of 5 V.
        EXPECT_NEAR(row.at("drop").get<double>(), 0.1, 1e-12);
        EXPECT_FALSE(row.contains("width"));
        EXPECT_EQ(row.at("evidence"), "Actual zone z:0; local peak / nearby median = 1.82; geometry width unavailable mm.");
    }
}

TEST(Bottlenecks, NarrowTrackCarriesItsSectionCurrentAndViasTheirRecords) {
    const TrackBoard t(0.25, 0.05);
    Results r = t.solved();
    // The magnitudes are 2.5, 2 and 3 A, one of them negative, so the limit has to be compared
    // with the absolute current, and strictly, since the via exactly at the limit gives no row.
    ViaFixture vias({{0.0, 0.0}, {0.001, 0.0}, {0.002, 0.0}}, {-2.5, 2.0, 3.0});
    // The first board via of a repeated id gives the position.
    BoardData board = t.board;
    board.vias = vias.board.vias;
    Via later = board.vias[0];
    later.x = 1.0;
    board.vias.push_back(later);
    Json metrics = vias.result.stats["via_metrics"];
    // Adding the current also settles the order among the vias: 1e12 + 3 sorts before 1e12 - 2.5.
    // A double still resolves such differences at this size, so the two rows do not tie.
    for (Json& m : metrics) m["density"] = 1e12 + m["current"].get<double>();  // above every copper density
    r.stats["via_metrics"] = metrics;
    const auto rows = bottlenecks(board, r, t.config);
    // v2 (3 A) then v0 (-2.5 A); v1 sits exactly at the limit. The track follows.
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("kind"), "Via Bottleneck");
    EXPECT_EQ(rows[0].at("current").get<double>(), 3.0);
    EXPECT_EQ(rows[1].at("current").get<double>(), -2.5);
    // The second via with the id v0 was placed at x = 1, so 0 here shows that the row took its
    // position from the first one.
    EXPECT_EQ(rows[1].at("x").get<double>(), 0.0);
    EXPECT_EQ(rows[1].at("evidence"), "Solved barrel current exceeds the user's configured warning threshold.");
    EXPECT_EQ(rows[1].size(), 9u);
    const Json* neck = nullptr;
    for (const Json& row : rows)
        if (row.at("kind") == "Narrow Copper Neck") neck = &row;
    // The search above keeps the last match, the least dense neck, and points into `rows`, which
    // must not change while `neck` is in use. The assertion stops the test before a null pointer
    // is read.
    ASSERT_NE(neck, nullptr);
    EXPECT_NEAR(neck->at("current").get<double>(), 2.0, 1e-9);
    EXPECT_EQ(neck->at("width").get<double>(), 0.00025);
    EXPECT_EQ(neck->size(), 13u);
    EXPECT_NE(neck->at("evidence").get<std::string>().find("Actual track t1:0; local peak / nearby median = "),
              std::string::npos);
    EXPECT_NE(neck->at("evidence").get<std::string>().find("; geometry width 0.25 mm."), std::string::npos);
    for (std::size_t k = 1; k < rows.size(); ++k)
        EXPECT_GE(rows[k - 1].at("density").get<double>(), rows[k].at("density").get<double>());
}

TEST(Bottlenecks, AtMostAHundredRowsDensestFirstTiesInOrder) {
    // 150 narrow tracks of one cell each; densities repeat so that ties occur.
    auto network = std::make_shared<Network>();
    network->edges.resize(0, 2);
    network->mesh_size = 0.0005;
    BoardData board;
    std::vector<double> density;
    for (int i = 0; i < 150; ++i) {
        Cell c;
        // Tracks lie 10 mm apart, beyond the 4 mm neighbourhood that goes with this pitch, so no
        // cell has another one in its median.
        c.x = i * 0.01;
        c.polygon = make_box(c.x - 1e-4, -1e-4, c.x + 1e-4, 1e-4);
        c.item_ids = {numbered("t", static_cast<std::size_t>(i))};
        network->cells.push_back(c);
        CopperItem track;
        track.id = c.item_ids[0];
        track.kind = CopperKind::Track;
        track.net = "VCC";
        track.metadata["width"] = 0.0002;
        board.items.push_back(track);
        // Each density from 0 to 49 is shared by three cells: 49 belongs to cells 49, 99 and 149.
        density.push_back(static_cast<double>(i % 50));
    }
    Results r;
    r.network = network;
    r.cell_density = RealArray::Map(density.data(), 150);
    r.voltage = RealArray::Constant(150, 5.0);
    SimulationConfig config;
    config.sources = {Source{}};
    const auto rows = bottlenecks(board, r, config);
    ASSERT_EQ(rows.size(), 100u);
    // Densities 49 (t49, t99, t149), 48, ... : ties keep board order.
    EXPECT_EQ(rows[0].at("cell"), 49);
    EXPECT_EQ(rows[1].at("cell"), 99);
    EXPECT_EQ(rows[2].at("cell"), 149);
    // Densities 49 down to 17 are 33 values with three cells each, 99 rows. The hundredth row is
    // therefore the first of the three cells of density 16, and the limit cuts through a tie.
    EXPECT_EQ(rows[99].at("density").get<double>(), 16.0);
    EXPECT_FALSE(rows[0].contains("current"));  // a track without axis end points has no section
}

// --- convergence and comparison ---------------------------------------------------

Json run_row(double mesh, std::int64_t nodes, std::vector<double> voltages, double loss = 1.0, double peak = 1e6) {
    return {{"mesh", mesh},       {"actual_mesh", mesh}, {"nodes", nodes},
            {"load_voltages", voltages}, {"copper_loss", loss}, {"peak_density", peak},
            {"representative_density", peak}};
}

TEST(Convergence, ChangesAndFlagsOfTheLastStep) {
    struct Case {
        const char* what;
        std::vector<Json> runs;
        double voltage_change;
        bool voltage, loss, distinct;
    };
    // The change is taken relative to the finer run: 0.0002 / 1.9998 = 0.010001 %, just over the
    // 0.01 % that passes, and 0.00019 / 1.99981 = 0.0095 %, just under it. The same mesh twice
    // changes nothing, yet no flag may be set, as equal runs prove nothing. Zero loss in both runs
    // counts as converged despite the division by zero it invites.
    for (const Case& c : std::vector<Case>{
             {"just too far", {run_row(1e-3, 10, {2.0}), run_row(5e-4, 40, {1.9998})}, 0.0100010001, false, true,
              true},
             {"close enough", {run_row(1e-3, 10, {2.0}), run_row(5e-4, 40, {1.99981})}, 0.0095, true, true, true},
             {"a later load unsolved", {run_row(1e-3, 10, {2.0, 3.0}), run_row(5e-4, 40, {2.0, NaN})}, NaN, false,
              true, true},
             {"no loads", {run_row(1e-3, 10, {}), run_row(5e-4, 40, {})}, 0.0, true, true, true},
             {"the same mesh twice", {run_row(5e-4, 40, {2.0}), run_row(5e-4, 40, {2.0})}, 0.0, false, false, false},
             {"loss 0 twice", {run_row(1e-3, 10, {2.0}, 0.0), run_row(5e-4, 40, {2.0}, 0.0)}, 0.0, true, true, true},
         }) {
        SCOPED_TRACE(c.what);
        const Json study = convergence_study(c.runs);
        const Json& last = study.at("rows").back();
        const double change = last.at("voltage_change_percent").get<double>();
        // EXPECT_NEAR fails on NaN, so the unsolved case needs its own check. There the first load
        // has not moved at all; the NaN of the second must still reach the overall change.
        if (std::isnan(c.voltage_change))
            EXPECT_TRUE(std::isnan(change));
        else
            EXPECT_NEAR(change, c.voltage_change, 1e-4);
        EXPECT_EQ(study.at("flags").at("terminal_voltage_converged"), c.voltage);
        EXPECT_EQ(study.at("flags").at("copper_loss_converged"), c.loss);
        EXPECT_EQ(study.at("flags").at("distinct_meshes"), c.distinct);
        // The first run has nothing before it to compare with, so the field is absent, not zero.
        EXPECT_FALSE(study.at("rows").front().contains("voltage_change_percent"));
    }
    // The loop's tolerance of 1e-4 cannot tell which run the change is divided by: over the
    // coarser one it would be 0.01, over the finer one 0.0100010001. At 1e-10 the two differ.
    EXPECT_NEAR(convergence_study({run_row(1e-3, 10, {2.0}), run_row(5e-4, 40, {1.9998})})
                    .at("rows")[1]
                    .at("voltage_change_percent")
                    .get<double>(),
                0.0100010001, 1e-10);
}

TEST(Convergence, RunsEveryDistinctPitchCoarsestFirst) {
    const TrackBoard t(0.8, 0.5);
    // One bad pitch spoils the whole list: the second entry holds a good one before the zero. An
    // empty list is refused with the same message, so there is at least one run beyond this check.
    for (const std::vector<double>& bad : std::vector<std::vector<double>>{{}, {0.0005, 0.0}, {NaN}, {INF}, {-1e-4}}) {
        try {
            convergence_analysis(t.board, t.config, bad);
            ADD_FAILURE() << "accepted";
        } catch (const AnalysisError& e) {
            EXPECT_STREQ(e.what(), "Convergence pitches must be positive finite values.");
        }
    }
    clear_caches();
    std::vector<double> fractions;
    const auto [result, study] =
        convergence_analysis(t.board, t.config, {0.00025, 0.0005, 0.00025},
                             [&](const std::string&, double f) { fractions.push_back(f); });
    const Json& rows = study.at("rows");
    // Three pitches were given, out of order and with one repeated. Two rows remain, coarsest
    // first, and the result returned is the one solved at the finest pitch, with the study
    // attached to it.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("mesh").get<double>(), 0.0005);
    EXPECT_EQ(rows[1].at("mesh").get<double>(), 0.00025);
    EXPECT_EQ(result.network->mesh_size, 0.00025);
    EXPECT_EQ(result.convergence, study);
    EXPECT_GT(rows[1].at("nodes").get<std::int64_t>(), rows[0].at("nodes").get<std::int64_t>());
    EXPECT_TRUE(study.at("flags").at("distinct_meshes").get<bool>());
    // Uniform copper: the load voltage hardly moves with the pitch.
    EXPECT_LT(rows[1].at("voltage_change_percent").get<double>(), 0.01);
    // Progress starts again at each run.
    EXPECT_EQ(std::count(fractions.begin(), fractions.end(), 1.0), 2);
    // The event is set before the call, so the run has to notice it and throw instead of returning
    // a partial study. The empty braces stand for no progress callback.
    CancelEvent stop;
    stop.set();
    EXPECT_THROW(convergence_analysis(t.board, t.config, {0.0005}, {}, stop), AnalysisCancelled);
}

TEST(Comparison, HeadlineRowsAndUnsolvedLoads) {
    Results a, b;
    for (Results* r : {&a, &b}) {
        r->stats["max_drop"] = 0.1;
        r->stats["copper_loss"] = 0.5;
        r->stats["max_density"] = 1e7;
    }
    b.stats["copper_loss"] = 0.75;
    a.load_voltages = {4.95, 4.97};
    // One unsolved load makes the minimum of the run NaN. A plain minimum could pass over the NaN
    // and report 4.90, as if the run were complete.
    b.load_voltages = {4.90, NaN};
    auto rows = compare_results(a, b);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].at("quantity"), "Minimum Load Voltage");
    EXPECT_EQ(rows[0].at("A").get<double>(), 4.95);
    EXPECT_TRUE(std::isnan(rows[0].at("B").get<double>()));
    EXPECT_TRUE(std::isnan(rows[0].at("difference").get<double>()));
    // Differences are B minus A: 0.75 - 0.5 = 0.25 here, and for the minimum load voltage below
    // 4.90 - 4.95 = -0.05. That minimum is taken per run, so it may compare different loads: the
    // first of A with the second of B.
    EXPECT_EQ(rows[2].at("difference").get<double>(), 0.25);
    EXPECT_EQ(rows[3].at("unit"), "A/m\u00b2");
    b.load_voltages = {4.99, 4.90};
    rows = compare_results(a, b);
    EXPECT_NEAR(rows[0].at("difference").get<double>(), -0.05, 1e-12);
    b.stats.erase("max_drop");
    EXPECT_ANY_THROW(compare_results(a, b));
}

// --- maps ---------------------------------------------------------------------------

TEST(Maps, LoopVoltageUnderAnIdealGroundIsTheCellVoltage) {
    const TrackBoard t(0.8, 0.5);
    const Results r = t.solved();
    const RealArray loop = loop_voltage(r, t.config);
    ASSERT_EQ(loop.size(), r.voltage.size());
    const auto& weights = r.network->contact_weights.at("U1");
    for (Eigen::Index i = 0; i < loop.size(); ++i) {
        // contact_weights holds (node, weight) pairs. The nodes of the load's contact must show
        // the load's terminal voltage, the others their own solved voltage, and both exactly,
        // since with an ideal ground nothing is subtracted.
        const bool terminal = std::any_of(weights.begin(), weights.end(), [&](const auto& w) { return w.first == i; });
        EXPECT_EQ(loop(i), terminal ? r.load_voltages[0] : r.voltage(i));
    }
}

TEST(Maps, LoopVoltageOverFiniteReturnCopperOfTheSameLayerOnly) {
    // The same track and pads again as GND return copper, on the top layer
    // (under the power copper) or on the bottom layer.
    for (int return_layer : {0, 31}) {
        SCOPED_TRACE(return_layer);
        TrackBoard t(0.8, 0.5);
        // The count is taken before the loop because the loop appends to the same list; testing
        // against the live size would go on copying the copies. For the same reason each item is
        // copied out first, as a reference into the vector could dangle once push_back
        // reallocates.
        const std::size_t power_items = t.board.items.size();
        for (std::size_t k = 0; k < power_items; ++k) {
            CopperItem copy = t.board.items[k];
            // Appended: "g" + a temporary reads as an overlapping copy to GCC 12 at -O3.
            std::string id = "g";
            // The part before the colon is kept and the layer replaced, so t1:0 becomes gt1:31 for
            // the bottom layer. The item ids given to the return contacts below are spelled out by
            // the same pattern and must stay in step with it.
            id += copy.id.substr(0, copy.id.find(':'));
            id += ':';
            id += std::to_string(return_layer);
            copy.id = id;
            copy.net = "GND";
            copy.layer = return_layer;
            t.board.items.push_back(copy);
        }
        for (const char* id : {"J1", "U1"}) {
            Contact c = t.board.contacts[id == std::string("J1") ? 0 : 1];
            c.id = std::string(id) + "G";
            c.label = c.id + ".1";
            c.net = "GND";
            c.layers = {return_layer};
            c.item_ids = {"gp" + std::string(id == std::string("J1") ? "1" : "2") + ":" + std::to_string(return_layer)};
            t.board.contacts.push_back(c);
        }
        // With the ideal ground off, the source and the load each need a return contact, so that
        // the current has a way back through the GND copper.
        t.config.ideal_ground = false;
        t.config.sources[0].return_contact = "J1G";
        t.config.loads[0].return_contact = "U1G";
        const Results r = t.solved();
        const RealArray loop = loop_voltage(r, t.config);
        const Network& n = *r.network;
        std::set<std::int64_t> terminal;
        for (const auto& [node, w] : n.contact_weights.at("U1")) terminal.insert(node);
        for (std::size_t i = 0; i < n.cells.size(); ++i) {
            const auto e = static_cast<Eigen::Index>(i);
            // The terminal test has to come first: the load's own cells carry its terminal voltage
            // even with the return copper on the bottom layer, where the other power cells have no
            // return beside them and are NaN.
            if (terminal.count(e)) {
                EXPECT_EQ(loop(e), r.load_metrics[0].at("voltage").get<double>());
            } else if (n.cells[i].net == "GND" || return_layer == 31) {
                EXPECT_TRUE(std::isnan(loop(e))) << i;
            } else {
                // Between the source's terminal voltage and the load's.
                EXPECT_LE(loop(e), 5.0 + 1e-9) << i;
                EXPECT_GE(loop(e), r.load_voltages[0] - 1e-9) << i;
            }
        }
    }
}

TEST(Maps, DifferenceCarriesRunAOntoTheCellsOfRunB) {
    const TrackBoard coarse(0.8, 0.4), fine(0.8, 0.2);
    const Results a = coarse.solved(), b = fine.solved();
    // Identical runs differ by nothing.
    const RealArray same = difference_values(b, b, DisplayMode::Voltage);
    EXPECT_LT(same.array().abs().maxCoeff(), 1e-12);
    // Loss is shared out by area: what B's cells receive is A's whole loss.
    const RealArray diff = difference_values(a, b, DisplayMode::PowerLoss);
    // (The mesher's slivers along the pad edges are too thin to be covered
    // and stay without a value; they hold no share of A's area to speak of.)
    double carried = 0.0;
    Eigen::Index valued = 0;
    for (Eigen::Index j = 0; j < diff.size(); ++j)
        if (std::isfinite(diff(j))) {
            // The map is B minus the carried A, so B's loss less the map is what A handed to this
            // cell. Summed over the cells with a value, it must give A's total loss again, which
            // would fail if A's cells were sampled at points and not shared out by area.
            carried += b.cell_loss(j) - diff(j);
            ++valued;
        }
    EXPECT_GE(valued, diff.size() - 4);
    EXPECT_NEAR(carried, a.cell_loss.sum(), 1e-9 * a.cell_loss.sum());
    // Voltage along a uniform track: nearly the same on both meshes.
    EXPECT_LT(difference_values(a, b, DisplayMode::Voltage).array().abs().maxCoeff(), 1e-3);
    // Given values replace the result's own, and B's copper absent from A is NaN.
    RealArray unsolved_a = a.voltage;
    // The override is made of NaN so that it cannot be mistaken for A's own finite voltages: a
    // single finite value in the map would mean that the given array was ignored.
    unsolved_a.setConstant(NaN);
    EXPECT_TRUE(difference_values(a, b, DisplayMode::Voltage, unsolved_a).array().isNaN().all());
    // Via current has no value per cell, so asking for its map is an error, not an array of NaN.
    EXPECT_THROW(difference_values(a, b, DisplayMode::ViaCurrent), LookupError);
}

// --- streamlines -------------------------------------------------------------------

// pic_programmer's VCC net solved once: 1 A from JP1.1 to U2.14.
struct RealBoard {
    BoardData board;
    SimulationConfig config;
    Results result;
};

const RealBoard& pic_programmer() {
    // Solved at the first call and shared by the tests that follow, hence the const reference: a
    // change made by one test would reach the next.
    static const RealBoard solved = [] {
        RealBoard out;
        out.board = read_board_file(std::string(OSTRILO_TEST_DATA) + "/boards/pic_programmer.kicad_pcb");
        auto find = [&](const std::string& label) {
            for (const Contact& c : out.board.contacts)
                if (c.net == "VCC" && c.label == label) return c.id;
            return std::string();
        };
        out.config.power_net = "VCC";
        out.config.mesh_size = 0.0005;
        out.config.max_nodes = 400000;
        Source s;
        s.name = "supply";
        s.contact = find("JP1.1");
        s.max_current = 100.0;
        out.config.sources = {s};
        Load l;
        l.name = "chip";
        l.contact = find("U2.14");
        l.current = 1.0;
        out.config.loads = {l};
        out.result = analyze(out.board, out.config);
        return out;
    }();
    return solved;
}

TEST(Bottlenecks, RealBoardNecksCarryNoMoreThanTheLoad) {
    const RealBoard& pic = pic_programmer();
    const auto rows = bottlenecks(pic.board, pic.result, pic.config);
    ASSERT_FALSE(rows.empty());
    EXPECT_LE(rows.size(), 100u);
    // Counts the necks actually checked. Without the check that it is above 0, the test would also
    // pass if no row had a current.
    int cut = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (k > 0) {
            EXPECT_GE(rows[k - 1].at("density").get<double>(), rows[k].at("density").get<double>());
        }
        // One source, one sink: no copper carries more than the load current.
        if (rows[k].contains("current") && rows[k].at("kind") == "Narrow Copper Neck") {
            EXPECT_LE(std::abs(rows[k].at("current").get<double>()), 1.0 + 1e-6);
            ++cut;
        }
    }
    EXPECT_GT(cut, 0);
}

TEST(Streamlines, FlowLinesOnARealBoardsSolvedNet) {
    const RealBoard& pic = pic_programmer();
    const BoardData& board = pic.board;
    const SimulationConfig& config = pic.config;
    const Results& r = pic.result;
    // A layer may well have no lines, so the lower bound is placed on the sum over the layers,
    // while the upper bounds hold for each one.
    std::size_t total = 0;
    for (const Layer& layer : board.layers) {
        const auto lines = streamlines(r, "VCC", layer.id, config);
        EXPECT_LE(lines.size(), 32u);
        total += lines.size();
        for (const auto& line : lines) {
            EXPECT_GE(line.size(), 4u);
            EXPECT_LE(line.size(), 1001u);
        }
        // The last argument caps the number of lines, with no seeds given in either call. A cap of
        // 0 means no lines, not "no limit".
        EXPECT_LE(streamlines(r, "VCC", layer.id, config, std::nullopt, 3).size(), 3u);
        EXPECT_TRUE(streamlines(r, "VCC", layer.id, config, std::nullopt, 0).empty());
    }
    EXPECT_GT(total, 0u);
    EXPECT_TRUE(streamlines(r, "no such net", board.layers[0].id, config).empty());
}

TEST(Streamlines, LinesRunWithTheCurrentAlongATrack) {
    const TrackBoard t(0.8, 0.2);
    const Results r = t.solved();
    const auto lines = streamlines(r, "VCC", 0, t.config, std::vector<Pt>{{10 * MM, 0.0}, {50 * MM, 0.0}});
    ASSERT_EQ(lines.size(), 1u);  // the seed off the copper gives no line
    const auto& line = lines[0];
    ASSERT_GE(line.size(), 4u);
    EXPECT_LE(line.size(), 1001u);
    // The seed at x = 10 mm lies inside the line, so it has been followed both ways and joined
    // into one: upstream part first, downstream part last. The loop below requires x to grow
    // strictly, which a doubled seed point or an unreversed upstream half would break.
    EXPECT_LT(line.front().x, 10 * MM);
    EXPECT_GT(line.back().x, 10 * MM);
    for (std::size_t k = 1; k < line.size(); ++k) EXPECT_GT(line[k].x, line[k - 1].x);
}

}  // namespace
}  // namespace ostrilo
