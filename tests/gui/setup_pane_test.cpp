// Set-up editing in the window: the pane's controls and their texts, the
// transfer between record and controls, net and accuracy changes, the source
// and load dialog, the terminal lists and set-up documents.
#include <filesystem>
#include <sstream>

#include <algorithm>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/collpane.h>
#include <wx/image.h>
#include <wx/listbox.h>
#include <wx/scrolwin.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include "board_fixture.hpp"
#include "dialog_script.hpp"
#include "gui/cockpit.hpp"
#include "gui/cockpit/setup_text.hpp"
#include "gui/cockpit/terminal_dialog.hpp"
#include "gui_test.hpp"
#include "ostrilo/persistence.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {
namespace {

using testing::DialogScript;

// Shows a real main window for the length of one test and takes it down at scope exit, even when
// an ASSERT returns early. The arrow operator forwards to the window, so a test writes w->setup()
// or w->config directly.
struct OpenWindow {
    MainWindow* window;
    // With no record given, nullopt reaches open() and the window starts from its default set-up,
    // which several tests below compare against in full.
    explicit OpenWindow(std::optional<SimulationConfig> config = std::nullopt,
                        std::shared_ptr<const BoardData> board = testing::fixture_board(false)) {
        window = MainWindow::open(board, config, BoardOrigin{board->filename, std::nullopt});
        window->Show();
        // Show() only asks for the window; it is mapped while events run. Later steps measure
        // widgets and read pixels, so they need it really on screen.
        testing::pump_until([&] { return window->IsShownOnScreen(); });
    }
    ~OpenWindow() {
        // Destroy() on a top-level window defers the deletion to the event loop. The short pump
        // lets it happen now, so that no half-dead window reaches into the next test.
        window->closed = true;
        window->Destroy();
        testing::pump_for(std::chrono::milliseconds(20));
    }
    MainWindow* operator->() const { return window; }
};

// Puts the kind of control in front of its value, so a single string comparison checks type,
// position and content together. A choice without a selection gives "choice:", and a kind not
// handled here gives "?".
std::string text_of(wxWindow* control) {
    if (auto* c = dynamic_cast<wxChoice*>(control)) return "choice:" + utf8(c->GetStringSelection());
    if (auto* t = dynamic_cast<wxTextCtrl*>(control)) return "text:" + utf8(t->GetValue());
    if (auto* b = dynamic_cast<wxCheckBox*>(control)) return "check:" + std::string(b->GetValue() ? "1" : "0");
    if (auto* l = dynamic_cast<wxListBox*>(control)) {
        std::string lines = "list:";
        // The bar goes before every entry but the first: two lines a and b give "list:a|b", and an
        // empty list gives just "list:".
        for (unsigned i = 0; i < l->GetCount(); ++i) lines += (i ? "|" : "") + utf8(l->GetString(i));
        return lines;
    }
    if (auto* b = dynamic_cast<wxButton*>(control)) return "button:" + utf8(b->GetLabel());
    return "?";
}

// Reads the message log as lines, oldest first. getline yields no extra empty line for a closing
// newline, so back() is the last message. Callers that use back() need a log with at least one
// line.
std::vector<std::string> log_lines(const MainWindow* window) {
    std::vector<std::string> lines;
    std::istringstream in(utf8(window->messages->GetValue()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Picks an entry the way a user would. SetStringSelection alone sends no event, so the pane's
// handler would not run; the event is therefore built and sent by hand. ProcessEvent returns after
// the handlers have run, so the result can be checked on the next line.
void choose(wxChoice* choice, const std::string& entry) {
    choice->SetStringSelection(u8(entry));
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetEventObject(choice);
    event.SetInt(choice->GetSelection());
    choice->GetEventHandler()->ProcessEvent(event);
}

TEST(SetupPane, TwentyNineControlsInOrderWithTheDefaultSetup) {
    OpenWindow w;
    std::vector<std::string> shown;
    for (wxWindow* control : w->setup().controls()) shown.push_back(text_of(control));
    // The fields show values in the units of their labels, while the record holds SI units: a
    // source resistance of 0.025 appears as 25 mΩ, and a mesh of 0.0005 m as 0.5. A control added,
    // dropped or moved in controls() shifts this list and must be entered here at the same place.
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "choice:VCC", "choice:GND", "check:1", "button:Add", "button:Edit", "button:Remove",
                         "list:J1.1 · 5 V · 25 mΩ", "button:Add", "button:Edit", "button:Remove", "list:U2.1 · 2 A",
                         "choice:Normal", "check:0", "text:0.5", "text:35", "text:25", "text:1.6", "text:20",
                         "text:150000", "text:1e-08", "text:1.724e-08", "text:0.00393", "text:5", "text:200",
                         "text:2", "text:3", "text:60", "text:1e-08", "text:0.2",
                         // the Named Simulation choice, added with the engineering controls
                         "choice:Simulation 1"}));
    // Four entries in all, so index 3 is the last: the ideal reference follows the nets of the
    // board.
    EXPECT_EQ(w->setup().return_choice()->GetCount(), 4u);
    EXPECT_EQ(utf8(w->setup().return_choice()->GetString(3)), "(ideal reference)");
    EXPECT_EQ(utf8(w->setup().ground_check()->GetToolTipText()),
              "Uncheck to solve both copper nets using paired source/load return contacts.");
    // Labels byte for byte, in pane order, between the fields.
    std::vector<std::string> labels;
    // Looks at direct children only, in the order they were created. The assumptions text is also
    // a static text but sits deeper, inside the collapsible pane, and so does not appear in the
    // expected list.
    for (wxWindow* child : w->sidebar->GetChildren()) {
        if (auto* label = dynamic_cast<wxStaticText*>(child)) labels.push_back(utf8(label->GetLabel()));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "SIMULATION SETUP", "Power net", "Return net", "SOURCES", "LOADS", "MESH AND MATERIALS",
                          "Accuracy", "Mesh (mm)", "Copper fallback (µm) ASSUMED", "Via plating (µm) ASSUMED",
                          "Board fallback (mm) ASSUMED", "Copper temperature (°C)", "Maximum nodes",
                          "Relative solver tolerance", "ρ at 20 °C (Ω·m)", "Temperature coefficient (/°C)",
                          "Drop warning (%)", "Density warning (A/mm²)", "Via current warning (A)",
                          "Maximum local refinement levels", "Power-load maximum iterations",
                          "Power-load relative residual", "Collapse minimum load voltage (V)"}));
    EXPECT_TRUE(w->setup().assumptions_pane()->IsCollapsed());
    // The defaults were shown without counting as an edit.
    EXPECT_EQ(utf8(w->GetStatusBar()->GetStatusText()), "Ready | VCC | 1,000 copper items | DC Solver");
}

