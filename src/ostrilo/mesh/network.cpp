// The network's arrays from the pass's columns.
#include "ostrilo/mesh/network.hpp"

#include <unordered_set>

namespace ostrilo::meshing {

Network assemble_network(std::vector<Cell>&& cells, Branches&& branches, double rho, Terminals&& terminals,
                         double mesh_size, const std::vector<std::string>& warnings,
                         std::vector<std::pair<std::string, double>>&& timings) {
    Network network;
    network.cells = std::move(cells);
    auto e = static_cast<Eigen::Index>(branches.edges.size());
    network.edges.resize(e, 2);
    for (Eigen::Index i = 0; i < e; ++i) {
        network.edges(i, 0) = static_cast<std::int32_t>(branches.edges[static_cast<std::size_t>(i)][0]);
        network.edges(i, 1) = static_cast<std::int32_t>(branches.edges[static_cast<std::size_t>(i)][1]);
    }
    std::vector<std::array<std::uint32_t, 2>>().swap(branches.edges);
    network.resistance.resize(e);
    for (Eigen::Index i = 0; i < e; ++i) {
        double r = rho * branches.lengths[static_cast<std::size_t>(i)];
        r /= branches.areas[static_cast<std::size_t>(i)];
        network.resistance[i] = r;
    }
    auto to_array = [e](std::vector<double>& list, RealArray& out) {
        out = Eigen::Map<const RealArray>(list.data(), e);
        std::vector<double>().swap(list);
    };
    to_array(branches.areas, network.area);
    to_array(branches.lengths, network.length);
    network.kinds = std::move(branches.kinds);
    network.item_ids = std::move(branches.identities);
    network.contact_nodes = std::move(terminals.contact_nodes);
    network.mesh_size = mesh_size;
    std::unordered_set<std::string> seen;
    for (const auto& w : warnings)
        if (seen.insert(w).second) network.warnings.push_back(w);
    network.contact_weights = std::move(terminals.contact_weights);
    network.spread_ends = std::move(terminals.spread_ends);
    network.timings = std::move(timings);
    return network;
}

}  // namespace ostrilo::meshing
