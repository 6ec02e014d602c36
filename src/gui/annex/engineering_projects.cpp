// Named simulations in the window: keeping the live set-up and view under
// the current name, copying it under a new one, switching between them, and
// saving and loading all of them as one project document.
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include "gui/cockpit.hpp"
#include "gui/common/theme.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/ostrilo.hpp"

namespace ostrilo::gui {

namespace {
const char* const FILTER = "PDN configuration (*.json)|*.json";
}

void MainWindow::remember_simulation() { simulations->remember(setup().read_config(), visualization()); }

void MainWindow::mark_simulations_saved() {
    // The live state as it reads back now is the unchanged state: a stored
    // view state may be partial, and the fields show the set-up rounded.
    NamedSimulations baseline = *simulations;
    try {
        baseline.remember(setup().read_config(), visualization());
    } catch (const ValueError&) {
        baseline.remember(config, visualization());
    }
    simulations->mark_saved(baseline.entries());
}

void MainWindow::new_simulation() {
    std::string typed;
    {
        wxTextEntryDialog dialog(this, u8("Name for a copy of the current setup"), u8("New named simulation"),
                                 u8(config.power_net));
        theme(&dialog);
        if (dialog.ShowModal() != wxID_OK) return;
        typed = utf8(dialog.GetValue());
    }
    try {
        const std::string name = simulations->new_name(typed);
        remember_simulation();
        simulations->add(name, setup().read_config(), visualization());
        simulation_name = name;
        show_simulation_names();
    } catch (const ValueError& e) {
        show_error(e.what());
    }
}

void MainWindow::switch_simulation() {
    const std::string name = utf8(simulation_choice->GetStringSelection());
    try {
        remember_simulation();
        const Simulation picked = simulations->select(name);
        simulation_name = name;
        clear_analysis();
        setup().apply_config(picked.config);
        apply_visualization(picked.visualization ? *picked.visualization : Json::object());
    } catch (const ValueError& e) {
        // The choice must not claim a simulation that is not the current one.
        simulation_choice->SetStringSelection(u8(simulation_name));
        show_error(e.what());
    }
}

void MainWindow::save_configuration() {
    if (runs().running()) return;
    guarded([this] {
        remember_simulation();
        const auto path = file_path("Save named simulation project", FILTER, ".kitrel.json", true);
        if (!path) return;
        const auto written = simulations->save(*path);
        log("Project saved: " + written.string());
    });
}

void MainWindow::load_configuration() {
    if (runs().running()) return;
    const auto path = file_path("Load simulation project", FILTER, ".kitrel.json", false);
    if (!path) return;
    guarded([this, &path] {
        NamedSimulations loaded = *simulations;
        loaded.load(*path, *board);
        bool changed = true;
        try {
            remember_simulation();
            changed = simulations->has_unsaved_changes();
        } catch (const ValueError&) {
            // A set-up field that does not read is an edit all the same.
        }
        if (changed) {
            const int answer = wxMessageBox(
                u8("The named simulations have changes that are not saved.\nDiscard them and load the project?"),
                u8(APP_NAME), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION, this);
            if (answer != wxYES) return;
        }
        *simulations = std::move(loaded);
        simulation_name = simulations->current();
        show_simulation_names();
        const Simulation picked = *simulations->find(simulation_name);
        clear_analysis();
        setup().apply_config(picked.config);
        apply_visualization(picked.visualization ? *picked.visualization : Json::object());
        mark_simulations_saved();
        log("Project loaded: " + *path);
    });
}

}  // namespace ostrilo::gui
