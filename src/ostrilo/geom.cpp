#include "ostrilo/geom.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>

#include <pthread.h>

#include "ostrilo/errors.hpp"
#include "ostrilo/reserve.hpp"

namespace ostrilo {
namespace {

// A thread's GEOS context with the last error text GEOS gave on it, and
// the scratch of the geometry code that runs on the thread.
struct ThreadContext {
    GEOSContextHandle_t handle = nullptr;
    // Filled by GEOS's message handler, which must not allocate: it runs
    // inside GEOS, also when an allocation has just failed there.
    char last_error[512] = {};
    std::vector<double> scratch[SCRATCH_SLOTS];
};

void on_geos_message(const char* message, void* userdata) {
    if (userdata == nullptr || message == nullptr) return;
    char* out = static_cast<char*>(userdata);
    std::snprintf(out, sizeof(ThreadContext::last_error), "%s", message);
}

void free_context(void* p) {
    auto* ctx = static_cast<ThreadContext*>(p);
    GEOS_finish_r(ctx->handle);
    delete ctx;
}

// The context outlives the thread's last GEOS call through a thread-specific
// key, whose destructor runs at thread exit. A C++ thread-local object with
// a destructor would do the same, but registering that destructor allocates
// when the thread first uses it, and glibc aborts the process when that
// fails; setting a key's value does not allocate (for the first keys of a
// process, and fails with an error code otherwise).
pthread_key_t context_key() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, free_context) != 0) throw std::bad_alloc();
        return k;
    }();
    return key;
}

thread_local ThreadContext* current = nullptr;

// This thread's context, made on first use; std::bad_alloc when it cannot
// be made, so that running out of memory on a new thread is told as such.
ThreadContext& context() {
    if (current != nullptr) return *current;
    const pthread_key_t key = context_key();
    auto ctx = std::make_unique<ThreadContext>();
    ctx->handle = GEOS_init_r();
    if (ctx->handle == nullptr) throw std::bad_alloc();
    GEOSContext_setErrorMessageHandler_r(ctx->handle, on_geos_message, ctx->last_error);
    if (pthread_setspecific(key, ctx.get()) != 0) {
        GEOS_finish_r(ctx->handle);
        throw std::bad_alloc();
    }
    current = ctx.release();
    return *current;
}

// For releasing what GEOS made, from destructors, which must not throw: the
// thread's context, or none when the thread has none and none can be made
// (the object is then left, as memory has run out anyway).
GEOSContextHandle_t release_context() noexcept {
    try {
        return context().handle;
    } catch (...) {
        return nullptr;
    }
}

[[noreturn]] void fail(const char* what) {
    std::string msg = std::string("Geometry operation failed: ") + what;
    const std::string detail = context().last_error;
    if (!detail.empty()) msg += " (" + detail + ")";
    msg += ".";
    // GEOS catches what its operations throw and hands on only the text: an
    // allocation that failed inside it is still memory running out.
    if (detail == "std::bad_alloc") throw MemoryError(msg);
    throw RuntimeError(msg);
}

GEOSCoordSequence* coord_seq(const std::vector<Pt>& points, bool close) {
    std::size_t n = points.size();
    bool add_close = close && n > 0 && !(points.front() == points.back());
    std::size_t total = n + (add_close ? 1 : 0);
    GEOSCoordSequence* seq = GEOSCoordSeq_create_r(geos(), static_cast<unsigned>(total), 2);
    if (seq == nullptr) fail("coordinate sequence");
    for (std::size_t i = 0; i < n; ++i)
        GEOSCoordSeq_setXY_r(geos(), seq, static_cast<unsigned>(i), points[i].x, points[i].y);
    if (add_close)
        GEOSCoordSeq_setXY_r(geos(), seq, static_cast<unsigned>(n), points[0].x, points[0].y);
    return seq;
}

