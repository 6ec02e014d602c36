// ostrilo BOARD [--gui] [--config CONFIG] [--report REPORT] [--csv CSV]
#include <iostream>
#include <string>
#include <vector>

#include "ostrilo/launcher.hpp"
#ifdef OSTRILO_WITH_GUI
#include "gui/gui_app.hpp"
#endif

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
#ifdef OSTRILO_WITH_GUI
    // The window runner comes with the desktop library; a headless run never
    // starts the toolkit.
    return ostrilo::gui::run_desktop_command_line(args, std::cout, std::cerr);
#else
    return ostrilo::run_command_line(args, std::cout, std::cerr);
#endif
}
