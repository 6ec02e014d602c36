// The differential circuit solve on a real board, timed: one source and one
// load between a power net and its return net (finite return copper), the
// load constant-current, constant-power or a resistor. Prints the node count,
// the mesh and solve times, the Newton iterations and their wall time, the
// factorisation time and the process's peak memory, so that a constant-power
// or resistor run can be set beside the same set-up with a constant-current
// load (run each in its own process: peak memory is per process).
//
//   circuit_bench BOARD POWER_NET RETURN_NET SOURCE_PAD RETURN_PAD VOLTS
//                 LOAD_PAD LOAD_RETURN_PAD power|current|resistance VALUE [MESH_MM]
//   circuit_bench plane WIDTH_MM HEIGHT_MM MESH_MM power|current|resistance VALUE
//
// The plane form is the end-fed plane against an ideal ground: its load pad
// spans the plane's height, so a finer pitch gives the load terminal many
// more cells (8,000 at 0.025 mm on a 5 mm high plane).
//
// Example (about 1.4 million nodes; cap the memory and run one at a time):
//   prlimit --as=8000000000 build/bench/circuit_bench bitaxeGamma.kicad_pcb
//       /VDD GND L1.2 C14.2 1.2 U8.31 U8.32 power 15
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "ostrilo/cache.hpp"
#include "ostrilo/circuit.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/solver.hpp"
#include "end_fed_plane.hpp"

namespace {

using namespace ostrilo;

using bench::now;
using bench::peak_gib;

// The lines every case ends with, solved or not.
int solved_run(const Results& r) {
    std::printf("load_voltage %.9g\nload_current %.9g\n", r.load_voltages.at(0), r.load_currents.at(0));
    std::printf("peak_memory_gib %.3f\n", peak_gib());
    return 0;
}

int failed_run(const std::exception& e) {
    std::printf("failed: %s: %s\npeak_memory_gib %.3f\n", error_type_name(e), e.what(), peak_gib());
    return 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: circuit_bench BOARD POWER_NET RETURN_NET SOURCE_PAD RETURN_PAD VOLTS LOAD_PAD "
                 "LOAD_RETURN_PAD power|current|resistance VALUE [MESH_MM]\n"
                 "       circuit_bench plane WIDTH_MM HEIGHT_MM MESH_MM power|current|resistance VALUE\n");
    return 2;
}

void set_load(Load& load, const std::string& kind, double value) {
    load.kind = kind == "power"        ? LOAD_CONSTANT_POWER
                : kind == "resistance" ? LOAD_CONSTANT_RESISTANCE
                                       : LOAD_CONSTANT_CURRENT;
    (kind == "power" ? load.power : kind == "resistance" ? load.resistance : load.current) = value;
}

int plane(char** argv) {
    const std::string kind = argv[5];
    if (kind != "power" && kind != "current" && kind != "resistance") return usage();
    try {
        const double started = now();
        const BoardData board = bench::end_fed_plane(std::atof(argv[2]), std::atof(argv[3]), "GND");
        SimulationConfig config = bench::end_fed_setup("GND", std::atof(argv[4]) * 1e-3, 100000000);
        config.ideal_ground = true;
        set_load(config.loads.at(0), kind, std::atof(argv[6]));
        const Results r = analyze(board, config);
        const double solved = now();
        std::printf("nodes %.0f\n", r.stats["nodes"].get<double>());
        const auto weights = r.network->contact_weights.find("LOAD");
        std::printf("load_cells %zu\n", weights != r.network->contact_weights.end() ? weights->second.size() : 1);
        std::printf("total_seconds %.3f\nfactor_seconds %.3f\n", solved - started,
                    r.stats["factor_seconds"].get<double>());
        return solved_run(r);
    } catch (const std::exception& e) {
        return failed_run(e);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "plane") return plane(argv);
    if (argc != 11 && argc != 12) return usage();
    const std::string kind = argv[9];
    if (kind != "power" && kind != "current" && kind != "resistance") return usage();
    try {
        const double started = now();
        const BoardData board = read_board_file(argv[1]);
        SimulationConfig config;
        config.power_net = argv[2];
        config.return_net = argv[3];
        config.ideal_ground = false;
        config.max_nodes = 100000000;
        if (argc == 12) config.mesh_size = std::atof(argv[11]) * 1e-3;
        Source source;
        source.name = "S1";
        source.contact = argv[4];
        source.return_contact = argv[5];
        source.voltage = std::atof(argv[6]);
        source.ideal = true;
        source.max_current = 1e6;
        config.sources = {source};
        Load load;
        load.name = "L1";
        load.contact = argv[7];
        load.return_contact = argv[8];
        set_load(load, kind, std::atof(argv[10]));
        config.loads = {load};

        const double read = now();
        const auto network = std::make_shared<const Network>(build_loop_network(board, config));
        const double meshed = now();
        std::vector<double> stamps;
        const Results r = solve_circuit(network, config, [&](const std::string& message, double) {
            if (message.rfind("Nonlinear iteration", 0) == 0) stamps.push_back(now());
        });
        const double solved = now();
        std::printf("nodes %zu\n", network->cells.size());
        std::printf("read_seconds %.3f\nmesh_seconds %.3f\nsolve_seconds %.3f\n", read - started, meshed - read,
                    solved - meshed);
        std::printf("iterations %lld\nfactor_seconds %.3f\n",
                    static_cast<long long>(r.stats["iterations"].get<std::int64_t>()),
                    r.stats["factor_seconds"].get<double>());
        if (stamps.size() >= 2)
            std::printf("wall_per_later_iteration_seconds %.3f\n",
                        (stamps.back() - stamps.front()) / static_cast<double>(stamps.size() - 1));
        return solved_run(r);
    } catch (const std::exception& e) {
        return failed_run(e);
    }
}
