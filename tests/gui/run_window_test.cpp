// Analysis runs from the window: ANALYZE on the example board against the
// headless analysis, the outcomes of a run through an injected analysis
// (success, analysis error, cancellation, an error text that merely says
// "cancelled", a result dropped by a late cancel, closing mid-run), a
// finish that waits for an open dialog, the gauge, the colour-scale dialog
// and the run pane's controls.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/menuitem.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/tglbtn.h>
#include <wx/timer.h>

#include "demo_window.hpp"
#include "dialog_script.hpp"
#include "gui/common/disposal.hpp"
#include "gui/cockpit/gui_app.hpp"
#include "gui/cockpit.hpp"
#include "gui/cockpit/run_preparation.hpp"
#include "gui/common/sortable_table.hpp"
#include "gui_test.hpp"
#include "ostrilo/cache.hpp"
#include "ostrilo/circuit.hpp"
#include "ostrilo/geom.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/persistence.hpp"
#include "ostrilo/solver.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {
namespace {

using namespace std::chrono_literals;
using testing::DialogScript;
using testing::DEMO;
using testing::DEMO_SETUP;
using testing::demo_board;
using testing::log_lines;
using testing::OpenWindow;


// Drives analysis runs through the real window and checks what they leave in its label, gauge,
// log, tables and viewer. A test opens an OpenWindow, may put in its own analysis with
// set_analysis, and starts a run with press or start. The analysis works on another thread, while
// its reports and its outcome reach the window through the event loop, so a test has to pump
// events until wait_idle or a flag says it is done. Flags shared with the worker are atomic or
// guarded by a mutex. A few tests call start_analysis_worker directly and have no window.
void press(wxButton* button) {
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

// The run ends for the window when its outcome is handled on this thread, so a plain sleep would
// wait in vain; events have to be pumped. Returns false when the time runs out, so callers assert
// on it.
bool wait_idle(MainWindow* w, std::chrono::milliseconds timeout = 60s) {
    return testing::pump_until([w] { return !w->runs().running(); }, timeout);
}

std::string label(MainWindow* w) { return utf8(w->runs().controls().progress_label->GetLabel()); }
std::string status(MainWindow* w) { return utf8(w->GetStatusBar()->GetStatusText()); }

// Runs the example once through the window and once through analyze, and compares the log, the
// status line and the load voltages with that second result. Between press and completion it also
// checks what the window locks while a run is going.
TEST(AnalysisRun, AnalyzeOnTheExampleMatchesTheHeadlessRun) {
    OpenWindow w;
    EXPECT_EQ(label(w.window), "Ready");
    EXPECT_FALSE(w->runs().controls().cancel->IsEnabled());
    std::vector<std::string> seen;
    // Reports are merged while the GUI thread is busy, so on a loaded machine
    // the window may show none between the first label and the last. Each
    // report here waits until the window has shown a new label (or a while),
    // so the labels seen are the solver's own, whatever the machine's load.
    std::mutex shown_lock;
    std::condition_variable shown_changed;
    // Starts at 1 for the label the window sets itself when the run begins. The pump loop below
    // records that label first and sets this to 1 again, so it does not count as a report that has
    // been shown.
    std::size_t shown = 1;
    w->runs().set_analysis([&](const BoardData& board, SimulationConfig& config, const std::vector<double>& pitches,
                               const Progress& progress, const Cancel& cancel) {
        const Progress waiting = [&](const std::string& message, double fraction) {
            std::unique_lock hold(shown_lock);
            // Read before the report goes out: the window could show it before the wait begins,
            // and a count taken later would already include it.
            const std::size_t before = shown;
            // The lock is let go while the report is passed on, so the GUI thread can still record
            // a label in the meantime.
            hold.unlock();
            progress(message, fraction);
            hold.lock();
            // A report whose text equals the label shown now does not raise the count, so the wait
            // needs its two-second end to go on.
            shown_changed.wait_for(hold, 2s, [&] { return shown > before; });
        };
        return standard_analysis(board, config, pitches, waiting, cancel);
    });
    press(w->runs().controls().analyze);
    // No event has been pumped yet: the label, the gauge and the locked controls have to be set
    // within the press itself, before the worker reports.
    EXPECT_TRUE(w->runs().running());
    EXPECT_EQ(label(w.window), "Building copper mesh…");
    EXPECT_EQ(w->runs().controls().progress->GetValue(), 0);
    EXPECT_FALSE(w->runs().controls().analyze->IsEnabled());
    EXPECT_TRUE(w->runs().controls().cancel->IsEnabled());
    for (wxWindow* control : w->setup().controls()) EXPECT_FALSE(control->IsEnabled());
    for (wxMenuItem* item : w->mutation_menu_items) EXPECT_FALSE(item->IsEnabled());
    // A second press while it runs changes nothing.
    const std::size_t lines_running = log_lines(w.window).size();
    // The event goes to the button by code and not by a mouse click, so the disabled look alone is
    // not relied on; the run has to turn down a second start.
    press(w->runs().controls().analyze);
    EXPECT_EQ(log_lines(w.window).size(), lines_running);
    testing::pump_until(
        [&] {
            const std::string now = label(w.window);
            // The condition is evaluated over and over while events are pumped, so a label is
            // recorded only when it differs from the last one seen.
            if (seen.empty() || seen.back() != now) {
                seen.push_back(now);
                std::lock_guard hold(shown_lock);
                shown = seen.size();
                shown_changed.notify_all();
            }
            return !w->runs().running();
        },
        60s);
    ASSERT_FALSE(w->runs().running());
    EXPECT_EQ(label(w.window), "Complete");
    // The label at the start and "Complete" make two, so more than two means at least one report
    // of the solver was shown.
    EXPECT_GT(seen.size(), 2u);  // the solver's own messages came between
    EXPECT_EQ(w->runs().controls().progress->GetValue(), 1000);
    EXPECT_TRUE(w->runs().controls().analyze->IsEnabled());
    EXPECT_FALSE(w->runs().controls().cancel->IsEnabled());
    for (wxWindow* control : w->setup().controls()) EXPECT_TRUE(control->IsEnabled());
    ASSERT_TRUE(w->results);

    const SimulationConfig setup = load_config(DEMO_SETUP);
    const Results headless = analyze(*demo_board(), setup);
    const auto lines = log_lines(w.window);
    const auto analyze_line = std::find(lines.begin(), lines.end(), "ANALYZE VCC: 1 source(s), 0.8 A, mesh 0.5 mm.");
    ASSERT_NE(analyze_line, lines.end());
    const std::string complete = "Complete: " + thousands(headless.stats["nodes"].get<std::int64_t>()) + " nodes, " +
                                 thousands(headless.stats["branches"].get<std::int64_t>()) + " branches; residual ";
    // rfind with position 0 can match only at the very start, so this is a starts-with test. The
    // residual's digits after the prefix are left out of the comparison.
    EXPECT_EQ(lines.back().rfind(complete, 0), 0u) << lines.back();
    // Warnings come after the ANALYZE line and before the completion line.
    for (const std::string& warning : headless.warnings)
        EXPECT_NE(std::find(analyze_line, lines.end(), "WARNING: " + warning), lines.end());
    // The text is compared up to "Solve: " because the time that follows differs from run to run.
    EXPECT_EQ(status(w.window).rfind("Complete | VCC | " + fmt_f(headless.stats["total_load_current"].get<double>(), 3) +
                                         " A | Max Drop: " +
                                         fmt_f(headless.stats["max_drop"].get<double>() * 1000.0, 3) + " mV | Solve: ",
                                     0),
              0u)
        << status(w.window);

    // Every load's contact shows the headless load voltage to the printed digits.
    const SortableTable* pins = w->runs().table("Pins");
    ASSERT_EQ(pins->rows.size(), demo_board()->contacts.size());
    int checked = 0;
    for (const Load& load : setup.loads) {
        // The voltage is worked out from the headless result, so equal digits show that the window
        // solved the same problem and reads the load's contact in the same way.
        const double expected = contact_voltage(headless, load.contact, setup.power_net);
        for (const TableRow& row : pins->rows) {
            // A set-up may name a contact by its id, which is the row's hidden key, or by its
            // label, which is the first cell. The break keeps a load from being counted twice.
            if (row.key == load.contact || row.cells[0] == load.contact) {
                EXPECT_EQ(row.cells[4], fmt_f(expected, 6)) << load.name;
                ++checked;
                break;
            }
        }
    }
    // Without this count the loop would pass even if no load had found its row.
    EXPECT_EQ(checked, 3);
    // The list control shows the rows in the same order.
    for (long i = 0; i < pins->GetItemCount(); ++i)
        EXPECT_EQ(utf8(pins->GetItemText(i, 4)), pins->rows[static_cast<std::size_t>(i)].cells[4]);
    EXPECT_FALSE(w->runs().table("Statistics")->rows.empty());
    EXPECT_FALSE(w->runs().table("Hotspots")->rows.empty());
    EXPECT_LE(w->runs().table("Hotspots")->rows.size(), 100u);
    // The same shared object is expected, not an equal copy, so the map and the tables cannot
    // drift apart.
    EXPECT_EQ(w->viewer->results, w->results);
    EXPECT_EQ(w->viewer->net, "VCC");
}

// The ANALYZE line adds the set currents of the constant-current loads only:
// a resistance or power load leaves its current field unused.
TEST(AnalysisRun, TheStartLineAddsOnlyTheSetCurrentsOfConstantCurrentLoads) {
    // The current is set for every kind, also where the kind does not use it, so a sum over all
    // loads would come out too large.
    const auto load = [](const char* kind, double current) {
        Load l;
        l.kind = kind;
        l.current = current;
        l.contact = "U2.1";
        return l;
    };
    struct Case {
        std::vector<Load> loads;
        const char* line;
    };
    // The first case adds 2.0 + 1.5 = 3.5 A. The second has 0.8 A beside two loads whose 2.0 must
    // not count. The third has no constant-current load and still prints a sum, 0 A.
    const std::vector<Case> cases = {
        {{load(LOAD_CONSTANT_CURRENT, 2.0), load(LOAD_CONSTANT_CURRENT, 1.5)},
         "ANALYZE VCC: 1 source(s), 3.5 A, mesh 0.5 mm."},
        {{load(LOAD_CONSTANT_CURRENT, 0.8), load(LOAD_CONSTANT_RESISTANCE, 2.0), load(LOAD_CONSTANT_POWER, 2.0)},
         "ANALYZE VCC: 1 source(s), 0.8 A, mesh 0.5 mm."},
        {{load(LOAD_CONSTANT_RESISTANCE, 2.0)}, "ANALYZE VCC: 1 source(s), 0 A, mesh 0.5 mm."},
    };
    OpenWindow w;
    // Only the start line matters here, so the analysis ends at once as cancelled, which opens no
    // error box.
    w->runs().set_analysis([](const BoardData&, SimulationConfig&, const std::vector<double>&, const Progress&,
                              const Cancel&) -> Results { throw AnalysisCancelled(); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        SimulationConfig setup = load_config(DEMO_SETUP);
        setup.loads = c.loads;
        w->setup().apply_config(setup);
        w->runs().start();
        ASSERT_TRUE(wait_idle(w.window));
        const auto lines = log_lines(w.window);
        ASSERT_GE(lines.size(), 2u);
        // The run adds "Analysis cancelled." after its start line, so the start line is the last
        // but one.
        EXPECT_EQ(lines[lines.size() - 2], c.line);
    }
}

// A scripted analysis on the worker thread: waits on flags the test sets,
// reports progress, then does what its row asks.
struct Script {
    // Set by the test to let a waiting analysis go on.
    std::atomic<bool> release{false};
    // Set when the analysis has begun on the worker, so a test does not act on a run that is not
    // there yet.
    std::atomic<bool> started{false};
    // Set when the full result exists but has not been returned yet.
    std::atomic<bool> computed{false};
    // Set however the analysis ends, by return or by exception.
    std::atomic<bool> ended{false};
    // Takes a sum of sizes read from the board and the set-up, so that those reads really take
    // place after the window has closed.
    std::atomic<std::size_t> read{0};
};

// How the scripted analysis ends. Three of these throw at once, two wait for the test's release
// flag, and wait_for_cancel waits for the cancel request.
enum class Act { succeed, analysis_error, out_of_memory, wait_for_cancel, text_with_cancelled, ignore_cancel };

// The script is captured as a shared pointer, so its flags stay alive for a worker that outlasts
// the test's own hold on them.
AnalysisFunction scripted(std::shared_ptr<Script> script, Act act) {
    return [script, act](const BoardData& board, SimulationConfig& config, const std::vector<double>& pitches,
                         const Progress& progress, const Cancel& cancel) -> Results {
        // A destructor sets the flag, so it is set on every way out of the function, exceptions
        // included.
        struct Ended {
            Script* s;
            ~Ended() { s->ended = true; }
        } ended{script.get()};
        script->started = true;
        report_progress(progress, "Meshing " + config.power_net, 0.25);
        // Every wait below ends after 20 seconds at the latest, so a test that failed halfway does
        // not leave a worker waiting for good.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        const auto wait = [&](const std::function<bool()>& done) {
            while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        };
        switch (act) {
            case Act::analysis_error:
                // The net's name contains "CANCELLED" on purpose: the window has to tell outcomes
                // apart by the type of the exception.
                throw AnalysisError("Net CANCELLED_RAIL has no copper to mesh.");
            case Act::out_of_memory:
                throw std::bad_alloc();
            case Act::text_with_cancelled:
                throw RuntimeError("Solve Cancelled by the iteration limit.");
            case Act::wait_for_cancel:
                wait([&] { return cancel.requested(); });
                // Reading the board and set-up after the window may be gone.
                script->read = board.filename.size() + config.power_net.size() + board.contacts.size();
                // Throws the cancellation when the request has arrived. The error after it is
                // reached only if the wait above ran into its deadline.
                check_cancel(cancel);
                throw AnalysisError("The cancel flag was never set.");
            case Act::ignore_cancel: {
                // An empty Cancel is passed, so the solver cannot see the request and hands back a
                // complete result although the user has pressed Cancel.
                Results r = standard_analysis(board, config, pitches, progress, Cancel());
                script->computed = true;
                wait([&] { return script->release.load(); });
                return r;
            }
            case Act::succeed:
                break;
        }
        // The run stays open until the test has looked at the window; only then does the real
        // analysis begin.
        wait([&] { return script->release.load(); });
        return standard_analysis(board, config, pitches, progress, cancel);
    };
}

// One way for a run to end and what the window has to show for it. first_log_line is null for the
// success, whose row is done before the text is looked at.
struct OutcomeRow {
    const char* what;
    Act act;
    bool cancel;  // the test presses Cancel during the run
    const char* label;
    const char* first_log_line;  // of the outcome's text
    bool box;
    bool new_result;
};

// An error opens a box and a cancellation does not, whatever words the texts contain. In both
// cases the earlier result, the tables and the gauge have to stay. The success row comes first,
// and the rows after it check that its result is still shown.
TEST(AnalysisRun, OutcomesAreToldByTheirKindNotByTheirWords) {
    const std::vector<OutcomeRow> rows = {
        {"success", Act::succeed, false, "Complete", nullptr, false, true},
        {"analysis error naming CANCELLED_RAIL", Act::analysis_error, false, "Analysis failed",
         "AnalysisError: Net CANCELLED_RAIL has no copper to mesh.", true, false},
        // The library's exception names only itself: the window says what
        // the command line says.
        {"memory running out", Act::out_of_memory, false, "Analysis failed",
         "MemoryError: Not enough memory to finish; close other programs or choose a coarser mesh.", true, false},
        {"cancellation", Act::wait_for_cancel, true, "Cancelled", "Analysis cancelled.", false, false},
        {"a failure whose text says cancelled", Act::text_with_cancelled, false, "Analysis failed",
         "RuntimeError: Solve Cancelled by the iteration limit.", true, false},
        {"cancel after the solver's last check", Act::ignore_cancel, true, "Cancelled", "Analysis cancelled.", false,
         false},
    };
    OpenWindow w;
    // A first result, which every unsuccessful row must keep.
    press(w->runs().controls().analyze);
    ASSERT_TRUE(wait_idle(w.window));
    ASSERT_TRUE(w->results);
    for (const OutcomeRow& row : rows) {
        SCOPED_TRACE(row.what);
        // Held as a shared pointer, so the old result cannot be freed and its address given to a
        // new one, which would make the comparison below meaningless.
        const auto before = w->results;
        const auto before_viewer = w->viewer->results;
        const std::vector<TableRow> pins_before = w->runs().table("Pins")->rows;
        auto script = std::make_shared<Script>();
        w->runs().set_analysis(scripted(script, row.act));
        // Opened before the start, so an error box that the run raises is recorded and answered
        // and does not block the test.
        DialogScript dialogs;
        w->runs().start();
        ASSERT_TRUE(w->runs().running());
        ASSERT_TRUE(testing::pump_until([&] { return script->started.load(); }, 10s));
        if (row.act == Act::ignore_cancel) {
            // The result must be complete before Cancel is pressed, or the row would not test a
            // cancel that comes after the solver's last look.
            ASSERT_TRUE(testing::pump_until([&] { return script->computed.load(); }, 30s));
        }
        // Gives the script's own report time to arrive before the gauge is read. This is not
        // asserted, since a row that fails at once may already have replaced the label.
        testing::pump_until([&] { return label(w.window) == "Meshing VCC"; }, 2s);
        if (row.cancel) {
            press(w->runs().controls().cancel);
            EXPECT_EQ(label(w.window), "Cancellation requested…");
            EXPECT_FALSE(w->runs().controls().cancel->IsEnabled());
            // The label and the button change within the press, and the flag the worker reads is
            // set by then too.
            EXPECT_TRUE(w->runs().cancel_event()->is_set());
        }
        const int gauge_before = w->runs().controls().progress->GetValue();
        // Set after the cancel, so the row that holds a finished result returns it only when the
        // request already stands.
        script->release = true;
        ASSERT_TRUE(wait_idle(w.window));
        EXPECT_EQ(label(w.window), row.label);
        EXPECT_TRUE(w->runs().controls().analyze->IsEnabled());
        if (row.new_result) {
            EXPECT_NE(w->results, before);
            EXPECT_EQ(w->viewer->results, w->results);
            // A successful run opens no dialog, and the checks below, which want the old result
            // kept, do not apply to it.
            EXPECT_TRUE(dialogs.seen.empty());
            continue;
        }
        EXPECT_EQ(w->results, before);
        EXPECT_EQ(w->viewer->results, before_viewer);
        EXPECT_EQ(w->runs().table("Pins")->rows, pins_before);
        EXPECT_EQ(w->runs().controls().progress->GetValue(), gauge_before);  // the gauge keeps its last value
        EXPECT_EQ(status(w.window), std::string(row.label) + " | see Messages");
        // Page 0 is Messages, where the status line sends the reader.
        EXPECT_EQ(w->notebook->GetSelection(), 0);
        const auto lines = log_lines(w.window);
        EXPECT_NE(std::find(lines.begin(), lines.end(), row.first_log_line), lines.end());
        if (row.box) {
            ASSERT_EQ(dialogs.seen.size(), 1u);
            EXPECT_EQ(dialogs.seen[0].message, row.first_log_line);  // the first line only
            EXPECT_TRUE(dialogs.seen[0].style & wxICON_ERROR);
            EXPECT_EQ(dialogs.seen[0].title, "Railvane by Brastoke");
        } else {
            EXPECT_TRUE(dialogs.seen.empty());
        }
    }
}

// The worker prepares table rows and the viewer's index ahead of time and the window swaps them
// in. This test builds the same things again from the window's state and expects no difference, so
// a change to one way has to be made to the other.
TEST(AnalysisRun, TakingAResultShowsWhatTheWindowWouldBuildItself) {
    OpenWindow w;
    ASSERT_FALSE(w->engineering().pages().empty());
    press(w->runs().controls().analyze);
    ASSERT_TRUE(wait_idle(w.window));
    ASSERT_EQ(label(w.window), "Complete");
    // What the worker prepared and the window only swapped in.
    std::map<std::string, std::vector<TableRow>> shown;
    // The rows are copied, because the refresh below fills the same tables anew.
    for (const auto& [title, table] : w->runs().tables()) shown[title] = table->rows;
    for (const auto& [title, table] : w->engineering().pages()) shown[title] = table->rows;
    const std::vector<Json> bottlenecks = w->engineering().bottlenecks();
    const auto via_groups = w->viewer->via_groups();
    EXPECT_FALSE(shown.at("Pins").empty());
    EXPECT_FALSE(shown.at("Hotspots").empty());
    EXPECT_FALSE(shown.at("Loads").empty());
    // The same pages built on the GUI thread, from the window's own state.
    w->runs().refresh_tables();
    w->engineering().refresh_engineering_tables();
    for (const auto& [title, table] : w->runs().tables()) EXPECT_EQ(table->rows, shown.at(title)) << title;
    for (const auto& [title, table] : w->engineering().pages()) EXPECT_EQ(table->rows, shown.at(title)) << title;
    EXPECT_EQ(w->engineering().bottlenecks(), bottlenecks);
    // Indexed again from the result alone, to compare with the via groups and the cell tree that
    // the viewer was given.
    const ResultIndex fresh = index_result(*w->results);
    EXPECT_EQ(via_groups, fresh.via_groups);
    ASSERT_TRUE(w->viewer->cell_tree());
    EXPECT_EQ(w->viewer->cell_tree()->size(), fresh.cell_tree->size());
}

// The thread that let a result's mesh go.
struct FreedOn {
    // The deleter may run on another thread than the one that reads the id, hence the mutex. The
    // id stays empty until the mesh is freed, so "not freed yet" can be told from "freed on this
    // thread".
    std::mutex mutex;
    std::optional<std::thread::id> thread;
};

// The standard analysis, its result holding a mesh of its own (not the
// cached one) whose end is recorded.
AnalysisFunction recording_free(std::shared_ptr<FreedOn> freed) {
    return [freed](const BoardData& board, SimulationConfig& config, const std::vector<double>& pitches,
                   const Progress& progress, const Cancel& cancel) {
        Results r = standard_analysis(board, config, pitches, progress, cancel);
        // The copy of the network gets a deleter that notes its thread; it runs on whichever
        // thread drops the last reference. A mesh that the cache also holds would not be freed
        // when the result goes, and the deleter would tell nothing.
        r.network = std::shared_ptr<const Network>(new Network(*r.network), [freed](const Network* n) {
            {
                // The lock covers the note alone and is released before the delete, which may take
                // long.
                std::lock_guard lock(freed->mutex);
                freed->thread = std::this_thread::get_id();
            }
            delete n;
        });
        return r;
    };
}

struct ReplacingRow {
    const char* what;
    std::function<void(MainWindow*)> replace;
};

// A million-cell mesh takes the allocator a few hundred milliseconds to
// give back: the window must not spend them between two events.
TEST(AnalysisRun, AReplacedResultIsFreedOffTheGuiThread) {
    const std::vector<ReplacingRow> rows = {
        {"a second run",
         [](MainWindow* w) {
             // Back to the plain analysis, so the second result has no recording deleter and the
             // thread noted is certainly that of the first mesh.
             w->runs().set_analysis(standard_analysis);
             w->runs().start();
             ASSERT_TRUE(wait_idle(w));
             EXPECT_EQ(label(w), "Complete");
         }},
        {"the result dropped", [](MainWindow* w) { w->clear_analysis(); }},
    };
    for (const ReplacingRow& row : rows) {
        SCOPED_TRACE(row.what);
        OpenWindow w;
        auto freed = std::make_shared<FreedOn>();
        w->runs().set_analysis(recording_free(freed));
        w->runs().start();
        ASSERT_TRUE(wait_idle(w.window));
        ASSERT_EQ(label(w.window), "Complete");
        // A weak pointer, because a shared one in this test would keep the result alive and make
        // this thread the one that frees it.
        const std::weak_ptr<Results> first = w->results;
        // A plain address, used only to compare and not to read from.
        const Results* first_shown = w->results.get();
        row.replace(w.window);
        EXPECT_NE(w->results.get(), first_shown);
        EXPECT_NE(w->viewer->results.get(), first_shown);
        // Waits until the frees handed to the background are done; without it the checks below
        // could run before the mesh is gone.
        finish_disposals();
        EXPECT_TRUE(first.expired());
        std::lock_guard lock(freed->mutex);
        ASSERT_TRUE(freed->thread);
        EXPECT_NE(*freed->thread, std::this_thread::get_id());
    }
}

// What the preparation step does, once the analysis itself has succeeded.
enum class Preparing { succeeds, fails, sees_a_cancel, cancelled_after };

struct PreparationRow {
    const char* what;
    Preparing act;
    RunKind kind;
    bool prepared;
};

// The worker alone, with its posts queued and run on this thread.
TEST(AnalysisRun, APreparationCompletesTheRunIsLeftToTheWindowOrCancelsIt) {
    const std::vector<PreparationRow> rows = {
        {"prepared", Preparing::succeeds, RunKind::complete, true},
        {"a preparation error: the window meets it in its turn", Preparing::fails, RunKind::complete, false},
        {"a cancel seen while preparing", Preparing::sees_a_cancel, RunKind::cancelled, false},
        {"a cancel between the preparation and the post", Preparing::cancelled_after, RunKind::cancelled, false},
    };
    for (const PreparationRow& row : rows) {
        SCOPED_TRACE(row.what);
        auto cancel = std::make_shared<CancelEvent>();
        RunRequest request;
        request.board = std::make_shared<const BoardData>();
        request.config = std::make_shared<SimulationConfig>();
        request.cancel = cancel;
        // Returns an empty result at once: this test is about what follows the analysis.
        request.analysis = [](const BoardData&, SimulationConfig&, const std::vector<double>&, const Progress&,
                              const Cancel&) { return Results{}; };
        const Preparing act = row.act;
        // An ordinary error while preparing leaves the run complete, only without prepared pages.
        // A cancel makes the run cancelled and drops its result, whether the preparation notices
        // it and throws or returns normally with the flag set.
        request.prepare = [act, cancel](const RunOutcome& outcome, const Cancel& token) {
            EXPECT_TRUE(outcome.result);
            if (act == Preparing::fails) throw ValueError("A result to show needs its mesh network.");
            if (act != Preparing::succeeds) cancel->set();
            // The flag has just been set, so this throws. In the cancelled_after row it is
            // skipped, and the worker has to find the cancel by itself once the preparation has
            // returned.
            if (act == Preparing::sees_a_cancel) check_cancel(token);
            return std::make_shared<PreparedResult>();
        };
        std::mutex mutex;
        std::vector<std::function<void()>> posted;
        auto link = std::make_shared<RunLink>();
        std::optional<RunOutcome> outcome;
        // Called when the posted calls are run further down, so it writes the outcome on the
        // test's thread.
        link->on_finish = [&](RunOutcome o) { outcome = std::move(o); };
        start_analysis_worker(
            std::move(request),
            [&](std::function<void()> call) {
                // The worker posts from its own thread, so the queue is locked.
                std::lock_guard lock(mutex);
                posted.push_back(std::move(call));
            },
            link);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Waits with a limit, so a worker that hangs fails the assertion below and does not stop
        // the whole program.
        while (live_analysis_workers() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(live_analysis_workers(), 0u);
        stop_analysis_workers();  // joins the ended thread
        // Needs no lock: the worker has been joined, so nothing adds to the queue any more.
        for (auto& call : posted) call();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->kind, row.kind);
        // A cancelled run must not carry a result, not even the one that was computed before the
        // cancel was seen.
        EXPECT_EQ(outcome->result != nullptr, row.kind == RunKind::complete);
        EXPECT_EQ(outcome->prepared != nullptr, row.prepared);
        if (row.kind == RunKind::cancelled) {
            EXPECT_EQ(outcome->error, "Analysis cancelled.");
        }
    }
}

struct BurstRow {
    const char* what;
    int reports;        // made by the analysis in one burst, none shown meanwhile
    int shown_between;  // the queued calls are run after this many reports (-1: only at the end)
};

// Progress reports made faster than the window takes them wait as one call,
// which shows the latest; the outcome still comes after every report.
TEST(AnalysisRun, ABurstOfProgressReportsWaitsAsOneCallShowingTheLatest) {
    const std::vector<BurstRow> rows = {
        {"one report", 1, -1},
        {"a hundred reports", 100, -1},
        {"shown after the tenth of twenty", 20, 10},
    };
    for (const BurstRow& row : rows) {
        SCOPED_TRACE(row.what);
        std::mutex mutex;
        std::condition_variable shown;
        std::vector<std::function<void()>> posted;
        std::vector<std::pair<std::string, double>> seen;
        std::vector<std::string> order;
        // Both flags are guarded by the mutex and make the worker and the test take turns: reached
        // says that the worker has stopped, between_done lets it go on.
        bool reached = false, between_done = false;
        auto link = std::make_shared<RunLink>();
        link->on_progress = [&](const std::string& message, double fraction) {
            seen.emplace_back(message, fraction);
            order.push_back("progress");
        };
        link->on_finish = [&](RunOutcome) { order.push_back("finish"); };
        // Runs the calls queued so far, as the GUI thread would.
        const auto run_posted = [&] {
            std::vector<std::function<void()>> calls;
            {
                std::lock_guard lock(mutex);
                // The queue is swapped out under the lock and run after it is released, so the
                // worker can post while the calls run.
                calls.swap(posted);
            }
            for (auto& call : calls) call();
        };
        RunRequest request;
        request.board = std::make_shared<const BoardData>();
        request.config = std::make_shared<SimulationConfig>();
        request.cancel = std::make_shared<CancelEvent>();
        request.analysis = [&](const BoardData&, SimulationConfig&, const std::vector<double>&,
                               const Progress& progress, const Cancel&) {
            for (int k = 0; k < row.reports; ++k) {
                // In the third row the worker stops at k = 10, when steps 0 to 9 have been
                // reported. A value of -1 matches no k, so the other rows run straight through.
                if (k == row.shown_between) {
                    std::unique_lock lock(mutex);
                    reached = true;
                    shown.notify_all();
                    shown.wait(lock, [&] { return between_done; });
                }
                // The fraction counts the report being made, so the last one is exactly 1.0.
                report_progress(progress, "step " + std::to_string(k), (k + 1.0) / row.reports);
            }
            return Results{};
        };
        start_analysis_worker(
            std::move(request),
            [&](std::function<void()> call) {
                std::lock_guard lock(mutex);
                posted.push_back(std::move(call));
            },
            link);
        if (row.shown_between >= 0) {
            {
                std::unique_lock lock(mutex);
                // A worker that does not get this far fails the test after ten seconds and does
                // not hang it.
                ASSERT_TRUE(shown.wait_for(lock, 10s, [&] { return reached; }));
            }
            run_posted();
            {
                std::lock_guard lock(mutex);
                // Set under the same mutex that the worker waits with, so the change cannot fall
                // between its check and its sleep.
                between_done = true;
            }
            shown.notify_all();
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (live_analysis_workers() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(live_analysis_workers(), 0u);
        stop_analysis_workers();
        run_posted();
        const int last = row.reports - 1;
        // With 20 reports shown after the tenth, two calls are expected: "step 9" at 10 / 20 = 0.5
        // and then "step 19" at 1.0. The other rows expect their last report alone.
        std::vector<std::pair<std::string, double>> expected;
        if (row.shown_between >= 0)
            expected.emplace_back("step " + std::to_string(row.shown_between - 1),
                                  double(row.shown_between) / row.reports);
        expected.emplace_back("step " + std::to_string(last), 1.0);
        EXPECT_EQ(seen, expected);
        ASSERT_FALSE(order.empty());
        EXPECT_EQ(order.back(), "finish");
        // One entry for each report shown and one for the finish, so the reports in between may
        // not leave extra calls behind.
        EXPECT_EQ(order.size(), expected.size() + 1);
    }
}

// Closes the window while the analysis waits for its cancel. The worker then still reads the board
// and the set-up, so its run has to own them, and what it posts later must not reach the destroyed
// window.
TEST(AnalysisRun, ClosingMidRunFreesNothingTheWorkerReadsAndDropsItsPosts) {
    auto script = std::make_shared<Script>();
    std::weak_ptr<const BoardData> board_seen;
    {
        // A board of this test's own, not the shared example, so the weak pointer tells exactly
        // when the window and the worker have let it go.
        auto board = std::make_shared<const BoardData>(*demo_board());
        board_seen = board;
        OpenWindow w(board);
        // Drops the test's own reference, so from here only the window and its run keep the board
        // alive.
        board.reset();
        w->runs().set_analysis(scripted(script, Act::wait_for_cancel));
        w->runs().start();
        ASSERT_TRUE(testing::pump_until([&] { return script->started.load(); }, 10s));
        const auto t0 = std::chrono::steady_clock::now();
        w->Close(true);
        EXPECT_TRUE(w->closed);
        // Closing has to request the cancel itself; the script waits for nothing else.
        EXPECT_TRUE(w->runs().cancel_event()->is_set());
        w.window = nullptr;  // the window destroys itself
        // Lets the event loop carry out the destruction while the worker may still be reading.
        testing::pump_for(100ms);
        while (!script->ended && std::chrono::steady_clock::now() - t0 < 5s) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(script->ended);
        // The script would wait up to 20 seconds for its cancel, so ending within one second shows
        // that the request from the closing reached it.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        testing::pump_for(100ms);  // the worker's late posts meet a closed link
    }
    // Joins the worker, whose run holds the last reference to the board; before that the weak
    // pointer below might not have expired.
    stop_analysis_workers();
    EXPECT_EQ(live_analysis_workers(), 0u);
    EXPECT_TRUE(board_seen.expired());  // the worker let go of its copy
}

// The parent starts this same test in a new process and waits for its exit status. The environment
// variable tells the new process to take the other part: start a run that cannot be stopped and
// then end the program.
TEST(AnalysisRun, ARunThatIgnoresItsCancelDoesNotKeepTheProgramAfterItsLastWindow) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer builds wait for every thread, for their leak check at exit";
#else
    // A fresh copy of this program plays the one whose last window has just
    // closed while a run sits in work no cancel reaches (a factorisation):
    // the process ends at once with the window's status, not when the work
    // would have ended.
    static constexpr const char* kPlaying = "OSTRILO_TEST_PLAYS_LAST_WINDOW";
    if (std::getenv(kPlaying) != nullptr) {
        RunRequest request;
        request.board = std::make_shared<const BoardData>();
        request.config = std::make_shared<SimulationConfig>();
        request.cancel = std::make_shared<CancelEvent>();
        request.analysis = [](const BoardData&, SimulationConfig&, const std::vector<double>&, const Progress&,
                              const Cancel&) -> Results {
            // Does not look at the cancel at all and does not return, so a program that waited for
            // its worker would hang here.
            for (;;) std::this_thread::sleep_for(10ms);
        };
        start_analysis_worker(std::move(request), [](std::function<void()>) {}, std::make_shared<RunLink>());
        // Gives the worker time to get into its endless loop before the program is ended.
        std::this_thread::sleep_for(50ms);
        // end_window_program is expected to end the process with status 7 and not to come back. If
        // it does come back, the status becomes 8 or 9, which the parent can tell from 7.
        _exit(end_window_program(7) == 7 ? 8 : 9);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set after the fork, so the variable reaches only the child and the program it turns
        // into.
        setenv(kPlaying, "1", 1);
        // The new program runs this one test and none of the others.
        const std::string filter =
            "--gtest_filter=AnalysisRun.ARunThatIgnoresItsCancelDoesNotKeepTheProgramAfterItsLastWindow";
        // /proc/self/exe is the running program itself, so no path has to be known. The call
        // returns only when it fails, and 127 then marks a program that could not be started.
        execl("/proc/self/exe", "run_window_test", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    // Asks without blocking, so the loop can also watch the time.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - t0 > 60s) {
            kill(child, SIGKILL);
            // Collects the killed child, which would otherwise stay behind as a zombie.
            waitpid(child, &status, 0);
            FAIL() << "the program was still running 60 s after its last window closed";
        }
        std::this_thread::sleep_for(5ms);
    }
    // False when a signal ended the child, so a crash is not taken for an exit status.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
#endif
}

// On Linux a nice value belongs to a thread, so the analysis reads its own by thread id. It has to
// be 5 above that of the GUI thread, up to the limit of 19: 0 gives 5, and 17 gives 19.
TEST(AnalysisRun, TheWorkerYieldsToTheGuiThread) {
    OpenWindow w;
    // Nice values run from -20 to 19, so -100 can only mean that the analysis did not run, and
    // -200 that the value could not be read.
    auto seen = std::make_shared<std::atomic<int>>(-100);
    w->runs().set_analysis([seen](const BoardData&, SimulationConfig&, const std::vector<double>&, const Progress&,
                                  const Cancel&) -> Results {
        // -1 is a valid nice value as well as the error result, so only errno tells them apart,
        // and it has to be cleared first.
        errno = 0;
        const int nice_value = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        seen->store(errno == 0 ? nice_value : -200);
        throw AnalysisError("Done.");
    });
    // The analysis ends with an error, and the box that this opens needs an answer.
    DialogScript dialogs;
    w->runs().start();
    ASSERT_TRUE(wait_idle(w.window, 10s));
    const int gui = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    EXPECT_EQ(seen->load(), std::min(gui + 5, 19));
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), gui);  // the GUI thread keeps its own
}

// A start that is turned down has to leave everything as it was: the cancel event, the pending
// convergence pitches and the label, with no worker started.
TEST(AnalysisRun, RefusedStartsChangeNothing) {
    SimulationConfig no_loads = load_config(DEMO_SETUP);
    no_loads.loads.clear();
    OpenWindow w(demo_board(), no_loads);
    w->runs().set_convergence_pitches(std::vector<double>{0.001, 0.0005});
    // Compared by identity below: a new run would have a new cancel event, so the same one means
    // that no run was set up.
    const auto token = w->runs().cancel_event();
    DialogScript dialogs;
    w->runs().start();
    EXPECT_FALSE(w->runs().running());
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].message, "Add at least one load.");
    EXPECT_EQ(w->runs().cancel_event(), token);
    EXPECT_TRUE(w->runs().convergence_pitches().has_value());  // still pending
    EXPECT_EQ(live_analysis_workers(), 0u);
    EXPECT_EQ(label(w.window), "Ready");
    // An unreadable field is refused the same way.
    w->setup().field("mesh_size")->SetValue("fine");
    w->runs().start();
    ASSERT_EQ(dialogs.seen.size(), 2u);
    EXPECT_FALSE(w->runs().running());
}

