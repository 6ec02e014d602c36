// The one table widget of the result notebook: a report-view list that
// holds its rows as texts and sorts them on a header click (numbers before
// texts, "nan" after every number, texts without regard to case).
// rows[i] is always the row shown at list position i. The list asks for the
// texts of the lines it draws: filling it copies no text into the control,
// which would measure every cell as it is set (a hundred-row page took the
// window a good part of the time it has for one event).
#pragma once

#include <vector>

#include <wx/listctrl.h>

#include "gui/common/table_rows.hpp"

namespace ostrilo::gui {

class SortableTable : public wxListCtrl {
public:
    SortableTable(wxWindow* parent, const Columns& columns);

    std::vector<TableRow> rows;
    int sort_column = -1;
    bool reverse = false;

    // Shows `new_rows` in the order given; the last sort is remembered but
    // not applied again.
    void set_rows(std::vector<TableRow> new_rows);
    void render();
    // The header click on `column`; a click outside every column is ignored.
    void sort(int column);

    // The row behind a list event's item, or null.
    const TableRow* row_at(long item) const;

protected:
    wxString OnGetItemText(long item, long column) const override;

private:
    void column_clicked(wxListEvent& event);
};

}  // namespace ostrilo::gui
