// Bottlenecks: copper items whose peak density stands out from the copper
// around it, narrow tracks, and barrels over the current warning limit.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "ostrilo/engineering/lookups.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace {

// The median of a list (the mean of the two middle values for an even count).
double median_of(std::vector<double> values) {
    // The list arrives by value, so sorting it leaves the caller's order alone.
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // For {1, 2, 4, 9} the middle values are 2 and 4, giving 3. The list must not be empty,
    // because n / 2 - 1 would wrap around; item_bottleneck tests for that first.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The cells of a mesh by copper item and by place, built once per search.
struct CellNeighbourhood {
    StrTree tree;
    // Holds indices into network.cells. A cell that lists several items is entered under each of
    // their ids.
    std::unordered_map<std::string, std::vector<std::size_t>> by_item;
    double radius;

    explicit CellNeighbourhood(const Network& network) {
        const auto& cells = network.cells;
        // Cells go in unfiltered and in order, so an index returned by the tree is also an index
        // into network.cells.
        for (const Cell& cell : cells) tree.insert(cell.polygon);
        for (std::size_t i = 0; i < cells.size(); ++i)
            for (const std::string& id : cells[i].item_ids) by_item[id].push_back(i);
        // The larger of eight mesh pitches and 3 mm: a 0.5 mm pitch searches 4 mm around a peak,
        // while a 0.2 mm pitch (1.6 mm) is raised to 3 mm.
        radius = network.mesh_size * 8.0 > 0.003 ? network.mesh_size * 8.0 : 0.003;
    }
};

// A finding and the density it is ranked by.
struct Finding {
    Json row;
    // Kept apart from the row because a via row may hold a density that is not a number; the
    // ranking then uses NaN.
    double density;
};

// The densest solved cell of an item, absent when none of its cells is solved.
std::optional<std::size_t> peak_cell_of(const Results& result, const std::vector<std::size_t>& item_cells) {
    std::optional<std::size_t> peak;
    for (std::size_t i : item_cells) {
        const double d = result.cell_density(static_cast<Eigen::Index>(i));
        if (!std::isfinite(d)) continue;
        // The strict comparison keeps the first of equally dense cells, so the choice follows mesh
        // order.
        if (!peak || d > result.cell_density(static_cast<Eigen::Index>(*peak))) peak = i;
    }
    return peak;
}

// The finite densities of the item's net on the peak's layer within the radius.
std::vector<double> nearby_densities(const Results& result, const SimulationConfig& config,
                                     const CellNeighbourhood& around, const Cell& peak_cell,
                                     const std::string& item_net) {
    const auto& cells = result.network->cells;
    const double radius = around.radius;
    std::vector<double> near;
    // The tree narrows the search to a square around the peak; the exact tests below then remove
    // other layers, other nets and the square's corners. The peak cell is not excluded, so its own
    // density counts towards the median.
    for (std::size_t k : around.tree.query(make_box(peak_cell.x - radius, peak_cell.y - radius,
                                                    peak_cell.x + radius, peak_cell.y + radius))) {
        const Cell& cell = cells[k];
        if (cell.layer != peak_cell.layer || cell_net(cell, config) != item_net) continue;
        if (!(std::hypot(cell.x - peak_cell.x, cell.y - peak_cell.y) <= radius)) continue;
        const double d = result.cell_density(static_cast<Eigen::Index>(k));
        if (std::isfinite(d)) near.push_back(d);
    }
    return near;
}

// Judges one item by its densest solved cell. It becomes a finding when it is a narrow track,
// whatever its ratio, or when the peak is at least 1.8 times the median around it. Items without
// cells in the mesh, or without a solved cell, give nothing.
std::optional<Finding> item_bottleneck(const BoardData& board, const Results& result, const SimulationConfig& config,
                                       const CellNeighbourhood& around, const CopperItem& item) {
    auto found = around.by_item.find(item.id);
    if (found == around.by_item.end()) return std::nullopt;
    const std::optional<std::size_t> peak = peak_cell_of(result, found->second);
    if (!peak) return std::nullopt;
    const Cell& peak_cell = result.network->cells[*peak];
    const double value = result.cell_density(static_cast<Eigen::Index>(*peak));
    const std::vector<double> near = nearby_densities(result, config, around, peak_cell, item.net);
    const double median = near.empty() ? 0.0 : median_of(near);
    // The floor prevents a division by zero when the surroundings carry no current. A peak of 9e6
    // over a median of 4e6 gives 2.25 and is reported; 6e6 would give 1.5 and is not, unless the
    // track is narrow.
    const double ratio = value / std::max(median, 1e-30);
    const double* width = meta_real(item, "width");
    const bool narrow = item.kind == CopperKind::Track && width != nullptr && *width < 0.001;
    if (!narrow && !(ratio >= 1.8)) return std::nullopt;
    // Narrowness is tested before the kind, and only tracks can be narrow. Tracks of 1 mm or more,
    // or without a width, therefore end up with the last label.
    std::string category = narrow                ? "Narrow Copper Neck"
                           : item.kind == CopperKind::Pad  ? "Pad Entry Crowding"
                           : item.kind == CopperKind::Zone ? "Plane Constriction"
                                                 : "Large Voltage Gradient";
    if (item.net == config.return_net) category = "Ground Return Bottleneck: " + category;
    std::optional<Json> section;
    // The cut goes through the axis point nearest the peak cell. Without a straight track there is
    // no section, and the row then has no "current" key.
    if (narrow) section = automatic_track_section(board, result, config, item, peak_cell.x, peak_cell.y);
    const double v = result.voltage(static_cast<Eigen::Index>(*peak));
    // Power copper: from its own island's reference where the solve gave one.
    const double reference = result.drop_reference.size() > 0
                                 ? drop_reference_at(result, static_cast<std::int64_t>(*peak))
                                 : config.sources.at(0).voltage;
    // Nets other than the power net are measured from 0 V. A power cell at 4.93 V against a 5 V
    // reference drops 0.07 V; a return cell at 0.02 V drops 0.02 V.
    const double drop = item.net == config.power_net ? std::abs(reference - v) : std::abs(v);
    Json row = Json::object();
    row["kind"] = category;
    row["net"] = item.net;
    row["layer"] = peak_cell.layer;
    row["x"] = peak_cell.x;
    row["y"] = peak_cell.y;
    row["cell"] = static_cast<std::int64_t>(*peak);
    row["density"] = value;
    // Written as two branches so that an empty neighbourhood stores the integer 0; a conditional
    // expression would turn it into a real.
    if (near.empty())
        row["nearby_median"] = 0;
    else
        row["nearby_median"] = median;
    row["ratio"] = ratio;
    if (width != nullptr) row["width"] = *width;
    if (section) row["current"] = section->at("current");
    row["drop"] = drop;
    row["evidence"] = "Actual " + std::string(text_of(item.kind)) + " " + item.id + "; local peak / nearby median = " +
                      fmt_g(ratio, 3) + "; geometry width " +
                      (width != nullptr && *width != 0.0 ? real_repr(*width * 1000.0) : "unavailable") +
                      " mm.";
    return Finding{std::move(row), value};
}

void add_via_bottlenecks(const BoardData& board, const Results& result, const SimulationConfig& config,
                         std::vector<Finding>& findings) {
    std::unordered_map<std::string, const Via*> by_id;
    // emplace does not replace an existing entry, so the first via with a repeated id supplies the
    // net and position.
    for (const Via& via : board.vias) by_id.emplace(via.id, &via);
    for (const Json& record : via_metrics_of(result)) {
        const Json& current = record.at("current");
        if (!current.is_number()) continue;
        const double i = current.get<double>();
        // The limit applies to the magnitude and is strict: with a limit of 1 A, -1.2 A is
        // reported and exactly 1 A is not.
        if (!std::isfinite(i) || !(std::abs(i) > config.via_current_limit)) continue;
        auto found = by_id.find(record.at("id").get<std::string>());
        // The net and position come from the board, so a record whose id the board lacks cannot
        // form a row.
        if (found == by_id.end()) continue;
        Json row = Json::object();
        row["kind"] = "Via Bottleneck";
        row["net"] = found->second->net;
        row["layer"] = record.at("from_layer");
        row["x"] = found->second->x;
        row["y"] = found->second->y;
        row["density"] = record.at("density");
        row["current"] = current;
        row["drop"] = record.at("drop");
        row["evidence"] = "Solved barrel current exceeds the user's configured warning threshold.";
        // The row keeps the recorded density as it is; only the ranking needs a number.
        const double density = record.at("density").is_number() ? record.at("density").get<double>() : NaN;
        findings.push_back({std::move(row), density});
    }
}

}  // namespace

