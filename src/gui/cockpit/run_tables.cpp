// Filling the result pages from the current result, dropping a result, the
// Probe page, and moving the board view to what a row or a terminal names.
#include <utility>

#include <wx/listbox.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>

#include "gui/common/disposal.hpp"
#include "gui/cockpit.hpp"
#include "gui/cockpit/tables.hpp"
#include "gui/common/sortable_table.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

void MainWindow::refresh_tables() {
    TableSource source;
    source.board = board.get();
    if (results) {
        source.results = results.get();
        source.config = result_config ? &*result_config : nullptr;
    }
    for (const TablePage& page : result_pages()) {
        auto table = tables.find(page.title);
        if (table == tables.end()) continue;
        table->second->set_rows(page.rows(source));
    }
}

void MainWindow::clear_analysis() {
    dispose_later(std::exchange(results, nullptr));
    result_config.reset();
    result_board.reset();
    if (viewer) viewer->clear_results();
    refresh_tables();
    engineering().refresh_engineering_tables();
}

void MainWindow::show_probe(const std::string& text) {
    if (closed || !probe) return;
    probe->ChangeValue(u8(text));
    notebook->SetSelection(1);
}

void MainWindow::center_hotspot(long item) {
    engineering().ensure_current_result_view();
    const TableRow* row = tables.at("Hotspots")->row_at(item);
    if (!row || row->cells.empty()) return;
    const auto index = parse_int(row->cells.front());
    if (!index) throw ValueError("The hotspot row does not name a mesh cell.");
    if (!results || !results->network) return;
    const auto& cells = results->network->cells;
    if (*index < 0 || *index >= static_cast<std::int64_t>(cells.size())) return;
    viewer->selected = *index;
    viewer->center(cells[static_cast<std::size_t>(*index)].x, cells[static_cast<std::size_t>(*index)].y);
}

void MainWindow::center_pin(long item) {
    engineering().ensure_current_result_view();
    const TableRow* row = tables.at("Pins")->row_at(item);
    if (!row) return;
    // The row's contact id, not its label: labels repeat on exposed-pad arrays.
    for (const Contact& contact : board->contacts) {
        if (contact.id == row->key) {
            viewer->center(contact.x, contact.y);
            return;
        }
    }
}

void MainWindow::center_terminal(bool source) {
    const wxListBox* list = source ? source_list : load_list;
    int index = list ? list->GetSelection() : 0;
    if (index < 0) index = 0;
    const std::size_t count = source ? config.sources.size() : config.loads.size();
    if (count == 0) return;
    const std::size_t at = std::min(static_cast<std::size_t>(index), count - 1);
    viewer->center_contact(source ? config.sources[at].contact : config.loads[at].contact);
}

}  // namespace ostrilo::gui
