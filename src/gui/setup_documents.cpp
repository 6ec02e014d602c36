// Set-up documents from the window: the set-up with the board view's state
// saved beside the board, and loaded back with that state.
#include <algorithm>

#include "gui/main_window.hpp"
#include "ostrilo/persistence.hpp"

namespace ostrilo::gui {

namespace {
const char* const FILTER = "PDN configuration (*.json)|*.json";
}

Json MainWindow::visualization() const { return base_view_state(view); }

void MainWindow::save_configuration() {
    if (running) return;
    guarded([this] {
        // The controls are read before the file dialog opens, so an exception from reading them
        // reaches guarded before the user has picked a file.
        const SimulationConfig record = read_config();
        const auto path = file_path("Save simulation configuration", FILTER, ".kitrel.json", true);
        // No path means no file was chosen, and nothing is written or logged.
        if (!path) return;
        const auto written = save_config(*path, record, visualization());
        log("Configuration saved: " + written.string());
    });
}

void MainWindow::load_configuration() {
    if (running) return;
    const auto path = file_path("Load simulation configuration", FILTER, ".kitrel.json", false);
    if (!path) return;
    guarded([this, &path] {
        // Both reads and the check of the power net come before the first change to the window. A
        // file that fails any of them leaves the results, controls and view as they were.
        const SimulationConfig record = load_config(*path);
        const Json state = load_visualization(*path);
        if (std::find(board->nets.begin(), board->nets.end(), record.power_net) == board->nets.end())
            throw ValueError("Configuration power net does not exist on this board.");
        clear_analysis();
        apply_config(record);
        const ViewRestore restore = restorable(state);
        // Setting the mode drops the manual scale in use, so the saved scale must be put back
        // after this step. Without a saved mode or scale, the current scale stays.
        if (restore.mode) {
            view.mode = *restore.mode;
            view.manual_scale.reset();
        }
        // A switch the file does not mention keeps its present value, and a name not listed here
        // is ignored.
        for (const auto& [name, value] : restore.switches) {
            if (name == "arrows") view.arrows = value;
            if (name == "mesh_visible") view.mesh_visible = value;
            if (name == "hide_unrelated") view.hide_unrelated = value;
            if (name == "invert") view.invert = value;
            if (name == "area_scale") view.area_scale = value;
        }
        // The set is rebuilt from the board's own layers, so a saved id the board lacks is
        // dropped: two saved ids, one of them on this board, leave one entry. With no saved list
        // the current set stays.
        if (restore.layers) {
            view.layers.clear();
            for (const Layer& layer : board->layers) {
                if (std::find(restore.layers->begin(), restore.layers->end(), layer.id) != restore.layers->end())
                    view.layers.insert(layer.id);
            }
        }
        if (restore.manual_scale) view.manual_scale = restore.manual_scale;
        mark_changed();
        log("Configuration loaded: " + *path);
    });
}

}  // namespace ostrilo::gui
