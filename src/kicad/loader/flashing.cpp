// Which layers a via or pad has a land on, once every item of the board is known.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <unordered_map>

#include "kicad/loader/builder.hpp"

namespace kicad {

namespace {

double SegmentDistance(VECTOR2I p, VECTOR2I a, VECTOR2I b) {
  const double px = static_cast<double>(p.x), py = static_cast<double>(p.y);
  const double ax = static_cast<double>(a.x), ay = static_cast<double>(a.y);
  const double dx = static_cast<double>(b.x) - ax, dy = static_cast<double>(b.y) - ay;
  const double len2 = dx * dx + dy * dy;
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
  explicit FillIndex(const SHAPE_POLY_SET& set) {
    box_ = set.BBox();
    for (const auto& poly : set.Polygons()) {
      AddChain(poly.outline);
      for (const auto& h : poly.holes) AddChain(h);
    }
    if (edges_.empty() || box_.IsEmpty()) return;
    bands_ = std::clamp<int>(static_cast<int>(edges_.size() / 8), 1, 4096);
    y0_ = static_cast<double>(box_.GetOrigin().y);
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

  bool Contains(VECTOR2I p) const {
    if (!box_.Contains(p) || bins_.empty()) return false;
    const double px = static_cast<double>(p.x), py = static_cast<double>(p.y);
    bool inside = false;
    for (std::uint32_t i : bins_[static_cast<std::size_t>(Band(py))]) {
      const Edge& e = edges_[i];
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
      const VECTOR2I a = pts[i], b = pts[(i + 1) % n];
      if (a.y == b.y) continue;
      edges_.push_back({static_cast<double>(a.x), static_cast<double>(a.y), static_cast<double>(b.x),
                        static_cast<double>(b.y)});
    }
  }
  int Band(double y) const {
    return std::clamp(static_cast<int>((y - y0_) * scale_), 0, bands_ - 1);
  }
  BOX2I box_;
  std::vector<Edge> edges_;
  std::vector<std::vector<std::uint32_t>> bins_;
  int bands_ = 0;
  double y0_ = 0.0, scale_ = 1.0;
};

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

void BoardBuilder::ResolveFlashing() {
  const auto cu = b_.enabled_.CuStack();
  std::vector<int> stack_pos(PCB_LAYER_ID_COUNT, -1);
  for (std::size_t i = 0; i < cu.size(); ++i) stack_pos[static_cast<std::size_t>(cu[i])] = static_cast<int>(i);

  std::unordered_map<int, std::vector<const PCB_TRACK*>> tracks_by_net;
  std::unordered_map<int, std::vector<PCB_VIA*>> vias_by_net;
  std::unordered_map<int, std::vector<PAD*>> pads_by_net;
  std::unordered_map<int, std::vector<const ZONE*>> zones_by_net;
  std::vector<PCB_VIA*> vias;
  std::vector<PAD*> pads;
  for (auto& owned : b_.owned_) {
    BOARD_ITEM* it = owned.get();
    switch (it->Type()) {
      case KICAD_T::PCB_TRACE_T:
      case KICAD_T::PCB_ARC_T: {
        auto* t = static_cast<PCB_TRACK*>(it);
        if (t->netcode_ > 0) tracks_by_net[t->netcode_].push_back(t);
        break;
      }
      case KICAD_T::PCB_VIA_T: {
        auto* v = static_cast<PCB_VIA*>(it);
        vias.push_back(v);
        if (v->netcode_ > 0) vias_by_net[v->netcode_].push_back(v);
        break;
      }
      case KICAD_T::PCB_PAD_T: {
        auto* p = static_cast<PAD*>(it);
        pads.push_back(p);
        if (p->netcode_ > 0) pads_by_net[p->netcode_].push_back(p);
        break;
      }
      case KICAD_T::PCB_ZONE_T: {
        auto* z = static_cast<ZONE*>(it);
        if (!z->rule_area_ && z->netcode_ > 0) zones_by_net[z->netcode_].push_back(z);
        break;
      }
      default:
        break;
    }
  }
  std::unordered_map<const BOARD_CONNECTED_ITEM*, LSET> links;
  for (const auto& [item, set] : zone_links_) links[item] = set;

  // Fill indexes are built on first use, per zone and layer.
  std::map<std::pair<const ZONE*, PCB_LAYER_ID>, std::unique_ptr<FillIndex>> fill_index;
  auto zone_covers = [&](int net, PCB_LAYER_ID layer, VECTOR2I p) {
    auto it = zones_by_net.find(net);
    if (it == zones_by_net.end()) return false;
    for (const ZONE* z : it->second) {
      if (!z->layers_.Contains(layer) || !z->HasFilledPolysForLayer(layer)) continue;
      auto& idx = fill_index[{z, layer}];
      if (!idx) idx = std::make_unique<FillIndex>(z->GetFilledPolysList(layer));
      if (idx->Contains(p)) return true;
    }
    return false;
  };
  auto track_touches = [&](const PCB_TRACK* t, VECTOR2I p, double reach) {
    if (PointDistance(t->start_, p) <= reach || PointDistance(t->end_, p) <= reach) return true;
    const double hw = static_cast<double>(t->width_) / 2.0;
    if (t->Type() == KICAD_T::PCB_ARC_T) {
      const VECTOR2I m = static_cast<const PCB_ARC*>(t)->mid_;
      return SegmentDistance(p, t->start_, m) <= hw || SegmentDistance(p, m, t->end_) <= hw;
    }
    return SegmentDistance(p, t->start_, t->end_) <= hw;
  };
  auto linked = [&](const BOARD_CONNECTED_ITEM* item, PCB_LAYER_ID layer) {
    auto it = links.find(item);
    return it != links.end() && it->second.Contains(layer);
  };

  auto is_end = [&](PCB_LAYER_ID l) { return l == F_Cu || l == B_Cu; };

  // Pads first: their lands do not depend on vias' lands.
  for (PAD* p : pads) {
    p->flashed_.assign(PCB_LAYER_ID_COUNT, 0);
    for (PCB_LAYER_ID l : cu) {
      if (!p->layers_.Contains(l)) continue;
      bool flash = true;
      const PAD_LAYER_SHAPE& s = p->ShapeOn(l);
      if (p->attrib_ == PAD_ATTRIB::NPTH) {
        // A bare mechanical hole has no copper ring.
        flash = !(s.size.x <= p->drill_.x && s.size.y <= p->drill_.y) || p->drill_.x <= 0;
      } else if (p->remove_unused_ && p->attrib_ == PAD_ATTRIB::PTH && !(p->keep_end_ && is_end(l))) {
        flash = false;
        if (p->netcode_ > 0) {
          SHAPE_POLY_SET shape;
          p->TransformShapeToPolygon(shape, l, 0, 5000, ERROR_OUTSIDE);
          if (auto it = tracks_by_net.find(p->netcode_); it != tracks_by_net.end()) {
            for (const PCB_TRACK* t : it->second) {
              if (t->layer_ != l) continue;
              if (SetContains(shape, t->start_) || SetContains(shape, t->end_) ||
                  track_touches(t, p->pos_, 0.0)) {
                flash = true;
                break;
              }
            }
          }
          if (!flash) {
            if (auto it = vias_by_net.find(p->netcode_); it != vias_by_net.end()) {
              for (const PCB_VIA* v : it->second) {
                const int a = stack_pos[static_cast<std::size_t>(v->top_)];
                const int b = stack_pos[static_cast<std::size_t>(v->bottom_)];
                const int k = stack_pos[static_cast<std::size_t>(l)];
                if (a < 0 || b < 0 || k < std::min(a, b) || k > std::max(a, b)) continue;
                if (SetContains(shape, v->start_)) {
                  flash = true;
                  break;
                }
              }
            }
          }
          flash = flash || linked(p, l) || zone_covers(p->netcode_, l, p->pos_);
        }
      }
      p->flashed_[static_cast<std::size_t>(l)] = flash ? 2 : 1;
    }
  }

  for (PCB_VIA* v : vias) {
    v->flashed_.assign(PCB_LAYER_ID_COUNT, 0);
    const int a = stack_pos[static_cast<std::size_t>(std::max(v->top_, 0))];
    const int b = stack_pos[static_cast<std::size_t>(std::max(v->bottom_, 0))];
    if (v->top_ < 0 || v->bottom_ < 0 || a < 0 || b < 0) continue;
    for (int k = std::min(a, b); k <= std::max(a, b); ++k) {
      const PCB_LAYER_ID l = cu[static_cast<std::size_t>(k)];
      bool flash = true;
      if (v->remove_unused_ && !(v->keep_end_ && (l == v->top_ || l == v->bottom_))) {
        flash = false;
        if (v->netcode_ > 0) {
          const double r = static_cast<double>(v->GetWidth(l)) / 2.0;
          if (auto it = tracks_by_net.find(v->netcode_); it != tracks_by_net.end()) {
            for (const PCB_TRACK* t : it->second) {
              if (t->layer_ == l && track_touches(t, v->start_, r)) {
                flash = true;
                break;
              }
            }
          }
          if (!flash) {
            if (auto it = pads_by_net.find(v->netcode_); it != pads_by_net.end()) {
              for (const PAD* p : it->second) {
                if (!p->FlashLayer(l)) continue;
                SHAPE_POLY_SET shape;
                p->TransformShapeToPolygon(shape, l, 0, 5000, ERROR_OUTSIDE);
                if (SetContains(shape, v->start_) || PointDistance(p->pos_, v->start_) <= r) {
                  flash = true;
                  break;
                }
              }
            }
          }
          flash = flash || linked(v, l) || zone_covers(v->netcode_, l, v->start_);
        }
      }
      v->flashed_[static_cast<std::size_t>(l)] = flash ? 2 : 1;
    }
  }
}

}  // namespace kicad
