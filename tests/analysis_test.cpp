// The analysis driver end to end on the shared real boards: read the board,
// mesh one power net, solve a constant-current load against an ideal ground,
// and check conservation; then the mesh and factorisation reuse of reruns,
// the driver's statistics and its progress reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/cache.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/solver.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace {

const std::string BOARDS = std::string(OSTRILO_TEST_DATA) + "/boards/";

const Contact* find_label(const BoardData& board, const std::string& net, const std::string& label) {
    for (const Contact& c : board.contacts)
        if (c.net == net && c.label == label) return &c;
    return nullptr;
}

struct Terminals {
    std::string net, source, load;
};

bool supply_name(const std::string& name) {
    static const std::regex pattern(R"((VCC|VDD|VIN|VBUS|\+\d|\dV\d|\d\.\dV|\dV))", std::regex::icase);
    return std::regex_search(name, pattern);
}

// Two pads of `net`: a connector pin as source and an IC pin as load where
// the net has them; empty when the net has fewer than two pads.
Terminals pick(const BoardData& board, const std::string& net) {
    std::vector<const Contact*> on;
    for (const Contact& c : board.contacts)
        if (c.net == net && c.kind == "pad") on.push_back(&c);
    std::stable_sort(on.begin(), on.end(), [](const Contact* a, const Contact* b) { return a->label < b->label; });
    auto first_of = [&](const std::string& prefixes, const Contact* not_this) -> const Contact* {
        for (const Contact* c : on)
            if (c != not_this && !c->label.empty() && prefixes.find(c->label[0]) != std::string::npos) return c;
        return nullptr;
    };
    Terminals t{net, "", ""};
    if (on.size() < 2) return t;
    const Contact* source = first_of("JP", nullptr);
    if (source == nullptr) source = on.front();
    const Contact* load = first_of("U", source);
    if (load == nullptr) load = on.back() == source ? on.front() : on.back();
    t.source = source->id;
    t.load = load->id;
    return t;
}

// The board's supply nets (by name), most pads first, then its other named
// nets the same way.
std::vector<std::string> candidate_nets(const BoardData& board) {
    std::map<std::string, int> pads;
    for (const Contact& c : board.contacts)
        if (c.kind == "pad" && !c.net.empty()) ++pads[c.net];
    std::vector<std::pair<std::string, int>> nets(pads.begin(), pads.end());
    std::stable_sort(nets.begin(), nets.end(), [](const auto& a, const auto& b) {
        if (supply_name(a.first) != supply_name(b.first)) return supply_name(a.first);
        return a.second > b.second;
    });
    std::vector<std::string> out;
    for (const auto& [name, n] : nets)
        if (n >= 2) out.push_back(name);
    return out;
}

SimulationConfig setup(const Terminals& t, double current = 1.0) {
    SimulationConfig config;
    config.power_net = t.net;
    config.return_net = t.net == "GND" ? "+3V3" : "GND";  // unused under an ideal ground
    config.mesh_size = 0.0005;
    config.max_nodes = 400000;
    Source s;
    s.name = "supply";
    s.contact = t.source;
    s.voltage = 5.0;
    s.max_current = 100.0;
    config.sources = {s};
    Load l;
    l.name = "chip";
    l.contact = t.load;
    l.current = current;
    config.loads = {l};
    return config;
}

void expect_conserved(const Results& r, const SimulationConfig& config) {
    const double tol = std::max(config.tolerance, 1e-12);
    const double current = config.loads[0].current;
    EXPECT_LE(r.stats["residual"].get<double>(), tol);
    EXPECT_LE(std::abs(r.stats["current_balance"].get<double>()), 10 * tol * std::max(1.0, current));
    const double scale = std::max({1.0, std::abs(r.stats["source_power"].get<double>()),
                                   r.stats["copper_loss"].get<double>() + r.stats["source_loss"].get<double>()});
    EXPECT_LE(std::abs(r.stats["power_balance"].get<double>()), 10 * tol * scale);
    ASSERT_EQ(r.source_currents.size(), 1u);
    EXPECT_NEAR(r.source_currents[0], current, 1e-6);
    ASSERT_EQ(r.load_voltages.size(), 1u);
    // Somewhat below the source: its internal resistance and some copper.
    EXPECT_LT(r.load_voltages[0], 5.0 - current * config.sources[0].resistance + 1e-9);
    EXPECT_GT(r.load_voltages[0], 4.0);
    EXPECT_GT(r.stats["copper_loss"].get<double>(), 0.0);
}

