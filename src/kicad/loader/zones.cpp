// Zones: outline, cut-outs, layers and the fills as stored.
#include <algorithm>

#include "kicad/loader/builder.hpp"

namespace kicad {

// Reads one zone with its layers, flags, outline and stored fills, then lists it under its
// footprint, or on the board when fp is null. The layers come first because the main layer is
// chosen from them, and that layer serves fills that name none. Points pass through t only when
// one is given; ParseFootprintItem passes null.
void BoardBuilder::ParseZone(Node n, const FOOTPRINT* fp, const Transform* t) {
  ZONE* z = Make<ZONE>(n);
  z->parent_ = fp;
  SetNet(z, n);
  if (Node l = n.Child("layers")) {
    z->layers_ = Layers(l);
  } else if (Node l1 = n.Child("layer")) {
    AddLayerSpec(z->layers_, l1, Atom(l1.At(1), "layer"));
  }
  const auto seq = z->layers_.Seq();
  // The main layer is the first copper layer in stack order, else the lowest id. With B.Cu (2) and
  // In1.Cu (4) the lowest id would be B.Cu, but the stack puts In1.Cu first.
  z->layer_ = seq.empty() ? UNDEFINED_LAYER : (z->layers_.CuStack().empty() ? seq.front() : z->layers_.CuStack().front());
  if (Node nm = n.Child("name")) z->name_ = std::string(nm.AtomAt(1));
  if (Node pr = n.Child("priority")) z->priority_ = Int(pr.At(1), "priority");
  z->rule_area_ = static_cast<bool>(n.Child("keepout"));
  if (Node ra = n.Child("rule_area")) z->rule_area_ = true;
  if (Node at = n.Child("attr")) z->teardrop_ = static_cast<bool>(at.Child("teardrop"));
  if (Node f = n.Child("fill")) {
    for (Node c = f.At(1); c; c = c.Next()) {
      if (c.IsAtom() && (c.Text() == "yes" || c.Text() == "true")) z->filled_ = true;
    }
  }
  auto map = [&](std::vector<VECTOR2I> pts) {
    if (t) {
      for (auto& p : pts) p = t->ApplyI(p);
    }
    return pts;
  };
  bool first = true;
  for (Node c = n.At(1); c; c = c.Next()) {
    if (!c.IsList()) continue;
    const std::string_view h = c.Head();
    if (h == "polygon") {
      Node pts = Require(c, "pts");
      SHAPE_LINE_CHAIN chain(map(Points(pts)));
      // The first polygon is the main outline. A later one whose first point lies in or on outline
      // 0 becomes its hole, and any other a further outline; only that one point is tested.
      if (first || z->outline_.IsEmpty()) {
        z->outline_.AddOutline(std::move(chain));
        first = false;
      } else if (!chain.CPoints().empty() && z->outline_.Outline(0).PointInside(chain.CPoint(0))) {
        z->outline_.AddHole(std::move(chain), 0);
      } else {
        z->outline_.AddOutline(std::move(chain));
      }
    } else if (h == "filled_polygon") {
      PCB_LAYER_ID layer = z->layer_;
      if (Node l = c.Child("layer")) layer = LayerByName(l, Atom(l.At(1), "layer"));
      Node pts = Require(c, "pts");
      SHAPE_LINE_CHAIN chain(map(Points(pts)));
      // Fills are grouped by layer, so several filled polygons on one layer become outlines of the
      // same set.
      auto it = std::find_if(z->fills_.begin(), z->fills_.end(),
                             [&](const auto& e) { return e.first == layer; });
      if (it == z->fills_.end()) {
        z->fills_.emplace_back(layer, SHAPE_POLY_SET());
        // Appending may reallocate fills_ and invalidate the iterator, so it is taken again from
        // the end.
        it = z->fills_.end() - 1;
      }
      if (chain.PointCount() > 0) it->second.AddOutline(std::move(chain));
    }
  }
  std::sort(z->fills_.begin(), z->fills_.end(),
            [](const auto& a, const auto& b2) { return a.first < b2.first; });
  if (fp) {
    // The footprint arrives as const because parent_ stores it that way, yet its zone list has to
    // grow during loading.
    const_cast<FOOTPRINT*>(fp)->zones_.push_back(z);
  } else {
    b_.zones_.push_back(z);
  }
}

}  // namespace kicad
