// The network: the cells, branch columns and terminals of a pass made into
// the arrays the solver reads.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ostrilo/mesh/pass.hpp"

namespace ostrilo::meshing {

// Resistances rho * length / area; each column is let go as soon as its
// array is filled, so the arrays and the lists never all live at once. The
// arrays are filled piece by piece on up to `threads` threads. Repeated
// warnings are told once.
Network assemble_network(std::vector<Cell>&& cells, Branches&& branches, double rho, Terminals&& terminals,
                         double mesh_size, const std::vector<std::string>& warnings,
                         std::vector<std::pair<std::string, double>>&& timings, unsigned threads,
                         const Cancel& cancel);

}  // namespace ostrilo::meshing
