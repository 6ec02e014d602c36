// The look-ups both exports share, and the gate that checks a result against
// its set-up and mesh before either export touches a file.
#include "ostrilo/reports/lookups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace reports {

// Gathers the small look-ups and conversions that reports are built from, together with the check
// that makes their indexing valid. validate_results compares array lengths with the network and
// the configuration; ranked_vias and load_current then index without bounds checks and count on
// that agreement. A value that cannot be found mostly comes back as NaN, an empty value or empty
// text, while a missing required entry or a length mismatch throws. The functions keep no state
// between calls apart from one constant set of barrel kinds.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

[[noreturn]] void throw_os_error(int err, const std::filesystem::path& path) {
    throw OSError(os_error_text(err, path.string()));
}

// An absent value becomes the empty cell, which stays distinct from a real 0.0.
CellValue opt_value(const std::optional<double>& v) { return v ? CellValue(*v) : CellValue(); }

// The result refers into `record`, so the record must outlive it. A key that is present with a
// null value counts as found.
const Json& required(const Json& record, const char* key) {
    if (!record.is_object() || !record.contains(key)) throw LookupError("Missing entry " + repr(key) + ".");
    return record.at(key);
}

// Returns a copy, and null both for an absent key and for a record that is not an object, so
// callers cannot tell an absent entry from a null one.
Json optional_entry(const Json& record, const char* key) {
    if (record.is_object() && record.contains(key)) return record.at(key);
    return Json();
}

// Follows number_of, so a boolean counts as 1 or 0 and text is parsed; a value without a number
// becomes NaN and carries through later arithmetic.
double as_double(const CellValue& v) {
    auto n = number_of(v);
    return n ? *n : NaN;
}

double as_double(const Json& v) { return as_double(cell_from_json(v)); }

std::int64_t as_index(const Json& v) {
    // Integers are read directly because a double would round those beyond 2^53. Other numbers go
    // through as_double and lose their fraction, so 3.9 gives 3.
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return static_cast<std::int64_t>(as_double(v));
}

// Keeps the first occurrence of each text in list order: {a, b} and {b, c} give a, b, c. The set
// only answers whether a text was seen, since its own order would be alphabetical. The list
// pointers must not be null.
std::vector<std::string> dedupe(std::initializer_list<const std::vector<std::string>*> lists) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto* list : lists)
        for (const auto& w : *list)
            if (seen.insert(w).second) out.push_back(w);
    return out;
}

// Solved currents replace the requested ones as a whole list, not load by load. `k` must be a
// valid load index; validate_results makes sure that a non-empty solved list has one entry per
// load.
double load_current(const SimulationConfig& config, const Results& results, std::size_t k) {
    return results.load_currents.empty() ? config.loads[k].current : results.load_currents[k];
}

// Sums without filtering, so one NaN current makes the total NaN.
CellValue total_load_current(const SimulationConfig& config, const Results& results) {
    if (!results.load_currents.empty()) {
        double s = 0.0;
        for (double c : results.load_currents) s += c;
        return s;
    }
    if (config.loads.empty()) return std::int64_t{0};
    double s = 0.0;
    for (const auto& load : config.loads) s += load.current;
    return s;
}

// The dot itself belongs to the suffix: "run.tar.gz" gives ".gz", while ".profile" and "run." give
// an empty text.
std::string suffix_of(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
    return name.substr(dot);
}

// Cuts off exactly what suffix_of returns, so stem and suffix together always rebuild the name:
// "run.tar.gz" leaves "run.tar", and ".profile" stays whole.
std::string stem_of(const std::string& name) { return name.substr(0, name.size() - suffix_of(name).size()); }

// Changes only ASCII letters, so the result does not depend on the locale and the bytes of UTF-8
// characters stay as they are.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string board_file_name(const BoardData& board) {
    return std::filesystem::path(board.filename).filename().string();
}

// Linear in temperature around 20 degrees: with alpha 0.004 and a temperature of 70 the factor is
// 1 + 0.004 * 50 = 1.2.
double resistivity_of(const SimulationConfig& config) {
    return config.rho20 * (1.0 + config.alpha * (config.temperature - 20.0));
}

std::vector<std::int64_t> ranked_vias(const Results& results) {
    std::vector<std::int64_t> candidates;
    // Non-finite currents must go before the sort, because NaN compares false with everything and
    // would break the ordering the sort requires.
    for (auto b : via_indices(results))
        if (std::isfinite(results.branch_current[b])) candidates.push_back(b);
    // Magnitudes are compared, so -5 A ranks above 3 A. via_indices lists branches in ascending
    // order, and the stable sort keeps that order for equal magnitudes.
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::int64_t a, std::int64_t b) {
        return std::abs(results.branch_current[a]) > std::abs(results.branch_current[b]);
    });
    if (candidates.size() > 10) candidates.resize(10);
    return candidates;
}

