// The board canvas's drawing on a 1,000,000-cell result at 1400 x 900: the
// first frame after a result is bound, a pan frame from warm tiles, and a
// display-mode change. Needs an X display (scripts/with-display.sh).
#include <benchmark/benchmark.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <memory>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/init.h>

#include "bench_toolkit.hpp"
#include "gui/viewer.hpp"
#include "viewer_bench_fixture.hpp"

namespace {

using namespace ostrilo;
using viewer_bench::fixture;

constexpr int kWidth = 1400, kHeight = 900;

class Canvas : public gui::PCBViewer {
public:
    using PCBViewer::PCBViewer;
    std::array<int, 2> client_size() const override { return {kWidth, kHeight}; }
};

// A hidden frame holding one canvas with the big result bound and fitted.
struct Scene {
    wxFrame* frame;
    Canvas* canvas;
    Scene() {
        frame = new wxFrame(nullptr, wxID_ANY, "bench", wxDefaultPosition, wxSize(kWidth, kHeight));
        canvas = new Canvas(frame, fixture().board);
        canvas->set_results(fixture().results, fixture().config);
        canvas->fit_board();
    }
    ~Scene() {
        frame->Destroy();
        wxTheApp->ProcessIdle();  // deletes the frame now, not at the end
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
};

double render_seconds(Canvas& c, wxBitmap& into) {
    const auto t0 = std::chrono::steady_clock::now();
    {
        wxMemoryDC dc(into);
        c.render(dc, kWidth, kHeight);
        dc.SelectObject(wxNullBitmap);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Everything cold: display field, colour scale, context and result tiles,
// arrow table, legend.
void BM_FirstFrame(benchmark::State& state) {
    fixture();
    wxBitmap bitmap(kWidth, kHeight, 24);
    for (auto _ : state) {
        Scene s;
        state.SetIterationTime(render_seconds(*s.canvas, bitmap));
        state.counters["tiles"] = static_cast<double>(s.canvas->render_cache_stats["result_tiles_built"]);
    }
}
BENCHMARK(BM_FirstFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A drag by whole pixels: every tile that stays in view is reused.
void BM_PanFrame(benchmark::State& state) {
    Scene s;
    wxBitmap bitmap(kWidth, kHeight, 24);
    render_seconds(*s.canvas, bitmap);
    // Warm both positions the loop alternates between.
    s.canvas->offset[0] += 7.0;
    render_seconds(*s.canvas, bitmap);
    double step = -7.0;
    for (auto _ : state) {
        s.canvas->offset[0] += step;
        step = -step;
        state.SetIterationTime(render_seconds(*s.canvas, bitmap));
    }
    state.counters["tiles_built"] = static_cast<double>(s.canvas->render_cache_stats["result_tiles_built"]);
}
BENCHMARK(BM_PanFrame)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// From a warm view in one mode to the first frame of another: a new display
// field and new result tiles over the cached context tiles.
void BM_ModeChange(benchmark::State& state) {
    Scene s;
    wxBitmap bitmap(kWidth, kHeight, 24);
    const char* pairs[][2] = {{"Current Density", "Voltage Drop"},
                              {"Voltage Drop", "Power Loss"},
                              {"Voltage", "Current"},
                              {"Current", "Current Density"}};
    std::size_t k = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Rebinding the same result empties the display and result caches.
        s.canvas->set_results(fixture().results, fixture().config);
        s.canvas->mode = display_mode_of(pairs[k % 4][0]);
        render_seconds(*s.canvas, bitmap);
        state.ResumeTiming();
        s.canvas->mode = display_mode_of(pairs[k % 4][1]);
        state.SetIterationTime(render_seconds(*s.canvas, bitmap));
        ++k;
    }
}
BENCHMARK(BM_ModeChange)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C");
    benchmark::Initialize(&argc, argv);
    if (!ostrilo::bench::start_toolkit(argv[0])) {
        std::fprintf(stderr, "The drawing benchmarks need an X display (run them through scripts/with-display.sh).\n");
        return 1;
    }
    wxInitAllImageHandlers();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return 0;
}
