// The base view-state record saved with a set-up document (the board view's
// mode, layers, five display switches and manual colour scale), and the
// part of a stored view state that loading a set-up document restores.
// No toolkit header.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/model.hpp"

namespace ostrilo::gui {

// The view attributes the record covers, as the board view holds them
// (manual_scale in base SI units).
struct ViewFields {
    DisplayMode mode = DisplayMode::CurrentDensity;
    std::set<int> layers;
    bool arrows = true;
    bool mesh_visible = false;
    bool hide_unrelated = false;
    bool invert = false;
    bool area_scale = false;
    std::optional<std::pair<double, double>> manual_scale;
    bool operator==(const ViewFields&) const = default;
};

// The five switches in record order.
inline const std::vector<std::string> VIEW_SWITCHES = {"arrows", "mesh_visible", "hide_unrelated", "invert",
                                                       "area_scale"};

// {"mode", "layers" (ascending), the five switches, "manual_scale" [low, high] or null}.
Json base_view_state(const ViewFields& view);

// What a stored view state restores; absent parts leave the view as it is.
struct ViewRestore {
    std::optional<DisplayMode> mode;                   // a mode the document names by its text
    std::vector<std::pair<std::string, bool>> switches;  // boolean values only, record order
    std::optional<std::vector<int>> layers;            // when "layers" is a list (integer ids kept)
    std::optional<std::pair<double, double>> manual_scale;  // two finite numbers, low < high; no booleans
};
ViewRestore restorable(const Json& state);

}  // namespace ostrilo::gui
