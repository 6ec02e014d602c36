// Sources and loads placed on copper, the islands they power, and the load
// current each node draws.
#include "ostrilo/solver/ideal_ground.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "ostrilo/text.hpp"

namespace ostrilo::ideal_ground {

namespace {

Port resolve(const Network& network, const SimulationConfig& config, Index count, const std::string& contact,
             const std::string& role) {
    const std::string head = role + " contact " + repr(contact);
    auto found = network.contact_nodes.find(contact);
    if (found == network.contact_nodes.end())
        throw AnalysisError(head + " does not resolve to copper on " + config.power_net +
                            ". Select a pad/via on this net.");
    const Index node = found->second;
    if (node < 0 || node >= count) throw AnalysisError(head + " has an invalid copper node.");
    ContactWeights single{{node, 1.0}};
    const ContactWeights* weighted = &single;
    if (auto w = network.contact_weights.find(contact); w != network.contact_weights.end()) weighted = &w->second;
    if (weighted->empty()) throw AnalysisError(head + " has no copper area weights.");
    Port port;
    port.indices.reserve(weighted->size());
    port.weights.reserve(weighted->size());
    for (const auto& [index, weight] : *weighted) {
        if (index < 0 || index >= count) throw AnalysisError(head + " has an invalid weighted copper node.");
        if (!std::isfinite(weight) || weight <= 0.0) throw AnalysisError(head + " has invalid copper area weights.");
        port.indices.push_back(index);
        port.weights.push_back(weight);
    }
    auto sorted = port.indices;
    std::sort(sorted.begin(), sorted.end());
    double total = 0.0;
    for (double w : port.weights) total += w;
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() || std::abs(total - 1.0) > 1e-08)
        throw AnalysisError(head + " weights must sum to one on distinct copper nodes.");
    for (double& w : port.weights) w /= total;
    return port;
}

// Island labels by union-find over every branch, whatever its kind; a label
// is the smallest node index of its island. The labels live through the
// factorisation, so they take 32 bits (the caller has checked the count).
std::vector<Label> islands(Index count, const EdgeArray& edges,
                           const std::map<std::int64_t, std::array<ContactWeights, 2>>& spread_ends) {
    std::vector<Label> parent(static_cast<std::size_t>(count));
    std::iota(parent.begin(), parent.end(), Label{0});
    auto find = [&](Label i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    };
    for (Index b = 0; b < edges.rows(); ++b) {
        Label ra = find(static_cast<Label>(edges(b, 0))), rb = find(static_cast<Label>(edges(b, 1)));
        if (ra == rb) continue;
        if (ra < rb) parent[rb] = ra;
        else parent[ra] = rb;
    }
    // A spread barrel end joins every land cell it takes current from.
    for (const auto& [b, ends] : spread_ends)
        for (const auto& end : ends)
            for (const auto& [node, w] : end) {
                Label ra = find(static_cast<Label>(edges(b, 0))), rb = find(static_cast<Label>(node));
                if (ra == rb) continue;
                if (ra < rb) parent[rb] = ra;
                else parent[ra] = rb;
            }
    for (Label i = 0; i < static_cast<Label>(count); ++i) parent[i] = find(i);
    return parent;
}

}  // namespace

