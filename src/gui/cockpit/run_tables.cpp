// Filling the result pages from the current result, dropping a result, the
// Probe page, and moving the board view to what a row or a terminal names.
#include <utility>

#include <wx/notebook.h>
#include <wx/textctrl.h>

#include "gui/common/disposal.hpp"
#include "gui/cockpit.hpp"
#include "gui/cockpit/run_controller.hpp"
#include "gui/cockpit/tables.hpp"
#include "gui/common/sortable_table.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

// The source holds plain pointers into what the host owns, so they serve only within this call.
// Without a shown result only the board is set. A page with no table in tables_ is passed over.
void RunController::refresh_tables() {
    TableSource source;
    source.board = host_.board().get();
    if (const std::shared_ptr<Results>& results = host_.results()) {
        source.results = results.get();
        const std::optional<SimulationConfig>& result_config = host_.result_config();
        source.config = result_config ? &*result_config : nullptr;
    }
    for (const TablePage& page : result_pages()) {
        auto table = tables_.find(page.title);
        if (table == tables_.end()) continue;
        table->second->set_rows(page.rows(source));
    }
}

// The result, its set-up and its board are let go before the tables are refilled; in the other
// order the pages could be built again from the result being dropped.
void MainWindow::clear_analysis() {
    dispose_later(std::exchange(results, nullptr));
    result_config.reset();
    result_board.reset();
    if (viewer) viewer->clear_results();
    runs_->refresh_tables();
    engineering_->refresh_engineering_tables();
}

// ChangeValue, unlike SetValue, sends no text event. Pages count from 0, so 1 selects the
// notebook's second page.
void RunController::show_probe(const std::string& text) {
    if (host_.closed() || !controls_.probe) return;
    controls_.probe->ChangeValue(u8(text));
    notebook_->SetSelection(1);
}

// The first cell of a Hotspots row is read as an index into the network's cells. A missing row,
// result or network ends quietly, while a cell that is not a number throws ValueError.
void RunController::center_hotspot(long item) {
    host_.ensure_current_result_view();
    const TableRow* row = tables_.at("Hotspots")->row_at(item);
    if (!row || row->cells.empty()) return;
    const auto index = parse_int(row->cells.front());
    if (!index) throw ValueError("The hotspot row does not name a mesh cell.");
    const std::shared_ptr<Results>& results = host_.results();
    if (!results || !results->network) return;
    const auto& cells = results->network->cells;
    // Checked while still signed: cast first, -1 would become a huge index. With 5 cells, 4 is the
    // last index taken.
    if (*index < 0 || *index >= static_cast<std::int64_t>(cells.size())) return;
    PCBViewer& viewer = host_.viewer();
    viewer.selected = *index;
    viewer.center(cells[static_cast<std::size_t>(*index)].x, cells[static_cast<std::size_t>(*index)].y);
}

void RunController::center_pin(long item) {
    host_.ensure_current_result_view();
    const TableRow* row = tables_.at("Pins")->row_at(item);
    if (!row) return;
    // The row's contact id, not its label: labels repeat on exposed-pad arrays.
    for (const Contact& contact : host_.board()->contacts) {
        if (contact.id == row->key) {
            host_.viewer().center(contact.x, contact.y);
            return;
        }
    }
}

// No selection counts as the first entry, and an index past the end is clamped to the last: 4
// among 3 entries gives 2. An empty list returns first, since count - 1 would wrap round.
void RunController::center_terminal(bool source) {
    int index = host_.selected_terminal(source);
    if (index < 0) index = 0;
    const SimulationConfig& config = host_.setup();
    const std::size_t count = source ? config.sources.size() : config.loads.size();
    if (count == 0) return;
    const std::size_t at = std::min(static_cast<std::size_t>(index), count - 1);
    host_.viewer().center_contact(source ? config.sources[at].contact : config.loads[at].contact);
}

}  // namespace ostrilo::gui
