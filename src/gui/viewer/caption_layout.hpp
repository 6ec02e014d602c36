// Where the board canvas's boxed captions go so that none covers another:
// plain rectangle arithmetic, without the toolkit.
#pragma once

#include <vector>

namespace ostrilo::gui {

// A caption's backing box in window pixels.
struct CaptionBox {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const CaptionBox&) const = default;
};

// Pixels kept free between two caption boxes stacked one above the other.
inline constexpr double CAPTION_GAP = 2.0;

// True when the two boxes share some area (touching edges do not count).
bool overlaps(const CaptionBox& a, const CaptionBox& b);

// The top of `wanted` moved up or down, as little as it takes, to where it
// meets none of the boxes in `placed`, keeping it within [top_low,
// top_high]. With no free place in that range the box keeps its top: a
// window too small for every caption still shows each one where it belongs.
double clear_top(const std::vector<CaptionBox>& placed, const CaptionBox& wanted, double top_low, double top_high);

}  // namespace ostrilo::gui
