// ostrilo BOARD [--gui] [--config CONFIG] [--report REPORT] [--csv CSV]
#include <iostream>
#include <string>
#include <vector>

#include "ostrilo/launcher.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return ostrilo::run_command_line(args, std::cout, std::cerr);
}
