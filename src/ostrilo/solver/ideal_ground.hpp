// The ideal-ground solve of the solver module: its stages, one file each,
// and the records they hand on. For the files of this folder only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrilo/cache.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/model.hpp"
#include "ostrilo/solver.hpp"
#include "ostrilo/solver/numbers.hpp"
#include "ostrilo/stamping.hpp"

namespace ostrilo::ideal_ground {

using Index = std::int64_t;
using solver_numbers::nan_max;
using solver_numbers::nan_min;
using solver_numbers::now_seconds;

// An island label: 32 bits, for the labels live through the factorisation.
using Label = std::int32_t;

// One terminal placed on copper: distinct node indices and weights summing to one.
struct Port {
    std::vector<Index> indices;
    std::vector<double> weights;
};

// The residual checks, balance checks and limit margins never go below this
// floor, whatever tolerance the set-up asks for.
inline double tolerance_floor(const SimulationConfig& config) { return std::max(config.tolerance, 1e-12); }

// The network once its checks have passed: every later stage indexes nodes
// and branches without checking again. The stages run on `threads` threads.
struct CheckedNetwork {
    const Network& network;
    const EdgeArray& edges;
    Index count = 0;
    Index branch_count = 0;
    unsigned threads = 1;
    // Per branch: its ends are spread over land cells (a barrel).
    std::vector<char> spread;
    // The spread barrels: the cells of each end with their signed shares
    // (first end positive), in branch order.
    std::vector<std::pair<Index, std::vector<std::pair<Index, double>>>> spread_terms;
    // The node blocks and the branches reaching each, for the per-node sums.
    BranchReach reach;

