// Engineering post-processing of a solved run: integrated cross sections,
// the representative current density, via groups, bottlenecks, convergence
// studies and comparisons. Records are ordered JSON maps whose keys are given
// with each function, so that they can be stored with a result, shown in
// tables and written into reports as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ostrilo/model.hpp"

namespace ostrilo {

// DensitySummary of the magnitude of the cell current density over the given
// cells (every cell when `indices` is absent), keys in this order:
// "absolute_maximum" (the largest finite value), "percentile_99_9" and
// "percentile_99" (cell-area-weighted percentiles), "region_average" (the
// cell-area-weighted mean), all in A/m^2; each NaN when no selected cell has a
// finite density.
Json density_summary(const Results& result, const std::optional<std::vector<std::int64_t>>& indices = std::nullopt);

// ViaGroup records: barrel segments (the "via_metrics" records of the result's
// statistics) within `distance` metres of each other with the same planar
// connectivity and layer interface, in the order of their first member. Keys
// in this order: "net", "from_layer", "to_layer", "count", "current" (sum of
// the members' signed currents, A), "per_via" (the members' via_metrics
// records), "imbalance_percent", "highest", "lowest" (member ids with the
// largest and smallest current magnitude), "definition".
std::vector<Json> via_groups(const BoardData& board, const Results& result, double distance = 0.003);

// BottleneckRow records sorted by "density", highest first, at most 100.
// Every row carries "kind", "net", "layer", "x", "y" (m), "density" (A/m^2),
// "drop" (V, a magnitude) and "evidence"; cell rows add "cell",
// "nearby_median", "ratio", "width" and "current", via rows add "current".
std::vector<Json> bottlenecks(const BoardData& board, const Results& result, const SimulationConfig& config);

}  // namespace ostrilo
