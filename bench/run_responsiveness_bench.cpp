// The window's event loop while a 1,000,000-node analysis runs on the
// worker: a 5 ms timer ticks in the real GUI loop, and the longest wait
// between two ticks is the longest the window could not answer the user.
// Reported apart: the wait that holds taking the finished result (binding
// a million cells to the board view and filling the tables), and the
// longest wait in the 1.5 s after it, where the new maps are first painted. A second
// benchmark cancels the same analysis inside each of its stages and
// measures how long the worker runs on after the request.
// On a loaded machine the GUI thread also waits for a processor; that wait
// (the scheduler's run-queue time of the thread) is reported apart, so the
// gap the program itself causes (work in a handler, a lock) can be told
// from the one the machine's load causes.
// Needs a display: run it under xvfb-run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include <wx/app.h>
#include <wx/eventfilter.h>
#include <wx/evtloop.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/init.h>
#include <wx/timer.h>

#include "bench_toolkit.hpp"
#include "gui/courier.hpp"
#include "gui/cockpit.hpp"
#include "ostrilo/cache.hpp"
#include "ostrilo/geom.hpp"
#include "end_fed_plane.hpp"

namespace {

using namespace ostrilo;
using Clock = std::chrono::steady_clock;

// Nanoseconds the calling thread has waited on the run queue so far (0
// where the kernel keeps no scheduler statistics).
double run_queue_ns() {
    std::ifstream in("/proc/thread-self/schedstat");
    double on_cpu = 0.0, waiting = 0.0;
    in >> on_cpu >> waiting;
    return in ? waiting : 0.0;
}

// Runs the event loop for a while, so that a window just shown has
// appeared and painted before anything is measured.
void settle(std::chrono::milliseconds duration) {
    wxGUIEventLoop loop;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop.Exit(); });
    timer.StartOnce(static_cast<int>(duration.count()));
    loop.Run();
}

// The window's threads end with it, as they do when the program's own
// application exits; a thread left running would end the program.
void close_window(gui::MainWindow* w) {
    w->closed = true;
    w->Destroy();
    wxTheApp->ProcessPendingEvents();
    gui::stop_analysis_workers();
    gui::stop_workers();
}

bool start_toolkit() { return bench::start_toolkit("run_responsiveness_bench"); }

// A 100 mm square plane of 35 um copper between full-width pads at two
// opposite edges: 1,000,000 cells at 0.1 mm.
std::shared_ptr<const BoardData> plane_board() {
    auto board = std::make_shared<BoardData>(bench::end_fed_plane(100, 100, "VCC"));
    board->filename = "plane.kicad_pcb";
    board->nets = {"VCC", "GND"};
    board->outline = make_box(0, 0, 0.1, 0.1);
    return board;
}

SimulationConfig plane_setup() { return bench::end_fed_setup("VCC", 1e-4, 2000000); }

// What one run's measurement found; every wait in milliseconds.
struct RunWaits {
    double running_max = 0.0, running_max_own = 0.0, max_at = 0.0, finish_wait = 0.0, finish_wait_own = 0.0,
           after_max = 0.0, after_max_own = 0.0, run_seconds = 0.0;
    int max_gauge = 0;  // where the run stood when the longest wait ended
    long ticks = 0;
};

