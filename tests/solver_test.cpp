// The ideal-ground solve checked against closed forms on hand-built networks:
// a strip of cells (R = rho L / (w t)), a rectangular plane between two
// full-width contacts, islands at different voltages; then its refusals, its
// warnings, its statistics and the reuse of the factorisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/cache.hpp"
#include "ostrilo/solver.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace {

constexpr double RHO = 1.724e-08;

// Adds one branch; rows of `edges` grow one at a time.
void add_branch(Network& net, std::int64_t a, std::int64_t b, double resistance, double area, double length,
                const std::string& kind, const std::string& item = "track") {
    const auto e = net.edges.rows();
    net.edges.conservativeResize(e + 1, 2);
    net.edges(e, 0) = a;
    net.edges(e, 1) = b;
    for (auto* array : {&net.resistance, &net.area, &net.length}) array->conservativeResize(e + 1);
    net.resistance[e] = resistance;
    net.area[e] = area;
    net.length[e] = length;
    net.kinds.push_back(kind);
    net.item_ids.push_back(item);
}

Cell make_cell(double x, double y, double thickness = 35e-6, int layer = 0) {
    Cell c;
    c.x = x;
    c.y = y;
    c.thickness = thickness;
    c.layer = layer;
    c.net = "VCC";
    return c;
}

// A straight track of `cells` cells, centres `length` apart end to end,
// width w and thickness t; contact "A" on the first cell, "B" on the last.
Network strip(int cells, double length, double w, double t, int first_cell = 0) {
    Network net;
    const double pitch = length / (cells - 1);
    for (int i = 0; i < cells; ++i) net.cells.push_back(make_cell(i * pitch, 0.0, t));
    net.edges.resize(0, 2);
    for (int i = 0; i + 1 < cells; ++i)
        add_branch(net, first_cell + i, first_cell + i + 1, RHO * pitch / (w * t), w * t, pitch, "copper_x");
    net.contact_nodes["A"] = first_cell;
    net.contact_nodes["B"] = first_cell + cells - 1;
    net.mesh_size = pitch;
    return net;
}

SimulationConfig one_source_one_load(double current, bool ideal = true, double resistance = 0.025) {
    SimulationConfig config;
    Source s;
    s.name = "S1";
    s.contact = "A";
    s.voltage = 5.0;
    s.ideal = ideal;
    s.resistance = resistance;
    s.max_current = 10.0;
    config.sources = {s};
    Load l;
    l.name = "L1";
    l.contact = "B";
    l.current = current;
    config.loads = {l};
    return config;
}

Results run(const Network& net, const SimulationConfig& config, const Progress& progress = {},
            const Cancel& cancel = {}) {
    return solve(std::make_shared<const Network>(net), config, progress, cancel);
}

std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const AnalysisError& e) {
        return e.what();
    }
    return "(no AnalysisError)";
}

TEST(IdealGroundPhysics, TrackDropAndLossMatchTheStripResistance) {
    // 10 mm x 0.25 mm x 35 um, 2 A: R = rho L / (w t) = 19.7 mOhm.
    const double L = 0.010, w = 0.25e-3, t = 35e-6, I = 2.0;
    const double R = RHO * L / (w * t);
    for (bool ideal : {true, false}) {
        SCOPED_TRACE(ideal ? "ideal source" : "source with 25 mOhm");
        auto config = one_source_one_load(I, ideal);
        Results r = run(strip(41, L, w, t), config);
        const double own_drop = ideal ? 0.0 : I * 0.025;
        EXPECT_NEAR(r.stats["max_drop"].get<double>(), I * R + own_drop, 1e-9);
        EXPECT_NEAR(r.stats["max_drop"].get<double>() - own_drop, 0.0394, 0.0394 * 0.02);
        EXPECT_NEAR(r.stats["copper_loss"].get<double>(), I * I * R, 1e-9);
        EXPECT_NEAR(r.stats["copper_loss"].get<double>(), 0.0788, 0.0788 * 0.02);
        EXPECT_NEAR(r.stats["source_loss"].get<double>(), ideal ? 0.0 : I * I * 0.025, 1e-12);
        EXPECT_NEAR(r.stats["current_balance"].get<double>(), 0.0, 1e-9);
        EXPECT_NEAR(r.stats["power_balance"].get<double>(), 0.0, 1e-8);
        ASSERT_EQ(r.source_currents.size(), 1u);
        EXPECT_NEAR(r.source_currents[0], I, 1e-9);
        ASSERT_EQ(r.load_voltages.size(), 1u);
        EXPECT_NEAR(r.load_voltages[0], 5.0 - own_drop - I * R, 1e-9);
        EXPECT_NEAR(r.stats["load_power"].get<double>(), I * r.load_voltages[0], 1e-9);
        EXPECT_EQ(r.stats["floating_nodes"].get<std::int64_t>(), 0);
        // The voltage falls linearly along the strip.
        for (int i = 0; i < 41; ++i)
            EXPECT_NEAR(r.voltage[i], 5.0 - own_drop - I * R * i / 40.0, 1e-9) << "cell " << i;
    }
}

TEST(IdealGroundPhysics, StripCellCurrentAndDensityFollowTheFlow) {
    // Every cell of a uniform strip carries I; jx is +I/A with the flow
    // towards +x and -I/A against it, the end cells included.
    const double w = 0.5e-3, t = 35e-6, I = 1.5, A = w * t;
    struct Case {
        const char* source;
        const char* load;
        double sign;
    };
    for (const Case& c : {Case{"A", "B", 1.0}, Case{"B", "A", -1.0}}) {
        SCOPED_TRACE(c.source);
        auto config = one_source_one_load(I);
        config.sources[0].contact = c.source;
        config.loads[0].contact = c.load;
        Results r = run(strip(11, 0.005, w, t), config);
        for (int i = 0; i < 11; ++i) {
            EXPECT_NEAR(r.cell_current[i], I, 1e-9) << i;
            EXPECT_NEAR(r.jx[i], c.sign * I / A, 1e-3) << i;
            EXPECT_EQ(r.jy[i], 0.0) << i;
            EXPECT_NEAR(r.cell_density[i], I / A, 1e-3) << i;
        }
        for (int b = 0; b < 10; ++b) EXPECT_NEAR(r.branch_current[b], c.sign * I, 1e-9);
    }
}

