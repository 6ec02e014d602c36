// What the stages of one mesh pass hand each other: the cells with their
// layers, the branch columns, and the pass's own state around them.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrilo/mesh.hpp"
#include "ostrilo/mesh/layers.hpp"

namespace ostrilo {
namespace meshing {

// Branch lists as parallel columns.
// Node pairs fit 32 bits (a cell costs hundreds of bytes); resistances
// are worked out when the arrays are made, from the checked values.
struct Branches {
    std::vector<std::array<std::uint32_t, 2>> edges;
    std::vector<double> areas, lengths;
    TextColumn kinds, identities;
};

// One branch's ends and numbers into any store of parallel branch columns
// (the pass's own, or a run's, filed later in order), its texts left to the
// caller; false for a branch from a node to itself, which is left out. The
// checks' sentences are only built for a value that fails.
template <class Columns>
bool append_branch_values(Columns& to, std::int64_t a, std::int64_t b, double area, double length) {
    if (a == b) return false;
    if (!(std::isfinite(length) && length > 0.0)) positive(length, "Branch length");
    if (!(std::isfinite(area) && area > 0.0)) positive(area, "Branch cross-section");
    to.edges.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
    to.areas.push_back(area);
    to.lengths.push_back(length);
    return true;
}

// One whole branch into any store of parallel branch columns.
template <class Columns>
void append_branch(Columns& to, std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                   std::string_view item_id) {
    if (!append_branch_values(to, a, b, area, length)) return;
    to.kinds.push_back(kind);
    to.identities.push_back(item_id);
}

// The cells of every meshed layer and the layers they lie on: what the
// branches, terminals and lookups after cutting read.
struct CellMesh {
    std::vector<Cell> cells;
    // Per cell: 2 for a whole lattice square, 1 for a piece filling its
    // square, else 0.
    std::vector<char> full;
    std::vector<LayerMesh> layers;  // meshed layers, in meshing order
    std::unordered_map<int, std::size_t> layer_index;
    double mesh_size = 0.0;
    double epsilon = 0.0;

    const LayerMesh* meshed(int layer) const {
        auto it = layer_index.find(layer);
        return it == layer_index.end() ? nullptr : &layers[it->second];
    }
};

// The (x, y) of the gradient points of one net and layer, in their order.
inline std::vector<Pt> points_of(const std::vector<GradientPoint>& points, const std::string& net, int layer) {
    std::vector<Pt> out;
    for (const auto& g : points)
        if (g.net == net && g.layer == layer) out.push_back(Pt{g.x, g.y});
    return out;
}

// The cell on one of `layers` at (x, y), restricted to cells carrying one
// of `item_ids` (when given) and overlapping `region` by more than epsilon
// squared (when given); the nearest node position wins. When no cell at the
// point qualifies: the cells of those items (or, without items, the cells
// overlapping `region`), nearest by polygon distance. None when nothing
// qualifies; unmeshed layers are passed over.
std::optional<std::int64_t> closest_node(const CellMesh& mesh, double x, double y, const std::vector<int>& layers,
                                         const std::vector<std::string>& item_ids = {},
                                         const Geom* region = nullptr);

// Where the current of a set-up enters and leaves the network.
struct Terminals {
    std::map<std::string, std::int64_t> contact_nodes;
    std::map<std::string, ContactWeights> contact_weights;
    std::map<std::int64_t, std::array<ContactWeights, 2>> spread_ends;
};

}  // namespace meshing

struct MeshPass::State {
    const BoardData& board;
    const SimulationConfig& config;
    Progress progress;
    Cancel cancel;
    const std::vector<GradientPoint>& gradient_points;
    unsigned threads;

    std::vector<std::pair<std::string, double>> timings;
    std::vector<std::string> warnings;
    meshing::CellMesh mesh;
    meshing::Branches branches;
    meshing::Terminals terminals;

    State(const BoardData& b, const SimulationConfig& c, const Progress& p, const Cancel& k,
          const std::vector<GradientPoint>& g, unsigned t)
        : board(b), config(c), progress(p), cancel(k), gradient_points(g), threads(t) {}
};

}  // namespace ostrilo
