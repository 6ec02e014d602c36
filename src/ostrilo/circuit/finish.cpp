// The circuit result: per-cell figures, via rows, statistics and warnings.
#include "ostrilo/circuit/solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ostrilo/metrics.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::circuit {

namespace {

// One row per via and pad barrel.
Json via_rows(const Network& net, const Vector& branch, const Vector& density, const Vector& loss, unsigned threads) {
    // Later, limit_warnings reads the "id" and "current" fields of these rows back, so those keys
    // and the string and number types behind them must stay in step with it.
    Json via_metrics = Json::array();
    for (Index k : barrel_branches(net.kinds, threads)) {
        const std::string& kind = net.kinds[k];
        const Cell& a = net.cells[net.edges(k, 0)];
        const Cell& b = net.cells[net.edges(k, 1)];
        Json row = Json::object();
        row["id"] = net.item_ids[k];
        row["branch"] = k;
        row["kind"] = kind;
        row["net"] = a.net;
        row["from_layer"] = a.layer;
        row["to_layer"] = b.layer;
        row["resistance"] = net.resistance[k];
        row["current"] = branch[k];
        row["density"] = density[k];
        // The drop keeps the sign of the current, which counts as positive from the branch's first
        // end to its second. With 0.001 ohm, 2 A gives 0.002 V and -2 A gives -0.002 V, while the
        // density of the same row is a magnitude.
        row["drop"] = branch[k] * net.resistance[k];
        row["loss"] = loss[k];
        via_metrics.push_back(std::move(row));
    }
    return via_metrics;
}

// The loads' loop drops, each from its own island's reference.
struct LoopDrops {
    RealArray reference;  // per node: its island's source voltage
    // Starts below every number so that the first load's drop replaces it, even a negative one.
    // With no loads it stays at minus infinity, and finish reports 0 instead.
    double max_drop = -std::numeric_limits<double>::infinity();
    bool beyond_limit = false;
};

// The lists are matched by position: source_pairs[k] belongs to config.sources[k], and
// load_pairs[l] to port_v[l]. A differing order would compare a load with the wrong figures
// without failing.
LoopDrops loop_drops(const std::vector<Index>& component, const std::vector<PortPair>& source_pairs,
                     const std::vector<PortPair>& load_pairs, const SimulationConfig& config, const Vector& port_v,
                     unsigned threads) {
    std::vector<double> source_voltages;
    std::vector<Index> source_nodes;
    for (std::size_t k = 0; k < source_pairs.size(); ++k) {
        // The first cell of the positive contact stands for the whole port, which needs a contact
        // with at least one cell. Loads are looked up in the same way below.
        source_nodes.push_back(source_pairs[k].pos.indices.front());
        source_voltages.push_back(config.sources[k].voltage);
    }
    LoopDrops out;
    out.reference = island_references(component, source_nodes, source_voltages, threads);
    for (Index l = 0; l < port_v.size(); ++l) {
        const double own = out.reference[load_pairs[static_cast<std::size_t>(l)].pos.indices.front()];
        const double drop = own - port_v[l];
        // A NaN drop is made to stick, because std::max(max_drop, NaN) would return max_drop and
        // hide a load whose drop is unknown.
        out.max_drop = (std::isnan(drop) || std::isnan(out.max_drop)) ? NaN : std::max(out.max_drop, drop);
        // The limit is a share of the magnitude of the island's own source voltage, so a negative
        // source still gets a positive limit. At 5 V and 3 percent it is 0.15 V: a port at 4.8 V
        // drops 0.2 V and sets the flag. A NaN drop compares false and leaves the flag as it was.
        out.beyond_limit = out.beyond_limit || drop > std::abs(own) * config.drop_limit_percent / 100.0;
    }
    return out;
}

// The peak density and the voltage range over the cells, NaN skipped.
struct Extremes {
    // NaN here means that no number has been seen yet, and it remains the result when every cell
    // is NaN.
    double max_density = NaN, min_voltage = NaN, max_voltage = NaN;
};

// Both vectors are indexed by cell, and voltage must be at least as long as cell_j.
Extremes extremes(const Vector& cell_j, const Vector& voltage) {
    Extremes out;
    for (Index i = 0; i < cell_j.size(); ++i) {
        // The comparison is negated on purpose. While max_density is still NaN, "<=" is false and
        // the first number gets in; a plain ">" would be false too and would keep NaN for good.
        // The two voltage tests below rely on the same trick.
        if (!std::isnan(cell_j[i]) && !(cell_j[i] <= out.max_density)) out.max_density = cell_j[i];
        if (!std::isnan(voltage[i])) {
            if (!(voltage[i] >= out.min_voltage)) out.min_voltage = voltage[i];
            if (!(voltage[i] <= out.max_voltage)) out.max_voltage = voltage[i];
        }
    }
    return out;
}

// The warning limits the solution passes, in their order.
std::vector<std::string> limit_warnings(const SimulationConfig& config, const Reconstruction& r, double max_density,
                                        bool drop_beyond_limit, const Json& via_metrics) {
    std::vector<std::string> messages;
    for (std::size_t s = 0; s < config.sources.size(); ++s) {
        const Source& source = config.sources[s];
        const double current = r.source_i[static_cast<Index>(s)];
        // Current in either direction counts, and the relative tolerance keeps rounding from
        // raising a warning: with a limit of 2 A and a tolerance of 0.001, the message starts
        // above 2.002 A.
        if (std::abs(current) > source.max_current * (1.0 + config.tolerance))
            messages.push_back("Source " + escape_controls(source.name) + ": " + fmt_g(current, 6) +
                               " A exceeds its configured current warning limit.");
    }
    // A NaN peak, as when no cell is powered, compares false and gives no warning.
    if (max_density > config.density_limit)
        messages.push_back(
            "Peak electrical current density exceeds its configured warning limit; no thermal rating is "
            "inferred.");
    if (drop_beyond_limit) messages.push_back("Load loop drop exceeds the configured voltage-drop warning threshold.");
    for (std::size_t l = 0; l < config.loads.size(); ++l)
        if (r.port_v[static_cast<Index>(l)] < 0.0)
            messages.push_back("Load " + escape_controls(config.loads[l].name) +
                               ": negative differential voltage; the constant-current boundary may be "
                               "physically infeasible.");
    for (const Json& row : via_metrics)
        if (std::abs(row["current"].get<double>()) > config.via_current_limit)
            messages.push_back("Barrel " + escape_controls(row["id"].get<std::string>()) +
                               ": current exceeds the configured via warning threshold.");
    return messages;
}

}  // namespace