std::vector<Json> bottlenecks(const BoardData& board, const Results& result, const SimulationConfig& config) {
    std::vector<Finding> findings;
    const CellNeighbourhood around(*result.network);
    for (const CopperItem& item : board.items)
        if (auto finding = item_bottleneck(board, result, config, around, item)) findings.push_back(std::move(*finding));
    add_via_bottlenecks(board, result, config, findings);

    // Highest density first; a NaN density sorts last rather than poisoning the order.
    std::vector<std::size_t> order(findings.size());
    // Sorting indices leaves the findings in place, and only the rows that are returned get moved.
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stability keeps ties in the order found: items in board order, then vias.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double da = findings[a].density, db = findings[b].density;
        // Two NaN densities count as equal and any number goes before NaN, so 3, NaN, 7 becomes 7,
        // 3, NaN. A plain da > db would make NaN equivalent to every number, which breaks the
        // ordering the sort requires.
        if (std::isnan(db)) return !std::isnan(da);
        if (std::isnan(da)) return false;
        return da > db;
    });
    std::vector<Json> out;
    // The cap comes after sorting, so the rows it drops are the lowest ranked.
    for (std::size_t k = 0; k < order.size() && k < 100; ++k) out.push_back(std::move(findings[order[k]].row));
    return out;
}

}  // namespace ostrilo
