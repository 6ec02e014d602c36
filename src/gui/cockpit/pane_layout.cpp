// Hiding and showing the set-up pane and the result notebook, and F11. Whether
// a pane shows is read from its splitter each time; a hidden pane's size is
// remembered.
#include "gui/cockpit/pane_layout.hpp"

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/splitter.h>

#include "gui/cockpit/layout_clamps.hpp"
#include "gui/shelf.hpp"
#include "gui/common/theme.hpp"
#include "gui/common/wxtext.hpp"

namespace ostrilo::gui {

// The pane pointers stay null until install, so anything that reads a splitter must wait for it.
PaneLayout::PaneLayout(wxFrame& frame, Guard guard) : frame_(frame), guard_(std::move(guard)) {}

// Handlers are bound to the frame by item id and capture this, so the object must live as long as
// the frame can deliver menu events. The menu owns the items; only pointers to them are kept here.
wxMenu* PaneLayout::make_menu() {
    auto* view_menu = new wxMenu();
    setup_item_ = view_menu->AppendCheckItem(wxID_ANY, u8("Simulation Setup"));
    results_item_ = view_menu->AppendCheckItem(wxID_ANY, u8("Results Panel"));
    maximize_item_ = view_menu->AppendCheckItem(wxID_ANY, u8("Maximize PCB View\tF11"));
    // Set directly because sync_controls reads the splitters, which are not known yet.
    setup_item_->Check(true);
    results_item_->Check(true);
    frame_.Bind(wxEVT_MENU, [this](wxCommandEvent&) { guard_([this] { toggle_setup(); }); }, setup_item_->GetId());
    frame_.Bind(wxEVT_MENU, [this](wxCommandEvent&) { guard_([this] { toggle_results(); }); },
                results_item_->GetId());
    frame_.Bind(wxEVT_MENU, [this](wxCommandEvent&) { guard_([this] { maximize_board_view(); }); },
                maximize_item_->GetId());
    return view_menu;
}

// Call after make_menu: the closing sync_controls writes to the menu items. Both buttons must
// exist by then too, since it tests setup_button_ alone before relabelling the pair.
void PaneLayout::install(const Panes& panes) {
    panes_ = panes;
    Shelf* toolbar = panes_.toolbar;
    setup_button_ = new wxButton(toolbar, wxID_ANY, u8("Hide Setup"), wxDefaultPosition, wxSize(-1, 27),
                                 wxBU_EXACTFIT);
    setup_button_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { guard_([this] { toggle_setup(); }); });
    results_button_ = new wxButton(toolbar, wxID_ANY, u8("Hide Results"), wxDefaultPosition, wxSize(-1, 27),
                                   wxBU_EXACTFIT);
    results_button_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { guard_([this] { toggle_results(); }); });
    toolbar->AddControl(setup_button_, 6);
    toolbar->AddControl(results_button_, 4);
    theme(setup_button_);
    theme(results_button_);
    sync_controls();
}

LayoutSnapshot PaneLayout::snapshot() const {
    LayoutSnapshot snapshot;
    snapshot.setup = panes_.outer->IsSplit();
    snapshot.results = panes_.workspace->IsSplit();
    // The set-up pane is on the left, so the sash position is its width. The workspace sash gives
    // the height of the board view above it instead, so the results height is measured on the
    // notebook itself.
    snapshot.setup_width = snapshot.setup ? panes_.outer->GetSashPosition() : setup_width_;
    snapshot.results_height = snapshot.results ? panes_.results->GetSize().y : results_height_;
    return snapshot;
}

// A call that asks for the present state does nothing, so a second hide cannot overwrite the
// remembered width.
void PaneLayout::set_setup_visible(bool visible) {
    wxSplitterWindow* splitter = panes_.outer;
    if (visible && !splitter->IsSplit()) {
        panes_.setup->Show();
        const int w = splitter->GetClientSize().x;
        splitter->SplitVertically(panes_.setup, panes_.run, setup_sash(w, setup_width_));
    } else if (!visible && splitter->IsSplit()) {
        // Read before Unsplit, while there is still a sash to ask.
        setup_width_ = splitter->GetSashPosition();
        splitter->Unsplit(panes_.setup);
    }
}

void PaneLayout::set_results_visible(bool visible) {
    wxSplitterWindow* split = panes_.workspace;
    if (visible && !split->IsSplit()) {
        panes_.results->Show();
        const int h = split->GetClientSize().y;
        const int m = split->GetMinimumPaneSize();
        const int s = split->GetSashSize();
        // The sash is placed by the board view's height, while the remembered figure is the
        // notebook's, so the conversion needs the whole height, the minimum pane size and the sash
        // thickness.
        split->SplitHorizontally(panes_.board_view, panes_.results, viewer_height(h, m, s, results_height_));
    } else if (!visible && split->IsSplit()) {
        results_height_ = panes_.results->GetSize().y;
        split->Unsplit(panes_.results);
    }
}

void PaneLayout::relayout() {
    frame_.Layout();
    panes_.run->Layout();
    panes_.toolbar->Reflow();
}

// Takes its state from the splitters and maximized_, so call it after both are final. It also
// corrects the check mark that a click on a menu item has already flipped.
void PaneLayout::sync_controls() {
    const bool setup = panes_.outer->IsSplit();
    const bool shown = panes_.workspace->IsSplit();
    setup_item_->Check(setup);
    results_item_->Check(shown);
    maximize_item_->Check(maximized_.has_value());
    if (setup_button_) {
        setup_button_->SetLabel(u8(setup ? "Hide Setup" : "Show Setup"));
        setup_button_->SetToolTip(u8(setup ? "Hide simulation setup" : "Restore simulation setup"));
        results_button_->SetLabel(u8(shown ? "Hide Results" : "Show Results"));
        results_button_->SetToolTip(u8(shown ? "Hide bottom results" : "Restore bottom results"));
    }
    relayout();
    panes_.board_view->Refresh();
}

// Dropping the kept layout ends the maximised state: after F11 and then Show Setup, the next F11
// takes a new snapshot and hides the panes again instead of restoring the older layout.
void PaneLayout::toggle_setup() {
    maximized_.reset();
    set_setup_visible(!panes_.outer->IsSplit());
    sync_controls();
}

void PaneLayout::toggle_results() {
    maximized_.reset();
    set_results_visible(!panes_.workspace->IsSplit());
    sync_controls();
}

void PaneLayout::maximize_board_view() {
    if (!maximized_) {
        // Taken before hiding, or both panes would be recorded as hidden.
        maximized_ = snapshot();
        set_setup_visible(false);
        set_results_visible(false);
    } else {
        // Copied out because the reset on the next line destroys the stored value. With the set-up
        // pane 320 wide and the results already hidden at the first F11, the second brings back
        // the set-up pane from 320 and leaves the results hidden.
        const LayoutSnapshot kept = *maximized_;
        maximized_.reset();
        setup_width_ = kept.setup_width;
        results_height_ = kept.results_height;
        set_setup_visible(kept.setup);
        // The results split is computed from the workspace's current height, so the layout has to
        // settle with the set-up pane back first.
        relayout();
        set_results_visible(kept.results);
    }
    sync_controls();
}

}  // namespace ostrilo::gui
