// The flow arrows: which cells may carry one (a pass over the result, made
// once per result, net, rail and layers), and at the current scale the
// first of them in each bin of the arrow spacing, for the whole view or for
// the box one tile covers. A tile finds its bins' first cells through the
// centre grid of the cell index and a pyramid of each bucket's first
// eligible cell, never through the cells of the whole view.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "gui/viewer/state.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {
constexpr std::size_t kArrowRecords = 8;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

using Bin = std::pair<std::int64_t, std::int64_t>;
using Levels = std::vector<std::vector<std::uint32_t>>;

struct BinHash {
    std::size_t operator()(const Bin& b) const {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(b.first) * 1000003u +
                                          static_cast<std::uint64_t>(b.second));
    }
};

// Pixels between arrows at each density.
double arrow_spacing(const std::string& density) {
    return density == "Low" ? 70 : density == "Medium" ? 42 : density == "High" ? 24 : 38;
}

// The bin of one coordinate; it only grows with the coordinate.
std::int64_t bin_at(double v, double scale, double spacing) {
    return static_cast<std::int64_t>(std::floor(v * scale / spacing));
}

Bin bin_of(const Cell& c, double scale, double spacing) {
    return {bin_at(c.x, scale, spacing), bin_at(c.y, scale, spacing)};
}

// The arrow of cell i: from its flow's direction, its length by its density
// against the peak, in pixels either side of the centre.
Vec2 half_vector(const Results& r, std::size_t i, double peak) {
    const auto ii = static_cast<Eigen::Index>(i);
    const double vx = r.jx[ii], vy = r.jy[ii];
    const double norm = std::hypot(vx, vy);
    const double h = 6.0 + 7.0 * std::min(1.0, std::sqrt(norm / peak));
    return {h * vx / norm, h * vy / norm};
}

// Level 0: each bucket's first eligible cell (its cells are ascending);
// each next level: the least of 2 x 2 entries of the one below.
Levels first_levels(const CentreGrid& g, const std::vector<char>& eligible) {
    int nx = g.columns(), ny = g.rows();
    Levels levels(1, std::vector<std::uint32_t>(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), kNone));
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i)
            for (std::uint32_t c : g.cells(i, j))
                if (c < eligible.size() && eligible[c]) {
                    levels[0][static_cast<std::size_t>(j) * static_cast<std::size_t>(nx) + i] = c;
                    break;
                }
    while (nx > 1 || ny > 1) {
        const int px = (nx + 1) / 2, py = (ny + 1) / 2;
        std::vector<std::uint32_t> up(static_cast<std::size_t>(px) * static_cast<std::size_t>(py), kNone);
        const std::vector<std::uint32_t>& down = levels.back();
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                std::uint32_t& slot = up[static_cast<std::size_t>(j / 2) * static_cast<std::size_t>(px) + i / 2];
                slot = std::min(slot, down[static_cast<std::size_t>(j) * static_cast<std::size_t>(nx) + i]);
            }
        levels.push_back(std::move(up));
        nx = px;
        ny = py;
    }
    return levels;
}

// The least entry of level 0 over buckets [i0, i1] x [j0, j1]: the odd
// edges of the range are read at each level, the rest from the level above.
std::uint32_t first_over(const Levels& levels, int nx, int i0, int i1, int j0, int j1) {
    std::uint32_t best = kNone;
    for (const std::vector<std::uint32_t>& level : levels) {
        const auto at = [&](int i, int j) {
            best = std::min(best, level[static_cast<std::size_t>(j) * static_cast<std::size_t>(nx) + i]);
        };
        if (i0 & 1) {
            for (int j = j0; j <= j1; ++j) at(i0, j);
            ++i0;
        }
        if (i0 <= i1 && !(i1 & 1)) {
            for (int j = j0; j <= j1; ++j) at(i1, j);
            --i1;
        }
        if (i0 > i1) break;
        if (j0 & 1) {
            for (int i = i0; i <= i1; ++i) at(i, j0);
            ++j0;
        }
        if (j0 <= j1 && !(j1 & 1)) {
            for (int i = i0; i <= i1; ++i) at(i, j1);
            --j1;
        }
        if (j0 > j1) break;
        i0 /= 2, i1 /= 2, j0 /= 2, j1 /= 2;
        nx = (nx + 1) / 2;
    }
    return best;
}

// Finds the first eligible cell of a bin at one scale and spacing.
class BinSearch {
public:
    BinSearch(const CentreGrid& grid, const ArrowCells& arrows, const std::vector<Cell>& cells, double scale,
              double spacing)
        : g_(grid), a_(arrows), cells_(cells), scale_(scale), spacing_(spacing) {}

