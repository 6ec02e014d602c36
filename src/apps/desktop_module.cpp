// The desktop window as a module the command line loads for --gui.
#include "gui/cockpit/gui_app.hpp"

extern "C" __attribute__((visibility("default"))) int ostrilo_desktop_main(int argc, char** argv) {
    return ostrilo::gui::desktop_main(argc, argv);
}
