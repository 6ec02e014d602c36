// The circuit result: per-cell figures, via rows, statistics and warnings.
#include "ostrilo/circuit/solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ostrilo/metrics.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::circuit {

Results CircuitSolve::finish(Reconstruction r, Totals totals) {
    const Index e = net_.edges.rows();
    Vector density(e);
    for (Index k = 0; k < e; ++k) density[k] = std::abs(r.branch[k]) / net_.area[k];

    Vector cell_i = Vector::Zero(n_), cell_loss = Vector::Zero(n_);
    for (int end = 0; end < 2; ++end)
        for (Index k = 0; k < e; ++k)
            for_end(k, end, [&](Index node, double w) {
                cell_i[node] += nan_to_num(std::abs(r.branch[k]) * 0.5 * w);
                cell_loss[node] += nan_to_num(totals.loss[k] * 0.5 * w);
            });
    cell_i += 0.5 * r.injections.cwiseAbs();

    Vector jx = Vector::Zero(n_), jy = Vector::Zero(n_);
    for (int axis = 0; axis < 2; ++axis) {
        Vector& flux = axis == 0 ? jx : jy;
        const char* kind = axis == 0 ? "copper_x" : "copper_y";
        Vector area_sum = Vector::Zero(n_);
        for (int end = 0; end < 2; ++end)
            for (Index k = 0; k < e; ++k) {
                if (net_.kinds[k] != kind || !std::isfinite(r.branch[k])) continue;
                const Cell& from = net_.cells[net_.edges(k, 0)];
                const Cell& to = net_.cells[net_.edges(k, 1)];
                const double d = axis == 0 ? to.x - from.x : to.y - from.y;
                const double sign = d > 0 ? 1.0 : (d < 0 ? -1.0 : 0.0);
                const Index node = net_.edges(k, end);
                flux[node] += r.branch[k] * sign;
                area_sum[node] += net_.area[k];
            }
        for (Index i = 0; i < n_; ++i)
            if (area_sum[i] > 0.0) flux[i] /= area_sum[i];
    }
    Vector cell_j(n_);
    for (Index i = 0; i < n_; ++i) cell_j[i] = std::hypot(jx[i], jy[i]);
    for (Index i = 0; i < n_; ++i)
        if (!powered_[i]) cell_i[i] = cell_loss[i] = jx[i] = jy[i] = cell_j[i] = NaN;

    // Via rows.
    Json via_metrics = Json::array();
    for (Index k = 0; k < e; ++k) {
        const std::string& kind = net_.kinds[k];
        if (kind != "via" && kind != "pad barrel") continue;
        const Cell& a = net_.cells[net_.edges(k, 0)];
        const Cell& b = net_.cells[net_.edges(k, 1)];
        Json row = Json::object();
        row["id"] = net_.item_ids[k];
        row["branch"] = k;
        row["kind"] = kind;
        row["net"] = a.net;
        row["from_layer"] = a.layer;
        row["to_layer"] = b.layer;
        row["resistance"] = net_.resistance[k];
        row["current"] = r.branch[k];
        row["density"] = density[k];
        row["drop"] = r.branch[k] * net_.resistance[k];
        row["loss"] = totals.loss[k];
        via_metrics.push_back(std::move(row));
    }

    const Source& first = config_.sources.front();
    const double reference = first.voltage;
    std::vector<std::string> messages = net_.warnings;
    Index floating = 0;
    for (Index i = 0; i < n_; ++i) floating += powered_[i] ? 0 : 1;
    if (floating != 0) messages.push_back(std::to_string(floating) + " floating copper nodes remain UNKNOWN.");

    Json stats = Json::object();
    stats["nodes"] = n_;
    stats["branches"] = e;
    stats["mesh_size"] = net_.mesh_size;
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
    // Each load's loop drop is measured from its own island's reference.
    std::vector<double> source_voltages;
    std::vector<Index> source_nodes;
    for (std::size_t k = 0; k < source_pairs_.size(); ++k) {
        source_nodes.push_back(source_pairs_[k].pos.indices.front());
        source_voltages.push_back(config_.sources[k].voltage);
    }
    RealArray drop_reference = island_references(component_, source_nodes, source_voltages);
    double max_drop = -std::numeric_limits<double>::infinity();
    bool drop_beyond_limit = false;
    for (Index l = 0; l < r.port_v.size(); ++l) {
        const double own = drop_reference[load_pairs_[static_cast<std::size_t>(l)].pos.indices.front()];
        const double drop = own - r.port_v[l];
        max_drop = (std::isnan(drop) || std::isnan(max_drop)) ? NaN : std::max(max_drop, drop);
        drop_beyond_limit = drop_beyond_limit || drop > std::abs(own) * config_.drop_limit_percent / 100.0;
    }
    if (r.port_v.size() == 0)
        stats["max_drop"] = 0;
    else
        stats["max_drop"] = max_drop;
    double max_density = NaN, min_voltage = NaN, max_voltage = NaN;
    for (Index i = 0; i < n_; ++i) {
        if (!std::isnan(cell_j[i]) && !(cell_j[i] <= max_density)) max_density = cell_j[i];
        if (!std::isnan(r.voltage[i])) {
            if (!(r.voltage[i] >= min_voltage)) min_voltage = r.voltage[i];
            if (!(r.voltage[i] <= max_voltage)) max_voltage = r.voltage[i];
        }
    }
    stats["max_density"] = max_density;
    stats["min_voltage"] = min_voltage;
    stats["max_voltage"] = max_voltage;
    stats["floating_nodes"] = floating;
    stats["via_metrics"] = via_metrics;
    stats["reference_source"] = first.name;

    for (std::size_t s = 0; s < config_.sources.size(); ++s) {
        const Source& source = config_.sources[s];
        const double current = r.source_i[static_cast<Index>(s)];
        if (std::abs(current) > source.max_current * (1.0 + config_.tolerance))
            messages.push_back("Source " + escape_controls(source.name) + ": " + fmt_g(current, 6) +
                               " A exceeds its configured current warning limit.");
    }
    if (max_density > config_.density_limit)
        messages.push_back(
            "Peak electrical current density exceeds its configured warning limit; no thermal rating is "
            "inferred.");
    if (drop_beyond_limit)
        messages.push_back("Load loop drop exceeds the configured voltage-drop warning threshold.");
    for (std::size_t l = 0; l < config_.loads.size(); ++l)
        if (r.port_v[static_cast<Index>(l)] < 0.0)
            messages.push_back("Load " + escape_controls(config_.loads[l].name) +
                               ": negative differential voltage; the constant-current boundary may be "
                               "physically infeasible.");
    for (const Json& row : via_metrics)
        if (std::abs(row["current"].get<double>()) > config_.via_current_limit)
            messages.push_back("Barrel " + escape_controls(row["id"].get<std::string>()) +
                               ": current exceeds the configured via warning threshold.");

    Results result;
    result.network = shared_;
    result.voltage = std::move(r.voltage);
    result.branch_current = std::move(r.branch);
    result.branch_density = std::move(density);
    result.branch_loss = std::move(totals.loss);
    result.cell_current = std::move(cell_i);
    result.cell_density = std::move(cell_j);
    result.cell_loss = std::move(cell_loss);
    result.jx = std::move(jx);
    result.jy = std::move(jy);
    result.reference_voltage = reference;
    result.drop_reference = std::move(drop_reference);
    result.source_currents.assign(r.source_i.data(), r.source_i.data() + r.source_i.size());
    result.load_voltages.assign(r.port_v.data(), r.port_v.data() + r.port_v.size());
    result.stats = std::move(stats);
    std::unordered_set<std::string> seen;
    for (auto& message : messages) add_unique(result.warnings, seen, std::move(message));
    result.load_currents.assign(r.load_i.data(), r.load_i.data() + r.load_i.size());

    report_progress(progress_, "Differential DC analysis complete", 1.0);
    decorate_results(result, config_);
    return result;
}

}  // namespace ostrilo::circuit
