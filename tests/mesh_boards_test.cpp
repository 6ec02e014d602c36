// Meshing the power and ground nets of the shared KiCad boards: every net
// meshes, the cells of each layer add up to that layer's clipped copper, every
// branch is a positive resistor between two cells of one layer (planar) or
// two layers (barrel), and the pads of the net become terminals.
#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numbers>
#include <optional>
#include <set>

#include "kicad/pcbnew.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace {

const BoardData& board(const std::string& name) {
    static std::map<std::string, BoardData> boards;
    auto it = boards.find(name);
    if (it == boards.end())
        it = boards.emplace(name, read_board_file(std::string(OSTRILO_TEST_DATA) + "/boards/" + name)).first;
    return it->second;
}

SimulationConfig config_for(const std::string& net, double pitch_mm) {
    SimulationConfig c;
    c.power_net = net;
    c.return_net = net == "GND" ? "VCC" : "GND";
    c.mesh_size = pitch_mm * 1e-3;
    c.max_nodes = 20'000'000;
    Source s;
    s.name = "S1";
    s.contact = "none";
    c.sources = {s};
    return c;
}

void check_network(const BoardData& b, const SimulationConfig& config, const Network& n) {
    // Cell area per layer against the union of the net's clipped copper.
    std::map<int, double> cells;
    for (const auto& c : n.cells) {
        cells[c.layer] += c.polygon.area();
        ASSERT_EQ(c.net, config.power_net);
    }
    std::map<int, std::vector<Geom>> copper;
    for (const auto& item : b.items)
        if (item.net == config.power_net && !item.polygon.empty()) copper[item.layer].push_back(item.polygon);
    ASSERT_EQ(cells.size(), copper.size());
    for (const auto& [layer, parts] : copper) {
        double area = unary_union(parts).area();
        EXPECT_NEAR(cells[layer], area, area * 0.005) << "layer " << layer;
    }
    // Branches: positive resistors; planar ones stay on a layer, barrels change it.
    std::size_t barrels = 0;
    for (Eigen::Index e = 0; e < n.edges.rows(); ++e) {
        const Cell& a = n.cells[static_cast<std::size_t>(n.edges(e, 0))];
        const Cell& c = n.cells[static_cast<std::size_t>(n.edges(e, 1))];
        const std::string& kind = n.kinds[static_cast<std::size_t>(e)];
        ASSERT_GT(n.resistance[e], 0.0);
        ASSERT_NEAR(n.resistance[e], resistivity(config.temperature) * n.length[e] / n.area[e], n.resistance[e] * 1e-12);
        if (kind == "copper_x" || kind == "copper_y") {
            ASSERT_EQ(a.layer, c.layer);
            ASSERT_LE(n.area[e], n.mesh_size * a.thickness * (1 + 1e-9));
        } else {
            ++barrels;
            ASSERT_NE(a.layer, c.layer);
        }
    }
    EXPECT_GT(barrels, 0u);
    // Every pad of the net with meshed copper is a terminal, weights summing to 1.
    std::size_t pads = 0;
    for (const auto& contact : b.contacts) {
        if (contact.net != config.power_net) continue;
        ++pads;
        auto it = n.contact_weights.find(contact.id);
        ASSERT_NE(it, n.contact_weights.end()) << contact.label;
        double sum = 0;
        for (const auto& [node, w] : it->second) sum += w;
        EXPECT_NEAR(sum, 1.0, 1e-9) << contact.label;
    }
    EXPECT_GT(pads, 0u);
}

// Number of cells that no copper item names, and the number of separate
// pieces that the branches join the cells into.
std::pair<std::size_t, std::size_t> copperless_and_pieces(const Network& n) {
    std::size_t copperless = 0;
    for (const Cell& c : n.cells) copperless += c.item_ids.empty();
    std::vector<std::size_t> parent(n.cells.size());
    for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
    auto find = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    std::size_t pieces = parent.size();
    for (Eigen::Index e = 0; e < n.edges.rows(); ++e) {
        std::size_t a = find(static_cast<std::size_t>(n.edges(e, 0))), b = find(static_cast<std::size_t>(n.edges(e, 1)));
        if (a != b) {
            parent[std::max(a, b)] = std::min(a, b);
            --pieces;
        }
    }
    return {copperless, pieces};
}

struct BoardNet {
    const char* board;
    const char* net;
};

class BoardMesh : public ::testing::TestWithParam<BoardNet> {};