TEST(AnalysisRun, ProgressClampsTheGaugeAndCutsTheLabel) {
    OpenWindow w;
    // The gauge shows thousandths cut down, not rounded: 0.4567 gives 456, and 0.9999 stays at
    // 999, so a full gauge means a fraction of at least 1. NaN counts as 0, and values outside the
    // range go to its nearer end.
    const std::vector<std::pair<double, int>> fractions = {
        {-0.2, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}, {0.0, 0}, {0.4567, 456}, {0.9999, 999},
        {1.0, 1000}, {1.7, 1000}};
    for (const auto& [fraction, gauge] : fractions) {
        w->runs().on_progress("step", fraction);
        EXPECT_EQ(w->runs().controls().progress->GetValue(), gauge) << fraction;
    }
    std::string message;
    for (int i = 0; i < 20; ++i) message += "µ1234";  // 100 characters, 120 bytes
    w->runs().on_progress(message, 0.5);
    // The cut counts characters and not bytes. Each repeat has 5 characters in 6 bytes, so 75
    // characters are 15 repeats or 90 bytes; a cut after 75 bytes would keep fewer repeats.
    EXPECT_EQ(utf8(w->runs().controls().progress_label->GetLabel()), message.substr(0, 90));  // 75 characters
    // The text keeps its place in the run bar; a long one ends in an
    // ellipsis instead of running off the pane.
    EXPECT_EQ(w->runs().controls().progress_label->GetSize().GetWidth(), 145);
    // The status line gets the whole message; only the label is cut.
    EXPECT_EQ(status(w.window), message);
    // From here on a report must be ignored: the gauge keeps the 500 that the fraction 0.5 gave
    // it.
    w->closed = true;
    w->runs().on_progress("late", 0.9);
    EXPECT_EQ(w->runs().controls().progress->GetValue(), 500);
}

