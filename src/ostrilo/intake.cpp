#include "ostrilo/intake.hpp"

#include <geos_c.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <exception>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kicad/pcbnew.hpp"
#include "kicad/sexpr.hpp"
#include "ostrilo/backdrop.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/interrupts.hpp"
#include "ostrilo/threads.hpp"
#include "ostrilo/text.hpp"

extern char** environ;

namespace ostrilo {

namespace fs = std::filesystem;

// ============================================================================
// Polygon conversion
// ============================================================================

std::vector<Pt> ring(const kicad::SHAPE_LINE_CHAIN& chain) {
    const int n = chain.PointCount();
    std::vector<Pt> out;
    out.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
    for (int k = 0; k < n; ++k) {
        const kicad::VECTOR2I& p = chain.CPoint(k);
        out.push_back({static_cast<double>(p.x) * IU_TO_M, static_cast<double>(p.y) * IU_TO_M});
    }
    return out;
}

Geom make_empty_collection() {
    return Geom(GEOSGeom_createEmptyCollection_r(geos(), GEOS_GEOMETRYCOLLECTION));
}

namespace {

void collect_polygon_parts(const Geom& g, std::vector<Geom>& out) {
    if (g.null()) return;
    const int t = g.type_id();
    if (t == GEOS_POLYGON) {
        out.push_back(g);
        return;
    }
    if (t == GEOS_MULTIPOLYGON || t == GEOS_GEOMETRYCOLLECTION) {
        const std::size_t n = g.num_geometries();
        for (std::size_t i = 0; i < n; ++i) collect_polygon_parts(g.geometry_n(i), out);
    }
}

}  // namespace

std::vector<Geom> polygon_parts(const Geom& geometry) {
    std::vector<Geom> out;
    collect_polygon_parts(geometry, out);
    return out;
}

namespace {

// True when the chain, in internal units, is a ring that turns the same way
// at every corner, by more than the rounding of its points to metres could
// undo, and goes round once: a convex ring, which GEOS holds valid. Tracks,
// vias and most pads are such rings, and their check by GEOS cost more than
// all the rest of their reading.
bool strictly_convex(const kicad::SHAPE_LINE_CHAIN& chain) {
    const std::vector<kicad::VECTOR2I>& p = chain.CPoints();
    const std::size_t n = p.size();
    if (n < 3) return false;
    // Each coordinate in metres is within 2^-22 units of its exact value
    // below 2^31 units, so a turn moves by less than 2^-19 of the corner's
    // two edges: a turn clear of that keeps its sign.
    constexpr std::int64_t LIMIT = std::int64_t{1} << 31;
    int turn = 0, dy_sign = 0, first_dy_sign = 0, dy_changes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const kicad::VECTOR2I& a = p[i];
        const kicad::VECTOR2I& b = p[(i + 1) % n];
        const kicad::VECTOR2I& c = p[(i + 2) % n];
        if (a.x <= -LIMIT || a.x >= LIMIT || a.y <= -LIMIT || a.y >= LIMIT) return false;
        const std::int64_t ux = b.x - a.x, uy = b.y - a.y, vx = c.x - b.x, vy = c.y - b.y;
        const __int128 cross = static_cast<__int128>(ux) * vy - static_cast<__int128>(uy) * vx;
        const std::int64_t span = std::max(std::abs(ux), std::abs(uy)) + std::max(std::abs(vx), std::abs(vy));
        const __int128 margin = (span >> 19) + 1;
        const int here = cross > margin ? 1 : cross < -margin ? -1 : 0;
        if (here == 0 || (turn != 0 && here != turn)) return false;
        turn = here;
        // Going round once, the edges turn from rising to falling twice.
        const int s = uy > 0 ? 1 : uy < 0 ? -1 : 0;
        if (s == 0) continue;
        if (dy_sign == 0) first_dy_sign = s;
        else if (s != dy_sign) ++dy_changes;
        dy_sign = s;
    }
    if (dy_sign != first_dy_sign) ++dy_changes;
    return dy_changes == 2;
}

// The polygon of each outline of a set, holes joined, as drawn: neither
// repaired nor united, and `valid` telling which are convex rings, valid
// without a check. Chains of fewer than three points drop out.
std::vector<Geom> outline_polygons(const kicad::SHAPE_POLY_SET& polyset, std::vector<char>& valid) {
    kicad::SHAPE_POLY_SET copy = polyset.CloneDropTriangulation();
    copy.Unfracture();
    std::vector<Geom> polygons;
    valid.clear();
    const int outlines = copy.OutlineCount();
    for (int i = 0; i < outlines; ++i) {
        std::vector<Pt> outer = ring(copy.Outline(i));
        std::vector<std::vector<Pt>> holes;
        const int hole_count = copy.HoleCount(i);
        for (int j = 0; j < hole_count; ++j) holes.push_back(ring(copy.Hole(i, j)));
        if (outer.size() < 3) continue;
        std::erase_if(holes, [](const std::vector<Pt>& h) { return h.size() < 3; });
        polygons.push_back(make_polygon(outer, holes));
        valid.push_back(holes.empty() && strictly_convex(copy.Outline(i)) ? 1 : 0);
    }
    return polygons;
}

// One polygonal geometry of the polygons, `valid[i]` telling whether polygon
// i is known to be valid; the others are checked, and repaired when invalid.
Geom united_polygons(const std::vector<Geom>& polygons, const std::vector<char>& valid) {
    std::vector<Geom> parts;
    for (std::size_t i = 0; i < polygons.size(); ++i) {
        if (valid[i] || is_valid(polygons[i])) collect_polygon_parts(polygons[i], parts);
        else collect_polygon_parts(make_valid(polygons[i]), parts);
    }
    if (parts.empty()) return make_empty_collection();
    // Every part is valid here (as read or as repaired), and the union of one
    // valid polygon is that polygon: most copper shapes are one outline, and
    // skipping the overlay keeps reading fast.
    if (parts.size() == 1) return parts.front();
    return unary_union(parts);
}

}  // namespace

Geom polyset_to_geometry(const kicad::SHAPE_POLY_SET& polyset) {
    std::vector<char> valid;
    const std::vector<Geom> polygons = outline_polygons(polyset, valid);
    return united_polygons(polygons, valid);
}

// ============================================================================
// S-expressions and the saved stack-up
// ============================================================================

namespace {

namespace sx = kicad::sexpr;

// Saved stack-up text is read with the KiCad reader's parser under the
// generic rules: every backslash pair gives its second character, the ASCII
// separators are white space, and UTF-8 is checked here, with its own
// sentence. Its three malformation sentences become value errors.
sx::Document parse_document(std::string_view text) {
    sx::ParseOptions options;
    options.escapes = sx::Escapes::Literal;
    options.validateUtf8 = false;
    options.separatorsAreSpace = true;
    try {
        return sx::Parse(text, options);
    } catch (const sx::ParseError& e) {
        throw ValueError(e.what());
    }
}

SExpr atom_node(sx::Node node) {
    SExpr out;
    out.is_list = node.IsList();
    if (!out.is_list) out.atom = std::string(node.Text());
    return out;
}

}  // namespace

SExpr parse_sexpr(std::string_view text) {
    const sx::Document doc = parse_document(text);
    SExpr root = atom_node(doc.Root());
    // Level by level, without recursion: each list's children are all
    // appended before any of them is entered, so the pointers stay valid.
    std::vector<std::pair<sx::Node, SExpr*>> pending = {{doc.Root(), &root}};
    while (!pending.empty()) {
        const auto [node, out] = pending.back();
        pending.pop_back();
        out->items.reserve(node.Size());
        for (sx::Node child : node) out->items.push_back(atom_node(child));
        std::size_t i = 0;
        for (sx::Node child : node) {
            if (child.IsList()) pending.emplace_back(child, &out->items[i]);
            ++i;
        }
    }
    return root;
}

const SExpr* sexpr_child(const SExpr& node, std::string_view key) {
    for (const SExpr& element : node.items) {
        if (element.is_list && !element.items.empty() && !element.items.front().is_list &&
            element.items.front().atom == key)
            return &element;
    }
    return nullptr;
}

namespace {

// Position of the first byte that breaks strict UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return i;
        }
        if (i + len > n) return i;
        if (p[i + 1] < lo || p[i + 1] > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
        i += len;
    }
    return std::string_view::npos;
}

std::string_view atom_of(sx::Node list, std::size_t index, const char* missing, const char* not_atom) {
    const sx::Node element = list.At(index);
    if (!element) throw ValueError(missing);
    if (element.IsList()) throw ValueError(not_atom);
    return element.Text();
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string read_file_bytes(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError(std::string("Cannot open ") + what + " " + repr(path) + ": " + std::strerror(errno) + ".");
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw OSError(std::string("Cannot read ") + what + " " + repr(path) + ".");
    return std::move(buffer).str();
}

}  // namespace

