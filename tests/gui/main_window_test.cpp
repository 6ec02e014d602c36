// The window shell on a board built in code: construction, menus, the pane
// toggles and F11, the log and error display, the file dialogs, about,
// closing, and the desktop command line's error box.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/listbox.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/splitter.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "board_fixture.hpp"
#include "dialog_script.hpp"
#include "gui/banner/widget.hpp"
#include "gui/courier.hpp"
#include "gui/critique.hpp"
#include "gui/cockpit/default_config.hpp"
#include "gui/cockpit/gui_app.hpp"
#include "gui/cockpit.hpp"
#include "gui/cockpit/terminal_dialog.hpp"
#include "gui_test.hpp"

namespace ostrilo::gui {
namespace {

using testing::DialogScript;

// Keeps one shown window for the length of a scope. The window is created by MainWindow::open and
// given up through Destroy(), so the pointer must not be used once the scope ends. Helpers take
// w.window and not the holder: a copy of the holder would destroy the same window a second time.
struct OpenWindow {
    MainWindow* window;
    explicit OpenWindow(std::shared_ptr<const BoardData> board = testing::fixture_board(),
                        std::optional<SimulationConfig> config = std::nullopt,
                        std::optional<std::string> original = std::nullopt) {
        window = MainWindow::open(board, config, BoardOrigin{board->filename, original});
        window->Show();
        // Show() alone does not guarantee that the window is already on screen, so the event loop
        // has to run. The further 50 ms let size and layout events that are still queued take
        // effect; without them a test could read sash positions and pane heights that are about to
        // change.
        testing::pump_until([&] { return window->IsShownOnScreen(); });
        testing::pump_for(std::chrono::milliseconds(50));
    }
    ~OpenWindow() {
        // With the flag set, show_error() and log() do nothing, so late work reaching them during
        // teardown opens no box. Destroy() only queues a top-level window for deletion, and the
        // pump afterwards gives wx the idle time to carry it out before the next test starts.
        window->closed = true;
        window->Destroy();
        testing::pump_for(std::chrono::milliseconds(20));
    }
    MainWindow* operator->() const { return window; }
};

// Splits the messages text at its newlines. A newline at the very end adds no empty entry, so
// back() is the last line written. An empty log gives an empty vector, so callers using front() or
// back() rely on the lines written when the window opens.
std::vector<std::string> log_lines(const MainWindow* window) {
    std::vector<std::string> lines;
    std::istringstream in(utf8(window->messages->GetValue()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(MainWindowShell, OpensWithTitleSizesHeaderStatusAndLog) {
    const auto board = testing::fixture_board();
    // Opened without the holder, because the holder would show it. Such a window has to be
    // destroyed and pumped by hand.
    MainWindow* hidden = MainWindow::open(board, std::nullopt, BoardOrigin{board->filename, std::nullopt});
    EXPECT_FALSE(hidden->IsShown());  // whoever builds it shows it
    hidden->Destroy();
    testing::pump_for(std::chrono::milliseconds(20));

    OpenWindow w(board);
    EXPECT_EQ(utf8(w->GetTitle()), "Railvane by Brastoke");
    EXPECT_EQ(w->GetSize(), wxSize(1480, 980));
    EXPECT_EQ(w->GetMinSize(), wxSize(1040, 720));
    // The status bar groups the digits of the count (1,000), while the log line checked below
    // writes the same count plain (1000), so neither text can stand in for the other.
    EXPECT_EQ(utf8(w->GetStatusBar()->GetStatusText()), "Ready | VCC | 1,000 copper items | DC Solver");
    EXPECT_EQ(utf8(w->header().title()->GetLabel()), "Railvane");
    EXPECT_EQ(utf8(w->header().subtitle()->GetLabel()), "by Brastoke");
    EXPECT_EQ(utf8(w->header().version()->GetLabel()), "Version 1.1");
    EXPECT_EQ(utf8(w->header().kicad()->GetLabel()), "KiCad railvane-kicad-reader 1.1");
    EXPECT_EQ(utf8(w->header().detail()->GetLabel()), "DC POWER INTEGRITY");
    EXPECT_EQ(w->header().title()->GetFont().GetPointSize(), 16);
    EXPECT_EQ(w->header().subtitle()->GetForegroundColour(), wxColour(0xa2, 0xb1, 0xc4));
    EXPECT_EQ(w->sidebar->GetBackgroundColour(), wxColour(0x19, 0x24, 0x34));
    EXPECT_EQ(w->runs().controls().analyze->GetBackgroundColour(), wxColour(0x14, 0x7c, 0x75));
    // The slot is compared with a size in device-independent pixels, converted for the window's
    // display, and only as a lower bound: the layout may give it more.
    EXPECT_GE(w->header().banner_slot()->GetSize().x, w->FromDIP(180));
    EXPECT_EQ(w->splitter->GetSashPosition(), 300);
    EXPECT_EQ(w->splitter->GetMinimumPaneSize(), 270);
    EXPECT_FALSE(w->runs().running() || w->closed || w->setup().loading() || w->runs().cancel_event()->is_set());
    // The window was opened with std::nullopt as its configuration, so it must have made the
    // default one for this very board.
    EXPECT_EQ(w->config, default_config(*board));
    // The whole log is compared, so an extra, missing or reordered line at opening fails here and
    // not only a changed text.
    EXPECT_EQ(log_lines(w.window),
              (std::vector<std::string>{
                  "Board: /boards/power.kicad_pcb",
                  "Read 1000 copper items, 6 contacts, 3 barrels. Geometry uses PCB coordinates.",
                  "WARNING: Zone GND on B.Cu is not filled.",
                  "WARNING: The board outline is open.",
                  "Model: DC resistive conduction; CC, R and P loads; ideal or finite return with paired "
                  "finite-area terminals. No AC, switching-noise or thermal prediction. Mesh throughput is "
                  "advanced local information; use cross sections for conductor current.",
              }));
    // A wider frame widens only the run pane.
    w->SetSize(wxSize(1700, 980));
    // The splitter learns of the new size through events, hence the pump. The frame grew by 220
    // pixels, from 1480 to 1700, and a sash still at 300 shows that the left pane took none of
    // them.
    testing::pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(w->splitter->GetSashPosition(), 300);
}

TEST(MainWindowShell, KiCadVersionAndBoardNameComeFromThePlugInWhenGiven) {
    // The variable belongs to the whole process. It must be set before the window is built and is
    // removed straight after, so that later tests get the header text for an unset variable. The
    // label read below still shows 7.0.11, as it was filled in while the window opened.
    setenv("OSTRILO_KICAD_VERSION", "7.0.11", 1);
    OpenWindow w(testing::fixture_board(false), std::nullopt, std::string("/home/u/p/power.kicad_pcb"));
    unsetenv("OSTRILO_KICAD_VERSION");
    EXPECT_EQ(utf8(w->header().kicad()->GetLabel()), "KiCad 7.0.11");
    // The log names the original path handed in with the board, not the board's own file name,
    // /boards/power.kicad_pcb, that the first test sees when no original is given.
    EXPECT_EQ(log_lines(w.window).front(), "Board: /home/u/p/power.kicad_pcb");
}

TEST(MainWindowShell, MenusInOrderWithLabelsAndAccelerators) {
    OpenWindow w;
    wxMenuBar* bar = w->GetMenuBar();
    ASSERT_EQ(bar->GetMenuCount(), 4u);
    std::vector<std::vector<std::string>> menus;
    for (unsigned i = 0; i < bar->GetMenuCount(); ++i) {
        std::vector<std::string> labels{utf8(bar->GetMenuLabelText(i))};
        // GetItemLabel() returns the raw label, with its accelerator after a tab and a literal
        // ampersand doubled, so the expected lists hold "\tCtrl+R" and "Help && Feedback…".
        // GetItemLabelText(), used further down, strips both, which turns the latter into "Help &
        // Feedback…".
        for (wxMenuItem* item : bar->GetMenu(i)->GetMenuItems())
            labels.push_back(item->IsSeparator() ? "---" : utf8(item->GetItemLabel()));
        menus.push_back(labels);
    }
    EXPECT_EQ(menus, (std::vector<std::vector<std::string>>{
                         {"File", "Reload board\tCtrl+R", "Load configuration…\tCtrl+O", "Save configuration…\tCtrl+S",
                          "Capture PCB image…", "Export HTML report…", "Export CSV tables…", "---", "Close"},
                         {"Engineering", "Convergence Analysis…", "PCB Context…", "Display options…",
                          "Representative peak…", "Via Current view", "Store completed result as A",
                          "New named simulation…"},
                         {"View", "Simulation Setup", "Results Panel", "Maximize PCB View\tF11"},
                         {"Help", "Help && Feedback…", "About / model assumptions"},
                     }));
    wxMenu* help = bar->GetMenu(3);
    EXPECT_EQ(utf8(help->GetMenuItems()[0]->GetItemLabelText()), "Help & Feedback…");
    EXPECT_EQ(help->GetMenuItems()[1]->GetId(), wxID_ABOUT);
    EXPECT_EQ(bar->GetMenu(0)->GetMenuItems().back()->GetId(), wxID_EXIT);
    EXPECT_TRUE(w->panes().setup_item()->IsChecked());
    EXPECT_TRUE(w->panes().results_item()->IsChecked());
    EXPECT_FALSE(w->panes().maximize_item()->IsChecked());
    // An ASSERT, because the lines below index up to 4 and would read past the end of a shorter
    // list.
    ASSERT_EQ(w->mutation_menu_items.size(), 5u);
    EXPECT_EQ(utf8(w->mutation_menu_items[2]->GetItemLabelText()), "Save configuration…");
    EXPECT_EQ(utf8(w->mutation_menu_items[3]->GetItemLabelText()), "Convergence Analysis…");
    EXPECT_EQ(utf8(w->mutation_menu_items[4]->GetItemLabelText()), "New named simulation…");
    // GetAccel() hands over a newly made entry, or null when the item has no accelerator. The
    // caller has to delete it, so it goes straight into a unique_ptr.
    std::unique_ptr<wxAcceleratorEntry> f11(w->panes().maximize_item()->GetAccel());
    ASSERT_TRUE(f11);
    EXPECT_EQ(f11->GetKeyCode(), WXK_F11);
}

// What the user can see of the layout. The button labels name what a click would do next, so they
// run against the flags: setup == true goes with "Hide Setup", and setup == false with "Show
// Setup".
struct PaneState {
    bool setup, results, maximized;
    std::string setup_label, results_label;
};

// Takes the two pane flags from the splitters themselves and also checks that the View menu's
// marks agree with them, so each expect_state() call tests both. The maximized flag has no
// splitter to compare with and is read from its menu mark alone.
PaneState pane_state(const MainWindow* w) {
    EXPECT_EQ(w->panes().setup_item()->IsChecked(), w->splitter->IsSplit());
    EXPECT_EQ(w->panes().results_item()->IsChecked(), w->workspace_split->IsSplit());
    return {w->splitter->IsSplit(), w->workspace_split->IsSplit(), w->panes().maximize_item()->IsChecked(),
            utf8(w->panes().setup_button()->GetLabel()), utf8(w->panes().results_button()->GetLabel())};
}

// Compares field by field, so that a failure names the part of the layout that is wrong.
void expect_state(const MainWindow* w, PaneState expected) {
    const PaneState s = pane_state(w);
    EXPECT_EQ(s.setup, expected.setup);
    EXPECT_EQ(s.results, expected.results);
    EXPECT_EQ(s.maximized, expected.maximized);
    EXPECT_EQ(s.setup_label, expected.setup_label);
    EXPECT_EQ(s.results_label, expected.results_label);
}

TEST(MainWindowShell, PaneTogglesAndMaximizeKeepSizesAndMarks) {
    OpenWindow w;
    // Showing or hiding a pane changes sizes that are final only after the event loop has run, so
    // the steps below that read sizes settle first.
    const auto settle = [] { testing::pump_for(std::chrono::milliseconds(40)); };
    expect_state(w.window, {true, true, false, "Hide Setup", "Hide Results"});
    EXPECT_EQ(utf8(w->panes().setup_button()->GetToolTipText()), "Hide simulation setup");

    // Moves the sash away from its opening position of 300. Getting 420 back after hiding and
    // showing the pane then proves that the width was remembered and not reset to the default.
    w->splitter->SetSashPosition(420);
    settle();
    w->panes().toggle_setup();
    settle();
    expect_state(w.window, {false, true, false, "Show Setup", "Hide Results"});
    EXPECT_EQ(utf8(w->panes().setup_button()->GetToolTipText()), "Restore simulation setup");
    // A splitter that is not split has no sash to ask, so the width of the hidden pane has to come
    // from the panes' own snapshot.
    EXPECT_EQ(w->panes().snapshot().setup_width, 420);
    w->panes().toggle_setup();
    settle();
    EXPECT_EQ(w->splitter->GetSashPosition(), 420);

    // Measured and not written as a number, since the height left for the notebook depends on the
    // platform's menu, status bar and fonts. The sash is at 420 by now, and both values must
    // survive the F11 round trip below.
    const int notebook_height = w->notebook->GetSize().y;
    w->panes().toggle_results();
    settle();
    expect_state(w.window, {true, false, false, "Hide Setup", "Show Results"});
    EXPECT_EQ(utf8(w->panes().results_button()->GetToolTipText()), "Restore bottom results");
    EXPECT_EQ(w->panes().snapshot().results_height, notebook_height);
    w->panes().toggle_results();
    settle();
    EXPECT_EQ(w->notebook->GetSize().y, notebook_height);

    // F11 twice gives back the layout before it.
    w->panes().maximize_board_view();
    settle();
    // Maximizing hides both panes at once, so both buttons turn to "Show", and only now is the F11
    // item marked.
    expect_state(w.window, {false, false, true, "Show Setup", "Show Results"});
    w->panes().maximize_board_view();
    settle();
    expect_state(w.window, {true, true, false, "Hide Setup", "Hide Results"});
    EXPECT_EQ(w->splitter->GetSashPosition(), 420);
    EXPECT_EQ(w->notebook->GetSize().y, notebook_height);

    // F11, then a pane toggle: the memo goes, the next F11 maximises again.
    w->panes().maximize_board_view();
    settle();
    // Sent through the button's event handler, as a real click would be, so the binding is tested
    // along with the toggle. ProcessEvent() runs the handler before it returns.
    wxCommandEvent click(wxEVT_BUTTON, w->panes().setup_button()->GetId());
    click.SetEventObject(w->panes().setup_button());
    w->panes().setup_button()->GetEventHandler()->ProcessEvent(click);
    settle();
    // Only the pane that was clicked comes back. Results stay hidden, because the toggle works
    // from the maximized layout and does not restore the one before it, and the F11 mark is
    // cleared. The set-up pane still returns at its width of 420.
    expect_state(w.window, {true, false, false, "Hide Setup", "Show Results"});
    EXPECT_EQ(w->splitter->GetSashPosition(), 420);
    w->panes().maximize_board_view();
    settle();
    expect_state(w.window, {false, false, true, "Show Setup", "Show Results"});
    w->panes().maximize_board_view();
    settle();
    // The second press returns to the layout that held just before the latest F11: set-up shown,
    // results hidden. Had the older memo survived the toggle, both panes would be back here.
    expect_state(w.window, {true, false, false, "Hide Setup", "Show Results"});

    // F11 with both panes hidden changes only the mark.
    w->panes().toggle_setup();
    settle();
    w->panes().maximize_board_view();
    // There is no settling in these last steps: the panes are hidden already, so no size changes
    // and the mark is set at once.
    expect_state(w.window, {false, false, true, "Show Setup", "Show Results"});
    w->panes().maximize_board_view();
    expect_state(w.window, {false, false, false, "Show Setup", "Show Results"});
}

TEST(MainWindowShell, HeaderHoldsTheHelpButtonAndTheBannerOfItsClient) {
    {
        OpenWindow w;
        // The header hands out its button through a more general type, so the cast checks which
        // control was really built. The ASSERT after it keeps a failed cast from being
        // dereferenced.
        auto* help = dynamic_cast<HelpButton*>(w->header().help_button());
        ASSERT_NE(help, nullptr);
        EXPECT_EQ(utf8(help->GetName()), "Help, Bug Report & Feedback");
        EXPECT_EQ(utf8(help->GetToolTipText()), "Help, Bug Report & Feedback");
        auto* banner = dynamic_cast<BannerWidget*>(w->header().banner());
        ASSERT_NE(banner, nullptr);
        // No client given: the window made one and keeps it for a reload.
        ASSERT_NE(w->clients.banner, nullptr);
        EXPECT_EQ(banner->client, w->clients.banner);
        EXPECT_EQ(banner->GetParent(), w->header().banner_slot());
        // The service is off in tests: the first fetch ends at once with the
        // placeholder, and the timer keeps running.
        testing::pump_until([&] { return !banner->busy; });
        EXPECT_FALSE(banner->busy);
        EXPECT_EQ(banner->banner, nullptr);
        EXPECT_TRUE(banner->timer.IsRunning());
        EXPECT_EQ(banner->GetSize().x, w->header().banner_slot()->GetClientSize().x);
        EXPECT_GE(banner->GetSize().y, w->FromDIP(HEADER_BANNER_HEIGHT));
    }
    auto given = std::make_shared<BannerClient>();
    const auto board = testing::fixture_board(false);
    // ServiceClients takes the banner client first and the feedback client second. Only the
    // banner's is given here, and both the window and its widget must hold that same object, not a
    // new one. The window is never shown, so it is destroyed by hand.
    MainWindow* w = MainWindow::open(board, std::nullopt, BoardOrigin{board->filename, std::nullopt},
                                     ServiceClients{given, nullptr});
    EXPECT_EQ(w->clients.banner, given);
    EXPECT_EQ(dynamic_cast<BannerWidget*>(w->header().banner())->client, given);
    w->Destroy();
    testing::pump_for(std::chrono::milliseconds(20));
}

// What one opening of the feedback dialog was given.
struct FeedbackOpening {
    std::shared_ptr<FeedbackClient> client;
    Json software;
    bool send_enabled = false;
    std::string status;
    // Filled by calling the dialog's provider while the dialog is up, so it tells the window's
    // state at that moment. It keeps its default value when the dialog has no provider.
    Json diagnostics;
};

// Opens the dialog through the help button (or the Help menu) and records it.
FeedbackOpening open_feedback_from(MainWindow* w, bool menu) {
    DialogScript script;
    FeedbackOpening seen;
    // The answer must be queued before the event below is sent, because the dialog is opened and
    // answered inside that one call. Everything needed is copied into `seen` here, since the
    // dialog is not used after its answer.
    script.answer([&](wxDialog* d) {
        auto* dialog = dynamic_cast<FeedbackDialog*>(d);
        // The ASSERT macros work only in functions returning void, and this lambda returns a
        // button id. So a dialog of another type is reported and then cancelled by hand, before
        // anything is read through the null pointer.
        EXPECT_NE(dialog, nullptr);
        if (!dialog) return wxID_CANCEL;
        EXPECT_EQ(dialog->GetParent(), w);
        seen.client = dialog->client;
        seen.software = dialog->software_info;
        seen.send_enabled = dialog->send_button->IsEnabled();
        seen.status = dialog->status_text;
        if (dialog->diagnostics_provider) seen.diagnostics = dialog->diagnostics_provider();
        return wxID_CANCEL;
    });
    if (menu) {
        // The menu is found by its title, and its first item is the help entry. The pick is sent
        // to the window by the item's id, whereas the other branch sends its click to the button
        // itself.
        wxMenu* help = w->GetMenuBar()->GetMenu(w->GetMenuBar()->FindMenu("Help"));
        wxCommandEvent pick(wxEVT_MENU, help->GetMenuItems()[0]->GetId());
        pick.SetEventObject(w);
        w->ProcessWindowEvent(pick);
    } else {
        wxCommandEvent click(wxEVT_BUTTON, w->header().help_button()->GetId());
        click.SetEventObject(w->header().help_button());
        w->header().help_button()->ProcessWindowEvent(click);
    }
    // Exactly one dialog may open for each click or pick. The function returns a value and so
    // cannot stop with an ASSERT; the check for an empty list guards the access to seen[0]
    // instead.
    EXPECT_EQ(script.seen.size(), 1u);
    if (!script.seen.empty()) {
        EXPECT_EQ(script.seen[0].title, "Help & Feedback");
    }
    return seen;
}

TEST(MainWindowShell, HelpOpensTheFeedbackDialogWithTheWindowsClient) {
    ::unsetenv("OSTRILO_FEEDBACK_TOKEN");
    {
        // No client and no token: the dialog opens without a client.
        OpenWindow w;
        // Both ways in, first the header button and then the Help menu, have to give the dialog
        // the same things.
        for (bool menu : {false, true}) {
            const FeedbackOpening seen = open_feedback_from(w.window, menu);
            EXPECT_EQ(seen.client, nullptr);
            EXPECT_FALSE(seen.send_enabled);
            EXPECT_EQ(seen.status, NO_CLIENT_NOTICE);
        }
    }
    {
        // The token is the program's, taken when it starts: a window never
        // reads the environment for it, and with the service switched off
        // (as it is for these tests) the program has no client to send with.
        ASSERT_EQ(origin(), "");
        ::setenv(TOKEN_VARIABLE, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ", 1);
        {
            OpenWindow w;
            const FeedbackOpening seen = open_feedback_from(w.window, false);
            EXPECT_EQ(seen.client, nullptr);
            EXPECT_FALSE(seen.send_enabled);
        }
        // This call takes the token out of the process environment: the variable set above is gone
        // afterwards. With an empty origin() there is still no feedback client, and passing these
        // clients to a window leaves its dialog unable to send.
        const ServiceClients clients = window_service_clients();
        EXPECT_EQ(std::getenv(TOKEN_VARIABLE), nullptr);
        EXPECT_EQ(clients.feedback, nullptr);
        const auto board = testing::fixture_board(false);
        MainWindow* w = MainWindow::open(board, std::nullopt, BoardOrigin{board->filename, std::nullopt}, clients);
        const FeedbackOpening seen = open_feedback_from(w, false);
        EXPECT_EQ(seen.client, nullptr);
        EXPECT_FALSE(seen.send_enabled);
        EXPECT_EQ(seen.status, NO_CLIENT_NOTICE);
        w->Destroy();
        testing::pump_for(std::chrono::milliseconds(20));
    }
    {
        // A client given to the window serves every opening.
        auto given = std::make_shared<FeedbackClient>(nullptr);
        const auto board = testing::fixture_board(false);
        MainWindow* w = MainWindow::open(board, std::nullopt, BoardOrigin{board->filename, std::nullopt},
                                         ServiceClients{nullptr, given});
        // The same object must reach the dialog by both routes. It was built from a null pointer,
        // which is enough here, as each dialog is cancelled and nothing is sent.
        EXPECT_EQ(open_feedback_from(w, false).client, given);
        EXPECT_EQ(open_feedback_from(w, true).client, given);
        w->Destroy();
        testing::pump_for(std::chrono::milliseconds(20));
    }
}

TEST(MainWindowShell, FeedbackGetsTheKiCadNumberAndDiagnosticsOfTheMomentOfSending) {
    struct Case {
        const char* kicad_env;  // OSTRILO_KICAD_VERSION, null: unset
        const char* expected;
    };
    // Only the dotted number is passed on, without packaging marks: "6.0.11+dfsg-1" gives "6.0.11"
    // and "(7.0.2-1)" gives "7.0.2". A text with no such number, like "nightly", gives "unknown",
    // the same as an unset variable.
    for (const Case c : {Case{nullptr, "unknown"}, Case{"7.0.11", "7.0.11"}, Case{"6.0.11+dfsg-1", "6.0.11"},
                         Case{"(7.0.2-1)", "7.0.2"}, Case{"nightly", "unknown"}}) {
        // Each case sets or clears the variable itself, so none inherits the value of the case
        // before it. This has to come before the window of that case is opened.
        if (c.kicad_env) ::setenv("OSTRILO_KICAD_VERSION", c.kicad_env, 1);
        else ::unsetenv("OSTRILO_KICAD_VERSION");
        OpenWindow w(testing::fixture_board(false));
        const FeedbackOpening seen = open_feedback_from(w.window, false);
        EXPECT_EQ(seen.software["kicad_version"], c.expected) << (c.kicad_env ? c.kicad_env : "(unset)");
        EXPECT_EQ(seen.software["application_version"], "1.1");
    }
    ::unsetenv("OSTRILO_KICAD_VERSION");

    OpenWindow w(testing::fixture_board(false));
    Json diagnostics = open_feedback_from(w.window, false).diagnostics;
    EXPECT_EQ(diagnostics["last_analysis_status"], "not_run");
    EXPECT_EQ(diagnostics["solver_mode"], "ideal_ground");
    EXPECT_EQ(diagnostics["selected_result_mode"], "Current Density");

    // Asked while a run goes, with a shown result computed on a finite return
    // and the set-up edited since: the result's set-up is described.
    w->runs().set_busy(true);
    // The copy differs from the window's own configuration in ideal_ground alone. The
    // "finite_return" expected below can therefore come only from result_config, because w->config
    // still says ideal ground.
    SimulationConfig computed = w->config;
    computed.ideal_ground = false;
    w->result_config = computed;
    w->runs().set_mode(DisplayMode::VoltageDrop);
    diagnostics = open_feedback_from(w.window, false).diagnostics;
    // The busy state was set by hand and no run exists that would end it, so the test takes it
    // back. The diagnostics were already collected inside the dialog, so they still say "running".
    w->runs().set_busy(false);
    EXPECT_EQ(diagnostics["last_analysis_status"], "running");
    EXPECT_EQ(diagnostics["solver_mode"], "finite_return");
    EXPECT_EQ(diagnostics["selected_result_mode"], "Voltage Drop");
}

TEST(MainWindowShell, AboutBoxHoldsSeventeenLines) {
    OpenWindow w;
    DialogScript script;
    w->about();
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "Railvane by Brastoke");
    EXPECT_TRUE(script.seen[0].style & wxICON_INFORMATION);
    std::vector<std::string> lines;
    std::string text = script.seen[0].message;
    // Checked on the raw text, because std::getline drops a newline at the end: a message ending
    // in one would still split into the same 17 lines.
    EXPECT_NE(text.back(), '\n');
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "Railvane by Brastoke");
    EXPECT_EQ(lines[2], "Version 1.1");
    EXPECT_EQ(lines[4], "DC Power Distribution Network Analysis for KiCad");
    EXPECT_EQ(lines[6], "Developed by Brastoke");
    EXPECT_EQ(lines[7], "Brastoke");
    EXPECT_EQ(lines[8], website());
    for (int empty : {1, 3, 5, 9}) EXPECT_EQ(lines[static_cast<std::size_t>(empty)], "");
    EXPECT_EQ(lines[16], "The PCB file is never changed by analysis.");
}

TEST(MainWindowShell, ErrorsReachTheLogTheMessagesPageAndABox) {
    OpenWindow w;
    // Adds a second page and selects it, so that the selection of page 0 expected below proves
    // show_error() switched the page. Without it page 0 could have been selected all along. The
    // notebook owns the new panel.
    w->notebook->AddPage(new wxPanel(w->notebook), "Probe", true);
    DialogScript script;
    w->show_error("KiCad board extraction failed: line one\nWARNING: forged line");
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].message, "KiCad board extraction failed: line one\nWARNING: forged line");
    EXPECT_TRUE(script.seen[0].style & wxICON_ERROR);
    EXPECT_EQ(w->notebook->GetSelection(), 0);
    const auto lines = log_lines(w.window);
    // The two-line message takes two log lines, so its first line is the last but one. Only that
    // line carries the ERROR prefix; the next one is indented by four spaces.
    EXPECT_EQ(lines[lines.size() - 2], "ERROR: KiCad board extraction failed: line one");
    EXPECT_EQ(lines.back(), "    WARNING: forged line");  // no line of it reads as a warning of ours

    // A closing window shows no box and logs nothing.
    w->closed = true;
    w->show_error("late");
    w->log("late");
    // Still the one box from the first error, and a log equal to the copy taken before the flag
    // was set.
    EXPECT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(log_lines(w.window), lines);
}

TEST(MainWindowShell, FileDialogsOpenBesideTheOriginalBoardAndAskAboutTheRealFiles) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / "railvane_files_test";
    // The folder has a fixed name, so an earlier run that broke off may have left files in it. A
    // leftover target file would bring up a replace question that the script does not expect.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto board = testing::fixture_board(false);
    // The window read a temporary copy; the user's board is elsewhere.
    OpenWindow w(board, std::nullopt, (folder / "power.kicad_pcb").string());
    DialogScript script;
    // Answers are used in the order they are queued, one for each dialog that opens. A cancelled
    // file dialog makes file_path() return no path.
    script.answer(wxID_CANCEL);
    EXPECT_FALSE(w->file_path("Capture PCB image", "PNG image (*.png)|*.png", ".png"));
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "Capture PCB image");
    EXPECT_EQ(script.seen[0].directory, folder.string());
    // The suggested name is the original board's name with its extension exchanged for the suffix:
    // power.kicad_pcb with ".png" gives power.png, and with ".kitrel.json" it gives
    // power.kitrel.json.
    EXPECT_EQ(script.seen[0].filename, "power.png");
    EXPECT_EQ(script.seen[0].wildcard, "PNG image (*.png)|*.png");
    EXPECT_TRUE(script.seen[0].style & wxFD_SAVE);