TEST(AnalysisRun, AFinishWaitsWhileAModalDialogIsOpen) {
    OpenWindow w;
    auto script = std::make_shared<Script>();
    w->runs().set_analysis(scripted(script, Act::succeed));
    w->runs().start();
    ASSERT_TRUE(testing::pump_until([&] { return script->started.load(); }, 10s));
    // Both start with the value that fails the test, so a timer that did not get to its check
    // cannot pass for a success.
    bool running_while_open = false, result_while_open = true;
    wxDialog dialog(w.window, wxID_ANY, "Waiting");
    wxTimer timer;
    int ticks = 0;
    // ShowModal does not return until the dialog ends, so the checks have to run from a timer
    // inside the dialog's own event loop.
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        ++ticks;
        // The analysis is let go only when the dialog is certainly open, so its outcome arrives
        // while the dialog is up.
        if (ticks == 1) script->release = true;
        // Long after the worker has posted its outcome, the window still
        // waits for the dialog.
        if (script->ended && ticks > 20) {
            running_while_open = w->runs().running();
            result_while_open = static_cast<bool>(w->results);
            dialog.EndModal(wxID_OK);
        }
    });
    timer.Start(50);
    // This nested loop handles posted calls too, and that is how an outcome could reach the window
    // in the middle of a dialog.
    dialog.ShowModal();
    timer.Stop();
    EXPECT_TRUE(running_while_open);
    EXPECT_FALSE(result_while_open);
    // Once the dialog is closed the postponed outcome has to be taken without any further action.
    ASSERT_TRUE(wait_idle(w.window, 10s));
    EXPECT_EQ(label(w.window), "Complete");
    EXPECT_TRUE(w->results);
}

