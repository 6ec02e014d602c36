// The differential circuit solve checked against closed forms on hand-built
// copper: strips of cells in a chain (R = rho L / (w t)), two identical strips
// as power and return rails, a pad spread over many cells; series sources,
// constant-resistance and constant-power loads (V_L = (V + sqrt(V^2 - 4PR))/2).
// Then the refusals, the Newton failures, the warnings, the metric rows and the
// statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/cache.hpp"
#include "ostrilo/circuit.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace {

using Index = std::int64_t;
constexpr double RHO = 1.724e-08;
constexpr double PITCH = 1e-3;
constexpr double THICK = 35e-6;

// Hand-built copper: chains of cells along x, one per rail, with contacts.
class Copper {
public:
    // A chain of `count` cells of width `width` at height y; returns its first node.
    Index strip(int count, const std::string& net, double width = 1e-3, double y = 0.0) {
        const Index first = static_cast<Index>(net_.cells.size());
        for (int i = 0; i < count; ++i) {
            Cell c;
            c.x = i * PITCH;
            c.y = y;
            c.thickness = THICK;
            c.net = net;
            net_.cells.push_back(c);
        }
        for (int i = 0; i + 1 < count; ++i)
            branch(first + i, first + i + 1, RHO * PITCH / (width * THICK), width * THICK, "copper_x");
        return first;
    }
    void branch(Index a, Index b, double r, double area, const std::string& kind, const std::string& id = "T1") {
        edges_.push_back({a, b});
        r_.push_back(r);
        area_.push_back(area);
        net_.kinds.push_back(kind);
        net_.item_ids.push_back(id);
    }
    void contact(const std::string& key, Index node) { net_.contact_nodes[key] = node; }
    void contact(const std::string& key, ContactWeights weights) {
        net_.contact_nodes[key] = weights.front().first;
        net_.contact_weights[key] = std::move(weights);
    }
    Network& raw() { return net_; }
    std::shared_ptr<const Network> build() const {
        Network n = net_;
        n.edges.resize(static_cast<Index>(edges_.size()), 2);
        n.resistance.resize(static_cast<Index>(r_.size()));
        n.area.resize(static_cast<Index>(r_.size()));
        n.length.resize(static_cast<Index>(r_.size()));
        for (std::size_t k = 0; k < edges_.size(); ++k) {
            n.edges(static_cast<Index>(k), 0) = edges_[k].first;
            n.edges(static_cast<Index>(k), 1) = edges_[k].second;
            n.resistance[static_cast<Index>(k)] = r_[k];
            n.area[static_cast<Index>(k)] = area_[k];
            n.length[static_cast<Index>(k)] = PITCH;
        }
        n.mesh_size = PITCH;
        return std::make_shared<const Network>(std::move(n));
    }

private:
    Network net_;
    std::vector<std::pair<Index, Index>> edges_;
    std::vector<double> r_, area_;
};

double strip_resistance(int count, double width = 1e-3) { return RHO * PITCH * (count - 1) / (width * THICK); }

// A square plane of side x side cells, every branch of resistance `r`, with
// contact "A" on the first corner cell and "B" on the opposite corner.
std::shared_ptr<const Network> plane(int side, double r) {
    Copper c;
    for (int j = 0; j < side; ++j) c.strip(side, "VCC", 1e-3, j * PITCH);
    for (int j = 0; j + 1 < side; ++j)
        for (int i = 0; i < side; ++i) c.branch(j * side + i, (j + 1) * side + i, r, 1e-3 * THICK, "copper_y");
    c.contact("A", 0);
    c.contact("B", side * side - 1);
    Network n = *c.build();
    n.resistance.setConstant(r);
    return std::make_shared<const Network>(std::move(n));
}

Source source(const std::string& contact, double voltage, double resistance, bool ideal = false,
              const std::string& return_contact = "") {
    Source s;
    s.name = "S1";
    s.contact = contact;
    s.voltage = voltage;
    s.resistance = resistance;
    s.ideal = ideal;
    s.max_current = 100.0;
    s.return_contact = return_contact;
    return s;
}

Load load(const std::string& kind, double value, const std::string& contact = "B",
          const std::string& return_contact = "") {
    Load l;
    l.name = "L1";
    l.contact = contact;
    l.return_contact = return_contact;
    l.kind = kind;
    if (kind == LOAD_CONSTANT_CURRENT) l.current = value;
    if (kind == LOAD_CONSTANT_RESISTANCE) l.resistance = value;
    if (kind == LOAD_CONSTANT_POWER) l.power = value;
    return l;
}

SimulationConfig setup(std::vector<Source> sources, std::vector<Load> loads) {
    SimulationConfig c;
    c.sources = std::move(sources);
    c.loads = std::move(loads);
    return c;
}

std::string failure(const std::shared_ptr<const Network>& net, const SimulationConfig& config) {
    try {
        solve_circuit(net, config);
    } catch (const AnalysisError& e) {
        return e.what();
    }
    return "(solved)";
}

// --- closed forms on one rail with an ideal ground ------------------------------------------

struct ClosedForm {
    const char* name;
    Source source;
    Load load;
    double width;  // strip width, m
    // Expected load voltage from the source voltage and the total series resistance.
    std::function<double(double v, double r)> load_voltage;
    std::function<double(double v, double r)> load_current;
};

TEST(CircuitClosedForm, SeriesSourceStripAndLoadKinds) {
    const std::vector<ClosedForm> cases = {
        {"ideal source, 1 A constant current", source("A", 5.0, 0.0, true), load(LOAD_CONSTANT_CURRENT, 1.0), 1e-3,
         [](double v, double r) { return v - 1.0 * r; }, [](double, double) { return 1.0; }},
        {"0.1 ohm source, 2.5 ohm constant resistance", source("A", 5.0, 0.1), load(LOAD_CONSTANT_RESISTANCE, 2.5),
         1e-3, [](double v, double r) { return v * 2.5 / (2.5 + r); },
         [](double v, double r) { return v / (2.5 + r); }},
        {"0.1 ohm source, 10 W constant power", source("A", 5.0, 0.1), load(LOAD_CONSTANT_POWER, 10.0), 1e-3,
         [](double v, double r) { return (v + std::sqrt(v * v - 4.0 * 10.0 * r)) / 2.0; },
         [](double v, double r) { return 2.0 * 10.0 / (v + std::sqrt(v * v - 4.0 * 10.0 * r)); }},
        {"ideal 3.3 V source, 1 W constant power", source("A", 3.3, 0.0, true), load(LOAD_CONSTANT_POWER, 1.0), 1e-3,
         [](double v, double r) { return (v + std::sqrt(v * v - 4.0 * 1.0 * r)) / 2.0; },
         [](double v, double r) { return 2.0 * 1.0 / (v + std::sqrt(v * v - 4.0 * 1.0 * r)); }},
    };
    for (const ClosedForm& c : cases) {
        SCOPED_TRACE(c.name);
        Copper copper;
        const Index first = copper.strip(12, "VCC", c.width);
        copper.contact("A", first);
        copper.contact("B", first + 11);
        const SimulationConfig config = setup({c.source}, {c.load});
        const Results r = solve_circuit(copper.build(), config);
        const double series = (c.source.ideal ? 0.0 : c.source.resistance) + strip_resistance(12, c.width);
        const double v = c.load_voltage(c.source.voltage, series);
        const double i = c.load_current(c.source.voltage, series);
        EXPECT_NEAR(r.load_voltages.at(0), v, 1e-9 * c.source.voltage);
        EXPECT_NEAR(r.load_currents.at(0), i, 1e-8 * i);
        EXPECT_NEAR(r.source_currents.at(0), i, 1e-8 * i);
        // Copper loss is I^2 R of the strip; the source's own loss I^2 r.
        EXPECT_NEAR(r.stats["copper_loss"].get<double>(), i * i * strip_resistance(12, c.width), 1e-8 * i * i);
        EXPECT_NEAR(r.stats["load_power"].get<double>(), v * i, 1e-8 * v * i);
        const double delivered = r.source_currents[0];
        EXPECT_NEAR(r.voltage[first], c.source.voltage - delivered * (c.source.ideal ? 0.0 : c.source.resistance),
                    1e-12);
        EXPECT_EQ(r.stats["floating_nodes"].get<Index>(), 0);
        // Interior cells of a strip carrying I along +x: jx = I / (w t), cell current I.
        for (Index k = first + 1; k < first + 11; ++k) {
            EXPECT_NEAR(r.jx[k], i / (c.width * THICK), 1e-6 * i / (c.width * THICK));
            EXPECT_NEAR(r.jy[k], 0.0, 1e-9);
            EXPECT_NEAR(r.cell_current[k], i, 1e-8 * i);
        }
        EXPECT_NEAR(r.cell_current[first + 11], i, 1e-8 * i);  // half branch plus half terminal
    }
}

