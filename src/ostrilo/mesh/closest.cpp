// The closest-node lookup: the cell a contact or barrel end ties to.
#include <algorithm>
#include <memory>
#include <unordered_set>

#include "ostrilo/mesh/overlap.hpp"
#include "ostrilo/mesh/pass.hpp"

namespace ostrilo {

using meshing::boxes_meet;
using meshing::GridIndex;
using meshing::overlap_area;

std::optional<std::int64_t> MeshPass::closest_node(double x, double y, const std::vector<int>& layers,
                                                   const std::vector<std::string>& item_ids,
                                                   const Geom* region) const {
    const State& s = *s_;
    double eps2 = s.epsilon * s.epsilon;
    std::unordered_set<std::string> allowed(item_ids.begin(), item_ids.end());
    Geom point = make_point(x, y);
    std::unique_ptr<Prepared> prepared_region;
    if (region != nullptr && !region->null()) prepared_region = std::make_unique<Prepared>(*region);
    auto region_ok = [&](const Cell& c) {
        if (!prepared_region) return true;
        if (!prepared_region->intersects(c.polygon)) return false;
        return overlap_area(c.polygon, *region) > eps2;
    };
    auto carries = [&](const Cell& c) {
        if (allowed.empty()) return true;
        for (const auto& id : c.item_ids)
            if (allowed.count(id)) return true;
        return false;
    };
    auto d2 = [&](std::int64_t node) {
        const Cell& c = s.cells[static_cast<std::size_t>(node)];
        return (c.x - x) * (c.x - x) + (c.y - y) * (c.y - y);
    };
    // The cells of one layer whose envelope meets a box.
    std::vector<std::int64_t> nodes_buf;
    auto cells_near = [&](const LayerMesh& L, const Bounds& box, std::vector<std::int64_t>& out) {
        out.clear();
        if (!L.adaptive) {
            IndexRange cx = index_range(box.xmin, box.xmax, L.ox, s.mesh_size);
            IndexRange cy = index_range(box.ymin, box.ymax, L.oy, s.mesh_size);
            // A point (or an edge on a grid line) also reaches the squares beside it.
            for (std::int64_t iy = cy.begin - 1; iy <= std::max(cy.end, cy.begin + 1); ++iy)
                for (std::int64_t ix = cx.begin - 1; ix <= std::max(cx.end, cx.begin + 1); ++ix) {
                    const GridIndex::Entry* e = L.grid.find(ix, iy);
                    if (e == nullptr) continue;
                    L.grid.nodes(*e, nodes_buf);
                    out.insert(out.end(), nodes_buf.begin(), nodes_buf.end());
                }
        } else {
            auto& Lm = const_cast<LayerMesh&>(L);
            if (!Lm.cell_tree) {
                Lm.cell_tree = std::make_unique<StrTree>();
                for (std::int64_t i = L.first_node; i < L.end_node; ++i)
                    Lm.cell_tree->insert(s.cells[static_cast<std::size_t>(i)].polygon);
            }
            for (std::size_t k : Lm.cell_tree->query(make_box(box.xmin, box.ymin, box.xmax, box.ymax)))
                out.push_back(L.first_node + static_cast<std::int64_t>(k));
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    };

    std::vector<std::int64_t> near;
    std::optional<std::int64_t> best;
    double best_d2 = 0.0;
    Bounds at{x, y, x, y};
    for (int layer : layers) {
        const LayerMesh* L = s.meshed(layer);
        if (L == nullptr) continue;
        cells_near(*L, at, near);
        for (std::int64_t node : near) {
            const Cell& c = s.cells[static_cast<std::size_t>(node)];
            Bounds cb = c.polygon.bounds();
            if (!boxes_meet(cb, at) || !intersects(c.polygon, point)) continue;
            if (!carries(c) || !region_ok(c)) continue;
            double d = d2(node);
            if (!best || d < best_d2 || (d == best_d2 && node < *best)) {
                best = node;
                best_d2 = d;
            }
        }
    }
    if (best) return best;

    std::vector<std::int64_t> candidates;
    for (int layer : layers) {
        const LayerMesh* L = s.meshed(layer);
        if (L == nullptr) continue;
        if (!item_ids.empty()) {
            for (const auto& id : item_ids) {
                auto it = L->item_position.find(id);
                if (it == L->item_position.end()) continue;
                const auto& list = L->cells_by_item[it->second];
                candidates.insert(candidates.end(), list.begin(), list.end());
            }
        } else if (prepared_region) {
            cells_near(*L, region->bounds(), near);
            for (std::int64_t node : near)
                if (region_ok(s.cells[static_cast<std::size_t>(node)])) candidates.push_back(node);
        }
    }
    if (candidates.empty()) return std::nullopt;
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    double best_dist = 0.0;
    for (std::int64_t node : candidates) {
        const Cell& c = s.cells[static_cast<std::size_t>(node)];
        double dist = distance(c.polygon, point);
        double d = d2(node);
        if (!best || dist < best_dist || (dist == best_dist && (d < best_d2 || (d == best_d2 && node < *best)))) {
            best = node;
            best_dist = dist;
            best_d2 = d;
        }
    }
    return best;
}

}  // namespace ostrilo
