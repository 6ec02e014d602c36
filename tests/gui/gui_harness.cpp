/*
 * Drives the wxWidgets event queue by hand from test code and copies window or screen pixels into
 * bitmaps and PNG files. Both waiting functions repeat one pump step with a 2 ms sleep between
 * rounds, so they belong on the thread that runs the toolkit. The screenshot path lets the window
 * repaint before its screen rectangle is copied.
 */
#include "gui_test.hpp"

#include <thread>

#include <wx/app.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/rawbmp.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

namespace ostrilo::gui::testing {

namespace {
// The dispatch loop is skipped when no event loop is active, as when tests run without a main
// loop; wxYield runs in either case.
void pump_once() {
    wxTheApp->ProcessPendingEvents();
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) {
        while (loop->Pending()) loop->Dispatch();
    }
    wxTheApp->ProcessIdle();
    wxYield();
}
}  // namespace

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // Asks once more at the deadline: with a zero timeout, done is called twice and nothing is
        // pumped.
        if (std::chrono::steady_clock::now() >= end) return done();
        pump_once();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pump_for(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    // The test comes last, so even a zero duration pumps once.
    do {
        pump_once();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
}

wxColour pixel(const wxBitmap& bitmap, int x, int y) {
    const wxImage image = bitmap.ConvertToImage();
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y),
                    image.HasAlpha() ? image.GetAlpha(x, y) : 255);
}

wxBitmap grab_client(wxWindow* window) {
    const wxSize size = window->GetClientSize();
    wxBitmap bitmap(size.x, size.y, 24);
    wxClientDC source(window);
    wxMemoryDC target(bitmap);
    target.Blit(0, 0, size.x, size.y, &source, 0, 0);
    // Releases the bitmap from the memory DC before it is used elsewhere.
    target.SelectObject(wxNullBitmap);
    return bitmap;
}

void save_screenshot(wxWindow* window, const std::string& png_path) {
    window->Raise();
    window->Update();
    pump_for(std::chrono::milliseconds(200));
    // Xvfb has no window manager: the frame's screen rectangle is its client
    // area plus nothing, so the screen copy of that rectangle is the picture.
    save_screen_area(window->GetScreenRect(), png_path);
}

void save_screen_area(const wxRect& rect, const std::string& png_path) {
    wxBitmap bitmap(rect.width, rect.height, 24);
    wxScreenDC screen;
    wxMemoryDC target(bitmap);
    target.Blit(0, 0, rect.width, rect.height, &screen, rect.x, rect.y);
    target.SelectObject(wxNullBitmap);
    bitmap.ConvertToImage().SaveFile(wxString::FromUTF8(png_path), wxBITMAP_TYPE_PNG);
}

}  // namespace ostrilo::gui::testing
