#include "gui/cockpit/slots.hpp"

#include <wx/panel.h>

#include "gui/banner.hpp"
#include "gui/banner/widget.hpp"
#include "gui/critique.hpp"

namespace ostrilo::gui {

wxWindow* make_help_button(wxWindow* parent) { return help_icon(parent); }

wxWindow* make_banner_widget(wxWindow* parent, ServiceClients& clients) {
    // Making the client does no network work; the widget fetches on its own
    // thread, and with the service switched off it shows the placeholder.
    if (!clients.banner) clients.banner = std::make_shared<BannerClient>();
    return new BannerWidget(parent, clients.banner);
}

PCBViewer* make_board_view(wxWindow* parent, const std::shared_ptr<const BoardData>& board,
                           PCBViewer::ProbeSink on_probe) {
    return new PCBViewer(parent, board, std::move(on_probe));
}

}  // namespace ostrilo::gui