// A resistor load whose terminals are whole columns of a wide band (rows of
// cells joined across): by symmetry every row carries the same current, so
// I = V / (r + R + rho L / (W t)) per rail, whatever the pads' cell counts.
// Each terminal's cells meet only the load's own current unknown, never each
// other, so a tall pad costs a line of entries, not a square.
TEST(CircuitClosedForm, ResistorLoadOverTallPadsMatchesTheBand) {
    struct Case {
        const char* name;
        int rows;
        bool finite_return;
    };
    const std::vector<Case> cases = {
        {"one row, ideal ground", 1, false},
        {"600-cell pads, ideal ground", 600, false},
        {"600-cell pads on both rails", 600, true},
    };
    constexpr int LENGTH = 8;
    constexpr double WIDTH = 1e-4, LOAD = 0.75, VOLTS = 3.3, SOURCE_R = 0.02;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Copper copper;
        auto band = [&](const std::string& net, double y0) {
            const Index first = copper.strip(LENGTH, net, WIDTH, y0);
            for (int j = 1; j < c.rows; ++j) copper.strip(LENGTH, net, WIDTH, y0 + j * PITCH);
            for (int j = 0; j + 1 < c.rows; ++j)
                for (int i = 0; i < LENGTH; ++i)
                    copper.branch(first + j * LENGTH + i, first + (j + 1) * LENGTH + i, RHO * PITCH / (WIDTH * THICK),
                                  WIDTH * THICK, "copper_y");
            auto column = [&](int i) {
                ContactWeights pad;
                for (int j = 0; j < c.rows; ++j) pad.emplace_back(first + j * LENGTH + i, 1.0 / c.rows);
                return pad;
            };
            return std::make_pair(column(0), column(LENGTH - 1));
        };
        const auto [a, b] = band("VCC", 0.0);
        copper.contact("A", a);
        copper.contact("B", b);
        SimulationConfig config = setup({source("A", VOLTS, SOURCE_R, false, c.finite_return ? "RA" : "")},
                                        {load(LOAD_CONSTANT_RESISTANCE, LOAD, "B", c.finite_return ? "RB" : "")});
        if (c.finite_return) {
            const auto [ra, rb] = band("GND", (c.rows + 5) * PITCH);
            copper.contact("RA", ra);
            copper.contact("RB", rb);
            config.ideal_ground = false;
            config.return_net = "GND";
        }
        const Results r = solve_circuit(copper.build(), config);
        const double rail = strip_resistance(LENGTH, WIDTH) / c.rows;
        const double i = VOLTS / (SOURCE_R + LOAD + (c.finite_return ? 2.0 : 1.0) * rail);
        EXPECT_NEAR(r.load_currents.at(0), i, 1e-9 * i);
        EXPECT_NEAR(r.source_currents.at(0), i, 1e-9 * i);
        EXPECT_NEAR(r.stats["load_power"].get<double>(), i * i * LOAD, 1e-9 * i * i * LOAD);
        EXPECT_NEAR(r.stats["copper_loss"].get<double>(), i * i * (c.finite_return ? 2.0 : 1.0) * rail,
                    1e-8 * i * i * rail);
    }
}

TEST(CircuitClosedForm, ConstantPowerAcceptanceFigures) {
    // A wide short copper strip makes the copper drop negligible beside 0.1 ohm.
    Copper copper;
    const Index first = copper.strip(3, "VCC", 2.0);
    copper.contact("A", first);
    copper.contact("B", first + 2);
    const Results r = solve_circuit(copper.build(), setup({source("A", 5.0, 0.1)}, {load(LOAD_CONSTANT_POWER, 10.0)}));
    EXPECT_EQ(fmt_g(r.load_voltages[0], 6), "4.79129");
    EXPECT_EQ(fmt_g(r.load_currents[0], 6), "2.08712");
    EXPECT_GT(r.stats["iterations"].get<Index>(), 1);
    EXPECT_LE(r.stats["nonlinear_residual"].get<double>(), 1e-8);
}

TEST(CircuitClosedForm, ConstantPowerPadOverManyCellsPassesConservation) {
    // A 16-cell load pad with equal weights: at the first solution every pad
    // node's residual is 1/16 of the load current, within a loose tolerance of
    // 0.07, although the load's whole current is still missing.
    Copper copper;
    const Index first = copper.strip(20, "VCC", 5e-3);
    copper.contact("A", first);
    ContactWeights pad;
    for (int k = 4; k < 20; ++k) pad.emplace_back(first + k, 1.0 / 16.0);
    copper.contact("PAD", pad);
    SimulationConfig config = setup({source("A", 5.0, 0.1)}, {load(LOAD_CONSTANT_POWER, 10.0, "PAD")});
    config.nonlinear_tolerance = 0.07;
    const Results r = solve_circuit(copper.build(), config);
    const double delivered = std::abs(r.source_currents[0]);
    EXPECT_LE(std::abs(r.stats["current_balance"].get<double>()), 0.7 * std::max(1.0, delivered));
    EXPECT_GT(r.stats["iterations"].get<Index>(), 1);
    EXPECT_NEAR(r.load_currents[0] * r.load_voltages[0], 10.0, 1e-9);
    EXPECT_NEAR(r.source_currents[0], r.load_currents[0], 0.07 * r.load_currents[0]);
}

TEST(CircuitClosedForm, ConstantPowerOverVeryLowResistanceCopper) {
    // 3 nano-ohm branches: every node deviation carries the source's 20 mV
    // internal drop, and its rounding, times 3e8 S, leaves nanoamperes at every
    // node that add up over the plane beyond a bound blind to them. The copper
    // is negligible: V_L = (V + sqrt(V^2 - 4 P r)) / 2 with the source's r.
    const auto net = plane(20, 3e-9);
    const Results r = solve_circuit(net, setup({source("A", 5.0, 0.05)}, {load(LOAD_CONSTANT_POWER, 2.0)}));
    const double v = (5.0 + std::sqrt(25.0 - 4.0 * 2.0 * 0.05)) / 2.0;
    EXPECT_NEAR(r.load_voltages[0], v, 1e-8);
    EXPECT_NEAR(r.load_currents[0], 2.0 / v, 1e-8);
    EXPECT_LE(r.stats["nonlinear_residual"].get<double>(), 1e-8);
    EXPECT_NEAR(r.stats["source_loss"].get<double>(), 0.05 * (2.0 / v) * (2.0 / v), 1e-8);
}

TEST(CircuitClosedForm, TwoIdealSourcesOnOneStripDriveTheirDifference) {
    // 5 V at one end and 4.9 V at the other: 0.1 V across the strip's resistance.
    Copper copper;
    const Index first = copper.strip(10, "VCC");
    copper.contact("A", first);
    copper.contact("B", first + 9);
    Source high = source("A", 5.0, 0.0, true), low = source("B", 4.9, 0.0, true);
    low.name = "S2";
    const Results r = solve_circuit(copper.build(), setup({high, low}, {}));
    const double i = 0.1 / strip_resistance(10);
    EXPECT_NEAR(r.source_currents[0], i, 1e-9 * i);
    EXPECT_NEAR(r.source_currents[1], -i, 1e-9 * i);
    EXPECT_NEAR(r.voltage[first + 9], 4.9, 1e-12);
    EXPECT_TRUE(r.load_metrics.empty());
    EXPECT_EQ(r.stats["max_drop"], 0);
    EXPECT_TRUE(r.stats["max_drop"].is_number_integer());
}

// --- Newton outcomes ------------------------------------------------------------------

