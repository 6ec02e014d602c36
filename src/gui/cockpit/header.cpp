// The header strip: the brand on the left, the help button, the banner's
// slot taking the width that is left, the versions on the right.
#include "gui/cockpit/header.hpp"

#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "gui/banner.hpp"
#include "gui/cockpit/slots.hpp"
#include "gui/common/theme.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/ostrilo.hpp"

namespace ostrilo::gui {

namespace {

// Sizes are in points, which the toolkit scales for the display itself, so they do not go through
// FromDIP as the pixel sizes do.
wxFont header_font(int points, bool bold) {
    return wxFont(points, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, bold ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
}

}  // namespace

WindowHeader::WindowHeader(wxWindow* parent, const BoardData& board, std::function<void()> on_help) {
    // Made first, because make_brand and make_status use panel_ as parent and for scaling. The
    // child windows belong to their parents, which delete them; the pointers kept here own
    // nothing.
    panel_ = new wxPanel(parent);
    auto* header = new wxBoxSizer(wxHORIZONTAL);
    header->Add(make_brand(), 0, wxEXPAND | wxRIGHT, parent->FromDIP(8));

    help_button_ = make_help_button(panel_);
    // The callback moves into the handler and lives as long as the binding. It must not be empty,
    // as a click calls it without a test.
    help_button_->Bind(wxEVT_BUTTON, [on_help = std::move(on_help)](wxCommandEvent&) { on_help(); });
    header->Add(help_button_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, parent->FromDIP(8));

    slot_ = new wxPanel(panel_);
    // The slot stays empty until install_banner, so its minimum size reserves the banner's room.
    // Its proportion of 1, against 0 for its neighbours, gives it the spare width.
    slot_->SetMinSize(parent->FromDIP(wxSize(180, HEADER_BANNER_HEIGHT)));
    header->Add(slot_, 1, wxEXPAND | wxRIGHT, parent->FromDIP(8));
    header->Add(make_status(board), 0, wxEXPAND);

    auto* header_padding = new wxBoxSizer(wxVERTICAL);
    header_padding->Add(header, 1, wxEXPAND | wxTOP | wxBOTTOM, parent->FromDIP(1));
    panel_->SetSizer(header_padding);
}

wxPanel* WindowHeader::make_brand() {
    auto* brand = new wxPanel(panel_);
    // A width of -1 leaves the width to the texts. The height of 60 matches the status panel, and
    // the equal spacers above and below centre the lines vertically.
    brand->SetMinSize(panel_->FromDIP(wxSize(-1, 60)));
    auto* brand_layout = new wxBoxSizer(wxVERTICAL);
    title_ = new wxStaticText(brand, wxID_ANY, u8("Railvane"));
    title_->SetFont(header_font(16, true));
    subtitle_ = new wxStaticText(brand, wxID_ANY, u8("by Brastoke"));
    subtitle_->SetFont(header_font(10, false));
    brand_layout->AddStretchSpacer();
    brand_layout->Add(title_, 0);
    brand_layout->Add(subtitle_, 0, wxTOP, panel_->FromDIP(1));
    brand_layout->AddStretchSpacer();
    brand->SetSizer(brand_layout);
    return brand;
}

// The board is read only for the KiCad version text, so a later change of board does not alter the
// label.
wxPanel* WindowHeader::make_status(const BoardData& board) {
    auto* status = new wxPanel(panel_);
    status->SetMinSize(panel_->FromDIP(wxSize(-1, 60)));
    auto* status_layout = new wxBoxSizer(wxVERTICAL);
    version_ = new wxStaticText(status, wxID_ANY, u8(std::string("Version ") + VERSION));
    version_->SetFont(header_font(10, false));
    kicad_ = new wxStaticText(status, wxID_ANY, u8("KiCad " + kicad_version_text(board)));
    kicad_->SetFont(header_font(9, false));
    detail_ = new wxStaticText(status, wxID_ANY, u8("DC POWER INTEGRITY"));
    detail_->SetFont(header_font(8, false));
    status_layout->AddStretchSpacer();
    status_layout->Add(version_, 0, wxALIGN_RIGHT);
    status_layout->Add(kicad_, 0, wxALIGN_RIGHT | wxTOP, panel_->FromDIP(1));
    status_layout->Add(detail_, 0, wxALIGN_RIGHT | wxTOP, panel_->FromDIP(1));
    status_layout->AddStretchSpacer();
    status->SetSizer(status_layout);
    return status;
}

// Meant to be called once, after the constructor has made the slot: another call would add a
// second banner as a child of the same slot. No layout is forced here, so the banner gets its size
// when the slot is next laid out.
void WindowHeader::install_banner(ServiceClients& clients) {
    banner_ = make_banner_widget(slot_, clients);
    auto* banner_layout = new wxBoxSizer(wxVERTICAL);
    banner_layout->Add(banner_, 1, wxEXPAND);
    slot_->SetSizer(banner_layout);
}

// Overrides the foreground of these two texts only. Anything that recolours the whole header has
// to run before it, or the muted colour is lost.
void WindowHeader::mute_texts() {
    subtitle_->SetForegroundColour(colour(MUTED));
    detail_->SetForegroundColour(colour(MUTED));
}

}  // namespace ostrilo::gui
