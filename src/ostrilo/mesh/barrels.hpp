// Via barrels: the copper pieces they may join and the shares of a barrel
// end's current that its land cells take.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "ostrilo/geom.hpp"
#include "ostrilo/mesh/layers.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo::meshing {

// Labels of the pieces of copper that the planar branches join (union-find).
std::vector<std::int32_t> copper_pieces(std::size_t count, const std::vector<std::array<std::uint32_t, 2>>& edges);

// The share of a barrel end's current that each land cell takes: the cells of
// the barrel's land items on one layer, weighted by the area they overlap the
// land ring. Empty where the ring covers at most one cell (the end then stays
// on its single nearest cell).
ContactWeights ring_weights(const std::vector<Cell>& cells, const LayerMesh& L, const std::vector<std::size_t>& owned,
                            const Geom& annulus, const Prepared& ring, double eps2, const std::vector<std::int32_t>& piece,
                            std::int64_t nearest);

}  // namespace ostrilo::meshing
