// Reader of KiCad board files (.kicad_pcb, KiCad 6 to 9 and later), offering
// the board as KiCad's scripting interface presents it: a BOARD-like object
// with tracks, vias, pads, zones, footprints, drawings, layers, nets, the
// outline and polygon conversions.
//
// General rules of this interface:
//  - Units: every length and coordinate is an integer in KiCad internal units,
//    nanometres (1 mm = 1,000,000). Angles are degrees, counter-clockwise as
//    seen on screen (KiCad's y axis grows downwards; nothing is flipped).
//  - Ownership: LoadBoard/ParseBoard return the Board as a unique_ptr; every
//    item, footprint, net and polygon set reached through it is owned by the
//    Board and lives exactly as long as it. Pointers and references handed out
//    are non-owning and never null unless stated. Polygon sets filled by the
//    Transform* calls belong to the caller.
//  - Everything is read-only after loading; a Board may be read from several
//    threads at once (no call mutates it, no hidden caches).
//  - Coordinates are absolute board coordinates: footprint children (pads,
//    graphics, texts, zones) already carry the footprint transform (position,
//    rotation; a flipped footprint's children are stored mirrored in the file
//    and are used as stored).
//  - Errors: a file that cannot be read or understood throws kicad::Error with
//    one English sentence; where a line is known it is named ("... line 1234:
//    ..."). Queries never throw for well-formed boards.
//  - Curves become polygons with a given maximum error (chord deviation) on
//    the side the caller names: ERROR_INSIDE puts every polygon vertex on the
//    true curve (the polygon never leaves the true outline), ERROR_OUTSIDE makes
//    every edge touch or lie outside the true curve (the polygon covers it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kicad {

// ---------------------------------------------------------------------------
// Errors

// The one exception type of the reader. what() is a full sentence, e.g.
// "Unsupported board file /x/y.kicad_pcb: KiCad 5 or older (format version
// 20171130); re-save it with KiCad 6 or later." or "Cannot read board file
// /x/y.kicad_pcb, line 1234: Unbalanced S-expression".
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Points, boxes, angles

struct VECTOR2I {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const VECTOR2I&, const VECTOR2I&) = default;
};

// Axis-aligned box in internal units. GetOrigin() is the top-left corner
// (smallest x and y), GetEnd() the bottom-right one; an empty box (no point
// merged yet) has IsEmpty() true and both corners (0, 0).
class BOX2I {
 public:
  BOX2I() = default;
  BOX2I(VECTOR2I origin, VECTOR2I end);
  VECTOR2I GetOrigin() const { return origin_; }
  VECTOR2I GetEnd() const { return end_; }
  std::int64_t GetWidth() const { return end_.x - origin_.x; }
  std::int64_t GetHeight() const { return end_.y - origin_.y; }
  bool IsEmpty() const { return empty_; }
  void Merge(VECTOR2I p);
  void Merge(const BOX2I& other);
  bool Contains(VECTOR2I p) const;
  bool Intersects(const BOX2I& other) const;

 private:
  VECTOR2I origin_{};
  VECTOR2I end_{};
  bool empty_ = true;
};

// ---------------------------------------------------------------------------
// Polygon sets

// Which side of the true curve the approximation error lies on.
enum ERROR_LOC { ERROR_INSIDE, ERROR_OUTSIDE };

// One closed point chain (an outline or a hole). The last point is not a repeat
// of the first; the chain closes by itself. Orientation is not normalised.
class SHAPE_LINE_CHAIN {
 public:
  SHAPE_LINE_CHAIN() = default;
  explicit SHAPE_LINE_CHAIN(std::vector<VECTOR2I> points) : points_(std::move(points)) {}
  int PointCount() const { return static_cast<int>(points_.size()); }
  // Point k, 0 <= k < PointCount(); a negative k counts from the end.
  const VECTOR2I& CPoint(int k) const;
  const std::vector<VECTOR2I>& CPoints() const { return points_; }
  void Append(VECTOR2I p) { points_.push_back(p); }
  void Append(std::int64_t x, std::int64_t y) { points_.push_back({x, y}); }
  // Signed area in nm² (shoelace; positive when the chain runs counter-
  // clockwise in a y-up frame, i.e. clockwise on screen).
  double SignedArea() const;
  double Area() const;  // absolute value of SignedArea()
  BOX2I BBox() const;
  // True when p lies strictly inside or on the boundary (even-odd rule).
  bool PointInside(VECTOR2I p) const;

 private:
  std::vector<VECTOR2I> points_;
};

// A set of polygons, each an outline with any number of holes, in internal
// units. Zone fills read from a file come "fractured" (each filled polygon is
// one outline whose holes are joined to it by zero-width slits), as KiCad
// keeps them; Unfracture() turns that back into outlines with separate holes.
// Shapes made by the Transform* calls are never fractured. Overlapping
// outlines are allowed (no union is ever made by this library).
class SHAPE_POLY_SET {
 public:
  struct POLYGON {
    SHAPE_LINE_CHAIN outline;
    std::vector<SHAPE_LINE_CHAIN> holes;
  };

  SHAPE_POLY_SET() = default;

  int OutlineCount() const { return static_cast<int>(polys_.size()); }
  const SHAPE_LINE_CHAIN& Outline(int i) const;  // 0 <= i < OutlineCount()
  int HoleCount(int i) const;
  const SHAPE_LINE_CHAIN& Hole(int i, int j) const;  // 0 <= j < HoleCount(i)
  const std::vector<POLYGON>& Polygons() const { return polys_; }
  bool IsEmpty() const { return polys_.empty(); }
  int TotalVertices() const;

