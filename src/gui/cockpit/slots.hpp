// The widgets that neighbouring parts of the window provide, each made by one
// function, so that putting the real widget in a slot is a change of one
// line: the header's help button and banner, and the run pane.
#pragma once

#include <wx/window.h>

#include "gui/cockpit.hpp"

namespace ostrilo::gui {

// The round 36-DIP help button of the header; a click raises EVT_BUTTON.
wxWindow* make_help_button(wxWindow* parent);

// The banner shown in the header slot, drawn from `clients.banner`; a new
// banner client is made and kept there when it holds none.
wxWindow* make_banner_widget(wxWindow* parent, ServiceClients& clients);

// The board view of the run pane, for `board`; its probe reports go to `on_probe`.
PCBViewer* make_board_view(wxWindow* parent, const std::shared_ptr<const BoardData>& board,
                           PCBViewer::ProbeSink on_probe);

}  // namespace ostrilo::gui
