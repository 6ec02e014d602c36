#include "ostrilo/circuit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <Eigen/LU>

#include "ostrilo/cache.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {

namespace {

using Index = std::int64_t;
using Vector = Eigen::VectorXd;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

constexpr const char* IDEAL_GROUND_PREFIX = "Ideal Ground:";
constexpr const char* SINGULAR_CIRCUIT =
    "Singular circuit: check return connectivity and dependent ideal source constraints.";
constexpr const char* CURRENT_DEFINITION =
    "Mesh-cell throughput is advanced numerical data. Physical current is signed branch flux integrated "
    "through a defined cross section.";

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Appends `message` unless it is already there (first place kept).
void add_unique(std::vector<std::string>& list, std::unordered_set<std::string>& seen, std::string message) {
    if (seen.insert(message).second) list.push_back(std::move(message));
}

// The contact maps a key of `rail` is looked up in: that rail's own maps when
// the network keeps them (joined two-rail network), else the merged maps.
struct ContactMaps {
    const std::map<std::string, Index>* nodes;
    const std::map<std::string, ContactWeights>* weights;
};

ContactMaps maps_for(const Network& network, const std::string* rail) {
    static const std::map<std::string, ContactWeights> no_weights;
    if (rail != nullptr) {
        auto nodes = network.rail_contact_nodes.find(*rail);
        if (nodes != network.rail_contact_nodes.end()) {
            auto weights = network.rail_contact_weights.find(*rail);
            return {&nodes->second, weights != network.rail_contact_weights.end() ? &weights->second : &no_weights};
        }
    }
    return {&network.contact_nodes, &network.contact_weights};
}

double weighted_voltage(const Results& result, const std::string& contact, const std::string* rail) {
    if (!result.network) return NaN;
    const ContactMaps maps = maps_for(*result.network, rail);
    auto node = maps.nodes->find(contact);
    if (node == maps.nodes->end()) return NaN;
    const auto in_range = [&](Index i) { return i >= 0 && i < result.voltage.size() ? result.voltage[i] : NaN; };
    auto weights = maps.weights->find(contact);
    if (weights == maps.weights->end()) return in_range(node->second);
    double sum = 0.0;
    for (const auto& [i, w] : weights->second) sum += w * in_range(i);
    return sum;
}

// --- small sparse helpers ----------------------------------------------------------

// Union-find over node indices (path halving, union by size).
class DisjointSets {
public:
    explicit DisjointSets(Index n) : parent_(static_cast<std::size_t>(n)), size_(static_cast<std::size_t>(n), 1) {
        std::iota(parent_.begin(), parent_.end(), Index{0});
    }
    Index find(Index i) {
        while (parent_[i] != i) {
            parent_[i] = parent_[parent_[i]];
            i = parent_[i];
        }
        return i;
    }
    void unite(Index a, Index b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        if (size_[a] < size_[b]) std::swap(a, b);
        parent_[b] = a;
        size_[a] += size_[b];
    }
    // One label per node: the root of its set.
    std::vector<Index> labels() {
        std::vector<Index> out(parent_.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = find(static_cast<Index>(i));
        return out;
    }

private:
    std::vector<Index> parent_;
    std::vector<Index> size_;
};

// Matrix entries in the order they are contributed; compress() sums repeated
// positions in that order, so the compressed matrix (and its factor key) is a
// pure function of the contribution sequence.
struct Triplets {
    std::vector<int> rows;
    std::vector<int> cols;
    std::vector<double> values;
    void add(Index r, Index c, double v) {
        rows.push_back(static_cast<int>(r));
        cols.push_back(static_cast<int>(c));
        values.push_back(v);
    }
    std::size_t size() const { return values.size(); }
};

// Compressed-column form of `t` (size x size), rows ascending in each column;
// `slot[k]` receives the position of contribution k in the value array.
SparseMatrix compress(const Triplets& t, Index size, std::vector<int>* slot = nullptr) {
    const std::size_t count = t.size();
    std::vector<int> start(static_cast<std::size_t>(size) + 1, 0);
    for (int c : t.cols) ++start[static_cast<std::size_t>(c) + 1];
    for (Index c = 0; c < size; ++c) start[c + 1] += start[c];
    std::vector<int> order(count);
    {
        std::vector<int> fill(start.begin(), start.end() - 1);
        for (std::size_t k = 0; k < count; ++k) order[fill[t.cols[k]]++] = static_cast<int>(k);
    }
    std::vector<int> outer(static_cast<std::size_t>(size) + 1, 0);
    std::vector<int> inner;
    std::vector<double> values;
    inner.reserve(count);
    values.reserve(count);
    if (slot != nullptr) slot->assign(count, -1);
    for (Index c = 0; c < size; ++c) {
        auto first = order.begin() + start[c];
        auto last = order.begin() + start[c + 1];
        std::stable_sort(first, last, [&](int a, int b) { return t.rows[a] < t.rows[b]; });
        for (auto it = first; it != last; ++it) {
            const int k = *it;
            if (inner.empty() || static_cast<int>(inner.size()) == outer[c] || inner.back() != t.rows[k]) {
                inner.push_back(t.rows[k]);
                values.push_back(t.values[k]);
            } else {
                values.back() += t.values[k];
            }
            if (slot != nullptr) (*slot)[k] = static_cast<int>(values.size()) - 1;
        }
        outer[c + 1] = static_cast<int>(inner.size());
    }
    SparseMatrix m(size, size);
    m.resizeNonZeros(static_cast<Index>(values.size()));
    std::copy(outer.begin(), outer.end(), m.outerIndexPtr());
    std::copy(inner.begin(), inner.end(), m.innerIndexPtr());
    std::copy(values.begin(), values.end(), m.valuePtr());
    return m;
}

// The stamps and the scaling give the two mirror entries of a symmetric
// matrix products taken in different orders, so they may differ in the last
// bit; the factorisation takes a symmetric matrix by Cholesky only when it is
// so bit for bit. Each entry below the diagonal gets its mirror's value (the
// pattern is symmetric by construction; an entry without a mirror stays).
void mirror_upper_triangle(SparseMatrix& m) {
    const int* outer = m.outerIndexPtr();
    const int* inner = m.innerIndexPtr();
    double* values = m.valuePtr();
    for (Index c = 0; c < m.outerSize(); ++c)
        for (int k = outer[c]; k < outer[c + 1]; ++k) {
            const int r = inner[k];
            if (r <= c) continue;
            const int* begin = inner + outer[r];
            const int* end = inner + outer[r + 1];
            const int* at = std::lower_bound(begin, end, static_cast<int>(c));
            if (at != end && *at == c) values[k] = values[at - inner];
        }
}

// The circuit's node block (the first `leading` rows: conductances of the
// copper, without the gauges) is positive
// semi-definite, and definite once one node of each of its connected parts
// is tied down: the factorisation gets one anchor per part (an anchor on a
// part already held by a gauge costs a border column and changes nothing).
// The rows of the sources, the spread barrels and the resistive loads border
// it.
FactorHint node_block_hint(const SparseMatrix& m, Index leading) {
    FactorHint hint;
    hint.leading = leading;
    DisjointSets parts(leading);
    for (Index c = 0; c < leading; ++c)
        for (SparseMatrix::InnerIterator it(m, c); it; ++it)
            if (it.row() < leading && it.row() != c) parts.unite(it.row(), c);
    std::vector<char> anchored(static_cast<std::size_t>(leading), 0);
    for (Index j = 0; j < leading; ++j) {
        const Index at = parts.find(j);
        if (anchored[static_cast<std::size_t>(at)]) continue;
        anchored[static_cast<std::size_t>(at)] = 1;
        hint.anchors.push_back(static_cast<int>(j));
    }
    return hint;
}

// --- the solve ---------------------------------------------------------------------

// One terminal placed on copper; empty for the ideal ground.
struct Terminal {
    std::vector<Index> indices;
    std::vector<double> weights;
    bool empty() const { return indices.empty(); }
};

struct PortPair {
    Terminal pos;  // power-net terminal
    Terminal neg;  // return terminal (empty with an ideal ground)
};

// One column of a port incidence matrix: (node or variable, signed weight),
// ascending, repeated positions summed.
using Column = std::vector<std::pair<Index, double>>;

// Node-by-port incidence: +weight on the power-net terminal, -weight on the
// return terminal of each port.
std::vector<Column> coupling(const std::vector<PortPair>& pairs) {
    std::vector<Column> out;
    out.reserve(pairs.size());
    for (const PortPair& pair : pairs) {
        Column entries;
        for (std::size_t i = 0; i < pair.pos.indices.size(); ++i)
            entries.emplace_back(pair.pos.indices[i], pair.pos.weights[i]);
        for (std::size_t i = 0; i < pair.neg.indices.size(); ++i)
            entries.emplace_back(pair.neg.indices[i], -pair.neg.weights[i]);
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

// Column transposed times a node vector; NaN entries count as 0 when asked.
double dot(const Column& column, const Vector& values, bool nan_as_zero = false) {
    double sum = 0.0;
    for (const auto& [node, w] : column) {
        const double v = values[node];
        sum += w * ((nan_as_zero && std::isnan(v)) ? 0.0 : v);
    }
    return sum;
}

double inf_norm(const Vector& v) { return v.size() == 0 ? 0.0 : v.cwiseAbs().maxCoeff(); }

// NaN as 0, infinities as the largest finite magnitudes.
double nan_to_num(double v) {
    if (std::isnan(v)) return 0.0;
    if (std::isinf(v)) return v > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    return v;
}

// Node voltages, branch and port currents and the residuals of one candidate
// solution vector.
struct Reconstruction {
    Vector voltage;
    Vector branch;
    Vector port_v;
    Vector load_i;
    Vector source_i;
    Vector injections;
    double residual = 0.0;
    double port_residual = 0.0;
    double divisor = 1.0;  // the current the node residual is measured against
};

// What floating-point arithmetic alone can leave in the current and power sums
// of a solution (A, W).
struct Rounding {
    double current = 0.0;
    double power = 0.0;
};

// Run totals and per-branch losses of a reconstruction.
struct Totals {
    Vector loss;
    double copper = 0.0;
    double source_loss = 0.0;
    double source_power = 0.0;
    double load_power = 0.0;
    double balance = 0.0;
    double power_balance = 0.0;
};

class CircuitSolve {
public:
    CircuitSolve(std::shared_ptr<const Network> network, const SimulationConfig& config, const Progress& progress,
                 const Cancel& cancel, const CircuitProbe& probe)
        : shared_(std::move(network)),
          net_(*shared_),
          config_(config),
          progress_(progress),
          cancel_(cancel),
          probe_(probe) {}

    Results run() {
        start_ = now_seconds();
        validate_config(config_);
        if (!config_.ideal_ground && config_.return_net.empty()) throw AnalysisError("Select a return net.");
        check_network();
        resolve_terminals();
        topology();
        assemble();
        newton();
        check_cancel(cancel_);
        Reconstruction r = reconstruct(answer_);
        Totals totals = totals_of(r);
        if (auto fault = solution_fault(answer_, r, totals)) throw AnalysisError(*fault);
        return finish(std::move(r), std::move(totals));
    }

private:
    // --- stage 1: network checks and terminals -------------------------------------

    void check_network() {
        n_ = static_cast<Index>(net_.cells.size());
        const Index e = net_.edges.rows();
        if (n_ == 0 || e != net_.resistance.size())
            throw AnalysisError("Invalid empty copper network or branch shape.");
        if (static_cast<Index>(net_.kinds.size()) != e || static_cast<Index>(net_.item_ids.size()) != e)
            throw AnalysisError("Missing copper branch identity/type.");
        for (const Cell& cell : net_.cells)
            if (!std::isfinite(cell.x) || !std::isfinite(cell.y) || !std::isfinite(cell.thickness) ||
                cell.thickness <= 0.0)
                throw AnalysisError("Invalid copper cell coordinates/thickness.");
        for (Index k = 0; k < e; ++k) {
            const Index a = net_.edges(k, 0), b = net_.edges(k, 1);
            if (a < 0 || b < 0 || a >= n_ || b >= n_ || a == b) throw AnalysisError("Invalid copper branch endpoints.");
        }
        spread_.assign(static_cast<std::size_t>(e), 0);
        for (const auto& [k, ends] : net_.spread_ends) {
            bool bad = k < 0 || k >= e;
            for (const auto& end : ends)
                for (const auto& [node, w] : end) bad = bad || node < 0 || node >= n_ || !(w > 0.0 && w <= 1.0);
            if (bad) throw AnalysisError("Invalid copper branch endpoints.");
            spread_[static_cast<std::size_t>(k)] = 1;
        }
        for (const RealArray* values : {&net_.resistance, &net_.area, &net_.length}) {
            bool bad = values->size() != e;
            for (Index k = 0; !bad && k < values->size(); ++k)
                bad = !std::isfinite((*values)[k]) || (*values)[k] <= 0.0;
            if (bad) throw AnalysisError("Every copper branch requires positive finite R, area and length.");
        }
    }

    Terminal resolve(const std::string& identity, const std::string& rail) const {
        const ContactMaps maps = maps_for(net_, &rail);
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
        for (Index i : t.indices) {
            const std::string& cell_net = net_.cells[static_cast<std::size_t>(i)].net;
            if (!cell_net.empty() && cell_net != rail)
                throw AnalysisError("Contact " + repr(identity) + " belongs to the wrong net; expected " +
                                    escape_controls(rail) + ".");
        }
        return t;
    }

    template <class Entry>
    PortPair resolve_pair(const Entry& entry) const {
        PortPair pair;
        pair.pos = resolve(entry.contact, config_.power_net);
        if (!config_.ideal_ground) pair.neg = resolve(entry.return_contact, config_.return_net);
        return pair;
    }

    void resolve_terminals() {
        for (const Source& s : config_.sources) source_pairs_.push_back(resolve_pair(s));
        for (const Load& l : config_.loads) load_pairs_.push_back(resolve_pair(l));
    }

    // --- stage 2: islands, floating source circuits, gauges, variables ----------------

    void topology() {
        const Index e = net_.edges.rows();
        DisjointSets islands(n_);
        for (Index k = 0; k < e; ++k) islands.unite(net_.edges(k, 0), net_.edges(k, 1));
        for (const auto& [k, ends] : net_.spread_ends)
            for (const auto& end : ends)
                for (const auto& [node, w] : end) islands.unite(net_.edges(k, 0), node);
        component_ = islands.labels();

        const auto spans = [&](const Terminal& t) {
            for (Index i : t.indices)
                if (component_[i] != component_[t.indices.front()]) return true;
            return false;
        };
        for (const auto* pairs : {&source_pairs_, &load_pairs_})
            for (const PortPair& pair : *pairs)
                if (spans(pair.pos) || spans(pair.neg))
                    throw AnalysisError("A terminal spans disconnected copper fragments.");

        std::unordered_set<Index> powered_components;
        for (const PortPair& pair : source_pairs_)
            for (const Terminal* t : {&pair.pos, &pair.neg})
                if (!t->empty()) powered_components.insert(component_[t->indices.front()]);
        powered_.assign(static_cast<std::size_t>(n_), false);
        for (Index i = 0; i < n_; ++i) powered_[i] = powered_components.count(component_[i]) > 0;

        for (std::size_t l = 0; l < load_pairs_.size(); ++l)
            for (const Terminal* t : {&load_pairs_[l].pos, &load_pairs_[l].neg})
                if (!t->empty() && !powered_[t->indices.front()])
                    throw AnalysisError("Disconnected " + escape_controls(config_.loads[l].name) +
                                        " terminal: no source reaches its power/return island.");

        // Floating source circuits: islands joined through the sources between them.
        for (const PortPair& pair : source_pairs_)
            if (!pair.neg.empty()) islands.unite(pair.pos.indices.front(), pair.neg.indices.front());
        circuit_ = islands.labels();

        for (std::size_t l = 0; l < load_pairs_.size(); ++l) {
            const PortPair& pair = load_pairs_[l];
            if (!pair.neg.empty() && circuit_[pair.pos.indices.front()] != circuit_[pair.neg.indices.front()])
                throw AnalysisError("Load " + escape_controls(config_.loads[l].name) +
                                    " bridges independently floating source circuits; add an explicit shared "
                                    "return connection.");
        }

        // One gauge per floating source circuit: the first return node of its first source.
        std::vector<bool> gauge(static_cast<std::size_t>(n_), false);
        if (!config_.ideal_ground) {
            std::unordered_set<Index> seen;
            for (const PortPair& pair : source_pairs_)
                if (seen.insert(circuit_[pair.pos.indices.front()]).second) {
                    gauge[pair.neg.indices.front()] = true;
                    gauges_.push_back(pair.neg.indices.front());
                }
        }
        if (n_ > std::numeric_limits<std::int32_t>::max())
            throw AnalysisError("The sparse system is too large for the solver.");
        position_.assign(static_cast<std::size_t>(n_), -1);
        for (Index i = 0; i < n_; ++i)
            if (powered_[i] && !gauge[i]) {
                position_[i] = static_cast<std::int32_t>(active_.size());
                active_.push_back(static_cast<std::int32_t>(i));
            }

        // Island offsets: the first nonzero source voltage whose power terminal is on the island.
        for (std::size_t s = 0; s < source_pairs_.size(); ++s) {
            double& offset = island_offset_[component_[source_pairs_[s].pos.indices.front()]];
            if (offset == 0.0) offset = config_.sources[s].voltage;
        }
    }

    // Per node: its island's offset (0 where none). Made where it is used
    // rather than kept per node beside the factorisation.
    Vector node_offsets() const {
        Vector offsets = Vector::Zero(n_);
        // Islands come in long runs of nodes: one look-up per run.
        Index label = -1;
        double offset = 0.0;
        for (Index i = 0; i < n_; ++i) {
            if (component_[i] != label || i == 0) {
                label = component_[i];
                auto found = island_offset_.find(label);
                offset = found != island_offset_.end() ? found->second : 0.0;
            }
            offsets[i] = offset;
        }
        return offsets;
    }

    // --- stage 3: system assembly and first solve ------------------------------------

    void assemble() {
        const double assembly_started = now_seconds();
        const Index e = net_.edges.rows();
        const Index a_count = static_cast<Index>(active_.size());
        const Index s_count = static_cast<Index>(config_.sources.size());
        const Index l_count = static_cast<Index>(config_.loads.size());
        // A spread barrel couples the weighted mean voltages of its two ends.
        // Stamped as g * u * u' it would fill a dense block over every land
        // cell of both ends (tens of millions of entries for large pads at a
        // fine pitch), so each gets a current unknown of its own, bordering
        // the node block after the sources: u' v - R i = 0, and i leaves the
        // first end's cells by their shares and enters the second's. Cells
        // without a variable (an island's gauge, unpowered copper) take no
        // part; a barrel with no such cell at all carries nothing.
        barrels_.clear();
        for (const auto& [k, ends] : net_.spread_ends) {
            bool reaches = false;
            for (const auto& end : ends)
                for (const auto& [node, w] : end) reaches = reaches || position_[node] >= 0;
            if (reaches) barrels_.push_back(k);
        }
        const Index resistive_row = a_count + s_count + static_cast<Index>(barrels_.size());

        Vector g = net_.resistance.cwiseInverse();
        for (Index k = 0; k < e; ++k)
            if (!std::isfinite(g[k])) throw AnalysisError("Copper conductance exceeds the finite numerical range.");

        ws_ = coupling(source_pairs_);
        bl_ = coupling(load_pairs_);
        source_r_ = Vector::Zero(s_count);
        for (Index s = 0; s < s_count; ++s)
            source_r_[s] = config_.sources[s].ideal ? 0.0 : config_.sources[s].resistance;

        // Load incidence on the node variables.
        b_.assign(static_cast<std::size_t>(l_count), {});
        for (Index l = 0; l < l_count; ++l)
            for (const auto& [node, w] : bl_[l])
                if (position_[node] >= 0) b_[l].emplace_back(position_[node], w);

        load_cc_ = Vector::Zero(l_count);
        load_g_ = Vector::Zero(l_count);
        load_p_ = Vector::Zero(l_count);
        for (Index l = 0; l < l_count; ++l) {
            const Load& load = config_.loads[l];
            if (load.kind == LOAD_CONSTANT_CURRENT) load_cc_[l] = load.current;
            if (load.kind == LOAD_CONSTANT_RESISTANCE) load_g_[l] = 1.0 / load.resistance;
            if (load.kind == LOAD_CONSTANT_POWER) load_p_[l] = load.power;
        }
        // A resistive load stamped as g * b * b' would fill a dense block over
        // every cell of both its terminals (memory growing with the square of
        // a pad's cell count). Like a spread barrel it gets a current unknown
        // of its own after the barrels: b' v - R i = -(b' offsets), and i
        // leaves the power terminal's cells by their weights and enters the
        // return terminal's.
        resistive_.clear();
        for (Index l = 0; l < l_count; ++l)
            if (load_g_[l] != 0.0) resistive_.push_back(static_cast<std::size_t>(l));
        size_ = resistive_row + static_cast<Index>(resistive_.size());

        // Copper, then barrels, sources and resistive loads, always in this order.
        Triplets t;
        t.rows.reserve(static_cast<std::size_t>(4 * e + 2 * s_count + 8));
        // Copper in four runs (first ends, second ends, then the two off-diagonals),
        // so repeated positions always add up in the same order.
        const auto pos_a = [&](Index k) { return position_[net_.edges(k, 0)]; };
        const auto pos_b = [&](Index k) { return position_[net_.edges(k, 1)]; };
        const auto plain = [&](Index k) { return !spread_[static_cast<std::size_t>(k)]; };
        for (Index k = 0; k < e; ++k)
            if (pos_a(k) >= 0 && plain(k)) t.add(pos_a(k), pos_a(k), g[k]);
        for (Index k = 0; k < e; ++k)
            if (pos_b(k) >= 0 && plain(k)) t.add(pos_b(k), pos_b(k), g[k]);
        for (Index k = 0; k < e; ++k)
            if (pos_a(k) >= 0 && pos_b(k) >= 0 && plain(k)) t.add(pos_a(k), pos_b(k), -g[k]);
        for (Index k = 0; k < e; ++k)
            if (pos_a(k) >= 0 && pos_b(k) >= 0 && plain(k)) t.add(pos_b(k), pos_a(k), -g[k]);
        for (std::size_t b = 0; b < barrels_.size(); ++b) {
            const Index k = barrels_[b];
            const Index row = a_count + s_count + static_cast<Index>(b);
            const auto& ends = net_.spread_ends.at(k);
            for (int side = 0; side < 2; ++side)
                for (const auto& [node, w] : ends[static_cast<std::size_t>(side)])
                    if (position_[node] >= 0) {
                        const double share = side == 0 ? w : -w;
                        t.add(position_[node], row, share);
                        t.add(row, position_[node], share);
                    }
            t.add(row, row, -net_.resistance[k]);
        }
        for (Index s = 0; s < s_count; ++s)
            for (const auto& [node, w] : ws_[s])
                if (position_[node] >= 0) {
                    t.add(position_[node], a_count + s, -w);
                    t.add(a_count + s, position_[node], -w);
                }
        for (Index s = 0; s < s_count; ++s)
            if (source_r_[s] != 0.0) t.add(a_count + s, a_count + s, -source_r_[s]);
        for (std::size_t r = 0; r < resistive_.size(); ++r) {
            const std::size_t l = resistive_[r];
            const Index row = resistive_row + static_cast<Index>(r);
            for (const auto& [k, w] : b_[l]) {
                t.add(k, row, w);
                t.add(row, k, w);
            }
            t.add(row, row, -config_.loads[l].resistance);
        }
        {
            SparseMatrix compressed = compress(t, size_);
            linear_.swap(compressed);  // Eigen's sparse assignment would copy it
        }

        rhs_ = Vector::Zero(size_);
        const Vector offsets = node_offsets();
        for (Index s = 0; s < s_count; ++s) rhs_[a_count + s] = -config_.sources[s].voltage + dot(ws_[s], offsets);
        port_offset_ = Vector::Zero(l_count);
        for (Index l = 0; l < l_count; ++l) port_offset_[l] = dot(bl_[l], offsets);
        for (std::size_t r = 0; r < resistive_.size(); ++r)
            rhs_[resistive_row + static_cast<Index>(r)] = -port_offset_[static_cast<Index>(resistive_[r])];
        constant_ = Vector::Zero(size_);
        for (Index l = 0; l < l_count; ++l)
            for (const auto& [k, w] : b_[l]) constant_[k] += w * load_cc_[l];

        scale_ = Vector::Ones(size_);
        for (Index c = 0; c < size_; ++c)
            for (SparseMatrix::InnerIterator it(linear_, c); it; ++it)
                if (it.row() == c) scale_[c] = 1.0 / std::sqrt(std::max(std::abs(it.value()), 1.0));
        assembly_seconds_ = now_seconds() - assembly_started;

        report_progress(progress_, "Solving differential source/load equations", 0.8);
        first_solve();

        current_scale_ = 1.0;
        const double cc = load_cc_.sum();
        if (cc > current_scale_) current_scale_ = cc;
        const double cp = load_p_.sum() / std::max(std::abs(config_.sources.front().voltage), 0.1);
        if (cp > current_scale_) current_scale_ = cp;
    }

    // The factorised solve of the scaled linear system for one or more
    // right-hand sides (scaled too). A failed factorisation is a singular
    // circuit; running out of memory is not, and passes through.
    FactorSolution factorised(const Eigen::MatrixXd& scaled_right) {
        try {
            if (probe_.factorise) probe_.factorise();
            // A run without a token keeps its right-hand side uncopied.
            if (!cancel_.present()) return factor_solve(*scaled_linear_, scaled_right, true, nullptr, &hint_);
            return cancellable_factor_solve(scaled_linear_, std::make_shared<const Eigen::MatrixXd>(scaled_right),
                                            true, &hint_, cancel_);
        } catch (const AnalysisCancelled&) {
            throw;
        } catch (const RuntimeError&) {
            std::throw_with_nested(AnalysisError(SINGULAR_CIRCUIT));
        }
    }

    // Unscales one answer of the scaled system and checks it.
    Vector unscaled(const Vector& scaled_answer) const {
        Vector value = scaled_answer.cwiseProduct(scale_);
        if (probe_.answer) probe_.answer(value);
        if (!value.allFinite()) throw AnalysisError("Circuit returned nonfinite voltages or currents.");
        return value;
    }

    // The constant-power loads' port incidence on the scaled system: column c
    // is scale times the load coupling of the c-th constant-power load.
    double border_dot(std::size_t c, const Vector& v) const {
        double sum = 0.0;
        for (const auto& [k, w] : b_[cp_loads_[c]]) sum += (scale_[k] * w) * v[k];
        return sum;
    }

    // Solves linear x = rhs - constant. With constant-power loads the same
    // factorisation also solves for the loads' port incidence (the border of
    // every Newton system), so the Newton steps need no factorisation of
    // their own: the Jacobian is the linear system plus a term of rank one
    // per constant-power load, eliminated through one port-current unknown
    // per load.
    void first_solve() {
        auto scaled = std::make_shared<SparseMatrix>(linear_);
        for (Index c = 0; c < scaled->outerSize(); ++c)
            for (SparseMatrix::InnerIterator it(*scaled, c); it; ++it)
                it.valueRef() = (scale_[it.row()] * it.value()) * scale_[c];
        mirror_upper_triangle(*scaled);
        hint_ = node_block_hint(*scaled, static_cast<Index>(active_.size()));
        if (probe_.factor) probe_.factor(hint_);
        scaled_linear_ = std::move(scaled);
        for (Index l = 0; l < load_p_.size(); ++l)
            if (load_p_[l] > 0.0) cp_loads_.push_back(static_cast<std::size_t>(l));
        const Index border = static_cast<Index>(cp_loads_.size());
        Eigen::MatrixXd right = Eigen::MatrixXd::Zero(size_, 1 + border);
        right.col(0) = (rhs_ - constant_).cwiseProduct(scale_);
        for (Index c = 0; c < border; ++c)
            for (const auto& [k, w] : b_[cp_loads_[static_cast<std::size_t>(c)]]) right(k, 1 + c) += scale_[k] * w;
        FactorSolution solution = factorised(right);
        reused_ = reused_ || solution.hit;
        factor_seconds_ += solution.seconds;
        answer_ = unscaled(solution.answer.col(0));
        if (border == 0) return;
        border_solution_ = solution.answer.rightCols(border);
        if (!border_solution_.allFinite()) throw AnalysisError("Circuit returned nonfinite voltages or currents.");
        border_products_.resize(border, border);
        for (Index c = 0; c < border; ++c)
            for (Index d = 0; d < border; ++d)
                border_products_(c, d) = border_dot(static_cast<std::size_t>(c), border_solution_.col(d));
    }

    // The Newton step: solves (linear + b diag(incremental) b^T) step = -f.
    // With u the linear system's answer for -f, the loads' incremental port
    // currents z solve (I + diag(incremental) b^T W) z = diag(incremental) b^T u
    // (W: the linear system's answer for b), and step = u - W z; all in the
    // scaled variables. A row whose conductance exceeds 1 is divided by it.
    Vector newton_step(const Vector& f, const Vector& port_v) {
        const Index border = static_cast<Index>(cp_loads_.size());
        FactorSolution solution = factorised((-f).cwiseProduct(scale_));
        factor_seconds_ += solution.seconds;  // the first solve's factorisation: no reuse to report
        const double started = now_seconds();
        const Vector u = solution.answer.col(0);
        Eigen::MatrixXd schur = Eigen::MatrixXd::Identity(border, border);
        Vector drive(border);
        for (Index c = 0; c < border; ++c) {
            const std::size_t l = cp_loads_[static_cast<std::size_t>(c)];
            const double v = port_v[static_cast<Index>(l)];
            const double incremental = -load_p_[static_cast<Index>(l)] / (v * v);
            const double projected = border_dot(static_cast<std::size_t>(c), u);
            if (std::abs(incremental) > 1.0) {
                // The row divided by a large conductance keeps a huge demand finite.
                schur(c, c) = 1.0 / incremental;
                schur.row(c) += border_products_.row(c);
                drive[c] = projected;
            } else {
                schur.row(c) += incremental * border_products_.row(c);
                drive[c] = incremental * projected;
            }
        }
        const Eigen::FullPivLU<Eigen::MatrixXd> lu(schur);
        if (!schur.allFinite() || !lu.isInvertible()) {
            try {
                throw FactorError("The constant-power border of the Newton system is singular.");
            } catch (const FactorError&) {
                std::throw_with_nested(AnalysisError(SINGULAR_CIRCUIT));
            }
        }
        const Vector z = lu.solve(drive);
        const Vector step = u - border_solution_ * z;
        factor_seconds_ += now_seconds() - started;
        return unscaled(step);
    }

    // Load port voltages and, unless a constant-power load has collapsed, the
    // residual of every equation at `value`.
    std::pair<std::optional<Vector>, Vector> equations(const Vector& value) const {
        const Index l_count = static_cast<Index>(b_.size());
        Vector port_v(l_count);
        for (Index l = 0; l < l_count; ++l) port_v[l] = port_offset_[l] + dot(b_[l], value);
        for (Index l = 0; l < l_count; ++l)
            if (load_p_[l] > 0.0 && port_v[l] <= config_.minimum_load_voltage) return {std::nullopt, port_v};
        Vector f = linear_ * value;
        f -= rhs_;
        f += constant_;
        Vector drawn = Vector::Zero(size_);
        for (Index l = 0; l < l_count; ++l)
            if (load_p_[l] > 0.0) {
                const double current = load_p_[l] / port_v[l];
                for (const auto& [k, w] : b_[l]) drawn[k] += w * current;
            }
        f += drawn;
        return {std::move(f), port_v};
    }

    // --- stage 4: damped Newton iteration for constant-power loads -----------------

    void newton() {
        iterations_ = 1;
        nonlinear_residual_ = 0.0;
        if (!(load_p_.size() > 0 && (load_p_.array() > 0.0).any())) return;
        const Index limit = config_.nonlinear_max_iterations;
        const double tolerance = config_.nonlinear_tolerance;
        // Meeting the residual bound alone is not enough: a load spread over
        // many cells can leave per-node residuals that each pass but add up to
        // a current or power imbalance the final check refuses. Such a point is
        // iterated on; if the iteration then stops short, the check that point
        // failed is what the run reports, not the way the iteration stopped.
        std::optional<std::string> refused;
        const auto converged = [&](double measured) {
            if (!(measured <= tolerance)) return false;
            refused = solution_fault(answer_);
            return !refused.has_value();
        };
        const auto give_up = [&](const std::string& sentence) -> AnalysisError {
            return AnalysisError(refused ? *refused : sentence);
        };
        double last_measured = 0.0;
        for (Index k = 1; k <= limit; ++k) {
            iterations_ = k;
            check_cancel(cancel_);
            auto [f, port_v] = equations(answer_);
            if (!f)
                throw give_up("Constant-power voltage collapse: load voltage is below its configured minimum.");
            const double norm = inf_norm(*f);
            nonlinear_residual_ = norm / current_scale_;
            if (converged(nonlinear_residual_)) return;
            last_measured = nonlinear_residual_;

            Vector step;
            try {
                step = newton_step(*f, port_v);
            } catch (const AnalysisError& e) {
                if (refused) throw give_up(e.what());
                throw;
            }
            double damping = 1.0;
            bool accepted = false;
            for (int trial_count = 0; trial_count < 24; ++trial_count) {
                const Vector trial = answer_ + damping * step;
                auto next = equations(trial).first;
                if (next && inf_norm(*next) < norm * (1.0 - 1e-4 * damping)) {
                    answer_ = trial;
                    accepted = true;
                    break;
                }
                damping *= 0.5;
            }
            if (!accepted)
                throw give_up(
                    "Constant-power load cannot converge: voltage collapse or excessive demand. Reduce power or "
                    "path resistance.");
            report_progress(progress_,
                            "Nonlinear iteration " + std::to_string(k) + ": residual " + fmt_g(nonlinear_residual_, 3),
                            0.82);
        }
        // The point the last step reached may itself meet the tolerance.
        auto final_f = equations(answer_).first;
        if (final_f) {
            const double measured = inf_norm(*final_f) / current_scale_;
            if (converged(measured)) {
                nonlinear_residual_ = measured;
                return;
            }
        }
        throw give_up("Nonlinear solve failed after " + std::to_string(limit) + " iterations; residual " +
                      fmt_g(last_measured, 3) + ".");
    }

    // --- stage 5: node voltages, re-referencing, port residual ---------------------

    Reconstruction reconstruct(const Vector& answer) const {
        const Index e = net_.edges.rows();
        const Index a_count = static_cast<Index>(active_.size());
        const Index s_count = static_cast<Index>(ws_.size());
        const Index l_count = static_cast<Index>(bl_.size());
        Reconstruction r;
        Vector delta = Vector::Constant(n_, NaN);
        for (Index k = 0; k < a_count; ++k) delta[active_[k]] = answer[k];
        for (Index gauge : gauges_) delta[gauge] = 0.0;
        r.voltage = node_offsets() + delta;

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
            for (Index i = 0; i < n_; ++i)
                if (powered_[i]) r.voltage[i] -= shift.at(circuit_[i]);
        }

        r.branch.resize(e);
        for (Index k = 0; k < e; ++k)
            r.branch[k] = (delta[net_.edges(k, 0)] - delta[net_.edges(k, 1)]) / net_.resistance[k];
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

        Vector supplied = Vector::Zero(n_), drawn = Vector::Zero(n_);
        for (Index s = 0; s < s_count; ++s)
            for (const auto& [node, w] : ws_[s]) supplied[node] += w * r.source_i[s];
        for (Index l = 0; l < l_count; ++l)
            for (const auto& [node, w] : bl_[l]) drawn[node] += w * r.load_i[l];
        r.injections = supplied - drawn;

        Vector outflow = Vector::Zero(n_);
        for (Index k = 0; k < e; ++k) {
            const double current = std::isnan(r.branch[k]) ? 0.0 : r.branch[k];
            for_end(k, 0, [&](Index node, double w) { outflow[node] += current * w; });
        }
        for (Index k = 0; k < e; ++k) {
            const double current = std::isnan(r.branch[k]) ? 0.0 : r.branch[k];
            for_end(k, 1, [&](Index node, double w) { outflow[node] -= current * w; });
        }
        double worst = 0.0;
        for (Index i = 0; i < n_; ++i)
            if (powered_[i]) worst = std::max(worst, std::abs(outflow[i] - r.injections[i]));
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

    // --- stage 6: losses, totals and the solution checks ------------------------------

    Totals totals_of(const Reconstruction& r) const {
        Totals t;
        t.loss = r.branch.cwiseProduct(r.branch).cwiseProduct(net_.resistance);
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
    Rounding rounding_of(const Vector& answer, const Reconstruction& r) const {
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
    std::optional<std::string> solution_fault(const Vector& answer, const Reconstruction& r, const Totals& t) const {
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

    std::optional<std::string> solution_fault(const Vector& answer) const {
        const Reconstruction r = reconstruct(answer);
        return solution_fault(answer, r, totals_of(r));
    }

    // --- stages 6 and 7: per-cell values, via rows, statistics, warnings ------------

    Results finish(Reconstruction r, Totals totals) {
        const Index e = net_.edges.rows();
        Vector density(e);
        for (Index k = 0; k < e; ++k) density[k] = std::abs(r.branch[k]) / net_.area[k];

        Vector cell_i = Vector::Zero(n_), cell_loss = Vector::Zero(n_);
        for (int end = 0; end < 2; ++end)
            for (Index k = 0; k < e; ++k)
                for_end(k, end, [&](Index node, double w) {
                    cell_i[node] += nan_to_num(std::abs(r.branch[k]) * 0.5 * w);
                    cell_loss[node] += nan_to_num(totals.loss[k] * 0.5 * w);
                });
        cell_i += 0.5 * r.injections.cwiseAbs();

        Vector jx = Vector::Zero(n_), jy = Vector::Zero(n_);
        for (int axis = 0; axis < 2; ++axis) {
            Vector& flux = axis == 0 ? jx : jy;
            const char* kind = axis == 0 ? "copper_x" : "copper_y";
            Vector area_sum = Vector::Zero(n_);
            for (int end = 0; end < 2; ++end)
                for (Index k = 0; k < e; ++k) {
                    if (net_.kinds[k] != kind || !std::isfinite(r.branch[k])) continue;
                    const Cell& from = net_.cells[net_.edges(k, 0)];
                    const Cell& to = net_.cells[net_.edges(k, 1)];
                    const double d = axis == 0 ? to.x - from.x : to.y - from.y;
                    const double sign = d > 0 ? 1.0 : (d < 0 ? -1.0 : 0.0);
                    const Index node = net_.edges(k, end);
                    flux[node] += r.branch[k] * sign;
                    area_sum[node] += net_.area[k];
                }
            for (Index i = 0; i < n_; ++i)
                if (area_sum[i] > 0.0) flux[i] /= area_sum[i];
        }
        Vector cell_j(n_);
        for (Index i = 0; i < n_; ++i) cell_j[i] = std::hypot(jx[i], jy[i]);
        for (Index i = 0; i < n_; ++i)
            if (!powered_[i]) cell_i[i] = cell_loss[i] = jx[i] = jy[i] = cell_j[i] = NaN;

        // Via rows.
        Json via_metrics = Json::array();
        for (Index k = 0; k < e; ++k) {
            const std::string& kind = net_.kinds[k];
            if (kind != "via" && kind != "pad barrel") continue;
            const Cell& a = net_.cells[net_.edges(k, 0)];
            const Cell& b = net_.cells[net_.edges(k, 1)];
            Json row = Json::object();
            row["id"] = net_.item_ids[k];
            row["branch"] = k;
            row["kind"] = kind;
            row["net"] = a.net;
            row["from_layer"] = a.layer;
            row["to_layer"] = b.layer;
            row["resistance"] = net_.resistance[k];
            row["current"] = r.branch[k];
            row["density"] = density[k];
            row["drop"] = r.branch[k] * net_.resistance[k];
            row["loss"] = totals.loss[k];
            via_metrics.push_back(std::move(row));
        }

        const Source& first = config_.sources.front();
        const double reference = first.voltage;
        std::vector<std::string> messages = net_.warnings;
        Index floating = 0;
        for (Index i = 0; i < n_; ++i) floating += powered_[i] ? 0 : 1;
        if (floating != 0) messages.push_back(std::to_string(floating) + " floating copper nodes remain UNKNOWN.");

        Json stats = Json::object();
        stats["nodes"] = n_;
        stats["branches"] = e;
        stats["mesh_size"] = net_.mesh_size;
        stats["solve_seconds"] = now_seconds() - start_;
        stats["matrix_assembly_seconds"] = assembly_seconds_;
        stats["residual"] = r.residual;
        stats["source_voltage_residual"] = r.port_residual;
        stats["iterations"] = iterations_;
        stats["nonlinear_residual"] = nonlinear_residual_;
        stats["factor_reused"] = reused_;
        stats["factor_seconds"] = factor_seconds_;
        stats["total_load_current"] = r.load_i.sum();
        stats["copper_loss"] = totals.copper;
        stats["source_loss"] = totals.source_loss;
        stats["source_power"] = totals.source_power;
        stats["load_power"] = totals.load_power;
        stats["current_balance"] = totals.balance;
        stats["power_balance"] = totals.power_balance;
        // Each load's loop drop is measured from its own island's reference.
        std::vector<double> source_voltages;
        std::vector<Index> source_nodes;
        for (std::size_t k = 0; k < source_pairs_.size(); ++k) {
            source_nodes.push_back(source_pairs_[k].pos.indices.front());
            source_voltages.push_back(config_.sources[k].voltage);
        }
        RealArray drop_reference = island_references(component_, source_nodes, source_voltages);
        double max_drop = -std::numeric_limits<double>::infinity();
        bool drop_beyond_limit = false;
        for (Index l = 0; l < r.port_v.size(); ++l) {
            const double own = drop_reference[load_pairs_[static_cast<std::size_t>(l)].pos.indices.front()];
            const double drop = own - r.port_v[l];
            max_drop = (std::isnan(drop) || std::isnan(max_drop)) ? NaN : std::max(max_drop, drop);
            drop_beyond_limit = drop_beyond_limit || drop > std::abs(own) * config_.drop_limit_percent / 100.0;
        }
        if (r.port_v.size() == 0)
            stats["max_drop"] = 0;
        else
            stats["max_drop"] = max_drop;
        double max_density = NaN, min_voltage = NaN, max_voltage = NaN;
        for (Index i = 0; i < n_; ++i) {
            if (!std::isnan(cell_j[i]) && !(cell_j[i] <= max_density)) max_density = cell_j[i];
            if (!std::isnan(r.voltage[i])) {
                if (!(r.voltage[i] >= min_voltage)) min_voltage = r.voltage[i];
                if (!(r.voltage[i] <= max_voltage)) max_voltage = r.voltage[i];
            }
        }
        stats["max_density"] = max_density;
        stats["min_voltage"] = min_voltage;
        stats["max_voltage"] = max_voltage;
        stats["floating_nodes"] = floating;
        stats["via_metrics"] = via_metrics;
        stats["reference_source"] = first.name;

        for (std::size_t s = 0; s < config_.sources.size(); ++s) {
            const Source& source = config_.sources[s];
            const double current = r.source_i[static_cast<Index>(s)];
            if (std::abs(current) > source.max_current * (1.0 + config_.tolerance))
                messages.push_back("Source " + escape_controls(source.name) + ": " + fmt_g(current, 6) +
                                   " A exceeds its configured current warning limit.");
        }
        if (max_density > config_.density_limit)
            messages.push_back(
                "Peak electrical current density exceeds its configured warning limit; no thermal rating is "
                "inferred.");
        if (drop_beyond_limit)
            messages.push_back("Load loop drop exceeds the configured voltage-drop warning threshold.");
        for (std::size_t l = 0; l < config_.loads.size(); ++l)
            if (r.port_v[static_cast<Index>(l)] < 0.0)
                messages.push_back("Load " + escape_controls(config_.loads[l].name) +
                                   ": negative differential voltage; the constant-current boundary may be "
                                   "physically infeasible.");
        for (const Json& row : via_metrics)
            if (std::abs(row["current"].get<double>()) > config_.via_current_limit)
                messages.push_back("Barrel " + escape_controls(row["id"].get<std::string>()) +
                                   ": current exceeds the configured via warning threshold.");

        Results result;
        result.network = shared_;
        result.voltage = std::move(r.voltage);
        result.branch_current = std::move(r.branch);
        result.branch_density = std::move(density);
        result.branch_loss = std::move(totals.loss);
        result.cell_current = std::move(cell_i);
        result.cell_density = std::move(cell_j);
        result.cell_loss = std::move(cell_loss);
        result.jx = std::move(jx);
        result.jy = std::move(jy);
        result.reference_voltage = reference;
        result.drop_reference = std::move(drop_reference);
        result.source_currents.assign(r.source_i.data(), r.source_i.data() + r.source_i.size());
        result.load_voltages.assign(r.port_v.data(), r.port_v.data() + r.port_v.size());
        result.stats = std::move(stats);
        std::unordered_set<std::string> seen;
        for (auto& message : messages) add_unique(result.warnings, seen, std::move(message));
        result.load_currents.assign(r.load_i.data(), r.load_i.data() + r.load_i.size());

        report_progress(progress_, "Differential DC analysis complete", 1.0);
        decorate_results(result, config_);
        return result;
    }

    std::shared_ptr<const Network> shared_;
    const Network& net_;
    std::vector<char> spread_;  // by branch: its ends spread over land cells

    // Calls fn(node, share) for the cells at one end of branch k.
    template <class Fn>
    void for_end(Index k, int side, Fn&& fn) const {
        if (!spread_[static_cast<std::size_t>(k)]) {
            fn(static_cast<Index>(net_.edges(k, side)), 1.0);
            return;
        }
        for (const auto& [node, w] : net_.spread_ends.at(k)[static_cast<std::size_t>(side)]) fn(node, w);
    }
    const SimulationConfig& config_;
    const Progress& progress_;
    const Cancel& cancel_;
    const CircuitProbe& probe_;

    double start_ = 0.0;
    Index n_ = 0;
    std::vector<PortPair> source_pairs_, load_pairs_;
    std::vector<Index> component_, circuit_;
    std::vector<bool> powered_;
    std::vector<Index> gauges_;
    std::vector<Index> barrels_;  // the spread barrels with a current unknown, in branch order
    std::vector<std::size_t> resistive_;  // the resistive loads with a current unknown, in load order
    // 32-bit, as the branch ends are: these live through the factorisation.
    std::vector<std::int32_t> active_;
    std::vector<std::int32_t> position_;  // node -> entry of active, or -1
    std::unordered_map<Index, double> island_offset_;  // island label -> its nodes' offset

    Index size_ = 0;
    std::vector<Column> ws_, bl_, b_;
    Vector source_r_, load_cc_, load_g_, load_p_;
    SparseMatrix linear_;
    Vector rhs_, port_offset_, constant_, scale_;
    double assembly_seconds_ = 0.0;
    bool reused_ = false;
    double factor_seconds_ = 0.0;
    Vector answer_;
    double current_scale_ = 1.0;
    Index iterations_ = 1;
    double nonlinear_residual_ = 0.0;

    FactorHint hint_;                    // the node block of scaled_linear_ and its anchors
    std::shared_ptr<const SparseMatrix> scaled_linear_;  // scale linear scale: the matrix factorised
    std::vector<std::size_t> cp_loads_;  // the loads with a positive constant power
    Eigen::MatrixXd border_solution_;    // the scaled system's answer for their incidence
    Eigen::MatrixXd border_products_;    // their incidence times that answer
};

}  // namespace

// --- two-rail network ------------------------------------------------------------------

Network build_loop_network(const BoardData& board, const SimulationConfig& config, const Progress& progress,
                           const Cancel& cancel, const std::vector<GradientPoint>& gradient_points) {
    if (config.ideal_ground) return build_network(board, config, progress, cancel, gradient_points);

    // Judge the caller's own set-up first, so an empty return net is named as
    // such rather than as a missing power net of the return rail.
    validate_config(config);
    if (config.return_net.empty()) throw AnalysisError("Select a return net.");

    SimulationConfig power_local = config;
    power_local.ideal_ground = true;
    Network p = build_network(board, power_local, progress, cancel, gradient_points);

    SimulationConfig return_local = config;
    return_local.power_net = config.return_net;
    return_local.return_net = config.power_net;
    return_local.ideal_ground = true;
    for (Source& s : return_local.sources) s.contact = s.return_contact;
    for (Load& l : return_local.loads) l.contact = l.return_contact;
    Network g = build_network(board, return_local, progress, cancel, gradient_points);

    const Index offset = static_cast<Index>(p.cells.size());
    const Index total = offset + static_cast<Index>(g.cells.size());
    if (total > config.max_nodes)
        throw AnalysisError("Both rails require " + thousands(total) + " nodes; maximum is " +
                            thousands(config.max_nodes) + ".");
    // Branch ends are 32-bit node indices.
    if (total > std::numeric_limits<std::int32_t>::max())
        throw AnalysisError("The sparse system is too large for the solver.");

    Network joined;
    joined.cells = std::move(p.cells);
    joined.cells.insert(joined.cells.end(), std::make_move_iterator(g.cells.begin()),
                        std::make_move_iterator(g.cells.end()));
    const Index ep = p.edges.rows(), eg = g.edges.rows();
    joined.edges.resize(ep + eg, 2);
    joined.edges.topRows(ep) = p.edges;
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
    for (auto& [k, ends] : g.spread_ends) {
        for (auto& end : ends)
            for (auto& entry : end) entry.first += offset;
        joined.spread_ends.emplace(k + ep, std::move(ends));
    }

    std::map<std::string, Index> return_nodes;
    for (const auto& [key, node] : g.contact_nodes) return_nodes.emplace(key, node + offset);
    std::map<std::string, ContactWeights> return_weights;
    for (const auto& [key, list] : g.contact_weights) {
        ContactWeights shifted = list;
        for (auto& entry : shifted) entry.first += offset;
        return_weights.emplace(key, std::move(shifted));
    }
    joined.contact_nodes = p.contact_nodes;
    for (const auto& [key, node] : return_nodes) joined.contact_nodes[key] = node;
    joined.contact_weights = p.contact_weights;
    for (const auto& [key, list] : return_weights) joined.contact_weights[key] = list;
    joined.rail_contact_nodes.emplace(config.power_net, std::move(p.contact_nodes));
    joined.rail_contact_nodes.emplace(config.return_net, std::move(return_nodes));
    joined.rail_contact_weights.emplace(config.power_net, std::move(p.contact_weights));
    joined.rail_contact_weights.emplace(config.return_net, std::move(return_weights));

    joined.mesh_size = g.mesh_size < p.mesh_size ? g.mesh_size : p.mesh_size;

    std::unordered_set<std::string> seen;
    for (auto* rail : {&p.warnings, &g.warnings})
        for (std::string& message : *rail)
            if (!starts_with(message, IDEAL_GROUND_PREFIX) && message != FINITE_RETURN_NOTE)
                add_unique(joined.warnings, seen, std::move(message));
    joined.warnings.emplace_back(FINITE_RETURN_NOTE);

    joined.rail_timings.emplace_back(config.power_net, std::move(p.timings));
    joined.rail_timings.emplace_back(config.return_net, std::move(g.timings));
    return joined;
}

// --- contact voltage and decoration ------------------------------------------------

double contact_voltage(const Results& result, const std::string& contact) {
    return weighted_voltage(result, contact, nullptr);
}

double contact_voltage(const Results& result, const std::string& contact, const std::string& rail) {
    return weighted_voltage(result, contact, &rail);
}

Results& decorate_results(Results& result, const SimulationConfig& config) {
    if (result.load_currents.empty())
        for (const Load& load : config.loads) result.load_currents.push_back(load.current);

    const bool ideal = config.ideal_ground;
    result.rise_net = ideal ? std::string() : config.return_net;
    double ground_ref = 0.0;
    if (!ideal)
        ground_ref = config.sources.empty()
                         ? NaN
                         : contact_voltage(result, config.sources.front().return_contact, config.return_net);

    result.load_metrics.clear();
    const std::size_t rows = std::min({config.loads.size(), result.load_currents.size(), result.load_voltages.size()});
    for (std::size_t i = 0; i < rows; ++i) {
        const Load& load = config.loads[i];
        const double differential = result.load_voltages[i];
        const double positive = contact_voltage(result, load.contact, config.power_net) - ground_ref;
        const double ground =
            ideal ? 0.0 : contact_voltage(result, load.return_contact, config.return_net) - ground_ref;
        Json row = Json::object();
        row["name"] = load.name;
        row["contact"] = load.contact;
        row["return_contact"] = load.return_contact;
        row["kind"] = load.kind;
        if (load.kind == LOAD_CONSTANT_CURRENT)
            row["requested_current"] = load.current;
        else
            row["requested_current"] = nullptr;
        row["current"] = result.load_currents[i];
        row["vcc"] = positive;
        row["gnd"] = ground;
        row["voltage"] = differential;
        // Drops from the reference of the load's own island.
        const double reference = contact_reference(result, load.contact, &config.power_net);
        row["positive_drop"] = reference - positive;
        row["ground_drop"] = ground;
        row["loop_drop"] = reference - differential;
        result.load_metrics.push_back(std::move(row));
    }

    result.source_metrics.clear();
    const std::size_t sources = std::min(config.sources.size(), result.source_currents.size());
    for (std::size_t i = 0; i < sources; ++i) {
        const Source& s = config.sources[i];
        const double current = result.source_currents[i];
        Json row = Json::object();
        row["name"] = s.name;
        row["contact"] = s.contact;
        row["return_contact"] = s.return_contact;
        row["current"] = current;
        row["power"] = s.voltage * current;
        row["internal_loss"] = s.ideal ? 0.0 : current * current * s.resistance;
        result.source_metrics.push_back(std::move(row));
    }

    Json& stats = result.stats;
    if (!stats.contains("iterations")) stats["iterations"] = 1;
    if (!stats.contains("residual")) throw LookupError("Run statistics lack the entry 'residual'.");
    if (!stats.contains("nonlinear_residual")) stats["nonlinear_residual"] = stats["residual"];
    stats["return_model"] = ideal ? "Ideal Ground" : "Finite Return Network";
    stats["current_definition"] = CURRENT_DEFINITION;
    return result;
}

Results solve_circuit(std::shared_ptr<const Network> network, const SimulationConfig& config, const Progress& progress,
                      const Cancel& cancel) {
    return solve_circuit(std::move(network), config, progress, cancel, CircuitProbe{});
}

Results solve_circuit(std::shared_ptr<const Network> network, const SimulationConfig& config, const Progress& progress,
                      const Cancel& cancel, const CircuitProbe& probe) {
    if (!network) throw AnalysisError("Invalid empty copper network or branch shape.");
    return CircuitSolve(std::move(network), config, progress, cancel, probe).run();
}

}  // namespace ostrilo
