// The per-cell figures of the maps, the conservation checks and the limit
// warnings of an accepted ideal-ground solution.
#include "ostrilo/solver/ideal_ground.hpp"

#include <cctype>
#include <cmath>
#include <string_view>

#include "ostrilo/text.hpp"

namespace ostrilo::ideal_ground {

namespace {

// "Via" for "via", "Pad Barrel" for "pad barrel".
std::string title_case(const std::string& text) {
    std::string out = text;
    bool start = true;
    for (char& c : out) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            c = start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                      : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            start = false;
        } else {
            start = true;
        }
    }
    return out;
}

}  // namespace

CellFigures cell_figures(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t,
                         const Solution& solution, const Progress& progress, const Cancel& cancel) {
    const Network& network = checked.network;
    const EdgeArray& edges = checked.edges;
    const Index count = checked.count;
    const Index branch_count = checked.branch_count;
    const auto& loads = config.loads;
    const std::size_t p = config.sources.size();
    const RealArray& branch_current = solution.branch_current;
    const RealArray& branch_loss = solution.branch_loss;
    report_progress(progress, "Reconstructing current density and checking conservation", 0.92);
    CellFigures f;
    f.reconstruction_started = now_seconds();
    RealArray& jx = f.jx;
    RealArray& jy = f.jy;
    RealArray& cell_current = f.cell_current;
    RealArray& cell_loss = f.cell_loss;
    jx = RealArray::Zero(count);
    jy = RealArray::Zero(count);
    RealArray x_area = RealArray::Zero(count), y_area = RealArray::Zero(count);
    cell_current = RealArray::Zero(count);
    cell_loss = RealArray::Zero(count);
    for (Index b = 0; b < branch_count; ++b) {
        const double i = branch_current[b];
        if (!std::isfinite(i)) continue;
        for (int side = 0; side < 2; ++side)
            checked.for_each_end(b, side, [&](Index node, double w) {
                cell_current[node] += std::abs(i) / 2.0 * w;
                cell_loss[node] += branch_loss[b] / 2.0 * w;
            });
    }
    check_cancel(cancel);
    // One pass for both axes: each axis's sums still take its branches in
    // branch order.
    using namespace std::string_view_literals;
    for (Index b = 0; b < branch_count; ++b) {
        const double i = branch_current[b];
        if (!std::isfinite(i)) continue;
        const std::string& kind = network.kinds[b];
        const int axis = kind == "copper_x"sv ? 0 : kind == "copper_y"sv ? 1 : -1;
        if (axis < 0) continue;
        RealArray& accumulator = axis == 0 ? jx : jy;
        RealArray& area_sum = axis == 0 ? x_area : y_area;
        const Cell& first = network.cells[edges(b, 0)];
        const Cell& second = network.cells[edges(b, 1)];
        const double difference = axis == 0 ? second.x - first.x : second.y - first.y;
        const double signed_current = difference >= 0.0 ? i : -i;
        accumulator[edges(b, 0)] += signed_current;
        accumulator[edges(b, 1)] += signed_current;
        area_sum[edges(b, 0)] += network.area[b];
        area_sum[edges(b, 1)] += network.area[b];
    }
    for (std::size_t k = 0; k < p; ++k)
        for (std::size_t j = 0; j < t.source_ports[k].indices.size(); ++j)
            cell_current[t.source_ports[k].indices[j]] +=
                std::abs(solution.source_currents[k]) * t.source_ports[k].weights[j] / 2.0;
    for (std::size_t k = 0; k < loads.size(); ++k)
        for (std::size_t j = 0; j < t.load_ports[k].indices.size(); ++j)
            cell_current[t.load_ports[k].indices[j]] += loads[k].current * t.load_ports[k].weights[j] / 2.0;
    f.cell_density.resize(count);
    RealArray& cell_density = f.cell_density;
    for (Index i = 0; i < count; ++i) {
        if (x_area[i] > 0.0) jx[i] /= x_area[i];
        if (y_area[i] > 0.0) jy[i] /= y_area[i];
        cell_density[i] = std::hypot(jx[i], jy[i]);
        if (!t.powered[i]) jx[i] = jy[i] = cell_density[i] = cell_current[i] = cell_loss[i] = NaN;
    }
    f.load_voltages.resize(loads.size());
    for (std::size_t k = 0; k < loads.size(); ++k) {
        double v = 0.0;
        for (std::size_t j = 0; j < t.load_ports[k].indices.size(); ++j)
            v += t.load_ports[k].weights[j] * solution.voltage[t.load_ports[k].indices[j]];
        f.load_voltages[k] = v;
    }
    return f;
}

