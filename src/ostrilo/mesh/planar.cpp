// Planar branches: on the uniform grid, squares side by side joined along the
// grid line they share; adaptive cells joined by the adaptive mesher.
#include "ostrilo/mesh/planar.hpp"

#include <algorithm>
#include <span>

#include "ostrilo/adaptive.hpp"
#include "ostrilo/mesh/ordered.hpp"
#include "ostrilo/mesh/pages.hpp"
#include "ostrilo/mesh/rings.hpp"

namespace ostrilo::meshing {
namespace {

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

// Joins the cells of a run of one layer's grid entries to those of the
// squares to their right and above.
class FaceJoiner {
public:
    FaceJoiner(const CellMesh& mesh, const LayerMesh& layer, Branches& out) : mesh_(mesh), L_(layer), out_(out) {}

    void join_run(std::size_t begin, std::size_t end, const Cancel& stop) {
        const auto& entries = L_.grid.entries();
        for (std::size_t index = begin; index < end; ++index) {
            if (index % 1000 == 0) check_cancel(stop);
            const GridIndex::Entry& e = entries[index];
            for (int dir = 0; dir < 2; ++dir) {
                const GridIndex::Entry* o = dir == 0 ? L_.grid.find(e.ix + 1, e.iy) : L_.grid.find(e.ix, e.iy + 1);
                if (o != nullptr) join(e, *o, dir);
            }
        }
    }

private:
    const Cell& cell(std::int64_t node) const { return mesh_.cells[static_cast<std::size_t>(node)]; }
    char full(std::int64_t node) const { return mesh_.full[static_cast<std::size_t>(node)]; }

    // A branch along `dir` between the cells of nodes a and b. Its texts
    // repeat an entry of the run's columns that reads them already where
    // there is one: nearly every branch has one of two kinds and the ids of
    // the branch before it.
    void add(std::int64_t a, std::int64_t b, double area, double length, int dir) {
        if (!append_branch_values(out_, a, b, area, length)) return;
        push_text(out_.kinds, kind_entry_[dir], dir == 0 ? KIND_X : KIND_Y);
        refresh_ids(a, b);
        push_text(out_.identities, ids_entry_, last_ids_);
    }

    static void push_text(TextColumn& column, std::size_t& entry, std::string_view text) {
        if (entry == NO_ENTRY) {
            entry = column.size();
            column.push_back(text);
        } else {
            column.repeat(entry);
        }
    }

    // Neighbouring cells mostly carry the same lists of ids: the
    // joined ids of the last pair of lists are kept, with the entry that
    // reads them.
    void refresh_ids(std::int64_t a, std::int64_t b) {
        const std::vector<std::string>& la = cell(a).item_ids.list();
        const std::vector<std::string>& lb = cell(b).item_ids.list();
        if (&la != last_a_ || &lb != last_b_) {
            last_ids_ = joined_ids(la, lb);
            last_a_ = &la;
            last_b_ = &lb;
            ids_entry_ = NO_ENTRY;
        }
    }

    double length_of(std::int64_t a, std::int64_t b, int dir) const {
        const Cell& ca = cell(a);
        const Cell& cb = cell(b);
        return dir == 0 ? std::abs(cb.x - ca.x) : std::abs(cb.y - ca.y);
    }

    // The cells of entries e and o, the square beside e along `dir`.
    void join(const GridIndex::Entry& e, const GridIndex::Entry& o, int dir) {
        const double m = mesh_.mesh_size;
        if (L_.grid.single(e) && L_.grid.single(o) && full(e.first) && full(o.first)) {
            add(e.first, o.first, m * cell(e.first).thickness, length_of(e.first, o.first, dir), dir);
            return;
        }
        // The shared face lies on one grid line; both squares take
        // its coordinate from the same lattice expression, so the
        // cells' edges on it compare exactly.
        double line = dir == 0 ? L_.ox + static_cast<double>(e.ix + 1) * m
                               : L_.oy + static_cast<double>(e.iy + 1) * m;
        // A whole square's face is its side, from the
        // lattice values its corners were made of.
        const double side_lo = dir == 0 ? L_.oy + static_cast<double>(e.iy) * m
                                        : L_.ox + static_cast<double>(e.ix) * m;
        const double side_hi = dir == 0 ? L_.oy + static_cast<double>(e.iy + 1) * m
                                        : L_.ox + static_cast<double>(e.ix + 1) * m;
        auto face = [&](std::int64_t node, Intervals& out) {
            if (full(node) == 2) {
                out.assign(1, {side_lo, side_hi});
                return;
            }
            edges_on_line(cell(node).polygon.get(), dir == 0, line, buf_, out);
        };
        L_.grid.nodes(e, nodes_);
        L_.grid.nodes(o, others_);
        for (std::int64_t a : nodes_) {
            const Cell& ca = cell(a);
            face(a, face_a_);
            if (interval_length(face_a_) <= mesh_.epsilon) continue;
            for (std::int64_t b : others_) {
                face(b, face_b_);
                double width = common_length(face_a_, face_b_);
                if (width <= mesh_.epsilon) continue;
                add(a, b, width * ca.thickness, length_of(a, b, dir), dir);
            }
        }
    }