TEST(CircuitNewton, FailureSentences) {
    Copper copper;
    const Index first = copper.strip(4, "VCC", 0.05);
    copper.contact("A", first);
    copper.contact("B", first + 3);
    const auto net = copper.build();

    // Above V^2 / 4R no operating point exists.
    const std::string over = failure(net, setup({source("A", 5.0, 0.1)}, {load(LOAD_CONSTANT_POWER, 70.0)}));
    EXPECT_TRUE(over.rfind("Constant-power load cannot converge: voltage collapse or excessive demand.", 0) == 0 ||
                over.rfind("Nonlinear solve failed after ", 0) == 0)
        << over;

    // The first solution (constant-power loads draw nothing) is already below 0.2 V.
    EXPECT_EQ(failure(net, setup({source("A", 0.15, 0.1)}, {load(LOAD_CONSTANT_POWER, 0.01)})),
              "Constant-power voltage collapse: load voltage is below its configured minimum.");

    // One iteration: at the first solution the whole load current P/V is the
    // residual, and P/V over the current scale P/V is 1.
    SimulationConfig one = setup({source("A", 5.0, 0.1)}, {load(LOAD_CONSTANT_POWER, 10.0)});
    one.nonlinear_max_iterations = 1;
    EXPECT_EQ(failure(net, one), "Nonlinear solve failed after 1 iterations; residual 1.");
}

TEST(CircuitNewton, LastStepMeetingToleranceConverges) {
    Copper copper;
    const Index first = copper.strip(4, "VCC", 0.05);
    copper.contact("A", first);
    copper.contact("B", first + 3);
    const auto net = copper.build();
    SimulationConfig config = setup({source("A", 5.0, 0.1)}, {load(LOAD_CONSTANT_POWER, 10.0)});
    const Results free_run = solve_circuit(net, config);
    const Index needed = free_run.stats["iterations"].get<Index>();  // converged at the start of this one
    ASSERT_GT(needed, 2);
    config.nonlinear_max_iterations = needed - 1;  // its last step reaches the tolerance
    const Results tight = solve_circuit(net, config);
    EXPECT_EQ(tight.stats["iterations"].get<Index>(), needed - 1);
    EXPECT_LE(tight.stats["nonlinear_residual"].get<double>(), config.nonlinear_tolerance);
    EXPECT_EQ(tight.load_voltages[0], free_run.load_voltages[0]);
    config.nonlinear_max_iterations = needed - 2;
    EXPECT_EQ(
        failure(net, config).rfind("Nonlinear solve failed after " + std::to_string(needed - 2) + " iterations", 0),
        0u);
}

TEST(CircuitNewton, PointMeetingToleranceButRefusedEndsWithTheRefusal) {
    // The 16-cell pad of the conservation test: its first solution meets a
    // loose tolerance of 0.07 node by node, while the load's 2 A at 5 V are
    // missing from the balance. When the iteration cannot go on from such a
    // point, the run names the check the point failed.
    Copper copper;
    const Index first = copper.strip(20, "VCC", 5e-3);
    copper.contact("A", first);
    ContactWeights pad;
    for (int k = 4; k < 20; ++k) pad.emplace_back(first + k, 1.0 / 16.0);
    copper.contact("PAD", pad);
    const auto net = copper.build();
    struct Case {
        const char* name;
        double step_fraction;  // of every Newton step, as the solve returns it
        Index max_iterations;
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        {"line search finds no decrease", 0.0, 60, "Current/power conservation failed: -2 A, -10 W."},
        {"iterations run out", 1e-3, 1, "Current/power conservation failed: -1.99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulationConfig config = setup({source("A", 5.0, 0.1)}, {load(LOAD_CONSTANT_POWER, 10.0, "PAD")});
        config.nonlinear_tolerance = 0.07;
        config.nonlinear_max_iterations = c.max_iterations;
        int solves = 0;
        CircuitProbe probe{[&](Eigen::VectorXd& answer) {
            if (solves++ > 0) answer *= c.step_fraction;
        }};
        std::string message = "(solved)";
        try {
            solve_circuit(net, config, {}, {}, probe);
        } catch (const AnalysisError& e) {
            message = e.what();
        }
        EXPECT_EQ(message.rfind(c.expected_prefix, 0), 0u) << message;
        EXPECT_GT(solves, 1);
    }
}

TEST(CircuitNewton, DemandBeyondAnyOperatingPointIsNotReportedAsConvergedOrStalled) {
    // 1e300 W puts the current scale at 2e299 A, so residuals in volts vanish
    // beside it: a point the iteration reaches may meet the tolerance and then
    // fail the solution checks, which the run must then report. No operating
    // point exists, so the run never ends converged, nor "failed" with a
    // residual that met the tolerance.
    Copper copper;
    const Index first = copper.strip(4, "VCC", 0.05);
    copper.contact("A", first);
    copper.contact("B", first + 3);
    const SimulationConfig config = setup({source("A", 5.0, 0.1)}, {load(LOAD_CONSTANT_POWER, 1e300)});
    bool met = false;
    std::string message = "(solved)";
    try {
        solve_circuit(copper.build(), config, [&](const std::string& m, double) {
            const std::string prefix = ": residual ";
            const auto at = m.find(prefix);
            if (m.rfind("Nonlinear iteration", 0) == 0 && at != std::string::npos)
                met = met || std::stod(m.substr(at + prefix.size())) <= config.nonlinear_tolerance;
        });
    } catch (const AnalysisError& e) {
        message = e.what();
    }
    const bool check = message.rfind("Circuit conservation/port residual exceeds tolerance: ", 0) == 0 ||
                       message.rfind("Current/power conservation failed: ", 0) == 0;
    const bool cannot = message.rfind("Constant-power load cannot converge: ", 0) == 0;
    EXPECT_TRUE(check || (!met && cannot)) << message;
}

TEST(CircuitNewton, RepeatedSolveIsBitIdenticalAndReusesTheFirstFactorisation) {
    clear_caches();
    Copper copper;
    const Index first = copper.strip(30, "VCC");
    copper.contact("A", first);
    copper.contact("B", first + 29);
    const auto net = copper.build();
    const SimulationConfig config = setup({source("A", 5.0, 0.1)}, {load(LOAD_CONSTANT_POWER, 5.0)});
    std::vector<std::pair<std::string, double>> reports;
    const Results a = solve_circuit(net, config, [&](const std::string& m, double f) { reports.emplace_back(m, f); });
    const Results b = solve_circuit(net, config);
    EXPECT_FALSE(a.stats["factor_reused"].get<bool>());
    EXPECT_TRUE(b.stats["factor_reused"].get<bool>());
    for (Index i = 0; i < a.voltage.size(); ++i) EXPECT_EQ(a.voltage[i], b.voltage[i]);
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), std::make_pair(std::string("Solving differential source/load equations"), 0.8));
    EXPECT_EQ(reports[1].first.rfind("Nonlinear iteration 1: residual ", 0), 0u);
    EXPECT_EQ(reports[1].second, 0.82);
    EXPECT_EQ(reports.back(), std::make_pair(std::string("Differential DC analysis complete"), 1.0));
}

// --- finite return: two identical strips ------------------------------------------------

struct TwoRails {
    std::shared_ptr<const Network> net;
    Index power = 0;
    Index ret = 0;
};

TwoRails two_rails(int count) {
    Copper copper;
    TwoRails t;
    t.power = copper.strip(count, "VCC", 1e-3, 0.0);
    t.ret = copper.strip(count, "GND", 1e-3, 5e-3);
    copper.contact("A", t.power);
    copper.contact("B", t.power + count - 1);
    copper.contact("RA", t.ret);
    copper.contact("RB", t.ret + count - 1);
    t.net = copper.build();
    return t;
}