Stackup saved_stackup_of_text(std::string_view text) {
    if (std::size_t bad = invalid_utf8_at(text); bad != std::string_view::npos)
        throw ValueError("Board file is not valid UTF-8 text (byte " + thousands(static_cast<std::int64_t>(bad)) +
                         ").");
    const sx::Document document = parse_document(text);
    const sx::Node setup = document.Root().Child("setup");
    const sx::Node stackup = setup ? setup.Child("stackup") : sx::Node();
    Stackup result;
    if (!stackup) return result;
    double z = 0.0;
    bool z_known = true;
    for (const sx::Node entry : stackup) {
        if (!entry.Is("layer")) continue;
        const std::string name(
            atom_of(entry, 1, "A stackup layer has no name.", "A stackup layer name is not an atom."));
        const bool is_copper = ends_with(name, ".Cu");
        const bool is_dielectric = starts_with(name, "dielectric");
        if (!is_copper && !is_dielectric) continue;
        std::vector<sx::Node> thickness_lists;
        for (const sx::Node element : entry)
            if (element.Is("thickness")) thickness_lists.push_back(element);
        if (thickness_lists.empty()) {
            z_known = false;
            continue;
        }
        double thickness = 0.0;
        for (const sx::Node list : thickness_lists) {
            const std::string_view value = atom_of(list, 1, "A stackup thickness has no value.",
                                                   "A stackup thickness value is not an atom.");
            std::optional<double> mm = parse_real(value);
            if (!mm || !std::isfinite(*mm))
                throw ValueError("Stackup thickness " + repr(std::string(value)) + " is not a number.");
            thickness += *mm * 0.001;
        }
        if (!(thickness > 0.0)) {
            z_known = false;
            continue;
        }
        if (is_copper) {
            StackupLayer layer;
            layer.thickness = thickness;
            if (z_known) layer.depth = z + thickness / 2.0;
            result[name] = layer;
        }
        z += thickness;
    }
    return result;
}

Stackup read_saved_stackup(const std::string& path) {
    std::string text;
    try {
        text = kicad::ReadBoardFile(path);
    } catch (const kicad::Error& e) {
        throw OSError(e.what());
    }
    return saved_stackup_of_text(text);
}

}  // namespace ostrilo

// ============================================================================
// Board reading
// ============================================================================

