// The colour scale of the displayed field and the display record: per-cell
// values, the limits and the per-cell colours of one view state, cached
// under a signature of that state.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

#include "gui/viewer/ramp.hpp"
#include "gui/viewer/state.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {
// Both caches drop their oldest-built entry first, and a hit does not move an entry back. Callers
// hold shared pointers, so a record dropped here stays valid for whoever still uses it.
constexpr std::size_t kDisplayRecords = 12;
constexpr std::size_t kValueFields = 4;

// These are the modes branch_value can answer; it throws LookupError for others. A mode added here
// needs a branch there too.
bool via_mode(DisplayMode mode) {
    return mode == DisplayMode::Current || mode == DisplayMode::CurrentDensity || mode == DisplayMode::PowerLoss ||
           mode == DisplayMode::ViaCurrent;
}

// Atomic: a run's worker binds results into a state of its own.
std::uint64_t fresh_serial() {
    // Counting up before returning means the first serial is one above the start value, so 0 stays
    // free for a null pointer in IdentityTag::of.
    static std::atomic<std::uint64_t> serial{1ull << 40};
    return ++serial;
}

// Exact text of a double, so keys compare numbers bit for bit.
std::string exact(double v) { return real_repr(v); }
}  // namespace

// Turns a pointer's identity into a number that can go into a text key. The tag remembers one
// object: the same pointer again gives the same serial, another pointer gives a new one. Going
// from A to B and back to A therefore gives A a third serial, which costs a cache miss but never a
// false match. A null pointer gives 0 and leaves the remembered object alone.
std::uint64_t ViewerState::IdentityTag::of(const std::shared_ptr<const void>& p) {
    if (!p) return 0;
    // The weak pointer does not keep the object alive. Once that object is gone, a new one at the
    // same address still counts as new, which a comparison of raw addresses would miss.
    if (seen.expired() || seen.lock() != p) {
        seen = p;
        serial = fresh_serial();
    }
    return serial;
}

namespace {

// The shown value below which `frac` of the shown copper area lies: the
// cells' own values ordered, each weighted by its area.
double area_quantile(const std::vector<double>& cell_samples, const std::vector<std::size_t>& cells_on,
                     const Network& nw, double frac) {
    // Positions are sorted rather than the values, so each value can still be traced to its cell's
    // area.
    std::vector<std::size_t> order(cells_on.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return cell_samples[a] < cell_samples[b]; });
    std::vector<double> cumulative(order.size());
    double sum = 0.0;
    for (std::size_t j = 0; j < order.size(); ++j) {
        sum += nw.cells[cells_on[order[j]]].polygon.area();
        cumulative[j] = sum;
    }
    const double target = frac * cumulative.back();
    std::size_t i = static_cast<std::size_t>(
        std::lower_bound(cumulative.begin(), cumulative.end(), target) - cumulative.begin());
    // Keeps the index on the last cell should no running sum reach the target.
    i = std::min(i, order.size() - 1);
    return cell_samples[order[i]];
}

// The same over barrels alone, which have no area: interpolated between ranks.
double rank_quantile(std::vector<double> via_samples, double frac) {
    std::sort(via_samples.begin(), via_samples.end());
    const double p = frac * static_cast<double>(via_samples.size() - 1);
    const auto k = static_cast<std::size_t>(p);
    return k + 1 < via_samples.size() ? via_samples[k] + (p - k) * (via_samples[k + 1] - via_samples[k])
                                      : via_samples[k];
}

}  // namespace

// Looks up the field itself for callers that do not hold it. The check for results has to come
// before field(), which throws when none is bound.
std::pair<double, double> ViewerState::limits() {
    if (manual_scale) return *manual_scale;
    if (!results) return {0.0, 1.0};
    RealArray storage;
    return limits_of(field(storage));
}

