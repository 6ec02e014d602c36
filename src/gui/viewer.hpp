// The board canvas: a borderless panel in the run pane showing one board
// snapshot and, after an analysis, one solved result over it. The view
// attributes and logic are those of ViewerState (public attributes the window
// writes, then invalidate()); this class adds the toolkit side: events, the
// pan timer, the deferred first fit and painting.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <cairo.h>
#include <wx/bitmap.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include "gui/viewer/box_fill.hpp"
#include "gui/viewer/cairo_fill.hpp"
#include "gui/viewer/index.hpp"
#include "gui/viewer/reference_text.hpp"
#include "gui/viewer/state.hpp"
#include "gui/viewer/tile_surface.hpp"
#include "ostrilo/threads.hpp"

namespace ostrilo::gui {

class TileWork;

struct CaptionBox;

class PCBViewer : public wxPanel, public ViewerState {
public:
    PCBViewer(wxWindow* parent, std::shared_ptr<const BoardData> board, ProbeSink on_probe = {});
    ~PCBViewer() override;

    void invalidate() override;
    std::array<int, 2> client_size() const override;

    // Draws the whole view (map above, legend strip below) into `dc`. With
    // a deadline, result tiles are coloured only until it passes (each call
    // still moves the first unfinished tile on); a tile not finished is
    // shown as its context tile, and frame_complete() tells it afterwards.
    using Deadline = std::chrono::steady_clock::time_point;
    void render(wxDC& dc, int width, int height, std::optional<Deadline> deadline = std::nullopt);
    bool frame_complete() const { return frame_complete_; }
    // Time one paint takes in all (its tiles' work, then composing the
    // frame), and one step of the tile work between paints: the rest is
    // left to the next. The first paint of new maps shares its frame with
    // the redrawing of the rest of the window, so it is kept short.
    static constexpr std::chrono::milliseconds PAINT_BUDGET{6};
    // Renders the client area afresh and saves it as PNG; records the render
    // time in the bound result's statistics as "render_seconds". Raises
    // OSError "Unable to save PCB capture" when nothing can be written (an
    // empty client area included).
    std::filesystem::path capture(const std::filesystem::path& path);

    // Tile geometry and the tile caches (their capacity follows the client size).
    static constexpr int TILE_SIZE = 512;
    static constexpr int TILE_GUARD = 3;
    std::size_t tile_capacity() const;
    // Threads that make the tiles a frame lacks side by side (1: each on
    // this thread, through the toolkit, as the frame meets it): every core
    // the process may run on, not the analysis's count (at most 8), since a
    // frame's tiles are short and the window waits for all of them. On a
    // 2.45-million-cell result a wheel step took a median 98 ms on 8
    // threads against 120 ms on 4.
    unsigned tile_threads = usable_cores();
    // The tiles made on those threads so far, context and result tiles alike.
    std::int64_t tiles_made_side_by_side() const { return side_by_side_; }

    bool alive() const { return alive_; }
    // The composed frame of the last paint (null when it must be rendered again).
    const wxBitmap& frame() const { return bitmap_; }

    // Handlers, public so tests can send events through them directly.
    void paint(wxPaintEvent& event);
    void resize(wxSizeEvent& event);
    void wheel_event(wxMouseEvent& event);
    void down(wxMouseEvent& event);
    void up(wxMouseEvent& event);
    void motion(wxMouseEvent& event);
    void capture_lost(wxMouseCaptureLostEvent& event);
    void flush_pan(wxTimerEvent& event);

    wxTimer& pan_timer() { return pan_timer_; }

    // Traces the flow lines of one layer (the engineering module's tracer);
    // a test may put in one that fails.
    using FlowTracer =
        std::function<std::vector<std::vector<Pt>>(const Results&, const std::string&, int, const SimulationConfig&)>;
    FlowTracer trace_flow;

protected:
    void on_board_bound() override;
    void on_results_bound() override;
    void on_results_cleared() override;

private:
    // Runs a handler body; an error is reported, never thrown into the toolkit.
    template <class F>
    void guarded(F&& body);

