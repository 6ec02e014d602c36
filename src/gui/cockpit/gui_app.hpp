// The desktop program's window path: the toolkit started once, the analysis
// window on a board, the GUI loop, and failures shown in a message box too,
// since a user who started the window from KiCad sees no terminal.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ostrilo/model.hpp"

namespace ostrilo::gui {

struct ServiceClients;

// Starts the toolkit when it is not running yet; false without a display.
bool start_toolkit();
// Ends the toolkit when start_toolkit started it.
void stop_toolkit();

// The window runner of the command line: opens the window on the board (and
// the set-up, when given), runs the GUI loop until the last window has
// closed and returns 0. A window that cannot be built throws.
int run_window(const BoardData& board, const std::optional<SimulationConfig>& config);
// The clients the program's windows use: the feedback client holds the access
// token, which this takes out of the environment (so call it once, before any
// thread or child process starts); none when the service is switched off.
ServiceClients window_service_clients();
// The window runner with the service clients the window is to use.
int run_window(const BoardData& board, const std::optional<SimulationConfig>& config, const ServiceClients& clients);

// The command line of the desktop program: run_command_line with run_window;
// on the window path a failure (board read, set-up document, window) is also
// shown in an error box, after the failure line on `err`.
int run_desktop_command_line(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

// The desktop program's main: program_main with run_window, and on the
// window path a failure also shown in an error box.
int desktop_main(int argc, char** argv);

// What the desktop program does once its last window has closed: the
// process ends at once with `status`, whatever analysis or factorisation
// is still running and however much the last result holds, leaving no
// temporary file behind. The sanitizer builds, whose leak check runs at
// exit, stop the toolkit and return `status` instead.
int end_window_program(int status);

}  // namespace ostrilo::gui
