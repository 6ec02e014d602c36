// The mouse tools on the canvas state: wheel zoom, press, pan drag, and the
// release that takes a cross-section or probes.
#include <cmath>

#include "gui/viewer/state.hpp"
#include "ostrilo/engineering.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {
// A value that is not a number becomes NaN, so the report can still be written.
double number_of(const Json& record, const char* key) {
    const Json& v = record.at(key);
    return v.is_number() ? v.get<double>() : std::nan("");
}
}  // namespace

void ViewerState::wheel(double px, double py, int rotation, int delta) {
    const auto v = wheel_zoom({scale, offset}, px, py, rotation, delta);
    if (!v) return;
    scale = v->scale;
    offset = v->offset;
    invalidate();
}

// Whether the drag pans is settled here; changing the tool before the release does not alter it.
void ViewerState::press(int x, int y, bool middle) { drag = press_record(x, y, middle, tool, offset); }

// Returns true for any drag under way, though only a pan moves the view. A press at (100, 80) with
// offset (10, 20) and the cursor at (130, 75) gives (40, 15).
bool ViewerState::drag_motion(int x, int y, bool dragging) {
    if (!drag || !dragging) return false;
    if (drag->pan) offset = pan_offset(*drag, x, y);
    return true;
}

// A short stroke can do both: from (100, 100) to (103, 103) is about 4.2 pixels, a click, yet also
// a section under that tool.
void ViewerState::finish_drag(const DragRecord& d, int x, int y) {
    const ReleaseAction a = release_action(d, x, y, tool, static_cast<bool>(results));
    if (a.section) take_section(d.x, d.y, x, y);
    if (a.probe) {
        const Vec2 p = to_world(x, y);
        probe(p[0], p[1]);
    }
}

void ViewerState::take_section(int x0, int y0, int x1, int y1) {
    if (!results || !config) return;
    try {
        const Vec2 s = to_world(x0, y0);
        const Vec2 e = to_world(x1, y1);
        // If this throws, nothing has been stored yet, so the previous section stays.
        Json cut = integrate_section(*board, *results, *config, {s[0], s[1]}, {e[0], e[1]}, section_layer, net);
        section = cut;
        results->sections.push_back(cut);
        // Widths are scaled from metres to millimetres and densities from A/m² to A/mm²: 2,500,000
        // is shown as 2.5.
        const std::string lines[] = {
            "Cross-Section Current",
            "Net: " + net,
            "Layer: " + layer_text(section_layer),
            "Current: " + fmt_f(number_of(cut, "current"), 6) + " A",
            "Cross-Section Width: " + fmt_g(number_of(cut, "width") * 1000.0, 6) + " mm",
            "Average Normal Current Density: " + fmt_g(number_of(cut, "average_density") * 1e-06, 6) +
                " A/mm²",
            "Peak Crossed Branch Density: " + fmt_g(number_of(cut, "peak_density") * 1e-06, 6) + " A/mm²",
            "Crossed mesh branches: " + std::to_string(cut.at("crossed_branches").size()),
            cut.at("definition").get<std::string>(),
        };
        std::string report;
        for (const auto& l : lines) report += (report.empty() ? "" : "\n") + l;
        if (on_probe) on_probe(report);
    } catch (const ValueError& e) {
        if (on_probe) on_probe(e.what());
    }
    // Reached after a caught ValueError too, so the view is redrawn either way.
    invalidate();
}

}  // namespace ostrilo::gui
