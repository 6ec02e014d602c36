// Raw reading of GEOS polygons without ownership: their parts, their rings'
// coordinates, points inside them and their centroids, for the geometry code
// that runs for every piece and cannot afford a geometry made per question.
#pragma once

#include <geos_c.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "ostrilo/geom.hpp"

namespace ostrilo::meshing {

void collect_polygons(const GEOSGeometry* g, std::vector<const GEOSGeometry*>& out);

// Calls fn(polygon) for the polygons collect_polygons would collect, in the
// same order, without a list of them (the clip checks run for every square).
template <class Fn>
void for_each_polygon(const GEOSGeometry* g, Fn&& fn) {
    if (g == nullptr || GEOSisEmpty_r(geos(), g) == 1) return;
    int type = GEOSGeomTypeId_r(geos(), g);
    if (type == GEOS_POLYGON) {
        fn(g);
        return;
    }
    if (type == GEOS_MULTIPOLYGON || type == GEOS_GEOMETRYCOLLECTION || type == GEOS_MULTILINESTRING ||
        type == GEOS_MULTIPOINT) {
        int n = GEOSGetNumGeometries_r(geos(), g);
        for (int i = 0; i < n; ++i) for_each_polygon(GEOSGetGeometryN_r(geos(), g, i), fn);
    }
}

// The polygons of an owned geometry, each as its own Geom (the geometry itself
// when it is a single polygon, so nothing is copied then).
void split_polygons(const Geom& g, std::vector<Geom>& out);

// Interleaved x, y of a ring.
void ring_coords(const GEOSGeometry* ring, std::vector<double>& xy);

// Calls fn(xy) for the exterior ring and every hole of a polygon.
template <class Fn>
void for_each_ring(const GEOSGeometry* polygon, std::vector<double>& buf, Fn&& fn) {
    const GEOSGeometry* shell = GEOSGetExteriorRing_r(geos(), polygon);
    if (shell == nullptr) return;
    ring_coords(shell, buf);
    fn(buf);
    int holes = GEOSGetNumInteriorRings_r(geos(), polygon);
    for (int i = 0; i < holes; ++i) {
        ring_coords(GEOSGetInteriorRingN_r(geos(), polygon, i), buf);
        fn(buf);
    }
}

std::size_t coordinate_count(const GEOSGeometry* g);

// One ring's share of a point-in-polygon test: flips `inside` at each
// crossing of the ray to the right of (x, y), sets `on_boundary` when the
// point lies on an edge (exact orientation tests).
void ring_covers_point(const std::vector<double>& xy, double x, double y, bool& inside, bool& on_boundary);

// Point in a polygon, its boundary included.
bool polygon_covers_point(const GEOSGeometry* polygon, double x, double y, std::vector<double>& buf);

// The centroid of a polygon without holes, summed over the same fan of
// triangles about the ring's first point, term by term, as GEOS's centroid
// of the polygon, so that both give the same bits without a point geometry
// made and freed for every piece. The ring's orientation only turns the sign
// of every term and of the total area alike, which the quotient cancels
// exactly. None for a polygon with holes or without area (GEOS decides
// those); `xy` is left holding the ring.
std::optional<Pt> shell_centroid(const GEOSGeometry* polygon, std::vector<double>& xy);

// The polygonal part of a repaired geometry: repair can leave lines or points
// behind, which carry no area and which overlay refuses beside polygons.
Geom valid_polygons(const Geom& g);

}  // namespace ostrilo::meshing
