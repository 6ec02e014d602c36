// The records shared by every part of the analyser: the board snapshot, the
// set-up, the mesh network and the solution. Plain data with defaults; no
// checks on construction (validation lives in materials).
#pragma once

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ostrilo/geom.hpp"
#include "ostrilo/kinds.hpp"

namespace ostrilo {

// Ordered JSON object: keeps insertion order and keeps integers, reals,
// booleans and texts apart. Used for statistics, metrics and other maps whose
// keys are defined where they are written.
using Json = nlohmann::ordered_json;

// A metadata value of a board item: a real, a boolean, or an (x, y) pair.
using MetaValue = std::variant<double, bool, std::pair<double, double>>;
using Metadata = std::map<std::string, MetaValue>;

// Dense arrays of the network and the results.
using RealArray = Eigen::VectorXd;
// Node indices of a branch's ends take 32 bits: a network of 2^31 cells
// would need hundreds of gigabytes before its branches were counted.
using EdgeArray = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 2, Eigen::RowMajor>;

// --- board snapshot ------------------------------------------------------------

// Every record that crosses a boundary (the snapshot file, the mesh key, the
// set-up document) names its fields once, in a visit_fields beside it:
// f(name, member) for each field in declaration order, on a const or a
// mutable record. Each boundary walks that list, so a field added to a record
// reaches every one of them, or the build or a boundary's own table of what
// it leaves out says where it was forgotten.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

struct Layer {
    int id = 0;
    std::string name;
    std::optional<double> thickness;  // m; absent when the saved stack-up gives none
    std::optional<double> z;          // m below the top of the stack-up
    bool operator==(const Layer&) const = default;
};

template <RecordOf<Layer> R, typename F>
void visit_fields(R& r, F&& f) {
    f("id", r.id);
    f("name", r.name);
    f("thickness", r.thickness);
    f("z", r.z);
}

// A shape whose making is put off until it is first asked for: the board
// read leaves the costly cut of a large fill to whoever needs that copper
// (most analyses look at one net, and the fills of the others are read only
// for a mesh key, beside the meshing). It is made once, by whichever thread
// asks first, while the others wait; a failure is thrown to the caller that
// asked, and the next one to ask makes it again.
class LaterShape {
public:
    explicit LaterShape(std::function<Geom()> make) : make_(std::move(make)) {}
    LaterShape(const LaterShape&) = delete;
    LaterShape& operator=(const LaterShape&) = delete;
    const Geom& get() {
        if (!done_.load(std::memory_order_acquire)) make();
        return made_;
    }

private:
    void make();
    std::mutex lock_;
    std::atomic<bool> done_{false};
    std::function<Geom()> make_;
    Geom made_;
};

// The copper of one board item: a geometry, or one put off (copies share the
// one making). It reads as the geometry it is or will be.
class ItemShape {
public:
    ItemShape() = default;
    ItemShape(Geom g) : ready_(std::move(g)) {}  // NOLINT: reads as the geometry
    explicit ItemShape(std::shared_ptr<LaterShape> later) : later_(std::move(later)) {}

    const Geom& geom() const { return later_ ? later_->get() : ready_; }
    operator const Geom&() const { return geom(); }  // NOLINT
    // Whether the shape is still to be made (for tests of the read).
    bool put_off() const { return later_ != nullptr; }

