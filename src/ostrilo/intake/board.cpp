// The board read: layers and saved stack-up, the copper of tracks, vias, pads
// and zones with their contacts and barrels, the outline and the context,
// made side by side and filed in board order.
#include "ostrilo/intake.hpp"

#include <geos_c.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "kicad/pcbnew.hpp"
#include "ostrilo/backdrop.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/intake/clipping.hpp"
#include "ostrilo/intake/polygons.hpp"
#include "ostrilo/intake/side_by_side.hpp"
#include "ostrilo/threads.hpp"

namespace ostrilo {

namespace fs = std::filesystem;
using intake::cut_copper;
using intake::in_order;
using intake::keeps_copper;
using intake::outline_polygons;
using intake::side_by_side;
using intake::united_polygons;

namespace {

constexpr double PI = 3.141592653589793;
constexpr const char* BACKDRILL_REASON = "Backdrilled barrel sections are not supported by the DC adapter.";

double perimeter(const Geom& g) {
    double length = 0.0;
    if (g.empty()) return 0.0;
    if (!GEOSLength_r(geos(), g.get(), &length)) throw RuntimeError("Geometry operation failed: length.");
    return length;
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
    BoardReader(const kicad::BOARD& board, const ZoneIds& stale_zones, unsigned threads)
        : board_(board), stale_zones_(stale_zones), threads_(std::max(1u, thread_count(threads))) {}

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

    std::string add_item(const kicad::BOARD_ITEM& item, CopperKind kind, const std::string& net, int layer,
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
        add_item(track, arc != nullptr ? CopperKind::Arc : CopperKind::Track, net, layer, std::move(made.shape), {}, std::move(metadata));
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
            land_ids.push_back(add_item(via, CopperKind::Via, net, layer, std::move(land), label, std::move(metadata)));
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
            item_ids.push_back(add_item(pad, CopperKind::Pad, net, layer, std::move(shape), label, std::move(metadata)));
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
        metadata[STALE_KEY] = stale;
        metadata[UNFILLED_KEY] = !filled;
        // Filled, and nothing of the fill remained on this layer.
        const bool filled_empty = !filled && zone->IsFilled();
        if (filled_empty) metadata[FILLED_EMPTY_KEY] = true;
        add_item(*zone, CopperKind::Zone, net, layer, std::move(made.shape), zone->GetZoneName(), std::move(metadata));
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
        std::vector<std::unique_ptr<Cutting>> cutting(std::max(1u, threads_));
        const std::vector<char> later = put_off_fills();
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
        const std::vector<std::size_t> claims = largest_first(later, first_item, tasks);
        // Failures are kept here rather than raised, since the cut of a fill
        // that proves invalid fails for nothing.
        std::vector<std::exception_ptr> failed(tasks);
        side_by_side(tasks, claims, threads_, [&](std::size_t k, unsigned worker) {
            try {
                if (k < checks) valid[k] = is_valid(drawn[k]) ? 1 : 0;
                else if (k < first_item) beside();
                else if (!later[k - first_item]) cut_item(k - first_item, tools(cutting, worker));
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
                cut_item(i, tools(cutting, 0));
            } catch (...) {
                failed[first_item + i] = std::current_exception();
            }
        }
        for (const auto& f : failed)
            if (f) std::rethrow_exception(f);
    }

    // One thread's means of cutting.
    struct Cutting {
        std::map<int, std::unique_ptr<StrTree>> trees;
        std::unique_ptr<Prepared> outline;
    };

    // The tools of `worker`, made when it first needs them.
    Cutting& tools(std::vector<std::unique_ptr<Cutting>>& cutting, unsigned worker) {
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
    }

    void cut_item(std::size_t i, Cutting& c) {
        CopperItem& item = items_[i];
        auto found = c.trees.find(item.layer);
        item.polygon = cut_copper(item.polygon, item.metadata, found != c.trees.end() ? found->second.get() : nullptr,
                                  c.outline.get(), outline_ ? &*outline_ : nullptr, own_holes_[i]);
    }

    // A zone fill that surely keeps copper is cut only when its copper
    // is first asked for: its marks cannot change, and an analysis of
    // another net never waits for it.
    std::vector<char> put_off_fills() {
        std::vector<char> later(items_.size(), 0);
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const CopperItem& item = items_[i];
            if (item.kind != CopperKind::Zone || item.polygon.empty()) continue;
            later[i] = keeps_copper(item.polygon, holes_by_layer_[item.layer], outline_) ? 1 : 0;
        }
        return later;
    }

    // The order tasks are claimed in: the largest items first, as a plane
    // with its drill holes takes longer than hundreds of tracks.
    std::vector<std::size_t> largest_first(const std::vector<char>& later, std::size_t first_item,
                                           std::size_t tasks) const {
        std::vector<std::size_t> coords(items_.size(), 0);
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (!later[i] && !items_[i].polygon.null()) {
                const int n = GEOSGetNumCoordinates_r(geos(), items_[i].polygon.get());
                coords[i] = n < 0 ? 0 : static_cast<std::size_t>(n);
            }
        std::vector<std::size_t> claims = in_order(tasks);
        std::stable_sort(claims.begin() + static_cast<std::ptrdiff_t>(first_item), claims.end(),
                         [&](std::size_t a, std::size_t b) { return coords[a - first_item] > coords[b - first_item]; });
        return claims;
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
    const unsigned threads_;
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

BoardData read_board(const kicad::BOARD& board, bool saved_file_snapshot, const ZoneIds& stale_zones,
                     unsigned threads) {
    return BoardReader(board, stale_zones, threads).read(saved_file_snapshot, std::nullopt);
}

BoardData read_board_file(const std::string& path, const ZoneIds& stale_zones, unsigned threads) {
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
    if (thread_count(threads) > 1) {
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
    return BoardReader(*board, stale_zones, threads).read(true, std::move(saved));
}

}  // namespace ostrilo