// A square VCC plane of 35 um copper, `side` metres across, fed along its
// left edge and loaded along its right edge, with the three pads of an
// exposed-pad array between that all carry the label "U3.EP".
std::shared_ptr<const BoardData> plane_board(double side) {
    // Not const while it is being filled; it becomes const when it is returned.
    auto board = std::make_shared<BoardData>();
    board->filename = "plane.kicad_pcb";
    board->layers = {Layer{0, "F.Cu", 35e-6, 0.0}};
    board->nets = {"VCC", "GND"};
    // The ":0" added here is also what pad puts in item_ids, and the two have to agree for a
    // contact to find its copper.
    const auto item = [&](const std::string& id, const char* kind, const Geom& polygon) {
        CopperItem it;
        it.id = id + ":0";
        it.kind = copper_kind_of(kind);
        it.net = "VCC";
        it.polygon = polygon;
        board->items.push_back(it);
    };
    // Adds the copper and the contact on it. The contact's position is the centroid of the pad,
    // which is the point the navigation test expects the view to centre on.
    const auto pad = [&](const std::string& id, const std::string& label, double x0, double y0, double x1, double y1) {
        const Geom polygon = make_box(x0, y0, x1, y1);
        item(id, "pad", polygon);
        Contact c;
        c.id = id;
        c.label = label;
        c.net = "VCC";
        const Pt at = centroid(polygon);
        c.x = at.x;
        c.y = at.y;
        c.layers = {0};
        c.item_ids = {id + ":0"};
        board->contacts.push_back(c);
    };
    item("plane", "zone", make_box(0, 0, side, side));
    pad("SRC", "J1.1", 0, 0, 0.001, side);
    for (int i = 0; i < 3; ++i) {
        // For a side of 0.05 the three pads start at x = 15, 25 and 35 mm, all at y = 20 mm, so
        // each has a centre of its own although they share a label.
        const double x = side * (0.3 + 0.2 * i);
        pad("EP" + std::to_string(i), "U3.EP", x, side * 0.4, x + 0.001, side * 0.4 + 0.001);
    }
    pad("LOAD", "U2.1", side - 0.001, 0, side, side);
    board->outline = make_box(0, 0, side, side);
    return board;
}