// The label wrapped to the pane's width reads as one line per sentence again.
std::string unwrapped(const wxStaticText* label) {
    // Each newline becomes one space, which restores the sentence because wrapping breaks at a
    // space and drops it. The comparison then does not depend on the font or the width of the
    // pane.
    std::string text = utf8(label->GetLabel());
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return text;
}

TEST(SetupPane, AssumptionsFollowTheBoardAndTheControlsAtOnce) {
    OpenWindow w;
    EXPECT_EQ(unwrapped(w->setup().assumptions()),
              "ANALYSIS ASSUMPTIONS Copper stackup: 2/4 layers [BOARD]. Copper fallback: 35 µm [ASSUMED]. "
              "Via plating: 25 µm [ASSUMED]. Temperature: 20 °C [USER]. Conductivity: user ρ(T). "
              "Ground: IDEAL. Finite pad-area contacts. DC resistance only; no thermal or AC prediction.");
    w->setup().ground_check()->SetValue(false);
    // Setting a check box from code sends no event, so the click is sent separately; without it
    // the text would have no cause to change. The text field further down needs no such help,
    // since SetValue on a text control does send a text event.
    wxCommandEvent click(wxEVT_CHECKBOX, w->setup().ground_check()->GetId());
    click.SetEventObject(w->setup().ground_check());
    w->setup().ground_check()->GetEventHandler()->ProcessEvent(click);
    // Half a number on purpose. The text below repeats it as typed, which shows that the
    // assumptions quote the field and do not wait for a value that can be read.
    w->setup().field("temperature")->SetValue("85abc");
    const std::string text = unwrapped(w->setup().assumptions());
    EXPECT_NE(text.find("Ground: FINITE RETURN NETWORK."), std::string::npos);
    EXPECT_NE(text.find("Temperature: 85abc °C [USER]."), std::string::npos);
}

// Rows of a picture that hold pixels near `colour`, as bands of adjacent
// rows: one band per line of text in that colour.
int text_bands(const wxBitmap& picture, const wxColour& colour) {
    const wxImage image = picture.ConvertToImage();
    int bands = 0;
    bool inside = false;
    for (int y = 0; y < image.GetHeight(); ++y) {
        bool hit = false;
        // A pixel counts when every channel is less than 40 away from the wanted one, so for a red
        // of 241 anything from 202 up passes. This admits the slightly blended pixels of smoothed
        // glyphs. The row is left at the first hit.
        for (int x = 0; x < image.GetWidth() && !hit; ++x)
            hit = std::abs(image.GetRed(x, y) - colour.Red()) < 40 && std::abs(image.GetGreen(x, y) - colour.Green()) < 40 &&
                  std::abs(image.GetBlue(x, y) - colour.Blue()) < 40;
        // Counts only the step from a row without a hit to a row with one: rows no, yes, yes, no,
        // yes make two bands. Lines of text must therefore have at least one empty row between
        // them to be told apart.
        if (hit && !inside) ++bands;
        inside = hit;
    }
    return bands;
}

// What the open pane shows of the text: every wrapped line of it, in its
// colour on the screen, and nothing of the pane under the controls below.
TEST(SetupPane, OpenAssumptionsShowEveryLineAndFollowTheControls) {
    OpenWindow w;
    w->setup().assumptions_pane()->Collapse(false);
    // Collapse() called from code sends no event, so the one a user's click would cause is sent
    // here for the pane's own handler to react to.
    wxCollapsiblePaneEvent opened(w->setup().assumptions_pane(), w->setup().assumptions_pane()->GetId(), false);
    w->setup().assumptions_pane()->GetEventHandler()->ProcessEvent(opened);
    // Measures the open pane once and returns the number of wrapped lines, so that the calls below
    // can compare one state with another. The trace text names the state in any failure.
    const auto look = [&](const std::string& when) {
        SCOPED_TRACE(when);
        // Wrapping, layout and drawing finish in the event loop; measured at once, the label could
        // still have its former size.
        testing::pump_for(std::chrono::milliseconds(150));
        const std::string text = utf8(w->setup().assumptions()->GetLabel());
        // The wrap is stored in the label as newlines, so seven newlines mean eight lines.
        const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
        EXPECT_GE(lines, 8);
        const wxRect label = w->setup().assumptions()->GetScreenRect();
        // Three separate ways to lose a line are ruled out: a label too low for its text, a label
        // reaching beyond its parent, and one reaching beyond the collapsible pane.
        EXPECT_GE(label.height, lines * w->setup().assumptions()->GetCharHeight());
        EXPECT_TRUE(w->setup().assumptions()->GetParent()->GetScreenRect().Contains(label));
        EXPECT_TRUE(w->setup().assumptions_pane()->GetScreenRect().Contains(label));
        // Carries out any pending repaint now, because the next check reads the picture itself and
        // not the widget's idea of its state.
        w->sidebar->Update();
        // Compares lines drawn with lines wrapped. Fewer bands than lines means that text was cut
        // off or covered, which the rectangles above cannot show.
        EXPECT_EQ(text_bands(testing::grab_client(w->setup().assumptions()), wxColour(0xf1, 0xc8, 0x77)), lines);
        return lines;
    };
    const int first = look("opened");
    // A longer field text wraps to more lines; the pane grows with it.
    w->setup().field("temperature")->SetValue("85 or so, as read off the chamber's dial");
    EXPECT_GT(look("a long temperature"), first);
    w->setup().field("temperature")->SetValue("20");
    // The pane has to shrink again too; the same text must wrap to the same count as at the start.
    EXPECT_EQ(look("the short one again"), first);
}

