// The board canvas: a borderless panel in the run pane showing one board
// snapshot and, after an analysis, one solved result over it. The view
// attributes and logic are those of ViewerState (public attributes the window
// writes, then invalidate()); this class adds the toolkit side: events, the
// pan timer, the deferred first fit and painting.
#pragma once

#include <filesystem>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <wx/bitmap.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include "gui/viewer_state.hpp"

namespace ostrilo::gui {

class PCBViewer : public wxPanel, public ViewerState {
public:
    PCBViewer(wxWindow* parent, std::shared_ptr<const BoardData> board, ProbeSink on_probe = {});
    ~PCBViewer() override;

    void invalidate() override;
    std::array<int, 2> client_size() const override;

    // Draws the whole view (map above, legend strip below) into `dc`.
    void render(wxDC& dc, int width, int height);
    // Renders the client area afresh and saves it as PNG; records the render
    // time in the bound result's statistics as "render_seconds". Raises
    // OSError "Unable to save PCB capture" when nothing can be written (an
    // empty client area included).
    std::filesystem::path capture(const std::filesystem::path& path);

    // Tile geometry and the tile caches (their capacity follows the client size).
    static constexpr int TILE_SIZE = 512;
    static constexpr int TILE_GUARD = 3;
    std::size_t tile_capacity() const;
    std::size_t context_tiles_cached() const { return context_tiles_.entries.size(); }
    std::size_t result_tiles_cached() const { return result_tiles_.entries.size(); }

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

protected:
    void on_board_bound() override;
    void on_results_bound() override;
    void on_results_cleared() override;

private:
    // Runs a handler body; an error is reported, never thrown into the toolkit.
    template <class F>
    void guarded(F&& body);

    // A tile image; context tiles keep their pixels too, which every result
    // tile of theirs starts from.
    struct Tile {
        wxBitmap bitmap;
        wxImage image;
    };
    struct TileCache {
        std::list<std::pair<std::string, Tile>> entries;  // least recently used first
        std::unordered_map<std::string, std::list<std::pair<std::string, Tile>>::iterator> index;
        const Tile* find(const std::string& key);
        void remember(const std::string& key, Tile tile, std::size_t capacity);
        void clear() {
            entries.clear();
            index.clear();
        }
    };

    void clear_render_caches();
    std::string context_key(Vec2 phase) const;
    wxBitmap tile_bitmap(int tx, int ty, const std::string& context_key, Vec2 phase, const DisplayRecord& data);
    void draw_context_tile(wxGraphicsContext& gc);
    // The reference designators, in tile pixels at a fixed 9 pt.
    void draw_context_references(wxGraphicsContext& gc);
    // Fills the cells of the tile into `image`: plain boxes are written
    // straight into its pixels, every other cell (and every cell while the
    // mesh is shown) is drawn as a path.
    void draw_result_tile(wxImage& image, const DisplayRecord& data);
    void fill_box(wxImage& image, const Bounds& box, const std::uint8_t* rgb, int alpha) const;
    void draw_via_results(wxGraphicsContext& gc, double low, double high);
    void draw_arrows(wxGraphicsContext& gc);
    const std::pair<std::string, std::vector<std::pair<std::size_t, Vec2>>>& arrow_table();
    void draw_overlays(wxGraphicsContext& gc, int width, int drawing_height);
    void draw_markers(wxGraphicsContext& gc);
    void draw_legend(wxGraphicsContext& gc, int w, int h, double low, double high);
    void draw_geometry(wxGraphicsContext& gc, const Geom& geometry, const wxColour& fill,
                       const wxColour* stroke = nullptr);
    const wxGraphicsPath& path_of(wxGraphicsContext& gc, const Geom& geometry);
    bool cell_is_box(std::size_t i);

    TileCache context_tiles_, result_tiles_;
    std::map<const GEOSGeometry*, std::pair<Geom, wxGraphicsPath>> paths_;
    // Scratch lists of one tile's cells, kept so each tile reuses the memory.
    std::vector<std::size_t> cell_hits_, cell_order_;
    // Arrow tables (cell, half-vector in pixels) of the last few arrow keys.
    std::deque<std::pair<std::string, std::vector<std::pair<std::size_t, Vec2>>>> arrow_cache_;
    std::unordered_map<std::size_t, Vec2> arrow_lookup_;
    std::string arrow_lookup_key_;
    wxBitmap legend_bitmap_;
    std::string legend_key_;
    std::map<std::string, std::vector<std::vector<Pt>>> flow_cache_;
    std::map<std::string, std::pair<double, double>> text_extents_;
    std::string logged_error_;

    wxBitmap bitmap_;
    wxTimer pan_timer_;
    bool alive_ = true;
};

}  // namespace ostrilo::gui
