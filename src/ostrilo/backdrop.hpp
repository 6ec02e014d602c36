// The non-copper content of a board, kept only so that the viewer can draw
// it under the results: board drawings and texts, footprint envelopes,
// footprint graphics and visible reference designators.
#pragma once

#include <functional>
#include <vector>

#include "ostrilo/geom.hpp"
#include "ostrilo/snapshot.hpp"

namespace kicad {
class BOARD;
class SHAPE_POLY_SET;
}  // namespace kicad

namespace ostrilo {

// Turns a KiCad polygon set into a geometry in metres.
using PolygonConverter = std::function<Geom(const kicad::SHAPE_POLY_SET&)>;

// Radius of the disc that stands for a reference designator without outline.
inline constexpr double REFERENCE_MARK_RADIUS_M = 0.0004;

// Context items in board order: board drawings (board-edge drawings left
// out), then per footprint its envelope, its graphics and its visible
// reference. `error_iu` is the curve error handed to every transform.
// Failures of the KiCad reader on one item or footprint skip that part
// silently; geometry failures inside `polygon_converter` end the call.
std::vector<ContextItem> extract_context(const kicad::BOARD& board, int error_iu,
                                         const PolygonConverter& polygon_converter);

}  // namespace ostrilo
