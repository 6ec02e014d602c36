// The circuit solve's run in its order of stages, and its public entry points.
#include "ostrilo/circuit/solve.hpp"

#include <chrono>

namespace ostrilo::circuit {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Appends `message` unless it is already there (first place kept).
void add_unique(std::vector<std::string>& list, std::unordered_set<std::string>& seen, std::string message) {
    // The set takes a copy, so the message is still whole when it is moved into the list; insert
    // reports true only for a text not seen before.
    if (seen.insert(message).second) list.push_back(std::move(message));
}

// Each stage reads members filled by the ones before it, so the order is fixed and an object is
// meant for one run.
Results CircuitSolve::run() {
    start_ = now_seconds();
    validate_config(config_);
    if (!config_.ideal_ground && config_.return_net.empty()) throw AnalysisError("Select a return net.");
    check_network();
    resolve_terminals();
    topology();
    assemble();
    newton();
    check_cancel(cancel_);
    Reconstruction r = reconstruct(answer_);
    Totals totals = totals_of(r);
    // The totals are checked while the reconstruction is still whole, since finish takes both by
    // move; a fault ends the run with no results.
    if (auto fault = solution_fault(answer_, r, totals)) throw AnalysisError(*fault);
    return finish(std::move(r), std::move(totals));
}

}  // namespace ostrilo::circuit

namespace ostrilo {

Results solve_circuit(std::shared_ptr<const Network> network, const SimulationConfig& config, const Progress& progress,
                      const Cancel& cancel) {
    return solve_circuit(std::move(network), config, progress, cancel, CircuitProbe{});
}

Results solve_circuit(std::shared_ptr<const Network> network, const SimulationConfig& config, const Progress& progress,
                      const Cancel& cancel, const CircuitProbe& probe, unsigned threads) {
    // This test has to come before the constructor, which binds a reference to the pointed-to
    // network.
    if (!network) throw AnalysisError("Invalid empty copper network or branch shape.");
    return circuit::CircuitSolve(std::move(network), config, progress, cancel, probe, threads).run();
}

}  // namespace ostrilo
