#pragma once
// The board case the thread and ordering programs run: kit-dev's +3.3V rail
// by default, or one named on the command line after the round count.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "end_fed_plane.hpp"
#include "ostrilo/errors.hpp"

namespace ostrilo::bench {

struct BoardCase {
    std::string board = std::string(OSTRILO_TEST_DATA) + "/boards/kit-dev-coldfire-xilinx_5213.kicad_pcb";
    std::string net = "+3.3V", source = "L101.1", load = "MCU_PORT201.59";
    double volts = 3.3, amps = 0.5, mesh = 0.125;
};

// [ROUNDS] [BOARD NET SOURCE_PAD VOLTS LOAD_PAD AMPS MESH_MM]; none when the
// words are off, after the usage line on standard error.
inline std::optional<BoardCase> board_case(int argc, char** argv, const char* program) {
    BoardCase c;
    if (argc <= 2) return c;
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s [ROUNDS] [BOARD NET SOURCE_PAD VOLTS LOAD_PAD AMPS MESH_MM]\n", program);
        return std::nullopt;
    }
    return BoardCase{argv[2], argv[3], argv[4], argv[6], std::atof(argv[5]), std::atof(argv[7]), std::atof(argv[8])};
}

// The k-th count of a round: ascending in even rounds, descending in odd
// ones, so that a neighbour's load falls on every count alike.
inline unsigned alternated(const std::vector<unsigned>& counts, int round, std::size_t k) {
    return counts[round % 2 == 0 ? k : counts.size() - 1 - k];
}

// The thread counts listed in the environment variable `variable` ("8,1"
// to run those alone, say to profile one), else 1, 2, 4 and 8.
inline std::vector<unsigned> thread_counts(const char* variable) {
    std::vector<unsigned> counts;
    if (const char* listed = std::getenv(variable))
        for (const char* at = listed; *at != '\0';) {
            char* end = nullptr;
            const unsigned long count = std::strtoul(at, &end, 10);
            if (end == at) break;
            if (count > 0) counts.push_back(static_cast<unsigned>(count));
            at = *end == ',' ? end + 1 : end;
        }
    if (counts.empty()) counts = {1, 2, 4, 8};
    return counts;
}

// [ROUNDS] (default `rounds`) and the case read, the board read and its
// ideal-ground set-up made, then `body(board, config, rounds)`: its status,
// 2 for words that are off, 1 after the error when anything throws.
template <class Body>
int run_board_case(int argc, char** argv, const char* program, int rounds, Body&& body) {
    if (argc > 1) rounds = std::atoi(argv[1]);
    const std::optional<BoardCase> asked = board_case(argc, argv, program);
    if (!asked) return 2;
    const BoardCase& c = *asked;
    try {
        const double read_started = now();
        const BoardData board = read_board_file(c.board);
        std::printf("read_board_file %.3f\n", now() - read_started);
        const SimulationConfig config = ideal_ground_setup(c.net, c.source, c.volts, c.load, c.amps, c.mesh);
        return body(board, config, rounds);
    } catch (const std::exception& e) {
        std::printf("failed: %s: %s\n", error_type_name(e), e.what());
        return 1;
    }
}

}  // namespace ostrilo::bench
