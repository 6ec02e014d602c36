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
#include "gui/default_config.hpp"
#include "gui/gui_app.hpp"
#include "gui/main_window.hpp"
#include "gui/terminal_dialog.hpp"
#include "gui_test.hpp"

namespace ostrilo::gui {
namespace {

using testing::DialogScript;

struct OpenWindow {
    MainWindow* window;
    explicit OpenWindow(std::shared_ptr<const BoardData> board = testing::fixture_board(),
                        std::optional<SimulationConfig> config = std::nullopt,
                        std::optional<std::string> original = std::nullopt) {
        window = MainWindow::open(board, config, BoardOrigin{board->filename, original});
        window->Show();
        testing::pump_until([&] { return window->IsShownOnScreen(); });
        testing::pump_for(std::chrono::milliseconds(50));
    }
    ~OpenWindow() {
        window->closed = true;
        window->Destroy();
        testing::pump_for(std::chrono::milliseconds(20));
    }
    MainWindow* operator->() const { return window; }
};

std::vector<std::string> log_lines(const MainWindow* window) {
    std::vector<std::string> lines;
    std::istringstream in(utf8(window->messages->GetValue()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(MainWindowShell, OpensWithTitleSizesHeaderStatusAndLog) {
    const auto board = testing::fixture_board();
    MainWindow* hidden = MainWindow::open(board, std::nullopt, BoardOrigin{board->filename, std::nullopt});
    EXPECT_FALSE(hidden->IsShown());  // whoever builds it shows it
    hidden->Destroy();
    testing::pump_for(std::chrono::milliseconds(20));

    OpenWindow w(board);
    EXPECT_EQ(utf8(w->GetTitle()), "Railvane by Brastoke");
    EXPECT_EQ(w->GetSize(), wxSize(1480, 980));
    EXPECT_EQ(w->GetMinSize(), wxSize(1040, 720));
    EXPECT_EQ(utf8(w->GetStatusBar()->GetStatusText()), "Ready | VCC | 1,000 copper items | DC Solver");
    EXPECT_EQ(utf8(w->header_title->GetLabel()), "Railvane");
    EXPECT_EQ(utf8(w->header_subtitle->GetLabel()), "by Brastoke");
    EXPECT_EQ(utf8(w->header_version->GetLabel()), "Version 1.1");
    EXPECT_EQ(utf8(w->header_kicad->GetLabel()), "KiCad railvane-kicad-reader 1.1");
    EXPECT_EQ(utf8(w->header_detail->GetLabel()), "DC POWER INTEGRITY");
    EXPECT_EQ(w->header_title->GetFont().GetPointSize(), 16);
    EXPECT_EQ(w->header_subtitle->GetForegroundColour(), wxColour(0xa2, 0xb1, 0xc4));
    EXPECT_EQ(w->sidebar->GetBackgroundColour(), wxColour(0x19, 0x24, 0x34));
    EXPECT_EQ(w->analyze_button->GetBackgroundColour(), wxColour(0x14, 0x7c, 0x75));
    EXPECT_GE(w->header_slot->GetSize().x, w->FromDIP(180));
    EXPECT_EQ(w->splitter->GetSashPosition(), 300);
    EXPECT_EQ(w->splitter->GetMinimumPaneSize(), 270);
    EXPECT_FALSE(w->running || w->closed || w->loading || w->cancel_event->is_set());
    EXPECT_EQ(w->config, default_config(*board));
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
    testing::pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(w->splitter->GetSashPosition(), 300);
}

TEST(MainWindowShell, KiCadVersionAndBoardNameComeFromThePlugInWhenGiven) {
    setenv("OSTRILO_KICAD_VERSION", "7.0.11", 1);
    OpenWindow w(testing::fixture_board(false), std::nullopt, std::string("/home/u/p/power.kicad_pcb"));
    unsetenv("OSTRILO_KICAD_VERSION");
    EXPECT_EQ(utf8(w->header_kicad->GetLabel()), "KiCad 7.0.11");
    EXPECT_EQ(log_lines(w.window).front(), "Board: /home/u/p/power.kicad_pcb");
}

TEST(MainWindowShell, MenusInOrderWithLabelsAndAccelerators) {
    OpenWindow w;
    wxMenuBar* bar = w->GetMenuBar();
    ASSERT_EQ(bar->GetMenuCount(), 3u);
    std::vector<std::vector<std::string>> menus;
    for (unsigned i = 0; i < bar->GetMenuCount(); ++i) {
        std::vector<std::string> labels{utf8(bar->GetMenuLabelText(i))};
        for (wxMenuItem* item : bar->GetMenu(i)->GetMenuItems())
            labels.push_back(item->IsSeparator() ? "---" : utf8(item->GetItemLabel()));
        menus.push_back(labels);
    }
    EXPECT_EQ(menus, (std::vector<std::vector<std::string>>{
                         {"File", "Reload board\tCtrl+R", "Load configuration…\tCtrl+O", "Save configuration…\tCtrl+S",
                          "Capture PCB image…", "Export HTML report…", "Export CSV tables…", "---", "Close"},
                         {"View", "Simulation Setup", "Results Panel", "Maximize PCB View\tF11"},
                         {"Help", "Help && Feedback…", "About / model assumptions"},
                     }));
    wxMenu* help = bar->GetMenu(2);
    EXPECT_EQ(utf8(help->GetMenuItems()[0]->GetItemLabelText()), "Help & Feedback…");
    EXPECT_EQ(help->GetMenuItems()[1]->GetId(), wxID_ABOUT);
    EXPECT_EQ(bar->GetMenu(0)->GetMenuItems().back()->GetId(), wxID_EXIT);
    EXPECT_TRUE(w->setup_menu_item->IsChecked());
    EXPECT_TRUE(w->results_menu_item->IsChecked());
    EXPECT_FALSE(w->maximize_menu_item->IsChecked());
    ASSERT_EQ(w->mutation_menu_items.size(), 3u);
    EXPECT_EQ(utf8(w->mutation_menu_items[2]->GetItemLabelText()), "Save configuration…");
    std::unique_ptr<wxAcceleratorEntry> f11(w->maximize_menu_item->GetAccel());
    ASSERT_TRUE(f11);
    EXPECT_EQ(f11->GetKeyCode(), WXK_F11);
}

struct PaneState {
    bool setup, results, maximized;
    std::string setup_label, results_label;
};

PaneState pane_state(const MainWindow* w) {
    EXPECT_EQ(w->setup_menu_item->IsChecked(), w->splitter->IsSplit());
    EXPECT_EQ(w->results_menu_item->IsChecked(), w->workspace_split->IsSplit());
    return {w->splitter->IsSplit(), w->workspace_split->IsSplit(), w->maximize_menu_item->IsChecked(),
            utf8(w->setup_toggle->GetLabel()), utf8(w->results_toggle->GetLabel())};
}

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
    const auto settle = [] { testing::pump_for(std::chrono::milliseconds(40)); };
    expect_state(w.window, {true, true, false, "Hide Setup", "Hide Results"});
    EXPECT_EQ(utf8(w->setup_toggle->GetToolTipText()), "Hide simulation setup");

    w->splitter->SetSashPosition(420);
    settle();
    w->toggle_setup();
    settle();
    expect_state(w.window, {false, true, false, "Show Setup", "Hide Results"});
    EXPECT_EQ(utf8(w->setup_toggle->GetToolTipText()), "Restore simulation setup");
    EXPECT_EQ(w->setup_width, 420);
    w->toggle_setup();
    settle();
    EXPECT_EQ(w->splitter->GetSashPosition(), 420);

    const int notebook_height = w->notebook->GetSize().y;
    w->toggle_results();
    settle();
    expect_state(w.window, {true, false, false, "Hide Setup", "Show Results"});
    EXPECT_EQ(utf8(w->results_toggle->GetToolTipText()), "Restore bottom results");
    EXPECT_EQ(w->results_height, notebook_height);
    w->toggle_results();
    settle();
    EXPECT_EQ(w->notebook->GetSize().y, notebook_height);

    // F11 twice gives back the layout before it.
    w->maximize_pcb_view();
    settle();
    expect_state(w.window, {false, false, true, "Show Setup", "Show Results"});
    w->maximize_pcb_view();
    settle();
    expect_state(w.window, {true, true, false, "Hide Setup", "Hide Results"});
    EXPECT_EQ(w->splitter->GetSashPosition(), 420);
    EXPECT_EQ(w->notebook->GetSize().y, notebook_height);

    // F11, then a pane toggle: the memo goes, the next F11 maximises again.
    w->maximize_pcb_view();
    settle();
    wxCommandEvent click(wxEVT_BUTTON, w->setup_toggle->GetId());
    click.SetEventObject(w->setup_toggle);
    w->setup_toggle->GetEventHandler()->ProcessEvent(click);
    settle();
    expect_state(w.window, {true, false, false, "Hide Setup", "Show Results"});
    EXPECT_EQ(w->splitter->GetSashPosition(), 420);
    w->maximize_pcb_view();
    settle();
    expect_state(w.window, {false, false, true, "Show Setup", "Show Results"});
    w->maximize_pcb_view();
    settle();
    expect_state(w.window, {true, false, false, "Hide Setup", "Show Results"});

    // F11 with both panes hidden changes only the mark.
    w->toggle_setup();
    settle();
    w->maximize_pcb_view();
    expect_state(w.window, {false, false, true, "Show Setup", "Show Results"});
    w->maximize_pcb_view();
    expect_state(w.window, {false, false, false, "Show Setup", "Show Results"});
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
    EXPECT_NE(text.back(), '\n');
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "Railvane by Brastoke");
    EXPECT_EQ(lines[2], "Version 1.1");
    EXPECT_EQ(lines[4], "DC Power Distribution Network Analysis for KiCad");
    EXPECT_EQ(lines[6], "Developed by Brastoke");
    EXPECT_EQ(lines[7], "Brastoke");
    EXPECT_EQ(lines[8], maker_website());
    for (int empty : {1, 3, 5, 9}) EXPECT_EQ(lines[static_cast<std::size_t>(empty)], "");
    EXPECT_EQ(lines[16], "The PCB file is never changed by analysis.");
}

TEST(MainWindowShell, ErrorsReachTheLogTheMessagesPageAndABox) {
    OpenWindow w;
    w->notebook->AddPage(new wxPanel(w->notebook), "Probe", true);
    DialogScript script;
    w->show_error("KiCad board extraction failed: line one\nWARNING: forged line");
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].message, "KiCad board extraction failed: line one\nWARNING: forged line");
    EXPECT_TRUE(script.seen[0].style & wxICON_ERROR);
    EXPECT_EQ(w->notebook->GetSelection(), 0);
    const auto lines = log_lines(w.window);
    EXPECT_EQ(lines[lines.size() - 2], "ERROR: KiCad board extraction failed: line one");
    EXPECT_EQ(lines.back(), "    WARNING: forged line");  // no line of it reads as a warning of ours

