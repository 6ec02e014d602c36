// The ideal-ground solve refuses a network it cannot index safely, before
// any stage reads it.
#include "ostrilo/solver/ideal_ground.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace ostrilo::ideal_ground {

// The network checks, in their order; the first failure ends the run.
CheckedNetwork check_network(const Network& network, unsigned threads) {
    // At least one thread is kept whatever count was asked for, and the value is stored in the
    // record for the later stages.
    threads = std::max(1u, thread_count(threads));
    const Index count = static_cast<Index>(network.cells.size());
    const Index branch_count = network.resistance.size();
    if (count == 0) throw AnalysisError("The electrical network contains no copper nodes.");
    const EdgeArray& edges = network.edges;
    // The shape is settled before an element is read, because the scan below indexes two columns
    // for every branch.
    if (edges.rows() != branch_count || edges.cols() != 2) throw AnalysisError("Invalid branch node index array.");
    // With 5 nodes the valid indices are 0 to 4, so the pair (3, 5) is refused, and so is (3, 3),
    // which joins a node to itself.
    if (any_of_items(static_cast<std::size_t>(branch_count), threads, [&](std::size_t i) {
            const Index b = static_cast<Index>(i);
            return edges(b, 0) < 0 || edges(b, 1) < 0 || edges(b, 0) >= count || edges(b, 1) >= count ||
                   edges(b, 0) == edges(b, 1);
        }))
        throw AnalysisError("A branch references an invalid or identical pair of nodes.");
    for (const auto& [b, ends] : network.spread_ends) {
        // Everything here is compared but not used as an index, so a bad branch number does no
        // harm before the throw. The weight test is written as a negation so that a NaN weight is
        // refused too.
        bool bad = b < 0 || b >= branch_count;
        for (const auto& end : ends)
            for (const auto& [node, w] : end) bad = bad || node < 0 || node >= count || !(w > 0.0 && w <= 1.0);
        if (bad) throw AnalysisError("A branch references an invalid or identical pair of nodes.");
    }
    CheckedNetwork checked{network,      edges,   count,
                           branch_count, threads, std::vector<char>(static_cast<std::size_t>(branch_count), 0),
                           {},           {}};
    // Writing to the flags by branch number relies on the range check in the loop above.
    for (const auto& [b, ends] : network.spread_ends) {
        checked.spread[static_cast<std::size_t>(b)] = 1;
        // The second end is negated so that summing share times voltage gives the drop across the
        // barrel. Ends {4: 0.5, 7: 0.5} and {9: 1} become (4, 0.5), (7, 0.5), (9, -1).
        std::vector<std::pair<Index, double>> u;
        for (const auto& [node, w] : ends[0]) u.emplace_back(node, w);
        for (const auto& [node, w] : ends[1]) u.emplace_back(node, -w);
        checked.spread_terms.emplace_back(b, std::move(u));
    }
    const std::pair<const RealArray*, const char*> branch_arrays[] = {
        {&network.resistance, "resistance"}, {&network.area, "cross-section"}, {&network.length, "length"}};
    // The size is compared first, which keeps the scan within the array. Resistance and area are
    // later used as divisors, so zero cannot be let through.
    for (const auto& [array, name] : branch_arrays)
        if (array->size() != branch_count ||
            any_of_items(static_cast<std::size_t>(branch_count), threads, [&](std::size_t b) {
                const double value = (*array)[static_cast<Index>(b)];
                // A NaN compares false with zero, so the finite test is what catches it.
                return !std::isfinite(value) || value <= 0.0;
            }))
            throw AnalysisError(std::string("Every branch ") + name + " must be finite and positive.");
    if (static_cast<Index>(network.kinds.size()) != branch_count ||
        static_cast<Index>(network.item_ids.size()) != branch_count)
        throw AnalysisError("Missing branch geometry identity or type.");
    if (any_of_items(static_cast<std::size_t>(count), threads, [&](std::size_t i) {
            const Cell& cell = network.cells[i];
            return !std::isfinite(cell.x) || !std::isfinite(cell.y) || !std::isfinite(cell.thickness) ||
                   cell.thickness <= 0.0;
        }))
        throw AnalysisError("A copper cell has invalid coordinates or thickness.");
    // Built last, since it works from branch ends and spread cells whose indices have now been
    // checked.
    checked.reach = BranchReach(edges, network.spread_ends, count, threads);
    return checked;
}

}  // namespace ostrilo::ideal_ground