// Each list shows whole lines, at least three: a line cut in half reads as
// another contact. Measured as the toolkit lays the lines out.
TEST(SetupPane, TerminalListsShowWholeLinesOnly) {
    OpenWindow w;
    SimulationConfig record = w->config;
    // Adds four copies to the one default entry, giving five lines in each list, more than the
    // minimum of three that is checked below.
    for (int n = 0; n < 4; ++n) {
        record.sources.push_back(record.sources.front());
        record.loads.push_back(record.loads.front());
    }
    w->setup().apply_config(record);
    testing::pump_for(std::chrono::milliseconds(150));
    for (wxListBox* list : {w->setup().terminal_list(true), w->setup().terminal_list(false)}) {
        // The toolkit's tree view under the list box is asked directly, since wxListBox itself
        // does not tell how high a line is laid out.
        GtkTreeView* tree = list->m_treeview;
        GtkTreePath* path = gtk_tree_path_new_first();
        GdkRectangle row{};
        // The background area includes the spacing around a row, so these heights add up without
        // gaps. The cell area would leave the spacing out and the division below would not come
        // out even.
        gtk_tree_view_get_background_area(tree, path, nullptr, &row);
        // The path belongs to the caller and must be freed here.
        gtk_tree_path_free(path);
        GdkRectangle seen{};
        gtk_tree_view_get_visible_rect(tree, &seen);
        // Has to be an ASSERT: it leaves the test before a height of zero is used as a divisor.
        ASSERT_GT(row.height, 0);
        // With lines of 24 px, a visible height of 72 passes with remainder 0, while 80 leaves 8
        // px of a fourth line showing.
        EXPECT_EQ(seen.height % row.height, 0) << seen.height << " px of " << row.height << " px lines";
        EXPECT_GE(seen.height / row.height, 3);
    }
}

