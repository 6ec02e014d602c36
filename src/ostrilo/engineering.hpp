// Engineering post-processing of a solved run: integrated cross sections,
// the representative current density, via groups, bottlenecks, convergence
// studies and comparisons. Records are ordered JSON maps whose keys are given
// with each function, so that they can be stored with a result, shown in
// tables and written into reports as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/materials.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo {

// The net a cell belongs to: its own, or the set-up's power net when it has none.
std::string cell_net(const Cell& cell, const SimulationConfig& config);

// CrossSection of a straight cut from `start` to `end` through the copper of
// one layer and net (the power net when `net` is empty). Keys in this order:
// "net", "layer", "start", "end", "current" (A, positive towards the side
// (dy, -dx) points to), "width" (m of copper along the cut),
// "average_density", "peak_density" (A/m^2), "crossed_branches",
// "branch_currents", "normal", "definition". Throws AnalysisError "Draw a
// nonzero cross-section line across copper." for a non-finite point or a line
// shorter than 1e-9 m.
Json integrate_section(const BoardData& board, const Results& result, const SimulationConfig& config, Pt start,
                       Pt end, int layer, const std::string& net = {});

// The cross section of a straight track at right angles to its axis, through
// the point of the axis nearest (x, y), 0.65 track widths to either side;
// absent for anything but a track with "start", "end" and "width" metadata
// and a nonzero length. Positive current runs from "start" towards "end".
std::optional<Json> automatic_track_section(const BoardData& board, const Results& result,
                                            const SimulationConfig& config, const CopperItem& item, double x,
                                            double y);

// DensitySummary of the magnitude of the cell current density over the given
// cells (every cell when `indices` is absent), keys in this order:
// "absolute_maximum" (the largest finite value), "percentile_99_9" and
// "percentile_99" (cell-area-weighted percentiles), "region_average" (the
// cell-area-weighted mean), all in A/m^2; each NaN when no selected cell has a
// finite density.
Json density_summary(const Results& result, const std::optional<std::vector<std::int64_t>>& indices = std::nullopt);

// ViaGroup records (a via id used twice names the first via with it): barrel segments (the "via_metrics" records of the result's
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

// The ConvergenceStudy of runs given coarsest first, each with "mesh",
// "actual_mesh", "nodes", "load_voltages", "copper_loss", "peak_density" and
// "representative_density": every row after the first gains its changes
// against the one before, and the flags judge the last step. An unsolved
// (NaN) load voltage makes the voltage change NaN, never converged.
Json convergence_study(const std::vector<Json>& runs);

// Runs analyze once per distinct pitch (m), coarsest first, and returns the
// finest run with its ConvergenceStudy ("rows", "flags") stored in its
// `convergence`, together with that study. Throws AnalysisError
// "Convergence pitches must be positive finite values." before any run.
std::pair<Results, Json> convergence_analysis(const BoardData& board, const SimulationConfig& config,
                                              const std::vector<double>& pitches, const Progress& progress = {},
                                              const Cancel& cancel = {});

// Four ComparisonRow records ("quantity", "A", "B", "difference", "unit"):
// "Minimum Load Voltage", "Maximum Drop", "Copper Loss", "Raw Peak J". A
// result with an unsolved (NaN) load voltage has a NaN minimum.
std::vector<Json> compare_results(const Results& a, const Results& b);

// Per cell: the loop voltage of each power-net cell (its voltage less the
// return copper's under its centre on its layer; its own voltage with an
// ideal ground), each load's terminal voltage on its contact nodes, NaN
// elsewhere.
RealArray loop_voltage(const Results& result, const SimulationConfig& config);

// Per cell of `b`: b's value less a's value carried onto the cell by polygon
// overlap on the same layer and net ("Power Loss" shared by area unless
// `a_values` is given); NaN where a's usable cells do not cover the cell.
RealArray difference_values(const Results& a, const Results& b, DisplayMode mode,
                            const std::optional<RealArray>& a_values = std::nullopt,
                            const std::optional<RealArray>& b_values = std::nullopt);

// Current flow lines over the cells of one net and layer, each running with
// the current and holding at least 4 points; automatic seeds at the densest
// cells more than 3 mesh pitches apart unless `seeds` are given.
std::vector<std::vector<Pt>> streamlines(const Results& result, const std::string& net, int layer,
                                         const SimulationConfig& config,
                                         const std::optional<std::vector<Pt>>& seeds = std::nullopt,
                                         int max_lines = 32);

}  // namespace ostrilo
