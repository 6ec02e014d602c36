// Loading: the S-expression tree of a .kicad_pcb file becomes a BOARD.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "kicad/detail.hpp"
#include "kicad/pcbnew.hpp"
#include "kicad/sexpr.hpp"

namespace kicad {

using sexpr::Node;
using detail::DPoint;
using detail::Transform;

const std::string& BOARD_CONNECTED_ITEM::EmptyName() {
  static const std::string empty;
  return empty;
}

LSET BOARD_ITEM::GetLayerSet() const {
  LSET s;
  s.set(layer_);
  return s;
}

struct BOARD::Impl {
  std::unordered_map<std::string, const BOARD_ITEM*> by_uuid;
  std::vector<std::pair<std::string, std::string>> text_vars;  // board properties
};

BOARD::BOARD() : impl_(std::make_unique<Impl>()) {}
BOARD::~BOARD() = default;

std::string BOARD::GetLayerName(PCB_LAYER_ID id) const {
  for (const auto& e : layer_entries_) {
    if (e.id == id) return e.user_name.empty() ? e.canonical : e.user_name;
  }
  return LayerName(id);
}

PCB_LAYER_ID BOARD::GetLayerID(std::string_view name) const {
  for (const auto& e : layer_entries_) {
    if (e.user_name == name || e.canonical == name) return e.id;
  }
  return detail::CanonicalLayer(name);
}

const NETINFO_ITEM* BOARD::FindNet(int code) const {
  auto it = nets_.find(code);
  return it == nets_.end() ? nullptr : &it->second;
}

const NETINFO_ITEM* BOARD::FindNet(std::string_view name) const {
  for (const auto& [code, net] : nets_) {
    if (net.name == name) return &net;
  }
  return nullptr;
}

const BOARD_ITEM* BOARD::FindItem(std::string_view uuid) const {
  auto it = impl_->by_uuid.find(std::string(uuid));
  return it == impl_->by_uuid.end() ? nullptr : it->second;
}

std::string GetBuildVersion() { return "railvane-kicad-reader 1.1"; }

std::string BOARD::GetKiCadVersion() const {
  if (!gen_version_.empty()) return gen_version_;
  if (version_ <= 0) return "";
  // The last format date each major release writes; dates between two
  // releases are the next release's development files.
  static constexpr std::pair<int, const char*> kReleases[] = {
      {20211014, "6"}, {20221018, "7"}, {20240108, "8"}, {20241229, "9"}};
  const std::string format = " (format " + std::to_string(version_) + ")";
  for (const auto& [last, major] : kReleases) {
    if (version_ <= last) return major + format;
  }
  return "later than 9" + format;
}

const std::vector<std::pair<std::string, std::string>>& BOARD::GetProperties() const {
  return impl_->text_vars;
}

// ---------------------------------------------------------------------------

class BoardBuilder {
 public:
  BoardBuilder(BOARD& board, const std::string& name, std::string_view source)
      : b_(board), name_(name), src_(source) {}

  void Build(const sexpr::Document& doc);

  static std::unique_ptr<BOARD> Run(const sexpr::Document& doc, std::string_view text,
                                    const std::string& fileName) {
    std::unique_ptr<BOARD> board(new BOARD());
    board->filename_ = fileName;
    BoardBuilder builder(*board, fileName, text);
    builder.Build(doc);
    return board;
  }

  [[noreturn]] void Fail(Node at, const std::string& what) const {
    throw Error("Cannot read board file " + DisplayName() + ", line " + std::to_string(at ? at.Line() : 0) +
                ": " + what + ".");
  }
  std::string DisplayName() const { return name_.empty() ? "<text>" : name_; }

 private:
  // --- atoms and numbers ---
  static std::string Quote(std::string_view s) {
    std::string out = "'";
    for (char c : s.substr(0, 40)) out += (static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    if (s.size() > 40) out += "...";
    return out + "'";
  }

  double Number(Node n, std::string_view ctx) const {
    if (!n) Fail(n, "missing number in (" + std::string(ctx) + " ...)");
    if (!n.IsAtom()) Fail(n, "expected a number in (" + std::string(ctx) + " ...), found a list");
    std::string_view t = n.Text();
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    double v = 0.0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) {
      if (r.ec == std::errc::result_out_of_range) Fail(n, "number " + Quote(n.Text()) + " out of range");
      Fail(n, "expected a number in (" + std::string(ctx) + " ...), found " + Quote(n.Text()));
    }
    return v;
  }