// With OSTRILO_BENCH_TRACE set, every wait of 20 ms or more is written to
// the standard error with its ends on the monotonic clock (the clock `perf
// record -k CLOCK_MONOTONIC` stamps samples with) and the events the loop
// began inside it, so a profile can be cut down to the waits alone.
class WaitTrace : public wxEventFilter {
public:
    WaitTrace() : on_(std::getenv("OSTRILO_BENCH_TRACE") != nullptr) {
        if (on_) wxEvtHandler::AddFilter(this);
    }
    ~WaitTrace() override {
        if (on_) wxEvtHandler::RemoveFilter(this);
    }
    int FilterEvent(wxEvent& event) override {
        if (events_.size() < 1000000) events_.emplace_back(Clock::now(), event.GetEventType());
        return Event_Skip;
    }
    void gap(Clock::time_point from, Clock::time_point to, const char* phase) {
        if (!on_) return;
        const double ms = std::chrono::duration<double, std::milli>(to - from).count();
        if (ms >= 20.0) {
            std::fprintf(stderr, "wait %.1f ms %s [%.6f, %.6f]:", ms, phase, monotonic(from), monotonic(to));
            // A run of one type (a layout's size events, the update-ui
            // events of an idle pass) is written once with its count.
            for (std::size_t k = 0; k < events_.size();) {
                const auto [at, type] = events_[k];
                std::size_t n = 1;
                while (k + n < events_.size() && events_[k + n].second == type) ++n;
                k += n;
                if (at < from || at > to) continue;
                std::fprintf(stderr, " %s", type_name(type));
                if (n > 1) std::fprintf(stderr, "x%zu", n);
                std::fprintf(stderr, "@%.1f", std::chrono::duration<double, std::milli>(at - from).count());
            }
            std::fprintf(stderr, "\n");
        }
        events_.clear();
    }

private:
    static double monotonic(Clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    }
    static const char* type_name(wxEventType type) {
        if (type == wxEVT_PAINT) return "paint";
        if (type == wxEVT_TIMER) return "timer";
        if (type == wxEVT_ASYNC_METHOD_CALL) return "call";
        if (type == wxEVT_IDLE) return "idle";
        if (type == wxEVT_SIZE) return "size";
        if (type == wxEVT_ERASE_BACKGROUND) return "erase";
        if (type == wxEVT_UPDATE_UI) return "update-ui";
        if (type == wxEVT_NC_PAINT) return "nc-paint";
        if (type == wxEVT_SET_CURSOR) return "set-cursor";
        if (type == wxEVT_MOVE) return "move";
        if (type == wxEVT_SHOW) return "show";
        if (type == wxEVT_MOTION) return "motion";
        if (type == wxEVT_ENTER_WINDOW) return "enter";
        if (type == wxEVT_LEAVE_WINDOW) return "leave";
        static thread_local char text[32];
        std::snprintf(text, sizeof text, "type%d", static_cast<int>(type));
        return text;
    }
    bool on_;
    std::vector<std::pair<Clock::time_point, wxEventType>> events_;
};

// Starts an analysis in `w` and runs the GUI loop until 1.5 s after the
// result was taken, timing the waits between the ticks of a 5 ms timer.
RunWaits measure_run(gui::MainWindow* w) {
    RunWaits m;
    WaitTrace trace;
    wxGUIEventLoop loop;
    wxTimer timer;
    auto last = Clock::now();
    double last_queue = run_queue_ns();
    bool was_running = true;
    std::optional<Clock::time_point> finished_at;
    const auto t0 = Clock::now();
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        const auto now = Clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - last).count();
        const double queue = run_queue_ns();
        const double own = gap - (queue - last_queue) * 1e-6;
        trace.gap(last, now, was_running && w->runs().running() ? "running" : was_running ? "taking" : "after");
        last = now;
        last_queue = queue;
        ++m.ticks;
        if (was_running && w->runs().running()) {
            if (gap > m.running_max) {
                m.running_max = gap;
                m.max_at = std::chrono::duration<double>(now - t0).count();
                m.max_gauge = w->runs().controls().progress->GetValue();
            }
            m.running_max_own = std::max(m.running_max_own, own);
        }
        if (was_running && !w->runs().running()) {
            m.finish_wait = gap;
            m.finish_wait_own = own;
            m.run_seconds = std::chrono::duration<double>(now - t0).count();
            finished_at = now;
        } else if (finished_at) {
            // The first paints of the new maps come after the take.
            m.after_max = std::max(m.after_max, gap);
            m.after_max_own = std::max(m.after_max_own, own);
            if (now - *finished_at >= std::chrono::milliseconds(1500)) loop.Exit();
        }
        was_running = w->runs().running();
    });
    w->runs().start();
    timer.Start(5);
    loop.Run();
    timer.Stop();
    return m;
}