    // A closing window shows no box and logs nothing.
    w->closed = true;
    w->show_error("late");
    w->log("late");
    EXPECT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(log_lines(w.window), lines);
}

TEST(MainWindowShell, FileDialogsOpenBesideTheOriginalBoardAndAskAboutTheRealFiles) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / "railvane_files_test";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto board = testing::fixture_board(false);
    // The window read a temporary copy; the user's board is elsewhere.
    OpenWindow w(board, std::nullopt, (folder / "power.kicad_pcb").string());
    DialogScript script;
    script.answer(wxID_CANCEL);
    EXPECT_FALSE(w->file_path("Capture PCB image", "PNG image (*.png)|*.png", ".png"));
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "Capture PCB image");
    EXPECT_EQ(script.seen[0].directory, folder.string());
    EXPECT_EQ(script.seen[0].filename, "power.png");
    EXPECT_EQ(script.seen[0].wildcard, "PNG image (*.png)|*.png");
    EXPECT_TRUE(script.seen[0].style & wxFD_SAVE);

    script.answer(wxID_CANCEL);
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
    script.answer(wxID_NO);
    EXPECT_FALSE(w->file_path("Save simulation configuration", "PDN configuration (*.json)|*.json", ".kitrel.json"));
    ASSERT_EQ(script.seen.size(), 4u);
    EXPECT_EQ(script.seen[3].message, (folder / "x.txt.kitrel.json").string() +
                                          " already exists.\nDo you want to replace it?");
    script.answer([&](wxDialog* d) {
        static_cast<wxFileDialog*>(d)->SetPath(u8(chosen));
        return wxID_OK;
    });
    script.answer(wxID_YES);
    EXPECT_EQ(w->file_path("Save simulation configuration", "PDN configuration (*.json)|*.json", ".kitrel.json"),
              chosen);
    fs::remove_all(folder);
}

