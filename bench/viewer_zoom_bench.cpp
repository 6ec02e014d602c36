// Wheel zoom on the board canvas over a result of about 2.45 M cells, at
// 1400 x 900: each step is what the window does for one wheel notch, the
// zoom about the mouse point and then the repaint of the canvas with its
// tiles, until the frame is complete. From the fitted view the program
// zooms in STEPS notches, then out again, and prints per step the wall and
// processor milliseconds and what the caches built; at the end the median
// of each. Two ways of repainting are timed on separate canvases: "whole",
// one render without a deadline (as a capture draws), and "paced", renders
// under the window's paint budget until the frame is complete (as paint
// and its finishing timer do).
//
//   viewer_zoom_bench [STEPS] [zone|board] [FRAMES_DIR]
//
// With FRAMES_DIR, each step's finished frame is saved there as PNG
// (whole-NN.png, paced-NN.png), so two builds can be compared pixel for
// pixel.
//
// zone (default): the synthetic zone of 1567 x 1567 boxes of 0.1 mm
// (2,455,489 cells). board: kit-dev-coldfire-xilinx_5213, +3.3V at
// 0.125 mm (2,454,898 cells; about 20 s of analysis and 3 GB first).
// Needs an X display (scripts/with-display.sh).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>

#include "bench_toolkit.hpp"
#include "bench_clock.hpp"
#include "board_case.hpp"
#include "end_fed_plane.hpp"
#include "gui/viewer.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/solver.hpp"
#include "viewer_bench_fixture.hpp"

