// The window's peak memory over a repeated run: one window, ANALYZE once,
// then ANALYZE again on the same set-up, the first result shown while the
// second runs. The peak resident size of each run is read from the kernel
// (VmHWM), reset between the runs, so the second figure is that run's own.
// Board, net and set-up come from the environment (defaults: the
// development kit's +3.3V at 0.125 mm, about 2.45 million nodes, some
// 3 GB):
//   OSTRILO_BENCH_BOARD   a .kicad_pcb file
//   OSTRILO_BENCH_SETUP   a set-up document for it
// Needs a display: run it under xvfb-run (or scripts/with-display.sh).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/timer.h>

#include "bench_toolkit.hpp"
#include "gui/courier.hpp"
#include "gui/cockpit.hpp"
#include "ostrilo/cache.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/persistence.hpp"

namespace {

using namespace ostrilo;

bool start_toolkit() { return bench::start_toolkit("run_memory_bench"); }

std::string from_environment(const char* name, const std::string& fallback) {
    const char* given = std::getenv(name);
    return given != nullptr && *given != '\0' ? std::string(given) : fallback;
}

// The kernel's figure of the process, in bytes ("VmHWM", "VmRSS").
double status_bytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string word;
    while (in >> word) {
        if (word == key + ":") {
            double kib = 0.0;
            in >> kib;
            return kib * 1024.0;
        }
    }
    return 0.0;
}

// From here on VmHWM counts anew from the present resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void run_loop_while(const std::function<bool()>& going) {
    wxGUIEventLoop loop;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!going()) loop.Exit();
    });
    timer.Start(20);
    loop.Run();
    timer.Stop();
}

void settle(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    run_loop_while([&] { return std::chrono::steady_clock::now() < end; });
}

// One ANALYZE, its result taken and its maps painted; the run's peak.
double analyse(gui::MainWindow* w) {
    reset_peak();
    w->runs().start();
    run_loop_while([w] { return w->runs().running(); });
    settle(std::chrono::milliseconds(1500));
    return status_bytes("VmHWM");
}

void BM_WindowPeakOfARepeatedRun(benchmark::State& state) {
    if (!start_toolkit()) {
        state.SkipWithError("no display (run under xvfb-run)");
        return;
    }
    const std::string data = OSTRILO_TEST_DATA;
    const std::string board_path =
        from_environment("OSTRILO_BENCH_BOARD", data + "/boards/kit-dev-coldfire-xilinx_5213.kicad_pcb");
    const std::string setup_path = from_environment("OSTRILO_BENCH_SETUP", "");
    if (setup_path.empty()) {
        state.SkipWithError("OSTRILO_BENCH_SETUP names no set-up document");
        return;
    }
    auto board = std::make_shared<const BoardData>(read_board_file(board_path));
    gui::MainWindow* w = gui::MainWindow::open(board, load_config(setup_path), gui::BoardOrigin{board_path, std::nullopt});
    w->Show();
    settle(std::chrono::milliseconds(1500));
    double first = 0.0, second = 0.0, held = 0.0;
    bool mesh_reused = false, factor_reused = false;
    for (auto _ : state) {
        first = analyse(w);
        held = status_bytes("VmRSS");
        second = analyse(w);
        if (w->results) {
            mesh_reused = w->results->stats.value("mesh_reused", false);
            factor_reused = w->results->stats.value("factor_reused", false);
        }
    }
    state.counters["held_after_first_GB"] = held / 1e9;
    state.counters["second_mesh_reused"] = mesh_reused ? 1.0 : 0.0;
    state.counters["second_factor_reused"] = factor_reused ? 1.0 : 0.0;
    state.counters["first_run_peak_GB"] = first / 1e9;
    state.counters["second_run_peak_GB"] = second / 1e9;
    state.counters["second_over_first"] = first > 0.0 ? second / first : 0.0;
    state.counters["nodes"] = w->results && w->results->network ? double(w->results->network->cells.size()) : 0.0;
    if (!w->results) state.SkipWithError("the analysis did not complete");
    w->closed = true;
    w->Destroy();
    wxTheApp->ProcessPendingEvents();
    gui::stop_analysis_workers();
    gui::stop_workers();
}
BENCHMARK(BM_WindowPeakOfARepeatedRun)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