void report(benchmark::State& state, const gui::MainWindow* w, const RunWaits& m) {
    state.counters["nodes"] = w->results && w->results->network ? double(w->results->network->cells.size()) : 0.0;
    state.counters["max_wait_ms_while_running"] = m.running_max;
    state.counters["max_wait_ms_less_run_queue"] = m.running_max_own;
    state.counters["max_wait_at_s"] = m.max_at;
    state.counters["max_wait_at_gauge"] = m.max_gauge;
    state.counters["wait_ms_taking_result"] = m.finish_wait;
    state.counters["wait_ms_taking_result_less_run_queue"] = m.finish_wait_own;
    state.counters["max_wait_ms_1500ms_after"] = m.after_max;
    state.counters["max_wait_ms_after_less_run_queue"] = m.after_max_own;
    state.counters["run_s"] = m.run_seconds;
    state.counters["ticks"] = double(m.ticks);
    if (!w->results) state.SkipWithError("the analysis did not complete");
}

// The plane's window, shown and settled, with the caches emptied; null
// (and the benchmark skipped) without a display.
gui::MainWindow* open_plane_window(benchmark::State& state) {
    if (!start_toolkit()) {
        state.SkipWithError("no display (run under xvfb-run)");
        return nullptr;
    }
    clear_caches();
    const auto board = plane_board();
    gui::MainWindow* w = gui::MainWindow::open(board, plane_setup(), gui::BoardOrigin{board->filename, std::nullopt});
    w->Show();
    settle(std::chrono::milliseconds(1500));
    return w;
}

void BM_GuiWaitWhileAnalysing(benchmark::State& state) {
    gui::MainWindow* w = open_plane_window(state);
    if (!w) return;
    RunWaits m;
    for (auto _ : state) m = measure_run(w);
    report(state, w, m);
    close_window(w);
}
BENCHMARK(BM_GuiWaitWhileAnalysing)->Unit(benchmark::kSecond)->Iterations(1);

// A second run whose result replaces a first million-cell one, the window
// showing the first one's maps. With the caches emptied between the runs
// (argument 1) the second run meshes again, and the window's result holds
// the last reference to the first mesh, which goes when it is replaced;
// with them kept (0) the mesh and its factorisation are reused.
void BM_GuiWaitReplacingResult(benchmark::State& state) {
    gui::MainWindow* w = open_plane_window(state);
    if (!w) return;
    measure_run(w);
    if (!w->results) {
        state.SkipWithError("the first analysis did not complete");
        close_window(w);
        return;
    }
    RunWaits m;
    for (auto _ : state) {
        if (state.range(0) == 1) clear_caches();
        m = measure_run(w);
    }
    report(state, w, m);
    close_window(w);
}
BENCHMARK(BM_GuiWaitReplacingResult)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

// The window switched between idle and running (what the start and the end
// of a run do to its controls) without an analysis: the wait from the
// switch to the next tick of a 5 ms timer, which takes in the toolkit's
// restyling and redrawing of the switched controls. Twenty switches each
// way, 100 ms apart; the longest and the median of each way. The frames
// after a switch (a theme's transitions of the switched controls) show in
// the benchmark's processor time.
void BM_GuiWaitSwitchingBusy(benchmark::State& state) {
    gui::MainWindow* w = open_plane_window(state);
    if (!w) return;
    std::vector<double> to_busy, to_idle;
    for (auto _ : state) {
        wxGUIEventLoop loop;
        wxTimer timer;
        auto switched = Clock::now();
        bool measuring = false;
        int step = 0;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            const auto now = Clock::now();
            if (measuring) {
                (w->runs().running() ? to_busy : to_idle)
                    .push_back(std::chrono::duration<double, std::milli>(now - switched).count());
                measuring = false;
            }
            if (now - switched < std::chrono::milliseconds(100)) return;
            if (step == 40) {
                loop.Exit();
                return;
            }
            ++step;
            switched = Clock::now();
            w->runs().set_busy(!w->runs().running());
            measuring = true;
        });
        timer.Start(5);
        loop.Run();
        timer.Stop();
    }
    if (w->runs().running()) w->runs().set_busy(false);
    auto figures = [&](std::vector<double>& waits, const char* name) {
        std::sort(waits.begin(), waits.end());
        state.counters[std::string(name) + "_max_ms"] = waits.empty() ? 0.0 : waits.back();
        state.counters[std::string(name) + "_median_ms"] = waits.empty() ? 0.0 : waits[waits.size() / 2];
    };
    figures(to_busy, "to_running");
    figures(to_idle, "to_idle");
    close_window(w);
}
BENCHMARK(BM_GuiWaitSwitchingBusy)->Unit(benchmark::kSecond)->Iterations(1);

