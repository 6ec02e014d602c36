// The result tables of the run pane without the toolkit: the rows of the
// Pins, Vias, Statistics and Hotspots pages built from a board and a result
// (the rows a table holds and their order are common to every page).
// Every page is one entry of a registry (title, columns, row builder), so a
// further page is one more entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gui/common/table_rows.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo::gui {

// Shown text of a value: reals in their shortest round-trip form (1.0,
// 1e-05), whole numbers in decimal, truth values as True and False.
std::string cell_text(double value);
std::string cell_text(std::int64_t value);
std::string cell_text(int value);
std::string cell_text(bool value);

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
