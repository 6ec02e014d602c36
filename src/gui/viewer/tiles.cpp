// The board canvas's tiles: square images of the view, 512 px with a 3 px
// guard band, in two caches. A context tile holds what results do not change
// (outline, copper, non-copper context); a result tile is a copy of it with
// the coloured cells, the mesh and the via results drawn over it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <unordered_set>

#include <wx/dcmemory.h>
#include <wx/fontutil.h>

#include "gui/viewer.hpp"
#include "gui/viewer/cairo_fill.hpp"
#include "gui/viewer/ramp.hpp"
#include "gui/viewer/reference_text.hpp"
#include "gui/viewer/tile_surface.hpp"
#include "gui/viewer/tile_work.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {
const wxColour kBackground(11, 18, 29);
const wxColour kOutlineFill(17, 32, 42);
const wxColour kOutlineStroke(83, 110, 129);
const wxColour kNetCopper(62, 105, 123, 210);
const wxColour kMeshOutline(32, 40, 52);

// Beyond this many device pixels Cairo's fixed-point coordinates overflow.
constexpr double kDeviceLimit = 4194304.0;  // 2^22
constexpr double kPreciseScale = 25600.0;   // px/m: 1/256 mm is 0.1 px
// How far past its bounds a shape may write: a pixel of antialiasing, half
// a context pen (0.35 px) and the 0.1 px a cached path's rounding moves it.
constexpr double kMarkReach = 2.0;
// The bands a tile is drawn in side by side, each on its own helper: a
// frame waits for its longest tile, drawn then in about half its time. More
// bands cost more than they save: a band draws every shape reaching into
// it, and the board's largest (zones with tens of thousands of points) cost
// most of their time outside the rows they write.
constexpr int kTileBands = 2;
// A result tile's cells are sorted into its bands, each drawing only its
// own: more bands cost little and spread a frame's last tiles over more
// threads.
constexpr int kResultBands = 4;

// Fills of more points than this are thinned to the rows they are drawn in.
constexpr std::size_t kThinnedPoints = 256;

std::size_t points_of(const PlanShape& shape) {
    return shape.path    ? static_cast<std::size_t>(shape.path->num_data) / 2
           : shape.rings ? shape.rings->points.size()
                         : 0;
}

// Whether a tile at `scale` draws its shapes from paths cached in millimetres.
bool in_millimetres(double scale) { return !(scale > kPreciseScale); }

// The forms of a cell's shape made for plans, as bits.
constexpr std::uint8_t kMillimetres = 1, kPixels = 2;

// A tile's place in the cache keys. Appended, not "|" + a temporary, which
// GCC 12 at -O3 takes for an overlapping copy.
std::string tile_coords(int tx, int ty) {
    std::string coords = "|";
    coords += std::to_string(tx) + "," + std::to_string(ty);
    return coords;
}

std::map<int, int> layer_order(const BoardData& board) {
    std::map<int, int> order;
    for (std::size_t i = 0; i < board.layers.size(); ++i) order.emplace(board.layers[i].id, static_cast<int>(i));
    return order;
}

int position_of(const std::map<int, int>& order, int layer) {
    auto it = order.find(layer);
    return it == order.end() ? 0 : it->second;
}

// The context colours of one tile's items by kind and layer: a tile draws
// thousands of items of a few kinds and layers, and each colour is worked
// out with exact decimal rounding.
class ContextHues {
public:
    explicit ContextHues(const ScenerySettings& settings) : settings_(settings) {}
    wxColour operator()(std::string_view kind, std::string_view layer_name) {
        // Items come layer by layer, mostly of one kind: the last colour again.
        if (last_ != known_.end() && last_->first.first == kind && last_->first.second == layer_name)
            return last_->second;
        auto key = std::make_pair(std::string(kind), std::string(layer_name));
        auto it = known_.find(key);
        if (it == known_.end()) {
            const Rgb hue = context_color(kind, layer_name, settings_.intensity, settings_.use_layer_colors);
            it = known_.emplace(std::move(key), wxColour(hue[0], hue[1], hue[2])).first;
        }
        last_ = it;
        return it->second;
    }

private:
    using Known = std::map<std::pair<std::string, std::string>, wxColour>;
    const ScenerySettings& settings_;
    Known known_;
    Known::const_iterator last_ = known_.end();
};
}  // namespace

const std::vector<TileRows>& PCBViewer::band_rows() {
    static const std::vector<TileRows> bands = tile_bands(TILE_SIZE + 2 * TILE_GUARD, kTileBands);
    return bands;
}

const std::vector<TileRows>& PCBViewer::result_band_rows() {
    static const std::vector<TileRows> bands = tile_bands(TILE_SIZE + 2 * TILE_GUARD, kResultBands);
    return bands;
}

PCBViewer::Tile* PCBViewer::TileCache::find(const std::string& key) {
    auto it = index.find(key);
    if (it == index.end()) return nullptr;
    entries.splice(entries.end(), entries, it->second);
    return &it->second->second;
}

void PCBViewer::TileCache::remember(const std::string& key, Tile tile, std::size_t capacity) {
    auto it = index.find(key);
    if (it != index.end()) {
        it->second->second = std::move(tile);
        entries.splice(entries.end(), entries, it->second);
    } else {
        entries.emplace_back(key, std::move(tile));
        index[key] = std::prev(entries.end());
    }
    while (entries.size() > capacity) {
        index.erase(entries.front().first);
        entries.pop_front();
    }
}

std::size_t PCBViewer::tile_capacity() const {
    // At least twice the tiles one frame shows, so a pan never thrashes.
    const auto [w, h] = client_size();
    const std::size_t across = static_cast<std::size_t>(std::max(w, 1) / TILE_SIZE + 2);
    const std::size_t down = static_cast<std::size_t>(std::max(h - LEGEND_HEIGHT, 1) / TILE_SIZE + 2);
    return std::max<std::size_t>(32, 2 * across * down);
}

