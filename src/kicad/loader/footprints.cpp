// Footprints and their pads: pad shapes, custom primitives, drills and padstacks.
#include <cmath>
#include <memory>

#include "kicad/loader/builder.hpp"

namespace kicad {

// Turns a footprint node into a FOOTPRINT with its pads, texts, graphics and zones, and lists it
// on the board. ParseFootprint reads layer, position and angle first, builds a Transform from them
// and hands each list child to ParseFootprintItem, which picks a parser by the child's head.
// AddMissingFields runs after that, once parsed texts have had their chance to fill the reference
// and value slots. ParsePad sets the primary shape from the pad's own atoms, lets ParsePadShape
// refine it, then reruns ParsePadShape on a copy for each padstack layer. This works because
// ParsePadShape changes only what its node names.
void BoardBuilder::ParsePadShape(Node n, PAD_LAYER_SHAPE& s) {
  bool chamfer_seen = false;
  bool roundrect_token = s.shape == PAD_SHAPE::ROUNDRECT;
  for (Node c = n.At(1); c; c = c.Next()) {
    if (!c.IsList()) continue;
    const std::string_view h = c.Head();
    if (h == "shape") {
      const std::string_view v = c.AtomAt(1);
      if (v == "circle") s.shape = PAD_SHAPE::CIRCLE;
      else if (v == "rect") s.shape = PAD_SHAPE::RECTANGLE;
      else if (v == "oval") s.shape = PAD_SHAPE::OVAL;
      else if (v == "trapezoid") s.shape = PAD_SHAPE::TRAPEZOID;
      else if (v == "roundrect") s.shape = PAD_SHAPE::ROUNDRECT, roundrect_token = true;
      else if (v == "custom") s.shape = PAD_SHAPE::CUSTOM;
    } else if (h == "size") {
      s.size = XY(c);
    } else if (h == "offset") {
      s.offset = XY(c);
    } else if (h == "rect_delta") {
      s.delta = XY(c);
    } else if (h == "roundrect_rratio") {
      s.roundrect_ratio = Number(c.At(1), "roundrect_rratio");
    } else if (h == "chamfer_ratio") {
      s.chamfer_ratio = Number(c.At(1), "chamfer_ratio");
    } else if (h == "chamfer") {
      chamfer_seen = true;
      s.chamfer_corners = ChamferCorners(c);
    } else if (h == "options") {
      if (Node an = c.Child("anchor")) {
        // Any anchor other than rect is taken as a circle.
        s.anchor = an.AtomAt(1) == "rect" ? PAD_SHAPE::RECTANGLE : PAD_SHAPE::CIRCLE;
      }
    } else if (h == "primitives") {
      // Assignment replaces the whole list, so a padstack layer with its own primitives drops
      // those copied from the primary shape.
      s.primitives = ParsePrimitives(c);
    }
  }
  // Decided after the loop because the children may come in any order. A chamfer list that names
  // no known corner gives 0 and leaves the shape alone; circles, ovals, trapezoids and custom
  // shapes are not converted either.
  if (chamfer_seen && s.chamfer_corners != 0 &&
      (s.shape == PAD_SHAPE::ROUNDRECT || s.shape == PAD_SHAPE::RECTANGLE ||
       s.shape == PAD_SHAPE::CHAMFERED_RECT)) {
    // A plain rect with chamfers must keep its other corners square, but roundrect_ratio starts at
    // 0.25, so it is zeroed. A pad given as roundrect keeps its ratio and has both rounded and
    // chamfered corners.
    if (!roundrect_token) s.roundrect_ratio = 0.0;
    s.shape = PAD_SHAPE::CHAMFERED_RECT;
  }
}

// Builds a bit mask with OR, so order and repeats do not matter: top_left with bottom_right gives
// 1 | 8 = 9. Unknown words add nothing.
int BoardBuilder::ChamferCorners(Node chamfer) {
  int corners = 0;
  for (Node a = chamfer.At(1); a; a = a.Next()) {
    const std::string_view v = a.Text();
    if (v == "top_left") corners |= RECT_CHAMFER_TOP_LEFT;
    if (v == "top_right") corners |= RECT_CHAMFER_TOP_RIGHT;
    if (v == "bottom_left") corners |= RECT_CHAMFER_BOTTOM_LEFT;
    if (v == "bottom_right") corners |= RECT_CHAMFER_BOTTOM_RIGHT;
  }
  return corners;
}

std::vector<PAD_PRIMITIVE> BoardBuilder::ParsePrimitives(Node primitives) const {
  std::vector<PAD_PRIMITIVE> out;
  for (Node p = primitives.At(1); p; p = p.Next()) {
    if (!p.IsList()) continue;
    // Declared inside the loop so that no field of one primitive carries over into the next; kinds
    // that ParsePrimitive refuses are left out of the result.
    PAD_PRIMITIVE prim;
    if (ParsePrimitive(p, prim)) out.push_back(std::move(prim));
  }
  return out;
}

// False for a graphic kind a custom pad does not draw.
bool BoardBuilder::ParsePrimitive(Node p, PAD_PRIMITIVE& prim) const {
  const std::string_view ph = p.Head();
  // Read before the kinds are told apart, because the circle and rect branches compare it with 0
  // to choose what they pass to Filled.
  prim.width = StrokeWidth(p);
  if (ph == "gr_line") {
    prim.kind = PAD_PRIMITIVE::Kind::SEGMENT;
    prim.start = XY(Require(p, "start"));
    prim.end = XY(Require(p, "end"));
  } else if (ph == "gr_arc") {
    prim.kind = PAD_PRIMITIVE::Kind::ARC;
    // Both arc forms end up as start, mid and end: one with a mid point is read directly, one
    // without is converted by OlderFormArc.
    if (Node mid = p.Child("mid")) {
      prim.start = XY(Require(p, "start"));
      prim.mid = XY(mid);
      prim.end = XY(Require(p, "end"));
    } else {
      const ArcEnds arc = OlderFormArc(p);
      prim.start = arc.start;
      prim.mid = arc.mid;
      prim.end = arc.end;
    }
  } else if (ph == "gr_circle") {
    prim.kind = PAD_PRIMITIVE::Kind::CIRCLE;
    prim.center = XY(Require(p, "center"));
    // The end of a circle is a point on it, so the radius is its distance from the centre: centre
    // (0, 0) and end (300000, 400000) give 500000.
    const VECTOR2I e = XY(Require(p, "end"));
    prim.radius = std::llround(std::hypot(static_cast<double>(e.x - prim.center.x),
                                          static_cast<double>(e.y - prim.center.y)));
    prim.filled = Filled(p, prim.width == 0);
  } else if (ph == "gr_rect") {
    prim.kind = PAD_PRIMITIVE::Kind::RECT;
    prim.start = XY(Require(p, "start"));
    prim.end = XY(Require(p, "end"));
    prim.filled = Filled(p, prim.width == 0);
  } else if (ph == "gr_poly") {
    prim.kind = PAD_PRIMITIVE::Kind::POLY;
    prim.points = Points(Require(p, "pts"));
    prim.filled = Filled(p, true);
  } else if (ph == "gr_curve" || ph == "gr_bezier") {
    prim.kind = PAD_PRIMITIVE::Kind::BEZIER;
    prim.points = Points(Require(p, "pts"));
    // The points are start, two control points and end, so any other count is an error.
    if (prim.points.size() != 4) Fail(p, "curve without four control points");
  } else {
    return false;
  }
  return true;
}

// Reads one pad and lists it both under its footprint and on the board. The steps depend on their
// order: the primary shape must be complete, drill offset included, before the padstack copies it.
void BoardBuilder::ParsePad(Node n, FOOTPRINT* fp, const Transform& t) {
  PAD* p = Make<PAD>(n);
  p->parent_ = fp;
  p->number_ = std::string(Atom(n.At(1), "pad"));
  const std::string_view type = Atom(n.At(2), "pad");
  if (type == "thru_hole") p->attrib_ = PAD_ATTRIB::PTH;
  else if (type == "np_thru_hole") p->attrib_ = PAD_ATTRIB::NPTH;
  else if (type == "smd") p->attrib_ = PAD_ATTRIB::SMD;
  else if (type == "connect") p->attrib_ = PAD_ATTRIB::CONN;
  else Fail(n, "unknown pad type " + Quote(type));
  // This reference points into shapes_, which may reallocate when the padstack loop appends to it,
  // so s must not be used from there on.
  PAD_LAYER_SHAPE& s = p->shapes_.front().second;
  const std::string_view shape = Atom(n.At(3), "pad");
  if (shape == "circle") s.shape = PAD_SHAPE::CIRCLE;
  else if (shape == "rect") s.shape = PAD_SHAPE::RECTANGLE;
  else if (shape == "oval") s.shape = PAD_SHAPE::OVAL;
  else if (shape == "trapezoid") s.shape = PAD_SHAPE::TRAPEZOID;
  else if (shape == "roundrect") s.shape = PAD_SHAPE::ROUNDRECT;
  else if (shape == "custom") s.shape = PAD_SHAPE::CUSTOM;
  else Fail(n, "unknown pad shape " + Quote(shape));
  Node at = Require(n, "at");
  p->pos_ = t.ApplyI(XY(at));
  // The angle is stored as written, without adding the footprint's, because the file already gives
  // it as an absolute one; only the position goes through t.
  if (Node a = at.At(3); a && a.IsAtom()) p->orient_ = Number(a, "at");
  // ParsePadShape reads the size as well, but would let a pad without one pass; Require makes it
  // mandatory.
  s.size = XY(Require(n, "size"));
  ParsePadShape(n, s);
  if (Node d = n.Child("drill")) {
    std::vector<std::int64_t> nums;
    for (Node c = d.At(1); c; c = c.Next()) {
      if (c.IsAtom()) {
        if (c.Text() == "oval") {
          p->drill_shape_ = PAD_DRILL_SHAPE::OBLONG;
        } else {
          nums.push_back(Mm(c, "drill"));
        }
      } else if (c.Head() == "offset") {
        // An offset inside the drill list moves the copper relative to the hole, so it belongs to
        // the shape and not to the drill.
        s.offset = XY(c);
      }
    }
    // One number means a round hole and two give x and y: "0.8" becomes (800000, 800000), "oval 1
    // 0.6" becomes (1000000, 600000). Without a number drill_ stays (0, 0), which means no hole.
    if (!nums.empty()) p->drill_ = {nums[0], nums.size() > 1 ? nums[1] : nums[0]};
  }
  if (Node ls = n.Child("layers")) p->layers_ = Layers(ls);
  p->remove_unused_ = Flag(n, "remove_unused_layers");
  p->keep_end_ = Flag(n, "keep_end_layers");
  if (Node pf = n.Child("pinfunction")) p->pinfunction_ = std::string(pf.AtomAt(1));
  if (Node pt = n.Child("pintype")) p->pintype_ = std::string(pt.AtomAt(1));
  if (Node ps = n.Child("padstack")) {
    for (Node e : ps) {
      if (!e.Is("layer")) continue;
      const std::string_view lname = Atom(e.At(1), "layer");
      // Each layer starts from a copy of the primary shape, not of the previous layer, so an entry
      // that gives only a size keeps the primary form, offset and ratios.
      PAD_LAYER_SHAPE ls = p->shapes_.front().second;
      ParsePadShape(e, ls);
      if (lname == "Inner") {
        // One "Inner" entry covers In1.Cu to In30.Cu, ids 4 to 62, however many copper layers the
        // board has.
        for (int k = 1; k <= MAX_INNER_CU; ++k) p->shapes_.emplace_back(InnerCu(k), ls);
      } else {
        p->shapes_.emplace_back(LayerByName(e, lname), ls);
      }
    }
  }
  SetNet(p, n);
  if (Node z = n.Child("zone_layer_connections")) zone_links_.emplace_back(p, Layers(z));
  fp->pads_.push_back(p);
  b_.pads_.push_back(p);
}

void BoardBuilder::ParseFootprint(Node n) {
  FOOTPRINT* fp = Make<FOOTPRINT>(n);
  if (Node id = n.At(1); id && id.IsAtom()) fp->fpid_ = std::string(id.Text());
  fp->layer_ = Layer(n);
  // A footprint without a usable layer counts as being on the front, which also decides the
  // silkscreen side in AddMissingFields.
  if (fp->layer_ == UNDEFINED_LAYER) fp->layer_ = F_Cu;
  if (Node at = n.Child("at")) {
    fp->pos_ = XY(at);
    if (Node a = at.At(3); a && a.IsAtom()) fp->orient_ = Number(a, "at");
  }
  if (Node attr = n.Child("attr")) {
    for (Node c = attr.At(1); c; c = c.Next()) {
      if (c.IsAtom() && c.Text() == "smd") fp->attr_smd_ = true;
      if (c.IsAtom() && c.Text() == "through_hole") fp->attr_tht_ = true;
    }
  }
  // Only the presence of the list counts here, not the pad groups in it.
  fp->net_tie_ = static_cast<bool>(n.Child("net_tie_pad_groups"));
  // Must follow the reading of position and angle, since the children are placed with these
  // values.
  const Transform t = Transform::Make(fp->pos_, fp->orient_);
  for (Node c = n.At(1); c; c = c.Next()) {
    if (c.IsList()) ParseFootprintItem(c, fp, t);
  }
  AddMissingFields(fp);
  b_.footprints_.push_back(fp);
}

// Sends one child to its parser and files the result in the right list of the footprint. Heads it
// does not know, such as at or layer, fall through without effect.
void BoardBuilder::ParseFootprintItem(Node c, FOOTPRINT* fp, const Transform& t) {
  const std::string_view h = c.Head();
  if (h == "pad") {
    ParsePad(c, fp, t);
  } else if (h == "fp_text") {
    PCB_TEXT* x = ParseText(c, fp, &t, 2);
    const std::string_view kind = c.AtomAt(1);
    if (kind == "reference") {
      x->field_ = "Reference";
      fp->reference_ = x;
    } else if (kind == "value") {
      x->field_ = "Value";
      fp->value_ = x;
    } else {
      fp->graphics_.push_back(x);
    }
  } else if (h == "property") {
    const std::string key(Atom(c.At(1), "property"));
    const std::string value(c.At(2) ? Atom(c.At(2), "property") : std::string_view());
    // Every property is recorded as a name and value pair, but only one with a position also
    // becomes a text. Such texts never enter graphics_, even when they are neither Reference nor
    // Value.
    fp->properties_.emplace_back(key, value);
    if (c.Child("at")) {
      PCB_TEXT* x = ParseText(c, fp, &t, 2);
      x->field_ = key;
      if (key == "Reference") fp->reference_ = x;
      else if (key == "Value") fp->value_ = x;
    }
  } else if (h == "fp_text_box") {
    fp->graphics_.push_back(ParseTextBox(c, fp, &t));
  } else if (h.size() > 3 && h.substr(0, 3) == "fp_") {
    // The prefix is cut off, so "fp_line" is passed on as "line"; other fp_ heads are ignored.
    const std::string_view kind = h.substr(3);
    if (kind == "line" || kind == "rect" || kind == "circle" || kind == "arc" ||
        kind == "poly" || kind == "curve") {
      fp->graphics_.push_back(ParseShape(c, fp, &t, kind));
    }
  } else if (h == "zone") {
    // Footprint zones are saved in board coordinates, unlike the graphics.
    ParseZone(c, fp, nullptr);
  }
}

// Fields missing from the file become empty hidden texts, so Reference()
// and Value() always answer.
void BoardBuilder::AddMissingFields(FOOTPRINT* fp) {
  for (const PCB_TEXT** slot : {&fp->reference_, &fp->value_}) {
    if (*slot) continue;
    // Made by hand rather than with Make, which takes a file node that these texts do not have;
    // parent, board and owner must therefore be set here.
    auto x = std::make_unique<PCB_TEXT>();
    x->parent_ = fp;
    x->board_ = &b_;
    x->pos_ = fp->pos_;
    x->layer_ = fp->layer_ == B_Cu ? B_SilkS : F_SilkS;
    x->visible_ = false;
    x->field_ = slot == &fp->reference_ ? "Reference" : "Value";
    // Derived from the footprint's id, so the same file gives the same ids on every load and the
    // two texts stay distinct.
    x->m_Uuid.text = fp->m_Uuid.text + (slot == &fp->reference_ ? "-ref" : "-val");
    *slot = x.get();
    // The slot takes the raw pointer before this move, after which x is null; owned_ then keeps
    // the text alive for the board's lifetime.
    b_.owned_.push_back(std::move(x));
  }
}

}  // namespace kicad
