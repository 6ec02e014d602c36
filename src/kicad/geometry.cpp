// Points, boxes, polygon sets, layer names and the curve approximations.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "kicad/detail.hpp"
#include "kicad/pcbnew.hpp"

namespace kicad {

// --- BOX2I ---------------------------------------------------------------------

BOX2I::BOX2I(VECTOR2I origin, VECTOR2I end) {
  // Going through Merge lets the corners come in any order: (10, 0) and (0, 5) give origin (0, 0)
  // and end (10, 5).
  Merge(origin);
  Merge(end);
}

void BOX2I::Merge(VECTOR2I p) {
  // The first point sets both corners. Taking min and max against the corners of an empty box
  // would stretch it to a point nobody added. A box of one point has no size but is not empty.
  if (empty_) {
    origin_ = end_ = p;
    empty_ = false;
    return;
  }
  origin_.x = std::min(origin_.x, p.x);
  origin_.y = std::min(origin_.y, p.y);
  end_.x = std::max(end_.x, p.x);
  end_.y = std::max(end_.y, p.y);
}

void BOX2I::Merge(const BOX2I& other) {
  // The corners of an empty box mean nothing and must not be merged.
  if (other.empty_) return;
  Merge(other.origin_);
  Merge(other.end_);
}

bool BOX2I::Contains(VECTOR2I p) const {
  return !empty_ && p.x >= origin_.x && p.x <= end_.x && p.y >= origin_.y && p.y <= end_.y;
}

// Bounds are inclusive, so boxes that share only an edge or a corner intersect. An empty box meets
// nothing.
bool BOX2I::Intersects(const BOX2I& o) const {
  return !empty_ && !o.empty_ && origin_.x <= o.end_.x && o.origin_.x <= end_.x &&
         origin_.y <= o.end_.y && o.origin_.y <= end_.y;
}

// --- SHAPE_LINE_CHAIN ---------------------------------------------------------------

const VECTOR2I& SHAPE_LINE_CHAIN::CPoint(int k) const {
  const int n = PointCount();
  // Negative indices count from the end: with 5 points, -1 reads point 4, while -6 becomes -1 and
  // throws. An empty chain throws for every index.
  if (k < 0) k += n;
  if (k < 0 || k >= n) throw Error("Point index out of range.");
  return points_[static_cast<std::size_t>(k)];
}

// Sums the cross products of a triangle fan from point 0. The sign gives the direction: (0,0),
// (10,0), (10,10), (0,10) adds 100 twice and returns +100, which is clockwise on a screen with y
// downwards. Unfracture relies on this sign to tell outlines from holes.
double SHAPE_LINE_CHAIN::SignedArea() const {
  const std::size_t n = points_.size();
  if (n < 3) return 0.0;
  // Relative to the first point keeps the products small and exact enough.
  const double x0 = static_cast<double>(points_[0].x);
  const double y0 = static_cast<double>(points_[0].y);
  double twice = 0.0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double ax = static_cast<double>(points_[i].x) - x0;
    const double ay = static_cast<double>(points_[i].y) - y0;
    const double bx = static_cast<double>(points_[i + 1].x) - x0;
    const double by = static_cast<double>(points_[i + 1].y) - y0;
    twice += ax * by - bx * ay;
  }
  return 0.5 * twice;
}

double SHAPE_LINE_CHAIN::Area() const { return std::fabs(SignedArea()); }

BOX2I SHAPE_LINE_CHAIN::BBox() const {
  BOX2I b;
  for (const auto& p : points_) b.Merge(p);
  return b;
}

bool SHAPE_LINE_CHAIN::PointInside(VECTOR2I p) const {
  const std::size_t n = points_.size();
  if (n < 3) return false;
  bool inside = false;
  const double px = static_cast<double>(p.x);
  const double py = static_cast<double>(p.y);
  // j trails i by one and starts at the last point, so the closing edge is tested too. Each edge
  // crossed by a ray from p towards larger x flips the result.
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const VECTOR2I& a = points_[i];
    const VECTOR2I& b = points_[j];
    // On an edge counts as inside.
    const double cross = static_cast<double>(b.x - a.x) * (py - static_cast<double>(a.y)) -
                         static_cast<double>(b.y - a.y) * (px - static_cast<double>(a.x));
    if (cross == 0.0 && p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) &&
        p.y >= std::min(a.y, b.y) && p.y <= std::max(a.y, b.y)) {
      return true;
    }
    // The test is strict on one side only, so a ray passing through a vertex where the boundary
    // crosses it counts that vertex once, not twice. It also skips horizontal edges, so the
    // division below never has a zero divisor.
    if ((a.y > p.y) != (b.y > p.y)) {
      const double xCross = static_cast<double>(a.x) + (py - static_cast<double>(a.y)) *
                                                           static_cast<double>(b.x - a.x) /
                                                           static_cast<double>(b.y - a.y);
      if (px < xCross) inside = !inside;
    }
  }
  return inside;
}

// --- SHAPE_POLY_SET --------------------------------------------------------------------

const SHAPE_LINE_CHAIN& SHAPE_POLY_SET::Outline(int i) const {
  if (i < 0 || i >= OutlineCount()) throw Error("Outline index out of range.");
  return polys_[static_cast<std::size_t>(i)].outline;
}

