// The pass's entry: the net's copper chosen and checked, the sentences that
// hold for any set-up, and the pitch the grid cuts at.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "ostrilo/setup.hpp"
#include "ostrilo/snapshot.hpp"

namespace ostrilo::meshing {

// The net's copper items to mesh, in board order, and what was left out.
struct CopperSelection {
    std::vector<const CopperItem*> items;
    std::size_t outside = 0, drilled = 0;
    std::vector<std::string> filled_empty;  // names of zones filled to nothing
};
CopperSelection select_copper(const BoardData& board, const std::string& net);

std::map<int, const Layer*> layer_lookup(const BoardData& board);

// Throws AnalysisError for a net without copper, stale or unusable copper and
// copper on layers the board does not have.
void check_copper(const std::vector<const CopperItem*>& items, const std::map<int, const Layer*>& layers,
                  const std::string& net);

// The board's warnings, then the pass's standing sentences and those about
// copper left out.
std::vector<std::string> selection_warnings(const BoardData& board, const std::string& net,
                                            const CopperSelection& selection);

// The pitch of the grid: the set-up's, refined on a uniform mesh to give the
// narrowest track three cells; the refinement is told in `warnings`.
double mesh_pitch(const SimulationConfig& config, const std::vector<const CopperItem*>& items,
                  std::vector<std::string>& warnings);

}  // namespace ostrilo::meshing
