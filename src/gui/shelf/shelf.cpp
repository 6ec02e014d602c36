/*
 * Arranges a panel's shown controls in rows and rebuilds its sizers when the width or a control's
 * size changes. Size events and AddControl both go through schedule, which queues a single Reflow;
 * that measures the controls, has break_lines split them into rows and stores a signature of the
 * result. The queued call holds the shared link rather than the panel, so it can run after the
 * panel is gone. Showing or hiding a control queues nothing here, so the new state is picked up by
 * the next Reflow.
 */
#include "gui/shelf.hpp"

#include <wx/app.h>
#include <wx/log.h>
#include <wx/sizer.h>

#include "ostrilo/errors.hpp"

namespace ostrilo::gui {

// With widths 50, 40 and 30, gaps of 4 and a width of 100, the second control ends at 94 and fits.
// The extent is then 98, and 98 + 30 is too wide, so the rows are {0, 1} and {2}.
std::vector<std::vector<std::size_t>> break_lines(const std::vector<int>& widths, const std::vector<int>& gaps,
                                                  int width) {
    std::vector<std::vector<std::size_t>> rows;
    std::vector<std::size_t> row;
    // Wider than int, so that adding up large widths and gaps cannot overflow.
    long long used = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        const int w = widths[i];
        const int g = i < gaps.size() ? gaps[i] : 0;
        // The candidate's own gap may reach past the edge; only its body must fit.
        if (!row.empty() && used + w > width) {
            rows.push_back(std::move(row));
            // A moved-from vector has no guaranteed content; clear makes it surely empty for the
            // next row.
            row.clear();
            used = 0;
        }
        row.push_back(i);
        used += static_cast<long long>(w) + g;
    }
    if (!row.empty()) rows.push_back(std::move(row));
    return rows;
}

Shelf::Shelf(wxWindow* parent) : wxPanel(parent) {
    link_->shelf = this;
    SetSizer(new wxBoxSizer(wxVERTICAL));
    Bind(wxEVT_SIZE, &Shelf::resized, this);
    Bind(wxEVT_DESTROY, &Shelf::destroyed, this);
}

Shelf::~Shelf() {
    // The toolkit would send the destroy event from the base destructor,
    // after this object's members are gone; it is sent here, while the
    // handler can still read the link. A posted reflow reads only the link.
    SendDestroyEvent();
    link_->alive = false;
    link_->shelf = nullptr;
}

wxWindow* Shelf::AddControl(wxWindow* control, int gap) {
    if (control == nullptr || control->GetParent() != this)
        throw ValueError("Wrapping controls must belong to the toolbar.");
    // The gap is turned into pixels once, at the time of adding.
    controls_.emplace_back(control, FromDIP(gap));
    signature_.reset();
    schedule();
    return control;
}

void Shelf::resized(wxSizeEvent& event) {
    schedule();
    event.Skip();
}

void Shelf::destroyed(wxWindowDestroyEvent& event) {
    // Destroy events of child controls travel up to here too.
    if (event.GetEventObject() == this) link_->alive = false;
    event.Skip();
}

void Shelf::schedule() {
    if (link_->pending || !link_->alive || wxTheApp == nullptr) return;
    link_->pending = true;
    std::shared_ptr<Link> link = link_;
    wxTheApp->CallAfter([link] {
        // Cleared before the layout runs, so size events that the layout causes can queue another
        // pass.
        link->pending = false;
        if (!link->alive || link->shelf == nullptr || link->shelf->IsBeingDeleted()) return;
        try {
            link->shelf->Reflow();
        } catch (const std::exception& error) {
            wxLogDebug("toolbar layout failed: %s", error.what());
        }
    });
}

void Shelf::Reflow(int width) {
    if (laying_out_ || !link_->alive || IsBeingDeleted()) return;
    int available = width != 0 ? width : GetClientSize().GetWidth();
    // At a width of 1 or less, as before the first sizing, controls wider than a pixel each get
    // their own row.
    if (available <= 1) available = 1;

    std::vector<std::pair<wxWindow*, int>> shown;
    Signature signature{available, {}};
    std::vector<int> widths;
    std::vector<int> gaps;
    for (const auto& [control, gap] : controls_) {
        if (!control->IsShown()) continue;
        const wxSize size = control->GetEffectiveMinSize();
        shown.emplace_back(control, gap);
        signature.controls.push_back({control->GetId(), size.GetWidth(), size.GetHeight()});
        widths.push_back(size.GetWidth());
        gaps.push_back(gap);
    }
    if (signature_ && *signature_ == signature) return;

    laying_out_ = true;
    // Clears the flag on an exception too; otherwise a failed layout would block later ones.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{laying_out_};

    const auto rows = break_lines(widths, gaps, available);
    // Detaches the controls without destroying them, since a window may sit in only one sizer.
    // SetSizer below then deletes the old sizer.
    if (wxSizer* old = GetSizer()) old->Clear(false);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto* line = new wxBoxSizer(wxHORIZONTAL);
        for (std::size_t index : rows[i]) {
            line->Add(shown[index].first, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, shown[index].second);
        }
        if (i + 1 < rows.size())
            outer->Add(line, 0, wxBOTTOM, FromDIP(3));
        else
            outer->Add(line, 0, 0, 0);
    }
    SetSizer(outer, true);
    // The minimum width of 1 lets the parent make the panel narrower than its present rows, while
    // the height reserves room for them.
    SetMinSize(wxSize(1, outer->GetMinSize().GetHeight()));
    wrap_line_count = static_cast<int>(rows.size());
    // Stored before the parent lays out: a reflow queued by that finds an equal signature and
    // stops, unless the width has changed.
    signature_ = std::move(signature);
    ++layouts_;
    if (wxWindow* parent = GetParent()) parent->Layout();
    Layout();
    Refresh();
}

}  // namespace ostrilo::gui
