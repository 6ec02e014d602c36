// Comparing runs: the headline figures of two results, the difference of two
// meshes cell by cell, and the loop voltage of one run.
#include <algorithm>
#include <cmath>

#include "ostrilo/engineering/lookups.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace {

// The smallest load voltage; NaN without loads or when any load is unsolved.
double minimum_load_voltage(const std::vector<double>& voltages) {
    if (voltages.empty()) return NaN;
    double low = voltages.front();
    for (double v : voltages) {
        // NaN needs its own test because v < low is false for it: {4.9, NaN, 4.8} would otherwise
        // give 4.8.
        if (std::isnan(v)) return NaN;
        if (v < low) low = v;
    }
    return low;
}

// The bounds of a polygon that fills its envelope (an axis-aligned
// rectangle), absent for any other shape.
std::optional<Bounds> as_box(const Geom& g) {
    // A mesh's box cells are read by their corners, their geometries left unmade.
    if (const Bounds* lazy = g.lazy_box()) {
        // A box without area is refused, as it is for ordinary polygons below.
        if (!((lazy->xmax - lazy->xmin) * (lazy->ymax - lazy->ymin) > 0.0)) return std::nullopt;
        return *lazy;
    }
    if (g.type_id() != GEOS_POLYGON) return std::nullopt;
    const Bounds b = g.bounds();
    const double envelope = (b.xmax - b.xmin) * (b.ymax - b.ymin);
    // A polygon has its envelope's area only if it fills it, so an L-shaped cell covering 75% of
    // its envelope is refused. The tolerance is relative, so it absorbs rounding at any cell size.
    if (!(envelope > 0.0) || std::abs(g.area() - envelope) > 1e-12 * envelope) return std::nullopt;
    return b;
}

double box_overlap(const Bounds& a, const Bounds& b) {
    const double w = std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin);
    const double h = std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin);
    // Both extents must be positive: boxes apart on both axes could give -1 times -1, a false
    // overlap of 1. Boxes that merely share an edge overlap by 0.
    return w > 0.0 && h > 0.0 ? w * h : 0.0;
}

}  // namespace

