// The circuit's linear system: copper, barrels, sources and resistive loads
// stamped in a fixed order, the right-hand side and the row scales.
#include "ostrilo/circuit/solve.hpp"

#include <algorithm>
#include <cmath>

namespace ostrilo::circuit {

namespace {

// A spread barrel couples the weighted mean voltages of its two ends.
// Stamped as g * u * u' it would fill a dense block over every land
// cell of both ends (tens of millions of entries for large pads at a
// fine pitch), so each gets a current unknown of its own, bordering
// the node block after the sources: u' v - R i = 0, and i leaves the
// first end's cells by their shares and enters the second's. Cells
// without a variable (an island's gauge, unpowered copper) take no
// part; a barrel with no such cell at all carries nothing.
std::vector<Index> barrels_with_unknowns(const Network& net, const std::vector<std::int32_t>& position) {
    std::vector<Index> barrels;
    for (const auto& [k, ends] : net.spread_ends) {
        bool reaches = false;
        for (const auto& end : ends)
            for (const auto& [node, w] : end) reaches = reaches || position[node] >= 0;
        if (reaches) barrels.push_back(k);
    }
    return barrels;
}

// Every branch's conductance (1 / R, worked out again where stamped rather
// than kept) is finite.
void check_conductances(const Network& net, unsigned threads) {
    if (any_of_items(static_cast<std::size_t>(net.resistance.size()), threads,
                     [&](std::size_t k) { return !std::isfinite(1.0 / net.resistance[static_cast<Index>(k)]); }))
        throw AnalysisError("Copper conductance exceeds the finite numerical range.");
}

// Load incidence on the node variables.
std::vector<Column> load_incidence(const std::vector<Column>& bl, const std::vector<std::int32_t>& position) {
    std::vector<Column> b(bl.size());
    for (std::size_t l = 0; l < bl.size(); ++l)
        for (const auto& [node, w] : bl[l])
            if (position[node] >= 0) b[l].emplace_back(position[node], w);
    return b;
}

// A resistive load stamped as g * b * b' would fill a dense block over
// every cell of both its terminals (memory growing with the square of
// a pad's cell count). Like a spread barrel it gets a current unknown
// of its own after the barrels: b' v - R i = -(b' offsets), and i
// leaves the power terminal's cells by their weights and enters the
// return terminal's.
std::vector<std::size_t> resistive_loads(const Vector& load_g) {
    std::vector<std::size_t> resistive;
    for (Index l = 0; l < load_g.size(); ++l)
        if (load_g[l] != 0.0) resistive.push_back(static_cast<std::size_t>(l));
    return resistive;
}

// Each row's scale from the magnitude of its diagonal.
Vector row_scales(const SparseMatrix& linear, Index size, unsigned threads) {
    Vector scale(size);
    for_each_span(static_cast<std::size_t>(size), ITEM_SPAN, threads, [&](std::size_t first, std::size_t last) {
        for (Index c = static_cast<Index>(first); c < static_cast<Index>(last); ++c) {
            scale[c] = 1.0;
            for (SparseMatrix::InnerIterator it(linear, c); it; ++it)
                if (it.row() == c) scale[c] = 1.0 / std::sqrt(std::max(std::abs(it.value()), 1.0));
        }
    });
    return scale;
}

}  // namespace

void CircuitSolve::assemble() {
    const double assembly_started = now_seconds();
    const Index a_count = static_cast<Index>(active_.size());
    const Index s_count = static_cast<Index>(config_.sources.size());
    const Index l_count = static_cast<Index>(config_.loads.size());
    barrels_ = barrels_with_unknowns(net_, position_);
    const Index resistive_row = a_count + s_count + static_cast<Index>(barrels_.size());
    check_conductances(net_, threads_);

    ws_ = coupling(source_pairs_);
    bl_ = coupling(load_pairs_);
    source_r_ = Vector::Zero(s_count);
    for (Index s = 0; s < s_count; ++s)
        source_r_[s] = config_.sources[s].ideal ? 0.0 : config_.sources[s].resistance;
    b_ = load_incidence(bl_, position_);

    load_cc_ = Vector::Zero(l_count);
    load_g_ = Vector::Zero(l_count);
    load_p_ = Vector::Zero(l_count);
    for (Index l = 0; l < l_count; ++l) {
        const Load& load = config_.loads[l];
        if (load.kind == LOAD_CONSTANT_CURRENT) load_cc_[l] = load.current;
        if (load.kind == LOAD_CONSTANT_RESISTANCE) load_g_[l] = 1.0 / load.resistance;
        if (load.kind == LOAD_CONSTANT_POWER) load_p_[l] = load.power;
    }
    resistive_ = resistive_loads(load_g_);
    size_ = resistive_row + static_cast<Index>(resistive_.size());
    {
        SparseMatrix compressed = stamped(resistive_row);
        linear_.swap(compressed);  // Eigen's sparse assignment would copy it
    }
    right_hand_side(resistive_row);
    scale_ = row_scales(linear_, size_, threads_);
    assembly_seconds_ = now_seconds() - assembly_started;

    report_progress(progress_, "Solving differential source/load equations", 0.8);
    first_solve();

    current_scale_ = 1.0;
    const double cc = load_cc_.sum();
    if (cc > current_scale_) current_scale_ = cc;
    const double cp = load_p_.sum() / std::max(std::abs(config_.sources.front().voltage), 0.1);
    if (cp > current_scale_) current_scale_ = cp;
}

// Copper, then barrels, sources and resistive loads, always in this order;
// each block of columns takes its own stamps in that order.
SparseMatrix CircuitSolve::stamped(Index resistive_row) const {
    const Index a_count = static_cast<Index>(active_.size());
    const Index s_count = static_cast<Index>(config_.sources.size());
    const auto pos_a = [&](Index k) { return position_[net_.edges(k, 0)]; };
    const auto pos_b = [&](Index k) { return position_[net_.edges(k, 1)]; };
    const auto plain = [&](Index k) { return !spread_[static_cast<std::size_t>(k)]; };
    const auto g = [&](Index k) { return 1.0 / net_.resistance[k]; };
    const std::vector<std::int64_t> bounds = column_bounds(reach_, active_, size_);
    return stamp_columns(size_, bounds, threads_, [&](std::size_t block, auto& stamp) {
        if (block < reach_.blocks()) {
            // Copper in four runs (first ends, second ends, then the two
            // off-diagonals), so repeated positions always add up in the
            // same order. The diagonal's stamps, the first two runs, are
            // summed here in that order, one stamp per column, as the matrix
            // would sum them; only they fall on the diagonal.
            const Index lo = bounds[block], hi = bounds[block + 1];
            std::vector<double> diagonal(static_cast<std::size_t>(hi - lo), 0.0);
            std::vector<char> stamped(diagonal.size(), 0);
            for (int side = 0; side < 2; ++side)
                reach_.each_branch(block, [&](Index k) {
                    const Index j = position_[net_.edges(k, side)];
                    if (j < lo || j >= hi || !plain(k)) return;
                    diagonal[static_cast<std::size_t>(j - lo)] += g(k);
                    stamped[static_cast<std::size_t>(j - lo)] = 1;
                });
            for (Index j = lo; j < hi; ++j)
                if (stamped[static_cast<std::size_t>(j - lo)]) stamp(j, j, diagonal[static_cast<std::size_t>(j - lo)]);
            reach_.each_branch(block, [&](Index k) {
                if (pos_a(k) >= 0 && pos_b(k) >= 0 && plain(k)) stamp(pos_a(k), pos_b(k), -g(k));
            });
            reach_.each_branch(block, [&](Index k) {
                if (pos_a(k) >= 0 && pos_b(k) >= 0 && plain(k)) stamp(pos_b(k), pos_a(k), -g(k));
            });
        }
        for (std::size_t b = 0; b < barrels_.size(); ++b) {
            const Index k = barrels_[b];
            const Index row = a_count + s_count + static_cast<Index>(b);
            const auto& ends = net_.spread_ends.at(k);
            for (int side = 0; side < 2; ++side)
                for (const auto& [node, w] : ends[static_cast<std::size_t>(side)])
                    if (position_[node] >= 0) {
                        const double share = side == 0 ? w : -w;
                        stamp(position_[node], row, share);
                        stamp(row, position_[node], share);
                    }
            stamp(row, row, -net_.resistance[k]);
        }
        for (Index s = 0; s < s_count; ++s)
            for (const auto& [node, w] : ws_[s])
                if (position_[node] >= 0) {
                    stamp(position_[node], a_count + s, -w);
                    stamp(a_count + s, position_[node], -w);
                }
        for (Index s = 0; s < s_count; ++s)
            if (source_r_[s] != 0.0) stamp(a_count + s, a_count + s, -source_r_[s]);
        for (std::size_t r = 0; r < resistive_.size(); ++r) {
            const std::size_t l = resistive_[r];
            const Index row = resistive_row + static_cast<Index>(r);
            for (const auto& [k, w] : b_[l]) {
                stamp(k, row, w);
                stamp(row, k, w);
            }
            stamp(row, row, -config_.loads[l].resistance);
        }
    });
}

void CircuitSolve::right_hand_side(Index resistive_row) {
    const Index a_count = static_cast<Index>(active_.size());
    const Index s_count = static_cast<Index>(config_.sources.size());
    const Index l_count = static_cast<Index>(config_.loads.size());
    rhs_ = Vector::Zero(size_);
    // dot(column, node_offsets()), reading the offsets of the column's nodes only.
    const auto offset_dot = [&](const Column& column) {
        double sum = 0.0;
        for (const auto& [node, w] : column) sum += w * island_offset_at(node);
        return sum;
    };
    for (Index s = 0; s < s_count; ++s) rhs_[a_count + s] = -config_.sources[s].voltage + offset_dot(ws_[s]);
    port_offset_ = Vector::Zero(l_count);
    for (Index l = 0; l < l_count; ++l) port_offset_[l] = offset_dot(bl_[l]);
    for (std::size_t r = 0; r < resistive_.size(); ++r)
        rhs_[resistive_row + static_cast<Index>(r)] = -port_offset_[static_cast<Index>(resistive_[r])];
    constant_ = Vector::Zero(size_);
    for (Index l = 0; l < l_count; ++l)
        for (const auto& [k, w] : b_[l]) constant_[k] += w * load_cc_[l];
}

}  // namespace ostrilo::circuit