    // A tile image: its words when drawn on the helpers (painted straight
    // onto the frame), else the toolkit's bitmap. A context tile's RGB
    // pixels, which a result tile the window's own pass colours starts
    // from, are made when such a tile first asks for them.
    struct Tile {
        std::shared_ptr<const TileImage> words;
        wxBitmap bitmap;
        wxImage image;
    };
    struct TileCache {
        std::list<std::pair<std::string, Tile>> entries;  // least recently used first
        std::unordered_map<std::string, std::list<std::pair<std::string, Tile>>::iterator> index;
        Tile* find(const std::string& key);
        void remember(const std::string& key, Tile tile, std::size_t capacity);
        void clear() {
            entries.clear();
            index.clear();
        }
    };

    // A result tile made across paints: its cells are found (a stepped
    // query of the cell index), sifted to the shown ones, placed in drawing
    // order grouped by layer, then coloured; each stage goes on where the
    // last paint left it.
    struct TileJob {
        enum class Stage { query, count, place, colour };
        Stage stage = Stage::query;
        // Per cell, its drawing group, or LEFT_OUT for a cell not shown.
        std::shared_ptr<const std::vector<std::uint8_t>> classes;
        bool query_begun = false;
        CellIndex::Stepper query;
        std::vector<std::size_t> hits;   // the shown cells the query found, ascending
        std::size_t scan = 0;            // the next hit to count or place
        std::vector<std::size_t> fill;   // while placing, the next place of each group
        wxImage image;
        std::vector<std::size_t> order;
        std::vector<std::size_t> group_start;
        std::size_t group = 0, next = 0;
        std::vector<std::size_t> paths;  // the current group's cells drawn as paths
        std::size_t paths_drawn = 0;
        // Draws the paths into `image` (declared after it, so gone first),
        // which holds their pixels once it is reset.
        std::unique_ptr<wxGraphicsContext> painter;
        bool touched = false;            // wanted by the frame being rendered
    };