    const GEOSGeometry* get() const { return geom().get(); }
    GEOSGeometry* clone() const { return geom().clone(); }
    bool null() const { return geom().null(); }
    explicit operator bool() const { return !geom().null(); }
    bool empty() const { return geom().empty(); }
    double area() const { return geom().area(); }
    Bounds bounds() const { return geom().bounds(); }
    int type_id() const { return geom().type_id(); }
    std::size_t num_geometries() const { return geom().num_geometries(); }
    Geom geometry_n(std::size_t i) const { return geom().geometry_n(i); }
    std::string wkb() const { return geom().wkb(); }
    std::string wkt(int precision = 17) const { return geom().wkt(precision); }
    bool operator==(const ItemShape& other) const { return geom() == other.geom(); }
    bool operator==(const Geom& other) const { return geom() == other; }

private:
    Geom ready_;
    std::shared_ptr<LaterShape> later_;
};

struct CopperItem {
    std::string id;    // board item id + ":" + layer id
    CopperKind kind = CopperKind::Track;
    std::string net;
    int layer = 0;
    ItemShape polygon;  // metres; an empty geometry for a zone without fill on the layer
    std::string label;
    Metadata metadata;
    bool operator==(const CopperItem&) const = default;
};

template <RecordOf<CopperItem> R, typename F>
void visit_fields(R& r, F&& f) {
    f("id", r.id);
    f("kind", r.kind);
    f("net", r.net);
    f("layer", r.layer);
    f("polygon", r.polygon);
    f("label", r.label);
    f("metadata", r.metadata);
}

struct Contact {
    std::string id;
    std::string label;
    std::string net;
    double x = 0.0;
    double y = 0.0;
    std::vector<int> layers;
    std::string kind = "pad";  // "pad" or "via"
    std::vector<std::string> item_ids;
    bool operator==(const Contact&) const = default;
};

template <RecordOf<Contact> R, typename F>
void visit_fields(R& r, F&& f) {
    f("id", r.id);
    f("label", r.label);
    f("net", r.net);
    f("x", r.x);
    f("y", r.y);
    f("layers", r.layers);
    f("kind", r.kind);
    f("item_ids", r.item_ids);
}

struct Via {
    std::string id;
    std::string net;
    double x = 0.0;
    double y = 0.0;
    double diameter = 0.0;
    double drill = 0.0;
    std::vector<int> layers;
    std::string kind = "via";  // "via" or "pad barrel"
    std::string unsupported_reason;
    bool operator==(const Via&) const = default;
};

template <RecordOf<Via> R, typename F>
void visit_fields(R& r, F&& f) {
    f("id", r.id);
    f("net", r.net);
    f("x", r.x);
    f("y", r.y);
    f("diameter", r.diameter);
    f("drill", r.drill);
    f("layers", r.layers);
    f("kind", r.kind);
    f("unsupported_reason", r.unsupported_reason);
}

struct ContextItem {
    std::string id;
    std::string kind;  // "drawing", "component", "silk" or "reference"
    int layer = 0;
    std::string layer_name;
    Geom geometry;
    std::string reference;
    std::string label;
    std::string net;
    Metadata metadata;
    bool operator==(const ContextItem&) const = default;
};

template <RecordOf<ContextItem> R, typename F>
void visit_fields(R& r, F&& f) {
    f("id", r.id);
    f("kind", r.kind);
    f("layer", r.layer);
    f("layer_name", r.layer_name);
    f("geometry", r.geometry);
    f("reference", r.reference);
    f("label", r.label);
    f("net", r.net);
    f("metadata", r.metadata);
}

struct BoardData {
    std::string filename;
    std::string kicad_version;
    std::vector<Layer> layers;
    std::vector<std::string> nets;
    std::vector<CopperItem> items;
    std::vector<Contact> contacts;
    std::vector<Via> vias;
    std::optional<Geom> outline;
    std::optional<double> board_thickness;
    std::vector<std::string> warnings;
    std::vector<ContextItem> context_items;
    bool operator==(const BoardData&) const = default;
};

template <RecordOf<BoardData> R, typename F>
void visit_fields(R& r, F&& f) {
    f("filename", r.filename);
    f("kicad_version", r.kicad_version);
    f("layers", r.layers);
    f("nets", r.nets);
    f("items", r.items);
    f("contacts", r.contacts);
    f("vias", r.vias);
    f("outline", r.outline);
    f("board_thickness", r.board_thickness);
    f("warnings", r.warnings);
    f("context_items", r.context_items);
}

// --- set-up ------------------------------------------------------------------------

inline constexpr const char* LOAD_CONSTANT_CURRENT = "Constant Current";
inline constexpr const char* LOAD_CONSTANT_RESISTANCE = "Constant Resistance";
inline constexpr const char* LOAD_CONSTANT_POWER = "Constant Power";

struct Source {
    std::string name;
    std::string contact;
    double voltage = 5.0;
    double resistance = 0.025;
    bool ideal = false;
    double max_current = 2.0;
    std::string return_contact;
    bool operator==(const Source&) const = default;
};

template <RecordOf<Source> R, typename F>
void visit_fields(R& r, F&& f) {
    f("name", r.name);
    f("contact", r.contact);
    f("voltage", r.voltage);
    f("resistance", r.resistance);
    f("ideal", r.ideal);
    f("max_current", r.max_current);
    f("return_contact", r.return_contact);
}

struct Load {
    std::string name;
    std::string contact;
    double current = 2.0;
    std::string return_contact;
    std::string kind = LOAD_CONSTANT_CURRENT;
    double resistance = 2.5;
    double power = 10.0;
    bool operator==(const Load&) const = default;
};

template <RecordOf<Load> R, typename F>
void visit_fields(R& r, F&& f) {
    f("name", r.name);
    f("contact", r.contact);
    f("current", r.current);
    f("return_contact", r.return_contact);
    f("kind", r.kind);
    f("resistance", r.resistance);
    f("power", r.power);
}

struct SimulationConfig {
    std::string power_net = "VCC";
    std::string return_net = "GND";
    bool ideal_ground = true;
    std::vector<Source> sources;
    std::vector<Load> loads;
    double mesh_size = 0.0005;
    std::int64_t max_nodes = 150000;
    double copper_thickness = 3.5e-05;
    double via_plating = 2.5e-05;
    double board_thickness = 0.0016;
    double temperature = 20.0;
    double rho20 = 1.724e-08;
    double alpha = 0.00393;
    double tolerance = 1e-08;
    double drop_limit_percent = 5.0;
    double density_limit = 200000000.0;
    double via_current_limit = 2.0;
    bool adaptive = false;
    std::int64_t adaptive_levels = 3;
    std::int64_t nonlinear_max_iterations = 60;
    double nonlinear_tolerance = 1e-08;
    double minimum_load_voltage = 0.2;
    bool operator==(const SimulationConfig&) const = default;
};

template <RecordOf<SimulationConfig> R, typename F>
void visit_fields(R& r, F&& f) {
    f("power_net", r.power_net);
    f("return_net", r.return_net);
    f("ideal_ground", r.ideal_ground);
    f("sources", r.sources);
    f("loads", r.loads);
    f("mesh_size", r.mesh_size);
    f("max_nodes", r.max_nodes);
    f("copper_thickness", r.copper_thickness);
    f("via_plating", r.via_plating);
    f("board_thickness", r.board_thickness);
    f("temperature", r.temperature);
    f("rho20", r.rho20);
    f("alpha", r.alpha);
    f("tolerance", r.tolerance);
    f("drop_limit_percent", r.drop_limit_percent);
    f("density_limit", r.density_limit);
    f("via_current_limit", r.via_current_limit);
    f("adaptive", r.adaptive);
    f("adaptive_levels", r.adaptive_levels);
    f("nonlinear_max_iterations", r.nonlinear_max_iterations);
    f("nonlinear_tolerance", r.nonlinear_tolerance);
    f("minimum_load_voltage", r.minimum_load_voltage);
}

// --- mesh network and results -----------------------------------------------------------

// A column of texts that repeat: a branch's kind, the ids of the copper it
// joins. Each entry is the number of its text in a table of the distinct
// texts, so millions of branches share a few thousand strings instead of
// holding one each. Reads as a sequence of const std::string&; a reference to
// an entry's text stays valid while the column lives, whatever is added.
class TextColumn {
public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string*;
        using reference = const std::string&;
        const_iterator() = default;
        const_iterator(const TextColumn* column, std::size_t at) : column_(column), at_(at) {}
        reference operator*() const { return (*column_)[at_]; }
        pointer operator->() const { return &(*column_)[at_]; }
        reference operator[](difference_type k) const { return (*column_)[at_ + static_cast<std::size_t>(k)]; }
        const_iterator& operator++() { ++at_; return *this; }
        const_iterator operator++(int) { const_iterator old = *this; ++at_; return old; }
        const_iterator& operator--() { --at_; return *this; }
        const_iterator operator--(int) { const_iterator old = *this; --at_; return old; }
        const_iterator& operator+=(difference_type k) { at_ += static_cast<std::size_t>(k); return *this; }
        const_iterator& operator-=(difference_type k) { at_ -= static_cast<std::size_t>(k); return *this; }
        friend const_iterator operator+(const_iterator i, difference_type k) { return i += k; }
        friend const_iterator operator+(difference_type k, const_iterator i) { return i += k; }
        friend const_iterator operator-(const_iterator i, difference_type k) { return i -= k; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

    private:
        const TextColumn* column_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = const_iterator;
    using value_type = std::string;
    using size_type = std::size_t;
    using reference = const std::string&;
    using const_reference = const std::string&;

    TextColumn() = default;
    TextColumn(std::initializer_list<std::string> texts);
    TextColumn(const TextColumn& other);
    TextColumn(TextColumn&& other) noexcept { swap(other); }
    TextColumn& operator=(const TextColumn& other);
    TextColumn& operator=(TextColumn&& other) noexcept;
    void swap(TextColumn& other) noexcept;

    std::size_t size() const { return codes_.size(); }
    bool empty() const { return codes_.empty(); }
    const std::string& operator[](std::size_t i) const { return texts_[codes_[i]]; }
    const std::string& at(std::size_t i) const;  // throws std::out_of_range past the end
    const std::string& front() const { return (*this)[0]; }
    const std::string& back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    // The number of distinct texts held (never fewer than once held).
    std::size_t distinct() const { return texts_.size(); }

    void push_back(std::string_view text);
    // Entry i now reads `text`; the other entries keep theirs.
    void set(std::size_t i, std::string_view text);
    // `count` entries, each reading `text`, in place of what was held.
    void assign(std::size_t count, std::string_view text);
    void pop_back() { codes_.pop_back(); }
    void reserve(std::size_t count) { codes_.reserve(count); }
    void clear();
    // Every entry of `other`, in order, after this column's.
    void append(const TextColumn& other);

    // Entry by entry, by text (not by how the texts are numbered).
    bool operator==(const TextColumn& other) const;

private:
    std::uint32_t code_of(std::string_view text);
    std::vector<std::uint32_t> codes_;
    std::deque<std::string> texts_;  // a deque: growing it moves no text
    std::unordered_map<std::string_view, std::uint32_t> index_;  // views into texts_
};

// The ids of the copper items a cell carries, read as a const vector of
// texts. Copies share one list, so the mesher gives the millions of cells of
// one plane a single copy of its id.
class IdList {
public:
    using value_type = std::string;
    using const_iterator = std::vector<std::string>::const_iterator;
    using iterator = const_iterator;
    using size_type = std::size_t;

