// The ideal-ground solve alone on a meshed real net: the programmer board's
// VCC from JP1.1 (5 V) to U2.14 (1 A) at 0.0625 mm (48,852 nodes), meshed
// once, then solved again and again with the factorisation cache emptied
// before each run, so every iteration assembles, orders, factorises, solves
// and reconstructs. The counters are the solve's own stage figures (mean
// seconds per run). Suited to `perf record` over the solver's share of the
// whole-net case without the board read and the meshing around it.
//
//   ideal_solve_bench --benchmark_filter=PicVcc --benchmark_repetitions=10
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "ostrilo/cache.hpp"
#include "ostrilo/circuit.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/solver.hpp"
#include "end_fed_plane.hpp"

namespace ostrilo {
namespace {

void PicVcc(benchmark::State& state) {
    const SimulationConfig config = bench::ideal_ground_setup("VCC", "JP1.1", 5.0, "U2.14", 1.0, 0.0625);
    // Meshed once for every run of the benchmark, not once per run.
    static const auto network = [&] {
        const BoardData board =
            read_board_file(std::string(OSTRILO_TEST_DATA) + "/boards/pic_programmer.kicad_pcb");
        return std::make_shared<const Network>(build_loop_network(board, config));
    }();
    double assembly = 0.0, factor = 0.0, reconstruction = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        clear_caches();
        state.ResumeTiming();
        const Results r = solve(network, config);
        assembly += r.stats["matrix_assembly_seconds"].get<double>();
        factor += r.stats["factor_seconds"].get<double>();
        reconstruction += r.stats["reconstruction_seconds"].get<double>();
        benchmark::DoNotOptimize(r.voltage.data());
    }
    const auto mean = benchmark::Counter::kAvgIterations;
    state.counters["nodes"] = static_cast<double>(network->cells.size());
    state.counters["assembly_s"] = benchmark::Counter(assembly, mean);
    state.counters["factor_s"] = benchmark::Counter(factor, mean);
    state.counters["reconstruction_s"] = benchmark::Counter(reconstruction, mean);
}
BENCHMARK(PicVcc)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace ostrilo
