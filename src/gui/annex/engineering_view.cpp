/*
 * Writes the settings of a board view into a JSON record, checks such a record when it is read
 * back, and converts the overlay intensity to a slider position and back. Each entry is checked by
 * itself and an unfit one stays an empty optional, so the caller can leave that setting alone. The
 * functions keep no state and touch no viewer.
 */
#include "gui/annex/engineering_view.hpp"

#include <algorithm>
#include <cmath>

#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {
bool one_of(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}
std::optional<std::string> listed_text(const Json& state, const char* key, const std::vector<std::string>& list) {
    const auto it = state.find(key);
    if (it == state.end() || !it->is_string()) return std::nullopt;
    const std::string text = it->get<std::string>();
    if (!one_of(list, text)) return std::nullopt;
    return text;
}
std::optional<bool> flag(const Json& state, const char* key) {
    const auto it = state.find(key);
    if (it == state.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}
}  // namespace

Json full_view_state(const ViewFields& base, const EngineeringFields& fields) {
    Json state = base_view_state(base);
    state["scale_mode"] = fields.scale_mode;
    state["arrow_density"] = fields.arrow_density;
    state["flow_lines"] = fields.flow_lines;
    state["via_labels"] = fields.via_labels;
    state["rail"] = fields.rail;
    state["section_layer"] = fields.section_layer;
    state["scenery"] = fields.scenery.to_dict();
    return state;
}

EngineeringRestore engineering_restorable(const Json& state, const std::vector<int>& layer_ids) {
    EngineeringRestore restore;
    if (!state.is_object()) return restore;
    if (const auto it = state.find("scenery"); it != state.end()) restore.scenery = ScenerySettings::from_dict(*it);
    restore.scale_mode = listed_text(state, "scale_mode", SCALE_MODES);
    restore.arrow_density = listed_text(state, "arrow_density", ARROW_DENSITIES);
    restore.flow_lines = flag(state, "flow_lines");
    restore.via_labels = flag(state, "via_labels");
    if (const auto it = state.find("section_layer");
        it != state.end() && it->is_number_integer() && !it->is_boolean()) {
        const auto id = it->get<std::int64_t>();
        // Compared as 64-bit before the cast to int, so a huge stored number cannot wrap round to
        // the id of a real layer.
        if (std::find(layer_ids.begin(), layer_ids.end(), id) != layer_ids.end())
            restore.section_layer = static_cast<int>(id);
    }
    restore.rail = listed_text(state, "rail", RAILS);
    return restore;
}

int intensity_position(double intensity) {
    // Clamping does not remove a NaN, and casting one to int is undefined, so a value that is not
    // finite gets 25 %.
    if (!std::isfinite(intensity)) return 25;
    // 0.125 gives 12.5 and goes to the even 12; 0.8 gives 80 and is clamped to 50.
    const double percent = round_half_even(intensity * 100.0);
    return static_cast<int>(std::clamp(percent, double(INTENSITY_MIN), double(INTENSITY_MAX)));
}

double intensity_after(double stored, int shown_position, int final_position) {
    // An intensity of 0.125 is shown at 12; returning 12 / 100 would change it although nobody
    // moved the slider. Moving it away and back to 12 also keeps 0.125.
    if (final_position == shown_position) return stored;
    return final_position / 100.0;
}

}  // namespace ostrilo::gui
