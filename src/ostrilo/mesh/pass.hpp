// The working state of one mesh pass, shared by the files of its stages.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrilo/mesh.hpp"
#include "ostrilo/mesh/layers.hpp"

namespace ostrilo {

using meshing::LayerMesh;

struct MeshPass::State {
    const BoardData& board;
    const SimulationConfig& config;
    Progress progress;
    Cancel cancel;
    const std::vector<GradientPoint>& gradient_points;

    double rho = 0.0;
    double started = 0.0;
    std::vector<std::pair<std::string, double>> timings;
    std::vector<std::string> warnings;
    double mesh_size = 0.0;
    double epsilon = 0.0;
    std::map<int, const Layer*> layer_lookup;

    std::vector<Cell> cells;
    std::vector<char> full;
    std::vector<LayerMesh> layers;  // meshed layers, in meshing order
    std::unordered_map<int, std::size_t> layer_index;

    // Branch lists.
    // Node pairs fit 32 bits (a cell costs hundreds of bytes); resistances
    // are worked out when the arrays are made, from the checked values.
    std::vector<std::array<std::uint32_t, 2>> edges;
    std::vector<double> areas, lengths;
    TextColumn kinds, identities;

    std::map<std::string, std::int64_t> contact_nodes;
    std::map<std::string, ContactWeights> contact_weights;
    std::map<std::int64_t, std::array<ContactWeights, 2>> spread_ends;

    mutable std::vector<double> buf;

    State(const BoardData& b, const SimulationConfig& c, const Progress& p, const Cancel& k,
          const std::vector<GradientPoint>& g)
        : board(b), config(c), progress(p), cancel(k), gradient_points(g) {}

    const LayerMesh* meshed(int layer) const {
        auto it = layer_index.find(layer);
        return it == layer_index.end() ? nullptr : &layers[it->second];
    }
};

namespace meshing {

// One branch into any store of parallel branch columns (the pass's own, or a
// run's, filed later in order). The checks' sentences are only built for a
// value that fails.
template <class Columns>
void append_branch(Columns& to, std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                   std::string&& item_id) {
    if (a == b) return;
    if (!(std::isfinite(length) && length > 0.0)) positive(length, "Branch length");
    if (!(std::isfinite(area) && area > 0.0)) positive(area, "Branch cross-section");
    to.edges.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
    to.areas.push_back(area);
    to.lengths.push_back(length);
    to.kinds.push_back(kind);
    to.identities.push_back(std::move(item_id));
}

}  // namespace meshing
}  // namespace ostrilo
