// The window's states as a user sees them, saved as PNG images under
// <build>/screenshots (the documentation's pictures are taken from there),
// with a check on each state that it is the one pictured.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/collpane.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/notebook.h>
#include <wx/scrolwin.h>
#include <wx/splitter.h>
#include <wx/stattext.h>

#include "dialog_script.hpp"
#include "gui/cockpit.hpp"
#include "gui/common/sortable_table.hpp"
#include "gui/cockpit/terminal_dialog.hpp"
#include "gui/common/wxtext.hpp"
#include "gui_test.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/persistence.hpp"
#include "x_windows.hpp"

namespace ostrilo::gui {
namespace {

namespace fs = std::filesystem;

std::string shot(const std::string& name) {
    const fs::path folder = fs::path(OSTRILO_BINARY_DIR) / "screenshots";
    fs::create_directories(folder);
    return (folder / name).string();
}

// A screen rectangle as the X server shows it. The toolkit's screen copy
// misses what this process's own dialogs drew, so the picture is taken by
// imagemagick's import where it is installed.
void save_screen_rect(const testing::XWindow& w, const std::string& path) {
    if (std::system("command -v import >/dev/null 2>&1") == 0) {
        const std::string crop = std::to_string(w.width) + "x" + std::to_string(w.height) + "+" +
                                 std::to_string(w.x) + "+" + std::to_string(w.y);
        if (std::system(("import -window root -crop " + crop + " +repage '" + path + "'").c_str()) == 0) return;
    }
    testing::save_screen_area(wxRect(w.x, w.y, w.width, w.height), path);
}

void save_window(wxWindow* window, const std::string& path) {
    window->Update();
    testing::pump_for(std::chrono::milliseconds(300));
    const wxRect r = window->GetScreenRect();
    save_screen_rect({0, "", r.x, r.y, r.width, r.height, true}, path);
}

TEST(Screenshots, WindowStatesDialogsAndTheAboutBox) {
    // The fresh window on the example board, with the set-up the window
    // makes for it.
    auto board = std::make_shared<BoardData>(
        read_board_file(std::string(OSTRILO_TEST_DATA) + "/examples/railvane_demo.kicad_pcb"));
    board->filename = "examples/railvane_demo.kicad_pcb";  // the picture shows no build machine's folders
    MainWindow* w = MainWindow::open(board, std::nullopt, BoardOrigin{board->filename, std::nullopt});
    w->Show();
    ASSERT_TRUE(testing::pump_until([&] { return w->IsShownOnScreen(); }));
    testing::pump_for(std::chrono::milliseconds(300));
    save_window(w, shot("main-window.png"));

    w->panes().toggle_setup();
    save_window(w, shot("setup-hidden.png"));
    EXPECT_FALSE(w->splitter->IsSplit());
    w->panes().toggle_setup();
    w->panes().toggle_results();
    save_window(w, shot("results-hidden.png"));
    EXPECT_FALSE(w->workspace_split->IsSplit());
    w->panes().toggle_results();
    w->panes().maximize_board_view();
    save_window(w, shot("maximized.png"));
    w->panes().maximize_board_view();

    w->setup().assumptions_pane()->Collapse(false);
    wxCollapsiblePaneEvent opened(w->setup().assumptions_pane(), w->setup().assumptions_pane()->GetId(), false);
    w->setup().assumptions_pane()->GetEventHandler()->ProcessEvent(opened);
    testing::pump_for(std::chrono::milliseconds(100));
    save_window(w, shot("assumptions-open.png"));
    EXPECT_TRUE(w->setup().assumptions()->IsShownOnScreen());
    w->setup().assumptions_pane()->Collapse(true);

    // The dialogs edit the example's own set-up, which names its contacts by
    // their labels: each opens on its own contact.
    const SimulationConfig example =
        load_config(std::string(OSTRILO_TEST_DATA) + "/examples/railvane_demo.kitrel.json");
    std::vector<Contact> contacts, returns;
    for (const Contact& c : board->contacts) {
        if (c.net == example.power_net) contacts.push_back(c);
        if (c.net == example.return_net) returns.push_back(c);
    }
    for (const bool source : {true, false}) {
        const Source* edited_source = source ? &example.sources.at(0) : nullptr;
        const Load* edited_load = source ? nullptr : &example.loads.at(0);
        auto* dialog = new TerminalDialog(w, contacts, source, edited_source, edited_load, returns);
        const std::string named = source ? edited_source->contact : edited_load->contact;
        EXPECT_EQ(utf8(dialog->contact->GetStringSelection()).rfind(named + "  (", 0), 0u)
            << utf8(dialog->contact->GetStringSelection());
        EXPECT_EQ(dialog->contact->GetCount(), contacts.size()) << "an entry for a contact off the net";
        dialog->Show();
        testing::pump_until([&] { return dialog->IsShownOnScreen(); });
        testing::pump_for(std::chrono::milliseconds(500));
        const auto seen = testing::x_windows_titled(source ? "Edit source" : "Edit load", getpid());
        ASSERT_EQ(seen.size(), 1u);
        save_screen_rect(seen[0], shot(source ? "source-dialog.png" : "load-dialog.png"));
        EXPECT_EQ(dialog->GetSize(), wxSize(550, 620));
        dialog->Destroy();
    }

    // The about box is the toolkit's own message box: pictured and closed
    // from outside while it runs its loop.
    bool pictured = false;
    testing::DialogScript script;
    script.answer([&](wxDialog*) {
        // Each step runs from the box's own loop, which paints in between.
        // The queued steps own the step function; it holds itself only
        // weakly, or the two would keep each other alive for ever.
        auto look = std::make_shared<std::function<void(int, int)>>();
        *look = [&, self = std::weak_ptr(look)](int tries, int settle) {
            const auto look = self.lock();  // held by the step running now
            for (const auto& x : testing::x_windows_titled("Railvane by Brastoke", getpid())) {
                if (x.width < 1480 && settle == 0) {
                    save_screen_rect(x, shot("about.png"));
                    pictured = true;
                    testing::x_close(x.id);
                    return;
                }
                if (x.width < 1480) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    wxTheApp->CallAfter([look, tries, settle] { (*look)(tries, settle - 1); });
                    return;
                }
            }
            if (tries > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                wxTheApp->CallAfter([look, tries] { (*look)(tries - 1, 25); });
            }
        };
        wxTheApp->CallAfter([look] { (*look)(500, 25); });
        return wxID_NONE;
    });
    w->about();
    EXPECT_TRUE(pictured);

