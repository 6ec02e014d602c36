// The displayed value field of the canvas: per-cell values of the current
// mode, rail and comparison, the value of a via group, the display unit and
// which cells belong to the net on view.
#include <cmath>
#include <limits>

#include "gui/viewer/ramp.hpp"
#include "gui/viewer/state.hpp"
#include "ostrilo/engineering.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {

// The per-branch values a via group is judged by in `mode`.
double branch_value(const Results& r, DisplayMode mode, std::int64_t k) {
    const auto i = static_cast<Eigen::Index>(k);
    // The sign is dropped, so a group's maximum picks the strongest branch whichever way its
    // current is counted.
    if (mode == DisplayMode::Current || mode == DisplayMode::ViaCurrent) return std::abs(r.branch_current[i]);
    if (mode == DisplayMode::CurrentDensity) return r.branch_density[i];
    if (mode == DisplayMode::PowerLoss) return r.branch_loss[i];
    // Callers outside via_value's modes must filter first, as limits_of does with via_mode.
    throw LookupError(repr(text_of(mode)));
}

// NaN-ignoring sum ("Power Loss") or maximum; NaN when nothing is finite.
double combine(const Results& r, DisplayMode mode, const std::vector<std::int64_t>& keys) {
    // Losses of the branches add up, while for currents and densities the worst branch counts.
    // Example: 0.1, NaN and 0.3 give 0.4 as a sum and 0.3 as a maximum.
    const bool sum = mode == DisplayMode::PowerLoss;
    double acc = sum ? 0.0 : -std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::int64_t k : keys) {
        if (k < 0 || k >= r.branch_current.size()) continue;
        const double v = branch_value(r, mode, k);
        if (std::isnan(v)) continue;
        any = any || std::isfinite(v);
        acc = sum ? acc + v : std::max(acc, v);
    }
    // Without this test a group with no usable branch would return the start value, 0 or minus
    // infinity, as if it had been measured.
    return any ? acc : NaN;
}
}  // namespace

// A cell without a net name is taken to be on the power net, or on the net on view when there is
// no config, in which case it always matches. The loop rail shows the power net whatever net is
// selected. scaled_cells repeats this rule inline, so both must change together.
bool ViewerState::visible_net(const Cell& cell) const {
    const std::string& own = !cell.net.empty() ? cell.net : (config ? config->power_net : net);
    const std::string& target = (rail == RAIL_LOOP && config) ? config->power_net : net;
    return own == target;
}

// The factor is applied to the numbers on display; the field keeps its own unit. A return rail
// voltage of 0.0123 is thus shown as 12.3 mV.
std::pair<double, std::string> ViewerState::units() const {
    if (rail == RAIL_RETURN && mode == DisplayMode::Voltage) return {1000.0, "mV ground rise"};
    return unit_of(mode);
}

RealArray ViewerState::values() {
    RealArray storage;
    const RealArray& f = field(storage);
    // field() may have filled the local array or returned one owned elsewhere. The address tells
    // which, and the second kind has to be copied.
    if (&f == &storage) return storage;
    return f;
}

