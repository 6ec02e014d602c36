#include "ostrilo/solver.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <tuple>
#include <utility>

#include "ostrilo/cache.hpp"
#include "ostrilo/circuit.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/reserve.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {

namespace {

using Index = std::int64_t;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One terminal placed on copper: distinct node indices and weights summing to one.
struct Port {
    std::vector<Index> indices;
    std::vector<double> weights;
};

Port resolve(const Network& network, const SimulationConfig& config, Index count, const std::string& contact,
             const std::string& role) {
    const std::string head = role + " contact " + repr(contact);
    auto found = network.contact_nodes.find(contact);
    if (found == network.contact_nodes.end())
        throw AnalysisError(head + " does not resolve to copper on " + config.power_net +
                            ". Select a pad/via on this net.");
    const Index node = found->second;
    if (node < 0 || node >= count) throw AnalysisError(head + " has an invalid copper node.");
    ContactWeights single{{node, 1.0}};
    const ContactWeights* weighted = &single;
    if (auto w = network.contact_weights.find(contact); w != network.contact_weights.end()) weighted = &w->second;
    if (weighted->empty()) throw AnalysisError(head + " has no copper area weights.");
    Port port;
    port.indices.reserve(weighted->size());
    port.weights.reserve(weighted->size());
    for (const auto& [index, weight] : *weighted) {
        if (index < 0 || index >= count) throw AnalysisError(head + " has an invalid weighted copper node.");
        if (!std::isfinite(weight) || weight <= 0.0) throw AnalysisError(head + " has invalid copper area weights.");
        port.indices.push_back(index);
        port.weights.push_back(weight);
    }
    auto sorted = port.indices;
    std::sort(sorted.begin(), sorted.end());
    double total = 0.0;
    for (double w : port.weights) total += w;
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() || std::abs(total - 1.0) > 1e-08)
        throw AnalysisError(head + " weights must sum to one on distinct copper nodes.");
    for (double& w : port.weights) w /= total;
    return port;
}

// Island labels by union-find over every branch, whatever its kind; a label
// is the smallest node index of its island. The labels live through the
// factorisation, so they take 32 bits (the caller has checked the count).
using Label = std::int32_t;
std::vector<Label> islands(Index count, const EdgeArray& edges,
                           const std::map<std::int64_t, std::array<ContactWeights, 2>>& spread_ends) {
    std::vector<Label> parent(static_cast<std::size_t>(count));
    std::iota(parent.begin(), parent.end(), Label{0});
    auto find = [&](Label i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    };
    for (Index b = 0; b < edges.rows(); ++b) {
        Label ra = find(static_cast<Label>(edges(b, 0))), rb = find(static_cast<Label>(edges(b, 1)));
        if (ra == rb) continue;
        if (ra < rb) parent[rb] = ra;
        else parent[ra] = rb;
    }
    // A spread barrel end joins every land cell it takes current from.
    for (const auto& [b, ends] : spread_ends)
        for (const auto& end : ends)
            for (const auto& [node, w] : end) {
                Label ra = find(static_cast<Label>(edges(b, 0))), rb = find(static_cast<Label>(node));
                if (ra == rb) continue;
                if (ra < rb) parent[rb] = ra;
                else parent[ra] = rb;
            }
    for (Label i = 0; i < static_cast<Label>(count); ++i) parent[i] = find(i);
    return parent;
}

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

// Largest finite-or-infinite value skipping NaN; NaN when nothing is left.
double nan_max(const RealArray& values) {
    double best = NaN;
    for (Index i = 0; i < values.size(); ++i) {
        double v = values[i];
        if (std::isnan(v)) continue;
        if (std::isnan(best) || v > best) best = v;
    }
    return best;
}

double nan_min(const RealArray& values) {
    double best = NaN;
    for (Index i = 0; i < values.size(); ++i) {
        double v = values[i];
        if (std::isnan(v)) continue;
        if (std::isnan(best) || v < best) best = v;
    }
    return best;
}

// "Via" for "via", "Pad Barrel" for "pad barrel".
std::string title_case(const std::string& text) {
    std::string out = text;
    bool start = true;
    for (char& c : out) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            c = start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                      : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            start = false;
        } else {
            start = true;
        }
    }
    return out;
}

// The meshing's seconds per step; per rail for a joined two-rail network.
Json timings_json(const Network& network) {
    Json out = Json::object();
    if (!network.rail_timings.empty()) {
        for (const auto& [rail, timings] : network.rail_timings) {
            Json one = Json::object();
            for (const auto& [name, seconds] : timings) one[name] = seconds;
            out[rail] = std::move(one);
        }
        return out;
    }
    for (const auto& [name, seconds] : network.timings) out[name] = seconds;
    return out;
}

// The residual checks, balance checks and limit margins never go below this
// floor, whatever tolerance the set-up asks for.
double tolerance_floor(const SimulationConfig& config) { return std::max(config.tolerance, 1e-12); }

// The network once its checks have passed: every later stage indexes nodes
// and branches without checking again.
struct CheckedNetwork {
    const Network& network;
    const EdgeArray& edges;
    Index count = 0;
    Index branch_count = 0;
    // Per branch: its ends are spread over land cells (a barrel).
    std::vector<char> spread;
    // The spread barrels: the cells of each end with their signed shares
    // (first end positive), in branch order.
    std::vector<std::pair<Index, std::vector<std::pair<Index, double>>>> spread_terms;

    // The current a branch carries from its first end to its second.
    double branch_flow(Index b, const RealArray& v) const {
        if (!spread[static_cast<std::size_t>(b)]) return (v[edges(b, 0)] - v[edges(b, 1)]) / network.resistance[b];
        double drop = 0.0;
        for (int side = 0; side < 2; ++side)
            for (const auto& [node, w] : network.spread_ends.at(b)[static_cast<std::size_t>(side)])
                drop += (side == 0 ? w : -w) * v[node];
        return drop / network.resistance[b];
    }
    // Calls fn(node, share) for the cells at one end of a branch.
    template <class Fn>
    void for_each_end(Index b, int side, Fn&& fn) const {
        if (!spread[static_cast<std::size_t>(b)]) {
            fn(static_cast<Index>(edges(b, side)), 1.0);
            return;
        }
        for (const auto& [node, w] : network.spread_ends.at(b)[static_cast<std::size_t>(side)]) fn(node, w);
    }
};

