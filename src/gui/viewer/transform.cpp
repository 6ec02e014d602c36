/*
 * Turns a box or a wheel event into a scale and an offset in pixels. A fit takes the smaller of
 * the two axis scales, then centres the box with it. The wheel step reads the old view and returns
 * a new one.
 */
#include "gui/viewer/transform.hpp"

#include <algorithm>
#include <cmath>

namespace ostrilo::gui {

ViewTransform fit_bounds(int w, int h, const Bounds& box) {
    const double dx = std::max(box.xmax - box.xmin, 0.002);
    const double dy = std::max(box.ymax - box.ymin, 0.002);
    const double sx = std::max(static_cast<double>(w) - 100.0, 100.0) / dx;
    const double sy = std::max(static_cast<double>(h) - 190.0, 100.0) / dy;
    ViewTransform v;
    v.scale = std::max(10.0, std::min(sx, sy));
    v.offset = centre_offset(w, h, v.scale, (box.xmin + box.xmax) / 2.0, (box.ymin + box.ymax) / 2.0);
    return v;
}

Vec2 centre_offset(int w, int h, double scale, double x, double y) {
    return {w / 2.0 - x * scale, (h - LEGEND_HEIGHT) / 2.0 - y * scale};
}

std::optional<ViewTransform> wheel_zoom(const ViewTransform& v, double px, double py, int rotation, int delta) {
    if (delta <= 0) return std::nullopt;
    const Vec2 anchor = to_world(v, px, py);
    const double factor = std::pow(1.2, static_cast<double>(rotation) / static_cast<double>(delta));
    ViewTransform out;
    out.scale = std::clamp(v.scale * factor, MIN_WHEEL_SCALE, MAX_WHEEL_SCALE);
    // Solved from the clamped scale, not the raw factor, so a view already at a zoom limit stays
    // put under further wheel events.
    out.offset = {px - anchor[0] * out.scale, py - anchor[1] * out.scale};
    return out;
}

}  // namespace ostrilo::gui