std::vector<Pt> ring_points(const GEOSGeometry* ring) {
    std::vector<Pt> out;
    const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(geos(), ring);
    if (seq == nullptr) return out;
    unsigned n = 0;
    GEOSCoordSeq_getSize_r(geos(), seq, &n);
    out.resize(n);
    for (unsigned i = 0; i < n; ++i) GEOSCoordSeq_getXY_r(geos(), seq, i, &out[i].x, &out[i].y);
    return out;
}

int check_predicate(char r, const char* what) {
    if (r == 2) fail(what);
    return r;
}

}  // namespace

GEOSContextHandle_t geos() { return context().handle; }

std::string geos_last_error() { return context().last_error; }

std::vector<double>& thread_scratch(std::size_t slot) { return context().scratch[slot]; }

// GEOS caches each part's and each ring's envelope on first use. A polygon's
// own envelope settles its shell's, and a collection's its parts', but the
// holes' wait for the first operation that reads them, which may then run on
// several threads at once.
static void settle_envelopes(const GEOSGeometry* g) {
    double v = 0.0;
    GEOSGeom_getXMin_r(geos(), g, &v);
    const int type = GEOSGeomTypeId_r(geos(), g);
    if (type == GEOS_POLYGON) {
        const int holes = GEOSGetNumInteriorRings_r(geos(), g);
        for (int i = 0; i < holes; ++i) GEOSGeom_getXMin_r(geos(), GEOSGetInteriorRingN_r(geos(), g, i), &v);
    } else if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION) {
        const int n = GEOSGetNumGeometries_r(geos(), g);
        for (int i = 0; i < n; ++i) {
            const GEOSGeometry* part = GEOSGetGeometryN_r(geos(), g, i);
            if (!GEOSisEmpty_r(geos(), part)) settle_envelopes(part);
        }
    }
}

Geom::Geom(GEOSGeometry* owned) {
    if (owned == nullptr) fail("construction");
    // Envelopes are cached lazily by GEOS; computing them now keeps later
    // concurrent reads free of writes.
    if (!GEOSisEmpty_r(geos(), owned)) settle_envelopes(owned);
    ptr_.reset(owned, [](GEOSGeometry* g) {
        if (GEOSContextHandle_t h = release_context()) GEOSGeom_destroy_r(h, g);
    });
}

Geom::Geom(GEOSGeometry* owned, HoleFree) {
    if (owned == nullptr) fail("construction");
    double v = 0.0;
    GEOSGeom_getXMin_r(geos(), owned, &v);
    ptr_.reset(owned, [](GEOSGeometry* g) {
        if (GEOSContextHandle_t h = release_context()) GEOSGeom_destroy_r(h, g);
    });
}

GEOSGeometry* Geom::clone() const {
    if (null()) fail("clone of an absent geometry");
    GEOSGeometry* g = GEOSGeom_clone_r(geos(), get());
    if (g == nullptr) fail("clone");
    return g;
}

bool Geom::empty() const {
    if (box_ != nullptr) return false;  // only boxes with area are made lazily
    return !ptr_ || GEOSisEmpty_r(geos(), ptr_.get()) == 1;
}

double Geom::area() const {
    if (empty()) return 0.0;
    double a = 0.0;
    if (!GEOSArea_r(geos(), get(), &a)) fail("area");
    return a;
}

Bounds Geom::bounds() const {
    // A box's envelope is its corners, as GEOS finds them among its points.
    if (box_ != nullptr) return box_->box;
    Bounds b;
    if (empty()) return b;
    GEOSGeom_getXMin_r(geos(), ptr_.get(), &b.xmin);
    GEOSGeom_getYMin_r(geos(), ptr_.get(), &b.ymin);
    GEOSGeom_getXMax_r(geos(), ptr_.get(), &b.xmax);
    GEOSGeom_getYMax_r(geos(), ptr_.get(), &b.ymax);
    return b;
}

