// The window's dark panel colours, applied to a window and everything below it.
#pragma once

#include <wx/colour.h>
#include <wx/window.h>

namespace ostrilo::gui {

inline constexpr const char* PANEL = "#192434";  // background of every themed window
inline constexpr const char* FG = "#e7eef8";     // text of every themed window
inline constexpr const char* MUTED = "#a2b1c4";  // secondary header text

wxColour colour(const char* hex);

// Depth first, each window before its children: background PANEL, text FG;
// the column headers of lists keep the toolkit's colours.
// Nothing is remembered: a window made later keeps the toolkit's colours.
void theme(wxWindow* window);

}  // namespace ostrilo::gui
