// Meshing the power and ground nets of the shared KiCad boards: every net
// meshes, the cells of each layer add up to that layer's clipped copper, every
// branch is a positive resistor between two cells of one layer (planar) or
// two layers (barrel), and the pads of the net become terminals.
#include <cctype>
#include <string_view>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ostrilo/intake.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/mesh.hpp"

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

}  // namespace
}  // namespace ostrilo