int Geom::type_id() const {
    if (box_ != nullptr) return GEOS_POLYGON;
    return ptr_ ? GEOSGeomTypeId_r(geos(), ptr_.get()) : -1;
}

std::size_t Geom::num_geometries() const {
    if (box_ != nullptr) return 1;
    if (!ptr_) return 0;
    int n = GEOSGetNumGeometries_r(geos(), ptr_.get());
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

Geom Geom::geometry_n(std::size_t i) const {
    const GEOSGeometry* part = GEOSGetGeometryN_r(geos(), get(), static_cast<int>(i));
    if (part == nullptr) fail("part access");
    return Geom(GEOSGeom_clone_r(geos(), part));
}

// The length of a geometry's 2-D well-known binary. GEOS writes it through
// a string stream, which swallows an allocation that fails and drops the
// rest of the output: a shorter result means memory ran out.
static std::size_t wkb_size(const GEOSGeometry* g) {
    constexpr std::size_t HEADER = 1 + 4, COUNT = 4, POINT = 16;
    auto sequence = [](const GEOSGeometry* line) {
        unsigned n = 0;
        if (const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(geos(), line)) GEOSCoordSeq_getSize_r(geos(), seq, &n);
        return COUNT + POINT * n;
    };
    switch (GEOSGeomTypeId_r(geos(), g)) {
    case GEOS_POINT:
        return HEADER + POINT;
    case GEOS_LINESTRING:
    case GEOS_LINEARRING:
        return HEADER + sequence(g);
    case GEOS_POLYGON: {
        if (GEOSisEmpty_r(geos(), g) == 1) return HEADER + COUNT;
        std::size_t size = HEADER + COUNT + sequence(GEOSGetExteriorRing_r(geos(), g));
        const int holes = GEOSGetNumInteriorRings_r(geos(), g);
        for (int i = 0; i < holes; ++i) size += sequence(GEOSGetInteriorRingN_r(geos(), g, i));
        return size;
    }
    default: {
        std::size_t size = HEADER + COUNT;
        const int n = GEOSGetNumGeometries_r(geos(), g);
        for (int i = 0; i < n; ++i) size += wkb_size(GEOSGetGeometryN_r(geos(), g, i));
        return size;
    }
    }
}

// A buffer GEOS made for its caller, freed however the caller leaves (the
// copy out of it may fail for want of memory).
struct GeosBuffer {
    void* data;
    explicit GeosBuffer(void* p) : data(p) {}
    ~GeosBuffer() {
        if (data != nullptr) GEOSFree_r(release_context(), data);
    }
    GeosBuffer(const GeosBuffer&) = delete;
    GeosBuffer& operator=(const GeosBuffer&) = delete;
};

constexpr std::uint32_t WKB_POLYGON = 3, WKB_MULTIPOLYGON = 6;

// Little-endian WKB of a polygon that is not empty, straight from its
// coordinates (GEOS's writer streams every number through an ostream, and
// the mesh key writes every copper item of two nets). False, with nothing
// written, for anything else.
static bool append_polygon_wkb(const GEOSGeometry* g, std::string& out) {
    if constexpr (std::endian::native != std::endian::little) return false;
    if (GEOSGeomTypeId_r(geos(), g) != GEOS_POLYGON || GEOSisEmpty_r(geos(), g) != 0) return false;
    const int holes = GEOSGetNumInteriorRings_r(geos(), g);
    if (holes < 0) return false;
    auto put = [&out](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
    const std::size_t start = out.size();
    out.push_back('\x01');
    put(WKB_POLYGON);
    put(static_cast<std::uint32_t>(holes) + 1);
    for (int r = -1; r < holes; ++r) {
        const GEOSGeometry* ring = r < 0 ? GEOSGetExteriorRing_r(geos(), g) : GEOSGetInteriorRingN_r(geos(), g, r);
        const GEOSCoordSequence* seq = ring == nullptr ? nullptr : GEOSGeom_getCoordSeq_r(geos(), ring);
        unsigned n = 0;
        if (seq == nullptr || !GEOSCoordSeq_getSize_r(geos(), seq, &n)) {
            out.resize(start);
            return false;
        }
        put(n);
        const std::size_t at = out.size();
        out.resize(at + 16 * static_cast<std::size_t>(n));
        if (n > 0 && !GEOSCoordSeq_copyToBuffer_r(geos(), seq, reinterpret_cast<double*>(out.data() + at), 0, 0)) {
            out.resize(start);
            return false;
        }
    }
    return true;
}

std::string Geom::wkb() const {
    if (null()) return {};
    const GEOSGeometry* g = get();
    {
        std::string out;
        out.reserve(wkb_size(g));
        if (append_polygon_wkb(g, out)) return out;
        if (GEOSGeomTypeId_r(geos(), g) == GEOS_MULTIPOLYGON) {
            const int n = GEOSGetNumGeometries_r(geos(), g);
            out.push_back('\x01');
            const std::uint32_t header[2] = {WKB_MULTIPOLYGON, static_cast<std::uint32_t>(std::max(n, 0))};
            out.append(reinterpret_cast<const char*>(header), sizeof header);
            int i = 0;
            while (i < n && append_polygon_wkb(GEOSGetGeometryN_r(geos(), g, i), out)) ++i;
            if (n > 0 && i == n) return out;
        }
    }
    // GEOS hands back no writer or reader when memory has run out.
    GEOSWKBWriter* w = GEOSWKBWriter_create_r(geos());
    if (w == nullptr) fail("well-known binary encoding");
    GEOSWKBWriter_setByteOrder_r(geos(), w, GEOS_WKB_NDR);
    GEOSWKBWriter_setOutputDimension_r(geos(), w, 2);
    std::size_t size = 0;
    const GeosBuffer buf(GEOSWKBWriter_write_r(geos(), w, g, &size));
    GEOSWKBWriter_destroy_r(geos(), w);
    if (buf.data == nullptr) fail("well-known binary encoding");
    if (size != wkb_size(g)) throw std::bad_alloc();
    return std::string(static_cast<const char*>(buf.data), size);
}

Geom Geom::from_wkb(const std::string& bytes) {
    GEOSWKBReader* r = GEOSWKBReader_create_r(geos());
    if (r == nullptr) fail("well-known binary decoding");
    GEOSGeometry* g = GEOSWKBReader_read_r(geos(), r, reinterpret_cast<const unsigned char*>(bytes.data()),
                                           bytes.size());
    GEOSWKBReader_destroy_r(geos(), r);
    return Geom(g);
}

std::string Geom::wkt(int precision) const {
    if (null()) return "None";
    GEOSWKTWriter* w = GEOSWKTWriter_create_r(geos());
    if (w == nullptr) fail("text encoding");
    GEOSWKTWriter_setRoundingPrecision_r(geos(), w, precision);
    GEOSWKTWriter_setTrim_r(geos(), w, 1);
    const GeosBuffer text(GEOSWKTWriter_write_r(geos(), w, get()));
    GEOSWKTWriter_destroy_r(geos(), w);
    if (text.data == nullptr) fail("text encoding");
    return std::string(static_cast<const char*>(text.data));
}

Geom Geom::from_wkt(const std::string& text) {
    GEOSWKTReader* r = GEOSWKTReader_create_r(geos());
    if (r == nullptr) fail("text decoding");
    GEOSGeometry* g = GEOSWKTReader_read_r(geos(), r, text.c_str());
    GEOSWKTReader_destroy_r(geos(), r);
    return Geom(g);
}

bool Geom::operator==(const Geom& other) const {
    if (null() || other.null()) return null() && other.null();
    // Copies share one geometry (or one lazy box, made or not).
    if (!ptr_.owner_before(other.ptr_) && !other.ptr_.owner_before(ptr_)) return true;
    return wkb() == other.wkb();
}

Geom make_point(double x, double y) { return Geom(GEOSGeom_createPointFromXY_r(geos(), x, y)); }

// A box with area is a polygon of one ring: its envelope is the only one
// to settle (the cells of a plane are mostly boxes).
Geom make_box(double xmin, double ymin, double xmax, double ymax) {
    GEOSGeometry* box = GEOSGeom_createRectangle_r(geos(), xmin, ymin, xmax, ymax);
    if (xmin < xmax && ymin < ymax) return Geom(box, Geom::HoleFree{});
    return Geom(box);
}

Geom::LazyBox::~LazyBox() {
    if (GEOSGeometry* g = made.load(std::memory_order_acquire))
        if (GEOSContextHandle_t h = release_context()) GEOSGeom_destroy_r(h, g);
}

const GEOSGeometry* Geom::LazyBox::make() const {
    // What make_box makes, its envelope settled before any other thread
    // can see it.
    GEOSGeometry* g = GEOSGeom_createRectangle_r(geos(), box.xmin, box.ymin, box.xmax, box.ymax);
    if (g == nullptr) fail("construction");
    double v = 0.0;
    GEOSGeom_getXMin_r(geos(), g, &v);
    GEOSGeometry* first = nullptr;
    if (made.compare_exchange_strong(first, g, std::memory_order_acq_rel, std::memory_order_acquire)) return g;
    GEOSGeom_destroy_r(geos(), g);
    return first;
}

Geom make_lazy_box(double xmin, double ymin, double xmax, double ymax) {
    if (!(xmin < xmax && ymin < ymax)) return make_box(xmin, ymin, xmax, ymax);
    auto box = std::make_shared<const Geom::LazyBox>(Bounds{xmin, ymin, xmax, ymax});
    Geom g;
    g.box_ = box.get();
    g.ptr_ = std::shared_ptr<GEOSGeometry>(std::move(box), nullptr);
    return g;
}

Geom make_linestring(const std::vector<Pt>& points) {
    return Geom(GEOSGeom_createLineString_r(geos(), coord_seq(points, false)));
}

Geom make_polygon(const std::vector<Pt>& shell, const std::vector<std::vector<Pt>>& holes) {
    GEOSGeometry* outer = GEOSGeom_createLinearRing_r(geos(), coord_seq(shell, true));
    if (outer == nullptr) fail("polygon ring");
    std::vector<GEOSGeometry*> inner;
    inner.reserve(holes.size());
    for (const auto& h : holes) {
        GEOSGeometry* ring = GEOSGeom_createLinearRing_r(geos(), coord_seq(h, true));
        if (ring == nullptr) {
            for (auto* g : inner) GEOSGeom_destroy_r(geos(), g);
            GEOSGeom_destroy_r(geos(), outer);
            fail("polygon hole");
        }
        inner.push_back(ring);
    }
    return Geom(GEOSGeom_createPolygon_r(geos(), outer, inner.empty() ? nullptr : inner.data(),
                                         static_cast<unsigned>(inner.size())));
}

Geom make_empty_polygon() { return Geom(GEOSGeom_createEmptyPolygon_r(geos())); }

// Geometries made for a GEOS call that takes them over, freed when the call
// is not reached (a clone or the list's own growth ran out of memory).
class OwnedParts {
public:
    OwnedParts() = default;
    OwnedParts(const OwnedParts&) = delete;
    OwnedParts& operator=(const OwnedParts&) = delete;
    ~OwnedParts() { clear(); }
    void add(GEOSGeometry* g) {
        if (g == nullptr) fail("clone");
        try {
            list_.push_back(g);
        } catch (...) {
            GEOSGeom_destroy_r(geos(), g);
            throw;
        }
    }
    void clear() {
        for (auto* g : list_) GEOSGeom_destroy_r(release_context(), g);
        list_.clear();
    }
    std::size_t size() const { return list_.size(); }
    // The geometries for a GEOS call that takes them over; given() once it
    // has been made.
    GEOSGeometry** give() { return list_.empty() ? nullptr : list_.data(); }
    void given() { list_.clear(); }

private:
    std::vector<GEOSGeometry*> list_;
};

Geom make_collection(const std::vector<Geom>& parts) {
    bool all_polygons = true;
    OwnedParts raw;
    for (const auto& p : parts) {
        if (p.null()) continue;
        int t = p.type_id();
        if (t == GEOS_MULTIPOLYGON) {
            for (std::size_t i = 0; i < p.num_geometries(); ++i)
                raw.add(GEOSGeom_clone_r(geos(), GEOSGetGeometryN_r(geos(), p.get(), static_cast<int>(i))));
            continue;
        }
        if (t != GEOS_POLYGON) all_polygons = false;
        raw.add(p.clone());
    }
    int type = all_polygons ? GEOS_MULTIPOLYGON : GEOS_GEOMETRYCOLLECTION;
    if (!all_polygons) {
        // A collection keeps the parts as they were given.
        raw.clear();
        for (const auto& p : parts)
            if (!p.null()) raw.add(p.clone());
    }
    const unsigned count = static_cast<unsigned>(raw.size());
    GEOSGeometry* made = GEOSGeom_createCollection_r(geos(), type, raw.give(), count);
    raw.given();
    return Geom(made);
}

Geom unary_union(const std::vector<Geom>& parts) {
    if (parts.empty()) return make_empty_polygon();
    return unary_union(make_collection(parts));
}

Geom unary_union(const Geom& g) { return Geom(GEOSUnaryUnion_r(geos(), g.get())); }

Geom intersection(const Geom& a, const Geom& b) { return Geom(GEOSIntersection_r(geos(), a.get(), b.get())); }

Geom difference(const Geom& a, const Geom& b) { return Geom(GEOSDifference_r(geos(), a.get(), b.get())); }

Geom unite(const Geom& a, const Geom& b) { return Geom(GEOSUnion_r(geos(), a.get(), b.get())); }

Geom buffer(const Geom& g, double distance, int quadsegs) {
    return Geom(GEOSBuffer_r(geos(), g.get(), distance, quadsegs));
}

Geom make_valid(const Geom& g) { return Geom(GEOSMakeValid_r(geos(), g.get())); }

Geom clip_by_rect(const Geom& g, double xmin, double ymin, double xmax, double ymax) {
    check_memory();
    return Geom(GEOSClipByRect_r(geos(), g.get(), xmin, ymin, xmax, ymax));
}

bool is_valid(const Geom& g) { return check_predicate(GEOSisValid_r(geos(), g.get()), "validity test") == 1; }

bool intersects(const Geom& a, const Geom& b) {
    return check_predicate(GEOSIntersects_r(geos(), a.get(), b.get()), "intersects test") == 1;
}

bool covers(const Geom& a, const Geom& b) {
    return check_predicate(GEOSCovers_r(geos(), a.get(), b.get()), "covers test") == 1;
}

double distance(const Geom& a, const Geom& b) {
    double d = 0.0;
    if (!GEOSDistance_r(geos(), a.get(), b.get(), &d)) fail("distance");
    return d;
}

Pt centroid(const Geom& g) {
    Geom c(GEOSGetCentroid_r(geos(), g.get()));
    Pt p;
    if (c.empty()) return p;
    GEOSGeomGetX_r(geos(), c.get(), &p.x);
    GEOSGeomGetY_r(geos(), c.get(), &p.y);
    return p;
}

Pt point_on_surface(const Geom& g) {
    Geom c(GEOSPointOnSurface_r(geos(), g.get()));
    Pt p;
    if (c.empty()) return p;
    GEOSGeomGetX_r(geos(), c.get(), &p.x);
    GEOSGeomGetY_r(geos(), c.get(), &p.y);
    return p;
}

std::vector<Geom> polygons_of(const Geom& g) {
    std::vector<Geom> out;
    if (g.empty()) return out;
    int t = g.type_id();
    if (t == GEOS_POLYGON) {
        out.push_back(g);
    } else if (t == GEOS_MULTIPOLYGON || t == GEOS_GEOMETRYCOLLECTION) {
        for (std::size_t i = 0; i < g.num_geometries(); ++i) {
            Geom part = g.geometry_n(i);
            for (auto& p : polygons_of(part)) out.push_back(std::move(p));
        }
    }
    return out;
}

std::vector<Pt> exterior_points(const Geom& polygon) {
    if (polygon.empty() || polygon.type_id() != GEOS_POLYGON) return {};
    return ring_points(GEOSGetExteriorRing_r(geos(), polygon.get()));
}

std::vector<std::vector<Pt>> interior_points(const Geom& polygon) {
    std::vector<std::vector<Pt>> out;
    if (polygon.empty() || polygon.type_id() != GEOS_POLYGON) return out;
    int n = GEOSGetNumInteriorRings_r(geos(), polygon.get());
    for (int i = 0; i < n; ++i) out.push_back(ring_points(GEOSGetInteriorRingN_r(geos(), polygon.get(), i)));
    return out;
}

Prepared::Prepared(const Geom& g) : base_(g) {
    prep_ = GEOSPrepare_r(geos(), base_.get());
    if (prep_ == nullptr) fail("prepared geometry");
}

Prepared::~Prepared() {
    if (GEOSContextHandle_t h = release_context()) GEOSPreparedGeom_destroy_r(h, prep_);
}

bool Prepared::covers(const Geom& other) const {
    return check_predicate(GEOSPreparedCovers_r(geos(), prep_, other.get()), "covers test") == 1;
}

bool Prepared::intersects(const Geom& other) const {
    return check_predicate(GEOSPreparedIntersects_r(geos(), prep_, other.get()), "intersects test") == 1;
}

StrTree::StrTree(std::size_t node_capacity) {
    tree_ = GEOSSTRtree_create_r(geos(), node_capacity < 2 ? 2 : node_capacity);
    if (tree_ == nullptr) fail("STR-tree");
}

StrTree::~StrTree() {
    if (GEOSContextHandle_t h = release_context()) GEOSSTRtree_destroy_r(h, tree_);
}

std::size_t StrTree::insert(const Geom& g) {
    std::size_t id = items_.size();
    items_.push_back(g);
    // An entry without geometry, or with an empty one (copper that board
    // input kept outside the outline or inside a hole), has no envelope, so
    // no query meets it; GEOS would read through the null pointer or the
    // null envelope.
    if (g.empty()) return id;
    // GEOS keeps the item pointer only; the entry number travels through it.
    GEOSSTRtree_insert_r(geos(), tree_, items_.back().get(), reinterpret_cast<void*>(id + 1));
    return id;
}

std::vector<std::size_t> StrTree::query(const Geom& g) const {
    std::vector<std::size_t> hits;
    if (g.empty() || items_.empty()) return hits;
    GEOSQueryCallback cb = [](void* item, void* user) {
        static_cast<std::vector<std::size_t>*>(user)->push_back(reinterpret_cast<std::size_t>(item) - 1);
    };
    GEOSSTRtree_query_r(geos(), tree_, g.get(), cb, &hits);
    std::sort(hits.begin(), hits.end());
    return hits;
}

std::vector<std::size_t> StrTree::query_intersects(const Geom& g) const {
    std::vector<std::size_t> hits = query(g);
    if (hits.empty()) return hits;
    Prepared prep(g);
    std::vector<std::size_t> out;
    out.reserve(hits.size());
    for (std::size_t i : hits)
        if (prep.intersects(items_[i])) out.push_back(i);
    return out;
}

}  // namespace ostrilo
