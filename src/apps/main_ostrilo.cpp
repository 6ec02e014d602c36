// ostrilo BOARD [--gui] [--config CONFIG] [--report REPORT] [--csv CSV]
#include "ostrilo/launcher.hpp"
#ifdef OSTRILO_WITH_GUI
#include "gui/gui_app.hpp"
#endif

int main(int argc, char** argv) {
#ifdef OSTRILO_WITH_GUI
    // The window runner comes with the desktop library; a headless run never
    // starts the toolkit.
    return ostrilo::gui::desktop_main(argc, argv);
#else
    return ostrilo::program_main(argc, argv);
#endif
}