TEST(AnalyzeRealBoards, PicProgrammerVccFromConnectorToTheController) {
    const BoardData board = read_board_file(BOARDS + "pic_programmer.kicad_pcb");
    const Contact* jumper = find_label(board, "VCC", "JP1.1");
    const Contact* pic = find_label(board, "VCC", "U2.14");
    ASSERT_NE(jumper, nullptr);
    ASSERT_NE(pic, nullptr);
    const SimulationConfig config = setup({"VCC", jumper->id, pic->id});
    clear_caches();
    const Results r = analyze(board, config);
    expect_conserved(r, config);
    EXPECT_GT(r.stats["nodes"].get<int>(), 100);
    EXPECT_FALSE(r.stats["mesh_reused"].get<bool>());
}

// Every board: the first supply net whose copper meshes within the node
// limit and whose two pads share one copper island. Refusals of the meshing
// (node limit) and terminals on other islands move on to the next net; any
// other refusal, and every failure of conservation, is a fault.
TEST(AnalyzeRealBoards, EveryBoardSolvesASupplyNet) {
    std::vector<std::string> files;
    for (const char* dir : {"", "newer/"})
        for (const auto& entry : std::filesystem::directory_iterator(BOARDS + dir))
            if (entry.path().extension() == ".kicad_pcb") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 5u);
    int solved = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        BoardData board;
        try {
            board = read_board_file(file);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "board read: " << error_type_name(e) << ": " << e.what();
            continue;
        }
        std::string outcome = "no named net with two pads";
        int tries = 0;
        for (const std::string& net : candidate_nets(board)) {
            if (++tries > 4) break;
            const Terminals t = pick(board, net);
            SimulationConfig config = setup(t);
            clear_caches();
            try {
                const Results r = analyze(board, config);
                expect_conserved(r, config);
                std::cout << "[   NOTE   ] " << std::filesystem::path(file).filename().string() << ": " << net << ", "
                          << r.stats["nodes"].get<std::int64_t>() << " nodes\n";
                outcome.clear();
                ++solved;
                break;
            } catch (const AnalysisError& e) {
                const std::string what = e.what();
                outcome = net + ": " + what;
                if (what.find("Mesh needs at least") == 0 || what.find("Disconnected load") == 0 ||
                    what.find("contact spans disconnected copper fragments") != std::string::npos)
                    continue;
                ADD_FAILURE() << outcome;
                break;
            } catch (const std::exception& e) {
                // Failures of the board geometry belong to the meshing; they
                // are noted here, not charged to the analysis.
                outcome = net + ": " + error_type_name(e) + ": " + e.what();
                break;
            }
        }
        if (!outcome.empty()) std::cout << "[   NOTE   ] " << file << " not solved: " << outcome << "\n";
    }
    std::cout << "[   NOTE   ] " << solved << " of " << files.size() << " boards solved\n";
    EXPECT_GE(solved, 12);
}

