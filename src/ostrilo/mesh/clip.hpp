// Rectangle clipping of copper that stays sound where the fast clipper is
// not: copper grazing the rectangle's sides goes to an overlay instead.
#pragma once

#include <geos_c.h>

#include "ostrilo/geom.hpp"

namespace ostrilo::meshing {

// Rectangle clipping. The fast clipper is used where it is sound; input that
// grazes the rectangle's sides, or that the clipper refuses (it can build a
// ring of three points from a sliver), goes to an overlay with the rectangle,
// and a clipped ring that touches itself on the boundary is split into valid
// polygons.
Geom clip_rect(const GEOSGeometry* g, double xmin, double ymin, double xmax, double ymax);

}  // namespace ostrilo::meshing
