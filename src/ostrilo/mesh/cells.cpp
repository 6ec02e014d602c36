// Grids and cells: the node budget, each layer's lattice, the cutting on the
// uniform grid or the adaptive quadtree, and the numbering of the cells.
#include "ostrilo/mesh/cells.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

#include "ostrilo/adaptive.hpp"
#include "ostrilo/mesh/cutter.hpp"
#include "ostrilo/mesh/ordered.hpp"
#include "ostrilo/mesh/pages.hpp"
#include "ostrilo/mesh/rings.hpp"
#include "ostrilo/mesh/tuning.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::meshing {
namespace {

// How many cells to make room for at once, and the fewest the copper needs.
struct CellBudget {
    std::size_t reserve = 0;
    std::size_t fewest = 0;
};

// Refuses copper that needs more nodes than allowed before any is cut.
CellBudget cell_budget(const LayerUnions& unions, const SimulationConfig& config, double m) {
    double total_area = 0.0;
    for (const auto& u : unions.unions) total_area += u.area();
    // Divided twice: the square of a tiny pitch underflows to zero. A count
    // past the largest double is told as that double, still "at least".
    double estimate = std::ceil(total_area / m / m);
    if (config.adaptive)
        estimate = std::ceil(std::accumulate(unions.fewest_adaptive.begin(), unions.fewest_adaptive.end(), 0.0));
    if (estimate > static_cast<double>(config.max_nodes)) {
        throw AnalysisError("Mesh needs at least " +
                            thousands(std::min(estimate, std::numeric_limits<double>::max()), 0) + " nodes at " +
                            fmt_g_scaled(m, 3, 4) + " mm; maximum is " + thousands(config.max_nodes) +
                            ". Increase Maximum Nodes or analyze a smaller net. Track-width refinement cannot "
                            "safely be disabled.");
    }
    std::size_t reserve = static_cast<std::size_t>(std::min<double>(estimate * 1.3 + 1024.0,
                                                                    static_cast<double>(config.max_nodes) + 1.0));
    // No cell is larger than its square, so the layers' copper needs at
    // least this many (slivers aside, which fall far short of one part in
    // a million of it).
    const auto fewest = static_cast<std::size_t>(std::min(std::floor(total_area / (m * m) * (1.0 - 1e-6)),
                                                          static_cast<double>(reserve)));
    return CellBudget{reserve, fewest};
}

double layer_thickness(const Layer& info, const SimulationConfig& config, std::vector<std::string>& warnings) {
    double thickness = 0.0;
    if (info.thickness) {
        thickness = *info.thickness;
    } else {
        thickness = config.copper_thickness;
        warnings.push_back("ASSUMED " + info.name + " copper thickness: " + fmt_g(thickness * 1e6, 6) +
                           " um (manual setting).");
    }
    return positive(thickness, info.name + " copper thickness");
}

// Tiles over the copper's squares (and one beyond each side) when their
// table is not much larger than the cells the copper needs.
void size_grid(LayerMesh& L, const Geom& copper, double m, std::int64_t max_nodes) {
    const Bounds cb = copper.bounds();
    const IndexRange cols = index_range(cb.xmin, cb.xmax, L.ox, m);
    const IndexRange rows = index_range(cb.ymin, cb.ymax, L.oy, m);
    const double squares = static_cast<double>(cols.end - cols.begin + 2) * static_cast<double>(rows.end - rows.begin + 2);
    const double least = std::ceil(copper.area() / (m * m));
    if (squares <= 256.0 * (4.0 * least + 4096.0))
        L.grid.use_tiles(cols.begin - 1, rows.begin - 1, cols.end - cols.begin + 2, rows.end - rows.begin + 2);
    // As many keys as the cells reserved for: the copper's squares
    // and a third more for the squares its edges cut.
    L.grid.reserve(static_cast<std::size_t>(std::min(least * 1.3 + 1024.0, static_cast<double>(max_nodes) + 1.0)));
}

// One layer before cutting: its lattice through the copper's lower left
// square and the places of its items.
LayerMesh set_up_layer(int layer_id, const std::vector<const CopperItem*>& items, const Geom& copper,
                       std::vector<char>&& covered, const Layer& info, double thickness, const SimulationConfig& config,
                       double m) {
    LayerMesh L;
    L.id = layer_id;
    L.name = info.name;
    L.thickness = thickness;
    Bounds cb = copper.bounds();
    L.ox = std::floor(cb.xmin / m) * m;
    L.oy = std::floor(cb.ymin / m) * m;
    L.adaptive = config.adaptive;
    L.items = items;
    L.cells_by_item.resize(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        const std::string& id = items[k]->id;
        L.item_position.emplace(id, k);
        L.positions_by_id[id].push_back(k);
        L.positions_by_owner[id.substr(0, id.find(':'))].push_back(k);
        L.item_bounds.push_back(items[k]->polygon.bounds());
        L.item_big.push_back(coordinate_count(items[k]->polygon.get()) > BIG_ITEM_COORDS ? 1 : 0);
    }
    L.item_covered = std::move(covered);
    if (!config.adaptive && !copper.empty()) size_grid(L, copper, m, config.max_nodes);
    return L;
}

// The layers are set up in board order.
void set_up_layers(LayerUnions& unions, const std::map<int, const Layer*>& layers, const SimulationConfig& config,
                   double m, CellMesh& mesh, std::vector<std::string>& warnings) {
    mesh.layers.reserve(unions.layer_items.size());
    for (std::size_t li = 0; li < unions.layer_items.size(); ++li) {
        const auto& [layer_id, items] = unions.layer_items[li];
        const Layer& info = *layers.at(layer_id);
        const double thickness = layer_thickness(info, config, warnings);
        mesh.layer_index[layer_id] = mesh.layers.size();
        mesh.layers.push_back(
            set_up_layer(layer_id, items, unions.unions[li], std::move(unions.covered[li]), info, thickness, config, m));
        if (config.adaptive)
            warnings.push_back("Adaptive quadtree mesh: base " + fmt_g(m * 1000.0, 6) + " mm; up to " +
                               std::to_string(config.adaptive_levels) +
                               " local levels around necks, corners and contacts. Peak values require "
                               "convergence checks.");
    }
}

// The fewest squares (or cells) of side m that `area` of copper fills: none
// holds more than m * m of it.
std::size_t fewest_squares(double area, double m) {
    return static_cast<std::size_t>(std::max(std::floor(area / (m * m) * (1.0 - 1e-6)), 0.0));
}

// The cell array, each item's cells and the layers' grid keys are filled in
// order on one thread: room is made for as many as the copper is sure to
// need, and their fresh pages are mapped in on all threads beforehand.
void prepare_arrays(CellMesh& mesh, const LayerUnions& unions, const CellBudget& budget, const CutSettings& settings) {
    const double m = settings.mesh_size;
    prepare_storage(mesh.cells, budget.fewest, settings.threads, settings.cancel);
    for (LayerMesh& L : mesh.layers) {
        // The cells carrying an item cover its copper.
        for (std::size_t k = 0; k < L.items.size(); ++k) {
            std::vector<std::int64_t>& cells = L.cells_by_item[k];
            cells.reserve(fewest_squares(L.items[k]->polygon.area(), m));
            prepare_storage(cells, cells.capacity(), settings.threads, settings.cancel);
        }
    }
    if (settings.config.adaptive) return;
    for (std::size_t li = 0; li < mesh.layers.size(); ++li) {
        const GridIndex& grid = mesh.layers[li].grid;
        const std::size_t keys = fewest_squares(unions.unions[li].area(), m);
        prepare_storage(grid.entries(), keys, settings.threads, settings.cancel);
        prepare_storage(grid.tile_slots(), keys, settings.threads, settings.cancel);
    }
}

// Numbers cut cells layer by layer in board order: a layer opens at the node
// count that the layers before it reached. Fragments kept so far over all
// layers are counted on whichever thread cut them: the limit holds for the
// count however the cutting is shared out. Past the limit nothing more is
// cut, but the fragments are still counted, so that the refusal names a
// limit that is enough.
class Filing {
public:
    Filing(CellMesh& mesh, std::int64_t max_nodes, const Progress& progress)
        : mesh_(mesh), max_nodes_(max_nodes), progress_(progress) {}

