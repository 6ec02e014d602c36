/*
 * Writes the view's settings to a JSON record and reads such a record back with each part checked
 * on its own. A part that is absent or of the wrong type is skipped without an error and without
 * affecting the others. Both directions use the same keys, so a key changed in one has to change
 * in the other.
 */
#include "gui/viewer/view_state.hpp"

#include <algorithm>
#include <cmath>

namespace ostrilo::gui {

Json base_view_state(const ViewFields& view) {
    Json state = Json::object();
    state["mode"] = std::string(text_of(view.mode));
    Json layers = Json::array();
    for (int id : view.layers) layers.push_back(id);  // a set iterates ascending
    state["layers"] = layers;
    state["arrows"] = view.arrows;
    state["mesh_visible"] = view.mesh_visible;
    state["hide_unrelated"] = view.hide_unrelated;
    state["invert"] = view.invert;
    state["area_scale"] = view.area_scale;
    state["manual_scale"] =
        view.manual_scale ? Json::array({view.manual_scale->first, view.manual_scale->second}) : Json(nullptr);
    return state;
}

namespace {
// A real number, booleans excluded (a document keeps true apart from 1).
std::optional<double> plain_number(const Json& value) {
    if (value.is_boolean() || !value.is_number()) return std::nullopt;
    const double v = value.get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}
}  // namespace

ViewRestore restorable(const Json& state) {
    ViewRestore restore;
    // Anything but an object yields an empty restore, which changes nothing in the view.
    if (!state.is_object()) return restore;
    if (const auto mode = state.find("mode"); mode != state.end() && mode->is_string()) {
        restore.mode = display_mode_named(mode->get<std::string>());
    }
    for (const std::string& name : VIEW_SWITCHES) {
        const auto it = state.find(name);
        if (it != state.end() && it->is_boolean()) restore.switches.emplace_back(name, it->get<bool>());
    }
    if (const auto layers = state.find("layers"); layers != state.end() && layers->is_array()) {
        // A list with no usable ids still sets layers, to an empty vector; only a missing or
        // non-list value leaves it unset.
        std::vector<int> ids;
        for (const Json& id : *layers) {
            if (id.is_number_integer() && !id.is_boolean()) ids.push_back(id.get<int>());
        }
        restore.layers = ids;
    }
    if (const auto scale = state.find("manual_scale"); scale != state.end() && scale->is_array() && scale->size() == 2) {
        const auto low = plain_number((*scale)[0]);
        const auto high = plain_number((*scale)[1]);
        // Both ends must pass together: [1, 5] is restored, while [5, 5], [5, 1] and [null, 5] are
        // dropped whole.
        if (low && high && *high > *low) restore.manual_scale = std::make_pair(*low, *high);
    }
    return restore;
}

}  // namespace ostrilo::gui
