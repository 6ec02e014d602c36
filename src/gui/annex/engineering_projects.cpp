// Named simulations in the window: keeping the live set-up and view under
// the current name, copying it under a new one, switching between them, and
// saving and loading all of them as one project document.
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include "gui/annex.hpp"
#include "gui/common/theme.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/ostrilo.hpp"

namespace ostrilo::gui {

namespace {
const char* const FILTER = "PDN configuration (*.json)|*.json";
}

void EngineeringViews::remember_simulation() { simulations_->remember(host_->read_config(), visualization()); }

void EngineeringViews::mark_simulations_saved() {
    // The live state as it reads back now is the unchanged state: a stored
    // view state may be partial, and the fields show the set-up rounded.
    NamedSimulations baseline = *simulations_;
    try {
        baseline.remember(host_->read_config(), visualization());
    } catch (const ValueError&) {
        baseline.remember(host_->config(), visualization());
    }
    simulations_->mark_saved(baseline.entries());
}

void EngineeringViews::new_simulation() {
    std::string typed;
    {
        wxTextEntryDialog dialog(&host_->frame(), u8("Name for a copy of the current setup"),
                                 u8("New named simulation"), u8(host_->config().power_net));
        theme(&dialog);
        if (dialog.ShowModal() != wxID_OK) return;
        typed = utf8(dialog.GetValue());
    }
    try {
        const std::string name = simulations_->new_name(typed);
        remember_simulation();
        simulations_->add(name, host_->read_config(), visualization());
        simulation_name_ = name;
        show_simulation_names();
    } catch (const ValueError& e) {
        host_->show_error(e.what());
    }
}

void EngineeringViews::switch_simulation() {
    const std::string name = utf8(simulation_choice_->GetStringSelection());
    try {
        remember_simulation();
        const Simulation picked = simulations_->select(name);
        simulation_name_ = name;
        host_->clear_analysis();
        host_->apply_config(picked.config);
        apply_visualization(picked.visualization ? *picked.visualization : Json::object());
    } catch (const ValueError& e) {
        // The choice must not claim a simulation that is not the current one.
        simulation_choice_->SetStringSelection(u8(simulation_name_));
        host_->show_error(e.what());
    }
}

void EngineeringViews::save_configuration() {
    if (host_->running()) return;
    host_->guarded([this] {
        remember_simulation();
        const auto path = host_->file_path("Save named simulation project", FILTER, ".kitrel.json", true, {});
        if (!path) return;
        const auto written = simulations_->save(*path);
        host_->log("Project saved: " + written.string());
    });
}

void EngineeringViews::load_configuration() {
    if (host_->running()) return;
    const auto path = host_->file_path("Load simulation project", FILTER, ".kitrel.json", false, {});
    if (!path) return;
    host_->guarded([this, &path] {
        NamedSimulations loaded = *simulations_;
        loaded.load(*path, board());
        bool changed = true;
        try {
            remember_simulation();
            changed = simulations_->has_unsaved_changes();
        } catch (const ValueError&) {
            // A set-up field that does not read is an edit all the same.
        }
        if (changed) {
            const int answer = wxMessageBox(
                u8("The named simulations have changes that are not saved.\nDiscard them and load the project?"),
                u8(APP_NAME), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, &host_->frame());
            if (answer != wxYES) return;
        }
        *simulations_ = std::move(loaded);
        simulation_name_ = simulations_->current();
        show_simulation_names();
        const Simulation picked = *simulations_->find(simulation_name_);
        host_->clear_analysis();
        host_->apply_config(picked.config);
        apply_visualization(picked.visualization ? *picked.visualization : Json::object());
        mark_simulations_saved();
        host_->log("Project loaded: " + *path);
    });
}

}  // namespace ostrilo::gui