    script.answer(wxID_CANCEL);
    // The last argument, false, asks for a file to open and not one to save. The dialog then
    // insists on an existing file, and no replace question follows.
    EXPECT_FALSE(w->file_path("Load simulation configuration", "PDN configuration (*.json)|*.json", ".kitrel.json",
                              false));
    EXPECT_EQ(script.seen[1].filename, "power.kitrel.json");
    EXPECT_TRUE(script.seen[1].style & wxFD_FILE_MUST_EXIST);

    // Saving to x.txt writes x.txt.kitrel.json: that is the file asked about.
    std::ofstream(folder / "x.txt.kitrel.json") << "{}";
    const std::string chosen = (folder / "x.txt").string();
    script.answer([&](wxDialog* d) {
        static_cast<wxFileDialog*>(d)->SetPath(u8(chosen));
        return wxID_OK;
    });
    // The second answer is for the replace question that follows the file dialog. Answering No
    // ends the call without a path, just as cancelling does.
    script.answer(wxID_NO);
    EXPECT_FALSE(w->file_path("Save simulation configuration", "PDN configuration (*.json)|*.json", ".kitrel.json"));
    // Four dialogs so far: the two cancelled ones, this file dialog and its question. That puts
    // the question at index 3.
    ASSERT_EQ(script.seen.size(), 4u);
    EXPECT_EQ(script.seen[3].message, (folder / "x.txt.kitrel.json").string() +
                                          " already exists.\nDo you want to replace it?");
    script.answer([&](wxDialog* d) {
        static_cast<wxFileDialog*>(d)->SetPath(u8(chosen));
        return wxID_OK;
    });
    script.answer(wxID_YES);
    // The path comes back as the user chose it, x.txt, although the question named
    // x.txt.kitrel.json. Callers must not take the result for the name of the file that is finally
    // written.
    EXPECT_EQ(w->file_path("Save simulation configuration", "PDN configuration (*.json)|*.json", ".kitrel.json"),
              chosen);
    fs::remove_all(folder);
}

