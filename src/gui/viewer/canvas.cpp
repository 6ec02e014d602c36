/*
 * Turns the window's mouse, size and timer events into calls on the viewer state, and ties the
 * canvas's start and tear-down to the window's life. A change that needs a new picture drops
 * bitmap_ and asks for a repaint. While dragging, the bitmap is dropped at each effective move,
 * but the repaint waits for pan_timer_, so many moves share one.
 */
#include "gui/viewer.hpp"

#include <exception>

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>

#include "gui/common/wxtext.hpp"
#include "ostrilo/errors.hpp"

namespace ostrilo::gui {

PCBViewer::PCBViewer(wxWindow* parent, std::shared_ptr<const BoardData> board_, ProbeSink on_probe_)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE),
      ViewerState(std::move(board_), std::move(on_probe_)),
      pan_timer_(this),
      finish_timer_(this) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &PCBViewer::paint, this);
    Bind(wxEVT_SIZE, &PCBViewer::resize, this);
    Bind(wxEVT_MOUSEWHEEL, &PCBViewer::wheel_event, this);
    Bind(wxEVT_LEFT_DOWN, &PCBViewer::down, this);
    Bind(wxEVT_LEFT_UP, &PCBViewer::up, this);
    Bind(wxEVT_MIDDLE_DOWN, &PCBViewer::down, this);
    Bind(wxEVT_MIDDLE_UP, &PCBViewer::up, this);
    Bind(wxEVT_MOTION, &PCBViewer::motion, this);
    Bind(wxEVT_MOUSE_CAPTURE_LOST, &PCBViewer::capture_lost, this);
    // Both timers send the same event type to this window, so the id decides which handler runs.
    Bind(wxEVT_TIMER, &PCBViewer::flush_pan, this, pan_timer_.GetId());
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { guarded([this] { advance_tiles(); }); }, finish_timer_.GetId());
    // The posted call belongs to this handler: destroying the canvas first
    // deletes it, so a fit never runs on a dead window.
    CallAfter([this] { guarded([this] { fit_board(); }); });
}

PCBViewer::~PCBViewer() {
    // The toolkit's destroy event fires after this class's members are gone;
    // the tear-down happens here instead.
    alive_ = false;
    pan_timer_.Stop();
    finish_timer_.Stop();
    bitmap_ = wxNullBitmap;
    drop_shapes();
    clear_render_caches();
    text_extents_.clear();
}

// Once the destructor has cleared alive_, this only drops the bitmap and requests no repaint.
void PCBViewer::invalidate() {
    bitmap_ = wxNullBitmap;
    if (alive_) Refresh(false);
}

std::array<int, 2> PCBViewer::client_size() const {
    const wxSize s = GetClientSize();
    return {s.GetWidth(), s.GetHeight()};
}

// Runs a handler's body and turns whatever it throws into a report, so no exception unwinds into
// the toolkit's event loop.
template <class F>
void PCBViewer::guarded(F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        report_error(error_message(e));
    } catch (...) {
        report_error("Unexpected error in the board view.");
    }
}

void PCBViewer::resize(wxSizeEvent& event) {
    guarded([this] { invalidate(); });
    // Outside the guarded body, so the toolkit's own size handling still follows a failure.
    event.Skip();
}

void PCBViewer::wheel_event(wxMouseEvent& event) {
    guarded([&] { wheel(event.GetX(), event.GetY(), event.GetWheelRotation(), event.GetWheelDelta()); });
}

void PCBViewer::down(wxMouseEvent& event) {
    guarded([&] {
        SetFocus();
        press(event.GetX(), event.GetY(), event.MiddleDown());
        // A second button during a drag must not capture again.
        if (!HasCapture()) CaptureMouse();
    });
}

void PCBViewer::up(wxMouseEvent& event) {
    guarded([&] {
        const std::optional<DragRecord> d = drag;
        // Capture and drag are gone before anything that may fail runs.
        drag.reset();
        if (HasCapture()) ReleaseMouse();
        // Its destructor runs even when finish_drag throws, before guarded reports the error, so a
        // pan repaint still pending is requested at once.
        struct FlushTimer {
            PCBViewer* v;
            ~FlushTimer() {
                if (v->pan_timer_.IsRunning()) {
                    v->pan_timer_.Stop();
                    v->invalidate();
                }
            }
        } flush{this};
        if (d) finish_drag(*d, event.GetX(), event.GetY());
    });
}

void PCBViewer::motion(wxMouseEvent& event) {
    guarded([&] {
        if (!drag_motion(event.GetX(), event.GetY(), event.Dragging())) return;
        bitmap_ = wxNullBitmap;
        // A running timer is not restarted, or steady motion would keep postponing the repaint:
        // moves at 0, 5 and 10 ms share the one due at 16 ms.
        if (!pan_timer_.IsRunning()) pan_timer_.StartOnce(16);
    });
}

// The capture is already gone here, so nothing is released, and the drag ends without finish_drag.
void PCBViewer::capture_lost(wxMouseCaptureLostEvent&) { drag.reset(); }

void PCBViewer::flush_pan(wxTimerEvent&) {
    guarded([this] { invalidate(); });
}

}  // namespace ostrilo::gui
