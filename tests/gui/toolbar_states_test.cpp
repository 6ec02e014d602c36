// State shown at a glance: the selected map mode, the enabled and the
// disabled buttons read apart on the screen, and the small text-entry
// dialogs wear the window's dark colours like its other dialogs.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/tglbtn.h>

#include "board_fixture.hpp"
#include "dialog_script.hpp"
#include "gui/cockpit.hpp"
#include "gui/shelf.hpp"
#include "gui/common/theme.hpp"
#include "gui_test.hpp"

namespace ostrilo::gui {
namespace {

struct OpenWindow {
    MainWindow* window;
    OpenWindow() {
        auto board = testing::fixture_board(false);
        window = MainWindow::open(board, std::nullopt, BoardOrigin{board->filename, std::nullopt});
        window->Show();
        testing::pump_until([&] { return window->IsShownOnScreen(); });
        testing::pump_for(std::chrono::milliseconds(400));  // the theme's state transitions
    }
    ~OpenWindow() {
        window->closed = true;
        window->Destroy();
        testing::pump_for(std::chrono::milliseconds(20));
    }
    MainWindow* operator->() const { return window; }
};

// A button as the screen shows it: its fill beside the label, and the
// brightest and darkest pixels across the label's middle.
struct Look {
    wxColour fill;
    int brightest = 0;
    int darkest = 255 * 3;
};

int sum(const wxColour& c) { return c.Red() + c.Green() + c.Blue(); }

Look look_at(wxWindow* button) {
    button->Update();
    const wxImage image = testing::grab_client(button).ConvertToImage();
    const int w = image.GetWidth(), h = image.GetHeight();
    Look look;
    look.fill = wxColour(image.GetRed(5, h / 2), image.GetGreen(5, h / 2), image.GetBlue(5, h / 2));
    for (int y = h / 2 - 4; y <= h / 2 + 4; ++y)
        for (int x = w / 4; x < 3 * w / 4; ++x) {
            const int s = image.GetRed(x, y) + image.GetGreen(x, y) + image.GetBlue(x, y);
            look.brightest = std::max(look.brightest, s);
            look.darkest = std::min(look.darkest, s);
        }
    return look;
}

int distance(const wxColour& a, const wxColour& b) {
    return std::abs(a.Red() - b.Red()) + std::abs(a.Green() - b.Green()) + std::abs(a.Blue() - b.Blue());
}

wxWindow* toolbar_button(MainWindow* w, const std::string& label) {
    for (wxWindow* child : w->display_controls->GetChildren())
        if (dynamic_cast<wxButton*>(child) && utf8(child->GetLabel()) == label) return child;
    return nullptr;
}

TEST(ToolbarStates, SelectedEnabledAndDisabledButtonsReadApart) {
    OpenWindow w;
    wxWindow* fit = toolbar_button(w.window, "Fit Board");
    ASSERT_NE(fit, nullptr);
    ASSERT_FALSE(w->runs().controls().cancel->IsEnabled());
    for (const DisplayMode mode : {DisplayMode::CurrentDensity, DisplayMode::Voltage}) {
        SCOPED_TRACE(std::string(text_of(mode)));
        w->runs().set_mode(mode);
        testing::pump_for(std::chrono::milliseconds(400));
        const DisplayMode other = mode == DisplayMode::Voltage ? DisplayMode::CurrentDensity : DisplayMode::Voltage;
        const Look selected = look_at(w->runs().controls().modes.at(mode));
        const Look plain = look_at(w->runs().controls().modes.at(other));
        const Look enabled = look_at(fit);
        const Look disabled = look_at(w->runs().controls().cancel);
        // The selected mode is filled apart from the others, and its label
        // is no dimmer than theirs.
        EXPECT_GT(distance(selected.fill, plain.fill), 90);
        EXPECT_GE(selected.brightest, plain.brightest - 15);
        // A disabled button's label is plainly dimmer than an enabled one's,
        // yet still stands off its own fill.
        EXPECT_LT(disabled.brightest, enabled.brightest - 150);
        EXPECT_GT(disabled.brightest - sum(disabled.fill), 60);
    }
}

// The windows of a dialog that are not in the panel colours (the column
// titles of a list keep the toolkit's own), by class and colours.
void collect_unthemed(wxWindow* window, std::vector<std::string>& out) {
    if (window->GetName() == "wxlistctrlcolumntitles") return;
    const wxColour bg = window->GetBackgroundColour(), fg = window->GetForegroundColour();
    if (bg != colour(PANEL) || fg != colour(FG))
        out.push_back(utf8(window->GetClassInfo()->GetClassName()) + " " + utf8(bg.GetAsString(wxC2S_HTML_SYNTAX)) +
                      "/" + utf8(fg.GetAsString(wxC2S_HTML_SYNTAX)));
    for (wxWindow* child : window->GetChildren()) collect_unthemed(child, out);
}

TEST(ToolbarStates, TextEntryDialogsFollowTheDarkTheme) {
    OpenWindow w;
    w->results = std::make_shared<Results>();  // the ranking asks only once there is a result
    const std::pair<const char*, std::function<void()>> openers[] = {
        {"Convergence Analysis", [&] { w->engineering().run_convergence(); }},
        {"New named simulation", [&] { w->engineering().new_simulation(); }},
        {"Color scale", [&] { w->runs().color_scale(); }},
        {"Via Current Ranking", [&] { w->engineering().rank_vias(); }},
    };
    for (const auto& [title, open] : openers) {
        testing::DialogScript script;
        std::vector<std::string> unthemed;
        script.answer([&unthemed](wxDialog* dialog) {
            collect_unthemed(dialog, unthemed);
            return wxID_CANCEL;
        });
        open();
        ASSERT_EQ(script.seen.size(), 1u) << title;
        EXPECT_EQ(script.seen[0].title, title);
        EXPECT_EQ(unthemed, std::vector<std::string>{}) << title;
    }
    w->results.reset();
}

}  // namespace
}  // namespace ostrilo::gui