namespace ostrilo {

namespace {

constexpr double PI = 3.141592653589793;
constexpr const char* BACKDRILL_REASON = "Backdrilled barrel sections are not supported by the DC adapter.";

double perimeter(const Geom& g) {
    double length = 0.0;
    if (g.empty()) return 0.0;
    if (!GEOSLength_r(geos(), g.get(), &length)) throw RuntimeError("Geometry operation failed: length.");
    return length;
}

// The rings of every polygon of a geometry, each as its points.
std::vector<std::vector<Pt>> rings_of(const Geom& g) {
    std::vector<std::vector<Pt>> rings;
    for (const Geom& polygon : polygons_of(g)) {
        rings.push_back(exterior_points(polygon));
        for (std::vector<Pt>& hole : interior_points(polygon)) rings.push_back(std::move(hole));
    }
    return rings;
}

double distance_to_segment(Pt p, Pt a, Pt b) {
    const double dx = b.x - a.x, dy = b.y - a.y, length2 = dx * dx + dy * dy;
    double t = length2 > 0.0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Whether `p` lies inside the rings by the even-odd rule (which is also
// how a repair of invalid rings decides), farther than `margin` from every
// edge.
bool well_inside(Pt p, const std::vector<std::vector<Pt>>& rings, double margin) {
    bool inside = false;
    for (const std::vector<Pt>& ring : rings)
        for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
            const Pt a = ring[k], b = ring[k + 1];
            if (distance_to_segment(p, a, b) <= margin) return false;
            if ((a.y > p.y) != (b.y > p.y) && p.x < a.x + (p.y - a.y) * (b.x - a.x) / (b.y - a.y)) inside = !inside;
        }
    return inside;
}

// Whether some copper of `drawn` (repaired, should it be invalid) is sure
// to be left once any of `holes` is cut out of it and it is clipped to
// `outline`: a point well inside it, clear of every hole's box and well
// inside the outline, keeps a disc of copper round it. Points are sought
// in the middle of the widest stretches of a few lines across the shape.
bool keeps_copper(const Geom& drawn, const std::vector<Geom>& holes, const std::optional<Geom>& outline) {
    // Far beyond the rounding of any overlay at board sizes.
    constexpr double MARGIN = 1e-6;
    const std::vector<std::vector<Pt>> rings = rings_of(drawn);
    std::vector<std::vector<Pt>> edge;
    if (outline) edge = rings_of(*outline);
    std::vector<Bounds> boxes;
    for (const Geom& hole : holes)
        if (!hole.empty()) boxes.push_back(hole.bounds());
    const Bounds b = drawn.bounds();
    std::vector<double> xs;
    std::vector<std::pair<double, double>> stretches;
    for (const double at : {0.5, 0.25, 0.75, 0.375, 0.625, 0.125, 0.875}) {
        const double y = b.ymin + at * (b.ymax - b.ymin);
        xs.clear();
        for (const std::vector<Pt>& ring : rings)
            for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
                const Pt p = ring[k], q = ring[k + 1];
                if ((p.y > y) != (q.y > y)) xs.push_back(p.x + (y - p.y) * (q.x - p.x) / (q.y - p.y));
            }
        std::sort(xs.begin(), xs.end());
        stretches.clear();
        for (std::size_t k = 0; k + 1 < xs.size(); k += 2) stretches.emplace_back(xs[k], xs[k + 1]);
        std::stable_sort(stretches.begin(), stretches.end(), [](const auto& u, const auto& v) {
            return u.second - u.first > v.second - v.first;
        });
        if (stretches.size() > 3) stretches.resize(3);
        for (const auto& [x0, x1] : stretches) {
            const Pt p{x0 + (x1 - x0) / 2.0, y};
            if (!well_inside(p, rings, MARGIN)) continue;
            if (outline && !well_inside(p, edge, MARGIN)) continue;
            const bool in_hole = std::any_of(boxes.begin(), boxes.end(), [&](const Bounds& h) {
                return p.x >= h.xmin - MARGIN && p.x <= h.xmax + MARGIN && p.y >= h.ymin - MARGIN &&
                       p.y <= h.ymax + MARGIN;
            });
            if (!in_hole) return true;
        }
    }
    return false;
}

// The copper of an item with the holes of its layer that meet it cut out
// (bar `own`, already cut) and clipped to the outline; `metadata` marks
// copper of which nothing remains.
Geom cut_copper(Geom polygon, Metadata& metadata, const StrTree* holes, const Prepared* prepared_outline,
                const Geom* outline, const Geom& own) {
    if (polygon.empty()) return polygon;
    if (holes != nullptr) {
        std::vector<Geom> hits;
        for (std::size_t k : holes->query_intersects(polygon)) {
            const Geom& hole = holes->item(k);
            if (hole.get() != own.get()) hits.push_back(hole);
        }
        if (hits.size() == 1) polygon = difference(polygon, hits.front());
        else if (!hits.empty()) polygon = difference(polygon, unary_union(hits));
        if (polygon.empty()) {
            metadata[INSIDE_HOLE_KEY] = true;
            return polygon;
        }
    }
    if (prepared_outline != nullptr && !polygon.empty() && !prepared_outline->covers(polygon)) {
        polygon = intersection(polygon, *outline);
        if (polygon.empty()) metadata[OUTSIDE_OUTLINE_KEY] = true;
    }
    return polygon;
}

// Runs work(i, worker) for every i in [0, count) on up to `threads` threads
// (`worker` numbers the thread), taking the indices in the order `claims`
// lists them (heavy work first, so that it does not start last). Each call
// writes only what belongs to its index, so the outcome is that of a loop
// whatever the thread count; the failure of the lowest index is rethrown
// once every thread has ended, the one a loop would have met first.
template <class Work>
void side_by_side(std::size_t count, const std::vector<std::size_t>& claims, unsigned threads, Work&& work) {
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    std::vector<std::exception_ptr> failed(count);
    std::atomic<std::size_t> next{0};
    auto run = [&](unsigned worker) {
        for (std::size_t k = next.fetch_add(1); k < count; k = next.fetch_add(1)) {
            const std::size_t i = claims[k];
            try {
                work(i, worker);
            } catch (...) {
                failed[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> pool;
    // Under an address-space limit a thread may not be had: the rest runs
    // here, so that running out of memory is told by the work itself.
    for (unsigned w = 1; w < threads; ++w) {
        try {
            pool.emplace_back(run, w);
        } catch (const std::system_error&) {
            break;
        }
    }
    run(0);
    for (auto& t : pool) t.join();
    for (const auto& f : failed)
        if (f) std::rethrow_exception(f);
}

std::vector<std::size_t> in_order(std::size_t count) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    return order;
}

// The saved stack-up, or why it could not be read.
struct SavedStackup {
    Stackup stackup;
    std::optional<std::string> fault;
};

// A saved stack-up that cannot be read never ends the board read: every kind
// of fault is one warning and the layers stay unknown.
template <class Read>
SavedStackup saved_stackup(Read&& read) {
    SavedStackup out;
    try {
        out.stackup = read();
    } catch (const std::exception& e) {
        out.stackup.clear();
        out.fault = std::string("Saved stackup could not be read: ") + e.what();
    }
    return out;
}

class BoardReader {
public:
    BoardReader(const kicad::BOARD& board, const ZoneIds& stale_zones) : board_(board), stale_zones_(stale_zones) {}

    // `known`: the saved stack-up of the bytes the board was parsed from;
    // without it the stack-up is read from the board's file.
    BoardData read(bool saved_file_snapshot, std::optional<SavedStackup> known) {
        filename_ = board_.GetFileName();
        layer_ids_ = board_.GetEnabledLayers().CuStack();
        for (int id : layer_ids_) {
            Layer layer;
            layer.id = id;
            layer.name = board_.GetLayerName(id);
            layers_.push_back(std::move(layer));
        }
        const std::int64_t thickness = board_.GetDesignSettings().GetBoardThickness();
        if (thickness > 0) board_thickness_ = static_cast<double>(thickness) * IU_TO_M;
        for (int id : layer_ids_) holes_by_layer_[id];
        error_iu_ = static_cast<int>(std::lround(CURVE_ERROR_M / IU_TO_M));

        // The saved stack-up and the shapes of tracks, vias, pads and zone
        // fills are made side by side; they are filed below in board order.
        // The board's context is made beside the cutting of the copper.
        const std::vector<const kicad::PCB_TRACK*> tracks(board_.GetTracks().begin(), board_.GetTracks().end());
        const std::vector<const kicad::PAD*> pads(board_.GetPads().begin(), board_.GetPads().end());
        const std::vector<ZoneLayer> zone_layers = zone_layer_list();
        SavedStackup saved = known ? std::move(*known) : SavedStackup();
        std::vector<TrackShapes> track_shapes(tracks.size());
        std::vector<PadShapes> pad_shapes(pads.size());
        std::vector<ZoneShape> zone_shapes(zone_layers.size());
        std::vector<ContextItem> context;
        std::exception_ptr context_failed;
        const std::size_t first_track = 1, first_pad = first_track + tracks.size(), first_zone = first_pad + pads.size();
        const std::size_t tasks = first_zone + zone_layers.size();
        std::vector<std::size_t> claims;
        claims.reserve(tasks);
        for (std::size_t i = first_zone; i < tasks; ++i) claims.push_back(i);
        for (std::size_t i = 0; i < first_zone; ++i) claims.push_back(i);
        side_by_side(tasks, claims, threads_, [&](std::size_t i, unsigned) {
            if (i == 0) {
                if (!known) saved = saved_stackup_of_file();
            }
            else if (i < first_pad) track_shapes[i - first_track] = track_shape(*tracks[i - first_track]);
            else if (i < first_zone) pad_shapes[i - first_pad] = pad_shape(*pads[i - first_pad]);
            else zone_shapes[i - first_zone] = zone_shape(zone_layers[i - first_zone]);
        });
        apply_stackup(saved_file_snapshot, saved);
        for (std::size_t i = 0; i < tracks.size(); ++i) read_track(*tracks[i], std::move(track_shapes[i]));
        for (std::size_t i = 0; i < pads.size(); ++i) read_pad(*pads[i], std::move(pad_shapes[i]));
        for (std::size_t i = 0; i < zone_layers.size(); ++i) read_zone(zone_layers[i], std::move(zone_shapes[i]));
        read_outline();
        clip_items([&] {
            // Told after the copper is cut, where a loop would meet it.
            try {
                context = extract_context(board_, error_iu_, polyset_to_geometry);
            } catch (...) {
                context_failed = std::current_exception();
            }
        });
        if (context_failed) std::rethrow_exception(context_failed);

        BoardData data;
        data.filename = filename_;
        // The version of the KiCad that saved the board; the command line
        // puts the running KiCad's in its place when the plug-in passes it.
        data.kicad_version = board_.GetKiCadVersion();
        if (data.kicad_version.empty()) data.kicad_version = kicad::GetBuildVersion();
        data.layers = std::move(layers_);
        data.nets = net_names();
        data.items = std::move(items_);
        data.contacts = std::move(contacts_);
        data.vias = std::move(vias_);
        data.outline = std::move(outline_);
        data.board_thickness = board_thickness_;
        data.context_items = std::move(context);
        data.warnings = std::move(warnings_);
        return data;
    }

private:
    // --- layers and stack-up -------------------------------------------------

    SavedStackup saved_stackup_of_file() const {
        return saved_stackup([&] {
            std::error_code ec;
            return !filename_.empty() && fs::is_regular_file(filename_, ec) ? read_saved_stackup(filename_)
                                                                            : Stackup();
        });
    }

    void apply_stackup(bool saved_file_snapshot, const SavedStackup& saved) {
        if (saved.fault) warnings_.push_back(*saved.fault);
        const Stackup& stackup = saved.stackup;
        if (!stackup.empty()) {
            for (Layer& layer : layers_) {
                std::string key = kicad::LayerName(layer.id);
                if (key.empty()) key = layer.name;
                auto found = stackup.find(key);
                if (found == stackup.end()) continue;
                layer.thickness = found->second.thickness;
                layer.z = found->second.depth;
            }
            if (!saved_file_snapshot)
                warnings_.push_back(
                    "Copper thickness and layer depth come from the SAVED board stackup; save and reload analysis "
                    "after stackup edits.");
        }
        if (std::any_of(layers_.begin(), layers_.end(), [](const Layer& l) { return !l.thickness.has_value(); }))
            warnings_.push_back("Copper thickness UNKNOWN on one or more layers; configured manual values are ASSUMED.");
    }

    // --- item helpers ----------------------------------------------------------

    static std::string identity(const kicad::BOARD_ITEM& item) { return item.m_Uuid.AsString(); }

    static std::pair<double, double> xy(const kicad::BOARD_ITEM& item) {
        const kicad::VECTOR2I p = item.GetPosition();
        return {static_cast<double>(p.x) * IU_TO_M, static_cast<double>(p.y) * IU_TO_M};
    }

    static std::pair<double, double> point(const kicad::VECTOR2I& p) {
        return {static_cast<double>(p.x) * IU_TO_M, static_cast<double>(p.y) * IU_TO_M};
    }

    template <class Item>
    Geom polygon(const Item& item, int layer) const {
        kicad::SHAPE_POLY_SET set;
        item.TransformShapeToPolygon(set, layer, 0, error_iu_, kicad::ERROR_INSIDE);
        return polyset_to_geometry(set);
    }

    std::vector<int> span(int top, int bottom) const {
        auto i = std::find(layer_ids_.begin(), layer_ids_.end(), top);
        auto j = std::find(layer_ids_.begin(), layer_ids_.end(), bottom);
        if (i == layer_ids_.end() || j == layer_ids_.end()) return {};
        if (j < i) std::swap(i, j);
        return std::vector<int>(i, j + 1);
    }

    bool is_copper_layer(int layer) const {
        return std::find(layer_ids_.begin(), layer_ids_.end(), layer) != layer_ids_.end();
    }

    std::string add_item(const kicad::BOARD_ITEM& item, const char* kind, const std::string& net, int layer,
                         Geom shape, const std::string& label = {}, Metadata metadata = {}) {
        CopperItem copper;
        copper.id = identity(item) + ":" + std::to_string(layer);
        copper.kind = kind;
        copper.net = net;
        copper.layer = layer;
        copper.polygon = std::move(shape);
        copper.label = label;
        copper.metadata = std::move(metadata);
        items_.push_back(std::move(copper));
        own_holes_.emplace_back();
        return items_.back().id;
    }

    // --- tracks, arcs and vias ----------------------------------------------------

    // A track's or arc's shape on its layer; a via's drill disc and, on each
    // layer it is flashed on, its copper and its land (the copper less the
    // disc).
    struct TrackShapes {
        Geom shape;
        Geom disc;
        std::vector<std::pair<Geom, Geom>> lands;
    };

    TrackShapes track_shape(const kicad::PCB_TRACK& track) const {
        TrackShapes out;
        if (const auto* via = dynamic_cast<const kicad::PCB_VIA*>(&track)) {
            const auto [x, y] = xy(*via);
            const double drill = static_cast<double>(via->GetDrillValue()) * IU_TO_M;
            out.disc = buffer(make_point(x, y), drill / 2.0, 32);
            for (int layer : span(via->TopLayer(), via->BottomLayer())) {
                if (!via->FlashLayer(layer)) continue;
                Geom copper = polygon(*via, layer);
                Geom land = difference(copper, out.disc);
                out.lands.emplace_back(std::move(copper), std::move(land));
            }
            return out;
        }
        if (is_copper_layer(track.GetLayer())) out.shape = polygon(track, track.GetLayer());
        return out;
    }

    void read_track(const kicad::PCB_TRACK& track, TrackShapes&& made) {
        const std::string net = track.GetNetname();
        const std::string item_id = identity(track);
        if (const auto* via = dynamic_cast<const kicad::PCB_VIA*>(&track)) {
            read_via(*via, net, item_id, std::move(made));
            return;
        }
        const int layer = track.GetLayer();
        if (!is_copper_layer(layer)) return;
        const auto* arc = dynamic_cast<const kicad::PCB_ARC*>(&track);
        Metadata metadata;
        metadata["length"] = track.GetLength() * IU_TO_M;
        metadata["width"] = static_cast<double>(track.GetWidth()) * IU_TO_M;
        metadata["start"] = point(track.GetStart());
        metadata["end"] = point(track.GetEnd());
        if (arc != nullptr) metadata["mid"] = point(arc->GetMid());
        add_item(track, arc != nullptr ? "arc" : "track", net, layer, std::move(made.shape), {}, std::move(metadata));
    }

    void read_via(const kicad::PCB_VIA& via, const std::string& net, const std::string& item_id, TrackShapes&& made) {
        const auto [x, y] = xy(via);
        const std::vector<int> via_layers = span(via.TopLayer(), via.BottomLayer());
        const double drill = static_cast<double>(via.GetDrillValue()) * IU_TO_M;
        const double diameter = static_cast<double>(via.GetWidth(via.TopLayer())) * IU_TO_M;
        const Geom disc = std::move(made.disc);
        const std::string label = "Via " + item_id.substr(0, 8);
        std::vector<int> land_layers;
        std::vector<std::string> land_ids;
        std::size_t flashed = 0;
        for (int layer : via_layers) {
            holes_by_layer_[layer].push_back(disc);
            if (!via.FlashLayer(layer)) continue;
            const Geom copper = std::move(made.lands[flashed].first);
            Geom land = std::move(made.lands[flashed++].second);
            Metadata metadata;
            metadata["drill"] = drill;
            metadata["diameter"] = static_cast<double>(via.GetWidth(layer)) * IU_TO_M;
            if (land.empty() && !copper.empty()) metadata[INSIDE_HOLE_KEY] = true;
            land_ids.push_back(add_item(via, "via", net, layer, std::move(land), label, std::move(metadata)));
            own_holes_.back() = disc;
            land_layers.push_back(layer);
        }
        Via barrel;
        barrel.id = item_id;
        barrel.net = net;
        barrel.x = x;
        barrel.y = y;
        barrel.diameter = diameter;
        barrel.drill = drill;
        barrel.layers = via_layers;
        vias_.push_back(std::move(barrel));
        Contact contact;
        contact.id = item_id;
        contact.label = label;
        contact.net = net;
        contact.x = x;
        contact.y = y;
        contact.layers = std::move(land_layers);
        contact.kind = "via";
        contact.item_ids = std::move(land_ids);
        contacts_.push_back(std::move(contact));
        if (via.GetTopBackdrillLayer() != kicad::UNDEFINED_LAYER ||
            via.GetBottomBackdrillLayer() != kicad::UNDEFINED_LAYER) {
            vias_.back().unsupported_reason = BACKDRILL_REASON;
            warnings_.push_back("Via " + item_id.substr(0, 8) +
                                " has backdrilling; barrel model requires review and backdrilled sections are not "
                                "modeled.");
        }
    }

    // --- pads -----------------------------------------------------------------------

    // A pad's geometry: its drill hole (an empty collection when it has
    // none), its shape on each layer it is flashed on with the hole cut out
    // where the drill passes, and a slot's equivalent round drill.
    struct PadShapes {
        Geom hole;
        std::vector<int> drill_layers;
        std::vector<std::pair<int, Geom>> shapes;
        std::vector<char> drilled;
        double slot_drill = 0.0;
    };

    PadShapes pad_shape(const kicad::PAD& pad) const {
        PadShapes out;
        const kicad::VECTOR2I drill_size = pad.GetDrillSize();
        out.hole = make_empty_collection();
        out.drill_layers = span(pad.GetPrimaryDrillStartLayer(), pad.GetPrimaryDrillEndLayer());
        if (drill_size.x > 0 && drill_size.y > 0) {
            kicad::SHAPE_POLY_SET set;
            pad.TransformHoleToPolygon(set, 0, error_iu_, kicad::ERROR_OUTSIDE);
            out.hole = polyset_to_geometry(set);
        }
        if (pad.GetAttribute() == kicad::PAD_ATTRIB_NPTH) return out;
        for (int layer : layer_ids_) {
            if (!pad.IsOnLayer(layer) || !pad.FlashLayer(layer)) continue;
            Geom shape = polygon(pad, layer);
            const bool drilled_here =
                std::find(out.drill_layers.begin(), out.drill_layers.end(), layer) != out.drill_layers.end();
            if (drilled_here && !out.hole.empty()) shape = difference(shape, out.hole);
            if (shape.empty()) continue;
            out.shapes.emplace_back(layer, std::move(shape));
            out.drilled.push_back(drilled_here ? 1 : 0);
        }
        if (pad.GetAttribute() == kicad::PAD_ATTRIB_PTH && !out.hole.empty() && drill_size.x != drill_size.y)
            out.slot_drill = perimeter(out.hole) / PI;
        return out;
    }

    void read_pad(const kicad::PAD& pad, PadShapes&& made) {
        const std::string net = pad.GetNetname();
        const std::string pad_id = identity(pad);
        const kicad::FOOTPRINT* footprint = pad.GetParentFootprint();
        const std::string label = (footprint != nullptr ? footprint->GetReference() : std::string()) + "." +
                                  pad.GetNumber();
        const auto [x, y] = xy(pad);
        const kicad::VECTOR2I drill_size = pad.GetDrillSize();
        const Geom hole = std::move(made.hole);
        const std::vector<int>& drill_layers = made.drill_layers;
        if (drill_size.x > 0 && drill_size.y > 0)
            for (int layer : drill_layers) holes_by_layer_[layer].push_back(hole);
        if (pad.GetAttribute() == kicad::PAD_ATTRIB_NPTH) return;

        std::vector<int> pad_layers;
        std::vector<std::string> item_ids;
        for (std::size_t k = 0; k < made.shapes.size(); ++k) {
            auto& [layer, shape] = made.shapes[k];
            const bool drilled_here = made.drilled[k] != 0;
            Metadata metadata;
            metadata["drill_x"] = static_cast<double>(drill_size.x) * 1e-9;
            metadata["drill_y"] = static_cast<double>(drill_size.y) * 1e-9;
            item_ids.push_back(add_item(pad, "pad", net, layer, std::move(shape), label, std::move(metadata)));
            if (drilled_here) own_holes_.back() = hole;
            pad_layers.push_back(layer);
        }
        if (!pad_layers.empty()) {
            Contact contact;
            contact.id = pad_id;
            contact.label = label;
            contact.net = net;
            contact.x = x;
            contact.y = y;
            contact.layers = std::move(pad_layers);
            contact.kind = "pad";
            contact.item_ids = std::move(item_ids);
            contacts_.push_back(std::move(contact));
        }
        if (pad.GetAttribute() != kicad::PAD_ATTRIB_PTH || hole.empty()) return;
        double drill = static_cast<double>(drill_size.y < drill_size.x ? drill_size.y : drill_size.x) * 1e-9;
        if (drill_size.x != drill_size.y) {
            // A slot carries current round its whole wall: the round barrel
            // of the same perimeter stands in for it.
            drill = made.slot_drill;
            warnings_.push_back(label + ": slotted plated hole uses equivalent-perimeter barrel approximation.");
        }
        const kicad::VECTOR2I size = pad.GetSize();
        Via barrel;
        barrel.id = pad_id;
        barrel.net = net;
        barrel.x = x;
        barrel.y = y;
        barrel.diameter = static_cast<double>(size.y > size.x ? size.y : size.x) * 1e-9;
        barrel.drill = drill;
        barrel.layers = drill_layers;
        barrel.kind = "pad barrel";
        vias_.push_back(std::move(barrel));
    }

    // --- zones, outline and clipping -------------------------------------------------

    struct ZoneLayer {
        const kicad::ZONE* zone;
        int layer;
    };

    // Every copper layer of every zone that is not a rule area, board zones
    // first, then those of the footprints.
    std::vector<ZoneLayer> zone_layer_list() const {
        std::vector<const kicad::ZONE*> zones(board_.Zones().begin(), board_.Zones().end());
        for (const kicad::FOOTPRINT* footprint : board_.GetFootprints())
            zones.insert(zones.end(), footprint->Zones().begin(), footprint->Zones().end());
        std::vector<ZoneLayer> out;
        for (const kicad::ZONE* zone : zones) {
            if (zone->GetIsRuleArea()) continue;
            for (int layer : layer_ids_)
                if (zone->IsOnLayer(layer)) out.push_back(ZoneLayer{zone, layer});
        }
        return out;
    }

    static bool zone_filled(const ZoneLayer& z) { return z.zone->IsFilled() && z.zone->HasFilledPolysForLayer(z.layer); }

    // A zone layer's fill. A fill of one outline, the usual plane, is left
    // unchecked: its validity check, as long as its cutting, runs beside it.
    struct ZoneShape {
        Geom shape;
        bool unchecked = false;
    };

    static ZoneShape zone_shape(const ZoneLayer& z) {
        if (!zone_filled(z)) return {make_empty_collection(), false};
        std::vector<char> valid;
        std::vector<Geom> polygons = outline_polygons(z.zone->GetFilledPolysList(z.layer), valid);
        if (polygons.size() == 1) return {std::move(polygons.front()), valid.front() == 0};
        return {united_polygons(polygons, valid), false};
    }

    void read_zone(const ZoneLayer& z, ZoneShape&& made) {
        const kicad::ZONE* zone = z.zone;
        const int layer = z.layer;
        const std::string net = zone->GetNetname();
        const bool filled = zone_filled(z);
        const bool stale = zone->NeedRefill() || stale_zones_.count(identity(*zone)) > 0;
        Metadata metadata;
        metadata["stale"] = stale;
        metadata["unfilled"] = !filled;
        // Filled, and nothing of the fill remained on this layer.
        const bool filled_empty = !filled && zone->IsFilled();
        if (filled_empty) metadata[FILLED_EMPTY_KEY] = true;
        add_item(*zone, "zone", net, layer, std::move(made.shape), zone->GetZoneName(), std::move(metadata));
        if (made.unchecked) unchecked_.push_back(items_.size() - 1);
        if (stale || (!filled && !filled_empty))
            warnings_.push_back("Zone on " + (net.empty() ? std::string("(no net)") : net) + "/" +
                                board_.GetLayerName(layer) + " is " + (stale ? "stale" : "unfilled") +
                                "; refill in KiCad before analyzing this net.");
    }

    void read_outline() {
        kicad::SHAPE_POLY_SET set;
        try {
            // An outline with no area would clip all copper away: it counts
            // as missing.
            Geom outline;
            if (board_.GetBoardPolygonOutlines(set) && set.OutlineCount() != 0) outline = polyset_to_geometry(set);
            if (!outline.empty()) {
                outline_ = std::move(outline);
            } else {
                warnings_.push_back(
                    "Board outline is missing or invalid; no outline was invented. Copper is not clipped to board "
                    "edges.");
            }
        } catch (const std::exception& e) {
            outline_.reset();
            warnings_.push_back(std::string("Board outline could not be extracted: ") + e.what());
        }
    }

    // Cuts every hole out of the copper of its layers and clips the copper to
    // the outline, while `beside` runs. Each item is cut by the union of the
    // holes of its layer that meet it, which removes exactly what the union
    // of all the layer's holes would remove, at a fraction of the cost; a
    // hole already taken out of its own pad or via land is not cut again. A
    // zone fill not yet checked is cut as drawn while it is checked; should
    // it prove invalid, that cut is dropped and its repair is cut instead, so
    // the outcome is that of checking first.
    template <class Beside>
    void clip_items(Beside&& beside) {
        // Items are cut side by side, each thread with its own trees of the
        // holes and its own prepared outline.
        struct Cutting {
            std::map<int, std::unique_ptr<StrTree>> trees;
            std::unique_ptr<Prepared> outline;
        };
        std::vector<std::unique_ptr<Cutting>> cutting(std::max(1u, threads_));
        auto tools = [&](unsigned worker) -> Cutting& {
            std::unique_ptr<Cutting>& c = cutting[worker];
            if (c) return *c;
            c = std::make_unique<Cutting>();
            for (auto& [layer, holes] : holes_by_layer_) {
                if (holes.empty()) continue;
                auto tree = std::make_unique<StrTree>();
                for (const Geom& hole : holes)
                    if (!hole.empty()) tree->insert(hole);  // a drill of 0 cuts nothing
                c->trees[layer] = std::move(tree);
            }
            if (outline_) c->outline = std::make_unique<Prepared>(*outline_);
            return *c;
        };
        auto cut = [&](std::size_t i, Cutting& c) {
            CopperItem& item = items_[i];
            auto found = c.trees.find(item.layer);
            item.polygon = cut_copper(item.polygon, item.metadata, found != c.trees.end() ? found->second.get() : nullptr,
                                      c.outline.get(), outline_ ? &*outline_ : nullptr, own_holes_[i]);
        };
        // A zone fill that surely keeps copper is cut only when its copper
        // is first asked for: its marks cannot change, and an analysis of
        // another net never waits for it.
        std::vector<char> later(items_.size(), 0);
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const CopperItem& item = items_[i];
            if (item.kind != "zone" || item.polygon.empty()) continue;
            later[i] = keeps_copper(item.polygon, holes_by_layer_[item.layer], outline_) ? 1 : 0;
        }
        std::vector<char> check_later(items_.size(), 0);
        for (std::size_t i : unchecked_) check_later[i] = later[i];
        std::erase_if(unchecked_, [&](std::size_t i) { return later[i] != 0; });
        // Tasks: the validity checks, then `beside`, then the items.
        const std::size_t checks = unchecked_.size(), first_item = checks + 1, tasks = first_item + items_.size();
        std::vector<Geom> drawn(checks);
        std::vector<Metadata> drawn_metadata(checks);
        std::vector<char> valid(checks, 0);
        for (std::size_t j = 0; j < checks; ++j) {
            drawn[j] = items_[unchecked_[j]].polygon;
            drawn_metadata[j] = items_[unchecked_[j]].metadata;
        }
        // The largest items first: a plane with its drill holes takes longer
        // than hundreds of tracks.
        std::vector<std::size_t> coords(items_.size(), 0);
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (!later[i] && !items_[i].polygon.null()) {
                const int n = GEOSGetNumCoordinates_r(geos(), items_[i].polygon.get());
                coords[i] = n < 0 ? 0 : static_cast<std::size_t>(n);
            }
        std::vector<std::size_t> claims = in_order(tasks);
        std::stable_sort(claims.begin() + static_cast<std::ptrdiff_t>(first_item), claims.end(),
                         [&](std::size_t a, std::size_t b) { return coords[a - first_item] > coords[b - first_item]; });
        // Failures are kept here rather than raised, since the cut of a fill
        // that proves invalid fails for nothing.
        std::vector<std::exception_ptr> failed(tasks);
        side_by_side(tasks, claims, threads_, [&](std::size_t k, unsigned worker) {
            try {
                if (k < checks) valid[k] = is_valid(drawn[k]) ? 1 : 0;
                else if (k < first_item) beside();
                else if (!later[k - first_item]) cut(k - first_item, tools(worker));
            } catch (...) {
                failed[k] = std::current_exception();
            }
        });
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (later[i]) items_[i].polygon = ItemShape(std::make_shared<LaterShape>(later_cut(i, check_later[i] != 0)));
        for (std::size_t j = 0; j < checks; ++j) {
            if (failed[j]) std::rethrow_exception(failed[j]);
            if (valid[j]) continue;
            const std::size_t i = unchecked_[j];
            failed[first_item + i] = nullptr;
            try {
                items_[i].polygon = united_polygons({drawn[j]}, {0});
                items_[i].metadata = std::move(drawn_metadata[j]);
                cut(i, tools(0));
            } catch (...) {
                failed[first_item + i] = std::current_exception();
            }
        }
        for (const auto& f : failed)
            if (f) std::rethrow_exception(f);
    }

    // The making of item i's cut copper, from copies of all it needs. A
    // fill not yet checked is checked beside its cut, as above.
    std::function<Geom()> later_cut(std::size_t i, bool unchecked) const {
        const CopperItem& item = items_[i];
        auto holes_found = holes_by_layer_.find(item.layer);
        std::vector<Geom> holes = holes_found != holes_by_layer_.end() ? holes_found->second : std::vector<Geom>();
        return [drawn = Geom(item.polygon), unchecked, holes = std::move(holes), outline = outline_,
                own = own_holes_[i], threads = threads_]() -> Geom {
            const auto cut = [&](const Geom& polygon) {
                StrTree tree;
                for (const Geom& hole : holes)
                    if (!hole.empty()) tree.insert(hole);
                std::unique_ptr<Prepared> prepared;
                if (outline) prepared = std::make_unique<Prepared>(*outline);
                Metadata unchanged;  // copper is sure to remain
                return cut_copper(polygon, unchanged, tree.size() != 0 ? &tree : nullptr, prepared.get(),
                                  outline ? &*outline : nullptr, own);
            };
            if (!unchecked) return cut(drawn);
            Geom made;
            char valid = 0;
            std::exception_ptr failed[2];
            side_by_side(2, in_order(2), threads, [&](std::size_t k, unsigned) {
                try {
                    if (k == 0) valid = is_valid(drawn) ? 1 : 0;
                    else made = cut(drawn);
                } catch (...) {
                    failed[k] = std::current_exception();
                }
            });
            if (failed[0]) std::rethrow_exception(failed[0]);
            if (!valid) return cut(united_polygons({drawn}, {0}));
            if (failed[1]) std::rethrow_exception(failed[1]);
            return made;
        };
    }

    std::vector<std::string> net_names() const {
        std::set<std::string> names;
        for (const auto& [code, net] : board_.GetNetsByNetcode())
            if (!net.GetNetname().empty()) names.insert(net.GetNetname());
        return std::vector<std::string>(names.begin(), names.end());
    }

    const kicad::BOARD& board_;
    // A board file keeps no refill state: KiCad, holding the board, names
    // the zones whose fill is out of date.
    const ZoneIds& stale_zones_;
    const unsigned threads_ = std::max(1u, meshing_threads());
    std::vector<std::string> warnings_;
    std::string filename_;
    std::vector<int> layer_ids_;
    std::vector<Layer> layers_;
    std::optional<double> board_thickness_;
    std::vector<CopperItem> items_;
    std::vector<Geom> own_holes_;  // per item: the hole already cut out of it, if any
    std::vector<std::size_t> unchecked_;  // items whose drawn polygon awaits its validity check
    std::vector<Contact> contacts_;
    std::vector<Via> vias_;
    std::map<int, std::vector<Geom>> holes_by_layer_;
    int error_iu_ = 5000;
    std::optional<Geom> outline_;
};

}  // namespace

BoardData read_board(const kicad::BOARD& board, bool saved_file_snapshot, const ZoneIds& stale_zones) {
    return BoardReader(board, stale_zones).read(saved_file_snapshot, std::nullopt);
}

BoardData read_board_file(const std::string& path, const ZoneIds& stale_zones) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path), ec);
    if (ec) resolved = fs::absolute(path);
    // One read: the geometry and the saved stack-up come from the same bytes,
    // so a file replaced meanwhile cannot mix two boards.
    const std::string text = kicad::ReadBoardFile(resolved.string());
    // The saved stack-up is a second parse of the same bytes: it runs beside
    // the board's own, which everything else waits for.
    SavedStackup saved;
    auto read_stackup = [&] { saved = saved_stackup([&] { return saved_stackup_of_text(text); }); };
    std::thread beside;
    if (meshing_threads() > 1) {
        try {
            beside = std::thread(read_stackup);
        } catch (const std::system_error&) {
            // No thread to be had under an address-space limit: read in turn.
        }
    }
    std::unique_ptr<kicad::BOARD> board;
    try {
        board = kicad::ParseBoard(text, resolved.string());
    } catch (...) {
        if (beside.joinable()) beside.join();
        throw;
    }
    if (beside.joinable()) beside.join();
    else read_stackup();
    return BoardReader(*board, stale_zones).read(true, std::move(saved));
}

}  // namespace ostrilo