  // Millimetres to internal units; coordinates beyond 1 km are refused.
  std::int64_t Mm(Node n, std::string_view ctx) const {
    const double v = Number(n, ctx);
    if (std::fabs(v) > 1.0e6) Fail(n, "number " + Quote(n.Text()) + " out of range");
    return std::llround(v * 1.0e6);
  }

  int Int(Node n, std::string_view ctx) const {
    const double v = Number(n, ctx);
    if (std::fabs(v) > 2.0e9 || v != std::floor(v)) Fail(n, "expected an integer in (" + std::string(ctx) + " ...), found " + Quote(n.Text()));
    return static_cast<int>(v);
  }

  std::string_view Atom(Node n, std::string_view ctx) const {
    if (!n) Fail(n, "missing value in (" + std::string(ctx) + " ...)");
    if (!n.IsAtom()) Fail(n, "expected a text in (" + std::string(ctx) + " ...), found a list");
    return n.Text();
  }

  Node Require(Node list, std::string_view key) const {
    Node c = list.Child(key);
    if (!c) Fail(list, "(" + std::string(list.Head()) + " ...) without (" + std::string(key) + " ...)");
    return c;
  }

  // (key x y ...) -> point.
  VECTOR2I XY(Node list) const {
    const std::string_view k = list.Head();
    Node x = list.At(1);
    return {Mm(x, k), Mm(x ? x.Next() : x, k)};
  }

  // A flag written as a bare atom, as (key) or as (key yes|no|true|false).
  static bool Flag(Node list, std::string_view key) {
    for (Node c : list) {
      if (c.IsAtom() && c.Text() == key) return true;
      if (c.IsList() && c.Head() == key) {
        const std::string_view v = c.AtomAt(1);
        return v.empty() || v == "yes" || v == "true";
      }
    }
    return false;
  }

  // --- ids ---
  std::string Uuid(Node item) {
    Node u = item.Child("uuid");
    if (!u) u = item.Child("tstamp");
    if (u) {
      const std::string_view t = u.AtomAt(1);
      if (!t.empty()) return std::string(t);
    }
    // Stable id derived from the item's own text and its repeat count.
    const std::string_view src = src_.substr(item.Begin(), item.End() - item.Begin());
    std::uint64_t h1 = 1469598103934665603ull, h2 = 0x84222325cbf29ce4ull;
    for (unsigned char c : src) {
      h1 = (h1 ^ c) * 1099511628211ull;
      h2 = (h2 ^ c) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
    }
    const int rep = derived_count_[h1 ^ (h2 << 1)]++;
    h2 ^= static_cast<std::uint64_t>(rep) * 0xff51afd7ed558ccdull;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(h1 >> 32),
                  static_cast<unsigned>((h1 >> 16) & 0xffff), static_cast<unsigned>(h1 & 0xffff),
                  static_cast<unsigned>(h2 >> 48),
                  static_cast<unsigned long long>(h2 & 0xffffffffffffull));
    return buf;
  }

  template <class T>
  T* Make(Node n) {
    auto p = std::make_unique<T>();
    T* raw = p.get();
    raw->line_ = n.Line();
    raw->m_Uuid.text = Uuid(n);
    raw->locked_ = Flag(n, "locked");
    b_.owned_.push_back(std::move(p));
    b_.impl_->by_uuid.emplace(raw->m_Uuid.text, raw);
    return raw;
  }

  // --- layers ---
  PCB_LAYER_ID LayerByName(Node at, std::string_view name, bool required = true) const {
    auto it = layer_names_.find(std::string(name));
    if (it != layer_names_.end()) return it->second;
    const PCB_LAYER_ID id = detail::CanonicalLayer(name);
    if (id == UNDEFINED_LAYER && required) Fail(at, "unknown layer " + Quote(name));
    return id;
  }

  PCB_LAYER_ID Layer(Node item) const {
    Node l = item.Child("layer");
    if (!l) return UNDEFINED_LAYER;
    return LayerByName(l, Atom(l.At(1), "layer"));
  }