int SHAPE_POLY_SET::HoleCount(int i) const {
  if (i < 0 || i >= OutlineCount()) throw Error("Outline index out of range.");
  return static_cast<int>(polys_[static_cast<std::size_t>(i)].holes.size());
}

const SHAPE_LINE_CHAIN& SHAPE_POLY_SET::Hole(int i, int j) const {
  // HoleCount checks i as well, so a bad outline index throws before polys_ is read with it.
  if (j < 0 || j >= HoleCount(i)) throw Error("Hole index out of range.");
  return polys_[static_cast<std::size_t>(i)].holes[static_cast<std::size_t>(j)];
}

int SHAPE_POLY_SET::TotalVertices() const {
  int n = 0;
  for (const auto& p : polys_) {
    n += p.outline.PointCount();
    for (const auto& h : p.holes) n += h.PointCount();
  }
  return n;
}

int SHAPE_POLY_SET::NewOutline() {
  polys_.emplace_back();
  return OutlineCount() - 1;
}

int SHAPE_POLY_SET::NewHole(int outline) {
  if (polys_.empty()) NewOutline();
  // A negative outline means the last polygon. Any other value must be the index of an existing
  // polygon, since it is used directly.
  auto& p = polys_[outline < 0 ? polys_.size() - 1 : static_cast<std::size_t>(outline)];
  p.holes.emplace_back();
  return static_cast<int>(p.holes.size()) - 1;
}

void SHAPE_POLY_SET::Append(VECTOR2I pt, int outline, int hole) {
  // Points can be appended to an empty set, which then gets its first outline here. A hole index,
  // in contrast, must come from an earlier NewHole on the same polygon.
  if (polys_.empty()) NewOutline();
  auto& p = polys_[outline < 0 ? polys_.size() - 1 : static_cast<std::size_t>(outline)];
  if (hole < 0) {
    p.outline.Append(pt);
  } else {
    p.holes[static_cast<std::size_t>(hole)].Append(pt);
  }
}

void SHAPE_POLY_SET::AddOutline(SHAPE_LINE_CHAIN chain) {
  polys_.emplace_back();
  polys_.back().outline = std::move(chain);
}

void SHAPE_POLY_SET::AddHole(SHAPE_LINE_CHAIN chain, int outline) {
  // Unlike NewHole, this does not create a missing outline: a finished hole with nothing around it
  // is an error.
  if (polys_.empty()) throw Error("A hole needs an outline.");
  auto& p = polys_[outline < 0 ? polys_.size() - 1 : static_cast<std::size_t>(outline)];
  p.holes.push_back(std::move(chain));
}

void SHAPE_POLY_SET::AddPolygon(POLYGON polygon) { polys_.push_back(std::move(polygon)); }

void SHAPE_POLY_SET::Append(const SHAPE_POLY_SET& other) {
  // The polygons are put side by side without being united, so overlapping ones stay separate.
  polys_.insert(polys_.end(), other.polys_.begin(), other.polys_.end());
}

// Chain areas are taken without sign, so holes subtract whichever way they run. Polygons that
// overlap each other are counted in full each time.
double SHAPE_POLY_SET::Area() const {
  double a = 0.0;
  for (const auto& p : polys_) {
    a += p.outline.Area();
    for (const auto& h : p.holes) a -= h.Area();
  }
  return a;
}

BOX2I SHAPE_POLY_SET::BBox() const {
  BOX2I b;
  // Outlines alone are enough, as holes lie within them.
  for (const auto& p : polys_) b.Merge(p.outline.BBox());
  return b;
}