// ============================================================================
// Snapshot file
// ============================================================================
//
// Layout: "OSTRSNAP" (8 bytes), format version (u32), payload length (u64),
// SHA-256 of the payload (32 bytes), payload. All integers little-endian;
// reals as their IEEE-754 bit patterns; texts, byte strings and lists
// prefixed with their u32 length; optional values and geometries with a tag
// byte (0 absent, 1 present); geometries as little-endian 2-D WKB.

namespace ostrilo {

namespace {

constexpr char SNAPSHOT_MAGIC[8] = {'O', 'S', 'T', 'R', 'S', 'N', 'A', 'P'};
constexpr std::uint32_t SNAPSHOT_VERSION = 1;
constexpr std::size_t SNAPSHOT_HEADER = 8 + 4 + 8 + 32;

std::string sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32)
        throw RuntimeError("SHA-256 digest failed.");
    return std::string(reinterpret_cast<const char*>(digest), size);
}

class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void real(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void count(std::size_t n) {
        if (n > 0xFFFFFFFFu) throw RuntimeError("Board snapshot is too large to be written.");
        u32(static_cast<std::uint32_t>(n));
    }
    void text(std::string_view s) {
        count(s.size());
        out_.append(s);
    }
    void opt_real(const std::optional<double>& v) {
        boolean(v.has_value());
        if (v) real(*v);
    }
    void geom(const Geom& g) {
        boolean(!g.null());
        if (!g.null()) text(g.wkb());
    }
    void ints(const std::vector<int>& v) {
        count(v.size());
        for (int x : v) i64(x);
    }
    void texts(const std::vector<std::string>& v) {
        count(v.size());
        for (const auto& s : v) text(s);
    }
    void metadata(const Metadata& m) {
        count(m.size());
        for (const auto& [key, value] : m) {
            text(key);
            if (const double* d = std::get_if<double>(&value)) {
                u8(0);
                real(*d);
            } else if (const bool* b = std::get_if<bool>(&value)) {
                u8(1);
                boolean(*b);
            } else {
                const auto& p = std::get<std::pair<double, double>>(value);
                u8(2);
                real(p.first);
                real(p.second);
            }
        }
    }
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

// Any read past the end or any value out of its domain ends decoding.
struct Damaged {};

class Reader {
public:
    explicit Reader(std::string_view bytes) : in_(bytes) {}
    bool done() const { return pos_ == in_.size(); }
    std::string_view take(std::size_t n) {
        if (n > in_.size() - pos_) throw Damaged{};
        std::string_view part = in_.substr(pos_, n);
        pos_ += n;
        return part;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
    std::uint32_t u32() {
        std::string_view b = take(4);
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
        return v;
    }
    std::uint64_t u64() {
        std::string_view b = take(8);
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
        return v;
    }
    int integer() {
        const auto v = static_cast<std::int64_t>(u64());
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) throw Damaged{};
        return static_cast<int>(v);
    }
    double real() { return std::bit_cast<double>(u64()); }
    bool boolean() {
        const std::uint8_t v = u8();
        if (v > 1) throw Damaged{};
        return v == 1;
    }
    // A list length, refused when even its smallest elements cannot fit.
    std::size_t count(std::size_t min_element_size) {
        const std::size_t n = u32();
        if (min_element_size > 0 && n > (in_.size() - pos_) / min_element_size) throw Damaged{};
        return n;
    }
    std::string text() { return std::string(take(u32())); }
    std::optional<double> opt_real() {
        if (!boolean()) return std::nullopt;
        return real();
    }
    Geom geom() {
        if (!boolean()) return Geom();
        const std::string bytes = text();
        try {
            return Geom::from_wkb(bytes);
        } catch (const Error&) {
            throw Damaged{};
        }
    }
    std::vector<int> ints() {
        std::vector<int> v(count(8));
        for (int& x : v) x = integer();
        return v;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> v(count(4));
        for (auto& s : v) s = text();
        return v;
    }
    Metadata metadata() {
        Metadata m;
        const std::size_t n = count(6);
        for (std::size_t i = 0; i < n; ++i) {
            std::string key = text();
            MetaValue value;
            switch (u8()) {
                case 0: value = real(); break;
                case 1: value = boolean(); break;
                case 2: {
                    const double a = real();
                    const double b = real();
                    value = std::make_pair(a, b);
                    break;
                }
                default: throw Damaged{};
            }
            if (!m.emplace(std::move(key), value).second) throw Damaged{};
        }
        return m;
    }

private:
    std::string_view in_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string encode_snapshot(const BoardData& board) {
    Writer w;
    // The header goes in front of the payload once the payload is known.
    w.bytes().assign(SNAPSHOT_HEADER, '\0');
    w.text(board.filename);
    w.text(board.kicad_version);
    w.count(board.layers.size());
    for (const Layer& l : board.layers) {
        w.i64(l.id);
        w.text(l.name);
        w.opt_real(l.thickness);
        w.opt_real(l.z);
    }
    w.texts(board.nets);
    w.count(board.items.size());
    for (const CopperItem& c : board.items) {
        w.text(c.id);
        w.text(c.kind);
        w.text(c.net);
        w.i64(c.layer);
        w.geom(c.polygon);
        w.text(c.label);
        w.metadata(c.metadata);
    }
    w.count(board.contacts.size());
    for (const Contact& c : board.contacts) {
        w.text(c.id);
        w.text(c.label);
        w.text(c.net);
        w.real(c.x);
        w.real(c.y);
        w.ints(c.layers);
        w.text(c.kind);
        w.texts(c.item_ids);
    }
    w.count(board.vias.size());
    for (const Via& v : board.vias) {
        w.text(v.id);
        w.text(v.net);
        w.real(v.x);
        w.real(v.y);
        w.real(v.diameter);
        w.real(v.drill);
        w.ints(v.layers);
        w.text(v.kind);
        w.text(v.unsupported_reason);
    }
    w.boolean(board.outline.has_value());
    if (board.outline) w.geom(*board.outline);
    w.opt_real(board.board_thickness);
    w.texts(board.warnings);
    w.count(board.context_items.size());
    for (const ContextItem& c : board.context_items) {
        w.text(c.id);
        w.text(c.kind);
        w.i64(c.layer);
        w.text(c.layer_name);
        w.geom(c.geometry);
        w.text(c.reference);
        w.text(c.label);
        w.text(c.net);
        w.metadata(c.metadata);
    }
    std::string out = std::move(w.bytes());
    const std::string_view payload = std::string_view(out).substr(SNAPSHOT_HEADER);
    Writer head;
    head.bytes().append(SNAPSHOT_MAGIC, sizeof SNAPSHOT_MAGIC);
    head.u32(SNAPSHOT_VERSION);
    head.u64(payload.size());
    head.bytes() += sha256(payload);
    out.replace(0, SNAPSHOT_HEADER, head.bytes());
    return out;
}

BoardData decode_snapshot(std::string_view bytes) {
    try {
        Reader head(bytes);
        if (bytes.size() < SNAPSHOT_HEADER) throw Damaged{};
        if (head.take(8) != std::string_view(SNAPSHOT_MAGIC, sizeof SNAPSHOT_MAGIC)) throw Damaged{};
        if (head.u32() != SNAPSHOT_VERSION) throw Damaged{};
        if (head.u64() != bytes.size() - SNAPSHOT_HEADER) throw Damaged{};
        const std::string_view digest = head.take(32);
        const std::string_view payload = bytes.substr(SNAPSHOT_HEADER);
        if (sha256(payload) != digest) throw Damaged{};

        Reader r(payload);
        BoardData board;
        board.filename = r.text();
        board.kicad_version = r.text();
        board.layers.resize(r.count(8 + 4 + 2));
        for (Layer& l : board.layers) {
            l.id = r.integer();
            l.name = r.text();
            l.thickness = r.opt_real();
            l.z = r.opt_real();
        }
        board.nets = r.texts();
        board.items.resize(r.count(4 * 4 + 8 + 1 + 4));
        for (CopperItem& c : board.items) {
            c.id = r.text();
            c.kind = r.text();
            c.net = r.text();
            c.layer = r.integer();
            c.polygon = r.geom();
            c.label = r.text();
            c.metadata = r.metadata();
        }
        board.contacts.resize(r.count(4 * 3 + 16 + 4 + 4 + 4));
        for (Contact& c : board.contacts) {
            c.id = r.text();
            c.label = r.text();
            c.net = r.text();
            c.x = r.real();
            c.y = r.real();
            c.layers = r.ints();
            c.kind = r.text();
            c.item_ids = r.texts();
        }
        board.vias.resize(r.count(4 * 2 + 32 + 4 + 4 + 4));
        for (Via& v : board.vias) {
            v.id = r.text();
            v.net = r.text();
            v.x = r.real();
            v.y = r.real();
            v.diameter = r.real();
            v.drill = r.real();
            v.layers = r.ints();
            v.kind = r.text();
            v.unsupported_reason = r.text();
        }
        if (r.boolean()) {
            Geom outline = r.geom();
            if (outline.null()) throw Damaged{};
            board.outline = std::move(outline);
        }
        board.board_thickness = r.opt_real();
        board.warnings = r.texts();
        board.context_items.resize(r.count(4 * 2 + 8 + 4 + 1 + 4 * 3 + 4));
        for (ContextItem& c : board.context_items) {
            c.id = r.text();
            c.kind = r.text();
            c.layer = r.integer();
            c.layer_name = r.text();
            c.geometry = r.geom();
            c.reference = r.text();
            c.label = r.text();
            c.net = r.text();
            c.metadata = r.metadata();
        }
        if (!r.done()) throw Damaged{};
        return board;
    } catch (const Damaged&) {
        throw RuntimeError(INVALID_SNAPSHOT_MESSAGE);
    }
}

void write_snapshot_file(const std::string& path, const BoardData& board) {
    const std::string bytes = encode_snapshot(board);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw OSError("Cannot write board snapshot " + repr(path) + ": " + std::strerror(errno) + ".");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw OSError("Cannot write board snapshot " + repr(path) + ".");
}

BoardData read_snapshot_file(const std::string& path) {
    return decode_snapshot(read_file_bytes(path, "board snapshot"));
}

}  // namespace ostrilo

// ============================================================================
// Isolated read in a child process
// ============================================================================

namespace ostrilo {

namespace {

// The system's folder for temporary files; an empty TMPDIR counts as unset.
fs::path temp_files_folder() {
    const char* dir = std::getenv("TMPDIR");
    return fs::path(dir != nullptr && *dir != '\0' ? dir : "/tmp");
}

// The reads an interrupt has to end: fixed slots of atomics and characters,
// read by a signal handler without allocating.
struct LiveRead {
    std::atomic<int> state{0};     // 0 free, 1 being filled, 2 live
    std::atomic<pid_t> child{0};   // the child, leader of its own group; 0 when none
    char folder[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);
LiveRead live_reads[16];

// Removes a folder and the files in it with system calls alone.
void remove_flat_folder(const char* path) noexcept {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char buffer[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                // struct linux_dirent64: inode, offset, record length, type, name.
                unsigned short length = 0;
                std::memcpy(&length, buffer + at + 16, sizeof length);
                const char* name = buffer + at + 19;
                if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
                    ::unlinkat(fd, name, 0);
                at += length;
            }
        }
        ::close(fd);
    }
    ::rmdir(path);
}

// Ends a child and everything in its group: `signal` first, then, after a
// second or when it has ended, SIGKILL to the group; reaps the child.
void end_child(pid_t child, int signal) noexcept {
    ::kill(-child, signal);
    ::kill(child, signal);
    for (int i = 0; i < 100; ++i) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == child)
            break;
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// A private folder (mode 0700) removed with everything in it when the scope
// ends, and recorded for an interrupt meanwhile.
class TempFolder {
public:
    explicit TempFolder(const std::string& root) {
        const fs::path base = root.empty() ? temp_files_folder() : fs::path(root);
        std::string pattern = (base / (std::string(TEMP_FOLDER_PREFIX) + "XXXXXX")).string();
        const InterruptsHeld held;
        if (mkdtemp(pattern.data()) == nullptr)
            throw OSError("Cannot create a temporary folder in " + repr(base.string()) + ": " + std::strerror(errno) +
                          ".");
        path_ = pattern;
        // Without a free slot the read still runs; only an interrupt cannot
        // remove its folder.
        if (pattern.size() < PATH_MAX) {
            for (LiveRead& slot : live_reads) {
                int free = 0;
                if (!slot.state.compare_exchange_strong(free, 1)) continue;
                std::memcpy(slot.folder, pattern.c_str(), pattern.size() + 1);
                slot.child.store(0);
                slot.state.store(2);
                slot_ = &slot;
                break;
            }
        }
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        if (slot_ != nullptr) {
            slot_->child.store(0);
            slot_->state.store(0);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }
    void record_child(pid_t pid) {
        if (slot_ != nullptr) slot_->child.store(pid);
    }

private:
    fs::path path_;
    LiveRead* slot_ = nullptr;
};

// A descriptor closed when the scope ends.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A descriptor above the three standard ones, close-on-exec: moving the
// child's ends onto 1 and 2 then never overwrites another of them.
int above_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

void make_pipe(Descriptor& read_end, Descriptor& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw OSError(std::string("Cannot start the board extractor: ") + std::strerror(errno) + ".");
    read_end.reset(above_standard(fds[0]));
    write_end.reset(above_standard(fds[1]));
    if (read_end.get() < 0 || write_end.get() < 0)
        throw OSError(std::string("Cannot start the board extractor: ") + std::strerror(errno) + ".");
}

// The child's error output as it arrives, keeping its last 64 KiB.
class ErrorStream {
public:
    explicit ErrorStream(Descriptor& fd) : fd_(fd) { ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK); }
    // Waits at most `ms` milliseconds for output (or for its end) and takes
    // what there is.
    void wait_and_take(int ms) {
        pollfd p{open_ ? fd_.get() : -1, POLLIN, 0};
        ::poll(&p, 1, ms);
        take();
    }
    void take() {
        char buffer[4096];
        while (open_) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n > 0) {
                text_.append(buffer, static_cast<std::size_t>(n));
                if (text_.size() > 2 * LIMIT) text_.erase(0, text_.size() - LIMIT);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) open_ = false;
            break;  // EAGAIN: nothing more for now
        }
    }
    std::string text() const { return text_.size() > LIMIT ? text_.substr(text_.size() - LIMIT) : text_; }

private:
    static constexpr std::size_t LIMIT = 64 * 1024;
    Descriptor& fd_;
    std::string text_;
    bool open_ = true;
};