// The network checks, in their order; the first failure ends the run.
CheckedNetwork check_network(const Network& network) {
    const Index count = static_cast<Index>(network.cells.size());
    const Index branch_count = network.resistance.size();
    if (count == 0) throw AnalysisError("The electrical network contains no copper nodes.");
    const EdgeArray& edges = network.edges;
    if (edges.rows() != branch_count || edges.cols() != 2) throw AnalysisError("Invalid branch node index array.");
    if (branch_count > 0) {
        const bool low = edges.minCoeff() < 0;
        const bool high = !low && edges.maxCoeff() >= count;
        bool same = false;
        if (!low && !high)
            for (Index b = 0; b < branch_count && !same; ++b) same = edges(b, 0) == edges(b, 1);
        if (low || high || same) throw AnalysisError("A branch references an invalid or identical pair of nodes.");
    }
    for (const auto& [b, ends] : network.spread_ends) {
        bool bad = b < 0 || b >= branch_count;
        for (const auto& end : ends)
            for (const auto& [node, w] : end) bad = bad || node < 0 || node >= count || !(w > 0.0 && w <= 1.0);
        if (bad) throw AnalysisError("A branch references an invalid or identical pair of nodes.");
    }
    CheckedNetwork checked{network, edges, count, branch_count,
                           std::vector<char>(static_cast<std::size_t>(branch_count), 0), {}};
    for (const auto& [b, ends] : network.spread_ends) {
        checked.spread[static_cast<std::size_t>(b)] = 1;
        std::vector<std::pair<Index, double>> u;
        for (const auto& [node, w] : ends[0]) u.emplace_back(node, w);
        for (const auto& [node, w] : ends[1]) u.emplace_back(node, -w);
        checked.spread_terms.emplace_back(b, std::move(u));
    }
    const std::pair<const RealArray*, const char*> branch_arrays[] = {
        {&network.resistance, "resistance"}, {&network.area, "cross-section"}, {&network.length, "length"}};
    for (const auto& [array, name] : branch_arrays) {
        bool bad = array->size() != branch_count;
        for (Index b = 0; !bad && b < branch_count; ++b) bad = !std::isfinite((*array)[b]);
        for (Index b = 0; !bad && b < branch_count; ++b) bad = (*array)[b] <= 0.0;
        if (bad) throw AnalysisError(std::string("Every branch ") + name + " must be finite and positive.");
    }
    if (static_cast<Index>(network.kinds.size()) != branch_count ||
        static_cast<Index>(network.item_ids.size()) != branch_count)
        throw AnalysisError("Missing branch geometry identity or type.");
    for (const Cell& cell : network.cells)
        if (!std::isfinite(cell.x) || !std::isfinite(cell.y) || !std::isfinite(cell.thickness) ||
            cell.thickness <= 0.0)
            throw AnalysisError("A copper cell has invalid coordinates or thickness.");
    return checked;
}

// Sources and loads placed on copper and the islands. The voltage each
// powered island is anchored at is looked up by its label (island_voltages)
// rather than kept per node: these arrays are alive at the factorisation's
// peak.
struct Terminals {
    std::vector<Port> source_ports, load_ports;
    std::vector<Label> component;  // island label per node
    std::vector<char> powered;     // per node: its island holds a source
    Index floating = 0;            // nodes on islands without a source
    double reference = 0.0;        // the first source's voltage
    std::vector<std::string> messages;  // the run's warnings, starting with the network's
};

Terminals place_terminals(const CheckedNetwork& checked, const SimulationConfig& config) {
    const Network& network = checked.network;
    const Index count = checked.count;
    const auto& sources = config.sources;
    const auto& loads = config.loads;
    const std::size_t p = sources.size();
    Terminals t;
    for (const Source& s : sources)
        t.source_ports.push_back(resolve(network, config, count, s.contact, "Source " + s.name));
    for (const Load& l : loads) t.load_ports.push_back(resolve(network, config, count, l.contact, "Load " + l.name));

    if (count > std::numeric_limits<Label>::max() / 2)
        throw AnalysisError("The sparse system is too large for the solver.");
    t.component = islands(count, checked.edges, network.spread_ends);
    const std::vector<Label>& component = t.component;
    auto check_span = [&](const Port& port, const std::string& role) {
        for (Index j : port.indices)
            if (component[j] != component[port.indices.front()])
                throw AnalysisError(role +
                                    " contact spans disconnected copper fragments. Choose a contact on one "
                                    "connected copper region.");
    };
    for (std::size_t k = 0; k < p; ++k) check_span(t.source_ports[k], "Source " + sources[k].name);
    for (std::size_t k = 0; k < loads.size(); ++k) check_span(t.load_ports[k], "Load " + loads[k].name);

    // A node is powered exactly when its island carries a source.
    std::vector<char> island_powered(static_cast<std::size_t>(count), 0);  // by island label
    for (std::size_t k = 0; k < p; ++k) island_powered[component[t.source_ports[k].indices.front()]] = 1;
    t.powered.assign(static_cast<std::size_t>(count), 0);
    for (Index i = 0; i < count; ++i) {
        t.powered[i] = island_powered[component[i]];
        if (!t.powered[i]) ++t.floating;
    }
    for (std::size_t k = 0; k < loads.size(); ++k)
        if (loads[k].current > 0.0 && !t.powered[t.load_ports[k].indices.front()])
            throw AnalysisError("Disconnected load " + loads[k].name + " (" + loads[k].contact +
                                "): no source reaches this copper island.");

    t.messages = network.warnings;
    if (config.tolerance < 1e-12)
        t.messages.push_back(
            "Requested solver tolerance is below 1e-12; residual and conservation acceptance use a 1e-12 "
            "numerical floor.");
    if (t.floating > 0)
        t.messages.push_back(thousands(t.floating) +
                             " floating copper nodes have no source; results on those islands are UNKNOWN (NaN).");
    t.reference = sources.front().voltage;
    if (p >= 2)
        t.messages.push_back("Voltage drop on each copper island is measured from the first configured source on "
                             "that island; source " + sources.front().name + " (" + fmt_g(t.reference, 6) +
                             " V) is the first configured source.");
    return t;
}

// Each powered island's anchoring voltage by island label: that of the first
// source on it.
std::unordered_map<Label, double> island_voltages(const Terminals& t, const SimulationConfig& config) {
    std::unordered_map<Label, double> out;
    for (std::size_t k = 0; k < t.source_ports.size(); ++k)
        out.emplace(t.component[static_cast<std::size_t>(t.source_ports[k].indices.front())], config.sources[k].voltage);
    return out;
}

// Per node: its island's anchoring voltage, NaN when unpowered.
RealArray island_reference(const Terminals& t, const SimulationConfig& config) {
    const auto anchored = island_voltages(t, config);
    RealArray out(static_cast<Index>(t.component.size()));
    for (std::size_t i = 0; i < t.component.size(); ++i) {
        auto found = anchored.find(t.component[i]);
        out[static_cast<Index>(i)] = found != anchored.end() ? found->second : NaN;
    }
    return out;
}