// A manual scale wins over everything, even with no result bound. Otherwise the range covers the
// cells on view plus, in the modes that have them, the via groups. `f` must be the field of the
// current mode, rail and comparison, because via_value reads those from the state and the two sets
// of numbers are merged.
std::pair<double, double> ViewerState::limits_of(const RealArray& f) {
    if (manual_scale) return *manual_scale;
    if (!results) return {0.0, 1.0};
    const Network& nw = *results->network;
    std::optional<Bounds> view;
    if (area_scale) view = viewport().bounds();
    const std::vector<std::size_t> cells_on = scaled_cells(nw, f, view);
    std::vector<double> cell_samples;
    cell_samples.reserve(cells_on.size());
    for (std::size_t i : cells_on) cell_samples.push_back(f[static_cast<Eigen::Index>(i)]);
    std::vector<double> via_samples;
    if (show_vias && via_mode(mode)) via_samples = scaled_via_values(nw, view);
    // Nothing visible gives the same 0 to 1 range as no result. This also keeps the infinite start
    // values below from being returned and guarantees the quantile functions a sample.
    if (cell_samples.empty() && via_samples.empty()) return {0.0, 1.0};
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (double v : cell_samples) low = std::min(low, v), high = std::max(high, v);
    for (double v : via_samples) low = std::min(low, v), high = std::max(high, v);
    // Any other scale mode leaves the fraction at 0, meaning the full range up to the true
    // maximum.
    const double frac = scale_mode == "99.9 %" ? 0.999 : scale_mode == "99 %" ? 0.99 : 0.0;
    // Only the upper limit is clipped; low stays the true minimum. As soon as one cell is shown,
    // barrels have no say in the clipped limit, because they have no area to weigh. They decide it
    // alone when no cell has a value, as in ViaCurrent mode, where field() fills the cells with
    // NaN.
    if (frac > 0.0)
        high = !cell_samples.empty() ? area_quantile(cell_samples, cells_on, nw, frac)
                                     : rank_quantile(std::move(via_samples), frac);
    return {low, high};
}

// Returns indices into nw.cells, which limits_of uses both to read values and to look up areas.
// Every index returned has a finite value in `f`, so the minimum and maximum taken from them need
// no NaN check.
std::vector<std::size_t> ViewerState::scaled_cells(const Network& nw, const RealArray& f,
                                                  const std::optional<Bounds>& view) const {
    // Within a view only the cells the index finds there are looked at.
    std::vector<std::size_t> cells;
    // With a view but no cell tree the list stays empty, so no cell contributes to the scale.
    if (view) {
        if (cell_tree()) cell_tree()->query(*view, cells);
    } else {
        cells.resize(nw.cells.size());
        std::iota(cells.begin(), cells.end(), std::size_t{0});
    }
    // The layer test once per run of cells on one layer; the net test as
    // visible_net makes it.
    const std::string& target = (rail == RAIL_LOOP && config) ? config->power_net : net;
    // A cell without a net name counts as part of the power net, or of the net on view when there
    // is no config. The answer is the same for all such cells, so it is worked out once.
    const bool unnamed_visible = (config ? config->power_net : net) == target;
    bool known = false, layer_shown = false;
    int last_layer = 0;
    std::erase_if(cells, [&](std::size_t i) {
        const Cell& c = nw.cells[i];
        // `known` marks the first cell, since 0 in last_layer could be a real layer number and
        // would otherwise pass for an already tested one.
        if (!known || c.layer != last_layer) {
            known = true;
            last_layer = c.layer;
            layer_shown = layers.count(c.layer) > 0;
        }
        // The size test must stay first: it guards the read of `f` at the end of the expression.
        return !(static_cast<Eigen::Index>(i) < f.size() && layer_shown &&
                 (c.net.empty() ? unnamed_visible : c.net == target) && std::isfinite(f[static_cast<Eigen::Index>(i)]));
    });
    return cells;
}

// Gives one value per via group, not per branch. The group's first branch stands for its place, so
// each group needs at least one key. A layer at either end is enough to show it, while net and
// view position are judged by the first end's cell.
std::vector<double> ViewerState::scaled_via_values(const Network& nw, const std::optional<Bounds>& view) const {
    const std::size_t n = nw.cells.size();
    std::vector<double> via_samples;
    for (const auto& [id, keys] : via_groups()) {
        const auto k = static_cast<Eigen::Index>(keys.front());
        const std::int64_t a = nw.edges(k, 0), b = nw.edges(k, 1);
        // Branch ends that are not cell indices of this mesh are skipped before they are used to
        // index nw.cells.
        if (a < 0 || b < 0 || static_cast<std::size_t>(a) >= n || static_cast<std::size_t>(b) >= n) continue;
        const Cell& ca = nw.cells[static_cast<std::size_t>(a)];
        const Cell& cb = nw.cells[static_cast<std::size_t>(b)];
        if (!layers.count(ca.layer) && !layers.count(cb.layer)) continue;
        if (!visible_net(ca)) continue;
        if (view && !(ca.x >= view->xmin && ca.x <= view->xmax && ca.y >= view->ymin && ca.y <= view->ymax))
            continue;
        const double v = via_value(keys);
        if (std::isfinite(v)) via_samples.push_back(v);
    }
    return via_samples;
}

