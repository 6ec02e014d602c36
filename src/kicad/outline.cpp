// Board outline: the Edge.Cuts shapes chained into closed outlines with holes.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "kicad/detail.hpp"
#include "kicad/pcbnew.hpp"

namespace kicad {

namespace {

// Builds the board outline from the Edge.Cuts shapes of the board and its footprints.
// GetBoardPolygonOutlines runs the steps in order: EdgeCutsShapes collects, ShapeStrokes splits
// the shapes into closed rings and open pieces, ChainPieces joins the pieces into more rings in
// the same list, and NestRings sorts all rings into outlines and holes. One chain that stays open
// fails the whole call, and the error names its loose end in millimetres.
std::string Millimetres(std::int64_t nm) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(nm) / 1.0e6);
  return std::string(buf, r.ptr);
}

double Dist(VECTOR2I a, VECTOR2I b) {
  return std::hypot(static_cast<double>(a.x - b.x), static_cast<double>(a.y - b.y));
}

std::vector<const PCB_SHAPE*> EdgeCutsShapes(const std::vector<const BOARD_ITEM*>& drawings,
                                             const std::vector<const FOOTPRINT*>& footprints) {
  std::vector<const PCB_SHAPE*> shapes;
  auto take = [&](const BOARD_ITEM* item) {
    // The type check is what makes the static_cast valid; texts on Edge.Cuts are passed over.
    if (item->Type() == KICAD_T::PCB_SHAPE_T && item->GetLayer() == Edge_Cuts) {
      shapes.push_back(static_cast<const PCB_SHAPE*>(item));
    }
  };
  for (const BOARD_ITEM* d : drawings) take(d);
  for (const FOOTPRINT* fp : footprints) {
    for (const BOARD_ITEM* g : fp->GraphicalItems()) take(g);
  }
  return shapes;
}

// The shapes' centre lines: closed shapes as rings, the others as open
// pieces to be chained.
struct Strokes {
  std::vector<SHAPE_LINE_CHAIN> rings;
  std::vector<std::vector<VECTOR2I>> pieces;
};

Strokes ShapeStrokes(const std::vector<const PCB_SHAPE*>& shapes, int maxError,
                     int chainingEpsilon) {
  Strokes out;
  for (const PCB_SHAPE* s : shapes) {
    std::vector<VECTOR2I> pts = s->GetPolyline(maxError);
    switch (s->GetShape()) {
      // These kinds are closed by themselves and skip the chaining. End points within the
      // tolerance of the first are dropped, because a SHAPE_LINE_CHAIN must not repeat its start.
      case SHAPE_T::CIRCLE:
      case SHAPE_T::RECTANGLE:
      case SHAPE_T::POLY:
        while (pts.size() > 1 && Dist(pts.back(), pts.front()) <= chainingEpsilon) pts.pop_back();
        if (pts.size() >= 3) out.rings.emplace_back(std::move(pts));
        break;
      default:
        // A two-point piece of zero length is dropped, as it would only add a repeated point to a
        // chain.
        if (pts.size() >= 2 && !(pts.size() == 2 && pts[0] == pts[1])) out.pieces.push_back(std::move(pts));
        break;
    }
  }
  return out;
}

