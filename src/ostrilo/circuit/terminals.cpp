// The circuit solve's network checks, its terminals on copper, and the
// islands, floating source circuits and gauges they make.
#include "ostrilo/circuit/solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ostrilo/metrics.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::circuit {

// Node-by-port incidence: +weight on the power-net terminal, -weight on the
// return terminal of each port.
std::vector<Column> coupling(const std::vector<PortPair>& pairs) {
    // Each port gives one column, in port order. Power terminal nodes 7 and 3 at 0.5 each with
    // return node 7 at 0.25 give (3, 0.5), (7, 0.25): sorted by node, with the shared node's
    // signed weights summed. A sum of zero keeps its entry.
    std::vector<Column> out;
    out.reserve(pairs.size());
    for (const PortPair& pair : pairs) {
        Column entries;
        for (std::size_t i = 0; i < pair.pos.indices.size(); ++i)
            entries.emplace_back(pair.pos.indices[i], pair.pos.weights[i]);
        for (std::size_t i = 0; i < pair.neg.indices.size(); ++i)
            entries.emplace_back(pair.neg.indices[i], -pair.neg.weights[i]);
        // Merging below only looks at the last entry written, so equal nodes must be neighbours.
        // The stable sort also fixes the order in which their weights are added.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        Column column;
        for (const auto& [node, value] : entries) {
            if (!column.empty() && column.back().first == node)
                column.back().second += value;
            else
                column.emplace_back(node, value);
        }
        out.push_back(std::move(column));
    }
    return out;
}

void CircuitSolve::check_network() {
    // The node count is set here and used by the later stages, so this check must run before the
    // terminals are resolved.
    n_ = static_cast<Index>(net_.cells.size());
    const Index e = net_.edges.rows();
    if (n_ == 0 || e != net_.resistance.size())
        throw AnalysisError("Invalid empty copper network or branch shape.");
    if (static_cast<Index>(net_.kinds.size()) != e || static_cast<Index>(net_.item_ids.size()) != e)
        throw AnalysisError("Missing copper branch identity/type.");
    if (any_of_items(net_.cells.size(), threads_, [&](std::size_t i) {
            const Cell& cell = net_.cells[i];
            return !std::isfinite(cell.x) || !std::isfinite(cell.y) || !std::isfinite(cell.thickness) ||
                   cell.thickness <= 0.0;
        }))
        throw AnalysisError("Invalid copper cell coordinates/thickness.");
    // Both ends must name existing cells and differ, because the later stages index per-node
    // arrays with them unchecked.
    if (any_of_items(static_cast<std::size_t>(e), threads_, [&](std::size_t k) {
            const Index a = net_.edges(static_cast<Index>(k), 0), b = net_.edges(static_cast<Index>(k), 1);
            return a < 0 || b < 0 || a >= n_ || b >= n_ || a == b;
        }))
        throw AnalysisError("Invalid copper branch endpoints.");
    // One flag per branch, zero unless the branch has a spread end list; for_end reads it to
    // choose between the plain edge nodes and the listed shares.
    spread_.assign(static_cast<std::size_t>(e), 0);
    for (const auto& [k, ends] : net_.spread_ends) {
        // The branch number is tested before it indexes the flags below. The weight test is
        // written as a negation so that NaN is refused too.
        bool bad = k < 0 || k >= e;
        for (const auto& end : ends)
            for (const auto& [node, w] : end) bad = bad || node < 0 || node >= n_ || !(w > 0.0 && w <= 1.0);
        if (bad) throw AnalysisError("Invalid copper branch endpoints.");
        spread_[static_cast<std::size_t>(k)] = 1;
    }
    for (const RealArray* values : {&net_.resistance, &net_.area, &net_.length})
        if (values->size() != e || any_of_items(static_cast<std::size_t>(e), threads_, [&](std::size_t k) {
                const double value = (*values)[static_cast<Index>(k)];
                return !std::isfinite(value) || value <= 0.0;
            }))
            throw AnalysisError("Every copper branch requires positive finite R, area and length.");
    // Built last, once the edge ends and the spread nodes are known to be in range.
    reach_ = BranchReach(net_.edges, net_.spread_ends, n_, threads_);
}