TEST(MainWindowShell, ClosingSetsTheFlagsAndIsRefusedWhileADialogIsOpen) {
    const auto board = testing::fixture_board(false);
    MainWindow* w = MainWindow::open(board, std::nullopt, BoardOrigin{board->filename, std::nullopt});
    w->Show();
    testing::pump_until([&] { return w->IsShownOnScreen(); });
    // A close asked while the terminal dialog runs its modal loop is refused.
    bool closed_during_dialog = true;
    DialogScript script;
    script.answer([&](wxDialog* d) {
        wxTheApp->CallAfter([&, d] {
            w->Close();
            closed_during_dialog = w->closed;
            d->EndModal(wxID_CANCEL);
        });
        return wxID_NONE;  // let it run its loop
    });
    w->source_list->SetSelection(0);
    w->edit_terminal(true, "edit");
    EXPECT_FALSE(closed_during_dialog);
    EXPECT_FALSE(w->IsBeingDeleted());
    const auto cancel = w->cancel_event;
    w->Close();
    EXPECT_TRUE(w->closed);
    EXPECT_TRUE(cancel->is_set());
    testing::pump_until([&] { return wxTopLevelWindows.GetCount() == 0; });
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
}

TEST(MainWindowShell, AReloadThatFailsLeavesTheWindowAsItWas) {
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
    EXPECT_EQ(log_lines(w.window).size(), before.size() + 1);
    EXPECT_EQ(utf8(w->GetStatusBar()->GetStatusText()), "Ready | VCC | 1,000 copper items | DC Solver");

    // A field that cannot be read stops the reload before any board read.
    w->fields.at("max_nodes")->SetValue("many");
    w->reload_board();
    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(script.seen[1].message, "Maximum nodes must be numeric.");
}

TEST(DesktopCommandLine, AnUnreadableBoardGivesTheFailureLineAnErrorBoxAndStatusOne) {
    DialogScript script;
    std::ostringstream out, err;
    const int status = run_desktop_command_line({"/nonexistent/railvane/missing.kicad_pcb", "--gui"}, out, err);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str().rfind("PDN analysis failed: ", 0), 0u) << err.str();
    ASSERT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].title, "Railvane by Brastoke");
    EXPECT_EQ(script.seen[0].message + "\n", err.str());
    EXPECT_TRUE(script.seen[0].style & wxICON_ERROR);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
}

}  // namespace
}  // namespace ostrilo::gui
