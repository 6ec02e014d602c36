// Thin RAII layer over the GEOS C API (re-entrant calls, one context per
// thread). A Geom is immutable once made and cheap to copy: copies share the
// same GEOS geometry, which is read-only and has its envelope computed up
// front, so it may be read from several threads. Prepared geometries and
// STR-trees are per-thread objects and are never shared.
#pragma once

#include <geos_c.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrilo {

// This thread's GEOS context; created on first use, freed at thread exit.
// Throws std::bad_alloc when it cannot be made.
GEOSContextHandle_t geos();

// Scratch vectors of this thread, kept with its GEOS context, for geometry
// code that is called too often to allocate its buffers on each call.
inline constexpr std::size_t SCRATCH_SLOTS = 12;
std::vector<double>& thread_scratch(std::size_t slot);

// Last error text GEOS reported on this thread (empty when none).
std::string geos_last_error();

struct Pt {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const Pt&) const = default;
};

struct Bounds {
    double xmin = 0.0, ymin = 0.0, xmax = 0.0, ymax = 0.0;
    bool operator==(const Bounds&) const = default;
};

class Geom {
public:
    Geom() = default;  // absent: no geometry at all (distinct from an empty one)
    // Takes ownership of `owned`; a null pointer (a failed GEOS call) throws
    // RuntimeError with GEOS's own message.
    explicit Geom(GEOSGeometry* owned);
    Geom(const Geom&) = default;
    Geom& operator=(const Geom&) = default;
    // A moved-from geometry is absent, as a moved-from shared pointer is.
    Geom(Geom&& other) noexcept : ptr_(std::move(other.ptr_)), box_(std::exchange(other.box_, nullptr)) {}
    Geom& operator=(Geom&& other) noexcept {
        ptr_ = std::move(other.ptr_);
        box_ = std::exchange(other.box_, nullptr);
        return *this;
    }

    // A box from make_lazy_box has its GEOS geometry made here, on the first
    // call on any thread (which may then throw as a failed construction).
    const GEOSGeometry* get() const { return box_ != nullptr ? box_->get() : ptr_.get(); }
    // A new geometry owned by the caller, for GEOS calls that take ownership.
    GEOSGeometry* clone() const;

    // The corners of a box from make_lazy_box, its GEOS geometry made yet
    // or not; null for any other geometry (a box made at once included).
    // For readers that take such a box by its corners instead of making
    // millions of geometries.
    const Bounds* lazy_box() const { return box_ != nullptr ? &box_->box : nullptr; }

    bool null() const { return box_ == nullptr && !ptr_; }
    explicit operator bool() const { return !null(); }
    bool empty() const;          // null, or an empty geometry
    double area() const;         // 0 for null or empty
    Bounds bounds() const;       // envelope; all zero for null or empty
    int type_id() const;         // GEOS_POINT ... GEOS_GEOMETRYCOLLECTION, -1 when null
    std::size_t num_geometries() const;
    Geom geometry_n(std::size_t i) const;  // a copy of part i

    // Little-endian, 2-D well-known binary. Byte-exact for equal geometries.
    std::string wkb() const;
    static Geom from_wkb(const std::string& bytes);  // throws RuntimeError on bad input
    std::string wkt(int precision = 17) const;       // for messages and debugging
    static Geom from_wkt(const std::string& text);

    // Same geometry, coordinate for coordinate (compares WKB bytes); two
    // absent geometries are equal.
    bool operator==(const Geom& other) const;

private:
    // A polygon without holes whose envelope alone needs settling (a box).
    struct HoleFree {};
    Geom(GEOSGeometry* owned, HoleFree);
    friend Geom make_box(double xmin, double ymin, double xmax, double ymax);
    friend Geom make_lazy_box(double xmin, double ymin, double xmax, double ymax);

    // A box with area whose GEOS polygon is made when first read. Whichever
    // thread reads it first makes it; were two to race, one keeps its own
    // and the other lets its copy go, so every reader sees one geometry.
    struct LazyBox {
        Bounds box;
        mutable std::atomic<GEOSGeometry*> made{nullptr};
        explicit LazyBox(const Bounds& b) : box(b) {}
        LazyBox(const LazyBox&) = delete;
        LazyBox& operator=(const LazyBox&) = delete;
        ~LazyBox();
        const GEOSGeometry* get() const {
            if (const GEOSGeometry* g = made.load(std::memory_order_acquire)) return g;
            return make();
        }
        const GEOSGeometry* make() const;
    };