namespace {

bool PointLess(const VECTOR2I& p, const VECTOR2I& q) { return p.x != q.x ? p.x < q.x : p.y < q.y; }

// A slit visits a point twice; chains without repeated points have none.
bool HasRepeatedPoint(const std::vector<VECTOR2I>& pts) {
  std::vector<VECTOR2I> sorted(pts);
  std::sort(sorted.begin(), sorted.end(), PointLess);
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// Marks the edges of the chain that are not kept (the two sides of every
// slit, and edges of no length); empty when the chain has no slit.
std::vector<char> SlitEdges(const std::vector<VECTOR2I>& pts) {
  // Entry i of the result stands for the edge from point i to the next, wrapping at the end. For
  // the chain A B C D A P Q R P, edge 4 (A to P) and edge 8 (P back to A) are the two sides of a
  // slit and get marked. The edges left form the rings A B C D and P Q R.
  const std::size_t n = pts.size();
  // A slit is an edge met again the other way round. Edges are sorted by
  // their two end points whichever way they run, equal ones in chain order,
  // so that each run of equal edges is the whole story of one segment: taken
  // in chain order, an edge pairs with the earliest unpaired edge before it
  // that runs the other way, which pairs every edge with the first unpaired
  // one met the other way round. One sort and one pass, no searches: a zone
  // fill has tens of thousands of points.
  struct Edge {
    VECTOR2I lo, hi;
    std::size_t i;
    bool forward;
  };
  std::vector<Edge> edges;
  edges.reserve(n);
  std::vector<char> removed(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const VECTOR2I& a = pts[i];
    const VECTOR2I& b = pts[(i + 1) % n];
    if (a == b) {
      // An edge of no length has no direction to pair by. It is marked so that the walk skips it,
      // but it does not set any: repeated points alone do not make a slit.
      removed[i] = 1;
      continue;
    }
    const bool forward = PointLess(a, b);
    edges.push_back({forward ? a : b, forward ? b : a, i, forward});
  }
  std::sort(edges.begin(), edges.end(), [&](const Edge& p, const Edge& q) {
    if (!(p.lo == q.lo)) return PointLess(p.lo, q.lo);
    if (!(p.hi == q.hi)) return PointLess(p.hi, q.hi);
    return p.i < q.i;
  });
  bool any = false;
  // Used as a queue with head as its front. With directions forward, forward, back, back, the
  // third edge pairs with the first and the fourth with the second. With forward, back, forward,
  // the last stays unpaired and is kept as a real edge.
  std::vector<std::size_t> waiting;  // unpaired edges of the run, all one way
  std::size_t head = 0;
  bool waiting_forward = false;
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const Edge& e = edges[k];
    // A different segment starts a new run; edges left waiting from the old run stay unmarked.
    if (k == 0 || !(e.lo == edges[k - 1].lo && e.hi == edges[k - 1].hi)) {
      waiting.clear();
      head = 0;
    }
    if (head < waiting.size() && waiting_forward != e.forward) {
      removed[waiting[head++]] = removed[e.i] = 1;
      any = true;
      continue;
    }
    // Once the queue has drained, the next edge decides which way the waiting ones run. The
    // direction may change only here, which keeps all the waiting edges alike.
    if (head == waiting.size()) {
      waiting.clear();
      head = 0;
      waiting_forward = e.forward;
    }
    waiting.push_back(e.i);
  }
  // An empty vector tells SplitSlits that there is nothing to cut, even if edges of no length were
  // marked.
  if (!any) removed.clear();
  return removed;
}

// Walks the edges not removed into rings. Of the edges leaving one point the
// walk takes the latest in chain order first.
void WalkRings(const std::vector<VECTOR2I>& pts, const std::vector<char>& removed,
               std::vector<SHAPE_LINE_CHAIN>& rings) {
  const std::size_t n = pts.size();
  std::vector<std::pair<VECTOR2I, std::size_t>> from;
  from.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!removed[i]) from.emplace_back(pts[i], i);
  }
  // Within one start point the higher index sorts first, so the forward scan below meets the
  // latest edge first.
  std::sort(from.begin(), from.end(), [&](const auto& p, const auto& q) {
    if (!(p.first == q.first)) return PointLess(p.first, q.first);
    return p.second > q.second;
  });
  // Compares the points only, so that equal_range returns all edges leaving a point whatever their
  // index. This agrees with the sort above, which has the point as its first key.
  auto from_less = [&](const std::pair<VECTOR2I, std::size_t>& p, const std::pair<VECTOR2I, std::size_t>& q) {
    return PointLess(p.first, q.first);
  };
  std::vector<char> used(n, 0);
  // Every kept edge belongs to one ring at most: used blocks it both as a start and as a
  // continuation.
  for (std::size_t s = 0; s < n; ++s) {
    if (removed[s] || used[s]) continue;
    SHAPE_LINE_CHAIN ring;
    std::size_t e = s;
    const VECTOR2I start = pts[s];
    // Each pass uses up a fresh edge, so the guard is only an upper bound on the walk.
    for (std::size_t guard = 0; guard <= n; ++guard) {
      used[e] = 1;
      ring.Append(pts[e]);
      const VECTOR2I next = pts[(e + 1) % n];
      if (next == start) break;
      // Prefer the edge that follows in chain order, else any unused one.
      std::size_t cand = n;
      // The following edge is unavailable where a slit begins. In the chain B C D A P Q R P A, the
      // walk reaches A after edge 2 and finds edge 3 (A to P) removed. The lookup then gives edge
      // 8 (A to B), which closes the ring B C D A.
      const std::size_t follow = (e + 1) % n;
      if (!removed[follow] && !used[follow]) {
        cand = follow;
      } else {
        const auto range = std::equal_range(from.begin(), from.end(), std::pair<VECTOR2I, std::size_t>{next, 0}, from_less);
        for (auto it = range.first; it != range.second; ++it) {
          if (!used[it->second]) {
            cand = it->second;
            break;
          }
        }
      }
      if (cand == n) break;  // broken ring: keep what was walked
      e = cand;
    }
    // Rings with under three points or no area enclose nothing and are dropped.
    if (ring.PointCount() >= 3 && ring.SignedArea() != 0.0) rings.push_back(std::move(ring));
  }
}

// Splits one chain with slits into its rings; false when it has none.
bool SplitSlits(const SHAPE_LINE_CHAIN& chain, std::vector<SHAPE_LINE_CHAIN>& rings) {
  const auto& pts = chain.CPoints();
  // The smallest ring takes three points and a slit at least one more.
  if (pts.size() < 4) return false;
  // The repeated-point test pays off on the many small shapes; a long chain
  // is a zone fill, which nearly always has slits, and goes straight to its
  // edges.
  if (pts.size() <= 256 && !HasRepeatedPoint(pts)) return false;
  const std::vector<char> removed = SlitEdges(pts);
  if (removed.empty()) return false;
  WalkRings(pts, removed, rings);
  // True can come with no rings at all, when every edge was paired or every ring was dropped. The
  // caller then has to discard the polygon.
  return true;
}

}  // namespace

