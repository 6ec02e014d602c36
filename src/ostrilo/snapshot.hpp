// The records of a board snapshot: layers, copper items, contacts, vias and
// context, as the board read makes them. Plain data with defaults; no checks on
// construction (validation lives in materials).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ostrilo/fields.hpp"
#include "ostrilo/geom.hpp"
#include "ostrilo/kinds.hpp"

namespace ostrilo {

// A metadata value of a board item: a real, a boolean, or an (x, y) pair.
using MetaValue = std::variant<double, bool, std::pair<double, double>>;
using Metadata = std::map<std::string, MetaValue>;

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

}  // namespace ostrilo
