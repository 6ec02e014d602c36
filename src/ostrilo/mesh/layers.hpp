// One meshed layer as the stages after cutting read it: its lattice, its
// items and where they are found, its cells' node range and grid index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrilo/geom.hpp"
#include "ostrilo/mesh/grid_index.hpp"
#include "ostrilo/snapshot.hpp"

namespace ostrilo::meshing {

struct LayerMesh {
    int id = 0;
    std::string name;
    double thickness = 0.0;
    double ox = 0.0, oy = 0.0;
    bool adaptive = false;
    GridIndex grid;
    std::int64_t first_node = 0, end_node = 0;  // this layer's cells: [first_node, end_node)
    std::vector<const CopperItem*> items;
    std::unordered_map<std::string, std::size_t> item_position;
    // Item positions by id, every occurrence, ascending; and by the owner part
    // of the id (before its first ':'), which names the via or pad that a land
    // or pad copper item belongs to. Barrels and contacts find their copper
    // here instead of scanning the layer's items.
    std::unordered_map<std::string, std::vector<std::size_t>> positions_by_id;
    std::unordered_map<std::string, std::vector<std::size_t>> positions_by_owner;
    std::vector<std::vector<std::int64_t>> cells_by_item;  // by item position
    std::unique_ptr<StrTree> cell_tree;                    // built on first need
    // Read by every thread that cuts the layer: each item's envelope, whether
    // it is big enough to be clipped tile by tile, and whether another item
    // covers it (it is then left out of the union).
    std::vector<Bounds> item_bounds;
    std::vector<char> item_big;
    std::vector<char> item_covered;
};

}  // namespace ostrilo::meshing
