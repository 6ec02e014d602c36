// The sparse LU module (ostrilo-superlu.so), loaded on the first sparse LU.
#pragma once

#include <string>
#include <vector>

#include "superlu_module/superlu_module.hpp"

namespace ostrilo::cache_detail {

// The module's table: looked for beside the running program, then where the
// build put it (for the programs of the build tree). Loaded once and never
// unloaded; throws FactorError with the loader's reason when it cannot be.
const OstriloSuperLu& superlu_module();

// The table of the first of `candidates` that loads, null with the reason
// in `failure` when none does (the reason of a file that is there but will
// not load comes before that of a missing one).
const OstriloSuperLu* load_superlu_module(const std::vector<std::string>& candidates, std::string& failure);

}  // namespace ostrilo::cache_detail
