#include "gui/main_window_slots.hpp"

#include <wx/bmpbuttn.h>
#include <wx/dcmemory.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/sizer.h>

#include "gui/theme.hpp"
#include "gui/wxtext.hpp"

namespace ostrilo::gui {

wxWindow* make_help_button(wxWindow* parent) {
    const int size = parent->FromDIP(36);
    wxBitmap bitmap(size, size, 24);
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(wxBrush(colour(PANEL)));
        dc.Clear();
        dc.SetPen(wxPen(colour(FG), 2));
        dc.SetBrush(wxBrush(wxColour(0x25, 0x34, 0x47)));
        dc.DrawCircle(size / 2, size / 2, size / 2 - 2);
        dc.SetFont(wxFont(wxFontInfo(14).Bold().Family(wxFONTFAMILY_SWISS)));
        dc.SetTextForeground(colour(FG));
        const wxSize extent = dc.GetTextExtent("?");
        dc.DrawText("?", (size - extent.x) / 2, (size - extent.y) / 2);
    }
    const wxString name = u8("Help, Bug Report & Feedback");
    auto* button = new wxBitmapButton(parent, wxID_ANY, bitmap, wxDefaultPosition, wxSize(size, size),
                                      wxBORDER_NONE, wxDefaultValidator, name);
    button->SetToolTip(name);
    return button;
}

wxWindow* make_banner_widget(wxWindow* parent, ServiceClients&) {
    auto* panel = new wxPanel(parent);
    panel->SetMinSize(parent->FromDIP(wxSize(180, BANNER_SLOT_HEIGHT)));
    return panel;
}

PCBViewer* make_board_view(wxWindow* parent, const std::shared_ptr<const BoardData>& board,
                           PCBViewer::ProbeSink on_probe) {
    return new PCBViewer(parent, board, std::move(on_probe));
}

}  // namespace ostrilo::gui
