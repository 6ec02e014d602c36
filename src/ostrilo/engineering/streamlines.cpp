// Current flow lines traced through the cells of one net and layer.
#include <algorithm>
#include <cmath>
#include <set>

#include "ostrilo/engineering/lookups.hpp"

namespace ostrilo {

std::vector<std::vector<Pt>> streamlines(const Results& result, const std::string& net, int layer,
                                         const SimulationConfig& config, const std::optional<std::vector<Pt>>& seeds,
                                         int max_lines) {
    std::vector<std::vector<Pt>> lines;
    const Network& network = *result.network;
    const auto& cells = network.cells;
    std::vector<std::size_t> selected;
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (cells[i].layer == layer && cell_net(cells[i], config) == net &&
            std::isfinite(result.cell_density(static_cast<Eigen::Index>(i))))
            selected.push_back(i);
    if (selected.empty() || max_lines <= 0) return lines;
    StrTree tree;
    for (std::size_t i : selected) tree.insert(cells[i].polygon);

    struct Sample {
        Pt direction;
        double step;
    };
    auto sample = [&](Pt p) -> std::optional<Sample> {
        const auto hits = tree.query_intersects(make_point(p.x, p.y));
        if (hits.empty()) return std::nullopt;
        const auto i = static_cast<Eigen::Index>(selected[hits.front()]);
        const double vx = result.jx(i), vy = result.jy(i);
        const double n = std::hypot(vx, vy);
        if (!(n > 1e-12)) return std::nullopt;
        const Bounds box = cells[static_cast<std::size_t>(i)].polygon.bounds();
        double h = 0.3 * std::min(box.xmax - box.xmin, box.ymax - box.ymin);
        if (!(h > 1e-08)) h = 1e-08;
        return Sample{{vx / n, vy / n}, h};
    };

    std::vector<Pt> starts;
    const auto limit = static_cast<std::size_t>(max_lines);
    if (seeds) {
        starts = *seeds;
    } else {
        std::vector<std::size_t> order = selected;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return result.cell_density(static_cast<Eigen::Index>(a)) >
                   result.cell_density(static_cast<Eigen::Index>(b));
        });
        const double spacing = 3.0 * network.mesh_size;
        for (std::size_t i : order) {
            const Pt c{cells[i].x, cells[i].y};
            if (std::all_of(starts.begin(), starts.end(),
                            [&](const Pt& s) { return std::hypot(c.x - s.x, c.y - s.y) > spacing; }))
                starts.push_back(c);
            if (starts.size() >= limit) break;
        }
    }
    if (starts.size() > limit) starts.resize(limit);

    for (const Pt& seed : starts) {
        std::vector<Pt> halves[2];
        for (int half = 0; half < 2; ++half) {
            const double s = half == 0 ? -1.0 : 1.0;
            Pt p = seed;
            std::set<std::pair<std::int64_t, std::int64_t>> visited;
            for (int iteration = 0; iteration < 500; ++iteration) {
                const auto here = sample(p);
                if (!here) break;
                const double h = here->step;
                const auto mid = sample({p.x + s * here->direction.x * h * 0.5, p.y + s * here->direction.y * h * 0.5});
                if (!mid) break;
                const Pt t{p.x + s * mid->direction.x * h, p.y + s * mid->direction.y * h};
                if (!sample(t)) break;
                const double g = 0.5 * std::max(h, 1e-06);
                const std::pair<std::int64_t, std::int64_t> key{static_cast<std::int64_t>(std::nearbyint(t.x / g)),
                                                                static_cast<std::int64_t>(std::nearbyint(t.y / g))};
                if (!visited.insert(key).second) break;
                halves[half].push_back(t);
                p = t;
            }
        }
        std::vector<Pt> line(halves[0].rbegin(), halves[0].rend());
        line.push_back(seed);
        line.insert(line.end(), halves[1].begin(), halves[1].end());
        if (line.size() >= 4) lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace ostrilo