  // An independent copy (this library keeps no triangulation; the name is
  // kept for callers that follow KiCad's call sequence).
  SHAPE_POLY_SET CloneDropTriangulation() const { return *this; }
  // Splits every outline that carries zero-width slits (pairs of opposite,
  // coincident edges) into its outline and separate holes, in place. Sets
  // without slits are left unchanged. Holes are assigned to the outline that
  // contains them.
  void Unfracture();

  // Building.
  int NewOutline();                    // returns the new outline's index
  int NewHole(int outline = -1);       // -1: the last outline; returns hole index
  void Append(VECTOR2I p, int outline = -1, int hole = -1);  // hole -1: outline
  void AddOutline(SHAPE_LINE_CHAIN chain);
  void AddHole(SHAPE_LINE_CHAIN chain, int outline = -1);
  void AddPolygon(POLYGON polygon);
  void Append(const SHAPE_POLY_SET& other);  // appends all polygons of other

  // Sum over polygons of |outline area| - sum |hole areas|, in nm². No union:
  // overlapping outlines count twice.
  double Area() const;
  BOX2I BBox() const;

 private:
  std::vector<POLYGON> polys_;
};

// Number of straight segments that approximate a full circle of the given
// radius so that no chord deviates from the circle by more than maxError (at
// least 8, always a multiple of 4 so axis extremes are kept).
int CircleSegmentCount(std::int64_t radius, int maxError);

// Appends to `chain` the points of a circle (full turn, counter-clockwise on
// screen, starting at angle 0) of centre c and radius r, approximated within
// maxError on the named side.
void ApproximateCircle(SHAPE_LINE_CHAIN& chain, VECTOR2I c, std::int64_t r, int maxError,
                       ERROR_LOC side);

// ---------------------------------------------------------------------------
// Layers
//
// One numbering for every file version: KiCad's current one. Copper layers are
// even: F.Cu 0, B.Cu 2, In1.Cu 4, In2.Cu 6, ..., In30.Cu 62. Non-copper layers
// are odd: F.Mask 1, B.Mask 3, F.SilkS 5, B.SilkS 7, F.Adhes 9, B.Adhes 11,
// F.Paste 13, B.Paste 15, Dwgs.User 17, Cmts.User 19, Eco1.User 21,
// Eco2.User 23, Edge.Cuts 25, Margin 27, B.CrtYd 29, F.CrtYd 31, B.Fab 33,
// F.Fab 35, Rescue 37, User.1 39, User.2 41, ..., User.45 127.
// Files of older versions (which number F.Cu 0, In1.Cu 1 ... B.Cu 31, ...) are
// mapped by canonical layer name, so a board keeps its ids when re-saved.

using PCB_LAYER_ID = int;

constexpr PCB_LAYER_ID UNDEFINED_LAYER = -1;
constexpr PCB_LAYER_ID F_Cu = 0;
constexpr PCB_LAYER_ID F_Mask = 1;
constexpr PCB_LAYER_ID B_Cu = 2;
constexpr PCB_LAYER_ID B_Mask = 3;
constexpr PCB_LAYER_ID In1_Cu = 4;
constexpr PCB_LAYER_ID F_SilkS = 5;
constexpr PCB_LAYER_ID In2_Cu = 6;
constexpr PCB_LAYER_ID B_SilkS = 7;
constexpr PCB_LAYER_ID F_Adhes = 9;
constexpr PCB_LAYER_ID B_Adhes = 11;
constexpr PCB_LAYER_ID F_Paste = 13;
constexpr PCB_LAYER_ID B_Paste = 15;
constexpr PCB_LAYER_ID Dwgs_User = 17;
constexpr PCB_LAYER_ID Cmts_User = 19;
constexpr PCB_LAYER_ID Eco1_User = 21;
constexpr PCB_LAYER_ID Eco2_User = 23;
constexpr PCB_LAYER_ID Edge_Cuts = 25;
constexpr PCB_LAYER_ID Margin = 27;
constexpr PCB_LAYER_ID B_CrtYd = 29;
constexpr PCB_LAYER_ID F_CrtYd = 31;
constexpr PCB_LAYER_ID B_Fab = 33;
constexpr PCB_LAYER_ID F_Fab = 35;
constexpr PCB_LAYER_ID Rescue = 37;
constexpr PCB_LAYER_ID User_1 = 39;
constexpr int MAX_INNER_CU = 30;
constexpr int MAX_USER_LAYERS = 45;
constexpr PCB_LAYER_ID PCB_LAYER_ID_COUNT = 128;  // every id is < this

// In<n>.Cu for 1 <= n <= 30.
constexpr PCB_LAYER_ID InnerCu(int n) { return 2 + 2 * n; }
// User.<n> for 1 <= n <= 45.
constexpr PCB_LAYER_ID UserLayer(int n) { return User_1 + 2 * (n - 1); }
bool IsCopperLayer(PCB_LAYER_ID id);  // 0, 2, 4 ... 62
bool IsValidLayer(PCB_LAYER_ID id);   // an id with a canonical name

// Canonical name of a layer id ("F.Cu", "In1.Cu", "Edge.Cuts", "User.1" ...);
// empty text for an id without one.
std::string LayerName(PCB_LAYER_ID id);
// Inverse of LayerName; UNDEFINED_LAYER for an unknown name. Accepts the
// canonical names only (not user names).
PCB_LAYER_ID LayerIdFromName(std::string_view canonicalName);

