// The run summary and the ranked mesh hotspots: the figures both exports and
// the window's result tables show.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "ostrilo/reports/lookups.hpp"

namespace ostrilo {
namespace reports {

namespace {

// Turns a solved run into two lists: a fixed set of summary figures and the highest-ranking mesh
// cells by drop, current density and loss. The summary takes some figures straight from the run's
// statistics and derives others from the result arrays, the currents and the network; copper loss
// and the largest drop use a statistic where one applies and are computed otherwise. Figures that
// cannot be determined stay as empty values or NaN instead of becoming zero. The hotspot ranking
// works on the arrays alone and drops non-finite cells before it sorts.
bool has_statistic(const Json& stats, const char* key) { return stats.is_object() && stats.contains(key); }

// A missing statistic becomes an empty cell, which fmt shows as unavailable.
CellValue statistic(const Json& stats, const char* key) {
    return has_statistic(stats, key) ? cell_from_json(stats.at(key)) : CellValue();
}

// The run's own copper loss figure, or the sum of the finite branch losses.
CellValue copper_loss_of(const Results& results) {
    // Presence decides, not the value: a null copper_loss entry is still taken and gives an empty
    // cell, without falling back to the sum.
    if (has_statistic(results.stats, "copper_loss")) return statistic(results.stats, "copper_loss");
    double sum = 0.0;
    bool any = false;
    for (Eigen::Index i = 0; i < results.branch_loss.size(); ++i)
        if (std::isfinite(results.branch_loss[i])) {
            sum += results.branch_loss[i];
            any = true;
        }
    // Without a single finite branch loss the figure is NaN, so a result with no data does not
    // read as a lossless one.
    return any ? sum : NaN;
}

struct LargestDrop {
    // Kept as a cell value so that a statistic goes into the summary with its own type.
    CellValue drop;
    double percent = NaN;
};

// The largest drop, and as a percentage of the reference it is measured
// from: a cell's own island, or for a finite return's loop drop statistic
// the island of the load with the largest loop drop.
LargestDrop largest_drop(const SimulationConfig& config, const Results& results, const RealArray& drop) {
    // The two cases take both figures from the same source, so that drop and percentage belong
    // together. The statistic is used only when the return is not ideal and the run recorded it;
    // otherwise the cell drops are searched.
    LargestDrop out;
    if (!config.ideal_ground && has_statistic(results.stats, "max_drop")) {
        out.drop = statistic(results.stats, "max_drop");
        // `worst` starts as NaN so that the first finite loop drop is accepted whatever its sign.
        // `own` starts at the run's reference voltage, which remains the base if no load has a
        // finite loop drop.
        double worst = NaN, own = results.reference_voltage;
        for (std::size_t l = 0; l < config.loads.size() && l < results.load_voltages.size(); ++l) {
            const double reference = contact_reference(results, config.loads[l].contact, &config.power_net);
            const double loop = reference - results.load_voltages[l];
            // The negated comparison is true while `worst` is NaN; after that only a strictly
            // larger drop wins, so the first of equal loads stays.
            if (std::isfinite(loop) && !(loop <= worst)) {
                worst = loop;
                own = reference;
            }
        }
        // The loop only picks the reference; the drop itself is the statistic. With references 12
        // V and 5 V and load voltages 11.4 V and 4.2 V the loop drops are 0.6 V and 0.8 V, so a
        // drop of 0.8 V is 16 % of 5 V. The absolute value keeps a negative supply from flipping
        // the sign, and a zero reference gives NaN.
        out.percent = own != 0.0 ? 100.0 * as_double(out.drop) / std::abs(own) : NaN;
    } else {
        RealArray references(drop.size());
        // The references need the same length and cell order as `drop`, since each drop is paired
        // with the reference of its own cell.
        for (Eigen::Index i = 0; i < drop.size(); ++i) references[i] = drop_reference_at(results, i);
        const DropExtremes extremes = drop_extremes(drop, references, config.drop_limit_percent);
        out.drop = extremes.max_drop;
        out.percent = extremes.max_percent;
    }
    return out;
}

// Adds the source currents as they are, so a NaN entry makes the total NaN. An empty list gives
// the integer 0, as total_load_current does without loads.
CellValue delivered_current(const Results& results) {
    if (results.source_currents.empty()) return std::int64_t{0};
    double s = 0.0;
    for (double c : results.source_currents) s += c;
    return s;
}

}  // namespace

// Expects results that validate_results has accepted. Values stay in the unit named beside them;
// any scaling is left to the code that formats them.
std::vector<SummaryRow> summary(const SimulationConfig& config, const Results& results) {
    const Json& stats = results.stats;
    const CellValue current = total_load_current(config, results);
    // Every cell's drop from its own island's reference.
    const RealArray drop = voltage_drops(results, nullptr);
    const CellValue copper_loss = copper_loss_of(results);
    const LargestDrop largest = largest_drop(config, results, drop);
    const CellValue delivered = delivered_current(results);

    const double i_load = as_double(current);
    // The loss divided by the squared load current: 0.5 W at 10 A gives 0.005 ohm. The test is
    // false for zero, negative and NaN currents alike, so these give NaN without a division.
    const double equivalent = i_load > 0.0 ? as_double(copper_loss) / (i_load * i_load) : NaN;

    // Without a network the mesh rows read from this empty one and show zero cells and zero
    // branches.
    const Network empty;
    const Network& net = results.network ? *results.network : empty;

    // The rows and their order are the same for every run; a figure that is missing leaves its
    // value empty instead of removing the row.
    return {
        {"Reference source voltage (first configured source)", results.reference_voltage, "V"},
        {"Total solved load current", current, "A"},
        {"Total delivered source current", delivered, "A"},
        {"Minimum solved load voltage", minimum(results.load_voltages), "V"},
        {"Maximum solved voltage drop", largest.drop, "V"},
        {"Maximum drop relative to reference magnitude", largest.percent, "%"},
        {"Peak mesh cell current density", maximum(results.cell_density), "A/m^2"},
        {"Peak branch current density", maximum(results.branch_density), "A/m^2"},
        {"Copper loss (planar copper and barrels)", copper_loss, "W"},
        {"Source internal resistance loss", statistic(stats, "source_loss"), "W"},
        {"Total source power before internal resistance", statistic(stats, "source_power"), "W"},
        {"Total load power", statistic(stats, "load_power"), "W"},
        {"Copper operating-point equivalent resistance (P_copper / I_load^2)", equivalent, "ohm"},
        {"Mesh cells", static_cast<std::int64_t>(net.cells.size()), "count"},
        {"Resistor branches", static_cast<std::int64_t>(net.edges.rows()), "count"},
        {"Actual mesh pitch", net.mesh_size, "m"},
        {"Solver elapsed time (mesh construction excluded)", statistic(stats, "solve_seconds"), "s"},
        {"Normalized maximum nodal KCL residual", statistic(stats, "residual"), "dimensionless"},
        {"Maximum source terminal voltage constraint residual", statistic(stats, "source_voltage_residual"), "V"},
        {"Source minus load current balance", statistic(stats, "current_balance"), "A"},
        {"Source minus load and all resistive losses power balance", statistic(stats, "power_balance"), "W"},
        {"Floating / unenergized mesh cells", statistic(stats, "floating_nodes"), "count"},
    };
}

// Gives up to ten rows per quantity, in blocks that follow the order of `quantities`. A quantity
// without finite values adds no rows.
std::vector<HotspotRow> cell_hotspots(const Results& results, const SimulationConfig* config) {
    // Passes the net chosen by rise_net_of, where summary passes none, so the drops here need not
    // equal the ones behind the summary's maximum.
    const RealArray drop = voltage_drops(results, rise_net_of(config));
    const std::tuple<const char*, const RealArray*, const char*> quantities[] = {
        {"Voltage drop / ground rise", &drop, "V"},
        {"Current density", &results.cell_density, "A/m^2"},
        {"Power loss", &results.cell_loss, "W"}};
    std::vector<HotspotRow> rows;
    for (const auto& [label, values, unit] : quantities) {
        std::vector<std::int64_t> candidates;
        // The comparison below is a valid strict order only without NaN, so non-finite cells are
        // left out first.
        for (Eigen::Index i = 0; i < values->size(); ++i)
            if (std::isfinite((*values)[i])) candidates.push_back(i);
        // Highest first, ties by ascending cell: a strict order, so the partial
        // selection gives exactly what a stable sort would.
        auto better = [&](std::int64_t a, std::int64_t b) {
            double va = (*values)[a], vb = (*values)[b];
            return va > vb || (va == vb && a < b);
        };
        // The end of the sorted part must not lie beyond the candidates: with 4 finite cells
        // `keep` is 4, and all of them are sorted.
        const std::size_t keep = std::min<std::size_t>(10, candidates.size());
        std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                          candidates.end(), better);
        // Ranks count from 1, while the cell stays the index into the result arrays.
        for (std::size_t r = 0; r < keep; ++r)
            rows.push_back({label, static_cast<std::int64_t>(r + 1), candidates[r], (*values)[candidates[r]], unit});
    }
    return rows;
}

}  // namespace reports
}  // namespace ostrilo
