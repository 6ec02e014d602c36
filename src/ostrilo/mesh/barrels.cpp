// Via barrels: copper pieces by union-find and the land cells' shares.
#include "ostrilo/mesh/barrels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

#include "ostrilo/materials.hpp"
#include "ostrilo/mesh/ordered.hpp"
#include "ostrilo/mesh/overlap.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::meshing {

namespace {

// Edges and nodes per piece of the passes shared out over the threads.
constexpr std::size_t PIECES_RUN = std::size_t{1} << 16;

// A union-find whose roots are only ever linked to lower roots, each link
// made by one compare-and-swap, so that threads may join edges side by side
// and every piece still ends rooted at its lowest node, as one thread would
// leave it. Halving a path only ever points a node at one of its own
// ancestors, which is as true whoever does it.
class LowestRoots {
public:
    explicit LowestRoots(std::vector<std::int32_t>& parent) : parent_(parent) {}

    std::int32_t find(std::int32_t i) const {
        while (true) {
            std::int32_t p = at(i).load(std::memory_order_relaxed);
            if (p == i) return i;
            const std::int32_t g = at(p).load(std::memory_order_relaxed);
            if (g != p) at(i).compare_exchange_weak(p, g, std::memory_order_relaxed);
            i = g;
        }
    }

    void join(std::int32_t a, std::int32_t b) const {
        while (true) {
            a = find(a);
            b = find(b);
            if (a == b) return;
            if (a < b) std::swap(a, b);
            std::int32_t expected = a;
            if (at(a).compare_exchange_strong(expected, b, std::memory_order_relaxed)) return;
        }
    }

    // Points i straight at its root, once every link is made.
    void flatten(std::int32_t i) const { at(i).store(find(i), std::memory_order_relaxed); }

private:
    std::atomic_ref<std::int32_t> at(std::int32_t i) const {
        return std::atomic_ref<std::int32_t>(parent_[static_cast<std::size_t>(i)]);
    }
    std::vector<std::int32_t>& parent_;
};

}  // namespace

std::vector<std::int32_t> copper_pieces(std::size_t count, const std::vector<std::array<std::uint32_t, 2>>& edges,
                                        unsigned threads, const Cancel& cancel) {
    std::vector<std::int32_t> parent(count);
    run_pieces(count, PIECES_RUN, threads, cancel, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) parent[i] = static_cast<std::int32_t>(i);
    });
    const LowestRoots roots(parent);
    run_pieces(edges.size(), PIECES_RUN, threads, cancel, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
            roots.join(static_cast<std::int32_t>(edges[k][0]), static_cast<std::int32_t>(edges[k][1]));
    });
    run_pieces(count, PIECES_RUN, threads, cancel, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) roots.flatten(static_cast<std::int32_t>(i));
    });
    return parent;
}

namespace {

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

// The depth of every layer: the stackup's, else layers spaced evenly through
// the board.
std::map<int, double> layer_depths(const BoardData& board, const SimulationConfig& config,
                                   std::vector<std::string>& warnings) {
    std::map<int, double> z;
    bool all_z = std::all_of(board.layers.begin(), board.layers.end(), [](const Layer& l) { return l.z.has_value(); });
    if (all_z) {
        for (const auto& layer : board.layers) z[layer.id] = finite(*layer.z, layer.name + " stackup Z");
        return z;
    }
    double thickness = 0.0;
    if (board.board_thickness) {
        thickness = *board.board_thickness;
    } else {
        thickness = config.board_thickness;
        warnings.push_back("ASSUMED board thickness: " + fmt_g(thickness * 1000.0, 6) + " mm (manual setting).");
    }
    thickness = positive(thickness, "Board thickness");
    std::size_t count = board.layers.size();
    double divisor = static_cast<double>(std::max<std::size_t>(count, 2) - 1);
    for (std::size_t i = 0; i < count; ++i) z[board.layers[i].id] = static_cast<double>(i) * thickness / divisor;
    warnings.push_back(
        "ASSUMED uniform copper-layer spacing: stackup layer Z positions unavailable; blind/buried via "
        "lengths are approximate.");
    return z;
}

std::vector<Pt> circle_about(const BarrelSetup& setup, double x, double y, double radius) {
    const std::vector<Pt>& offsets = setup.circles.at(radius);
    std::vector<Pt> moved(offsets.size());
    for (std::size_t i = 0; i < moved.size(); ++i) moved[i] = Pt{x + offsets[i].x, y + offsets[i].y};
    return moved;
}

void check_barrel(const Via& via, const SimulationConfig& config) {
    if (!via.unsupported_reason.empty()) throw AnalysisError("Via " + via.id + ": " + via.unsupported_reason);
    positive(via.diameter, "Via " + via.id + " land diameter");
    positive(via.drill, "Via " + via.id + " drill");
    if (via.drill >= via.diameter) throw AnalysisError("Via " + via.id + ": land diameter must exceed drill diameter.");
    if (via.drill + 2.0 * config.via_plating > via.diameter)
        throw AnalysisError("Via " + via.id +
                            ": assumed plating makes the barrel wider than its copper land; correct the "
                            "plating or geometry.");
}

// The layers a barrel reaches, each once, top down.
std::vector<int> barrel_layers(const Via& via, const std::map<int, double>& z) {
    auto depth = [&](int layer) {
        auto it = z.find(layer);
        return it == z.end() ? std::numeric_limits<double>::infinity() : it->second;
    };
    std::vector<int> layers(via.layers.begin(), via.layers.end());
    std::sort(layers.begin(), layers.end());
    layers.erase(std::unique(layers.begin(), layers.end()), layers.end());
    std::stable_sort(layers.begin(), layers.end(), [&](int a, int b) { return depth(a) < depth(b); });
    return layers;
}

}  // namespace