// Set of layer ids.
class LSET {
 public:
  LSET() = default;
  void set(PCB_LAYER_ID id);
  void reset(PCB_LAYER_ID id);
  bool Contains(PCB_LAYER_ID id) const;
  bool none() const;
  // The copper layers of the set in physical stack order, front first:
  // F.Cu, In1.Cu, In2.Cu, ..., B.Cu.
  std::vector<PCB_LAYER_ID> CuStack() const;
  // Every layer of the set, ascending id.
  std::vector<PCB_LAYER_ID> Seq() const;
  friend bool operator==(const LSET&, const LSET&) = default;

 private:
  std::uint64_t bits_[2] = {0, 0};
};

// ---------------------------------------------------------------------------
// Items

class BOARD;
class FOOTPRINT;
class BoardBuilder;  // the loader (internal)

// Unique id of an item: the file's `uuid` (or older `tstamp`) text; items the
// file gives none get a stable id derived from their content and position in
// the file (same file, same id), in the same 8-4-4-4-12 hex form.
struct KIID {
  std::string text;
  const std::string& AsString() const { return text; }
};

enum class KICAD_T {
  PCB_TRACE_T,      // straight track segment (`segment`)
  PCB_ARC_T,        // track arc (`arc`)
  PCB_VIA_T,        // via
  PCB_PAD_T,        // pad of a footprint
  PCB_ZONE_T,       // zone or rule area (board or footprint)
  PCB_SHAPE_T,      // graphic shape: gr_*/fp_* line, arc, circle, rect, poly, curve
  PCB_TEXT_T,       // text: gr_text, fp_text, footprint fields (properties)
  PCB_TEXTBOX_T,    // gr_text_box / fp_text_box
  PCB_FOOTPRINT_T,  // footprint
};

// Common base of everything on the board.
class BOARD_ITEM {
 public:
  virtual ~BOARD_ITEM() = default;
  BOARD_ITEM(const BOARD_ITEM&) = delete;
  BOARD_ITEM& operator=(const BOARD_ITEM&) = delete;

  virtual KICAD_T Type() const = 0;
  KIID m_Uuid;

  // Anchor position, absolute: a track's start, a via's or pad's centre, a
  // footprint's origin, a text's anchor, a shape's first defining point.
  virtual VECTOR2I GetPosition() const = 0;
  // Main layer (for pads and vias: the first/top copper layer).
  virtual PCB_LAYER_ID GetLayer() const { return layer_; }
  // The set of layers the item is on.
  virtual LSET GetLayerSet() const;
  bool IsOnLayer(PCB_LAYER_ID id) const { return GetLayerSet().Contains(id); }
  // Footprint that owns the item; nullptr for board-level items.
  const FOOTPRINT* GetParentFootprint() const { return parent_; }
  bool IsLocked() const { return locked_; }

 protected:
  BOARD_ITEM() = default;
  friend class BoardBuilder;
  PCB_LAYER_ID layer_ = UNDEFINED_LAYER;
  const FOOTPRINT* parent_ = nullptr;
  bool locked_ = false;
};

// Item that belongs to a net. Net code 0 (name "") is "no net".
class BOARD_CONNECTED_ITEM : public BOARD_ITEM {
 public:
  int GetNetCode() const { return netcode_; }
  // The net's name, e.g. "GND", "/Power/+3V3", "Net-(C1-Pad2)"; "" for none.
  const std::string& GetNetname() const { return *netname_; }

 protected:
  friend class BoardBuilder;
  int netcode_ = 0;
  const std::string* netname_ = &EmptyName();
  static const std::string& EmptyName();
};

// Straight track segment; also the base of arcs and vias.
class PCB_TRACK : public BOARD_CONNECTED_ITEM {
 public:
  KICAD_T Type() const override { return KICAD_T::PCB_TRACE_T; }
  VECTOR2I GetPosition() const override { return start_; }  // the start point
  VECTOR2I GetStart() const { return start_; }
  VECTOR2I GetEnd() const { return end_; }
  // Track width (for a via: its land diameter on its top layer).
  virtual std::int64_t GetWidth() const { return width_; }
  // Centre-line length in nm (an arc's: its arc length; a via's: 0).
  virtual double GetLength() const;
  // The item's copper on `layer` added to `out`: a stadium (a rectangle of the
  // track width with round ends) for a segment, a thick arc with round ends for
  // an arc, the land disc for a via (only where FlashLayer(layer) is true).
  // Nothing is added for a layer the item is not on. `clearance` widens the
  // shape on every side.
  virtual void TransformShapeToPolygon(SHAPE_POLY_SET& out, PCB_LAYER_ID layer, int clearance,
                                       int maxError, ERROR_LOC errorLoc) const;

 protected:
  friend class BoardBuilder;
  VECTOR2I start_{};
  VECTOR2I end_{};
  std::int64_t width_ = 0;
};

// Track arc through start, mid and end.
class PCB_ARC : public PCB_TRACK {
 public:
  KICAD_T Type() const override { return KICAD_T::PCB_ARC_T; }
  VECTOR2I GetMid() const { return mid_; }
  // Centre and radius of the circle through the three points (for collinear
  // points the arc is treated as the straight segment start-end: centre is the
  // midpoint and radius 0).
  VECTOR2I GetCenter() const;
  double GetRadius() const;
  double GetLength() const override;
  void TransformShapeToPolygon(SHAPE_POLY_SET& out, PCB_LAYER_ID layer, int clearance,
                               int maxError, ERROR_LOC errorLoc) const override;