Terminal CircuitSolve::resolve(const std::string& identity, const std::string& rail) const {
    const ContactMaps maps = contact_maps(net_, &rail);
    auto node = maps.nodes->find(identity);
    if (node == maps.nodes->end()) {
        // On a joined network a key of the other rail's copper is on copper
        // of the wrong net, which says more than that it does not resolve.
        for (const auto& [other, nodes] : net_.rail_contact_nodes)
            if (other != rail && nodes.count(identity))
                throw AnalysisError("Contact " + repr(identity) + " belongs to the wrong net; expected " +
                                    escape_controls(rail) + ".");
        throw AnalysisError("Contact " + repr(identity) + " does not resolve on " + escape_controls(rail) + ".");
    }
    Terminal t;
    // Without a weight list the contact sits wholly on its one node with weight 1; with a list,
    // the listed nodes replace that node.
    auto listed = maps.weights->find(identity);
    if (listed == maps.weights->end()) {
        t.indices.push_back(node->second);
        t.weights.push_back(1.0);
    } else {
        for (const auto& [i, w] : listed->second) {
            t.indices.push_back(i);
            t.weights.push_back(w);
        }
    }
    // The empty case goes first, as front and back need an element. Sorting a copy finds repeated
    // nodes and gives both range ends while the terminal keeps its order. Weights must be finite,
    // positive and sum to 1 within 1e-08: 0.5, 0.3 and 0.2 pass, 0.5 and 0.3 alone do not.
    const auto bad_weights = [&] {
        if (t.indices.empty()) return true;
        std::vector<Index> sorted = t.indices;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return true;
        if (sorted.front() < 0 || sorted.back() >= n_) return true;
        double sum = 0.0;
        for (double w : t.weights)
            if (!std::isfinite(w)) return true;
        for (double w : t.weights)
            if (w <= 0.0) return true;
        for (double w : t.weights) sum += w;
        return std::abs(sum - 1.0) > 1e-08;
    };
    if (bad_weights()) throw AnalysisError("Contact " + repr(identity) + " has invalid finite-area weights.");
    // A cell with no net name is accepted on either rail; a named one must match the rail asked
    // for.
    for (Index i : t.indices) {
        const std::string& cell_net = net_.cells[static_cast<std::size_t>(i)].net;
        if (!cell_net.empty() && cell_net != rail)
            throw AnalysisError("Contact " + repr(identity) + " belongs to the wrong net; expected " +
                                escape_controls(rail) + ".");
    }
    return t;
}

template <class Entry>
PortPair CircuitSolve::resolve_pair(const Entry& entry) const {
    // With an ideal ground the return terminal stays empty, which the later stages test instead of
    // asking the configuration again.
    PortPair pair;
    pair.pos = resolve(entry.contact, config_.power_net);
    if (!config_.ideal_ground) pair.neg = resolve(entry.return_contact, config_.return_net);
    return pair;
}

void CircuitSolve::resolve_terminals() {
    // Pairs are kept in configuration order, so pair number i belongs to source or load i; the
    // topology stage relies on this to find names and voltages.
    for (const Source& s : config_.sources) source_pairs_.push_back(resolve_pair(s));
    for (const Load& l : config_.loads) load_pairs_.push_back(resolve_pair(l));
}

void CircuitSolve::topology() {
    const Index e = net_.edges.rows();
    // Nodes joined by a branch share an island. Every cell of a spread end is joined to the
    // branch's first edge node, so both ends of such a branch land in one island.
    DisjointSets islands(n_);
    for (Index k = 0; k < e; ++k) islands.unite(net_.edges(k, 0), net_.edges(k, 1));
    for (const auto& [k, ends] : net_.spread_ends)
        for (const auto& end : ends)
            for (const auto& [node, w] : end) islands.unite(net_.edges(k, 0), node);
    // The labels are taken now, while the sets hold copper connections only; the sources are
    // joined into the same sets further down.
    component_ = islands.labels(threads_);

    // An empty terminal never enters the loop, so front is not called on it. Once this check has
    // passed, a terminal's first node stands for the whole terminal in every island look-up below.
    const auto spans = [&](const Terminal& t) {
        for (Index i : t.indices)
            if (component_[i] != component_[t.indices.front()]) return true;
        return false;
    };
    for (const auto* pairs : {&source_pairs_, &load_pairs_})
        for (const PortPair& pair : *pairs)
            if (spans(pair.pos) || spans(pair.neg))
                throw AnalysisError("A terminal spans disconnected copper fragments.");

    // A source powers the islands of both its terminals, so copper reached only by a source's
    // return counts as powered as well.
    std::unordered_set<Index> powered_components;
    for (const PortPair& pair : source_pairs_)
        for (const Terminal* t : {&pair.pos, &pair.neg})
            if (!t->empty()) powered_components.insert(component_[t->indices.front()]);
    powered_.resize(static_cast<std::size_t>(n_));
    for_each_span(powered_.size(), ITEM_SPAN, threads_, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) powered_[i] = powered_components.count(component_[i]) > 0;
    });

    for (std::size_t l = 0; l < load_pairs_.size(); ++l)
        for (const Terminal* t : {&load_pairs_[l].pos, &load_pairs_[l].neg})
            if (!t->empty() && !powered_[t->indices.front()])
                throw AnalysisError("Disconnected " + escape_controls(config_.loads[l].name) +
                                    " terminal: no source reaches its power/return island.");

    // Floating source circuits: islands joined through the sources between them.
    for (const PortPair& pair : source_pairs_)
        if (!pair.neg.empty()) islands.unite(pair.pos.indices.front(), pair.neg.indices.front());
    // This second labelling follows the joins above, so a source between islands A and B puts both
    // in one circuit. Joining can change a set's root, so these labels are not to be compared with
    // the island labels.
    circuit_ = islands.labels(threads_);

    // Loads do not join circuits. Each circuit gets its own gauge, so nothing would fix the
    // voltage between the two terminals of a load that bridges two of them.
    for (std::size_t l = 0; l < load_pairs_.size(); ++l) {
        const PortPair& pair = load_pairs_[l];
        if (!pair.neg.empty() && circuit_[pair.pos.indices.front()] != circuit_[pair.neg.indices.front()])
            throw AnalysisError("Load " + escape_controls(config_.loads[l].name) +
                                " bridges independently floating source circuits; add an explicit shared "
                                "return connection.");
    }

    // One gauge per floating source circuit: the first return node of its first source.
    std::vector<bool> gauge(static_cast<std::size_t>(n_), false);
    // With an ideal ground there is no return node to pin, and no gauge is chosen. Otherwise only
    // the first source of a circuit sets one, since a second gauge would force a voltage between
    // two of its nodes.
    if (!config_.ideal_ground) {
        std::unordered_set<Index> seen;
        for (const PortPair& pair : source_pairs_)
            if (seen.insert(circuit_[pair.pos.indices.front()]).second) {
                gauge[pair.neg.indices.front()] = true;
                gauges_.push_back(pair.neg.indices.front());
            }
    }
    // Node numbers and variable positions are stored in 32 bits, so the limit is tested before
    // they are numbered.
    if (n_ > std::numeric_limits<std::int32_t>::max())
        throw AnalysisError("The sparse system is too large for the solver.");
    number_variables(gauge);

    // Island offsets: the first nonzero source voltage whose power terminal is on the island.
    for (std::size_t s = 0; s < source_pairs_.size(); ++s) {
        // A new island's entry starts at 0, and a 0 V source leaves it there for a later source to
        // fill. Sources of 0, 5 and 3.3 V on one island give it an offset of 5.
        double& offset = island_offset_[component_[source_pairs_[s].pos.indices.front()]];
        if (offset == 0.0) offset = config_.sources[s].voltage;
    }
}