// Takes a record through the controls and back and expects equality to the last digit, then reads
// typed values, refused values and a zero.
TEST(SetupPane, ReadBackGivesTheRecordItWasGiven) {
    SimulationConfig record;
    record.power_net = "VCC";
    record.return_net = "(ideal reference)";
    record.ideal_ground = false;
    record.adaptive = true;
    // The odd values carry more digits than a short number format keeps. A field that rounded its
    // text to six digits would change this count, the mesh size and rho20 on the way back.
    record.max_nodes = 1234567891;
    record.via_plating = 2.5e-05;
    // Differs from the 0.0005 of the Normal preset only in the eighth digit, which is enough for
    // the accuracy choice to show Custom.
    record.mesh_size = 0.00050000001;
    record.rho20 = 1.7241234567891e-08;
    // An ideal source that still has a resistance of its own. The terminals have no text fields in
    // the pane, yet the read must return them complete, with the return contact.
    record.sources = {Source{"S", "p-j1", 12.0, 0.01, true, 3.0, "p-j1g"}};
    OpenWindow w(record);
    EXPECT_EQ(utf8(w->setup().accuracy_choice()->GetStringSelection()), "Custom");
    EXPECT_EQ(w->setup().read_config(), record);
    EXPECT_EQ(w->setup().read_config(), w->config);

    // Typed values are read in their unit; the record is not touched by a read.
    w->setup().field("via_plating")->SetValue("25");
    // A whole number may be written with an exponent: 1.5e5 is read as 150000.
    w->setup().field("max_nodes")->SetValue("1.5e5");
    SimulationConfig read = w->setup().read_config();
    EXPECT_EQ(read.via_plating, 2.5e-05);
    EXPECT_EQ(read.max_nodes, 150000);
    // The window's record keeps its old count, because read_config returns a record of its own and
    // does not store it.
    EXPECT_EQ(w->config.max_nodes, 1234567891);

    // There are three kinds of refusal: not a number, not finite, not an integer. 1e30 is a whole
    // number but too large for the integer field, and gets the same message as 150000.5.
    const std::pair<const char*, const char*> refused[] = {
        {"150000.5", "Maximum nodes must be an integer."},
        {"1e30", "Maximum nodes must be an integer."},
        {"", "Maximum nodes must be numeric."},
        {"nan", "Maximum nodes must be finite."},
    };
    for (const auto& [typed, message] : refused) {
        w->setup().field("max_nodes")->SetValue(typed);
        try {
            w->setup().read_config();
            // Reached only when the read did not throw; without this line a missing refusal would
            // pass unnoticed.
            ADD_FAILURE() << typed;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
    // Zero is accepted: the read checks that the text is an integer, not that the count makes
    // sense.
    w->setup().field("max_nodes")->SetValue("0");
    EXPECT_EQ(w->setup().read_config().max_nodes, 0);
}

// Applies a record whose two nets are both missing from the board. The apply itself goes through
// with two warnings; the refusal comes at the read.
TEST(SetupPane, ANetTheBoardLacksSelectsNothingWarnsAndFailsTheRead) {
    OpenWindow w;
    SimulationConfig record = w->config;
    record.power_net = "VBUS";
    record.return_net = "AGND";
    w->setup().apply_config(record);
    EXPECT_EQ(w->setup().power_choice()->GetSelection(), wxNOT_FOUND);
    EXPECT_EQ(w->setup().return_choice()->GetSelection(), wxNOT_FOUND);
    const auto lines = log_lines(w.window);
    // The warnings come in a fixed order, power net before return net, so the last two lines of
    // the log are checked by position.
    EXPECT_EQ(lines[lines.size() - 2], "WARNING: The set-up's power net 'VBUS' is not on this board.");
    EXPECT_EQ(lines.back(), "WARNING: The set-up's return net 'AGND' is not on this board.");
    try {
        w->setup().read_config();
        ADD_FAILURE();
    } catch (const ValueError& e) {
        // Both nets are missing, but the read stops at the power net. The message still names VBUS
        // although the choice has no selection, so the name is not taken from the choice.
        EXPECT_EQ(std::string(e.what()), "The power net 'VBUS' is not on this board; choose a power net.");
    }
    // A failed apply still clears the loading flag: edits count afterwards.
    EXPECT_FALSE(w->setup().loading());
}

// Follows a preset from the choice through the mesh field to the record: Fine writes 0.2 mm, read
// as 0.0002 m, and Fast gives 0.001 m. Custom leaves the field as the last preset set it.
TEST(SetupPane, AccuracyPresetsWriteTheMeshField) {
    OpenWindow w;
    choose(w->setup().accuracy_choice(), "Fine");
    EXPECT_EQ(utf8(w->setup().field("mesh_size")->GetValue()), "0.2");
    EXPECT_EQ(w->setup().read_config().mesh_size, 0.0002);
    choose(w->setup().accuracy_choice(), "Custom");
    EXPECT_EQ(utf8(w->setup().field("mesh_size")->GetValue()), "0.2");
    choose(w->setup().accuracy_choice(), "Fast");
    EXPECT_EQ(w->setup().read_config().mesh_size, 0.001);
}

// A wheel turned over a choice, as the toolkit delivers it.
void turn_wheel_down(wxWindow* control) {
    GtkWidget* widget = control->GetHandle();
    GdkEvent* event = gdk_event_new(GDK_SCROLL);
    // gdk_event_free releases the window held by the event, so the event needs a reference of its
    // own. Without it the widget's window would lose one reference too many.
    event->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->scroll.send_event = TRUE;
    event->scroll.time = GDK_CURRENT_TIME;
    event->scroll.direction = GDK_SCROLL_DOWN;
    event->scroll.x = 5;
    event->scroll.y = 5;
    // A newly made event has no device, whereas one from a real wheel has; the seat's pointer is
    // filled in for the code that asks for it.
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    // Delivers the event to this widget alone, without passing it up to the parents. If the pane
    // scrolls afterwards, the choice's own handling must have passed the wheel on.
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

// Scrolling down the pane past the Accuracy choice scrolls the pane; the
// choice, the mesh field and the set-up stay as they were.
TEST(SetupPane, TheWheelOverAChoiceScrollsThePaneAndChangesNothing) {
    OpenWindow w;
    // Low enough that the set-up does not fit and the pane can scroll at all; the ASSERT below
    // stops the test if that no longer holds.
    w->SetSize(wxSize(1200, 700));
    testing::pump_for(std::chrono::milliseconds(100));
    ASSERT_GT(w->sidebar->GetVirtualSize().GetHeight(), w->sidebar->GetClientSize().GetHeight());
    for (wxChoice* choice : {w->setup().accuracy_choice(), w->setup().power_choice(), w->setup().return_choice()}) {
        SCOPED_TRACE(utf8(choice->GetStringSelection()));
        const std::string chosen = utf8(choice->GetStringSelection());
        const SimulationConfig before = w->setup().read_config();
        int x = 0, top = 0, now = 0;
        // Back to the top for each choice, so that any movement shows as a position above 0,
        // whatever the round before left behind.
        w->sidebar->Scroll(0, 0);
        turn_wheel_down(choice);
        testing::pump_for(std::chrono::milliseconds(50));
        // The position comes in scroll steps, not pixels, so the check asks only that it grew.
        w->sidebar->GetViewStart(&x, &now);
        EXPECT_EQ(utf8(choice->GetStringSelection()), chosen);
        EXPECT_TRUE(w->setup().read_config() == before);
        EXPECT_GT(now, top);
    }
    // The toolbar's choices have no pane to scroll: the wheel leaves them be.
    turn_wheel_down(w->runs().controls().tool);
    testing::pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(utf8(w->runs().controls().tool->GetStringSelection()), "Probe");
    // The selection alone could be unchanged while an event had still switched the tool, so the
    // viewer is asked as well.
    EXPECT_EQ(w->viewer->tool, "Probe");
}

TEST(SetupPane, PowerNetChangesResetTerminalsButAskBeforeDroppingEdits) {
    OpenWindow w;
    // Stands in for the user: answers are queued beforehand, and every dialog that comes up is
    // recorded in seen. An empty seen therefore proves that nothing was asked.
    DialogScript script;
    const SimulationConfig before = w->config;
    choose(w->setup().power_choice(), "VCC");  // the net already set: nothing happens
    EXPECT_EQ(w->config, before);
    EXPECT_TRUE(script.seen.empty());

    choose(w->setup().power_choice(), "+3V3");  // the proposal is dropped without asking
    EXPECT_TRUE(script.seen.empty());
    EXPECT_EQ(w->config.power_net, "+3V3");
    ASSERT_EQ(w->config.sources.size(), 1u);
    EXPECT_EQ(w->config.sources[0], (Source{"Source 1", "v-1", 5.0, 0.025, false, 2.0, ""}));
    // On this net source and load land on the same contact, v-1; on VCC further down they get two
    // different ones, p-j1 and p-u2.
    EXPECT_EQ(w->config.loads[0].contact, "v-1");
    EXPECT_EQ(log_lines(w.window).back(),
              "Power net changed; source/load contacts reset to this net. Review before analysis.");
    // The status bar names the chosen net.
    const auto status = [&] { return utf8(w->GetStatusBar()->GetStatusText()); };
    // Builds the expected text from the board's current item count with grouped digits, so 1000
    // items read as 1,000.
    const auto ready = [&](const std::string& net) {
        return "Ready | " + net + " | " + thousands(static_cast<std::int64_t>(w->board->items.size())) +
               " copper items | DC Solver";
    };
    EXPECT_EQ(status(), ready("+3V3"));

    // Changed directly in the record. The source now differs from the proposed one, and that is
    // what makes the next net change ask first.
    w->config.sources[0].voltage = 12.0;  // the user's own source
    script.answer(wxID_NO);
    choose(w->setup().power_choice(), "VCC");
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(w->config.power_net, "+3V3");
    EXPECT_EQ(w->config.sources[0].voltage, 12.0);
    // The choice already showed VCC when the question came up. After No it has to be set back, or
    // the pane would show a net other than the one in the record.
    EXPECT_EQ(utf8(w->setup().power_choice()->GetStringSelection()), "+3V3");
    EXPECT_EQ(status(), ready("+3V3"));
    script.answer(wxID_YES);
    choose(w->setup().power_choice(), "VCC");
    EXPECT_EQ(status(), ready("VCC"));
    EXPECT_EQ(w->config.power_net, "VCC");
    // After Yes the source is a fresh proposal: the 12 V are gone and the contact is one of the
    // new net.
    EXPECT_EQ(w->config.sources[0], (Source{"Source 1", "p-j1", 5.0, 0.025, false, 2.0, ""}));
    EXPECT_EQ(w->config.loads[0].contact, "p-u2");  // the last pad, no return contact

    // A set-up on another net put in place (a simulation switch, a project
    // load) moves the status bar along.
    SimulationConfig other = w->config;
    other.power_net = "+3V3";
    w->setup().apply_config(other);
    EXPECT_EQ(status(), ready("+3V3"));
}

TEST(SetupPane, EditAndRemoveActOnTheSelectedLineOrTheFirst) {
    OpenWindow w;
    DialogScript script;
    // Nothing selected: Edit opens the first entry and Remove takes it.
    const Source first = w->config.sources.at(0);
    // The function acts as the user inside the dialog, and its return value is the dialog's
    // result. accept() stores the outcome as the return code, so passing that code on reports
    // exactly what pressing OK would.
    script.answer([&](wxDialog* d) {
        auto* t = static_cast<TerminalDialog*>(d);
        EXPECT_EQ(utf8(t->controls.at("name")->GetValue()), first.name);
        t->controls.at("voltage")->SetValue("7.5");
        t->accept();
        return t->GetReturnCode();
    });
    // The case under test is the one without a selection; with a line selected the next calls
    // would prove nothing about the fallback to the first entry.
    ASSERT_EQ(w->setup().terminal_list(true)->GetSelection(), wxNOT_FOUND);
    w->setup().edit_terminal(true, "edit");
    ASSERT_EQ(script.seen.size(), 1u);
    ASSERT_EQ(w->config.sources.size(), 1u);
    EXPECT_EQ(w->config.sources[0].voltage, 7.5);
    // No answer is queued for this call, and the count of dialogs stays at one below: Remove does
    // not ask for confirmation.
    w->setup().edit_terminal(true, "remove");
    EXPECT_TRUE(w->config.sources.empty());
    EXPECT_EQ(w->setup().terminal_list(true)->GetCount(), 0u);
    // An empty list: Remove does nothing at all, Edit makes a new entry.
    w->setup().edit_terminal(true, "remove");
    EXPECT_EQ(script.seen.size(), 1u);
    script.answer([](wxDialog* d) {
        auto* t = static_cast<TerminalDialog*>(d);
        EXPECT_EQ(utf8(t->controls.at("name")->GetValue()), "Source");
        t->accept();
        return t->GetReturnCode();
    });
    w->setup().edit_terminal(true, "edit");
    ASSERT_EQ(script.seen.size(), 2u);
    ASSERT_EQ(w->config.sources.size(), 1u);
    EXPECT_EQ(w->config.sources[0].name, "Source");
    w->config.sources[0] = first;
    // Writing to the record does not change the list on the screen; it has to be refilled before
    // the next steps use its lines.
    w->setup().refresh_terminals();
    script.seen.clear();

    // Add a second source through the dialog.
    script.answer([](wxDialog* d) {
        auto* t = static_cast<TerminalDialog*>(d);
        EXPECT_EQ(utf8(t->GetTitle()), "Edit source");
        EXPECT_EQ(utf8(t->controls.at("name")->GetValue()), "Source");
        // A new entry starts with the text 5, whereas a stored voltage of 5.0 is shown as 5.0 when
        // its entry is edited.
        EXPECT_EQ(utf8(t->controls.at("voltage")->GetValue()), "5");
        EXPECT_EQ(utf8(t->contact->GetString(0)), "J1.1  (5.00, 7.25 mm)");
        // The spaces around the name are there to be trimmed: the stored name is Aux.
        t->controls.at("name")->SetValue("  Aux  ");
        t->controls.at("voltage")->SetValue("3.3");
        t->contact->SetSelection(1);
        // Entry 0 of the return list is the ideal ground, so the return contacts start at 1 and
        // index 2 is the second of them, p-u2g. The contact list has no such first entry, and its
        // index 1 is the second contact, p-r1.
        t->return_contact->SetSelection(2);
        t->accept();
        return t->GetReturnCode();
    });
    w->setup().edit_terminal(true, "add");
    ASSERT_EQ(w->config.sources.size(), 2u);
    EXPECT_EQ(w->config.sources[1], (Source{"Aux", "p-r1", 3.3, 0.025, false, 2.0, "p-u2g"}));
    EXPECT_EQ(utf8(w->setup().terminal_list(true)->GetString(1)), "R1.1 · 3.3 V · 25 mΩ");
    // Every change refills the list and drops the selection, so a further Edit without a new
    // selection would act on the first line, not on the one just added.
    EXPECT_EQ(w->setup().terminal_list(true)->GetSelection(), wxNOT_FOUND);

    // Edit the second line; a cancelled dialog changes nothing.
    w->setup().terminal_list(true)->SetSelection(1);
    script.answer([](wxDialog* d) {
        auto* t = static_cast<TerminalDialog*>(d);
        EXPECT_EQ(utf8(t->controls.at("voltage")->GetValue()), "3.3");
        // The dialog takes the resistance in mΩ: 0.025 Ω is shown as 25.0.
        EXPECT_EQ(utf8(t->controls.at("resistance")->GetValue()), "25.0");
        return wxID_CANCEL;
    });
    w->setup().edit_terminal(true, "edit");
    EXPECT_EQ(w->config.sources[1].voltage, 3.3);

    w->setup().terminal_list(true)->SetSelection(1);
    w->setup().edit_terminal(true, "remove");
    ASSERT_EQ(w->config.sources.size(), 1u);
    EXPECT_EQ(w->config.sources[0].name, "Source 1");
    EXPECT_EQ(w->setup().terminal_list(true)->GetSelection(), wxNOT_FOUND);  // the selection went with the refresh

    // A net without contacts: an information box and no dialog.
    choose(w->setup().power_choice(), "GND");
    script.seen.clear();
    // Names the net in the record itself, so the check below does not depend on how the choice
    // above was handled.
    w->config.power_net = "GND";
    // Works on a copy of the board and swaps it in, which leaves the original, possibly held
    // elsewhere, with its contacts.
    auto board = std::make_shared<BoardData>(*w->board);
    board->contacts.clear();
    w->board = board;
    w->setup().edit_terminal(false, "add");
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].message, "This net has no pad or via contacts.");
}

TEST(TerminalDialog, AcceptsAndRefusesFieldSets) {
    OpenWindow w;
    // The first three contacts of the board serve as those of the selected net and the next two as
    // those of the return net; expected ids such as p-j1 rely on this order.
    const std::vector<Contact> contacts(w->board->contacts.begin(), w->board->contacts.begin() + 3);
    const std::vector<Contact> returns(w->board->contacts.begin() + 3, w->board->contacts.begin() + 5);
    // One filled-in dialog and its expected result. The texts replace single defaults, so a case
    // changes just what it is about. An empty message means accepted; then the entry matching the
    // source flag is compared, and the other one is left at its default.
    struct Case {
        const char* name;
        bool source;
        std::map<std::string, std::string> texts;
        const char* kind;  // loads
        bool ideal;        // sources
        const char* message;  // "" when accepted
        Source accepted_source{};
        Load accepted_load{};
    };
    // Being ideal lifts the demand on the resistance, not on the current limit, so a zero limit is
    // still refused. A field the chosen kind does not use may hold unreadable text: the value from
    // before stays, 0.025 or 2.0 here. If its text can be read, it is stored, as the zero power of
    // a constant-current load shows.
    const Case cases[] = {
        {"default source", true, {}, nullptr, false, "", {"Source", "p-j1", 5.0, 0.025, false, 2.0, ""}},
        {"blank name", true, {{"name", "   "}}, nullptr, false, "Enter a source or load name."},
        {"voltage text", true, {{"voltage", "five"}}, nullptr, false, "Voltage must be numeric."},
        {"resistance text", true, {{"resistance", "x"}}, nullptr, false, "Resistance must be numeric."},
        {"limit not finite", true, {{"max_current", "inf"}}, nullptr, false, "Current limit must be finite."},
        {"zero resistance", true, {{"resistance", "0"}}, nullptr, false,
         "Resistance and current warning limit must be positive, or explicitly select Ideal Source."},
        {"zero limit, ideal", true, {{"max_current", "0"}}, nullptr, true,
         "Resistance and current warning limit must be positive, or explicitly select Ideal Source."},
        {"ideal with text in resistance", true, {{"resistance", "n/a"}}, nullptr, true, "",
         {"Source", "p-j1", 5.0, 0.025, true, 2.0, ""}},
        {"negative voltage", true, {{"voltage", "-5"}}, nullptr, false, "",
         {"Source", "p-j1", -5.0, 0.025, false, 2.0, ""}},
        {"default load", false, {}, "Constant Current", false, "", {},
         {"Load", "p-j1", 2.0, "", LOAD_CONSTANT_CURRENT, 2.5, 10.0}},
        {"power load, bad disabled current", false, {{"current", "lots"}}, "Constant Power", false, "", {},
         {"Load", "p-j1", 2.0, "", LOAD_CONSTANT_POWER, 2.5, 10.0}},
        {"current load, bad current", false, {{"current", "lots"}}, "Constant Current", false,
         "Current must be numeric."},
        {"zero current and power", false, {{"current", "0"}, {"power", "0"}}, "Constant Current", false, "", {},
         {"Load", "p-j1", 0.0, "", LOAD_CONSTANT_CURRENT, 2.5, 0.0}},
        {"zero resistance load", false, {{"resistance", "0"}}, "Constant Resistance", false,
         "Current and power must be nonnegative; load resistance must be positive."},
        {"negative power", false, {{"power", "-1"}}, "Constant Power", false,
         "Current and power must be nonnegative; load resistance must be positive."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new script for each case, so seen starts empty and holds the messages of this case
        // alone.
        DialogScript script;
        // Two null entries mean a new terminal: the dialog starts from its defaults.
        TerminalDialog dialog(w.window, contacts, c.source, nullptr, nullptr, returns);
        for (const auto& [key, text] : c.texts) dialog.controls.at(key)->SetValue(u8(text));
        if (c.source) {
            dialog.ideal->SetValue(c.ideal);
            // Ticking the box from code sends no event, so the dialog has to be told separately
            // that the source is now ideal or finite.
            wxCommandEvent tick(wxEVT_CHECKBOX, dialog.ideal->GetId());
            tick.SetEventObject(dialog.ideal);
            dialog.ideal->GetEventHandler()->ProcessEvent(tick);
        } else {
            choose(dialog.kind, c.kind);
        }
        dialog.accept();
        if (*c.message) {
            ASSERT_EQ(script.seen.size(), 1u);
            EXPECT_EQ(script.seen[0].message, c.message);
            // A refusal must leave neither entry behind, since a caller could otherwise take up a
            // half-checked one.
            EXPECT_FALSE(dialog.source_entry || dialog.load_entry);
        } else {
            // The message is evaluated only when the check fails, and then seen has at least one
            // element, so index 0 exists.
            EXPECT_TRUE(script.seen.empty()) << script.seen[0].message;
            EXPECT_EQ(dialog.GetReturnCode(), wxID_OK);
            if (c.source) {
                ASSERT_TRUE(dialog.source_entry);
                EXPECT_EQ(*dialog.source_entry, c.accepted_source);
            } else {
                ASSERT_TRUE(dialog.load_entry);
                EXPECT_EQ(*dialog.load_entry, c.accepted_load);
            }
        }
    }
}

TEST(TerminalDialog, EditingKeepsWhatTheFieldsCannotShow) {
    OpenWindow w;
    const std::vector<Contact> contacts(w->board->contacts.begin(), w->board->contacts.begin() + 3);
    const std::vector<Contact> returns(w->board->contacts.begin() + 3, w->board->contacts.begin() + 5);
    // An ideal source keeps its resistance for when it is made finite again;
    // a contact off the selected net stays selected as it is.
    const Source ideal{"Main", "elsewhere", 5.0, 0.04, true, 2.0, "far-gnd"};
    TerminalDialog dialog(w.window, contacts, true, &ideal, nullptr, returns);
    // The dialog adds an entry for the unknown contact. Without it, OK would have to store another
    // contact or none.
    EXPECT_EQ(utf8(dialog.contact->GetStringSelection()), "elsewhere (not on selected net)");
    EXPECT_EQ(utf8(dialog.return_contact->GetStringSelection()), "far-gnd (not on selected net)");
    EXPECT_FALSE(dialog.controls.at("resistance")->IsEnabled());
    EXPECT_EQ(utf8(dialog.controls.at("voltage")->GetValue()), "5.0");
    EXPECT_EQ(utf8(dialog.controls.at("resistance")->GetValue()), "40.0");
    dialog.accept();
    ASSERT_TRUE(dialog.source_entry);
    EXPECT_EQ(*dialog.source_entry, ideal);

    const Load load{"L", "p-u2", 1.5, "", LOAD_CONSTANT_RESISTANCE, 4.0, 7.0};
    TerminalDialog load_dialog(w.window, contacts, false, nullptr, &load, returns);
    EXPECT_EQ(utf8(load_dialog.kind->GetStringSelection()), "Constant Resistance");
    EXPECT_FALSE(load_dialog.controls.at("current")->IsEnabled());
    EXPECT_TRUE(load_dialog.controls.at("resistance")->IsEnabled());
    EXPECT_EQ(utf8(load_dialog.return_contact->GetStringSelection()), "Ideal ground / unassigned");
    // Power does not apply to a constant-resistance load, so the unreadable text is passed over
    // and the stored 7.0 comes back.
    load_dialog.controls.at("power")->SetValue("?");
    load_dialog.accept();
    ASSERT_TRUE(load_dialog.load_entry);
    EXPECT_EQ(*load_dialog.load_entry, load);
}

TEST(TerminalDialog, AContactNamedByItsLabelSelectsItsOwnEntry) {
    OpenWindow w;
    const std::vector<Contact> contacts(w->board->contacts.begin(), w->board->contacts.begin() + 3);
    const std::vector<Contact> returns(w->board->contacts.begin() + 3, w->board->contacts.begin() + 5);
    // Contacts are given by label here, R1.1 and U2.2, where the other tests use ids such as p-r1.
    // The dialog has to find the same contacts either way.
    const Source source{"Main", "R1.1", 5.0, 0.025, false, 2.0, "U2.2"};
    const Load load{"L", "U2.1", 1.5, "J1.2", LOAD_CONSTANT_CURRENT, 2.5, 10.0};
    for (const bool is_source : {true, false}) {
        SCOPED_TRACE(is_source ? "source" : "load");
        TerminalDialog dialog(w.window, contacts, is_source, is_source ? &source : nullptr,
                              is_source ? nullptr : &load, returns);
        EXPECT_EQ(utf8(dialog.contact->GetStringSelection()),
                  is_source ? "R1.1  (10.00, 10.00 mm)" : "U2.1  (30.00, 20.00 mm)");
        EXPECT_EQ(dialog.contact->GetCount(), contacts.size()) << "no entry for a contact off the net";
        EXPECT_EQ(utf8(dialog.return_contact->GetStringSelection()), is_source ? "U2.2" : "J1.2");
        // One more than the return contacts, for the ideal ground entry at the top; a label that
        // was not recognised would have added another.
        EXPECT_EQ(dialog.return_contact->GetCount(), returns.size() + 1);
        // OK keeps the set-up's own names; another choice is stored by id.
        dialog.accept();
        if (is_source) {
            ASSERT_TRUE(dialog.source_entry);
            EXPECT_EQ(*dialog.source_entry, source);
        } else {
            ASSERT_TRUE(dialog.load_entry);
            EXPECT_EQ(*dialog.load_entry, load);
        }
        dialog.contact->SetSelection(0);
        // Picks the return contact that is not selected yet: the source had U2.2 at index 2 and
        // takes 1, the load had J1.2 at index 1 and takes 2. An unchanged selection would keep the
        // label and show nothing about ids.
        dialog.return_contact->SetSelection(is_source ? 1 : 2);
        // The same dialog is accepted a second time; the new entry replaces the one from the first
        // OK.
        dialog.accept();
        EXPECT_EQ(is_source ? dialog.source_entry->contact : dialog.load_entry->contact, "p-j1");
        EXPECT_EQ(is_source ? dialog.source_entry->return_contact : dialog.load_entry->return_contact,
                  is_source ? "p-j1g" : "p-u2g");
    }
}

TEST(SetupDocuments, SavedFromTheWindowAndLoadedBackWithTheViewState) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / "railvane_setup_documents_test";
    // Clears what an earlier run may have left, because an ASSERT that fails further down returns
    // before the clean-up at the end.
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Given without an ending on purpose: saving appends .kitrel.json, as the log line and the
    // file on disk show.
    const std::string path = (folder / "power").string();
    OpenWindow w;
    w->setup().field("copper_thickness")->SetValue("70");
    w->setup().ground_check()->SetValue(false);
    w->runs().set_mode(DisplayMode::ViaCurrent);
    for (auto& [id, box] : w->runs().controls().layer_checks) box->SetValue(id == 31 || id == 0);
    // Setting the boxes from code sends no events, so the change is announced by a direct call.
    // The same goes for the invert box and set_display below.
    w->runs().change_layers();
    w->runs().controls().view_checks.at("invert")->SetValue(true);
    w->runs().set_display("invert", true);
    w->viewer->manual_scale = std::make_pair(0.5, 3.0);
    // Set-up and view are noted before saving; both are the yardstick for what the loaded document
    // has to bring back.
    const SimulationConfig saved = w->setup().read_config();
    const Json saved_view = w->engineering().visualization();
    // Layers are listed by ascending id, and only those whose boxes are ticked.
    EXPECT_EQ(saved_view["layers"], Json::array({0, 31}));
    DialogScript script;
    // Plays the file dialog: sets the path a user would type and returns OK.
    script.answer([&](wxDialog* d) {
        static_cast<wxFileDialog*>(d)->SetPath(u8(path));
        return wxID_OK;
    });
    w->engineering().save_configuration();
    EXPECT_EQ(log_lines(w.window).back(), "Project saved: " + path + ".kitrel.json");
    ASSERT_TRUE(fs::exists(path + ".kitrel.json"));

    // Another set-up and view, then the document back (the unsaved edits are
    // given up when asked).
    SimulationConfig other = saved;
    other.copper_thickness = 1.8e-05;
    other.ideal_ground = true;
    w->setup().apply_config(other);
    w->runs().set_mode(DisplayMode::Voltage);
    w->runs().controls().view_checks.at("invert")->SetValue(false);
    w->runs().set_display("invert", false);
    script.answer([&](wxDialog* d) {
        static_cast<wxFileDialog*>(d)->SetPath(u8(path + ".kitrel.json"));
        return wxID_OK;
    });
    // Answers are used in the order they were queued: first the file dialog, then the question
    // about the unsaved edits.
    script.answer(wxID_YES);
    w->engineering().load_configuration();
    EXPECT_EQ(log_lines(w.window).back(), "Project loaded: " + path + ".kitrel.json");
    EXPECT_EQ(w->setup().read_config(), saved);
    EXPECT_EQ(w->engineering().visualization(), saved_view);

    // A document whose power net the board lacks is refused before anything changes.
    SimulationConfig foreign = saved;
    foreign.power_net = "VBUS";
    // Written straight to disk, because the window could not produce this document: its read
    // refuses a power net that the board lacks.
    save_config(folder / "foreign.kitrel.json", foreign);
    script.answer([&](wxDialog* d) {
        static_cast<wxFileDialog*>(d)->SetPath(u8((folder / "foreign.kitrel.json").string()));
        return wxID_OK;
    });
    // Only the file dialog has an answer queued. The net is checked before any question about
    // unsaved edits comes up.
    w->engineering().load_configuration();
    EXPECT_EQ(script.seen.back().message, "Simulation power net does not exist on this board.");
    EXPECT_EQ(w->setup().read_config(), saved);

    // An unreadable field stops the save before any dialog opens.
    const std::size_t dialogs = script.seen.size();
    w->setup().field("alpha")->SetValue("fast");
    w->engineering().save_configuration();
    ASSERT_EQ(script.seen.size(), dialogs + 1);
    EXPECT_EQ(script.seen.back().message, "Temperature coefficient (/°C) must be numeric.");
    fs::remove_all(folder);
}

}  // namespace
}  // namespace ostrilo::gui
