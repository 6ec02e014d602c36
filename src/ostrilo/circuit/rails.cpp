// The two-rail copper network: the power and return meshes joined into one
// numbering.
#include "ostrilo/circuit/solve.hpp"

#include <cstdint>
#include <limits>
#include <unordered_set>

#include "ostrilo/text.hpp"

namespace ostrilo {

namespace {

// Both rails are built with ideal_ground set, whatever the caller chose, so messages with this
// prefix would misdescribe the joined loop. The joined warnings leave them out.
constexpr const char* IDEAL_GROUND_PREFIX = "Ideal Ground:";

// Searching backwards from position 0 can match at the start alone, so the rest of the text is not
// scanned.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

using circuit::add_unique;
using circuit::Index;

// The set-up turned to the return rail: its net meshed as the power net of an
// ideal ground, at the return contacts.
SimulationConfig return_rail(const SimulationConfig& config) {
    // Works on a copy, because the caller still needs the original net names to label the two
    // rails.
    SimulationConfig return_local = config;
    return_local.power_net = config.return_net;
    return_local.return_net = config.power_net;
    return_local.ideal_ground = true;
    // The return contacts take the place of the power contacts, so the ordinary network build
    // places the ports on the return copper.
    for (Source& s : return_local.sources) s.contact = s.return_contact;
    for (Load& l : return_local.loads) l.contact = l.return_contact;
    return return_local;
}

// The cells and branches of both rails, the return rail's numbered after the
// power rail's.
void join_copper(Network& joined, Network& p, Network& g, Index offset) {
    // The caller must take offset from the size of p.cells before this move empties it.
    joined.cells = std::move(p.cells);
    joined.cells.insert(joined.cells.end(), std::make_move_iterator(g.cells.begin()),
                        std::make_move_iterator(g.cells.end()));
    const Index ep = p.edges.rows(), eg = g.edges.rows();
    joined.edges.resize(ep + eg, 2);
    joined.edges.topRows(ep) = p.edges;
    // Node numbers shift by the count of power cells: with an offset of 100, a return branch from
    // 3 to 7 becomes 103 to 107.
    joined.edges.bottomRows(eg) = g.edges.array() + offset;
    const auto concat = [](const RealArray& a, const RealArray& b) {
        RealArray out(a.size() + b.size());
        out << a, b;
        return out;
    };
    joined.resistance = concat(p.resistance, g.resistance);
    joined.area = concat(p.area, g.area);
    joined.length = concat(p.length, g.length);
    joined.kinds = std::move(p.kinds);
    joined.kinds.append(g.kinds);
    joined.item_ids = std::move(p.item_ids);
    joined.item_ids.append(g.item_ids);
    joined.spread_ends = std::move(p.spread_ends);
    // Two different shifts apply here: the key is a branch number and moves by ep, while the
    // entries are node numbers and move by offset. With ep = 250 and offset = 100, branch 4 ending
    // at node 7 becomes branch 254 ending at node 107.
    for (auto& [k, ends] : g.spread_ends) {
        for (auto& end : ends)
            for (auto& entry : end) entry.first += offset;
        joined.spread_ends.emplace(k + ep, std::move(ends));
    }
}

// The merged contact maps and each rail's own.
void join_contacts(Network& joined, Network& p, const Network& g, Index offset, const SimulationConfig& config) {
    std::map<std::string, Index> return_nodes;
    for (const auto& [key, node] : g.contact_nodes) return_nodes.emplace(key, node + offset);
    std::map<std::string, ContactWeights> return_weights;
    for (const auto& [key, list] : g.contact_weights) {
        ContactWeights shifted = list;
        for (auto& entry : shifted) entry.first += offset;
        return_weights.emplace(key, std::move(shifted));
    }
    joined.contact_nodes = p.contact_nodes;
    // Where both rails use the same key, the return rail's node replaces the power rail's in this
    // merged map. The per-rail maps below keep both.
    for (const auto& [key, node] : return_nodes) joined.contact_nodes[key] = node;
    joined.contact_weights = p.contact_weights;
    for (const auto& [key, list] : return_weights) joined.contact_weights[key] = list;
    // The power rail's map is moved only now, after the merged map has copied it.
    joined.rail_contact_nodes.emplace(config.power_net, std::move(p.contact_nodes));
    joined.rail_contact_nodes.emplace(config.return_net, std::move(return_nodes));
    joined.rail_contact_weights.emplace(config.power_net, std::move(p.contact_weights));
    joined.rail_contact_weights.emplace(config.return_net, std::move(return_weights));
}

std::vector<std::string> joined_warnings(Network& p, Network& g) {
    std::vector<std::string> warnings;
    std::unordered_set<std::string> seen;
    for (auto* rail : {&p.warnings, &g.warnings})
        for (std::string& message : *rail)
            if (!starts_with(message, IDEAL_GROUND_PREFIX) && message != FINITE_RETURN_NOTE)
                add_unique(warnings, seen, std::move(message));
    // The loop drops this note from both rails and it is added here, so it appears once and last.
    warnings.emplace_back(FINITE_RETURN_NOTE);
    return warnings;
}

}  // namespace

Network build_loop_network(const BoardData& board, const SimulationConfig& config, const Progress& progress,
                           const Cancel& cancel, const std::vector<GradientPoint>& gradient_points,
                           unsigned threads) {
    // With an ideal ground there is no return copper to join, and the single network is returned
    // as built.
    if (config.ideal_ground) return build_network(board, config, progress, cancel, gradient_points, threads);

    // Judge the caller's own set-up first, so an empty return net is named as
    // such rather than as a missing power net of the return rail.
    validate_config(config);
    if (config.return_net.empty()) throw AnalysisError("Select a return net.");

    // The power rail is built on its own, as if the ground were ideal; the return copper comes
    // from the second build.
    SimulationConfig power_local = config;
    power_local.ideal_ground = true;
    Network p = build_network(board, power_local, progress, cancel, gradient_points, threads);
    Network g = build_network(board, return_rail(config), progress, cancel, gradient_points, threads);

    // Read while p still owns its cells, and used as the shift for every return node.
    const Index offset = static_cast<Index>(p.cells.size());
    const Index total = offset + static_cast<Index>(g.cells.size());
    // The limit applies to the sum: with a maximum of 1000, two rails of 600 nodes are refused.
    if (total > config.max_nodes)
        throw AnalysisError("Both rails require " + thousands(total) + " nodes; maximum is " +
                            thousands(config.max_nodes) + ".");
    // Branch ends are 32-bit node indices.
    if (total > std::numeric_limits<std::int32_t>::max())
        throw AnalysisError("The sparse system is too large for the solver.");

    Network joined;
    // Takes cells and branches out of p and g but leaves their contact maps, warnings and timings
    // for the steps that follow.
    join_copper(joined, p, g, offset);
    join_contacts(joined, p, g, offset, config);
    // The finer of the two meshes stands for the joined network.
    joined.mesh_size = g.mesh_size < p.mesh_size ? g.mesh_size : p.mesh_size;
    joined.warnings = joined_warnings(p, g);
    joined.rail_timings.emplace_back(config.power_net, std::move(p.timings));
    joined.rail_timings.emplace_back(config.return_net, std::move(g.timings));
    return joined;
}

}  // namespace ostrilo
