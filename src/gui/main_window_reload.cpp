// Board reload: the board file is read again and the work continues in a new
// window with the set-up as the controls show it; the old window closes. A
// failure leaves the old window as it was.
#include <wx/statusbr.h>
#include <wx/utils.h>

#include "gui/main_window.hpp"
#include "gui/wxtext.hpp"
#include "ostrilo/intake.hpp"

namespace ostrilo::gui {

void MainWindow::reload_board() {
    if (running) return;
    guarded([this] {
        const SimulationConfig next = read_config();
        const std::string file = origin.reload_file();
        std::shared_ptr<const BoardData> snapshot;
        {
            // The read waits for a child process; the user sees that it does.
            wxBusyCursor busy;
            const wxString status = GetStatusBar()->GetStatusText();
            SetStatusText(u8("Reading board…"));
            try {
                snapshot = std::make_shared<const BoardData>(read_board_file_isolated(file));
            } catch (...) {
                SetStatusText(status);
                throw;
            }
            SetStatusText(status);
        }
        BoardOrigin next_origin = origin;
        next_origin.read_file = snapshot->filename;
        MainWindow* fresh = MainWindow::open(snapshot, next, next_origin, clients);
        // The named simulations, the stored result A and the context overlay
        // go on in the new window.
        remember_simulation();
        fresh->simulations = simulations;
        fresh->simulation_name = simulation_name;
        fresh->show_simulation_names();
        fresh->result_a = result_a;
        if (result_a) fresh->viewer->comparison_a = result_a->results;
        fresh->viewer->context_settings = viewer->context_settings;
        if (origin.original)
            fresh->log("Board reloaded from " + file +
                       ". Edits not yet saved in KiCad are not included: save the board in KiCad, then reload.");
        fresh->Show();
        Close();
    });
}

}  // namespace ostrilo::gui
