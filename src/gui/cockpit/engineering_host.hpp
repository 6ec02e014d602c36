// The frame's side of the engineering views: what they are given of it.
#pragma once

#include <memory>

#include "gui/annex.hpp"

namespace ostrilo::gui {

class MainWindow;

// The host the engineering views of `frame` work through; it must not
// outlive the frame.
std::unique_ptr<EngineeringHost> engineering_host(MainWindow& frame);

}  // namespace ostrilo::gui
