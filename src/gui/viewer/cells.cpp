// The coloured cells of a result tile: each shown cell's drawing group (its
// layer's place, made once per display record), the tile's shown cells
// found through the cell index, put in drawing order, then coloured, each
// stage going on where the last paint left it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include <cairo.h>

#include "gui/viewer.hpp"
#include "gui/viewer/cairo_fill.hpp"
#include "gui/viewer/ramp.hpp"
#include "ostrilo/errors.hpp"

namespace ostrilo::gui {

namespace {
const wxColour kMeshOutline(32, 40, 52);

// The clock is read once per step of this many cells; each stage costs
// a few nanoseconds a cell, so a step is a fraction of a millisecond.
constexpr std::size_t kStep = 65536;
constexpr std::size_t kClassRecords = 4;

// Reverse layer order, the first layer on top. The group of a layer is found
// once per run of one layer.
class LayerGroups {
public:
    LayerGroups(const BoardData& board, int positions) : positions_(positions) {
        for (std::size_t i = 0; i < board.layers.size(); ++i)
            order_.emplace(board.layers[i].id, static_cast<int>(i));
    }
    std::uint8_t operator()(int layer) {
        if (!known_ || layer != layer_) {
            known_ = true;
            layer_ = layer;
            auto it = order_.find(layer);
            group_ = static_cast<std::uint8_t>(positions_ - 1 - (it == order_.end() ? 0 : it->second));
        }
        return group_;
    }

private:
    std::map<int, int> order_;
    int positions_;
    int layer_ = 0;
    std::uint8_t group_ = 0;
    bool known_ = false;
};
// Whether a shape inside the tile pixels [x0, x1] x [y0, y1] may hold the
// centre of one of its w x h pixels, the only pixels an unstroked fill
// without antialiasing writes. The margin, far above the back end's
// fixed-point rounding (1/256 px), keeps a centre on the edge a maybe.
bool reaches_pixel_centre(double x0, double x1, double y0, double y1, int w, int h) {
    constexpr double kMargin = 1.0 / 16.0;
    auto any = [](double lo, double hi, int n) {
        return std::max(std::ceil(lo - kMargin - 0.5), 0.0) <= std::min(std::floor(hi + kMargin - 0.5), n - 1.0);
    };
    return any(x0, x1, w) && any(y0, y1, h);
}

}  // namespace

const std::uint8_t* PCBViewer::CellColours::of(std::size_t i, std::uint8_t (&own)[3]) const {
    if (table) return &(*table)[i * 3];
    const Rgb8 c = color(values[static_cast<Eigen::Index>(i)], low, high, invert);
    own[0] = static_cast<std::uint8_t>(c.r);
    own[1] = static_cast<std::uint8_t>(c.g);
    own[2] = static_cast<std::uint8_t>(c.b);
    return own;
}

int PCBViewer::group_count() const { return std::max<int>(1, static_cast<int>(board->layers.size())); }

std::shared_ptr<const std::vector<std::uint8_t>> PCBViewer::cell_classes(const DisplayRecord& data) {
    for (const auto& [key, classes] : class_cache_)
        if (key == data.shown_key) return classes;
    const int positions = group_count();
    if (positions >= CellIndex::LEFT_OUT) throw ValueError("The board view draws at most 254 layers.");
    LayerGroups group_of_layer(*board, positions);
    const RealArray& vals = *data.values;
    // The tests of visible_net and of the layer set read the index's
    // per-cell layer and net arrays (a few bytes a cell) instead of the
    // cells; the net test is made once per net, the layer test once per
    // run of one layer.
    const std::string& target = (rail == RAIL_LOOP && config) ? config->power_net : net;
    const bool unnamed_visible = (config ? config->power_net : net) == target;
    std::vector<char> net_shown(net_names().size());
    for (std::size_t k = 0; k < net_shown.size(); ++k)
        net_shown[k] = net_names()[k].empty() ? unnamed_visible : net_names()[k] == target;
    const std::vector<std::int32_t>& cell_layer = cell_layers();
    const std::vector<std::uint32_t>& cell_net = cell_nets();
    auto classes = std::make_shared<std::vector<std::uint8_t>>(cell_layer.size(), CellIndex::LEFT_OUT);
    bool known = false, layer_shown = false;
    int last_layer = 0;
    for (std::size_t i = 0; i < cell_layer.size(); ++i) {
        const int layer = cell_layer[i];
        if (!known || layer != last_layer) {
            known = true;
            last_layer = layer;
            layer_shown = layers.count(layer) > 0;
        }
        if (!layer_shown || !net_shown[cell_net[i]]) continue;
        if (static_cast<Eigen::Index>(i) >= vals.size() || !std::isfinite(vals[static_cast<Eigen::Index>(i)]))
            continue;
        (*classes)[i] = group_of_layer(layer);
    }
    class_cache_.emplace_back(data.shown_key, classes);
    while (class_cache_.size() > kClassRecords) class_cache_.pop_front();
    return classes;
}

std::vector<std::size_t> PCBViewer::spare_list() {
    if (spare_lists_.empty()) return {};
    std::vector<std::size_t> list = std::move(spare_lists_.back());
    spare_lists_.pop_back();
    list.clear();
    return list;
}

void PCBViewer::keep_list(std::vector<std::size_t>&& list) {
    // A few lists of a tile's cells are kept for the next tiles: memory of
    // that size handed back and asked for again is paged in afresh each time.
    if (list.capacity() > 0 && spare_lists_.size() < 4) spare_lists_.push_back(std::move(list));
    list = {};
}

template <class Visit>
bool PCBViewer::over_hits(TileJob& job, const std::optional<Deadline>& deadline, Visit&& visit) {
    const std::size_t n = job.hits.size();
    while (job.scan < n) {
        if (out_of_time(deadline)) return false;
        const std::size_t end = std::min(n, job.scan + kStep);
        for (; job.scan < end; ++job.scan) visit(job.hits[job.scan]);
        progressed_ = true;
    }
    return true;
}

bool PCBViewer::order_result_cells(TileJob& job, const DisplayRecord& data, const std::optional<Deadline>& deadline) {
    if (!job.classes) job.classes = cell_classes(data);
    const std::vector<std::uint8_t>& classes = *job.classes;
    if (!query_tile_cells(job, deadline)) return false;
    if (job.stage == TileJob::Stage::query) {
        job.stage = TileJob::Stage::count;
        job.scan = 0;
        job.group_start.assign(static_cast<std::size_t>(group_count()) + 1, 0);
    }
    if (job.stage == TileJob::Stage::count) {
        if (!over_hits(job, deadline, [&](std::size_t i) { ++job.group_start[classes[i] + 1]; })) return false;
        for (std::size_t g = 0; g + 1 < job.group_start.size(); ++g) job.group_start[g + 1] += job.group_start[g];
        job.stage = TileJob::Stage::place;
        job.scan = 0;
        std::size_t groups = 0;
        for (std::size_t g = 0; g + 1 < job.group_start.size(); ++g)
            groups += job.group_start[g + 1] > job.group_start[g] ? 1 : 0;
        if (groups <= 1) {
            // All in one group (one layer shown): the query's order is the drawing order.
            job.order = std::move(job.hits);
            job.hits = {};
        } else {
            job.order = spare_list();
            job.order.resize(job.hits.size());
            job.fill.assign(job.group_start.begin(), job.group_start.end() - 1);
        }
    }
    // A layer keeps the order of the query (a counting sort, stable).
    if (!over_hits(job, deadline, [&](std::size_t i) { job.order[job.fill[classes[i]]++] = i; })) return false;
    keep_list(std::move(job.hits));
    job.fill = {};
    job.stage = TileJob::Stage::colour;
    job.group = 0;
    job.next = 0;
    job.paths.clear();
    job.paths_drawn = 0;
    return true;
}

bool PCBViewer::query_tile_cells(TileJob& job, const std::optional<Deadline>& deadline) {
    if (!job.query_begun) {
        job.query_begun = true;
        // Only the shown cells come out of the index: the hidden ones are
        // left out in the walk itself.
        job.query = CellIndex::Stepper(*cell_tree(), viewport().bounds(), job.classes->data());
        job.hits = spare_list();
    }
    while (!job.query.done()) {
        if (out_of_time(deadline)) return false;
        job.query.step(job.hits, kStep, &unique_scratch_);
        progressed_ = true;
    }
    return true;
}

bool PCBViewer::cell_is_box(std::size_t i) {
    const std::vector<std::int8_t>& boxes = cell_boxes();
    return i < boxes.size() && boxes[i] == 1;
}

PCBViewer::PixelRows PCBViewer::surface_pixels(cairo_surface_t* surface) {
    // A pixel is one native 32-bit word, 0xAARRGGBB; the alpha of a tile's
    // opaque pixels stays untouched.
    constexpr bool little = std::endian::native == std::endian::little;
    return {cairo_image_surface_get_data(surface), cairo_image_surface_get_width(surface),
            cairo_image_surface_get_height(surface), cairo_image_surface_get_stride(surface), 4,
            little ? 2 : 1, little ? 1 : 2, little ? 0 : 3};
}

PCBViewer::PixelRows PCBViewer::tile_pixels(TileJob& job) {
    if (job.painter) {
        cairo_t* cr = static_cast<cairo_t*>(job.painter->GetNativeContext());
        cairo_surface_t* surface = cr ? cairo_get_target(cr) : nullptr;
        if (surface && cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE &&
            (cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32 ||
             cairo_image_surface_get_format(surface) == CAIRO_FORMAT_RGB24)) {
            cairo_surface_flush(surface);
            return surface_pixels(surface);
        }
        job.painter.reset();  // a surface of another kind: its pixels go back to the image
    }
    const int w = job.image.GetWidth();
    return {job.image.GetData(), w, job.image.GetHeight(), static_cast<std::ptrdiff_t>(w) * 3, 3, 0, 1, 2};
}

void PCBViewer::pixels_written(TileJob& job) {
    if (!job.painter) return;
    if (auto* cr = static_cast<cairo_t*>(job.painter->GetNativeContext())) cairo_surface_mark_dirty(cairo_get_target(cr));
}

void PCBViewer::fill_box(const PixelRows& into, const Bounds& box, const std::uint8_t* rgb, int alpha) const {
    fill_box_at(into, box, rgb, alpha, offset, scale);
}

void PCBViewer::fill_box_at(const PixelRows& into, const Bounds& box, const std::uint8_t* rgb, int alpha, Vec2 offset,
                            double scale) {
    const BoxPixels p = box_pixels(box, offset, scale, into.w, into.h);
    blend_box(into, p.x0, p.x1, p.y0, p.y1, rgb, alpha);
}

bool PCBViewer::colour_result_cells(TileJob& job, const DisplayRecord& data, const std::optional<Deadline>& deadline) {
    const CellColours colors{data.colors.get(), *data.values, data.low, data.high, invert};
    std::uint8_t own[3];
    const int alpha = layers.size() >= 2 ? 220 : 255;
    // The clock is read once per stretch of this many cells (a path costs
    // far more than a box, so its stretch is shorter).
    constexpr std::size_t kStretch = 16384;
    const std::size_t groups = job.group_start.size() - 1;
    const int w = job.image.GetWidth(), h = job.image.GetHeight();
    // The painter of the paths, once made, draws every later layer's paths
    // too, and the boxes go into its pixels.
    const std::vector<std::int8_t>& boxes = cell_boxes();
    const CellIndex& index = *cell_tree();
    for (; job.group < groups; ++job.group) {
        // Cells of one layer never overlap, so its boxes may go first and its
        // other shapes after them.
        const std::size_t end = job.group_start[job.group + 1];
        while (job.next < end) {
            if (out_of_time(deadline)) return false;
            const std::size_t stop = std::min(end, job.next + kStretch);
            // Found again each stretch: the paths drawn in between may have
            // moved the pixels into the painter.
            const PixelRows pixels = tile_pixels(job);
            for (; job.next < stop; ++job.next) {
                const std::size_t i = job.order[job.next];
                const Bounds& e = index.envelope(i);
                if (!mesh_visible && i < boxes.size() && boxes[i] == 1)
                    fill_box(pixels, e, colors.of(i, own), alpha);
                else if (mesh_visible || reaches_pixel_centre(offset[0] + e.xmin * scale, offset[0] + e.xmax * scale,
                                                              offset[1] + e.ymin * scale, offset[1] + e.ymax * scale, w, h))
                    job.paths.push_back(i);  // (a cell smaller than a pixel between centres draws nothing)
            }
            pixels_written(job);
            progressed_ = true;
        }
        if (!draw_group_paths(job, colors, alpha, deadline)) return false;
    }
    job.painter.reset();  // the pixels back in the image
    return true;
}

bool PCBViewer::draw_group_paths(TileJob& job, const CellColours& colors, int alpha,
                                 const std::optional<Deadline>& deadline) {
    std::uint8_t own[3];
    constexpr std::size_t kPathStretch = 512;
    const Network& nw = *results->network;
    while (job.paths_drawn < job.paths.size()) {
        if (out_of_time(deadline)) return false;
        const std::size_t stop = std::min(job.paths.size(), job.paths_drawn + kPathStretch);
        if (!job.painter) {
            job.painter.reset(wxGraphicsContext::Create(job.image));
            job.painter->Translate(offset[0], offset[1]);
            job.painter->Scale(scale / 1000.0, scale / 1000.0);
            job.painter->SetAntialiasMode(wxANTIALIAS_NONE);
        }
        for (; job.paths_drawn < stop; ++job.paths_drawn) {
            const std::size_t i = job.paths[job.paths_drawn];
            const std::uint8_t* rgb = colors.of(i, own);
            const wxColour fill(rgb[0], rgb[1], rgb[2], alpha);
            if (nw.cells[i].polygon.null()) continue;
            draw_shape(*job.painter, cell_shapes_.of(i, nw.cells.size(), nw.cells[i].polygon), fill,
                       mesh_visible ? &kMeshOutline : nullptr);
        }
        progressed_ = true;
    }
    job.paths.clear();
    job.paths_drawn = 0;
    return true;
}

void PCBViewer::sort_plan_cells(ResultPlan& plan) const {
    const std::vector<std::uint8_t>& classes = *plan.classes;
    std::vector<std::size_t> hits;
    std::vector<std::uint64_t> scratch;
    CellIndex::Stepper query(*cell_tree(), plan.box, classes.data());
    while (!query.done()) query.step(hits, std::numeric_limits<std::size_t>::max(), &scratch);
    // A layer keeps the order of the query (a counting sort, stable).
    const std::size_t groups = static_cast<std::size_t>(group_count());
    plan.group_start.assign(groups + 1, 0);
    for (std::size_t i : hits) ++plan.group_start[classes[i] + 1];
    for (std::size_t g = 0; g < groups; ++g) plan.group_start[g + 1] += plan.group_start[g];
    plan.order.resize(hits.size());
    std::vector<std::size_t> fill(plan.group_start.begin(), plan.group_start.end() - 1);
    for (std::size_t i : hits) plan.order[fill[classes[i]]++] = i;
    band_plan_cells(plan);
}

void PCBViewer::band_plan_cells(ResultPlan& plan) const {
    // Cells of one layer never overlap, so its boxes go first and its other
    // shapes after them; a cell smaller than a pixel between centres draws
    // nothing.
    constexpr int E = TILE_SIZE + 2 * TILE_GUARD;
    const std::vector<std::int8_t>& boxes = cell_boxes();
    const CellIndex& index = *cell_tree();
    const double s = plan.scale, ox = plan.offset[0], oy = plan.offset[1];
    const Vec2 offset{ox, oy};
    const std::vector<TileRows>& rows = result_band_rows();
    plan.bands.assign(rows.size(), {});
    // Most boxes lie in one band; grown in steps, the lists would be copied
    // and paged in again and again.
    const std::size_t share = plan.order.size() / rows.size() + plan.order.size() / 16 + 16;
    for (ResultPlan::Band& band : plan.bands) {
        band.box_start.assign(1, 0), band.path_start.assign(1, 0);
        band.boxes.reserve(share);
    }
    for (std::size_t g = 0; g + 1 < plan.group_start.size(); ++g) {
        for (std::size_t k = plan.group_start[g]; k < plan.group_start[g + 1]; ++k) {
            const std::size_t i = plan.order[k];
            const Bounds& e = index.envelope(i);
            if (i < boxes.size() && boxes[i] == 1) {
                // The pixels whose centres the box holds, as fill_box_at finds
                // them, cut to each band; a box holding none draws nothing.
                const BoxPixels p = box_pixels(e, offset, s, E, E);
                if (p.x0 >= p.x1 || p.y0 >= p.y1) continue;
                // The bands are rows in order: from the first reaching past the box's top.
                std::size_t b = 0;
                while (rows[b].bottom <= p.y0) ++b;
                for (; b < rows.size() && rows[b].top < p.y1; ++b) {
                    const int top = std::max(p.y0, rows[b].top), bottom = std::min(p.y1, rows[b].bottom);
                    plan.bands[b].boxes.push_back({static_cast<std::uint32_t>(i), static_cast<std::int16_t>(p.x0),
                                                   static_cast<std::int16_t>(p.x1), static_cast<std::int16_t>(top),
                                                   static_cast<std::int16_t>(bottom)});
                }
                continue;
            }
            if (!reaches_pixel_centre(ox + e.xmin * s, ox + e.xmax * s, oy + e.ymin * s, oy + e.ymax * s, E, E))
                continue;
            // Without antialiasing a cell writes only the pixels whose
            // centres it holds; the reach allows for a cached path's rounding.
            const double top = std::min(oy + e.ymin * s, oy + e.ymax * s), bottom = std::max(oy + e.ymin * s, oy + e.ymax * s);
            for (std::size_t b = 0; b < rows.size(); ++b)
                if (meets_rows(top, bottom, 1.0, rows[b])) plan.bands[b].paths.push_back(plan.paths.size());
            plan.paths.push_back(i);
        }
        for (ResultPlan::Band& band : plan.bands) {
            band.box_start.push_back(band.boxes.size());
            band.path_start.push_back(band.paths.size());
        }
    }
}

void PCBViewer::colour_plan_cells(ResultPlan& plan, const DisplayRecord& data, TileSurface& tile,
                                  std::size_t band) const {
    const CellColours colors{data.colors.get(), *data.values, data.low, data.high, invert};
    std::uint8_t own[3];
    const int alpha = layers.size() >= 2 ? 220 : 255;
    cairo_surface_t* surface = tile.surface();
    cairo_t* cr = tile.context();
    const PixelRows pixels = surface_pixels(surface);
    const ViewTransform view{plan.scale, plan.offset};
    const ResultPlan::Band& cells = plan.bands[band];
    for (std::size_t g = 0; g + 1 < cells.box_start.size(); ++g) {
        cairo_surface_flush(surface);
        for (std::size_t k = cells.box_start[g]; k < cells.box_start[g + 1]; ++k) {
            const ResultPlan::Box& b = cells.boxes[k];
            blend_box(pixels, b.x0, b.x1, b.y0, b.y1, colors.of(b.cell, own), alpha);
        }
        cairo_surface_mark_dirty(surface);
        for (std::size_t k = cells.path_start[g]; k < cells.path_start[g + 1]; ++k) {
            const std::size_t p = cells.paths[k];
            if (!plan.shapes[p]) continue;
            const std::uint8_t* rgb = colors.of(plan.paths[p], own);
            fill_kept(cr, plan.shapes[p], view, {rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0, alpha / 255.0});
            cairo_new_path(cr);
        }
    }
}

}  // namespace ostrilo::gui
