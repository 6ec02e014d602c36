// Saving the board view as a PNG image and the last completed run as CSV
// tables, both from the File menu, both on the GUI thread.
#include "gui/cockpit.hpp"
#include "ostrilo/reports.hpp"

namespace ostrilo::gui {

void MainWindow::capture_image() {
    try {
        const auto path = file_path("Capture PCB image", "PNG image (*.png)|*.png", ".png");
        if (!path || path->empty()) return;
        viewer->capture(*path);
        log("PCB image saved: " + *path);
    } catch (const std::exception& e) {
        show_error(error_message(e));
    }
}

void MainWindow::export_tables() {
    if (!results || !result_board || !result_config) {
        show_error("Run ANALYZE before exporting numerical results.");
        return;
    }
    try {
        const auto path = file_path("Export CSV tables", "CSV tables (*.csv)|*.csv", ".csv");
        if (!path || path->empty()) return;
        const CsvPaths written = export_csv(*path, *result_board, *result_config, *results);
        log("Exported " + std::to_string(written.items().size()) + " CSV tables beside " + *path);
    } catch (const std::exception& e) {
        show_error(error_message(e));
    }
}

}  // namespace ostrilo::gui
