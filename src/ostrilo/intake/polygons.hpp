// The steps of polygon conversion that the board read takes one at a time, to
// make and check a zone fill side by side.
#pragma once

#include <vector>

#include "ostrilo/geom.hpp"

namespace kicad {
class SHAPE_POLY_SET;
}

namespace ostrilo::intake {

// The polygon of each outline of a set, holes joined, as drawn: neither
// repaired nor united, and `valid` telling which are convex rings, valid
// without a check. Chains of fewer than three points drop out.
std::vector<Geom> outline_polygons(const kicad::SHAPE_POLY_SET& polyset, std::vector<char>& valid);

// One polygonal geometry of the polygons, `valid[i]` telling whether polygon
// i is known to be valid; the others are checked, and repaired when invalid.
Geom united_polygons(const std::vector<Geom>& polygons, const std::vector<char>& valid);

}  // namespace ostrilo::intake