SimulationConfig plane_setup(double pitch) {
    SimulationConfig config;
    config.power_net = "VCC";
    config.return_net = "GND";
    config.ideal_ground = true;
    config.mesh_size = pitch;
    // High enough for the finest mesh used on this plane, which has about a million cells, so a
    // run there is stopped by the cancel and not by this limit.
    config.max_nodes = 2000000;
    Source s;
    s.name = "S";
    s.contact = "SRC";
    s.voltage = 1.0;
    s.ideal = true;
    s.max_current = 100.0;
    config.sources = {s};
    Load l;
    l.name = "L";
    l.contact = "LOAD";
    l.current = 2.0;
    config.loads = {l};
    return config;
}

// A first run at 1 mm gives a result to keep. A second, much finer one is cancelled while the
// solver is at work, and the test checks that it stopped inside the solver and that the maps and
// the table still show the first result.
TEST(AnalysisRun, CancelOnALargeNetKeepsThePreviousMapsAndStopsTheWorker) {
    OpenWindow w(plane_board(0.05), plane_setup(0.001));
    press(w->runs().controls().analyze);
    ASSERT_TRUE(wait_idle(w.window));
    ASSERT_EQ(label(w.window), "Complete");
    // Keeps the first result alive, so that the identity checks at the end compare with a valid
    // object.
    const auto first = w->results;
    const std::vector<TableRow> hotspots = w->runs().table("Hotspots")->rows;

    // 0.05 mm over 50 mm: a million cells, far more than the run can mesh
    // before the cancel below.
    w->setup().field("mesh_size")->SetValue("0.05");
    // Written by the worker and read here, hence atomic. The time is kept as a plain tick count
    // because it has to fit an atomic integer.
    struct Timing {
        std::atomic<bool> ended{false}, completed{false};
        std::atomic<std::int64_t> ended_at{0};
    };
    auto timing = std::make_shared<Timing>();
    w->runs().set_analysis(
        [timing](const BoardData& board, SimulationConfig& config, const std::vector<double>& pitches,
                 const Progress& progress, const Cancel& cancel) {
        struct Ended {
            Timing* t;
            ~Ended() {
                // The time is stored before the flag, so a test that sees the flag also finds the
                // time.
                t->ended_at = std::chrono::steady_clock::now().time_since_epoch().count();
                t->ended = true;
            }
        } ended{timing.get()};
        Results r = standard_analysis(board, config, pitches, progress, cancel);
        // Reached only when the analysis returns normally; a cancel leaves by an exception and
        // skips it.
        timing->completed = true;
        return r;
    });
    press(w->runs().controls().analyze);
    ASSERT_TRUE(w->runs().running());
    // Cancel once the solver has reported on its own.
    ASSERT_TRUE(testing::pump_until([&] { return label(w.window) != "Building copper mesh…"; }, 60s));
    // Moves the cancel some way into the solver's work, past its first report.
    testing::pump_for(200ms);
    ASSERT_TRUE(w->runs().running());
    const auto requested = std::chrono::steady_clock::now();
    press(w->runs().controls().cancel);
    // Waits for the analysis function to end and not for the window, so the time measured does not
    // include the window's handling of the outcome.
    ASSERT_TRUE(testing::pump_until([&] { return timing->ended.load(); }, 60s));
    const auto latency = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(timing->ended_at)) -
                         requested;
    ::testing::Test::RecordProperty("cancel_latency_ms",
                                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
    EXPECT_FALSE(timing->completed);  // stopped inside the solver, not after it
    ASSERT_TRUE(wait_idle(w.window, 10s));
    EXPECT_EQ(label(w.window), "Cancelled");
    EXPECT_EQ(status(w.window), "Cancelled | see Messages");
    EXPECT_EQ(log_lines(w.window).back(), "Analysis cancelled.");
    EXPECT_EQ(w->results, first);
    EXPECT_EQ(w->viewer->results, first);
    EXPECT_EQ(w->viewer->results->network->cells.size(), first->network->cells.size());
    EXPECT_EQ(w->runs().table("Hotspots")->rows, hotspots);
    // The worker thread itself has to be gone by the time the window counts as idle.
    EXPECT_EQ(live_analysis_workers(), 0u);
}