    // The header's help button opens the feedback dialog over the window
    // (no client here: no token in the test's environment).
    bool feedback_pictured = false;
    script.answer([&](wxDialog* dialog) {
        auto look = std::make_shared<std::function<void(int, int)>>();
        *look = [&, self = std::weak_ptr(look), dialog](int tries, int settle) {
            const auto look = self.lock();
            const auto seen = testing::x_windows_titled("Help & Feedback", getpid());
            if (!seen.empty() && settle == 0) {
                const wxRect r = w->GetScreenRect();
                save_screen_rect({0, "", r.x, r.y, r.width, r.height, true}, shot("window-feedback.png"));
                feedback_pictured = true;
                dialog->EndModal(wxID_CANCEL);
                return;
            }
            if (tries > 0 || !seen.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                wxTheApp->CallAfter([look, tries, settle, shown = !seen.empty()] {
                    (*look)(shown ? tries : tries - 1, shown ? settle - 1 : 25);
                });
                return;
            }
            dialog->EndModal(wxID_CANCEL);
        };
        wxTheApp->CallAfter([look] { (*look)(500, 25); });
        return wxID_NONE;
    });
    ::unsetenv("OSTRILO_FEEDBACK_TOKEN");
    wxCommandEvent help(wxEVT_BUTTON, w->header().help_button()->GetId());
    help.SetEventObject(w->header().help_button());
    w->header().help_button()->ProcessWindowEvent(help);
    EXPECT_TRUE(feedback_pictured);