    // Counts a batch of `count` fragments; how many of them are kept (all,
    // unless the limit is reached). Counted batch by batch, not fragment by
    // fragment, so that the cutting threads seldom write the count's line.
    std::size_t keep(std::size_t count) {
        const std::int64_t before = kept_.fetch_add(static_cast<std::int64_t>(count));
        return static_cast<std::size_t>(std::clamp<std::int64_t>(max_nodes_ - before, 0, static_cast<std::int64_t>(count)));
    }

    // Cuts `batch` into `out` after counting it.
    void keep_and_cut(std::vector<Fragment>& batch, Cutter& cutter, CutCells& out) {
        batch.resize(keep(batch.size()));
        cutter.cut(batch, out);
        batch.clear();
    }

    void refuse_if_over() const {
        const std::int64_t needed = kept_.load();
        if (needed > max_nodes_)
            throw AnalysisError("Maximum node count " + thousands(max_nodes_) + " exceeded; mesh needs " +
                                thousands(needed) + " nodes. Increase Maximum Nodes or select a smaller net.");
    }

    void open_up_to(std::size_t count) {
        for (; opened_ < count; ++opened_)
            mesh_.layers[opened_].first_node = mesh_.layers[opened_].end_node = nodes_filed_;
    }

    // Files cut cells of layer li under the next node numbers, in the order
    // they were cut, moving them into the mesh's array (reserved and faulted
    // in beforehand) and letting go of the rest of `cut`: the cells are never
    // all held twice, and the memory a thread cut them in is free for its
    // next span.
    void file(std::size_t li, CutCells& cut) {
        open_up_to(li + 1);
        LayerMesh& L = mesh_.layers[li];
        std::size_t begin = 0;
        for (std::size_t j = 0; j < cut.cells.size(); ++j) {
            const std::int64_t node = nodes_filed_++;
            for (std::size_t q = begin; q < cut.item_end[j]; ++q) L.cells_by_item[cut.items[q]].push_back(node);
            begin = cut.item_end[j];
            if (!L.adaptive) L.grid.add(cut.keys[j][0], cut.keys[j][1], node);
            mesh_.full.push_back(cut.full[j]);
            mesh_.cells.push_back(std::move(cut.cells[j]));
            L.end_node = node + 1;
            if ((L.end_node - L.first_node) % static_cast<std::int64_t>(BATCH_SIZE) == 0)
                report_progress(progress_, "Meshing " + L.name + ": " + thousands(nodes_filed_) + " nodes", 0.3);
        }
        cut = CutCells{};
    }