TEST(IdealGroundPhysics, PlaneBetweenFullWidthContactsIsRhoLOverWt) {
    // A 30 mm x 20 mm plane of 35 um copper cut into square cells; the source
    // spreads over the whole first column, the load over the whole last one.
    const int nx = 61, ny = 41;
    const double h = 0.5e-3, t = 35e-6, I = 3.0;
    Network net;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) net.cells.push_back(make_cell(i * h, j * h, t));
    net.edges.resize(0, 2);
    auto id = [&](int i, int j) { return static_cast<std::int64_t>(j * nx + i); };
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            // Edge rows and columns carry half the width of an inner one.
            if (i + 1 < nx) {
                double width = (j == 0 || j == ny - 1) ? h / 2 : h;
                add_branch(net, id(i, j), id(i + 1, j), RHO * h / (width * t), width * t, h, "copper_x", "zone");
            }
            if (j + 1 < ny) {
                double width = (i == 0 || i == nx - 1) ? h / 2 : h;
                add_branch(net, id(i, j), id(i, j + 1), RHO * h / (width * t), width * t, h, "copper_y", "zone");
            }
        }
    for (const auto& [name, column] : {std::pair<std::string, int>{"A", 0}, {"B", nx - 1}}) {
        net.contact_nodes[name] = id(column, 0);
        for (int j = 0; j < ny; ++j)
            net.contact_weights[name].emplace_back(id(column, j), ((j == 0 || j == ny - 1) ? 0.5 : 1.0) / (ny - 1));
    }
    Results r = run(net, one_source_one_load(I));
    const double L = (nx - 1) * h, W = (ny - 1) * h;
    const double expected = RHO * L / (W * t);
    const double measured = (5.0 - r.load_voltages[0]) / I;
    EXPECT_NEAR(measured / expected, 1.0, 0.01);
    EXPECT_NEAR(r.stats["copper_loss"].get<double>(), I * I * expected, I * I * expected * 0.01);
    EXPECT_NEAR(r.cell_density[id(nx / 2, ny / 2)], I / (W * t), I / (W * t) * 0.01);
}

TEST(IdealGroundPhysics, IslandsAtDifferentVoltagesReportNoFalseDrop) {
    // A 5 V strip beside a 3.3 V strip: each island's drop is measured from
    // its own source, so the 1.7 V between them is no drop.
    Network five = strip(6, 0.005, 1e-3, 35e-6);
    Network net = five;
    Network other = strip(6, 0.005, 1e-3, 35e-6, 6);
    for (const Cell& c : other.cells) net.cells.push_back(c);
    for (int b = 0; b < other.edges.rows(); ++b)
        add_branch(net, other.edges(b, 0), other.edges(b, 1), other.resistance[b], other.area[b], other.length[b],
                   "copper_x");
    net.contact_nodes["C"] = 6;
    net.contact_nodes["D"] = 11;
    auto config = one_source_one_load(0.5);
    Source s2 = config.sources[0];
    s2.name = "S2";
    s2.contact = "C";
    s2.voltage = 3.3;
    config.sources.push_back(s2);
    Load l2 = config.loads[0];
    l2.name = "L2";
    l2.contact = "D";
    config.loads.push_back(l2);
    Results r = run(net, config);
    const double strip_drop = 0.5 * RHO * 0.005 / (1e-3 * 35e-6);
    EXPECT_NEAR(r.stats["max_drop"].get<double>(), strip_drop, 1e-9);
    EXPECT_NEAR(r.load_voltages[1], 3.3 - strip_drop, 1e-9);
    EXPECT_NEAR(r.stats["min_voltage"].get<double>(), 3.3 - strip_drop, 1e-9);
    EXPECT_DOUBLE_EQ(r.stats["max_voltage"].get<double>(), 5.0);
    for (const auto& w : r.warnings) EXPECT_EQ(w.find("Maximum voltage drop"), std::string::npos) << w;
    EXPECT_EQ(r.warnings.back(),
              "Voltage drop on each copper island is measured from the first configured source on that island; "
              "source S1 (5 V) is the first configured source.");
}

TEST(IdealGroundPhysics, FloatingIslandIsNaNAndCounted) {
    // A zero-current load on an island without a source: no error, NaN there.
    Network net = strip(4, 0.003, 1e-3, 35e-6);
    net.cells.push_back(make_cell(0.0, 0.01));
    net.cells.push_back(make_cell(0.001, 0.01));
    add_branch(net, 4, 5, 1e-3, 1e-8, 1e-3, "copper_x");
    net.contact_nodes["F"] = 5;
    auto config = one_source_one_load(1.0);
    Load idle;
    idle.name = "idle";
    idle.contact = "F";
    idle.current = 0.0;
    config.loads.push_back(idle);
    Results r = run(net, config);
    EXPECT_EQ(r.stats["floating_nodes"].get<std::int64_t>(), 2);
    for (int i : {4, 5}) {
        EXPECT_TRUE(std::isnan(r.voltage[i]));
        EXPECT_TRUE(std::isnan(r.cell_current[i]));
        EXPECT_TRUE(std::isnan(r.cell_density[i]));
        EXPECT_TRUE(std::isnan(r.jx[i]));
    }
    EXPECT_TRUE(std::isnan(r.branch_current[3]));
    EXPECT_TRUE(std::isnan(r.load_voltages[1]));
    EXPECT_TRUE(std::isfinite(r.stats["load_power"].get<double>()));
    EXPECT_EQ(r.warnings.front(), "2 floating copper nodes have no source; results on those islands are UNKNOWN (NaN).");

    config.loads[1].current = 0.1;
    EXPECT_EQ(error_of([&] { run(net, config); }),
              "Disconnected load idle (F): no source reaches this copper island.");
}

