// The factorised solve of the ideal-ground system and the residual checks
// that accept its answer.
#include "ostrilo/solver/ideal_ground.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "ostrilo/text.hpp"

namespace ostrilo::ideal_ground {

namespace {

// Each branch's current, density and loss from the island-relative voltages.
void branch_figures(const CheckedNetwork& checked, Solution& out) {
    const Network& network = checked.network;
    // The arrays get their full size before the parallel loop, so each span writes to its own
    // elements and nothing is resized while threads run.
    out.branch_current.resize(checked.branch_count);
    out.branch_density.resize(checked.branch_count);
    out.branch_loss.resize(checked.branch_count);
    for_each_span(static_cast<std::size_t>(checked.branch_count), ITEM_SPAN, checked.threads,
                  [&](std::size_t begin, std::size_t end) {
        for (Index b = static_cast<Index>(begin); b < static_cast<Index>(end); ++b) {
            const double r = network.resistance[b];
            // Taking the drop from island-relative voltages keeps digits that a large anchoring
            // voltage would round away. An unpowered end makes the current NaN, and the density
            // and loss follow.
            const double i = checked.branch_flow(b, out.delta);
            out.branch_current[b] = i;
            // Current keeps its sign, negative when it runs from the second end to the first,
            // while density does not. A current of -2 with area 0.5 and resistance 0.01 gives
            // density 4 and loss 0.04.
            out.branch_density[b] = std::abs(i) / network.area[b];
            out.branch_loss[b] = i * i * r;
        }
    });
}

}  // namespace

// The factorised solve and the node voltages and branch figures it gives.
// The system's matrix is released once solved.
Solution solve_system(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t, System& s,
                      const FactorHint& hint, const Progress& progress, const Cancel& cancel, const SolveProbe& probe) {
    const Index count = checked.count;
    const Index n = s.n;
    const std::size_t p = t.source_ports.size();
    Solution out;
    out.assembly_seconds = now_seconds() - s.assembly_started;
    report_progress(progress, "Solving " + thousands(n + static_cast<Index>(p)) + " sparse voltage/terminal equations", 0.8);
    check_cancel(cancel);
    FactorSolution solution;
    try {
        // The row map is given up before the factorisation to lower the memory peak, and is
        // rebuilt from the terminals afterwards.
        s.position = {};
        // Eigen's sparse matrix has no move constructor: a move would copy
        // it, so its storage is swapped over instead.
        auto matrix = std::make_shared<SparseMatrix>();
        matrix->swap(s.equilibrated);
        solution = cancellable_factor_solve(std::move(matrix),
                                            std::make_shared<const Eigen::MatrixXd>(std::move(s.scaled_rhs)), true,
                                            &hint, cancel);
    } catch (const AnalysisCancelled&) {
        // This handler stands ahead of the one for RuntimeError so that a cancelled run is not
        // reported as a singular system.
        throw;
    } catch (const RuntimeError&) {
        // Nesting keeps the factorisation's own error attached to the message the user sees.
        std::throw_with_nested(AnalysisError(
            "The sparse system is singular or numerically unstable. Check dependent ideal source constraints "
            "and copper connectivity."));
    }
    s.equilibrated = SparseMatrix();
    s.scaled_rhs = Eigen::MatrixXd();
    check_cancel(cancel);
    const unsigned threads = checked.threads;
    // Rebuilt here because the node voltages below are found through it.
    s.position = row_positions(t, threads);
    // The vector starts as the row scales and is multiplied in place by the scaled unknowns, which
    // undoes the equilibration without a further array. A scale of 0.5 and a solved value of 3
    // give 1.5.
    RealArray answer = row_scales(checked, s, node_diagonal(checked));
    for_each_span(static_cast<std::size_t>(answer.size()), ITEM_SPAN, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j)
            answer[static_cast<Index>(j)] *= solution.answer(static_cast<Index>(j), 0);
    });
    solution.answer = Eigen::MatrixXd();
    // Called before the finite check, so the probe also receives an answer that is about to be
    // refused.
    if (probe.answer) probe.answer(answer);
    // Past this check a NaN in the node voltages can only mean an unpowered node, which the later
    // steps depend on.
    if (!answer.allFinite())
        throw AnalysisError("The sparse solve returned nonfinite voltages or source currents.");
    out.factor_reused = solution.hit;
    out.factor_seconds = solution.seconds;

    out.delta.resize(count);
    for_each_span(static_cast<std::size_t>(count), ITEM_SPAN, threads, [&](std::size_t begin, std::size_t end) {
        // Row positions {0, -1, 1} with answers {0.1, 0.2} give {0.1, NaN, 0.2}.
        for (std::size_t i = begin; i < end; ++i)
            out.delta[static_cast<Index>(i)] = s.position[i] >= 0 ? answer[s.position[i]] : NaN;
    });
    s.position = {};
    out.source_currents.resize(p);
    // Source currents follow the n node rows: with 100 powered nodes and 2 sources they sit in
    // rows 100 and 101. Any barrel currents come after them and are not read here.
    for (std::size_t k = 0; k < p; ++k) out.source_currents[k] = answer[n + static_cast<Index>(k)];
    out.reference = island_reference(t, config, threads);
    out.voltage.resize(count);
    // Unpowered nodes keep delta's NaN, as adding a zero offset would.
    for_each_span(static_cast<std::size_t>(count), ITEM_SPAN, threads, [&](std::size_t begin, std::size_t end) {
        for (Index i = static_cast<Index>(begin); i < static_cast<Index>(end); ++i)
            out.voltage[i] = t.powered[static_cast<std::size_t>(i)] ? out.reference[i] + out.delta[i] : out.delta[i];
    });
    // Needs the finished island-relative voltages, so it comes after they are filled.
    branch_figures(checked, out);
    return out;
}