std::vector<Json> compare_results(const Results& a, const Results& b) {
    struct Quantity {
        const char* label;
        double va, vb;
        const char* unit;
    };
    const Quantity quantities[] = {
        {"Minimum Load Voltage", minimum_load_voltage(a.load_voltages), minimum_load_voltage(b.load_voltages), "V"},
        {"Maximum Drop", stat_real(a, "max_drop"), stat_real(b, "max_drop"), "V"},
        {"Copper Loss", stat_real(a, "copper_loss"), stat_real(b, "copper_loss"), "W"},
        {"Raw Peak J", stat_real(a, "max_density"), stat_real(b, "max_density"), "A/m\u00b2"},
    };
    std::vector<Json> rows;
    for (const Quantity& q : quantities) {
        Json row = Json::object();
        row["quantity"] = q.label;
        row["A"] = q.va;
        row["B"] = q.vb;
        // The change from A to B, so a negative value means B is lower. NaN on either side carries
        // through.
        row["difference"] = q.vb - q.va;
        row["unit"] = q.unit;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Starts from NaN everywhere, fills the power-net cells, and writes the load contacts last so that
// terminal voltages replace any cell value already set on those nodes.
RealArray loop_voltage(const Results& result, const SimulationConfig& config) {
    const Network& network = *result.network;
    const auto& cells = network.cells;
    RealArray out = RealArray::Constant(static_cast<Eigen::Index>(cells.size()), NaN);
    // Translates tree indices to cell indices: the tree holds only return-net cells, so its index
    // k is a position in this list and not in cells.
    std::vector<std::size_t> returns;
    StrTree tree;
    for (std::size_t i = 0; i < cells.size(); ++i)
        if (cell_net(cells[i], config) == config.return_net) {
            returns.push_back(i);
            tree.insert(cells[i].polygon);
        }
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const Cell& cell = cells[i];
        if (cell_net(cell, config) != config.power_net) continue;
        const auto ei = static_cast<Eigen::Index>(i);
        if (config.ideal_ground) {
            out(ei) = result.voltage(ei);
            continue;
        }
        // Without return copper there is nothing to subtract, and the cell stays NaN.
        if (returns.empty()) continue;
        for (std::size_t k : tree.query_intersects(make_point(cell.x, cell.y))) {
            // One tree serves all layers, so hits on other layers are passed over. The first
            // return cell on the same layer decides: 4.95 V over 0.03 V gives 4.92 V.
            if (cells[returns[k]].layer != cell.layer) continue;
            out(ei) = result.voltage(ei) - result.voltage(static_cast<Eigen::Index>(returns[k]));
            break;
        }
    }
    // Loads and their metrics are matched by position; surplus entries on either side are ignored.
    const std::size_t pairs = std::min(config.loads.size(), result.load_metrics.size());
    for (std::size_t k = 0; k < pairs; ++k) {
        const std::string& contact = config.loads[k].contact;
        auto node = network.contact_nodes.find(contact);
        if (node == network.contact_nodes.end()) throw LookupError(repr(contact));
        const double v = result.load_metrics[k].at("voltage").get<double>();
        auto weights = network.contact_weights.find(contact);
        // A contact spread over several nodes shows the same terminal voltage on each of them, so
        // the weights themselves play no part here.
        if (weights != network.contact_weights.end())
            for (const auto& [n, w] : weights->second) out(n) = v;
        else
            out(node->second) = v;
    }
    return out;
}

// For each cell of b, sums the overlap area and the area-weighted value of a's matching cells,
// then takes either their mean or, for power loss, their total.
RealArray difference_values(const Results& a, const Results& b, DisplayMode mode,
                            const std::optional<RealArray>& a_values, const std::optional<RealArray>& b_values) {
    RealArray values_a = a_values ? *a_values : a.values(mode);
    const RealArray values_b = b_values ? *b_values : b.values(mode);
    // Values passed in by the caller are averaged even in power-loss mode, because only a's own
    // losses are turned into densities.
    const bool extensive = mode == DisplayMode::PowerLoss && !a_values;
    const auto& cells_a = a.network->cells;
    const auto& cells_b = b.network->cells;
    // Dividing by area makes overlap times value a share of the loss: a cell with 0.4 W over an
    // area of 4 gives 0.1 W to an overlap of 1.
    if (extensive)
        for (std::size_t i = 0; i < cells_a.size(); ++i)
            values_a(static_cast<Eigen::Index>(i)) /= cells_a[i].polygon.area();
    RealArray out = RealArray::Constant(static_cast<Eigen::Index>(cells_b.size()), NaN);
    // Most cells are whole grid squares: their overlaps are products of
    // interval overlaps, and GEOS is asked only about the cut cells.
    const std::vector<std::optional<Bounds>> boxes_a = [&] {
        std::vector<std::optional<Bounds>> boxes;
        // Worked out once and kept parallel to cells_a, since one cell of a can meet several cells
        // of b.
        for (const Cell& cell : cells_a) boxes.push_back(as_box(cell.polygon));
        return boxes;
    }();
    StrTree tree;
    for (const Cell& cell : cells_a) tree.insert(cell.polygon);
    for (std::size_t j = 0; j < cells_b.size(); ++j) {
        const Cell& c = cells_b[j];
        const std::optional<Bounds> box = as_box(c.polygon);
        double covered = 0.0, carried = 0.0;
        for (std::size_t i : tree.query_intersects(c.polygon)) {
            const Cell& other = cells_a[i];
            if (other.layer != c.layer || other.net != c.net) continue;
            const double v = values_a(static_cast<Eigen::Index>(i));
            // An unsolved cell adds neither area nor value, so it counts as a gap in the coverage.
            if (!std::isfinite(v)) continue;
            const double overlap = box && boxes_a[i] ? box_overlap(*box, *boxes_a[i])
                                                     : intersection(c.polygon, other.polygon).area();
            covered += overlap;
            carried += overlap * v;
        }
        // The small allowance absorbs rounding in the summed overlaps; a cell with a real gap
        // keeps its NaN.
        if (!(covered >= 0.999999 * c.polygon.area())) continue;
        // Equal halves holding 2 and 4 give a mean of 3. A loss stays a sum, comparable with b's
        // total for the cell.
        if (!extensive) carried /= covered;
        out(static_cast<Eigen::Index>(j)) = values_b(static_cast<Eigen::Index>(j)) - carried;
    }
    return out;
}

}  // namespace ostrilo