// Runs in two stages: first the density of each branch, then the cell maps, one node block at a
// time through block_maps.
CellMaps CircuitSolve::cell_maps(const Reconstruction& r, const Totals& totals) const {
    const Index e = net_.edges.rows();
    CellMaps m;
    m.density.resize(e);
    for_each_span(static_cast<std::size_t>(e), ITEM_SPAN, threads_, [&](std::size_t first, std::size_t last) {
        for (Index k = static_cast<Index>(first); k < static_cast<Index>(last); ++k)
            m.density[k] = std::abs(r.branch[k]) / net_.area[k];
    });
    // The maps get their full size before the blocks start, since the blocks may run on several
    // threads and each writes just its own range of cells. Resizing inside a block would pull the
    // storage from under the others.
    for (Vector* map : {&m.current, &m.loss, &m.jx, &m.jy, &m.magnitude}) map->resize(n_);
    reach_.for_each_block(
        threads_, [&](std::size_t block, Index first, Index last) { block_maps(r, totals, block, first, last, m); });
    return m;
}

// The maps of the cells of one node block: each sum adds its branches'
// terms in branch order, first ends first, as one pass over the network
// adds them; the in-plane flux is the signed currents of a cell's planar
// branches of one axis over their summed cross-sections.
void CircuitSolve::block_maps(const Reconstruction& r, const Totals& totals, std::size_t block, Index first, Index last,
                              CellMaps& m) const {
    // A branch can have one end in this block and the other elsewhere. Dropping the foreign end
    // keeps the block from writing into another block's cells and from counting that end twice.
    const auto mine = [&](Index node) { return node >= first && node < last; };
    // The resize in cell_maps sets no values, so the sums below need these zeros.
    for (Index i = first; i < last; ++i) m.current[i] = m.loss[i] = m.jx[i] = m.jy[i] = 0.0;
    for (int end = 0; end < 2; ++end)
        reach_.each_branch(block, [&](Index k) {
            for_end(k, end, [&](Index node, double w) {
                if (!mine(node)) return;
                // Half of the branch goes to each end: a 2 A branch adds 1 A to a cell that holds
                // a whole end, or 0.25 A to a cell with weight 0.25. A NaN branch adds zero here;
                // cells without power are marked at the end instead.
                m.current[node] += nan_to_num(std::abs(r.branch[k]) * 0.5 * w);
                m.loss[node] += nan_to_num(totals.loss[k] * 0.5 * w);
            });
        });
    // These sums are local to the block and indexed from its first cell, hence the "node - first"
    // below.
    std::vector<double> x_area(static_cast<std::size_t>(last - first), 0.0), y_area(x_area.size(), 0.0);
    for (int end = 0; end < 2; ++end)
        reach_.each_branch(block, [&](Index k) {
            const Index node = net_.edges(k, end);
            // A nonfinite branch is left out of both the current and the area, so it does not
            // dilute the average.
            if (!mine(node) || !std::isfinite(r.branch[k])) return;
            const std::string& kind = net_.kinds[k];
            const int axis = kind == "copper_x" ? 0 : kind == "copper_y" ? 1 : -1;
            if (axis < 0) return;
            const Cell& from = net_.cells[net_.edges(k, 0)];
            const Cell& to = net_.cells[net_.edges(k, 1)];
            const double d = axis == 0 ? to.x - from.x : to.y - from.y;
            // The branch current is positive from first end to second, and this sign turns it
            // towards the board axis. A 3 A current from x = 2 to x = 1 counts as -3 A in x.
            // Coinciding coordinates add no current, though their area still counts.
            const double sign = d > 0 ? 1.0 : (d < 0 ? -1.0 : 0.0);
            (axis == 0 ? m.jx : m.jy)[node] += r.branch[k] * sign;
            (axis == 0 ? x_area : y_area)[static_cast<std::size_t>(node - first)] += net_.area[k];
        });
    for (Index i = first; i < last; ++i) {
        const std::size_t at = static_cast<std::size_t>(i - first);
        // The injected half completes the branch halves. A cell passing 2 A through gets 1 A from
        // the branch on each side; a source cell feeding 2 A into one branch gets 1 A from it and
        // 1 A here, so both read 2 A.
        m.current[i] += 0.5 * std::abs(r.injections[i]);
        // A cell without a branch on an axis keeps 0 there instead of dividing by zero. Branches
        // of 2 A and 4 A with areas of 0.5 each give 6 / 1 = 6.
        if (x_area[at] > 0.0) m.jx[i] /= x_area[at];
        if (y_area[at] > 0.0) m.jy[i] /= y_area[at];
        m.magnitude[i] = std::hypot(m.jx[i], m.jy[i]);
        // Comes last, because the sums above have left plain zeros in unpowered cells. The NaN
        // tells an unknown cell from one that carries no current, and makes extremes skip it.
        if (!powered_[i]) m.current[i] = m.loss[i] = m.jx[i] = m.jy[i] = m.magnitude[i] = NaN;
    }
}

