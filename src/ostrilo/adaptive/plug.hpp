// The plug points of the adaptive mesher: how the mesh pass hands a layer's
// pieces and its planar branches over to the adaptive refinement. The mesher
// includes it through its face (mesh.hpp); the adaptive refinement needs
// nothing else of the mesher, so the mesher depends on it and not back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/geom.hpp"

namespace ostrilo {

// Records one branch (a -> b) of the pass: nothing when a == b; otherwise
// resistance rho * length / area after "Branch length" then "Branch
// cross-section" pass positive().
using AddBranch = std::function<void(std::int64_t a, std::int64_t b, double area, double length,
                                     const std::string& kind, const std::string& item_id)>;

// Per meshed layer, in meshing order: the layer id and the ascending node
// indices of that layer's cells.
using LayerIndices = std::vector<std::pair<int, std::vector<std::int64_t>>>;

// A lazy sequence of polygon pieces: each call gives the next piece, or an
// absent Geom (null()) once the sequence is exhausted.
using PieceGenerator = std::function<Geom()>;

}  // namespace ostrilo
