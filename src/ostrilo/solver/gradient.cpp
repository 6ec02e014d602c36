// The adaptive pass's choice of refinement points from a pilot solution.
#include "ostrilo/solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "ostrilo/solver/numbers.hpp"

namespace ostrilo {

using Index = std::int64_t;
using solver_numbers::nan_max;

std::vector<GradientPoint> gradient_points(const Network& network, const Results& pilot, double mesh_size) {
    const Index branches = network.edges.rows();
    const EdgeArray& e = network.edges;
    // A branch of zero length has no meaningful gradient; it is left out of
    // the normalisers and scores 0, so it cannot mask every other branch.
    RealArray gradients(branches), j_gradient(branches);
    for (Index k = 0; k < branches; ++k) {
        const double length = network.length[k];
        if (!(length > 0.0)) {
            gradients[k] = j_gradient[k] = NaN;
            continue;
        }
        gradients[k] = std::abs(pilot.voltage[e(k, 0)] - pilot.voltage[e(k, 1)]) / length;
        j_gradient[k] = std::abs(pilot.cell_density[e(k, 0)] - pilot.cell_density[e(k, 1)]) / length;
    }
    double G = nan_max(gradients), J = nan_max(j_gradient);
    if (1e-30 > G) G = 1e-30;
    if (1e-30 > J) J = 1e-30;
    std::vector<double> score(static_cast<std::size_t>(branches));
    for (Index k = 0; k < branches; ++k) {
        double s = gradients[k] / G + j_gradient[k] / J;
        if (std::isnan(s)) s = 0.0;
        s = std::clamp(s, std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max());
        score[k] = s;
    }
    // Steepest first; equal scores keep branch order on every platform.
    std::vector<Index> order(static_cast<std::size_t>(branches));
    std::iota(order.begin(), order.end(), Index{0});
    std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) { return score[a] > score[b]; });
    std::vector<GradientPoint> points;
    const double spacing = 2.0 * mesh_size;
    for (Index k : order) {
        const std::string& kind = network.kinds[k];
        if (kind != "copper_x" && kind != "copper_y") continue;
        const Cell& cell = network.cells[e(k, 0)];
        bool clear = true;
        for (const GradientPoint& point : points)
            if (point.net == cell.net && point.layer == cell.layer &&
                !(std::hypot(point.x - cell.x, point.y - cell.y) > spacing)) {
                clear = false;
                break;
            }
        if (clear) points.push_back(GradientPoint{cell.net, cell.layer, cell.x, cell.y});
        if (points.size() >= 24) break;
    }
    return points;
}

}  // namespace ostrilo
