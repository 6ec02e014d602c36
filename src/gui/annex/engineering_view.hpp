// The engineering part of a view state (colour-scale mode, arrow density,
// overlays, rail, cross-section layer, context overlay) on top of the base
// record, and the rules of the context overlay dialog's intensity slider.
// No toolkit header.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gui/viewer/view_state.hpp"
#include "ostrilo/scenery.hpp"

namespace ostrilo::gui {

inline const std::vector<std::string> SCALE_MODES = {"Full Range", "99.9 %", "99 %", "Manual"};
inline const std::vector<std::string> ARROW_DENSITIES = {"Low", "Medium", "High", "Auto"};
inline const std::vector<std::string> RAILS = {"Power Rail", "Return Rail", "Combined Loop"};

struct EngineeringFields {
    std::string scale_mode = "Full Range";
    std::string arrow_density = "Auto";
    bool flow_lines = false;
    bool via_labels = false;
    std::string rail = "Power Rail";
    int section_layer = 0;
    ScenerySettings scenery;
};

// The fifteen keys: the base record's eight, then "scale_mode",
// "arrow_density", "flow_lines", "via_labels", "rail", "section_layer" and
// "scenery" (the overlay's field map).
Json full_view_state(const ViewFields& base, const EngineeringFields& fields);

// What a stored view state restores of the engineering part; each absent or
// unfit entry is left out. A "scenery" entry is read first and strictly: a
// refused one raises its ValueError before anything else is looked at.
struct EngineeringRestore {
    std::optional<ScenerySettings> scenery;
    std::optional<std::string> scale_mode;
    std::optional<std::string> arrow_density;
    std::optional<bool> flow_lines;
    std::optional<bool> via_labels;
    std::optional<int> section_layer;  // only an id of `layer_ids`
    std::optional<std::string> rail;
};
EngineeringRestore engineering_restorable(const Json& state, const std::vector<int>& layer_ids);

// The intensity slider covers what documents may hold, 0 to 50 %.
inline constexpr int INTENSITY_MIN = 0;
inline constexpr int INTENSITY_MAX = 50;
// The slider position of a stored intensity: percent, ties to even, clamped.
int intensity_position(double intensity);
// The intensity after the dialog: the stored value unless the slider moved.
double intensity_after(double stored, int shown_position, int final_position);

}  // namespace ostrilo::gui