void SHAPE_POLY_SET::Unfracture() {
  std::vector<POLYGON> result;
  bool changed = false;
  // Nothing is moved until a first polygon splits, so a set without slits keeps its polygons
  // untouched. From then on, each polygon must be moved to result or it is lost at the end.
  for (std::size_t pi = 0; pi < polys_.size(); ++pi) {
    POLYGON& poly = polys_[pi];
    std::vector<SHAPE_LINE_CHAIN> rings;
    if (!SplitSlits(poly.outline, rings)) {
      if (changed) result.push_back(std::move(poly));
      continue;
    }
    if (!changed) {
      // Polygons before the first split one stay as they are.
      for (std::size_t k = 0; k < pi; ++k) result.push_back(std::move(polys_[k]));
      changed = true;
    }
    // The two sides of a slit cancel out, so the chain's signed area is that of the outer rings
    // less the holes. An outer ring of +100 with a hole of -20 gives +80, so the rings with the
    // same sign as the total are outlines and the others are holes.
    const double sign = poly.outline.SignedArea() >= 0.0 ? 1.0 : -1.0;
    std::vector<POLYGON> outs;
    std::vector<SHAPE_LINE_CHAIN> holes;
    for (auto& r : rings) {
      if (r.SignedArea() * sign > 0.0) {
        outs.push_back({std::move(r), {}});
      } else {
        holes.push_back(std::move(r));
      }
    }
    // With no outline left there is nothing to attach holes to, and the polygon disappears from
    // the set.
    if (outs.empty()) continue;
    // Largest first, so a hole goes to the smallest outline that holds it.
    std::sort(outs.begin(), outs.end(), [](const POLYGON& p, const POLYGON& q) {
      return p.outline.Area() > q.outline.Area();
    });
    for (auto& h : holes) {
      std::size_t best = 0;
      if (outs.size() > 1) {
        // Counts down from the smallest outline and stops at the first that contains the hole's
        // first point. If none does, best stays 0 and the hole goes to the largest. With a single
        // outline no test is needed.
        for (std::size_t k = outs.size(); k-- > 0;) {
          if (outs[k].outline.PointInside(h.CPoint(0))) {
            best = k;
            break;
          }
        }
      }
      outs[best].holes.push_back(std::move(h));
    }
    for (auto& hole : poly.holes) outs[0].holes.push_back(std::move(hole));
    for (auto& o : outs) result.push_back(std::move(o));
  }
  if (changed) polys_ = std::move(result);
}

// --- approximation ---------------------------------------------------------------------

int CircleSegmentCount(std::int64_t radius, int maxError) {
  // Counts for vertices on the circle, the placement that ApproximateCircle uses with
  // ERROR_INSIDE.
  return detail::FullCircleSegments(static_cast<double>(radius), maxError, true);
}

void ApproximateCircle(SHAPE_LINE_CHAIN& chain, VECTOR2I c, std::int64_t r, int maxError,
                       ERROR_LOC side) {
  const double rr = static_cast<double>(r);
  const int n = detail::FullCircleSegments(rr, maxError, side == ERROR_INSIDE);
  const double d = 2.0 * std::numbers::pi / n;
  // With vertices on the circle the chords run inside it. For the other side the vertices move out
  // until the chord middles touch it: with 8 segments and radius 1000 they sit at 1000 /
  // cos(22.5°), about 1082. Points are added to whatever the chain already holds.
  const double rad = side == ERROR_INSIDE ? rr : rr / std::cos(d / 2.0);
  for (int k = 0; k < n; ++k) {
    chain.Append(detail::Round(detail::Polar(detail::ToD(c), rad, k * d)));
  }
}