    IdList() = default;
    IdList(std::vector<std::string> ids);  // implicit, as a vector's value
    IdList(std::initializer_list<std::string> ids) : IdList(std::vector<std::string>(ids)) {}

    const std::vector<std::string>& list() const { return ids_ ? *ids_ : none(); }
    operator const std::vector<std::string>&() const { return list(); }
    const_iterator begin() const { return list().begin(); }
    const_iterator end() const { return list().end(); }
    std::size_t size() const { return list().size(); }
    bool empty() const { return list().empty(); }
    const std::string& operator[](std::size_t i) const { return list()[i]; }
    const std::string& front() const { return list().front(); }
    const std::string& back() const { return list().back(); }

    bool operator==(const IdList& other) const { return list() == other.list(); }
    friend bool operator==(const IdList& a, const std::vector<std::string>& b) { return a.list() == b; }

private:
    static const std::vector<std::string>& none();
    std::shared_ptr<const std::vector<std::string>> ids_;  // null: no ids
};

struct Cell {
    Geom polygon;
    int layer = 0;
    double x = 0.0;
    double y = 0.0;
    double thickness = 0.0;
    IdList item_ids;
    std::string net;
};

// (node, weight) pairs sharing one contact's current; weights sum to 1.
using ContactWeights = std::vector<std::pair<std::int64_t, double>>;

// Seconds per meshing stage, in the order the stages ran.
using StageTimings = std::vector<std::pair<std::string, double>>;

struct Network {
    std::vector<Cell> cells;
    EdgeArray edges;  // (E, 2) node indices
    RealArray resistance;
    RealArray area;
    RealArray length;
    TextColumn kinds;
    TextColumn item_ids;
    std::map<std::string, std::int64_t> contact_nodes;  // by contact id and by label
    double mesh_size = 0.0;
    std::vector<std::string> warnings;
    std::map<std::string, ContactWeights> contact_weights;
    StageTimings timings;
    // Joined two-rail network only: each rail's meshing timings under its net
    // name, power net first (timings stays empty then), and each rail's own
    // contact maps in the joined numbering, keyed by net name, so a label that
    // names a pad on both rails still finds the pad of the rail asked for.
    std::vector<std::pair<std::string, StageTimings>> rail_timings;
    std::map<std::string, std::map<std::string, std::int64_t>> rail_contact_nodes;
    std::map<std::string, std::map<std::string, ContactWeights>> rail_contact_weights;