Json CircuitSolve::solve_stats(const Reconstruction& r, const Totals& totals) const {
    Json stats = Json::object();
    stats["nodes"] = n_;
    stats["branches"] = net_.edges.rows();
    stats["mesh_size"] = net_.mesh_size;
    // The clock is read here, so work done later in finish is not part of this figure.
    stats["solve_seconds"] = now_seconds() - start_;
    stats["matrix_assembly_seconds"] = assembly_seconds_;
    stats["residual"] = r.residual;
    stats["source_voltage_residual"] = r.port_residual;
    stats["iterations"] = iterations_;
    stats["nonlinear_residual"] = nonlinear_residual_;
    stats["factor_reused"] = reused_;
    stats["factor_seconds"] = factor_seconds_;
    stats["total_load_current"] = r.load_i.sum();
    stats["copper_loss"] = totals.copper;
    stats["source_loss"] = totals.source_loss;
    stats["source_power"] = totals.source_power;
    stats["load_power"] = totals.load_power;
    stats["current_balance"] = totals.balance;
    stats["power_balance"] = totals.power_balance;
    return stats;
}

Results CircuitSolve::finish(Reconstruction r, Totals totals) {
    // The maps come first: via_rows needs the branch densities and extremes needs the magnitudes.
    CellMaps maps = cell_maps(r, totals);
    Json via_metrics = via_rows(net_, r.branch, maps.density, totals.loss, threads_);

    const Source& first = config_.sources.front();
    const double reference = first.voltage;
    std::vector<std::string> messages = net_.warnings;
    Index floating = 0;
    for (Index i = 0; i < n_; ++i) floating += powered_[i] ? 0 : 1;
    if (floating != 0) messages.push_back(std::to_string(floating) + " floating copper nodes remain UNKNOWN.");

    Json stats = solve_stats(r, totals);
    LoopDrops drops = loop_drops(component_, source_pairs_, load_pairs_, config_, r.port_v, threads_);
    if (r.port_v.size() == 0)
        stats["max_drop"] = 0;
    else
        stats["max_drop"] = drops.max_drop;
    // Must run before the result takes over the voltages and magnitudes below, as the moves would
    // leave it nothing to scan.
    const Extremes range = extremes(maps.magnitude, r.voltage);
    stats["max_density"] = range.max_density;
    stats["min_voltage"] = range.min_voltage;
    stats["max_voltage"] = range.max_voltage;
    stats["floating_nodes"] = floating;
    // Copied, not moved, since limit_warnings still walks the rows.
    stats["via_metrics"] = via_metrics;
    stats["reference_source"] = first.name;
    for (std::string& message : limit_warnings(config_, r, range.max_density, drops.beyond_limit, via_metrics))
        messages.push_back(std::move(message));

    // From here on, parts of r, totals, maps and drops are moved away, so any new figure derived
    // from them belongs above.
    Results result;
    result.network = shared_;
    result.voltage = std::move(r.voltage);
    result.branch_current = std::move(r.branch);
    result.branch_density = std::move(maps.density);
    result.branch_loss = std::move(totals.loss);
    result.cell_current = std::move(maps.current);
    result.cell_density = std::move(maps.magnitude);
    result.cell_loss = std::move(maps.loss);
    result.jx = std::move(maps.jx);
    result.jy = std::move(maps.jy);
    result.reference_voltage = reference;
    result.drop_reference = std::move(drops.reference);
    result.source_currents.assign(r.source_i.data(), r.source_i.data() + r.source_i.size());
    result.load_voltages.assign(r.port_v.data(), r.port_v.data() + r.port_v.size());
    result.stats = std::move(stats);
    std::unordered_set<std::string> seen;
    // One seen set spans the network's warnings, the floating-node message and the limit warnings,
    // which pass in that order.
    for (auto& message : messages) add_unique(result.warnings, seen, std::move(message));
    result.load_currents.assign(r.load_i.data(), r.load_i.data() + r.load_i.size());

    report_progress(progress_, "Differential DC analysis complete", 1.0);
    decorate_results(result, config_);
    return result;
}

}  // namespace ostrilo::circuit
