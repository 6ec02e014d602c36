// The loader's state while it turns a file's S-expression tree into a BOARD,
// and the readers of atoms, numbers, ids, layers and nets its item readers
// share (internal to the reader).
#pragma once

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kicad/detail.hpp"
#include "kicad/pcbnew.hpp"
#include "kicad/sexpr.hpp"

namespace kicad {

using sexpr::Node;
using detail::DPoint;
using detail::Transform;

// by_uuid does not own its items; the pointers stay valid only while the board's owned_ list keeps
// them. Make fills it, and the first item with a given id keeps the entry.
struct BOARD::Impl {
  std::unordered_map<std::string, const BOARD_ITEM*> by_uuid;
  std::vector<std::pair<std::string, std::string>> text_vars;  // board properties
};

// One builder serves one load. It keeps a reference to the board and a view of the source, so both
// must outlive it, and the source must be the text the document was parsed from, because Uuid cuts
// item text out of it by position.
class BoardBuilder {
 public:
  BoardBuilder(BOARD& board, const std::string& name, std::string_view source)
      : b_(board), name_(name), src_(source) {}

  void Build(const sexpr::Document& doc);

  static std::unique_ptr<BOARD> Run(const sexpr::Document& doc, std::string_view text,
                                    const std::string& fileName) {
    // The board is owned from the start, so an Error thrown during Build frees the half-filled
    // board on its way to the caller.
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
    // The cast to unsigned char matters: where char is signed, bytes of 0x80 and above would
    // compare as negative and turn UTF-8 names into question marks.
    for (char c : s.substr(0, 40)) out += (static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    if (s.size() > 40) out += "...";
    return out + "'";
  }

  double Number(Node n, std::string_view ctx) const {
    if (!n) Fail(n, "missing number in (" + std::string(ctx) + " ...)");
    if (!n.IsAtom()) Fail(n, "expected a number in (" + std::string(ctx) + " ...), found a list");
    std::string_view t = n.Text();
    // std::from_chars does not accept a leading plus sign, so "+1.5" is read as "1.5".
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    double v = 0.0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole atom must be used up: "1.5mm" stops at the m and is refused. The isfinite test is
    // needed because from_chars also accepts "inf" and "nan".
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v)) {
      // Tested first, so that a well-formed but huge number such as 1e999 is reported as out of
      // range and not as text that is no number.
      if (r.ec == std::errc::result_out_of_range) Fail(n, "number " + Quote(n.Text()) + " out of range");
      Fail(n, "expected a number in (" + std::string(ctx) + " ...), found " + Quote(n.Text()));
    }
    return v;
  }

  // Millimetres to internal units; coordinates beyond 1 km are refused.
  std::int64_t Mm(Node n, std::string_view ctx) const {
    const double v = Number(n, ctx);
    if (std::fabs(v) > 1.0e6) Fail(n, "number " + Quote(n.Text()) + " out of range");
    // There are 1,000,000 internal units to the millimetre, so 0.25 gives 250000. Rounding keeps a
    // product that lands just under a whole number from losing a unit. With the limit above, the
    // result stays within 1e12.
    return std::llround(v * 1.0e6);
  }

  int Int(Node n, std::string_view ctx) const {
    const double v = Number(n, ctx);
    // The limit of 2.0e9 lies below the largest 32-bit int, so the cast is defined. The test is on
    // the value, not the spelling: "3.0" and "1e3" pass, "3.5" does not.
    if (std::fabs(v) > 2.0e9 || v != std::floor(v)) Fail(n, "expected an integer in (" + std::string(ctx) + " ...), found " + Quote(n.Text()));
    return static_cast<int>(v);
  }

  // The result is a view of the node's text, so callers that keep it copy it into a string. Only a
  // missing node or a list fails; an empty text is returned as it is.
  std::string_view Atom(Node n, std::string_view ctx) const {
    if (!n) Fail(n, "missing value in (" + std::string(ctx) + " ...)");
    if (!n.IsAtom()) Fail(n, "expected a text in (" + std::string(ctx) + " ...), found a list");
    return n.Text();
  }

  // The error points at the enclosing list, since the absent child has no line of its own.
  Node Require(Node list, std::string_view key) const {
    Node c = list.Child(key);
    if (!c) Fail(list, "(" + std::string(list.Head()) + " ...) without (" + std::string(key) + " ...)");
    return c;
  }

  // (key x y ...) -> point.
  VECTOR2I XY(Node list) const {
    const std::string_view k = list.Head();
    Node x = list.At(1);
    // A missing y arrives in Mm as a null node and ends in the missing-number error, so a point is
    // never half read.
    return {Mm(x, k), Mm(x ? x.Next() : x, k)};
  }

  // A flag written as a bare atom, as (key) or as (key yes|no|true|false).
  static bool Flag(Node list, std::string_view key) {
    // The first match decides and later ones are not looked at.
    for (Node c : list) {
      if (c.IsAtom() && c.Text() == key) return true;
      if (c.IsList() && c.Head() == key) {
        const std::string_view v = c.AtomAt(1);
        // A bare (locked) has an empty value and counts as set. Values other than yes and true,
        // such as no, count as unset.
        return v.empty() || v == "yes" || v == "true";
      }
    }
    return false;
  }