// The load current drawn at each loaded node, ascending by node. Each sum
// adds the loads' shares in the order a per-node array would (loads in
// order, then their cells), so the figures are the same bit for bit, but a
// whole net costs no per-node array for a few loaded pads.
std::vector<std::pair<Index, double>> node_loads(const Terminals& t, const SimulationConfig& config) {
    struct Term {
        Index node;
        double value;
    };
    std::vector<Term> terms;
    for (std::size_t k = 0; k < config.loads.size(); ++k)
        for (std::size_t j = 0; j < t.load_ports[k].indices.size(); ++j)
            terms.push_back({t.load_ports[k].indices[j], config.loads[k].current * t.load_ports[k].weights[j]});
    std::stable_sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) { return a.node < b.node; });
    std::vector<std::pair<Index, double>> out;
    for (std::size_t k = 0; k < terms.size();) {
        const Index node = terms[k].node;
        double sum = 0.0;
        for (; k < terms.size() && terms[k].node == node; ++k) sum += terms[k].value;
        out.emplace_back(node, sum);
    }
    return out;
}

// Walks node_loads in ascending node order: the load at each node asked for.
class LoadCursor {
public:
    explicit LoadCursor(const std::vector<std::pair<Index, double>>& loads) : loads_(loads) {}
    double at(Index node) {
        while (next_ < loads_.size() && loads_[next_].first < node) ++next_;
        return next_ < loads_.size() && loads_[next_].first == node ? loads_[next_].second : 0.0;
    }

private:
    const std::vector<std::pair<Index, double>>& loads_;
    std::size_t next_ = 0;
};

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

// The equilibrated sparse system: one island-relative voltage per powered
// node (in `active` order), one current per source, then one current per
// spread barrel on powered copper.
struct System {
    double assembly_started = 0.0;
    std::vector<int> position;   // per node: its row, -1 when unpowered; released before the factorisation
    Index n = 0;                 // powered nodes (rows in ascending node order)
    Index size = 0;              // rows
    std::vector<std::pair<Index, double>> loads;  // node_loads
    std::vector<double> source_resistances, port_voltage;  // per source
    std::vector<std::size_t> barrels;  // the spread barrels with a row, into spread_terms
    const std::vector<Port>* source_ports = nullptr;
    SparseMatrix equilibrated;
    Eigen::MatrixXd scaled_rhs;
};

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