    inline static const std::string KIND_X = "copper_x", KIND_Y = "copper_y";
    static constexpr std::size_t NO_ENTRY = static_cast<std::size_t>(-1);
    const CellMesh& mesh_;
    const LayerMesh& L_;
    Branches& out_;
    std::vector<std::int64_t> nodes_, others_;
    Intervals face_a_, face_b_;
    std::vector<double> buf_;
    const std::vector<std::string>* last_a_ = nullptr;
    const std::vector<std::string>* last_b_ = nullptr;
    std::string last_ids_;
    std::size_t ids_entry_ = NO_ENTRY;
    std::size_t kind_entry_[2] = {NO_ENTRY, NO_ENTRY};
};

// A run of one layer's grid entries and the branches it makes.
struct EntryRun {
    const LayerMesh* layer;
    std::size_t begin, end;
    Branches out;
};

// Runs of grid entries are joined side by side (the cells are only
// read) and their branches filed in the order of one pass over the
// entries.
void join_uniform(const CellMesh& mesh, unsigned threads, const Cancel& cancel, Branches& to) {
    // Runs short enough that the runs of a small board's layers still
    // spread over the threads.
    constexpr std::size_t ENTRY_RUN = 2048;
    std::vector<EntryRun> runs;
    for (const auto& L : mesh.layers)
        for (std::size_t at = 0; at < L.grid.size(); at += ENTRY_RUN)
            runs.push_back(EntryRun{&L, at, std::min(at + ENTRY_RUN, L.grid.size()), {}});
    run_in_order(
        runs.size(), threads, cancel,
        [&](std::size_t r, const Cancel& stop, unsigned) {
            EntryRun& run = runs[r];
            FaceJoiner(mesh, *run.layer, run.out).join_run(run.begin, run.end, stop);
        },
        [&](std::size_t r) {
            Branches& out = runs[r].out;
            to.edges.insert(to.edges.end(), out.edges.begin(), out.edges.end());
            to.areas.insert(to.areas.end(), out.areas.begin(), out.areas.end());
            to.lengths.insert(to.lengths.end(), out.lengths.begin(), out.lengths.end());
            to.kinds.append(out.kinds);
            to.identities.append(out.identities);
            out = Branches{};
        });
}

void join_adaptive(const CellMesh& mesh, const Cancel& cancel, Branches& to) {
    LayerIndices indices;
    for (const auto& L : mesh.layers) {
        std::vector<std::int64_t> nodes;
        for (std::int64_t i = L.first_node; i < L.end_node; ++i) nodes.push_back(i);
        indices.emplace_back(L.id, std::move(nodes));
    }
    AddBranch add = [&to](std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                          const std::string& item_id) {
        append_branch(to, a, b, area, length, kind, item_id);
    };
    connections(mesh.cells, indices, add, mesh.epsilon, cancel);
}

}  // namespace

Branches planar_branches(const CellMesh& mesh, bool adaptive, unsigned threads, const Cancel& cancel) {
    Branches out;
    out.edges.reserve(mesh.cells.size() * 2);
    out.areas.reserve(mesh.cells.size() * 2);
    out.lengths.reserve(mesh.cells.size() * 2);
    out.kinds.reserve(mesh.cells.size() * 2);
    out.identities.reserve(mesh.cells.size() * 2);
    // The columns are filled in order on one thread: their fresh pages are
    // mapped in on all threads first.
    prepare_storage(out.edges, out.edges.capacity(), threads, cancel);
    prepare_storage(out.areas, out.areas.capacity(), threads, cancel);
    prepare_storage(out.lengths, out.lengths.capacity(), threads, cancel);
    prepare_storage(out.kinds, threads, cancel);
    prepare_storage(out.identities, threads, cancel);
    if (adaptive)
        join_adaptive(mesh, cancel, out);
    else
        join_uniform(mesh, threads, cancel, out);
    return out;
}

}  // namespace ostrilo::meshing
