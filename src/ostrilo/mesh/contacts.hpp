// Contact terminals: the refusal of a label shared by pads on different nodes.
#pragma once

#include <string>
#include <vector>

#include "ostrilo/model.hpp"

namespace ostrilo::meshing {

// The refusal of a label that several pads share lists them, each by the id
// that names it alone, its layers and its place as KiCad shows it, so that
// the user can pick the one meant.
std::string ambiguous_label(const std::string& label, const std::vector<const Contact*>& candidates,
                            const BoardData& board);

}  // namespace ostrilo::meshing
