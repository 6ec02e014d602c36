// The window's header strip: the brand, the help button, the slot that holds
// the maker's banner, and the version texts. The frame owns one, puts its
// panel at the top and says what the help button does.
#pragma once

#include <functional>

class wxPanel;
class wxStaticText;
class wxWindow;

namespace ostrilo {
struct BoardData;
}

namespace ostrilo::gui {

struct ServiceClients;

class WindowHeader {
public:
    // Builds the strip in `parent`; `on_help` runs on a press of the help button.
    WindowHeader(wxWindow* parent, const BoardData& board, std::function<void()> on_help);

    wxPanel* panel() const { return panel_; }
    // The banner for `clients` into its slot (a banner client is made and
    // kept in `clients` when it holds none).
    void install_banner(ServiceClients& clients);
    // The secondary texts muted, once the window's theme has coloured them.
    void mute_texts();

    // The parts a user sees (read by tests).
    wxStaticText* title() const { return title_; }
    wxStaticText* subtitle() const { return subtitle_; }
    wxStaticText* version() const { return version_; }
    wxStaticText* kicad() const { return kicad_; }
    wxStaticText* detail() const { return detail_; }
    wxWindow* help_button() const { return help_button_; }
    wxPanel* banner_slot() const { return slot_; }
    wxWindow* banner() const { return banner_; }

private:
    wxPanel* make_brand();
    wxPanel* make_status(const BoardData& board);

    wxPanel* panel_ = nullptr;
    wxStaticText* title_ = nullptr;
    wxStaticText* subtitle_ = nullptr;
    wxWindow* help_button_ = nullptr;
    wxPanel* slot_ = nullptr;
    wxWindow* banner_ = nullptr;
    wxStaticText* version_ = nullptr;
    wxStaticText* kicad_ = nullptr;
    wxStaticText* detail_ = nullptr;
};

}  // namespace ostrilo::gui
