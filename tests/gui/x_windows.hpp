// The X server's view of top-level windows, for tests that look at a window
// from outside the program that made it (its title and size) and close it the
// way a window manager would (WM_DELETE_WINDOW).
#pragma once

#include <string>
#include <vector>

namespace ostrilo::gui::testing {

struct XWindow {
    unsigned long id = 0;
    std::string title;
    int x = 0;  // on the screen
    int y = 0;
    int width = 0;
    int height = 0;
    bool mapped = false;
};

// The mapped windows whose title is `title`, in stacking order.
// With `pid`, only the windows of that process (_NET_WM_PID), so tests that
// run beside other window tests on one display see only their own.
std::vector<XWindow> x_windows_titled(const std::string& title, long pid = 0);

// Asks the window to close, as a window manager's close button does.
void x_close(unsigned long id);

// What the X server shows in a rectangle of the screen, as rows of
// 0xRRGGBB pixels: the pixels a user sees, whatever the toolkit believes
// it drew. Empty when the display or the area cannot be read.
std::vector<std::vector<unsigned long>> x_screen_pixels(int x, int y, int width, int height);

}  // namespace ostrilo::gui::testing