namespace {

// The largest imbalance of a powered node's currents, and whether one is NaN.
struct Imbalance {
    double worst = 0.0;
    // Kept apart from the worst value because std::max(worst, NaN) returns worst and would hide
    // the NaN.
    bool nan = false;
};

// Node block by node block: each node's outflow and injection add up in
// branch and source order, as one pass over the network adds them.
Imbalance worst_imbalance(const CheckedNetwork& checked, const Terminals& t, const System& s, const Solution& out) {
    const BranchReach& reach = checked.reach;
    std::vector<Imbalance> blocks(reach.blocks());
    // Each block sums its own nodes, first up to but not including last, and writes its own result
    // slot, so the threads need no lock.
    reach.for_each_block(checked.threads, [&](std::size_t k, Index first, Index last) {
        std::vector<double> outflow(static_cast<std::size_t>(last - first), 0.0);
        std::vector<double> injections(outflow.size(), 0.0);
        // A branch that joins two blocks is visited by both, and this test makes each add just the
        // ends it holds.
        const auto mine = [&](Index node) { return node >= first && node < last; };
        reach.each_branch(k, [&](Index b) {
            const double i = out.branch_current[b];
            // A NaN current belongs to a branch on unpowered copper, whose nodes are not judged
            // below.
            if (std::isnan(i)) return;
            // An infinite current is cut to the largest finite double, since infinity minus
            // infinity at a node would turn into NaN.
            const double clipped = std::clamp(i, -std::numeric_limits<double>::max(),
                                              std::numeric_limits<double>::max());
            // Current leaves the first end and enters the second, divided by the cell shares: 4 A
            // over shares 0.25 and 0.75 counts as 1 A and 3 A.
            checked.for_each_end(b, 0, [&](Index node, double w) {
                if (mine(node)) outflow[static_cast<std::size_t>(node - first)] += clipped * w;
            });
            checked.for_each_end(b, 1, [&](Index node, double w) {
                if (mine(node)) outflow[static_cast<std::size_t>(node - first)] -= clipped * w;
            });
        });
        for (std::size_t source = 0; source < t.source_ports.size(); ++source) {
            const Port& port = t.source_ports[source];
            for (std::size_t j = 0; j < port.indices.size(); ++j)
                if (mine(port.indices[j]))
                    injections[static_cast<std::size_t>(port.indices[j] - first)] += out.source_currents[source] *
                                                                                     port.weights[j];
        }
        Imbalance& found = blocks[k];
        // The cursor moves forward only, so every block starts its own and asks for nodes in
        // ascending order. Skipped unpowered nodes do no harm, as the cursor passes over their
        // loads.
        LoadCursor load(s.loads);
        for (Index i = first; i < last; ++i) {
            if (!t.powered[static_cast<std::size_t>(i)]) continue;
            const std::size_t at = static_cast<std::size_t>(i - first);
            // What leaves through branches and the load must equal what the sources inject:
            // outflow 3, load 2 and injection 5 leave 0.
            const double e = std::abs(outflow[at] + load.at(i) - injections[at]);
            if (std::isnan(e)) found.nan = true;
            else found.worst = std::max(found.worst, e);
        }
    });
    Imbalance all;
    for (const Imbalance& block : blocks) {
        all.worst = std::max(all.worst, block.worst);
        all.nan = all.nan || block.nan;
    }
    return all;
}

}  // namespace