TEST(IdealGroundRefusals, MalformedNetworksAreNamed) {
    struct Case {
        const char* name;
        std::function<void(Network&)> spoil;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no cells", [](Network& n) { n.cells.clear(); }, "The electrical network contains no copper nodes."},
        {"extra edge row",
         [](Network& n) {
             n.edges.conservativeResize(n.edges.rows() + 1, 2);
             n.edges.bottomRows(1).setZero();
         },
         "Invalid branch node index array."},
        {"node past the end", [](Network& n) { n.edges(0, 1) = 5; },
         "A branch references an invalid or identical pair of nodes."},
        {"negative node", [](Network& n) { n.edges(1, 0) = -1; },
         "A branch references an invalid or identical pair of nodes."},
        {"self loop", [](Network& n) { n.edges(2, 1) = n.edges(2, 0); },
         "A branch references an invalid or identical pair of nodes."},
        {"zero resistance", [](Network& n) { n.resistance[1] = 0.0; },
         "Every branch resistance must be finite and positive."},
        {"NaN resistance and bad length",
         [](Network& n) {
             n.resistance[0] = NaN;
             n.length[0] = -1.0;
         },
         "Every branch resistance must be finite and positive."},
        {"infinite area", [](Network& n) { n.area[2] = INFINITY; },
         "Every branch cross-section must be finite and positive."},
        {"short length array", [](Network& n) { n.length.conservativeResize(2); },
         "Every branch length must be finite and positive."},
        {"missing kind", [](Network& n) { n.kinds.pop_back(); }, "Missing branch geometry identity or type."},
        {"missing item id", [](Network& n) { n.item_ids.pop_back(); }, "Missing branch geometry identity or type."},
        {"zero thickness", [](Network& n) { n.cells[3].thickness = 0.0; },
         "A copper cell has invalid coordinates or thickness."},
        {"NaN coordinate", [](Network& n) { n.cells[0].y = NaN; },
         "A copper cell has invalid coordinates or thickness."},
        {"tiny resistance", [](Network& n) { n.resistance[0] = 5e-309; },
         "Branch conductance exceeds finite numerical range."},
    };
    for (const Case& c : cases) {
        Network net = strip(5, 0.004, 1e-3, 35e-6);
        c.spoil(net);
        EXPECT_EQ(error_of([&] { run(net, one_source_one_load(1.0)); }), c.message) << c.name;
    }
    // A branch of 1e-308 ohm is still a finite conductance.
    Network tiny = strip(5, 0.004, 1e-3, 35e-6);
    tiny.resistance[0] = 1e-308;
    EXPECT_EQ(error_of([&] { run(tiny, one_source_one_load(0.0)); }), "(no AnalysisError)");
}

TEST(IdealGroundRefusals, TerminalsThatCannotBePlaced) {
    struct Case {
        const char* name;
        std::function<void(Network&, SimulationConfig&)> spoil;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"unknown contact", [](Network&, SimulationConfig& c) { c.sources[0].contact = "J1.1"; },
         "Source S1 contact 'J1.1' does not resolve to copper on VCC. Select a pad/via on this net."},
        {"quote in contact", [](Network&, SimulationConfig& c) { c.loads[0].contact = "it's"; },
         "Load L1 contact \"it's\" does not resolve to copper on VCC. Select a pad/via on this net."},
        {"node out of range", [](Network& n, SimulationConfig&) { n.contact_nodes["A"] = 5; },
         "Source S1 contact 'A' has an invalid copper node."},
        {"empty weights", [](Network& n, SimulationConfig&) { n.contact_weights["B"] = {}; },
         "Load L1 contact 'B' has no copper area weights."},
        {"bad weighted node", [](Network& n, SimulationConfig&) { n.contact_weights["B"] = {{4, 0.5}, {9, 0.5}}; },
         "Load L1 contact 'B' has an invalid weighted copper node."},
        {"bad weight before bad node",
         [](Network& n, SimulationConfig&) { n.contact_weights["B"] = {{4, 0.0}, {9, 1.0}}; },
         "Load L1 contact 'B' has invalid copper area weights."},
        {"repeated node", [](Network& n, SimulationConfig&) { n.contact_weights["B"] = {{4, 0.5}, {4, 0.5}}; },
         "Load L1 contact 'B' weights must sum to one on distinct copper nodes."},
        {"weights sum off", [](Network& n, SimulationConfig&) { n.contact_weights["B"] = {{3, 0.5}, {4, 0.5 + 2e-8}}; },
         "Load L1 contact 'B' weights must sum to one on distinct copper nodes."},
        {"source before load",
         [](Network&, SimulationConfig& c) {
             c.loads[0].contact = "nowhere";
             c.sources[0].contact = "elsewhere";
         },
         "Source S1 contact 'elsewhere' does not resolve to copper on VCC. Select a pad/via on this net."},
        {"contact over two islands",
         [](Network& n, SimulationConfig&) {
             n.cells.push_back(make_cell(0.0, 0.01));
             n.contact_weights["B"] = {{4, 0.5}, {5, 0.5}};
         },
         "Load L1 contact spans disconnected copper fragments. Choose a contact on one connected copper region."},
        {"two ideal sources on one contact",
         [](Network&, SimulationConfig& c) {
             c.sources.push_back(c.sources[0]);
             c.sources[1].name = "S2";
         },
         "Two ideal sources share the same copper contact. Individual source currents would be indeterminate; "
         "combine them or use finite source resistances."},
    };
    for (const Case& c : cases) {
        Network net = strip(5, 0.004, 1e-3, 35e-6);
        auto config = one_source_one_load(1.0);
        c.spoil(net, config);
        EXPECT_EQ(error_of([&] { run(net, config); }), c.message) << c.name;
    }
    // Weights within 1e-8 of one are normalised and accepted; an ideal and
    // a finite source may share a contact.
    Network net = strip(5, 0.004, 1e-3, 35e-6);
    net.contact_weights["B"] = {{3, 0.25}, {4, 0.75 + 5e-9}};
    auto config = one_source_one_load(1.0);
    config.sources.push_back(config.sources[0]);
    config.sources[1].ideal = false;
    EXPECT_EQ(error_of([&] { run(net, config); }), "(no AnalysisError)");
}

TEST(IdealGroundWarnings, LimitsAreStrictAndListedInOrder) {
    Network net = strip(5, 0.004, 1e-3, 35e-6);
    add_branch(net, 3, 4, 1e-4, 1e-9, 1.6e-3, "via", "V1");
    add_branch(net, 2, 3, 1e-4, 1e-9, 1.6e-3, "pad barrel", "P1");
    auto config = one_source_one_load(3.0);
    config.sources[0].max_current = 2.0;
    config.via_current_limit = 0.5;
    config.density_limit = 1e6;
    config.drop_limit_percent = 1e-3;
    config.tolerance = 1e-13;
    Results r = run(net, config);
    ASSERT_EQ(r.warnings.size(), 6u);
    EXPECT_EQ(r.warnings[0],
              "Requested solver tolerance is below 1e-12; residual and conservation acceptance use a 1e-12 "
              "numerical floor.");
    EXPECT_EQ(r.warnings[1], "Source S1: 3 A exceeds its configured 2 A magnitude limit.");
    EXPECT_EQ(r.warnings[2].rfind("Maximum voltage drop ", 0), 0u) << r.warnings[2];
    EXPECT_NE(r.warnings[2].find("mV exceeds the configured 0.001% warning limit."), std::string::npos);
    EXPECT_EQ(r.warnings[3].rfind("Peak reconstructed copper current density ", 0), 0u) << r.warnings[3];
    EXPECT_EQ(r.warnings[4].rfind("Via V1: ", 0), 0u) << r.warnings[4];
    EXPECT_EQ(r.warnings[5].rfind("Pad Barrel P1: ", 0), 0u) << r.warnings[5];
    const Json& vias = r.stats["via_metrics"];
    ASSERT_EQ(vias.size(), 2u);
    std::vector<std::string> keys;
    for (auto it = vias[0].begin(); it != vias[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "branch", "kind", "from_layer", "to_layer", "resistance",
                                              "current", "density", "drop", "loss"}));
    EXPECT_EQ(vias[0]["branch"].get<int>(), 4);
    const double via_current = vias[0]["current"].get<double>();
    EXPECT_NEAR(vias[0]["drop"].get<double>(), via_current * 1e-4, 1e-15);
    // A source current exactly at its limit warns of nothing.
    auto quiet = one_source_one_load(2.0);
    quiet.sources[0].max_current = 2.0;
    Results calm = run(strip(5, 0.004, 1e-3, 35e-6), quiet);
    EXPECT_TRUE(calm.warnings.empty());
}

