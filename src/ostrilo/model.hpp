// The records shared by every part of the analyser: the board snapshot, the
// set-up, the mesh network and the solution. Plain data with defaults; no
// checks on construction (validation lives in materials). This header holds
// the solution and includes the rest; a file that needs only a snapshot, a
// set-up or a network includes that header alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrilo/json.hpp"
#include "ostrilo/kinds.hpp"
#include "ostrilo/network.hpp"
#include "ostrilo/setup.hpp"
#include "ostrilo/snapshot.hpp"

namespace ostrilo {

// --- results ----------------------------------------------------------------------------

struct Results {
    // Shared with the mesh cache and with every other result solved on it.
    std::shared_ptr<const Network> network;
    RealArray voltage;  // per cell; NaN where undefined
    RealArray branch_current;
    RealArray branch_density;
    RealArray branch_loss;
    RealArray cell_current;
    RealArray cell_density;
    RealArray cell_loss;
    RealArray jx;
    RealArray jy;
    double reference_voltage = 0.0;
    // Per cell, the voltage its drop is measured from: the set voltage of the
    // source anchoring its island (island_references); NaN where no source
    // reaches. Empty: reference_voltage for every cell.
    RealArray drop_reference;
    // Finite-return runs: the return net, whose copper's drop is its rise above
    // the return reference (its own voltage). Empty otherwise.
    std::string rise_net;
    std::vector<double> source_currents;
    std::vector<double> load_voltages;
    Json stats = Json::object();
    std::vector<std::string> warnings;
    std::vector<double> load_currents;
    std::vector<Json> load_metrics;
    std::vector<Json> source_metrics;
    Json convergence = Json::object();
    std::vector<Json> sections;

    // The per-cell array shown for a display mode. "Via Current", which has
    // no value per cell, throws LookupError naming it.
    RealArray values(DisplayMode mode) const;
};

// --- voltage drop: one rule for every figure that shows one -------------------------
//
// A node's drop is measured from its own island's reference: the set voltage of
// the first source, in set-up order, whose contact lies on that island. Islands
// fed at different voltages (a 5 V and a 3.3 V rail) then show their real drops,
// and the drop limit is a percentage of each island's own reference. The
// solvers, the run summary, the hotspots, the cells table, the display values
// and the comparison rows all take their drops from here.

// Per node, its island's reference. `island` labels each node with its island;
// `source_nodes` holds one node of each source's contact and `source_voltages`
// each source's set voltage, both in set-up order. NaN on islands no source
// reaches. The nodes are looked up on `threads` threads.
RealArray island_references(const std::vector<std::int64_t>& island, const std::vector<std::int64_t>& source_nodes,
                            const std::vector<double>& source_voltages, unsigned threads = 1);

// The reference of cell `i` of a result (its drop_reference entry, or
// reference_voltage where the result has none).
double drop_reference_at(const Results& results, std::int64_t i);

// The reference of the island a contact lies on: its node in `rail`'s own
// contact map (joined two-rail network) or the network's; NaN when the mesh
// does not hold the contact.
double contact_reference(const Results& results, const std::string& contact, const std::string* rail);

// Per-cell drops: reference minus voltage; a cell whose net is `*rise_net`
// (return copper of a finite return) gives its own voltage, its rise above the
// return reference. NaN where the voltage is NaN. `rise_net` may be null.
RealArray cell_drops(const std::vector<Cell>& cells, const RealArray& voltage, const RealArray& references,
                     const std::string* rise_net);
RealArray voltage_drops(const Results& results, const std::string* rise_net);

// The rise net of a set-up: its return net with a finite return network,
// none with an ideal ground or without a set-up.
const std::string* rise_net_of(const SimulationConfig* config);

// The figures of a set of drops measured from their references (one each).
struct DropExtremes {
    double max_drop;      // largest finite drop, V; NaN when none
    double max_percent;   // largest drop as a percentage of its own reference's magnitude; NaN when none
    double worst_excess;  // largest drop beyond its own limit (|reference| x limit / 100), V; NaN when none
};
DropExtremes drop_extremes(const RealArray& drops, const RealArray& references, double limit_percent);

// The sentence of the drop warning for the largest drop beyond its limit.
std::string drop_warning(double worst_excess, double limit_percent);

}  // namespace ostrilo