// A started child, leader of its own process group: unless it was reaped,
// it and its group are killed and reaped when the scope ends.
class Child {
public:
    Child(pid_t pid, TempFolder& folder) : pid_(pid), folder_(folder) {}
    ~Child() {
        if (pid_ > 0) kill_and_reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Whether the child has ended; it stays unreaped, so its number cannot
    // be taken by another process meanwhile.
    bool ended() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    }

    // Ends what is left of its group and reaps the ended child: its status.
    int reap() {
        ::kill(-pid_, SIGKILL);
        folder_.record_child(0);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    void kill_and_reap() {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        reap();
    }

private:
    pid_t pid_;
    TempFolder& folder_;
};

std::string trim(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    const std::size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return {};
    const std::size_t b = s.find_last_not_of(ws);
    return std::string(s.substr(a, b - a + 1));
}

// Starts `program` with `args` in `workdir`, in its own process group, with
// default signal handling and nothing blocked, standard output on /dev/null
// and standard error on `error_end`. The child is killed when the thread
// that started it ends (a parent killed outright included).
pid_t start_child(const std::string& program, const std::vector<std::string>& args, const fs::path& workdir,
                  int error_end, TempFolder& folder) {
    Descriptor devnull(above_standard(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
    if (devnull.get() < 0)
        throw OSError(std::string("Cannot start the board extractor: ") + std::strerror(errno) + ".");
    Descriptor exec_read, exec_write;  // carries errno when the program cannot be started
    make_pipe(exec_read, exec_write);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string dir = workdir.string();
    const pid_t parent = ::getpid();

    pid_t pid = 0;
    {
        const InterruptsHeld held;  // the child starts with them held, and its own handlers
        pid = ::fork();
        if (pid == 0) {
            // The child: system calls only, up to the program's start.
            int err = 0;
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
            if (err == 0 && ::getppid() != parent) ::_exit(127);  // the parent ended before the line above
            ::setpgid(0, 0);
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            for (int s = 1; s < NSIG; ++s)
                if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &standard, nullptr);
            if (err == 0 && ::dup2(devnull.get(), STDOUT_FILENO) < 0) err = errno;
            if (err == 0 && ::dup2(error_end, STDERR_FILENO) < 0) err = errno;
            if (err == 0 && ::chdir(dir.c_str()) != 0) err = errno;
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (err == 0) {
                ::execve(program.c_str(), argv.data(), environ);
                err = errno;
            }
            [[maybe_unused]] const ssize_t w = ::write(exec_write.get(), &err, sizeof err);
            ::_exit(127);
        }
        if (pid < 0) throw OSError("Cannot start the board extractor " + repr(program) + ": " + std::strerror(errno) + ".");
        ::setpgid(pid, pid);  // also here, so that the group exists whichever runs first
        folder.record_child(pid);
    }
    exec_write.reset();
    int err = 0;
    ssize_t got = 0;
    while ((got = ::read(exec_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof err)) {
        Child failed(pid, folder);
        failed.reap();
        throw OSError("Cannot start the board extractor " + repr(program) + ": " + std::strerror(err) + ".");
    }
    return pid;
}

// "The board extractor was killed by signal 11 (SIGSEGV, Segmentation fault)."
std::string signal_sentence(int signal) {
    const char* abbreviation = sigabbrev_np(signal);
    const char* description = sigdescr_np(signal);
    std::string text = "The board extractor was killed by signal " + std::to_string(signal);
    if (abbreviation != nullptr)
        text += std::string(" (SIG") + abbreviation + (description ? std::string(", ") + description : "") + ")";
    return text + ".";
}

}  // namespace

void end_isolated_reads(int signal) noexcept {
    const int saved = errno;
    for (LiveRead& slot : live_reads) {
        if (slot.state.load() != 2) continue;
        if (const pid_t child = slot.child.load(); child > 0) end_child(child, signal);
        remove_flat_folder(slot.folder);
    }
    errno = saved;
}

std::string imprint_program_path() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw OSError("Cannot locate the running program: " + ec.message() + ".");
    return (self.parent_path() / "ostrilo-imprint").string();
}

std::string stale_zones_argument(const ZoneIds& zones) {
    std::string ids;
    for (const std::string& id : zones) ids += (ids.empty() ? "" : ",") + id;
    return STALE_ZONES_OPTION + ids;
}

std::optional<ZoneIds> parse_stale_zones_argument(std::string_view argument) {
    const std::string_view option = STALE_ZONES_OPTION;
    if (argument.substr(0, option.size()) != option) return std::nullopt;
    ZoneIds zones;
    std::string_view rest = argument.substr(option.size());
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        if (comma != 0) zones.emplace(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return zones;
}

BoardData read_board_file_isolated(const std::string& path, const IsolatedReadSettings& settings) {
    const std::string program = settings.program.empty() ? imprint_program_path() : settings.program;
    std::error_code ec;
    fs::path board = fs::weakly_canonical(fs::absolute(path), ec);
    if (ec) board = fs::absolute(path);

    TempFolder folder(settings.temp_root);
    const fs::path snapshot = folder.path() / SNAPSHOT_FILE_NAME;
    const fs::path workdir = fs::path(program).parent_path();
    // The child's error output comes through a pipe: a full temporary folder
    // cannot lose it.
    Descriptor error_read, error_write;
    make_pipe(error_read, error_write);
    std::vector<std::string> arguments{program, board.string(), snapshot.string()};
    if (!settings.stale_zones.empty()) arguments.push_back(stale_zones_argument(settings.stale_zones));
    Child child(start_child(program, arguments,
                            workdir.empty() ? fs::current_path() : workdir, error_write.get(), folder),
                folder);
    error_write.reset();
    ErrorStream errors(error_read);

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                                             settings.timeout_seconds > 0 ? settings.timeout_seconds : 0.0));
    int pause_ms = 1;
    while (!child.ended()) {
        if (clock::now() >= deadline) {
            child.kill_and_reap();
            throw BoardReadTimeout("KiCad board extraction timed out after " + fmt_g(settings.timeout_seconds) +
                                   " seconds.");
        }
        errors.wait_and_take(pause_ms);
        pause_ms = std::min(pause_ms * 2, 20);
    }
    errors.take();
    const int status = child.reap();
    if (WIFSIGNALED(status)) {
        const std::string said = trim(errors.text());
        throw RuntimeError("KiCad board extraction failed: " + said + (said.empty() ? "" : " ") +
                           signal_sentence(WTERMSIG(status)));
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        throw RuntimeError("KiCad board extraction failed: " + trim(errors.text()));
    return read_snapshot_file(snapshot.string());
}

}  // namespace ostrilo