namespace detail {

Transform Transform::Make(VECTOR2I origin, double degrees) {
  Transform t;
  // Exact values for the right angles so axis-aligned shapes stay exact.
  double a = std::fmod(degrees, 360.0);
  // fmod keeps the sign of its input, so -90 has to be brought to 270 before the exact comparisons
  // below. At 90, Apply takes local (1, 0) to (0, -1) from the origin, which is up on the screen.
  if (a < 0) a += 360.0;
  if (a == 0.0) {
    t.cos_a = 1;
    t.sin_a = 0;
  } else if (a == 90.0) {
    t.cos_a = 0;
    t.sin_a = 1;
  } else if (a == 180.0) {
    t.cos_a = -1;
    t.sin_a = 0;
  } else if (a == 270.0) {
    t.cos_a = 0;
    t.sin_a = -1;
  } else {
    const double rad = a * std::numbers::pi / 180.0;
    t.cos_a = std::cos(rad);
    t.sin_a = std::sin(rad);
  }
  t.origin = ToD(origin);
  return t;
}

double AngleStep(double radius, double maxError, bool onCurve) {
  // Points are rounded to whole units, so a tolerance finer than one unit would only add vertices.
  if (maxError < 1.0) maxError = 1.0;
  if (radius <= maxError) return std::numbers::pi / 4.0;  // tiny curves: 8 per turn
  // Half a step h satisfies r * (1 - cos h) = maxError when the vertices lie on the curve, and r /
  // cos h - r = maxError when the chords are tangents; each is solved here for cos h. Radius 10000
  // with error 50 on the curve gives cos h = 0.995 and a step of about 0.2, so 32 segments make a
  // full circle.
  const double c = onCurve ? 1.0 - maxError / radius : radius / (radius + maxError);
  double step = 2.0 * std::acos(std::clamp(c, -1.0, 1.0));
  step = std::min(step, std::numbers::pi / 4.0);
  // The floor limits a full turn to about 62832 segments, however large the radius.
  return std::max(step, 1e-4);
}

int FullCircleSegments(double radius, double maxError, bool onCurve) {
  const double step = AngleStep(radius, maxError, onCurve);
  // The small subtraction absorbs rounding noise, so that a quotient a hair above 8 does not
  // become 9.
  int n = static_cast<int>(std::ceil(2.0 * std::numbers::pi / step - 1e-9));
  return std::max(n, 8);
}

void ArcPoints(std::vector<VECTOR2I>& out, DPoint c, double r, double a0, double sweep,
               double maxError, bool onCurve, bool skipFirst, int segments) {
  int n = segments;
  if (n <= 0) {
    const double step = AngleStep(r, maxError, onCurve);
    n = static_cast<int>(std::ceil(std::fabs(sweep) / step - 1e-9));
  }
  // Even a sweep of zero gets one segment, which keeps the division below defined.
  n = std::max(n, 1);
  const double d = sweep / n;
  if (!skipFirst) out.push_back(Round(Polar(c, r, a0)));
  if (onCurve) {
    for (int k = 1; k <= n; ++k) out.push_back(Round(Polar(c, r, a0 + k * d)));
  } else {
    // The inner vertices sit halfway between the division angles, where neighbouring tangents
    // meet. A quarter turn in 2 segments puts them at 22.5° and 67.5°, and the chord between them
    // touches the circle at 45°. Together with both arc ends this gives n + 2 points, against n +
    // 1 on the curve.
    const double rad = r / std::cos(d / 2.0);
    for (int k = 0; k < n; ++k) out.push_back(Round(Polar(c, rad, a0 + (k + 0.5) * d)));
    out.push_back(Round(Polar(c, r, a0 + sweep)));
  }
}

bool CircleFrom3(DPoint a, DPoint b, DPoint c, DPoint& centre, double& radius) {
  // Working relative to a keeps the squares small. For (0,0), (2,0), (0,2), d is 8 and both
  // offsets come to 8 / 8, so the centre is (1, 1) and the radius the root of 2.
  const double bx = b.x - a.x, by = b.y - a.y;
  const double cx = c.x - a.x, cy = c.y - a.y;
  const double d = 2.0 * (bx * cy - by * cx);
  const double scale = std::max({std::fabs(bx), std::fabs(by), std::fabs(cx), std::fabs(cy), 1.0});
  // d grows with the square of the size, so the threshold does too, and the test depends on shape
  // rather than scale. On this return centre and radius are left as they were.
  if (std::fabs(d) <= 1e-12 * scale * scale) return false;
  const double b2 = bx * bx + by * by;
  const double c2 = cx * cx + cy * cy;
  const double ux = (cy * b2 - by * c2) / d;
  const double uy = (bx * c2 - cx * b2) / d;
  centre = {a.x + ux, a.y + uy};
  radius = std::hypot(ux, uy);
  // Beyond a kilometre the three points are a straight line for any board.
  return std::isfinite(radius) && radius < 1.0e12;
}

double ArcSweep(DPoint centre, DPoint start, DPoint mid, DPoint end) {
  const double two_pi = 2.0 * std::numbers::pi;
  // Both angles are measured from the start and brought into one turn from 0. With start 0° and
  // end 180°, a middle at 90° gives +180°, while a middle at 270° gives 180° - 360° = -180°.
  const double as = ScreenAngle(centre, start);
  double am = ScreenAngle(centre, mid) - as;
  double ae = ScreenAngle(centre, end) - as;
  while (am < 0) am += two_pi;
  while (ae < 0) ae += two_pi;
  while (am >= two_pi) am -= two_pi;
  while (ae >= two_pi) ae -= two_pi;
  if (ae == 0.0) return am == 0.0 ? 0.0 : two_pi;  // closed arc
  // Counter-clockwise (positive) when mid lies between start and end going
  // that way, else clockwise.
  return am <= ae ? ae : ae - two_pi;
}

void AddCircle(SHAPE_POLY_SET& out, DPoint c, double r, double maxError, ERROR_LOC side) {
  // Written as a negation so that a NaN radius is refused along with zero and negative ones.
  if (!(r > 0.0)) return;
  SHAPE_LINE_CHAIN chain;
  std::vector<VECTOR2I> pts;
  const double two_pi = 2.0 * std::numbers::pi;
  const int n = FullCircleSegments(r, maxError, side == ERROR_INSIDE);
  const double d = two_pi / n;
  const double rad = side == ERROR_INSIDE ? r : r / std::cos(d / 2.0);
  for (int k = 0; k < n; ++k) chain.Append(Round(Polar(c, rad, k * d)));
  out.AddOutline(std::move(chain));
}

void AddRing(SHAPE_POLY_SET& out, DPoint c, double rOuter, double rInner, double maxError,
             ERROR_LOC side) {
  if (rInner <= 0.0) {
    AddCircle(out, c, rOuter, maxError, side);
    return;
  }
  AddCircle(out, c, rOuter, maxError, side);
  // The hole's boundary is concave for the ring: the other placement keeps the
  // error on the requested side.
  SHAPE_POLY_SET hole;
  AddCircle(hole, c, rInner, maxError, side == ERROR_INSIDE ? ERROR_OUTSIDE : ERROR_INSIDE);
  // AddCircle can only append outlines, so the inner circle is built in a set of its own and its
  // outline is then attached as a hole.
  if (!hole.IsEmpty()) out.AddHole(hole.Polygons()[0].outline);
}

void AddStadium(SHAPE_POLY_SET& out, DPoint a, DPoint b, double width, double maxError,
                ERROR_LOC side) {
  const double r = width / 2.0;
  if (!(r > 0.0)) return;
  const double len = std::hypot(b.x - a.x, b.y - a.y);
  // Ends less than half a unit apart give no dependable direction for the caps, so the segment
  // becomes a circle around a.
  if (len < 0.5) {
    AddCircle(out, a, r, maxError, side);
    return;
  }
  const double dir = ScreenAngle(a, b);
  const double half_pi = std::numbers::pi / 2.0;
  std::vector<VECTOR2I> pts;
  const bool onCurve = side == ERROR_INSIDE;
  // End cap around b from dir - 90° to dir + 90°, then the cap around a.
  const int half = (FullCircleSegments(r, maxError, onCurve) + 1) / 2;
  ArcPoints(pts, b, r, dir - half_pi, std::numbers::pi, maxError, onCurve, false, half);
  ArcPoints(pts, a, r, dir + half_pi, std::numbers::pi, maxError, onCurve, false, half);
  out.AddOutline(SHAPE_LINE_CHAIN(std::move(pts)));
}

void AddThickArc(SHAPE_POLY_SET& out, DPoint c, double r, double a0, double sweep, double width,
                 double maxError, ERROR_LOC side) {
  const double hw = width / 2.0;
  if (!(hw > 0.0)) return;
  // An arc without sweep or radius has no edges to follow and is drawn as a dot at its start.
  if (std::fabs(sweep) < 1e-12 || r <= 0.0) {
    const DPoint p = Polar(c, r, a0);
    AddCircle(out, p, hw, maxError, side);
    return;
  }
  const bool onCurve = side == ERROR_INSIDE;
  const double pi = std::numbers::pi;
  // The caps must turn the same way as the arc. Seen from the end point, angle a1 faces away from
  // the centre, and half a turn by s leads round the end to the inner edge; the opposite sign
  // would fold the cap back into the shape.
  const double s = sweep > 0 ? 1.0 : -1.0;
  const double a1 = a0 + sweep;
  const DPoint pStart = Polar(c, r, a0);
  const DPoint pEnd = Polar(c, r, a1);
  std::vector<VECTOR2I> pts;
  // Outer edge, end cap, inner edge backwards, start cap. The inner edge is
  // concave for the shape, so it takes the other vertex placement.
  const int cap = (FullCircleSegments(hw, maxError, onCurve) + 1) / 2;
  ArcPoints(pts, c, r + hw, a0, sweep, maxError, onCurve);
  // The first point is skipped because the outer edge has just ended there.
  ArcPoints(pts, pEnd, hw, a1, s * pi, maxError, onCurve, true, cap);
  const double ri = r - hw;
  // When the half width reaches the centre, no inner edge is left and the centre alone joins the
  // two caps.
  if (ri > 0.0) {
    ArcPoints(pts, c, ri, a1, -sweep, maxError, !onCurve, true);
  } else {
    pts.push_back(Round(c));
  }
  ArcPoints(pts, pStart, hw, a0 + s * pi, s * pi, maxError, onCurve, true, cap);
  // The start cap ends where the outer edge began, and the chain closes by itself, so the repeated
  // point is removed.
  if (!pts.empty() && pts.back() == pts.front()) pts.pop_back();
  out.AddOutline(SHAPE_LINE_CHAIN(std::move(pts)));
}

void AddThickPolyline(SHAPE_POLY_SET& out, const std::vector<VECTOR2I>& pts, bool closed,
                      double width, double maxError, ERROR_LOC side) {
  if (pts.empty() || !(width > 0.0)) return;
  const std::size_t n = pts.size();
  if (n == 1) {
    AddCircle(out, ToD(pts[0]), width / 2.0, maxError, side);
    return;
  }
  // Round ends overlap at each joint and fill the corner. The stadiums stay separate polygons in
  // out.
  for (std::size_t i = 0; i + 1 < n; ++i) AddStadium(out, ToD(pts[i]), ToD(pts[i + 1]), width, maxError, side);
  // Two points are left open because closing them would draw the same segment again, and a list
  // that already repeats its first point is closed as it stands.
  if (closed && n > 2 && !(pts.front() == pts.back())) {
    AddStadium(out, ToD(pts[n - 1]), ToD(pts[0]), width, maxError, side);
  }
}

void AddRoundChamferRect(SHAPE_POLY_SET& out, const Transform& t, DPoint centre, double sx,
                         double sy, double radius, double chamfer, int chamferCorners,
                         double grow, double maxError, ERROR_LOC side) {
  const double hx = sx / 2.0, hy = sy / 2.0;
  if (!(hx > 0.0) || !(hy > 0.0)) return;
  radius = std::clamp(radius, 0.0, std::min(hx, hy));
  // The chamfer may take the whole shorter side, not just half as the radius does. A square of 100
  // with one corner chamfered by 100 becomes a triangle, and the points that then coincide are
  // removed further down.
  chamfer = std::clamp(chamfer, 0.0, std::min(sx, sy));
  const bool onCurve = side == ERROR_INSIDE;
  const double pi = std::numbers::pi;
  // Corners in the local screen frame, counter-clockwise on screen starting at
  // the top-right; a_in is the screen angle of the outward normal of the edge
  // that arrives at the corner.
  struct Corner {
    double x, y, a_in;
    int bit;
    bool vertical_in;
  };
  const Corner corners[4] = {
      {hx, -hy, 0.0, RECT_CHAMFER_TOP_RIGHT, true},
      {-hx, -hy, pi / 2.0, RECT_CHAMFER_TOP_LEFT, false},
      {-hx, hy, pi, RECT_CHAMFER_BOTTOM_LEFT, true},
      {hx, hy, 3.0 * pi / 2.0, RECT_CHAMFER_BOTTOM_RIGHT, false},
  };
  std::vector<VECTOR2I> pts;
  // All corner work is done in unrotated coordinates; rotation, translation and rounding happen
  // here.
  auto emit = [&](double lx, double ly) {
    pts.push_back(Round(t.Apply({centre.x + lx, centre.y + ly})));
  };
  for (const Corner& k : corners) {
    const double sxn = k.x > 0 ? 1.0 : -1.0;
    const double syn = k.y > 0 ? 1.0 : -1.0;
    // On a marked corner the chamfer replaces the rounding; unmarked corners still use the radius.
    if ((chamferCorners & k.bit) && chamfer > 0.0) {
      // The cut point on the arriving edge has to come first, or the outline would cross itself.
      // At the top-right corner the outline arrives up the right-hand side, so the point on that
      // side leads.
      if (k.vertical_in) {
        emit(k.x, k.y - syn * chamfer);
        emit(k.x - sxn * chamfer, k.y);
      } else {
        emit(k.x - sxn * chamfer, k.y);
        emit(k.x, k.y - syn * chamfer);
      }
    } else if (radius > 0.0) {
      std::vector<VECTOR2I> a;
      // The quarter arc is built around zero and shifted to the corner afterwards. Its segment
      // count is a quarter of the full circle rounded up: 32 gives 8, 33 gives 9.
      ArcPoints(a, {0, 0}, radius, k.a_in, pi / 2.0, maxError, onCurve, false,
                (FullCircleSegments(radius, maxError, onCurve) + 3) / 4);
      const double cx = k.x - sxn * radius, cy = k.y - syn * radius;
      for (auto& q : a) {
        emit(cx + static_cast<double>(q.x), cy + static_cast<double>(q.y));
      }
    } else {
      emit(k.x, k.y);
    }
  }
  std::vector<VECTOR2I> clean;
  for (const auto& p : pts) {
    if (clean.empty() || !(clean.back() == p)) clean.push_back(p);
  }
  while (clean.size() > 1 && clean.back() == clean.front()) clean.pop_back();
  // A shape that has collapsed to a point or a line adds nothing, not even its grown border.
  if (clean.size() < 3) return;
  // A band of twice the growth runs along the outline, so half of it lies outside and its round
  // ends round the corners. Band and rectangle go into out as overlapping polygons. This must come
  // before the next line, which moves clean away.
  if (grow > 0.0) AddThickPolyline(out, clean, true, 2.0 * grow, maxError, side);
  out.AddOutline(SHAPE_LINE_CHAIN(std::move(clean)));
}

std::vector<VECTOR2I> FlattenBezier(const std::vector<VECTOR2I>& ctrl, double maxError) {
  std::vector<VECTOR2I> out;
  // Any other number of control points is handed back as it is.
  if (ctrl.size() != 4) return ctrl;
  const DPoint p0 = ToD(ctrl[0]), p1 = ToD(ctrl[1]), p2 = ToD(ctrl[2]), p3 = ToD(ctrl[3]);
  // Segment count from the control polygon's second differences bounds the
  // flattening error of a cubic: err <= 3/4 * max|d2| / n^2 ... kept simple.
  const double d1 = std::hypot(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y);
  const double d2 = std::hypot(p1.x - 2 * p2.x + p3.x, p1.y - 2 * p2.y + p3.y);
  const double dd = std::max(d1, d2);
  // With a second difference of 12000 and an error of 10, the root of 900 gives 30 segments.
  // Evenly spaced control points on a line give 0, which the clamp below raises to 1.
  int n = static_cast<int>(std::ceil(std::sqrt(0.75 * dd / std::max(maxError, 1.0))));
  n = std::clamp(n, 1, 1000);
  // At t = 0 and t = 1 only the first or the last weight is left, so the curve starts and ends
  // exactly on its end points.
  for (int i = 0; i <= n; ++i) {
    const double t = static_cast<double>(i) / n;
    const double u = 1.0 - t;
    const double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
    out.push_back(Round({b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x,
                         b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y}));
  }
  return out;
}

}  // namespace detail

