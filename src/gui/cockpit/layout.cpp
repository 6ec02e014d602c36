// Hiding and showing the set-up pane and the result notebook, and F11, which
// hides both and later puts back the layout it found. Whether a pane shows is
// read from its splitter each time; a hidden pane's size is remembered.
#include <wx/button.h>
#include <wx/menuitem.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/splitter.h>

#include "gui/cockpit/layout_clamps.hpp"
#include "gui/cockpit.hpp"
#include "gui/shelf.hpp"
#include "gui/common/theme.hpp"
#include "gui/common/wxtext.hpp"

namespace ostrilo::gui {

void MainWindow::add_to_toolbar(wxWindow* control, int gap) {
    display_controls->AddControl(control, gap);
}

// Needs display_controls to exist. The closing sync sets the labels from the real pane state, so
// the texts given here are only initial.
void MainWindow::install_layout_controls() {
    setup_toggle = new wxButton(display_controls, wxID_ANY, u8("Hide Setup"), wxDefaultPosition, wxSize(-1, 27),
                                wxBU_EXACTFIT);
    setup_toggle->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { guarded([this] { toggle_setup(); }); });
    results_toggle = new wxButton(display_controls, wxID_ANY, u8("Hide Results"), wxDefaultPosition,
                                  wxSize(-1, 27), wxBU_EXACTFIT);
    results_toggle->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { guarded([this] { toggle_results(); }); });
    add_to_toolbar(setup_toggle, 6);
    add_to_toolbar(results_toggle);
    theme(setup_toggle);
    theme(results_toggle);
    sync_layout_controls();
}

// An open pane is measured now, because the user may have dragged its sash; a hidden one reports
// the size remembered when it was hidden.
LayoutSnapshot MainWindow::layout_snapshot() const {
    LayoutSnapshot snapshot;
    snapshot.setup = splitter->IsSplit();
    snapshot.results = workspace_split->IsSplit();
    snapshot.setup_width = snapshot.setup ? splitter->GetSashPosition() : setup_width;
    snapshot.results_height = snapshot.results ? notebook->GetSize().y : results_height;
    return snapshot;
}

// Does nothing when the pane is already in the wanted state, so a remembered width is not
// overwritten by a second hide. The sash is read before Unsplit, while it still marks the pane's
// width.
void MainWindow::set_setup_visible(bool visible) {
    if (visible && !splitter->IsSplit()) {
        sidebar->Show();
        const int w = splitter->GetClientSize().x;
        splitter->SplitVertically(sidebar, right, setup_sash(w, setup_width));
    } else if (!visible && splitter->IsSplit()) {
        setup_width = splitter->GetSashPosition();
        splitter->Unsplit(sidebar);
    }
}

void MainWindow::set_results_visible(bool visible) {
    if (visible && !workspace_split->IsSplit()) {
        notebook->Show();
        const int h = workspace_split->GetClientSize().y;
        const int m = workspace_split->GetMinimumPaneSize();
        const int s = workspace_split->GetSashSize();
        // The sash is placed by the viewer's height, so the notebook's remembered height is
        // converted: with h 700, m 100, s 5 and 200 remembered, the viewer gets min(595, 495) =
        // 495.
        workspace_split->SplitHorizontally(viewer, notebook, viewer_height(h, m, s, results_height));
    } else if (!visible && workspace_split->IsSplit()) {
        results_height = notebook->GetSize().y;
        workspace_split->Unsplit(notebook);
    }
}

// Menu checks, button texts and layout all follow the splitters, so call this after each change of
// a pane.
void MainWindow::sync_layout_controls() {
    const bool setup = splitter->IsSplit();
    const bool shown = workspace_split->IsSplit();
    setup_menu_item->Check(setup);
    results_menu_item->Check(shown);
    maximize_menu_item->Check(maximized_layout.has_value());
    // The menu can exist before the buttons do. One test serves for both, since
    // install_layout_controls creates the two before it syncs.
    if (setup_toggle) {
        setup_toggle->SetLabel(u8(setup ? "Hide Setup" : "Show Setup"));
        setup_toggle->SetToolTip(u8(setup ? "Hide simulation setup" : "Restore simulation setup"));
        results_toggle->SetLabel(u8(shown ? "Hide Results" : "Show Results"));
        results_toggle->SetToolTip(u8(shown ? "Hide bottom results" : "Restore bottom results"));
    }
    Layout();
    right->Layout();
    display_controls->Reflow();
    viewer->Refresh();
}

// Toggling a pane by hand drops the stored layout, so the next maximize_pcb_view takes a new
// snapshot and does not restore an outdated one.
void MainWindow::toggle_setup() {
    maximized_layout.reset();
    set_setup_visible(!splitter->IsSplit());
    sync_layout_controls();
}

void MainWindow::toggle_results() {
    maximized_layout.reset();
    set_results_visible(!workspace_split->IsSplit());
    sync_layout_controls();
}

// Works as a switch: a stored layout means the view is maximized. The snapshot must be taken
// before hiding, or both panes would be recorded as hidden.
void MainWindow::maximize_pcb_view() {
    if (!maximized_layout) {
        maximized_layout = layout_snapshot();
        set_setup_visible(false);
        set_results_visible(false);
    } else {
        const LayoutSnapshot snapshot = *maximized_layout;
        maximized_layout.reset();
        // The sizes go back first because the two calls that show the panes read them.
        setup_width = snapshot.setup_width;
        results_height = snapshot.results_height;
        set_setup_visible(snapshot.setup);
        // The returning set-up pane changes the space on the right. Laying out now lets
        // set_results_visible measure the inner splitter at its restored size.
        Layout();
        right->Layout();
        display_controls->Reflow();
        set_results_visible(snapshot.results);
    }
    sync_layout_controls();
}

}  // namespace ostrilo::gui
