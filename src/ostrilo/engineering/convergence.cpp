// Mesh convergence: the same run at several pitches and the changes between
// the last two.
#include <algorithm>
#include <cmath>
#include <functional>

#include "ostrilo/engineering/lookups.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/solver.hpp"

namespace ostrilo {
namespace {

double relative_change(double now, double before, double floor) {
    // The change is relative to the newer value: going from 5.0 to 4.9 gives 0.1 / 4.9, about
    // 2.04%. The floor keeps a zero from dividing by zero, and NaN passes through to the result.
    const double d = std::abs(now) < floor ? floor : std::abs(now);
    return std::abs(now - before) / d * 100.0;
}

}  // namespace

Json convergence_study(const std::vector<Json>& runs) {
    Json rows = Json::array();
    for (const Json& run : runs) {
        Json row = run;
        if (!rows.empty()) {
            // This reference into rows stays valid because the new row is appended only at the end
            // of the pass.
            const Json& prev = rows.back();
            const auto before = prev.at("load_voltages").get<std::vector<double>>();
            const auto now = row.at("load_voltages").get<std::vector<double>>();
            // Loads are paired by position and only as far as both lists reach; with no pairs the
            // change stays 0.
            const std::size_t pairs = std::min(before.size(), now.size());
            double change = 0.0;
            for (std::size_t k = 0; k < pairs; ++k) {
                const double c = relative_change(now[k], before[k], 1e-12);
                // An unsolved load cannot count as converged.
                if (std::isnan(c)) {
                    change = NaN;
                    break;
                }
                // The worst load decides: changes of 0.004% and 0.02% give 0.02%, which misses the
                // 0.01% limit.
                if (k == 0 || c > change) change = c;
            }
            row["voltage_change_percent"] = change;
            for (const char* key : {"copper_loss", "peak_density"}) {
                // A value that is not a number becomes NaN, and so does its change, which then
                // cannot pass a limit.
                const double value = row.at(key).is_number() ? row.at(key).get<double>() : NaN;
                const double before_q = prev.at(key).is_number() ? prev.at(key).get<double>() : NaN;
                row[std::string(key) + "_change_percent"] = relative_change(value, before_q, 1e-30);
            }
        }
        rows.push_back(std::move(row));
    }
    const auto n = rows.size();
    // Two runs on the same mesh would show no change and look converged, so the last two must
    // differ in cell count or actual pitch.
    const bool distinct = n >= 2 && (rows[n - 1].at("nodes") != rows[n - 2].at("nodes") ||
                                     rows[n - 1].at("actual_mesh") != rows[n - 2].at("actual_mesh"));
    auto below = [&](const char* key, double limit) {
        // This guard also ensures that a last row exists and has its change keys, which the first
        // row lacks.
        if (!distinct) return false;
        const Json& v = rows[n - 1].at(key);
        // Limits are in percent and strict; NaN fails the comparison.
        return v.is_number() && v.get<double>() < limit;
    };
    Json flags = Json::object();
    flags["terminal_voltage_converged"] = below("voltage_change_percent", 0.01);
    flags["copper_loss_converged"] = below("copper_loss_change_percent", 1.0);
    flags["peak_density_converged"] = below("peak_density_change_percent", 1.0);
    flags["distinct_meshes"] = distinct;
    flags["criteria"] =
        "Voltage <0.01%, loss <1%, peak <1% between last two distinct meshes; numerical indicators, not physical "
        "sign-off.";
    Json study = Json::object();
    // The rows may be moved only now, because the flags above read them.
    study["rows"] = std::move(rows);
    study["flags"] = std::move(flags);
    return study;
}

std::pair<Results, Json> convergence_analysis(const BoardData& board, const SimulationConfig& config,
                                              const std::vector<double>& pitches, const Progress& progress,
                                              const Cancel& cancel) {
    // The whole list is checked up front, so one bad pitch at the end cannot waste the runs before
    // it. An empty list is refused too.
    if (pitches.empty() || std::any_of(pitches.begin(), pitches.end(),
                                       [](double p) { return !std::isfinite(p) || p <= 0.0; }))
        throw AnalysisError("Convergence pitches must be positive finite values.");
    std::vector<double> order = pitches;
    std::sort(order.begin(), order.end(), std::greater<double>());
    // unique removes only neighbouring equals, so it relies on the sort: {0.5, 1, 0.5} mm becomes
    // 1, 0.5. Pitches that differ even slightly stay separate runs.
    order.erase(std::unique(order.begin(), order.end()), order.end());

    std::vector<Json> rows;
    Results last;
    for (double pitch : order) {
        // Cancellation is tested before each pitch as well as being handed to analyze.
        check_cancel(cancel);
        // Each run works on its own copy, which leaves the caller's pitch unchanged.
        SimulationConfig run = config;
        run.mesh_size = pitch;
        // Each run replaces the one before, so only the finest keeps its full result; coarser ones
        // survive as rows.
        last = analyze(board, run, progress, cancel);
        Json row = Json::object();
        row["mesh"] = pitch;
        // Stored beside the requested pitch because the study uses it to tell meshes apart.
        row["actual_mesh"] = last.network->mesh_size;
        row["nodes"] = static_cast<std::int64_t>(last.network->cells.size());
        row["load_voltages"] = last.load_voltages;
        row["copper_loss"] = stat_real(last, "copper_loss");
        row["peak_density"] = stat_real(last, "max_density");
        // Carried along for the reader; the study computes no change for it and no flag depends on
        // it.
        row["representative_density"] = density_summary(last).at("percentile_99_9");
        rows.push_back(std::move(row));
    }
    Json study = convergence_study(rows);
    // Stored as a copy, so the study can still be moved into the returned pair.
    last.convergence = study;
    return {std::move(last), std::move(study)};
}

}  // namespace ostrilo