TEST(MainWindowShell, ClosingSetsTheFlagsAndIsRefusedWhileADialogIsOpen) {
    const auto board = testing::fixture_board(false);
    // A plain pointer and not an OpenWindow: the window goes away through its own Close(), and the
    // holder would destroy it again at the end of the scope.
    MainWindow* w = MainWindow::open(board, std::nullopt, BoardOrigin{board->filename, std::nullopt});
    w->Show();
    testing::pump_until([&] { return w->IsShownOnScreen(); });
    // A close asked while the terminal dialog runs its modal loop is refused.
    bool closed_during_dialog = true;
    DialogScript script;
    script.answer([&](wxDialog* d) {
        // A queued call runs only once the event loop turns, which here is the dialog's modal
        // loop, so Close() really arrives while the dialog is open. `d` is captured by value
        // because this parameter is gone by then; the test's locals outlive the loop. EndModal()
        // lets edit_terminal() return.
        wxTheApp->CallAfter([&, d] {
            w->Close();
            closed_during_dialog = w->closed;
            d->EndModal(wxID_CANCEL);
        });
        return wxID_NONE;  // let it run its loop
    });
    w->setup().terminal_list(true)->SetSelection(0);
    w->setup().edit_terminal(true, "edit");
    // The flag started as true, so this also fails when the queued call never ran.
    EXPECT_FALSE(closed_during_dialog);
    EXPECT_FALSE(w->IsBeingDeleted());
    // Fetched before closing, so that the event can be checked without asking the window for it
    // afterwards.
    const auto cancel = w->runs().cancel_event();
    w->Close();
    // The window can still be read right after Close(), because a top-level window is deleted only
    // once the event loop runs again. That happens in the pump below, and `w` must not be used
    // after it.
    EXPECT_TRUE(w->closed);
    EXPECT_TRUE(cancel->is_set());
    testing::pump_until([&] { return wxTopLevelWindows.GetCount() == 0; });
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
}

