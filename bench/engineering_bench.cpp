// Speed of the engineering figures on one solved real board (pic_programmer's
// VCC net, 1 A from JP1.1 to U2.14, 0.5 mm and 0.25 mm pitch): the bottleneck
// ranking (which cuts every narrow track that becomes a row), the via groups,
// the density summary, the flow lines of each copper layer, one drawn cut and
// the difference map between the two pitches.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ostrilo/engineering.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/solver.hpp"

namespace ostrilo {
namespace {

// Holds one board solved at two pitches, which the benchmarks below share and only read. The first
// call to solved() reads the board and runs both analyses; later calls return the same object.
// Each benchmark makes that call before its loop, so the solves stay out of the timings. Where an
// argument is given, at() uses it to pick the coarse or the fine result.
struct Solved {
    BoardData board;
    SimulationConfig config;
    Results coarse, fine;
};

const Solved& solved() {
    static const Solved s = [] {
        Solved out;
        out.board = read_board_file(std::string(OSTRILO_TEST_DATA) + "/boards/pic_programmer.kicad_pcb");
        // Contacts are set by id, so the pad label is looked up first, within VCC only; the first
        // match wins.
        auto find = [&](const std::string& label) {
            for (const Contact& c : out.board.contacts)
                if (c.net == "VCC" && c.label == label) return c.id;
            return std::string();
        };
        out.config.power_net = "VCC";
        out.config.max_nodes = 400000;
        Source source;
        source.name = "supply";
        source.contact = find("JP1.1");
        source.max_current = 100.0;
        out.config.sources = {source};
        Load load;
        load.name = "chip";
        load.contact = find("U2.14");
        load.current = 1.0;
        out.config.loads = {load};
        out.config.mesh_size = 0.0005;
        out.coarse = analyze(out.board, out.config);
        // A copy, so the stored configuration keeps the 0.5 mm pitch.
        SimulationConfig fine = out.config;
        fine.mesh_size = 0.00025;
        out.fine = analyze(out.board, fine);
        return out;
    }();
    return s;
}

// Argument 0 picks the 0.5 mm result, any other the 0.25 mm one.
const Results& at(const benchmark::State& state) { return state.range(0) == 0 ? solved().coarse : solved().fine; }

void BM_Bottlenecks(benchmark::State& state) {
    const Solved& s = solved();
    std::size_t rows = 0;
    // Overwritten on each pass, so the counter shows the rows of one ranking, not a sum over
    // iterations.
    for (auto _ : state) rows = bottlenecks(s.board, at(state), s.config).size();
    state.counters["cells"] = static_cast<double>(at(state).network->cells.size());
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Bottlenecks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ViaGroupsAndDensity(benchmark::State& state) {
    const Solved& s = solved();
    for (auto _ : state) {
        benchmark::DoNotOptimize(via_groups(s.board, at(state)));
        benchmark::DoNotOptimize(density_summary(at(state)));
    }
}
BENCHMARK(BM_ViaGroupsAndDensity)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StreamlinesAllLayers(benchmark::State& state) {
    const Solved& s = solved();
    std::size_t lines = 0;
    for (auto _ : state) {
        // Reset on each pass; otherwise the count would grow with the number of iterations.
        lines = 0;
        for (const Layer& layer : s.board.layers) lines += streamlines(at(state), "VCC", layer.id, s.config).size();
    }
    state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_StreamlinesAllLayers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DrawnCut(benchmark::State& state) {
    const Solved& s = solved();
    // The cut is 4 mm long, 2 mm to either side of the first cell's centre along x, on that cell's
    // layer.
    const Cell& c = at(state).network->cells.front();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            integrate_section(s.board, at(state), s.config, {c.x - 0.002, c.y}, {c.x + 0.002, c.y}, c.layer));
}
BENCHMARK(BM_DrawnCut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DifferenceMap(benchmark::State& state) {
    const Solved& s = solved();
    // Needs both results at once, so this benchmark takes no pitch argument.
    for (auto _ : state) benchmark::DoNotOptimize(difference_values(s.coarse, s.fine, DisplayMode::Voltage));
}
BENCHMARK(BM_DifferenceMap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrilo
