// The differential circuit solve: its terminals, its records and the solve
// itself, its stages in the files of this folder. For this folder only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrilo/circuit.hpp"
#include "ostrilo/circuit/sparse.hpp"
#include "ostrilo/stamping.hpp"

namespace ostrilo::circuit {

constexpr const char* SINGULAR_CIRCUIT =
    "Singular circuit: check return connectivity and dependent ideal source constraints.";

double now_seconds();

void add_unique(std::vector<std::string>& list, std::unordered_set<std::string>& seen, std::string message);

// One terminal placed on copper; empty for the ideal ground.
struct Terminal {
    std::vector<Index> indices;
    std::vector<double> weights;
    bool empty() const { return indices.empty(); }
};

struct PortPair {
    Terminal pos;  // power-net terminal
    Terminal neg;  // return terminal (empty with an ideal ground)
};

std::vector<Column> coupling(const std::vector<PortPair>& pairs);

// Node voltages, branch and port currents and the residuals of one candidate
// solution vector.
struct Reconstruction {
    Vector voltage;
    Vector branch;
    Vector port_v;
    Vector load_i;
    Vector source_i;
    Vector injections;
    double residual = 0.0;
    double port_residual = 0.0;
    double divisor = 1.0;  // the current the node residual is measured against
};

// What floating-point arithmetic alone can leave in the current and power sums
// of a solution (A, W).
struct Rounding {
    double current = 0.0;
    double power = 0.0;
};

// Run totals and per-branch losses of a reconstruction.
struct Totals {
    Vector loss;
    double copper = 0.0;
    double source_loss = 0.0;
    double source_power = 0.0;
    double load_power = 0.0;
    double balance = 0.0;
    double power_balance = 0.0;
};

// The per-branch density and per-cell maps of a result; NaN on unpowered
// copper.
struct CellMaps {
    Vector density;                          // per branch
    Vector current, loss, jx, jy, magnitude;  // per cell
};

class CircuitSolve {
public:
    CircuitSolve(std::shared_ptr<const Network> network, const SimulationConfig& config, const Progress& progress,
                 const Cancel& cancel, const CircuitProbe& probe, unsigned threads)
        : shared_(std::move(network)),
          net_(*shared_),
          config_(config),
          progress_(progress),
          cancel_(cancel),
          probe_(probe),
          threads_(threads) {}

    Results run();

private:
    // --- stage 1: network checks and terminals -------------------------------------

    void check_network();

    Terminal resolve(const std::string& identity, const std::string& rail) const;

    template <class Entry>
    PortPair resolve_pair(const Entry& entry) const;

    void resolve_terminals();

    // --- stage 2: islands, floating source circuits, gauges, variables ----------------

    void topology();

    void number_variables(const std::vector<bool>& gauge);

    Vector node_offsets() const;

    double island_offset_at(Index node) const;

    // --- stage 3: system assembly and first solve ------------------------------------

    void assemble();

    SparseMatrix stamped(Index resistive_row) const;

    void right_hand_side(Index resistive_row);

    FactorSolution factorised(const Eigen::MatrixXd& scaled_right);

    Vector unscaled(const Vector& scaled_answer) const;

    double border_dot(std::size_t c, const Vector& v) const;

    void first_solve();

    Vector newton_step(const Vector& f, const Vector& port_v);

    std::pair<std::optional<Vector>, Vector> equations(const Vector& value) const;

    // --- stage 4: damped Newton iteration for constant-power loads -----------------

    void newton();

    // --- stage 5: node voltages, re-referencing, port residual ---------------------

    Reconstruction reconstruct(const Vector& answer) const;

    Vector port_injections(const Reconstruction& r) const;

    double worst_imbalance(const Reconstruction& r) const;

    // --- stage 6: losses, totals and the solution checks ------------------------------

    Totals totals_of(const Reconstruction& r) const;

    Rounding rounding_of(const Vector& answer, const Reconstruction& r) const;

    std::optional<std::string> solution_fault(const Vector& answer, const Reconstruction& r, const Totals& t) const;

    std::optional<std::string> solution_fault(const Vector& answer) const;

    // --- stages 6 and 7: per-cell values, via rows, statistics, warnings ------------

    Results finish(Reconstruction r, Totals totals);

    CellMaps cell_maps(const Reconstruction& r, const Totals& totals) const;

    void block_maps(const Reconstruction& r, const Totals& totals, std::size_t block, Index first, Index last,
                    CellMaps& m) const;

    Json solve_stats(const Reconstruction& r, const Totals& totals) const;

    std::shared_ptr<const Network> shared_;
    const Network& net_;
    std::vector<char> spread_;  // by branch: its ends spread over land cells
    BranchReach reach_;         // the node blocks and the branches reaching each

    // Calls fn(node, share) for the cells at one end of branch k.
    template <class Fn>
    void for_end(Index k, int side, Fn&& fn) const {
        if (!spread_[static_cast<std::size_t>(k)]) {
            fn(static_cast<Index>(net_.edges(k, side)), 1.0);
            return;
        }
        for (const auto& [node, w] : net_.spread_ends.at(k)[static_cast<std::size_t>(side)]) fn(node, w);
    }
    const SimulationConfig& config_;
    const Progress& progress_;
    const Cancel& cancel_;
    const CircuitProbe& probe_;
    const unsigned threads_;

    double start_ = 0.0;
    Index n_ = 0;
    std::vector<PortPair> source_pairs_, load_pairs_;
    std::vector<Index> component_, circuit_;
    std::vector<char> powered_;  // per node: its island holds a source
    std::vector<Index> gauges_;
    std::vector<Index> barrels_;  // the spread barrels with a current unknown, in branch order
    std::vector<std::size_t> resistive_;  // the resistive loads with a current unknown, in load order
    // 32-bit, as the branch ends are: these live through the factorisation.
    std::vector<std::int32_t> active_;
    std::vector<std::int32_t> position_;  // node -> entry of active, or -1
    std::unordered_map<Index, double> island_offset_;  // island label -> its nodes' offset

    Index size_ = 0;
    std::vector<Column> ws_, bl_, b_;
    Vector source_r_, load_cc_, load_g_, load_p_;
    SparseMatrix linear_;
    Vector rhs_, port_offset_, constant_, scale_;
    double assembly_seconds_ = 0.0;
    bool reused_ = false;
    double factor_seconds_ = 0.0;
    Vector answer_;
    double current_scale_ = 1.0;
    Index iterations_ = 1;
    double nonlinear_residual_ = 0.0;

    FactorHint hint_;                    // the node block of scaled_linear_ and its anchors
    std::shared_ptr<const SparseMatrix> scaled_linear_;  // scale linear scale: the matrix factorised
    std::vector<std::size_t> cp_loads_;  // the loads with a positive constant power
    Eigen::MatrixXd border_solution_;    // the scaled system's answer for their incidence
    Eigen::MatrixXd border_products_;    // their incidence times that answer
};

}  // namespace ostrilo::circuit