System assemble(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t,
                const Progress& progress, const Cancel& cancel) {
    const Network& network = checked.network;
    const EdgeArray& edges = checked.edges;
    const Index count = checked.count;
    const Index branch_count = checked.branch_count;
    const auto& spread = checked.spread;
    const auto& spread_terms = checked.spread_terms;
    const auto& sources = config.sources;
    const std::size_t p = sources.size();
    const auto& source_ports = t.source_ports;

    report_progress(progress, "Stamping sparse conductance equations", 0.72);
    System s;
    s.assembly_started = now_seconds();
    RealArray conductance(branch_count);
    for (Index b = 0; b < branch_count; ++b) {
        conductance[b] = 1.0 / network.resistance[b];
        if (!std::isfinite(conductance[b]))
            throw AnalysisError("Branch conductance exceeds finite numerical range.");
    }
    const RealArray diagonal = node_diagonal(checked);
    {
        std::vector<std::vector<std::pair<Index, double>>> ideal_ports;
        for (std::size_t k = 0; k < p; ++k) {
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
    // Each pass below is linear in the network, but together they take
    // seconds on a million cells: a cancel is honoured between them.
    check_cancel(cancel);
    s.loads = node_loads(t, config);

    std::vector<Index> active;  // the powered nodes, ascending
    std::vector<int>& position = s.position;
    position = row_positions(t);
    for (Index i = 0; i < count; ++i)
        if (t.powered[i]) active.push_back(i);
    const Index n = s.n = static_cast<Index>(active.size());
    // A spread barrel couples the weighted means of its two ends: stamped as
    // g * u * u' it would fill a dense block over every land cell of both
    // ends (millions of entries for a large pad at a fine pitch). It gets a
    // current unknown of its own instead, bordering the node block like a
    // source: u' v - R i = 0, and i leaves the first end's cells by their
    // weights. Barrels on unpowered copper carry nothing and are left out.
    std::vector<std::size_t>& barrels = s.barrels;
    for (std::size_t k = 0; k < spread_terms.size(); ++k)
        if (position[edges(spread_terms[k].first, 0)] >= 0) barrels.push_back(k);
    const Index size = s.size = n + static_cast<Index>(p) + static_cast<Index>(barrels.size());
    if (size > std::numeric_limits<int>::max() / 2)
        throw AnalysisError("The sparse system is too large for the solver.");

    s.source_ports = &source_ports;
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
    const RealArray scale = row_scales(checked, s, diagonal);

    check_cancel(cancel);
    // The equilibrated matrix, stamped entry by entry: s_r * m_rc * s_c.
    std::vector<int> rows, cols;
    std::vector<double> vals;
    std::size_t reserve = 4 * static_cast<std::size_t>(branch_count) + 3 * p;
    for (const Port& port : source_ports) reserve += 2 * port.indices.size();
    for (std::size_t k : barrels) reserve += 2 * spread_terms[k].second.size() + 1;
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
    for (Index b = 0; b < branch_count; ++b) {
        if (spread[static_cast<std::size_t>(b)]) continue;
        int a = position[edges(b, 0)], c = position[edges(b, 1)];
        if (a < 0) continue;  // both ends lie on the same island
        stamp_pair(a, c, -conductance[b]);
    }
    for (std::size_t k = 0; k < barrels.size(); ++k) {
        const auto& [b, u] = spread_terms[barrels[k]];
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
    {
        SparseMatrix compressed = compress(size, rows, cols, vals);
        s.equilibrated.swap(compressed);  // no copy: Eigen's sparse assignment would make one
    }
    rows = {};
    cols = {};
    vals = {};
    s.scaled_rhs.resize(size, 1);
    {
        LoadCursor load(s.loads);
        for (Index j = 0; j < n; ++j) s.scaled_rhs(j, 0) = -load.at(active[j]) * scale[j];
    }
    for (std::size_t k = 0; k < p; ++k)
        s.scaled_rhs(n + static_cast<Index>(k), 0) = -s.port_voltage[k] * scale[n + static_cast<Index>(k)];
    for (Index j = n + static_cast<Index>(p); j < size; ++j) s.scaled_rhs(j, 0) = 0.0;
    return s;
}

// The node block's connected parts (it holds the plain branches only) by
// union-find: per row, a part label that its row's find reaches.
class BlockParts {
public:
    BlockParts(const EdgeArray& edges, const std::vector<char>& spread, const std::vector<int>& position, Index n)
        : part_(static_cast<std::size_t>(n)) {
        std::iota(part_.begin(), part_.end(), Index{0});
        for (Index b = 0; b < edges.rows(); ++b) {
            if (spread[static_cast<std::size_t>(b)]) continue;
            const int a = position[edges(b, 0)], c = position[edges(b, 1)];
            if (a < 0 || c < 0) continue;
            const Index ra = find(a), rc = find(c);
            if (ra != rc) part_[std::max(ra, rc)] = std::min(ra, rc);
        }
    }
    // The smallest row of row i's part.
    Index find(Index i) {
        while (part_[i] != i) {
            part_[i] = part_[part_[i]];
            i = part_[i];
        }
        return i;
    }
    Index count() {
        Index parts = 0;
        for (Index j = 0; j < static_cast<Index>(part_.size()); ++j) parts += find(j) == j ? 1 : 0;
        return parts;
    }

private:
    std::vector<Index> part_;
};

// What the factorisation is told of the node block: its size, and one anchor
// per connected part of it: a source's node where its part has one, else the
// part's first node (copper joined to the rest by spread barrels).
FactorHint node_block_hint(const CheckedNetwork& checked, const Terminals& t, const std::vector<int>& position,
                           Index n) {
    // The node block is the equilibrated conductance Laplacian of the
    // powered islands, definite once one node of each island is tied down;
    // the source rows border it. Should the factorisation find it indefinite
    // after all, the sparse LU takes the whole system under minimum degree on
    // A' + A, which suits its symmetric pattern.
    FactorHint hint;
    hint.leading = n;
    hint.lu_ordering = ColumnOrdering::MmdAtPlusA;
    BlockParts parts(checked.edges, checked.spread, position, n);
    std::vector<char> anchored(static_cast<std::size_t>(n), 0);
    for (const Port& port : t.source_ports) {
        const Index at = parts.find(position[port.indices.front()]);
        if (anchored[at]) continue;
        anchored[at] = 1;
        hint.anchors.push_back(position[port.indices.front()]);
    }
    for (Index j = 0; j < n; ++j) {
        const Index at = parts.find(j);
        if (anchored[at]) continue;
        anchored[at] = 1;
        hint.anchors.push_back(static_cast<int>(j));
    }
    return hint;
}

// The node block's pattern as the stamping gives it, in the form a plan
// takes: per column the rows above the diagonal of the plain branches
// between powered nodes (counted, placed, then sorted and merged), and the
// diagonal last.
std::pair<std::vector<int>, std::vector<int>> node_block_pattern(const EdgeArray& edges,
                                                                  const std::vector<char>& spread,
                                                                  const std::vector<int>& position, Index n) {
    std::vector<int> outer(static_cast<std::size_t>(n) + 1, 0);
    for (Index b = 0; b < edges.rows(); ++b) {
        if (spread[static_cast<std::size_t>(b)]) continue;
        const int a = position[edges(b, 0)], c = position[edges(b, 1)];
        if (a < 0 || c < 0) continue;
        ++outer[static_cast<std::size_t>(std::max(a, c)) + 1];
    }
    for (Index j = 0; j < n; ++j) outer[static_cast<std::size_t>(j) + 1] += outer[static_cast<std::size_t>(j)];
    std::vector<int> rows(static_cast<std::size_t>(outer.back()));
    {
        std::vector<int> next(outer.begin(), outer.end() - 1);
        for (Index b = 0; b < edges.rows(); ++b) {
            if (spread[static_cast<std::size_t>(b)]) continue;
            const int a = position[edges(b, 0)], c = position[edges(b, 1)];
            if (a < 0 || c < 0) continue;
            rows[static_cast<std::size_t>(next[static_cast<std::size_t>(std::max(a, c))]++)] = std::min(a, c);
        }
    }
    std::vector<int> inner;
    inner.reserve(rows.size() + static_cast<std::size_t>(n));
    std::vector<int> upper(static_cast<std::size_t>(n) + 1, 0);
    for (Index j = 0; j < n; ++j) {
        const auto begin = rows.begin() + outer[static_cast<std::size_t>(j)];
        const auto end = rows.begin() + outer[static_cast<std::size_t>(j) + 1];
        std::sort(begin, end);
        inner.insert(inner.end(), begin, std::unique(begin, end));
        inner.push_back(static_cast<int>(j));
        upper[static_cast<std::size_t>(j) + 1] = static_cast<int>(inner.size());
    }
    return {std::move(upper), std::move(inner)};
}

// The node block's analysis planned from the network alone, before it is
// checked and the terminals are placed: it fits when every node turns out to
// be powered (a whole net fed at one pad), when the node block is the whole
// network in node order, bordered by every source and spread barrel and
// one anchor per part. The planning thread shares the network; a network
// that the checks will refuse plans nothing. Null for a network too large
// to plan, and when there is no thread to spare.
std::shared_ptr<CholeskyPlan> whole_network_plan(std::shared_ptr<const Network> network, std::size_t sources) {
    const Index count = static_cast<Index>(network->cells.size());
    if (count < 2 || count >= PLAN_BELOW || count > std::numeric_limits<int>::max() / 2) return nullptr;
    return plan_cholesky([network = std::move(network), sources, count]() -> PlannedPattern {
        const EdgeArray& edges = network->edges;
        if (edges.cols() != 2 || edges.rows() != network->resistance.size()) return {};
        for (Index b = 0; b < edges.rows(); ++b)
            if (edges(b, 0) < 0 || edges(b, 1) < 0 || edges(b, 0) >= count || edges(b, 1) >= count ||
                edges(b, 0) == edges(b, 1))
                return {};
        std::vector<char> spread(static_cast<std::size_t>(edges.rows()), 0);
        for (const auto& [b, ends] : network->spread_ends) {
            if (b < 0 || b >= edges.rows()) return {};
            spread[static_cast<std::size_t>(b)] = 1;
        }
        std::vector<int> position(static_cast<std::size_t>(count));
        std::iota(position.begin(), position.end(), 0);
        PlannedPattern out;
        out.bordering = static_cast<std::int64_t>(sources + network->spread_ends.size()) +
                        BlockParts(edges, spread, position, count).count();
        std::tie(out.outer, out.inner) = node_block_pattern(edges, spread, position, count);
        return out;
    });
}

// The factorisation's hint, worked out before the system is stamped, with
// the node block's analysis planned from its pattern so that the ordering
// runs while the values are stamped: the whole network's plan when every
// node is powered, else one planned here (the factorisation checks the
// pattern, and analyses afresh should it differ).
FactorHint factor_hint(const CheckedNetwork& checked, const Terminals& t, std::shared_ptr<CholeskyPlan> whole,
                       const SolveProbe& probe) {
    const std::vector<int> position = row_positions(t);
    Index n = 0;
    for (char powered : t.powered) n += powered ? 1 : 0;
    FactorHint hint = node_block_hint(checked, t, position, n);
    if (probe.factor) probe.factor(hint);
    if (n >= PLAN_BELOW) return hint;
    if (t.floating == 0 && whole) {
        hint.plan = std::move(whole);
        return hint;
    }
    whole.reset();
    Index border = static_cast<Index>(t.source_ports.size());
    for (const auto& term : checked.spread_terms)
        if (position[checked.edges(term.first, 0)] >= 0) ++border;
    auto [upper, inner] = node_block_pattern(checked.edges, checked.spread, position, n);
    hint.plan = plan_cholesky(std::move(upper), std::move(inner),
                              border + static_cast<Index>(hint.anchors.size()), hint.options);
    return hint;
}

// The accepted solution: node voltages, source currents, branch figures and
// the residuals that accepted them.
struct Solution {
    double assembly_seconds = 0.0;
    bool factor_reused = false;
    double factor_seconds = 0.0;
    RealArray delta;    // island-relative node voltage, NaN when unpowered
    RealArray voltage;  // island anchoring voltage + delta
    RealArray reference;  // per node: the island's anchoring voltage, NaN when unpowered
    std::vector<double> source_currents;
    RealArray branch_current, branch_density, branch_loss;
    double current_scale = 1.0;
    double residual = 0.0;
    double source_voltage_residual = 0.0;
};

// The factorised solve and the node voltages and branch figures it gives.
// The system's matrix is released once solved.
Solution solve_system(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t, System& s,
                      const FactorHint& hint, const Progress& progress, const Cancel& cancel,
                      const SolveProbe& probe) {
    const Network& network = checked.network;
    const Index count = checked.count;
    const Index branch_count = checked.branch_count;
    const Index n = s.n;
    const std::size_t p = t.source_ports.size();
    Solution out;
    out.assembly_seconds = now_seconds() - s.assembly_started;
    report_progress(progress, "Solving " + thousands(n + static_cast<Index>(p)) + " sparse voltage/terminal equations", 0.8);
    check_cancel(cancel);
    FactorSolution solution;
    try {
        s.position = {};
        // Eigen's sparse matrix has no move constructor: a move would copy
        // it, so its storage is swapped over instead.
        auto matrix = std::make_shared<SparseMatrix>();
        matrix->swap(s.equilibrated);
        solution = cancellable_factor_solve(std::move(matrix),
                                            std::make_shared<const Eigen::MatrixXd>(std::move(s.scaled_rhs)), true,
                                            &hint, cancel);
    } catch (const AnalysisCancelled&) {
        throw;
    } catch (const RuntimeError&) {
        std::throw_with_nested(AnalysisError(
            "The sparse system is singular or numerically unstable. Check dependent ideal source constraints "
            "and copper connectivity."));
    }
    s.equilibrated = SparseMatrix();
    s.scaled_rhs = Eigen::MatrixXd();
    check_cancel(cancel);
    s.position = row_positions(t);
    RealArray answer = row_scales(checked, s, node_diagonal(checked)).cwiseProduct(solution.answer.col(0));
    s.position = {};
    solution.answer = Eigen::MatrixXd();
    if (probe.answer) probe.answer(answer);
    if (!answer.allFinite())
        throw AnalysisError("The sparse solve returned nonfinite voltages or source currents.");
    out.factor_reused = solution.hit;
    out.factor_seconds = solution.seconds;

    out.delta = RealArray::Constant(count, NaN);
    for (Index i = 0, j = 0; i < count; ++i)
        if (t.powered[static_cast<std::size_t>(i)]) out.delta[i] = answer[j++];
    out.source_currents.resize(p);
    for (std::size_t k = 0; k < p; ++k) out.source_currents[k] = answer[n + static_cast<Index>(k)];
    out.reference = island_reference(t, config);
    out.voltage.resize(count);
    // Unpowered nodes keep delta's NaN, as adding a zero offset would.
    for (Index i = 0; i < count; ++i)
        out.voltage[i] = t.powered[static_cast<std::size_t>(i)] ? out.reference[i] + out.delta[i] : out.delta[i];

    out.branch_current.resize(branch_count);
    out.branch_density.resize(branch_count);
    out.branch_loss.resize(branch_count);
    for (Index b = 0; b < branch_count; ++b) {
        const double r = network.resistance[b];
        const double i = checked.branch_flow(b, out.delta);
        out.branch_current[b] = i;
        out.branch_density[b] = std::abs(i) / network.area[b];
        out.branch_loss[b] = i * i * r;
    }
    return out;
}

// Accepts the solution only when every powered node balances its currents
// and every source meets its terminal equation.
void check_residuals(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t,
                     const System& s, Solution& out) {
    const Index count = checked.count;
    const Index branch_count = checked.branch_count;
    const std::size_t p = t.source_ports.size();
    const double tol = tolerance_floor(config);
    RealArray outflow = RealArray::Zero(count);
    for (Index b = 0; b < branch_count; ++b) {
        const double i = out.branch_current[b];
        if (!std::isnan(i)) {
            const double clipped = std::clamp(i, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
            checked.for_each_end(b, 0, [&](Index node, double w) { outflow[node] += clipped * w; });
            checked.for_each_end(b, 1, [&](Index node, double w) { outflow[node] -= clipped * w; });
        }
    }
    RealArray injections = RealArray::Zero(count);
    for (std::size_t k = 0; k < p; ++k)
        for (std::size_t j = 0; j < t.source_ports[k].indices.size(); ++j)
            injections[t.source_ports[k].indices[j]] += out.source_currents[k] * t.source_ports[k].weights[j];
    double source_magnitude = 0.0, requested = 0.0;
    for (double c : out.source_currents) source_magnitude += std::abs(c);
    for (const Load& l : config.loads) requested += l.current;
    out.current_scale = 1.0;
    if (source_magnitude > out.current_scale) out.current_scale = source_magnitude;
    if (requested > out.current_scale) out.current_scale = requested;
    double worst = 0.0;
    bool imbalance_nan = false;
    LoadCursor load(s.loads);
    for (Index i = 0; i < count; ++i) {
        if (!t.powered[i]) continue;
        double e = std::abs(outflow[i] + load.at(i) - injections[i]);
        if (std::isnan(e)) imbalance_nan = true;
        else worst = std::max(worst, e);
    }
    out.residual = imbalance_nan ? NaN : worst / out.current_scale;
    if (!std::isfinite(out.residual) || out.residual > tol)
        throw AnalysisError("Nodal residual " + fmt_g(out.residual, 3) + " exceeds solver tolerance " +
                            fmt_g(config.tolerance, 3) + ". Refine/check the mesh and source model.");
    out.source_voltage_residual = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
        double dot = 0.0;
        for (std::size_t j = 0; j < t.source_ports[k].indices.size(); ++j)
            dot += t.source_ports[k].weights[j] * out.delta[t.source_ports[k].indices[j]];
        double e = std::abs(dot + s.source_resistances[k] * out.source_currents[k] - s.port_voltage[k]);
        if (k == 0 || e > out.source_voltage_residual || std::isnan(e)) out.source_voltage_residual = e;
        if (std::isnan(e)) break;
    }
    if (!(out.source_voltage_residual <= tol * std::max(1.0, std::abs(t.reference))))
        throw AnalysisError("Source terminal voltage residual " + fmt_g(out.source_voltage_residual, 6) +
                            " V exceeds tolerance.");
}

// The per-cell figures of the maps and the voltage at each load terminal.
struct CellFigures {
    double reconstruction_started = 0.0;
    RealArray jx, jy, cell_current, cell_loss, cell_density;
    std::vector<double> load_voltages;
};

CellFigures cell_figures(const CheckedNetwork& checked, const SimulationConfig& config, const Terminals& t,
                         const Solution& solution, const Progress& progress, const Cancel& cancel) {
    const Network& network = checked.network;
    const EdgeArray& edges = checked.edges;
    const Index count = checked.count;
    const Index branch_count = checked.branch_count;
    const auto& loads = config.loads;
    const std::size_t p = config.sources.size();
    const RealArray& branch_current = solution.branch_current;
    const RealArray& branch_loss = solution.branch_loss;
    report_progress(progress, "Reconstructing current density and checking conservation", 0.92);
    CellFigures f;
    f.reconstruction_started = now_seconds();
    RealArray& jx = f.jx;
    RealArray& jy = f.jy;
    RealArray& cell_current = f.cell_current;
    RealArray& cell_loss = f.cell_loss;
    jx = RealArray::Zero(count);
    jy = RealArray::Zero(count);
    RealArray x_area = RealArray::Zero(count), y_area = RealArray::Zero(count);
    cell_current = RealArray::Zero(count);
    cell_loss = RealArray::Zero(count);
    for (Index b = 0; b < branch_count; ++b) {
        const double i = branch_current[b];
        if (!std::isfinite(i)) continue;
        for (int side = 0; side < 2; ++side)
            checked.for_each_end(b, side, [&](Index node, double w) {
                cell_current[node] += std::abs(i) / 2.0 * w;
                cell_loss[node] += branch_loss[b] / 2.0 * w;
            });
    }
    check_cancel(cancel);
    // One pass for both axes: each axis's sums still take its branches in
    // branch order.
    using namespace std::string_view_literals;
    for (Index b = 0; b < branch_count; ++b) {
        const double i = branch_current[b];
        if (!std::isfinite(i)) continue;
        const std::string& kind = network.kinds[b];
        const int axis = kind == "copper_x"sv ? 0 : kind == "copper_y"sv ? 1 : -1;
        if (axis < 0) continue;
        RealArray& accumulator = axis == 0 ? jx : jy;
        RealArray& area_sum = axis == 0 ? x_area : y_area;
        const Cell& first = network.cells[edges(b, 0)];
        const Cell& second = network.cells[edges(b, 1)];
        const double difference = axis == 0 ? second.x - first.x : second.y - first.y;
        const double signed_current = difference >= 0.0 ? i : -i;
        accumulator[edges(b, 0)] += signed_current;
        accumulator[edges(b, 1)] += signed_current;
        area_sum[edges(b, 0)] += network.area[b];
        area_sum[edges(b, 1)] += network.area[b];
    }
    for (std::size_t k = 0; k < p; ++k)
        for (std::size_t j = 0; j < t.source_ports[k].indices.size(); ++j)
            cell_current[t.source_ports[k].indices[j]] +=
                std::abs(solution.source_currents[k]) * t.source_ports[k].weights[j] / 2.0;
    for (std::size_t k = 0; k < loads.size(); ++k)
        for (std::size_t j = 0; j < t.load_ports[k].indices.size(); ++j)
            cell_current[t.load_ports[k].indices[j]] += loads[k].current * t.load_ports[k].weights[j] / 2.0;
    f.cell_density.resize(count);
    RealArray& cell_density = f.cell_density;
    for (Index i = 0; i < count; ++i) {
        if (x_area[i] > 0.0) jx[i] /= x_area[i];
        if (y_area[i] > 0.0) jy[i] /= y_area[i];
        cell_density[i] = std::hypot(jx[i], jy[i]);
        if (!t.powered[i]) jx[i] = jy[i] = cell_density[i] = cell_current[i] = cell_loss[i] = NaN;
    }
    f.load_voltages.resize(loads.size());
    for (std::size_t k = 0; k < loads.size(); ++k) {
        double v = 0.0;
        for (std::size_t j = 0; j < t.load_ports[k].indices.size(); ++j)
            v += t.load_ports[k].weights[j] * solution.voltage[t.load_ports[k].indices[j]];
        f.load_voltages[k] = v;
    }
    return f;
}

// The run's totals, after current and power conservation held.
struct Balances {
    Json total_load = 0;  // the integer 0 with no loads
    double copper_loss = 0.0, source_loss = 0.0, source_power = 0.0, load_power = 0.0;
    double balance = 0.0, power_balance = 0.0;
    double max_drop = 0.0, max_density = 0.0;
    RealArray drop_reference;  // per node: its island's source voltage
    Json via_metrics = Json::array();
};

// Totals and conservation checks; the first failed balance ends the run.
Balances check_balances(const SimulationConfig& config, const Solution& solution, const CellFigures& cells) {
    const auto& sources = config.sources;
    const auto& loads = config.loads;
    const std::size_t p = sources.size();
    const double tol = tolerance_floor(config);
    Balances out;
    {
        double sum = 0.0;
        for (const Load& l : loads) sum += l.current;
        if (!loads.empty()) out.total_load = sum;
    }
    const double total_load_value = out.total_load.get<double>();
    for (Index b = 0; b < solution.branch_loss.size(); ++b)
        if (!std::isnan(solution.branch_loss[b])) out.copper_loss += solution.branch_loss[b];
    double supplied = 0.0;
    for (std::size_t k = 0; k < p; ++k) {
        const double i = solution.source_currents[k];
        if (!sources[k].ideal) out.source_loss += i * i * sources[k].resistance;
        out.source_power += i * sources[k].voltage;
        supplied += i;
    }
    for (std::size_t k = 0; k < loads.size(); ++k)
        if (loads[k].current > 0.0) out.load_power += cells.load_voltages[k] * loads[k].current;
    out.power_balance = ((out.source_power - out.load_power) - out.copper_loss) - out.source_loss;
    out.balance = supplied - total_load_value;
    double power_scale = 1.0;
    for (double candidate : {std::abs(out.source_power), std::abs(out.load_power), out.copper_loss + out.source_loss})
        if (candidate > power_scale) power_scale = candidate;
    // Written as "not within" so that a NaN balance fails as well.
    if (!(std::abs(out.balance) <= tol * solution.current_scale * 10.0))
        throw AnalysisError("Current balance failed: " + fmt_g(out.balance, 6) + " A.");
    if (!(std::abs(out.power_balance) <= tol * power_scale * 10.0))
        throw AnalysisError("Power balance failed: " + fmt_g(out.power_balance, 6) + " W.");
    return out;
}

// The drop and density extremes, the limit warnings in their order (sources,
// loads, drop, density, vias) and the figures of every barrel branch.
void limit_warnings(const CheckedNetwork& checked, const SimulationConfig& config,
                    const Solution& solution, const CellFigures& cells, Balances& out,
                    std::vector<std::string>& messages) {
    const Network& network = checked.network;
    const EdgeArray& edges = checked.edges;
    const auto& sources = config.sources;
    const auto& loads = config.loads;
    const std::size_t p = sources.size();
    const double tol = tolerance_floor(config);
    const RealArray& branch_current = solution.branch_current;
    // Each node's drop is taken from its own island's reference, so islands fed
    // at different voltages report no false drop; the limit is per island too.
    out.drop_reference = solution.reference;
    const DropExtremes drops =
        drop_extremes(cell_drops(network.cells, solution.voltage, out.drop_reference, nullptr), out.drop_reference,
                      config.drop_limit_percent);
    out.max_drop = drops.max_drop;
    out.max_density = nan_max(cells.cell_density);
    for (std::size_t k = 0; k < p; ++k)
        if (std::abs(solution.source_currents[k]) > sources[k].max_current * (1.0 + tol))
            messages.push_back("Source " + sources[k].name + ": " + fmt_g(solution.source_currents[k], 6) +
                               " A exceeds its configured " + fmt_g(sources[k].max_current, 6) +
                               " A magnitude limit.");
    for (std::size_t k = 0; k < loads.size(); ++k)
        if (cells.load_voltages[k] < 0.0)
            messages.push_back("Load " + loads[k].name + ": voltage " + fmt_g(cells.load_voltages[k], 6) +
                               " V is below ideal ground; the constant-current assumption may be physically "
                               "infeasible.");
    if (!std::isnan(drops.worst_excess)) messages.push_back(drop_warning(drops.worst_excess, config.drop_limit_percent));
    if (out.max_density > config.density_limit)
        messages.push_back("Peak reconstructed copper current density " + fmt_g(out.max_density / 1000000.0, 6) +
                           " A/mm² exceeds the configured electrical warning limit (not a thermal rating).");
    for (Index b = 0; b < checked.branch_count; ++b) {
        const std::string& kind = network.kinds[b];
        if (kind != "via" && kind != "pad barrel") continue;
        Json record = Json::object();
        record["id"] = network.item_ids[b];
        record["branch"] = b;
        record["kind"] = kind;
        record["from_layer"] = network.cells[edges(b, 0)].layer;
        record["to_layer"] = network.cells[edges(b, 1)].layer;
        record["resistance"] = network.resistance[b];
        record["current"] = branch_current[b];
        record["density"] = solution.branch_density[b];
        record["drop"] = branch_current[b] * network.resistance[b];
        record["loss"] = solution.branch_loss[b];
        out.via_metrics.push_back(std::move(record));
        if (std::abs(branch_current[b]) > config.via_current_limit * (1.0 + tol))
            messages.push_back(title_case(kind) + " " + network.item_ids[b] + ": " +
                               fmt_g(std::abs(branch_current[b]), 6) +
                               " A exceeds the configured via-current warning limit.");
    }
}

// The run statistics in their order, and the result record.
Results finish(std::shared_ptr<const Network> shared, const SimulationConfig& config, const CheckedNetwork& checked,
               Terminals t, Solution solution, CellFigures cells, Balances balances, double start_time,
               const Progress& progress) {
    Json stats = Json::object();
    stats["nodes"] = checked.count;
    stats["branches"] = checked.branch_count;
    stats["mesh_size"] = checked.network.mesh_size;
    stats["matrix_assembly_seconds"] = solution.assembly_seconds;
    stats["reconstruction_seconds"] = now_seconds() - cells.reconstruction_started;
    stats["solve_seconds"] = now_seconds() - start_time;
    stats["residual"] = solution.residual;
    stats["source_voltage_residual"] = solution.source_voltage_residual;
    stats["factor_reused"] = solution.factor_reused;
    stats["factor_seconds"] = solution.factor_seconds;
    stats["total_load_current"] = balances.total_load;
    stats["copper_loss"] = balances.copper_loss;
    stats["source_loss"] = balances.source_loss;
    stats["source_power"] = balances.source_power;
    stats["load_power"] = balances.load_power;
    stats["current_balance"] = balances.balance;
    stats["power_balance"] = balances.power_balance;
    stats["max_drop"] = balances.max_drop;
    stats["max_density"] = balances.max_density;
    stats["min_voltage"] = nan_min(solution.voltage);
    stats["max_voltage"] = nan_max(solution.voltage);
    stats["floating_nodes"] = t.floating;
    stats["via_metrics"] = std::move(balances.via_metrics);
    stats["reference_source"] = config.sources.front().name;
    stats["current_definition"] = "";
    stats["density_definition"] = DENSITY_DEFINITION;
    report_progress(progress, "DC analysis complete", 1.0);

    Results result;
    result.network = std::move(shared);
    result.voltage = std::move(solution.voltage);
    result.branch_current = std::move(solution.branch_current);
    result.branch_density = std::move(solution.branch_density);
    result.branch_loss = std::move(solution.branch_loss);
    result.cell_current = std::move(cells.cell_current);
    result.cell_density = std::move(cells.cell_density);
    result.cell_loss = std::move(cells.cell_loss);
    result.jx = std::move(cells.jx);
    result.jy = std::move(cells.jy);
    result.reference_voltage = t.reference;
    result.drop_reference = std::move(balances.drop_reference);
    result.source_currents = std::move(solution.source_currents);
    result.load_voltages = std::move(cells.load_voltages);
    result.stats = std::move(stats);
    std::unordered_set<std::string> seen;
    for (auto& message : t.messages)
        if (seen.insert(message).second) result.warnings.push_back(std::move(message));
    decorate_results(result, config);
    return result;
}

// The ideal-ground solve, stage by stage; each stage's refusals end the run.
Results solve_ideal_ground(std::shared_ptr<const Network> shared, const SimulationConfig& config,
                           const Progress& progress, const Cancel& cancel, const SolveProbe& probe) {
    const double start_time = now_seconds();
    validate_config(config);
    check_cancel(cancel);
    // The ordering, the longest step before the numeric factorisation, runs
    // beside everything up to it.
    std::shared_ptr<CholeskyPlan> whole = whole_network_plan(shared, config.sources.size());
    const CheckedNetwork checked = check_network(*shared);
    Terminals terminals = place_terminals(checked, config);
    FactorHint hint = factor_hint(checked, terminals, std::move(whole), probe);
    System system = assemble(checked, config, terminals, progress, cancel);
    Solution solution = solve_system(checked, config, terminals, system, hint, progress, cancel, probe);
    hint = FactorHint();
    check_residuals(checked, config, terminals, system, solution);
    system = System();
    CellFigures cells = cell_figures(checked, config, terminals, solution, progress, cancel);
    Balances balances = check_balances(config, solution, cells);
    limit_warnings(checked, config, solution, cells, balances, terminals.messages);
    return finish(std::move(shared), config, checked, std::move(terminals), std::move(solution), std::move(cells),
                  std::move(balances), start_time, progress);
}

}  // namespace

Results solve(std::shared_ptr<const Network> network, const SimulationConfig& config, const Progress& progress,
              const Cancel& cancel) {
    return solve(std::move(network), config, progress, cancel, SolveProbe{});
}

Results solve(std::shared_ptr<const Network> network, const SimulationConfig& config, const Progress& progress,
              const Cancel& cancel, const SolveProbe& probe) {
    bool own_path = config.ideal_ground;
    if (own_path)
        for (const Load& load : config.loads)
            if (load.kind != LOAD_CONSTANT_CURRENT) {
                own_path = false;
                break;
            }
    if (!own_path) {
        CircuitProbe circuit;
        circuit.factor = probe.factor;
        return solve_circuit(std::move(network), config, progress, cancel, circuit);
    }
    return solve_ideal_ground(std::move(network), config, progress, cancel, probe);
}

std::vector<GradientPoint> gradient_points(const Network& network, const Results& pilot, double mesh_size) {
    const Index branches = network.edges.rows();
    const EdgeArray& e = network.edges;
    // A branch of zero length has no meaningful gradient; it is left out of
    // the normalisers and scores 0, so it cannot mask every other branch.
    RealArray gradients(branches), j_gradient(branches);
    for (Index k = 0; k < branches; ++k) {
        const double length = network.length[k];
        if (!(length > 0.0)) {
            gradients[k] = j_gradient[k] = NaN;
            continue;
        }
        gradients[k] = std::abs(pilot.voltage[e(k, 0)] - pilot.voltage[e(k, 1)]) / length;
        j_gradient[k] = std::abs(pilot.cell_density[e(k, 0)] - pilot.cell_density[e(k, 1)]) / length;
    }
    double G = nan_max(gradients), J = nan_max(j_gradient);
    if (1e-30 > G) G = 1e-30;
    if (1e-30 > J) J = 1e-30;
    std::vector<double> score(static_cast<std::size_t>(branches));
    for (Index k = 0; k < branches; ++k) {
        double s = gradients[k] / G + j_gradient[k] / J;
        if (std::isnan(s)) s = 0.0;
        s = std::clamp(s, std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max());
        score[k] = s;
    }
    // Steepest first; equal scores keep branch order on every platform.
    std::vector<Index> order(static_cast<std::size_t>(branches));
    std::iota(order.begin(), order.end(), Index{0});
    std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) { return score[a] > score[b]; });
    std::vector<GradientPoint> points;
    const double spacing = 2.0 * mesh_size;
    for (Index k : order) {
        const std::string& kind = network.kinds[k];
        if (kind != "copper_x" && kind != "copper_y") continue;
        const Cell& cell = network.cells[e(k, 0)];
        bool clear = true;
        for (const GradientPoint& point : points)
            if (point.net == cell.net && point.layer == cell.layer &&
                !(std::hypot(point.x - cell.x, point.y - cell.y) > spacing)) {
                clear = false;
                break;
            }
        if (clear) points.push_back(GradientPoint{cell.net, cell.layer, cell.x, cell.y});
        if (points.size() >= 24) break;
    }
    return points;
}

