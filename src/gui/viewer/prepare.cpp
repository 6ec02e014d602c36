// The first picture of a new result made ahead: a run's worker binds the
// result into a board-view state of its own, as the window's view would
// show it, and builds the display record, the legend caption and the arrow
// cells there; the window takes them at the finish when its view is still
// the one they were made for.

#include "gui/viewer/state.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {
// A key less its first `fields` fields (the serial numbers of the bound
// objects), or "" for a key with fewer fields.
std::string without_serials(const std::string& key, int fields) {
    std::size_t at = 0;
    for (int k = 0; k < fields; ++k) {
        at = key.find('|', at);
        if (at == std::string::npos) return "";
        ++at;
    }
    return key.substr(at);
}

constexpr int kDisplaySerials = 3;  // the result, comparison A and A's set-up
constexpr int kArrowSerials = 1;    // the result
}  // namespace

ViewSnapshot ViewerState::snapshot() const {
    ViewSnapshot s;
    s.mode = mode;
    s.layers = layers;
    s.show_vias = show_vias;
    s.invert = invert;
    s.area_scale = area_scale;
    s.manual_scale = manual_scale;
    s.scale_mode = scale_mode;
    s.comparison_a = comparison_a;
    s.comparison_a_config = comparison_a_config;
    s.scale = scale;
    s.arrow_density = arrow_density;
    s.arrows = arrows;
    return s;
}

void ViewerState::release_index(ResultIndex& index) {
    index.of = results.get();
    index.cell_tree = std::move(cell_tree_);
    index.via_groups = std::move(via_groups_);
    index.via_group_index = std::move(via_group_index_);
    index.barrel_branches = std::move(barrel_branches_);
    index.incident_start = std::move(incident_start_);
    index.incident = std::move(incident_);
    index.cell_boxes = std::move(cell_boxes_);
    index.cell_layers = std::move(cell_layers_);
    index.cell_nets = std::move(cell_nets_);
    index.net_names = std::move(net_names_);
    clear_index();
}

PreparedView ViewerState::prepare_view(const ViewSnapshot& snapshot, std::shared_ptr<Results> result,
                                       std::shared_ptr<const SimulationConfig> result_config, ResultIndex& index) {
    mode = snapshot.mode;
    layers = snapshot.layers;
    show_vias = snapshot.show_vias;
    invert = snapshot.invert;
    area_scale = snapshot.area_scale;
    manual_scale = snapshot.manual_scale;
    scale_mode = snapshot.scale_mode;
    // The window shows a new result against B.
    comparison = Comparison::b;
    comparison_a = snapshot.comparison_a;
    comparison_a_config = snapshot.comparison_a_config;
    scale = snapshot.scale;
    arrow_density = snapshot.arrow_density;
    set_results(std::move(result), std::move(result_config), std::move(index));
    struct GiveBack {
        ViewerState* state;
        ResultIndex& index;
        ~GiveBack() { state->release_index(index); }
    } give_back{this, index};

    PreparedView out;
    out.comparison_a = comparison_a;
    out.comparison_a_config = comparison_a_config;
    // A scale that follows the visible area needs the window's client size.
    if (area_scale) return out;
    const auto record = render_data();
    out.display_key = without_serials(record->key, kDisplaySerials);
    out.low = record->low;
    out.high = record->high;
    out.values = record->values;
    out.colors = record->colors;
    out.caption = legend_caption();
    if (snapshot.arrows) {
        out.arrows = arrow_cells_record();
        out.arrow_key = without_serials(arrow_key(), kArrowSerials);
    }
    return out;
}

void ViewerState::adopt_prepared(PreparedView prepared) {
    if (!results || prepared.display_key.empty()) return;
    if (comparison_a != prepared.comparison_a || comparison_a_config != prepared.comparison_a_config) return;
    const std::string key = display_key();
    if (without_serials(key, kDisplaySerials) == prepared.display_key) {
        auto record = std::make_shared<DisplayRecord>();
        record->key = key;
        record->low = prepared.low;
        record->high = prepared.high;
        record->values = std::move(prepared.values);
        record->colors = std::move(prepared.colors);
        display_cache_.push_back(std::move(record));
        caption_memo_ = {shown_key(), std::move(prepared.caption)};
    }
    const std::string akey = arrow_key();
    if (prepared.arrows && without_serials(akey, kArrowSerials) == prepared.arrow_key)
        arrow_cache_.emplace_back(akey, std::move(prepared.arrows));
}

}  // namespace ostrilo::gui
