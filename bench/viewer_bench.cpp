// The board canvas's answers on a 1,000,000-cell result: a probe, a peak
// step and binding the result (spatial index, via groups, incidence).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "gui/viewer/state.hpp"
#include "viewer_bench_fixture.hpp"

namespace {

using namespace ostrilo;

// Fixes the view at 1400 x 900, so the measured work does not depend on a real window's size.
class Canvas : public gui::ViewerState {
public:
    using ViewerState::ViewerState;
    std::array<int, 2> client_size() const override { return {1400, 900}; }
};

using viewer_bench::fixture;
using viewer_bench::Fixture;
using viewer_bench::kPitch;

void BM_Probe(benchmark::State& state) {
    const Fixture& f = fixture();
    Canvas c(f.board);
    c.set_results(f.results, f.config);
    int i = 0;
    for (auto _ : state) {
        // Probes columns 123 to 822 and rows 456 to 955, all within the 1000 x 1000 cells. The
        // steps 37 and 53 scatter successive points, and the fractions 0.3 and 0.6 keep them off
        // cell edges: i = 20 gives column 163, row 516.
        const double x = (123 + (i * 37) % 700 + 0.3) * kPitch, y = (456 + (i * 53) % 500 + 0.6) * kPitch;
        benchmark::DoNotOptimize(c.probe(x, y));
        ++i;
    }
}
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond);

void BM_LocatePeak(benchmark::State& state) {
    const Fixture& f = fixture();
    Canvas c(f.board);
    c.set_results(f.results, f.config);
    // The canvas keeps its state between iterations, and binding the result is left out of the
    // time.
    for (auto _ : state) c.locate_peak(1);
}
BENCHMARK(BM_LocatePeak)->Unit(benchmark::kMillisecond);

// The fixture is built before the loop, so only binding is timed; later iterations rebind over an
// already bound result.
void BM_SetResults(benchmark::State& state) {
    const Fixture& f = fixture();
    Canvas c(f.board);
    for (auto _ : state) c.set_results(f.results, f.config);
}
BENCHMARK(BM_SetResults)->Unit(benchmark::kMillisecond);

}  // namespace
