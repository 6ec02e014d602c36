// The equilibrated sparse system of the ideal-ground solve, stamped from the
// checked network and the placed terminals.
#include "ostrilo/solver/ideal_ground.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

namespace ostrilo::ideal_ground {

// The plain branches' conductances summed at each node: the node rows'
// diagonal before equilibration.
RealArray node_diagonal(const CheckedNetwork& checked) {
    RealArray diagonal(checked.count);
    const BranchReach& reach = checked.reach;
    reach.for_each_block(checked.threads, [&](std::size_t k, Index first, Index last) {
        for (Index i = first; i < last; ++i) diagonal[i] = 0.0;
        reach.each_branch(k, [&](Index b) {
            if (checked.spread[static_cast<std::size_t>(b)]) return;
            const double conductance = 1.0 / checked.network.resistance[b];
            for (int side = 0; side < 2; ++side) {
                const Index node = checked.edges(b, side);
                if (node >= first && node < last) diagonal[node] += conductance;
            }
        });
    });
    return diagonal;
}

// Per node: its row in the system (powered nodes in ascending order), -1
// when unpowered. Each span numbers its nodes from the count before it.
std::vector<int> row_positions(const Terminals& t, unsigned threads) {
    const std::size_t count = t.powered.size();
    const std::size_t spans = (count + ITEM_SPAN - 1) / ITEM_SPAN;
    std::vector<int> before(spans + 1, 0);
    for_each_span(count, ITEM_SPAN, threads, [&](std::size_t begin, std::size_t end) {
        int powered = 0;
        for (std::size_t i = begin; i < end; ++i) powered += t.powered[i] ? 1 : 0;
        before[begin / ITEM_SPAN + 1] = powered;
    });
    for (std::size_t k = 0; k < spans; ++k) before[k + 1] += before[k];
    std::vector<int> position(count);
    for_each_span(count, ITEM_SPAN, threads, [&](std::size_t begin, std::size_t end) {
        int row = before[begin / ITEM_SPAN];
        for (std::size_t i = begin; i < end; ++i) position[i] = t.powered[i] ? row++ : -1;
    });
    return position;
}

// Each row's equilibration factor. They are worked out again after the
// solve instead of being kept beside the factorisation at its peak.
RealArray row_scales(const CheckedNetwork& checked, const System& s, const RealArray& diagonal) {
    const Network& network = checked.network;
    const auto& spread_terms = checked.spread_terms;
    const std::vector<Port>& source_ports = *s.source_ports;
    const std::vector<int>& position = s.position;
    const std::size_t p = source_ports.size();
    const std::size_t count = position.size();
    const Index n = s.n;
    const auto& barrels = s.barrels;
    RealArray scale(s.size);
    for_each_span(count, ITEM_SPAN, checked.threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (position[i] >= 0) scale[position[i]] = 1.0 / std::sqrt(std::max(diagonal[static_cast<Index>(i)], 1.0));
    });
    for (std::size_t k = 0; k < p; ++k) {
        double sum = 0.0;
        for (std::size_t j = 0; j < source_ports[k].indices.size(); ++j) {
            double sc = scale[position[source_ports[k].indices[j]]];
            double c = source_ports[k].weights[j];
            sum += (c * c) * (sc * sc);
        }
        scale[n + static_cast<Index>(k)] = 1.0 / std::sqrt(s.source_resistances[k] + sum);
    }
    for (std::size_t k = 0; k < barrels.size(); ++k) {
        const auto& [b, u] = spread_terms[barrels[k]];
        double sum = 0.0;
        for (const auto& [node, w] : u) {
            const double sc = scale[position[node]];
            sum += (w * w) * (sc * sc);
        }
        scale[n + static_cast<Index>(p + k)] = 1.0 / std::sqrt(network.resistance[b] + sum);
    }

    return scale;
}

namespace {

// Every branch's conductance (1 / R, worked out again where stamped rather
// than kept) is finite.
void check_conductances(const CheckedNetwork& checked) {
    std::atomic<bool> infinite{false};
    for_each_span(static_cast<std::size_t>(checked.branch_count), ITEM_SPAN, checked.threads,
                  [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b)
            if (!std::isfinite(1.0 / checked.network.resistance[static_cast<Index>(b)]))
                infinite.store(true, std::memory_order_relaxed);
    });
    if (infinite.load()) throw AnalysisError("Branch conductance exceeds finite numerical range.");
}

