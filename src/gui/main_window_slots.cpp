#include "gui/main_window_slots.hpp"

#include <wx/panel.h>

#include "gui/banner.hpp"
#include "gui/banner_widget.hpp"
#include "gui/critique.hpp"

namespace ostrilo::gui {

wxWindow* make_help_button(wxWindow* parent) { return help_icon(parent); }

wxWindow* make_banner_widget(wxWindow* parent, ServiceClients& clients) {
    // Making the client does no network work; the widget fetches on its own
    // thread, and with the service switched off it shows the placeholder.
    if (!clients.banner) clients.banner = std::make_shared<BannerClient>();
    return new BannerWidget(parent, clients.banner);
}

wxWindow* make_board_view(wxWindow* parent, const std::shared_ptr<const BoardData>&) {
    return new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
}

}  // namespace ostrilo::gui
