// What the board view shows: the display mode, the view switches, the
// shown layers and the colour-scale bounds.
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/tglbtn.h>

#include "gui/cockpit/colour_scale_dialog.hpp"
#include "gui/cockpit/run_controller.hpp"
#include "gui/viewer.hpp"
#include "gui/common/wxtext.hpp"

namespace ostrilo::gui {

void RunController::set_mode(DisplayMode mode) {
    PCBViewer& viewer = host_.viewer();
    if (viewer.rail == RAIL_LOOP && mode != DisplayMode::Voltage && mode != DisplayMode::VoltageDrop) {
        viewer.rail = RAIL_POWER;
        viewer.net = viewer.config ? viewer.config->power_net : host_.setup().power_net;
        // The choice names the rail the map shows.
        host_.show_power_rail();
    }
    viewer.mode = mode;
    viewer.manual_scale.reset();
    for (const auto& [name, button] : controls_.modes) button->SetValue(name == mode);
    viewer.invalidate();
}

void RunController::set_display(const std::string& attribute, bool value) {
    PCBViewer& viewer = host_.viewer();
    bool* target = attribute == "arrows"           ? &viewer.arrows
                   : attribute == "mesh_visible"   ? &viewer.mesh_visible
                   : attribute == "hide_unrelated" ? &viewer.hide_unrelated
                   : attribute == "invert"         ? &viewer.invert
                   : attribute == "area_scale"     ? &viewer.area_scale
                   : attribute == "show_vias"      ? &viewer.show_vias
                   : attribute == "flow_lines"     ? &viewer.flow_lines
                   : attribute == "via_labels"     ? &viewer.via_labels
                                                   : nullptr;
    if (target) *target = value;
    viewer.invalidate();
}

void RunController::change_layers() {
    std::set<int> shown;
    for (const auto& [id, box] : controls_.layer_checks)
        if (box->GetValue()) shown.insert(id);
    PCBViewer& viewer = host_.viewer();
    viewer.layers = shown;
    viewer.invalidate();
}

void RunController::color_scale() {
    PCBViewer& viewer = host_.viewer();
    const auto [factor, unit] = viewer.units();
    const std::string initial = scale_initial_text(viewer.manual_scale, factor);
    const auto entered = ask_colour_scale(host_.frame(), scale_prompt(std::string(text_of(viewer.mode)), unit), initial);
    if (!entered) return;
    // The units are read again: the view may have changed while the dialog
    // was open, and the bounds must be taken in the units now shown.
    const double now_factor = viewer.units().first;
    std::optional<ScaleBounds> bounds;
    try {
        bounds = parse_scale_entry(*entered, now_factor);
    } catch (const ValueError& e) {
        host_.show_error(error_message(e));
        return;
    }
    viewer.manual_scale = bounds;
    viewer.scale_mode = bounds ? "Manual" : "Full Range";
    viewer.invalidate();
}

}  // namespace ostrilo::gui
