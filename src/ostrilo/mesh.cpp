#include "ostrilo/mesh.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "ostrilo/adaptive.hpp"
#include "ostrilo/mesh/barrels.hpp"
#include "ostrilo/mesh/clip.hpp"
#include "ostrilo/mesh/contacts.hpp"
#include "ostrilo/mesh/cutter.hpp"
#include "ostrilo/mesh/ordered.hpp"
#include "ostrilo/mesh/overlap.hpp"
#include "ostrilo/mesh/pass.hpp"
#include "ostrilo/mesh/rings.hpp"
#include "ostrilo/mesh/tuning.hpp"
#include "ostrilo/mesh/unions.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/reserve.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {

using namespace meshing;

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string item_name(const CopperItem& item) { return item.label.empty() ? item.id : item.label; }

bool meta_true(const Metadata& metadata, const std::string& key) {
    auto it = metadata.find(key);
    if (it == metadata.end()) return false;
    if (const bool* b = std::get_if<bool>(&it->second)) return *b;
    if (const double* d = std::get_if<double>(&it->second)) return *d != 0.0;
    return false;
}

double meta_number(const MetaValue& value) {
    if (const double* d = std::get_if<double>(&value)) return *d;
    return std::numeric_limits<double>::quiet_NaN();
}

// The ids two cells share, else the ids of either; sorted, each once, ";"-joined.
std::string joined_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() == 1 && b.size() == 1 && a[0] == b[0]) return a[0];
    std::vector<std::string> common;
    for (const auto& id : a)
        if (std::find(b.begin(), b.end(), id) != b.end()) common.push_back(id);
    if (common.empty()) {
        common = a;
        common.insert(common.end(), b.begin(), b.end());
    }
    std::sort(common.begin(), common.end());
    common.erase(std::unique(common.begin(), common.end()), common.end());
    std::string out;
    for (std::size_t i = 0; i < common.size(); ++i) {
        if (i) out += ';';
        out += common[i];
    }
    return out;
}

using Intervals = std::vector<std::pair<double, double>>;
using IntervalSpan = std::span<const std::pair<double, double>>;

// Sorts closed intervals and merges those that meet.
void merge_intervals(Intervals& out) {
    if (out.size() < 2) return;
    std::sort(out.begin(), out.end());
    std::size_t k = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i].first <= out[k].second)
            out[k].second = std::max(out[k].second, out[i].second);
        else
            out[++k] = out[i];
    }
    out.resize(k + 1);
}

// Closed intervals of a cell's exterior edges lying exactly on one grid line:
// on x = line (vertical = true, intervals in y) or y = line (intervals in x).
// Merged and ascending.
void edges_on_line(const GEOSGeometry* polygon, bool vertical, double line, std::vector<double>& buf, Intervals& out) {
    out.clear();
    const GEOSGeometry* shell = GEOSGetExteriorRing_r(geos(), polygon);
    if (shell == nullptr) return;
    ring_coords(shell, buf);
    std::size_t n = buf.size() / 2;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        double ax = buf[2 * i], ay = buf[2 * i + 1], bx = buf[2 * i + 2], by = buf[2 * i + 3];
        if (vertical) {
            if (ax == line && bx == line && ay != by) out.emplace_back(std::min(ay, by), std::max(ay, by));
        } else {
            if (ay == line && by == line && ax != bx) out.emplace_back(std::min(ax, bx), std::max(ax, bx));
        }
    }
    merge_intervals(out);
}

double interval_length(IntervalSpan v) {
    double total = 0.0;
    for (const auto& [a, b] : v) total += b - a;
    return total;
}

double common_length(IntervalSpan a, IntervalSpan b) {
    double total = 0.0;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        double lo = std::max(a[i].first, b[j].first);
        double hi = std::min(a[i].second, b[j].second);
        if (hi > lo) total += hi - lo;
        if (a[i].second < b[j].second)
            ++i;
        else
            ++j;
    }
    return total;
}

}  // namespace

MeshPass::MeshPass(const BoardData& board, const SimulationConfig& config, const Progress& progress,
                   const Cancel& cancel, const std::vector<GradientPoint>& gradient_points)
    : s_(std::make_unique<State>(board, config, progress, cancel, gradient_points)) {}

MeshPass::~MeshPass() = default;

void MeshPass::add_branch(std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                          const std::string& item_id) {
    add_branch_owned(a, b, area, length, kind, std::string(item_id));
}

void MeshPass::add_branch_owned(std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                                std::string&& item_id) {
    append_branch(*s_, a, b, area, length, kind, std::move(item_id));
}

