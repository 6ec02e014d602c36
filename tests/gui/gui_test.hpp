// Helpers for window tests: the toolkit is started once by the test main.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/window.h>

namespace ostrilo::gui::testing {

// Runs the toolkit's pending events (posted calls, size and paint events,
// timers) until `done` answers true or `timeout` passes; returns `done()`.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Runs pending events for about `duration`.
void pump_for(std::chrono::milliseconds duration);

// The colour of one pixel of a bitmap.
wxColour pixel(const wxBitmap& bitmap, int x, int y);

// What a window shows on screen now, as a bitmap of its client size.
wxBitmap grab_client(wxWindow* window);

// Saves a window's screen image (with its frame decorations, when it has
// any) as PNG, for documentation screenshots.
void save_screenshot(wxWindow* window, const std::string& png_path);

// Saves the toolkit's copy of a screen rectangle as PNG.
void save_screen_area(const wxRect& rect, const std::string& png_path);

}  // namespace ostrilo::gui::testing
