// Board input speed on the largest demo board (4 layers, 253 vias, 160
// footprints): the in-process read into a snapshot file's bytes, the snapshot
// decode, and the whole isolated read through the child program.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "ostrilo/intake.hpp"

namespace {

const std::string BOARD = std::string(OSTRILO_TEST_DATA) + "/boards/kit-dev-coldfire-xilinx_5213.kicad_pcb";

void BM_ReadBoardIntoSnapshot(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string snapshot = ostrilo::encode_snapshot(ostrilo::read_board_file(BOARD));
        bytes = snapshot.size();
        benchmark::DoNotOptimize(snapshot.data());
    }
    state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadBoardIntoSnapshot)->Unit(benchmark::kMillisecond);

// The small two-layer board of the whole-net case: its read is a share of
// an analysis that takes a fraction of a second.
void BM_ReadSmallBoard(benchmark::State& state) {
    const std::string board = std::string(OSTRILO_TEST_DATA) + "/boards/pic_programmer.kicad_pcb";
    for (auto _ : state) {
        ostrilo::BoardData data = ostrilo::read_board_file(board);
        benchmark::DoNotOptimize(data.items.data());
    }
}
BENCHMARK(BM_ReadSmallBoard)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeSnapshot(benchmark::State& state) {
    const std::string snapshot = ostrilo::encode_snapshot(ostrilo::read_board_file(BOARD));
    for (auto _ : state) {
        ostrilo::BoardData board = ostrilo::decode_snapshot(snapshot);
        benchmark::DoNotOptimize(board.items.data());
    }
}
BENCHMARK(BM_DecodeSnapshot)->Unit(benchmark::kMillisecond);

void BM_IsolatedRead(benchmark::State& state) {
    // The child program lives in the build's program folder.
    ostrilo::IsolatedReadSettings settings;
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    settings.program = (self.parent_path().parent_path() / "src" / "apps" / "ostrilo-imprint").string();
    if (!std::filesystem::exists(settings.program)) {
        state.SkipWithError("ostrilo-imprint is not built");
        return;
    }
    for (auto _ : state) {
        ostrilo::BoardData board = ostrilo::read_board_file_isolated(BOARD, settings);
        benchmark::DoNotOptimize(board.items.data());
    }
}
BENCHMARK(BM_IsolatedRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
