// The context overlay: the faint board content (non-copper items and the
// copper of other nets and layers) drawn under the results. Its settings, and
// three pure rules: an overlay colour, and whether a copper or a context item
// is drawn.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostrilo/json.hpp"
#include "ostrilo/snapshot.hpp"

namespace ostrilo {

struct ScenerySettings {
    bool enabled = true;           // the whole overlay
    bool components = true;        // context items other than reference designators
    bool pads_vias = true;         // copper items of kind "pad" and "via"
    bool other_nets = true;        // copper of nets other than the selected one
    bool other_layers = true;      // items outside the selected layers
    bool references = true;        // reference designators
    double intensity = 0.25;       // 0 (background) to 0.5 (midway to the hue)
    bool use_layer_colors = true;  // copper other than pads and vias coloured by layer

    // Map form: the eight field names in declaration order.
    Json to_dict() const;
    // A record from a map form; missing keys keep their defaults. The first
    // bad entry in the map's order decides the ValueError: "PCB context
    // settings must be an object.", "Unknown PCB context setting.", "PCB
    // context intensity must be between 0 and 50%." or "PCB context
    // visibility settings must be boolean.".
    static ScenerySettings from_dict(const Json& data);

    bool operator==(const ScenerySettings&) const = default;
};

using Rgb = std::array<int, 3>;

inline constexpr Rgb SCENERY_BACKGROUND = {11, 18, 29};

// Overlay colour of an item of `kind` on the layer the board names
// `layer_name`: its hue blended from the background by `intensity`, each
// channel rounded half to even. Context kinds take a side hue, pads and vias
// their own, other copper a layer hue (F.Cu, B.Cu, else a palette entry
// picked by the digits of the layer name) or one neutral hue.
Rgb context_color(std::string_view kind, std::string_view layer_name, double intensity,
                  bool use_layer_colors = true);

// Whether a copper item is drawn as context.
bool copper_context_visible(const ScenerySettings& settings, const CopperItem& item, const std::string& selected_net,
                            const std::set<int>& selected_layers, bool hide_unrelated = false,
                            bool show_vias = true);

// Whether a context item is drawn. An item of a board side ("F." or "B."
// layer names) follows the outer copper layer of that side among
// `copper_layers`; other items follow only the overlay and kind switches.
bool component_context_visible(const ScenerySettings& settings, const ContextItem& item,
                               const std::set<int>& selected_layers, const std::vector<Layer>& copper_layers);

}  // namespace ostrilo
