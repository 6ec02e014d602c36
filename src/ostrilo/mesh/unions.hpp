// Layer unions: one layer's copper items made into the copper the grid cuts,
// items that another item covers left out, and separate groups of items
// unioned apart.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "ostrilo/geom.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/setup.hpp"
#include "ostrilo/snapshot.hpp"

namespace ostrilo::meshing {

// Which items lie wholly inside another item of the same layer (a via land or
// pad in a solid zone fill): they add nothing to the layer's copper union, and
// leaving them out keeps that union from growing with their number (overlay
// places each free ring by scanning all others). Only a covers test against
// one other item marks an item; of items covering each other the first stays.
// Big covering items are tested through local pieces. The items are tested
// on up to `threads` threads; the answer does not depend on their number.
std::vector<char> covered_items(const std::vector<const CopperItem*>& items, unsigned threads = 1,
                                const Cancel& cancel = {});

// The union of one layer's copper items: items are unioned only with those
// their envelopes reach, group by group, and the groups set side by side
// (their envelopes are apart, so the copper is too). Overlay of many separate
// items at once places each free ring by scanning all the others, which
// grows with the square of their number (lands without a plane around
// them). A group of one valid polygon is its own union.
Geom layer_union(const std::vector<Geom>& parts);

// The net's copper by layer, layers in the order their first item comes in:
// each layer's items, its union, which of its items another covers (left out
// of the union), and on an adaptive mesh the fewest cells it can be cut into.
struct LayerUnions {
    std::vector<std::pair<int, std::vector<const CopperItem*>>> layer_items;
    std::vector<Geom> unions;
    std::vector<std::vector<char>> covered;
    std::vector<double> fewest_adaptive;
};

// The layers are unioned side by side on up to `threads` threads; progress is
// told layer by layer in order.
LayerUnions unite_layers(const std::vector<const CopperItem*>& items, const std::map<int, const Layer*>& layers,
                         const SimulationConfig& config, const std::vector<GradientPoint>& gradient_points,
                         unsigned threads, const Progress& progress, const Cancel& cancel);

}  // namespace ostrilo::meshing
