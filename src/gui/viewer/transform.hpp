// The canvas's one linear view transform (pixels = offset + metres x scale, no
// axis flip) and the fitting, centring and wheel-zoom arithmetic on it. The
// bottom LEGEND_HEIGHT pixels of the client area hold the legend; fitting and
// centring work in the map area above.
#pragma once

#include <array>
#include <optional>

#include "ostrilo/geom.hpp"

namespace ostrilo::gui {

inline constexpr int LEGEND_HEIGHT = 78;
inline constexpr double MIN_WHEEL_SCALE = 100.0;
inline constexpr double MAX_WHEEL_SCALE = 100000000.0;

using Vec2 = std::array<double, 2>;

struct ViewTransform {
    double scale = 10000.0;  // pixels per metre
    Vec2 offset{50.0, 50.0};  // pixel position of the world origin
    bool operator==(const ViewTransform&) const = default;
};

inline Vec2 to_screen(const ViewTransform& v, double x, double y) {
    return {v.offset[0] + x * v.scale, v.offset[1] + y * v.scale};
}
inline Vec2 to_world(const ViewTransform& v, double x, double y) {
    return {(x - v.offset[0]) / v.scale, (y - v.offset[1]) / v.scale};
}

// The box fitted into a client of w x h pixels: extents floored at 2 mm,
// 100 px of horizontal and 190 px of vertical margin (legend included), a
// scale floor of 10 px/m; the box centre on the centre of the map area.
ViewTransform fit_bounds(int w, int h, const Bounds& box);

// The offset that puts world (x, y) on the centre of the map area.
Vec2 centre_offset(int w, int h, double scale, double x, double y);

// One wheel event about the cursor (px, py): scale x 1.2^(rotation/delta),
// clamped to the wheel range, the world point under the cursor held in place.
// A delta that is not positive gives no zoom at all.
std::optional<ViewTransform> wheel_zoom(const ViewTransform& v, double px, double py, int rotation, int delta);

}  // namespace ostrilo::gui