    Bin bin(std::size_t i) const { return bin_of(cells_[i], scale_, spacing_); }
    bool eligible(std::size_t i) const { return i < a_.eligible.size() && a_.eligible[i]; }

    std::uint32_t first(const Bin& b) const {
        const double w = spacing_ / scale_, m = 1e-7 * w;
        const double x = static_cast<double>(b.first) * w, y = static_cast<double>(b.second) * w;
        int i0, i1, j0, j1;
        if (!g_.range({x - m, y - m, x + w + m, y + w + m}, i0, i1, j0, j1)) return kNone;
        // The buckets all of whose centres surely lie in the bin.
        int ii0 = i0, ii1 = i1, jj0 = j0, jj1 = j1;
        while (ii0 <= ii1 && !inside(g_.bucket(ii0, 0).xmin, g_.bucket(ii0, 0).xmax, b.first)) ++ii0;
        while (ii1 >= ii0 && !inside(g_.bucket(ii1, 0).xmin, g_.bucket(ii1, 0).xmax, b.first)) --ii1;
        while (jj0 <= jj1 && !inside(g_.bucket(0, jj0).ymin, g_.bucket(0, jj0).ymax, b.second)) ++jj0;
        while (jj1 >= jj0 && !inside(g_.bucket(0, jj1).ymin, g_.bucket(0, jj1).ymax, b.second)) --jj1;
        const bool core = ii0 <= ii1 && jj0 <= jj1;
        std::uint32_t best = core ? first_over(a_.firsts, g_.columns(), ii0, ii1, jj0, jj1) : kNone;
        // The buckets on the bin's edges, cell by cell.
        for (int j = j0; j <= j1; ++j)
            for (int i = i0; i <= i1; ++i) {
                if (core && j >= jj0 && j <= jj1 && i == ii0) i = ii1 + 1;
                if (i <= i1) best = first_of_bucket(i, j, b, best);
            }
        return best;
    }

    // The first cells of the bins holding an eligible centre inside
    // `region`: bin by bin where there are fewer bins than centres there,
    // else from the centres, each bin once.
    std::vector<std::uint32_t> firsts_in(const Bounds& region) const {
        std::vector<std::uint32_t> out;
        int i0, i1, j0, j1;
        if (!g_.range(region, i0, i1, j0, j1)) return out;
        const Bin lo{bin_at(region.xmin, scale_, spacing_), bin_at(region.ymin, scale_, spacing_)};
        const Bin hi{bin_at(region.xmax, scale_, spacing_), bin_at(region.ymax, scale_, spacing_)};
        const double bins = (static_cast<double>(hi.first - lo.first) + 1.0) * (static_cast<double>(hi.second - lo.second) + 1.0);
        const double centres = (i1 - i0 + 1.0) * (j1 - j0 + 1.0) * static_cast<double>(g_.size()) /
                               static_cast<double>(std::max<std::size_t>(g_.bucket_count(), 1));
        const auto take = [&](const Bin& b) {
            const std::uint32_t f = first(b);
            if (f != kNone) out.push_back(f);
        };
        if (bins <= centres) {
            for (std::int64_t y = lo.second; y <= hi.second; ++y)
                for (std::int64_t x = lo.first; x <= hi.first; ++x) take({x, y});
            return out;
        }
        std::unordered_set<Bin, BinHash> seen;
        for (int j = j0; j <= j1; ++j)
            for (int i = i0; i <= i1; ++i)
                for (std::uint32_t c : g_.cells(i, j))
                    if (eligible(c) && seen.insert(bin(c)).second) take(bin(c));
        return out;
    }

private:
    bool inside(double lo, double hi, std::int64_t b) const {
        const double e = 1e-7 * (hi - lo);
        return bin_at(lo - e, scale_, spacing_) == b && bin_at(hi + e, scale_, spacing_) == b;
    }
    std::uint32_t first_of_bucket(int i, int j, const Bin& b, std::uint32_t best) const {
        for (std::uint32_t c : g_.cells(i, j)) {
            if (c >= best) break;
            if (eligible(c) && bin(c) == b) return c;
        }
        return best;
    }

    const CentreGrid& g_;
    const ArrowCells& a_;
    const std::vector<Cell>& cells_;
    double scale_, spacing_;
};

bool meets(const Bounds& b, const Bounds& box) {
    return b.xmin <= b.xmax && b.ymin <= b.ymax && b.xmin <= box.xmax && b.xmax >= box.xmin &&
           b.ymin <= box.ymax && b.ymax >= box.ymin;
}
}  // namespace

std::string ViewerState::arrow_key() const {
    std::string key = std::to_string(results_serial()) + "|" + net + "|" + rail + "|";
    for (int l : layers) key += std::to_string(l) + ",";
    return key;
}

const ArrowCells& ViewerState::arrow_cells() { return *arrow_cells_record(); }

std::shared_ptr<const ArrowCells> ViewerState::arrow_cells_record() {
    const std::string key = arrow_key();
    for (const auto& entry : arrow_cache_)
        if (entry.first == key) return entry.second;
    const Results& r = *results;
    const Network& nw = *r.network;
    auto out = std::make_shared<ArrowCells>();
    for (Eigen::Index i = 0; i < r.cell_density.size(); ++i)
        if (std::isfinite(r.cell_density[i])) out->peak = std::max(out->peak, r.cell_density[i]);
    const double cutoff = std::max(out->peak * 1e-05, 1e-10);
    const std::size_t n = std::min(nw.cells.size(), static_cast<std::size_t>(r.cell_density.size()));
    out->eligible.assign(n, 0);
    // The layer test of the last layer seen: cells come in long runs of one layer.
    int last_layer = 0;
    bool last_shown = false, known = false;
    for (std::size_t i = 0; i < n; ++i) {
        const Cell& c = nw.cells[i];
        const auto ii = static_cast<Eigen::Index>(i);
        const double d = r.cell_density[ii];
        if (!known || c.layer != last_layer) {
            last_layer = c.layer;
            last_shown = layers.count(c.layer) > 0;
            known = true;
        }
        if (!last_shown || !std::isfinite(d) || !(d > cutoff) || !visible_net(c)) continue;
        const double norm = std::hypot(r.jx[ii], r.jy[ii]);
        if (!std::isfinite(norm) || norm < 1e-10 || !std::isfinite(c.x) || !std::isfinite(c.y)) continue;
        out->eligible[i] = 1;
        const Bounds& e = cell_tree_->envelope(i);
        if (e.xmin <= e.xmax && e.ymin <= e.ymax) {
            out->reach_x = std::max({out->reach_x, c.x - e.xmin, e.xmax - c.x});
            out->reach_y = std::max({out->reach_y, c.y - e.ymin, e.ymax - c.y});
        }
    }
    out->firsts = first_levels(cell_tree_->centres(), out->eligible);
    arrow_cache_.emplace_back(key, out);
    render_cache_stats["arrow_geometry_builds"] += 1;
    while (arrow_cache_.size() > kArrowRecords) arrow_cache_.pop_front();
    return out;
}

const std::pair<std::string, ArrowTable>& ViewerState::arrow_table() {
    const std::string key = arrow_key() + "|" + real_repr(scale) + "|" + arrow_density;
    if (arrow_table_memo_.first == key) return arrow_table_memo_;
    const ArrowCells& a = arrow_cells();
    const Network& nw = *results->network;
    const double spacing = arrow_spacing(arrow_density);
    ArrowTable table;
    std::unordered_set<Bin, BinHash> taken;
    for (std::size_t i = 0; i < a.eligible.size(); ++i)
        if (a.eligible[i] && taken.insert(bin_of(nw.cells[i], scale, spacing)).second)
            table.push_back({i, half_vector(*results, i, a.peak)});
    arrow_table_memo_ = {key, std::move(table)};
    return arrow_table_memo_;
}

ArrowTable ViewerState::arrows_in(const Bounds& box) {
    ArrowTable out;
    if (!results || !cell_tree_) return out;
    const std::shared_ptr<const ArrowCells> a = arrow_cells_record();
    const Network& nw = *results->network;
    const CentreGrid& g = cell_tree_->centres();
    const BinSearch search(g, *a, nw.cells, scale, arrow_spacing(arrow_density));
    // An arrow cell meeting the box has its centre within its reach of it.
    // Cells reaching further than the box is wide (far larger than a tile)
    // are taken from the envelope index instead.
    const double most = std::max(box.xmax - box.xmin, box.ymax - box.ymin);
    const double rx = std::min(a->reach_x, most), ry = std::min(a->reach_y, most);
    const Bounds region{box.xmin - rx, box.ymin - ry, box.xmax + rx, box.ymax + ry};
    std::vector<std::uint32_t> firsts = search.firsts_in(region);
    if (a->reach_x > most || a->reach_y > most)
        for (std::size_t i : cell_tree_->query(box))
            if (search.eligible(i) && search.first(search.bin(i)) == i) firsts.push_back(static_cast<std::uint32_t>(i));
    std::sort(firsts.begin(), firsts.end());
    firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
    for (std::uint32_t i : firsts)
        if (meets(cell_tree_->envelope(i), box)) out.push_back({i, half_vector(*results, i, a->peak)});
    return out;
}

}  // namespace ostrilo::gui