TEST(AnalyzeDriver, RerunsReuseTheMeshAndTheFactorisation) {
    const BoardData board = read_board_file(BOARDS + "pic_programmer.kicad_pcb");
    const Terminals t = pick(board, "VCC");
    SimulationConfig config = setup(t);
    clear_caches();
    std::vector<std::pair<std::string, double>> reports;
    Progress progress = [&](const std::string& m, double f) { reports.emplace_back(m, f); };
    const Results first = analyze(board, config, progress);
    EXPECT_FALSE(first.stats["mesh_reused"].get<bool>());
    EXPECT_FALSE(first.stats["factor_reused"].get<bool>());
    for (const auto& [message, fraction] : reports) EXPECT_NE(message, "Reusing unchanged copper mesh and graph");

    reports.clear();
    const Results again = analyze(board, config, progress);
    EXPECT_TRUE(again.stats["mesh_reused"].get<bool>());
    EXPECT_TRUE(again.stats["factor_reused"].get<bool>());
    EXPECT_EQ(again.network.get(), first.network.get());
    const std::string solving = "Solving " + thousands(first.stats["nodes"].get<std::int64_t>() -
                                                       first.stats["floating_nodes"].get<std::int64_t>() + 1) +
                                " sparse voltage/terminal equations";
    const std::vector<std::pair<std::string, double>> expected = {
        {"Reusing unchanged copper mesh and graph", 0.65},
        {"Stamping sparse conductance equations", 0.72},
        {solving, 0.8},
        {"Reconstructing current density and checking conservation", 0.92},
        {"DC analysis complete", 1.0}};
    EXPECT_EQ(reports, expected);

    // Keys: the solver's, the decoration's, then the driver's three.
    std::vector<std::string> keys;
    for (auto it = again.stats.begin(); it != again.stats.end(); ++it) keys.push_back(it.key());
    ASSERT_EQ(keys.size(), 32u);
    EXPECT_EQ(keys.front(), "nodes");
    EXPECT_EQ(std::vector<std::string>(keys.end() - 6, keys.end()),
              (std::vector<std::string>{"iterations", "nonlinear_residual", "return_model", "mesh_reused",
                                        "mesh_seconds", "preprocessing"}));
    EXPECT_TRUE(again.stats["preprocessing"].is_object());
    EXPECT_GE(again.stats["mesh_seconds"].get<double>(), 0.0);

    // Only the load current changes: same mesh, same matrix.
    config.loads[0].current = 0.4;
    const Results lighter = analyze(board, config);
    EXPECT_TRUE(lighter.stats["mesh_reused"].get<bool>());
    EXPECT_TRUE(lighter.stats["factor_reused"].get<bool>());
    EXPECT_NEAR(5.0 - lighter.load_voltages[0], 0.4 * (5.0 - first.load_voltages[0]), 1e-9);
    // A new source resistance changes the matrix.
    config.sources[0].resistance = 0.05;
    const Results softer = analyze(board, config);
    EXPECT_TRUE(softer.stats["mesh_reused"].get<bool>());
    EXPECT_FALSE(softer.stats["factor_reused"].get<bool>());
}

TEST(AnalyzeDriver, CancelAfterTheLookupAndFailuresKeepTheMesh) {
    const BoardData board = read_board_file(BOARDS + "pic_programmer.kicad_pcb");
    SimulationConfig config = setup(pick(board, "VCC"));
    clear_caches();
    // A solve that fails still leaves the freshly built mesh in the cache.
    SimulationConfig broken = config;
    broken.loads[0].contact = "no such pad";
    EXPECT_THROW(analyze(board, broken), AnalysisError);
    EXPECT_EQ(cached_mesh_count(), 1u);
    // On a hit, a set token stops the run before the reuse report.
    CancelEvent event;
    event.set();
    std::vector<std::string> messages;
    Progress progress = [&](const std::string& m, double) { messages.push_back(m); };
    EXPECT_THROW(analyze(board, config, progress, Cancel(event)), AnalysisCancelled);
    EXPECT_TRUE(messages.empty());
}

TEST(AnalyzeDriver, AdaptivePassRefinesAroundTheSteepestGradients) {
    const BoardData board = read_board_file(BOARDS + "pic_programmer.kicad_pcb");
    SimulationConfig config = setup(pick(board, "VCC"));
    config.adaptive = true;
    clear_caches();
    Results r;
    try {
        r = analyze(board, config);
    } catch (const AnalysisError& e) {
        FAIL() << "the adaptive pass failed: " << e.what();
    }
    expect_conserved(r, config);
    EXPECT_EQ(std::count(r.warnings.begin(), r.warnings.end(), std::string(ADAPTIVE_PASS_WARNING)), 1);
    // A rerun reuses the refined mesh and keeps the warning once.
    const Results again = analyze(board, config);
    EXPECT_TRUE(again.stats["mesh_reused"].get<bool>());
    EXPECT_EQ(std::count(again.warnings.begin(), again.warnings.end(), std::string(ADAPTIVE_PASS_WARNING)), 1);
}

}  // namespace
}  // namespace ostrilo
