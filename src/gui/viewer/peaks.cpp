/*
 * Ranks the places where the displayed quantity is strongest and moves the view from one to the
 * next. locate_peak() gathers finite values from shown cells, and from via groups in some modes,
 * then hands the list to choose_peaks(), which thins it to well separated places. The cursor kept
 * in the viewer state picks one of these, and the view is centred and probed there. The candidate
 * list is rebuilt on each call, so a cursor position refers to the current mode, layers and net.
 */
#include "gui/viewer/peaks.hpp"

#include "gui/viewer/state.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ostrilo::gui {

// Greedy choice: candidates are visited best first and compared only with peaks already kept, so a
// rejected candidate never shuts out a later one. The first candidate is kept whenever cap is not
// zero.
std::vector<PeakCandidate> choose_peaks(std::vector<PeakCandidate>& candidates, bool ascending, double pitch,
                                        const std::function<PeakPlace(std::uint32_t)>& place, std::size_t cap) {
    // Ties broken by list position make the order that of a stable sort.
    auto better = [ascending](const PeakCandidate& a, const PeakCandidate& b) {
        // Values must be finite, since a NaN would break the strict ordering that partial_sort
        // needs; locate_peak() filters them out beforehand.
        if (a.value != b.value) return ascending ? a.value < b.value : a.value > b.value;
        if ((a.group >= 0) != (b.group >= 0)) return a.group < 0;
        return a.group >= 0 ? a.group < b.group : a.cell < b.cell;
    };
    const double limit = 4.0 * pitch;
    std::vector<PeakCandidate> chosen;
    std::vector<PeakPlace> places;
    // candidates[0, sorted) is in final order. Chunks of 256, 1024 and 4096 move the end to 256,
    // 1280 and 5376, so a long list is rarely sorted in full.
    std::size_t sorted = 0;
    std::size_t chunk = 256;
    for (std::size_t i = 0; i < candidates.size() && chosen.size() < cap; ++i) {
        if (i == sorted) {
            // Everything not yet sorted ranks after the sorted prefix.
            const std::size_t upto = std::min(candidates.size(), sorted + chunk);
            std::partial_sort(candidates.begin() + static_cast<std::ptrdiff_t>(sorted),
                              candidates.begin() + static_cast<std::ptrdiff_t>(upto), candidates.end(), better);
            sorted = upto;
            chunk *= 4;
        }
        const PeakPlace c = place(candidates[i].cell);
        bool apart = true;
        for (const PeakPlace& p : places) {
            if (p.layer != c.layer) continue;
            // The negated test also rejects a NaN distance. A place exactly at the limit is
            // dropped: with a pitch of 0.1, a distance of 0.4 is too close.
            if (!(std::hypot(p.x - c.x, p.y - c.y) > limit)) {
                apart = false;
                break;
            }
        }
        if (apart) {
            chosen.push_back(candidates[i]);
            places.push_back(c);
        }
    }
    return chosen;
}

// --- peak cycling on the canvas ------------------------------------------------------

void ViewerState::locate_peak(int step) {
    if (!results) return;
    const Network& nw = *results->network;
    const RealArray& vals = field(field_scratch_);
    std::vector<PeakCandidate>& candidates = peak_scratch_;
    candidates.clear();
    const std::size_t nc = nw.cells.size();
    for (std::size_t i = 0; i < nc && static_cast<Eigen::Index>(i) < vals.size(); ++i) {
        const Cell& c = nw.cells[i];
        if (!layers.count(c.layer) || !visible_net(c)) continue;
        const double v = vals[static_cast<Eigen::Index>(i)];
        if (!std::isfinite(v)) continue;
        candidates.push_back({v, static_cast<std::uint32_t>(i), -1});
    }
    const bool via_mode =
        mode == DisplayMode::Current || mode == DisplayMode::CurrentDensity || mode == DisplayMode::PowerLoss ||
        mode == DisplayMode::ViaCurrent;
    if (show_vias && via_mode) {
        const RealArray& current = results->branch_current;
        for (std::size_t g = 0; g < via_groups().size(); ++g) {
            const auto& [identity, keys] = via_groups()[g];
            std::int64_t k = keys.front();
            // Starts below the -1 given to a branch without a finite current, so such a branch is
            // taken only until one with a real magnitude, even 0, turns up.
            double best = -2.0;
            for (std::int64_t key : keys) {
                const double c = current[static_cast<Eigen::Index>(key)];
                const double bk = std::isfinite(c) ? std::abs(c) : -1.0;
                if (bk > best) {
                    best = bk;
                    k = key;
                }
            }
            std::optional<std::int64_t> node;
            // The group is marked at the first end of its strongest branch that is a cell on a
            // shown layer; its ranking value still comes from via_value() over all keys.
            for (int e = 0; e < 2 && !node; ++e) {
                const std::int64_t c = nw.edges(static_cast<Eigen::Index>(k), e);
                if (c >= 0 && static_cast<std::size_t>(c) < nc && layers.count(nw.cells[static_cast<std::size_t>(c)].layer))
                    node = c;
            }
            if (!node) continue;
            const Cell& cell = nw.cells[static_cast<std::size_t>(*node)];
            if (!visible_net(cell)) continue;
            const double v = via_value(keys);
            if (!std::isfinite(v)) continue;
            candidates.push_back({v, static_cast<std::uint32_t>(*node), static_cast<std::int32_t>(g)});
        }
    }
    if (candidates.empty()) return;
    const auto chosen = choose_peaks(candidates, mode == DisplayMode::Voltage, nw.mesh_size, [&](std::uint32_t i) {
        const Cell& c = nw.cells[i];
        return PeakPlace{c.layer, c.x, c.y};
    });
    // The list is not empty here, so the modulo is defined. With 5 peaks, a step of -1 from 0
    // gives 4.
    peak_cursor = step_cursor(peak_cursor, step, static_cast<std::int64_t>(chosen.size()));
    const PeakCandidate p = chosen[static_cast<std::size_t>(peak_cursor)];
    const Cell& cell = nw.cells[p.cell];
    peak = p.cell;
    selected = p.cell;
    peak_value = p.value;
    peak_mode = mode;
    center(cell.x, cell.y);
    // A via group is probed at the via's own centre rather than the cell's; without a matching via
    // the cell centre below serves.
    if (p.group >= 0) {
        const std::string& identity = via_groups()[static_cast<std::size_t>(p.group)].first;
        for (const auto& v : board->vias) {
            if (v.id == identity) {
                probe(v.x, v.y);
                return;
            }
        }
    }
    probe(cell.x, cell.y);
}

}  // namespace ostrilo::gui
