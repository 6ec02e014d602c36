/*
 * Binds a board snapshot and a solved result to the view and keeps the indexes, caches and
 * transform in step with them. Binding takes a fresh serial, hands old data to the freeing thread,
 * installs the indexes, then calls the derived class's hook and finally invalidate. index_result
 * touches no viewer state, so its work can be done ahead and moved in by set_results. The fitting
 * methods reduce what they are given to one box, from which scale and offset follow.
 */
#include "gui/viewer/state.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <map>

#include "gui/common/disposal.hpp"
#include "ostrilo/errors.hpp"

namespace ostrilo::gui {

const char* comparison_label(Comparison comparison) {
    switch (comparison) {
    case Comparison::a: return "A";
    case Comparison::difference: return "Difference";
    case Comparison::b: break;
    }
    // b leaves the switch and lands here, so a value outside the enumeration also reads as "B".
    return "B";
}

// Compares against comparison_label itself, so the two directions cannot drift apart. The match is
// exact: "b" throws.
Comparison comparison_named(const std::string& label) {
    for (const Comparison c : {Comparison::b, Comparison::a, Comparison::difference})
        if (label == comparison_label(c)) return c;
    throw ValueError("Unknown comparison: " + label);
}

namespace {
// Atomic: a run's worker binds results into a state of its own.
std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> serial{0};
    // Increments before returning, so the first serial is 1 and 0 is left for a state that has
    // bound no result yet.
    return ++serial;
}

const char* const kStatKeys[] = {"context_tiles_built", "result_tiles_built", "context_tiles_reused",
                                 "result_tiles_reused", "display_field_builds", "arrow_geometry_builds",
                                 "probe_index_builds"};
}  // namespace

// A null snapshot becomes an empty BoardData, which lets the other methods read board without a
// check. The body must use board, as board_ has been moved from by then.
ViewerState::ViewerState(std::shared_ptr<const BoardData> board_, ProbeSink on_probe_)
    : board(board_ ? std::move(board_) : std::make_shared<const BoardData>()), on_probe(std::move(on_probe_)) {
    const auto& nets = board->nets;
    if (std::find(nets.begin(), nets.end(), "VCC") != nets.end())
        net = "VCC";
    else if (!nets.empty())
        net = nets.front();
    for (const auto& l : board->layers) layers.insert(l.id);
    section_layer = board->layers.empty() ? 0 : board->layers.front().id;
    // Every counter exists from the start, so a reader finds a zero rather than a missing key.
    for (const char* k : kStatKeys) render_cache_stats[k] = 0;
    index_contacts();
    build_board_trees();
    board_serial_ = next_serial();
}

ViewerState::~ViewerState() = default;

// Each contact is entered under its id and its label. emplace keeps the first holder of a key, so
// a contact whose id equals its label is listed once, and a later contact cannot take over a name.
// The pointers lead into board->contacts, so this must run again whenever another snapshot is
// bound.
void ViewerState::index_contacts() {
    contacts_.clear();
    contact_index_.clear();
    for (const auto& c : board->contacts) {
        for (const std::string* key : {&c.id, &c.label}) {
            if (contact_index_.emplace(*key, &c).second) contacts_.emplace_back(*key, &c);
        }
    }
}

void ViewerState::build_board_trees() {
    item_tree_ = std::make_unique<StrTree>();
    for (const auto& item : board->items) item_tree_->insert(item.polygon);
    context_tree_ = std::make_unique<StrTree>();
    for (const auto& item : board->context_items) context_tree_->insert(item.geometry);
}

const Contact* ViewerState::find_contact(const std::string& key) const {
    auto it = contact_index_.find(key);
    return it == contact_index_.end() ? nullptr : it->second;
}

// The pointer leads into via_groups_ and holds only until the result is replaced or cleared.
const std::vector<std::int64_t>* ViewerState::via_group(const std::string& id) const {
    auto it = via_group_index_.find(id);
    return it == via_group_index_.end() ? nullptr : &via_groups_[it->second].second;
}

void ViewerState::set_board(std::shared_ptr<const BoardData> new_board) {
    // The board's indexes depend on its (unchanging) content alone: binding
    // the same snapshot again keeps them, and drops only what was drawn.
    const bool same = new_board && new_board == board;
    // This empties new_board, so the comparison with the old board has to come first.
    board = new_board ? std::move(new_board) : std::make_shared<const BoardData>();
    board_serial_ = next_serial();
    if (!same) {
        index_contacts();
        build_board_trees();
    }
    context_selected.reset();
    dispose_caches();
    on_board_bound();
    invalidate();
}

