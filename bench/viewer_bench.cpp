// The board canvas's answers on a 1,000,000-cell result: a probe, a peak
// step and binding the result (spatial index, via groups, incidence).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "gui/viewer_state.hpp"

namespace {

using namespace ostrilo;

constexpr int kSide = 1000;  // kSide x kSide cells of 0.1 mm
constexpr double kPitch = 1e-4;

class Canvas : public gui::ViewerState {
public:
    using ViewerState::ViewerState;
    std::array<int, 2> client_size() const override { return {1400, 900}; }
};

struct Fixture {
    std::shared_ptr<const BoardData> board;
    std::shared_ptr<const SimulationConfig> config;
    std::shared_ptr<Results> results;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture x;
        auto b = std::make_shared<BoardData>();
        b->layers = {{.id = 0, .name = "F.Cu"}};
        b->nets = {"VCC"};
        b->items.push_back({.id = "z1:0", .kind = "zone", .net = "VCC", .layer = 0,
                            .polygon = make_box(0, 0, kSide * kPitch, kSide * kPitch)});
        b->outline = make_box(0, 0, kSide * kPitch, kSide * kPitch);
        x.board = b;
        x.config = std::make_shared<const SimulationConfig>();
        auto nw = std::make_shared<Network>();
        nw->cells.reserve(std::size_t(kSide) * kSide);
        for (int j = 0; j < kSide; ++j)
            for (int i = 0; i < kSide; ++i)
                nw->cells.push_back({.polygon = make_box(i * kPitch, j * kPitch, (i + 1) * kPitch, (j + 1) * kPitch),
                                     .layer = 0, .x = (i + 0.5) * kPitch, .y = (j + 0.5) * kPitch,
                                     .thickness = 35e-6, .net = "VCC"});
        const Eigen::Index n = Eigen::Index(kSide) * kSide;
        const Eigen::Index e = 2 * Eigen::Index(kSide) * (kSide - 1);
        nw->edges.resize(e, 2);
        Eigen::Index k = 0;
        for (int j = 0; j < kSide; ++j)
            for (int i = 0; i < kSide; ++i) {
                const std::int64_t c = std::int64_t(j) * kSide + i;
                if (i + 1 < kSide) nw->edges.row(k++) << c, c + 1;
                if (j + 1 < kSide) nw->edges.row(k++) << c, c + kSide;
            }
        nw->kinds.assign(std::size_t(e), "copper_x");
        nw->item_ids.assign(std::size_t(e), "z1:0");
        nw->resistance = RealArray::Constant(e, 1e-3);
        nw->length = RealArray::Constant(e, kPitch);
        nw->mesh_size = kPitch;
        auto r = std::make_shared<Results>();
        r->network = nw;
        r->voltage.resize(n);
        r->cell_density.resize(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            r->voltage[i] = 3.3 - 1e-3 * std::sin(i * 0.37);
            r->cell_density[i] = 1e8 * (1.5 + std::sin(i * 1.618));
        }
        r->cell_current = RealArray::Constant(n, 0.1);
        r->cell_loss = RealArray::Constant(n, 1e-6);
        r->jx = r->cell_density;
        r->jy = RealArray::Zero(n);
        r->branch_current = RealArray::Constant(e, 0.05);
        r->branch_density = RealArray::Constant(e, 1e8);
        r->branch_loss = RealArray::Constant(e, 1e-7);
        r->reference_voltage = 3.3;
        x.results = r;
        return x;
    }();
    return f;
}

void BM_Probe(benchmark::State& state) {
    const Fixture& f = fixture();
    Canvas c(f.board);
    c.set_results(f.results, f.config);
    int i = 0;
    for (auto _ : state) {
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
    for (auto _ : state) c.locate_peak(1);
}
BENCHMARK(BM_LocatePeak)->Unit(benchmark::kMillisecond);

void BM_SetResults(benchmark::State& state) {
    const Fixture& f = fixture();
    Canvas c(f.board);
    for (auto _ : state) c.set_results(f.results, f.config);
}
BENCHMARK(BM_SetResults)->Unit(benchmark::kMillisecond);

}  // namespace