std::string PCBViewer::context_key(Vec2 phase) const {
    std::string key = std::to_string(board_serial()) + "|" + real_repr(scale) + "|" + real_repr(phase[0]) + "," +
                      real_repr(phase[1]) + "|" + net + "|";
    for (int l : layers) key += std::to_string(l) + ",";
    const ScenerySettings& c = context_settings;
    key += std::string("|") + (hide_unrelated ? "1" : "0") + (show_vias ? "1" : "0") + "|" +
           (c.enabled ? "1" : "0") + (c.components ? "1" : "0") + (c.pads_vias ? "1" : "0") +
           (c.other_nets ? "1" : "0") + (c.other_layers ? "1" : "0") + (c.references ? "1" : "0") +
           real_repr(c.intensity) + (c.use_layer_colors ? "1" : "0");
    return key;
}

void PCBViewer::clear_render_caches() {
    tile_jobs_.clear();
    context_tiles_.clear();
    prefetched_.clear();
    results_ahead_.clear();
    result_tiles_.clear();
    display_cache_.clear();
    arrow_cache_.clear();
    arrow_table_memo_ = {};
    class_cache_.clear();
    legend_bitmap_ = wxNullBitmap;
    legend_key_.clear();
}

void PCBViewer::on_board_bound() {
    drop_shapes();
    reference_texts_.clear();
    flow_cache_.clear();
    clear_render_caches();
}

void PCBViewer::on_results_bound() {
    hold_work_ = true;
    tile_jobs_.clear();
    result_tiles_.clear();
    arrow_cache_.clear();
    arrow_table_memo_ = {};
    class_cache_.clear();
    drop_shapes();
    flow_cache_.clear();
    text_extents_.clear();
}

void PCBViewer::on_results_cleared() {
    tile_jobs_.clear();
    result_tiles_.clear();
    arrow_cache_.clear();
    arrow_table_memo_ = {};
    class_cache_.clear();
    // Paths of the cells of the dropped result must not outlive it.
    drop_shapes();
    flow_cache_.clear();
    text_extents_.clear();
}

struct PCBViewer::TileView {
    PCBViewer& v;
    const Vec2 offset;
    const std::optional<Geom> viewport;
    TileView(PCBViewer& viewer, int tx, int ty, Vec2 phase)
        : v(viewer), offset(viewer.offset), viewport(viewer.render_viewport_) {
        constexpr int T = TILE_SIZE, G = TILE_GUARD, E = T + 2 * G;
        v.offset = {G - tx * static_cast<double>(T) + phase[0], G - ty * static_cast<double>(T) + phase[1]};
        const Vec2 a = v.to_world(0, 0), b = v.to_world(E, E);
        v.render_viewport_ = make_box(a[0], a[1], b[0], b[1]);
    }
    TileView(const TileView&) = delete;
    TileView& operator=(const TileView&) = delete;
    ~TileView() {
        v.offset = offset;
        v.render_viewport_ = viewport;
    }
};

std::string PCBViewer::result_key(const std::string& ckey, const std::string& coords, const DisplayRecord& data) const {
    return ckey + "#" + data.key + "#" + (mesh_visible ? "1" : "0") + (arrows ? "1" : "0") + arrow_density + coords;
}

PCBViewer::Tile PCBViewer::shown_tile(int tx, int ty, const std::string& ckey, Vec2 phase, const DisplayRecord& data,
                                      const std::optional<Deadline>& deadline, bool peek) {
    const std::string coords = tile_coords(tx, ty);
    const std::string final_key = result_key(ckey, coords, data);
    if (peek && result_tiles_.index.count(final_key)) return {};
    if (const Tile* hit = result_tiles_.find(final_key)) {
        // A tile made ahead for this frame is new to it, not reused.
        if (!results_ahead_.erase(final_key)) render_cache_stats["result_tiles_reused"] += 1;
        return *hit;
    }
    const TileView view(*this, tx, ty, phase);
    const std::size_t capacity = tile_capacity();
    Tile& context = context_tile(ckey + coords, capacity);
    Tile tile;
    if (results) {
        std::optional<wxBitmap> composed = result_tile(final_key, data, deadline, context);
        if (!composed) {
            frame_complete_ = false;
            return context;
        }
        tile.bitmap = std::move(*composed);
    } else {
        // Without results the result tile is the context tile itself.
        tile.words = context.words;
        tile.bitmap = context.bitmap;
    }
    result_tiles_.remember(final_key, tile, capacity);
    render_cache_stats["result_tiles_built"] += 1;
    return tile;
}

const wxImage& PCBViewer::context_image(Tile& context) {
    if (!context.image.IsOk() && context.words) {
        const int side = context.words->pixels().side();
        context.image = wxImage(side, side, false);
        context.words->store(context.image.GetData());
    }
    return context.image;
}

void PCBViewer::blit_tile(wxDC& dc, const Tile& tile, int x, int y) {
    constexpr int T = TILE_SIZE, G = TILE_GUARD;
    wxGraphicsContext* gc = tile.words ? dc.GetGraphicsContext() : nullptr;
    auto* cr = gc && gc->GetRenderer() == wxGraphicsRenderer::GetCairoRenderer()
                   ? static_cast<cairo_t*>(gc->GetNativeContext())
                   : nullptr;
    if (cr) {
        // The copy the toolkit's blit makes, without the bitmap it makes first.
        cairo_save(cr);
        cairo_rectangle(cr, x, y, T, T);
        cairo_clip(cr);
        cairo_set_source_surface(cr, tile.words->surface(), x - G, y - G);
        cairo_paint(cr);
        cairo_restore(cr);
        return;
    }
    wxBitmap bitmap = tile.bitmap;
    if (!bitmap.IsOk() && tile.words) {
        Tile own{tile.words, {}, {}};
        bitmap = wxBitmap(context_image(own), 24);
    }
    if (!bitmap.IsOk()) return;
    // Selected only to be read: a tile shared with its cache would
    // otherwise be copied first, every tile of every paint.
    wxMemoryDC mdc;
    mdc.SelectObjectAsSource(bitmap);
    dc.Blit(x, y, T, T, &mdc, G, G);
    mdc.SelectObject(wxNullBitmap);
}

