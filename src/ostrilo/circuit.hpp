// The circuit side of the analysis: the two-rail copper network and the
// differential port solve (finite or ideal sources; constant-current,
// constant-resistance and constant-power loads between the two rails). The
// load and source metrics every result carries, whichever solver made it, sit
// below both solves in metrics.hpp, which this header brings in for its
// callers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrilo/materials.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/metrics.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo {

// The closing note of every finite-return network's warnings.
inline constexpr const char* FINITE_RETURN_NOTE =
    "Finite power and return copper networks; differential source/load ports.";

// The copper network the circuit solve works on. With an ideal ground: the
// mesh of the power net, exactly as build_network returns it. With a finite
// return: the power net and the return net meshed one after the other (each
// with the set-up turned to that rail) and joined into one numbering, power
// cells first; no branch joins the rails. The joined network keeps each rail's
// own contact maps and timings (rail_contact_nodes, rail_contact_weights,
// rail_timings) besides the merged contact maps, in which a key present on
// both rails leads to the return rail. Throws AnalysisError ("Select a return
// net." for an empty return net; "Both rails require N nodes; maximum is M."
// over the node limit) and lets every error of the mesher pass unchanged.
// Each rail meshes on `threads` as build_network takes it.
Network build_loop_network(const BoardData& board, const SimulationConfig& config, const Progress& progress = {},
                           const Cancel& cancel = {}, const std::vector<GradientPoint>& gradient_points = {},
                           unsigned threads = 0);

// The differential DC solve of a meshed network (single rail with an ideal
// ground, or the joined two-rail network of a finite return). Throws
// AnalysisError with one sentence for a bad set-up, network, terminal or
// solution, and AnalysisCancelled when the token asks to stop. The network is
// shared into the result, never changed.
Results solve_circuit(std::shared_ptr<const Network> network, const SimulationConfig& config,
                      const Progress& progress = {}, const Cancel& cancel = {});

struct FactorHint;

// A seam for tests of the solution guards: `answer`, when set, sees (and may
// change) the answer of every factorised solve of the circuit, the first solve
// and each Newton step, before the solve checks it; `factorise`, when set, runs
// where each factorised solve starts and may throw what a failing
// factorisation throws; `factor`, when set, sees (and may change) the hint of
// the circuit's factorisations, its options among them. Nothing else uses it.
// The factorisations keep `threads` busy (FactorOptions::threads).
struct CircuitProbe {
    std::function<void(Eigen::VectorXd& answer)> answer;
    std::function<void()> factorise;
    std::function<void(FactorHint& hint)> factor;
};
Results solve_circuit(std::shared_ptr<const Network> network, const SimulationConfig& config, const Progress& progress,
                      const Cancel& cancel, const CircuitProbe& probe, unsigned threads = 0);

}  // namespace ostrilo