void refuse_shared_ideal_contacts(const SimulationConfig& config, const std::vector<Port>& source_ports) {
    const auto& sources = config.sources;
    std::vector<std::vector<std::pair<Index, double>>> ideal_ports;
    for (std::size_t k = 0; k < sources.size(); ++k) {
        if (!sources[k].ideal) continue;
        std::vector<std::pair<Index, double>> identity;
        for (std::size_t j = 0; j < source_ports[k].indices.size(); ++j)
            identity.emplace_back(source_ports[k].indices[j], source_ports[k].weights[j]);
        std::sort(identity.begin(), identity.end());
        if (std::find(ideal_ports.begin(), ideal_ports.end(), identity) != ideal_ports.end())
            throw AnalysisError(
                "Two ideal sources share the same copper contact. Individual source currents would be "
                "indeterminate; combine them or use finite source resistances.");
        ideal_ports.push_back(std::move(identity));
    }
}

// Each source's internal resistance and the voltage its port must meet
// relative to its island's anchoring voltage.
void source_terms(const Terminals& t, const SimulationConfig& config, System& s) {
    const auto& sources = config.sources;
    const auto& source_ports = t.source_ports;
    const std::size_t p = sources.size();
    s.source_resistances.resize(p);
    s.port_voltage.resize(p);
    const auto anchored = island_voltages(t, config);
    for (std::size_t k = 0; k < p; ++k) {
        s.source_resistances[k] = sources[k].ideal ? 0.0 : sources[k].resistance;
        double weighted = 0.0;
        // A contact lies on one island (place_terminals), its source's.
        for (std::size_t j = 0; j < source_ports[k].indices.size(); ++j)
            weighted += source_ports[k].weights[j] *
                        anchored.at(t.component[static_cast<std::size_t>(source_ports[k].indices[j])]);
        s.port_voltage[k] = sources[k].voltage - weighted;
    }
}

// The equilibrated matrix, stamped entry by entry (s_r * m_rc * s_c) in a
// fixed order: the node diagonals, the plain branches, the barrels, then the
// sources; each block of columns takes its own entries in that order.
SparseMatrix stamp_matrix(const CheckedNetwork& checked, const System& s, const std::vector<std::int32_t>& active,
                          const RealArray& diagonal, const RealArray& scale) {
    const Network& network = checked.network;
    const EdgeArray& edges = checked.edges;
    const auto& spread = checked.spread;
    const auto& spread_terms = checked.spread_terms;
    const std::vector<Port>& source_ports = *s.source_ports;
    const std::vector<int>& position = s.position;
    const std::size_t p = source_ports.size();
    const Index n = s.n;
    const BranchReach& reach = checked.reach;
    const std::vector<Index> bounds = column_bounds(reach, active, s.size);
    return stamp_columns(s.size, bounds, checked.threads, [&](std::size_t block, auto& stamp) {
        // One product for both mirror entries, taken from the lower index, so
        // that the matrix is symmetric bit for bit (the Cholesky path checks).
        auto stamp_pair = [&](int r, int c, double v) {
            const int lo = std::min(r, c), hi = std::max(r, c);
            const double value = scale[lo] * v * scale[hi];
            stamp(r, c, value);
            stamp(c, r, value);
        };
        if (block < reach.blocks()) {
            for (Index j = bounds[block]; j < bounds[block + 1]; ++j) {
                const double d = diagonal[active[static_cast<std::size_t>(j)]];
                if (d != 0.0) stamp(j, j, scale[j] * d * scale[j]);
            }
            reach.each_branch(block, [&](Index b) {
                if (spread[static_cast<std::size_t>(b)]) return;
                const int a = position[edges(b, 0)], c = position[edges(b, 1)];
                if (a < 0) return;  // both ends lie on the same island
                stamp_pair(a, c, -(1.0 / network.resistance[b]));
            });
        }
        for (std::size_t k = 0; k < s.barrels.size(); ++k) {
            const auto& [b, u] = spread_terms[s.barrels[k]];
            const int col = static_cast<int>(n + static_cast<Index>(p + k));
            for (const auto& [node, w] : u) stamp_pair(position[node], col, w);
            stamp(col, col, scale[col] * -network.resistance[b] * scale[col]);
        }
        for (std::size_t k = 0; k < p; ++k) {
            const int col = static_cast<int>(n + static_cast<Index>(k));
            for (std::size_t j = 0; j < source_ports[k].indices.size(); ++j)
                stamp_pair(position[source_ports[k].indices[j]], col, -source_ports[k].weights[j]);
            if (s.source_resistances[k] != 0.0) stamp(col, col, scale[col] * -s.source_resistances[k] * scale[col]);
        }
    });
}