  // Adds one layers-list entry, wildcards expanded ("*.Cu", "F&B.Cu", "*.Mask").
  void AddLayerSpec(LSET& set, Node at, std::string_view spec) const {
    if (spec.size() > 2 && (spec.substr(0, 2) == "*." || spec.substr(0, 4) == "F&B.")) {
      const std::string_view suffix = spec.substr(spec[0] == '*' ? 2 : 4);
      if (suffix == "Cu") {
        if (spec[0] == '*') {
          for (PCB_LAYER_ID id : b_.enabled_.CuStack()) set.set(id);
        } else {
          set.set(F_Cu);
          set.set(B_Cu);
        }
        return;
      }
      if (spec == "*In.Cu") return;
      const PCB_LAYER_ID f = detail::CanonicalLayer("F." + std::string(suffix));
      const PCB_LAYER_ID bk = detail::CanonicalLayer("B." + std::string(suffix));
      if (f == UNDEFINED_LAYER && bk == UNDEFINED_LAYER) Fail(at, "unknown layer " + Quote(spec));
      set.set(f);
      set.set(bk);
      return;
    }
    if (spec == "*In.Cu") {
      for (PCB_LAYER_ID id : b_.enabled_.CuStack()) {
        if (id != F_Cu && id != B_Cu) set.set(id);
      }
      return;
    }
    set.set(LayerByName(at, spec));
  }

  LSET Layers(Node list) const {
    LSET s;
    for (Node c = list.At(1); c; c = c.Next()) {
      if (c.IsAtom()) AddLayerSpec(s, c, c.Text());
    }
    return s;
  }

  // --- nets ---
  struct NetRef {
    int code = 0;
    const std::string* name = nullptr;
  };

  NetRef NetByName(std::string_view name) {
    if (name.empty()) return {0, &b_.nets_[0].name};
    auto it = net_by_name_.find(std::string(name));
    if (it != net_by_name_.end()) return {it->second, &b_.nets_[it->second].name};
    const int code = b_.nets_.empty() ? 1 : std::max(1, b_.nets_.rbegin()->first + 1);
    b_.nets_[code] = NETINFO_ITEM{code, std::string(name)};
    net_by_name_.emplace(std::string(name), code);
    return {code, &b_.nets_[code].name};
  }

  NetRef NetOf(Node item) {
    Node n = item.Child("net");
    if (!n) {
      Node nn = item.Child("net_name");
      if (nn) return NetByName(Atom(nn.At(1), "net_name"));
      return {0, &b_.nets_[0].name};
    }
    Node v = n.At(1);
    if (!v) Fail(n, "(net) without a value");
    if (v.IsQuoted()) return NetByName(v.Text());  // name-only form
    const int code = Int(v, "net");
    auto it = b_.nets_.find(code);
    if (it == b_.nets_.end()) {
      std::string name;
      if (Node nm = v.Next(); nm && nm.IsAtom()) name = std::string(nm.Text());
      else if (Node nn = item.Child("net_name")) name = std::string(nn.AtomAt(1));
      it = b_.nets_.emplace(code, NETINFO_ITEM{code, name}).first;
      if (!name.empty()) net_by_name_.emplace(name, code);
    }
    return {code, &it->second.name};
  }

  void SetNet(BOARD_CONNECTED_ITEM* item, Node n) {
    const NetRef r = NetOf(n);
    item->netcode_ = r.code;
    item->netname_ = r.name;
  }

  // --- geometry helpers ---
  std::int64_t StrokeWidth(Node item) const {
    if (Node w = item.Child("width")) return Mm(w.At(1), "width");
    if (Node s = item.Child("stroke")) {
      if (Node w = s.Child("width")) return Mm(w.At(1), "width");
    }
    return 0;
  }

  // (fill solid|yes|none|no) or (fill (type ...)); `dflt` when absent.
  static bool Filled(Node item, bool dflt) {
    Node f = item.Child("fill");
    if (!f) return dflt;
    std::string_view v = f.AtomAt(1);
    if (v.empty()) {
      if (Node t = f.Child("type")) v = t.AtomAt(1);
    }
    return v == "solid" || v == "yes" || v == "true" || v == "color" || v == "hatch";
  }