// --- layers ----------------------------------------------------------------------------

namespace {

struct NamedLayer {
  const char* name;
  PCB_LAYER_ID id;
};

constexpr NamedLayer kFixedLayers[] = {
    {"F.Cu", F_Cu},           {"B.Cu", B_Cu},           {"F.Mask", F_Mask},
    {"B.Mask", B_Mask},       {"F.SilkS", F_SilkS},     {"B.SilkS", B_SilkS},
    {"F.Adhes", F_Adhes},     {"B.Adhes", B_Adhes},     {"F.Paste", F_Paste},
    {"B.Paste", B_Paste},     {"Dwgs.User", Dwgs_User}, {"Cmts.User", Cmts_User},
    {"Eco1.User", Eco1_User}, {"Eco2.User", Eco2_User}, {"Edge.Cuts", Edge_Cuts},
    {"Margin", Margin},       {"B.CrtYd", B_CrtYd},     {"F.CrtYd", F_CrtYd},
    {"B.Fab", B_Fab},         {"F.Fab", F_Fab},         {"Rescue", Rescue},
};

// Names older files or other tools use for the same layers.
constexpr NamedLayer kAliases[] = {
    {"F.Silkscreen", F_SilkS}, {"B.Silkscreen", B_SilkS}, {"F.Adhesive", F_Adhes},
    {"B.Adhesive", B_Adhes},   {"F.Courtyard", F_CrtYd},  {"B.Courtyard", B_CrtYd},
    {"User.Drawings", Dwgs_User}, {"User.Comments", Cmts_User}, {"User.Eco1", Eco1_User},
    {"User.Eco2", Eco2_User},
};

bool ParseSmallInt(std::string_view s, int& v) {
  // Three digits at most, so the value cannot overflow. Leading zeros are accepted, and v may hold
  // a partial value after a failure.
  if (s.empty() || s.size() > 3) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

}  // namespace

bool IsCopperLayer(PCB_LAYER_ID id) { return id >= 0 && id <= InnerCu(MAX_INNER_CU) && id % 2 == 0; }

bool IsValidLayer(PCB_LAYER_ID id) { return !LayerName(id).empty(); }

std::string LayerName(PCB_LAYER_ID id) {
  if (id < 0 || id >= PCB_LAYER_ID_COUNT) return {};
  // Front and back are answered first so that they never reach the numbered form, where id 6 reads
  // as In2.Cu.
  if (id == F_Cu) return "F.Cu";
  if (id == B_Cu) return "B.Cu";
  if (IsCopperLayer(id)) return "In" + std::to_string((id - 2) / 2) + ".Cu";
  for (const auto& l : kFixedLayers) {
    if (l.id == id) return l.name;
  }
  // User layers take every second id: User_1 + 2 is "User.2". An id between two of them that has
  // no fixed name gets an empty string, which IsValidLayer reads as invalid.
  if (id >= User_1 && (id - User_1) % 2 == 0) {
    const int n = (id - User_1) / 2 + 1;
    if (n <= MAX_USER_LAYERS) return "User." + std::to_string(n);
  }
  return {};
}

PCB_LAYER_ID LayerIdFromName(std::string_view name) {
  for (const auto& l : kFixedLayers) {
    if (name == l.name) return l.id;
  }
  int n = 0;
  // "In" and ".Cu" take five characters, so a longer name leaves at least one for the number:
  // "In12.Cu" yields "12".
  if (name.size() > 5 && name.substr(0, 2) == "In" && name.substr(name.size() - 3) == ".Cu" &&
      ParseSmallInt(name.substr(2, name.size() - 5), n) && n >= 1 && n <= MAX_INNER_CU) {
    return InnerCu(n);
  }
  // A name such as "User.Drawings" fails the number test and ends as undefined here;
  // CanonicalLayer then finds it among the aliases.
  if (name.size() > 5 && name.substr(0, 5) == "User." && ParseSmallInt(name.substr(5), n) &&
      n >= 1 && n <= MAX_USER_LAYERS) {
    return UserLayer(n);
  }
  return UNDEFINED_LAYER;
}

PCB_LAYER_ID detail::CanonicalLayer(std::string_view name) {
  // Current names go first, and the aliases are tried only when that lookup fails.
  const PCB_LAYER_ID id = LayerIdFromName(name);
  if (id != UNDEFINED_LAYER) return id;
  for (const auto& l : kAliases) {
    if (name == l.name) return l.id;
  }
  return UNDEFINED_LAYER;
}

void LSET::set(PCB_LAYER_ID id) {
  if (id < 0 || id >= PCB_LAYER_ID_COUNT) return;
  // Word and bit come from the id: 70 is bit 6 of word 1. The one must be 64 bits wide, as
  // shifting a plain int that far is undefined. Ids out of range are ignored.
  bits_[id / 64] |= std::uint64_t{1} << (id % 64);
}

void LSET::reset(PCB_LAYER_ID id) {
  if (id < 0 || id >= PCB_LAYER_ID_COUNT) return;
  bits_[id / 64] &= ~(std::uint64_t{1} << (id % 64));
}

bool LSET::Contains(PCB_LAYER_ID id) const {
  if (id < 0 || id >= PCB_LAYER_ID_COUNT) return false;
  return (bits_[id / 64] >> (id % 64)) & 1u;
}

bool LSET::none() const { return bits_[0] == 0 && bits_[1] == 0; }

// Lists the copper layers present from front to back, the inner ones by number, whereas Seq goes
// by ascending id over all layers.
std::vector<PCB_LAYER_ID> LSET::CuStack() const {
  std::vector<PCB_LAYER_ID> out;
  if (Contains(F_Cu)) out.push_back(F_Cu);
  for (int n = 1; n <= MAX_INNER_CU; ++n) {
    if (Contains(InnerCu(n))) out.push_back(InnerCu(n));
  }
  if (Contains(B_Cu)) out.push_back(B_Cu);
  return out;
}

std::vector<PCB_LAYER_ID> LSET::Seq() const {
  std::vector<PCB_LAYER_ID> out;
  for (int id = 0; id < PCB_LAYER_ID_COUNT; ++id) {
    if (Contains(id)) out.push_back(id);
  }
  return out;
}

}  // namespace kicad
