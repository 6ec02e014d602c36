// Geometry of the board items: the polygons of tracks, vias, pads, shapes and
// texts, and the small per-item queries.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "kicad/detail.hpp"
#include "kicad/pcbnew.hpp"

namespace kicad {

using detail::DPoint;
using detail::ToD;
using detail::Transform;

namespace {

// The static is built once on first use and lives until the program ends, so GetFilledPolysList
// can return a reference to it for a layer that has no fill.
const SHAPE_POLY_SET& EmptySet() {
  static const SHAPE_POLY_SET empty;
  return empty;
}

// Arc through three board points as (centre, radius, start angle, sweep);
// false for collinear points.
bool ArcGeometry(VECTOR2I s, VECTOR2I m, VECTOR2I e, DPoint& c, double& r, double& a0,
                 double& sweep) {
  // On failure a0 and sweep keep the caller's values, so the result must be tested before any of
  // the outputs is used.
  if (!detail::CircleFrom3(ToD(s), ToD(m), ToD(e), c, r)) return false;
  sweep = detail::ArcSweep(c, ToD(s), ToD(m), ToD(e));
  a0 = detail::ScreenAngle(c, ToD(s));
  return true;
}

// `width` is the full stroke width. When the three points lie on one line there is no circle, and
// the stroke runs straight from s to e without looking at m.
void AddArcOrSegment(SHAPE_POLY_SET& out, VECTOR2I s, VECTOR2I m, VECTOR2I e, double width,
                     double maxError, ERROR_LOC side) {
  DPoint c;
  double r = 0, a0 = 0, sweep = 0;
  if (ArcGeometry(s, m, e, c, r, a0, sweep)) {
    detail::AddThickArc(out, c, r, a0, sweep, width, maxError, side);
  } else {
    detail::AddStadium(out, ToD(s), ToD(e), width, maxError, side);
  }
}

void AddFilledPolygon(SHAPE_POLY_SET& out, std::vector<VECTOR2I> pts, double stroke,
                      double maxError, ERROR_LOC side) {
  // The stroke is drawn before the interior because the points are moved away below. It is centred
  // on the edge, so the shape grows by stroke / 2; the interior follows as an outline of its own,
  // and nothing here merges the two.
  if (stroke > 0.0) detail::AddThickPolyline(out, pts, true, stroke, maxError, side);
  while (pts.size() > 1 && pts.back() == pts.front()) pts.pop_back();
  // With repeats of the first point trimmed from the end, fewer than three points enclose no area.
  // Such input still leaves its stroke in `out`.
  if (pts.size() >= 3) out.AddOutline(SHAPE_LINE_CHAIN(std::move(pts)));
}

std::vector<VECTOR2I> ArcPolyline(VECTOR2I s, VECTOR2I m, VECTOR2I e, double maxError) {
  std::vector<VECTOR2I> pts;
  DPoint c;
  double r = 0, a0 = 0, sweep = 0;
  if (ArcGeometry(s, m, e, c, r, a0, sweep)) {
    detail::ArcPoints(pts, c, r, a0, sweep, maxError, true);
    // The generated points come from a computed centre and radius and may miss the ends by
    // rounding. Writing the given ends back makes the polyline meet its neighbours exactly. This
    // relies on ArcPoints having added at least one point.
    pts.front() = s;
    pts.back() = e;
  } else {
    pts = {s, e};
  }
  return pts;
}

}  // namespace

// --- tracks ------------------------------------------------------------------------

double PCB_TRACK::GetLength() const {
  return std::hypot(static_cast<double>(end_.x - start_.x), static_cast<double>(end_.y - start_.y));
}

void PCB_TRACK::TransformShapeToPolygon(SHAPE_POLY_SET& out, PCB_LAYER_ID layer, int clearance,
                                        int maxError, ERROR_LOC errorLoc) const {
  if (layer != layer_) return;
  // The clearance applies to both sides of the track, so it counts twice in the width: a width of
  // 250000 with a clearance of 200000 gives a stadium 650000 wide.
  detail::AddStadium(out, ToD(start_), ToD(end_), static_cast<double>(width_) + 2.0 * clearance,
                     maxError, errorLoc);
}

VECTOR2I PCB_ARC::GetCenter() const {
  DPoint c;
  double r = 0;
  if (!detail::CircleFrom3(ToD(start_), ToD(mid_), ToD(end_), c, r)) {
    // For points on one line the middle of the chord stands in for the centre. The integer
    // division drops the remainder, so ends at 0 and 5 give 2.
    return {(start_.x + end_.x) / 2, (start_.y + end_.y) / 2};
  }
  return detail::Round(c);
}

double PCB_ARC::GetRadius() const {
  DPoint c;
  double r = 0;
  // A radius of 0.0 marks an arc whose three points give no circle.
  if (!detail::CircleFrom3(ToD(start_), ToD(mid_), ToD(end_), c, r)) return 0.0;
  return r;
}

double PCB_ARC::GetLength() const {
  DPoint c;
  double r = 0, a0 = 0, sweep = 0;
  // The straight distance replaces the arc length when there is no circle. The PCB_TRACK::
  // qualifier matters: a plain GetLength() would call this method again without end.
  if (!ArcGeometry(start_, mid_, end_, c, r, a0, sweep)) return PCB_TRACK::GetLength();
  // The sweep is signed by direction, hence the fabs. A radius of 1000 with a sweep of minus a
  // quarter turn (-1.5708) gives a length of about 1571.
  return r * std::fabs(sweep);
}

void PCB_ARC::TransformShapeToPolygon(SHAPE_POLY_SET& out, PCB_LAYER_ID layer, int clearance,
                                      int maxError, ERROR_LOC errorLoc) const {
  if (layer != layer_) return;
  AddArcOrSegment(out, start_, mid_, end_, static_cast<double>(width_) + 2.0 * clearance,
                  maxError, errorLoc);
}

// --- vias --------------------------------------------------------------------------

// flashed_ per layer id: 0 not on the layer, 1 passes through without land,
// 2 has a land.

LSET PCB_VIA::GetLayerSet() const {
  LSET s;
  for (std::size_t id = 0; id < flashed_.size(); ++id) {
    // Layers that the via merely passes through (1) are included as well, so this set can be wider
    // than the layers for which FlashLayer is true.
    if (flashed_[id] != 0) s.set(static_cast<PCB_LAYER_ID>(id));
  }
  return s;
}

// A via can differ in width from layer to layer; without a layer the answer is the width on top_.
std::int64_t PCB_VIA::GetWidth() const { return GetWidth(top_); }

std::int64_t PCB_VIA::GetWidth(PCB_LAYER_ID layer) const {
  // An entry for the layer overrides the common width_, which serves all layers that have no
  // entry.
  for (const auto& [id, w] : layer_widths_) {
    if (id == layer) return w;
  }
  return width_;
}

// The range is tested before the table is read, so a negative id or one past the end of the table
// counts as having no land.
bool PCB_VIA::FlashLayer(PCB_LAYER_ID layer) const {
  return layer >= 0 && static_cast<std::size_t>(layer) < flashed_.size() &&
         flashed_[static_cast<std::size_t>(layer)] == 2;
}

void PCB_VIA::TransformShapeToPolygon(SHAPE_POLY_SET& out, PCB_LAYER_ID layer, int clearance,
                                      int maxError, ERROR_LOC errorLoc) const {
  if (!FlashLayer(layer)) return;
  // The clearance is added once here because this is a radius: a width of 600000 with a clearance
  // of 200000 gives 500000. Halving as a double keeps the half unit of an odd width.
  detail::AddCircle(out, ToD(start_), static_cast<double>(GetWidth(layer)) / 2.0 + clearance,
                    maxError, errorLoc);
}

void PCB_VIA::TransformHoleToPolygon(SHAPE_POLY_SET& out, int clearance, int maxError,
                                     ERROR_LOC errorLoc) const {
  detail::AddCircle(out, ToD(start_), static_cast<double>(drill_) / 2.0 + clearance, maxError,
                    errorLoc);
}

// --- pads --------------------------------------------------------------------------

const PAD_LAYER_SHAPE& PAD::ShapeOn(PCB_LAYER_ID layer) const {
  // Entry 0 is the default shape and the entries after it are overrides for single layers, so the
  // search starts at 1. shapes_ must hold at least that default, since front() is taken without a
  // test.
  for (std::size_t i = 1; i < shapes_.size(); ++i) {
    if (shapes_[i].first == layer) return shapes_[i].second;
  }
  return shapes_.front().second;
}

// Copper comes first: a pad on copper and mask layers reports a copper layer. A pad without copper
// reports the first layer of its set, and an empty set gives F_Cu.
PCB_LAYER_ID PAD::GetLayer() const {
  const auto cu = layers_.CuStack();
  if (!cu.empty()) return cu.front();
  const auto all = layers_.Seq();
  return all.empty() ? F_Cu : all.front();
}

// Both drill sizes must be positive for the pad to count as drilled. A drilled pad runs from F_Cu
// here to B_Cu in GetPrimaryDrillEndLayer, so the two methods must keep the same test.
PCB_LAYER_ID PAD::GetPrimaryDrillStartLayer() const {
  return drill_.x > 0 && drill_.y > 0 ? F_Cu : UNDEFINED_LAYER;
}

PCB_LAYER_ID PAD::GetPrimaryDrillEndLayer() const {
  return drill_.x > 0 && drill_.y > 0 ? B_Cu : UNDEFINED_LAYER;
}

// The value 2 means a land, as for vias. TransformShapeToPolygon goes by IsOnLayer instead, so
// callers that care about removed lands have to ask here themselves.
bool PAD::FlashLayer(PCB_LAYER_ID layer) const {
  return layer >= 0 && static_cast<std::size_t>(layer) < flashed_.size() &&
         flashed_[static_cast<std::size_t>(layer)] == 2;
}

namespace {

// Primitives are stored in the pad's own frame. Each point is shifted by the shape offset first
// and then put through the pad's transform, so the offset turns with the pad. `grow` is the
// clearance per side.
void AddPrimitive(SHAPE_POLY_SET& out, const PAD_PRIMITIVE& p, const Transform& t, DPoint off,
                  double grow, double maxError, ERROR_LOC side) {
  auto map = [&](VECTOR2I q) {
    return detail::Round(t.Apply({static_cast<double>(q.x) + off.x, static_cast<double>(q.y) + off.y}));
  };
  const double w = static_cast<double>(p.width) + 2.0 * grow;
  switch (p.kind) {
    case PAD_PRIMITIVE::Kind::SEGMENT:
      detail::AddStadium(out, ToD(map(p.start)), ToD(map(p.end)), w, maxError, side);
      break;
    case PAD_PRIMITIVE::Kind::ARC:
      AddArcOrSegment(out, map(p.start), map(p.mid), map(p.end), w, maxError, side);
      break;
    case PAD_PRIMITIVE::Kind::CIRCLE: {
      const DPoint c = ToD(map(p.center));
      const double r = static_cast<double>(p.radius);
      if (p.filled) {
        detail::AddCircle(out, c, r + w / 2.0, maxError, side);
      } else {
        // The ring is centred on the radius: radius 500, width 100 and grow 20 give w = 140, an
        // outer radius of 570 and an inner one of 430.
        detail::AddRing(out, c, r + w / 2.0, r - w / 2.0, maxError, side);
      }
      break;
    }
    case PAD_PRIMITIVE::Kind::RECT: {
      // All four corners are formed in the pad's frame and then mapped. Mapping just the two
      // stored corners and squaring them up afterwards would lose the rotation.
      std::vector<VECTOR2I> pts = {map(p.start), map({p.end.x, p.start.y}), map(p.end),
                                   map({p.start.x, p.end.y})};
      if (p.filled) {
        AddFilledPolygon(out, pts, w, maxError, side);
      } else {
        detail::AddThickPolyline(out, pts, true, w, maxError, side);
      }
      break;
    }
    case PAD_PRIMITIVE::Kind::POLY: {
      std::vector<VECTOR2I> pts;
      for (const auto& q : p.points) pts.push_back(map(q));
      if (p.filled) {
        AddFilledPolygon(out, pts, w, maxError, side);
      } else {
        detail::AddThickPolyline(out, pts, true, w, maxError, side);
      }
      break;
    }
    case PAD_PRIMITIVE::Kind::BEZIER: {
      // Mapping the control points before flattening yields the same curve as mapping the
      // flattened one, with fewer points to transform. The curve is stroked as an open line,
      // whatever `filled` says.
      std::vector<VECTOR2I> ctrl;
      for (const auto& q : p.points) ctrl.push_back(map(q));
      detail::AddThickPolyline(out, detail::FlattenBezier(ctrl, maxError), false, w, maxError, side);
      break;
    }
  }
}

}  // namespace

void PAD::TransformShapeToPolygon(SHAPE_POLY_SET& out, PCB_LAYER_ID layer, int clearance,
                                  int maxError, ERROR_LOC errorLoc) const {
  if (!IsOnLayer(layer)) return;
  const PAD_LAYER_SHAPE& s = ShapeOn(layer);
  const Transform t = Transform::Make(pos_, orient_);
  const DPoint off = ToD(s.offset);
  const double sx = static_cast<double>(s.size.x), sy = static_cast<double>(s.size.y);
  const double c = clearance;
  // The corner and chamfer ratios below are fractions of the shorter side: a ratio of 0.25 on a
  // pad of 1000 by 600 gives a radius of 150.
  const double minside = std::min(sx, sy);
  switch (s.shape) {
    case PAD_SHAPE::CIRCLE:
      detail::AddCircle(out, t.Apply(off), sx / 2.0 + c, maxError, errorLoc);
      break;
    case PAD_SHAPE::OVAL: {
      if (sx == sy) {
        detail::AddCircle(out, t.Apply(off), sx / 2.0 + c, maxError, errorLoc);
        break;
      }
      // Distance from the pad's centre to the centre of each round end. A pad of 2000 by 1200 has
      // ends at -400 and +400 and a stroke of 1200, which spans 400 + 400 + 1200 = 2000.
      const double half = std::fabs(sx - sy) / 2.0;
      const DPoint a = sx > sy ? DPoint{off.x - half, off.y} : DPoint{off.x, off.y - half};
      const DPoint b = sx > sy ? DPoint{off.x + half, off.y} : DPoint{off.x, off.y + half};
      detail::AddStadium(out, t.Apply(a), t.Apply(b), minside + 2.0 * c, maxError, errorLoc);
      break;
    }
    case PAD_SHAPE::RECTANGLE:
      detail::AddRoundChamferRect(out, t, off, sx, sy, 0.0, 0.0, 0, c, maxError, errorLoc);
      break;
    case PAD_SHAPE::ROUNDRECT:
      detail::AddRoundChamferRect(out, t, off, sx, sy, s.roundrect_ratio * minside, 0.0, 0, c,
                                  maxError, errorLoc);
      break;
    case PAD_SHAPE::CHAMFERED_RECT:
      detail::AddRoundChamferRect(out, t, off, sx, sy, s.roundrect_ratio * minside,
                                  s.chamfer_ratio * minside, s.chamfer_corners, c, maxError,
                                  errorLoc);
      break;
    case PAD_SHAPE::TRAPEZOID: {
      // rect_delta (dx, dy): dx makes the left side taller by dx and the right
      // one shorter; dy makes the bottom wider by dy and the top narrower.
      const double hx = sx / 2.0, hy = sy / 2.0;
      // Half of each delta goes to each corner. With a size of 1000 by 600 and delta.x = 200, dx
      // is 100: the left side runs from -400 to 400 (800 tall) and the right side from -200 to 200
      // (400 tall).
      const double dx = static_cast<double>(s.delta.x) / 2.0;
      const double dy = static_cast<double>(s.delta.y) / 2.0;
      const DPoint local[4] = {
          {-hx - dy, hy + dx}, {hx + dy, hy - dx}, {hx - dy, -hy + dx}, {-hx + dy, -hy - dx}};
      std::vector<VECTOR2I> pts;
      for (const auto& q : local) pts.push_back(detail::Round(t.Apply({q.x + off.x, q.y + off.y})));
      // The clearance becomes a stroke of twice its size, half of which falls outside the edge.
      // With no clearance the bare polygon is added.
      AddFilledPolygon(out, pts, 2.0 * c, maxError, errorLoc);
      break;
    }
    case PAD_SHAPE::CUSTOM: {
      // The anchor is drawn first and then every primitive, each as separate outlines that may
      // overlap. An anchor other than a rectangle is drawn as a circle of diameter size.x.
      if (s.anchor == PAD_SHAPE::RECTANGLE) {
        detail::AddRoundChamferRect(out, t, off, sx, sy, 0.0, 0.0, 0, c, maxError, errorLoc);
      } else {
        detail::AddCircle(out, t.Apply(off), sx / 2.0 + c, maxError, errorLoc);
      }
      for (const auto& p : s.primitives) AddPrimitive(out, p, t, off, c, maxError, errorLoc);
      break;
    }
  }
}

void PAD::TransformHoleToPolygon(SHAPE_POLY_SET& out, int clearance, int maxError,
                                 ERROR_LOC errorLoc) const {
  if (drill_.x <= 0 || drill_.y <= 0) return;
  const double dx = static_cast<double>(drill_.x), dy = static_cast<double>(drill_.y);
  // A round hole looks the same at any angle, so it needs no transform. The hole sits at pos_
  // itself; the shape offset moves the copper and not the drill.
  if (drill_.x == drill_.y) {
    detail::AddCircle(out, ToD(pos_), dx / 2.0 + clearance, maxError, errorLoc);
    return;
  }
  const Transform t = Transform::Make(pos_, orient_);
  // A slot is built like an oval pad: a drill of 1000 by 600 gives centres at -200 and +200 along
  // the longer axis and a stroke 600 wide.
  const double half = std::fabs(dx - dy) / 2.0;
  const DPoint a = dx > dy ? DPoint{-half, 0} : DPoint{0, -half};
  const DPoint b = dx > dy ? DPoint{half, 0} : DPoint{0, half};
  detail::AddStadium(out, t.Apply(a), t.Apply(b), std::min(dx, dy) + 2.0 * clearance, maxError,
                     errorLoc);
}

// --- zones -------------------------------------------------------------------------

VECTOR2I ZONE::GetPosition() const {
  // A zone's position is the first corner of its first outline. Without one the default point is
  // returned, since reading corner 0 would be out of range.
  if (outline_.IsEmpty() || outline_.Outline(0).PointCount() == 0) return {};
  return outline_.Outline(0).CPoint(0);
}

PCB_LAYER_ID ZONE::GetLayer() const { return layer_; }

bool ZONE::HasFilledPolysForLayer(PCB_LAYER_ID layer) const {
  for (const auto& [id, set] : fills_) {
    // An entry for the layer is not enough: it can exist with an empty polygon set, which counts
    // as unfilled.
    if (id == layer) return !set.IsEmpty();
  }
  return false;
}

// The reference points into the zone, so it must not be kept across a change of fills_.
const SHAPE_POLY_SET& ZONE::GetFilledPolysList(PCB_LAYER_ID layer) const {
  for (const auto& [id, set] : fills_) {
    if (id == layer) return set;
  }
  return EmptySet();
}

// --- graphic shapes ----------------------------------------------------------------

VECTOR2I PCB_SHAPE::GetPosition() const { return start_; }

VECTOR2I PCB_SHAPE::GetCenter() const {
  // A circle stores its centre in start_ and a point on its rim in end_; GetRadius measures
  // between the two. Start (0, 0) and end (3000, 4000) give a radius of 5000.
  if (shape_ == SHAPE_T::CIRCLE) return start_;
  if (shape_ == SHAPE_T::ARC) {
    DPoint c;
    double r = 0;
    if (detail::CircleFrom3(ToD(start_), ToD(mid_), ToD(end_), c, r)) return detail::Round(c);
  }
  return {(start_.x + end_.x) / 2, (start_.y + end_.y) / 2};
}

double PCB_SHAPE::GetRadius() const {
  if (shape_ == SHAPE_T::CIRCLE) {
    return std::hypot(static_cast<double>(end_.x - start_.x), static_cast<double>(end_.y - start_.y));
  }
  if (shape_ == SHAPE_T::ARC) {
    DPoint c;
    double r = 0;
    if (detail::CircleFrom3(ToD(start_), ToD(mid_), ToD(end_), c, r)) return r;
  }
  return 0.0;
}

std::vector<VECTOR2I> PCB_SHAPE::GetRectCorners() const {
  // Four stored corners take precedence, as they need not be parallel to the axes. Otherwise
  // start_ and end_ are taken as opposite corners. The first corner is not repeated at the end, so
  // users must close the ring.
  if (shape_ == SHAPE_T::RECTANGLE && points_.size() == 4) return points_;
  return {start_, {end_.x, start_.y}, end_, {start_.x, end_.y}};
}

std::vector<VECTOR2I> PCB_SHAPE::GetPolyline(int maxError) const {
  switch (shape_) {
    case SHAPE_T::SEGMENT:
      return {start_, end_};
    case SHAPE_T::RECTANGLE:
      return GetRectCorners();
    case SHAPE_T::CIRCLE: {
      SHAPE_LINE_CHAIN ch;
      ApproximateCircle(ch, start_, std::llround(GetRadius()), maxError, ERROR_INSIDE);
      return ch.CPoints();
    }
    case SHAPE_T::ARC:
      return ArcPolyline(start_, mid_, end_, maxError);
    case SHAPE_T::POLY:
      return points_;
    case SHAPE_T::BEZIER: {
      auto pts = detail::FlattenBezier(points_, maxError);
      // Flattening may give no points, and front() on an empty vector is undefined. Otherwise the
      // exact ends replace the computed ones, as in ArcPolyline.
      if (!pts.empty()) {
        pts.front() = start_;
        pts.back() = end_;
      }
      return pts;
    }
  }
  return {};
}

// The layer is ignored, unlike in the track methods: the caller must have chosen shapes on the
// layer it wants.
void PCB_SHAPE::TransformShapeToPolygon(SHAPE_POLY_SET& out, PCB_LAYER_ID /*layer*/,
                                        int clearance, int maxError, ERROR_LOC errorLoc) const {
  const double w = static_cast<double>(width_) + 2.0 * clearance;
  switch (shape_) {
    case SHAPE_T::SEGMENT:
      detail::AddStadium(out, ToD(start_), ToD(end_), w, maxError, errorLoc);
      break;
    case SHAPE_T::RECTANGLE:
      if (filled_) {
        AddFilledPolygon(out, GetRectCorners(), w, maxError, errorLoc);
      } else {
        detail::AddThickPolyline(out, GetRectCorners(), true, w, maxError, errorLoc);
      }
      break;
    case SHAPE_T::CIRCLE: {
      const double r = GetRadius();
      // A filled circle is drawn even with no line width, as a disc of radius r. An unfilled one
      // has nothing to show unless w is positive.
      if (filled_) {
        detail::AddCircle(out, ToD(start_), r + w / 2.0, maxError, errorLoc);
      } else if (w > 0.0) {
        detail::AddRing(out, ToD(start_), r + w / 2.0, r - w / 2.0, maxError, errorLoc);
      }
      break;
    }
    case SHAPE_T::ARC:
      AddArcOrSegment(out, start_, mid_, end_, w, maxError, errorLoc);
      break;
    case SHAPE_T::POLY:
      if (filled_) {
        AddFilledPolygon(out, points_, w, maxError, errorLoc);
      } else {
        detail::AddThickPolyline(out, points_, true, w, maxError, errorLoc);
      }
      break;
    case SHAPE_T::BEZIER:
      detail::AddThickPolyline(out, GetPolyline(maxError), false, w, maxError, errorLoc);
      break;
  }
}

// --- footprints --------------------------------------------------------------------

const std::string& FOOTPRINT::GetReference() const { return reference_->GetText(); }
const std::string& FOOTPRINT::GetValue() const { return value_->GetText(); }

const std::string* FOOTPRINT::GetProperty(std::string_view name) const {
  // Stored properties win over the two fields, and names must match in case. The pointer refers to
  // the footprint's own string; nullptr tells an absent property from an empty one.
  for (const auto& [k, v] : properties_) {
    if (k == name) return &v;
  }
  if (name == "Reference") return &reference_->GetText();
  if (name == "Value") return &value_->GetText();
  return nullptr;
}

BOX2I FOOTPRINT::GetBoundingBox(bool includeText) const {
  BOX2I box;
  for (const PAD* p : pads_) {
    SHAPE_POLY_SET s;
    for (PCB_LAYER_ID l : p->GetLayerSet().Seq()) {
      // The loop stops after the first layer of the set, so the pad's box comes from its shape
      // there. A pad on no layer leaves `s` empty.
      p->TransformShapeToPolygon(s, l, 0, 5000, ERROR_INSIDE);
      break;
    }
    box.Merge(s.BBox());
  }
  for (const BOARD_ITEM* g : graphics_) {
    SHAPE_POLY_SET s;
    if (g->Type() == KICAD_T::PCB_SHAPE_T) {
      static_cast<const PCB_SHAPE*>(g)->TransformShapeToPolygon(s, g->GetLayer(), 0, 5000, ERROR_INSIDE);
    } else if (includeText) {
      // Whatever in graphics_ is not a PCB_SHAPE is cast to PCB_TEXT unchecked, so adding another
      // kind of item to that list requires a case here.
      const auto* t = static_cast<const PCB_TEXT*>(g);
      if (t->IsVisible()) t->TransformTextToPolySet(s, 0, 5000, ERROR_INSIDE);
    }
    box.Merge(s.BBox());
  }
  if (includeText) {
    for (const PCB_TEXT* t : {reference_, value_}) {
      if (!t->IsVisible()) continue;
      SHAPE_POLY_SET s;
      t->TransformTextToPolySet(s, 0, 5000, ERROR_INSIDE);
      box.Merge(s.BBox());
    }
  }
  // A footprint with nothing measured still gets a box, at its position, so callers need not
  // handle an empty one.
  if (box.IsEmpty()) box.Merge(pos_);
  return box;
}

}  // namespace kicad
