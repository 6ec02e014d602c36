/*
 * Maps display modes to units and values to colours from constant tables, with no state between
 * calls. A value is turned into a position from 0 to 1 between two bounds, and that position is
 * blended linearly between two neighbouring stops.
 */
#include "gui/viewer/ramp.hpp"

#include <cmath>

#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

const std::array<DisplayMode, 5> MODES = {DisplayMode::Voltage, DisplayMode::VoltageDrop, DisplayMode::Current,
                                          DisplayMode::CurrentDensity, DisplayMode::PowerLoss};

const std::array<ModeUnit, 6> UNITS = {{
    {DisplayMode::Voltage, 1.0, "V"},
    {DisplayMode::VoltageDrop, 1000.0, "mV"},
    {DisplayMode::Current, 1.0, "A"},
    {DisplayMode::CurrentDensity, 1e-06, "A/mm²"},
    {DisplayMode::PowerLoss, 1000.0, "mW / cell or barrel"},
    {DisplayMode::ViaCurrent, 1.0, "A / barrel"},
}};

const std::array<std::array<double, 3>, 6> STOPS = {{
    {40, 95, 240},
    {20, 205, 226},
    {38, 202, 132},
    {230, 220, 60},
    {248, 145, 39},
    {233, 59, 56},
}};

std::pair<double, std::string> unit_of(DisplayMode mode) {
    for (const auto& u : UNITS)
        if (u.mode == mode) return {u.factor, std::string(u.unit)};
    throw LookupError(repr(text_of(mode)));
}

Rgb8 color(double value, double low, double high, bool invert) {
    if (!std::isfinite(value)) return NO_VALUE_COLOUR;
    double t = 0.5;
    if (high > low) {
        // An infinite low would make t infinity over infinity, a NaN that passes both clamp
        // comparisons and has no defined conversion to int.
        if (!std::isfinite(low) || !std::isfinite(high)) return NO_VALUE_COLOUR;
        t = (value - low) / (high - low);
        t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    } else if (!(high <= low)) {
        return NO_VALUE_COLOUR;  // a NaN bound
    }
    if (invert) t = 1.0 - t;
    // Six stops leave five segments. At t = 0.5, p is 2.5, so i = 2 and f = 0.5, giving (134, 211,
    // 96).
    const double p = t * 5.0;
    int i = static_cast<int>(std::floor(p));
    // At t = 1, p is 5; capping i at 4 keeps i + 1 inside STOPS, and f = 1 yields the last stop.
    if (i > 4) i = 4;
    if (i < 0) i = 0;
    const double f = p - i;
    const auto& a = STOPS[static_cast<std::size_t>(i)];
    const auto& b = STOPS[static_cast<std::size_t>(i) + 1];
    return {static_cast<int>(a[0] * (1.0 - f) + b[0] * f), static_cast<int>(a[1] * (1.0 - f) + b[1] * f),
            static_cast<int>(a[2] * (1.0 - f) + b[2] * f)};
}

std::vector<Geom> polygons(const Geom& geometry) {
    if (geometry.null()) return {};
    return polygons_of(geometry);
}

}  // namespace ostrilo::gui