    // Barrel branches whose ends spread over the land cells that the plated
    // ring overlaps: branch index -> the (node, weight) pairs of its first and
    // second end, weights by overlap area summing to one (an end on a single
    // cell holds its edge node with weight 1). Such a branch joins the
    // weighted mean voltages of its ends and hands its current to each end's
    // cells by the same weights; `edges` keeps each end's nearest land cell.
    std::map<std::int64_t, std::array<ContactWeights, 2>> spread_ends;

    std::size_t node_count() const { return cells.size(); }
    std::size_t branch_count() const { return static_cast<std::size_t>(edges.rows()); }
};

struct Results {
    // Shared with the mesh cache and with every other result solved on it.
    std::shared_ptr<const Network> network;
    RealArray voltage;  // per cell; NaN where undefined
    RealArray branch_current;
    RealArray branch_density;
    RealArray branch_loss;
    RealArray cell_current;
    RealArray cell_density;
    RealArray cell_loss;
    RealArray jx;
    RealArray jy;
    double reference_voltage = 0.0;
    // Per cell, the voltage its drop is measured from: the set voltage of the
    // source anchoring its island (island_references); NaN where no source
    // reaches. Empty: reference_voltage for every cell.
    RealArray drop_reference;
    // Finite-return runs: the return net, whose copper's drop is its rise above
    // the return reference (its own voltage). Empty otherwise.
    std::string rise_net;
    std::vector<double> source_currents;
    std::vector<double> load_voltages;
    Json stats = Json::object();
    std::vector<std::string> warnings;
    std::vector<double> load_currents;
    std::vector<Json> load_metrics;
    std::vector<Json> source_metrics;
    Json convergence = Json::object();
    std::vector<Json> sections;