// A factorisation cannot look at the cancel while it works, so the run has to leave it behind. The
// test holds one at its start, cancels, and expects the worker to end while the factorisation is
// still held; its factor must not reach the cache later.
TEST(AnalysisRun, CancelInsideTheFactorisationStopsTheWorkerAndDropsTheFactor) {
    OpenWindow w(plane_board(0.01), plane_setup(0.001));
    // Starts the cache from empty, so the counts below come from this test's runs alone.
    clear_caches();
    press(w->runs().controls().analyze);
    ASSERT_TRUE(wait_idle(w.window));
    ASSERT_EQ(label(w.window), "Complete");
    const auto first = w->results;
    const std::vector<TableRow> hotspots = w->runs().table("Hotspots")->rows;
    ASSERT_EQ(cached_factor_count(), 1u);

    // The next factorisation stands for one that takes minutes: it holds
    // until the test lets it go.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        // Guarded by the mutex: entered means the factorisation has been reached, released lets it
        // go on, and left says it got past the wait.
        bool entered = false, released = false, left = false;
        std::atomic<bool> ended{false};
        std::atomic<std::int64_t> ended_at{0};
    };
    auto hold = std::make_shared<Hold>();
    SolveProbe probe;
    // The hook runs just before the factorising and blocks there. It holds the shared state by
    // shared pointer, since an abandoned factorisation may still need it after the run has ended.
    probe.factor = [hold](FactorHint& hint) {
        hint.before_factorising = [hold] {
            std::unique_lock lock(hold->mutex);
            hold->entered = true;
            hold->changed.notify_all();
            // This wait has no time limit, so the factorisation stays where it is until the test
            // sets released.
            hold->changed.wait(lock, [&] { return hold->released; });
            hold->left = true;
        };
    };
    w->runs().set_analysis(
        [hold, probe](const BoardData& board, SimulationConfig& config, const std::vector<double>& pitches,
                      const Progress& progress, const Cancel& cancel) {
        struct Ended {
            Hold* h;
            ~Ended() {
                // As with the mesh cancel above, the time goes in before the flag that announces
                // it.
                h->ended_at = std::chrono::steady_clock::now().time_since_epoch().count();
                h->ended = true;
            }
        } ended{hold.get()};
        // The standard analysis of a set-up without a convergence study, its
        // factorisations held.
        EXPECT_TRUE(pitches.empty());
        return analyze(board, config, progress, cancel, probe);
    });
    w->setup().field("mesh_size")->SetValue("0.5");  // another matrix: no cache hit
    press(w->runs().controls().analyze);
    // Cancel may only be pressed once the factorisation is really being held; earlier it could be
    // noticed by an ordinary check in the meshing.
    ASSERT_TRUE(testing::pump_until(
        [&] {
            std::lock_guard lock(hold->mutex);
            return hold->entered;
        },
        60s));
    const auto requested = std::chrono::steady_clock::now();
    press(w->runs().controls().cancel);
    ASSERT_TRUE(testing::pump_until([&] { return hold->ended.load(); }, 5s));
    const auto latency = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(hold->ended_at)) -
                         requested;
    // The factorisation is still held at this moment, so a worker that waited for it could not
    // have ended at all.
    EXPECT_LT(latency, 1s);
    ASSERT_TRUE(wait_idle(w.window, 5s));
    EXPECT_EQ(label(w.window), "Cancelled");
    EXPECT_EQ(log_lines(w.window).back(), "Analysis cancelled.");
    EXPECT_EQ(w->results, first);
    EXPECT_EQ(w->viewer->results, first);
    EXPECT_EQ(w->runs().table("Hotspots")->rows, hotspots);
    // The worker is gone although the factorisation it had started is not.
    EXPECT_EQ(live_analysis_workers(), 0u);
    {
        std::lock_guard lock(hold->mutex);
        EXPECT_FALSE(hold->left);  // the factorisation was still running
        // Checked and released under one lock, so the factorisation cannot slip past between the
        // two.
        hold->released = true;
        hold->changed.notify_all();
    }
    // Waits for the factorisation that was just let go; counting earlier could miss a factor that
    // is stored late.
    join_abandoned_factorisations();
    EXPECT_EQ(cached_factor_count(), 1u);  // the abandoned factor was never stored

    // The window runs again at once, factorising afresh.
    press(w->runs().controls().analyze);
    // The held analysis is still in place, but released stays true, so its hook now passes
    // straight through.
    ASSERT_TRUE(wait_idle(w.window));
    EXPECT_EQ(label(w.window), "Complete");
    EXPECT_NE(w->results, first);
    // The factor of the first run and that of this one. The cancelled run used the same matrix as
    // this run and has left nothing to reuse.
    EXPECT_EQ(cached_factor_count(), 2u);
}

// Sends the event the list control gives for a double click or Enter. The item is the row's place
// as displayed, so it follows the present sort order.
void activate(SortableTable* table, long item) {
    wxListEvent event(wxEVT_LIST_ITEM_ACTIVATED, table->GetId());
    event.SetEventObject(table);
    event.m_itemIndex = item;
    table->ProcessWindowEvent(event);
}

// After a sort the displayed row number no longer matches the order of the contacts or the ranking
// of the cells, so a row has to find its target by what it carries itself: its hidden key or its
// cell index.
TEST(ResultTableNavigation, RowsCentreOnTheirOwnContactOrCell) {
    const auto board = plane_board(0.05);
    OpenWindow w(board, plane_setup(0.001));
    const auto [width, height] = w->viewer->client_size();
    const auto expect_centred = [&](double x, double y) {
        const Vec2 at = w->viewer->to_screen(x, y);
        // The point has to land in the middle across the width, and 39 pixels above the middle
        // down the height, since (height - 78) / 2 is height / 2 - 39.
        EXPECT_NEAR(at[0], width / 2.0, 1e-6);
        EXPECT_NEAR(at[1], (height - 78) / 2.0, 1e-6);
    };
    // The Pins page lists the contacts before any run. Sorted by label the
    // three "U3.EP" rows sit together; each goes to its own pad.
    SortableTable* pins = w->runs().table("Pins");
    pins->sort(0);
    int exposed = 0;
    for (long item = 0; item < static_cast<long>(pins->rows.size()); ++item) {
        const TableRow& row = pins->rows[static_cast<std::size_t>(item)];
        // Looked up by id: the label "U3.EP" fits three contacts and would find the first of them
        // each time.
        const auto contact = std::find_if(board->contacts.begin(), board->contacts.end(),
                                          [&](const Contact& c) { return c.id == row.key; });
        ASSERT_NE(contact, board->contacts.end()) << row.key;
        SCOPED_TRACE(contact->id);
        // Moves the view away first, so that a row that does nothing cannot pass on the centring
        // left by the row before.
        w->viewer->center(0.0, 0.0);
        activate(pins, item);
        expect_centred(contact->x, contact->y);
        exposed += contact->label == "U3.EP";
    }
    // Makes sure the loop really met all three pads that share the label.
    EXPECT_EQ(exposed, 3);

    // A Hotspots row selects its cell and centres on it.
    press(w->runs().controls().analyze);
    ASSERT_TRUE(wait_idle(w.window));
    SortableTable* hot = w->runs().table("Hotspots");
    ASSERT_GT(hot->rows.size(), 2u);
    hot->sort(0);  // by cell index, away from the ranking
    // With the rows in order of cell index, a lookup by rank would go to a different cell than the
    // one this row names.
    const long item = 1;
    const std::int64_t cell = *parse_int(hot->rows[item].cells[0]);
    activate(hot, item);
    EXPECT_EQ(w->viewer->selected, cell);
    const Cell& c = w->results->network->cells.at(static_cast<std::size_t>(cell));
    expect_centred(c.x, c.y);
}

