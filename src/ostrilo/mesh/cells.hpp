// Grids and cells: each layer's lattice set up, its copper cut into cells,
// and the cells numbered layer by layer in board order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ostrilo/mesh/pass.hpp"
#include "ostrilo/mesh/unions.hpp"

namespace ostrilo::meshing {

// What the cutting reads besides the copper.
struct CutSettings {
    const BoardData& board;
    const SimulationConfig& config;
    const std::vector<GradientPoint>& gradient_points;
    double mesh_size = 0.0;
    double epsilon = 0.0;
    unsigned threads = 1;
    const Progress& progress;
    const Cancel& cancel;
};

// The cells of every layer of `unions`, cut on the pitch of `settings`, with
// the layers they lie on; the unions' geometry is let go once cut. Throws
// AnalysisError when the copper needs more nodes than allowed, or none
// remains. Assumed copper thicknesses and the adaptive mesh are told in
// `warnings`.
CellMesh cut_cells(LayerUnions&& unions, const std::map<int, const Layer*>& layers, const CutSettings& settings,
                   std::vector<std::string>& warnings);

}  // namespace ostrilo::meshing
