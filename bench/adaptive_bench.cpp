// Adaptive meshing of a real board's ground net: the whole mesh pass with the
// quadtree cut and the face connections, reported as cells per second.
#include <benchmark/benchmark.h>

#include <exception>
#include <string>

#include "ostrilo/intake.hpp"
#include "ostrilo/mesh.hpp"

namespace {

const ostrilo::BoardData& coldfire() {
    static const ostrilo::BoardData board =
        ostrilo::read_board_file(std::string(OSTRILO_TEST_DATA) + "/boards/kit-dev-coldfire-xilinx_5213.kicad_pcb");
    return board;
}

void BM_AdaptiveGroundMesh(benchmark::State& state) {
    const ostrilo::BoardData& board = coldfire();
    ostrilo::SimulationConfig config;
    config.power_net = "GND";
    config.return_net = "VCC";
    config.mesh_size = 1e-3;
    config.adaptive = true;
    // Level count from the argument: the board's narrow GND tracks need 4 at 1 mm.
    config.adaptive_levels = state.range(0);
    config.max_nodes = 2000000;
    config.sources = {ostrilo::Source{"S"}};
    std::size_t cells = 0, branches = 0;
    for (auto _ : state) {
        ostrilo::Network n;
        try {
            n = ostrilo::build_network(board, config);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        cells = n.node_count();
        branches = n.branch_count();
        benchmark::DoNotOptimize(n);
    }
    state.counters["cells"] = static_cast<double>(cells);
    state.counters["branches"] = static_cast<double>(branches);
    state.counters["cells_per_second"] = benchmark::Counter(static_cast<double>(cells) * state.iterations(),
                                                            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AdaptiveGroundMesh)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