TEST(IdealGroundRun, StatisticsProgressAndCancel) {
    std::vector<std::pair<std::string, double>> reports;
    Progress progress = [&](const std::string& m, double f) { reports.emplace_back(m, f); };
    Network net = strip(5, 0.004, 1e-3, 35e-6);
    Results r = run(net, one_source_one_load(1.0), progress);
    const std::vector<std::pair<std::string, double>> expected = {
        {"Stamping sparse conductance equations", 0.72},
        {"Solving 6 sparse voltage/terminal equations", 0.8},
        {"Reconstructing current density and checking conservation", 0.92},
        {"DC analysis complete", 1.0}};
    EXPECT_EQ(reports, expected);
    std::vector<std::string> keys;
    for (auto it = r.stats.begin(); it != r.stats.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> solver_keys = {
        "nodes", "branches", "mesh_size", "matrix_assembly_seconds", "reconstruction_seconds", "solve_seconds",
        "residual", "source_voltage_residual", "factor_reused", "factor_seconds", "total_load_current",
        "copper_loss", "source_loss", "source_power", "load_power", "current_balance", "power_balance",
        "max_drop", "max_density", "min_voltage", "max_voltage", "floating_nodes", "via_metrics",
        "reference_source", "current_definition", "density_definition", "iterations", "nonlinear_residual",
        "return_model"};
    EXPECT_EQ(keys, solver_keys);
    EXPECT_EQ(r.stats["nodes"].get<int>(), 5);
    EXPECT_EQ(r.stats["reference_source"].get<std::string>(), "S1");
    EXPECT_GE(r.stats["solve_seconds"].get<double>(), r.stats["reconstruction_seconds"].get<double>());
    EXPECT_EQ(r.load_currents, std::vector<double>{1.0});

    // No loads: the integer 0 as total load current.
    auto no_loads = one_source_one_load(1.0);
    no_loads.loads.clear();
    Results idle = run(net, no_loads);
    EXPECT_TRUE(idle.stats["total_load_current"].is_number_integer());
    EXPECT_EQ(idle.stats["load_power"].get<double>(), 0.0);

    // A set token stops the run at its first poll.
    CancelEvent event;
    event.set();
    EXPECT_THROW(run(net, one_source_one_load(1.0), {}, Cancel(event)), AnalysisCancelled);
}

TEST(IdealGroundRun, FactorisationIsReusedWhileOnlyTheRightHandSideChanges) {
    clear_caches();
    auto shared = std::make_shared<const Network>(strip(30, 0.01, 1e-3, 35e-6));
    auto config = one_source_one_load(1.0, false, 0.02);
    EXPECT_FALSE(solve(shared, config).stats["factor_reused"].get<bool>());
    EXPECT_TRUE(solve(shared, config).stats["factor_reused"].get<bool>());
    config.loads[0].current = 1.7;
    config.sources[0].voltage = 3.3;
    EXPECT_TRUE(solve(shared, config).stats["factor_reused"].get<bool>());
    config.sources[0].resistance = 0.03;
    EXPECT_FALSE(solve(shared, config).stats["factor_reused"].get<bool>());
}

// An nx x ny plane of square cells, first node `first`; contacts "west" and
// "east" spread over its first and last columns, "mid" on its centre cell.
Network plane(int nx, int ny, double h, int first = 0) {
    Network net;
    net.edges.resize(0, 2);
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) net.cells.push_back(make_cell(i * h, (j + first) * h));
    auto id = [&](int i, int j) { return static_cast<std::int64_t>(first + j * nx + i); };
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            if (i + 1 < nx) add_branch(net, id(i, j), id(i + 1, j), RHO / 35e-6, h * 35e-6, h, "copper_x", "zone");
            if (j + 1 < ny) add_branch(net, id(i, j), id(i, j + 1), RHO / 35e-6, h * 35e-6, h, "copper_y", "zone");
        }
    const std::string suffix = first == 0 ? "" : "2";
    for (const auto& [name, column] : {std::pair<std::string, int>{"west", 0}, {"east", nx - 1}}) {
        net.contact_nodes[name + suffix] = id(column, 0);
        for (int j = 0; j < ny; ++j) net.contact_weights[name + suffix].emplace_back(id(column, j), 1.0 / ny);
    }
    net.contact_nodes["mid" + suffix] = id(nx / 2, ny / 2);
    net.mesh_size = h;
    return net;
}