Network MeshPass::run() {
    State& s = *s_;
    const SimulationConfig& config = s.config;
    const BoardData& board = s.board;
    const std::string& net = config.power_net;

    // Entry, checks, pitch.
    s.rho = validate_config(config);
    s.started = now();
    check_cancel(s.cancel);

    std::vector<const CopperItem*> selected;
    std::size_t outside = 0, drilled = 0;
    std::vector<std::string> filled_empty;
    for (const auto& item : board.items) {
        if (item.net != net) continue;
        // KiCad filled this zone layer and nothing remained: it holds no
        // copper, and no refill would change that. A stale fill might, so
        // that one still stops the net below.
        if (meta_true(item.metadata, FILLED_EMPTY_KEY) && !meta_true(item.metadata, "stale")) {
            filled_empty.push_back(item_name(item));
            continue;
        }
        if (meta_true(item.metadata, OUTSIDE_OUTLINE_KEY)) {
            ++outside;
            continue;
        }
        // Copper wholly inside drilled holes carries no current of its own;
        // the barrel does.
        if (meta_true(item.metadata, INSIDE_HOLE_KEY)) {
            ++drilled;
            continue;
        }
        selected.push_back(&item);
    }
    if (selected.empty()) throw AnalysisError("No copper geometry found on net " + repr(net) + ".");
    for (const CopperItem* item : selected) {
        std::string name = item_name(*item);
        if (meta_true(item->metadata, "stale") || meta_true(item->metadata, "unfilled"))
            throw AnalysisError("Zone " + name + " has stale or missing fill. Refill zones in KiCad, then read the board again.");
        if (item->polygon.empty()) throw AnalysisError("Copper item " + name + " has no usable physical geometry.");
        Bounds b = item->polygon.bounds();
        if (!is_valid(item->polygon) || !std::isfinite(b.xmin) || !std::isfinite(b.ymin) || !std::isfinite(b.xmax) ||
            !std::isfinite(b.ymax))
            throw AnalysisError("Invalid polygon in " + name + "; repair the board geometry before solving.");
    }
    for (const auto& layer : board.layers) s.layer_lookup[layer.id] = &layer;
    std::set<int> missing;
    for (const CopperItem* item : selected)
        if (!s.layer_lookup.count(item->layer)) missing.insert(item->layer);
    if (!missing.empty()) {
        std::string list;
        for (int id : missing) list += (list.empty() ? "" : ", ") + std::to_string(id);
        throw AnalysisError("Copper references unknown layers: [" + list + "].");
    }

    s.warnings = board.warnings;
    s.warnings.push_back("Ideal Ground: return copper voltage drop is omitted.");
    s.warnings.push_back(
        "Pad/via terminal current is distributed by copper overlap area on the first available contact layer; "
        "terminal voltage is the same area-weighted mean. Barrel-to-land spreading remains a local contact "
        "approximation.");
    auto left_out = [&](std::size_t count, const std::string& where) {
        if (count == 0) return;
        s.warnings.push_back(thousands(static_cast<std::int64_t>(count)) +
                             (count == 1 ? " copper item of net " : " copper items of net ") + repr(net) +
                             (count == 1 ? " lies " : " lie ") + where +
                             (count == 1 ? " and is left out of the mesh." : " and are left out of the mesh."));
    };
    left_out(outside, "outside the board outline");
    left_out(drilled, "wholly inside drilled holes");
    for (const auto& name : filled_empty)
        s.warnings.push_back("Zone " + name + " of net " + repr(net) +
                             " was filled to nothing in KiCad; it holds no copper and is left out of the mesh.");
    std::vector<double> widths;
    for (const CopperItem* item : selected) {
        if (item->kind != "track" && item->kind != "arc") continue;
        auto it = item->metadata.find("width");
        if (it == item->metadata.end()) continue;
        widths.push_back(positive(meta_number(it->second), "Track " + item->id + " width"));
    }
    s.mesh_size = config.mesh_size;
    if (!config.adaptive && !widths.empty())
        s.mesh_size = std::min(config.mesh_size, *std::min_element(widths.begin(), widths.end()) / 3.0);
    if (s.mesh_size < config.mesh_size * 0.9999999999)
        s.warnings.push_back("Mesh refined from " + fmt_g(config.mesh_size * 1000.0, 4) + " to " +
                             fmt_g(s.mesh_size * 1000.0, 4) +
                             " mm to resolve the narrowest track with at least three cells.");
    s.warnings.push_back(
        "Rectangular cut cells approximate curved/oblique boundaries. Zone necks and contact crowding require "
        "mesh-convergence checks.");
    s.epsilon = std::max(s.mesh_size * 1e-9, 1e-15);
    const double m = s.mesh_size;

    // Layer unions.
    std::vector<std::pair<int, std::vector<const CopperItem*>>> layer_items;
    {
        std::unordered_map<int, std::size_t> at;
        for (const CopperItem* item : selected) {
            auto [it, fresh] = at.emplace(item->layer, layer_items.size());
            if (fresh) layer_items.push_back({item->layer, {}});
            layer_items[it->second].second.push_back(item);
        }
    }
    std::vector<Geom> unions(layer_items.size());
    std::vector<std::vector<char>> covered(layer_items.size());
    // The adaptive mesh refines around the layer's features: its fewest
    // cells per layer, as the uniform grid's follow from the copper's area.
    std::vector<double> fewest_adaptive(layer_items.size(), 0.0);
    const unsigned threads = meshing_threads();
    run_in_order(
        layer_items.size(), threads, s.cancel,
        [&](std::size_t li, const Cancel&, unsigned) {
            const auto& items = layer_items[li].second;
            covered[li] = covered_items(items);
            std::vector<Geom> parts;
            parts.reserve(items.size());
            for (std::size_t k = 0; k < items.size(); ++k)
                if (!covered[li][k]) parts.push_back(items[k]->polygon);
            // A layer left with one valid polygon (a plane whose lands and
            // pads it covers) is its own union: overlay would only rebuild it,
            // ring by ring, for every drill hole.
            unions[li] = layer_union(parts);
            if (config.adaptive) {
                std::vector<Pt> points;
                for (const auto& g : s.gradient_points)
                    if (g.net == net && g.layer == layer_items[li].first) points.push_back(Pt{g.x, g.y});
                fewest_adaptive[li] = adaptive_fewest_cells(unions[li], items, config, points);
            }
        },
        [&](std::size_t li) {
            report_progress(s.progress, "Unioning " + s.layer_lookup.at(layer_items[li].first)->name + " copper", 0.04);
            check_cancel(s.cancel);
        });
    s.timings.push_back({"union_seconds", now() - s.started});
    double clipping_started = now();

    double total_area = 0.0;
    for (const auto& u : unions) total_area += u.area();
    // Divided twice: the square of a tiny pitch underflows to zero. A count
    // past the largest double is told as that double, still "at least".
    double estimate = std::ceil(total_area / m / m);
    if (config.adaptive)
        estimate = std::ceil(std::accumulate(fewest_adaptive.begin(), fewest_adaptive.end(), 0.0));
    if (estimate > static_cast<double>(config.max_nodes)) {
        throw AnalysisError("Mesh needs at least " +
                            thousands(std::min(estimate, std::numeric_limits<double>::max()), 0) + " nodes at " +
                            fmt_g_scaled(m, 3, 4) + " mm; maximum is " + thousands(config.max_nodes) +
                            ". Increase Maximum Nodes or analyze a smaller net. Track-width refinement cannot "
                            "safely be disabled.");
    }
    std::size_t reserve = static_cast<std::size_t>(std::min<double>(estimate * 1.3 + 1024.0,
                                                                    static_cast<double>(config.max_nodes) + 1.0));
    s.full.reserve(reserve);
    // No cell is larger than its square, so the layers' copper needs at
    // least this many (slivers aside, which fall far short of one part in
    // a million of it).
    const auto fewest = static_cast<std::size_t>(std::min(std::floor(total_area / (m * m) * (1.0 - 1e-6)),
                                                          static_cast<double>(reserve)));
    s.cells.reserve(reserve);

    // Grids and cells: the layers are set up in board order, then cut.
    s.layers.reserve(layer_items.size());
    for (std::size_t li = 0; li < layer_items.size(); ++li) {
        const auto& [layer_id, items] = layer_items[li];
        const Geom& copper = unions[li];
        const Layer& info = *s.layer_lookup.at(layer_id);
        double thickness = 0.0;
        if (info.thickness) {
            thickness = *info.thickness;
        } else {
            thickness = config.copper_thickness;
            s.warnings.push_back("ASSUMED " + info.name + " copper thickness: " + fmt_g(thickness * 1e6, 6) +
                                 " um (manual setting).");
        }
        thickness = positive(thickness, info.name + " copper thickness");

        s.layer_index[layer_id] = s.layers.size();
        s.layers.emplace_back();
        LayerMesh& L = s.layers.back();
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
        L.item_covered = std::move(covered[li]);
        if (!config.adaptive && !copper.empty()) {
            // Tiles over the copper's squares (and one beyond each side)
            // when their table is not much larger than the cells the copper
            // needs.
            const IndexRange cols = index_range(cb.xmin, cb.xmax, L.ox, m);
            const IndexRange rows = index_range(cb.ymin, cb.ymax, L.oy, m);
            const double squares = static_cast<double>(cols.end - cols.begin + 2) * static_cast<double>(rows.end - rows.begin + 2);
            const double least = std::ceil(copper.area() / (m * m));
            if (squares <= 256.0 * (4.0 * least + 4096.0))
                L.grid.use_tiles(cols.begin - 1, rows.begin - 1, cols.end - cols.begin + 2, rows.end - rows.begin + 2);
            // As many keys as the cells reserved for: the copper's squares
            // and a third more for the squares its edges cut.
            L.grid.reserve(static_cast<std::size_t>(std::min(least * 1.3 + 1024.0, static_cast<double>(config.max_nodes) + 1.0)));
        }
        if (config.adaptive)
            s.warnings.push_back("Adaptive quadtree mesh: base " + fmt_g(m * 1000.0, 6) + " mm; up to " +
                                 std::to_string(config.adaptive_levels) +
                                 " local levels around necks, corners and contacts. Peak values require "
                                 "convergence checks.");
    }

    const double negligible = std::max(s.epsilon * s.epsilon, SLIVER_SHARE * m * m);
    // Fragments kept so far over all layers, on whichever thread cut them:
    // the limit holds for the count however the cutting is shared out. Past
    // the limit nothing more is cut, but the fragments are still counted, so
    // that the refusal names a limit that is enough.
    std::atomic<std::int64_t> kept{0};
    auto keep = [&] { return kept.fetch_add(1) < config.max_nodes; };
    auto refuse_if_over = [&] {
        const std::int64_t needed = kept.load();
        if (needed > config.max_nodes)
            throw AnalysisError("Maximum node count " + thousands(config.max_nodes) + " exceeded; mesh needs " +
                                thousands(needed) + " nodes. Increase Maximum Nodes or select a smaller net.");
    };
    // Layers are filed in board order: a layer opens at the node count that
    // the layers before it reached.
    std::int64_t nodes_filed = 0;
    std::size_t opened = 0;
    auto open_up_to = [&](std::size_t count) {
        for (; opened < count; ++opened) s.layers[opened].first_node = s.layers[opened].end_node = nodes_filed;
    };
    // Cut cells wait in the runs they were cut in until all are numbered:
    // then they are moved into one array of their exact number, run by run
    // side by side. The array is made while the other threads go on
    // cutting, as far as the fewest cells the copper needs reach: it grows
    // only that far before every cell is numbered, so it never outgrows what
    // it was reserved for early.
    std::vector<std::vector<Cell>> cut_runs;
    // Files cut cells of layer li under the next node numbers, in the order
    // they were cut.
    auto file = [&](std::size_t li, CutCells& cut) {
        open_up_to(li + 1);
        LayerMesh& L = s.layers[li];
        std::size_t begin = 0;
        for (std::size_t j = 0; j < cut.cells.size(); ++j) {
            const std::int64_t node = nodes_filed++;
            for (std::size_t q = begin; q < cut.item_end[j]; ++q) L.cells_by_item[cut.items[q]].push_back(node);
            begin = cut.item_end[j];
            if (!L.adaptive) L.grid.add(cut.keys[j][0], cut.keys[j][1], node);
            s.full.push_back(cut.full[j]);
            L.end_node = node + 1;
            if ((L.end_node - L.first_node) % static_cast<std::int64_t>(BATCH_SIZE) == 0)
                report_progress(s.progress, "Meshing " + L.name + ": " + thousands(nodes_filed) + " nodes", 0.3);
        }
        const std::size_t room = std::min(static_cast<std::size_t>(nodes_filed), fewest);
        if (s.cells.size() < room) s.cells.resize(room);
        if (!cut.cells.empty()) cut_runs.push_back(std::move(cut.cells));
        cut = CutCells{};
    };
    if (config.adaptive) {
        // The pieces are counted against the limit here, over all layers,
        // so that they are still counted past it.
        SimulationConfig unlimited = config;
        unlimited.max_nodes = std::numeric_limits<std::int64_t>::max();
        for (std::size_t li = 0; li < s.layers.size(); ++li) {
            LayerMesh& L = s.layers[li];
            std::vector<Pt> points;
            for (const auto& g : s.gradient_points)
                if (g.net == net && g.layer == L.id) points.push_back(Pt{g.x, g.y});
            PieceGenerator generator = fragments(unions[li], L.items, board, unlimited, L.id, s.cancel, points);
            Cutter cutter(L, m, s.epsilon, net);
            std::vector<Fragment> batch;
            batch.reserve(BATCH_SIZE);
            std::int64_t ordinal = 0;
            CutCells cut;
            for (Geom piece = generator(); !piece.null(); piece = generator()) {
                Fragment f{ordinal++, 0, std::move(piece), false};
                if (f.piece.area() <= negligible || !keep()) continue;
                batch.push_back(std::move(f));
                if (batch.size() == BATCH_SIZE) {
                    cutter.cut(batch, cut);
                    batch.clear();
                    file(li, cut);
                    check_cancel(s.cancel);
                }
            }
            if (!batch.empty()) cutter.cut(batch, cut);
            file(li, cut);
        }
    } else {
        // Spans of rows of every layer, in board order; each thread cuts the
        // spans it takes with its own cutter per layer.
        struct Job {
            std::size_t layer;
            UniformSpan span;
            CutCells cut;
        };
        std::vector<Job> jobs;
        for (std::size_t li = 0; li < s.layers.size(); ++li)
            for (const UniformSpan& span : uniform_spans(unions[li], s.layers[li].oy, m))
                jobs.push_back(Job{li, span, {}});
        std::vector<std::pair<std::size_t, std::unique_ptr<Cutter>>> cutters(std::max(1u, threads));
        run_in_order(
            jobs.size(), threads, s.cancel,
            [&](std::size_t j, const Cancel& stop, unsigned worker) {
                Job& job = jobs[j];
                const LayerMesh& L = s.layers[job.layer];
                auto& [layer, cutter] = cutters[worker];
                // Spans come in layer order: a thread's cutter of an earlier
                // layer (and its clips of that layer's items) is done with.
                if (!cutter || layer != job.layer) {
                    cutter.reset();
                    cutter = std::make_unique<Cutter>(L, m, s.epsilon, net);
                    layer = job.layer;
                }
                UniformFragments pieces(unions[job.layer], L.ox, L.oy, m, job.span, stop);
                std::vector<Fragment> batch;
                batch.reserve(BATCH_SIZE);
                Fragment f;
                while (pieces.next(f)) {
                    if ((!f.whole && f.piece.area() <= negligible) || !keep()) continue;
                    batch.push_back(std::move(f));
                    if (batch.size() == BATCH_SIZE) {
                        cutter->cut(batch, job.cut);
                        batch.clear();
                    }
                }
                if (!batch.empty()) cutter->cut(batch, job.cut);
            },
            [&](std::size_t j) {
                file(jobs[j].layer, jobs[j].cut);
                check_cancel(s.cancel);
            });
    }
    refuse_if_over();
    open_up_to(s.layers.size());
    // The unions are cut: their geometry goes before the branches are made
    // (a plane with its holes is as big as many thousands of cells).
    std::vector<Geom>().swap(unions);
    if (nodes_filed == 0) throw AnalysisError("No positive-area copper remains in the mesh.");
    s.cells.resize(static_cast<std::size_t>(nodes_filed));
    {
        std::vector<std::size_t> run_start(cut_runs.size() + 1, 0);
        for (std::size_t r = 0; r < cut_runs.size(); ++r) run_start[r + 1] = run_start[r] + cut_runs[r].size();
        run_in_order(
            cut_runs.size(), threads, s.cancel,
            [&](std::size_t r, const Cancel&, unsigned) {
                std::move(cut_runs[r].begin(), cut_runs[r].end(),
                          s.cells.begin() + static_cast<std::ptrdiff_t>(run_start[r]));
                std::vector<Cell>().swap(cut_runs[r]);
            },
            [](std::size_t) {});
        std::vector<std::vector<Cell>>().swap(cut_runs);
    }

    // Planar branches.
    s.timings.push_back({"clipping_and_identity_seconds", now() - clipping_started});
    double graph_started = now();
    report_progress(s.progress, "Connecting shared copper faces", 0.5);
    s.edges.reserve(s.cells.size() * 2);
    s.areas.reserve(s.cells.size() * 2);
    s.lengths.reserve(s.cells.size() * 2);
    s.kinds.reserve(s.cells.size() * 2);
    s.identities.reserve(s.cells.size() * 2);
    if (config.adaptive) {
        LayerIndices indices;
        for (const auto& L : s.layers) {
            std::vector<std::int64_t> nodes;
            for (std::int64_t i = L.first_node; i < L.end_node; ++i) nodes.push_back(i);
            indices.emplace_back(L.id, std::move(nodes));
        }
        AddBranch add = [this](std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                               const std::string& item_id) { add_branch(a, b, area, length, kind, item_id); };
        connections(s.cells, indices, add, s.epsilon, s.cancel);
    } else {
        // Runs of grid entries are joined side by side (the cells are only
        // read) and their branches filed in the order of one pass over the
        // entries.
        struct Planar {
            std::vector<std::array<std::uint32_t, 2>> edges;
            std::vector<double> areas, lengths;
            TextColumn kinds, identities;
        };
        struct EntryRun {
            const LayerMesh* layer;
            std::size_t begin, end;
            Planar out;
        };
        // Runs short enough that the runs of a small board's layers still
        // spread over the threads.
        constexpr std::size_t ENTRY_RUN = 2048;
        std::vector<EntryRun> runs;
        for (const auto& L : s.layers)
            for (std::size_t at = 0; at < L.grid.size(); at += ENTRY_RUN)
                runs.push_back(EntryRun{&L, at, std::min(at + ENTRY_RUN, L.grid.size()), {}});
        const std::string kind_x = "copper_x", kind_y = "copper_y";
        run_in_order(
            runs.size(), threads, s.cancel,
            [&](std::size_t r, const Cancel& stop, unsigned) {
                EntryRun& run = runs[r];
                const LayerMesh& L = *run.layer;
                Planar& out = run.out;
                auto add = [&](std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                               std::string&& item_id) {
                    append_branch(out, a, b, area, length, kind, std::move(item_id));
                };
                std::vector<std::int64_t> nodes, others;
                Intervals face_a, face_b;
                std::vector<double> buf;
                // Neighbouring cells mostly carry the same lists of ids: the
                // joined ids of the last pair of lists are kept.
                const std::vector<std::string>* last_a = nullptr;
                const std::vector<std::string>* last_b = nullptr;
                std::string last_ids;
                auto ids_of = [&](std::int64_t a, std::int64_t b) {
                    const std::vector<std::string>& la = s.cells[static_cast<std::size_t>(a)].item_ids.list();
                    const std::vector<std::string>& lb = s.cells[static_cast<std::size_t>(b)].item_ids.list();
                    if (&la != last_a || &lb != last_b) {
                        last_ids = joined_ids(la, lb);
                        last_a = &la;
                        last_b = &lb;
                    }
                    return last_ids;
                };
                const auto& entries = L.grid.entries();
                for (std::size_t index = run.begin; index < run.end; ++index) {
                    if (index % 1000 == 0) check_cancel(stop);
                    const GridIndex::Entry& e = entries[index];
                    for (int dir = 0; dir < 2; ++dir) {
                        const GridIndex::Entry* o = dir == 0 ? L.grid.find(e.ix + 1, e.iy) : L.grid.find(e.ix, e.iy + 1);
                        if (o == nullptr) continue;
                        const std::string& kind = dir == 0 ? kind_x : kind_y;
                        auto length_of = [&](std::int64_t a, std::int64_t b) {
                            const Cell& ca = s.cells[static_cast<std::size_t>(a)];
                            const Cell& cb = s.cells[static_cast<std::size_t>(b)];
                            return dir == 0 ? std::abs(cb.x - ca.x) : std::abs(cb.y - ca.y);
                        };
                        if (L.grid.single(e) && L.grid.single(*o) && s.full[static_cast<std::size_t>(e.first)] &&
                            s.full[static_cast<std::size_t>(o->first)]) {
                            add(e.first, o->first, m * s.cells[static_cast<std::size_t>(e.first)].thickness,
                                length_of(e.first, o->first), kind, ids_of(e.first, o->first));
                            continue;
                        }
                        // The shared face lies on one grid line; both squares take
                        // its coordinate from the same lattice expression, so the
                        // cells' edges on it compare exactly.
                        double line = dir == 0 ? L.ox + static_cast<double>(e.ix + 1) * m
                                               : L.oy + static_cast<double>(e.iy + 1) * m;
                        // A whole square's face is its side, from the
                        // lattice values its corners were made of.
                        const double side_lo = dir == 0 ? L.oy + static_cast<double>(e.iy) * m
                                                        : L.ox + static_cast<double>(e.ix) * m;
                        const double side_hi = dir == 0 ? L.oy + static_cast<double>(e.iy + 1) * m
                                                        : L.ox + static_cast<double>(e.ix + 1) * m;
                        auto face = [&](std::int64_t node, Intervals& out) {
                            if (s.full[static_cast<std::size_t>(node)] == 2) {
                                out.assign(1, {side_lo, side_hi});
                                return;
                            }
                            edges_on_line(s.cells[static_cast<std::size_t>(node)].polygon.get(), dir == 0, line, buf,
                                          out);
                        };
                        L.grid.nodes(e, nodes);
                        L.grid.nodes(*o, others);
                        for (std::int64_t a : nodes) {
                            const Cell& ca = s.cells[static_cast<std::size_t>(a)];
                            face(a, face_a);
                            if (interval_length(face_a) <= s.epsilon) continue;
                            for (std::int64_t b : others) {
                                face(b, face_b);
                                double width = common_length(face_a, face_b);
                                if (width <= s.epsilon) continue;
                                add(a, b, width * ca.thickness, length_of(a, b), kind, ids_of(a, b));
                            }
                        }
                    }
                }
            },
            [&](std::size_t r) {
                Planar& out = runs[r].out;
                s.edges.insert(s.edges.end(), out.edges.begin(), out.edges.end());
                s.areas.insert(s.areas.end(), out.areas.begin(), out.areas.end());
                s.lengths.insert(s.lengths.end(), out.lengths.begin(), out.lengths.end());
                s.kinds.append(out.kinds);
                s.identities.append(out.identities);
                out = Planar{};
            });
    }
    s.timings.push_back({"graph_seconds", now() - graph_started});

    // Contact terminals.
    double contacts_started = now();
    struct Tied {
        const Contact* contact;
        std::int64_t node;
        ContactWeights weights;
    };
    std::vector<const Contact*> net_contacts;
    for (const auto& contact : board.contacts)
        if (contact.net == net) net_contacts.push_back(&contact);
    // The node and weights of one contact, none when it ties to no cell.
    auto tie = [&](const Contact& contact) -> std::optional<Tied> {
        finite(contact.x, "Contact " + contact.label + " X");
        finite(contact.y, "Contact " + contact.label + " Y");
        if ((contact.kind == "pad" || contact.kind == "via") && !contact.item_ids.empty()) {
            for (int layer : contact.layers) {
                const LayerMesh* L = s.meshed(layer);
                if (L == nullptr) continue;
                std::vector<std::size_t> positions;
                for (const auto& id : contact.item_ids)
                    if (auto it = L->positions_by_id.find(id); it != L->positions_by_id.end())
                        positions.insert(positions.end(), it->second.begin(), it->second.end());
                std::sort(positions.begin(), positions.end());
                positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
                std::vector<Geom> associated;
                for (std::size_t k : positions) associated.push_back(L->items[k]->polygon);
                if (associated.empty()) continue;
                Geom region = associated.size() == 1 ? associated[0] : unary_union(associated);
                std::vector<std::int64_t> candidates;
                for (const auto& id : contact.item_ids) {
                    auto it = L->item_position.find(id);
                    if (it == L->item_position.end()) continue;
                    const auto& list = L->cells_by_item[it->second];
                    candidates.insert(candidates.end(), list.begin(), list.end());
                }
                std::sort(candidates.begin(), candidates.end());
                candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
                Prepared prepared(region);
                ContactWeights overlap;
                double total = 0.0;
                double eps2 = s.epsilon * s.epsilon;
                const ConvexClip clip(region.get());
                for (std::int64_t i : candidates) {
                    const Cell& c = s.cells[static_cast<std::size_t>(i)];
                    std::optional<double> hand = clip.overlap(c.polygon.get());
                    double a = hand                        ? *hand
                               : prepared.covers(c.polygon) ? c.polygon.area()
                                                            : overlap_area(c.polygon, region);
                    if (a > eps2) {
                        overlap.emplace_back(i, a);
                        total += a;
                    }
                }
                if (!(total > 0.0)) continue;
                for (auto& [i, a] : overlap) a /= total;
                std::optional<std::int64_t> node = closest_node(contact.x, contact.y, {layer}, contact.item_ids);
                if (node) return Tied{&contact, *node, std::move(overlap)};
                return std::nullopt;
            }
            return std::nullopt;
        }
        std::optional<std::int64_t> node = closest_node(contact.x, contact.y, contact.layers, contact.item_ids);
        if (node) return Tied{&contact, *node, ContactWeights{{*node, 1.0}}};
        return std::nullopt;
    };
    // Via barrels: made ready here, found side by side with the contacts,
    // and filed after the contacts' labels are settled. A failure in making
    // them ready is raised where the barrels are filed, so that the
    // contacts' own failures still come first.
    std::vector<const Via*> vias;
    for (const auto& via : board.vias)
        if (via.net == net) vias.push_back(&via);
    std::map<int, double> z;
    std::vector<std::int32_t> pieces;
    std::map<double, std::vector<Pt>> circles;
    std::exception_ptr barrels_unready;
    if (!vias.empty()) {
        try {
            s.warnings.push_back("ASSUMED via plating: " + fmt_g(config.via_plating * 1e6, 6) + " um (manual setting).");
            bool all_z = std::all_of(board.layers.begin(), board.layers.end(), [](const Layer& l) { return l.z.has_value(); });
            if (all_z) {
                for (const auto& layer : board.layers) z[layer.id] = finite(*layer.z, layer.name + " stackup Z");
            } else {
                double thickness = 0.0;
                if (board.board_thickness) {
                    thickness = *board.board_thickness;
                } else {
                    thickness = config.board_thickness;
                    s.warnings.push_back("ASSUMED board thickness: " + fmt_g(thickness * 1000.0, 6) +
                                         " mm (manual setting).");
                }
                thickness = positive(thickness, "Board thickness");
                std::size_t count = board.layers.size();
                double divisor = static_cast<double>(std::max<std::size_t>(count, 2) - 1);
                for (std::size_t i = 0; i < count; ++i)
                    z[board.layers[i].id] = static_cast<double>(i) * thickness / divisor;
                s.warnings.push_back(
                    "ASSUMED uniform copper-layer spacing: stackup layer Z positions unavailable; blind/buried via "
                    "lengths are approximate.");
            }
            // Copper-joined pieces of the planar mesh (before any barrel).
            pieces = copper_pieces(s.cells.size(), s.edges);
            // The outline of a buffered point is its centre plus fixed offsets
            // (GEOS adds the centre to each radius * cos, radius * sin), so one
            // buffer about the origin per radius gives every barrel's circles,
            // coordinate for coordinate, without running the buffer builder
            // once per barrel.
            for (const Via* via : vias)
                for (double radius : {via->diameter / 2.0, via->drill / 2.0})
                    if (std::isfinite(radius) && radius > 0.0 && !circles.count(radius))
                        circles.emplace(radius, exterior_points(buffer(make_point(0.0, 0.0), radius, 24)));
        } catch (...) {
            barrels_unready = std::current_exception();
        }
    }
    auto circle_about = [&](double x, double y, double radius) {
        const std::vector<Pt>& offsets = circles.at(radius);
        std::vector<Pt> moved(offsets.size());
        for (std::size_t i = 0; i < moved.size(); ++i) moved[i] = Pt{x + offsets[i].x, y + offsets[i].y};
        return moved;
    };
    auto depth = [&](int layer) {
        auto it = z.find(layer);
        return it == z.end() ? std::numeric_limits<double>::infinity() : it->second;
    };
    // A barrel's ends: its land cells on each layer it reaches, top
    // down, and the share of each end's current that each cell takes.
    struct BarrelEnds {
        std::vector<std::pair<int, std::int64_t>> endpoints;
        std::vector<ContactWeights> ends;
    };
    auto barrel_ends = [&](const Via* via) {
        if (!via->unsupported_reason.empty()) throw AnalysisError("Via " + via->id + ": " + via->unsupported_reason);
        positive(via->diameter, "Via " + via->id + " land diameter");
        positive(via->drill, "Via " + via->id + " drill");
        if (via->drill >= via->diameter)
            throw AnalysisError("Via " + via->id + ": land diameter must exceed drill diameter.");
        if (via->drill + 2.0 * config.via_plating > via->diameter)
            throw AnalysisError("Via " + via->id +
                                ": assumed plating makes the barrel wider than its copper land; correct the "
                                "plating or geometry.");
        // Two concentric discs: the ring is the outer one's boundary
        // with the inner one's as its hole, no overlay needed.
        Geom annulus = make_polygon(circle_about(via->x, via->y, via->diameter / 2.0),
                                    {circle_about(via->x, via->y, via->drill / 2.0)});
        double target_x = via->x + (via->diameter + via->drill) / 4.0;
        std::vector<int> layers(via->layers.begin(), via->layers.end());
        std::sort(layers.begin(), layers.end());
        layers.erase(std::unique(layers.begin(), layers.end()), layers.end());
        std::stable_sort(layers.begin(), layers.end(), [&](int a, int b) { return depth(a) < depth(b); });
        BarrelEnds out;
        Prepared ring(annulus);
        for (int layer : layers) {
            if (!z.count(layer)) throw AnalysisError("Via " + via->id + " references a layer absent from the stackup.");
            const LayerMesh* L = s.meshed(layer);
            if (L == nullptr) continue;
            auto owned = L->positions_by_owner.find(via->id);
            if (owned == L->positions_by_owner.end()) continue;
            std::vector<std::string> via_ids;
            for (std::size_t k : owned->second) via_ids.push_back(L->items[k]->id);
            std::optional<std::int64_t> node = closest_node(target_x, via->y, {layer}, via_ids, &annulus);
            if (!node) continue;
            out.endpoints.emplace_back(layer, *node);
            out.ends.push_back(
                ring_weights(s.cells, *L, owned->second, annulus, ring, s.epsilon * s.epsilon, pieces, *node));
        }
        return out;
    };
    // Contacts and barrels only read the cells: tied and found side by side
    // in runs (contacts first, then barrels), kept in board order (one by
    // one on adaptive layers, which build cell trees on need). A barrel's
    // failure waits for its filing, after the contacts' labels.
    const unsigned threads_here = config.adaptive ? 1u : threads;
    const std::size_t CONTACT_RUN = run_length(net_contacts.size(), threads_here);
    const std::size_t contact_runs = (net_contacts.size() + CONTACT_RUN - 1) / CONTACT_RUN;
    const std::size_t barrel_jobs = barrels_unready ? 0 : vias.size();
    std::vector<std::optional<Tied>> ties(net_contacts.size());
    std::vector<Tied> tied;
    std::vector<BarrelEnds> found(barrel_jobs);
    std::vector<std::exception_ptr> barrel_failed(barrel_jobs);
    run_in_order(
        contact_runs + barrel_jobs, threads_here, s.cancel,
        [&](std::size_t r, const Cancel& stop, unsigned) {
            if (r >= contact_runs) {
                const std::size_t v = r - contact_runs;
                try {
                    check_cancel(stop);
                    found[v] = barrel_ends(vias[v]);
                } catch (...) {
                    barrel_failed[v] = std::current_exception();
                }
                return;
            }
            for (std::size_t c = r * CONTACT_RUN; c < std::min(net_contacts.size(), (r + 1) * CONTACT_RUN); ++c)
                ties[c] = tie(*net_contacts[c]);
        },
        [&](std::size_t r) {
            if (r >= contact_runs) return;
            for (std::size_t c = r * CONTACT_RUN; c < std::min(net_contacts.size(), (r + 1) * CONTACT_RUN); ++c)
                if (ties[c]) tied.push_back(std::move(*ties[c]));
        });
    // Ids first: a contact stays reachable by its id whatever the labels.
    for (const auto& t : tied) {
        s.contact_nodes[t.contact->id] = t.node;
        s.contact_weights[t.contact->id] = t.weights;
    }
    std::set<std::string> ids;
    for (const auto& t : tied) ids.insert(t.contact->id);
    std::set<std::string> ambiguous;
    std::map<std::string, std::int64_t> label_nodes;
    for (const auto& t : tied) {
        const std::string& label = t.contact->label;
        if (label.empty() || ids.count(label) || ambiguous.count(label)) continue;
        auto it = label_nodes.find(label);
        if (it != label_nodes.end() && it->second != t.node) {
            ambiguous.insert(label);
            s.contact_nodes.erase(label);
            s.contact_weights.erase(label);
            continue;
        }
        label_nodes[label] = t.node;
        s.contact_nodes[label] = t.node;
        s.contact_weights[label] = t.weights;
    }
    auto named = [&](const std::string& key) {
        for (const auto& src : config.sources)
            if (src.contact == key) return true;
        for (const auto& load : config.loads)
            if (load.contact == key) return true;
        return false;
    };
    for (const auto& label : ambiguous) {
        if (!named(label)) continue;
        std::vector<const Contact*> candidates;
        for (const auto& t : tied)
            if (t.contact->label == label) candidates.push_back(t.contact);
        throw AnalysisError(ambiguous_label(label, candidates, board));
    }

    if (barrels_unready) std::rethrow_exception(barrels_unready);
    for (std::size_t v = 0; v < barrel_jobs; ++v) {
        if (barrel_failed[v]) std::rethrow_exception(barrel_failed[v]);
        const Via* via = vias[v];
        const auto& [endpoints, ends] = found[v];
        if (endpoints.size() < 2) {
            s.warnings.push_back("Via " + via->id + " has fewer than two meshed copper land connections.");
        } else {
            const double area = barrel_area(via->drill, config.via_plating);
            for (std::size_t i = 0; i + 1 < endpoints.size(); ++i) {
                auto branch = static_cast<std::int64_t>(s.edges.size());
                add_branch(endpoints[i].second, endpoints[i + 1].second, area,
                           std::abs(z.at(endpoints[i + 1].first) - z.at(endpoints[i].first)), via->kind, via->id);
                if (ends[i].empty() && ends[i + 1].empty()) continue;
                auto& spread = s.spread_ends[branch];
                spread[0] = ends[i].empty() ? ContactWeights{{endpoints[i].second, 1.0}} : ends[i];
                spread[1] = ends[i + 1].empty() ? ContactWeights{{endpoints[i + 1].second, 1.0}} : ends[i + 1];
            }
        }
        found[v] = BarrelEnds{};
    }

    // The network.
    check_cancel(s.cancel);
    s.timings.push_back({"contacts_and_vias_seconds", now() - contacts_started});
    report_progress(s.progress,
                    "Network: " + thousands(static_cast<std::int64_t>(s.cells.size())) + " nodes, " +
                        thousands(static_cast<std::int64_t>(s.edges.size())) + " branches",
                    0.65);

    // The cell indexes go first, and each list as soon as its array is
    // filled, so the arrays and the lists never all live at once.
    s.layers.clear();
    std::vector<char>().swap(s.full);
    Network network;
    network.cells = std::move(s.cells);
    auto e = static_cast<Eigen::Index>(s.edges.size());
    network.edges.resize(e, 2);
    for (Eigen::Index i = 0; i < e; ++i) {
        network.edges(i, 0) = static_cast<std::int32_t>(s.edges[static_cast<std::size_t>(i)][0]);
        network.edges(i, 1) = static_cast<std::int32_t>(s.edges[static_cast<std::size_t>(i)][1]);
    }
    std::vector<std::array<std::uint32_t, 2>>().swap(s.edges);
    network.resistance.resize(e);
    for (Eigen::Index i = 0; i < e; ++i) {
        double r = s.rho * s.lengths[static_cast<std::size_t>(i)];
        r /= s.areas[static_cast<std::size_t>(i)];
        network.resistance[i] = r;
    }
    auto to_array = [e](std::vector<double>& list, RealArray& out) {
        out = Eigen::Map<const RealArray>(list.data(), e);
        std::vector<double>().swap(list);
    };
    to_array(s.areas, network.area);
    to_array(s.lengths, network.length);
    network.kinds = std::move(s.kinds);
    network.item_ids = std::move(s.identities);
    network.contact_nodes = std::move(s.contact_nodes);
    network.mesh_size = m;
    std::unordered_set<std::string> seen;
    for (auto& w : s.warnings)
        if (seen.insert(w).second) network.warnings.push_back(w);
    network.contact_weights = std::move(s.contact_weights);
    network.spread_ends = std::move(s.spread_ends);
    network.timings = std::move(s.timings);
    return network;
}

// --- entry points -------------------------------------------------------------------------

Network build_network(const BoardData& board, const SimulationConfig& config, const Progress& progress,
                      const Cancel& cancel, const std::vector<GradientPoint>& gradient_points) {
    MeshPass pass(board, config, progress, cancel, gradient_points);
    return pass.run();
}

}  // namespace ostrilo
