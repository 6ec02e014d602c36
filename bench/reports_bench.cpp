// Writing the tables of a large run. The cells table of a million-cell result
// is the one that grows with the mesh; it is streamed row by row, so the
// memory the export adds stays far below the size of the file it writes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "ostrilo/reports.hpp"

namespace fs = std::filesystem;
using namespace ostrilo;

namespace {

struct LargeRun {
    BoardData board;
    SimulationConfig config;
    Results results;
};

LargeRun make_large_run(std::size_t cells) {
    LargeRun r;
    r.board.layers = {{0, "F.Cu", 3.5e-05, 0.0}, {31, "B.Cu", 3.5e-05, 0.0016}};
    r.config.power_net = "VCC";
    auto net = std::make_shared<Network>();
    net->cells.resize(cells);
    const auto n = static_cast<Eigen::Index>(cells);
    r.results.voltage.resize(n);
    r.results.cell_current.resize(n);
    r.results.cell_density.resize(n);
    r.results.cell_loss.resize(n);
    r.results.jx.resize(n);
    r.results.jy.resize(n);
    for (std::size_t i = 0; i < cells; ++i) {
        Cell& c = net->cells[i];
        c.layer = i % 2 ? 31 : 0;
        c.net = "VCC";
        c.x = 1e-4 * static_cast<double>(i % 1000) + 1e-7;
        c.y = 1e-4 * static_cast<double>(i / 1000) + 3e-7;
        c.thickness = 3.5e-05;
        c.item_ids = {"track-" + std::to_string(i % 5000) + ":" + std::to_string(c.layer)};
        const auto k = static_cast<Eigen::Index>(i);
        const double t = static_cast<double>(i) / static_cast<double>(cells);
        r.results.voltage[k] = i % 997 == 0 ? std::nan("") : 5.0 - 0.1 * t * t;
        r.results.cell_current[k] = 0.5 + std::sin(static_cast<double>(i));
        r.results.cell_density[k] = 1.7e8 * (1.0 + t) / 3.0;
        r.results.cell_loss[k] = 1e-6 * t / 7.0;
        r.results.jx[k] = 1.2e8 * std::cos(static_cast<double>(i));
        r.results.jy[k] = -0.8e8 * t;
    }
    r.results.network = net;
    r.results.reference_voltage = 5.0;
    return r;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_ExportCsvMillionCells(benchmark::State& state) {
    const auto cells = static_cast<std::size_t>(state.range(0));
    const LargeRun run = make_large_run(cells);
    const fs::path dir = fs::temp_directory_path() / ("reports_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const long rss_before = peak_rss_kib();
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        const CsvPaths paths = export_csv(dir / "run", run.board, run.config, run.results);
        bytes = fs::file_size(paths.cells);
    }
    state.counters["cells_table_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cells));
    fs::remove_all(dir);
}
// Wall time, and the CPU time of every thread of the export together.
BENCHMARK(BM_ExportCsvMillionCells)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
