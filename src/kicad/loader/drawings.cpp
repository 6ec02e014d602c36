// Graphic shapes, texts, text boxes and dimensions, on the board or in a footprint.
#include <cmath>
#include <numbers>

#include "kicad/loader/builder.hpp"

namespace kicad {

// Older form: (start centre) (end arc start) (angle sweep degrees).
BoardBuilder::ArcEnds BoardBuilder::OlderFormArc(Node n) const {
  const DPoint c = detail::ToD(XY(Require(n, "start")));
  const DPoint p = detail::ToD(XY(Require(n, "end")));
  // The file's angle is negated before it is used as a sweep. An angle of 90 becomes -pi/2, so the
  // midpoint lies at a0 - pi/4 and the end at a0 - pi/2.
  const double sweep = -Number(Require(n, "angle").At(1), "angle") * std::numbers::pi / 180.0;
  const double r = std::hypot(p.x - c.x, p.y - c.y);
  const double a0 = detail::ScreenAngle(c, p);
  return {detail::Round(p), detail::Round(detail::Polar(c, r, a0 + sweep / 2)),
          detail::Round(detail::Polar(c, r, a0 + sweep))};
}

// The caller receives the shape and must place it itself, since nothing is added to the board's
// drawings here. A kind that matches no branch still returns a shape, with only parent, layer and
// width filled in.
PCB_SHAPE* BoardBuilder::ParseShape(Node n, const FOOTPRINT* fp, const Transform* t,
                                    std::string_view kind) {
  PCB_SHAPE* s = Make<PCB_SHAPE>(n);
  s->parent_ = fp;
  s->layer_ = Layer(n);
  s->width_ = StrokeWidth(n);
  // Points stay as written when t is null, otherwise each one is moved through the transform.
  auto map = [&](VECTOR2I p) { return t ? t->ApplyI(p) : p; };
  if (kind == "line") {
    s->shape_ = SHAPE_T::SEGMENT;
    s->start_ = map(XY(Require(n, "start")));
    s->end_ = map(XY(Require(n, "end")));
  } else if (kind == "rect") {
    s->shape_ = SHAPE_T::RECTANGLE;
    const VECTOR2I a = XY(Require(n, "start"));
    const VECTOR2I e = XY(Require(n, "end"));
    s->start_ = map(a);
    s->end_ = map(e);
    // The corners are formed in file coordinates and mapped one by one, so a rotating transform
    // turns the whole rectangle. With a = (0,0) and e = (4,2) they are (0,0), (4,0), (4,2), (0,2)
    // before mapping.
    s->points_ = {map(a), map({e.x, a.y}), map(e), map({a.x, e.y})};
    s->filled_ = Filled(n, false);
  } else if (kind == "circle") {
    s->shape_ = SHAPE_T::CIRCLE;
    // No radius is stored: it is the distance between start_, the centre, and end_.
    s->start_ = map(XY(Require(n, "center")));
    s->end_ = map(XY(Require(n, "end")));
    s->filled_ = Filled(n, false);
  } else if (kind == "arc") {
    s->shape_ = SHAPE_T::ARC;
    // The presence of "mid" decides between the three-point form and the older centre-and-angle
    // form.
    Node mid = n.Child("mid");
    if (mid) {
      s->start_ = map(XY(Require(n, "start")));
      s->mid_ = map(XY(mid));
      s->end_ = map(XY(Require(n, "end")));
    } else {
      // The conversion runs on unmapped coordinates, and only the finished points go through the
      // transform.
      const ArcEnds arc = OlderFormArc(n);
      s->start_ = map(arc.start);
      s->mid_ = map(arc.mid);
      s->end_ = map(arc.end);
    }
  } else if (kind == "poly") {
    s->shape_ = SHAPE_T::POLY;
    for (const auto& p : Points(Require(n, "pts"))) s->points_.push_back(map(p));
    s->filled_ = Filled(n, true);
    // front() needs a non-empty list, so an outline without points leaves start_ and end_
    // untouched.
    if (!s->points_.empty()) s->start_ = s->end_ = s->points_.front();
  } else if (kind == "curve") {
    s->shape_ = SHAPE_T::BEZIER;
    for (const auto& p : Points(Require(n, "pts"))) s->points_.push_back(map(p));
    // The count is checked before front() and back() are read.
    if (s->points_.size() != 4) Fail(n, "curve without four control points");
    s->start_ = s->points_.front();
    s->end_ = s->points_.back();
  }
  return s;
}

// textIndex is the position of the string within the node. Without an "at" child, position and
// angle keep their defaults.
PCB_TEXT* BoardBuilder::ParseText(Node n, const FOOTPRINT* fp, const Transform* t, int textIndex) {
  PCB_TEXT* x = Make<PCB_TEXT>(n);
  x->parent_ = fp;
  x->board_ = &b_;
  Node val = n.At(textIndex);
  x->text_ = std::string(Atom(val, n.Head()));
  Node at = n.Child("at");
  if (at) {
    const VECTOR2I local = XY(at);
    x->pos_ = t ? t->ApplyI(local) : local;
    Node a = at.At(3);
    // The slot after the coordinates may hold the word "unlocked" instead of an angle, and that
    // must not reach Number. The angle is stored as written; t does not alter it.
    if (a && a.IsAtom() && a.Text() != "unlocked") x->angle_ = Number(a, "at");
  }
  x->layer_ = Layer(n);
  bool hidden = Flag(n, "hide");
  if (Node e = n.Child("effects")) {
    // Either place can hide the text: the node itself or its effects.
    hidden = hidden || Flag(e, "hide");
    if (Node f = e.Child("font")) {
      if (Node sz = f.Child("size")) {
        // Height comes first in the file, then width; a lone value serves for both.
        x->size_.y = Mm(sz.At(1), "size");
        x->size_.x = sz.At(2) ? Mm(sz.At(2), "size") : x->size_.y;
      }
      if (Node th = f.Child("thickness")) x->thickness_ = Mm(th.At(1), "thickness");
    }
    if (Node j = e.Child("justify")) {
      // Each axis is set independently, a later word on the same axis wins, and unlisted words are
      // ignored.
      for (Node c = j.At(1); c; c = c.Next()) {
        const std::string_view v = c.Text();
        if (v == "left") x->hjust_ = TEXT_HJUSTIFY::LEFT;
        if (v == "right") x->hjust_ = TEXT_HJUSTIFY::RIGHT;
        if (v == "top") x->vjust_ = TEXT_VJUSTIFY::TOP;
        if (v == "bottom") x->vjust_ = TEXT_VJUSTIFY::BOTTOM;
        if (v == "mirror") x->mirrored_ = true;
      }
    }
  }
  x->visible_ = !hidden;
  return x;
}

// ParseText supplies string, layer and effects; the position and angle it finds are then replaced
// where the box gives its own.
PCB_TEXT* BoardBuilder::ParseTextBox(Node n, const FOOTPRINT* fp, const Transform* t) {
  PCB_TEXT* x = ParseText(n, fp, t, 1);
  x->is_box_ = true;
  auto map = [&](VECTOR2I p) { return t ? t->ApplyI(p) : p; };
  if (Node pts = n.Child("pts")) {
    for (const auto& p : Points(pts)) x->box_.push_back(map(p));
  } else {
    const VECTOR2I a = XY(Require(n, "start"));
    const VECTOR2I e = XY(Require(n, "end"));
    x->box_ = {map(a), map({e.x, a.y}), map(e), map({a.x, e.y})};
  }
  if (!x->box_.empty()) {
    BOX2I bb;
    for (const auto& p : x->box_) bb.Merge(p);
    // The text is anchored at the middle of the mapped corners' bounds, so corners from (0,0) to
    // (4,2) give (2,1).
    x->pos_ = {(bb.GetOrigin().x + bb.GetEnd().x) / 2, (bb.GetOrigin().y + bb.GetEnd().y) / 2};
  }
  if (Node a = n.Child("angle")) x->angle_ = Number(a.At(1), "angle");
  return x;
}

void BoardBuilder::ParseDimension(Node n) {
  // Shown as its measured line and its text.
  Node pts = n.Child("pts");
  if (!pts) return;
  const auto p = Points(pts);
  // This check precedes Make, so a dimension lacking two points creates no item.
  if (p.size() < 2) return;
  PCB_SHAPE* s = Make<PCB_SHAPE>(n);
  s->shape_ = SHAPE_T::SEGMENT;
  s->layer_ = Layer(n);
  DPoint a = detail::ToD(p[0]), e = detail::ToD(p[1]);
  if (Node h = n.Child("height")) {
    const double height = Number(h.At(1), "height") * 1e6;
    const double len = std::hypot(e.x - a.x, e.y - a.y);
    // Coincident points have no direction to offset along; skipping them avoids a division by
    // zero.
    if (len > 0) {
      // Offset to the side KiCad draws the crossbar on (to the left of a->e
      // in screen terms for a positive height).
      const double nx = (e.y - a.y) / len, ny = -(e.x - a.x) / len;
      // (nx, ny) has length one, so both ends move by exactly the height. For a = (0,0), e =
      // (10,0) and height 2 it is (0,-1), and the line shifts to y = -2.
      a = {a.x + nx * height, a.y + ny * height};
      e = {e.x + nx * height, e.y + ny * height};
    }
  }
  s->start_ = detail::Round(a);
  s->end_ = detail::Round(e);
  if (Node st = n.Child("style")) {
    if (Node th = st.Child("thickness")) s->width_ = Mm(th.At(1), "thickness");
  }
  // A width of zero at this point means the style gave none, so the stroke's width is used.
  if (s->width_ == 0) s->width_ = StrokeWidth(n);
  b_.drawings_.push_back(s);
  if (Node tx = n.Child("gr_text")) b_.drawings_.push_back(ParseText(tx, nullptr, nullptr, 1));
}

}  // namespace kicad