// One text typed into the colour-scale dialog. stored holds the bounds in base units, and an error
// row has none, because the manual scale must stay unset.
struct ScaleRow {
    const char* mode;
    const char* entry;
    std::optional<std::pair<double, double>> stored;  // none: automatic
    const char* scale_mode;
    const char* error;  // null: accepted
    const char* reopened = nullptr;  // the text the next opening shows, when not the entry
};

// The text is in the units the map shows, the stored bounds in base units: "0, 50" becomes 0 to
// 5e7 for the current density and 0 to 0.05 for the voltage drop. Wrong order, equal bounds and
// NaN share one message, while text that is no number and a wrong count have their own.
TEST(ColourScale, EntriesGiveBoundsInBaseUnitsOrOneSentence) {
    const char* order = "Maximum must exceed minimum and both must be finite.";
    const std::vector<ScaleRow> rows = {
        {"Current Density", "auto", std::nullopt, "Full Range", nullptr},
        {"Current Density", "0, 50", std::pair{0.0, 5e7}, "Manual", nullptr},
        {"Current Density", "  AUTO ", std::nullopt, "Full Range", nullptr},
        {"Voltage Drop", "0, 50", std::pair{0.0, 0.05}, "Manual", nullptr},
        {"Voltage", "1e-3, 2e-3", std::pair{0.001, 0.002}, "Manual", nullptr, "0.001, 0.002"},
        {"Voltage", "0.00001, 15000000", std::pair{1e-5, 1.5e7}, "Manual", nullptr, "1e-05, 1.5e+07"},
        {"Current Density", "5, 1", std::nullopt, "Full Range", order},
        {"Current Density", "1, 1", std::nullopt, "Full Range", order},
        {"Current Density", "nan, 1", std::nullopt, "Full Range", order},
        {"Current Density", "1 2", std::nullopt, "Full Range", "Color scale bounds must be numbers: '1 2' is not a number."},
        {"Current Density", "", std::nullopt, "Full Range", "Color scale bounds must be numbers: '' is not a number."},
        {"Current Density", "1, 2, 3", std::nullopt, "Full Range",
         "Enter exactly two color scale bounds (minimum, maximum) or auto; got 3."},
        {"Current Density", "1", std::nullopt, "Full Range",
         "Enter exactly two color scale bounds (minimum, maximum) or auto; got 1."},
    };
    OpenWindow w;
    for (const ScaleRow& row : rows) {
        SCOPED_TRACE(row.entry);
        w->runs().set_mode(display_mode_of(row.mode));
        // A value that none of the rows produces, so both a change and the lack of one can be seen
        // below.
        w->viewer->scale_mode = "99 %";
        DialogScript dialogs;
        std::string prompt, initial;
        dialogs.answer([&](wxDialog* d) {
            auto* entry = dynamic_cast<wxTextEntryDialog*>(d);
            // Answers any other dialog, such as the error box, with cancel.
            if (!entry) return wxID_CANCEL;
            for (wxWindow* child : entry->GetChildren())
                if (auto* text = dynamic_cast<wxStaticText*>(child)) {
                    // The dialog may show its message as several static texts, one to a line, so
                    // they are joined again with line breaks before the comparison.
                    prompt += prompt.empty() ? "" : "\n";
                    prompt += utf8(text->GetLabel());
                }
            initial = utf8(entry->GetValue());
            entry->SetValue(u8(row.entry));
            return wxID_OK;
        });
        w->runs().color_scale();
        ASSERT_GE(dialogs.seen.size(), 1u);
        EXPECT_EQ(dialogs.seen[0].title, "Color scale");
        EXPECT_EQ(initial, "auto");  // set_mode dropped earlier bounds
        EXPECT_EQ(prompt, std::string(row.mode) + " in " + w->viewer->units().second +
                              "\nEnter minimum, maximum; or auto.");
        if (row.error) {
            // The entry dialog and then one error box: the text is not asked for a second time.
            ASSERT_EQ(dialogs.seen.size(), 2u);
            EXPECT_EQ(dialogs.seen[1].message, row.error);
            EXPECT_FALSE(w->viewer->manual_scale);
            EXPECT_EQ(w->viewer->scale_mode, "99 %");  // unchanged
            continue;
        }
        EXPECT_EQ(dialogs.seen.size(), 1u);
        // Compares the optional as a whole, so "auto" has to leave it empty and not store some
        // computed range.
        EXPECT_EQ(w->viewer->manual_scale, row.stored);
        EXPECT_EQ(w->viewer->scale_mode, row.scale_mode);
        if (row.stored) {
            // The next opening shows the bounds in display units again.
            DialogScript again;
            again.answer([&](wxDialog* d) {
                initial = utf8(dynamic_cast<wxTextEntryDialog*>(d)->GetValue());
                return wxID_CANCEL;
            });
            w->runs().color_scale();
            // The bounds are written back from the stored numbers, so "1e-3, 2e-3" returns as
            // "0.001, 0.002". The rows without a reopened text come back as they were typed.
            EXPECT_EQ(initial, row.reopened ? row.reopened : row.entry);
            EXPECT_EQ(w->viewer->manual_scale, row.stored);  // a cancelled dialog changes nothing
        }
    }
    // Neither the accepted nor the refused entries may touch the label of the run bar.
    EXPECT_EQ(utf8(w->runs().controls().progress_label->GetLabel()), "Ready");
}

// Progress sets the status text hundreds of times a second: a new text
// must not make the frame repaint (a board view of a million cells with it)
// inside the call.
TEST(RunPane, ANewStatusTextLeavesTheRepaintToTheEventLoop) {
    OpenWindow w;
    // The first frame has to be painted before it can be dropped; otherwise the check below would
    // pass for the wrong reason.
    ASSERT_TRUE(testing::pump_until([&] { return w->viewer->frame().IsOk(); }, 10s));
    // Drops the painted frame, so a valid frame afterwards proves that a repaint has taken place.
    w->viewer->invalidate();
    ASSERT_FALSE(w->viewer->frame().IsOk());
    w->SetStatusText(u8("Meshing F.Cu: 1,024 nodes"));
    // No event has been pumped since the text was set, so a frame here could only come from a
    // repaint inside SetStatusText.
    EXPECT_FALSE(w->viewer->frame().IsOk());
    EXPECT_EQ(status(w.window), "Meshing F.Cu: 1,024 nodes");
    // The repaint is put off and not lost: once events are pumped the frame comes back.
    EXPECT_TRUE(testing::pump_until([&] { return w->viewer->frame().IsOk(); }, 10s));
}

// Every page of the result notebook lies inside the notebook (below its tab
// bar, above its bottom edge), so the newest log line and the last table
// rows are not hidden under the status bar: at the window's first size, at
// its least size, and with the notebook hidden and shown again.
TEST(RunPane, NotebookPagesLieInsideTheNotebook) {
    OpenWindow w;
    const auto expect_inside = [&](const char* when) {
        SCOPED_TRACE(when);
        // A size change reaches the pages through events, so they are given time before anything
        // is measured.
        testing::pump_for(100ms);
        const wxRect book = w->notebook->GetScreenRect();
        ASSERT_GT(book.GetHeight(), 0);
        // The toolkit places a page when it is shown.
        for (std::size_t i = 0; i < w->notebook->GetPageCount(); ++i) {
            SCOPED_TRACE(utf8(w->notebook->GetPageText(i)));
            // Each page is selected in turn, because the place of a page that has not been shown
            // may not be settled yet.
            w->notebook->SetSelection(i);
            testing::pump_for(30ms);
            const wxRect page = w->notebook->GetPage(i)->GetScreenRect();
            EXPECT_GT(page.GetHeight(), 0);
            EXPECT_GT(page.GetTop(), book.GetTop());  // under the tab bar
            EXPECT_LE(page.GetBottom(), book.GetBottom());
            // Checks the left and right edges as well, and prints both rectangles when the page
            // sticks out.
            EXPECT_TRUE(book.Contains(page)) << "page " << page.x << "," << page.y << " " << page.width << "x"
                                             << page.height << " in " << book.x << "," << book.y << " "
                                             << book.width << "x" << book.height;
        }
    };
    expect_inside("first size");
    w->SetSize(w->GetMinSize());
    expect_inside("least size");
    // Toggled twice, hidden and then shown, so the layout has to be worked out again.
    w->panes().toggle_results();
    testing::pump_for(50ms);
    w->panes().toggle_results();
    expect_inside("shown again");
}

