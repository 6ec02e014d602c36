// Reading and writing documents: a project of many simulations with sizeable
// view states, and the refusal of a corrupt, deeply nested file (which must
// cost time in proportion to its size, not blow the stack).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "ostrilo/persistence.hpp"

namespace fs = std::filesystem;
using namespace ostrilo;

namespace {

// `stem` followed by `k`: appended, since GCC 12 at -O3 takes a literal plus
// a temporary for an overlapping copy.
std::string numbered(std::string stem, long long k) {
    stem += std::to_string(k);
    return stem;
}

Simulations project(int count) {
    Simulations sims;
    for (int k = 0; k < count; ++k) {
        SimulationConfig c;
        for (int s = 0; s < 4; ++s) c.sources.push_back(Source{numbered("S", s), numbered("U1.", s)});
        for (int l = 0; l < 40; ++l) c.loads.push_back(Load{numbered("L", l), numbered("U2.", l)});
        Json view = {{"mode", "Voltage"}, {"layers", Json::array()}, {"scale", 1234.5 + k}};
        for (int i = 0; i < 200; ++i) view["layers"].push_back(i);
        sims.emplace_back(numbered("Simulation ", k + 1), Simulation{c, view});
    }
    return sims;
}

void BM_SaveProject(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / "persistence_bench";
    fs::create_directories(dir);
    const Simulations sims = project(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(save_project(dir / "p.kitrel.json", sims));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(dir / "p.kitrel.json")));
    fs::remove_all(dir);
}
BENCHMARK(BM_SaveProject)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_LoadProject(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / "persistence_bench_load";
    fs::create_directories(dir);
    const fs::path file = save_project(dir / "p.kitrel.json", project(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(load_project(file));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
    fs::remove_all(dir);
}
BENCHMARK(BM_LoadProject)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_RefuseDeepNesting(benchmark::State& state) {
    const std::string text = std::string(static_cast<std::size_t>(state.range(0)), '[');
    for (auto _ : state) {
        try {
            document::parse(text);
        } catch (const ValueError&) {
        }
    }
}
BENCHMARK(BM_RefuseDeepNesting)->Arg(1 << 10)->Arg(1 << 22)->Unit(benchmark::kMicrosecond);

}  // namespace