// Names what the field is cached under. Net, layers and scale are left out because field() does
// not read them, so changing those reuses the same array.
std::string ViewerState::values_key() {
    // Appended piece by piece: "|" + a temporary is taken by GCC 12 at -O3
    // for an overlapping copy.
    std::string key = std::to_string(results ? results_serial() : 0);
    key += '|';
    key += std::to_string(a_tag_.of(comparison_a));
    key += '|';
    key += std::to_string(a_config_tag_.of(comparison_a_config));
    key += '|';
    key += text_of(mode);
    key += '|';
    key += rail;
    key += '|';
    key += comparison_label(comparison);
    return key;
}

// The array is shared between display records and must not change after it is made, hence the
// const. values() throws without a result, so render_data calls this only when one is bound.
std::shared_ptr<const RealArray> ViewerState::field_values() {
    const std::string key = values_key();
    for (const auto& [k, v] : values_cache_)
        if (k == key) return v;
    auto v = std::make_shared<const RealArray>(values());
    values_cache_.emplace_back(key, v);
    while (values_cache_.size() > kValueFields) values_cache_.pop_front();
    return v;
}

// Adds the view rectangle only when the scale follows it. Otherwise panning and zooming keep
// hitting the same record.
std::string ViewerState::display_key() {
    std::string key = shown_key();
    if (area_scale) {
        const Bounds b = viewport().bounds();
        key += '|';
        key += exact(b.xmin) + "," + exact(b.ymin) + "," + exact(b.xmax) + "," + exact(b.ymax);
    }
    return key;
}

// State that changes the limits, colours or caption has to appear here, or an old record or
// caption is handed out after it changes. Fields are parted by a bar and each layer is followed by
// a comma, so layers 1 and 2 read "1,2," and cannot be taken for layer 12.
std::string ViewerState::shown_key() {
    std::string key = std::to_string(results ? results_serial() : 0) + "|" +
                      std::to_string(a_tag_.of(comparison_a)) + "|" +
                      std::to_string(a_config_tag_.of(comparison_a_config)) + "|" + std::string(text_of(mode)) + "|" +
                      rail + "|" + net + "|";
    for (int l : layers) key += std::to_string(l) + ",";
    // Appended piece by piece: "|" + a temporary is taken by GCC 12 at -O3
    // for an overlapping copy.
    key += '|';
    key += comparison_label(comparison);
    key += '|';
    key += show_vias ? "1" : "0";
    key += '|';
    // Without a manual scale this part stays empty, which differs from every pair of numbers.
    if (manual_scale) key += exact(manual_scale->first) + "," + exact(manual_scale->second);
    key += "|" + scale_mode + "|" + (invert ? "1" : "0") + (area_scale ? "|area" : "");
    return key;
}

// Gives the same record for the same state until it is dropped. On a miss the order matters:
// values first, then the limits read from them, then the colours scaled by those limits.
std::shared_ptr<const ViewerState::DisplayRecord> ViewerState::render_data() {
    const std::string key = display_key();
    for (const auto& r : display_cache_)
        if (r->key == key) return r;
    auto record = std::make_shared<DisplayRecord>();
    record->key = key;
    record->shown_key = shown_key();
    if (results) {
        // The field is the same for every scale and view: made once, shared.
        record->values = field_values();
        std::tie(record->low, record->high) = limits_of(*record->values);
        // Under an area scale the colours are left unset, because the limits then change with
        // every view. Users of the record must expect that, and also unset values and colours when
        // no result is bound.
        if (!area_scale) record->colors = colours_of(*record->values, record->low, record->high);
    } else {
        std::tie(record->low, record->high) = limits();
    }
    display_cache_.push_back(record);
    render_cache_stats["display_field_builds"] += 1;
    while (display_cache_.size() > kDisplayRecords) display_cache_.pop_front();
    return record;
}