    // The current a branch carries from its first end to its second.
    double branch_flow(Index b, const RealArray& v) const {
        if (!spread[static_cast<std::size_t>(b)]) return (v[edges(b, 0)] - v[edges(b, 1)]) / network.resistance[b];
        double drop = 0.0;
        for (int side = 0; side < 2; ++side)
            for (const auto& [node, w] : network.spread_ends.at(b)[static_cast<std::size_t>(side)])
                drop += (side == 0 ? w : -w) * v[node];
        return drop / network.resistance[b];
    }
    // Calls fn(node, share) for the cells at one end of a branch.
    template <class Fn>
    void for_each_end(Index b, int side, Fn&& fn) const {
        if (!spread[static_cast<std::size_t>(b)]) {
            fn(static_cast<Index>(edges(b, side)), 1.0);
            return;
        }
        for (const auto& [node, w] : network.spread_ends.at(b)[static_cast<std::size_t>(side)]) fn(node, w);
    }
};

// network_checks.cpp
CheckedNetwork check_network(const Network& network, unsigned threads);

// Sources and loads placed on copper and the islands. The voltage each
// powered island is anchored at is looked up by its label (island_voltages)
// rather than kept per node: these arrays are alive at the factorisation's
// peak.
struct Terminals {
    std::vector<Port> source_ports, load_ports;
    std::vector<Label> component;  // island label per node
    std::vector<char> powered;     // per node: its island holds a source
    Index floating = 0;            // nodes on islands without a source
    double reference = 0.0;        // the first source's voltage
    std::vector<std::string> messages;  // the run's warnings, starting with the network's
};

// terminals.cpp
Terminals place_terminals(const CheckedNetwork& checked, const SimulationConfig& config);
std::unordered_map<Label, double> island_voltages(const Terminals& t, const SimulationConfig& config);
RealArray island_reference(const Terminals& t, const SimulationConfig& config, unsigned threads);
std::vector<std::pair<Index, double>> node_loads(const Terminals& t, const SimulationConfig& config);

// Walks node_loads in ascending node order: the load at each node asked for.
class LoadCursor {
public:
    explicit LoadCursor(const std::vector<std::pair<Index, double>>& loads) : loads_(loads) {}
    double at(Index node) {
        while (next_ < loads_.size() && loads_[next_].first < node) ++next_;
        return next_ < loads_.size() && loads_[next_].first == node ? loads_[next_].second : 0.0;
    }

private:
    const std::vector<std::pair<Index, double>>& loads_;
    std::size_t next_ = 0;
};

// The equilibrated sparse system: one island-relative voltage per powered
// node (in `active` order), one current per source, then one current per
// spread barrel on powered copper.
struct System {
    double assembly_started = 0.0;
    std::vector<int> position;   // per node: its row, -1 when unpowered; released before the factorisation
    Index n = 0;                 // powered nodes (rows in ascending node order)
    Index size = 0;              // rows
    std::vector<std::pair<Index, double>> loads;  // node_loads
    std::vector<double> source_resistances, port_voltage;  // per source
    std::vector<std::size_t> barrels;  // the spread barrels with a row, into spread_terms
    const std::vector<Port>* source_ports = nullptr;
    SparseMatrix equilibrated;
    Eigen::MatrixXd scaled_rhs;
};

// assembly.cpp
RealArray node_diagonal(const CheckedNetwork& checked);
std::vector<int> row_positions(const Terminals& t, unsigned threads);
RealArray row_scales(const CheckedNetwork& checked, const System& s, const RealArray& diagonal);
System assemble(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t,
                const Progress& progress, const Cancel& cancel);

// factor_hint.cpp
std::shared_ptr<CholeskyPlan> whole_network_plan(std::shared_ptr<const Network> network, std::size_t sources,
                                                 unsigned threads);
FactorHint factor_hint(const CheckedNetwork& checked, const Terminals& t, std::shared_ptr<CholeskyPlan> whole,
                       const SolveProbe& probe, unsigned threads);

// The accepted solution: node voltages, source currents, branch figures and
// the residuals that accepted them.
struct Solution {
    double assembly_seconds = 0.0;
    bool factor_reused = false;
    double factor_seconds = 0.0;
    RealArray delta;    // island-relative node voltage, NaN when unpowered
    RealArray voltage;  // island anchoring voltage + delta
    RealArray reference;  // per node: the island's anchoring voltage, NaN when unpowered
    std::vector<double> source_currents;
    RealArray branch_current, branch_density, branch_loss;
    double current_scale = 1.0;
    double residual = 0.0;
    double source_voltage_residual = 0.0;
};

// solution.cpp
Solution solve_system(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t, System& s,
                      const FactorHint& hint, const Progress& progress, const Cancel& cancel,
                      const SolveProbe& probe);
void check_residuals(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t,
                     const System& s, Solution& out);

// The per-cell figures of the maps and the voltage at each load terminal.
struct CellFigures {
    double reconstruction_started = 0.0;
    RealArray jx, jy, cell_current, cell_loss, cell_density;
    std::vector<double> load_voltages;
};

// The run's totals, after current and power conservation held.
struct Balances {
    Json total_load = 0;  // the integer 0 with no loads
    double copper_loss = 0.0, source_loss = 0.0, source_power = 0.0, load_power = 0.0;
    double balance = 0.0, power_balance = 0.0;
    double max_drop = 0.0, max_density = 0.0;
    RealArray drop_reference;  // per node: its island's source voltage
    Json via_metrics = Json::array();
};

// figures.cpp
CellFigures cell_figures(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t,
                         const Solution& solution, const Progress& progress, const Cancel& cancel);
Balances check_balances(const SimulationConfig& config, const Solution& solution, const CellFigures& cells);
// Moves the solution's reference into the balances' drop reference.
void limit_warnings(const CheckedNetwork& checked, const SimulationConfig& config, Solution& solution,
                    const CellFigures& cells, Balances& out, std::vector<std::string>& messages);

// The whole solve, stage by stage (ideal_ground.cpp).
Results solve(std::shared_ptr<const Network> shared, const SimulationConfig& config, const Progress& progress,
             const Cancel& cancel, const SolveProbe& probe, unsigned threads);

}  // namespace ostrilo::ideal_ground