 protected:
  friend class BoardBuilder;
  VECTOR2I mid_{};
};

enum class VIATYPE { THROUGH, BLIND_BURIED, MICROVIA };

class PCB_VIA : public PCB_TRACK {
 public:
  KICAD_T Type() const override { return KICAD_T::PCB_VIA_T; }
  VECTOR2I GetPosition() const override { return start_; }  // the via centre
  VIATYPE GetViaType() const { return viatype_; }
  // The two copper layers the via joins: TopLayer() is the one nearer the front
  // in stack order, BottomLayer() the other (through vias: F.Cu and B.Cu).
  PCB_LAYER_ID TopLayer() const { return top_; }
  PCB_LAYER_ID BottomLayer() const { return bottom_; }
  LSET GetLayerSet() const override;  // every copper layer from top to bottom
  std::int64_t GetDrillValue() const { return drill_; }
  // Land diameter on its top layer.
  std::int64_t GetWidth() const override;
  // Land diameter on `layer` (padstacks of KiCad 9 may give inner and bottom
  // layers their own size); the top size for layers without their own.
  std::int64_t GetWidth(PCB_LAYER_ID layer) const;
  double GetLength() const override { return 0.0; }
  // True when the via has a land on `layer`: the layer lies between its top and
  // bottom layers (both included) and either the via keeps all its lands, or
  // (with `remove_unused_layers`) the layer is an end layer kept by
  // `keep_end_layers`, or something of the via's net connects to it there: a
  // track or arc end within the land, a flashed pad of the net overlapping the
  // land, or a zone fill of the net on that layer covering the via centre.
  bool FlashLayer(PCB_LAYER_ID layer) const;
  bool GetRemoveUnconnected() const { return remove_unused_; }
  bool GetKeepStartEnd() const { return keep_end_; }
  // The land disc on `layer` (nothing where FlashLayer(layer) is false).
  void TransformShapeToPolygon(SHAPE_POLY_SET& out, PCB_LAYER_ID layer, int clearance,
                               int maxError, ERROR_LOC errorLoc) const override;
  // Back-drilling is not part of the file formats read here: both give
  // UNDEFINED_LAYER.
  PCB_LAYER_ID GetTopBackdrillLayer() const { return UNDEFINED_LAYER; }
  PCB_LAYER_ID GetBottomBackdrillLayer() const { return UNDEFINED_LAYER; }
  // The drill hole as a disc, error on the named side.
  void TransformHoleToPolygon(SHAPE_POLY_SET& out, int clearance, int maxError,
                              ERROR_LOC errorLoc) const;

 protected:
  friend class BoardBuilder;
  VIATYPE viatype_ = VIATYPE::THROUGH;
  PCB_LAYER_ID top_ = F_Cu;
  PCB_LAYER_ID bottom_ = B_Cu;
  std::int64_t drill_ = 0;
  bool remove_unused_ = false;
  bool keep_end_ = false;
  std::vector<std::pair<PCB_LAYER_ID, std::int64_t>> layer_widths_;  // padstack
  std::vector<unsigned char> flashed_;  // per layer id, resolved at load (1 = land)
};

enum class PAD_ATTRIB { PTH, SMD, CONN, NPTH };
constexpr PAD_ATTRIB PAD_ATTRIB_PTH = PAD_ATTRIB::PTH;
constexpr PAD_ATTRIB PAD_ATTRIB_SMD = PAD_ATTRIB::SMD;
constexpr PAD_ATTRIB PAD_ATTRIB_CONN = PAD_ATTRIB::CONN;
constexpr PAD_ATTRIB PAD_ATTRIB_NPTH = PAD_ATTRIB::NPTH;

enum class PAD_SHAPE { CIRCLE, RECTANGLE, OVAL, TRAPEZOID, ROUNDRECT, CHAMFERED_RECT, CUSTOM };
enum class PAD_DRILL_SHAPE { CIRCLE, OBLONG };

// Chamfer corner bits.
enum RECT_CHAMFER_POSITIONS {
  RECT_NO_CHAMFER = 0,
  RECT_CHAMFER_TOP_LEFT = 1,
  RECT_CHAMFER_TOP_RIGHT = 2,
  RECT_CHAMFER_BOTTOM_LEFT = 4,
  RECT_CHAMFER_BOTTOM_RIGHT = 8,
};

// One graphic primitive of a custom pad, in the pad's own frame (pad position
// at the origin, before the pad's rotation).
struct PAD_PRIMITIVE {
  enum class Kind { SEGMENT, ARC, CIRCLE, RECT, POLY, BEZIER } kind = Kind::SEGMENT;
  VECTOR2I start{}, end{}, mid{}, center{};  // as the file gives them
  std::int64_t radius = 0;                   // circles
  std::int64_t width = 0;                    // stroke width (0: none)
  bool filled = false;                       // circles, rects, polygons
  std::vector<VECTOR2I> points;              // polygon points / bezier control points
};

// The copper of a pad on one layer (padstacks of KiCad 9 may vary it).
struct PAD_LAYER_SHAPE {
  PAD_SHAPE shape = PAD_SHAPE::CIRCLE;
  VECTOR2I size{};        // x, y in the pad's frame
  VECTOR2I offset{};      // shape offset from the hole, pad frame
  VECTOR2I delta{};       // trapezoid rect_delta
  double roundrect_ratio = 0.25;  // corner radius / smaller side
  double chamfer_ratio = 0.2;     // chamfer / smaller side
  int chamfer_corners = RECT_NO_CHAMFER;
  PAD_SHAPE anchor = PAD_SHAPE::CIRCLE;  // custom pads: the anchor's shape
  std::vector<PAD_PRIMITIVE> primitives;  // custom pads
};