// The request lands 300 ms after the gauge first reaches the stage's
// fraction: inside the union of the copper (4), the face connection (50),
// the stamping of the equations (72) and the sparse solve (80).
void BM_CancelInsideAStage(benchmark::State& state) {
    if (!start_toolkit()) {
        state.SkipWithError("no display (run under xvfb-run)");
        return;
    }
    const int stage = static_cast<int>(state.range(0));
    const auto board = plane_board();
    gui::MainWindow* w = gui::MainWindow::open(board, plane_setup(), gui::BoardOrigin{board->filename, std::nullopt});
    w->Show();
    settle(std::chrono::milliseconds(1500));
    struct Ended {
        std::atomic<bool> done{false};
        std::atomic<Clock::rep> at{0};
    };
    double latency_ms = -1.0, requested_s = 0.0;
    bool cancelled = false;
    for (auto _ : state) {
        clear_caches();
        auto ended = std::make_shared<Ended>();
        w->runs().set_analysis([ended](const BoardData& b, SimulationConfig& c, const std::vector<double>& pitches,
                                       const Progress& progress, const Cancel& cancel) {
            struct Mark {
                Ended* e;
                ~Mark() {
                    e->at = Clock::now().time_since_epoch().count();
                    e->done = true;
                }
            } mark{ended.get()};
            return gui::standard_analysis(b, c, pitches, progress, cancel);
        });
        wxGUIEventLoop loop;
        wxTimer timer;
        std::optional<Clock::time_point> reached, requested;
        const auto t0 = Clock::now();
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            const auto now = Clock::now();
            if (!w->runs().running()) {
                loop.Exit();
                return;
            }
            if (!reached && w->runs().controls().progress->GetValue() >= stage * 10) reached = now;
            if (reached && !requested && now - *reached >= std::chrono::milliseconds(300)) {
                w->runs().cancel();
                requested = now;
            }
        });
        w->runs().start();
        timer.Start(5);
        loop.Run();
        timer.Stop();
        while (!ended->done) wxMilliSleep(1);
        cancelled = w->runs().controls().progress_label->GetLabel() == "Cancelled";
        if (requested) {
            latency_ms = std::chrono::duration<double, std::milli>(
                             Clock::time_point(Clock::duration(ended->at.load())) - *requested)
                             .count();
            requested_s = std::chrono::duration<double>(*requested - t0).count();
        }
    }
    // A run started at once after the cancel reuses the cached mesh; it
    // must not wait for the factorisation the cancel left behind. Reported:
    // the time it takes to reach the stamping of its equations (72).
    double next_run_s = -1.0;
    if (cancelled) {
        w->runs().set_analysis(gui::standard_analysis);
        wxGUIEventLoop loop;
        wxTimer timer;
        const auto t0 = Clock::now();
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (next_run_s < 0 && (!w->runs().running() || w->runs().controls().progress->GetValue() >= 720)) {
                next_run_s = std::chrono::duration<double>(Clock::now() - t0).count();
                w->runs().cancel();
            }
            if (!w->runs().running()) loop.Exit();
        });
        w->runs().start();
        timer.Start(5);
        loop.Run();
        timer.Stop();
    }
    state.counters["next_run_s_to_stamping"] = next_run_s;
    state.counters["worker_ms_after_cancel"] = latency_ms;
    state.counters["cancel_at_s"] = requested_s;
    state.counters["cancelled"] = cancelled ? 1.0 : 0.0;
    if (!cancelled) state.SkipWithError("the run ended before the cancel request");
    close_window(w);
}
BENCHMARK(BM_CancelInsideAStage)->Arg(4)->Arg(50)->Arg(72)->Arg(80)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
