// The equilibrated sparse system of the ideal-ground solve, stamped from the
// checked network and the placed terminals.
#include "ostrilo/solver/ideal_ground.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace ostrilo::ideal_ground {

namespace {

// Compressed-column matrix from coordinate entries, duplicates summed, rows
// ascending within each column: a counting sort by column, then by row.
SparseMatrix compress(Index size, const std::vector<int>& rows, const std::vector<int>& cols,
                      const std::vector<double>& vals) {
    const std::size_t nnz_in = vals.size();
    std::vector<int> start(static_cast<std::size_t>(size) + 1, 0);
    for (int c : cols) ++start[c + 1];
    for (Index c = 0; c < size; ++c) start[c + 1] += start[c];
    std::vector<int> order_rows(nnz_in);
    std::vector<double> order_vals(nnz_in);
    {
        std::vector<int> next(start.begin(), start.end() - 1);
        for (std::size_t k = 0; k < nnz_in; ++k) {
            int at = next[cols[k]]++;
            order_rows[at] = rows[k];
            order_vals[at] = vals[k];
        }
    }
    // Rows ascending within each column (an insertion sort keeps equal rows
    // in stamping order, so duplicates add up in that order), then merged
    // in place.
    SparseMatrix matrix(static_cast<int>(size), static_cast<int>(size));
    int* outer = matrix.outerIndexPtr();
    outer[0] = 0;
    std::size_t write = 0;
    std::vector<std::pair<int, double>> long_column;
    for (Index c = 0; c < size; ++c) {
        const int begin = start[c], end = start[c + 1];
        if (end - begin > 32) {
            // A long column (the source column of a large contact): a stable
            // sort instead of the quadratic insertion sort.
            long_column.clear();
            for (int k = begin; k < end; ++k) long_column.emplace_back(order_rows[k], order_vals[k]);
            std::stable_sort(long_column.begin(), long_column.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (int k = begin; k < end; ++k) {
                order_rows[k] = long_column[k - begin].first;
                order_vals[k] = long_column[k - begin].second;
            }
        }
        for (int k = begin + 1; k < end; ++k) {
            const int row = order_rows[k];
            const double val = order_vals[k];
            int at = k;
            for (; at > begin && order_rows[at - 1] > row; --at) {
                order_rows[at] = order_rows[at - 1];
                order_vals[at] = order_vals[at - 1];
            }
            order_rows[at] = row;
            order_vals[at] = val;
        }
        for (int k = begin; k < end;) {
            const int row = order_rows[k];
            double sum = 0.0;
            for (; k < end && order_rows[k] == row; ++k) sum += order_vals[k];
            order_rows[write] = row;
            order_vals[write] = sum;
            ++write;
        }
        outer[c + 1] = static_cast<int>(write);
    }
    matrix.resizeNonZeros(static_cast<Index>(write));
    std::copy(order_rows.begin(), order_rows.begin() + static_cast<std::ptrdiff_t>(write), matrix.innerIndexPtr());
    std::copy(order_vals.begin(), order_vals.begin() + static_cast<std::ptrdiff_t>(write), matrix.valuePtr());
    return matrix;
}

}  // namespace

// The plain branches' conductances summed at each node: the node rows'
// diagonal before equilibration.
RealArray node_diagonal(const CheckedNetwork& checked) {
    RealArray diagonal = RealArray::Zero(checked.count);
    for (Index b = 0; b < checked.branch_count; ++b) {
        if (checked.spread[static_cast<std::size_t>(b)]) continue;
        const double conductance = 1.0 / checked.network.resistance[b];
        diagonal[checked.edges(b, 0)] += conductance;
        diagonal[checked.edges(b, 1)] += conductance;
    }
    return diagonal;
}

// Per node: its row in the system (powered nodes in ascending order), -1
// when unpowered.
std::vector<int> row_positions(const Terminals& t) {
    std::vector<int> position(t.powered.size(), -1);
    int row = 0;
    for (std::size_t i = 0; i < t.powered.size(); ++i)
        if (t.powered[i]) position[i] = row++;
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
    for (std::size_t i = 0; i < count; ++i)
        if (position[i] >= 0) scale[position[i]] = 1.0 / std::sqrt(std::max(diagonal[static_cast<Index>(i)], 1.0));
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

RealArray branch_conductances(const Network& network, Index branch_count) {
    RealArray conductance(branch_count);
    for (Index b = 0; b < branch_count; ++b) {
        conductance[b] = 1.0 / network.resistance[b];
        if (!std::isfinite(conductance[b]))
            throw AnalysisError("Branch conductance exceeds finite numerical range.");
    }
    return conductance;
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

// The equilibrated matrix, stamped entry by entry: s_r * m_rc * s_c.
SparseMatrix stamp_matrix(const CheckedNetwork& checked, const System& s, const std::vector<Index>& active,
                          const RealArray& diagonal, const RealArray& conductance, const RealArray& scale,
                          const Cancel& cancel) {
    const Network& network = checked.network;
    const EdgeArray& edges = checked.edges;
    const auto& spread = checked.spread;
    const auto& spread_terms = checked.spread_terms;
    const std::vector<Port>& source_ports = *s.source_ports;
    const std::vector<int>& position = s.position;
    const std::size_t p = source_ports.size();
    const Index n = s.n;
    std::vector<int> rows, cols;
    std::vector<double> vals;
    std::size_t reserve = 4 * static_cast<std::size_t>(checked.branch_count) + 3 * p;
    for (const Port& port : source_ports) reserve += 2 * port.indices.size();
    for (std::size_t k : s.barrels) reserve += 2 * spread_terms[k].second.size() + 1;
    rows.reserve(reserve);
    cols.reserve(reserve);
    vals.reserve(reserve);
    auto stamp = [&](int r, int c, double v) {
        rows.push_back(r);
        cols.push_back(c);
        vals.push_back(v);
    };
    for (Index j = 0; j < n; ++j) {
        double d = diagonal[active[j]];
        if (d != 0.0) stamp(static_cast<int>(j), static_cast<int>(j), scale[j] * d * scale[j]);
    }
    // One product for both mirror entries, taken from the lower index, so
    // that the matrix is symmetric bit for bit (the Cholesky path checks).
    auto stamp_pair = [&](int r, int c, double v) {
        const int lo = std::min(r, c), hi = std::max(r, c);
        const double value = scale[lo] * v * scale[hi];
        stamp(r, c, value);
        stamp(c, r, value);
    };
    for (Index b = 0; b < checked.branch_count; ++b) {
        if (spread[static_cast<std::size_t>(b)]) continue;
        int a = position[edges(b, 0)], c = position[edges(b, 1)];
        if (a < 0) continue;  // both ends lie on the same island
        stamp_pair(a, c, -conductance[b]);
    }
    for (std::size_t k = 0; k < s.barrels.size(); ++k) {
        const auto& [b, u] = spread_terms[s.barrels[k]];
        const int col = static_cast<int>(n + static_cast<Index>(p + k));
        for (const auto& [node, w] : u) stamp_pair(position[node], col, w);
        stamp(col, col, scale[col] * -network.resistance[b] * scale[col]);
    }
    for (std::size_t k = 0; k < p; ++k) {
        int col = static_cast<int>(n + static_cast<Index>(k));
        for (std::size_t j = 0; j < source_ports[k].indices.size(); ++j)
            stamp_pair(position[source_ports[k].indices[j]], col, -source_ports[k].weights[j]);
        if (s.source_resistances[k] != 0.0) stamp(col, col, scale[col] * -s.source_resistances[k] * scale[col]);
    }
    check_cancel(cancel);
    return compress(s.size, rows, cols, vals);
}

Eigen::MatrixXd scaled_right_hand_side(const System& s, const std::vector<Index>& active, const RealArray& scale) {
    const Index n = s.n;
    const std::size_t p = s.port_voltage.size();
    Eigen::MatrixXd rhs(s.size, 1);
    {
        LoadCursor load(s.loads);
        for (Index j = 0; j < n; ++j) rhs(j, 0) = -load.at(active[j]) * scale[j];
    }
    for (std::size_t k = 0; k < p; ++k)
        rhs(n + static_cast<Index>(k), 0) = -s.port_voltage[k] * scale[n + static_cast<Index>(k)];
    for (Index j = n + static_cast<Index>(p); j < s.size; ++j) rhs(j, 0) = 0.0;
    return rhs;
}

}  // namespace

System assemble(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t,
                const Progress& progress, const Cancel& cancel) {
    const EdgeArray& edges = checked.edges;
    const Index count = checked.count;
    const auto& spread_terms = checked.spread_terms;
    const std::size_t p = config.sources.size();

    report_progress(progress, "Stamping sparse conductance equations", 0.72);
    System s;
    s.assembly_started = now_seconds();
    const RealArray conductance = branch_conductances(checked.network, checked.branch_count);
    const RealArray diagonal = node_diagonal(checked);
    refuse_shared_ideal_contacts(config, t.source_ports);
    // Each pass below is linear in the network, but together they take
    // seconds on a million cells: a cancel is honoured between them.
    check_cancel(cancel);
    s.loads = node_loads(t, config);

    std::vector<Index> active;  // the powered nodes, ascending
    s.position = row_positions(t);
    for (Index i = 0; i < count; ++i)
        if (t.powered[i]) active.push_back(i);
    const Index n = s.n = static_cast<Index>(active.size());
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
        SparseMatrix compressed = stamp_matrix(checked, s, active, diagonal, conductance, scale, cancel);
        s.equilibrated.swap(compressed);  // no copy: Eigen's sparse assignment would make one
    }
    s.scaled_rhs = scaled_right_hand_side(s, active, scale);
    return s;
}

}  // namespace ostrilo::ideal_ground