// Walks through the run pane's controls in one window. Setting a control's value from code sends
// no event in wxWidgets, so the test sets the value and then sends the event itself, as a click
// would.
TEST(RunPane, ControlsInOrderWithTheirLabelsTipsAndBindings) {
    OpenWindow w;
    EXPECT_EQ(w->runs().controls().analyze->GetSize(), wxSize(135, 34));
    EXPECT_EQ(w->runs().controls().cancel->GetSize(), wxSize(75, 34));
    EXPECT_EQ(w->runs().controls().progress->GetRange(), 1000);
    std::vector<std::string> pages;
    for (std::size_t i = 0; i < w->notebook->GetPageCount(); ++i) pages.push_back(utf8(w->notebook->GetPageText(i)));
    // The notebook may have further pages after these six, so only the beginning is compared.
    EXPECT_EQ(std::vector<std::string>(pages.begin(), pages.begin() + 6),
              (std::vector<std::string>{"Messages", "Probe", "Pins", "Vias", "Statistics", "Hotspots"}));
    EXPECT_EQ(utf8(w->runs().controls().probe->GetValue()), "Select Probe and click actual PCB copper after analysis.");
    const std::vector<std::tuple<std::string, std::string, std::string>> modes = {
        {"Voltage", "Voltage", "Voltage"},
        {"Voltage Drop", "V Drop", "Voltage Drop"},
        {"Current", "Mesh Throughput",
         "Mesh throughput: local incident branch-flow magnitude. Use Current Cross Section for integrated conductor "
         "current."},
        {"Current Density", "J Density", "Current Density"},
        {"Power Loss", "Power Loss", "Power Loss"},
    };
    // The loop below looks up the modes it knows, so an extra button would go unnoticed without
    // this count.
    ASSERT_EQ(w->runs().controls().modes.size(), modes.size());
    for (const auto& [mode, text, tip] : modes) {
        wxToggleButton* button = w->runs().controls().modes.at(display_mode_of(mode));
        EXPECT_EQ(utf8(button->GetLabel()), text);
        EXPECT_EQ(utf8(button->GetToolTipText()), tip);
        EXPECT_EQ(button->GetValue(), mode == "Current Density");
    }
    // A mode button: the viewer's mode, only its own button pressed, manual bounds dropped.
    w->viewer->manual_scale = std::pair{0.0, 5.0};
    wxCommandEvent toggle(wxEVT_TOGGLEBUTTON, w->runs().controls().modes.at(DisplayMode::Voltage)->GetId());
    toggle.SetEventObject(w->runs().controls().modes.at(DisplayMode::Voltage));
    w->runs().controls().modes.at(DisplayMode::Voltage)->ProcessWindowEvent(toggle);
    EXPECT_EQ(w->viewer->mode, DisplayMode::Voltage);
    EXPECT_FALSE(w->viewer->manual_scale);
    for (const auto& [mode, button] : w->runs().controls().modes) EXPECT_EQ(button->GetValue(), mode == DisplayMode::Voltage);
    // This mode has no button in the bar, so none may look pressed while it is shown.
    w->runs().set_mode(DisplayMode::ViaCurrent);
    for (const auto& [mode, button] : w->runs().controls().modes) EXPECT_FALSE(button->GetValue());
    // The loop rail falls back to the power rail for a mode it cannot show,
    // and the rail choice names the rail the map shows at every step.
    SimulationConfig finite = w->setup().read_config();
    // The return path has to be real copper here for the loop rail to be offered and chosen.
    finite.ideal_ground = false;
    w->setup().apply_config(finite);
    w->engineering().rail_choice()->SetStringSelection(u8(RAIL_LOOP));
    wxCommandEvent rail(wxEVT_CHOICE, w->engineering().rail_choice()->GetId());
    rail.SetEventObject(w->engineering().rail_choice());
    w->engineering().rail_choice()->ProcessWindowEvent(rail);
    // Read from the control each time, so a rail changed in the viewer but not in the choice is
    // noticed.
    const auto rail_shown = [&] { return utf8(w->engineering().rail_choice()->GetStringSelection()); };
    EXPECT_EQ(w->viewer->rail, RAIL_LOOP);
    EXPECT_EQ(rail_shown(), RAIL_LOOP);
    // The loop can show a voltage drop, so the rail stays; the current density further down is the
    // mode that sends it back to the power rail.
    w->runs().set_mode(DisplayMode::VoltageDrop);
    EXPECT_EQ(w->viewer->rail, RAIL_LOOP);
    EXPECT_EQ(rail_shown(), RAIL_LOOP);
    wxCommandEvent density(wxEVT_TOGGLEBUTTON, w->runs().controls().modes.at(DisplayMode::CurrentDensity)->GetId());
    density.SetEventObject(w->runs().controls().modes.at(DisplayMode::CurrentDensity));
    w->runs().controls().modes.at(DisplayMode::CurrentDensity)->ProcessWindowEvent(density);
    EXPECT_EQ(w->viewer->rail, RAIL_POWER);
    // The net has to follow the rail back, or the map would show one rail under the name of the
    // other.
    EXPECT_EQ(w->viewer->net, "VCC");
    EXPECT_EQ(rail_shown(), RAIL_POWER);

    // View switches pass the box's state after the click.
    ASSERT_EQ(w->runs().controls().view_checks.size(), 5u);
    EXPECT_TRUE(w->runs().controls().view_checks.at("arrows")->GetValue());
    // The box already has its new state when the event arrives, as after a real click, so the
    // handler has to pass the state on and not turn it round.
    w->runs().controls().view_checks.at("arrows")->SetValue(false);
    wxCommandEvent check(wxEVT_CHECKBOX, w->runs().controls().view_checks.at("arrows")->GetId());
    check.SetEventObject(w->runs().controls().view_checks.at("arrows"));
    w->runs().controls().view_checks.at("arrows")->ProcessWindowEvent(check);
    EXPECT_FALSE(w->viewer->arrows);
    // The tool choice sets the viewer's tool and nothing else.
    w->runs().controls().tool->SetSelection(2);
    wxCommandEvent choose(wxEVT_CHOICE, w->runs().controls().tool->GetId());
    choose.SetEventObject(w->runs().controls().tool);
    w->runs().controls().tool->ProcessWindowEvent(choose);
    EXPECT_EQ(w->viewer->tool, "Current Cross Section");
    // Layers: one box per board layer; none ticked shows none.
    ASSERT_EQ(w->runs().controls().layer_checks.size(), demo_board()->layers.size());
    // With no box ticked the viewer's set is empty, and that must mean no layer, not a return to
    // all of them.
    for (auto& [id, box] : w->runs().controls().layer_checks) box->SetValue(false);
    w->runs().change_layers();
    EXPECT_TRUE(w->viewer->layers.empty());
    const int first = demo_board()->layers.front().id;
    w->runs().controls().layer_checks.at(first)->SetValue(true);
    w->runs().change_layers();
    EXPECT_EQ(w->viewer->layers, std::set<int>{first});
    EXPECT_EQ(utf8(w->runs().controls().layer_checks.at(first)->GetToolTipText()),
              "Show " + demo_board()->layers.front().name);

    // Column titles stand out from the header the toolkit draws for them.
    for (const char* page : {"Pins", "Hotspots"}) {
        SCOPED_TRACE(page);
        SortableTable* table = w->runs().table(page);
        // The header is painted only while its page is shown, so the page that holds this table is
        // found and selected first.
        for (std::size_t i = 0; i < w->notebook->GetPageCount(); ++i)
            if (w->notebook->GetPage(i) == table) w->notebook->SetSelection(i);
        testing::pump_for(300ms);
        wxWindow* header = nullptr;
        // The header is a child window of the list control and is found by its window name. The
        // assertion below fails if the toolkit does not draw one under that name.
        for (wxWindow* child : table->GetChildren())
            if (child->GetName() == "wxlistctrlcolumntitles") header = child;
        ASSERT_NE(header, nullptr);
        const wxImage shown = testing::grab_client(header).ConvertToImage();
        ASSERT_GT(shown.GetHeight(), 4);
        // The usual weights for brightness as the eye sees it, where green counts most and blue
        // least.
        const auto luminance = [&](int x, int y) {
            return 0.299 * shown.GetRed(x, y) + 0.587 * shown.GetGreen(x, y) + 0.114 * shown.GetBlue(x, y);
        };
        // A pixel with no text serves as the background, so the check works with a light theme as
        // well as a dark one.
        const double ground = luminance(shown.GetWidth() - 3, shown.GetHeight() / 2);  // right of every column
        int strokes = 0;
        // Counts the pixels in the area of the first title that differ clearly from the
        // background, leaving out the rows at the border. Letters drawn in nearly the background's
        // colour stay under the limit of 80 and are not counted.
        for (int y = 2; y < shown.GetHeight() - 2; ++y)
            for (int x = 4; x < 60; ++x) strokes += std::abs(luminance(x, y) - ground) > 80.0;
        EXPECT_GT(strokes, 10) << "the first column title is not readable";
    }
}

}  // namespace
}  // namespace ostrilo::gui