// Chains the open pieces end to end into rings appended to `rings`; the
// sentence naming where an outline stays open, or "" when all close.
std::string ChainPieces(const std::vector<std::vector<VECTOR2I>>& pieces, int chainingEpsilon,
                        std::vector<SHAPE_LINE_CHAIN>& rings) {
  std::vector<char> used(pieces.size(), 0);
  for (std::size_t s = 0; s < pieces.size(); ++s) {
    if (used[s]) continue;
    used[s] = 1;
    std::vector<VECTOR2I> chain = pieces[s];
    // Each round either uses up one more piece or returns the error, so the loop ends. A piece
    // whose own ends already meet skips it.
    while (Dist(chain.back(), chain.front()) > chainingEpsilon) {
      std::size_t best = pieces.size();
      bool reversed = false;
      // The search starts at the tolerance and compares with <=, so a gap of exactly
      // chainingEpsilon still joins.
      double best_d = static_cast<double>(chainingEpsilon);
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (used[k]) continue;
        const double d0 = Dist(pieces[k].front(), chain.back());
        const double d1 = Dist(pieces[k].back(), chain.back());
        if (d0 <= best_d) {
          best = k;
          reversed = false;
          best_d = d0;
        }
        // Takes the nearest free end, turning the piece round if its back is the closer one. With
        // a front 3000 away on one piece and a back 2000 away on the next, the second wins and is
        // reversed. When both ends of one piece are equally near, it stays as drawn.
        if (d1 < best_d || (best != k && d1 <= best_d)) {
          best = k;
          reversed = true;
          best_d = d1;
        }
      }
      if (best == pieces.size()) {
        const VECTOR2I e = chain.back();
        return "Board outline is not closed near (" + Millimetres(e.x) + " mm, " +
               Millimetres(e.y) + " mm).";
      }
      used[best] = 1;
      std::vector<VECTOR2I> next = pieces[best];
      if (reversed) std::reverse(next.begin(), next.end());
      // The first point of the next piece is skipped because it stands for the chain's current
      // end, which is kept even when the two differ by a small gap.
      chain.insert(chain.end(), next.begin() + 1, next.end());
    }
    chain.pop_back();  // the closing point repeats the start
    // Four lines of a square give 2 + 1 + 1 + 1 = 5 points, 4 after the pop. Chains with fewer
    // than three points enclose nothing and are left out without an error.
    if (chain.size() >= 3) rings.emplace_back(std::move(chain));
  }
  return "";
}

// Nesting: a ring inside another is its hole, an island in a hole a new
// outline, and so on.
SHAPE_POLY_SET NestRings(const std::vector<SHAPE_LINE_CHAIN>& rings) {
  SHAPE_POLY_SET outlines;
  std::vector<std::size_t> order(rings.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Largest first, so a ring that contains another comes before it and has its depth settled by
  // the time it is looked up.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return rings[a].Area() > rings[b].Area(); });
  std::vector<int> depth(rings.size(), 0);
  std::vector<int> parent(rings.size(), -1);
  std::vector<int> poly_of(rings.size(), -1);
  for (std::size_t oi = 0; oi < order.size(); ++oi) {
    const std::size_t i = order[oi];
    // One point stands for the whole ring, which relies on rings not crossing each other. It
    // exists because rings with fewer than three points were dropped earlier.
    const VECTOR2I probe = rings[i].CPoint(0);
    // Walks back from the next larger ring to the largest, so the first hit is the innermost ring
    // around this one. Areas 100, 50 and 10 nested in each other get depths 0, 1 and 2: outline,
    // hole, outline.
    for (std::size_t oj = oi; oj-- > 0;) {
      const std::size_t j = order[oj];
      if (rings[j].PointInside(probe)) {
        parent[i] = static_cast<int>(j);
        depth[i] = depth[j] + 1;
        break;
      }
    }
  }
  for (std::size_t i : order) {
    if (depth[i] % 2 == 0) {
      // The count before the append is the index the new outline will get.
      poly_of[i] = outlines.OutlineCount();
      outlines.AddOutline(rings[i]);
    }
  }
  for (std::size_t i : order) {
    // The parent of an odd ring has even depth, so the loop above has already set its poly_of and
    // it cannot be -1 here.
    if (depth[i] % 2 == 1) outlines.AddHole(rings[i], poly_of[static_cast<std::size_t>(parent[i])]);
  }
  return outlines;
}

}  // namespace

bool BOARD::GetBoardPolygonOutlines(SHAPE_POLY_SET& outlines, std::string* errorText,
                                    int maxError, int chainingEpsilon) const {
  outlines = SHAPE_POLY_SET();
  // Clears outlines on every failure, so a caller never sees a partial result.
  auto fail = [&](const std::string& why) {
    if (errorText) *errorText = why;
    outlines = SHAPE_POLY_SET();
    return false;
  };
  const std::vector<const PCB_SHAPE*> shapes = EdgeCutsShapes(drawings_, footprints_);
  if (shapes.empty()) return fail("Board has no Edge.Cuts outline.");
  Strokes strokes = ShapeStrokes(shapes, maxError, chainingEpsilon);
  const std::string open = ChainPieces(strokes.pieces, chainingEpsilon, strokes.rings);
  if (!open.empty()) return fail(open);
  // Reached when Edge.Cuts shapes exist but all were too small or degenerate to form a ring.
  if (strokes.rings.empty()) return fail("Board outline has no closed shape.");
  outlines = NestRings(strokes.rings);
  if (errorText) errorText->clear();
  return true;
}

}  // namespace kicad
