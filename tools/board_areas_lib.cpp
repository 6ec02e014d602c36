/*
 * Turns a loaded board into item counts and copper areas in mm². Compute makes polygons of the
 * tracks, arcs, vias, pads and zone fills, gathers them by net and layer, and has GEOS unite each
 * group so that overlapping copper counts once; ToJson then writes the finished report. Polygons
 * travel as raw GEOS pointers in vectors: AddPolygons fills a vector, and UnionArea or the outline
 * loop destroys what is in it. The Geos object must outlive them all, as its context is used for
 * each call.
 */
#include "board_areas.hpp"

#include <geos_c.h>

#include <cmath>
#include <memory>
#include <set>
#include <stdexcept>

namespace board_areas {

namespace {

// One GEOS context for one computation; the tool is single-threaded.
class Geos {
 public:
  Geos() : h_(GEOS_init_r()) {
    if (!h_) throw std::runtime_error("GEOS could not be started.");
  }
  ~Geos() { GEOS_finish_r(h_); }
  // A copy would finish the same context a second time.
  Geos(const Geos&) = delete;
  Geos& operator=(const Geos&) = delete;
  GEOSContextHandle_t h() const { return h_; }

  // Builds a closed ring in mm from a chain in nanometres, so 1500000 becomes 1.5. GEOS wants the
  // first point repeated at the end, which i % n supplies: three points give four coordinates. The
  // chain must not be empty, or the modulus divides by zero; AddPolygons passes on chains of three
  // points or more.
  GEOSGeometry* Ring(const kicad::SHAPE_LINE_CHAIN& chain) const {
    const auto& pts = chain.CPoints();
    const unsigned n = static_cast<unsigned>(pts.size());
    GEOSCoordSequence* seq = GEOSCoordSeq_create_r(h_, n + 1, 2);
    for (unsigned i = 0; i <= n; ++i) {
      const auto& p = pts[i % n];
      GEOSCoordSeq_setXY_r(h_, seq, i, static_cast<double>(p.x) * 1e-6,
                           static_cast<double>(p.y) * 1e-6);
    }
    return GEOSGeom_createLinearRing_r(h_, seq);
  }

  // Appends every polygon of the set (in mm), repaired where invalid.
  void AddPolygons(const kicad::SHAPE_POLY_SET& input, std::vector<GEOSGeometry*>& out) const {
    // Works on a copy, because the next call changes the set.
    kicad::SHAPE_POLY_SET set = input.CloneDropTriangulation();
    // Outlines whose holes are joined to the edge by a slit become outlines with separate holes
    // again, the form GEOS expects.
    set.Unfracture();
    for (int i = 0; i < set.OutlineCount(); ++i) {
      if (set.Outline(i).PointCount() < 3) continue;
      GEOSGeometry* shell = Ring(set.Outline(i));
      std::vector<GEOSGeometry*> holes;
      for (int j = 0; j < set.HoleCount(i); ++j) {
        if (set.Hole(i, j).PointCount() >= 3) holes.push_back(Ring(set.Hole(i, j)));
      }
      // The polygon takes ownership of the shell and the hole rings, so from here on they must not
      // be destroyed on their own.
      GEOSGeometry* poly = GEOSGeom_createPolygon_r(h_, shell, holes.data(),
                                                    static_cast<unsigned>(holes.size()));
      if (!poly) continue;
      // The answer is 1 for valid, 0 for invalid and 2 for an error, so the last two both lead to
      // the repair.
      if (GEOSisValid_r(h_, poly) != 1) {
        GEOSGeometry* fixed = GEOSMakeValid_r(h_, poly);
        GEOSGeom_destroy_r(h_, poly);
        if (!fixed) continue;
        poly = fixed;
      }
      out.push_back(poly);
    }
  }

  // Area of the union; consumes the parts.
  double UnionArea(std::vector<GEOSGeometry*>& parts) const {
    if (parts.empty()) return 0.0;
    // The collection takes over the geometries but not the array. The vector is therefore cleared
    // at once, so that no pointer to a part is used or freed again.
    GEOSGeometry* coll = GEOSGeom_createCollection_r(h_, GEOS_GEOMETRYCOLLECTION, parts.data(),
                                                     static_cast<unsigned>(parts.size()));
    parts.clear();
    // A pad wholly under a zone fill of its net adds nothing to the area after this.
    GEOSGeometry* u = GEOSUnaryUnion_r(h_, coll);
    GEOSGeom_destroy_r(h_, coll);
    if (!u) throw std::runtime_error("GEOS union failed.");
    double a = 0.0;
    GEOSArea_r(h_, u, &a);
    GEOSGeom_destroy_r(h_, u);
    return a;
  }

