// The board canvas's state and logic without the toolkit: the view attributes
// the main window writes (then calls invalidate()), the binding of a board
// snapshot and a solved result with their spatial indexes, the view
// transform with fitting and centring, the displayed value field, the mouse
// tools' actions, peak cycling and the probe report. The toolkit panel
// (PCBViewer) derives from it and supplies the client size and repaints.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gui/viewer/index.hpp"
#include "gui/viewer/mouse.hpp"
#include "gui/viewer/peaks.hpp"
#include "gui/viewer/transform.hpp"
#include "ostrilo/model.hpp"
#include "ostrilo/scenery.hpp"

namespace ostrilo::gui {

inline constexpr const char* RAIL_POWER = "Power Rail";
inline constexpr const char* RAIL_RETURN = "Return Rail";
inline constexpr const char* RAIL_LOOP = "Combined Loop";

// Which result the board view shows: the current one (B), the stored one (A)
// or B less A. Their names are the Compare choice's labels.
enum class Comparison { b, a, difference };
const char* comparison_label(Comparison comparison);
// The comparison a label names; ValueError for any other text.
Comparison comparison_named(const std::string& label);

// What binding a result builds over its mesh: the cell index, the barrel
// groups and, per cell, the branches that end on it. It reads the result
// only, so a run's worker builds it before handing the result over, and
// binding then takes it without a pass over the mesh.
struct ResultIndex {
    const Results* of = nullptr;  // the result it was built from
    std::unique_ptr<CellIndex> cell_tree;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> via_groups;
    std::map<std::string, std::size_t> via_group_index;
    // Start offsets per cell into `incident`, and every barrel branch.
    std::vector<std::int64_t> incident_start;
    std::vector<std::int64_t> incident;
    std::vector<std::int64_t> barrel_branches;
    // Per cell, 1 when it is an axis-aligned box (drawn straight into pixels).
    std::vector<std::int8_t> cell_boxes;
    // Per cell, its layer and its net (an index into net_names): drawing
    // filters a million cells on them without reading the cells themselves.
    std::vector<std::int32_t> cell_layers;
    std::vector<std::uint32_t> cell_nets;
    std::vector<std::string> net_names;
};
// Throws ValueError for a result without its mesh network.
ResultIndex index_result(const Results& results);

// The via a barrel's copper item belongs to: its id less the last ":" part.
inline std::string cut_last_colon(const std::string& id) {
    const auto pos = id.rfind(':');
    return pos == std::string::npos ? id : id.substr(0, pos);
}

// The view attributes the first picture of a new result depends on, copied
// from the board view when a run starts (see prepare_view).
struct ViewSnapshot {
    DisplayMode mode = DisplayMode::CurrentDensity;
    std::set<int> layers;
    bool show_vias = true;
    bool invert = false;
    bool area_scale = false;
    std::optional<std::pair<double, double>> manual_scale;
    std::string scale_mode;
    std::shared_ptr<const Results> comparison_a;
    std::shared_ptr<const SimulationConfig> comparison_a_config;
    double scale = 0.0;
    std::string arrow_density;
    bool arrows = true;
};

// Arrow table: per shown arrow, its cell and half-vector in pixels.
using ArrowTable = std::vector<std::pair<std::size_t, Vec2>>;

// The cells that may carry a flow arrow, whatever the scale: on a shown
// layer and the shown net, with a finite centre, a density above the cutoff
// and a flow with a direction. At a given scale each bin of the arrow
// spacing shows its first such cell. Made in one pass over the result per
// key (result, net, rail, layers), so that a zoom step looks only at the
// bins its tiles show.
struct ArrowCells {
    double peak = 1e-10;  // of the finite densities; arrow lengths follow it
    std::vector<char> eligible;  // per cell
    // How far an eligible cell's envelope reaches from its centre, at most.
    double reach_x = 0.0, reach_y = 0.0;
    // The first eligible cell of each bucket of the cell index's centre
    // grid, then of each 2 x 2, 4 x 4 ... block of buckets, level by level
    // (row by row; ~0u for none).
    std::vector<std::vector<std::uint32_t>> firsts;
};

// What the first paint of a result needs beyond its index, made off the GUI
// thread for the view a run started with: the display record, the legend's
// caption and the arrow cells, each under its key less the serial numbers
// (those are given at binding). adopt_prepared takes the ones whose view is
// still the current one and drops the rest.
struct PreparedView {
    std::shared_ptr<const Results> comparison_a;
    std::shared_ptr<const SimulationConfig> comparison_a_config;
    std::string display_key;  // without the serials
    double low = 0.0, high = 1.0;
    std::shared_ptr<const RealArray> values;
    std::shared_ptr<const std::vector<std::uint8_t>> colors;
    std::string caption;
    std::string arrow_key;  // without the serial; empty when no arrow cells were made
    std::shared_ptr<const ArrowCells> arrows;
};

class ViewerState {
public:
    using ProbeSink = std::function<void(const std::string&)>;