    // The per-cell array shown for a display mode. "Via Current", which has
    // no value per cell, throws LookupError naming it.
    RealArray values(DisplayMode mode) const;
};

// --- voltage drop: one rule for every figure that shows one -------------------------
//
// A node's drop is measured from its own island's reference: the set voltage of
// the first source, in set-up order, whose contact lies on that island. Islands
// fed at different voltages (a 5 V and a 3.3 V rail) then show their real drops,
// and the drop limit is a percentage of each island's own reference. The
// solvers, the run summary, the hotspots, the cells table, the display values
// and the comparison rows all take their drops from here.

// Per node, its island's reference. `island` labels each node with its island;
// `source_nodes` holds one node of each source's contact and `source_voltages`
// each source's set voltage, both in set-up order. NaN on islands no source
// reaches.
RealArray island_references(const std::vector<std::int64_t>& island, const std::vector<std::int64_t>& source_nodes,
                            const std::vector<double>& source_voltages);

// The reference of cell `i` of a result (its drop_reference entry, or
// reference_voltage where the result has none).
double drop_reference_at(const Results& results, std::int64_t i);

// The reference of the island a contact lies on: its node in `rail`'s own
// contact map (joined two-rail network) or the network's; NaN when the mesh
// does not hold the contact.
double contact_reference(const Results& results, const std::string& contact, const std::string* rail);

// Per-cell drops: reference minus voltage; a cell whose net is `*rise_net`
// (return copper of a finite return) gives its own voltage, its rise above the
// return reference. NaN where the voltage is NaN. `rise_net` may be null.
RealArray cell_drops(const std::vector<Cell>& cells, const RealArray& voltage, const RealArray& references,
                     const std::string* rise_net);
RealArray voltage_drops(const Results& results, const std::string* rise_net);

// The rise net of a set-up: its return net with a finite return network,
// none with an ideal ground or without a set-up.
const std::string* rise_net_of(const SimulationConfig* config);

// The figures of a set of drops measured from their references (one each).
struct DropExtremes {
    double max_drop;      // largest finite drop, V; NaN when none
    double max_percent;   // largest drop as a percentage of its own reference's magnitude; NaN when none
    double worst_excess;  // largest drop beyond its own limit (|reference| x limit / 100), V; NaN when none
};
DropExtremes drop_extremes(const RealArray& drops, const RealArray& references, double limit_percent);

// The sentence of the drop warning for the largest drop beyond its limit.
std::string drop_warning(double worst_excess, double limit_percent);

}  // namespace ostrilo
