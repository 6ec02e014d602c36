// The DC analysis of one board: the driver `analyze` (mesh cache, optional
// adaptive pilot pass, choice of solver) and `solve`, the ideal-ground linear
// solve of a meshed network with constant-current loads. The driver stands
// above both solves and picks one per set-up: every other set-up goes to the
// differential circuit solve, and neither solve calls back up here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrilo/materials.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo {

// Solves one meshed network. With an ideal ground and only "Constant Current"
// loads (or none) it runs the sparse linear solve here; otherwise it returns
// solve_circuit's result for the same arguments unchanged. Throws
// AnalysisError (one sentence) or AnalysisCancelled. The network is shared
// into the result and never changed.
Results solve(std::shared_ptr<const Network> network, const SimulationConfig& config,
              const Progress& progress = {}, const Cancel& cancel = {});

struct FactorHint;

// A seam for tests of the solution guards: `answer`, when set, sees (and may
// change) the ideal-ground solve's answer (node voltages relative to their
// island, then the source currents) before the solve checks it; `factor`,
// when set, sees (and may change) the hint of every factorisation the solve
// asks for, its options among them, on either solver's path. Nothing else
// uses it. The factorisations keep `threads` busy (FactorOptions::threads).
struct SolveProbe {
    std::function<void(Eigen::VectorXd& answer)> answer;
    std::function<void(FactorHint& hint)> factor;
};
Results solve(std::shared_ptr<const Network> network, const SimulationConfig& config, const Progress& progress,
              const Cancel& cancel, const SolveProbe& probe, unsigned threads = 0);

// One whole analysis: the copper network from the mesh cache (built on a
// miss, with the adaptive gradient pass when the set-up asks for it), then
// solve, then the driver's statistics "mesh_reused", "mesh_seconds" and
// "preprocessing" appended after the solver's. Reads board and config only.
// `probe` goes with every solve of the analysis. The meshing and the
// factorisations keep thread_count(threads) threads busy; the answer is the
// same whatever the number.
Results analyze(const BoardData& board, const SimulationConfig& config, const Progress& progress = {},
                const Cancel& cancel = {}, const SolveProbe& probe = {}, unsigned threads = 0);

// The adaptive pass's choice of refinement points from a pilot solution of
// `network`: up to 24 cells at the first end of the planar branches with the
// steepest combined voltage and current-density gradients, steepest first,
// each farther than 2 * mesh_size from every point already chosen on the same
// net and layer. Branches of zero length are not scored.
std::vector<GradientPoint> gradient_points(const Network& network, const Results& pilot, double mesh_size);

// The warning the adaptive pass leaves in the refined network.
inline constexpr const char* ADAPTIVE_PASS_WARNING =
    "Adaptive gradient pass: local voltage/current-density gradients from a pilot solve refine the cached "
    "mesh. Boundary-only reruns reuse this refined topology; rerun convergence after changing current "
    "distribution substantially.";

// The text "current_definition" finally carries (written by decorate_results);
// "density_definition" is written by the solve itself.
inline constexpr const char* DENSITY_DEFINITION =
    "Magnitude of face-area-weighted in-plane flux components. Barrel density is reported separately per "
    "via segment.";

}  // namespace ostrilo