    explicit ViewerState(std::shared_ptr<const BoardData> board, ProbeSink on_probe = {});
    virtual ~ViewerState();
    ViewerState(const ViewerState&) = delete;
    ViewerState& operator=(const ViewerState&) = delete;

    // --- view attributes (written by the window, then invalidate()) -------------
    std::shared_ptr<const BoardData> board;
    ProbeSink on_probe;
    std::shared_ptr<Results> results;  // the cross-section tool appends to its sections
    std::shared_ptr<const SimulationConfig> config;
    DisplayMode mode = DisplayMode::CurrentDensity;
    std::string net;
    std::set<int> layers;
    bool arrows = true;
    bool mesh_visible = false;
    bool hide_unrelated = false;
    bool show_vias = true;
    bool invert = false;
    std::optional<std::pair<double, double>> manual_scale;  // base (SI) units
    bool area_scale = false;
    std::optional<std::int64_t> peak;
    std::optional<std::int64_t> selected;
    std::int64_t peak_cursor = -1;
    std::optional<double> peak_value;
    std::optional<DisplayMode> peak_mode;
    double scale = 10000.0;
    Vec2 offset{50.0, 50.0};
    std::optional<DragRecord> drag;
    std::string tool = "Probe";
    std::string rail = RAIL_POWER;
    int section_layer = 0;
    std::optional<Json> section;
    std::string scale_mode = "Full Range";
    std::string arrow_density = "Auto";
    bool flow_lines = false;
    bool via_labels = false;
    Comparison comparison = Comparison::b;
    std::shared_ptr<const Results> comparison_a;
    std::shared_ptr<const SimulationConfig> comparison_a_config;
    ScenerySettings context_settings;
    std::optional<Pt> context_selected;
    std::map<std::string, std::int64_t> render_cache_stats;

    // --- binding ------------------------------------------------------------------
    void set_board(std::shared_ptr<const BoardData> new_board);
    void set_results(std::shared_ptr<Results> new_results, std::shared_ptr<const SimulationConfig> new_config);
    // The same with the result's index built beforehand (built here when it
    // was built from another result).
    void set_results(std::shared_ptr<Results> new_results, std::shared_ptr<const SimulationConfig> new_config,
                     ResultIndex prepared);
    void clear_results();

    // Serial numbers of the bound board and result: new on every binding, so
    // caches keyed by them never confuse a new object with a freed one.
    std::uint64_t board_serial() const { return board_serial_; }
    std::uint64_t results_serial() const { return results_serial_; }

    // --- transform, fitting, centring -----------------------------------------------
    Vec2 to_screen(double x, double y) const;
    Vec2 to_world(double x, double y) const;
    Geom viewport() const;
    void fit_bounds(const Bounds& box);
    void fit_board();
    void fit_items(const std::vector<const CopperItem*>& items);
    void fit_net();
    void fit_selection();
    void center(double x, double y);
    void center_contact(const std::string& contact_id);

    // --- displayed value field --------------------------------------------------------
    std::pair<double, std::string> units() const;
    RealArray values();
    // The same field without a copy where the result or a cache holds it;
    // otherwise it is formed in `storage`. Valid until the next change of the
    // view or the binding.
    const RealArray& field(RealArray& storage);
    double via_value(const std::vector<std::int64_t>& keys) const;
    bool visible_net(const Cell& cell) const;

    // --- colour scale and the display record -------------------------------------------
    // (low, high) in base units onto which the ramp is stretched.
    std::pair<double, double> limits();

    struct DisplayRecord {
        std::string key;
        std::string shown_key;  // the key less the visible box (what is shown, whatever the view)
        double low = 0.0, high = 1.0;
        std::shared_ptr<const RealArray> values;  // null without a result
        // 3 channels per cell; null without a result, and while the scale
        // follows the visible area, when each tile colours its own cells.
        std::shared_ptr<const std::vector<std::uint8_t>> colors;
    };
    // The record of the current view: from the cache of the last 12 keys, or
    // built (and counted) now.
    std::shared_ptr<const DisplayRecord> render_data();
    // The display key of the current view (the field signature, plus the
    // visible box while the scale follows the visible area).
    std::string display_key();
    // The same less the visible box.
    std::string shown_key();

