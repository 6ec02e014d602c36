// Whole-net ideal-ground analyses, timed one per process: a real board's net
// from one pad to another, or a rectangular plane between full-width pads at
// its two ends. Prints the node count, each stage's seconds, the whole run's
// wall and CPU time and the process's peak memory (also per node), so that a figure
// can be set beside another run's under `perf record` or a memory cap.
//
//   whole_net_bench board BOARD NET SOURCE_PAD VOLTS LOAD_PAD AMPS MESH_MM [OPTIONS]
//   whole_net_bench plane WIDTH_MM HEIGHT_MM MESH_MM [OPTIONS]
//
// Options: --threads N meshes on N threads (default: the machine's cores, at
// most 8); --voltages FILE writes the node voltages as raw doubles, so that
// two runs (another thread count, another build) can be compared byte for
// byte with cmp.
//
// Examples:
//   whole_net_bench plane 20 5 0.0625                      (25,600 nodes)
//   whole_net_bench plane 100 100 0.1                      (1,000,000 nodes)
//   whole_net_bench board pic_programmer.kicad_pcb VCC JP1.1 5 U2.14 1 0.0625
//   nice prlimit --as=10000000000 whole_net_bench board kit-dev-coldfire-xilinx_5213.kicad_pcb
//       +3.3V L101.1 3.3 MCU_PORT201.59 0.5 0.5        (about 2.5 million nodes)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "bench_clock.hpp"
#include "ostrilo/cache.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/geom.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/solver.hpp"
#include "end_fed_plane.hpp"

namespace {

using namespace ostrilo;

using bench::now;

double peak_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;  // ru_maxrss is in KiB
}

// User and system CPU seconds of the process so far: on a shared machine (or
// under `nice`) the wall times above say more about the neighbours.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int usage() {
    std::fprintf(stderr,
                 "usage: whole_net_bench board BOARD NET SOURCE_PAD VOLTS LOAD_PAD AMPS MESH_MM [OPTIONS]\n"
                 "       whole_net_bench plane WIDTH_MM HEIGHT_MM MESH_MM [OPTIONS]\n"
                 "options: --threads N, --voltages FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    const int fixed = mode == "board" ? 9 : mode == "plane" ? 5 : 0;
    if (fixed == 0 || argc < fixed) return usage();
    std::string voltages_file;
    unsigned threads = 0;
    for (int k = fixed; k < argc; k += 2) {
        const std::string option = argv[k];
        if (k + 1 >= argc) return usage();
        if (option == "--threads") threads = static_cast<unsigned>(std::atoi(argv[k + 1]));
        else if (option == "--voltages") voltages_file = argv[k + 1];
        else return usage();
    }
    try {
        const double started = now();
        BoardData board;
        SimulationConfig config;
        if (mode == "board") {
            board = read_board_file(argv[2], {}, threads);
            config = bench::ideal_ground_setup(argv[3], argv[4], std::atof(argv[5]), argv[6], std::atof(argv[7]),
                                  std::atof(argv[8]));
        } else {
            board = bench::end_fed_plane(std::atof(argv[2]), std::atof(argv[3]), "GND");
            config = bench::ideal_ground_setup("GND", "SRC", 1.0, "LOAD", 2.0, std::atof(argv[4]));
        }
        const double read = now();
        const Results r = analyze(board, config, {}, {}, {}, threads);
        const double solved = now();
        const double nodes = r.stats["nodes"].get<double>();
        std::printf("nodes %.0f\n", nodes);
        // Each spread barrel borders the conductance block with a row of its own.
        std::printf("spread_barrels %zu\n", r.network->spread_ends.size());
        std::printf("read_seconds %.3f\n", read - started);
        std::printf("mesh_seconds %.3f\n", r.stats["mesh_seconds"].get<double>());
        for (const auto& [stage, seconds] : r.stats["preprocessing"].items())
            if (seconds.is_number()) std::printf("  %s %.4f\n", stage.c_str(), seconds.get<double>());
        std::printf("assembly_seconds %.3f\n", r.stats["matrix_assembly_seconds"].get<double>());
        std::printf("factor_seconds %.3f\n", r.stats["factor_seconds"].get<double>());
        std::printf("reconstruction_seconds %.3f\n", r.stats["reconstruction_seconds"].get<double>());
        std::printf("analyze_seconds %.3f\n", solved - read);
        std::printf("total_seconds %.3f\n", solved - started);
        std::printf("cpu_seconds %.3f\n", cpu_seconds());
        std::printf("cholesky %zu\n", cached_cholesky_count());
        std::printf("max_drop %.9g\n", r.stats["max_drop"].get<double>());
        std::printf("source_current %.9g\n", r.source_currents.at(0));
        std::printf("load_voltage %.12g\n", r.load_voltages.at(0));
        std::printf("peak_memory_gib %.3f\n", peak_bytes() / (1024.0 * 1024.0 * 1024.0));
        std::printf("peak_bytes_per_node %.0f\n", peak_bytes() / nodes);
        if (!voltages_file.empty()) {
            std::FILE* out = std::fopen(voltages_file.c_str(), "wb");
            const std::size_t count = static_cast<std::size_t>(r.voltage.size());
            if (out == nullptr || std::fwrite(r.voltage.data(), sizeof(double), count, out) != count) {
                std::fprintf(stderr, "cannot write %s\n", voltages_file.c_str());
                if (out != nullptr) std::fclose(out);
                return 1;
            }
            std::fclose(out);
        }
        return 0;
    } catch (const std::exception& e) {
        std::printf("failed: %s: %s\npeak_memory_gib %.3f\n", error_type_name(e), e.what(),
                    peak_bytes() / (1024.0 * 1024.0 * 1024.0));
        return 1;
    }
}