PCBViewer::Tile& PCBViewer::context_tile(const std::string& static_key, std::size_t capacity) {
    if (Tile* hit = context_tiles_.find(static_key)) {
        // A tile drawn ahead for this frame is new to it, not reused.
        if (!prefetched_.erase(static_key)) render_cache_stats["context_tiles_reused"] += 1;
        return *hit;
    }
    constexpr int E = TILE_SIZE + 2 * TILE_GUARD;
    Tile fresh;
    fresh.bitmap = wxBitmap(E, E, 24);
    {
        wxMemoryDC mdc(fresh.bitmap);
        mdc.SetBackground(wxBrush(kBackground));
        mdc.Clear();
        {
            std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(mdc));
            draw_context_tile(*gc);
        }
        mdc.SelectObject(wxNullBitmap);
    }
    fresh.image = fresh.bitmap.ConvertToImage();
    context_tiles_.remember(static_key, std::move(fresh), capacity);
    render_cache_stats["context_tiles_built"] += 1;
    return *context_tiles_.find(static_key);
}

std::optional<wxBitmap> PCBViewer::result_tile(const std::string& final_key, const DisplayRecord& data,
                                               const std::optional<Deadline>& deadline, Tile& context) {
    // The result layer is composed on a copy of the context tile's pixels.
    auto job = tile_jobs_.find(final_key);
    if (job == tile_jobs_.end()) job = tile_jobs_.emplace(final_key, TileJob{}).first;
    job->second.touched = true;
    if (!job->second.image.IsOk()) {
        // A new tile waits for a later paint unless this one has used
        // little of its time so far; the first one a paint meets always
        // begins.
        if (deadline && tile_begun_ && std::chrono::steady_clock::now() >= late_start_) return std::nullopt;
        tile_begun_ = true;
        job->second.image = context_image(context).Copy();
    }
    if (job->second.stage != TileJob::Stage::colour && !order_result_cells(job->second, data, deadline))
        return std::nullopt;
    if (!colour_result_cells(job->second, data, deadline)) return std::nullopt;
    // Finishing (vias, arrows, the bitmap) waits for the next call
    // when it would not fit in what is left of this one.
    const auto finishing = std::chrono::steady_clock::now();
    if (deadline && progressed_ && finishing + finish_cost_ >= work_until_) return std::nullopt;
    progressed_ = true;
    wxImage image = std::move(job->second.image);
    keep_list(std::move(job->second.order));
    tile_jobs_.erase(job);
    wxBitmap bitmap(image, 24);
    draw_tile_overlays(bitmap, data);
    finish_cost_ = std::chrono::steady_clock::now() - finishing;
    tile_finished_ = true;
    return bitmap;
}

void PCBViewer::draw_tile_overlays(wxBitmap& bitmap, const DisplayRecord& data) {
    // Vias and arrows are drawn on the bitmap itself; selecting it also
    // settles it in the form it is copied from, so later frames blit it
    // without converting it again.
    wxMemoryDC mdc(bitmap);
    {
        std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(mdc));
        gc->PushState();
        gc->Translate(offset[0], offset[1]);
        gc->Scale(scale / 1000.0, scale / 1000.0);
        gc->SetAntialiasMode(wxANTIALIAS_NONE);
        draw_via_results(*gc, data.low, data.high);
        gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
        gc->PopState();
        if (arrows) draw_arrows(*gc);
    }
    mdc.SelectObject(wxNullBitmap);
}

PCBViewer::Shape& PCBViewer::shape_of(const Geom& geometry) {
    auto it = paths_.find(geometry.get());
    if (it != paths_.end()) return it->second;
    return paths_.emplace(geometry.get(), Shape(geometry)).first->second;
}

PCBViewer::Shape& PCBViewer::ShapeTable::of(std::size_t place, std::size_t places, const Geom& geometry) {
    if (slot.size() < places) slot.resize(places, 0);
    std::uint32_t& entry = slot[place];
    if (entry == 0) {
        shapes.emplace_back(geometry);
        entry = static_cast<std::uint32_t>(shapes.size());
    }
    return shapes[entry - 1];
}

void PCBViewer::drop_shapes() {
    paths_.clear();
    cell_shapes_.clear();
    cell_ready_.clear();
    item_shapes_.clear();
    context_shapes_.clear();
}

void PCBViewer::ShapeTable::clear() {
    slot = {};
    shapes.clear();
}

namespace {
ShapeRings ring_points(const Geom& geometry) {
    ShapeRings out;
    auto take = [&](const std::vector<Pt>& ring) {
        if (ring.size() < 3) return;
        out.points.insert(out.points.end(), ring.begin(), ring.end());
        out.ends.push_back(out.points.size());
    };
    for (const Geom& poly : polygons(geometry)) {
        take(exterior_points(poly));
        for (const auto& hole : interior_points(poly)) take(hole);
    }
    return out;
}

// The rings into a toolkit path, each point placed by `place`.
template <class Place>
void trace_rings(wxGraphicsPath& path, const ShapeRings& rings, Place&& place) {
    each_ring(
        rings, place, [&](const Vec2& p) { path.MoveToPoint(p[0], p[1]); },
        [&](const Vec2& p) { path.AddLineToPoint(p[0], p[1]); }, [&] { path.CloseSubpath(); });
}

Vec2 in_mm(const Pt& p) { return {p.x * 1000.0, p.y * 1000.0}; }
}  // namespace

const wxGraphicsPath& PCBViewer::path_of(wxGraphicsContext& gc, Shape& shape) {
    if (shape.path) return *shape.path;
    wxGraphicsPath path = gc.CreatePath();
    trace_rings(path, ring_points(shape.geometry), in_mm);
    shape.path = std::move(path);
    return *shape.path;
}

void PCBViewer::draw_geometry(wxGraphicsContext& gc, const Geom& geometry, const wxColour& fill,
                              const wxColour* stroke) {
    if (geometry.null()) return;
    draw_shape(gc, shape_of(geometry), fill, stroke);
}

double PCBViewer::shape_reach(const Shape& shape) const { return reach_at(shape, offset, scale); }