// Returns a reference to one of three places: `storage`, an array of the bound result, or an entry
// of engineering_cache_. The caller must keep `storage` alive while using it and must not hold the
// reference past a change of result or cache. Anything computed without being cached goes into
// `storage`.
const RealArray& ViewerState::field(RealArray& storage) {
    if (!results) throw ValueError("No result is bound to the board view.");
    const Results& b = *results;
    const auto n = static_cast<Eigen::Index>(b.network->cells.size());
    if (mode == DisplayMode::ViaCurrent) {
        // Cells have no value in this mode. NaN makes the finite tests drop them, so scale and
        // peak come from the via groups alone.
        storage = RealArray::Constant(n, NaN);
        return storage;
    }
    // Other modes on the loop rail use the ordinary arrays further down.
    const bool loop_mode = rail == RAIL_LOOP && (mode == DisplayMode::Voltage || mode == DisplayMode::VoltageDrop);
    // With no result A stored, a difference view falls through and shows the plain values of B.
    if (comparison == Comparison::difference && comparison_a) {
        // Keyed by the view and checked against the identity of result A and
        // its set-up, so storing a new A never shows the old difference.
        const std::string key = "difference\x1f" + std::string(text_of(mode)) + "\x1f" + rail;
        auto it = engineering_cache_.find(key);
        if (it != engineering_cache_.end()) {
            const EngineeringEntry& e = it->second;
            const bool same_a = !e.a.expired() && e.a.lock() == comparison_a;
            // The flag tells "stored without a set-up" from "its set-up has since been destroyed";
            // the weak pointer is expired in both cases.
            const bool same_config = e.a_config_set == static_cast<bool>(comparison_a_config) &&
                                     (!e.a_config_set || (!e.a_config.expired() && e.a_config.lock() == comparison_a_config));
            if (same_a && same_config) return it->second.values;
            engineering_cache_.erase(it);
        }
        const Results& a = *comparison_a;
        // Both stay empty unless the rail needs arrays other than the mode's usual ones;
        // difference_values gets them either way.
        std::optional<RealArray> previous, current;
        // On the return rail the voltage itself is shown as the drop, matching the case without
        // comparison below.
        if (rail == RAIL_RETURN && mode == DisplayMode::VoltageDrop) {
            previous = a.voltage;
            current = b.voltage;
        }
        if (loop_mode) {
            // A is evaluated with its own set-up if one was stored with it, otherwise with the
            // current one.
            previous = loop_voltage(a, comparison_a_config ? *comparison_a_config : *config);
            current = loop_voltage(b, *config);
            if (mode == DisplayMode::VoltageDrop) {
                // Each result is measured against its own reference voltage: a reference of 12 and
                // a loop voltage of 11.9 give a drop of 0.1.
                previous = (a.reference_voltage - previous->array()).matrix();
                current = (b.reference_voltage - current->array()).matrix();
            }
        }
        EngineeringEntry e;
        e.values = difference_values(a, b, mode, previous, current);
        e.a = comparison_a;
        e.a_config = comparison_a_config;
        e.a_config_set = static_cast<bool>(comparison_a_config);
        auto& stored = engineering_cache_[key];
        stored = std::move(e);
        return stored.values;
    }
    if (rail == RAIL_RETURN && mode == DisplayMode::VoltageDrop) return b.voltage;
    if (loop_mode) {
        // The loop voltage is cached once and serves both modes; the drop is derived from it on
        // each call.
        auto it = engineering_cache_.find("loop_voltage");
        if (it == engineering_cache_.end()) {
            EngineeringEntry e;
            e.values = loop_voltage(b, *config);
            it = engineering_cache_.emplace("loop_voltage", std::move(e)).first;
        }
        if (mode == DisplayMode::Voltage) return it->second.values;
        storage = (b.reference_voltage - it->second.values.array()).matrix();
        return storage;
    }
    if (mode == DisplayMode::Voltage) return b.voltage;
    if (mode == DisplayMode::Current) return b.cell_current;
    if (mode == DisplayMode::CurrentDensity) return b.cell_density;
    if (mode == DisplayMode::PowerLoss) return b.cell_loss;
    storage = b.values(mode);
    return storage;
}

// Gives one number for a via group, or NaN when it has none. In a difference view the matching
// group of A is subtracted: 3.2 in B and 2.5 in A give 0.7.
double ViewerState::via_value(const std::vector<std::int64_t>& keys) const {
    if (!results) return NaN;
    const Results& b = *results;
    double value = combine(b, mode, keys);
    if (std::isnan(value)) return NaN;
    if (comparison == Comparison::difference && comparison_a && !keys.empty()) {
        const Network& nb = *b.network;
        const std::int64_t first = keys.front();
        if (first < 0 || static_cast<std::size_t>(first) >= nb.item_ids.size()) return NaN;
        // Branch numbers belong to one network, so the group is found in A by the item id of its
        // first branch. The kind test keeps only barrel branches carrying that id.
        const std::string& identity = nb.item_ids[static_cast<std::size_t>(first)];
        const Results& a = *comparison_a;
        const Network& na = *a.network;
        std::vector<std::int64_t> a_keys;
        for (std::size_t k = 0; k < na.item_ids.size() && k < na.kinds.size(); ++k)
            if (na.item_ids[k] == identity && (na.kinds[k] == "via" || na.kinds[k] == "pad barrel"))
                a_keys.push_back(static_cast<std::int64_t>(k));
        // A via that A does not have gets no value, rather than B's full value posing as a
        // difference.
        if (a_keys.empty()) return NaN;
        const double a_value = combine(a, mode, a_keys);
        if (std::isnan(a_value)) return NaN;
        value -= a_value;
    }
    return value;
}

}  // namespace ostrilo::gui
