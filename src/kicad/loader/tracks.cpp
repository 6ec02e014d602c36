// Tracks, track arcs and vias, with the via padstacks and zone links.
#include <utility>

#include "kicad/loader/builder.hpp"

namespace kicad {

// Reads track segments, track arcs and vias into the board's single track list, in the order the
// calls come. ParseTrack tells arcs from segments by the node's head, while ParseVia also works
// out the via type, the layer span and the land sizes per layer. Zone links of vias are collected
// in zone_links_ rather than in the via.
void BoardBuilder::ParseTrack(Node n) {
  const bool arc = n.Head() == "arc";
  PCB_TRACK* t = arc ? Make<PCB_ARC>(n) : Make<PCB_TRACK>(n);
  t->start_ = XY(Require(n, "start"));
  t->end_ = XY(Require(n, "end"));
  if (arc) static_cast<PCB_ARC*>(t)->mid_ = XY(Require(n, "mid"));
  t->width_ = Mm(Require(n, "width").At(1), "width");
  t->layer_ = Layer(n);
  SetNet(t, n);
  b_.tracks_.push_back(t);
}

void BoardBuilder::ParseVia(Node n) {
  PCB_VIA* v = Make<PCB_VIA>(n);
  // A via has one point, so start and end are both its centre.
  v->start_ = v->end_ = XY(Require(n, "at"));
  v->width_ = Mm(Require(n, "size").At(1), "size");
  if (Node d = n.Child("drill")) v->drill_ = Mm(d.At(1), "drill");
  v->viatype_ = VIATYPE::THROUGH;
  for (Node c = n.At(1); c; c = c.Next()) {
    if (c.IsAtom() && c.Text() == "blind") v->viatype_ = VIATYPE::BLIND_BURIED;
    if (c.IsAtom() && c.Text() == "micro") v->viatype_ = VIATYPE::MICROVIA;
  }
  // The type may be a bare word in the via list or a child list; the child is read later and wins.
  // "buried" is known only in the child form.
  if (Node ty = n.Child("type")) {
    const std::string_view t = ty.AtomAt(1);
    if (t == "blind" || t == "buried") v->viatype_ = VIATYPE::BLIND_BURIED;
    if (t == "micro") v->viatype_ = VIATYPE::MICROVIA;
  }
  Node ls = Require(n, "layers");
  Node a = ls.At(1);
  PCB_LAYER_ID l1 = LayerByName(ls, Atom(a, "layers"));
  PCB_LAYER_ID l2 = a.Next() ? LayerByName(ls, Atom(a.Next(), "layers")) : l1;
  // Order by stack position (F.Cu first, B.Cu last).
  auto pos = [](PCB_LAYER_ID id) { return id == F_Cu ? -1 : id == B_Cu ? 1000 : id; };
  // Raw ids would sort wrongly, as B.Cu is 2 and In2.Cu is 6. For "B.Cu In2.Cu" the positions are
  // 1000 and 6, so they are swapped and In2.Cu becomes the top.
  if (pos(l2) < pos(l1)) std::swap(l1, l2);
  v->top_ = l1;
  v->bottom_ = l2;
  v->layer_ = l1;
  v->remove_unused_ = Flag(n, "remove_unused_layers");
  v->keep_end_ = Flag(n, "keep_end_layers");
  if (Node ps = n.Child("padstack")) {
    for (Node e : ps) {
      if (!e.Is("layer")) continue;
      const std::string_view name = Atom(e.At(1), "layer");
      Node sz = e.Child("size");
      // A layer entry without a size adds nothing, so the via's own width still applies there.
      if (!sz) continue;
      const std::int64_t w = Mm(sz.At(1), "size");
      if (name == "Inner") {
        for (int k = 1; k <= MAX_INNER_CU; ++k) v->layer_widths_.emplace_back(InnerCu(k), w);
      } else {
        v->layer_widths_.emplace_back(LayerByName(e, name), w);
      }
    }
  }
  SetNet(v, n);
  if (Node z = n.Child("zone_layer_connections")) {
    LSET s = Layers(z);
    zone_links_.emplace_back(v, s);
  }
  b_.tracks_.push_back(v);
}

}  // namespace kicad
