// Layer unions: which items another covers, and the union of the rest group
// by group.
#include "ostrilo/mesh/unions.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ostrilo/adaptive.hpp"
#include "ostrilo/mesh/clip.hpp"
#include "ostrilo/mesh/ordered.hpp"
#include "ostrilo/mesh/pass.hpp"
#include "ostrilo/mesh/overlap.hpp"
#include "ostrilo/mesh/rings.hpp"
#include "ostrilo/mesh/tuning.hpp"

namespace ostrilo::meshing {
namespace {

// Pieces of one big polygon near small query boxes: a quadtree of clips,
// each child clipped from its parent to its quarter widened by `margin` on
// every side, so that any box no wider than `margin` lies inside the widened
// quarter holding its centre and never waits for a clip of the whole polygon.
// Threads may ask at once: a child is clipped once, by the first thread to
// need it, while threads bound for other quarters go on clipping theirs (the
// clips of a plane with thousands of holes are most of the covers tests).
class LocalPieces {
public:
    LocalPieces(const Geom& polygon, double margin)
        : margin_(margin), root_(std::make_unique<Node>(polygon.bounds(), polygon)) {}

    // The polygon clipped to a box that holds `box` (within `margin` in size);
    // null when `box` is wider than that.
    const Geom* around(const Bounds& box) {
        if (box.xmax - box.xmin > margin_ || box.ymax - box.ymin > margin_) return nullptr;
        const double cx = 0.5 * (box.xmin + box.xmax), cy = 0.5 * (box.ymin + box.ymax);
        Node* node = root_.get();
        while (true) {
            if (node->piece.empty() || node->coords <= LEAF_COORDS) break;
            const double mx = 0.5 * (node->box.xmin + node->box.xmax), my = 0.5 * (node->box.ymin + node->box.ymax);
            // A quarter no larger than twice the margin would hardly shrink.
            if (mx - node->box.xmin <= 2.0 * margin_ && my - node->box.ymin <= 2.0 * margin_) break;
            const int q = (cx >= mx ? 1 : 0) + (cy >= my ? 2 : 0);
            std::call_once(node->made[q], [&] {
                Bounds quarter{q & 1 ? mx : node->box.xmin, q & 2 ? my : node->box.ymin,
                               q & 1 ? node->box.xmax : mx, q & 2 ? node->box.ymax : my};
                node->children[q] = std::make_unique<Node>(
                    quarter, clip_rect(node->piece.get(), quarter.xmin - margin_, quarter.ymin - margin_,
                                       quarter.xmax + margin_, quarter.ymax + margin_));
            });
            node = node->children[q].get();
        }
        return &node->piece;
    }

private:
    static constexpr std::size_t LEAF_COORDS = 512;
    struct Node {
        Node(const Bounds& b, Geom p)
            : box(b), piece(std::move(p)), coords(piece.empty() ? 0 : coordinate_count(piece.get())) {}
        const Bounds box;  // the quarter; its piece reaches `margin` beyond it
        const Geom piece;
        const std::size_t coords;  // counting walks the geometry: once per node
        std::array<std::once_flag, 4> made;
        std::array<std::unique_ptr<Node>, 4> children;
    };
    double margin_;
    std::unique_ptr<Node> root_;
};

// Whether `outer` covers `inner`, a polygon whose rings are all convex (a via
// land, a round or rectangular pad), decided from their overlap area: the
// exact predicate builds a topology graph for every pair, and a land whose
// drill circle is also a hole of the plane shares a whole ring with it, so
// that graph is all the predicate does. An overlap short of the item's area
// by more than rounding leaves it in the union; one that falls short by less
// leaves out no copper worth a node. None when the overlap cannot be
// measured by hand.
std::optional<bool> covers_convex(const GEOSGeometry* outer, const GEOSGeometry* inner, double inner_area) {
    std::optional<double> overlap = convex_overlap(outer, inner);
    if (!overlap) return std::nullopt;
    return *overlap >= inner_area * (1.0 - 1e-10);
}

}  // namespace

std::vector<char> covered_items(const std::vector<const CopperItem*>& items, unsigned threads, const Cancel& cancel) {
    std::vector<char> covered(items.size(), 0);
    if (items.size() < 2) return covered;
    std::vector<Bounds> bounds;
    std::vector<double> extents;
    std::vector<bool> big;
    StrTree tree;
    for (const CopperItem* item : items) {
        tree.insert(item->polygon);
        big.push_back(coordinate_count(item->polygon.get()) > BIG_ITEM_COORDS);
        bounds.push_back(item->polygon.bounds());
        extents.push_back(std::max(bounds.back().xmax - bounds.back().xmin, bounds.back().ymax - bounds.back().ymin));
    }
    // Local pieces wide enough for nine items in ten.
    std::vector<double> sorted = extents;
    std::sort(sorted.begin(), sorted.end());
    const double margin = sorted[std::min(sorted.size() - 1, sorted.size() * 9 / 10)] * 1.0001;
    auto inside = [](const Bounds& in, const Bounds& out) {
        return out.xmin <= in.xmin && in.xmax <= out.xmax && out.ymin <= in.ymin && in.ymax <= out.ymax;
    };
    // The tree builds itself on its first query, so it is asked here, on
    // one thread: the items whose box holds item i's, in item order.
    std::vector<std::vector<std::size_t>> around(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (big[i]) continue;
        for (std::size_t j : tree.query(items[i]->polygon))
            if (j != i && inside(bounds[i], bounds[j])) around[i].push_back(j);
    }
    // Made before the threads start, so that they only read the table.
    std::vector<std::unique_ptr<LocalPieces>> local(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        if (big[i]) local[i] = std::make_unique<LocalPieces>(items[i]->polygon, margin);
    // An item's area is the same whichever thread works it out first.
    std::vector<std::atomic<double>> areas(items.size());
    for (auto& a : areas) a.store(-1.0, std::memory_order_relaxed);
    auto covers_item = [&](std::size_t j, std::size_t i) {
        const Geom& outer = items[j]->polygon;
        const Geom& inner = items[i]->polygon;
        auto test = [&](const Geom& near) {
            double area = areas[i].load(std::memory_order_relaxed);
            if (area < 0.0) {
                area = inner.area();
                areas[i].store(area, std::memory_order_relaxed);
            }
            if (std::optional<bool> by_area = covers_convex(near.get(), inner.get(), area)) return *by_area;
            return covers(near, inner);
        };
        if (!big[j]) return test(outer);
        const Geom* near = local[j]->around(bounds[i]);
        if (near == nullptr || near->empty()) return false;
        // The piece cut once more just beyond the item's box, so that the
        // exact test walks only the copper around the item.
        const Bounds& b = bounds[i];
        const double pad = 0.01 * margin;
        Geom tight = clip_rect(near->get(), b.xmin - pad, b.ymin - pad, b.xmax + pad, b.ymax + pad);
        return !tight.empty() && test(tight);
    };
    // Each item's answer depends on no other's: the items are shared out,
    // a few at a time, as the first tests in a piece of a plane clip it.
    run_pieces(items.size(), run_length(items.size(), threads), threads, cancel, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            for (std::size_t j : around[i]) {
                if (!covers_item(j, i)) continue;
                // Equal copper: the first of them stays.
                if (j > i && inside(bounds[j], bounds[i]) && covers_item(i, j)) continue;
                covered[i] = 1;
                break;
            }
    });
    return covered;
}

// The union of one layer's copper items: items are unioned only with those
// their envelopes reach, group by group, and the groups set side by side
// (their envelopes are apart, so the copper is too). Overlay of many separate
// items at once places each free ring by scanning all the others, which
// grows with the square of their number (lands without a plane around
// them). A group of one valid polygon is its own union.
Geom layer_union(const std::vector<Geom>& parts) {
    if (parts.empty()) return make_empty_polygon();
    if (parts.size() == 1) return parts[0].type_id() == GEOS_POLYGON ? parts[0] : unary_union(parts);
    std::vector<std::size_t> parent(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) parent[i] = i;
    auto find = [&](std::size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    StrTree tree;
    for (const Geom& part : parts) tree.insert(part);
    for (std::size_t i = 0; i < parts.size(); ++i)
        for (std::size_t j : tree.query(parts[i])) {
            const std::size_t a = find(i), b = find(j);
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
        }
    // Groups in the order of their first item.
    std::vector<std::vector<Geom>> groups;
    std::vector<std::size_t> group_of(parts.size(), 0);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t root = find(i);
        if (root == i) {
            group_of[i] = groups.size();
            groups.emplace_back();
        }
        groups[group_of[root]].push_back(parts[i]);
    }
    if (groups.size() == 1) return unary_union(parts);
    std::vector<Geom> pieces;
    for (const auto& group : groups) {
        if (group.size() == 1 && group[0].type_id() == GEOS_POLYGON) {
            pieces.push_back(group[0]);
            continue;
        }
        for (Geom& polygon : polygons_of(unary_union(group))) pieces.push_back(std::move(polygon));
    }
    return make_collection(pieces);
}

namespace {

// The items in board order, grouped by layer, layers in the order their
// first item comes in.
std::vector<std::pair<int, std::vector<const CopperItem*>>> items_by_layer(const std::vector<const CopperItem*>& items) {
    std::vector<std::pair<int, std::vector<const CopperItem*>>> layer_items;
    std::unordered_map<int, std::size_t> at;
    for (const CopperItem* item : items) {
        auto [it, fresh] = at.emplace(item->layer, layer_items.size());
        if (fresh) layer_items.push_back({item->layer, {}});
        layer_items[it->second].second.push_back(item);
    }
    return layer_items;
}

}  // namespace

LayerUnions unite_layers(const std::vector<const CopperItem*>& items, const std::map<int, const Layer*>& layers,
                         const SimulationConfig& config, const std::vector<GradientPoint>& gradient_points,
                         unsigned threads, const Progress& progress, const Cancel& cancel) {
    LayerUnions out;
    out.layer_items = items_by_layer(items);
    const auto& layer_items = out.layer_items;
    out.unions.resize(layer_items.size());
    out.covered.resize(layer_items.size());
    // The adaptive mesh refines around the layer's features: its fewest
    // cells per layer, as the uniform grid's follow from the copper's area.
    out.fewest_adaptive.assign(layer_items.size(), 0.0);
    run_in_order(
        layer_items.size(), threads, cancel,
        [&](std::size_t li, const Cancel& stop, unsigned) {
            const auto& items = layer_items[li].second;
            out.covered[li] = covered_items(items, threads, stop);
            std::vector<Geom> parts;
            parts.reserve(items.size());
            for (std::size_t k = 0; k < items.size(); ++k)
                if (!out.covered[li][k]) parts.push_back(items[k]->polygon);
            // A layer left with one valid polygon (a plane whose lands and
            // pads it covers) is its own union: overlay would only rebuild it,
            // ring by ring, for every drill hole.
            out.unions[li] = layer_union(parts);
            if (config.adaptive) {
                const std::vector<Pt> points = points_of(gradient_points, config.power_net, layer_items[li].first);
                out.fewest_adaptive[li] = adaptive_fewest_cells(out.unions[li], items, config, points);
            }
        },
        [&](std::size_t li) {
            report_progress(progress, "Unioning " + layers.at(layer_items[li].first)->name + " copper", 0.04);
            check_cancel(cancel);
        });
    return out;
}

}  // namespace ostrilo::meshing