Results analyze(const BoardData& board, const SimulationConfig& config, const Progress& progress,
                const Cancel& cancel, const SolveProbe& probe) {
    const MemoryReserve reserve;
    const double start = now_seconds();
    auto create_mesh = [&]() -> std::shared_ptr<const Network> {
        auto plain = std::make_shared<const Network>(build_loop_network(board, config, progress, cancel));
        if (!config.adaptive || plain->edges.rows() == 0) return plain;
        const Results pilot = solve(plain, config, progress, cancel, probe);
        const std::vector<GradientPoint> points = gradient_points(*plain, pilot, config.mesh_size);
        if (points.empty()) return plain;
        Network rebuilt = build_loop_network(board, config, progress, cancel, points);
        rebuilt.warnings.push_back(ADAPTIVE_PASS_WARNING);
        return std::make_shared<const Network>(std::move(rebuilt));
    };
    // The key reads the board's polygons and the set-up, as the meshing
    // threads do; neither writes them.
    auto [network, hit] = cached_mesh([&] { return mesh_key(board, config); }, create_mesh);
    check_cancel(cancel);
    if (hit) report_progress(progress, "Reusing unchanged copper mesh and graph", 0.65);
    // The cached network carries no sentence that depends on the terminals:
    // those of this set-up are worked out afresh on every run.
    const std::vector<std::string> terminal_notes = contact_warnings(*network, board, config);
    const double elapsed = now_seconds() - start;
    Results result = solve(network, config, progress, cancel, probe);
    if (!terminal_notes.empty()) {
        // They stand right after the network's own warnings, before the solver's notes.
        std::unordered_set<std::string> seen(result.warnings.begin(), result.warnings.end());
        std::unordered_set<std::string> own(network->warnings.begin(), network->warnings.end());
        auto at = result.warnings.begin();
        while (at != result.warnings.end() && own.count(*at)) ++at;
        std::vector<std::string> fresh;
        for (const auto& note : terminal_notes)
            if (seen.insert(note).second) fresh.push_back(note);
        result.warnings.insert(at, fresh.begin(), fresh.end());
    }
    result.stats["mesh_reused"] = hit;
    result.stats["mesh_seconds"] = elapsed;
    result.stats["preprocessing"] = timings_json(*network);
    return result;
}

}  // namespace ostrilo