BarrelSetup prepare_barrels(const BoardData& board, const SimulationConfig& config, const CellMesh& mesh,
                            const Branches& planar, std::vector<std::string>& warnings, unsigned threads,
                            const Cancel& cancel) {
    BarrelSetup setup;
    for (const auto& via : board.vias)
        if (via.net == config.power_net) setup.vias.push_back(&via);
    if (setup.vias.empty()) return setup;
    try {
        warnings.push_back("ASSUMED via plating: " + fmt_g(config.via_plating * 1e6, 6) + " um (manual setting).");
        setup.z = layer_depths(board, config, warnings);
        // Copper-joined pieces of the planar mesh (before any barrel).
        setup.pieces = copper_pieces(mesh.cells.size(), planar.edges, threads, cancel);
        // The outline of a buffered point is its centre plus fixed offsets
        // (GEOS adds the centre to each radius * cos, radius * sin), so one
        // buffer about the origin per radius gives every barrel's circles,
        // coordinate for coordinate, without running the buffer builder
        // once per barrel.
        for (const Via* via : setup.vias)
            for (double radius : {via->diameter / 2.0, via->drill / 2.0})
                if (std::isfinite(radius) && radius > 0.0 && !setup.circles.count(radius))
                    setup.circles.emplace(radius, exterior_points(buffer(make_point(0.0, 0.0), radius, 24)));
    } catch (...) {
        setup.unready = std::current_exception();
    }
    return setup;
}

BarrelEnds barrel_ends(const CellMesh& mesh, const BarrelSetup& setup, const SimulationConfig& config, const Via& via) {
    check_barrel(via, config);
    // Two concentric discs: the ring is the outer one's boundary
    // with the inner one's as its hole, no overlay needed.
    Geom annulus = make_polygon(circle_about(setup, via.x, via.y, via.diameter / 2.0),
                                {circle_about(setup, via.x, via.y, via.drill / 2.0)});
    double target_x = via.x + (via.diameter + via.drill) / 4.0;
    BarrelEnds out;
    Prepared ring(annulus);
    for (int layer : barrel_layers(via, setup.z)) {
        if (!setup.z.count(layer)) throw AnalysisError("Via " + via.id + " references a layer absent from the stackup.");
        const LayerMesh* L = mesh.meshed(layer);
        if (L == nullptr) continue;
        auto owned = L->positions_by_owner.find(via.id);
        if (owned == L->positions_by_owner.end()) continue;
        std::vector<std::string> via_ids;
        for (std::size_t k : owned->second) via_ids.push_back(L->items[k]->id);
        std::optional<std::int64_t> node = closest_node(mesh, target_x, via.y, {layer}, via_ids, &annulus);
        if (!node) continue;
        out.endpoints.emplace_back(layer, *node);
        out.ends.push_back(
            ring_weights(mesh.cells, *L, owned->second, annulus, ring, mesh.epsilon * mesh.epsilon, setup.pieces, *node));
    }
    return out;
}

void file_barrels(const BarrelSetup& setup, std::vector<BarrelEnds>& found,
                  const std::vector<std::exception_ptr>& failed, const SimulationConfig& config, Branches& branches,
                  std::map<std::int64_t, std::array<ContactWeights, 2>>& spread_ends,
                  std::vector<std::string>& warnings) {
    if (setup.unready) std::rethrow_exception(setup.unready);
    for (std::size_t v = 0; v < found.size(); ++v) {
        if (failed[v]) std::rethrow_exception(failed[v]);
        const Via* via = setup.vias[v];
        const auto& [endpoints, ends] = found[v];
        if (endpoints.size() < 2) {
            warnings.push_back("Via " + via->id + " has fewer than two meshed copper land connections.");
        } else {
            const double area = barrel_area(via->drill, config.via_plating);
            for (std::size_t i = 0; i + 1 < endpoints.size(); ++i) {
                auto branch = static_cast<std::int64_t>(branches.edges.size());
                append_branch(branches, endpoints[i].second, endpoints[i + 1].second, area,
                              std::abs(setup.z.at(endpoints[i + 1].first) - setup.z.at(endpoints[i].first)), via->kind,
                              via->id);
                if (ends[i].empty() && ends[i + 1].empty()) continue;
                auto& spread = spread_ends[branch];
                spread[0] = ends[i].empty() ? ContactWeights{{endpoints[i].second, 1.0}} : ends[i];
                spread[1] = ends[i + 1].empty() ? ContactWeights{{endpoints[i + 1].second, 1.0}} : ends[i + 1];
            }
        }
        found[v] = BarrelEnds{};
    }
}

}  // namespace ostrilo::meshing