double PCBViewer::reach_at(const Shape& shape, Vec2 offset, double scale) {
    const Bounds& b = shape.bounds;
    return std::max({std::abs(b.xmin), std::abs(b.xmax), std::abs(b.ymin), std::abs(b.ymax)}) * scale +
           std::max(std::abs(offset[0]), std::abs(offset[1]));
}

bool PCBViewer::shape_plan_cells(ResultPlan& plan) const {
    const Network& nw = *results->network;
    plan.shapes.clear();
    plan.shapes.reserve(plan.paths.size());
    for (std::size_t i : plan.paths) {
        const Shape* shape = nw.cells[i].polygon.null() ? nullptr : cell_shapes_.find(i);
        if (shape && !shape->empty && reach_at(*shape, plan.offset, plan.scale) > kDeviceLimit) return false;
        plan.shapes.push_back(shape && !shape->empty ? planned(*shape, plan.scale) : PlanShape{});
    }
    return true;
}

const cairo_path_t* PCBViewer::native_path(Shape& shape) {
    if (!shape.native) {
        wxGraphicsPath path = wxGraphicsRenderer::GetCairoRenderer()->CreatePath();
        trace_rings(path, ring_points(shape.geometry), in_mm);
        shape.native.reset(static_cast<cairo_path_t*>(path.GetNativePath()), cairo_path_destroy);
    }
    return shape.native.get();
}

const ShapeRings& PCBViewer::rings_of(Shape& shape) {
    if (!shape.rings) shape.rings = ring_points(shape.geometry);
    return *shape.rings;
}

PlanShape PCBViewer::plan_shape(Shape& shape, double at_scale) {
    if (in_millimetres(at_scale))
        native_path(shape);
    else
        rings_of(shape);
    return planned(shape, at_scale);
}

std::shared_ptr<const BandRings> PCBViewer::band_rings_of(Shape& shape, double at_scale) {
    std::shared_ptr<const BandRings>& kept = in_millimetres(at_scale) ? shape.band_mm : shape.band_px;
    if (!kept) kept = std::make_shared<const BandRings>(band_rings(planned(shape, at_scale)));
    return kept;
}

PlanShape PCBViewer::planned(const Shape& shape, double at_scale) {
    if (in_millimetres(at_scale)) return {shape.native.get(), nullptr};
    return {nullptr, shape.rings ? &*shape.rings : nullptr};
}

bool PCBViewer::fill_natively(wxGraphicsContext& gc, Shape& shape, const wxColour& fill) {
    if (gc.GetRenderer() != wxGraphicsRenderer::GetCairoRenderer()) return false;
    auto* cr = static_cast<cairo_t*>(gc.GetNativeContext());
    if (!cr) return false;
    double rgba[4];
    as_rgba(fill, rgba);
    fill_kept(cr, native_path(shape), rgba);
    cairo_new_path(cr);
    return true;
}

void PCBViewer::draw_shape(wxGraphicsContext& gc, Shape& shape, const wxColour& fill, const wxColour* stroke) {
    if (shape.empty) return;
    // A cached path is held in millimetres at the toolkit's fixed-point
    // resolution (1/256 mm); past kPreciseScale that would move edges by more
    // than a tenth of a pixel, so the path is built in tile pixels instead.
    const bool clip = shape_reach(shape) > kDeviceLimit;
    if (!in_millimetres(scale) || clip) {
        draw_in_pixels(gc, shape, fill, stroke, clip);
        return;
    }
    if (!stroke && fill_natively(gc, shape, fill)) return;
    gc.SetBrush(wxBrush(fill));
    if (stroke)
        gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(*stroke).Width(700.0 / scale)));
    else
        gc.SetPen(*wxTRANSPARENT_PEN);
    gc.DrawPath(path_of(gc, shape), wxODDEVEN_RULE);
}

void PCBViewer::draw_in_pixels(wxGraphicsContext& gc, Shape& shape, const wxColour& fill, const wxColour* stroke,
                               bool clip) {
    // Where the device coordinates would leave Cairo's range, only the part
    // inside the tile is drawn.
    std::optional<ShapeRings> part;
    if (clip) {
        const Bounds v = viewport().bounds();
        part = ring_points(clip_by_rect(shape.geometry, v.xmin, v.ymin, v.xmax, v.ymax));
    }
    gc.SetBrush(wxBrush(fill));
    gc.PushState();
    gc.SetTransform(gc.CreateMatrix());
    if (stroke)
        gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(*stroke).Width(0.7)));
    else
        gc.SetPen(*wxTRANSPARENT_PEN);
    wxGraphicsPath path = gc.CreatePath();
    trace_rings(path, part ? *part : rings_of(shape), [&](const Pt& p) { return to_screen(p.x, p.y); });
    gc.DrawPath(path, wxODDEVEN_RULE);
    gc.PopState();
}