TEST(IdealGroundRun, CholeskyAgreesWithTheSparseLu) {
    // The same set-ups solved through the Cholesky factor and through the
    // sparse LU of the whole system: the answers differ only by rounding.
    Network two = plane(21, 11, 0.5e-3);
    {
        const Network other = plane(9, 5, 0.5e-3, 21 * 11);
        for (const Cell& c : other.cells) two.cells.push_back(c);
        for (int b = 0; b < other.edges.rows(); ++b)
            add_branch(two, other.edges(b, 0), other.edges(b, 1), other.resistance[b], other.area[b],
                       other.length[b], other.kinds[b], "zone");
        for (const auto& [key, node] : other.contact_nodes) two.contact_nodes[key] = node;
        for (const auto& [key, weights] : other.contact_weights) two.contact_weights[key] = weights;
    }
    auto source = [](const std::string& contact, double volts, bool ideal, double resistance) {
        Source s;
        s.name = s.contact = contact;
        s.voltage = volts;
        s.ideal = ideal;
        s.resistance = resistance;
        s.max_current = 100.0;
        return s;
    };
    auto load = [](const std::string& contact, double amps) {
        Load l;
        l.name = l.contact = contact;
        l.current = amps;
        return l;
    };
    const struct Case {
        const char* what;
        std::vector<Source> sources;
        std::vector<Load> loads;
    } cases[] = {
        {"resistive source over a column", {source("west", 5.0, false, 0.02)}, {load("east", 3.0)}},
        {"ideal source over a column", {source("west", 5.0, true, 0.0)}, {load("east", 3.0), load("mid", 1.0)}},
        {"two sources on one island", {source("west", 5.0, true, 0.0), source("mid", 4.9, false, 0.01)},
         {load("east", 2.0)}},
        {"two islands at 5 V and 3.3 V", {source("west", 5.0, false, 0.05), source("west2", 3.3, true, 0.0)},
         {load("east", 1.5), load("east2", 0.5), load("mid2", 0.25)}},
    };
    const auto shared = std::make_shared<const Network>(two);
    for (const Case& c : cases) {
        SimulationConfig config;
        config.sources = c.sources;
        config.loads = c.loads;
        clear_caches();
        const Results cholesky = solve(shared, config);
        EXPECT_EQ(cached_cholesky_count(), 1u) << c.what;
        SolveProbe lu;
        lu.factor = [](FactorHint& hint) { hint.options.method = FactorMethod::SparseLU; };
        clear_caches();
        const Results reference = solve(shared, config, {}, {}, lu);
        EXPECT_EQ(cached_cholesky_count(), 0u) << c.what;
        for (Eigen::Index i = 0; i < reference.voltage.size(); ++i) {
            if (std::isnan(reference.voltage[i])) {
                EXPECT_TRUE(std::isnan(cholesky.voltage[i])) << c.what << " node " << i;
                continue;
            }
            EXPECT_NEAR(cholesky.voltage[i], reference.voltage[i], 1e-9 * std::abs(reference.voltage[i]))
                << c.what << " node " << i;
        }
        for (std::size_t k = 0; k < reference.source_currents.size(); ++k)
            EXPECT_NEAR(cholesky.source_currents[k], reference.source_currents[k],
                        1e-9 * std::abs(reference.source_currents[k]))
                << c.what << " source " << k;
        // The drop itself, not only the voltage, agrees closely.
        EXPECT_NEAR(cholesky.stats["max_drop"].get<double>(), reference.stats["max_drop"].get<double>(),
                    1e-9 * reference.stats["max_drop"].get<double>())
            << c.what;
    }
}

// A wide plane built at once (add_branch grows the arrays one branch at a
// time): nx x ny square cells of pitch h, contacts "west" and "east" spread
// evenly over its first and last columns and "mid" on its centre cell; then
// a strip of eight cells beside it joined by a spread barrel to the four
// cells around the centre (contact "tail" on its far end), and an island of
// four cells no source reaches. With `shuffled` the branches come in a
// random order instead of the mesh's.
Network wide_plane(int nx, int ny, double h, bool shuffled) {
    Network net;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) net.cells.push_back(make_cell(i * h, j * h));
    const std::int64_t plane = static_cast<std::int64_t>(net.cells.size());
    for (int i = 0; i < 12; ++i) net.cells.push_back(make_cell(i * h, -2e-3, 35e-6, 1));
    const auto id = [&](int i, int j) { return static_cast<std::int64_t>(j * nx + i); };
    struct Branch {
        std::int64_t a, b;
        double r, area;
        const char* kind;
    };
    std::vector<Branch> list;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            if (i + 1 < nx) list.push_back({id(i, j), id(i + 1, j), RHO / 35e-6, h * 35e-6, "copper_x"});
            if (j + 1 < ny) list.push_back({id(i, j), id(i, j + 1), RHO / 35e-6, h * 35e-6, "copper_y"});
        }
    for (std::int64_t k = 0; k + 1 < 12; ++k)
        if (k != 7) list.push_back({plane + k, plane + k + 1, 2e-3, 1e-8, "copper_x"});
    if (shuffled) std::shuffle(list.begin(), list.end(), std::mt19937(11));
    const std::int64_t barrel = static_cast<std::int64_t>(list.size()) / 3;
    list.insert(list.begin() + barrel, Branch{id(nx / 2, ny / 2), plane, 1e-3, 1e-8, "via"});
    const auto count = static_cast<Eigen::Index>(list.size());
    net.edges.resize(count, 2);
    for (auto* array : {&net.resistance, &net.area, &net.length}) array->resize(count);
    for (Eigen::Index b = 0; b < count; ++b) {
        const Branch& branch = list[static_cast<std::size_t>(b)];
        net.edges(b, 0) = static_cast<std::int32_t>(branch.a);
        net.edges(b, 1) = static_cast<std::int32_t>(branch.b);
        net.resistance[b] = branch.r;
        net.area[b] = branch.area;
        net.length[b] = h;
        net.kinds.push_back(branch.kind);
        net.item_ids.push_back(branch.kind == std::string("via") ? "V1" : "zone");
    }
    net.spread_ends[barrel] = {ContactWeights{{id(nx / 2, ny / 2), 0.25},
                                              {id(nx / 2 + 1, ny / 2), 0.25},
                                              {id(nx / 2, ny / 2 + 1), 0.25},
                                              {id(nx / 2 + 1, ny / 2 + 1), 0.25}},
                               ContactWeights{{plane, 1.0}}};
    for (const auto& [name, column] : {std::pair<std::string, int>{"west", 0}, {"east", nx - 1}}) {
        net.contact_nodes[name] = id(column, 0);
        for (int j = 0; j < ny; ++j) net.contact_weights[name].emplace_back(id(column, j), 1.0 / ny);
    }
    net.contact_nodes["mid"] = id(nx / 4, ny / 3);
    net.contact_nodes["tail"] = plane + 7;
    net.mesh_size = h;
    return net;
}

