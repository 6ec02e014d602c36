// Contacts and barrels found side by side: both only read the cells.
#pragma once

#include <exception>
#include <vector>

#include "ostrilo/mesh/barrels.hpp"
#include "ostrilo/mesh/contacts.hpp"

namespace ostrilo::meshing {

// The tied contacts in board order, and each barrel's ends or its failure.
struct FoundTerminals {
    std::vector<Tied> tied;
    std::vector<BarrelEnds> found;
    std::vector<std::exception_ptr> barrel_failed;
};

// Ties every contact of the net and finds the ends of every barrel of
// `barrels` (none when they are unready) on up to `threads` threads. A
// contact's failure is raised here; a barrel's waits for its filing, after
// the contacts' labels.
FoundTerminals find_terminals(const CellMesh& mesh, const BoardData& board, const BarrelSetup& barrels,
                              const SimulationConfig& config, unsigned threads, const Cancel& cancel);

}  // namespace ostrilo::meshing