    void clear_render_caches();
    std::string context_key(Vec2 phase) const;
    // The tile, made or taken from the cache; `peek`: a cached tile is left
    // alone and an empty one returned (the work between paints).
    Tile shown_tile(int tx, int ty, const std::string& context_key, Vec2 phase, const DisplayRecord& data,
                    const std::optional<Deadline>& deadline, bool peek = false);
    // The context tile under the result, made or taken from its cache.
    Tile& context_tile(const std::string& static_key, std::size_t capacity);
    // A context tile's RGB pixels, made of its words the first time.
    static const wxImage& context_image(Tile& context);
    // The tile's part in view, its top left corner at (x, y) of `dc`.
    static void blit_tile(wxDC& dc, const Tile& tile, int x, int y);
    // The result tile composed on the context's pixels, its work going on
    // where the last call left it; none while it must wait for a later one.
    std::optional<wxBitmap> result_tile(const std::string& final_key, const DisplayRecord& data,
                                        const std::optional<Deadline>& deadline, Tile& context);
    void draw_tile_overlays(wxBitmap& bitmap, const DisplayRecord& data);
    // Visits the tiles the view shows, row by row, making each (blit: where
    // it goes, or nothing while peeking); drops the jobs no tile wanted.
    template <class Blit>
    void each_tile(int width, int drawing_height, const std::optional<Deadline>& deadline, bool peek, Blit&& blit);
    // Sets the clocks of one paint's (or one step's) work.
    void begin_budget(const std::optional<Deadline>& deadline);
    // With a deadline, true once this call has done some work and the time
    // left would not hold the rest of the frame.
    bool out_of_time(const std::optional<Deadline>& deadline) const;
    // The work on unfinished tiles between paints, under the same budget;
    // the view is painted again once a tile is finished.
    void advance_tiles();
    void draw_context_tile(wxGraphicsContext& gc);
    struct Shape;
    // One shape of a context tile: its fill and, when outlined, its pen.
    struct ContextMark {
        Shape* shape;
        wxColour fill;
        std::optional<wxColour> stroke;
    };
    // What a context tile shows under its reference texts, in drawing order.
    std::vector<ContextMark> context_marks();
    // A context tile to be drawn off this thread: where it is, and its
    // shapes with their colours.
    struct ContextPlan;
    // The tiles a frame lacks, made side by side on tile_threads threads and
    // cached (then found without counting a reuse): every context tile it
    // asks for, and up to `most` result tiles.
    void prefetch_tiles(const std::vector<std::pair<int, int>>& tiles, const std::string& ckey, Vec2 phase,
                        const DisplayRecord& data, std::size_t most);
    std::optional<ContextPlan> plan_context_tile();
    // A drawn plan's pixels made a tile: its reference texts written over
    // them through the toolkit, which only this thread may use.
    Tile finish_context_tile(std::unique_ptr<TilePixels> pixels);
    std::string result_key(const std::string& context_key, const std::string& coords, const DisplayRecord& data) const;
    // Places the view on tile (tx, ty) until the returned guard goes.
    struct TileView;
    // The reference designators, in tile pixels at a fixed 9 pt: those the
    // tile shows, then their texts.
    void draw_context_references(wxGraphicsContext& gc);
    std::vector<std::size_t> reference_items() const;
    void draw_references(wxGraphicsContext& gc, const std::vector<std::size_t>& shown);
    // The shown cells of the tile in drawing order (reverse layer order, the
    // query's order within a layer), into the job.
    // Stops at the deadline once it has done a step; true when done.
    bool order_result_cells(TileJob& job, const DisplayRecord& data, const std::optional<Deadline>& deadline);
    // Its first step: the stepped query of the cell index for the shown cells.
    bool query_tile_cells(TileJob& job, const std::optional<Deadline>& deadline);
    // The drawing groups (one per board layer, the first layer drawn last)
    // and each cell's group under the display record (LEFT_OUT when the
    // cell is not shown: hidden layer, other net, no value), made once per
    // record and kept for the last few.
    int group_count() const;
    std::shared_ptr<const std::vector<std::uint8_t>> cell_classes(const DisplayRecord& data);
    // Lists of cell indices kept from tile to tile.
    std::vector<std::size_t> spare_list();
    void keep_list(std::vector<std::size_t>&& list);
    // Visits the job's hits from job.scan on, a step at a time; false when
    // the deadline came first (job.scan says where to go on).
    template <class Visit>
    bool over_hits(TileJob& job, const std::optional<Deadline>& deadline, Visit&& visit);
    // Colours the job's cells into its image: plain boxes are written
    // straight into its pixels, every other cell (and every cell while the
    // mesh is shown) is drawn as a path. Stops at the deadline, after a
    // first stretch of cells; true when every cell is done.
    bool colour_result_cells(TileJob& job, const DisplayRecord& data, const std::optional<Deadline>& deadline);
    // The colours of the cells: the display record's, or made from each
    // cell's value while the record holds none (the visible-area scale).
    struct CellColours {
        const std::vector<std::uint8_t>* table;
        const RealArray& values;
        double low, high;
        bool invert;
        const std::uint8_t* of(std::size_t i, std::uint8_t (&own)[3]) const;
    };
    // The current group's other shapes, as paths; true when all are drawn.
    bool draw_group_paths(TileJob& job, const CellColours& colors, int alpha, const std::optional<Deadline>& deadline);
    using PixelRows = gui::PixelRows;
    // Valid until the painter draws or goes; boxes filled into the painter's
    // surface are handed to it by pixels_written.
    PixelRows tile_pixels(TileJob& job);
    // The pixels of a 32-bit Cairo image surface (one native word each, 0xAARRGGBB).
    static PixelRows surface_pixels(cairo_surface_t* surface);
    void pixels_written(TileJob& job);
    // Fills a box into the pixels (of a tile placed at `offset`, at `scale`).
    void fill_box(const PixelRows& into, const Bounds& box, const std::uint8_t* rgb, int alpha) const;
    static void fill_box_at(const PixelRows& into, const Bounds& box, const std::uint8_t* rgb, int alpha, Vec2 offset,
                            double scale);
    // A result tile drawn off this thread from what this one gathered for
    // it: where it is, its context's pixels, the shown cells' classes, then
    // the paths of its cells drawn as shapes, its vias and arrows. What runs
    // off this thread only reads the viewer and writes the plan.
    struct ResultPlan {
        struct Fill {
            PlanShape shape;
            double rgba[4];
        };
        std::string key, context_key;
        int tx = 0, ty = 0;
        Vec2 offset{0, 0};
        double scale = 1.0;
        Bounds box{0, 0, 0, 0};
        // The context's pixels: its words, or RGB of one drawn through the
        // toolkit (kept by the context cache meanwhile).
        std::shared_ptr<const TileImage> context_words;
        const unsigned char* context = nullptr;
        std::shared_ptr<const std::vector<std::uint8_t>> classes;
        std::vector<std::size_t> order, group_start;
        std::vector<std::size_t> paths;              // the cells drawn as shapes
        std::vector<PlanShape> shapes;               // their shapes (empty: nothing to draw)
        // What each band of the tile's rows draws, group by group: the
        // boxes reaching into it, each with the pixels it fills there, and
        // its shapes (their places in paths).
        struct Box {
            std::uint32_t cell;
            std::int16_t x0, x1, y0, y1;  // columns [x0, x1), rows [y0, y1)
        };
        struct Band {
            std::vector<Box> boxes;
            std::vector<std::size_t> box_start, paths, path_start;
        };
        std::vector<Band> bands;
        bool in_range = false;                       // every shape within Cairo's range
        std::vector<Fill> vias;
        bool arrows = false;
        std::vector<std::array<double, 4>> arrow_lines;  // their strokes, once the cells are sorted
        std::unique_ptr<TilePixels> pixels;          // the drawn tile (none beyond Cairo's range)
    };
    // The rows of the bands a context tile is drawn in side by side.
    static const std::vector<TileRows>& band_rows();
    // Those of a result tile's bands.
    static const std::vector<TileRows>& result_band_rows();
    // Its shown cells in drawing order and, group by group, those drawn as
    // shapes, and what each band draws of them.
    void sort_plan_cells(ResultPlan& plan) const;
    void band_plan_cells(ResultPlan& plan) const;
    // The pixels of one band of its rows: the context's, then the cells, the
    // vias and the arrows; none where a cell would leave Cairo's range.
    void paint_result_plan(ResultPlan& plan, const DisplayRecord& data, std::size_t band);
    void colour_plan_cells(ResultPlan& plan, const DisplayRecord& data, TileSurface& tile, std::size_t band) const;
    // The planned context and result tiles drawn side by side and cached:
    // a result tile is painted as soon as its context is made and its cells
    // are sorted and shaped.
    // A tile the frame lacks: its place, its context and result keys, and
    // which of the two the frame makes side by side.
    struct TileAsk {
        int tx, ty;
        std::string key, final_key;
        bool context, result;
    };
    void make_tiles(const std::vector<TileAsk>& asks, const DisplayRecord& data, Vec2 phase);
    // On this thread, as a piece of the work: the tile's plans, and the
    // pieces that draw them.
    void plan_tile(TileWork& work, const TileAsk& ask, std::deque<ContextPlan>& contexts,
                   std::deque<ResultPlan>& plans, const DisplayRecord& data, Vec2 phase);
    // A result tile's pieces: sorted, readied (after `context`, the piece
    // caching its context when this frame draws it), painted, kept.
    void add_result_pieces(TileWork& work, ResultPlan& plan, std::size_t k, std::optional<std::size_t> context,
                           const DisplayRecord& data, Vec2 phase);
    // On this thread: a drawn context tile cached; a plan's context and
    // shapes taken; a painted result tile cached.
    void keep_context_tile(ContextPlan& plan, Vec2 phase, std::size_t capacity);
    void ready_result_plan(ResultPlan& plan, Vec2 phase, std::size_t capacity);
    void keep_result_tile(ResultPlan& plan, std::size_t capacity);
    // The plan of the result tile in view; none where a via would leave
    // Cairo's range, and the tile is made by the frame's own pass.
    std::optional<ResultPlan> plan_result_tile(const std::string& final_key, const DisplayRecord& data);
    // Makes, on this thread, the shapes of the cells the plan draws as paths,
    // and shape_plan_cells takes them for the plan's thread (false where one
    // would leave Cairo's range).
    void ready_plan_cells(const ResultPlan& plan);
    bool shape_plan_cells(ResultPlan& plan) const;
    // The vias a result tile colours, and the strokes of its arrows.
    std::vector<std::pair<Shape*, wxColour>> via_marks(double low, double high);
    std::vector<std::array<double, 4>> arrow_lines();
    // The same for the tile of world box `box` placed at `tile_offset`; only
    // reads the viewer once the arrow cells are made.
    std::vector<std::array<double, 4>> arrow_lines(Bounds box, Vec2 tile_offset);
    void draw_via_results(wxGraphicsContext& gc, double low, double high);
    void draw_arrows(wxGraphicsContext& gc);
    void draw_overlays(wxGraphicsContext& gc, int width, int drawing_height);
    // The via labels, the terminals with their captions, and the mark of the
    // peak or the probed cell.
    void draw_markers(wxGraphicsContext& gc);
    void draw_via_labels(wxGraphicsContext& gc);
    void draw_terminals(wxGraphicsContext& gc, int w, int h);
    struct TerminalMark {
        char group;  // 'S' or 'L'
        std::size_t n;
        const std::string& contact_id;
        const std::string& return_id;
        wxColour colour;
    };
    void draw_terminal(wxGraphicsContext& gc, int w, int h, const TerminalMark& mark, const std::string& value,
                       std::vector<CaptionBox>& placed);
    void draw_pick_marker(wxGraphicsContext& gc, int w, int h);
    // The legend strip: its background and colour ramp, then its texts.
    void draw_legend_ramp(wxGraphicsContext& gc, int w, int h);
    void draw_legend_texts(wxGraphicsContext& gc, int w, int h, double low, double high);
    void draw_geometry(wxGraphicsContext& gc, const Geom& geometry, const wxColour& fill,
                       const wxColour* stroke = nullptr);
    // What drawing a geometry reads of it, found once: its bounds and
    // whether it is empty (each a walk through the geometry library), and
    // its path in millimetres once one is wanted.
    struct Shape {
        Shape() = default;
        explicit Shape(const Geom& g) : geometry(g), empty(g.empty()) {
            if (!empty) bounds = g.bounds();
        }
        Geom geometry;  // kept, so its address is not reused while the entry stands for it
        Bounds bounds{0, 0, 0, 0};
        bool empty = true;
        std::optional<wxGraphicsPath> path;
        // The same path as the toolkit hands it to Cairo, kept so a plain
        // fill appends it without a copy of every point and a brush object
        // per drawing.
        std::shared_ptr<cairo_path_t> native;
        // Its points, read once from the geometry library for the scales
        // that draw it in tile pixels (and for the threads, which may not
        // call that library).
        std::optional<ShapeRings> rings;
        // Its rings as a large fill's bands read them, of each form.
        std::shared_ptr<const BandRings> band_mm, band_px;
    };
    Shape& shape_of(const Geom& geometry);
    // The shapes of one list of geometries (the mesh's cells, the board's
    // copper or context items) by their place in it: found without a
    // search, in memory that grows with what has been drawn.
    struct ShapeTable {
        std::vector<std::uint32_t> slot;  // per place, 1 + its entry in shapes; 0 for none yet
        std::deque<Shape> shapes;
        Shape& of(std::size_t place, std::size_t places, const Geom& geometry);
        const Shape* find(std::size_t place) const {
            return place < slot.size() && slot[place] ? &shapes[slot[place] - 1] : nullptr;
        }
        void clear();
    };
    // Fills (and strokes) a shape; draw_geometry finds the shape of a geometry first.
    void draw_shape(wxGraphicsContext& gc, Shape& shape, const wxColour& fill, const wxColour* stroke = nullptr);
    // The same through a path made in tile pixels; `clip`: only the part
    // inside the tile.
    void draw_in_pixels(wxGraphicsContext& gc, Shape& shape, const wxColour& fill, const wxColour* stroke, bool clip);
    const ShapeRings& rings_of(Shape& shape);
    // The form a plan at `scale` draws the shape in, made on this thread;
    // `planned` takes it on the plan's thread once made.
    PlanShape plan_shape(Shape& shape, double scale);
    static PlanShape planned(const Shape& shape, double scale);
    // The rings of the form planned at `scale` as its bands read them, made once.
    static std::shared_ptr<const BandRings> band_rings_of(Shape& shape, double scale);
    void drop_shapes();
    const wxGraphicsPath& path_of(wxGraphicsContext& gc, Shape& shape);
    // Fills a shape without stroke straight through Cairo, with the calls the
    // toolkit makes for it; false where the context is not Cairo's.
    bool fill_natively(wxGraphicsContext& gc, Shape& shape, const wxColour& fill);
    // The shape's path as Cairo takes it (made once, through the toolkit).
    const cairo_path_t* native_path(Shape& shape);
    // How far from the origin the shape's device coordinates may reach.
    double shape_reach(const Shape& shape) const;
    static double reach_at(const Shape& shape, Vec2 offset, double scale);
    bool cell_is_box(std::size_t i);