TEST(CircuitFiniteReturn, LoopDropIsTwiceTheOneRailDrop) {
    const TwoRails rails = two_rails(15);
    SimulationConfig finite = setup({source("A", 5.0, 0.0, true, "RA")}, {load(LOAD_CONSTANT_CURRENT, 2.0, "B", "RB")});
    finite.ideal_ground = false;
    const Results r = solve_circuit(rails.net, finite);
    const double one_rail = 2.0 * strip_resistance(15);
    EXPECT_NEAR(r.load_voltages[0], 5.0 - 2.0 * one_rail, 1e-10);
    const Json& row = r.load_metrics.at(0);
    EXPECT_NEAR(row["loop_drop"].get<double>(), 2.0 * one_rail, 1e-10);
    EXPECT_NEAR(row["positive_drop"].get<double>(), one_rail, 1e-10);
    EXPECT_NEAR(row["gnd"].get<double>(), one_rail, 1e-10);  // measured from the source's return pad
    EXPECT_NEAR(r.voltage[rails.ret], 0.0, 1e-15);
    EXPECT_EQ(r.stats["return_model"], "Finite Return Network");
    // The return rail carries the same current back: its branches flow towards the source.
    EXPECT_NEAR(r.branch_current[15], -2.0, 1e-9);

    // The same power strip alone against an ideal ground drops half as much.
    Copper alone;
    const Index first = alone.strip(15, "VCC");
    alone.contact("A", first);
    alone.contact("B", first + 14);
    const Results ideal =
        solve_circuit(alone.build(), setup({source("A", 5.0, 0.0, true)}, {load(LOAD_CONSTANT_CURRENT, 2.0)}));
    EXPECT_NEAR(5.0 - ideal.load_voltages[0], one_rail, 1e-10);
    EXPECT_NEAR(row["loop_drop"].get<double>(), 2.0 * (5.0 - ideal.load_voltages[0]), 1e-10);

    // A 5 W constant-power load behind a 0.05 ohm source: both strips are in series.
    finite.sources[0] = source("A", 5.0, 0.05, false, "RA");
    finite.loads[0] = load(LOAD_CONSTANT_POWER, 5.0, "B", "RB");
    const Results cp = solve_circuit(rails.net, finite);
    const double series = 0.05 + 2.0 * strip_resistance(15);
    EXPECT_NEAR(cp.load_voltages[0], (5.0 + std::sqrt(25.0 - 4.0 * 5.0 * series)) / 2.0, 1e-9);
    EXPECT_NEAR(cp.source_metrics[0]["internal_loss"].get<double>(),
                cp.source_currents[0] * cp.source_currents[0] * 0.05, 1e-12);
}

TEST(CircuitFiniteReturn, LabelOnBothRailsResolvesOnEachRail) {
    // "J1.1" names a power pad and a return pad; the merged map leads to the
    // return pad, each rail's own map to its own pad.
    Copper copper;
    const Index p = copper.strip(5, "VCC");
    const Index g = copper.strip(5, "GND", 1e-3, 5e-3);
    copper.contact("J1.1", g);
    copper.contact("B", p + 4);
    copper.contact("RB", g + 4);
    Network& raw = copper.raw();
    raw.rail_contact_nodes["VCC"] = {{"J1.1", p}, {"B", p + 4}};
    raw.rail_contact_nodes["GND"] = {{"J1.1", g}, {"RB", g + 4}};
    SimulationConfig config =
        setup({source("J1.1", 5.0, 0.0, true, "J1.1")}, {load(LOAD_CONSTANT_CURRENT, 1.0, "B", "RB")});
    config.ideal_ground = false;
    const Results r = solve_circuit(copper.build(), config);
    EXPECT_NEAR(r.load_voltages[0], 5.0 - 2.0 * strip_resistance(5), 1e-10);
    EXPECT_NEAR(r.load_metrics[0]["vcc"].get<double>(), 5.0 - strip_resistance(5), 1e-10);
    EXPECT_NEAR(contact_voltage(r, "J1.1", "VCC"), 5.0, 1e-12);
    EXPECT_NEAR(contact_voltage(r, "J1.1", "GND"), 0.0, 1e-12);
}

TEST(CircuitFiniteReturn, FloatingCircuitsGaugesAndRefusals) {
    // Two separate circuits (each a power strip and a return strip with its own
    // source) are referenced independently: each source's return pad reads 0 V.
    Copper copper;
    const Index p1 = copper.strip(4, "VCC"), g1 = copper.strip(4, "GND", 1e-3, 2e-3);
    const Index p2 = copper.strip(4, "VCC", 1e-3, 4e-3), g2 = copper.strip(4, "GND", 1e-3, 6e-3);
    copper.contact("P1", p1), copper.contact("G1", g1), copper.contact("P1L", p1 + 3), copper.contact("G1L", g1 + 3);
    copper.contact("P2", p2), copper.contact("G2", g2), copper.contact("P2L", p2 + 3), copper.contact("G2L", g2 + 3);
    const auto net = copper.build();
    Source s1 = source("P1", 5.0, 0.0, true, "G1"), s2 = source("P2", 3.3, 0.0, true, "G2");
    s2.name = "S2";
    SimulationConfig config = setup(
        {s1, s2}, {load(LOAD_CONSTANT_CURRENT, 1.0, "P1L", "G1L"), load(LOAD_CONSTANT_CURRENT, 0.5, "P2L", "G2L")});
    config.ideal_ground = false;
    const Results r = solve_circuit(net, config);
    EXPECT_NEAR(r.voltage[g1], 0.0, 1e-15);
    EXPECT_NEAR(r.voltage[g2], 0.0, 1e-15);
    EXPECT_NEAR(r.load_voltages[1], 3.3 - 2 * 0.5 * strip_resistance(4), 1e-10);

    config.loads[1].return_contact = "G1L";
    EXPECT_EQ(failure(net, config),
              "Load L1 bridges independently floating source circuits; add an explicit shared return connection.");
    config.loads[1].return_contact = "G2L";
    config.return_net = "";
    EXPECT_EQ(failure(net, config), "Select a return net.");
}

// --- the factorisation of the circuit system ----------------------------------------------

// The circuit system is a conductance block bordered by the source rows; the
// supernodal Cholesky of the anchored block with a Schur border must give the
// sparse LU's answers (to rounding) and the same Newton iterates, whatever the
// load kinds, return model and number of separate copper parts.
TEST(CircuitFactorisation, CholeskyOfTheConductanceBlockAgreesWithTheSparseLu) {
    const TwoRails rails = two_rails(15);
    const auto sheet = plane(12, 0.01);
    struct Case {
        const char* name;
        std::shared_ptr<const Network> net;
        SimulationConfig config;
        double load_voltage;  // closed form, NaN where there is none
    };
    auto finite = [](SimulationConfig c) {
        c.ideal_ground = false;
        return c;
    };
    const double loop = 0.05 + 2.0 * strip_resistance(15);
    const std::vector<Case> cases = {
        {"finite return, constant current", rails.net,
         finite(setup({source("A", 5.0, 0.0, true, "RA")}, {load(LOAD_CONSTANT_CURRENT, 2.0, "B", "RB")})),
         5.0 - 2.0 * 2.0 * strip_resistance(15)},
        {"finite return, 5 W constant power behind 0.05 ohm", rails.net,
         finite(setup({source("A", 5.0, 0.05, false, "RA")}, {load(LOAD_CONSTANT_POWER, 5.0, "B", "RB")})),
         (5.0 + std::sqrt(25.0 - 4.0 * 5.0 * loop)) / 2.0},
        {"finite return, 2.5 ohm constant resistance", rails.net,
         finite(setup({source("A", 5.0, 0.05, false, "RA")}, {load(LOAD_CONSTANT_RESISTANCE, 2.5, "B", "RB")})),
         5.0 * 2.5 / (2.5 + loop)},
        {"ideal ground plane, constant power and resistance", sheet,
         setup({source("A", 3.3, 0.02)}, {load(LOAD_CONSTANT_POWER, 2.0), load(LOAD_CONSTANT_RESISTANCE, 4.0)}),
         std::numeric_limits<double>::quiet_NaN()},
    };
    for (const Case& c : cases) {
        clear_caches();
        const Results cholesky = solve_circuit(c.net, c.config);
        EXPECT_EQ(cached_cholesky_count(), 1u) << c.name;
        CircuitProbe lu;
        lu.factor = [](FactorHint& hint) { hint.options.method = FactorMethod::SparseLU; };
        clear_caches();
        const Results sparse_lu = solve_circuit(c.net, c.config, {}, {}, lu);
        EXPECT_EQ(cached_cholesky_count(), 0u) << c.name;
        EXPECT_EQ(cholesky.stats["iterations"], sparse_lu.stats["iterations"]) << c.name;
        ASSERT_EQ(cholesky.voltage.size(), sparse_lu.voltage.size());
        for (Index i = 0; i < cholesky.voltage.size(); ++i)
            EXPECT_NEAR(cholesky.voltage[i], sparse_lu.voltage[i], 1e-9 * std::abs(sparse_lu.voltage[i]) + 1e-15)
                << c.name << " node " << i;
        EXPECT_NEAR(cholesky.source_currents[0], sparse_lu.source_currents[0],
                    1e-9 * std::abs(sparse_lu.source_currents[0])) << c.name;
        if (!std::isnan(c.load_voltage)) {
            EXPECT_NEAR(cholesky.load_voltages[0], c.load_voltage, 1e-9) << c.name;
        }
    }
}

