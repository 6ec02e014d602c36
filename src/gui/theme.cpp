#include "gui/theme.hpp"

#include <wx/listctrl.h>

namespace ostrilo::gui {

wxColour colour(const char* hex) { return wxColour(wxString::FromAscii(hex)); }

namespace {

// The column header of a report list: the toolkit draws its buttons in its
// own light colours, so it keeps its own text colour as well; the panel's
// light text would vanish on them.
bool list_header(const wxWindow* window) {
    return window->GetName() == "wxlistctrlcolumntitles" && dynamic_cast<const wxListCtrl*>(window->GetParent());
}

}  // namespace

void theme(wxWindow* window) {
    if (list_header(window)) {
        // The list itself may have handed its colours on to the header.
        window->SetForegroundColour(wxNullColour);
        window->SetBackgroundColour(wxNullColour);
        return;
    }
    window->SetBackgroundColour(colour(PANEL));
    window->SetForegroundColour(colour(FG));
    for (wxWindow* child : window->GetChildren()) theme(child);
}

}  // namespace ostrilo::gui