ResultIndex index_result(const Results& results) {
    if (!results.network) throw ValueError("A result to show needs its mesh network.");
    ResultIndex index;
    index.of = &results;
    const Network& nw = *results.network;
    index.cell_tree = std::make_unique<CellIndex>(nw.cells);
    index.cell_boxes.resize(nw.cells.size());
    // The box test takes the envelope from cell_tree, which therefore has to be built before this
    // loop.
    for (std::size_t i = 0; i < nw.cells.size(); ++i)
        index.cell_boxes[i] = axis_aligned_box(nw.cells[i].polygon, index.cell_tree->envelope(i)) ? 1 : 0;
    index.cell_layers.resize(nw.cells.size());
    index.cell_nets.resize(nw.cells.size());
    {
        // Cells come in long runs of one net: the last name is tried first.
        std::map<std::string, std::uint32_t> ids;
        std::uint32_t last = 0;
        for (std::size_t i = 0; i < nw.cells.size(); ++i) {
            const Cell& c = nw.cells[i];
            index.cell_layers[i] = c.layer;
            // The empty check covers the first cell, when last names nothing yet. Nets GND, GND,
            // VCC, GND give the numbers 0, 0, 1, 0: the map finds GND again instead of adding it
            // twice.
            if (index.net_names.empty() || index.net_names[last] != c.net) {
                auto [it, fresh] = ids.emplace(c.net, static_cast<std::uint32_t>(index.net_names.size()));
                if (fresh) index.net_names.push_back(c.net);
                last = it->second;
            }
            index.cell_nets[i] = last;
        }
    }
    const std::size_t nb = nw.branch_count();
    const std::size_t nc = nw.cells.size();
    // Counting pass of a two-pass list: the count of cell c goes into slot c + 1, so that the
    // running sum below turns counts into start offsets. Branches 0-1 and 1-2 over three cells
    // count as {0, 1, 2, 1} and sum to {0, 1, 3, 4}; incident becomes {0, 0, 1, 1}, and cell 1
    // owns entries 1 and 2.
    auto& start = index.incident_start;
    start.assign(nc + 1, 0);
    for (std::size_t k = 0; k < nb; ++k) {
        // A branch beyond the end of kinds gets an empty kind: it joins no barrel list, but its
        // ends are still counted.
        const std::string& kind = k < nw.kinds.size() ? nw.kinds[k] : std::string();
        const bool grouped = kind == "via" || kind == "pad barrel";
        if (grouped || kind == "barrel" || kind == "pad_barrel")
            index.barrel_branches.push_back(static_cast<std::int64_t>(k));
        if (grouped && k < nw.item_ids.size()) {
            const std::string& id = nw.item_ids[k];
            // The size before appending is the position the new group will get; for a known id,
            // emplace returns the position stored earlier.
            auto [it, fresh] = index.via_group_index.emplace(id, index.via_groups.size());
            if (fresh) index.via_groups.emplace_back(id, std::vector<std::int64_t>{});
            index.via_groups[it->second].second.push_back(static_cast<std::int64_t>(k));
        }
        for (int e = 0; e < 2; ++e) {
            const std::int64_t c = nw.edges(static_cast<Eigen::Index>(k), e);
            if (c >= 0 && static_cast<std::size_t>(c) < nc) start[static_cast<std::size_t>(c) + 1] += 1;
        }
    }
    for (std::size_t i = 0; i < nc; ++i) start[i + 1] += start[i];
    index.incident.assign(static_cast<std::size_t>(start[nc]), 0);
    // Next free slot per cell, kept apart from start, whose offsets must survive the filling.
    std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < nb; ++k) {
        for (int e = 0; e < 2; ++e) {
            const std::int64_t c = nw.edges(static_cast<Eigen::Index>(k), e);
            // Must be the same test as in the counting pass, or the slots would not match the
            // counts. Walking k upwards leaves each cell's branches in ascending order.
            if (c >= 0 && static_cast<std::size_t>(c) < nc)
                index.incident[static_cast<std::size_t>(fill[static_cast<std::size_t>(c)]++)] =
                    static_cast<std::int64_t>(k);
        }
    }
    return index;
}