Terminals place_terminals(const CheckedNetwork& checked, const SimulationConfig& config) {
    const Network& network = checked.network;
    const Index count = checked.count;
    const auto& sources = config.sources;
    const auto& loads = config.loads;
    const std::size_t p = sources.size();
    Terminals t;
    for (const Source& s : sources)
        t.source_ports.push_back(resolve(network, config, count, s.contact, "Source " + s.name));
    for (const Load& l : loads) t.load_ports.push_back(resolve(network, config, count, l.contact, "Load " + l.name));

    if (count > std::numeric_limits<Label>::max() / 2)
        throw AnalysisError("The sparse system is too large for the solver.");
    t.component = islands(count, checked.edges, network.spread_ends);
    const std::vector<Label>& component = t.component;
    auto check_span = [&](const Port& port, const std::string& role) {
        for (Index j : port.indices)
            if (component[j] != component[port.indices.front()])
                throw AnalysisError(role +
                                    " contact spans disconnected copper fragments. Choose a contact on one "
                                    "connected copper region.");
    };
    for (std::size_t k = 0; k < p; ++k) check_span(t.source_ports[k], "Source " + sources[k].name);
    for (std::size_t k = 0; k < loads.size(); ++k) check_span(t.load_ports[k], "Load " + loads[k].name);

    // A node is powered exactly when its island carries a source.
    std::vector<char> island_powered(static_cast<std::size_t>(count), 0);  // by island label
    for (std::size_t k = 0; k < p; ++k) island_powered[component[t.source_ports[k].indices.front()]] = 1;
    t.powered.assign(static_cast<std::size_t>(count), 0);
    for (Index i = 0; i < count; ++i) {
        t.powered[i] = island_powered[component[i]];
        if (!t.powered[i]) ++t.floating;
    }
    for (std::size_t k = 0; k < loads.size(); ++k)
        if (loads[k].current > 0.0 && !t.powered[t.load_ports[k].indices.front()])
            throw AnalysisError("Disconnected load " + loads[k].name + " (" + loads[k].contact +
                                "): no source reaches this copper island.");

    t.messages = network.warnings;
    if (config.tolerance < 1e-12)
        t.messages.push_back(
            "Requested solver tolerance is below 1e-12; residual and conservation acceptance use a 1e-12 "
            "numerical floor.");
    if (t.floating > 0)
        t.messages.push_back(thousands(t.floating) +
                             " floating copper nodes have no source; results on those islands are UNKNOWN (NaN).");
    t.reference = sources.front().voltage;
    if (p >= 2)
        t.messages.push_back("Voltage drop on each copper island is measured from the first configured source on "
                             "that island; source " + sources.front().name + " (" + fmt_g(t.reference, 6) +
                             " V) is the first configured source.");
    return t;
}

// Each powered island's anchoring voltage by island label: that of the first
// source on it.
std::unordered_map<Label, double> island_voltages(const Terminals& t, const SimulationConfig& config) {
    std::unordered_map<Label, double> out;
    for (std::size_t k = 0; k < t.source_ports.size(); ++k)
        out.emplace(t.component[static_cast<std::size_t>(t.source_ports[k].indices.front())], config.sources[k].voltage);
    return out;
}

// Per node: its island's anchoring voltage, NaN when unpowered.
RealArray island_reference(const Terminals& t, const SimulationConfig& config, unsigned threads) {
    const auto anchored = island_voltages(t, config);
    RealArray out(static_cast<Index>(t.component.size()));
    for_each_span(t.component.size(), ITEM_SPAN, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            auto found = anchored.find(t.component[i]);
            out[static_cast<Index>(i)] = found != anchored.end() ? found->second : NaN;
        }
    });
    return out;
}

// The load current drawn at each loaded node, ascending by node. Each sum
// adds the loads' shares in the order a per-node array would (loads in
// order, then their cells), so the figures are the same bit for bit, but a
// whole net costs no per-node array for a few loaded pads.
std::vector<std::pair<Index, double>> node_loads(const Terminals& t, const SimulationConfig& config) {
    struct Term {
        Index node;
        double value;
    };
    std::vector<Term> terms;
    for (std::size_t k = 0; k < config.loads.size(); ++k)
        for (std::size_t j = 0; j < t.load_ports[k].indices.size(); ++j)
            terms.push_back({t.load_ports[k].indices[j], config.loads[k].current * t.load_ports[k].weights[j]});
    std::stable_sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) { return a.node < b.node; });
    std::vector<std::pair<Index, double>> out;
    for (std::size_t k = 0; k < terms.size();) {
        const Index node = terms[k].node;
        double sum = 0.0;
        for (; k < terms.size() && terms[k].node == node; ++k) sum += terms[k].value;
        out.emplace_back(node, sum);
    }
    return out;
}

}  // namespace ostrilo::ideal_ground