Eigen::MatrixXd scaled_right_hand_side(const System& s, const std::vector<std::int32_t>& active, const RealArray& scale,
                                       unsigned threads) {
    const Index n = s.n;
    const std::size_t p = s.port_voltage.size();
    Eigen::MatrixXd rhs(s.size, 1);
    for_each_span(static_cast<std::size_t>(n), ITEM_SPAN, threads, [&](std::size_t begin, std::size_t end) {
        LoadCursor load(s.loads);
        for (std::size_t j = begin; j < end; ++j)
            rhs(static_cast<Index>(j), 0) = -load.at(active[j]) * scale[static_cast<Index>(j)];
    });
    for (std::size_t k = 0; k < p; ++k)
        rhs(n + static_cast<Index>(k), 0) = -s.port_voltage[k] * scale[n + static_cast<Index>(k)];
    for (Index j = n + static_cast<Index>(p); j < s.size; ++j) rhs(j, 0) = 0.0;
    return rhs;
}

}  // namespace

System assemble(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t,
                const Progress& progress, const Cancel& cancel) {
    const EdgeArray& edges = checked.edges;
    const auto& spread_terms = checked.spread_terms;
    const std::size_t p = config.sources.size();

    report_progress(progress, "Stamping sparse conductance equations", 0.72);
    System s;
    s.assembly_started = now_seconds();
    check_conductances(checked);
    const RealArray diagonal = node_diagonal(checked);
    refuse_shared_ideal_contacts(config, t.source_ports);
    // Each pass below is linear in the network, but together they take
    // seconds on a million cells: a cancel is honoured between them.
    check_cancel(cancel);
    s.loads = node_loads(t, config);

    s.position = row_positions(t, checked.threads);
    const Index n = s.n = checked.count - t.floating;
    std::vector<std::int32_t> active(static_cast<std::size_t>(n));  // the powered nodes, ascending
    for_each_span(s.position.size(), ITEM_SPAN, checked.threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            if (s.position[i] >= 0) active[static_cast<std::size_t>(s.position[i])] = static_cast<std::int32_t>(i);
    });
    // A spread barrel couples the weighted means of its two ends: stamped as
    // g * u * u' it would fill a dense block over every land cell of both
    // ends (millions of entries for a large pad at a fine pitch). It gets a
    // current unknown of its own instead, bordering the node block like a
    // source: u' v - R i = 0, and i leaves the first end's cells by their
    // weights. Barrels on unpowered copper carry nothing and are left out.
    for (std::size_t k = 0; k < spread_terms.size(); ++k)
        if (s.position[edges(spread_terms[k].first, 0)] >= 0) s.barrels.push_back(k);
    s.size = n + static_cast<Index>(p) + static_cast<Index>(s.barrels.size());
    if (s.size > std::numeric_limits<int>::max() / 2)
        throw AnalysisError("The sparse system is too large for the solver.");

    s.source_ports = &t.source_ports;
    source_terms(t, config, s);
    const RealArray scale = row_scales(checked, s, diagonal);

    check_cancel(cancel);
    {
        SparseMatrix compressed = stamp_matrix(checked, s, active, diagonal, scale);
        s.equilibrated.swap(compressed);  // no copy: Eigen's sparse assignment would make one
    }
    s.scaled_rhs = scaled_right_hand_side(s, active, scale, checked.threads);
    return s;
}

}  // namespace ostrilo::ideal_ground
