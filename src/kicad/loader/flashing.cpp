// Which layers a via or pad has a land on, once every item of the board is known.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <unordered_map>

#include "kicad/loader/builder.hpp"

namespace kicad {

namespace {

// Projects p onto the line through a and b, then clamps to the segment. For p = (5,3), a = (0,0),
// b = (4,0), t is 20/16 = 1.25, clamped to 1, and the distance is hypot(1,3), about 3.16.
double SegmentDistance(VECTOR2I p, VECTOR2I a, VECTOR2I b) {
  const double px = static_cast<double>(p.x), py = static_cast<double>(p.y);
  const double ax = static_cast<double>(a.x), ay = static_cast<double>(a.y);
  const double dx = static_cast<double>(b.x) - ax, dy = static_cast<double>(b.y) - ay;
  const double len2 = dx * dx + dy * dy;
  // A zero-length segment would divide by zero; t = 0 makes it the distance to a.
  double t = len2 > 0.0 ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

double PointDistance(VECTOR2I p, VECTOR2I q) {
  return std::hypot(static_cast<double>(p.x - q.x), static_cast<double>(p.y - q.y));
}

// Even-odd point test over every chain of a polygon set (outlines, holes and
// the slits of fractured fills alike), with the edges binned by height.
class FillIndex {
 public:
  // Each edge is entered in every height band it spans, so a query has to look through one band
  // only.
  explicit FillIndex(const SHAPE_POLY_SET& set) {
    box_ = set.BBox();
    for (const auto& poly : set.Polygons()) {
      AddChain(poly.outline);
      for (const auto& h : poly.holes) AddChain(h);
    }
    // Leaves bins_ empty, which Contains takes as "nothing inside".
    if (edges_.empty() || box_.IsEmpty()) return;
    // Aims at about eight edges per band, within 1 to 4096 bands: 80 edges give 10 bands, and 10
    // edges give 1.
    bands_ = std::clamp<int>(static_cast<int>(edges_.size() / 8), 1, 4096);
    y0_ = static_cast<double>(box_.GetOrigin().y);
    // The floor of 1.0 keeps the division below valid for a box without height.
    const double hgt = std::max(1.0, static_cast<double>(box_.GetHeight()));
    scale_ = bands_ / hgt;
    bins_.assign(static_cast<std::size_t>(bands_), {});
    for (std::size_t i = 0; i < edges_.size(); ++i) {
      const Edge& e = edges_[i];
      const int b0 = Band(std::min(e.y1, e.y2));
      const int b1 = Band(std::max(e.y1, e.y2));
      for (int b = b0; b <= b1; ++b) bins_[static_cast<std::size_t>(b)].push_back(static_cast<std::uint32_t>(i));
    }
  }

  // Counts the edges crossed by a ray running from p towards larger x; an odd count means inside.
  bool Contains(VECTOR2I p) const {
    if (!box_.Contains(p) || bins_.empty()) return false;
    const double px = static_cast<double>(p.x), py = static_cast<double>(p.y);
    bool inside = false;
    for (std::uint32_t i : bins_[static_cast<std::size_t>(Band(py))]) {
      const Edge& e = edges_[i];
      // One end must be strictly above py and the other not, so a vertex shared by two edges of a
      // passing outline is counted once. It also rules out y1 == y2, which the division below
      // relies on.
      if ((e.y1 > py) != (e.y2 > py)) {
        const double x = e.x1 + (py - e.y1) * (e.x2 - e.x1) / (e.y2 - e.y1);
        if (px < x) inside = !inside;
      }
    }
    return inside;
  }

 private:
  struct Edge {
    double x1, y1, x2, y2;
  };
  void AddChain(const SHAPE_LINE_CHAIN& c) {
    const auto& pts = c.CPoints();
    for (std::size_t i = 0, n = pts.size(); i < n; ++i) {
      // The modulo closes the chain by joining the last point to the first.
      const VECTOR2I a = pts[i], b = pts[(i + 1) % n];
      // A horizontal edge can never pass the crossing test in Contains, so leaving it out changes
      // no answer.
      if (a.y == b.y) continue;
      edges_.push_back({static_cast<double>(a.x), static_cast<double>(a.y), static_cast<double>(b.x),
                        static_cast<double>(b.y)});
    }
  }
  int Band(double y) const {
    // The clamp catches the far border: with y0_ = 0, height 100 and 4 bands, y = 100 computes to
    // 4 and is put in band 3. Building and querying must share this mapping, or edges would be
    // missed.
    return std::clamp(static_cast<int>((y - y0_) * scale_), 0, bands_ - 1);
  }
  BOX2I box_;
  std::vector<Edge> edges_;
  // Holds indexes into edges_, so the edge list must not change once the bins are built.
  std::vector<std::vector<std::uint32_t>> bins_;
  int bands_ = 0;
  double y0_ = 0.0, scale_ = 1.0;
};

// Works polygon by polygon, unlike FillIndex: p counts if it is in some outline and in none of
// that same polygon's holes. Nothing is cached, so each call walks the set.
bool SetContains(const SHAPE_POLY_SET& set, VECTOR2I p) {
  bool inside = false;
  for (const auto& poly : set.Polygons()) {
    if (poly.outline.PointInside(p)) {
      bool in_hole = false;
      for (const auto& h : poly.holes) in_hole = in_hole || h.PointInside(p);
      if (!in_hole) inside = true;
    }
  }
  return inside;
}

}  // namespace

// Same-net items by kind, and what the file says links a zone to a via or
// pad: what deciding one land needs to know of the rest of the board.
struct BoardBuilder::Connectivity {
  // Copper layers in stack order; stack_pos is the reverse lookup.
  std::vector<PCB_LAYER_ID> cu;
  std::vector<int> stack_pos;  // by layer id: position in the copper stack, -1 if none
  // The four by-net maps hold only items with a net above zero.
  std::unordered_map<int, std::vector<const PCB_TRACK*>> tracks_by_net;
  std::unordered_map<int, std::vector<PCB_VIA*>> vias_by_net;
  std::unordered_map<int, std::vector<PAD*>> pads_by_net;
  std::unordered_map<int, std::vector<const ZONE*>> zones_by_net;
  // These two lists also include items without a net, because each via and pad needs its lands
  // resolved.
  std::vector<PCB_VIA*> vias;
  std::vector<PAD*> pads;
  std::unordered_map<const BOARD_CONNECTED_ITEM*, LSET> links;
  // Fill indexes are built on first use, per zone and layer.
  std::map<std::pair<const ZONE*, PCB_LAYER_ID>, std::unique_ptr<FillIndex>> fill_index;
};

void BoardBuilder::ResolveFlashing() {
  Connectivity c = CollectConnectivity();
  // Pads first: their lands do not depend on vias' lands.
  for (PAD* p : c.pads) ResolvePadLands(*p, c);
  // ViaLandReached skips pads that have no land on the layer, so the pad results must be complete
  // by now.
  for (PCB_VIA* v : c.vias) ResolveViaLands(*v, c);
}

BoardBuilder::Connectivity BoardBuilder::CollectConnectivity() const {
  Connectivity c;
  c.cu = b_.enabled_.CuStack();
  // Sized for every layer id so that an id can index it directly; layers outside the enabled
  // copper stay at -1.
  c.stack_pos.assign(PCB_LAYER_ID_COUNT, -1);
  for (std::size_t i = 0; i < c.cu.size(); ++i) c.stack_pos[static_cast<std::size_t>(c.cu[i])] = static_cast<int>(i);
  for (auto& owned : b_.owned_) {
    BOARD_ITEM* it = owned.get();
    switch (it->Type()) {
      case KICAD_T::PCB_TRACE_T:
      case KICAD_T::PCB_ARC_T: {
        auto* t = static_cast<PCB_TRACK*>(it);
        // Items without a net are left out, as sharing "no net" does not make two items connected.
        if (t->netcode_ > 0) c.tracks_by_net[t->netcode_].push_back(t);
        break;
      }
      case KICAD_T::PCB_VIA_T: {
        auto* v = static_cast<PCB_VIA*>(it);
        c.vias.push_back(v);
        if (v->netcode_ > 0) c.vias_by_net[v->netcode_].push_back(v);
        break;
      }
      case KICAD_T::PCB_PAD_T: {
        auto* p = static_cast<PAD*>(it);
        c.pads.push_back(p);
        if (p->netcode_ > 0) c.pads_by_net[p->netcode_].push_back(p);
        break;
      }
      case KICAD_T::PCB_ZONE_T: {
        auto* z = static_cast<ZONE*>(it);
        if (!z->rule_area_ && z->netcode_ > 0) c.zones_by_net[z->netcode_].push_back(z);
        break;
      }
      default:
        break;
    }
  }
  for (const auto& [item, set] : zone_links_) c.links[item] = set;
  return c;
}

// Only the point itself is tested: a fill that overlaps a land but misses its centre does not
// count.
bool BoardBuilder::ZoneCovers(Connectivity& c, int net, PCB_LAYER_ID layer, VECTOR2I p) {
  auto it = c.zones_by_net.find(net);
  if (it == c.zones_by_net.end()) return false;
  for (const ZONE* z : it->second) {
    if (!z->layers_.Contains(layer) || !z->HasFilledPolysForLayer(layer)) continue;
    // The lookup creates an empty slot the first time, which is then filled and reused by later
    // vias and pads. This is why c is not const here.
    auto& idx = c.fill_index[{z, layer}];
    if (!idx) idx = std::make_unique<FillIndex>(z->GetFilledPolysList(layer));
    if (idx->Contains(p)) return true;
  }
  return false;
}

// True if an end of the track lies within reach of p, or if p lies within half the track's width
// of its centre line. A track 200000 wide thus touches points up to 100000 away from that line.
bool BoardBuilder::TrackTouches(const PCB_TRACK& t, VECTOR2I p, double reach) {
  if (PointDistance(t.start_, p) <= reach || PointDistance(t.end_, p) <= reach) return true;
  const double hw = static_cast<double>(t.width_) / 2.0;
  if (t.Type() == KICAD_T::PCB_ARC_T) {
    const VECTOR2I m = static_cast<const PCB_ARC&>(t).mid_;
    // An arc is approximated by its two chords, start to mid and mid to end.
    return SegmentDistance(p, t.start_, m) <= hw || SegmentDistance(p, m, t.end_) <= hw;
  }
  return SegmentDistance(p, t.start_, t.end_) <= hw;
}

bool BoardBuilder::Linked(const Connectivity& c, const BOARD_CONNECTED_ITEM* item,
                          PCB_LAYER_ID layer) {
  auto it = c.links.find(item);
  return it != c.links.end() && it->second.Contains(layer);
}

void BoardBuilder::ResolvePadLands(PAD& p, Connectivity& c) {
  // Per layer, 0 means the pad is not on that copper layer, 1 that it is there without a land, and
  // 2 that it has a land.
  p.flashed_.assign(PCB_LAYER_ID_COUNT, 0);
  for (PCB_LAYER_ID l : c.cu) {
    if (!p.layers_.Contains(l)) continue;
    p.flashed_[static_cast<std::size_t>(l)] = PadFlashes(p, l, c) ? 2 : 1;
  }
}

bool BoardBuilder::PadFlashes(const PAD& p, PCB_LAYER_ID l, Connectivity& c) {
  if (p.attrib_ == PAD_ATTRIB::NPTH) {
    // A bare mechanical hole has no copper ring.
    const PAD_LAYER_SHAPE& s = p.ShapeOn(l);
    // A ring exists when the shape exceeds the drill in at least one direction: 3 x 3 around a 3 x
    // 3 drill gives none, 3.5 x 3 gives one. A drill with no width counts as having copper.
    return !(s.size.x <= p.drill_.x && s.size.y <= p.drill_.y) || p.drill_.x <= 0;
  }
  const bool is_end = l == F_Cu || l == B_Cu;
  // Only a plated through pad with removal switched on goes on to the connection tests, and with
  // keep_end_ set its outer layers are exempt.
  if (!(p.remove_unused_ && p.attrib_ == PAD_ATTRIB::PTH && !(p.keep_end_ && is_end))) return true;
  if (p.netcode_ <= 0) return false;
  // The zone test comes last, as it may have to build a fill index.
  return PadLandReached(p, l, c) || Linked(c, &p, l) || ZoneCovers(c, p.netcode_, l, p.pos_);
}

// A track of the net ending in the pad's copper (or passing its anchor), or a
// via of the net spanning the layer with its centre in that copper.
bool BoardBuilder::PadLandReached(const PAD& p, PCB_LAYER_ID l, const Connectivity& c) {
  SHAPE_POLY_SET shape;
  p.TransformShapeToPolygon(shape, l, 0, 5000, ERROR_OUTSIDE);
  if (auto it = c.tracks_by_net.find(p.netcode_); it != c.tracks_by_net.end()) {
    for (const PCB_TRACK* t : it->second) {
      if (t->layer_ != l) continue;
      // A reach of zero limits the last test to tracks whose width covers the anchor, or that end
      // exactly on it.
      if (SetContains(shape, t->start_) || SetContains(shape, t->end_) ||
          TrackTouches(*t, p.pos_, 0.0)) {
        return true;
      }
    }
  }
  if (auto it = c.vias_by_net.find(p.netcode_); it != c.vias_by_net.end()) {
    for (const PCB_VIA* v : it->second) {
      const int a = c.stack_pos[static_cast<std::size_t>(v->top_)];
      const int b = c.stack_pos[static_cast<std::size_t>(v->bottom_)];
      const int k = c.stack_pos[static_cast<std::size_t>(l)];
      // Positions in the stack are compared, not layer ids, and min and max allow either order of
      // top and bottom. A via from position 0 to 2 is skipped for a layer at 3.
      if (a < 0 || b < 0 || k < std::min(a, b) || k > std::max(a, b)) continue;
      if (SetContains(shape, v->start_)) return true;
    }
  }
  return false;
}

void BoardBuilder::ResolveViaLands(PCB_VIA& v, Connectivity& c) {
  v.flashed_.assign(PCB_LAYER_ID_COUNT, 0);
  // Raising a negative id to 0 only keeps the index in range; the check below still rejects such a
  // via, leaving all its flags at 0.
  const int a = c.stack_pos[static_cast<std::size_t>(std::max(v.top_, 0))];
  const int b = c.stack_pos[static_cast<std::size_t>(std::max(v.bottom_, 0))];
  if (v.top_ < 0 || v.bottom_ < 0 || a < 0 || b < 0) return;
  // Only layers between the via's own ends are visited, so a blind or buried via keeps 0
  // elsewhere.
  for (int k = std::min(a, b); k <= std::max(a, b); ++k) {
    const PCB_LAYER_ID l = c.cu[static_cast<std::size_t>(k)];
    v.flashed_[static_cast<std::size_t>(l)] = ViaFlashes(v, l, c) ? 2 : 1;
  }
}

bool BoardBuilder::ViaFlashes(const PCB_VIA& v, PCB_LAYER_ID l, Connectivity& c) {
  // The kept ends are the via's own top and bottom, whereas PadFlashes compares with the outer
  // board layers.
  if (!(v.remove_unused_ && !(v.keep_end_ && (l == v.top_ || l == v.bottom_)))) return true;
  if (v.netcode_ <= 0) return false;
  return ViaLandReached(v, l, c) || Linked(c, &v, l) || ZoneCovers(c, v.netcode_, l, v.start_);
}

// A track of the net on the layer reaching the land, or a flashed pad of the
// net holding the via centre (or with its anchor within the land).
bool BoardBuilder::ViaLandReached(const PCB_VIA& v, PCB_LAYER_ID l, const Connectivity& c) {
  const double r = static_cast<double>(v.GetWidth(l)) / 2.0;
  if (auto it = c.tracks_by_net.find(v.netcode_); it != c.tracks_by_net.end()) {
    for (const PCB_TRACK* t : it->second) {
      // The land's radius serves as reach, so a track ending anywhere within the land counts even
      // if it stops short of the centre.
      if (t->layer_ == l && TrackTouches(*t, v.start_, r)) return true;
    }
  }
  if (auto it = c.pads_by_net.find(v.netcode_); it != c.pads_by_net.end()) {
    for (const PAD* p : it->second) {
      // A pad without a land here offers no copper to connect to.
      if (!p->FlashLayer(l)) continue;
      SHAPE_POLY_SET shape;
      p->TransformShapeToPolygon(shape, l, 0, 5000, ERROR_OUTSIDE);
      if (SetContains(shape, v.start_) || PointDistance(p->pos_, v.start_) <= r) return true;
    }
  }
  return false;
}
}  // namespace kicad