    TileCache context_tiles_, result_tiles_;
    std::unordered_set<std::string> prefetched_;  // context tiles drawn ahead, not yet asked for
    std::unordered_set<std::string> results_ahead_;  // the same of result tiles
    // Per cell, the forms of its shape made for plans: kMillimetres, kPixels.
    std::vector<std::uint8_t> cell_ready_;
    std::unordered_map<const GEOSGeometry*, Shape> paths_;
    ShapeTable cell_shapes_, item_shapes_, context_shapes_;
    ReferenceTexts reference_texts_;  // the reference labels' layouts, on this thread
    // Scratch lists of one tile's cells, kept so each tile reuses the memory.
    std::vector<std::vector<std::size_t>> spare_lists_;
    std::vector<std::uint64_t> unique_scratch_;
    std::deque<std::pair<std::string, std::shared_ptr<const std::vector<std::uint8_t>>>> class_cache_;
    wxBitmap legend_bitmap_;
    std::string legend_key_;
    wxBitmap ramp_bitmap_;  // the legend without its texts
    std::string ramp_key_;
    std::map<std::string, std::vector<std::vector<Pt>>> flow_cache_;
    std::map<std::string, std::pair<double, double>> text_extents_;
    std::string logged_error_;

    std::map<std::string, TileJob> tile_jobs_;
    bool frame_complete_ = true;
    // With a deadline, the time after which no new tile is begun, and the
    // one by which the tile work stops: the deadline less what composing the
    // frame took last time, so that the whole paint keeps to its budget.
    Deadline late_start_{}, work_until_{};
    bool tile_begun_ = false;  // a result tile was begun in the frame being rendered
    bool progressed_ = false;  // some tile work was done in this call
    bool tile_finished_ = false;
    // The first paint after new results are bound shares its frame with the
    // redrawing of the rest of the window (the run's end): it shows what is
    // cached and leaves every tile's work to the steps between paints.
    bool hold_work_ = false;
    std::chrono::steady_clock::duration compose_cost_{}, finish_cost_{};

    wxBitmap bitmap_;
    wxBitmap frame_;  // what paints draw into; bitmap_ shares it once complete
    wxTimer pan_timer_;
    // Asks for the paint that goes on with unfinished tiles.
    wxTimer finish_timer_;
    bool alive_ = true;
    std::int64_t side_by_side_ = 0;
};

}  // namespace ostrilo::gui
