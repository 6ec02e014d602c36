// The frame's side of the run controller: what a run reads and changes of
// the window, handed to the controller when the window is made.
#pragma once

#include <memory>

#include "gui/cockpit/run_controller.hpp"

namespace ostrilo::gui {

class MainWindow;

std::unique_ptr<RunHost> make_run_host(MainWindow& window);

}  // namespace ostrilo::gui