  // Polygon points; arcs inside (pts ...) are flattened on the curve.
  std::vector<VECTOR2I> Points(Node pts) const {
    std::vector<VECTOR2I> out;
    for (Node c = pts.At(1); c; c = c.Next()) {
      if (!c.IsList()) continue;
      const std::string_view h = c.Head();
      if (h == "xy") {
        out.push_back(XY(c));
      } else if (h == "arc") {
        const DPoint s = detail::ToD(XY(Require(c, "start")));
        const DPoint m = detail::ToD(XY(Require(c, "mid")));
        const DPoint e = detail::ToD(XY(Require(c, "end")));
        DPoint centre;
        double r = 0;
        if (!detail::CircleFrom3(s, m, e, centre, r)) {
          out.push_back(detail::Round(s));
          out.push_back(detail::Round(e));
          continue;
        }
        const double sweep = detail::ArcSweep(centre, s, m, e);
        detail::ArcPoints(out, centre, r, detail::ScreenAngle(centre, s), sweep, 5000.0, true);
      }
    }
    return out;
  }

  // --- items ---
  void ParseLayersTable(Node layers);
  void ParseSetup(Node root);
  void ParseTrack(Node n);
  void ParseVia(Node n);
  void ParseZone(Node n, const FOOTPRINT* fp, const Transform* t);
  void ParseFootprint(Node n);
  void ParsePad(Node n, FOOTPRINT* fp, const Transform& t);
  void ParsePadShape(Node n, PAD_LAYER_SHAPE& s, bool isCustomDefault);
  PCB_SHAPE* ParseShape(Node n, const FOOTPRINT* fp, const Transform* t, std::string_view kind);
  PCB_TEXT* ParseText(Node n, const FOOTPRINT* fp, const Transform* t, int textIndex);
  PCB_TEXT* ParseTextBox(Node n, const FOOTPRINT* fp, const Transform* t);
  void ParseDimension(Node n);
  void ResolveFlashing();

  BOARD& b_;
  std::string name_;
  std::string_view src_;
  std::unordered_map<std::string, PCB_LAYER_ID> layer_names_;  // file names (canonical, user)
  std::unordered_map<std::string, int> net_by_name_;
  std::unordered_map<std::uint64_t, int> derived_count_;
  // Layers on which the file says a zone connects to a via or pad.
  std::vector<std::pair<const BOARD_CONNECTED_ITEM*, LSET>> zone_links_;
};

void BoardBuilder::ParseLayersTable(Node layers) {
  for (Node e = layers.At(1); e; e = e.Next()) {
    if (!e.IsList()) continue;
    LAYER_ENTRY entry;
    Node num = e.At(0);
    entry.file_id = Int(num, "layers");
    Node nm = num.Next();
    entry.canonical = std::string(Atom(nm, "layers"));
    entry.id = detail::CanonicalLayer(entry.canonical);
    if (entry.id == UNDEFINED_LAYER) Fail(e, "unknown layer " + Quote(entry.canonical));
    entry.canonical = LayerName(entry.id);
    Node ty = nm.Next();
    if (ty && ty.IsAtom()) {
      entry.type = std::string(ty.Text());
      Node un = ty.Next();
      if (un && un.IsAtom()) entry.user_name = std::string(un.Text());
    }
    b_.enabled_.set(entry.id);
    layer_names_[std::string(nm.Text())] = entry.id;
    layer_names_[entry.canonical] = entry.id;
    b_.layer_entries_.push_back(std::move(entry));
  }
  for (const auto& e : b_.layer_entries_) {
    if (!e.user_name.empty()) layer_names_.emplace(e.user_name, e.id);
  }
  b_.settings_.copper_count_ = static_cast<int>(b_.enabled_.CuStack().size());
}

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
  v->start_ = v->end_ = XY(Require(n, "at"));
  v->width_ = Mm(Require(n, "size").At(1), "size");
  if (Node d = n.Child("drill")) v->drill_ = Mm(d.At(1), "drill");
  v->viatype_ = VIATYPE::THROUGH;
  for (Node c = n.At(1); c; c = c.Next()) {
    if (c.IsAtom() && c.Text() == "blind") v->viatype_ = VIATYPE::BLIND_BURIED;
    if (c.IsAtom() && c.Text() == "micro") v->viatype_ = VIATYPE::MICROVIA;
  }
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
      auto it = std::find_if(z->fills_.begin(), z->fills_.end(),
                             [&](const auto& e) { return e.first == layer; });
      if (it == z->fills_.end()) {
        z->fills_.emplace_back(layer, SHAPE_POLY_SET());
        it = z->fills_.end() - 1;
      }
      if (chain.PointCount() > 0) it->second.AddOutline(std::move(chain));
    }
  }
  std::sort(z->fills_.begin(), z->fills_.end(),
            [](const auto& a, const auto& b2) { return a.first < b2.first; });
  if (fp) {
    const_cast<FOOTPRINT*>(fp)->zones_.push_back(z);
  } else {
    b_.zones_.push_back(z);
  }
}