class PAD : public BOARD_CONNECTED_ITEM {
 public:
  KICAD_T Type() const override { return KICAD_T::PCB_PAD_T; }
  VECTOR2I GetPosition() const override { return pos_; }  // hole centre / pad anchor
  // The pad number or name, e.g. "1", "A3", "" (may be empty).
  const std::string& GetNumber() const { return number_; }
  PAD_ATTRIB GetAttribute() const { return attrib_; }
  // Absolute orientation (footprint rotation included), degrees.
  double GetOrientationDegrees() const { return orient_; }
  // Shape, size and offset on the pad's first copper layer (or front layer).
  PAD_SHAPE GetShape() const { return Primary().shape; }
  VECTOR2I GetSize() const { return Primary().size; }
  VECTOR2I GetOffset() const { return Primary().offset; }
  // The same on a given layer (padstacks); the primary values elsewhere.
  PAD_SHAPE GetShape(PCB_LAYER_ID layer) const { return ShapeOn(layer).shape; }
  VECTOR2I GetSize(PCB_LAYER_ID layer) const { return ShapeOn(layer).size; }
  const PAD_LAYER_SHAPE& ShapeOn(PCB_LAYER_ID layer) const;
  const PAD_LAYER_SHAPE& Primary() const { return shapes_.front().second; }
  // Drill size (x, y); (0, 0) for a pad without hole. A round drill has x == y.
  VECTOR2I GetDrillSize() const { return drill_; }
  PAD_DRILL_SHAPE GetDrillShape() const { return drill_shape_; }
  // Ends of the drill: F.Cu and B.Cu for every drilled pad of the formats
  // read here (pads are never blind); UNDEFINED_LAYER for undrilled pads.
  PCB_LAYER_ID GetPrimaryDrillStartLayer() const;
  PCB_LAYER_ID GetPrimaryDrillEndLayer() const;
  // Layers named in the pad's `layers` list, wildcards expanded against the
  // board's enabled copper layers ("*.Cu", "F&B.Cu", "*.Mask" ...).
  LSET GetLayerSet() const override { return layers_; }
  PCB_LAYER_ID GetLayer() const override;
  // True when the pad has copper on `layer`: it is on the layer and is not an
  // unconnected inner/outer land removed by `remove_unused_layers` (kept end
  // layers with `keep_end_layers`; a land connected by a track end, a zone fill
  // or another same-net item is kept). A non-plated hole whose copper is no
  // larger than its hole has no copper anywhere.
  bool FlashLayer(PCB_LAYER_ID layer) const;
  bool GetRemoveUnconnected() const { return remove_unused_; }
  bool GetKeepTopBottom() const { return keep_end_; }
  // The pad's copper on `layer` (absolute position and orientation, offset and
  // all shapes: circle, rect, oval, roundrect, chamfered rect, trapezoid,
  // custom primitives with their anchor). Nothing is added when the pad is not
  // on `layer`. The hole is not removed. Ignores FlashLayer (callers ask it).
  void TransformShapeToPolygon(SHAPE_POLY_SET& out, PCB_LAYER_ID layer, int clearance,
                               int maxError, ERROR_LOC errorLoc) const;
  // The drill hole (disc or oblong slot, absolute angle); nothing for a pad
  // without hole.
  void TransformHoleToPolygon(SHAPE_POLY_SET& out, int clearance, int maxError,
                              ERROR_LOC errorLoc) const;
  // The pad's `pinfunction` / `pintype` texts ("" when absent).
  const std::string& GetPinFunction() const { return pinfunction_; }
  const std::string& GetPinType() const { return pintype_; }

 protected:
  friend class BoardBuilder;
  VECTOR2I pos_{};
  std::string number_;
  PAD_ATTRIB attrib_ = PAD_ATTRIB::SMD;
  double orient_ = 0.0;
  // (layer, shape) pairs; the first is the primary (layer UNDEFINED_LAYER).
  std::vector<std::pair<PCB_LAYER_ID, PAD_LAYER_SHAPE>> shapes_{{UNDEFINED_LAYER, {}}};
  VECTOR2I drill_{};
  PAD_DRILL_SHAPE drill_shape_ = PAD_DRILL_SHAPE::CIRCLE;
  LSET layers_;
  bool remove_unused_ = false;
  bool keep_end_ = false;
  std::vector<unsigned char> flashed_;  // per layer id, resolved at load
  std::string pinfunction_, pintype_;
};

class ZONE : public BOARD_CONNECTED_ITEM {
 public:
  KICAD_T Type() const override { return KICAD_T::PCB_ZONE_T; }
  // First point of the zone outline.
  VECTOR2I GetPosition() const override;
  // The zone's copper layers (and any non-copper ones it names).
  LSET GetLayerSet() const override { return layers_; }
  PCB_LAYER_ID GetLayer() const override;
  // Keep-out / rule area (`keepout` or `rule_area` section).
  bool GetIsRuleArea() const { return rule_area_; }
  // Teardrop zone (KiCad 7+ `(attr (teardrop ...))`).
  bool IsTeardropArea() const { return teardrop_; }
  // The file's fill flag (`(fill yes ...)`).
  bool IsFilled() const { return filled_; }
  // True when the file holds at least one filled polygon for `layer`.
  bool HasFilledPolysForLayer(PCB_LAYER_ID layer) const;
  // Fill of `layer` as stored (fractured, see SHAPE_POLY_SET); an empty set
  // for a layer without fill. The reference lives as long as the board.
  const SHAPE_POLY_SET& GetFilledPolysList(PCB_LAYER_ID layer) const;
  // A file carries no "needs refill" state: always false.
  bool NeedRefill() const { return false; }
  // The zone's `name` ("" when none).
  const std::string& GetZoneName() const { return name_; }
  // The zone's own outline (main outline and any cut-outs as holes).
  const SHAPE_POLY_SET& Outline() const { return outline_; }
  int GetAssignedPriority() const { return priority_; }