TEST_P(BoardMesh, MeshesAtHalfAndQuarterMillimetre) {
    const BoardNet& p = GetParam();
    const BoardData& b = board(p.board);
    for (double pitch : {0.5, 0.25}) {
        SCOPED_TRACE(std::string(p.net) + " at " + std::to_string(pitch) + " mm");
        SimulationConfig config = config_for(p.net, pitch);
        Network n = build_network(b, config);
        check_network(b, config, n);
    }
}

// Readable, stable test names: board stem and net, letters and digits only.
std::string board_net_name(const ::testing::TestParamInfo<BoardNet>& info) {
    std::string out;
    for (const char* s : {info.param.board, "_", info.param.net}) {
        for (const char* c = s; *c != '\0' && std::string_view(c) != ".kicad_pcb"; ++c)
            out += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Shared, BoardMesh,
                         ::testing::Values(BoardNet{"pic_programmer.kicad_pcb", "GND"},
                                           BoardNet{"pic_programmer.kicad_pcb", "VCC"}),
                         board_net_name);

// The narrowest ground and supply tracks (0.2 mm) refine these nets to a
// pitch of about 67 um whatever the set-up asks: millions of cells and
// gigabytes. Run by hand with --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(DISABLED_Large, BoardMesh,
                         ::testing::Values(BoardNet{"kit-dev-coldfire-xilinx_5213.kicad_pcb", "GND"},
                                           BoardNet{"kit-dev-coldfire-xilinx_5213.kicad_pcb", "+3.3V"}),
                         board_net_name);

// Copper of these nets grazes grid lines so that rectangle clipping yields a
// self-touching ring (StickHub) or a three-point sliver ring (bms-c1); both
// once stopped the mesh with a geometry error.
TEST(BoardMeshClipping, NetsWhoseClippedCellsAreNotValidPolygons) {
    for (const BoardNet& p : {BoardNet{"StickHub.kicad_pcb", "GND"},
                              BoardNet{"newer/LibreSolar__bms-c1__bms-c1.kicad_pcb", "+3V3"}}) {
        SCOPED_TRACE(std::string(p.board) + " " + p.net);
        const BoardData& b = board(p.board);
        SimulationConfig config = config_for(p.net, 0.5);
        Network n = build_network(b, config);
        check_network(b, config, n);
    }
    // Cutting along copper edges that lie within rounding of grid lines left
    // slivers of about 1e-13 of a square here that no copper item named.
    const BoardData& b = board("newer/LibreSolar__bms-c1__bms-c1.kicad_pcb");
    const Network n = build_network(b, config_for("+3V3", 0.5));
    EXPECT_EQ(copperless_and_pieces(n), std::make_pair(std::size_t{0}, std::size_t{1}));
}

// Through-hole drills whose rims reach grid lines at one vertex (0.3 mm drills
// at 0.05 mm pitch, here around the vias near (59.6, 73.0) mm of the +3V3
// net): the cut there once returned the drill instead of the copper around it,
// cells inside holes that named no copper item and joined nothing, and the
// solve then left those "floating copper nodes" unknown.
TEST(BoardMeshClipping, DrillRimsOnGridLinesLeaveNoCellsInTheHoles) {
    BoardData b = board("newer/GlasgowEmbedded__glasgow__glasgow.kicad_pcb");
    const Geom window = make_box(57e-3, 71e-3, 62e-3, 76e-3);
    std::erase_if(b.items, [&](const CopperItem& i) { return i.net != "+3V3" || !intersects(i.polygon, window); });
    for (CopperItem& i : b.items) i.polygon = intersection(i.polygon, window);
    std::erase_if(b.items, [](const CopperItem& i) { return i.polygon.empty(); });
    std::erase_if(b.vias, [&](const Via& v) { return v.net != "+3V3" || !intersects(make_point(v.x, v.y), window); });
    b.contacts.clear();
    ASSERT_FALSE(b.items.empty());
    ASSERT_FALSE(b.vias.empty());
    const Network n = build_network(b, config_for("+3V3", 0.05));
    ASSERT_EQ(n.mesh_size, 0.05e-3);
    EXPECT_EQ(copperless_and_pieces(n).first, 0u);
    // A cut that returns the drill for the copper around it changes the area.
    std::map<int, std::vector<Geom>> copper;
    for (const CopperItem& i : b.items) copper[i.layer].push_back(i.polygon);
    std::map<int, double> cells;
    for (const Cell& c : n.cells) cells[c.layer] += c.polygon.area();
    for (const auto& [layer, parts] : copper) {
        const double area = unary_union(parts).area();
        EXPECT_NEAR(cells[layer], area, area * 1e-9) << "layer " << layer;
    }
}

