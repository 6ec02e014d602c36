// The cutting of copper by holes and outline, for the board read.
#pragma once

#include <optional>
#include <vector>

#include "ostrilo/geom.hpp"
#include "ostrilo/snapshot.hpp"

namespace ostrilo::intake {

// Whether some copper of `drawn` (repaired, should it be invalid) is sure
// to be left once any of `holes` is cut out of it and it is clipped to
// `outline`.
bool keeps_copper(const Geom& drawn, const std::vector<Geom>& holes, const std::optional<Geom>& outline);

// The copper of an item with the holes of its layer that meet it cut out
// (bar `own`, already cut) and clipped to the outline; `metadata` marks
// copper of which nothing remains.
Geom cut_copper(Geom polygon, Metadata& metadata, const StrTree* holes, const Prepared* prepared_outline,
                const Geom* outline, const Geom& own);

}  // namespace ostrilo::intake