// Power and return planes of side x side cells each, the return plane
// numbered after the power plane as in a joined two-rail network; contacts
// "A" and "RA" spread evenly over their first columns, "B" and "RB" over
// their last. With `barrel`, a spread barrel on the power plane from the
// four cells around its centre to a cell ten columns on.
std::shared_ptr<const Network> two_planes(int side, bool barrel) {
    Copper c;
    const double r = RHO * PITCH / (1e-3 * THICK);
    for (int rail = 0; rail < 2; ++rail) {
        const char* net = rail == 0 ? "VCC" : "GND";
        const Index first = static_cast<Index>(rail) * side * side;
        for (int j = 0; j < side; ++j) c.strip(side, net, 1e-3, (j + rail * (side + 5)) * PITCH);
        for (int j = 0; j + 1 < side; ++j)
            for (int i = 0; i < side; ++i)
                c.branch(first + j * side + i, first + (j + 1) * side + i, r, 1e-3 * THICK, "copper_y");
        ContactWeights west, east;
        for (int j = 0; j < side; ++j) {
            west.emplace_back(first + j * side, 1.0 / side);
            east.emplace_back(first + j * side + side - 1, 1.0 / side);
        }
        c.contact(rail == 0 ? "A" : "RA", west);
        c.contact(rail == 0 ? "B" : "RB", east);
    }
    if (barrel) {
        const Index centre = static_cast<Index>(side / 2) * side + side / 2;
        c.branch(centre, centre + 10, 1e-4, 1e-8, "via", "V1");
        const std::int64_t via = 4 * static_cast<std::int64_t>(side) * (side - 1);
        c.raw().spread_ends[via] = {
            ContactWeights{{centre, 0.25}, {centre + 1, 0.25}, {centre + side, 0.25}, {centre + side + 1, 0.25}},
            ContactWeights{{centre + 10, 1.0}}};
    }
    return c.build();
}