// At a 0.05 mm pitch a grid square here holds a sliver of the layer's copper
// union that no copper item overlaps by more than rounding (StickHub on
// B.Cu, bms-c1 on In2.Cu): as a cell it joined nothing and its voltage was
// left unknown.
TEST(BoardMeshClipping, FinePitchSliversThatNoItemCoversAreNoCells) {
    for (const BoardNet& p : {BoardNet{"StickHub.kicad_pcb", "+3V3"},
                              BoardNet{"newer/LibreSolar__bms-c1__bms-c1.kicad_pcb", "+3V3"}}) {
        SCOPED_TRACE(std::string(p.board) + " " + p.net);
        const Network n = build_network(board(p.board), config_for(p.net, 0.05));
        ASSERT_EQ(n.mesh_size, 0.05e-3);
        for (std::size_t i = 0; i < n.cells.size(); ++i)
            EXPECT_FALSE(n.cells[i].item_ids.empty()) << "cell " << i << " on layer " << n.cells[i].layer << ": "
                                                      << n.cells[i].polygon.wkt();
        EXPECT_EQ(copperless_and_pieces(n), std::make_pair(std::size_t{0}, std::size_t{1}));
    }
}

// Two pads of one part numbered alike on one net (a diode's pad 1 and the
// thermal pad beside it, a jack's two shield tabs): the refusal of the label
// names each pad by its id, layers and place, so that the set-up can name one.
TEST(BoardContacts, AnAmbiguousLabelListsItsPads) {
    struct Case {
        const char* board;
        const char* net;
        const char* label;
        const char* message;
    };
    for (const Case& c : {
             Case{"newer/OLIMEX__Neo6502pc__Neo6502PC-PWR_Rev_B.kicad_pcb", "+5V", "D3.1",
                  "Ambiguous contact label 'D3.1'; use uniquely numbered pads. Candidates: "
                  "a0a418eb-2163-4f03-9aec-23167f3703fe on B.Cu at (240.500, 101.500) mm; "
                  "1b33c7dc-5879-4e1f-9bad-98486e19db0b on B.Cu at (240.500, 101.627) mm."},
             Case{"newer/bitaxeorg__bitaxeGamma__bitaxeGamma.kicad_pcb", "/5V", "J1.1",
                  "Ambiguous contact label 'J1.1'; use uniquely numbered pads. Candidates: "
                  "961b6df0-64d7-4238-9440-8010e52dc760 on B.Cu at (82.330, 72.120) mm; "
                  "7d8ab138-a15a-4f82-877a-83e588a4c07a on B.Cu at (88.530, 72.120) mm."},
         }) {
        SCOPED_TRACE(c.board);
        SimulationConfig config = config_for(c.net, 0.5);
        config.sources[0].contact = c.label;
        try {
            build_network(board(c.board), config);
            ADD_FAILURE() << "no refusal";
        } catch (const AnalysisError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// The count a refusal for size names, read back: the figure after `after`,
// thousands separators dropped; none when the message has no such figure.
std::optional<std::int64_t> figure_after(const std::string& message, const std::string& after) {
    const auto at = message.find(after);
    if (at == std::string::npos) return std::nullopt;
    std::string digits;
    for (auto c = message.begin() + static_cast<std::ptrdiff_t>(at + after.size()); c != message.end(); ++c) {
        if (*c == ',') continue;
        if (!std::isdigit(static_cast<unsigned char>(*c))) break;
        digits += *c;
    }
    if (digits.empty()) return std::nullopt;
    return std::stoll(digits);
}

std::string refusal(const BoardData& b, const SimulationConfig& config, unsigned threads = 0) {
    try {
        build_network(b, config, {}, {}, {}, threads);
    } catch (const AnalysisError& e) {
        return e.what();
    }
    return "";
}

// A refusal for size lets the user's next try be the last: the estimate made
// before the cutting is never more than the cells the mesh makes (on the
// adaptive mesh too, whose refinement the estimate counts in), and a limit the
// estimate passes but the mesh exceeds is refused with the count the mesh
// reached, which is then enough.
TEST(BoardNodeLimit, ARefusalForSizeNamesALimitThatIsEnough) {
    const BoardData& b = board("pic_programmer.kicad_pcb");
    for (bool adaptive : {false, true}) {
        SCOPED_TRACE(adaptive ? "adaptive" : "uniform");
        SimulationConfig config = config_for("VCC", 0.5);
        config.adaptive = adaptive;
        const auto cells = static_cast<std::int64_t>(build_network(b, config).cells.size());
        config.max_nodes = 1;
        const std::string first = refusal(b, config);
        const std::optional<std::int64_t> estimate = figure_after(first, "Mesh needs at least ");
        ASSERT_TRUE(estimate) << first;
        EXPECT_LE(*estimate, cells);
        EXPECT_GT(*estimate, cells / 2);
        config.max_nodes = *estimate;
        // The count is the cells the mesh would make however many threads cut it.
        for (unsigned threads : {1u, 8u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            const std::string second = refusal(b, config, threads);
            if (*estimate == cells) {
                EXPECT_EQ(second, "");
                continue;
            }
            EXPECT_EQ(second, "Maximum node count " + thousands(*estimate) + " exceeded; mesh needs " +
                                  thousands(cells) + " nodes. Increase Maximum Nodes or select a smaller net.");
        }
        config.max_nodes = cells;
        EXPECT_EQ(refusal(b, config), "");
    }
}

// A real board's net fine enough that its cell array is faulted in ahead and
// its arrays filled in many pieces: on one thread and on eight the network is
// the same, cell for cell, branch for branch and terminal for terminal.
TEST(BoardMeshThreads, SameNetworkOnOneThreadAndOnEight) {
    const BoardData& b = board("pic_programmer.kicad_pcb");
    const SimulationConfig config = config_for("VCC", 0.0625);
    const Network one = build_network(b, config, {}, {}, {}, 1);
    const Network eight = build_network(b, config, {}, {}, {}, 8);
    ASSERT_GT(one.node_count(), 40000u);
    ASSERT_EQ(eight.node_count(), one.node_count());
    for (std::size_t i = 0; i < one.cells.size(); ++i) {
        const Cell& a = one.cells[i];
        const Cell& c = eight.cells[i];
        ASSERT_TRUE(c.polygon == a.polygon && c.layer == a.layer && c.x == a.x && c.y == a.y &&
                    c.thickness == a.thickness && c.item_ids == a.item_ids && c.net == a.net)
            << "cell " << i;
    }
    ASSERT_EQ(eight.branch_count(), one.branch_count());
    EXPECT_TRUE((eight.edges.array() == one.edges.array()).all());
    EXPECT_TRUE(eight.resistance == one.resistance);
    EXPECT_TRUE(eight.area == one.area);
    EXPECT_TRUE(eight.length == one.length);
    EXPECT_EQ(eight.kinds, one.kinds);
    EXPECT_EQ(eight.item_ids, one.item_ids);
    EXPECT_EQ(eight.contact_nodes, one.contact_nodes);
    EXPECT_EQ(eight.contact_weights, one.contact_weights);
    EXPECT_EQ(eight.spread_ends, one.spread_ends);
    EXPECT_EQ(eight.warnings, one.warnings);
}

TEST(BoardBarrels, PicProgrammerViaIsItsPlatedRing) {
    const BoardData& b = board("pic_programmer.kicad_pcb");
    // Its 1.6 / 0.6 mm vias carry the clock line between the outer layers.
    Network n = build_network(b, config_for("/CLOCK-RB6", 0.5));
    std::size_t checked = 0;
    for (Eigen::Index e = 0; e < n.edges.rows(); ++e) {
        const std::string& kind = n.kinds[static_cast<std::size_t>(e)];
        if (kind != "via" && kind != "pad barrel") continue;
        const std::string& id = n.item_ids[static_cast<std::size_t>(e)];
        auto via = std::find_if(b.vias.begin(), b.vias.end(), [&](const Via& v) { return v.id == id; });
        ASSERT_NE(via, b.vias.end());
        if (std::abs(via->drill - 0.6e-3) > 1e-9) continue;
        EXPECT_NEAR(n.length[e], 1.545e-3, 1e-12);
        EXPECT_NEAR(n.area[e], 4.90874e-8, 1e-13);
        EXPECT_NEAR(n.resistance[e], 5.4262e-4, 5e-9);
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}


// A zone that KiCad filled and that kept no copper on a layer (all of it fell
// to clearances) adds nothing to its net: the net meshes without it and one
// warning names it. A zone that was never filled still stops the net, since a
// refill would change its copper. The fixture's ground zone is unfilled; the
// "fill yes" flag turns it into a zone filled to nothing.
TEST(ZoneFill, FilledToNothingIsLeftOutAndNeverFilledStopsTheNet) {
    std::ifstream in(std::string(OSTRILO_TEST_DATA) + "/intake/fixture.kicad_pcb", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string never_filled = text.str();
    const std::string flag = "(fill (thermal_gap 0.5) (thermal_bridge_width 0.5))\n    (polygon\n      (pts\n        (xy 1 1)";
    const auto at = never_filled.find(flag);
    ASSERT_NE(at, std::string::npos);
    std::string filled_to_nothing = never_filled;
    filled_to_nothing.replace(at, 5, "(fill yes");

    const std::string zone_id = "90000000-0000-0000-0000-000000000001:2";
    const std::string refill = "Zone on GND/B.Cu is unfilled; refill in KiCad before analyzing this net.";
    const std::string left_out =
        "Zone " + zone_id + " of net 'GND' was filled to nothing in KiCad; it holds no copper and is left out of the mesh.";
    struct Case {
        const char* name;
        const std::string* text;
        Metadata metadata;
        bool board_refill_sentence;
        const char* error;  // nullptr: the net meshes
    };
    const std::vector<Case> cases = {
        {"never filled", &never_filled, {{"stale", false}, {"unfilled", true}}, true,
         "Zone 90000000-0000-0000-0000-000000000001:2 has stale or missing fill. Refill zones in KiCad, then read the "
         "board again."},
        {"filled to nothing", &filled_to_nothing,
         {{"stale", false}, {"unfilled", true}, {FILLED_EMPTY_KEY, true}}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BoardData b = read_board(*kicad::ParseBoard(*c.text, "fixture-in-memory.kicad_pcb"));
        auto zone = std::find_if(b.items.begin(), b.items.end(), [&](const CopperItem& i) { return i.id == zone_id; });
        ASSERT_NE(zone, b.items.end());
        EXPECT_TRUE(zone->polygon.empty());
        EXPECT_EQ(zone->metadata, c.metadata);
        EXPECT_EQ(std::count(b.warnings.begin(), b.warnings.end(), refill), c.board_refill_sentence ? 1 : 0);
        const SimulationConfig config = config_for("GND", 0.5);
        if (c.error != nullptr) {
            try {
                build_network(b, config);
                ADD_FAILURE() << "meshed";
            } catch (const AnalysisError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            continue;
        }
        const Network n = build_network(b, config);
        EXPECT_EQ(std::count(n.warnings.begin(), n.warnings.end(), left_out), 1);
        EXPECT_EQ(std::count(n.warnings.begin(), n.warnings.end(), refill), 0);
        // The rest of the ground copper of that layer is what meshes there.
        std::vector<Geom> rest;
        for (const CopperItem& i : b.items)
            if (i.net == "GND" && i.layer == zone->layer && !i.polygon.empty()) rest.push_back(i.polygon);
        ASSERT_FALSE(rest.empty());
        double area = 0.0;
        for (const Cell& cell : n.cells)
            if (cell.layer == zone->layer) area += cell.polygon.area();
        const double want = unary_union(rest).area();
        EXPECT_NEAR(area, want, want * 1e-9);
    }
}

// A real board with a ground zone that KiCad filled to nothing on B.Cu: its
// ground net once failed as a whole with the refill sentence. Its zones alone
// are meshed (its narrow tracks would refine the pitch to millions of cells).
TEST(ZoneFill, RealBoardWithAZoneFilledToNothingMeshesItsNet) {
    BoardData b = board("newer/OLIMEX__Neo6502pc__Neo6502PC-PWR_Rev_B.kicad_pcb");
    std::erase_if(b.items, [](const CopperItem& i) { return i.net != "GND" || i.kind != CopperKind::Zone; });
    b.vias.clear();
    b.contacts.clear();
    std::set<std::string> empty_zones;
    std::map<int, std::vector<Geom>> copper;
    for (const CopperItem& i : b.items) {
        if (i.metadata.contains(FILLED_EMPTY_KEY))
            empty_zones.insert("Zone " + (i.label.empty() ? i.id : i.label) + " of net 'GND' was filled to nothing in "
                               "KiCad; it holds no copper and is left out of the mesh.");
        else
            copper[i.layer].push_back(i.polygon);
    }
    ASSERT_FALSE(empty_zones.empty());
    const Network n = build_network(b, config_for("GND", 1.0));
    for (const std::string& sentence : empty_zones)
        EXPECT_EQ(std::count(n.warnings.begin(), n.warnings.end(), sentence), 1) << sentence;
    std::map<int, double> cells;
    for (const Cell& c : n.cells) cells[c.layer] += c.polygon.area();
    ASSERT_EQ(cells.size(), copper.size());
    for (const auto& [layer, parts] : copper) {
        const double area = unary_union(parts).area();
        EXPECT_NEAR(cells[layer], area, area * 1e-6) << "layer " << layer;
    }
}

}  // namespace
}  // namespace ostrilo