 private:
  GEOSContextHandle_t h_;
};

// KiCad's reported areas come from pads approximated within 5 µm (vertices on
// the outline) and from nearly exact track ends, arcs and via lands; the tool
// approximates alike, so a comparison measures the reader, not the curves.
constexpr int kPadError = 5000;
// In nanometres, like the 5000 for 5 µm above: 1 µm here, 0.2 µm for arcs.
constexpr int kTrackError = 1000;
constexpr int kArcError = 200;
constexpr int kViaError = 1000;

}  // namespace

Report Compute(const kicad::BOARD& board, const std::vector<std::string>& nets) {
  using namespace kicad;
  Report r;
  const std::string& fn = board.GetFileName();
  const auto slash = fn.find_last_of("/\\");
  // Cuts at the last separator of either kind; a name without one is kept whole.
  r.board = slash == std::string::npos ? fn : fn.substr(slash + 1);
  r.kicad = GetBuildVersion();
  const auto cu = board.GetEnabledLayers().CuStack();
  for (PCB_LAYER_ID l : cu) r.copper_layers.push_back(board.GetLayerName(l));
  for (const auto& [code, net] : board.GetNetsByNetcode()) {
    if (!net.GetNetname().empty()) ++r.nets;
  }
  for (const PCB_TRACK* t : board.GetTracks()) {
    switch (t->Type()) {
      case KICAD_T::PCB_VIA_T: ++r.counts.vias; break;
      case KICAD_T::PCB_ARC_T: ++r.counts.arcs; break;
      default: ++r.counts.tracks; break;
    }
  }
  r.counts.pads = static_cast<int>(board.GetPads().size());
  r.counts.zones = static_cast<int>(board.Zones().size());

  Geos g;
  SHAPE_POLY_SET outline;
  // Without a closed outline the area stays unset, which ToJson writes as null.
  if (board.GetBoardPolygonOutlines(outline)) {
    std::vector<GEOSGeometry*> parts;
    g.AddPolygons(outline, parts);
    // Holes are separate rings of the outline set: area = outlines - holes.
    double a = 0.0;
    for (GEOSGeometry* p : parts) {
      double pa = 0.0;
      GEOSArea_r(g.h(), p, &pa);
      a += pa;
      GEOSGeom_destroy_r(g.h(), p);
    }
    r.outline_area_mm2 = a;
  }

  const std::set<std::string> wanted(nets.begin(), nets.end());
  // An empty list of wanted nets keeps every net, the unnamed one too.
  auto keep = [&](const std::string& net) { return wanted.empty() || wanted.count(net) > 0; };
  std::map<std::pair<std::string, PCB_LAYER_ID>, std::vector<GEOSGeometry*>> parts;
  auto add = [&](const std::string& net, PCB_LAYER_ID layer, const SHAPE_POLY_SET& set) {
    // The lookup creates the group even when the set adds no polygon; the test for a positive area
    // below drops such groups.
    g.AddPolygons(set, parts[{net, layer}]);
  };

  for (const PCB_TRACK* t : board.GetTracks()) {
    if (!keep(t->GetNetname())) continue;
    if (t->Type() == KICAD_T::PCB_VIA_T) {
      const auto* v = static_cast<const PCB_VIA*>(t);
      for (PCB_LAYER_ID l : cu) {
        // A via has a land just on the layers where it is flashed, so its other layers get no
        // copper from it.
        if (!v->FlashLayer(l)) continue;
        SHAPE_POLY_SET s;
        v->TransformShapeToPolygon(s, l, 0, kViaError, ERROR_INSIDE);
        add(t->GetNetname(), l, s);
      }
    } else if (IsCopperLayer(t->GetLayer()) && board.GetEnabledLayers().Contains(t->GetLayer())) {
      SHAPE_POLY_SET s;
      t->TransformShapeToPolygon(s, t->GetLayer(), 0,
                                 t->Type() == KICAD_T::PCB_ARC_T ? kArcError : kTrackError,
                                 ERROR_INSIDE);
      add(t->GetNetname(), t->GetLayer(), s);
    }
  }
  for (const PAD* p : board.GetPads()) {
    if (!keep(p->GetNetname())) continue;
    for (PCB_LAYER_ID l : cu) {
      if (!p->IsOnLayer(l) || !p->FlashLayer(l)) continue;
      SHAPE_POLY_SET s;
      p->TransformShapeToPolygon(s, l, 0, kPadError, ERROR_INSIDE);
      add(p->GetNetname(), l, s);
    }
  }
  // Zones inside footprints add to the copper areas, although the zone count above covers the
  // board's own zones alone.
  std::vector<const ZONE*> zones(board.Zones().begin(), board.Zones().end());
  for (const FOOTPRINT* fp : board.GetFootprints()) {
    zones.insert(zones.end(), fp->Zones().begin(), fp->Zones().end());
  }
  for (const ZONE* z : zones) {
    if (z->GetIsRuleArea() || !keep(z->GetNetname())) continue;
    for (PCB_LAYER_ID l : cu) {
      // Takes the stored fill, not the zone's outline, so an unfilled zone adds no copper.
      if (z->IsOnLayer(l) && z->HasFilledPolysForLayer(l)) add(z->GetNetname(), l, z->GetFilledPolysList(l));
    }
  }
  for (auto& [key, geoms] : parts) {
    const double a = g.UnionArea(geoms);
    if (a > 0.0) r.copper_area_mm2[key.first][board.GetLayerName(key.second)] = a;
  }
  return r;
}

// The ordered JSON type keeps keys in the order they are added here instead of sorting them.
nlohmann::ordered_json ToJson(const Report& r) {
  nlohmann::ordered_json j;
  j["board"] = r.board;
  j["kicad"] = r.kicad;
  j["copper_layers"] = r.copper_layers;
  j["nets"] = r.nets;
  j["counts"] = {{"tracks", r.counts.tracks},
                 {"arcs", r.counts.arcs},
                 {"vias", r.counts.vias},
                 {"pads", r.counts.pads},
                 {"zones", r.counts.zones}};
  j["outline_area_mm2"] = r.outline_area_mm2 ? nlohmann::ordered_json(*r.outline_area_mm2)
                                             : nlohmann::ordered_json(nullptr);
  // Starts as an explicit object so that a board without copper gives {} and not null.
  nlohmann::ordered_json areas = nlohmann::ordered_json::object();
  for (const auto& [net, layers] : r.copper_area_mm2) {
    nlohmann::ordered_json per = nlohmann::ordered_json::object();
    // Rounds to four decimals: 12.34567 becomes 123456.7, then 123457, then 12.3457.
    for (const auto& [layer, a] : layers) per[layer] = std::round(a * 1e4) / 1e4;
    areas[net] = per;
  }
  j["copper_area_mm2"] = areas;
  return j;
}

}  // namespace board_areas
