#pragma once
// The board case the thread and ordering programs run: kit-dev's +3.3V rail
// by default, or one named on the command line after the round count.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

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

}  // namespace ostrilo::bench
