// The ordered JSON value of statistics, metrics and documents, apart from the
// records so that files which only read a board or a set-up never parse it.
#pragma once

#include <nlohmann/json.hpp>

namespace ostrilo {

// Ordered JSON object: keeps insertion order and keeps integers, reals,
// booleans and texts apart. Used for statistics, metrics and other maps whose
// keys are defined where they are written.
using Json = nlohmann::ordered_json;

}  // namespace ostrilo
