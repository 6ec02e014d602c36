// What the board canvas can show and how a value becomes a colour: the display
// modes, the factor and unit text of each, the six-stop colour ramp and the
// flattening of a geometry into its polygons. No state, no toolkit.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrilo/geom.hpp"
#include "ostrilo/kinds.hpp"

namespace ostrilo::gui {

// The five per-cell display modes, in the order the window shows them.
extern const std::array<DisplayMode, 5> MODES;

struct ModeUnit {
    DisplayMode mode;
    double factor;
    std::string_view unit;
};

// Every display mode ("Via Current" too, which has no per-cell value) with its
// display factor and unit text.
extern const std::array<ModeUnit, 6> UNITS;

// (factor, unit text) of a mode.
std::pair<double, std::string> unit_of(DisplayMode mode);

// The ramp: stop k at position k / 5, from blue to red.
extern const std::array<std::array<double, 3>, 6> STOPS;

struct Rgb8 {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb8&) const = default;
};

inline constexpr Rgb8 NO_VALUE_COLOUR{72, 80, 96};

// Colour of `value` on the ramp stretched over [low, high]; channels are
// truncated toward zero. Not-a-number and infinities are grey; an empty or
// reversed range gives the middle of the ramp. A non-finite low or high
// gives the grey as well (there is no position on such a ramp).
Rgb8 color(double value, double low, double high, bool invert = false);

// The polygons of a geometry in order, depth first through collections;
// none, empty geometries, points and lines give nothing.
std::vector<Geom> polygons(const Geom& geometry);

}  // namespace ostrilo::gui