// Whether two arrays hold the same bits.
bool same_bits(const RealArray& a, const RealArray& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// Every figure of two results, bit for bit; the stage timings aside.
void expect_same_figures(const Results& a, const Results& b, const std::string& what) {
    const std::pair<const char*, const RealArray Results::*> arrays[] = {{"voltage", &Results::voltage},
                                                                         {"branch_current", &Results::branch_current},
                                                                         {"branch_density", &Results::branch_density},
                                                                         {"branch_loss", &Results::branch_loss},
                                                                         {"cell_current", &Results::cell_current},
                                                                         {"cell_density", &Results::cell_density},
                                                                         {"cell_loss", &Results::cell_loss},
                                                                         {"jx", &Results::jx},
                                                                         {"jy", &Results::jy},
                                                                         {"drop_reference", &Results::drop_reference}};
    for (const auto& [name, member] : arrays) EXPECT_TRUE(same_bits(a.*member, b.*member)) << what << ": " << name;
    EXPECT_TRUE(std::memcmp(a.source_currents.data(), b.source_currents.data(),
                            sizeof(double) * a.source_currents.size()) == 0 &&
                a.source_currents.size() == b.source_currents.size())
        << what;
    EXPECT_EQ(Json(a.load_voltages).dump(), Json(b.load_voltages).dump()) << what;
    Json sa = a.stats, sb = b.stats;
    for (const char* timing :
         {"matrix_assembly_seconds", "reconstruction_seconds", "solve_seconds", "factor_seconds"}) {
        sa.erase(timing);
        sb.erase(timing);
    }
    EXPECT_EQ(sa.dump(), sb.dump()) << what;
    EXPECT_EQ(a.warnings, b.warnings) << what;
    EXPECT_EQ(Json(a.load_metrics).dump(), Json(b.load_metrics).dump()) << what;
}

TEST(IdealGroundRun, EveryFigureIsTheSameOnAnyThreadCount) {
    // A plane of 57,600 cells: the node blocks the assembly and the
    // reconstruction share out, over the branch chunks that reach them,
    // with the branches in mesh order and shuffled. The source spreads over
    // the west column and the load over the east one, so the plane is a strip
    // of width W = ny h: its drop is I rho L / (W t) on any thread count.
    const int nx = 240, ny = 240;
    const double h = 0.25e-3, I = 3.0;
    Source west;
    west.name = west.contact = "west";
    west.voltage = 5.0;
    west.ideal = true;
    west.max_current = 100.0;
    Source mid = west;
    mid.name = mid.contact = "mid";
    mid.voltage = 4.9999;
    mid.ideal = false;
    mid.resistance = 0.01;
    Load east;
    east.name = east.contact = "east";
    east.current = I;
    Load tail = east;
    tail.name = tail.contact = "tail";
    tail.current = 0.5;
    SimulationConfig strip_like, crowded;
    strip_like.sources = {west};
    strip_like.loads = {east};
    crowded.sources = {west, mid};
    crowded.loads = {east, tail};
    for (bool shuffled : {false, true}) {
        const auto net = std::make_shared<const Network>(wide_plane(nx, ny, h, shuffled));
        for (const SimulationConfig* config : {&strip_like, &crowded}) {
            const std::string what = std::string(shuffled ? "shuffled, " : "mesh order, ") +
                                     (config == &strip_like ? "one source" : "two sources, two loads");
            clear_caches();
            const Results one = solve(net, *config, {}, {}, {}, 1);
            EXPECT_EQ(one.stats["floating_nodes"].get<std::int64_t>(), 4) << what;
            for (unsigned threads : {2u, 3u, 8u}) {
                clear_caches();
                expect_same_figures(one, solve(net, *config, {}, {}, {}, threads),
                                    what + " on " + std::to_string(threads));
            }
            if (config != &strip_like) continue;
            const double expected = RHO * (nx - 1) * h / (ny * h * 35e-6);
            EXPECT_NEAR((5.0 - one.load_voltages[0]) / I, expected, 1e-6 * expected) << what;
        }
    }
}

TEST(IdealGroundPhysics, SpreadBarrelsJoinTheWeightedMeansOfTheirEnds) {
    // Top copper a1 - a2 (r1) fed by an ideal 5 V source on a1; a barrel of
    // resistance R from the weighted mean of a1, a2 (w, 1 - w) to that of
    // b1, b2 (u, 1 - u) on the bottom copper, joined by r2; the load I on
    // b1. The barrel hands w I to a1 and (1 - w) I to a2, so
    //   v(a2) = V - (1 - w) I r1,   mean(a) = V - (1 - w)^2 I r1,
    //   v(b1) = mean(a) - I R - (1 - u)^2 I r2.
    // Copper c1 - c2 with a barrel to d1 carries no source: it floats.
    const double V = 5.0, I = 1.5, r1 = 0.002, r2 = 0.003, R = 0.004;
    const struct Case {
        const char* what;
        double w, u;
        bool bottom_spread;  // false: the second end is b1 alone (u = 1)
    } cases[] = {
        {"even first end, single second end", 0.5, 1.0, false},
        {"uneven first end, single second end", 0.8, 1.0, false},
        {"both ends spread", 0.3, 0.6, true},
    };
    for (const Case& c : cases) {
        Network net;
        net.edges.resize(0, 2);
        // a1 a2 b1 b2 c1 c2 d1
        for (int layer : {0, 0, 1, 1, 0, 0, 1}) net.cells.push_back(make_cell(0.0, 0.0, 35e-6, layer));
        add_branch(net, 0, 1, r1, 1e-8, 1e-3, "copper_x");
        add_branch(net, 2, 3, r2, 1e-8, 1e-3, "copper_x");
        add_branch(net, 4, 5, r1, 1e-8, 1e-3, "copper_x");
        add_branch(net, 0, 2, R, 1e-8, 1.6e-3, "via", "V1");
        add_branch(net, 4, 6, R, 1e-8, 1.6e-3, "via", "V2");
        net.spread_ends[3] = {ContactWeights{{0, c.w}, {1, 1.0 - c.w}},
                              c.bottom_spread ? ContactWeights{{2, c.u}, {3, 1.0 - c.u}} : ContactWeights{{2, 1.0}}};
        net.spread_ends[4] = {ContactWeights{{4, 0.5}, {5, 0.5}}, ContactWeights{{6, 1.0}}};
        net.contact_nodes["A"] = 0;
        net.contact_nodes["B"] = 2;
        net.mesh_size = 1e-3;
        const SimulationConfig config = one_source_one_load(I);
        clear_caches();
        const Results r = run(net, config);
        // Sparse and symmetric: the Cholesky factor takes it.
        EXPECT_EQ(cached_cholesky_count(), 1u) << c.what;
        const double mean_a = V - (1.0 - c.w) * (1.0 - c.w) * I * r1;
        const double tol = 1e-12 * V;
        EXPECT_NEAR(r.voltage[0], V, tol) << c.what;
        EXPECT_NEAR(r.voltage[1], V - (1.0 - c.w) * I * r1, tol) << c.what;
        EXPECT_NEAR(r.voltage[2], mean_a - I * R - (1.0 - c.u) * (1.0 - c.u) * I * r2, tol) << c.what;
        EXPECT_NEAR(r.branch_current[3], I, 1e-12 * I) << c.what;
        EXPECT_NEAR(r.branch_current[0], (1.0 - c.w) * I, 1e-12 * I) << c.what;
        EXPECT_NEAR(r.source_currents[0], I, 1e-12 * I) << c.what;
        for (int node : {4, 5, 6}) EXPECT_TRUE(std::isnan(r.voltage[node])) << c.what << " node " << node;
        EXPECT_EQ(r.stats["floating_nodes"].get<std::int64_t>(), 3) << c.what;
        EXPECT_NEAR(r.voltage[3], r.voltage[2] + (1.0 - c.u) * I * r2, tol) << c.what;
    }
}

TEST(IdealGroundRun, DependentIdealSourcesAreSingular) {
    // Three ideal sources: on node 0, on node 1 and half on each; the third
    // constraint is the mean of the other two.
    Network net = strip(2, 0.001, 1e-3, 35e-6);
    net.contact_weights["M"] = {{0, 0.5}, {1, 0.5}};
    net.contact_nodes["M"] = 0;
    SimulationConfig config = one_source_one_load(0.0);
    config.loads.clear();
    for (const char* contact : {"B", "M"}) {
        Source s = config.sources[0];
        s.name = contact;
        s.contact = contact;
        config.sources.push_back(s);
    }
    EXPECT_EQ(error_of([&] { run(net, config); }),
              "The sparse system is singular or numerically unstable. Check dependent ideal source constraints and "
              "copper connectivity.");
}

TEST(IdealGroundRun, OnlyExactConstantCurrentLoadsStayHere) {
    // Any other kind, even one differing in case or by a blank, goes to the
    // circuit solve: its statistics carry no density definition, and it
    // refuses kinds it does not know.
    Network net = strip(5, 0.004, 1e-3, 35e-6);
    struct Case {
        std::string kind;
        std::string outcome;
    };
    for (const Case& c : {Case{LOAD_CONSTANT_CURRENT, "own"}, Case{LOAD_CONSTANT_POWER, "circuit"},
                          Case{"constant current", "Load L1: unknown load equation."},
                          Case{"Constant Current ", "Load L1: unknown load equation."}}) {
        auto config = one_source_one_load(0.5);
        config.loads[0].kind = c.kind;
        config.loads[0].power = 1.0;
        std::string outcome;
        try {
            outcome = run(net, config).stats.contains("density_definition") ? "own" : "circuit";
        } catch (const AnalysisError& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << repr(c.kind);
    }
    auto none = one_source_one_load(0.5);
    none.loads.clear();
    EXPECT_TRUE(run(net, none).stats.contains("density_definition"));
}

// --- the adaptive pass's choice of refinement points --------------------------------

// A row of cells 1 mm apart on one layer, joined by planar branches, with a
// pilot voltage per cell and no density.
struct Row {
    Network net;
    Results pilot;
};
Row row_of(const std::vector<double>& voltage, double pitch = 1e-3) {
    Row r;
    for (std::size_t i = 0; i < voltage.size(); ++i) r.net.cells.push_back(make_cell(i * pitch, 0.0));
    r.net.edges.resize(0, 2);
    for (std::size_t i = 0; i + 1 < voltage.size(); ++i)
        add_branch(r.net, static_cast<std::int64_t>(i), static_cast<std::int64_t>(i + 1), 1e-3, 1e-8, pitch, "copper_x");
    r.pilot.voltage = Eigen::Map<const RealArray>(voltage.data(), static_cast<Eigen::Index>(voltage.size()));
    r.pilot.cell_density = RealArray::Zero(static_cast<Eigen::Index>(voltage.size()));
    return r;
}

std::vector<double> xs(const std::vector<GradientPoint>& points) {
    std::vector<double> out;
    for (const auto& p : points) out.push_back(std::round(p.x * 1e6) / 1e3);  // mm
    return out;
}

// --- the solution guards -----------------------------------------------------------------

TEST(IdealGroundGuards, SentencesAndNumberFormats) {
    // Each network's solution is known exactly, so every figure below follows
    // from the change made to it before the guards look.
    // One cell holding an ideal 5 V source and a 1 A load: variables
    // (deviation 0 V, source current 1 A).
    Network cell;
    cell.cells = {make_cell(0.0, 0.0)};
    cell.edges.resize(0, 2);
    cell.contact_nodes = {{"A", 0}, {"B", 0}};
    cell.mesh_size = 1e-3;
    // A source spread over a 100-cell strip: a change of its current lands on
    // 100 nodes at once, each passing a loose tolerance, the sum not.
    Network spread = strip(100, 1e-3, 1.0, 35e-6);
    for (std::int64_t k = 0; k < 100; ++k) spread.contact_weights["A"].emplace_back(k, 0.01);
    // Two such islands fed at 5 V and 0.5 V, 0.1 A drawn from each: moving
    // current from one source to the other keeps every node and the current
    // balance within bounds, and gains (5 - 0.5) V times the current moved.
    Network pair = strip(100, 1e-3, 1.0, 35e-6);
    for (int i = 0; i < 100; ++i) pair.cells.push_back(make_cell(i * 1e-5, 1e-2));
    for (std::int64_t i = 100; i + 1 < 200; ++i) add_branch(pair, i, i + 1, pair.resistance[0], 35e-6, 1e-5, "copper_x");
    for (std::int64_t k = 0; k < 100; ++k) {
        pair.contact_weights["A"].emplace_back(k, 0.01);
        pair.contact_weights["C"].emplace_back(100 + k, 0.01);
    }
    pair.contact_nodes["C"] = 100;
    pair.contact_nodes["D"] = 199;
    SimulationConfig two = one_source_one_load(0.1);
    two.sources.push_back(two.sources[0]);
    two.sources[1].name = "S2";
    two.sources[1].contact = "C";
    two.sources[1].voltage = 0.5;
    two.loads.push_back(two.loads[0]);
    two.loads[1].name = "L2";
    two.loads[1].contact = "D";

    auto with = [](SimulationConfig config, double tolerance, double volts = 5.0) {
        config.tolerance = tolerance;
        config.sources[0].voltage = volts;
        return config;
    };
    const SimulationConfig one_amp = one_source_one_load(1.0);
    struct Case {
        const char* name;
        const Network* net;
        SimulationConfig config;
        std::function<void(Eigen::VectorXd&)> change;
        std::string message;
    };
    const std::string nodal = " Refine/check the mesh and source model.";
    const std::vector<Case> cases = {
        {"NaN deviation", &cell, one_amp, [](Eigen::VectorXd& x) { x[0] = NaN; },
         "The sparse solve returned nonfinite voltages or source currents."},
        {"infinite source current", &cell, one_amp, [](Eigen::VectorXd& x) { x[1] = INFINITY; },
         "The sparse solve returned nonfinite voltages or source currents."},
        // 0.25 A missing at the node, over a current scale of 1.25 A.
        {"source current 1.25 A", &cell, one_amp, [](Eigen::VectorXd& x) { x[1] += 0.25; },
         "Nodal residual 0.2 exceeds solver tolerance 1e-08." + nodal},
        {"three digits of the residual", &cell, one_amp, [](Eigen::VectorXd& x) { x[1] += 0.140625; },
         "Nodal residual 0.123 exceeds solver tolerance 1e-08." + nodal},
        // The floor 1e-12 decides; the sentence names the tolerance asked for.
        {"below the floor", &cell, with(one_amp, 1e-14), [](Eigen::VectorXd& x) { x[1] += 5e-13; }, "(solved)"},
        {"above the floor", &cell, with(one_amp, 1e-14), [](Eigen::VectorXd& x) { x[1] += 2.5e-12; },
         "Nodal residual 2.5e-12 exceeds solver tolerance 1e-14." + nodal},
        {"terminal 1 mV high", &cell, one_amp, [](Eigen::VectorXd& x) { x[0] += 1e-3; },
         "Source terminal voltage residual 0.001 V exceeds tolerance."},
        {"six digits of the terminal error", &cell, one_amp, [](Eigen::VectorXd& x) { x[0] -= 1.23456789e-3; },
         "Source terminal voltage residual 0.00123457 V exceeds tolerance."},
        // The terminal limit is the tolerance times the reference voltage: 1.2e-5 V at 12 V.
        {"terminal within 12 V limit", &cell, with(one_amp, 1e-6, 12.0), [](Eigen::VectorXd& x) { x[0] += 1.1e-5; },
         "(solved)"},
        {"terminal beyond 12 V limit", &cell, with(one_amp, 1e-6, 12.0), [](Eigen::VectorXd& x) { x[0] += 1.3e-5; },
         "Source terminal voltage residual 1.3e-05 V exceeds tolerance."},
        {"spread source 0.05 A high", &spread, with(one_amp, 1e-3), [](Eigen::VectorXd& x) { x[100] += 0.05; },
         "Current balance failed: 0.05 A."},
        {"spread source 0.0123456789 A low", &spread, with(one_amp, 1e-3),
         [](Eigen::VectorXd& x) { x[100] -= 0.0123456789; }, "Current balance failed: -0.0123457 A."},
        {"0.05 A moved to the 5 V source", &pair, with(two, 1e-3), [](Eigen::VectorXd& x) { x[200] += 0.05, x[201] -= 0.05; },
         "Power balance failed: 0.225 W."},
        {"0.02 A moved to the 0.5 V source", &pair, with(two, 1e-3),
         [](Eigen::VectorXd& x) { x[200] -= 0.02, x[201] += 0.02; }, "Power balance failed: -0.09 W."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto net = std::make_shared<const Network>(*c.net);
        std::string message = "(solved)";
        try {
            solve(net, c.config, {}, {}, SolveProbe{c.change});
        } catch (const AnalysisError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
        // Unchanged, each network passes every guard.
        EXPECT_NO_THROW(solve(net, c.config));
    }
}

TEST(AdaptivePoints, SteepestFirstAndSpacedApart) {
    // Drops of 1, 5, 2, 4, 3 mV along five branches: steepest first, but a
    // point within 2 mm of a chosen one on the same net and layer is passed over.
    Row r = row_of({5.0, 4.999, 4.994, 4.992, 4.988, 4.985});
    EXPECT_EQ(xs(gradient_points(r.net, r.pilot, 0.4e-3)), (std::vector<double>{1, 3, 4, 2, 0}));
    EXPECT_EQ(xs(gradient_points(r.net, r.pilot, 1e-3)), (std::vector<double>{1, 4}));  // exactly 2 mm blocks
    EXPECT_EQ(xs(gradient_points(r.net, r.pilot, 0.999e-3)), (std::vector<double>{1, 3}));  // a hair farther
    // Equal scores keep branch order.
    Row flat = row_of({1.0, 1.0, 1.0, 1.0});
    EXPECT_EQ(xs(gradient_points(flat.net, flat.pilot, 0.1e-3)), (std::vector<double>{0, 1, 2}));
    // The same place on another layer is another point.
    Row layered = row_of({1.0, 0.5});
    layered.net.cells.push_back(make_cell(0.0, 0.0, 35e-6, 31));
    layered.net.cells.push_back(make_cell(1e-3, 0.0, 35e-6, 31));
    add_branch(layered.net, 2, 3, 1e-3, 1e-8, 1e-3, "copper_x");
    layered.pilot.voltage = (RealArray(4) << 1.0, 0.5, 1.0, 0.6).finished();
    layered.pilot.cell_density = RealArray::Zero(4);
    const auto points = gradient_points(layered.net, layered.pilot, 1e-3);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].layer, 0);
    EXPECT_EQ(points[1].layer, 31);
}

TEST(AdaptivePoints, BarrelsZeroLengthsAndTheCap) {
    // Barrels never give points.
    Row vias = row_of({1.0, 0.0});
    vias.net.kinds = {"via"};
    EXPECT_TRUE(gradient_points(vias.net, vias.pilot, 1e-4).empty());
    // A zero-length branch with a voltage step would make the normaliser
    // infinite and every other score zero; it is left out instead.
    Row r = row_of({5.0, 4.999, 4.994, 4.992});
    r.net.length[0] = 0.0;
    EXPECT_EQ(xs(gradient_points(r.net, r.pilot, 0.1e-3)), (std::vector<double>{1, 2, 0}));
    // NaN voltages (copper no source reaches) score zero and come last.
    Row unknown = row_of({NaN, NaN, 1.0, 0.9});
    EXPECT_EQ(xs(gradient_points(unknown.net, unknown.pilot, 0.1e-3)), (std::vector<double>{2, 0, 1}));
    // At most 24 points.
    std::vector<double> ramp(60);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 5.0 - 0.001 * static_cast<double>(i * i);
    Row many = row_of(ramp);
    const auto capped = gradient_points(many.net, many.pilot, 0.1e-3);
    ASSERT_EQ(capped.size(), 24u);
    EXPECT_DOUBLE_EQ(capped.front().x, 58e-3);
}

}  // namespace
}  // namespace ostrilo
