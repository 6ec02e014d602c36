// The network's arrays from the pass's columns.
#include "ostrilo/mesh/network.hpp"

#include <algorithm>
#include <unordered_set>

#include "ostrilo/mesh/ordered.hpp"
#include "ostrilo/mesh/pages.hpp"

namespace ostrilo::meshing {

namespace {

// Indices per piece of the arrays filled side by side.
constexpr std::size_t ARRAY_PIECE = std::size_t{1} << 14;

// `out` sized to `count` and filled by fill(begin, end) piece by piece on the
// pass's threads, so that its fresh pages are first touched side by side.
template <class Array, class Fill>
void fill_array(Array& out, Eigen::Index rows, unsigned threads, const Cancel& cancel, const Fill& fill) {
    // The column count is fixed by the array's type, so only the rows vary; a one-column array
    // takes the one-argument resize, a wider one takes both sizes.
    if constexpr (Array::ColsAtCompileTime == 1)
        out.resize(rows);
    else
        out.resize(rows, Array::ColsAtCompileTime);
    // Resizing leaves the values unset, so the advice comes before any element is written; once
    // filled, the pages would already be in place. For the same reason fill must write every row
    // of its range.
    advise_huge_pages(out.data(), sizeof(typename Array::Scalar) * static_cast<std::size_t>(out.size()));
    run_pieces(static_cast<std::size_t>(rows), ARRAY_PIECE, threads, cancel, fill);
}

}  // namespace

// Takes over cells, branches and terminals. Edges, lengths and areas are read by the same index,
// so each needs an entry for every branch.
Network assemble_network(std::vector<Cell>&& cells, Branches&& branches, double rho, Terminals&& terminals,
                         double mesh_size, const std::vector<std::string>& warnings,
                         std::vector<std::pair<std::string, double>>&& timings, unsigned threads,
                         const Cancel& cancel) {
    Network network;
    network.cells = std::move(cells);
    // Counted before the edge list is emptied below; every later array is sized by it.
    const auto e = static_cast<Eigen::Index>(branches.edges.size());
    fill_array(network.edges, e, threads, cancel, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // Narrowed to signed 32 bits, so node numbers must stay below 2^31.
            network.edges(static_cast<Eigen::Index>(i), 0) = static_cast<std::int32_t>(branches.edges[i][0]);
            network.edges(static_cast<Eigen::Index>(i), 1) = static_cast<std::int32_t>(branches.edges[i][1]);
        }
    });
    // Swapping with an empty vector gives the memory back at once, where clear() would keep the
    // capacity.
    std::vector<std::array<std::uint32_t, 2>>().swap(branches.edges);
    fill_array(network.resistance, e, threads, cancel, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // With rho 2, length 3 and area 4 this gives 6, then 1.5. An area of zero would not
            // give a finite resistance.
            double r = rho * branches.lengths[i];
            r /= branches.areas[i];
            network.resistance[static_cast<Eigen::Index>(i)] = r;
        }
    });
    // Empties the list it copies, so it may run on lengths and areas only after the resistances
    // are computed.
    auto to_array = [&](std::vector<double>& list, RealArray& out) {
        fill_array(out, e, threads, cancel, [&](std::size_t begin, std::size_t end) {
            std::copy(list.begin() + static_cast<std::ptrdiff_t>(begin), list.begin() + static_cast<std::ptrdiff_t>(end),
                      out.data() + begin);
        });
        std::vector<double>().swap(list);
    };
    to_array(branches.areas, network.area);
    to_array(branches.lengths, network.length);
    network.kinds = std::move(branches.kinds);
    network.item_ids = std::move(branches.identities);
    network.contact_nodes = std::move(terminals.contact_nodes);
    network.mesh_size = mesh_size;
    // Repeats are dropped and first occurrences keep their order: A, B, A becomes A, B.
    std::unordered_set<std::string> seen;
    for (const auto& w : warnings)
        if (seen.insert(w).second) network.warnings.push_back(w);
    network.contact_weights = std::move(terminals.contact_weights);
    network.spread_ends = std::move(terminals.spread_ends);
    network.timings = std::move(timings);
    return network;
}

}  // namespace ostrilo::meshing
