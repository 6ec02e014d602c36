// One board's whole-net analysis on 1, 2, 4 and 8 threads in one process,
// the thread counts alternated round by round (ascending, then
// descending), so that a neighbour's load falls on all of them alike. Each
// run starts with empty caches and prints each stage's wall seconds, the
// machine's load and whether its voltages are byte for byte those of the
// first run, and the mesh pass's stage seconds below; the process's peak
// memory is printed at the end.
//
//   threads_bench [ROUNDS] [BOARD NET SOURCE_PAD VOLTS LOAD_PAD AMPS MESH_MM]
//
// THREADS_BENCH_COUNTS=8,1 runs only those counts.
// Default: two rounds of kit-dev-coldfire-xilinx_5213 +3.3V at 0.125 mm
// (2,454,898 nodes, about 2.8 GB); run nothing else big beside it.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "board_case.hpp"
#include "ostrilo/cache.hpp"
#include "ostrilo/cache/timings.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/heap.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/solver.hpp"
#include "end_fed_plane.hpp"

namespace {

using namespace ostrilo;

using bench::load;
using bench::now;
using bench::peak_gib;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The parts of the latest factorisation's seconds.
void print_parts() {
    const cache_detail::FactorTimings t = cache_detail::latest_factor_timings();
    const double parts = t.plan_wait + t.analysis + t.trim + t.allocation + t.subtrees + t.top + t.border + t.solve;
    std::printf("    factor parts: plan wait %.3f  analysis %.3f  trim %.3f  allocation %.3f  subtrees %.3f  "
                "top %.3f  border %.3f  solve %.3f (substitutions %.3f)  rest %.3f  entries %.0f\n",
                t.plan_wait, t.analysis, t.trim, t.allocation, t.subtrees, t.top, t.border, t.solve,
                t.substitutions, t.whole - parts, t.entries);
    const cache_detail::PlanTimings& p = t.plan;
    std::printf("    plan parts: pattern %.3f  adjacency %.3f  sorts %.3f  cuts %.3f  leaves %.3f  minimum degree %.3f  "
                "symbolic %.3f  (all %.3f)\n",
                p.pattern, p.adjacency, p.sorts, p.cuts, p.leaves, p.ordering, p.symbolic,
                p.pattern + p.adjacency + p.sorts + p.cuts + p.leaves + p.ordering + p.symbolic);
}

// FNV-1a over the voltages' bytes: equal across builds means the same answers.
unsigned long long fingerprint(const std::vector<double>& voltage) {
    unsigned long long h = 1469598103934665603ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(voltage.data());
    for (std::size_t k = 0; k < voltage.size() * sizeof(double); ++k) h = (h ^ bytes[k]) * 1099511628211ull;
    return h;
}

// With THREADS_BENCH_VOLTAGES=FILE in the environment, the first run's
// voltages are compared with those kept in FILE (the largest difference
// relative to the largest voltage is printed), or kept there when it does
// not exist yet: answers of two builds compared.
void compare_with_kept(const std::vector<double>& voltage) {
    const char* path = std::getenv("THREADS_BENCH_VOLTAGES");
    if (path == nullptr) return;
    if (std::FILE* in = std::fopen(path, "rb")) {
        std::vector<double> kept(voltage.size());
        const bool read = std::fread(kept.data(), sizeof(double), kept.size(), in) == kept.size();
        std::fclose(in);
        double largest = 0.0, differ = 0.0;
        for (std::size_t k = 0; read && k < kept.size(); ++k)
            if (std::isfinite(kept[k]) || std::isfinite(voltage[k])) {
                largest = std::max(largest, std::abs(kept[k]));
                differ = std::max(differ, std::abs(kept[k] - voltage[k]));
            }
        std::printf("    against the kept voltages: %s, largest difference %.3g of the largest voltage\n",
                    read ? "read" : "SHORT", largest > 0.0 ? differ / largest : differ);
        return;
    }
    if (std::FILE* out = std::fopen(path, "wb")) {
        std::fwrite(voltage.data(), sizeof(double), voltage.size(), out);
        std::fclose(out);
    }
}

// One analysis on `threads` threads; its voltages are compared with `first`
// (taken from this run when empty).
void run(const BoardData& board, const SimulationConfig& config, unsigned threads, std::vector<double>& first) {
    clear_caches();
    const double before = load();
    const double started = now(), cpu_started = cpu_seconds();
    const Results r = analyze(board, config, {}, {}, {}, threads);
    const double wall = now() - started, cpu = cpu_seconds() - cpu_started;
    const std::vector<double> voltage(r.voltage.data(), r.voltage.data() + r.voltage.size());
    if (first.empty()) {
        first = voltage;
        compare_with_kept(voltage);
    }
    const bool same = voltage.size() == first.size() &&
                      std::memcmp(voltage.data(), first.data(), sizeof(double) * voltage.size()) == 0;
    std::printf("threads %u  mesh %.3f  assembly %.3f  factor %.3f  reconstruction %.3f  whole %.3f  "
                "cpu %.3f  nodes %.0f  load %.1f-%.1f  voltages %s %016llx\n",
                threads, r.stats["mesh_seconds"].get<double>(), r.stats["matrix_assembly_seconds"].get<double>(),
                r.stats["factor_seconds"].get<double>(), r.stats["reconstruction_seconds"].get<double>(), wall, cpu,
                r.stats["nodes"].get<double>(), before, load(), same ? "identical" : "DIFFER",
                fingerprint(voltage));
    // The mesh pass's own stages, in the order they ran.
    std::printf("  mesh stages:");
    for (const auto& [stage, seconds] : r.stats["preprocessing"].items())
        if (seconds.is_number()) std::printf("  %s %.3f", stage.c_str(), seconds.get<double>());
    std::printf("\n");
    print_parts();
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // On the heap the program itself runs on.
    restart_on_huge_pages(argv);
    return bench::run_board_case(argc, argv, "threads_bench", 2,
                                 [](const BoardData& board, const SimulationConfig& config, int rounds) {
        std::vector<double> first;
        const std::vector<unsigned> counts = bench::thread_counts("THREADS_BENCH_COUNTS");
        for (int round = 0; round < rounds; ++round)
            for (std::size_t k = 0; k < counts.size(); ++k) run(board, config, bench::alternated(counts, round, k), first);
        std::printf("peak_memory_gib %.3f\n", peak_gib());
        return 0;
    });
}