// Packs three bytes per cell in red, green, blue order, indexed by cell number: cell 4 takes bytes
// 12, 13 and 14. Hidden cells get their entry too, so the positions do not depend on layers or
// net.
std::shared_ptr<const std::vector<std::uint8_t>> ViewerState::colours_of(const RealArray& vals, double low,
                                                                         double high) const {
    auto colors = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(vals.size()) * 3);
    for (Eigen::Index i = 0; i < vals.size(); ++i) {
        const Rgb8 c = color(vals[i], low, high, invert);
        (*colors)[static_cast<std::size_t>(i) * 3] = static_cast<std::uint8_t>(c.r);
        (*colors)[static_cast<std::size_t>(i) * 3 + 1] = static_cast<std::uint8_t>(c.g);
        (*colors)[static_cast<std::size_t>(i) * 3 + 2] = static_cast<std::uint8_t>(c.b);
    }
    return colors;
}

std::string ViewerState::legend_caption() {
    // The caption reads the whole field; it is made once per shown field,
    // whatever the view.
    const std::string key = shown_key();
    // Holds a single caption, so switching between two states rebuilds it each time.
    if (caption_memo_.first == key && !key.empty()) return caption_memo_.second;
    std::string caption = legend_caption_of_view();
    caption_memo_ = {key, caption};
    return caption;
}

// The peak is taken straight from the field and the via groups, untouched by percentile or manual
// limits, so it can exceed the top of the colour scale. It is the largest signed value:
// differences of -3 and -1 give -1.
std::string ViewerState::legend_caption_of_view() {
    const auto [factor, unit] = units();
    const std::string shown =
        mode == DisplayMode::Current ? std::string("Mesh Throughput (advanced)") : std::string(text_of(mode));
    std::string caption = shown + " · " + unit;
    if (comparison == Comparison::difference) caption += " · B − A";
    if (results) {
        const Network& nw = *results->network;
        RealArray storage;
        const RealArray& f = field(storage);
        bool any = false;
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < nw.cells.size() && static_cast<Eigen::Index>(i) < f.size(); ++i) {
            const Cell& c = nw.cells[i];
            const double v = f[static_cast<Eigen::Index>(i)];
            if (!layers.count(c.layer) || !visible_net(c) || !std::isfinite(v)) continue;
            any = true;
            top = std::max(top, v);
        }
        if (mode == DisplayMode::Current || mode == DisplayMode::CurrentDensity || mode == DisplayMode::PowerLoss ||
            mode == DisplayMode::ViaCurrent) {
            for (const auto& [id, keys] : via_groups()) {
                const std::int64_t a = nw.edges(static_cast<Eigen::Index>(keys.front()), 0);
                if (a < 0 || static_cast<std::size_t>(a) >= nw.cells.size()) continue;
                if (!visible_net(nw.cells[static_cast<std::size_t>(a)])) continue;
                const double v = via_value(keys);
                if (!std::isfinite(v)) continue;
                any = true;
                top = std::max(top, v);
            }
        }
        if (any) caption += " · Raw peak " + fmt_g(top * factor, 5) + " " + unit;
        if (scale_mode == "99.9 %" || scale_mode == "99 %")
            caption += " · Scale clipped at " + scale_mode + " percentile; saturated red exceeds scale";
    } else {
        caption += " · Awaiting analysis";
    }
    return caption;
}

// Spaces five labels evenly from low to high at 0, 0.25, 0.5, 0.75 and 1. The limits come in the
// field's own unit and are scaled here: 0 to 0.02 with a factor of 1000 reads 0, 5, 10, 15, 20.
std::array<std::string, 5> ViewerState::legend_labels(double low, double high) const {
    std::array<std::string, 5> out;
    const double factor = units().first;
    for (std::size_t k = 0; k < out.size(); ++k) {
        const double t = 0.25 * static_cast<double>(k);
        out[k] = results ? fmt_g((low + (high - low) * t) * factor, 4) : "—";
    }
    return out;
}

}  // namespace ostrilo::gui
