// A candidate solution turned into node voltages, branch and port currents,
// and the residual and conservation checks that accept or refuse it.
#include "ostrilo/circuit/solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "ostrilo/text.hpp"

namespace ostrilo::circuit {

// Per node: the current the sources deliver there less what the loads draw,
// each sum taken in port order. Only the ports' cells carry any.
Vector CircuitSolve::port_injections(const Reconstruction& r) const {
    std::map<Index, double> supplied, drawn;
    for (std::size_t s = 0; s < ws_.size(); ++s)
        for (const auto& [node, w] : ws_[s]) supplied[node] += w * r.source_i[static_cast<Index>(s)];
    for (std::size_t l = 0; l < bl_.size(); ++l)
        for (const auto& [node, w] : bl_[l]) drawn[node] += w * r.load_i[static_cast<Index>(l)];
    Vector injections(n_);
    for_each_span(static_cast<std::size_t>(n_), ITEM_SPAN, threads_, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) injections[static_cast<Index>(i)] = 0.0;
    });
    for (const auto& [node, current] : supplied) injections[node] = current;
    for (const auto& [node, current] : drawn) injections[node] = injections[node] - current;
    return injections;
}

// The largest imbalance of a powered node's currents (NaN passed over), node
// block by node block: each node's outflow adds its branches' terms in
// branch order, first ends first, as one pass over the network adds them.
double CircuitSolve::worst_imbalance(const Reconstruction& r) const {
    std::vector<double> worst(reach_.blocks(), 0.0);
    reach_.for_each_block(threads_, [&](std::size_t block, Index first, Index last) {
        std::vector<double> outflow(static_cast<std::size_t>(last - first), 0.0);
        for (int side = 0; side < 2; ++side)
            reach_.each_branch(block, [&](Index k) {
                const double current = std::isnan(r.branch[k]) ? 0.0 : r.branch[k];
                for_end(k, side, [&](Index node, double w) {
                    if (node < first || node >= last) return;
                    double& out = outflow[static_cast<std::size_t>(node - first)];
                    out = side == 0 ? out + current * w : out - current * w;
                });
            });
        for (Index i = first; i < last; ++i)
            if (powered_[i])
                worst[block] = std::max(worst[block],
                                        std::abs(outflow[static_cast<std::size_t>(i - first)] - r.injections[i]));
    });
    double all = 0.0;
    for (double block : worst) all = std::max(all, block);
    return all;
}

Reconstruction CircuitSolve::reconstruct(const Vector& answer) const {
    const Index e = net_.edges.rows();
    const Index a_count = static_cast<Index>(active_.size());
    const Index s_count = static_cast<Index>(ws_.size());
    const Index l_count = static_cast<Index>(bl_.size());
    Reconstruction r;
    Vector delta(n_);
    for_each_span(static_cast<std::size_t>(n_), ITEM_SPAN, threads_, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i)
            delta[static_cast<Index>(i)] = position_[i] >= 0 ? answer[position_[i]] : NaN;
    });
    for (Index gauge : gauges_) delta[gauge] = 0.0;
    r.voltage = node_offsets();
    for_each_span(static_cast<std::size_t>(n_), ITEM_SPAN, threads_, [&](std::size_t first, std::size_t last) {
        for (Index i = static_cast<Index>(first); i < static_cast<Index>(last); ++i) r.voltage[i] += delta[i];
    });

    if (!config_.ideal_ground) {
        // Each floating source circuit reads 0 V at its first source's return terminal.
        std::unordered_map<Index, double> shift;
        for (const PortPair& pair : source_pairs_) {
            const Index group = circuit_[pair.pos.indices.front()];
            if (shift.count(group)) continue;
            double reference = 0.0;
            for (std::size_t i = 0; i < pair.neg.indices.size(); ++i)
                reference += pair.neg.weights[i] * r.voltage[pair.neg.indices[i]];
            shift.emplace(group, reference);
        }
        for_each_span(static_cast<std::size_t>(n_), ITEM_SPAN, threads_, [&](std::size_t first, std::size_t last) {
            for (Index i = static_cast<Index>(first); i < static_cast<Index>(last); ++i)
                if (powered_[i]) r.voltage[i] -= shift.at(circuit_[i]);
        });
    }

    r.branch.resize(e);
    for_each_span(static_cast<std::size_t>(e), ITEM_SPAN, threads_, [&](std::size_t first, std::size_t last) {
        for (Index k = static_cast<Index>(first); k < static_cast<Index>(last); ++k)
            r.branch[k] = (delta[net_.edges(k, 0)] - delta[net_.edges(k, 1)]) / net_.resistance[k];
    });
    for (const auto& [k, ends] : net_.spread_ends) {
        double drop = 0.0;
        for (const auto& [node, w] : ends[0]) drop += w * delta[node];
        for (const auto& [node, w] : ends[1]) drop -= w * delta[node];
        r.branch[k] = drop / net_.resistance[k];
    }

    r.port_v.resize(l_count);
    r.load_i.resize(l_count);
    for (Index l = 0; l < l_count; ++l) {
        r.port_v[l] = dot(bl_[l], r.voltage, true);
        double current = load_cc_[l] + load_g_[l] * r.port_v[l];
        if (load_p_[l] > 0.0) current += load_p_[l] / r.port_v[l];
        r.load_i[l] = current;
    }
    r.source_i = answer.segment(a_count, s_count);

    r.injections = port_injections(r);
    const double worst = worst_imbalance(r);
    const double delivered = r.source_i.cwiseAbs().sum();
    r.divisor = delivered > current_scale_ ? delivered : current_scale_;
    r.residual = worst / r.divisor;

    double port_residual = 0.0;
    for (Index s = 0; s < s_count; ++s) {
        const double error =
            (dot(ws_[s], r.voltage, true) - config_.sources[s].voltage) + source_r_[s] * r.source_i[s];
        port_residual = std::max(port_residual, std::abs(error));
    }
    r.port_residual = port_residual;
    return r;
}