std::vector<PCBViewer::ContextMark> PCBViewer::context_marks() {
    const BoardData& b = *board;
    std::vector<ContextMark> marks;
    if (b.outline && !b.outline->null()) marks.push_back({&shape_of(*b.outline), kOutlineFill, kOutlineStroke});
    const auto order = layer_order(b);
    const Geom view = viewport();
    // In reverse layer order, the query's order within a layer; each item's
    // place found once, not at every comparison.
    std::vector<std::pair<int, std::size_t>> hits;
    for (std::size_t i : item_tree()->query(view)) hits.emplace_back(-position_of(order, b.items[i].layer), i);
    std::stable_sort(hits.begin(), hits.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    ContextHues hue_of(context_settings);
    for (const auto& [place, i] : hits) {
        const CopperItem& item = b.items[i];
        if (!show_vias && item.kind == CopperKind::Via) continue;
        Shape& shape = item_shapes_.of(i, b.items.size(), item.polygon);
        if (layers.count(item.layer) && item.net == net) {
            marks.push_back({&shape, kNetCopper, std::nullopt});
            continue;
        }
        if (!copper_context_visible(context_settings, item, net, layers, hide_unrelated, show_vias)) continue;
        marks.push_back({&shape, hue_of(text_of(item.kind), layer_text(item.layer)), std::nullopt});
    }
    for (std::size_t i : context_tree()->query(view)) {
        const ContextItem& item = b.context_items[i];
        if (item.kind == "reference") continue;
        if (!component_context_visible(context_settings, item, layers, b.layers)) continue;
        const wxColour c = hue_of(item.kind, item.layer_name);
        auto env = item.metadata.find("envelope");
        const bool envelope = env != item.metadata.end() && std::holds_alternative<bool>(env->second) &&
                              std::get<bool>(env->second);
        Shape& shape = context_shapes_.of(i, b.context_items.size(), item.geometry);
        if (envelope)
            marks.push_back({&shape, wxColour(0, 0, 0, 0), c});
        else
            marks.push_back({&shape, c, std::nullopt});
    }
    return marks;
}

void PCBViewer::draw_context_tile(wxGraphicsContext& gc) {
    gc.PushState();
    gc.Translate(offset[0], offset[1]);
    gc.Scale(scale / 1000.0, scale / 1000.0);
    for (const ContextMark& m : context_marks()) draw_shape(gc, *m.shape, m.fill, m.stroke ? &*m.stroke : nullptr);
    gc.PopState();
    draw_context_references(gc);
}

struct PCBViewer::ContextPlan {
    struct Mark {
        PlanShape shape;
        std::shared_ptr<const BandRings> bands;  // for a large fill, thinned to each band
        double fill[4];
        bool stroked;
        double stroke[4];
        double top, bottom;  // the rows of its bounds, in tile pixels
    };
    std::string key;
    int tx = 0, ty = 0;
    Vec2 offset{0, 0};
    double scale = 1.0;
    std::uint32_t background = 0;  // a pixel of the background, as Cairo holds it
    std::vector<Mark> marks;
    std::unique_ptr<TilePixels> pixels;  // the drawn tile
    // Made for the bands, before they are drawn.
    void begin();
    // Draws the marks into the band's rows of `pixels` with the calls the
    // toolkit makes for them on a tile's surface; touches nothing but Cairo
    // and the plan's own rows.
    void paint(TileRows rows);
    // About what painting it costs: its shapes' points, and a fill's own cost for each.
    double cost() const;
};

double PCBViewer::ContextPlan::cost() const {
    double points = 0;
    for (const Mark& m : marks) points += 50.0 + static_cast<double>(points_of(m.shape));
    return points;
}

namespace {
void set_rgba(cairo_t* cr, const double (&c)[4]) { cairo_set_source_rgba(cr, c[0], c[1], c[2], c[3]); }

// The matrix a plan's shapes are drawn under: the tile's millimetres for
// cached paths, the identity for shapes put in tile pixels. True for the first.
bool enter_plan_matrix(cairo_t* cr, const ViewTransform& view) {
    if (!in_millimetres(view.scale)) return false;
    cairo_translate(cr, view.offset[0], view.offset[1]);
    cairo_scale(cr, view.scale / 1000.0, view.scale / 1000.0);
    return true;
}
}  // namespace

void PCBViewer::ContextPlan::begin() {
    constexpr int E = TILE_SIZE + 2 * TILE_GUARD;
    pixels = std::make_unique<TilePixels>(E);
}

void PCBViewer::ContextPlan::paint(TileRows rows) {
    TileSurface tile(*pixels, rows);
    tile.fill(background);
    cairo_t* cr = tile.context();
    const ViewTransform view{scale, offset};
    const double width = enter_plan_matrix(cr, view) ? 700.0 / scale : 0.7;  // 0.7 px
    BandScratch scratch;
    for (const Mark& m : marks) {
        // Beyond its rows a mark writes nothing into the band.
        if (!meets_rows(m.top, m.bottom, kMarkReach, rows)) continue;
        if (!m.bands) {
            fill_kept(cr, m.shape, view, m.fill);
        } else {
            // The board's zones reach far past the band in every direction.
            trace_shape_in_rows(cr, m.shape, *m.bands, view, rows, scratch);
            fill_current(cr, m.fill);
        }
        if (m.stroked) {
            cairo_set_line_width(cr, width);
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            cairo_set_dash(cr, nullptr, 0, 0.0);
            set_rgba(cr, m.stroke);
            cairo_stroke_preserve(cr);
        }
        cairo_new_path(cr);
    }
}

std::optional<PCBViewer::ContextPlan> PCBViewer::plan_context_tile() {
    // Past Cairo's range a tile is drawn through the toolkit, its geometry
    // clipped to the tile.
    if (!wxGraphicsRenderer::GetCairoRenderer()) return std::nullopt;
    ContextPlan plan;
    plan.offset = offset;
    plan.scale = scale;
    plan.background = 0xFF000000u | static_cast<std::uint32_t>(kBackground.Red()) << 16 |
                      static_cast<std::uint32_t>(kBackground.Green()) << 8 | kBackground.Blue();
    for (const ContextMark& m : context_marks()) {
        if (m.shape->empty) continue;
        if (shape_reach(*m.shape) > kDeviceLimit) return std::nullopt;
        ContextPlan::Mark& mark = plan.marks.emplace_back();
        mark.shape = plan_shape(*m.shape, scale);
        as_rgba(m.fill, mark.fill);
        mark.stroked = m.stroke.has_value();
        if (m.stroke) as_rgba(*m.stroke, mark.stroke);
        if (!mark.stroked && points_of(mark.shape) >= kThinnedPoints) mark.bands = band_rings_of(*m.shape, scale);
        const Bounds& b = m.shape->bounds;
        mark.top = std::min(offset[1] + b.ymin * scale, offset[1] + b.ymax * scale);
        mark.bottom = std::max(offset[1] + b.ymin * scale, offset[1] + b.ymax * scale);
    }
    return plan;
}

PCBViewer::Tile PCBViewer::finish_context_tile(std::unique_ptr<TilePixels> pixels) {
    auto words = std::make_shared<TileImage>(std::move(pixels));
    const std::vector<std::size_t> shown = reference_items();
    if (!shown.empty()) {
        // Written straight onto the words, by the toolkit's Cairo context.
        cairo_t* cr = cairo_create(words->surface());
        {
            std::unique_ptr<wxGraphicsContext> gc(wxGraphicsRenderer::GetCairoRenderer()->CreateContextFromNativeContext(cr));
            draw_references(*gc, shown);
        }
        cairo_destroy(cr);
        cairo_surface_flush(words->surface());
    }
    Tile fresh;
    fresh.words = std::move(words);
    return fresh;
}

namespace {
double metadata_number(const Metadata& m, const char* key, double fallback) {
    auto it = m.find(key);
    if (it == m.end()) return fallback;
    if (const double* d = std::get_if<double>(&it->second)) return *d;
    throw ValueError(std::string("Reference metadata ") + repr(key) + " is not a number.");
}
}  // namespace

std::vector<std::size_t> PCBViewer::reference_items() const {
    const BoardData& b = *board;
    std::vector<std::size_t> shown;
    if (b.context_items.empty()) return shown;
    // Text reaches past its item's bounds; items up to 64 px outside the tile
    // still write into it.
    Bounds v = viewport().bounds();
    const double grow = 64.0 / scale;
    v = {v.xmin - grow, v.ymin - grow, v.xmax + grow, v.ymax + grow};
    for (std::size_t i : context_tree()->query(make_box(v.xmin, v.ymin, v.xmax, v.ymax))) {
        const ContextItem& item = b.context_items[i];
        if (item.kind != "reference") continue;
        if (!component_context_visible(context_settings, item, layers, b.layers)) continue;
        if (metadata_number(item.metadata, "height", 0.001) * scale < 5.0) continue;
        shown.push_back(i);
    }
    return shown;
}

void PCBViewer::draw_context_references(wxGraphicsContext& gc) { draw_references(gc, reference_items()); }

void PCBViewer::draw_references(wxGraphicsContext& gc, const std::vector<std::size_t>& shown) {
    const BoardData& b = *board;
    const wxFont font9(wxFontInfo(9).Family(wxFONTFAMILY_SWISS));
    // A tile writes many references in a few layers' colours: each colour's
    // hue and font are made once (what setting the font with a colour makes
    // each time).
    ContextHues hue_of(context_settings);
    std::map<std::uint32_t, wxGraphicsFont> fonts;
    auto font_of = [&](const wxColour& c) -> const wxGraphicsFont& {
        auto it = fonts.find(c.GetRGBA());
        if (it == fonts.end()) it = fonts.emplace(c.GetRGBA(), gc.CreateFont(font9, c)).first;
        return it->second;
    };
    auto* cr = gc.GetRenderer() == wxGraphicsRenderer::GetCairoRenderer() ? static_cast<cairo_t*>(gc.GetNativeContext())
                                                                            : nullptr;
    for (std::size_t i : shown) {
        const ContextItem& item = b.context_items[i];
        auto x = item.metadata.find("x"), y = item.metadata.find("y");
        if (x == item.metadata.end() || y == item.metadata.end())
            throw ValueError("Reference " + repr(item.reference) + " has no position.");
        const Vec2 at = to_screen(metadata_number(item.metadata, "x", 0.0), metadata_number(item.metadata, "y", 0.0));
        const wxColour hue = hue_of("reference", item.layer_name);
        const double angle = -metadata_number(item.metadata, "angle", 0.0) * M_PI / 180.0;
        if (cr) {
            // What the toolkit's text drawing does on Cairo, with the text's layout kept.
            cairo_save(cr);
            cairo_translate(cr, at[0], at[1]);
            cairo_rotate(cr, angle);
            double rgba[4];
            as_rgba(hue, rgba);
            set_rgba(cr, rgba);
            reference_texts_.write(cr, i, item.reference, font9.GetNativeFontInfo()->description);
            cairo_restore(cr);
            continue;
        }
        gc.SetFont(font_of(hue));
        gc.PushState();
        gc.Translate(at[0], at[1]);
        gc.Rotate(angle);
        gc.DrawText(u8(item.reference), 0, 0);
        gc.PopState();
    }
}

std::optional<PCBViewer::ResultPlan> PCBViewer::plan_result_tile(const std::string& final_key,
                                                                  const DisplayRecord& data) {
    ResultPlan plan;
    plan.key = final_key;
    plan.offset = offset;
    plan.scale = scale;
    plan.box = viewport().bounds();
    plan.classes = cell_classes(data);
    plan.arrows = arrows;
    for (const auto& [shape, fill] : via_marks(data.low, data.high)) {
        if (shape->empty) continue;
        if (shape_reach(*shape) > kDeviceLimit) return std::nullopt;
        ResultPlan::Fill& f = plan.vias.emplace_back();
        f.shape = plan_shape(*shape, scale);
        as_rgba(fill, f.rgba);
    }
    return plan;
}

void PCBViewer::ready_plan_cells(const ResultPlan& plan) {
    const Network& nw = *results->network;
    if (cell_ready_.size() != nw.cells.size()) cell_ready_.assign(nw.cells.size(), 0);
    const std::uint8_t form = in_millimetres(plan.scale) ? kMillimetres : kPixels;
    for (std::size_t i : plan.paths) {
        if ((cell_ready_[i] & form) || nw.cells[i].polygon.null()) continue;
        Shape& shape = cell_shapes_.of(i, nw.cells.size(), nw.cells[i].polygon);
        if (!shape.empty) plan_shape(shape, plan.scale);
        cell_ready_[i] |= form;
    }
}

void PCBViewer::prefetch_tiles(const std::vector<std::pair<int, int>>& tiles, const std::string& ckey, Vec2 phase,
                               const DisplayRecord& data, std::size_t most) {
    prefetched_.clear();
    results_ahead_.clear();
    if (tile_threads < 2 || !wxGraphicsRenderer::GetCairoRenderer()) return;
    const bool make_results = results && !mesh_visible;
    std::vector<TileAsk> asks;
    std::size_t results_asked = 0;
    for (const auto& [tx, ty] : tiles) {
        const std::string coords = tile_coords(tx, ty);
        TileAsk ask{tx, ty, ckey + coords, result_key(ckey, coords, data), false, false};
        if (result_tiles_.index.count(ask.final_key)) continue;
        ask.context = !context_tiles_.index.count(ask.key);
        ask.result = make_results && results_asked < most;
        results_asked += ask.result ? 1 : 0;
        // A lone tile too: its bands go side by side, where the window's own
        // pass would colour it a paint's budget at a time.
        if (ask.context || ask.result) asks.push_back(std::move(ask));
    }
    if (asks.empty()) return;
    if (results_asked > 0 && arrows) arrow_cells();  // made here, so the threads only read it
    make_tiles(asks, data, phase);
}

namespace {
// What a helper takes first: contexts, which result tiles wait for, the
// longest first; then the sorts of cells in tile order; then the longest
// paint ready.
double context_rank(double cost) { return 3e9 + cost; }
double sort_rank(std::size_t k) { return 2e9 - static_cast<double>(k); }
double paint_rank(std::size_t cells, std::size_t paths) {
    // A path costs about as much as a few dozen boxes.
    return static_cast<double>(cells) + 40.0 * static_cast<double>(paths);
}
// On the window's thread, what lets a paint begin goes first: the tiles'
// plans, in tile order, then what lets a result tile be painted.
constexpr double kPlanRank = 4, kReadyRank = 3, kFinishRank = 2, kKeepRank = 1;
}  // namespace

void PCBViewer::make_tiles(const std::vector<TileAsk>& asks, const DisplayRecord& data, Vec2 phase) {
    // A tile is planned on this thread while the helpers already draw the
    // tiles planned before it. The plans stay in place while pieces read them.
    TileWork work;
    std::deque<ContextPlan> contexts;
    std::deque<ResultPlan> plans;
    for (std::size_t k = 0; k < asks.size(); ++k)
        work.add_planner(kPlanRank - 1e-6 * static_cast<double>(k), [&, k] {
            plan_tile(work, asks[k], contexts, plans, data, phase);
            work.release();
        });
    work.run(tile_threads);
}

void PCBViewer::plan_tile(TileWork& work, const TileAsk& ask, std::deque<ContextPlan>& contexts,
                          std::deque<ResultPlan>& plans, const DisplayRecord& data, Vec2 phase) {
    // The context tiles stay cached while the plans read them: the cache
    // holds twice the tiles of a frame.
    const std::size_t capacity = tile_capacity();
    const TileView view(*this, ask.tx, ask.ty, phase);
    std::optional<std::size_t> kept;
    // Without a plan a tile is drawn through the toolkit when the frame meets it.
    std::optional<ContextPlan> context;
    if (ask.context) context = plan_context_tile();
    if (context) {
        ContextPlan& plan = contexts.emplace_back(std::move(*context));
        plan.key = ask.key;
        plan.tx = ask.tx;
        plan.ty = ask.ty;
        plan.begin();
        kept = work.add(true, kFinishRank, [this, &plan, phase, capacity] { keep_context_tile(plan, phase, capacity); });
        for (const TileRows& rows : band_rows())
            work.after(work.add(false, context_rank(plan.cost()), [&plan, rows] { plan.paint(rows); }), *kept);
    }
    if (!ask.result) return;
    std::optional<ResultPlan> result = plan_result_tile(ask.final_key, data);
    if (!result) return;
    ResultPlan& plan = plans.emplace_back(std::move(*result));
    plan.context_key = ask.key;
    plan.tx = ask.tx;
    plan.ty = ask.ty;
    add_result_pieces(work, plan, plans.size() - 1, kept, data, phase);
}

void PCBViewer::add_result_pieces(TileWork& work, ResultPlan& plan, std::size_t k, std::optional<std::size_t> context,
                                  const DisplayRecord& data, Vec2 phase) {
    const std::size_t capacity = tile_capacity();
    const std::size_t sorted = work.add(false, sort_rank(k), [this, &plan] {
        sort_plan_cells(plan);
        if (plan.arrows) plan.arrow_lines = arrow_lines(plan.box, plan.offset);  // once for every band
    });
    // The bands' rank is known once the cells are sorted, before they are ready.
    std::vector<std::size_t> bands;
    for (std::size_t b = 0; b < result_band_rows().size(); ++b)
        bands.push_back(work.add(false, 0.0, [this, &plan, &data, b] { paint_result_plan(plan, data, b); }));
    const std::size_t ready = work.add(true, kReadyRank, [this, &plan, &work, bands, phase, capacity] {
        ready_result_plan(plan, phase, capacity);
        for (std::size_t band : bands) work.rank(band, paint_rank(plan.order.size(), plan.paths.size()));
    });
    const std::size_t kept = work.add(true, kKeepRank, [this, &plan, capacity] { keep_result_tile(plan, capacity); });
    work.after(sorted, ready);
    if (context) work.after(*context, ready);
    for (std::size_t band : bands) {
        work.after(ready, band);
        work.after(band, kept);
    }
}

void PCBViewer::keep_context_tile(ContextPlan& plan, Vec2 phase, std::size_t capacity) {
    const TileView view(*this, plan.tx, plan.ty, phase);
    context_tiles_.remember(plan.key, finish_context_tile(std::move(plan.pixels)), capacity);
    prefetched_.insert(plan.key);
    render_cache_stats["context_tiles_built"] += 1;
    ++side_by_side_;
}

void PCBViewer::ready_result_plan(ResultPlan& plan, Vec2 phase, std::size_t capacity) {
    const TileView view(*this, plan.tx, plan.ty, phase);
    Tile& context = context_tile(plan.context_key, capacity);
    if (context.words)
        plan.context_words = context.words;
    else
        plan.context = context_image(context).GetData();
    ready_plan_cells(plan);
    plan.in_range = shape_plan_cells(plan);
    if (!plan.in_range) return;
    constexpr int E = TILE_SIZE + 2 * TILE_GUARD;
    plan.pixels = std::make_unique<TilePixels>(E);
}

void PCBViewer::keep_result_tile(ResultPlan& plan, std::size_t capacity) {
    plan.context_words.reset();
    if (!plan.pixels) {
        // Beyond Cairo's range: made by the frame's own pass, which then
        // finds its context as one asked for in this frame already.
        prefetched_.insert(plan.context_key);
        return;
    }
    Tile tile;
    tile.words = std::make_shared<const TileImage>(std::move(plan.pixels));
    result_tiles_.remember(plan.key, std::move(tile), capacity);
    results_ahead_.insert(plan.key);
    render_cache_stats["result_tiles_built"] += 1;
    ++side_by_side_;
}

std::vector<std::pair<PCBViewer::Shape*, wxColour>> PCBViewer::via_marks(double low, double high) {
    std::vector<std::pair<Shape*, wxColour>> marks;
    if (!show_vias) return marks;
    if (!(mode == DisplayMode::Current || mode == DisplayMode::CurrentDensity || mode == DisplayMode::PowerLoss ||
          mode == DisplayMode::ViaCurrent))
        return marks;
    const BoardData& b = *board;
    for (std::size_t i : item_tree()->query(viewport())) {
        const CopperItem& item = b.items[i];
        const std::vector<std::int64_t>* keys = via_group(cut_last_colon(item.id));
        if (!keys) keys = via_group(item.id);
        if (!keys || keys->empty() || !layers.count(item.layer) || item.net != net) continue;
        const double value = via_value(*keys);
        if (!std::isfinite(value)) continue;
        const Rgb8 c = color(value, low, high, invert);
        marks.emplace_back(&item_shapes_.of(i, b.items.size(), item.polygon), wxColour(c.r, c.g, c.b, 255));
    }
    return marks;
}

void PCBViewer::draw_via_results(wxGraphicsContext& gc, double low, double high) {
    for (const auto& [shape, fill] : via_marks(low, high)) draw_shape(gc, *shape, fill);
}

std::vector<std::array<double, 4>> PCBViewer::arrow_lines() { return arrow_lines(viewport().bounds(), offset); }

std::vector<std::array<double, 4>> PCBViewer::arrow_lines(Bounds v, Vec2 tile_offset) {
    // The arrows of cells reaching into the tile or 15 px around it, found
    // through the cell index: a tile never walks the whole view's arrows.
    const double grow = 15.0 / scale;
    v = {v.xmin - grow, v.ymin - grow, v.xmax + grow, v.ymax + grow};
    std::vector<std::array<double, 4>> lines;
    const ArrowTable table = arrows_in(v);
    if (table.empty()) return lines;
    const Network& nw = *results->network;
    lines.reserve(3 * table.size());
    for (const auto& [i, half] : table) {
        const auto [dx, dy] = half;
        const Vec2 s = gui::to_screen({scale, tile_offset}, nw.cells[i].x, nw.cells[i].y);
        lines.push_back({s[0] - dx, s[1] - dy, s[0] + dx, s[1] + dy});
        lines.push_back({s[0] + dx, s[1] + dy, s[0] + 0.35 * dx - 0.5 * dy, s[1] + 0.35 * dy + 0.5 * dx});
        lines.push_back({s[0] + dx, s[1] + dy, s[0] + 0.35 * dx + 0.5 * dy, s[1] + 0.35 * dy - 0.5 * dx});
    }
    return lines;
}

namespace {
const wxColour kArrowInk(242, 250, 255, 190);
constexpr double kArrowWidth = 1.2;

// The toolkit's line: a path of its own, its ends held at 1/256 px, stroked
// on its own, so where an arrow's strokes overlap they are blended twice.
// Made here without a path context per line.
void stroke_arrow_lines(cairo_t* cr, const std::vector<std::array<double, 4>>& lines,
                        TileRows rows = {0, PCBViewer::TILE_SIZE + 2 * PCBViewer::TILE_GUARD}) {
    cairo_set_line_width(cr, kArrowWidth);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_dash(cr, nullptr, 0, 0.0);
    cairo_set_source_rgba(cr, kArrowInk.Red() / 255.0, kArrowInk.Green() / 255.0, kArrowInk.Blue() / 255.0,
                          kArrowInk.Alpha() / 255.0);
    auto held = [](double v) { return std::nearbyint(v * 256.0) / 256.0; };
    // The lines come from the cells within 15 px of the tile: some lie wholly
    // beside it, or above or below the band.
    constexpr int side = PCBViewer::TILE_SIZE + 2 * PCBViewer::TILE_GUARD;
    for (const auto& l : lines) {
        if (!stroke_meets(l, kArrowWidth, rows, side)) continue;
        cairo_move_to(cr, held(l[0]), held(l[1]));
        cairo_line_to(cr, held(l[2]), held(l[3]));
        cairo_stroke(cr);
    }
}
}  // namespace

void PCBViewer::draw_arrows(wxGraphicsContext& gc) {
    const std::vector<std::array<double, 4>> lines = arrow_lines();
    if (lines.empty()) return;
    gc.SetPen(gc.CreatePen(wxGraphicsPenInfo(kArrowInk).Width(kArrowWidth)));
    if (gc.GetRenderer() == wxGraphicsRenderer::GetCairoRenderer() && gc.GetNativeContext()) {
        stroke_arrow_lines(static_cast<cairo_t*>(gc.GetNativeContext()), lines);
        return;
    }
    for (const auto& l : lines) gc.StrokeLine(l[0], l[1], l[2], l[3]);
}

void PCBViewer::paint_result_plan(ResultPlan& plan, const DisplayRecord& data, std::size_t band) {
    if (!plan.in_range) return;
    TileSurface tile(*plan.pixels, result_band_rows()[band]);
    if (plan.context_words)
        tile.load(plan.context_words->pixels());
    else
        tile.load(plan.context);
    cairo_t* cr = tile.context();
    const ViewTransform view{plan.scale, plan.offset};
    enter_plan_matrix(cr, view);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    colour_plan_cells(plan, data, tile, band);
    for (const ResultPlan::Fill& f : plan.vias) {
        fill_kept(cr, f.shape, view, f.rgba);
        cairo_new_path(cr);
    }
    cairo_identity_matrix(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    stroke_arrow_lines(cr, plan.arrow_lines, tile.rows());
}

}  // namespace ostrilo::gui
