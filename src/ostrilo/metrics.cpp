// Terminal voltages and the load and source metric rows of a result.
#include "ostrilo/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrilo {

namespace {

using Index = std::int64_t;

constexpr const char* CURRENT_DEFINITION =
    "Mesh-cell throughput is advanced numerical data. Physical current is signed branch flux integrated "
    "through a defined cross section.";

// Looks the contact up in the maps chosen by `contact_maps` and reads its voltage from the solved
// nodes. NaN stands for no answer: no network, or a contact the chosen map lacks.
double weighted_voltage(const Results& result, const std::string& contact, const std::string* rail) {
    if (!result.network) return NaN;
    const ContactMaps maps = contact_maps(*result.network, rail);
    auto node = maps.nodes->find(contact);
    if (node == maps.nodes->end()) return NaN;
    // An index outside the voltage vector reads as NaN, and one such node turns the whole weighted
    // sum into NaN.
    const auto in_range = [&](Index i) { return i >= 0 && i < result.voltage.size() ? result.voltage[i] : NaN; };
    auto weights = maps.weights->find(contact);
    // A contact without weights takes its single node's voltage.
    if (weights == maps.weights->end()) return in_range(node->second);
    double sum = 0.0;
    // The sum is not divided by the total weight, so the weights must already add up to one: 0.25
    // at 1.0 V and 0.75 at 2.0 V give 1.75 V.
    for (const auto& [i, w] : weights->second) sum += w * in_range(i);
    return sum;
}

}  // namespace

// The returned pointers are never null, but they point into `network`, which must outlive them. A
// null or unknown rail gets the network-wide maps.
ContactMaps contact_maps(const Network& network, const std::string* rail) {
    // Static, so that a pointer to it stays valid after the return.
    static const std::map<std::string, ContactWeights> no_weights;
    if (rail != nullptr) {
        auto nodes = network.rail_contact_nodes.find(*rail);
        if (nodes != network.rail_contact_nodes.end()) {
            auto weights = network.rail_contact_weights.find(*rail);
            // A rail with nodes but no weights gets the empty table, not the network-wide weights,
            // so nodes and weights of different scopes never mix.
            return {&nodes->second, weights != network.rail_contact_weights.end() ? &weights->second : &no_weights};
        }
    }
    return {&network.contact_nodes, &network.contact_weights};
}

double contact_voltage(const Results& result, const std::string& contact) {
    return weighted_voltage(result, contact, nullptr);
}

double contact_voltage(const Results& result, const std::string& contact, const std::string& rail) {
    return weighted_voltage(result, contact, &rail);
}

// Completes `result` in place and returns the same object. Metric rows are rebuilt on every call,
// while load currents and the statistics already present are kept.
Results& decorate_results(Results& result, const SimulationConfig& config) {
    if (result.load_currents.empty())
        for (const Load& load : config.loads) result.load_currents.push_back(load.current);

    const bool ideal = config.ideal_ground;
    result.rise_net = ideal ? std::string() : config.return_net;
    // Load contact voltages are measured from the first source's return contact; without a source
    // the reference is NaN, and so are the values derived from it.
    double ground_ref = 0.0;
    if (!ideal)
        ground_ref = config.sources.empty()
                         ? NaN
                         : contact_voltage(result, config.sources.front().return_contact, config.return_net);

    result.load_metrics.clear();
    // The shortest list sets the row count, so a load without a solved voltage gets no row.
    const std::size_t rows = std::min({config.loads.size(), result.load_currents.size(), result.load_voltages.size()});
    for (std::size_t i = 0; i < rows; ++i) {
        const Load& load = config.loads[i];
        const double differential = result.load_voltages[i];
        const double positive = contact_voltage(result, load.contact, config.power_net) - ground_ref;
        const double ground =
            ideal ? 0.0 : contact_voltage(result, load.return_contact, config.return_net) - ground_ref;
        Json row = Json::object();
        row["name"] = load.name;
        row["contact"] = load.contact;
        row["return_contact"] = load.return_contact;
        row["kind"] = load.kind;
        if (load.kind == LOAD_CONSTANT_CURRENT)
            row["requested_current"] = load.current;
        else
            row["requested_current"] = nullptr;
        row["current"] = result.load_currents[i];
        row["vcc"] = positive;
        row["gnd"] = ground;
        row["voltage"] = differential;
        // Drops from the reference of the load's own island.
        const double reference = contact_reference(result, load.contact, &config.power_net);
        // With a reference of 5.0 V, `vcc` 4.8, `gnd` 0.2 and `voltage` 4.6, the drops are 0.2
        // positive, 0.2 ground and 0.4 around the loop.
        row["positive_drop"] = reference - positive;
        row["ground_drop"] = ground;
        row["loop_drop"] = reference - differential;
        result.load_metrics.push_back(std::move(row));
    }

    result.source_metrics.clear();
    const std::size_t sources = std::min(config.sources.size(), result.source_currents.size());
    for (std::size_t i = 0; i < sources; ++i) {
        const Source& s = config.sources[i];
        const double current = result.source_currents[i];
        Json row = Json::object();
        row["name"] = s.name;
        row["contact"] = s.contact;
        row["return_contact"] = s.return_contact;
        row["current"] = current;
        row["power"] = s.voltage * current;
        // At 2 A through 0.05 ohm this is 0.2 W; an ideal source reports zero whatever its
        // resistance. `power` is not reduced by it.
        row["internal_loss"] = s.ideal ? 0.0 : current * current * s.resistance;
        result.source_metrics.push_back(std::move(row));
    }

    Json& stats = result.stats;
    if (!stats.contains("iterations")) stats["iterations"] = 1;
    // The residual has no default, unlike the entries around it; when this throws, the metric rows
    // above have already been replaced.
    if (!stats.contains("residual")) throw LookupError("Run statistics lack the entry 'residual'.");
    if (!stats.contains("nonlinear_residual")) stats["nonlinear_residual"] = stats["residual"];
    stats["return_model"] = ideal ? "Ideal Ground" : "Finite Return Network";
    stats["current_definition"] = CURRENT_DEFINITION;
    return result;
}

}  // namespace ostrilo