 protected:
  friend class BoardBuilder;
  LSET layers_;
  bool rule_area_ = false;
  bool teardrop_ = false;
  bool filled_ = false;
  std::string name_;
  SHAPE_POLY_SET outline_;
  std::vector<std::pair<PCB_LAYER_ID, SHAPE_POLY_SET>> fills_;  // ascending layer id
  int priority_ = 0;
};

enum class SHAPE_T { SEGMENT, RECTANGLE, ARC, CIRCLE, POLY, BEZIER };

// Graphic shape: board drawing (gr_line, gr_arc, gr_circle, gr_rect, gr_poly,
// gr_curve) or footprint graphic (fp_*). Offers TransformShapeToPolygon only
// (no IsVisible, no text).
class PCB_SHAPE : public BOARD_ITEM {
 public:
  KICAD_T Type() const override { return KICAD_T::PCB_SHAPE_T; }
  SHAPE_T GetShape() const { return shape_; }
  // Segment/rect: start; arc: start point; circle: centre; poly: first point.
  VECTOR2I GetPosition() const override;
  VECTOR2I GetStart() const { return start_; }  // circle: the centre
  VECTOR2I GetEnd() const { return end_; }      // circle: a point on the circle
  VECTOR2I GetArcMid() const { return mid_; }
  VECTOR2I GetCenter() const;                   // arc or circle centre
  double GetRadius() const;                     // arc or circle radius
  std::int64_t GetWidth() const { return width_; }  // stroke width (0: none)
  bool IsFilled() const { return filled_; }
  // Polygon points (POLY, absolute) and bezier control points (start, c1, c2, end).
  const std::vector<VECTOR2I>& GetPolyPoints() const { return points_; }
  // Rectangles are axis-aligned in the file but a rotated footprint turns
  // them: the four corners, absolute, in order.
  std::vector<VECTOR2I> GetRectCorners() const;
  // Points along the shape's centre line (arcs, circles and curves
  // approximated within maxError); closed shapes repeat no point.
  std::vector<VECTOR2I> GetPolyline(int maxError) const;
  // Outline: stroked shapes become their thick outline (round ends); filled
  // closed shapes their area (with the stroke around it). `layer` is accepted
  // for call symmetry; the shape is drawn whatever layer is given.
  void TransformShapeToPolygon(SHAPE_POLY_SET& out, PCB_LAYER_ID layer, int clearance,
                               int maxError, ERROR_LOC errorLoc) const;

 protected:
  friend class BoardBuilder;
  SHAPE_T shape_ = SHAPE_T::SEGMENT;
  VECTOR2I start_{}, end_{}, mid_{};
  std::int64_t width_ = 0;
  bool filled_ = false;
  std::vector<VECTOR2I> points_;
};

enum class TEXT_HJUSTIFY { LEFT, CENTER, RIGHT };
enum class TEXT_VJUSTIFY { TOP, CENTER, BOTTOM };

// Text: gr_text, fp_text (reference, value, user), footprint properties
// (KiCad 8+ fields) and text boxes. Offers IsVisible, GetShownText,
// TransformTextToPolySet and TransformShapeToPolygon.
class PCB_TEXT : public BOARD_ITEM {
 public:
  KICAD_T Type() const override { return is_box_ ? KICAD_T::PCB_TEXTBOX_T : KICAD_T::PCB_TEXT_T; }
  VECTOR2I GetPosition() const override { return pos_; }
  // Raw text as the file gives it (variables not expanded).
  const std::string& GetText() const { return text_; }
  // The text as shown: ${REFERENCE}, ${VALUE}, ${FOOTPRINT_NAME},
  // ${FOOTPRINT_LIBRARY}, ${LAYER}, footprint properties (${<name>}), the
  // board's title block (${TITLE}, ${ISSUE_DATE}, ${REVISION}, ${COMPANY},
  // ${COMMENT1}..${COMMENT9}) replaced; unknown variables are kept as written.
  // `allowExtraText` is accepted for call symmetry and changes nothing.
  std::string GetShownText(bool allowExtraText = false) const;
  // False when the file marks the text hidden (`hide`, `(hide yes)`).
  bool IsVisible() const { return visible_; }
  // Absolute angle, degrees (the file stores it absolute).
  double GetTextAngleDegrees() const { return angle_; }
  std::int64_t GetTextHeight() const { return size_.y; }
  std::int64_t GetTextWidth() const { return size_.x; }
  std::int64_t GetTextThickness() const { return thickness_; }
  bool IsMirrored() const { return mirrored_; }
  TEXT_HJUSTIFY GetHorizJustify() const { return hjust_; }
  TEXT_VJUSTIFY GetVertJustify() const { return vjust_; }
  // Footprint field name ("Reference", "Value", "Footprint", a user property
  // name) or "" for plain texts; fp_text reference/value give "Reference" and
  // "Value".
  const std::string& GetFieldName() const { return field_; }
  // The text's outline, approximated by one rotated box per text line (no
  // font is drawn): width = characters × 0.8 × text width + thickness, height =
  // text height + thickness, placed by justification around the position.
  // Text boxes give their box. `layer` is accepted for call symmetry.
  void TransformTextToPolySet(SHAPE_POLY_SET& out, int clearance, int maxError,
                              ERROR_LOC errorLoc) const;
  void TransformShapeToPolygon(SHAPE_POLY_SET& out, PCB_LAYER_ID layer, int clearance,
                               int maxError, ERROR_LOC errorLoc) const;