namespace {

using namespace ostrilo;

constexpr int kWidth = 1400, kHeight = 900;
constexpr int kZoneSide = 1567;

class Canvas : public gui::PCBViewer {
public:
    using PCBViewer::PCBViewer;
    std::array<int, 2> client_size() const override { return {kWidth, kHeight}; }
};

viewer_bench::Fixture board_case() {
    const bench::BoardCase c;
    viewer_bench::Fixture f;
    auto board = std::make_shared<BoardData>(read_board_file(c.board));
    auto config = std::make_shared<SimulationConfig>(
        bench::ideal_ground_setup(c.net, c.source, c.volts, c.load, c.amps, c.mesh));
    const double started = bench::now();
    f.results = std::make_shared<Results>(analyze(*board, *config));
    std::printf("analysis %.1f s, %zu cells\n", bench::now() - started, f.results->network->cells.size());
    f.board = board;
    f.config = config;
    return f;
}

double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Step {
    double wall_ms = 0, cpu_ms = 0;
    int paints = 0;
};

// One repaint until the frame is complete: one render, or paced renders.
int repaint(Canvas& c, wxBitmap& into, bool paced) {
    int paints = 0;
    do {
        wxMemoryDC dc(into);
        if (paced)
            c.render(dc, kWidth, kHeight, std::chrono::steady_clock::now() + gui::PCBViewer::PAINT_BUDGET);
        else
            c.render(dc, kWidth, kHeight);
        dc.SelectObject(wxNullBitmap);
        ++paints;
    } while (paced && !c.frame_complete());
    return paints;
}

Step wheel_step(Canvas& c, wxBitmap& into, bool paced, int rotation) {
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_now();
    // The mouse off the centre of the map, as a hand leaves it, and
    // elsewhere on the way out: the views out are not those passed in.
    if (rotation > 0)
        c.wheel(610.0, 380.0, rotation, 120);
    else
        c.wheel(820.0, 470.0, rotation, 120);
    Step s;
    s.paints = repaint(c, into, paced);
    s.cpu_ms = 1e3 * (cpu_now() - cpu0);
    s.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

std::int64_t stat(Canvas& c, const char* key) { return c.render_cache_stats[key]; }

// What the result holds: cells, the share drawn straight as boxes, layers.
void census(const viewer_bench::Fixture& f) {
    const Network& nw = *f.results->network;
    const gui::ResultIndex index = gui::index_result(*f.results);
    const auto boxes = std::count(index.cell_boxes.begin(), index.cell_boxes.end(), 1);
    std::vector<std::int32_t> layers = index.cell_layers;
    std::sort(layers.begin(), layers.end());
    layers.erase(std::unique(layers.begin(), layers.end()), layers.end());
    std::printf("%zu cells (%.1f %% boxes) on %zu layers, %zu board items, %dx%d\n", nw.cells.size(),
                100.0 * static_cast<double>(boxes) / static_cast<double>(std::max<std::size_t>(nw.cells.size(), 1)),
                layers.size(), f.board->items.size(), kWidth, kHeight);
}

void save_frame(const wxBitmap& frame, const std::string& folder, bool paced, int step) {
    if (folder.empty()) return;
    char name[32];
    std::snprintf(name, sizeof name, "/%s-%02d.png", paced ? "paced" : "whole", step);
    // Under Xvfb the toolkit's error dialog would wait for a click forever.
    wxLogNull quiet;
    if (!frame.SaveFile(folder + name, wxBITMAP_TYPE_PNG)) throw std::runtime_error("cannot save " + folder + name);
}

void run(const viewer_bench::Fixture& f, bool paced, int steps, const std::string& frames) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "bench", wxDefaultPosition, wxSize(kWidth, kHeight));
    auto* canvas = new Canvas(frame, f.board);
    canvas->set_results(f.results, f.config);
    canvas->fit_board();
    wxBitmap bitmap(kWidth, kHeight, 24);
    repaint(*canvas, bitmap, false);  // the first frame: display record, legend, tiles
    std::vector<double> wall, cpu;
    std::printf("%s repaint\n", paced ? "paced" : "whole");
    for (int k = 0; k < 2 * steps; ++k) {
        const std::int64_t fields = stat(*canvas, "display_field_builds");
        const std::int64_t arrows = stat(*canvas, "arrow_geometry_builds");
        const std::int64_t tiles = stat(*canvas, "result_tiles_built");
        const Step s = wheel_step(*canvas, bitmap, paced, k < steps ? 120 : -120);
        save_frame(bitmap, frames, paced, k + 1);
        wall.push_back(s.wall_ms);
        cpu.push_back(s.cpu_ms);
        std::printf("  step %2d  scale %10.1f px/mm  wall %7.1f ms  cpu %7.1f ms  paints %3d  tiles %2lld  "
                    "fields %lld  arrow tables %lld\n",
                    k + 1, canvas->scale * 1e-3, s.wall_ms, s.cpu_ms, s.paints,
                    static_cast<long long>(stat(*canvas, "result_tiles_built") - tiles),
                    static_cast<long long>(stat(*canvas, "display_field_builds") - fields),
                    static_cast<long long>(stat(*canvas, "arrow_geometry_builds") - arrows));
        std::fflush(stdout);
    }
    std::printf("%s median per wheel step: wall %.1f ms, cpu %.1f ms\n", paced ? "paced" : "whole", median(wall),
                median(cpu));
    frame->Destroy();
    wxTheApp->ProcessIdle();
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C");
    const int steps = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string which = argc > 2 ? argv[2] : "zone";
    const std::string frames = argc > 3 ? argv[3] : "";
    if (steps < 1 || (which != "zone" && which != "board")) {
        std::fprintf(stderr, "usage: viewer_zoom_bench [STEPS] [zone|board] [FRAMES_DIR]\n");
        return 2;
    }
    if (!ostrilo::bench::start_toolkit(argv[0])) {
        std::fprintf(stderr, "The drawing benchmarks need an X display (run them through scripts/with-display.sh).\n");
        return 1;
    }
    wxInitAllImageHandlers();
    int status = 0;
    try {
        if (!frames.empty()) std::filesystem::create_directories(frames);
        const viewer_bench::Fixture f = which == "board" ? board_case() : viewer_bench::make_fixture(kZoneSide);
        census(f);
        run(f, false, steps, frames);
        run(f, true, steps, frames);
    } catch (const std::exception& e) {
        std::printf("failed: %s: %s\n", error_type_name(e), e.what());
        status = 1;
    }
    wxTheApp->OnExit();
    wxEntryCleanup();
    return status;
}
