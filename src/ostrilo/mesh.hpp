// Copper meshing: one net's copper becomes a resistive network of cells and
// branches. Each layer's copper union is cut on a square grid (or handed to the
// adaptive quadtree), every piece becomes a cell, neighbouring cells are joined
// by planar branches, plated barrels join the layers, and every contact of the
// net is tied to the cells its copper covers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/geom.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/adaptive/plug.hpp"
#include "ostrilo/network.hpp"
#include "ostrilo/setup.hpp"
#include "ostrilo/snapshot.hpp"
#include "ostrilo/threads.hpp"

namespace ostrilo {

// A point of steep voltage gradient found by a pilot solve; adaptive
// refinement cuts finer around the points of the meshed net and layer.
struct GradientPoint {
    std::string net;
    int layer = 0;
    double x = 0.0;
    double y = 0.0;
    bool operator==(const GradientPoint&) const = default;
};

// Meshes the copper of `config.power_net` and returns a new network. Copper
// that board input marked as lying outside the outline (OUTSIDE_OUTLINE_KEY)
// or wholly inside drilled holes (INSIDE_HOLE_KEY) is left out with a warning.
//
// Contacts are stored under their id always and under their label unless two
// contacts of the net with that label sit on different nodes; such a label is
// left out, and fails with "Ambiguous contact label ..." only when a source or
// load of `config` names it. The network holds no warning that depends on the
// sources and loads (it is cached under a key that may leave them out): the
// caller adds those from contact_warnings() for the set-up being solved.
//
// Meshes on thread_count(threads) threads; the network is the same whatever
// the number.
//
// Throws AnalysisError for bad copper, contacts, barrels and node limits, and
// AnalysisCancelled when `cancel` asks to stop.
Network build_network(const BoardData& board, const SimulationConfig& config, const Progress& progress = {},
                      const Cancel& cancel = {}, const std::vector<GradientPoint>& gradient_points = {},
                      unsigned threads = 0);

// The set-up-dependent sentences about a network's terminals, for the set-up
// actually solved: "Contact <label> is a point contact. ..." for every point
// contact that a source or load names (`contact` on the power net, and
// `return_contact` on the return net when the return is finite). Throws
// AnalysisError "Ambiguous contact label <quoted>; use uniquely numbered pads."
// when a named key is a label shared by contacts on different nodes. Works on
// single-rail and joined two-rail networks alike; call it after every cache
// lookup and add the sentences to the result's warnings.
std::vector<std::string> contact_warnings(const Network& network, const BoardData& board,
                                          const SimulationConfig& config);

// --- pieces of the uniform grid -----------------------------------------------------

// Half-open range [begin, end) of the grid columns (or rows) that the interval
// [low, high] reaches; an end within 1e-10 of a step of a grid line counts as
// lying on it. Empty (end <= begin) when nothing is reached.
struct IndexRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    bool empty() const { return end <= begin; }
};
IndexRange index_range(double low, double high, double origin, double step);

// One piece of copper inside one grid square (or one adaptive leaf).
struct Fragment {
    std::int64_t ix = 0;  // column (uniform) or ordinal of the piece (adaptive)
    std::int64_t iy = 0;  // row (uniform) or 0 (adaptive)
    Geom piece;           // one polygon
    bool whole = false;   // the piece is the whole grid square, uncut
};

// The pieces of one layer's copper on the grid of the given origin and pitch,
// produced lazily: polygon by polygon, row by row upwards, strip by strip,
// column by column to the right. A square wholly covered by copper comes out
// as the square itself (whole = true) without any intersection; only squares
// crossed by the copper's boundary are cut. Polls `cancel` once per row.
// Rows [rows.begin, rows.end) of one polygon (by its position among the
// copper's polygons): a share of the pieces that can be cut on its own.
struct UniformSpan {
    std::size_t polygon = 0;
    IndexRange rows;
    // That polygon inside the copper the span was made from, so that a
    // span's pass need not look for it among many thousands.
    const GEOSGeometry* part = nullptr;
};
// Spans of a few rows each covering the copper; cut one after another they
// give the same pieces in the same order as one pass over the whole copper.
std::vector<UniformSpan> uniform_spans(const Geom& copper, double origin_y, double mesh_size);

class UniformFragments {
public:
    UniformFragments(const Geom& copper, double origin_x, double origin_y, double mesh_size,
                     const Cancel& cancel = {});
    // The pieces of one span only.
    UniformFragments(const Geom& copper, double origin_x, double origin_y, double mesh_size, const UniformSpan& span,
                     const Cancel& cancel = {});
    ~UniformFragments();
    UniformFragments(const UniformFragments&) = delete;
    UniformFragments& operator=(const UniformFragments&) = delete;
    // The next piece into `out`; false once exhausted.
    bool next(Fragment& out);

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The working state of one build_network call. build_network is the way in;
// the class is public so that white-box tests reach the branch checks.
class MeshPass {
public:
    // `threads` as build_network takes it.
    MeshPass(const BoardData& board, const SimulationConfig& config, const Progress& progress,
             const Cancel& cancel, const std::vector<GradientPoint>& gradient_points, unsigned threads = 0);
    ~MeshPass();
    MeshPass(const MeshPass&) = delete;
    MeshPass& operator=(const MeshPass&) = delete;

    // The whole meshing; call once.
    Network run();

    // See AddBranch.
    void add_branch(std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                    const std::string& item_id);


    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace ostrilo
