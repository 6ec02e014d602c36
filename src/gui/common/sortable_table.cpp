#include "gui/common/sortable_table.hpp"

#include <wx/wupdlock.h>

#include "gui/common/wxtext.hpp"

namespace ostrilo::gui {

// The list's default size is its best one, ten text lines high and as wide
// as its columns. A notebook page keeps its first size as the least it
// accepts, so a default-sized table would ask for more than the result
// notebook under the board view has: the notebook then sets every page a
// tab bar lower and as high as itself, and the last rows (and the Messages
// page's newest line) end under the status bar. A small first size leaves
// the page whatever the notebook gives it; the columns scroll.
SortableTable::SortableTable(wxWindow* parent, const Columns& columns)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxSize(64, 32), wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_VIRTUAL) {
    long index = 0;
    for (const auto& [title, width] : columns) InsertColumn(index++, u8(title), wxLIST_FORMAT_LEFT, width);
    Bind(wxEVT_LIST_COL_CLICK, &SortableTable::column_clicked, this);
}

void SortableTable::set_rows(std::vector<TableRow> new_rows) {
    rows = std::move(new_rows);
    render();
}

void SortableTable::render() {
    wxWindowUpdateLocker freeze(this);
    // Emptied first, so no selection or focus stays on a line of the old rows.
    DeleteAllItems();
    SetItemCount(static_cast<long>(rows.size()));
    Refresh();
}

wxString SortableTable::OnGetItemText(long item, long column) const {
    if (item < 0 || static_cast<std::size_t>(item) >= rows.size() || column < 0) return wxString();
    const TableRow& row = rows[static_cast<std::size_t>(item)];
    return static_cast<std::size_t>(column) < row.cells.size() ? u8(row.cells[static_cast<std::size_t>(column)])
                                                               : wxString();
}

void SortableTable::sort(int column) {
    if (column < 0 || column >= GetColumnCount()) return;
    reverse = click_direction(column, sort_column, reverse);
    sort_column = column;
    sort_rows(rows, column, reverse);
    render();
}

const TableRow* SortableTable::row_at(long item) const {
    if (item < 0 || static_cast<std::size_t>(item) >= rows.size()) return nullptr;
    return &rows[static_cast<std::size_t>(item)];
}

void SortableTable::column_clicked(wxListEvent& event) { sort(event.GetColumn()); }

}  // namespace ostrilo::gui
