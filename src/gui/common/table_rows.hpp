// The rows a result table holds and the order a header click sorts them
// into, shared by every page of the result notebook. No toolkit header.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace ostrilo::gui {

// One row: the texts shown, one per column, and what the row stands for
// beyond its text (a contact id, a cell index), so that navigation never
// has to find its target again from a label that may repeat.
struct TableRow {
    std::vector<std::string> cells;
    std::string key;

    TableRow() = default;
    TableRow(std::vector<std::string> texts, std::string row_key = {})
        : cells(std::move(texts)), key(std::move(row_key)) {}
    bool operator==(const TableRow&) const = default;
};

// Rows of texts alone (no key).
std::vector<TableRow> table_rows(std::vector<std::vector<std::string>> texts);

// The sort key of a cell's text: numbers (commas ignored) first from low to
// high, then every "nan" as one group, then texts without regard to case.
// A strict weak order, so sorting never meets two incomparable keys.
struct SortKey {
    int group = 0;  // 0 number, 1 not-a-number, 2 text
    double number = 0.0;
    std::string text;
};
SortKey sort_key(const std::string& shown);
bool key_less(const SortKey& a, const SortKey& b);

// Stable sort of rows by one column; equal keys keep their order in both
// directions. A row without that column sorts as the empty text.
void sort_rows(std::vector<TableRow>& rows, int column, bool descending);

// The direction a header click gives: descending when the same column was
// last sorted ascending, ascending otherwise.
bool click_direction(int column, int sort_column, bool reverse);

using Columns = std::vector<std::pair<std::string, int>>;  // (title, width in pixels)

// Rows of pages in the order they were built. A builder that failed ends
// the list, and its error is kept to be raised where the rows are shown,
// after the pages before it.
struct PreparedPages {
    std::vector<std::pair<std::string, std::vector<TableRow>>> pages;
    std::exception_ptr error;
};

}  // namespace ostrilo::gui
