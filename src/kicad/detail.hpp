// Shape builders shared by the reader's modules (not part of the interface).
#pragma once

#include <cmath>

#include "kicad/pcbnew.hpp"

namespace kicad::detail {

struct DPoint {
  double x = 0.0;
  double y = 0.0;
};

inline VECTOR2I Round(DPoint p) { return {std::llround(p.x), std::llround(p.y)}; }
inline DPoint ToD(VECTOR2I p) {
  return {static_cast<double>(p.x), static_cast<double>(p.y)};
}

// Rotation by `degrees` as KiCad shows it (counter-clockwise on screen, with
// y growing downwards), then translation.
struct Transform {
  double cos_a = 1.0;
  double sin_a = 0.0;
  DPoint origin{};
  static Transform Make(VECTOR2I origin, double degrees);
  DPoint Apply(DPoint local) const {
    return {origin.x + local.x * cos_a + local.y * sin_a,
            origin.y - local.x * sin_a + local.y * cos_a};
  }
  VECTOR2I ApplyI(VECTOR2I local) const { return Round(Apply(ToD(local))); }
};

// Angle step for approximating a curve of `radius` within `maxError`:
// vertices on the curve when `onCurve`, else tangent chords.
double AngleStep(double radius, double maxError, bool onCurve);

// Points of an arc of the circle (c, r) from angle a0 (radians, screen
// convention: atan2 of (-dy, dx)) sweeping `sweep` radians. The first and last
// points lie on the arc ends; with !onCurve the inner points are pushed out so
// every chord touches the circle. Appends to `out` (excluding the first point
// when skipFirst).
// `segments` > 0 forces that many segments.
void ArcPoints(std::vector<VECTOR2I>& out, DPoint c, double r, double a0, double sweep,
               double maxError, bool onCurve, bool skipFirst = false, int segments = 0);

// Segments of a full circle: the fewest that keep maxError, at least 8.
int FullCircleSegments(double radius, double maxError, bool onCurve);

inline double ScreenAngle(DPoint c, DPoint p) { return std::atan2(-(p.y - c.y), p.x - c.x); }
inline DPoint Polar(DPoint c, double r, double a) {
  return {c.x + r * std::cos(a), c.y - r * std::sin(a)};
}

// Circle through three points; false when they are (nearly) collinear.
bool CircleFrom3(DPoint a, DPoint b, DPoint c, DPoint& centre, double& radius);
// Signed sweep (screen convention) of the arc start -> mid -> end about centre.
double ArcSweep(DPoint centre, DPoint start, DPoint mid, DPoint end);

// Shape builders. `side` is where the approximation error may lie relative to
// the true outline.
void AddCircle(SHAPE_POLY_SET& out, DPoint c, double r, double maxError, ERROR_LOC side);
void AddRing(SHAPE_POLY_SET& out, DPoint c, double rOuter, double rInner, double maxError,
             ERROR_LOC side);
// Segment a-b of the given full width with round ends.
void AddStadium(SHAPE_POLY_SET& out, DPoint a, DPoint b, double width, double maxError,
                ERROR_LOC side);
// Arc (centre c, radius r, from angle a0 sweeping `sweep`) of full width
// `width` with round ends.
void AddThickArc(SHAPE_POLY_SET& out, DPoint c, double r, double a0, double sweep, double width,
                 double maxError, ERROR_LOC side);
// Polyline of thick segments (each a stadium).
void AddThickPolyline(SHAPE_POLY_SET& out, const std::vector<VECTOR2I>& pts, bool closed,
                      double width, double maxError, ERROR_LOC side);
// Rectangle of size (sx, sy) centred at the local origin, corners rounded by
// `radius` (0: sharp) and chamfered by `chamfer` at the corners in
// `chamferCorners`, expanded by `grow` on every side; mapped through `t`.
void AddRoundChamferRect(SHAPE_POLY_SET& out, const Transform& t, DPoint centre, double sx,
                         double sy, double radius, double chamfer, int chamferCorners,
                         double grow, double maxError, ERROR_LOC side);

// Cubic Bezier flattened within maxError.
std::vector<VECTOR2I> FlattenBezier(const std::vector<VECTOR2I>& ctrl, double maxError);

// Canonical layer id for a name of any file version; UNDEFINED_LAYER if none.
PCB_LAYER_ID CanonicalLayer(std::string_view name);

}  // namespace kicad::detail