 protected:
  friend class BoardBuilder;
  VECTOR2I pos_{};
  std::string text_;
  std::string field_;
  bool visible_ = true;
  bool mirrored_ = false;
  bool is_box_ = false;
  double angle_ = 0.0;
  VECTOR2I size_{1000000, 1000000};
  std::int64_t thickness_ = 150000;
  TEXT_HJUSTIFY hjust_ = TEXT_HJUSTIFY::CENTER;
  TEXT_VJUSTIFY vjust_ = TEXT_VJUSTIFY::CENTER;
  std::vector<VECTOR2I> box_;  // text boxes: the 4 corners, absolute
  const BOARD* board_ = nullptr;
};

class FOOTPRINT : public BOARD_ITEM {
 public:
  KICAD_T Type() const override { return KICAD_T::PCB_FOOTPRINT_T; }
  VECTOR2I GetPosition() const override { return pos_; }
  double GetOrientationDegrees() const { return orient_; }
  // On the back side (layer B.Cu).
  bool IsFlipped() const { return layer_ == B_Cu; }
  // Reference designator and value texts ("" when the file gives none).
  const std::string& GetReference() const;
  const std::string& GetValue() const;
  // Library identifier, e.g. "Resistor_SMD:R_0603_1608Metric".
  const std::string& GetFPIDAsString() const { return fpid_; }
  // The reference and value fields.
  const PCB_TEXT& Reference() const { return *reference_; }
  const PCB_TEXT& Value() const { return *value_; }
  // Properties / fields by name (KiCad 8+ fields, older `property` lists);
  // nullptr when absent.
  const std::string* GetProperty(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& GetProperties() const {
    return properties_;
  }
  // Footprint attribute flags from `(attr ...)`.
  bool IsSMD() const { return attr_smd_; }
  bool IsThroughHole() const { return attr_tht_; }
  bool IsNetTie() const { return net_tie_; }
  // Pads, graphics and zones in file order.
  const std::vector<const PAD*>& Pads() const { return pads_; }
  // Shapes and texts other than the reference and value fields (user texts,
  // text boxes; in KiCad 8+ files other fields are not graphics either).
  const std::vector<const BOARD_ITEM*>& GraphicalItems() const { return graphics_; }
  const std::vector<const ZONE*>& Zones() const { return zones_; }
  // Box around pads and graphic shapes, plus visible texts when
  // `includeText` is true (texts as their approximated boxes).
  BOX2I GetBoundingBox(bool includeText = true) const;

 protected:
  friend class BoardBuilder;
  VECTOR2I pos_{};
  double orient_ = 0.0;
  std::string fpid_;
  const PCB_TEXT* reference_ = nullptr;
  const PCB_TEXT* value_ = nullptr;
  std::vector<std::pair<std::string, std::string>> properties_;
  bool attr_smd_ = false, attr_tht_ = false, net_tie_ = false;
  std::vector<const PAD*> pads_;
  std::vector<const BOARD_ITEM*> graphics_;
  std::vector<const ZONE*> zones_;
};

// A net of the board's net table.
struct NETINFO_ITEM {
  int code = 0;
  std::string name;
  int GetNetCode() const { return code; }
  const std::string& GetNetname() const { return name; }
};

class BOARD_DESIGN_SETTINGS {
 public:
  // `(general (thickness ...))`, internal units; 1.6 mm when the file has none.
  std::int64_t GetBoardThickness() const { return thickness_; }
  int GetCopperLayerCount() const { return copper_count_; }

 private:
  friend class BoardBuilder;
  std::int64_t thickness_ = 1600000;
  int copper_count_ = 0;
};

// Board-level layer entry of the file's `(layers ...)` table.
struct LAYER_ENTRY {
  PCB_LAYER_ID id = UNDEFINED_LAYER;  // canonical id (see above)
  int file_id = -1;                   // the number the file gave it
  std::string canonical;              // "F.Cu"
  std::string user_name;              // "top_layer" or "" when none given
  std::string type;                   // "signal", "power", "mixed", "jumper", "user"
};

class BOARD {
 public:
  BOARD(const BOARD&) = delete;
  BOARD& operator=(const BOARD&) = delete;
  ~BOARD();

  // Absolute path given to LoadBoard, or the name given to ParseBoard.
  const std::string& GetFileName() const { return filename_; }
  int GetFileFormatVersion() const { return version_; }   // e.g. 20221018
  const std::string& GetGenerator() const { return generator_; }         // "pcbnew"
  const std::string& GetGeneratorVersion() const { return gen_version_; }  // "8.0" or ""
  // The KiCad version that saved the file: the version it states ("8.0",
  // KiCad 8 and later), else the major version its format date belongs to
  // ("6 (format 20211014)"); "" for a board without a format version.
  std::string GetKiCadVersion() const;

