// Via barrels: the layers' depths, each barrel's land cells on the layers it
// reaches, and the barrel branches between them.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/geom.hpp"
#include "ostrilo/mesh/pass.hpp"
#include "ostrilo/network.hpp"
#include "ostrilo/setup.hpp"
#include "ostrilo/snapshot.hpp"

namespace ostrilo::meshing {

// Labels of the pieces of copper that the planar branches join: each node's
// label is the lowest node of its piece, found on up to `threads` threads.
std::vector<std::int32_t> copper_pieces(std::size_t count, const std::vector<std::array<std::uint32_t, 2>>& edges,
                                        unsigned threads, const Cancel& cancel);

// What every barrel of the net reads: the barrels, the depth of each layer,
// the copper pieces of the planar mesh (before any barrel) and the outline
// offsets of each land and drill radius. A failure in making them ready is
// kept in `unready`, to be raised where the barrels are filed, so that the
// contacts' own failures still come first.
struct BarrelSetup {
    std::vector<const Via*> vias;
    std::map<int, double> z;
    std::vector<std::int32_t> pieces;
    std::map<double, std::vector<Pt>> circles;
    std::exception_ptr unready;
};
// The assumed plating, board thickness and layer spacing are told in `warnings`.
BarrelSetup prepare_barrels(const BoardData& board, const SimulationConfig& config, const CellMesh& mesh,
                            const Branches& planar, std::vector<std::string>& warnings, unsigned threads,
                            const Cancel& cancel);

// A barrel's ends: its land cells on each layer it reaches, top
// down, and the share of each end's current that each cell takes.
struct BarrelEnds {
    std::vector<std::pair<int, std::int64_t>> endpoints;
    std::vector<ContactWeights> ends;
};
// Throws AnalysisError for a barrel that cannot be made.
BarrelEnds barrel_ends(const CellMesh& mesh, const BarrelSetup& setup, const SimulationConfig& config, const Via& via);

// The barrels' branches between their ends, in barrel order, after the
// first failure of `failed` (by barrel) is raised; a barrel with fewer than
// two ends is told in `warnings`. `found` is let go barrel by barrel.
void file_barrels(const BarrelSetup& setup, std::vector<BarrelEnds>& found,
                  const std::vector<std::exception_ptr>& failed, const SimulationConfig& config, Branches& branches,
                  std::map<std::int64_t, std::array<ContactWeights, 2>>& spread_ends,
                  std::vector<std::string>& warnings);

}  // namespace ostrilo::meshing
