#include "gui/theme.hpp"

namespace ostrilo::gui {

wxColour colour(const char* hex) { return wxColour(wxString::FromAscii(hex)); }

void theme(wxWindow* window) {
    window->SetBackgroundColour(colour(PANEL));
    window->SetForegroundColour(colour(FG));
    for (wxWindow* child : window->GetChildren()) theme(child);
}

}  // namespace ostrilo::gui
