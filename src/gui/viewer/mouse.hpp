// The mouse tools as plain decisions: what a press records, where a pan drag
// puts the view, and what a release does (take a cross-section, probe, or
// neither). The canvas feeds toolkit events through these.
#pragma once

#include <cmath>
#include <string_view>

#include "gui/viewer/transform.hpp"

namespace ostrilo::gui {

inline constexpr std::string_view TOOL_PROBE = "Probe";
inline constexpr std::string_view TOOL_PAN = "Pan";
inline constexpr std::string_view TOOL_SECTION = "Current Cross Section";

// A press and release closer than this many pixels is a click.
inline constexpr double CLICK_PIXELS = 5.0;

struct DragRecord {
    int x = 0, y = 0;  // press position, client pixels
    Vec2 offset{};     // view offset at the press
    bool pan = false;  // middle button, or the "Pan" tool at the press
};

inline DragRecord press_record(int x, int y, bool middle, std::string_view tool, const Vec2& offset) {
    return {x, y, offset, middle || tool == TOOL_PAN};
}

// The offset of a pan drag at cursor (x, y): the press offset plus the whole
// displacement since the press, so no error piles up over many motions.
inline Vec2 pan_offset(const DragRecord& d, int x, int y) {
    return {d.offset[0] + (x - d.x), d.offset[1] + (y - d.y)};
}

struct ReleaseAction {
    bool section = false;  // integrate from the press point to the release point
    bool probe = false;    // probe the release point
};

// What a release at (x, y) does. With the cross-section tool and a result
// every stroke is a section, however short: a click without movement then
// reports why no section was taken before its probe, so the user sees that
// the tool did not silently drop the stroke. A pan never probes.
inline ReleaseAction release_action(const DragRecord& d, int x, int y, std::string_view tool, bool has_results) {
    ReleaseAction a;
    if (d.pan) return a;
    const double dx = x - d.x, dy = y - d.y;
    a.probe = std::sqrt(dx * dx + dy * dy) < CLICK_PIXELS;
    a.section = tool == TOOL_SECTION && has_results;
    return a;
}

}  // namespace ostrilo::gui
