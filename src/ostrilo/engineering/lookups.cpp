// The look-ups the engineering findings share, and the net a cell counts for.
#include "ostrilo/engineering/lookups.hpp"

namespace ostrilo {

const Json& via_metrics_of(const Results& result) {
    // Static, so that the reference handed back outlives the call.
    static const Json empty = Json::array();
    auto it = result.stats.find("via_metrics");
    if (it == result.stats.end() || !it->is_array()) return empty;
    return *it;
}

const double* meta_real(const CopperItem& item, const char* key) {
    auto it = item.metadata.find(key);
    if (it == item.metadata.end()) return nullptr;
    // get_if gives null for an entry of another type. The pointer refers into the item's own
    // metadata and is valid only while that entry exists.
    return std::get_if<double>(&it->second);
}

const std::pair<double, double>* meta_point(const CopperItem& item, const char* key) {
    auto it = item.metadata.find(key);
    if (it == item.metadata.end()) return nullptr;
    return std::get_if<std::pair<double, double>>(&it->second);
}

double stat_real(const Results& result, const char* key) {
    // Only a value that is present but not a number becomes NaN; at() throws for a missing key.
    const Json& value = result.stats.at(key);
    return value.is_number() ? value.get<double>() : NaN;
}

std::string cell_net(const Cell& cell, const SimulationConfig& config) {
    // An empty net name counts as the configured power net, so callers compare nets through this
    // function rather than cell.net.
    return cell.net.empty() ? config.power_net : cell.net;
}

}  // namespace ostrilo
