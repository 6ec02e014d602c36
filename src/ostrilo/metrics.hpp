// The terminal readings and the load and source metrics every result
// carries, whichever solve made it: below both solves.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ostrilo/materials.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo {

// The contact maps a key of `rail` is looked up in: that rail's own maps when
// the network keeps them (joined two-rail network), else the merged maps.
struct ContactMaps {
    const std::map<std::string, std::int64_t>* nodes;
    const std::map<std::string, ContactWeights>* weights;
};

ContactMaps contact_maps(const Network& network, const std::string* rail);

// Solved voltage of one terminal (a contact id or label): the weighted mean of
// the node voltages under it; NaN when the key is not in the network's
// contact_nodes, 0.0 for an empty weight list.
double contact_voltage(const Results& result, const std::string& contact);

// As above, but looked up in the maps of the rail named `rail` when the
// network keeps per-rail maps (finite return), so a label shared by a power
// pad and a return pad reads the pad of the rail asked for.
double contact_voltage(const Results& result, const std::string& contact, const std::string& rail);

// Completes a result of either solver in place and returns it: fills an empty
// load_currents with the requested currents, writes one metrics row per load
// and per source, and completes stats ("iterations", "nonlinear_residual" when
// absent; "return_model" and "current_definition" always). Throws LookupError
// when stats lacks "residual".
Results& decorate_results(Results& result, const SimulationConfig& config);

}  // namespace ostrilo
