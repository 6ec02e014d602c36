// Planar branches: neighbouring cells of one layer joined across the copper
// face they share.
#pragma once

#include "ostrilo/mesh/pass.hpp"

namespace ostrilo::meshing {

// The planar branches of every layer of `mesh`, in the order of one pass over
// the layers' grid entries (uniform) or their cells (adaptive); each face
// once, on up to `threads` threads.
Branches planar_branches(const CellMesh& mesh, bool adaptive, unsigned threads, const Cancel& cancel);

}  // namespace ostrilo::meshing
