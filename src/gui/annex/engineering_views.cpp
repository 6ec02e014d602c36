// The view state of the window (what a named simulation keeps of the board
// view besides its set-up), putting a stored one back into the viewer and the
// toolbar controls, and the context overlay dialog.

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>

#include "gui/annex.hpp"
#include "gui/annex/engineering_view.hpp"
#include "gui/common/theme.hpp"
#include "gui/common/wxtext.hpp"
#include "gui/viewer.hpp"

namespace ostrilo::gui {

// The counterpart of apply_visualization: what is gathered here is what that function can put
// back. A new view setting has to be added in both, and in the record functions between them.
Json EngineeringViews::visualization() const {
    ViewFields base;
    base.mode = viewer().mode;
    base.layers = viewer().layers;
    base.arrows = viewer().arrows;
    base.mesh_visible = viewer().mesh_visible;
    base.hide_unrelated = viewer().hide_unrelated;
    base.invert = viewer().invert;
    base.area_scale = viewer().area_scale;
    base.manual_scale = viewer().manual_scale;
    EngineeringFields fields;
    fields.scale_mode = viewer().scale_mode;
    fields.arrow_density = viewer().arrow_density;
    fields.flow_lines = viewer().flow_lines;
    fields.via_labels = viewer().via_labels;
    fields.rail = viewer().rail;
    fields.section_layer = viewer().section_layer;
    fields.scenery = viewer().context_settings;
    return full_view_state(base, fields);
}

void EngineeringViews::apply_visualization(const Json& visual) {
    const std::vector<int> layer_ids = host_->layer_ids();
    // A refused overlay record raises here, before anything is applied.
    const EngineeringRestore engineering = engineering_restorable(visual, layer_ids);
    // A record that is not an object yields two empty restores, so the steps below change no
    // setting and only the redraw remains.
    const ViewRestore view_part = visual.is_object() ? restorable(visual) : ViewRestore{};

    if (engineering.scenery) viewer().context_settings = *engineering.scenery;
    if (view_part.mode) host_->set_mode(*view_part.mode);
    // The outer loop fixes the order in which switches are applied, whatever order the restored
    // list has. A name that is not in VIEW_SWITCHES is not applied.
    for (const std::string& name : VIEW_SWITCHES) {
        for (const auto& [key, value] : view_part.switches) {
            if (key != name) continue;
            host_->show_switch(name, value);
        }
    }
    if (view_part.layers) host_->show_layers(*view_part.layers);
    if (engineering.scale_mode) viewer().scale_mode = *engineering.scale_mode;
    if (engineering.arrow_density) viewer().arrow_density = *engineering.arrow_density;
    if (engineering.flow_lines) viewer().flow_lines = *engineering.flow_lines;
    if (engineering.via_labels) viewer().via_labels = *engineering.via_labels;
    // Only a stored scale is written. A record without one leaves the viewer's present manual
    // scale in place instead of clearing it.
    if (view_part.manual_scale) viewer().manual_scale = view_part.manual_scale;
    if (engineering.section_layer) {
        viewer().section_layer = *engineering.section_layer;
        // The choice control works by position and the record by layer id, so the id is looked up
        // among the board's layers: with ids 0 and 31, layer 31 is entry 1. The viewer has its
        // layer already, even if the control does not exist.
        for (std::size_t i = 0; i < board().layers.size(); ++i) {
            if (board().layers[i].id == *engineering.section_layer) {
                if (section_choice_) section_choice_->SetSelection(static_cast<int>(i));
                break;
            }
        }
    }
    if (engineering.rail && rail_choice_) {
        rail_choice_->SetStringSelection(u8(*engineering.rail));
        // wxChoice sends no event for a selection made by code, so the handling of a rail change
        // is called by hand. Unlike the section layer, a stored rail is applied only when its
        // control exists.
        change_rail();
    }
    viewer().invalidate();
}

void EngineeringViews::scenery_options() {
    // A copy, so the dialog works on its own values and the viewer keeps its settings until OK.
    const ScenerySettings current = viewer().context_settings;
    wxDialog dialog(&host_->frame(), wxID_ANY, u8("PCB Context"), wxDefaultPosition, wxSize(410, 445));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    struct Switch {
        const char* label;
        const char* key;
        bool value;
    };
    // Each key is written into the record that ScenerySettings::from_dict reads after OK, so it
    // must be spelled as that function expects; the label is only shown.
    const Switch switches[] = {
        {"Show PCB Context", "enabled", current.enabled},
        {"Components / Footprint Graphics", "components", current.components},
        {"Pads / Vias", "pads_vias", current.pads_vias},
        {"Other Nets", "other_nets", current.other_nets},
        {"Other Layers", "other_layers", current.other_layers},
        {"Reference Designators", "references", current.references},
        {"Use Layer Colors", "use_layer_colors", current.use_layer_colors},
    };
    std::vector<std::pair<std::string, wxCheckBox*>> boxes;
    for (const Switch& s : switches) {
        // The dialog is the parent and deletes its controls when it goes out of scope. The
        // pointers kept in boxes are therefore good only within this function.
        auto* box = new wxCheckBox(&dialog, wxID_ANY, u8(s.label));
        box->SetValue(s.value);
        sizer->Add(box, 0, wxALL, 8);
        boxes.emplace_back(s.key, box);
    }
    // The range is what a document may hold, so opening and confirming the
    // dialog never changes a stored intensity the user did not touch.
    sizer->Add(new wxStaticText(&dialog, wxID_ANY, u8("Background Intensity (0–50%)")), 0, wxLEFT | wxTOP, 8);
    // Kept until after OK, because intensity_after compares it with the final position to tell
    // whether the slider was moved.
    const int shown = intensity_position(current.intensity);
    auto* slider = new wxSlider(&dialog, wxID_ANY, shown, INTENSITY_MIN, INTENSITY_MAX, wxDefaultPosition,
                                wxDefaultSize, wxSL_HORIZONTAL | wxSL_LABELS);
    slider->SetName(u8("Background Intensity"));
    slider->SetToolTip(u8("Dim layer colors and components stay behind the solved heat map. Default: 25%."));
    sizer->Add(slider, 0, wxEXPAND | wxALL, 8);
    sizer->Add(dialog.CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 10);
    dialog.SetSizer(sizer);
    theme(&dialog);
    // Cancel and closing the window both end here, with nothing written to the viewer.
    if (dialog.ShowModal() != wxID_OK) return;
    // The new settings are built as a record and read by from_dict, the same way a stored view
    // comes in, so both pass the same checks. If it throws, the viewer still has its old settings.
    Json record = Json::object();
    for (const auto& [key, box] : boxes) record[key] = box->GetValue();
    record["intensity"] = intensity_after(current.intensity, shown, slider->GetValue());
    viewer().context_settings = ScenerySettings::from_dict(record);
    viewer().invalidate();
}

}  // namespace ostrilo::gui