    std::int64_t nodes_filed() const { return nodes_filed_; }

private:
    CellMesh& mesh_;
    const std::int64_t max_nodes_;
    const Progress& progress_;
    alignas(64) std::atomic<std::int64_t> kept_{0};
    alignas(64) std::int64_t nodes_filed_ = 0;
    std::size_t opened_ = 0;
};

void cut_adaptive(const CellMesh& mesh, const std::vector<Geom>& unions, const CutSettings& settings,
                  double negligible, Filing& filing) {
    const SimulationConfig& config = settings.config;
    // The pieces are counted against the limit here, over all layers,
    // so that they are still counted past it.
    SimulationConfig unlimited = config;
    unlimited.max_nodes = std::numeric_limits<std::int64_t>::max();
    for (std::size_t li = 0; li < mesh.layers.size(); ++li) {
        const LayerMesh& L = mesh.layers[li];
        const std::vector<Pt> points = points_of(settings.gradient_points, config.power_net, L.id);
        PieceGenerator generator =
            fragments(unions[li], L.items, settings.board, unlimited, L.id, settings.cancel, points);
        Cutter cutter(L, settings.mesh_size, settings.epsilon, config.power_net);
        std::vector<Fragment> batch;
        batch.reserve(BATCH_SIZE);
        std::int64_t ordinal = 0;
        CutCells cut;
        for (Geom piece = generator(); !piece.null(); piece = generator()) {
            Fragment f{ordinal++, 0, std::move(piece), false};
            if (f.piece.area() <= negligible) continue;
            batch.push_back(std::move(f));
            if (batch.size() == BATCH_SIZE) {
                filing.keep_and_cut(batch, cutter, cut);
                filing.file(li, cut);
                check_cancel(settings.cancel);
            }
        }
        if (!batch.empty()) filing.keep_and_cut(batch, cutter, cut);
        filing.file(li, cut);
    }
}

// Spans of rows of every layer, in board order.
struct SpanJob {
    std::size_t layer;
    UniformSpan span;
    CutCells cut;
};

// The pieces of one span, cut into `job.cut`.
void cut_span(SpanJob& job, const Geom& copper, const LayerMesh& L, Cutter& cutter, double m, double negligible,
              Filing& filing, const Cancel& stop) {
    UniformFragments pieces(copper, L.ox, L.oy, m, job.span, stop);
    std::vector<Fragment> batch;
    batch.reserve(BATCH_SIZE);
    Fragment f;
    while (pieces.next(f)) {
        if (!f.whole && f.piece.area() <= negligible) continue;
        batch.push_back(std::move(f));
        if (batch.size() == BATCH_SIZE) filing.keep_and_cut(batch, cutter, job.cut);
    }
    if (!batch.empty()) filing.keep_and_cut(batch, cutter, job.cut);
}

// Each thread cuts the spans it takes with its own cutter per layer.
void cut_uniform(const CellMesh& mesh, const std::vector<Geom>& unions, const CutSettings& settings,
                 double negligible, Filing& filing) {
    const double m = settings.mesh_size;
    const std::string& net = settings.config.power_net;
    std::vector<SpanJob> jobs;
    for (std::size_t li = 0; li < mesh.layers.size(); ++li)
        for (const UniformSpan& span : uniform_spans(unions[li], mesh.layers[li].oy, m))
            jobs.push_back(SpanJob{li, span, {}});
    std::vector<std::pair<std::size_t, std::unique_ptr<Cutter>>> cutters(std::max(1u, settings.threads));
    run_in_order(
        jobs.size(), settings.threads, settings.cancel,
        [&](std::size_t j, const Cancel& stop, unsigned worker) {
            SpanJob& job = jobs[j];
            const LayerMesh& L = mesh.layers[job.layer];
            auto& [layer, cutter] = cutters[worker];
            // Spans come in layer order: a thread's cutter of an earlier
            // layer (and its clips of that layer's items) is done with.
            if (!cutter || layer != job.layer) {
                cutter.reset();
                cutter = std::make_unique<Cutter>(L, m, settings.epsilon, net);
                layer = job.layer;
            }
            cut_span(job, unions[job.layer], L, *cutter, m, negligible, filing, stop);
        },
        [&](std::size_t j) {
            filing.file(jobs[j].layer, jobs[j].cut);
            check_cancel(settings.cancel);
        });
}

}  // namespace