    w->closed = true;
    w->Destroy();
    testing::pump_for(std::chrono::milliseconds(20));
}

// A run of the example set-up on the example board as the user follows it:
// idle, held half-way with the solver's own progress text, finished with
// each result page in front, and a later run cancelled over the kept maps.
TEST(Screenshots, RunIdleRunningFinishedAndCancelled) {
    const std::string demo = std::string(OSTRILO_TEST_DATA) + "/examples/railvane_demo";
    auto read = std::make_shared<BoardData>(read_board_file(demo + ".kicad_pcb"));
    read->filename = "examples/railvane_demo.kicad_pcb";  // the picture shows no build machine's folders
    std::shared_ptr<const BoardData> board = read;
    MainWindow* w = MainWindow::open(board, load_config(demo + ".kitrel.json"), BoardOrigin{board->filename, std::nullopt});
    w->Show();
    ASSERT_TRUE(testing::pump_until([&] { return w->IsShownOnScreen(); }));
    testing::pump_for(std::chrono::milliseconds(300));
    const auto label = [&] { return utf8(w->runs().controls().progress_label->GetLabel()); };
    EXPECT_EQ(label(), "Ready");
    save_window(w, shot("run-idle.png"));

    // The real analysis, held at its first report past a third of the way.
    struct Gate {
        std::atomic<bool> holding{false}, release{false};
    };
    auto gate = std::make_shared<Gate>();
    w->runs().set_analysis([gate](const BoardData& b, SimulationConfig& c, const std::vector<double>& pitches,
                                  const Progress& progress, const Cancel& cancel) {
        const Progress held = [&](const std::string& message, double fraction) {
            report_progress(progress, message, fraction);
            if (fraction < 0.34 || gate->holding.exchange(true)) return;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!gate->release && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        return standard_analysis(b, c, pitches, held, cancel);
    });
    w->runs().start();
    ASSERT_TRUE(testing::pump_until([&] { return gate->holding.load(); }, std::chrono::seconds(60)));
    testing::pump_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(w->runs().running());
    EXPECT_FALSE(w->runs().controls().analyze->IsEnabled());
    EXPECT_TRUE(w->runs().controls().cancel->IsEnabled());
    EXPECT_GT(w->runs().controls().progress->GetValue(), 0);
    save_window(w, shot("run-running.png"));
    gate->release = true;
    ASSERT_TRUE(testing::pump_until([&] { return !w->runs().running(); }, std::chrono::seconds(60)));
    ASSERT_EQ(label(), "Complete");

    const std::vector<std::pair<std::string, std::string>> pages = {
        {"Pins", "run-finished-pins.png"},
        {"Vias", "run-finished-vias.png"},
        {"Statistics", "run-finished-statistics.png"},
        {"Hotspots", "run-finished-hotspots.png"}};
    for (const auto& [page, file] : pages) {
        SCOPED_TRACE(page);
        int index = -1;
        for (std::size_t i = 0; i < w->notebook->GetPageCount(); ++i)
            if (utf8(w->notebook->GetPageText(i)) == page) index = static_cast<int>(i);
        ASSERT_GE(index, 0);
        w->notebook->SetSelection(static_cast<std::size_t>(index));
        EXPECT_FALSE(w->runs().table(page)->rows.empty());
        save_window(w, shot(file));
    }

    // A second run cancelled while it meshes: the first run's maps stay.
    const auto shown = w->viewer->results;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    w->runs().set_analysis([cancelled](const BoardData&, SimulationConfig&, const std::vector<double>&,
                                       const Progress& progress, const Cancel& cancel) -> Results {
        report_progress(progress, "Meshing VCC copper on 2 layers", 0.12);
        cancelled->store(true);
        while (!cancel.requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        check_cancel(cancel);
        return {};
    });
    w->runs().start();
    ASSERT_TRUE(testing::pump_until([&] { return cancelled->load(); }, std::chrono::seconds(10)));
    testing::pump_for(std::chrono::milliseconds(100));
    wxCommandEvent press(wxEVT_BUTTON, w->runs().controls().cancel->GetId());
    press.SetEventObject(w->runs().controls().cancel);
    w->runs().controls().cancel->ProcessWindowEvent(press);
    ASSERT_TRUE(testing::pump_until([&] { return !w->runs().running(); }, std::chrono::seconds(10)));
    EXPECT_EQ(label(), "Cancelled");
    EXPECT_EQ(w->viewer->results, shown);
    save_window(w, shot("run-cancelled.png"));
    // The Messages page brought forward shows each line once: what the X
    // server shows of it equals a fresh drawing (the page put away and
    // brought back), and the log holds the line once.
    std::istringstream log(utf8(w->messages->GetValue()));
    int cancel_lines = 0;
    for (std::string line; std::getline(log, line);) cancel_lines += line == "Analysis cancelled.";
    EXPECT_EQ(cancel_lines, 1);
    const wxRect page = w->messages->GetScreenRect();
    const auto on_screen = [&] { return testing::x_screen_pixels(page.x, page.y, page.width, page.height); };
    const auto drawn = on_screen();
    ASSERT_EQ(drawn.size(), static_cast<std::size_t>(page.height));
    w->notebook->ChangeSelection(1);
    testing::pump_for(std::chrono::milliseconds(200));
    w->notebook->ChangeSelection(0);
    testing::pump_for(std::chrono::milliseconds(300));
    const auto fresh = on_screen();
    ASSERT_EQ(fresh.size(), drawn.size());
    int stale_rows = 0;
    for (std::size_t y = 0; y < drawn.size(); ++y) stale_rows += drawn[y] != fresh[y];
    EXPECT_EQ(stale_rows, 0) << "the Messages page shows pixels that a fresh drawing of it does not";

    w->closed = true;
    w->Destroy();
    testing::pump_for(std::chrono::milliseconds(20));
    stop_analysis_workers();
}

}  // namespace
}  // namespace ostrilo::gui
