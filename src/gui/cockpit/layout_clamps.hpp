// Where a hidden pane comes back: the set-up pane by its width, the result
// notebook by its height, each clamped so neither side of its splitter ends
// below the minimum pane size. No toolkit header.
#pragma once

namespace ostrilo::gui {

// Minimum width of either side of the outer splitter, in pixels.
inline constexpr int SETUP_MIN_PANE = 270;

// Sash position for the set-up pane in an outer splitter `width` pixels wide:
// max(270, min(remembered, width - 270)).
int setup_sash(int width, int remembered_width);

// The viewer's height when the notebook returns to an inner splitter of
// client height h, minimum pane size m and sash thickness s:
// max(m, min(h - m - s, h - remembered_height - s)). The viewer wins when
// both minimums cannot be met.
int viewer_height(int h, int m, int s, int remembered_height);

}  // namespace ostrilo::gui