PCB_SHAPE* BoardBuilder::ParseShape(Node n, const FOOTPRINT* fp, const Transform* t,
                                    std::string_view kind) {
  PCB_SHAPE* s = Make<PCB_SHAPE>(n);
  s->parent_ = fp;
  s->layer_ = Layer(n);
  s->width_ = StrokeWidth(n);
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
    s->points_ = {map(a), map({e.x, a.y}), map(e), map({a.x, e.y})};
    s->filled_ = Filled(n, false);
  } else if (kind == "circle") {
    s->shape_ = SHAPE_T::CIRCLE;
    s->start_ = map(XY(Require(n, "center")));
    s->end_ = map(XY(Require(n, "end")));
    s->filled_ = Filled(n, false);
  } else if (kind == "arc") {
    s->shape_ = SHAPE_T::ARC;
    Node mid = n.Child("mid");
    if (mid) {
      s->start_ = map(XY(Require(n, "start")));
      s->mid_ = map(XY(mid));
      s->end_ = map(XY(Require(n, "end")));
    } else {
      // Older form: (start centre) (end arc start) (angle sweep degrees).
      const DPoint c = detail::ToD(XY(Require(n, "start")));
      const DPoint p = detail::ToD(XY(Require(n, "end")));
      const double sweep = -Number(Require(n, "angle").At(1), "angle") * std::numbers::pi / 180.0;
      const double r = std::hypot(p.x - c.x, p.y - c.y);
      const double a0 = detail::ScreenAngle(c, p);
      s->start_ = map(detail::Round(p));
      s->mid_ = map(detail::Round(detail::Polar(c, r, a0 + sweep / 2)));
      s->end_ = map(detail::Round(detail::Polar(c, r, a0 + sweep)));
    }
  } else if (kind == "poly") {
    s->shape_ = SHAPE_T::POLY;
    for (const auto& p : Points(Require(n, "pts"))) s->points_.push_back(map(p));
    s->filled_ = Filled(n, true);
    if (!s->points_.empty()) s->start_ = s->end_ = s->points_.front();
  } else if (kind == "curve") {
    s->shape_ = SHAPE_T::BEZIER;
    for (const auto& p : Points(Require(n, "pts"))) s->points_.push_back(map(p));
    if (s->points_.size() != 4) Fail(n, "curve without four control points");
    s->start_ = s->points_.front();
    s->end_ = s->points_.back();
  }
  return s;
}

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
    if (a && a.IsAtom() && a.Text() != "unlocked") x->angle_ = Number(a, "at");
  }
  x->layer_ = Layer(n);
  bool hidden = Flag(n, "hide");
  if (Node e = n.Child("effects")) {
    hidden = hidden || Flag(e, "hide");
    if (Node f = e.Child("font")) {
      if (Node sz = f.Child("size")) {
        x->size_.y = Mm(sz.At(1), "size");
        x->size_.x = sz.At(2) ? Mm(sz.At(2), "size") : x->size_.y;
      }
      if (Node th = f.Child("thickness")) x->thickness_ = Mm(th.At(1), "thickness");
    }
    if (Node j = e.Child("justify")) {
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
  if (p.size() < 2) return;
  PCB_SHAPE* s = Make<PCB_SHAPE>(n);
  s->shape_ = SHAPE_T::SEGMENT;
  s->layer_ = Layer(n);
  DPoint a = detail::ToD(p[0]), e = detail::ToD(p[1]);
  if (Node h = n.Child("height")) {
    const double height = Number(h.At(1), "height") * 1e6;
    const double len = std::hypot(e.x - a.x, e.y - a.y);
    if (len > 0) {
      // Offset to the side KiCad draws the crossbar on (to the left of a->e
      // in screen terms for a positive height).
      const double nx = (e.y - a.y) / len, ny = -(e.x - a.x) / len;
      a = {a.x + nx * height, a.y + ny * height};
      e = {e.x + nx * height, e.y + ny * height};
    }
  }
  s->start_ = detail::Round(a);
  s->end_ = detail::Round(e);
  if (Node st = n.Child("style")) {
    if (Node th = st.Child("thickness")) s->width_ = Mm(th.At(1), "thickness");
  }
  if (s->width_ == 0) s->width_ = StrokeWidth(n);
  b_.drawings_.push_back(s);
  if (Node tx = n.Child("gr_text")) b_.drawings_.push_back(ParseText(tx, nullptr, nullptr, 1));
}

void BoardBuilder::ParsePadShape(Node n, PAD_LAYER_SHAPE& s, bool /*isCustomDefault*/) {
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
      s.chamfer_corners = 0;
      for (Node a = c.At(1); a; a = a.Next()) {
        const std::string_view v = a.Text();
        if (v == "top_left") s.chamfer_corners |= RECT_CHAMFER_TOP_LEFT;
        if (v == "top_right") s.chamfer_corners |= RECT_CHAMFER_TOP_RIGHT;
        if (v == "bottom_left") s.chamfer_corners |= RECT_CHAMFER_BOTTOM_LEFT;
        if (v == "bottom_right") s.chamfer_corners |= RECT_CHAMFER_BOTTOM_RIGHT;
      }
    } else if (h == "options") {
      if (Node an = c.Child("anchor")) {
        s.anchor = an.AtomAt(1) == "rect" ? PAD_SHAPE::RECTANGLE : PAD_SHAPE::CIRCLE;
      }
    } else if (h == "primitives") {
      s.primitives.clear();
      for (Node p = c.At(1); p; p = p.Next()) {
        if (!p.IsList()) continue;
        const std::string_view ph = p.Head();
        PAD_PRIMITIVE prim;
        prim.width = StrokeWidth(p);
        if (ph == "gr_line") {
          prim.kind = PAD_PRIMITIVE::Kind::SEGMENT;
          prim.start = XY(Require(p, "start"));
          prim.end = XY(Require(p, "end"));
        } else if (ph == "gr_arc") {
          prim.kind = PAD_PRIMITIVE::Kind::ARC;
          if (Node mid = p.Child("mid")) {
            prim.start = XY(Require(p, "start"));
            prim.mid = XY(mid);
            prim.end = XY(Require(p, "end"));
          } else {
            const DPoint c0 = detail::ToD(XY(Require(p, "start")));
            const DPoint p0 = detail::ToD(XY(Require(p, "end")));
            const double sweep = -Number(Require(p, "angle").At(1), "angle") * std::numbers::pi / 180.0;
            const double r = std::hypot(p0.x - c0.x, p0.y - c0.y);
            const double a0 = detail::ScreenAngle(c0, p0);
            prim.start = detail::Round(p0);
            prim.mid = detail::Round(detail::Polar(c0, r, a0 + sweep / 2));
            prim.end = detail::Round(detail::Polar(c0, r, a0 + sweep));
          }
        } else if (ph == "gr_circle") {
          prim.kind = PAD_PRIMITIVE::Kind::CIRCLE;
          prim.center = XY(Require(p, "center"));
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
          if (prim.points.size() != 4) Fail(p, "curve without four control points");
        } else {
          continue;
        }
        s.primitives.push_back(std::move(prim));
      }
    }
  }
  if (chamfer_seen && s.chamfer_corners != 0 &&
      (s.shape == PAD_SHAPE::ROUNDRECT || s.shape == PAD_SHAPE::RECTANGLE ||
       s.shape == PAD_SHAPE::CHAMFERED_RECT)) {
    if (!roundrect_token) s.roundrect_ratio = 0.0;
    s.shape = PAD_SHAPE::CHAMFERED_RECT;
  }
}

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
  if (Node a = at.At(3); a && a.IsAtom()) p->orient_ = Number(a, "at");
  s.size = XY(Require(n, "size"));
  ParsePadShape(n, s, true);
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
        s.offset = XY(c);
      }
    }
    if (!nums.empty()) p->drill_ = {nums[0], nums.size() > 1 ? nums[1] : nums[0]};
  }
  if (Node ls = n.Child("layers")) p->layers_ = Layers(ls);
  p->remove_unused_ = Flag(n, "remove_unused_layers");
  p->keep_end_ = Flag(n, "keep_end_layers");
  if (Node pf = n.Child("pinfunction")) p->pinfunction_ = std::string(pf.AtomAt(1));
  if (Node pt = n.Child("pintype")) p->pintype_ = std::string(pt.AtomAt(1));
  if (Node ps = n.Child("padstack")) {
    const std::string_view mode = ps.Child("mode") ? ps.Child("mode").AtomAt(1) : "normal";
    for (Node e : ps) {
      if (!e.Is("layer")) continue;
      const std::string_view lname = Atom(e.At(1), "layer");
      PAD_LAYER_SHAPE ls = p->shapes_.front().second;
      ParsePadShape(e, ls, false);
      if (lname == "Inner") {
        for (int k = 1; k <= MAX_INNER_CU; ++k) p->shapes_.emplace_back(InnerCu(k), ls);
      } else {
        p->shapes_.emplace_back(LayerByName(e, lname), ls);
      }
    }
    (void)mode;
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
  fp->net_tie_ = static_cast<bool>(n.Child("net_tie_pad_groups"));
  const Transform t = Transform::Make(fp->pos_, fp->orient_);
  for (Node c = n.At(1); c; c = c.Next()) {
    if (!c.IsList()) continue;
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
  for (const PCB_TEXT** slot : {&fp->reference_, &fp->value_}) {
    if (*slot) continue;
    auto x = std::make_unique<PCB_TEXT>();
    x->parent_ = fp;
    x->board_ = &b_;
    x->pos_ = fp->pos_;
    x->layer_ = fp->layer_ == B_Cu ? B_SilkS : F_SilkS;
    x->visible_ = false;
    x->field_ = slot == &fp->reference_ ? "Reference" : "Value";
    x->m_Uuid.text = fp->m_Uuid.text + (slot == &fp->reference_ ? "-ref" : "-val");
    *slot = x.get();
    b_.owned_.push_back(std::move(x));
  }
  b_.footprints_.push_back(fp);
}

void BoardBuilder::Build(const sexpr::Document& doc) {
  Node root = doc.Root();
  if (root.Head() != "kicad_pcb") {
    throw Error("Unsupported board file " + DisplayName() + ": not a KiCad board (it begins with (" +
                std::string(root.Head().substr(0, 40)) + ").");
  }
  Node ver = root.Child("version");
  if (!ver) {
    throw Error("Unsupported board file " + DisplayName() +
                ": it has no format version; KiCad 5 or older boards must be opened and saved in KiCad 6 or later.");
  }
  const double vnum = Number(ver.At(1), "version");
  b_.version_ = vnum > 0 && vnum < 1e9 ? static_cast<int>(vnum) : 0;
  if (b_.version_ < 20210101) {
    throw Error("Unsupported board file " + DisplayName() + ": format version " +
                std::string(ver.AtomAt(1)) +
                " is from KiCad 5 or older; open and save it in KiCad 6 or later.");
  }
  if (Node g = root.Child("generator")) b_.generator_ = std::string(g.AtomAt(1));
  if (Node g = root.Child("generator_version")) b_.gen_version_ = std::string(g.AtomAt(1));
  b_.nets_[0] = NETINFO_ITEM{0, ""};
  Node layers = root.Child("layers");
  if (!layers) Fail(root, "board without (layers ...)");
  ParseLayersTable(layers);
  if (Node g = root.Child("general")) {
    if (Node th = g.Child("thickness")) b_.settings_.thickness_ = Mm(th.At(1), "thickness");
  }
  if (Node tb = root.Child("title_block")) {
    for (Node c : tb) {
      if (!c.IsList()) continue;
      std::string key(c.Head());
      Node v = c.At(1);
      if (key == "comment" && v) {
        key = "comment " + std::string(v.Text());
        v = v.Next();
      }
      if (v && v.IsAtom()) b_.title_block_[key] = std::string(v.Text());
    }
  }
  // Net table first, so items find their names whatever their order.
  for (Node c = root.At(1); c; c = c.Next()) {
    if (!c.Is("net")) continue;
    const int code = Int(c.At(1), "net");
    const std::string name(c.At(2) ? Atom(c.At(2), "net") : std::string_view());
    b_.nets_[code] = NETINFO_ITEM{code, name};
    if (!name.empty()) net_by_name_.emplace(name, code);
  }
  for (Node c = root.At(1); c; c = c.Next()) {
    if (!c.IsList()) continue;
    const std::string_view h = c.Head();
    if (h == "segment" || h == "arc") {
      ParseTrack(c);
    } else if (h == "via") {
      ParseVia(c);
    } else if (h == "footprint" || h == "module") {
      ParseFootprint(c);
    } else if (h == "zone") {
      ParseZone(c, nullptr, nullptr);
    } else if (h == "gr_text") {
      b_.drawings_.push_back(ParseText(c, nullptr, nullptr, 1));
    } else if (h == "gr_text_box") {
      b_.drawings_.push_back(ParseTextBox(c, nullptr, nullptr));
    } else if (h == "dimension") {
      ParseDimension(c);
    } else if (h == "property") {
      b_.impl_->text_vars.emplace_back(std::string(c.AtomAt(1)), std::string(c.AtomAt(2)));
    } else if (h.size() > 3 && h.substr(0, 3) == "gr_") {
      const std::string_view kind = h.substr(3);
      if (kind == "line" || kind == "rect" || kind == "circle" || kind == "arc" ||
          kind == "poly" || kind == "curve") {
        b_.drawings_.push_back(ParseShape(c, nullptr, nullptr, kind));
      }
    }
  }
  ResolveFlashing();
}

}  // namespace kicad