    // The geometry, or for a lazy box the owner of box_ (pointing nowhere).
    std::shared_ptr<GEOSGeometry> ptr_;
    const LazyBox* box_ = nullptr;
};

// --- construction -----------------------------------------------------------
Geom make_point(double x, double y);
Geom make_box(double xmin, double ymin, double xmax, double ymax);
// The same polygon as make_box's, its GEOS geometry only made when some
// reader asks for it: the whole squares of a lattice, millions of which no
// stage reads as geometry. Every GEOS geometry made or freed, on any thread,
// writes the reference count of GEOS's one shared factory, so threads that
// make many small ones wait on each other. Its bounds, type and emptiness
// are told without making it.
Geom make_lazy_box(double xmin, double ymin, double xmax, double ymax);
Geom make_linestring(const std::vector<Pt>& points);
// Rings are closed automatically when the last point differs from the first.
Geom make_polygon(const std::vector<Pt>& shell, const std::vector<std::vector<Pt>>& holes = {});
Geom make_empty_polygon();
// Multipolygon when every part is a polygon or multipolygon, else a collection.
Geom make_collection(const std::vector<Geom>& parts);

// --- operations (all return new geometries) -----------------------------------
Geom unary_union(const std::vector<Geom>& parts);
Geom unary_union(const Geom& g);
Geom intersection(const Geom& a, const Geom& b);
Geom difference(const Geom& a, const Geom& b);
Geom unite(const Geom& a, const Geom& b);
Geom buffer(const Geom& g, double distance, int quadsegs = 8);
Geom make_valid(const Geom& g);
Geom clip_by_rect(const Geom& g, double xmin, double ymin, double xmax, double ymax);

bool is_valid(const Geom& g);
bool intersects(const Geom& a, const Geom& b);
bool covers(const Geom& a, const Geom& b);
double distance(const Geom& a, const Geom& b);
Pt centroid(const Geom& g);
Pt point_on_surface(const Geom& g);

// The polygon parts of any geometry (a polygon, a multipolygon, or the
// polygons inside a collection), in order; empty parts left out.
std::vector<Geom> polygons_of(const Geom& g);
// Exterior ring and holes of a polygon, as points (closing point included).
std::vector<Pt> exterior_points(const Geom& polygon);
std::vector<std::vector<Pt>> interior_points(const Geom& polygon);

// --- per-thread helpers ---------------------------------------------------------
// A prepared geometry for repeated predicates against one geometry. Holds a
// reference to `g`, which must outlive it. Not to be shared between threads.
class Prepared {
public:
    explicit Prepared(const Geom& g);
    ~Prepared();
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    bool covers(const Geom& other) const;
    bool intersects(const Geom& other) const;

private:
    Geom base_;
    const GEOSPreparedGeometry* prep_ = nullptr;
};

// STR-tree over geometries, answering which inserted entries' envelopes meet a
// query envelope (exact predicates are the caller's). Entries are numbered in
// insertion order. Not to be shared between threads.
class StrTree {
public:
    explicit StrTree(std::size_t node_capacity = 10);
    ~StrTree();
    StrTree(const StrTree&) = delete;
    StrTree& operator=(const StrTree&) = delete;
    // Inserts `g` (kept alive by the tree) and returns its entry number.
    std::size_t insert(const Geom& g);
    std::size_t size() const { return items_.size(); }
    const Geom& item(std::size_t i) const { return items_[i]; }
    // Entry numbers whose envelopes meet the envelope of `g`, ascending.
    std::vector<std::size_t> query(const Geom& g) const;
    // Entries whose geometry really intersects `g`, ascending.
    std::vector<std::size_t> query_intersects(const Geom& g) const;

private:
    GEOSSTRtree* tree_ = nullptr;
    std::vector<Geom> items_;
};

}  // namespace ostrilo
