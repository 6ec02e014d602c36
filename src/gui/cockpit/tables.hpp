// The result tables of the run pane without the toolkit: the rows a table
// holds, the order a header click sorts them into, and the rows of the
// Pins, Vias, Statistics and Hotspots pages built from a board and a result.
// Every page is one entry of a registry (title, columns, row builder), so a
// further page is one more entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/model.hpp"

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

// Shown text of a value: reals in their shortest round-trip form (1.0,
// 1e-05), whole numbers in decimal, truth values as True and False.
std::string cell_text(double value);
std::string cell_text(std::int64_t value);
std::string cell_text(int value);
std::string cell_text(bool value);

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

// What a result page is built from. `results` and `config` are null before
// the first completed run and after a result was dropped.
struct TableSource {
    const BoardData* board = nullptr;
    const Results* results = nullptr;
    const SimulationConfig* config = nullptr;
};

struct TablePage {
    std::string title;
    Columns columns;
    std::function<std::vector<TableRow>(const TableSource&)> rows;
};

// The four result pages in notebook order: "Pins", "Vias", "Statistics", "Hotspots".
const std::vector<TablePage>& result_pages();

// One builder per page. Pins rows carry the contact id as key; Hotspots
// rows the cell index.
std::vector<TableRow> pins_rows(const TableSource& source);
std::vector<TableRow> vias_rows(const TableSource& source);
std::vector<TableRow> statistics_rows(const TableSource& source);
std::vector<TableRow> hotspots_rows(const TableSource& source);

// The cells of the Hotspots page: those with a finite density, densest
// first, equal densities in ascending index order, at most `limit`.
std::vector<std::int64_t> hotspot_cells(const RealArray& density, std::size_t limit = 100);

// The Statistics page's text of one statistic's value under its key.
std::string statistic_text(const std::string& key, const Json& value);

}  // namespace ostrilo::gui