CellMesh cut_cells(LayerUnions&& unions, const std::map<int, const Layer*>& layers, const CutSettings& settings,
                   std::vector<std::string>& warnings) {
    const SimulationConfig& config = settings.config;
    const double m = settings.mesh_size;
    CellMesh mesh;
    mesh.mesh_size = m;
    mesh.epsilon = settings.epsilon;
    const CellBudget budget = cell_budget(unions, config, m);
    mesh.full.reserve(budget.reserve);
    mesh.cells.reserve(budget.reserve);
    set_up_layers(unions, layers, config, m, mesh, warnings);

    const double negligible = std::max(settings.epsilon * settings.epsilon, SLIVER_SHARE * m * m);
    prepare_arrays(mesh, unions, budget, settings);
    Filing filing(mesh, config.max_nodes, settings.progress);
    if (config.adaptive)
        cut_adaptive(mesh, unions.unions, settings, negligible, filing);
    else
        cut_uniform(mesh, unions.unions, settings, negligible, filing);
    filing.refuse_if_over();
    filing.open_up_to(mesh.layers.size());
    // The unions are cut: their geometry goes before the branches are made
    // (a plane with its holes is as big as many thousands of cells).
    std::vector<Geom>().swap(unions.unions);
    if (filing.nodes_filed() == 0) throw AnalysisError("No positive-area copper remains in the mesh.");
    return mesh;
}

}  // namespace ostrilo::meshing