  // --- ids ---
  std::string Uuid(Node item) {
    // uuid is preferred over tstamp, and an id that is present but empty falls through to the
    // derived one.
    Node u = item.Child("uuid");
    if (!u) u = item.Child("tstamp");
    if (u) {
      const std::string_view t = u.AtomAt(1);
      if (!t.empty()) return std::string(t);
    }
    // Stable id derived from the item's own text and its repeat count.
    const std::string_view src = src_.substr(item.Begin(), item.End() - item.Begin());
    // Two running hashes are taken over the same bytes to fill the 128 bits of an id. Since the
    // input is the item's raw text, even a change in its spacing gives a new id.
    std::uint64_t h1 = 1469598103934665603ull, h2 = 0x84222325cbf29ce4ull;
    for (unsigned char c : src) {
      h1 = (h1 ^ c) * 1099511628211ull;
      h2 = (h2 ^ c) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
    }
    // The first item with a given text gets 0, which leaves h2 as it was; the next identical one
    // gets 1 and so a different id. Each call advances the count, so Uuid must be called just once
    // per item.
    const int rep = derived_count_[h1 ^ (h2 << 1)]++;
    h2 ^= static_cast<std::uint64_t>(rep) * 0xff51afd7ed558ccdull;
    char buf[40];
    // h1 supplies the first three groups and h2 the last two. That makes 32 hex digits and 4
    // dashes, 36 characters plus the terminator, which fits in buf.
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(h1 >> 32),
                  static_cast<unsigned>((h1 >> 16) & 0xffff), static_cast<unsigned>(h1 & 0xffff),
                  static_cast<unsigned>(h2 >> 48),
                  static_cast<unsigned long long>(h2 & 0xffffffffffffull));
    return buf;
  }

  // The board takes ownership through owned_, and the returned pointer is only borrowed.
  // Registration happens here, so an item that fails later in its own reader is already on the
  // board.
  template <class T>
  T* Make(Node n) {
    auto p = std::make_unique<T>();
    T* raw = p.get();
    raw->m_Uuid.text = Uuid(n);
    raw->locked_ = Flag(n, "locked");
    b_.owned_.push_back(std::move(p));
    b_.impl_->by_uuid.emplace(raw->m_Uuid.text, raw);
    return raw;
  }

  // --- layers ---
  PCB_LAYER_ID LayerByName(Node at, std::string_view name, bool required = true) const {
    // Names from the file's layer table win over the built-in ones, which lets user names work.
    // With required set to false, an unknown name returns UNDEFINED_LAYER instead of failing.
    auto it = layer_names_.find(std::string(name));
    if (it != layer_names_.end()) return it->second;
    const PCB_LAYER_ID id = detail::CanonicalLayer(name);
    if (id == UNDEFINED_LAYER && required) Fail(at, "unknown layer " + Quote(name));
    return id;
  }

  // A missing (layer ...) is tolerated and gives UNDEFINED_LAYER, whereas a layer that is named
  // but unknown fails.
  PCB_LAYER_ID Layer(Node item) const {
    Node l = item.Child("layer");
    if (!l) return UNDEFINED_LAYER;
    return LayerByName(l, Atom(l.At(1), "layer"));
  }

  // Adds one layers-list entry, wildcards expanded ("*.Cu", "F&B.Cu", "*.Mask").
  void AddLayerSpec(LSET& set, Node at, std::string_view spec) const {
    if (spec.size() > 2 && (spec.substr(0, 2) == "*." || spec.substr(0, 4) == "F&B.")) {
      // The prefix is two characters for "*." and four for "F&B.", so "*.Mask" and "F&B.Mask" both
      // leave "Mask" and add F.Mask and B.Mask.
      const std::string_view suffix = spec.substr(spec[0] == '*' ? 2 : 4);
      if (suffix == "Cu") {
        if (spec[0] == '*') {
          // Only copper layers enabled by the layer table are added, so the table must have been
          // read by now.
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
      // One known side is enough; the entry is refused only when neither the front nor the back
      // name exists.
      if (f == UNDEFINED_LAYER && bk == UNDEFINED_LAYER) Fail(at, "unknown layer " + Quote(spec));
      set.set(f);
      set.set(bk);
      return;
    }
    // This spelling has no dot after the star, so it does not enter the wildcard branch above. It
    // means the enabled copper layers without the two outer ones.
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
    // Points into the board's net table, whose entries must therefore stay in place for as long as
    // items use the name.
    const std::string* name = nullptr;
  };

  NetRef NetByName(std::string_view name) {
    if (name.empty()) return {0, &b_.nets_[0].name};
    auto it = net_by_name_.find(std::string(name));
    if (it != net_by_name_.end()) return {it->second, &b_.nets_[it->second].name};
    // An unlisted name gets the code after the highest in use, and at least 1, so 0 stays the code
    // for no net. With codes 0 to 12 present, the new net becomes 13.
    const int code = b_.nets_.empty() ? 1 : std::max(1, b_.nets_.rbegin()->first + 1);
    b_.nets_[code] = NETINFO_ITEM{code, std::string(name)};
    net_by_name_.emplace(std::string(name), code);
    return {code, &b_.nets_[code].name};
  }

  NetRef NetOf(Node item) {
    // Without (net ...), a net_name alone is enough to find the net; with neither, the item is on
    // net 0.
    Node n = item.Child("net");
    if (!n) {
      Node nn = item.Child("net_name");
      if (nn) return NetByName(Atom(nn.At(1), "net_name"));
      return {0, &b_.nets_[0].name};
    }
    Node v = n.At(1);
    if (!v) Fail(n, "(net) without a value");
    // Quoting decides the meaning: (net "5") is a net named 5, while (net 5) is the code 5.
    if (v.IsQuoted()) return NetByName(v.Text());  // name-only form
    const int code = Int(v, "net");
    auto it = b_.nets_.find(code);
    // A code absent from the net table is added with the name the item itself carries, if it has
    // one. For a code already listed, the table's name stands and the item's is ignored.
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
    // A direct width takes precedence over one inside (stroke ...). With neither, the width is 0
    // and not an error.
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
    // An empty value sends the search to the nested (type ...) form. Once a fill is present dflt
    // no longer counts, so a fill with no recognised value is unfilled even when dflt is true.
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
        // When no circle can be put through the three points, the arc becomes a straight run from
        // start to end and the middle point is dropped.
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
  void ParseHeader(Node root);
  void ParseLayersTable(Node layers);
  void ParseTitleBlock(Node tb);
  void ParseNetTable(Node root);
  void ParseBoardItem(Node c);
  void ParseTrack(Node n);
  void ParseVia(Node n);
  // fp and t are null for a zone that sits directly on the board.
  void ParseZone(Node n, const FOOTPRINT* fp, const Transform* t);
  void ParseFootprint(Node n);
  void ParseFootprintItem(Node c, FOOTPRINT* fp, const Transform& t);
  void AddMissingFields(FOOTPRINT* fp);
  void ParsePad(Node n, FOOTPRINT* fp, const Transform& t);
  void ParsePadShape(Node n, PAD_LAYER_SHAPE& s);
  static int ChamferCorners(Node chamfer);
  std::vector<PAD_PRIMITIVE> ParsePrimitives(Node primitives) const;
  bool ParsePrimitive(Node p, PAD_PRIMITIVE& prim) const;
  // An arc's start, mid and end points as the file's older arc form gives them.
  struct ArcEnds {
    VECTOR2I start, mid, end;
  };
  ArcEnds OlderFormArc(Node n) const;
  PCB_SHAPE* ParseShape(Node n, const FOOTPRINT* fp, const Transform* t, std::string_view kind);
  PCB_TEXT* ParseText(Node n, const FOOTPRINT* fp, const Transform* t, int textIndex);
  PCB_TEXT* ParseTextBox(Node n, const FOOTPRINT* fp, const Transform* t);
  void ParseDimension(Node n);
  void ResolveFlashing();
  // Land resolution, in flashing.cpp.
  struct Connectivity;
  Connectivity CollectConnectivity() const;
  static bool ZoneCovers(Connectivity& c, int net, PCB_LAYER_ID layer, VECTOR2I p);
  static bool TrackTouches(const PCB_TRACK& t, VECTOR2I p, double reach);
  static bool Linked(const Connectivity& c, const BOARD_CONNECTED_ITEM* item, PCB_LAYER_ID layer);
  static void ResolvePadLands(PAD& p, Connectivity& c);
  static bool PadFlashes(const PAD& p, PCB_LAYER_ID l, Connectivity& c);
  static bool PadLandReached(const PAD& p, PCB_LAYER_ID l, const Connectivity& c);
  static void ResolveViaLands(PCB_VIA& v, Connectivity& c);
  static bool ViaFlashes(const PCB_VIA& v, PCB_LAYER_ID l, Connectivity& c);
  static bool ViaLandReached(const PCB_VIA& v, PCB_LAYER_ID l, const Connectivity& c);

  BOARD& b_;
  std::string name_;
  std::string_view src_;
  std::unordered_map<std::string, PCB_LAYER_ID> layer_names_;  // file names (canonical, user)
  // Holds named nets only; NetByName answers an empty name before looking here.
  std::unordered_map<std::string, int> net_by_name_;
  // Counts how often each item text without an id has been seen, keyed by a mix of both hashes.
  std::unordered_map<std::uint64_t, int> derived_count_;
  // Layers on which the file says a zone connects to a via or pad.
  std::vector<std::pair<const BOARD_CONNECTED_ITEM*, LSET>> zone_links_;
};

}  // namespace kicad