void ViewerState::set_results(std::shared_ptr<Results> new_results,
                              std::shared_ptr<const SimulationConfig> new_config) {
    if (!new_results || !new_results->network) throw ValueError("A result to show needs its mesh network.");
    // The empty index has a null `of`, which cannot equal the result, so the other overload
    // obtains one itself.
    set_results(std::move(new_results), std::move(new_config), ResultIndex{});
}

void ViewerState::set_results(std::shared_ptr<Results> new_results,
                              std::shared_ptr<const SimulationConfig> new_config, ResultIndex prepared) {
    if (!new_results || !new_results->network) throw ValueError("A result to show needs its mesh network.");
    if (!new_config) throw ValueError("A result to show needs its set-up.");
    // Has to precede dispose_result, because index_for may take over the index still bound. It
    // also means that a throw from the checks or from index_result leaves the old result on show.
    if (prepared.of != new_results.get()) prepared = index_for(*new_results);
    dispose_result();
    results = std::move(new_results);
    config = std::move(new_config);
    results_serial_ = next_serial();
    net = config->power_net;
    rail = RAIL_POWER;
    section.reset();
    engineering_cache_.clear();

    cell_tree_ = std::move(prepared.cell_tree);
    render_cache_stats["probe_index_builds"] += 1;
    via_groups_ = std::move(prepared.via_groups);
    via_group_index_ = std::move(prepared.via_group_index);
    barrel_branches_ = std::move(prepared.barrel_branches);
    incident_start_ = std::move(prepared.incident_start);
    incident_ = std::move(prepared.incident);
    cell_boxes_ = std::move(prepared.cell_boxes);
    cell_layers_ = std::move(prepared.cell_layers);
    cell_nets_ = std::move(prepared.cell_nets);
    net_names_ = std::move(prepared.net_names);
    peak.reset();
    selected.reset();
    peak_cursor = -1;
    display_cache_.clear();
    // The hook runs once all members describe the new result, so an override can read them.
    on_results_bound();
    invalidate();
}

ResultIndex ViewerState::index_for(const Results& new_results) {
    // The index is the network's alone: a result on the network of the bound
    // one (the same set-up analysed again, an export putting the view back)
    // takes over its index. A second one built beside it would double what
    // the view holds of a large mesh, just where memory may be short.
    ResultIndex index;
    // Networks are compared by address, not by content. cell_tree_ is checked too, since
    // release_index can leave a result bound without its index.
    if (results && cell_tree_ && results->network && results->network == new_results.network) {
        release_index(index);
        index.of = &new_results;
        return index;
    }
    return index_result(new_results);
}

// The parts refer to one another by position, such as cell_nets_ into net_names_, so they are
// emptied together.
void ViewerState::clear_index() {
    cell_tree_.reset();
    via_groups_.clear();
    via_group_index_.clear();
    barrel_branches_.clear();
    incident_start_.clear();
    incident_.clear();
    cell_boxes_.clear();
    cell_layers_.clear();
    cell_nets_.clear();
    net_names_.clear();
}

void ViewerState::dispose_caches() {
    struct Caches {
        std::deque<std::shared_ptr<const DisplayRecord>> displays;
        std::deque<std::pair<std::string, std::shared_ptr<const RealArray>>> values;
        std::deque<std::pair<std::string, std::shared_ptr<const ArrowCells>>> arrows;
        std::map<std::string, EngineeringEntry> engineering;
    };
    if (display_cache_.empty() && values_cache_.empty() && arrow_cache_.empty() && engineering_cache_.empty()) return;
    Caches left{std::move(display_cache_), std::move(values_cache_), std::move(arrow_cache_),
                std::move(engineering_cache_)};
    // A moved-from container is valid but its content is unspecified; clearing makes it surely
    // empty.
    display_cache_.clear();
    values_cache_.clear();
    arrow_cache_.clear();
    arrow_table_memo_ = {};
    engineering_cache_.clear();
    dispose_later_value(std::move(left));
}

// Leaves config in place: set_results overwrites it and clear_results resets it.
void ViewerState::dispose_result() {
    dispose_caches();
    if (!results && !cell_tree_) return;
    struct Result {
        std::shared_ptr<Results> results;
        ResultIndex index;
    };
    Result left;
    release_index(left.index);
    left.results = std::move(results);
    results.reset();
    dispose_later_value(std::move(left));
}