// Each powered node but the gauges gets a variable, in node order: span by
// span, each numbering its nodes from the count before it.
void CircuitSolve::number_variables(const std::vector<bool>& gauge) {
    // Unpowered nodes and gauges get no variable. Both passes use this one test, so the counts and
    // the numbers handed out agree.
    const auto counted = [&](std::size_t i) { return powered_[i] && !gauge[i]; };
    const std::size_t spans = (static_cast<std::size_t>(n_) + ITEM_SPAN - 1) / ITEM_SPAN;
    std::vector<std::int32_t> before(spans + 1, 0);
    for_each_span(static_cast<std::size_t>(n_), ITEM_SPAN, threads_, [&](std::size_t first, std::size_t last) {
        // Each span writes only the slot after its own number, which leaves slot 0 at zero for the
        // running sum.
        for (std::size_t i = first; i < last; ++i) before[first / ITEM_SPAN + 1] += counted(i) ? 1 : 0;
    });
    // Turns counts into starting numbers: spans counting 3, 0 and 2 give 0, 3, 3, 5, so the third
    // span starts at 3 and there are 5 variables.
    for (std::size_t k = 0; k < spans; ++k) before[k + 1] += before[k];
    position_.resize(static_cast<std::size_t>(n_));
    active_.resize(static_cast<std::size_t>(before.back()));
    for_each_span(static_cast<std::size_t>(n_), ITEM_SPAN, threads_, [&](std::size_t first, std::size_t last) {
        std::int32_t next = before[first / ITEM_SPAN];
        for (std::size_t i = first; i < last; ++i) {
            // The two arrays are inverses: active entry j names a node whose position is j, and -1
            // marks a node without a variable.
            position_[i] = counted(i) ? next : -1;
            if (counted(i)) active_[static_cast<std::size_t>(next++)] = static_cast<std::int32_t>(i);
        }
    });
}

// The offset of a node's island (0 where none).
double CircuitSolve::island_offset_at(Index node) const {
    const auto found = island_offset_.find(component_[static_cast<std::size_t>(node)]);
    return found != island_offset_.end() ? found->second : 0.0;
}

// Per node: its island's offset (0 where none). Made where it is used
// rather than kept per node beside the factorisation.
Vector CircuitSolve::node_offsets() const {
    Vector offsets(n_);
    for_each_span(static_cast<std::size_t>(n_), ITEM_SPAN, threads_, [&](std::size_t first, std::size_t last) {
        // Islands come in long runs of nodes: one look-up per run.
        Index label = -1;
        double offset = 0.0;
        for (Index i = static_cast<Index>(first); i < static_cast<Index>(last); ++i) {
            if (component_[i] != label || i == static_cast<Index>(first)) {
                label = component_[i];
                // Uses find rather than the index operator, which would insert a missing label
                // into a map that all the spans read at once.
                auto found = island_offset_.find(label);
                offset = found != island_offset_.end() ? found->second : 0.0;
            }
            offsets[i] = offset;
        }
    });
    return offsets;
}

}  // namespace ostrilo::circuit