TEST(MainWindowShell, AReloadThatFailsLeavesTheWindowAsItWas) {
    // The fixture's board is const, so the test changes a copy. The window opens from the data in
    // memory; the missing path matters only when a reload tries to read it.
    auto board = std::make_shared<BoardData>(*testing::fixture_board(false));
    board->filename = "/nonexistent/railvane/missing.kicad_pcb";
    OpenWindow w(board);
    const auto before = log_lines(w.window);
    DialogScript script;
    w->reload_board();
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_TRUE(script.seen[0].style & wxICON_ERROR);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 1u);
    EXPECT_FALSE(w->closed);
    // One added line, the error itself. A reload that fails must not write the opening lines again
    // or clear the log.
    EXPECT_EQ(log_lines(w.window).size(), before.size() + 1);
    EXPECT_EQ(utf8(w->GetStatusBar()->GetStatusText()), "Ready | VCC | 1,000 copper items | DC Solver");

    // A field that cannot be read stops the reload before any board read.
    w->setup().field("max_nodes")->SetValue("many");
    w->reload_board();
    ASSERT_EQ(script.seen.size(), 2u);
    // The path is still missing, so a reload that got as far as the board would have reported the
    // read error again. This message shows that the fields are checked first.
    EXPECT_EQ(script.seen[1].message, "Maximum nodes must be numeric.");
}

TEST(DesktopCommandLine, AnUnreadableBoardGivesTheFailureLineAnErrorBoxAndStatusOne) {
    DialogScript script;
    std::ostringstream out, err;
    // The output streams are passed in, so the test can read what would go to the terminal and
    // compare it with the box.
    const int status = run_desktop_command_line({"/nonexistent/railvane/missing.kicad_pcb", "--gui"}, out, err);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.str(), "");
    // rfind() with a start of 0 can match only at the very beginning, so this asks whether the
    // error line starts with the prefix.
    EXPECT_EQ(err.str().rfind("PDN analysis failed: ", 0), 0u) << err.str();
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "Railvane by Brastoke");
    // The box and the error stream carry the same text; the stream only adds a newline at the end.
    EXPECT_EQ(script.seen[0].message + "\n", err.str());
    EXPECT_TRUE(script.seen[0].style & wxICON_ERROR);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
}

}  // namespace
}  // namespace ostrilo::gui
