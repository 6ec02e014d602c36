// The pass's entry: choosing the net's copper, checking it, and the pitch.
#include "ostrilo/mesh/selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <variant>

#include "ostrilo/intake.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::meshing {
namespace {

// Sorts one net's copper into items to mesh and items left out, refuses copper that cannot be
// meshed, and settles the grid pitch. select_copper fills the kept list and the tallies;
// check_copper then throws on the first bad item in that list, and selection_warnings turns the
// tallies into sentences. mesh_pitch reads the widths of the kept items and adds its own sentence
// to a list the caller passes in. Kept items and looked-up layers are pointers into the BoardData,
// which must outlive them unchanged.
std::string item_name(const CopperItem& item) { return item.label.empty() ? item.id : item.label; }

// A missing key reads as false, as does a value that is neither a bool nor a double; a double is
// true unless it equals zero.
bool meta_true(const Metadata& metadata, const std::string& key) {
    auto it = metadata.find(key);
    if (it == metadata.end()) return false;
    if (const bool* b = std::get_if<bool>(&it->second)) return *b;
    if (const double* d = std::get_if<double>(&it->second)) return *d != 0.0;
    return false;
}

// Anything but a double, a bool included, becomes NaN, so the caller's own check of the number has
// to deal with it.
double meta_number(const MetaValue& value) {
    if (const double* d = std::get_if<double>(&value)) return *d;
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

CopperSelection select_copper(const BoardData& board, const std::string& net) {
    CopperSelection out;
    for (const auto& item : board.items) {
        if (item.net != net) continue;
        // KiCad filled this zone layer and nothing remained: it holds no
        // copper, and no refill would change that. A stale fill might, so
        // that one still stops the net below.
        if (meta_true(item.metadata, FILLED_EMPTY_KEY) && !meta_true(item.metadata, STALE_KEY)) {
            out.filled_empty.push_back(item_name(item));
            continue;
        }
        // The tests run in order and the first match ends the item's turn, so copper both outside
        // the outline and inside a hole is counted once, as outside.
        if (meta_true(item.metadata, OUTSIDE_OUTLINE_KEY)) {
            ++out.outside;
            continue;
        }
        // Copper wholly inside drilled holes carries no current of its own;
        // the barrel does.
        if (meta_true(item.metadata, INSIDE_HOLE_KEY)) {
            ++out.drilled;
            continue;
        }
        // Stale and unfilled zones that get this far are kept, so that check_copper can stop the
        // net over them.
        out.items.push_back(&item);
    }
    return out;
}

std::map<int, const Layer*> layer_lookup(const BoardData& board) {
    std::map<int, const Layer*> out;
    // If two layers carry the same id, the later one in the board's list wins.
    for (const auto& layer : board.layers) out[layer.id] = &layer;
    return out;
}

void check_copper(const std::vector<const CopperItem*>& items, const std::map<int, const Layer*>& layers,
                  const std::string& net) {
    if (items.empty()) throw AnalysisError("No copper geometry found on net " + repr(net) + ".");
    for (const CopperItem* item : items) {
        std::string name = item_name(*item);
        // Tested before the geometry, so a zone with no fill gets the advice to refill it and not
        // the message about an unusable polygon.
        if (meta_true(item->metadata, STALE_KEY) || meta_true(item->metadata, UNFILLED_KEY))
            throw AnalysisError("Zone " + name + " has stale or missing fill. Refill zones in KiCad, then read the board again.");
        if (item->polygon.empty()) throw AnalysisError("Copper item " + name + " has no usable physical geometry.");
        Bounds b = item->polygon.bounds();
        if (!is_valid(item->polygon) || !std::isfinite(b.xmin) || !std::isfinite(b.ymin) || !std::isfinite(b.xmax) ||
            !std::isfinite(b.ymax))
            throw AnalysisError("Invalid polygon in " + name + "; repair the board geometry before solving.");
    }
    // Unknown layers are gathered over the whole list before throwing; the set gives each id once,
    // ascending, so items on layers 7, 3 and 7 read "[3, 7]".
    std::set<int> missing;
    for (const CopperItem* item : items)
        if (!layers.count(item->layer)) missing.insert(item->layer);
    if (!missing.empty()) {
        std::string list;
        for (int id : missing) list += (list.empty() ? "" : ", ") + std::to_string(id);
        throw AnalysisError("Copper references unknown layers: [" + list + "].");
    }
}

std::vector<std::string> selection_warnings(const BoardData& board, const std::string& net,
                                            const CopperSelection& selection) {
    // A copy, so the board's own warnings stay as they were.
    std::vector<std::string> warnings = board.warnings;
    warnings.push_back("Ideal Ground: return copper voltage drop is omitted.");
    warnings.push_back(
        "Pad/via terminal current is distributed by copper overlap area on the first available contact layer; "
        "terminal voltage is the same area-weighted mean. Barrel-to-land spreading remains a local contact "
        "approximation.");
    auto left_out = [&](std::size_t count, const std::string& where) {
        if (count == 0) return;
        warnings.push_back(thousands(static_cast<std::int64_t>(count)) +
                           (count == 1 ? " copper item of net " : " copper items of net ") + repr(net) +
                           (count == 1 ? " lies " : " lie ") + where +
                           (count == 1 ? " and is left out of the mesh." : " and are left out of the mesh."));
    };
    left_out(selection.outside, "outside the board outline");
    left_out(selection.drilled, "wholly inside drilled holes");
    for (const auto& name : selection.filled_empty)
        warnings.push_back("Zone " + name + " of net " + repr(net) +
                           " was filled to nothing in KiCad; it holds no copper and is left out of the mesh.");
    return warnings;
}

double mesh_pitch(const SimulationConfig& config, const std::vector<const CopperItem*>& items,
                  std::vector<std::string>& warnings) {
    std::vector<double> widths;
    for (const CopperItem* item : items) {
        if (item->kind != CopperKind::Track && item->kind != CopperKind::Arc) continue;
        auto it = item->metadata.find("width");
        // A track without a recorded width has no say in the pitch and is no error.
        if (it == item->metadata.end()) continue;
        widths.push_back(positive(meta_number(it->second), "Track " + item->id + " width"));
    }
    double mesh_size = config.mesh_size;
    // With a set pitch of 0.0002 and a narrowest track of 0.0003, the pitch becomes 0.0001, told
    // as 0.2 to 0.1 mm. Wider tracks never coarsen it, since the set pitch is the upper bound.
    if (!config.adaptive && !widths.empty())
        mesh_size = std::min(config.mesh_size, *std::min_element(widths.begin(), widths.end()) / 3.0);
    // The factor keeps a difference of mere rounding, as when a third of the width should equal
    // the set pitch, from being reported as a refinement.
    if (mesh_size < config.mesh_size * 0.9999999999)
        warnings.push_back("Mesh refined from " + fmt_g(config.mesh_size * 1000.0, 4) + " to " +
                           fmt_g(mesh_size * 1000.0, 4) +
                           " mm to resolve the narrowest track with at least three cells.");
    return mesh_size;
}

}  // namespace ostrilo::meshing