// Checks lengths only, not the values, and throws at the first mismatch. Cell arrays are measured
// against the network's cells, branch arrays against its edge rows.
void validate_results(const SimulationConfig& config, const Results& results) {
    // Stands in for an absent network, so such a result passes only if its cell and branch arrays
    // are empty too. It must live as long as the reference `net`.
    const Network empty;
    const Network& net = results.network ? *results.network : empty;
    const auto count = static_cast<Eigen::Index>(net.cells.size());
    const auto branches = static_cast<Eigen::Index>(net.edges.rows());
    const std::pair<const char*, const RealArray*> cell_arrays[] = {
        {"voltage", &results.voltage},         {"cell_current", &results.cell_current},
        {"cell_density", &results.cell_density}, {"cell_loss", &results.cell_loss},
        {"jx", &results.jx},                   {"jy", &results.jy}};
    for (const auto& [name, array] : cell_arrays)
        if (array->size() != count)
            throw ValueError(fmt::format("Result {} does not match the mesh cell count.", name));
    const std::pair<const char*, const RealArray*> branch_arrays[] = {{"branch_current", &results.branch_current},
                                                                        {"branch_density", &results.branch_density},
                                                                        {"branch_loss", &results.branch_loss}};
    for (const auto& [name, array] : branch_arrays)
        if (array->size() != branches)
            throw ValueError(fmt::format("Result {} does not match the branch count.", name));
    // These lists run parallel to the edges: via_indices turns positions in `kinds` into branch
    // numbers, and ViaIndex reads `item_ids` by branch.
    const std::pair<const char*, Eigen::Index> network_sizes[] = {
        {"resistance", net.resistance.size()},
        {"area", net.area.size()},
        {"length", net.length.size()},
        {"kinds", static_cast<Eigen::Index>(net.kinds.size())},
        {"item_ids", static_cast<Eigen::Index>(net.item_ids.size())}};
    for (const auto& [name, size] : network_sizes)
        if (size != branches) throw ValueError(fmt::format("Network {} does not match the branch count.", name));
    if (results.source_currents.size() != config.sources.size() ||
        results.load_voltages.size() != config.loads.size())
        throw ValueError("Source/load results do not match the supplied configuration.");
    // The tables index the load currents by load; an empty list stands for the
    // requested currents.
    if (!results.load_currents.empty() && results.load_currents.size() != config.loads.size())
        throw ValueError("Load current results do not match the supplied configuration.");
}

// Builds a whole index for one answer, so a loop over many layers should hold its own LayerIndex.
// The name is returned as a copy because the temporary index ends with the call.
std::string layer_name(const BoardData& board, int layer_id) { return LayerIndex(board).name(layer_id); }

std::optional<double> layer_z(const BoardData& board, int layer_id) { return LayerIndex(board).z(layer_id); }

// Returns branch numbers in ascending order. The kinds are matched exactly, including case, and a
// result without a network has none.
std::vector<std::int64_t> via_indices(const Results& results) {
    static const std::set<std::string> barrel_kinds = {"via", "pth", "barrel", "via_barrel", "pad_barrel",
                                                       "pad barrel"};
    std::vector<std::int64_t> out;
    if (!results.network) return out;
    const auto& kinds = results.network->kinds;
    for (std::size_t i = 0; i < kinds.size(); ++i)
        if (barrel_kinds.count(kinds[i])) out.push_back(static_cast<std::int64_t>(i));
    return out;
}

// Prefers the weighted nodes of a contact and falls back to its single node when there are no
// weights. An unknown contact gives NaN.
double contact_voltage(const Results& results, const std::string& contact_id) {
    if (!results.network) return NaN;
    const auto& net = *results.network;
    const auto n = results.voltage.size();
    auto w = net.contact_weights.find(contact_id);
    if (w != net.contact_weights.end() && !w->second.empty()) {
        double sum = 0.0, weights = 0.0;
        for (const auto& [node, weight] : w->second) {
            // One node outside the voltage array voids the whole average, instead of giving a mean
            // over part of the contact.
            if (node < 0 || node >= n) return NaN;
            sum += results.voltage[node] * weight;
            weights += weight;
        }
        // Dividing by the weight sum means the weights need not add up to 1: 5.0 V with weight 1
        // and 4.8 V with weight 3 give 19.4 / 4 = 4.85 V.
        return sum / weights;
    }
    auto c = net.contact_nodes.find(contact_id);
    if (c == net.contact_nodes.end()) return NaN;
    if (c->second >= 0 && c->second < n) return results.voltage[c->second];
    return NaN;
}

}  // namespace reports
}  // namespace ostrilo
