#pragma once
// Starts the toolkit once for a benchmark that drives the window, with the
// maker's service off so that no benchmark reaches the network.

#include <cstdlib>

#include <wx/app.h>
#include <wx/init.h>

namespace ostrilo::bench {

class BenchApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

inline bool start_toolkit(const char* program) {
    static const bool started = [program] {
        setenv("OSTRILO_SERVICE_ORIGIN", "none", 1);
        wxApp::SetInstance(new BenchApp());
        static char* argv[] = {const_cast<char*>(program), nullptr};
        int argc = 1;
        if (!wxEntryStart(argc, argv)) return false;
        wxTheApp->CallOnInit();
        return true;
    }();
    return started;
}

}  // namespace ostrilo::bench