// --- lands that depend on connectivity ---------------------------------------------------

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

// --- entry points ---------------------------------------------------------------------------

std::unique_ptr<BOARD> ParseBoard(std::string_view text, const std::string& fileName) {
  const std::string shown = fileName.empty() ? "<text>" : fileName;
  sexpr::Document doc;
  try {
    doc = sexpr::Parse(text);
  } catch (const sexpr::ParseError& e) {
    throw Error("Cannot read board file " + shown + ", line " + std::to_string(e.line()) + ": " +
                e.what() + ".");
  }
  return BoardBuilder::Run(doc, text, fileName);
}

namespace {

// "a directory", "a named pipe" ...: what a path that is no regular file is.
std::string FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "";
}

[[noreturn]] void FailNotRegular(const std::string& path, mode_t mode) {
  const std::string kind = FileKind(mode);
  throw Error("Cannot read board file " + path + ": it is " + (kind.empty() ? "" : kind + ", ") +
              "not a regular file.");
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string ReadBoardFile(const std::string& path) {
  // Real boards are a few megabytes; the bound keeps memory proportionate.
  constexpr std::size_t kLimit = std::size_t{1} << 30;
  // Only a regular file (or a link to one) is read: a named pipe would block
  // the open, a device would never end. The type is checked before the open,
  // and again on what was opened (without blocking) in case the name was
  // replaced in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw Error("Cannot open board file " + path + ": " + std::strerror(errno) + ".");
  }
  if (!S_ISREG(st.st_mode)) FailNotRegular(path, st.st_mode);
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw Error("Cannot open board file " + path + ": " + std::strerror(errno) + ".");
  if (::fstat(fd.get(), &st) != 0) {
    throw Error("Cannot read board file " + path + ": " + std::strerror(errno) + ".");
  }
  if (!S_ISREG(st.st_mode)) FailNotRegular(path, st.st_mode);
  const auto too_large = [&] {
    return Error("Cannot read board file " + path + ": it is larger than 1 GiB.");
  };
  if (static_cast<std::uint64_t>(st.st_size) > kLimit) throw too_large();
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    // A file that grows while it is read is read to its end, within the bound.
    if (filled == text.size()) {
      if (text.size() > kLimit) throw too_large();
      text.resize(std::min(text.size() * 2, kLimit + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("Cannot read board file " + path + ": " + std::strerror(errno) + ".");
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kLimit) throw too_large();
  text.resize(filled);
  return text;
}

std::unique_ptr<BOARD> LoadBoard(const std::string& path) { return ParseBoard(ReadBoardFile(path), path); }

}  // namespace kicad
