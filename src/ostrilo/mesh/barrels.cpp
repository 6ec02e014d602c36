// Via barrels: copper pieces by union-find and the land cells' shares.
#include "ostrilo/mesh/barrels.hpp"

#include <algorithm>
#include <optional>

#include "ostrilo/mesh/overlap.hpp"

namespace ostrilo::meshing {

std::vector<std::int32_t> copper_pieces(std::size_t count, const std::vector<std::array<std::uint32_t, 2>>& edges) {
    std::vector<std::int32_t> parent(count);
    for (std::size_t i = 0; i < count; ++i) parent[i] = static_cast<std::int32_t>(i);
    auto find = [&](std::int32_t i) {
        while (parent[static_cast<std::size_t>(i)] != i) {
            parent[static_cast<std::size_t>(i)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(i)])];
            i = parent[static_cast<std::size_t>(i)];
        }
        return i;
    };
    for (const auto& e : edges) {
        std::int32_t a = find(static_cast<std::int32_t>(e[0])), b = find(static_cast<std::int32_t>(e[1]));
        if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
    }
    for (std::size_t i = 0; i < count; ++i) parent[i] = find(static_cast<std::int32_t>(i));
    return parent;
}

// The share of a barrel end's current that each land cell takes: the cells of
// the barrel's land items on one layer, weighted by the area they overlap the
// land ring. Empty where the ring covers at most one cell (the end then stays
// on its single nearest cell).
ContactWeights ring_weights(const std::vector<Cell>& cells, const LayerMesh& L, const std::vector<std::size_t>& owned,
                            const Geom& annulus, const Prepared& ring, double eps2, const std::vector<std::int32_t>& piece,
                            std::int64_t nearest) {
    std::vector<std::int64_t> candidates;
    for (std::size_t k : owned) candidates.insert(candidates.end(), L.cells_by_item[k].begin(), L.cells_by_item[k].end());
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    ContactWeights out;
    double total = 0.0;
    const ConvexClip clip(annulus.get());
    for (std::int64_t i : candidates) {
        // Only land copper joined to the nearest land cell takes a share: a
        // cell cut off from it could not pass its share on.
        if (piece[static_cast<std::size_t>(i)] != piece[static_cast<std::size_t>(nearest)]) continue;
        const Geom& polygon = cells[static_cast<std::size_t>(i)].polygon;
        // The overlap by hand first: a land cell's edges often meet the
        // ring's circles at shared vertices, and the prepared predicates then
        // fall back to a topology graph for every cell.
        double a = 0.0;
        if (std::optional<double> hand = clip.overlap(polygon.get())) {
            a = *hand;
        } else {
            if (!ring.intersects(polygon)) continue;
            a = ring.covers(polygon) ? polygon.area() : overlap_area(polygon, annulus);
        }
        if (a > eps2) {
            out.emplace_back(i, a);
            total += a;
        }
    }
    if (out.size() < 2) return {};
    for (auto& [i, a] : out) a /= total;
    return out;
}

}  // namespace ostrilo::meshing
