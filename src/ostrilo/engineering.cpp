#include "ostrilo/engineering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <tuple>
#include <unordered_map>

#include "ostrilo/errors.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

const Json& via_metrics_of(const Results& result) {
    static const Json empty = Json::array();
    auto it = result.stats.find("via_metrics");
    if (it == result.stats.end() || !it->is_array()) return empty;
    return *it;
}

// Connected regions of planar copper: cells joined by a chain of planar
// branches share a label.
std::vector<std::int64_t> region_labels(const Network& network) {
    const auto n = static_cast<std::int64_t>(network.cells.size());
    std::vector<std::int64_t> parent(static_cast<std::size_t>(n));
    std::iota(parent.begin(), parent.end(), std::int64_t{0});
    auto find = [&](std::int64_t a) {
        while (parent[a] != a) {
            parent[a] = parent[parent[a]];
            a = parent[a];
        }
        return a;
    };
    for (Eigen::Index e = 0; e < network.edges.rows(); ++e) {
        const std::string& kind = network.kinds.at(static_cast<std::size_t>(e));
        if (kind.rfind("copper", 0) != 0) continue;
        std::int64_t a = find(network.edges(e, 0)), b = find(network.edges(e, 1));
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
    for (std::int64_t i = 0; i < n; ++i) parent[i] = find(i);
    return parent;
}

}  // namespace

Json density_summary(const Results& result, const std::optional<std::vector<std::int64_t>>& indices) {
    const auto& cells = result.network->cells;
    const auto n = static_cast<std::int64_t>(cells.size());
    std::vector<std::int64_t> selected;
    if (indices) {
        selected.reserve(indices->size());
        for (std::int64_t i : *indices) {
            const std::int64_t j = i < 0 ? i + n : i;
            if (j < 0 || j >= n) throw LookupError("Cell index " + std::to_string(i) + " is out of range.");
            selected.push_back(j);
        }
    } else {
        selected.resize(static_cast<std::size_t>(n));
        std::iota(selected.begin(), selected.end(), std::int64_t{0});
    }
    std::vector<std::pair<double, double>> finite;  // (value, weight)
    finite.reserve(selected.size());
    for (std::int64_t i : selected) {
        const double v = result.cell_density(i);
        if (!std::isfinite(v)) continue;
        const Geom& poly = cells[static_cast<std::size_t>(i)].polygon;
        finite.emplace_back(v, poly.null() ? 1.0 : poly.area());
    }
    Json out = Json::object();
    if (finite.empty()) {
        out["absolute_maximum"] = NaN;
        out["percentile_99_9"] = NaN;
        out["percentile_99"] = NaN;
        out["region_average"] = NaN;
        return out;
    }
    double maximum = finite.front().first, weighted = 0.0, total = 0.0;
    for (const auto& [v, w] : finite) {
        if (v > maximum) maximum = v;
        weighted += v * w;
        total += w;
    }
    std::vector<std::pair<double, double>> sorted = finite;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<double> running(sorted.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < sorted.size(); ++i) running[i] = (sum += sorted[i].second);
    auto percentile = [&](double p) {
        const double target = p * running.back();
        auto k = static_cast<std::size_t>(std::lower_bound(running.begin(), running.end(), target) - running.begin());
        if (k >= sorted.size()) k = sorted.size() - 1;
        return sorted[k].first;
    };
    const bool weighed = total != 0.0 && std::isfinite(total);
    out["absolute_maximum"] = maximum;
    out["percentile_99_9"] = weighed ? percentile(0.999) : NaN;
    out["percentile_99"] = weighed ? percentile(0.99) : NaN;
    out["region_average"] = weighed ? weighted / total : NaN;
    return out;
}

std::vector<Json> via_groups(const BoardData& board, const Results& result, double distance) {
    std::vector<Json> groups;
    const Json& metrics = via_metrics_of(result);
    if (metrics.empty()) return groups;
    const Network& network = *result.network;
    const std::vector<std::int64_t> labels = region_labels(network);

    // One rule for a repeated via id everywhere: the first in list order.
    std::unordered_map<std::string, const Via*> by_id;
    for (const Via& via : board.vias) by_id.emplace(via.id, &via);

    using Key = std::tuple<std::string, Json, Json, std::int64_t, std::int64_t>;
    struct Candidate {
        Key key;
        const Via* via;
        const Json* record;
    };
    std::vector<Candidate> candidates;
    for (const Json& record : metrics) {
        auto found = by_id.find(record.at("id").get<std::string>());
        if (found == by_id.end()) continue;
        const Json& current = record.at("current");
        if (!current.is_number() || !std::isfinite(current.get<double>())) continue;
        const auto branch = record.at("branch").get<std::int64_t>();
        if (branch < 0 || branch >= network.edges.rows()) throw LookupError("Branch index out of range.");
        std::string net = record.contains("net") ? record.at("net").get<std::string>() : found->second->net;
        candidates.push_back({Key{std::move(net), record.at("from_layer"), record.at("to_layer"),
                                  labels[network.edges(branch, 0)], labels[network.edges(branch, 1)]},
                              found->second, &record});
    }

    std::vector<bool> used(candidates.size(), false);
    const std::string definition = "Spatial cluster within " + fmt_g(distance * 1000.0, 6) +
                                   " mm, same planar connectivity and layer interface; signed segment currents.";
    for (std::size_t j = 0; j < candidates.size(); ++j) {
        if (used[j]) continue;
        std::vector<std::size_t> cluster{j};
        used[j] = true;
        for (std::size_t m = 0; m < cluster.size(); ++m) {
            const Via& centre = *candidates[cluster[m]].via;
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                if (used[k] || candidates[k].key != candidates[j].key) continue;
                if (!(std::hypot(centre.x - candidates[k].via->x, centre.y - candidates[k].via->y) <= distance))
                    continue;
                cluster.push_back(k);
                used[k] = true;
            }
        }
        if (cluster.size() < 2) continue;
        double sum = 0.0, mag_sum = 0.0;
        std::size_t highest = 0, lowest = 0;
        std::vector<double> mags;
        Json per_via = Json::array();
        for (std::size_t m = 0; m < cluster.size(); ++m) {
            const Json& record = *candidates[cluster[m]].record;
            const double current = record.at("current").get<double>();
            sum += current;
            mags.push_back(std::abs(current));
            mag_sum += mags.back();
            if (mags[m] > mags[highest]) highest = m;
            if (mags[m] < mags[lowest]) lowest = m;
            per_via.push_back(record);
        }
        const double mean = mag_sum / static_cast<double>(mags.size());
        const double spread = 100.0 * (mags[highest] - mags[lowest]);
        const Key& key = candidates[j].key;
        Json group = Json::object();
        group["net"] = std::get<0>(key);
        group["from_layer"] = std::get<1>(key);
        group["to_layer"] = std::get<2>(key);
        group["count"] = static_cast<std::int64_t>(cluster.size());
        group["current"] = sum;
        group["per_via"] = std::move(per_via);
        group["imbalance_percent"] = spread / std::max(mean, 1e-30);
        group["highest"] = candidates[cluster[highest]].record->at("id");
        group["lowest"] = candidates[cluster[lowest]].record->at("id");
        group["definition"] = definition;
        groups.push_back(std::move(group));
    }
    return groups;
}

std::vector<Json> bottlenecks(const BoardData&, const Results&, const SimulationConfig&) { return {}; }

}  // namespace ostrilo
