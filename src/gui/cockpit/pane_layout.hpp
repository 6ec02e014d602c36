// The window's two hideable panes: the set-up pane beside the run pane and
// the result notebook under the board view, their View menu items and
// toolbar buttons, and F11, which hides both and later puts back the layout
// it found. The frame owns one and hands it the panes once they are built.
#pragma once

#include <functional>
#include <optional>

class wxButton;
class wxFrame;
class wxMenu;
class wxMenuItem;
class wxNotebook;
class wxPanel;
class wxScrolledWindow;
class wxSplitterWindow;
class wxWindow;

namespace ostrilo::gui {

class Shelf;

// The layout kept while the board view is maximised.
struct LayoutSnapshot {
    bool setup = true;
    bool results = true;
    int setup_width = 300;
    int results_height = 175;
};

class PaneLayout {
public:
    // Runs a handler body so that an error is shown, never thrown into the toolkit.
    using Guard = std::function<void(const std::function<void()>&)>;

    // What the layout moves: the outer splitter with the set-up pane and the
    // run pane, the inner one with the board view and the result notebook,
    // and the run pane's toolbar that reflows after a change.
    struct Panes {
        wxSplitterWindow* outer = nullptr;
        wxScrolledWindow* setup = nullptr;
        wxPanel* run = nullptr;
        wxSplitterWindow* workspace = nullptr;
        wxWindow* board_view = nullptr;
        wxNotebook* results = nullptr;
        Shelf* toolbar = nullptr;
    };

    PaneLayout(wxFrame& frame, Guard guard);

    // The View menu: the two pane toggles and F11. Made with the menu bar,
    // before the panes exist.
    wxMenu* make_menu();
    // Takes the built panes and puts the two toggle buttons on the toolbar.
    void install(const Panes& panes);

    // Which panes show now, and the sizes each has or will come back with.
    LayoutSnapshot snapshot() const;
    bool maximized() const { return maximized_.has_value(); }
    void toggle_setup();
    void toggle_results();
    void maximize_board_view();

    // The controls that show the layout (read by tests and screenshots).
    wxMenuItem* setup_item() const { return setup_item_; }
    wxMenuItem* results_item() const { return results_item_; }
    wxMenuItem* maximize_item() const { return maximize_item_; }
    wxButton* setup_button() const { return setup_button_; }
    wxButton* results_button() const { return results_button_; }

private:
    void set_setup_visible(bool visible);
    void set_results_visible(bool visible);
    // Menu checks and button labels after a change, then a relayout.
    void sync_controls();
    void relayout();

    wxFrame& frame_;
    Guard guard_;
    Panes panes_;
    wxMenuItem* setup_item_ = nullptr;
    wxMenuItem* results_item_ = nullptr;
    wxMenuItem* maximize_item_ = nullptr;
    wxButton* setup_button_ = nullptr;
    wxButton* results_button_ = nullptr;
    // The sizes a hidden pane comes back with.
    int setup_width_ = 300;
    int results_height_ = 175;
    std::optional<LayoutSnapshot> maximized_;
};

}  // namespace ostrilo::gui