    // The arrow cells of the current view, from the cache of the last 8 keys
    // or built (and counted as an arrow geometry build) now.
    const ArrowCells& arrow_cells();
    // The arrow table of the whole current view at its scale and spacing,
    // in ascending cell order, under its key.
    const std::pair<std::string, ArrowTable>& arrow_table();
    // The entries of arrow_table() whose cell's envelope meets `box`, in the
    // same order, found through the cell index: what a tile draws.
    ArrowTable arrows_in(const Bounds& box);

    // Binds `result` (with its index, handed back afterwards in `index`) as
    // a window's view of `snapshot` would show it after the run, and
    // prepares that view. For a state of its own on a worker thread.
    PreparedView prepare_view(const ViewSnapshot& snapshot, std::shared_ptr<Results> result,
                              std::shared_ptr<const SimulationConfig> result_config, ResultIndex& index);
    // Takes what `prepared` holds for the current view into the caches.
    void adopt_prepared(PreparedView prepared);
    ViewSnapshot snapshot() const;

    // The legend's caption line and its five scale labels (at 0, 1/4, 1/2,
    // 3/4 and all of the scale from low to high).
    std::string legend_caption();
    std::array<std::string, 5> legend_labels(double low, double high) const;

    // --- mouse tools (the panel calls these from its handlers) ---------------------------
    void wheel(double px, double py, int rotation, int delta);
    void press(int x, int y, bool middle);
    // A motion at (x, y); true when the view changed and a paced repaint is due.
    bool drag_motion(int x, int y, bool dragging);
    // The release at (x, y) of the drag `d` (already cleared from `drag`).
    void finish_drag(const DragRecord& d, int x, int y);
    // The cross-section from pixel (x0, y0) to (x1, y1); its report or the
    // error message goes to on_probe.
    void take_section(int x0, int y0, int x1, int y1);

    // --- peaks and probe -----------------------------------------------------------------
    void locate_peak(int step = 1);
    std::string probe(double x, double y);

    // Drops the composed frame and asks for a repaint; the panel overrides it.
    virtual void invalidate() {}
    // Client size in pixels; the panel overrides it.
    virtual std::array<int, 2> client_size() const { return {0, 0}; }

    // Bound structures (read by drawing and tests).
    const StrTree* item_tree() const { return item_tree_.get(); }
    const StrTree* context_tree() const { return context_tree_.get(); }
    const CellIndex* cell_tree() const { return cell_tree_.get(); }
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& via_groups() const { return via_groups_; }
    const std::vector<std::pair<std::string, const Contact*>>& contact_lookup() const { return contacts_; }
    // Per cell of the bound result, 1 for an axis-aligned box (see ResultIndex).
    const std::vector<std::int8_t>& cell_boxes() const { return cell_boxes_; }
    // Per cell of the bound result, its layer and net index (see ResultIndex).
    const std::vector<std::int32_t>& cell_layers() const { return cell_layers_; }
    const std::vector<std::uint32_t>& cell_nets() const { return cell_nets_; }
    const std::vector<std::string>& net_names() const { return net_names_; }
    const Contact* find_contact(const std::string& key) const;
    // The branch indices of a barrel's group, or null when it has none.
    const std::vector<std::int64_t>* via_group(const std::string& id) const;

protected:
    // A serial number standing for the object `p` points to while it lives;
    // 0 for none. A different object (even at a reused address) gets a new one.
    struct IdentityTag {
        std::weak_ptr<const void> seen;
        std::uint64_t serial = 0;
        std::uint64_t of(const std::shared_ptr<const void>& p);
    };
    IdentityTag a_tag_, a_config_tag_;
    // The world box of the tile being drawn; viewport() answers it meanwhile.
    std::optional<Geom> render_viewport_;
    std::deque<std::shared_ptr<const DisplayRecord>> display_cache_;
    std::deque<std::pair<std::string, std::shared_ptr<const RealArray>>> values_cache_;
    std::deque<std::pair<std::string, std::shared_ptr<const ArrowCells>>> arrow_cache_;
    std::pair<std::string, ArrowTable> arrow_table_memo_;
    // The caption of the last display key it was made for.
    std::pair<std::string, std::string> caption_memo_;
    // The key of the arrow cells (the result's serial first).
    std::string arrow_key() const;
    std::shared_ptr<const ArrowCells> arrow_cells_record();
    std::string legend_caption_of_view();

