// The board canvas: a borderless panel in the run pane showing one board
// snapshot and, after an analysis, one solved result over it. The view
// attributes and logic are those of ViewerState (public attributes the window
// writes, then invalidate()); this class adds the toolkit side: events, the
// pan timer, the deferred first fit and painting.
#pragma once

#include <memory>
#include <string>

#include <wx/bitmap.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include "gui/viewer_state.hpp"

namespace ostrilo::gui {

class PCBViewer : public wxPanel, public ViewerState {
public:
    PCBViewer(wxWindow* parent, std::shared_ptr<const BoardData> board, ProbeSink on_probe = {});
    ~PCBViewer() override;

    void invalidate() override;
    std::array<int, 2> client_size() const override;

    // Draws the whole view (map above, legend strip below) into `dc`.
    void render(wxDC& dc, int width, int height);

    bool alive() const { return alive_; }
    // The composed frame of the last paint (null when it must be rendered again).
    const wxBitmap& frame() const { return bitmap_; }

    // Handlers, public so tests can send events through them directly.
    void paint(wxPaintEvent& event);
    void resize(wxSizeEvent& event);
    void wheel_event(wxMouseEvent& event);
    void down(wxMouseEvent& event);
    void up(wxMouseEvent& event);
    void motion(wxMouseEvent& event);
    void capture_lost(wxMouseCaptureLostEvent& event);
    void flush_pan(wxTimerEvent& event);

    wxTimer& pan_timer() { return pan_timer_; }

private:
    // Runs a handler body; an error is reported, never thrown into the toolkit.
    template <class F>
    void guarded(F&& body);

    wxBitmap bitmap_;
    wxTimer pan_timer_;
    bool alive_ = true;
};

}  // namespace ostrilo::gui