// Totals and conservation checks; the first failed balance ends the run.
Balances check_balances(const SimulationConfig& config, const Solution& solution, const CellFigures& cells) {
    const auto& sources = config.sources;
    const auto& loads = config.loads;
    const std::size_t p = sources.size();
    const double tol = tolerance_floor(config);
    Balances out;
    {
        double sum = 0.0;
        for (const Load& l : loads) sum += l.current;
        if (!loads.empty()) out.total_load = sum;
    }
    const double total_load_value = out.total_load.get<double>();
    for (Index b = 0; b < solution.branch_loss.size(); ++b)
        if (!std::isnan(solution.branch_loss[b])) out.copper_loss += solution.branch_loss[b];
    double supplied = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
        const double i = solution.source_currents[k];
        if (!sources[k].ideal) out.source_loss += i * i * sources[k].resistance;
        out.source_power += i * sources[k].voltage;
        supplied += i;
    }
    for (std::size_t k = 0; k < loads.size(); ++k)
        if (loads[k].current > 0.0) out.load_power += cells.load_voltages[k] * loads[k].current;
    out.power_balance = ((out.source_power - out.load_power) - out.copper_loss) - out.source_loss;
    out.balance = supplied - total_load_value;
    double power_scale = 1.0;
    for (double candidate : {std::abs(out.source_power), std::abs(out.load_power), out.copper_loss + out.source_loss})
        if (candidate > power_scale) power_scale = candidate;
    // Written as "not within" so that a NaN balance fails as well.
    if (!(std::abs(out.balance) <= tol * solution.current_scale * 10.0))
        throw AnalysisError("Current balance failed: " + fmt_g(out.balance, 6) + " A.");
    if (!(std::abs(out.power_balance) <= tol * power_scale * 10.0))
        throw AnalysisError("Power balance failed: " + fmt_g(out.power_balance, 6) + " W.");
    return out;
}

// The drop and density extremes, the limit warnings in their order (sources,
// loads, drop, density, vias) and the figures of every barrel branch.
void limit_warnings(const CheckedNetwork& checked, const SimulationConfig& config,
                    const Solution& solution, const CellFigures& cells, Balances& out,
                    std::vector<std::string>& messages) {
    const Network& network = checked.network;
    const EdgeArray& edges = checked.edges;
    const auto& sources = config.sources;
    const auto& loads = config.loads;
    const std::size_t p = sources.size();
    const double tol = tolerance_floor(config);
    const RealArray& branch_current = solution.branch_current;
    // Each node's drop is taken from its own island's reference, so islands fed
    // at different voltages report no false drop; the limit is per island too.
    out.drop_reference = solution.reference;
    const DropExtremes drops =
        drop_extremes(cell_drops(network.cells, solution.voltage, out.drop_reference, nullptr), out.drop_reference,
                      config.drop_limit_percent);
    out.max_drop = drops.max_drop;
    out.max_density = nan_max(cells.cell_density);
    for (std::size_t k = 0; k < p; ++k)
        if (std::abs(solution.source_currents[k]) > sources[k].max_current * (1.0 + tol))
            messages.push_back("Source " + sources[k].name + ": " + fmt_g(solution.source_currents[k], 6) +
                               " A exceeds its configured " + fmt_g(sources[k].max_current, 6) +
                               " A magnitude limit.");
    for (std::size_t k = 0; k < loads.size(); ++k)
        if (cells.load_voltages[k] < 0.0)
            messages.push_back("Load " + loads[k].name + ": voltage " + fmt_g(cells.load_voltages[k], 6) +
                               " V is below ideal ground; the constant-current assumption may be physically "
                               "infeasible.");
    if (!std::isnan(drops.worst_excess)) messages.push_back(drop_warning(drops.worst_excess, config.drop_limit_percent));
    if (out.max_density > config.density_limit)
        messages.push_back("Peak reconstructed copper current density " + fmt_g(out.max_density / 1000000.0, 6) +
                           " A/mm² exceeds the configured electrical warning limit (not a thermal rating).");
    for (Index b = 0; b < checked.branch_count; ++b) {
        const std::string& kind = network.kinds[b];
        if (kind != "via" && kind != "pad barrel") continue;
        Json record = Json::object();
        record["id"] = network.item_ids[b];
        record["branch"] = b;
        record["kind"] = kind;
        record["from_layer"] = network.cells[edges(b, 0)].layer;
        record["to_layer"] = network.cells[edges(b, 1)].layer;
        record["resistance"] = network.resistance[b];
        record["current"] = branch_current[b];
        record["density"] = solution.branch_density[b];
        record["drop"] = branch_current[b] * network.resistance[b];
        record["loss"] = solution.branch_loss[b];
        out.via_metrics.push_back(std::move(record));
        if (std::abs(branch_current[b]) > config.via_current_limit * (1.0 + tol))
            messages.push_back(title_case(kind) + " " + network.item_ids[b] + ": " +
                               fmt_g(std::abs(branch_current[b]), 6) +
                               " A exceeds the configured via-current warning limit.");
    }
}

}  // namespace ostrilo::ideal_ground
