// Adaptive quadtree refinement of the copper mesh: the two operations through
// which build_network hands a layer's cutting and the planar connections over
// when the set-up asks for adaptive refinement.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ostrilo/geom.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/adaptive/plug.hpp"
#include "ostrilo/network.hpp"
#include "ostrilo/setup.hpp"
#include "ostrilo/snapshot.hpp"

namespace ostrilo {

// The polygon pieces into which the quadtree cuts `copper` (one layer's
// copper union, never empty): base squares of side config.mesh_size on the
// lattice through the coordinate origin, halved at most config.adaptive_levels
// times around the layer's features (`items`: the net's copper items of
// `layer`, in board order) and around `gradient_points` (the (x, y) of the
// pilot solve's points of this net and layer). Produced lazily: the generator
// yields one piece per call and an absent Geom at the end; build_network turns
// the k-th piece into the fragment (k, 0, piece). Polls `cancel`. Throws
// AnalysisError "Adaptive mesh exceeds Maximum Nodes." when the pieces of this
// call pass config.max_nodes, and "Adaptive Levels must be at least <n> to
// resolve track <id> with three cells across its width." for a track that
// needs more levels. Failures surface from the generator call that meets them.
// Every argument outlives the generator (build_network consumes it within the
// layer's step).
PieceGenerator fragments(const Geom& copper, const std::vector<const CopperItem*>& items, const BoardData& board,
                         const SimulationConfig& config, int layer, const Cancel& cancel,
                         const std::vector<Pt>& gradient_points);

// The fewest cells into which fragments() can cut `copper` (one layer's
// copper union) made of `items`: every point of the copper that a refinement
// feature of depth d reaches (pads, vias, sharp zone corners, gradient points,
// narrow tracks) lies in a leaf at least d deep, so that copper needs at least
// its area over the square of side mesh_size / 2^d, and the rest its area over
// a base square. A track needing more levels than allowed counts at the
// deepest; fragments() refuses it.
double adaptive_fewest_cells(const Geom& copper, const std::vector<const CopperItem*>& items,
                             const SimulationConfig& config, const std::vector<Pt>& gradient_points);

// The pull iterator behind fragments(): an explicit stack of pending quadtree
// squares, walked depth first inside each base square, base squares row by
// row upwards and left to right. Construction only keeps the arguments; the
// layer's refinement features are gathered on the first next(). `copper`'s
// geometry is shared, `items` must outlive the iterator.
class AdaptiveFragments {
public:
    AdaptiveFragments(const Geom& copper, std::vector<const CopperItem*> items, const SimulationConfig& config,
                      const Cancel& cancel = {}, std::vector<Pt> gradient_points = {});
    ~AdaptiveFragments();
    AdaptiveFragments(const AdaptiveFragments&) = delete;
    AdaptiveFragments& operator=(const AdaptiveFragments&) = delete;

    // The next polygon, or an absent Geom once the sequence is over. Throws
    // the errors described at fragments(); after a throw the sequence is over.
    Geom next();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Joins the cells of each layer of `layer_indices` whose copper shares a face
// longer than `epsilon`: one add_branch call per pair (i < j), kind
// "copper_x" or "copper_y", area = face width x the cells' copper thickness,
// length = distance of the two node positions along the face normal, item id
// = the ids the two cells share (else the ids of either), sorted, each once,
// joined with ";". Polls `cancel`. Failures of add_branch pass through.
void connections(const std::vector<Cell>& cells, const LayerIndices& layer_indices, const AddBranch& add_branch,
                 double epsilon, const Cancel& cancel);

}  // namespace ostrilo