  // Every layer of the `(layers ...)` table.
  LSET GetEnabledLayers() const { return enabled_; }
  int GetCopperLayerCount() const { return settings_.GetCopperLayerCount(); }
  // The board's name for a layer: the user name of its `(layers ...)` entry
  // when it has one (e.g. "Dessus"), else the canonical name; for layers not
  // in the table, the canonical name.
  std::string GetLayerName(PCB_LAYER_ID id) const;
  // Layer id for a board name (user name or canonical); UNDEFINED_LAYER if none.
  PCB_LAYER_ID GetLayerID(std::string_view name) const;

  const BOARD_DESIGN_SETTINGS& GetDesignSettings() const { return settings_; }

  // Tracks, arcs and vias in file order; use Type() (or dynamic_cast to
  // PCB_VIA / PCB_ARC) to tell them apart.
  const std::vector<const PCB_TRACK*>& GetTracks() const { return tracks_; }
  // Footprints in file order.
  const std::vector<const FOOTPRINT*>& GetFootprints() const { return footprints_; }
  // Every pad of every footprint: footprint by footprint, pads in file order.
  const std::vector<const PAD*>& GetPads() const { return pads_; }
  // Board-level zones in file order (rule areas and teardrops included;
  // footprint zones are reached through FOOTPRINT::Zones()).
  const std::vector<const ZONE*>& Zones() const { return zones_; }
  // Board-level drawings in file order: shapes (gr_*), texts, text boxes and
  // the lines of dimensions (as PCB_SHAPE segments).
  const std::vector<const BOARD_ITEM*>& GetDrawings() const { return drawings_; }

  // Net table: code -> net; holds net 0 "" always. Files without a net table
  // (nets named on the items) get codes in order of first appearance.
  const std::map<int, NETINFO_ITEM>& GetNetsByNetcode() const { return nets_; }
  // Number of nets including net 0.
  int GetNetCount() const { return static_cast<int>(nets_.size()); }
  const NETINFO_ITEM* FindNet(int code) const;
  const NETINFO_ITEM* FindNet(std::string_view name) const;

  // Board-level properties (text variables saved in the board), file order.
  const std::vector<std::pair<std::string, std::string>>& GetProperties() const;

  // Title block entries ("title", "date", "rev", "company", "comment 1" ...).
  const std::map<std::string, std::string>& GetTitleBlock() const { return title_block_; }

  // Chains every Edge.Cuts shape of the board and of its footprints (lines,
  // arcs, circles, rectangles, polygons, curves; arcs and curves approximated
  // within maxError, vertices on the curve) into closed outlines; an outline
  // lying inside another becomes its hole (even nesting depth: outline, odd:
  // hole). Endpoints closer than `chainingEpsilon` (default 10 µm; saved
  // files often leave gaps of a few µm) are joined. Returns false,
  // leaving `outlines` empty, when there is no Edge.Cuts shape or any chain
  // stays open; never guesses a box. When `errorText` is given it receives a
  // sentence on failure (e.g. "Board outline is not closed near (12.5 mm,
  // 40 mm).").
  bool GetBoardPolygonOutlines(SHAPE_POLY_SET& outlines, std::string* errorText = nullptr,
                               int maxError = 5000, int chainingEpsilon = 10000) const;

  // All items of every kind, for lookups by id. nullptr when unknown.
  const BOARD_ITEM* FindItem(std::string_view uuid) const;

  // Internal: connectivity resolution after loading (see FlashLayer).
  struct Impl;

 private:
  friend class BoardBuilder;
  BOARD();
  std::string filename_;
  int version_ = 0;
  std::string generator_, gen_version_;
  LSET enabled_;
  std::vector<LAYER_ENTRY> layer_entries_;
  BOARD_DESIGN_SETTINGS settings_;
  std::vector<const PCB_TRACK*> tracks_;
  std::vector<const FOOTPRINT*> footprints_;
  std::vector<const PAD*> pads_;
  std::vector<const ZONE*> zones_;
  std::vector<const BOARD_ITEM*> drawings_;
  std::map<int, NETINFO_ITEM> nets_;
  std::map<std::string, std::string> title_block_;
  std::vector<std::unique_ptr<BOARD_ITEM>> owned_;  // every item, file order
  std::unique_ptr<Impl> impl_;
};

// The bytes of a board file, read once. Only a regular file (or a link to
// one) is read, and never with a blocking open. Throws kicad::Error: "Cannot
// open board file <path>: <the system's reason>." / "Cannot read board file
// <path>: it is a named pipe, not a regular file." (a directory, a character
// device, a block device, a socket) / "Cannot read board file <path>: it is
// larger than 1 GiB." / "Cannot read board file <path>: <reason>.".
std::string ReadBoardFile(const std::string& path);

// What a path that is no regular file is, for such a refusal: "a directory",
// "a named pipe", "a character device", "a block device", "a socket"; "" for
// any other kind. `mode` as stat() gives it.
std::string FileKind(mode_t mode);

// Loads a .kicad_pcb file: ParseBoard of ReadBoardFile. `path` is used as
// given (callers make it absolute); GetFileName() returns it. Throws
// kicad::Error: those of ReadBoardFile / "Cannot read board file <path>, line
// N: <reason>" / "Unsupported board file <path>: ..." (KiCad 5 or older, or
// not a board).
std::unique_ptr<BOARD> LoadBoard(const std::string& path);

// The same from text held in memory (tests, fuzzing). `fileName` only names
// the board in messages and GetFileName().
std::unique_ptr<BOARD> ParseBoard(std::string_view text, const std::string& fileName = "");

// Version text of this reader, in place of KiCad's build version, e.g.
// "railvane-kicad-reader 1.1".
std::string GetBuildVersion();

}  // namespace kicad
