// ostrilo BOARD [--gui] [--config CONFIG] [--report REPORT] [--csv CSV]
#include <cstdlib>

#include "ostrilo/heap.hpp"
#include "ostrilo/launcher.hpp"

#ifdef OSTRILO_DESKTOP_MODULE
#include <dlfcn.h>

#include <string>
#include <vector>

#include "ostrilo/errors.hpp"
#include "ostrilo/program.hpp"

namespace {

// The window runner comes with the desktop module, found beside the program
// itself (never on a search path or in the environment); a headless run never
// loads it, nor the toolkit under it.
using DesktopMain = int (*)(int, char**);

DesktopMain load_desktop(std::string& failure) {
    const std::string folder = ostrilo::program_folder();
    if (folder.empty()) {
        failure = "the program's own folder is unknown";
        return nullptr;
    }
    const std::string module = folder + OSTRILO_DESKTOP_MODULE;
    // Never unloaded: the toolkit registers handlers that run at exit.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = ::dlerror();
        failure = reason != nullptr ? reason : module;
        return nullptr;
    }
    if (void* entry = ::dlsym(handle, "ostrilo_desktop_main")) return reinterpret_cast<DesktopMain>(entry);
    failure = module + ": no window entry";
    return nullptr;
}

}  // namespace
#endif

int main(int argc, char** argv) {
    // Before anything else: the restart runs the program from its start.
    ostrilo::restart_on_huge_pages(argv);
#ifdef OSTRILO_DESKTOP_MODULE
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    const ostrilo::ParsedArguments parsed = ostrilo::parse_arguments(args);
    if (parsed.args && parsed.args->gui) {
        std::string failure;
        if (const DesktopMain desktop = load_desktop(failure)) return desktop(argc, argv);
        // Told the way every other failure of the window path is, after the
        // board has been read.
        return ostrilo::program_main(argc, argv, [&failure](const ostrilo::BoardData&, const auto&) -> int {
            throw ostrilo::RuntimeError("The analysis window could not be loaded (" + failure + ").");
        });
    }
#endif
    // A headless run sends no feedback: the helpers it starts must not
    // inherit the access token.
    ::unsetenv("OSTRILO_FEEDBACK_TOKEN");
    return ostrilo::program_main(argc, argv);
}
