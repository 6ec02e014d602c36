// The ideal-ground solve in its order of stages, and the record it makes.
#include "ostrilo/solver/ideal_ground.hpp"

#include <unordered_set>

#include "ostrilo/metrics.hpp"

namespace ostrilo::ideal_ground {

namespace {

// The run statistics in their order, and the result record.
Results finish(std::shared_ptr<const Network> shared, const SimulationConfig& config, const CheckedNetwork& checked,
               Terminals t, Solution solution, CellFigures cells, Balances balances, double start_time,
               const Progress& progress) {
    Json stats = Json::object();
    stats["nodes"] = checked.count;
    stats["branches"] = checked.branch_count;
    stats["mesh_size"] = checked.network.mesh_size;
    stats["matrix_assembly_seconds"] = solution.assembly_seconds;
    // Counted from the stamp in the cell figures up to this line, so the balance checks and the
    // limit warnings, which run in between, are part of it.
    stats["reconstruction_seconds"] = now_seconds() - cells.reconstruction_started;
    // The start time is taken at the top of solve, before the configuration is validated, so this
    // figure covers the stages up to here but not the moves and the decoration below.
    stats["solve_seconds"] = now_seconds() - start_time;
    stats["residual"] = solution.residual;
    stats["source_voltage_residual"] = solution.source_voltage_residual;
    stats["factor_reused"] = solution.factor_reused;
    stats["factor_seconds"] = solution.factor_seconds;
    stats["total_load_current"] = balances.total_load;
    stats["copper_loss"] = balances.copper_loss;
    stats["source_loss"] = balances.source_loss;
    stats["source_power"] = balances.source_power;
    stats["load_power"] = balances.load_power;
    stats["current_balance"] = balances.balance;
    stats["power_balance"] = balances.power_balance;
    stats["max_drop"] = balances.max_drop;
    stats["max_density"] = balances.max_density;
    // Must be read before the voltages are moved into the result further down. NaN marks an
    // unpowered node and is skipped, so neither extreme is affected by floating copper.
    stats["min_voltage"] = nan_min(solution.voltage);
    stats["max_voltage"] = nan_max(solution.voltage);
    stats["floating_nodes"] = t.floating;
    stats["via_metrics"] = std::move(balances.via_metrics);
    stats["reference_source"] = config.sources.front().name;
    stats["current_definition"] = "";
    stats["density_definition"] = DENSITY_DEFINITION;
    report_progress(progress, "DC analysis complete", 1.0);

    Results result;
    // From here the records are emptied by moves, so a statistic that reads them has to be
    // computed above this line.
    result.network = std::move(shared);
    result.voltage = std::move(solution.voltage);
    result.branch_current = std::move(solution.branch_current);
    result.branch_density = std::move(solution.branch_density);
    result.branch_loss = std::move(solution.branch_loss);
    result.cell_current = std::move(cells.cell_current);
    result.cell_density = std::move(cells.cell_density);
    result.cell_loss = std::move(cells.cell_loss);
    result.jx = std::move(cells.jx);
    result.jy = std::move(cells.jy);
    result.reference_voltage = t.reference;
    result.drop_reference = std::move(balances.drop_reference);
    result.source_currents = std::move(solution.source_currents);
    result.load_voltages = std::move(cells.load_voltages);
    result.stats = std::move(stats);
    // insert reports true for the first copy of a text alone, and the warnings therefore keep
    // their first-seen order: A, B, A becomes A, B. The set stores its own copy before the message
    // is moved on.
    std::unordered_set<std::string> seen;
    for (auto& message : t.messages)
        if (seen.insert(message).second) result.warnings.push_back(std::move(message));
    decorate_results(result, config);
    return result;
}

}  // namespace

// The ideal-ground solve, stage by stage; each stage's refusals end the run.
Results solve(std::shared_ptr<const Network> shared, const SimulationConfig& config, const Progress& progress,
              const Cancel& cancel, const SolveProbe& probe, unsigned threads) {
    const double start_time = now_seconds();
    validate_config(config);
    check_cancel(cancel);
    // The ordering, the longest step before the numeric factorisation, runs
    // beside everything up to it.
    std::shared_ptr<CholeskyPlan> whole = whole_network_plan(shared, config.sources.size(), threads);
    // The checked record refers to the network without owning it. The shared pointer has to keep
    // the network alive for as long as the record is used, which includes the call to finish.
    const CheckedNetwork checked = check_network(*shared, threads);
    Terminals terminals = place_terminals(checked, config);
    FactorHint hint = factor_hint(checked, terminals, std::move(whole), probe, threads);
    System system = assemble(checked, config, terminals, progress, cancel);
    Solution solution = solve_system(checked, config, terminals, system, hint, progress, cancel, probe);
    hint = FactorHint();
    // Reads the loads, source resistances and port voltages kept in the system, so the system can
    // be released after this call but not before it.
    check_residuals(checked, config, terminals, system, solution);
    system = System();
    CellFigures cells = cell_figures(checked, config, terminals, solution, progress, cancel);
    Balances balances = check_balances(config, solution, cells);
    // Adds to the terminals' message list and hands the reference voltages over to the balances,
    // so it has to come before finish, which moves both into the result.
    limit_warnings(checked, config, solution, cells, balances, terminals.messages);
    return finish(std::move(shared), config, checked, std::move(terminals), std::move(solution), std::move(cells),
                  std::move(balances), start_time, progress);
}

}  // namespace ostrilo::ideal_ground
