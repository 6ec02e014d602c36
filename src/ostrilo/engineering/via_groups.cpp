// Via groups: barrel segments in parallel between the same two copper
// regions, clustered by distance, with their current sharing.
#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "ostrilo/engineering/lookups.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace {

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

// The region each end of every barrel branch stands for: its own copper
// region, except where that region is a land that only the same barrel
// touches on its way through (two of its segments and nothing else, as an
// inner layer's unconnected pad). Such a land carries the barrel's current on
// unchanged, so the end stands for the region the barrel reaches beyond it:
// parallel barrels joining two planes through unconnected inner lands then
// join the same two regions on every interface.
std::vector<std::array<std::int64_t, 2>> barrel_end_regions(const Network& network,
                                                            const std::vector<std::int64_t>& labels,
                                                            const Json& metrics) {
    const Eigen::Index branches = network.edges.rows();
    // The barrel of each segment, as its record names it.
    std::unordered_map<Eigen::Index, std::string> barrel_of;
    for (const Json& record : metrics) {
        if (!record.contains("branch") || !record.at("branch").is_number_integer() || !record.contains("id") ||
            !record.at("id").is_string())
            continue;
        const auto branch = record.at("branch").get<Eigen::Index>();
        if (branch >= 0 && branch < branches) barrel_of[branch] = record.at("id").get<std::string>();
    }
    auto barrel = [&](Eigen::Index e) { return network.kinds.at(static_cast<std::size_t>(e)).rfind("copper", 0) != 0; };
    // Per region the barrel branches that touch it, up to three.
    std::unordered_map<std::int64_t, std::vector<Eigen::Index>> touching;
    for (Eigen::Index e = 0; e < branches; ++e) {
        if (!barrel(e)) continue;
        for (int side = 0; side < 2; ++side) {
            std::vector<Eigen::Index>& list = touching[labels[network.edges(e, side)]];
            if (list.size() < 3 && (list.empty() || list.back() != e)) list.push_back(e);
        }
    }
    auto passed_through = [&](std::int64_t region) -> const std::vector<Eigen::Index>* {
        auto it = touching.find(region);
        if (it == touching.end() || it->second.size() != 2) return nullptr;
        const auto& pair = it->second;
        auto a = barrel_of.find(pair[0]), b = barrel_of.find(pair[1]);
        return a != barrel_of.end() && b != barrel_of.end() && a->second == b->second ? &pair : nullptr;
    };
    std::vector<std::array<std::int64_t, 2>> out(static_cast<std::size_t>(branches));
    for (Eigen::Index e = 0; e < branches; ++e) {
        if (!barrel(e)) continue;
        for (int side = 0; side < 2; ++side) {
            Eigen::Index at = e;
            std::int64_t region = labels[network.edges(e, side)];
            // Each step leaves by the barrel's other segment: a barrel has
            // fewer segments than the network has branches.
            for (Eigen::Index steps = 0; steps < branches; ++steps) {
                const std::vector<Eigen::Index>* pair = passed_through(region);
                if (pair == nullptr) break;
                at = (*pair)[0] == at ? (*pair)[1] : (*pair)[0];
                const std::int64_t first = labels[network.edges(at, 0)];
                region = first == region ? labels[network.edges(at, 1)] : first;
            }
            out[static_cast<std::size_t>(e)][static_cast<std::size_t>(side)] = region;
        }
    }
    return out;
}

// Barrel segments that can share current in parallel: the same net, layer
// interface and copper regions at both ends.
using Key = std::tuple<std::string, Json, Json, std::int64_t, std::int64_t>;
struct Candidate {
    Key key;
    const Via* via;
    const Json* record;
};

// The solved segments of known vias, with their keys, in record order.
std::vector<Candidate> group_candidates(const BoardData& board, const Network& network, const Json& metrics) {
    const std::vector<std::int64_t> labels = region_labels(network);
    const std::vector<std::array<std::int64_t, 2>> ends = barrel_end_regions(network, labels, metrics);

    // One rule for a repeated via id everywhere: the first in list order.
    std::unordered_map<std::string, const Via*> by_id;
    for (const Via& via : board.vias) by_id.emplace(via.id, &via);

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
                                  ends[static_cast<std::size_t>(branch)][0], ends[static_cast<std::size_t>(branch)][1]},
                              found->second, &record});
    }
    return candidates;
}

// The cluster grown from candidate `j`: every unused candidate of its key
// within `distance` of a member, marked used.
std::vector<std::size_t> cluster_from(const std::vector<Candidate>& candidates, std::size_t j, double distance,
                                      std::vector<bool>& used) {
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
    return cluster;
}

Json group_record(const std::vector<Candidate>& candidates, const std::vector<std::size_t>& cluster,
                  const std::string& definition) {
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
    const Key& key = candidates[cluster.front()].key;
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
    return group;
}

}  // namespace

std::vector<Json> via_groups(const BoardData& board, const Results& result, double distance) {
    std::vector<Json> groups;
    const Json& metrics = via_metrics_of(result);
    if (metrics.empty()) return groups;
    const std::vector<Candidate> candidates = group_candidates(board, *result.network, metrics);
    std::vector<bool> used(candidates.size(), false);
    const std::string definition = "Spatial cluster within " + fmt_g(distance * 1000.0, 6) +
                                   " mm, same planar connectivity and layer interface; signed segment currents.";
    for (std::size_t j = 0; j < candidates.size(); ++j) {
        if (used[j]) continue;
        const std::vector<std::size_t> cluster = cluster_from(candidates, j, distance, used);
        if (cluster.size() >= 2) groups.push_back(group_record(candidates, cluster, definition));
    }
    return groups;
}

}  // namespace ostrilo
