// The factorised solve of the ideal-ground system and the residual checks
// that accept its answer.
#include "ostrilo/solver/ideal_ground.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "ostrilo/text.hpp"

namespace ostrilo::ideal_ground {

// The factorised solve and the node voltages and branch figures it gives.
// The system's matrix is released once solved.
Solution solve_system(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t, System& s,
                      const FactorHint& hint, const Progress& progress, const Cancel& cancel,
                      const SolveProbe& probe) {
    const Network& network = checked.network;
    const Index count = checked.count;
    const Index branch_count = checked.branch_count;
    const Index n = s.n;
    const std::size_t p = t.source_ports.size();
    Solution out;
    out.assembly_seconds = now_seconds() - s.assembly_started;
    report_progress(progress, "Solving " + thousands(n + static_cast<Index>(p)) + " sparse voltage/terminal equations", 0.8);
    check_cancel(cancel);
    FactorSolution solution;
    try {
        s.position = {};
        // Eigen's sparse matrix has no move constructor: a move would copy
        // it, so its storage is swapped over instead.
        auto matrix = std::make_shared<SparseMatrix>();
        matrix->swap(s.equilibrated);
        solution = cancellable_factor_solve(std::move(matrix),
                                            std::make_shared<const Eigen::MatrixXd>(std::move(s.scaled_rhs)), true,
                                            &hint, cancel);
    } catch (const AnalysisCancelled&) {
        throw;
    } catch (const RuntimeError&) {
        std::throw_with_nested(AnalysisError(
            "The sparse system is singular or numerically unstable. Check dependent ideal source constraints "
            "and copper connectivity."));
    }
    s.equilibrated = SparseMatrix();
    s.scaled_rhs = Eigen::MatrixXd();
    check_cancel(cancel);
    s.position = row_positions(t);
    RealArray answer = row_scales(checked, s, node_diagonal(checked)).cwiseProduct(solution.answer.col(0));
    s.position = {};
    solution.answer = Eigen::MatrixXd();
    if (probe.answer) probe.answer(answer);
    if (!answer.allFinite())
        throw AnalysisError("The sparse solve returned nonfinite voltages or source currents.");
    out.factor_reused = solution.hit;
    out.factor_seconds = solution.seconds;

    out.delta = RealArray::Constant(count, NaN);
    for (Index i = 0, j = 0; i < count; ++i)
        if (t.powered[static_cast<std::size_t>(i)]) out.delta[i] = answer[j++];
    out.source_currents.resize(p);
    for (std::size_t k = 0; k < p; ++k) out.source_currents[k] = answer[n + static_cast<Index>(k)];
    out.reference = island_reference(t, config);
    out.voltage.resize(count);
    // Unpowered nodes keep delta's NaN, as adding a zero offset would.
    for (Index i = 0; i < count; ++i)
        out.voltage[i] = t.powered[static_cast<std::size_t>(i)] ? out.reference[i] + out.delta[i] : out.delta[i];

    out.branch_current.resize(branch_count);
    out.branch_density.resize(branch_count);
    out.branch_loss.resize(branch_count);
    for (Index b = 0; b < branch_count; ++b) {
        const double r = network.resistance[b];
        const double i = checked.branch_flow(b, out.delta);
        out.branch_current[b] = i;
        out.branch_density[b] = std::abs(i) / network.area[b];
        out.branch_loss[b] = i * i * r;
    }
    return out;
}

// Accepts the solution only when every powered node balances its currents
// and every source meets its terminal equation.
void check_residuals(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t,
                     const System& s, Solution& out) {
    const Index count = checked.count;
    const Index branch_count = checked.branch_count;
    const std::size_t p = t.source_ports.size();
    const double tol = tolerance_floor(config);
    RealArray outflow = RealArray::Zero(count);
    for (Index b = 0; b < branch_count; ++b) {
        const double i = out.branch_current[b];
        if (!std::isnan(i)) {
            const double clipped = std::clamp(i, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
            checked.for_each_end(b, 0, [&](Index node, double w) { outflow[node] += clipped * w; });
            checked.for_each_end(b, 1, [&](Index node, double w) { outflow[node] -= clipped * w; });
        }
    }
    RealArray injections = RealArray::Zero(count);
    for (std::size_t k = 0; k < p; ++k)
        for (std::size_t j = 0; j < t.source_ports[k].indices.size(); ++j)
            injections[t.source_ports[k].indices[j]] += out.source_currents[k] * t.source_ports[k].weights[j];
    double source_magnitude = 0.0, requested = 0.0;
    for (double c : out.source_currents) source_magnitude += std::abs(c);
    for (const Load& l : config.loads) requested += l.current;
    out.current_scale = 1.0;
    if (source_magnitude > out.current_scale) out.current_scale = source_magnitude;
    if (requested > out.current_scale) out.current_scale = requested;
    double worst = 0.0;
    bool imbalance_nan = false;
    LoadCursor load(s.loads);
    for (Index i = 0; i < count; ++i) {
        if (!t.powered[i]) continue;
        double e = std::abs(outflow[i] + load.at(i) - injections[i]);
        if (std::isnan(e)) imbalance_nan = true;
        else worst = std::max(worst, e);
    }
    out.residual = imbalance_nan ? NaN : worst / out.current_scale;
    if (!std::isfinite(out.residual) || out.residual > tol)
        throw AnalysisError("Nodal residual " + fmt_g(out.residual, 3) + " exceeds solver tolerance " +
                            fmt_g(config.tolerance, 3) + ". Refine/check the mesh and source model.");
    out.source_voltage_residual = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
        double dot = 0.0;
        for (std::size_t j = 0; j < t.source_ports[k].indices.size(); ++j)
            dot += t.source_ports[k].weights[j] * out.delta[t.source_ports[k].indices[j]];
        double e = std::abs(dot + s.source_resistances[k] * out.source_currents[k] - s.port_voltage[k]);
        if (k == 0 || e > out.source_voltage_residual || std::isnan(e)) out.source_voltage_residual = e;
        if (std::isnan(e)) break;
    }
    if (!(out.source_voltage_residual <= tol * std::max(1.0, std::abs(t.reference))))
        throw AnalysisError("Source terminal voltage residual " + fmt_g(out.source_voltage_residual, 6) +
                            " V exceeds tolerance.");
}

}  // namespace ostrilo::ideal_ground