void ViewerState::clear_results() {
    dispose_result();
    config.reset();
    peak.reset();
    selected.reset();
    on_results_cleared();
    section.reset();
    invalidate();
}

// --- transform, fitting, centring -----------------------------------------------------

Vec2 ViewerState::to_screen(double x, double y) const { return gui::to_screen({scale, offset}, x, y); }
Vec2 ViewerState::to_world(double x, double y) const { return gui::to_world({scale, offset}, x, y); }

Geom ViewerState::viewport() const {
    // While a tile is drawn its own box stands in for the window, so code asking for the viewport
    // works on that tile.
    if (render_viewport_) return *render_viewport_;
    const auto [w, h] = client_size();
    const Vec2 a = to_world(0, 0);
    // Leaves out the legend's strip, but keeps at least one pixel of height when the window is no
    // taller than the legend.
    const Vec2 b = to_world(w, std::max(1, h - LEGEND_HEIGHT));
    return make_box(a[0], a[1], b[0], b[1]);
}

void ViewerState::fit_bounds(const Bounds& box) {
    const auto [w, h] = client_size();
    // The qualifier is needed because the member of the same name hides the free function.
    const ViewTransform v = gui::fit_bounds(w, h, box);
    scale = v.scale;
    offset = v.offset;
    invalidate();
}

// The outline wins over the copper. A board with neither leaves the view unchanged.
void ViewerState::fit_board() {
    if (board->outline && !board->outline->empty()) {
        fit_bounds(board->outline->bounds());
        return;
    }
    std::vector<const CopperItem*> items;
    for (const auto& it : board->items) items.push_back(&it);
    if (!items.empty()) fit_items(items);
}

void ViewerState::fit_items(const std::vector<const CopperItem*>& items) {
    // Stays unset until the first non-empty polygon; starting from a zero box would pull the
    // origin into the fit. Spans 2 to 4 and 3 to 7 join to 2 to 7.
    std::optional<Bounds> box;
    for (const CopperItem* it : items) {
        if (it->polygon.empty()) continue;
        const Bounds b = it->polygon.bounds();
        if (!box) {
            box = b;
        } else {
            box->xmin = std::min(box->xmin, b.xmin);
            box->ymin = std::min(box->ymin, b.ymin);
            box->xmax = std::max(box->xmax, b.xmax);
            box->ymax = std::max(box->ymax, b.ymax);
        }
    }
    if (box) fit_bounds(*box);
}

void ViewerState::fit_net() {
    std::vector<const CopperItem*> items;
    for (const auto& it : board->items)
        if (it.net == net) items.push_back(&it);
    if (!items.empty()) fit_items(items);
}

void ViewerState::fit_selection() {
    if (!results || !selected) return;
    const Network& nw = *results->network;
    if (*selected < 0 || static_cast<std::size_t>(*selected) >= nw.cells.size()) return;
    // A margin of five mesh sizes, but no less than 0.001: a mesh size of 0.0005 gives 0.0025,
    // while 0.0001 gives 0.001.
    const double d = std::max(5.0 * nw.mesh_size, 0.001);
    fit_bounds(buffer(nw.cells[static_cast<std::size_t>(*selected)].polygon, d).bounds());
}

void ViewerState::center(double x, double y) {
    const auto [w, h] = client_size();
    offset = centre_offset(w, h, scale, x, y);
    invalidate();
}

// The first contact in board order whose id or label matches is centred at the current scale; an
// unknown name changes nothing.
void ViewerState::center_contact(const std::string& contact_id) {
    for (const auto& c : board->contacts) {
        if (c.id == contact_id || c.label == contact_id) {
            center(c.x, c.y);
            return;
        }
    }
}

const std::string* ViewerState::layer_name(int id) const {
    for (const auto& l : board->layers)
        if (l.id == id) return &l.name;
    return nullptr;
}

std::string ViewerState::layer_text(int id) const {
    const std::string* name = layer_name(id);
    return name ? *name : std::to_string(id);
}

void ViewerState::report_error(const std::string& message) {
    std::cerr << "ERROR: " << message << std::endl;
    if (on_probe) {
        // An exception from the sink is swallowed so that reporting an error cannot raise another;
        // the message has already gone to stderr.
        try {
            on_probe(message);
        } catch (...) {
        }
    }
}

}  // namespace ostrilo::gui