// Accepts the solution only when every powered node balances its currents
// and every source meets its terminal equation.
void check_residuals(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t, const System& s,
                     Solution& out) {
    const std::size_t p = t.source_ports.size();
    const double tol = tolerance_floor(config);
    double source_magnitude = 0.0, requested = 0.0;
    for (double c : out.source_currents) source_magnitude += std::abs(c);
    for (const Load& l : config.loads) requested += l.current;
    // The scale starts at 1, so very small currents are judged by their absolute error. Source
    // currents of 3 and -1 add up to 4, and with 2 requested the scale is 4.
    out.current_scale = 1.0;
    if (source_magnitude > out.current_scale) out.current_scale = source_magnitude;
    if (requested > out.current_scale) out.current_scale = requested;
    const Imbalance imbalance = worst_imbalance(checked, t, s, out);
    out.residual = imbalance.nan ? NaN : imbalance.worst / out.current_scale;
    // A NaN residual would pass the comparison with the tolerance, so the finite test has to stand
    // beside it.
    if (!std::isfinite(out.residual) || out.residual > tol)
        throw AnalysisError("Nodal residual " + fmt_g(out.residual, 3) + " exceeds solver tolerance " +
                            fmt_g(config.tolerance, 3) + ". Refine/check the mesh and source model.");
    out.source_voltage_residual = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
        double dot = 0.0;
        for (std::size_t j = 0; j < t.source_ports[k].indices.size(); ++j)
            dot += t.source_ports[k].weights[j] * out.delta[t.source_ports[k].indices[j]];
        // The weighted port voltage plus the drop in the source resistance must equal the set port
        // voltage. Port voltages -0.01 and -0.03 at equal weights give -0.02, and 2 A through 0.01
        // ohm adds 0.02, which matches a port voltage of 0.
        double e = std::abs(dot + s.source_resistances[k] * out.source_currents[k] - s.port_voltage[k]);
        // A NaN replaces the worst value so far and ends the loop, so the test below sees it.
        if (k == 0 || e > out.source_voltage_residual || std::isnan(e)) out.source_voltage_residual = e;
        if (std::isnan(e)) break;
    }
    // Written as a negated comparison so that NaN is refused. The limit grows with the reference
    // once that exceeds 1 V: a tolerance of 1e-9 allows 4.8e-8 at 48 V, but stays 1e-9 at 0.8 V.
    if (!(out.source_voltage_residual <= tol * std::max(1.0, std::abs(t.reference))))
        throw AnalysisError("Source terminal voltage residual " + fmt_g(out.source_voltage_residual, 6) +
                            " V exceeds tolerance.");
}

}  // namespace ostrilo::ideal_ground
