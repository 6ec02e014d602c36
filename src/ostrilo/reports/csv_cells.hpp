// The body of the cells table, the one table that grows with the mesh. For
// the report module only.
#pragma once

#include "ostrilo/reports/csv_writer.hpp"

namespace ostrilo {
namespace reports {

// Writes the cells table body. The mesh can hold a million cells and
// formatting the reals is most of the work, so blocks of rows are laid out on
// several threads and written strictly in order; at most a few blocks per
// thread are held at any time, never the table.
void write_cell_rows(CsvFile& out, const BoardData& board, const SimulationConfig& config, const Results& results,
                     const Network& net);

}  // namespace reports
}  // namespace ostrilo
