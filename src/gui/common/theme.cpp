#include "gui/common/theme.hpp"

#include <gtk/gtk.h>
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

// The toolkit styles a button's every state with the one text and
// background colour it is given, so a disabled button looked enabled and a
// pressed map-mode button looked disabled. These rules rank above those
// colours and tell the three states apart: a selected button is filled with
// the accent and white text, a disabled one sinks into the panel with dim
// text.
constexpr const char* BUTTON_STATES =
    "button:checked, button:checked label { background-image: none; background-color: #2f6fb0;"
    " color: #ffffff; border-color: #9cc7ef; }"
    "button:disabled, button:disabled label { background-image: none; background-color: #131b27;"
    " color: #5d6a7c; border-color: #2b3646; }";

void style_button_states() {
    static const bool installed = [] {
        GdkScreen* screen = gdk_screen_get_default();
        if (!screen) return false;
        GtkCssProvider* provider = gtk_css_provider_new();
        const bool loaded = gtk_css_provider_load_from_data(provider, BUTTON_STATES, -1, nullptr);
        if (loaded)
            gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                                      GTK_STYLE_PROVIDER_PRIORITY_USER);
        g_object_unref(provider);
        return loaded;
    }();
    (void)installed;
}

}  // namespace

void theme(wxWindow* window) {
    style_button_states();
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
