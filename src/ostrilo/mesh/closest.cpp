// The closest-node lookup: the cell a contact or barrel end ties to.
#include <algorithm>
#include <memory>
#include <unordered_set>

#include "ostrilo/mesh/overlap.hpp"
#include "ostrilo/mesh/pass.hpp"

namespace ostrilo::meshing {
namespace {

// The cells of one layer whose envelope meets a box, ascending.
void cells_near(const CellMesh& mesh, const LayerMesh& L, const Bounds& box, std::vector<std::int64_t>& out) {
    // Whatever `out` held is replaced, so one buffer can serve layer after layer. The result may
    // hold cells that miss the box itself, so callers still have to test the shapes.
    out.clear();
    if (!L.adaptive) {
        std::vector<std::int64_t> nodes_buf;
        // Both loops below reach one square past the range on each side: with begin 5 they cover
        // squares 4 to 6, whether end is 5 or 6.
        IndexRange cx = index_range(box.xmin, box.xmax, L.ox, mesh.mesh_size);
        IndexRange cy = index_range(box.ymin, box.ymax, L.oy, mesh.mesh_size);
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
        // Built on the first lookup and kept on the layer for later ones, hence the cast. Cells
        // must go in by ascending node number without gaps, because the query below turns
        // insertion positions back into nodes.
        if (!Lm.cell_tree) {
            Lm.cell_tree = std::make_unique<StrTree>();
            for (std::int64_t i = L.first_node; i < L.end_node; ++i)
                Lm.cell_tree->insert(mesh.cells[static_cast<std::size_t>(i)].polygon);
        }
        // With first_node 40, position 3 is node 43.
        for (std::size_t k : Lm.cell_tree->query(make_box(box.xmin, box.ymin, box.xmax, box.ymax)))
            out.push_back(L.first_node + static_cast<std::int64_t>(k));
    }
    // Ascending order without repeats is what callers get on either path, also when two squares
    // list the same cell.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// What a lookup asks of a cell besides its place.
class Wanted {
public:
    // The ids are copied but the region is kept by pointer, so it must outlive this object. A
    // missing or null region leaves `prepared_` empty, which switches the region test off.
    Wanted(const CellMesh& mesh, const std::vector<std::string>& item_ids, const Geom* region)
        : allowed_(item_ids.begin(), item_ids.end()), region_(region), eps2_(mesh.epsilon * mesh.epsilon) {
        if (region != nullptr && !region->null()) prepared_ = std::make_unique<Prepared>(*region);
    }

    bool has_region() const { return static_cast<bool>(prepared_); }

    bool region_ok(const Cell& c) const {
        if (!prepared_) return true;
        if (!prepared_->intersects(c.polygon)) return false;
        // Meeting is not enough: a cell that only shares an edge with the region has no overlap
        // area and fails. With epsilon 0.001 the overlap must exceed 0.000001.
        return overlap_area(c.polygon, *region_) > eps2_;
    }

    bool carries(const Cell& c) const {
        // No ids means no restriction; otherwise one shared id is enough.
        if (allowed_.empty()) return true;
        for (const auto& id : c.item_ids)
            if (allowed_.count(id)) return true;
        return false;
    }

private:
    std::unordered_set<std::string> allowed_;
    const Geom* region_;
    std::unique_ptr<Prepared> prepared_;
    double eps2_;
};

// Squared distance from the cell's node, not from its outline; it is only compared, so no root is
// taken.
double d2(const CellMesh& mesh, std::int64_t node, double x, double y) {
    const Cell& c = mesh.cells[static_cast<std::size_t>(node)];
    return (c.x - x) * (c.x - x) + (c.y - y) * (c.y - y);
}

// The qualifying cell at the point whose node lies nearest.
std::optional<std::int64_t> closest_at(const CellMesh& mesh, double x, double y, const std::vector<int>& layers,
                                       const Wanted& wanted, const Geom& point, double& best_d2) {
    std::vector<std::int64_t> near;
    std::optional<std::int64_t> best;
    Bounds at{x, y, x, y};
    for (int layer : layers) {
        const LayerMesh* L = mesh.meshed(layer);
        if (L == nullptr) continue;
        cells_near(mesh, *L, at, near);
        for (std::int64_t node : near) {
            const Cell& c = mesh.cells[static_cast<std::size_t>(node)];
            Bounds cb = c.polygon.bounds();
            // cells_near also returns neighbouring squares, so the cheap box test comes first and
            // the exact one decides. A point on a shared edge qualifies both cells.
            if (!boxes_meet(cb, at) || !intersects(c.polygon, point)) continue;
            if (!wanted.carries(c) || !wanted.region_ok(c)) continue;
            double d = d2(mesh, node, x, y);
            // Equal distances go to the lower node number, so the order of `layers` does not
            // change the answer: nodes 12 and 7 at the same distance give 7. `best_d2` is not read
            // before a first cell is found.
            if (!best || d < best_d2 || (d == best_d2 && node < *best)) {
                best = node;
                best_d2 = d;
            }
        }
    }
    return best;
}

// The cells of the items (or, without items, the cells overlapping the
// region), ascending.
std::vector<std::int64_t> fallback_candidates(const CellMesh& mesh, const std::vector<int>& layers,
                                              const std::vector<std::string>& item_ids, const Wanted& wanted,
                                              const Geom* region) {
    // With item ids the cells come from the items' own lists and the region is not applied; with
    // neither ids nor a region the result stays empty.
    std::vector<std::int64_t> candidates, near;
    for (int layer : layers) {
        const LayerMesh* L = mesh.meshed(layer);
        if (L == nullptr) continue;
        if (!item_ids.empty()) {
            for (const auto& id : item_ids) {
                auto it = L->item_position.find(id);
                if (it == L->item_position.end()) continue;
                const auto& list = L->cells_by_item[it->second];
                candidates.insert(candidates.end(), list.begin(), list.end());
            }
        } else if (wanted.has_region()) {
            cells_near(mesh, *L, region->bounds(), near);
            for (std::int64_t node : near)
                if (wanted.region_ok(mesh.cells[static_cast<std::size_t>(node)])) candidates.push_back(node);
        }
    }
    // Cells carrying several of the items were added once per item.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

}  // namespace

std::optional<std::int64_t> closest_node(const CellMesh& mesh, double x, double y, const std::vector<int>& layers,
                                         const std::vector<std::string>& item_ids, const Geom* region) {
    // Cells that contain the point win outright. Only when none qualifies are the fallback
    // candidates ranked by how far their outline is from the point.
    const Wanted wanted(mesh, item_ids, region);
    Geom point = make_point(x, y);
    double best_d2 = 0.0;
    std::optional<std::int64_t> best = closest_at(mesh, x, y, layers, wanted, point, best_d2);
    if (best) return best;

    const std::vector<std::int64_t> candidates = fallback_candidates(mesh, layers, item_ids, wanted, region);
    if (candidates.empty()) return std::nullopt;
    double best_dist = 0.0;
    for (std::int64_t node : candidates) {
        const Cell& c = mesh.cells[static_cast<std::size_t>(node)];
        double dist = distance(c.polygon, point);
        double d = d2(mesh, node, x, y);
        // Outline distance decides first, then node distance, then the lower number. A cell 0.1
        // away beats one 0.2 away even if its node is farther off; of two cells both 0.2 away, the
        // one with the nearer node wins.
        if (!best || dist < best_dist || (dist == best_dist && (d < best_d2 || (d == best_d2 && node < *best)))) {
            best = node;
            best_dist = dist;
            best_d2 = d;
        }
    }
    return best;
}

}  // namespace ostrilo::meshing
