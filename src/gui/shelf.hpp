// The wrapping toolbar: a panel that holds small controls and lays them out
// in as many left-aligned rows as its width needs, like words in a
// paragraph. It grows and shrinks in height with its rows and asks its
// parent to lay out again, so the windows beside it get the rest.
//
// Size events and additions only post one deferred reflow per pass of the
// event loop; a reflow whose width and visible control sizes match the last
// layout touches no sizer, which ends the cycle that the layout's own size
// events would otherwise start.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <wx/panel.h>

namespace ostrilo::gui {

// Greedy line breaking: controls of widths `widths` with the gaps `gaps`
// after them (pixels) go into rows no wider than `width`, a control joining
// a row when the row's used extent (widths and gaps so far) plus its own
// width fits. A control wider than `width` gets a row of its own. The rows
// hold control indexes; no controls give no rows.
std::vector<std::vector<std::size_t>> break_lines(const std::vector<int>& widths, const std::vector<int>& gaps,
                                                  int width);

class Shelf : public wxPanel {
public:
    explicit Shelf(wxWindow* parent);
    ~Shelf() override;

    // Adds a control made with this toolbar as its parent, with `gap` DIP of
    // space to its right; returns it. Raises ValueError "Wrapping controls
    // must belong to the toolbar." (and changes nothing) for another parent.
    wxWindow* AddControl(wxWindow* control, int gap = 4);

    // Lays the shown controls out again for `width` pixels (the client width
    // when 0); does nothing when nothing changed since the last layout.
    void Reflow(int width = 0);

    // Rows made by the last layout.
    int wrap_line_count = 0;
    // Every added control, in order, with its gap in pixels.
    const std::vector<std::pair<wxWindow*, int>>& controls() const { return controls_; }
    // Number of layouts that rebuilt the sizers (tests count reflows).
    int layouts_done() const { return layouts_; }
    bool reflow_pending() const { return link_->pending; }

private:
    // Shared with a posted reflow, which must not reach a destroyed toolbar.
    struct Link {
        Shelf* shelf = nullptr;
        bool alive = true;
        bool pending = false;
    };
    struct Signature {
        int width = 0;
        std::vector<std::array<int, 3>> controls;
        bool operator==(const Signature&) const = default;
    };

    void resized(wxSizeEvent& event);
    void destroyed(wxWindowDestroyEvent& event);
    void schedule();

    std::shared_ptr<Link> link_ = std::make_shared<Link>();
    std::vector<std::pair<wxWindow*, int>> controls_;
    bool laying_out_ = false;
    std::optional<Signature> signature_;
    int layouts_ = 0;
};

}  // namespace ostrilo::gui