bool same_bits(const RealArray& a, const RealArray& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

TEST(CircuitFactorisation, EveryFigureIsTheSameOnAnyThreadCount) {
    // Two planes of 32,400 cells each: the node blocks the assembly and the
    // reconstruction share out. Without the barrel each plane is a strip of
    // width W between its contacts, R = rho L / (W t), and the constant-power
    // load sees V_L = (V + sqrt(V^2 - 4 P 2R)) / 2 on any thread count.
    const int side = 180;
    const double rail = RHO * (side - 1) * PITCH / (side * PITCH * THICK);
    const auto plain = two_planes(side, false), bridged = two_planes(side, true);
    auto finite = [](SimulationConfig c) {
        c.ideal_ground = false;
        return c;
    };
    const struct Case {
        const char* name;
        std::shared_ptr<const Network> net;
        SimulationConfig config;
        double load_voltage;  // closed form, NaN where there is none
    } cases[] = {
        {"5 W constant power", plain,
         finite(setup({source("A", 5.0, 0.0, true, "RA")}, {load(LOAD_CONSTANT_POWER, 5.0, "B", "RB")})),
         (5.0 + std::sqrt(25.0 - 4.0 * 5.0 * 2.0 * rail)) / 2.0},
        {"constant resistance over a barrel", bridged,
         finite(setup({source("A", 5.0, 0.05, false, "RA")}, {load(LOAD_CONSTANT_RESISTANCE, 2.5, "B", "RB")})),
         std::numeric_limits<double>::quiet_NaN()},
    };
    for (const Case& c : cases) {
        clear_caches();
        const Results one = solve_circuit(c.net, c.config, {}, {}, {}, 1);
        if (!std::isnan(c.load_voltage)) {
            EXPECT_NEAR(one.load_voltages[0], c.load_voltage, 1e-9) << c.name;
        }
        for (unsigned threads : {2u, 3u, 8u}) {
            clear_caches();
            const Results other = solve_circuit(c.net, c.config, {}, {}, {}, threads);
            const std::string what = std::string(c.name) + " on " + std::to_string(threads);
            for (const auto member : {&Results::voltage, &Results::branch_current, &Results::branch_density,
                                      &Results::branch_loss, &Results::cell_current, &Results::cell_density,
                                      &Results::cell_loss, &Results::jx, &Results::jy, &Results::drop_reference})
                EXPECT_TRUE(same_bits(one.*member, other.*member)) << what;
            EXPECT_EQ(Json(one.load_voltages).dump(), Json(other.load_voltages).dump()) << what;
            EXPECT_EQ(Json(one.source_currents).dump(), Json(other.source_currents).dump()) << what;
            EXPECT_EQ(one.stats["iterations"], other.stats["iterations"]) << what;
            EXPECT_EQ(one.stats["residual"].dump(), other.stats["residual"].dump()) << what;
            EXPECT_EQ(one.stats["via_metrics"].dump(), other.stats["via_metrics"].dump()) << what;
            EXPECT_EQ(one.stats["max_density"].dump(), other.stats["max_density"].dump()) << what;
        }
    }
}

// --- the solution guards -----------------------------------------------------------------

TEST(CircuitGuards, SentencesAndNumberFormats) {
    // A single cell holding an ideal 5 V source and a 1 A load: its solution is
    // exact (deviation 0, source current 1 A), so every figure below follows
    // from the change made to it. A source spread over a 100-cell strip puts a
    // change of its current on 100 nodes at once: each node passes a loose
    // tolerance, the balance does not.
    Copper cell;
    cell.strip(1, "VCC");
    cell.contact("A", 0);
    cell.contact("B", 0);
    Copper strip;
    strip.strip(100, "VCC");
    ContactWeights everywhere;
    for (Index k = 0; k < 100; ++k) everywhere.emplace_back(k, 0.01);
    strip.contact("A", everywhere);
    strip.contact("B", 99);
    const auto one_cell = cell.build();
    const auto spread = strip.build();
    struct Case {
        const char* name;
        std::shared_ptr<const Network> net;
        std::function<void(Eigen::VectorXd&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"NaN deviation", one_cell, [](Eigen::VectorXd& x) { x[0] = std::nan(""); },
         "Circuit returned nonfinite voltages or currents."},
        {"infinite source current", one_cell, [](Eigen::VectorXd& x) { x[1] = INFINITY; },
         "Circuit returned nonfinite voltages or currents."},
        {"source current 1.25 A", one_cell, [](Eigen::VectorXd& x) { x[1] += 0.25; },
         "Circuit conservation/port residual exceeds tolerance: 0.2, 0 V."},
        {"terminal 1 mV high", one_cell, [](Eigen::VectorXd& x) { x[0] += 1e-3; },
         "Circuit conservation/port residual exceeds tolerance: 0, 0.001 V."},
        {"terminal 20 uV low", one_cell, [](Eigen::VectorXd& x) { x[0] -= 2e-5; },
         "Circuit conservation/port residual exceeds tolerance: 0, 2e-05 V."},
        {"spread source 0.5 A high", spread, [](Eigen::VectorXd& x) { x[100] += 0.5; },
         "Current/power conservation failed: 0.5 A, 2.5 W."},
        {"spread source 0.123456789 A low", spread, [](Eigen::VectorXd& x) { x[100] -= 0.123456789; },
         "Current/power conservation failed: -0.123457 A, -0.617284 W."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulationConfig config = setup({source("A", 5.0, 0.0, true)}, {load(LOAD_CONSTANT_CURRENT, 1.0)});
        config.nonlinear_tolerance = 1e-3;  // the node bound 1e-2 passes a spread change; 1e-8 stays on volts
        std::string message = "(solved)";
        try {
            solve_circuit(c.net, config, {}, {}, CircuitProbe{c.change});
        } catch (const AnalysisError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
        // Unchanged, each circuit passes every guard.
        EXPECT_NO_THROW(solve_circuit(c.net, config));
    }
}

TEST(CircuitGuards, FailedFactorisationIsSingularButMemoryRunningOutIsNot) {
    // The 5 V, 0.1 ohm source and 10 W load of the closed form: the first
    // solve and the Newton steps alike. A failed factorisation is the singular
    // circuit, with the failure as its cause; memory running out passes
    // through as itself, whichever solve it hits.
    Copper copper;
    const Index first = copper.strip(4, "VCC", 0.05);
    copper.contact("A", first);
    copper.contact("B", first + 3);
    const auto net = copper.build();
    const SimulationConfig config = setup({source("A", 5.0, 0.1)}, {load(LOAD_CONSTANT_POWER, 10.0)});
    for (const int failing : {0, 1, 2}) {  // the first solve, the first and the second Newton step
        SCOPED_TRACE(failing);
        for (const bool memory : {false, true}) {
            int calls = 0;
            CircuitProbe probe;
            probe.factorise = [&] {
                if (calls++ != failing) return;
                if (memory) throw std::bad_alloc();
                throw FactorError("matrix is exactly singular");
            };
            try {
                solve_circuit(net, config, {}, {}, probe);
                ADD_FAILURE() << "solved";
            } catch (const AnalysisError& e) {
                EXPECT_FALSE(memory) << e.what();
                EXPECT_STREQ(e.what(),
                             "Singular circuit: check return connectivity and dependent ideal source constraints.");
                try {
                    std::rethrow_if_nested(e);
                    ADD_FAILURE() << "no cause";
                } catch (const FactorError& cause) {
                    EXPECT_STREQ(cause.what(), "matrix is exactly singular");
                }
            } catch (const std::bad_alloc&) {
                EXPECT_TRUE(memory);
            }
            EXPECT_EQ(calls, failing + 1);
        }
    }
}

// --- refusals ---------------------------------------------------------------------------

TEST(CircuitRefusals, NetworkTerminalAndTopologyChecksInOrder) {
    struct Case {
        const char* name;
        std::function<void(Copper&, SimulationConfig&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no cells", [](Copper& c, SimulationConfig&) { c = Copper(); },
         "Invalid empty copper network or branch shape."},
        {"kinds short", [](Copper& c, SimulationConfig&) { c.raw().kinds.pop_back(); },
         "Missing copper branch identity/type."},
        {"zero thickness", [](Copper& c, SimulationConfig&) { c.raw().cells[2].thickness = 0.0; },
         "Invalid copper cell coordinates/thickness."},
        {"NaN x", [](Copper& c, SimulationConfig&) { c.raw().cells[0].x = std::nan(""); },
         "Invalid copper cell coordinates/thickness."},
        {"self branch", [](Copper& c, SimulationConfig&) { c.branch(3, 3, 1.0, 1.0, "copper_x"); },
         "Invalid copper branch endpoints."},
        {"end out of range", [](Copper& c, SimulationConfig&) { c.branch(0, 6, 1.0, 1.0, "copper_x"); },
         "Invalid copper branch endpoints."},
        {"zero area", [](Copper& c, SimulationConfig&) { c.branch(0, 2, 1.0, 0.0, "copper_x"); },
         "Every copper branch requires positive finite R, area and length."},
        {"infinite R", [](Copper& c, SimulationConfig&) { c.branch(0, 2, INFINITY, 1.0, "copper_x"); },
         "Every copper branch requires positive finite R, area and length."},
        {"missing contact", [](Copper&, SimulationConfig& s) { s.loads[0].contact = "U3.5"; },
         "Contact 'U3.5' does not resolve on VCC."},
        {"quote in key", [](Copper&, SimulationConfig& s) { s.sources[0].contact = "it's"; },
         "Contact \"it's\" does not resolve on VCC."},
        {"sum off by 2e-8",
         [](Copper& c, SimulationConfig&) {
             c.contact("B", {{4, 0.5}, {5, 0.5 + 2e-8}});
         },
         "Contact 'B' has invalid finite-area weights."},
        {"node twice",
         [](Copper& c, SimulationConfig&) {
             c.contact("B", {{4, 0.5}, {4, 0.5}});
         },
         "Contact 'B' has invalid finite-area weights."},
        {"wrong net", [](Copper& c, SimulationConfig&) { c.raw().cells[5].net = "GND"; },
         "Contact 'B' belongs to the wrong net; expected VCC."},
        {"terminal on two islands",
         [](Copper& c, SimulationConfig&) {
             const Index far = c.strip(2, "VCC", 1e-3, 1e-2);
             c.contact("B", {{5, 0.5}, {far, 0.5}});
         },
         "A terminal spans disconnected copper fragments."},
        {"load on an island without a source",
         [](Copper& c, SimulationConfig&) { c.contact("B", c.strip(2, "VCC", 1e-3, 1e-2)); },
         "Disconnected L1 terminal: no source reaches its power/return island."},
        {"two ideal sources on the same pads",
         [](Copper&, SimulationConfig& s) {
             s.sources[0].ideal = true;
             s.sources.push_back(s.sources[0]);
         },
         "Singular circuit: check return connectivity and dependent ideal source constraints."},
        {"conductance overflow", [](Copper& c, SimulationConfig&) { c.branch(0, 2, 1e-310, 1.0, "copper_x"); },
         "Copper conductance exceeds the finite numerical range."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Copper copper;
        const Index first = copper.strip(6, "VCC");
        copper.contact("A", first);
        copper.contact("B", first + 5);
        SimulationConfig config = setup({source("A", 5.0, 0.025)}, {load(LOAD_CONSTANT_CURRENT, 1.0)});
        c.change(copper, config);
        EXPECT_EQ(failure(copper.build(), config), c.message);
    }
}

TEST(CircuitRefusals, CancelStopsTheRun) {
    Copper copper;
    copper.strip(3, "VCC");
    copper.contact("A", 0);
    copper.contact("B", 2);
    EXPECT_THROW(solve_circuit(copper.build(), setup({source("A", 5.0, 0.1)}, {load(LOAD_CONSTANT_CURRENT, 1.0)}), {},
                               Cancel(std::function<bool()>([] { return true; }))),
                 AnalysisCancelled);
}

// --- warnings, statistics and metric rows --------------------------------------------------

TEST(CircuitResult, WarningsEscapeNamesAndKeepTheirOrder) {
    Copper copper;
    const Index first = copper.strip(6, "VCC");
    copper.strip(3, "VCC", 1e-3, 1e-2);  // an island no source reaches
    // A barrel of three segments beside the strip, all over the via limit: one sentence.
    for (int k = 0; k < 3; ++k) copper.branch(first + 2, first + 3, 1e-4, 1e-8, "via", "V\n1");
    copper.contact("A", first);
    copper.contact("B", first + 3);
    copper.raw().warnings = {"Board note.", "3 floating copper nodes remain UNKNOWN."};
    Source s = source("A", 5.0, 0.025);
    s.name = "S1\nWARNING: forged";
    s.max_current = 1.0;
    Load l = load(LOAD_CONSTANT_CURRENT, 300.0);  // more than the source can push: negative load voltage
    l.name = "L\r1";
    SimulationConfig config = setup({s}, {l});
    config.via_current_limit = 1e-9;
    const Results r = solve_circuit(copper.build(), config);
    const std::vector<std::string> expected = {
        "Board note.",
        "3 floating copper nodes remain UNKNOWN.",
        "Source S1\\nWARNING: forged: 300 A exceeds its configured current warning limit.",
        "Peak electrical current density exceeds its configured warning limit; no thermal rating is inferred.",
        "Load loop drop exceeds the configured voltage-drop warning threshold.",
        "Load L\\r1: negative differential voltage; the constant-current boundary may be physically infeasible.",
        "Barrel V\\n1: current exceeds the configured via warning threshold.",
    };
    EXPECT_EQ(r.warnings, expected);
    for (const std::string& w : r.warnings) EXPECT_EQ(w.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(r.stats["floating_nodes"].get<Index>(), 3);
    EXPECT_TRUE(std::isnan(r.voltage[6]) && std::isnan(r.cell_current[6]) && std::isnan(r.branch_current[5]));
    const Json& vias = r.stats["via_metrics"];
    ASSERT_EQ(vias.size(), 3u);
    EXPECT_EQ(vias[0]["branch"].get<Index>(), 7);
    EXPECT_EQ(vias[0]["id"], "V\n1");  // the row keeps the id unconverted
    EXPECT_NEAR(vias[0]["drop"].get<double>(), r.voltage[first + 2] - r.voltage[first + 3], 1e-12);
}

TEST(CircuitResult, StatisticsAndMetricRows) {
    Copper copper;
    const Index first = copper.strip(5, "VCC", 0.5);
    copper.contact("A", first);
    copper.contact("B", first + 4);
    Load cr = load(LOAD_CONSTANT_RESISTANCE, 2.5);
    cr.name = "L2";
    const Results r =
        solve_circuit(copper.build(), setup({source("A", 5.0, 0.025)}, {load(LOAD_CONSTANT_CURRENT, 2.0), cr}));
    std::vector<std::string> keys;
    for (const auto& item : r.stats.items()) keys.push_back(item.key());
    const std::vector<std::string> expected = {"nodes",
                                               "branches",
                                               "mesh_size",
                                               "solve_seconds",
                                               "matrix_assembly_seconds",
                                               "residual",
                                               "source_voltage_residual",
                                               "iterations",
                                               "nonlinear_residual",
                                               "factor_reused",
                                               "factor_seconds",
                                               "total_load_current",
                                               "copper_loss",
                                               "source_loss",
                                               "source_power",
                                               "load_power",
                                               "current_balance",
                                               "power_balance",
                                               "max_drop",
                                               "max_density",
                                               "min_voltage",
                                               "max_voltage",
                                               "floating_nodes",
                                               "via_metrics",
                                               "reference_source",
                                               "return_model",
                                               "current_definition"};
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(r.stats["nodes"].is_number_integer());
    EXPECT_TRUE(r.stats["iterations"].is_number_integer());
    EXPECT_EQ(r.stats["iterations"].get<Index>(), 1);
    EXPECT_EQ(r.stats["nonlinear_residual"].get<double>(), 0.0);
    EXPECT_EQ(r.stats["reference_source"], "S1");

    const double i = r.source_currents[0];
    const Json& src = r.source_metrics.at(0);
    EXPECT_NEAR(src["power"].get<double>(), 5.0 * i, 1e-12);
    EXPECT_NEAR(src["internal_loss"].get<double>(), i * i * 0.025, 1e-12);
    EXPECT_NEAR(contact_voltage(r, "A"), 5.0 - 0.025 * i, 1e-12);
    const Json& cc = r.load_metrics.at(0);
    EXPECT_EQ(cc["requested_current"].get<double>(), 2.0);
    EXPECT_TRUE(r.load_metrics.at(1)["requested_current"].is_null());
    EXPECT_EQ(cc["gnd"].get<double>(), 0.0);
    EXPECT_NEAR(r.load_currents[1], r.load_voltages[1] / 2.5, 1e-12);
}

TEST(CircuitResult, DecorationOfAnIdealGroundResult) {
    // The 5 V, 0.025 ohm source delivering 2 A: terminal 4.95 V, 10 W, 0.1 W.
    auto net = std::make_shared<Network>();
    net->cells.resize(2);
    net->contact_nodes = {{"A", 0}, {"B", 1}, {"E", 1}};
    net->contact_weights = {{"E", {}}};
    Results r;
    r.network = net;
    r.voltage = Eigen::Vector2d(4.95, 4.9);
    r.reference_voltage = 5.0;
    r.source_currents = {2.0};
    r.load_voltages = {4.9};
    r.stats["residual"] = 1e-12;
    r.stats["current_definition"] = "old";
    SimulationConfig config = setup({source("A", 5.0, 0.025)}, {load(LOAD_CONSTANT_CURRENT, 2.0)});
    decorate_results(r, config);
    decorate_results(r, config);  // a second pass changes nothing
    EXPECT_EQ(contact_voltage(r, "A"), 4.95);
    EXPECT_EQ(contact_voltage(r, "E"), 0.0);
    EXPECT_TRUE(std::isnan(contact_voltage(r, "missing")));
    EXPECT_EQ(r.load_currents, std::vector<double>{2.0});
    ASSERT_EQ(r.source_metrics.size(), 1u);
    EXPECT_EQ(r.source_metrics[0].dump(),
              R"({"name":"S1","contact":"A","return_contact":"","current":2.0,"power":10.0,"internal_loss":0.1})");
    ASSERT_EQ(r.load_metrics.size(), 1u);
    EXPECT_NEAR(r.load_metrics[0]["positive_drop"].get<double>(), 0.1, 1e-12);
    std::vector<std::string> keys;
    for (const auto& item : r.stats.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"residual", "current_definition", "iterations", "nonlinear_residual",
                                              "return_model"}));
    EXPECT_EQ(r.stats["nonlinear_residual"].get<double>(), 1e-12);
    EXPECT_EQ(r.stats["return_model"], "Ideal Ground");

    Results bare;
    bare.network = net;
    EXPECT_THROW(decorate_results(bare, config), LookupError);
}

// --- the two-rail network meshed from board copper ---------------------------------------

constexpr double MM = 1e-3;

// Two identical 20 mm x 2 mm copper strips: VCC at y 0..2 mm, GND at y 4..6 mm,
// with 1 mm pads at both ends. The left pads of both rails share the label
// "X.1" (same reference and pad number on both nets).
BoardData two_strip_board() {
    BoardData b;
    b.layers = {Layer{0, "F.Cu", THICK, 0.0}};
    b.nets = {"GND", "VCC"};
    const auto add = [&](const std::string& id, const std::string& kind, const std::string& net, Geom g) {
        CopperItem item;
        item.id = id;
        item.kind = copper_kind_of(kind);
        item.net = net;
        item.layer = 0;
        item.polygon = std::move(g);
        b.items.push_back(std::move(item));
    };
    const auto pad = [&](const std::string& id, const std::string& label, const std::string& net, double x0,
                         double y0) {
        add(id + ":0", "pad", net, make_box(x0 * MM, y0 * MM, (x0 + 1) * MM, (y0 + 1) * MM));
        Contact c;
        c.id = id;
        c.label = label;
        c.net = net;
        c.x = (x0 + 0.5) * MM;
        c.y = (y0 + 0.5) * MM;
        c.layers = {0};
        c.item_ids = {id + ":0"};
        b.contacts.push_back(std::move(c));
    };
    for (const auto& [net, y] : {std::pair<std::string, double>{"VCC", 0.0}, {"GND", 4.0}}) {
        add("zone-" + net + ":0", "zone", net, make_box(0, y * MM, 20 * MM, (y + 2) * MM));
        pad("pad-" + net + "-left", "X.1", net, 0.0, y + 0.5);
        pad("pad-" + net + "-right", net == "VCC" ? "J2.1" : "J2.2", net, 19.0, y + 0.5);
    }
    return b;
}

SimulationConfig two_strip_setup(bool ideal_ground) {
    SimulationConfig c =
        setup({source("X.1", 5.0, 0.0, true, "X.1")}, {load(LOAD_CONSTANT_CURRENT, 2.0, "J2.1", "J2.2")});
    c.ideal_ground = ideal_ground;
    c.mesh_size = 0.5 * MM;
    c.copper_thickness = THICK;
    return c;
}

TEST(CircuitLoopNetwork, JoinsTheRailsInOneNumbering) {
    const BoardData board = two_strip_board();
    const SimulationConfig config = two_strip_setup(false);
    const Network joined = build_loop_network(board, config);
    SimulationConfig power_only = config;
    power_only.ideal_ground = true;
    const Network p = build_network(board, power_only);
    const Index offset = static_cast<Index>(p.cells.size());
    ASSERT_GT(joined.cells.size(), p.cells.size());
    for (std::size_t i = 0; i < joined.cells.size(); ++i)
        EXPECT_EQ(joined.cells[i].net, static_cast<Index>(i) < offset ? "VCC" : "GND");
    for (Index k = 0; k < joined.edges.rows(); ++k)
        EXPECT_EQ(joined.edges(k, 0) < offset, joined.edges(k, 1) < offset) << "branch " << k << " joins the rails";

    // Ids are unique to a rail; the shared label leads to the return pad in the
    // merged map and to each rail's own pad in the rail maps.
    EXPECT_LT(joined.contact_nodes.at("pad-VCC-right"), offset);
    EXPECT_GE(joined.contact_nodes.at("pad-GND-right"), offset);
    EXPECT_GE(joined.contact_nodes.at("X.1"), offset);
    EXPECT_LT(joined.rail_contact_nodes.at("VCC").at("X.1"), offset);
    EXPECT_GE(joined.rail_contact_nodes.at("GND").at("X.1"), offset);
    for (const auto& [node, w] : joined.rail_contact_weights.at("GND").at("pad-GND-right")) EXPECT_GE(node, offset);

    ASSERT_FALSE(joined.warnings.empty());
    EXPECT_EQ(joined.warnings.back(), FINITE_RETURN_NOTE);
    for (const std::string& w : joined.warnings) EXPECT_NE(w.rfind("Ideal Ground:", 0), 0u) << w;
    ASSERT_EQ(joined.rail_timings.size(), 2u);
    EXPECT_EQ(joined.rail_timings[0].first, "VCC");
    EXPECT_EQ(joined.rail_timings[1].first, "GND");
    EXPECT_EQ(joined.mesh_size, p.mesh_size);
    EXPECT_EQ(config.sources[0].contact, "X.1");  // the caller's set-up is not touched

    // The ideal ground is the power mesh as the mesher makes it.
    const Network ideal = build_loop_network(board, power_only);
    EXPECT_EQ(ideal.cells.size(), p.cells.size());
    EXPECT_EQ(ideal.warnings, p.warnings);
}

TEST(CircuitLoopNetwork, LoopDropOfIdenticalRailsIsTwiceTheOneRailDrop) {
    const BoardData board = two_strip_board();
    const SimulationConfig finite = two_strip_setup(false);
    const Results loop = solve_circuit(std::make_shared<const Network>(build_loop_network(board, finite)), finite);
    const SimulationConfig ideal = two_strip_setup(true);
    const Results one = solve_circuit(std::make_shared<const Network>(build_loop_network(board, ideal)), ideal);
    const double one_rail = 5.0 - one.load_voltages[0];
    // Pad centre to pad centre is 19 mm of 2 mm wide copper.
    EXPECT_NEAR(one_rail, 2.0 * RHO * 19 * MM / (2 * MM * THICK), 0.1 * one_rail);
    EXPECT_NEAR(loop.load_metrics[0]["loop_drop"].get<double>(), 2.0 * one_rail, 1e-9 * one_rail);
    EXPECT_NEAR(loop.load_metrics[0]["gnd"].get<double>(), one_rail, 1e-9 * one_rail);
    EXPECT_EQ(loop.warnings.back(), FINITE_RETURN_NOTE);
    for (const std::string& w : loop.warnings) EXPECT_NE(w.rfind("Ideal Ground:", 0), 0u) << w;
}

TEST(CircuitLoopNetwork, ContactOfTheOtherRailIsOnTheWrongNet) {
    // On the joined network each terminal is looked up on its own rail; a key
    // found only on the other rail is copper of the wrong net.
    const BoardData board = two_strip_board();
    const SimulationConfig base = two_strip_setup(false);
    const auto net = std::make_shared<const Network>(build_loop_network(board, base));
    struct Case {
        const char* name;
        std::function<void(SimulationConfig&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"source return on a power pad", [](SimulationConfig& c) { c.sources[0].return_contact = "pad-VCC-right"; },
         "Contact 'pad-VCC-right' belongs to the wrong net; expected GND."},
        {"load return by a power label", [](SimulationConfig& c) { c.loads[0].return_contact = "J2.1"; },
         "Contact 'J2.1' belongs to the wrong net; expected GND."},
        {"load on a return pad", [](SimulationConfig& c) { c.loads[0].contact = "pad-GND-right"; },
         "Contact 'pad-GND-right' belongs to the wrong net; expected VCC."},
        {"a key on no rail", [](SimulationConfig& c) { c.loads[0].return_contact = "U4.5"; },
         "Contact 'U4.5' does not resolve on GND."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulationConfig config = base;
        c.change(config);
        EXPECT_EQ(failure(net, config), c.message);
    }
}

TEST(CircuitLoopNetwork, Refusals) {
    const BoardData board = two_strip_board();
    SimulationConfig config = two_strip_setup(false);
    config.mesh_size = 0.1 * MM;
    SimulationConfig power_only = config;
    power_only.ideal_ground = true;
    const std::size_t per_rail = build_network(board, power_only).cells.size();
    config.max_nodes = static_cast<Index>(2 * per_rail - 1);
    const auto message = [&](const SimulationConfig& c) {
        try {
            build_loop_network(board, c);
        } catch (const AnalysisError& e) {
            return std::string(e.what());
        }
        return std::string("(built)");
    };
    EXPECT_EQ(message(config), "Both rails require " + thousands(static_cast<Index>(2 * per_rail)) +
                                   " nodes; maximum is " + thousands(static_cast<Index>(2 * per_rail - 1)) + ".");
    ASSERT_GE(per_rail, 1000u);  // the counts carry thousands separators
    config.max_nodes = static_cast<Index>(2 * per_rail);
    EXPECT_EQ(message(config), "(built)");
    config.return_net = "";
    EXPECT_EQ(message(config), "Select a return net.");
}

TEST(CircuitLoopNetwork, RealBoardConstantPowerLoopOverVias) {
    // pic_programmer's VCC and GND copper at 1 mm: a 2 W load at the VCC pad
    // farthest from the supply pad, each returning through its nearest GND pad.
    const BoardData board = read_board_file(std::string(OSTRILO_TEST_DATA) + "/boards/pic_programmer.kicad_pcb");
    const auto pick = [&](const std::string& net, double x, double y, bool farthest) {
        const Contact* best = nullptr;
        for (const Contact& c : board.contacts)
            if (c.net == net &&
                (best == nullptr || (std::hypot(c.x - x, c.y - y) > std::hypot(best->x - x, best->y - y)) == farthest))
                best = &c;
        return best;
    };
    const Contact* supply = pick("VCC", 0.0, 0.0, false);
    const Contact* far = pick("VCC", supply->x, supply->y, true);
    SimulationConfig config =
        setup({source(supply->id, 5.0, 0.05, false, pick("GND", supply->x, supply->y, false)->id)},
              {load(LOAD_CONSTANT_POWER, 2.0, far->id, pick("GND", far->x, far->y, false)->id)});
    config.ideal_ground = false;
    config.mesh_size = 1e-3;
    const auto net = std::make_shared<const Network>(build_loop_network(board, config));
    const Results r = solve_circuit(net, config);
    const Json& row = r.load_metrics.at(0);
    EXPECT_NEAR(row["loop_drop"].get<double>(), row["positive_drop"].get<double>() + row["gnd"].get<double>(), 1e-12);
    EXPECT_GT(row["gnd"].get<double>(), 0.0);  // the return copper drops too
    EXPECT_NEAR(r.load_currents[0] * r.load_voltages[0], 2.0, 1e-9);
    const double losses = r.stats["copper_loss"].get<double>() + r.stats["source_loss"].get<double>();
    EXPECT_NEAR(r.stats["source_power"].get<double>() - r.stats["load_power"].get<double>(), losses, 1e-6);
    EXPECT_EQ(r.warnings.back(), FINITE_RETURN_NOTE);
    std::size_t barrels = 0;
    for (const Json& via : r.stats["via_metrics"])
        barrels += via["from_layer"] != via["to_layer"] && (via["net"] == "VCC" || via["net"] == "GND");
    EXPECT_GT(barrels, 0u);
}

}  // namespace
}  // namespace ostrilo