Totals CircuitSolve::totals_of(const Reconstruction& r) const {
    Totals t;
    t.loss.resize(r.branch.size());
    for_each_span(static_cast<std::size_t>(r.branch.size()), ITEM_SPAN, threads_,
                  [&](std::size_t first, std::size_t last) {
        for (Index k = static_cast<Index>(first); k < static_cast<Index>(last); ++k)
            t.loss[k] = (r.branch[k] * r.branch[k]) * net_.resistance[k];
    });
    for (Index k = 0; k < t.loss.size(); ++k)
        if (!std::isnan(t.loss[k])) t.copper += t.loss[k];
    for (Index s = 0; s < r.source_i.size(); ++s) {
        t.source_loss += r.source_i[s] * r.source_i[s] * source_r_[s];
        t.source_power += r.source_i[s] * config_.sources[s].voltage;
    }
    for (Index l = 0; l < r.load_i.size(); ++l) t.load_power += r.load_i[l] * r.port_v[l];
    t.balance = r.source_i.sum() - r.load_i.sum();
    t.power_balance = ((t.source_power - t.load_power) - t.copper) - t.source_loss;
    return t;
}

// The node equations add terms far larger than their sum where the copper
// conductance is high: every deviation carries the source's internal drop,
// and a conductance of 1e9 S turns its last bit into nanoamperes at every
// node. The sums of the conservation checks add those errors over all the
// nodes, so they are allowed ten units of rounding of every term added.
Rounding CircuitSolve::rounding_of(const Vector& answer, const Reconstruction& r) const {
    const Index a_count = static_cast<Index>(active_.size());
    Vector terms = Vector::Zero(a_count);
    for (Index c = 0; c < linear_.outerSize(); ++c)
        for (SparseMatrix::InnerIterator it(linear_, c); it; ++it)
            if (it.row() < a_count) terms[it.row()] += std::abs(it.value() * answer[c]);
    for (std::size_t l = 0; l < b_.size(); ++l)
        for (const auto& [k, w] : b_[l]) terms[k] += std::abs(w * r.load_i[static_cast<Index>(l)]);
    Rounding out;
    constexpr double units = 10.0 * std::numeric_limits<double>::epsilon();
    for (Index k = 0; k < a_count; ++k) {
        out.current += terms[k];
        out.power += terms[k] * std::abs(r.voltage[active_[k]]);
    }
    out.current *= units;
    out.power *= units;
    return out;
}

// The first failed solution check's sentence, if any. The bounds scale with
// the currents and powers of the solution, loads included, so a demand far
// above the sources' delivery is measured against itself.
std::optional<std::string> CircuitSolve::solution_fault(const Vector& answer, const Reconstruction& r, const Totals& t) const {
    const double t1 = std::max({config_.tolerance, config_.nonlinear_tolerance, 1e-12});
    const double t2 = std::max(config_.tolerance, 1e-12);
    const double first_voltage = std::abs(config_.sources.front().voltage);
    const Rounding rounding = rounding_of(answer, r);
    if (r.residual > t1 * 10.0 + rounding.current / r.divisor ||
        r.port_residual > t2 * std::max(1.0, first_voltage) * 10.0)
        return "Circuit conservation/port residual exceeds tolerance: " + fmt_g(r.residual, 3) + ", " +
               fmt_g(r.port_residual, 3) + " V.";
    const double currents = std::max({1.0, r.source_i.cwiseAbs().sum(), r.load_i.cwiseAbs().sum()});
    const double powers =
        std::max({1.0, std::abs(t.source_power), std::abs(t.load_power), t.copper + t.source_loss});
    if (std::abs(t.balance) > t1 * currents * 10.0 + rounding.current ||
        std::abs(t.power_balance) > t1 * powers * 10.0 + rounding.power)
        return "Current/power conservation failed: " + fmt_g(t.balance, 6) + " A, " + fmt_g(t.power_balance, 6) +
               " W.";
    return std::nullopt;
}

std::optional<std::string> CircuitSolve::solution_fault(const Vector& answer) const {
    const Reconstruction r = reconstruct(answer);
    return solution_fault(answer, r, totals_of(r));
}

}  // namespace ostrilo::circuit
