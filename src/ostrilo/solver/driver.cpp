// The analysis driver: the mesh cache, the adaptive pilot pass, the choice of
// solve and the driver's own statistics.
#include "ostrilo/solver.hpp"

#include <unordered_set>

#include "ostrilo/cache.hpp"
#include "ostrilo/circuit.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/reserve.hpp"
#include "ostrilo/solver/ideal_ground.hpp"
#include "ostrilo/solver/numbers.hpp"

namespace ostrilo {

namespace {

using solver_numbers::now_seconds;

// The meshing's seconds per step; per rail for a joined two-rail network.
Json timings_json(const Network& network) {
    Json out = Json::object();
    if (!network.rail_timings.empty()) {
        for (const auto& [rail, timings] : network.rail_timings) {
            Json one = Json::object();
            for (const auto& [name, seconds] : timings) one[name] = seconds;
            out[rail] = std::move(one);
        }
        return out;
    }
    for (const auto& [name, seconds] : network.timings) out[name] = seconds;
    return out;
}

// The solve a set-up takes, decided once per run: the ideal-ground linear
// solve for an ideal ground whose loads all draw a constant current, the
// circuit solve for every other set-up.
enum class SolvePath { IdealGround, Circuit };

SolvePath solve_path(const SimulationConfig& config) {
    if (!config.ideal_ground) return SolvePath::Circuit;
    for (const Load& load : config.loads)
        if (load.kind != LOAD_CONSTANT_CURRENT) return SolvePath::Circuit;
    return SolvePath::IdealGround;
}

Results run_solve(SolvePath path, std::shared_ptr<const Network> network, const SimulationConfig& config,
                  const Progress& progress, const Cancel& cancel, const SolveProbe& probe, unsigned threads) {
    if (path == SolvePath::Circuit) {
        CircuitProbe circuit;
        circuit.factor = probe.factor;
        return solve_circuit(std::move(network), config, progress, cancel, circuit, threads);
    }
    return ideal_ground::solve(std::move(network), config, progress, cancel, probe, threads);
}

// The copper network of a mesh-cache miss: with the adaptive pass, remeshed
// at the steepest gradients of a pilot solve of the plain mesh.
std::shared_ptr<const Network> create_mesh(const BoardData& board, const SimulationConfig& config, SolvePath path,
                                           const Progress& progress, const Cancel& cancel, const SolveProbe& probe,
                                           unsigned threads) {
    auto plain = std::make_shared<const Network>(build_loop_network(board, config, progress, cancel, {}, threads));
    if (!config.adaptive || plain->edges.rows() == 0) return plain;
    const Results pilot = run_solve(path, plain, config, progress, cancel, probe, threads);
    const std::vector<GradientPoint> points = gradient_points(*plain, pilot, config.mesh_size);
    if (points.empty()) return plain;
    Network rebuilt = build_loop_network(board, config, progress, cancel, points, threads);
    rebuilt.warnings.emplace_back(ADAPTIVE_PASS_WARNING);
    return std::make_shared<const Network>(std::move(rebuilt));
}

// The notes on this set-up's terminals stand right after the network's own
// warnings, before the solver's notes.
void insert_terminal_notes(std::vector<std::string>& warnings, const Network& network,
                           const std::vector<std::string>& terminal_notes) {
    if (terminal_notes.empty()) return;
    std::unordered_set<std::string> seen(warnings.begin(), warnings.end());
    std::unordered_set<std::string> own(network.warnings.begin(), network.warnings.end());
    auto at = warnings.begin();
    while (at != warnings.end() && own.count(*at)) ++at;
    std::vector<std::string> fresh;
    for (const auto& note : terminal_notes)
        if (seen.insert(note).second) fresh.push_back(note);
    warnings.insert(at, fresh.begin(), fresh.end());
}

}  // namespace

Results solve(std::shared_ptr<const Network> network, const SimulationConfig& config, const Progress& progress,
              const Cancel& cancel) {
    return solve(std::move(network), config, progress, cancel, SolveProbe{});
}

Results solve(std::shared_ptr<const Network> network, const SimulationConfig& config, const Progress& progress,
              const Cancel& cancel, const SolveProbe& probe, unsigned threads) {
    return run_solve(solve_path(config), std::move(network), config, progress, cancel, probe, threads);
}

Results analyze(const BoardData& board, const SimulationConfig& config, const Progress& progress,
                const Cancel& cancel, const SolveProbe& probe, unsigned threads) {
    const MemoryReserve reserve;
    const double start = now_seconds();
    const SolvePath path = solve_path(config);
    // The key reads the board's polygons and the set-up, as the meshing
    // threads do; neither writes them.
    auto [network, hit] = cached_mesh([&] { return mesh_key(board, config); },
                                      [&] { return create_mesh(board, config, path, progress, cancel, probe, threads); });
    check_cancel(cancel);
    if (hit) report_progress(progress, "Reusing unchanged copper mesh and graph", 0.65);
    // The cached network carries no sentence that depends on the terminals:
    // those of this set-up are worked out afresh on every run.
    const std::vector<std::string> terminal_notes = contact_warnings(*network, board, config);
    const double elapsed = now_seconds() - start;
    Results result = run_solve(path, network, config, progress, cancel, probe, threads);
    insert_terminal_notes(result.warnings, *network, terminal_notes);
    result.stats["mesh_reused"] = hit;
    result.stats["mesh_seconds"] = elapsed;
    result.stats["preprocessing"] = timings_json(*network);
    return result;
}

}  // namespace ostrilo