    // Emptied on every (re)binding; the drawing half keeps more caches here.
    virtual void on_board_bound() {}
    virtual void on_results_bound() {}
    virtual void on_results_cleared() {}
    // An error inside a handler: sent to on_probe and logged once.
    void report_error(const std::string& message);

    struct EngineeringEntry {
        RealArray values;
        std::weak_ptr<const Results> a;            // identity of result A it was made from
        std::weak_ptr<const SimulationConfig> a_config;
        bool a_config_set = false;
    };
    std::map<std::string, EngineeringEntry> engineering_cache_;

    // A board layer's name, or its id in decimal when the board has no such layer.
    std::string layer_text(int id) const;
    const std::string* layer_name(int id) const;

private:
    // limits() over the field `f`.
    std::pair<double, double> limits_of(const RealArray& f);
    // The key of what field() depends on, and the field under it, kept for
    // the last few keys (shared by the display records made from it).
    std::string values_key();
    std::shared_ptr<const RealArray> field_values();
    std::shared_ptr<const std::vector<std::uint8_t>> colours_of(const RealArray& vals, double low, double high) const;
    // The samples of limits(): the cells whose value counts (shown layer and
    // net, a finite value, inside `view` when given), ascending; the shown
    // barrels' values.
    std::vector<std::size_t> scaled_cells(const Network& nw, const RealArray& f,
                                          const std::optional<Bounds>& view) const;
    std::vector<double> scaled_via_values(const Network& nw, const std::optional<Bounds>& view) const;
    // What a probe picked: copper of the shown net, and the barrel whose hole
    // holds the point when the copper came from one.
    struct ProbePick {
        std::vector<const CopperItem*> items;
        std::optional<std::string> barrel;
    };
    ProbePick pick_copper(const Geom& point, double x, double y) const;
    std::vector<std::string> context_report(const Geom& point) const;
    std::vector<std::string> item_report(const std::vector<const CopperItem*>& items) const;
    std::vector<std::int64_t> probed_cells(const ProbePick& pick, const Geom& point, double x, double y) const;
    double largest_incident_current(std::int64_t cell) const;
    std::vector<std::string> cell_report(std::int64_t cell) const;
    std::optional<std::string> section_line(const CopperItem& item, double x, double y) const;
    std::vector<std::string> barrel_report(const std::vector<const CopperItem*>& items) const;
    // Joins the report, hands it to on_probe and asks for a repaint.
    std::string deliver(const std::vector<std::string>& lines);

    void index_contacts();
    void build_board_trees();
    // Moves the bound result's index out into `index` (the state keeps the
    // result but can no longer draw or probe it).
    void release_index(ResultIndex& index);
    // The index for binding `new_results`: the bound one when both results
    // share their network, else a new one.
    ResultIndex index_for(const Results& new_results);
    // Empties every part of the bound result's index.
    void clear_index();
    // Hands the bound result, its index and the caches made from it to the
    // freeing thread (see disposal.hpp), leaving the state without them.
    void dispose_result();
    // The same for the display, arrow and engineering caches alone.
    void dispose_caches();

    std::unique_ptr<StrTree> item_tree_;
    std::unique_ptr<StrTree> context_tree_;
    std::unique_ptr<CellIndex> cell_tree_;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> via_groups_;
    std::map<std::string, std::size_t> via_group_index_;
    std::vector<std::pair<std::string, const Contact*>> contacts_;
    std::map<std::string, const Contact*> contact_index_;
    // Per cell, the branches that end on it (start offsets and branch list),
    // and every barrel branch: built once per result so a probe reads a few
    // entries instead of walking every branch.
    std::vector<std::int64_t> incident_start_;
    std::vector<std::int64_t> incident_;
    std::vector<std::int64_t> barrel_branches_;
    std::vector<std::int8_t> cell_boxes_;
    std::vector<std::int32_t> cell_layers_;
    std::vector<std::uint32_t> cell_nets_;
    std::vector<std::string> net_names_;
    // Reused between peak steps so a large mesh is not paged in afresh each time.
    std::vector<PeakCandidate> peak_scratch_;
    RealArray field_scratch_;
    std::uint64_t board_serial_ = 0;
    std::uint64_t results_serial_ = 0;
};

}  // namespace ostrilo::gui
