// Meshing speed and memory on a plane-dominated net: the GND net of the
// kit-dev-coldfire-xilinx_5213 board (four layers, two of them ground and
// supply planes) at two set-up pitches. Reports cells per second of wall time
// (the mesher cuts on several threads; the second argument is their number, 0
// for the machine's cores, at most 8) and the growth of the peak resident set
// per cell made.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <map>
#include <string>

#include "ostrilo/intake.hpp"
#include "ostrilo/mesh.hpp"
#include "end_fed_plane.hpp"

namespace {

using namespace ostrilo;

const BoardData& coldfire() {
    static const BoardData board =
        read_board_file(std::string(OSTRILO_TEST_DATA) + "/boards/kit-dev-coldfire-xilinx_5213.kicad_pcb");
    return board;
}

// kB fields of /proc/self/status ("VmRSS:", "VmHWM:").
double status_kb(const std::string& key) {
    std::ifstream f("/proc/self/status");
    std::string k;
    while (f >> k) {
        if (k == key) {
            double v = 0;
            f >> v;
            return v;
        }
    }
    return 0.0;
}

// Lets the peak resident set restart from the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_MeshColdfireGnd(benchmark::State& state) {
    const BoardData& board = coldfire();
    SimulationConfig config;
    config.power_net = "GND";
    config.return_net = "+3.3V";
    config.mesh_size = static_cast<double>(state.range(0)) * 1e-6;  // range in um
    const unsigned threads = static_cast<unsigned>(state.range(1));
    config.max_nodes = 50'000'000;
    Source source;
    source.contact = "none";
    config.sources = {source};
    double cells = 0, branches = 0, bytes_per_cell = 0, pitch = 0;
    for (auto _ : state) {
        malloc_trim(0);  // what earlier runs freed is not counted as theirs
        double before = status_kb("VmRSS:");
        reset_peak();
        Network network = build_network(board, config, {}, {}, {}, threads);
        double peak = status_kb("VmHWM:");
        cells += static_cast<double>(network.node_count());
        branches = static_cast<double>(network.branch_count());
        bytes_per_cell = (peak - before) * 1024.0 / static_cast<double>(network.node_count());
        pitch = network.mesh_size;
        benchmark::DoNotOptimize(network);
    }
    state.counters["cells"] = cells / static_cast<double>(state.iterations());
    state.counters["branches"] = branches;
    state.counters["cells_per_second"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
    state.counters["peak_bytes_per_cell"] = bytes_per_cell;
    state.counters["pitch_um"] = pitch * 1e6;
    state.counters["threads"] = thread_count(threads);
}

// The set-up pitch in um; the narrowest ground track (0.2 mm) refines both to
// a third of its width.
BENCHMARK(BM_MeshColdfireGnd)
    ->Args({250, 0})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// The same net's copper where planes dominate and nothing refines: the two
// plane layers' zone fills alone at 0.25 mm.
void BM_MeshColdfirePlanes(benchmark::State& state) {
    BoardData board = coldfire();
    std::vector<CopperItem> zones;
    for (const auto& item : board.items)
        if (item.net == "GND" && item.kind == CopperKind::Zone) zones.push_back(item);
    board.items = zones;
    SimulationConfig config;
    config.power_net = "GND";
    config.return_net = "+3.3V";
    config.mesh_size = static_cast<double>(state.range(0)) * 1e-6;
    const unsigned threads = static_cast<unsigned>(state.range(1));
    config.max_nodes = 50'000'000;
    Source source;
    source.contact = "none";
    config.sources = {source};
    double cells = 0, bytes_per_cell = 0;
    for (auto _ : state) {
        malloc_trim(0);  // what earlier runs freed is not counted as theirs
        double before = status_kb("VmRSS:");
        reset_peak();
        Network network = build_network(board, config, {}, {}, {}, threads);
        double peak = status_kb("VmHWM:");
        cells += static_cast<double>(network.node_count());
        bytes_per_cell = (peak - before) * 1024.0 / static_cast<double>(network.node_count());
        benchmark::DoNotOptimize(network);
    }
    state.counters["cells"] = cells / static_cast<double>(state.iterations());
    state.counters["cells_per_second"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
    state.counters["peak_bytes_per_cell"] = bytes_per_cell;
    state.counters["threads"] = thread_count(threads);
}
BENCHMARK(BM_MeshColdfirePlanes)
    ->Args({250, 0})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// The small whole-net case: pic_programmer's VCC at 0.0625 mm (about 49,000
// cells over two layers, barrels and pads), meshed many times in one process
// so that a profile sees the meshing alone. Each stage's mean seconds are
// counters of their own.
void BM_MeshPicVcc(benchmark::State& state) {
    static const BoardData board =
        read_board_file(std::string(OSTRILO_TEST_DATA) + "/boards/pic_programmer.kicad_pcb");
    SimulationConfig config = bench::ideal_ground_setup("VCC", "JP1.1", 5.0, "U2.14", 1.0, 0.0625);
    const unsigned threads = static_cast<unsigned>(state.range(0));
    double cells = 0;
    std::map<std::string, double> stages;
    for (auto _ : state) {
        Network network = build_network(board, config, {}, {}, {}, threads);
        cells += static_cast<double>(network.node_count());
        for (const auto& [stage, seconds] : network.timings) stages[stage] += seconds;
        benchmark::DoNotOptimize(network);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["cells"] = cells / runs;
    for (const auto& [stage, seconds] : stages) state.counters[stage] = seconds / runs;
    state.counters["threads"] = thread_count(threads);
}
BENCHMARK(BM_MeshPicVcc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
