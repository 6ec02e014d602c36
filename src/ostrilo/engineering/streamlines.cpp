// Current flow lines traced through the cells of one net and layer.
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "ostrilo/engineering/lookups.hpp"

namespace ostrilo {

namespace {

// The unit direction of the current and the step size at a point of the
// selected cells.
struct Sample {
    // Unit length, so the tracer can scale it directly by a distance.
    Pt direction;
    double step;
};

// The field is constant within a cell: a point takes the current vector of the cell it falls in.
// Only references to the results and the selection are kept, so both must outlive this object.
class FlowField {
public:
    FlowField(const Results& result, const std::vector<std::size_t>& selected)
        : result_(result), cells_(result.network->cells), selected_(selected) {
        // Insertion follows the order of the selection, which lets sample() turn a hit's number
        // back into a cell index through selected_.
        for (std::size_t i : selected) tree_.insert(cells_[i].polygon);
    }

    std::optional<Sample> sample(Pt p) const {
        const auto hits = tree_.query_intersects(make_point(p.x, p.y));
        if (hits.empty()) return std::nullopt;
        // A point on a shared edge can hit several cells; the first hit decides.
        const auto i = static_cast<Eigen::Index>(selected_[hits.front()]);
        const double vx = result_.jx(i), vy = result_.jy(i);
        const double n = std::hypot(vx, vy);
        // Written as a negation so that NaN ends the line as well as a vanishing current, which
        // has no direction to normalise.
        if (!(n > 1e-12)) return std::nullopt;
        const Bounds box = cells_[static_cast<std::size_t>(i)].polygon.bounds();
        // Three tenths of the shorter side keeps several steps within a cell: a box of 2e-4 by
        // 1e-4 gives 3e-5.
        double h = 0.3 * std::min(box.xmax - box.xmin, box.ymax - box.ymin);
        if (!(h > 1e-08)) h = 1e-08;
        return Sample{{vx / n, vy / n}, h};
    }

private:
    const Results& result_;
    const std::vector<Cell>& cells_;
    const std::vector<std::size_t>& selected_;
    StrTree tree_;
};

// The densest selected cells, each more than 3 mesh pitches from those before.
std::vector<Pt> automatic_seeds(const Results& result, const std::vector<std::size_t>& selected, std::size_t limit) {
    const auto& cells = result.network->cells;
    std::vector<Pt> starts;
    std::vector<std::size_t> order = selected;
    // The comparison needs densities free of NaN to be a valid ordering; streamlines() selects
    // only cells with a finite density.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return result.cell_density(static_cast<Eigen::Index>(a)) > result.cell_density(static_cast<Eigen::Index>(b));
    });
    const double spacing = 3.0 * result.network->mesh_size;
    for (std::size_t i : order) {
        const Pt c{cells[i].x, cells[i].y};
        if (std::all_of(starts.begin(), starts.end(),
                        [&](const Pt& s) { return std::hypot(c.x - s.x, c.y - s.y) > spacing; }))
            starts.push_back(c);
        // Tested after the push, so a limit of 0 would still yield one seed; the caller returns
        // early for that case.
        if (starts.size() >= limit) break;
    }
    return starts;
}

// Midpoint steps from the seed against (s = -1) or with (s = 1) the current,
// until the field ends or the line comes back on itself.
std::vector<Pt> trace_half(const FlowField& field, Pt seed, double s) {
    // The seed is left out of the result, since the caller joins two halves around it and adds it
    // once.
    std::vector<Pt> half;
    Pt p = seed;
    std::set<std::pair<std::int64_t, std::int64_t>> visited;
    // The cap bounds the work for a line that neither leaves the copper nor repeats a position.
    for (int iteration = 0; iteration < 500; ++iteration) {
        const auto here = field.sample(p);
        if (!here) break;
        const double h = here->step;
        // The direction is probed half a step ahead and then used for the whole step from p, which
        // follows bends more closely than the direction at p would.
        const auto mid = field.sample({p.x + s * here->direction.x * h * 0.5, p.y + s * here->direction.y * h * 0.5});
        if (!mid) break;
        const Pt t{p.x + s * mid->direction.x * h, p.y + s * mid->direction.y * h};
        if (!field.sample(t)) break;
        // Positions are rounded to a grid of half a step to detect a return: with h = 3e-5 the
        // grid is 1.5e-5, so one step moves two units and does not collide with the point just
        // left.
        const double g = 0.5 * std::max(h, 1e-06);
        const std::pair<std::int64_t, std::int64_t> key{static_cast<std::int64_t>(std::nearbyint(t.x / g)),
                                                        static_cast<std::int64_t>(std::nearbyint(t.y / g))};
        // The repeated point itself is not added to the line.
        if (!visited.insert(key).second) break;
        half.push_back(t);
        p = t;
    }
    return half;
}

}  // namespace

std::vector<std::vector<Pt>> streamlines(const Results& result, const std::string& net, int layer,
                                         const SimulationConfig& config, const std::optional<std::vector<Pt>>& seeds,
                                         int max_lines) {
    std::vector<std::vector<Pt>> lines;
    const auto& cells = result.network->cells;
    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (cells[i].layer == layer && cell_net(cells[i], config) == net &&
            std::isfinite(result.cell_density(static_cast<Eigen::Index>(i))))
            selected.push_back(i);
    // Leaving here also guarantees a limit of at least 1 for the seeding below.
    if (selected.empty() || max_lines <= 0) return lines;
    const FlowField field(result, selected);

    const auto limit = static_cast<std::size_t>(max_lines);
    // Seeds passed in replace the automatic ones entirely; an empty list therefore gives no lines.
    std::vector<Pt> starts = seeds ? *seeds : automatic_seeds(result, selected, limit);
    if (starts.size() > limit) starts.resize(limit);

    for (const Pt& seed : starts) {
        const std::vector<Pt> before = trace_half(field, seed, -1.0);
        const std::vector<Pt> after = trace_half(field, seed, 1.0);
        // The upstream half was traced away from the seed, so it is reversed: b1, b2 and a1, a2
        // become b2, b1, seed, a1, a2, and the whole line runs with the current.
        std::vector<Pt> line(before.rbegin(), before.rend());
        line.push_back(seed);
        line.insert(line.end(), after.begin(), after.end());
        // Four points mean the seed and at least three steps, so a seed off the selected copper,
        // which yields only itself, is dropped.
        if (line.size() >= 4) lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace ostrilo
