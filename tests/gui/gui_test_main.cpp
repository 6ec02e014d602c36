// The main of every window test: starts the toolkit once (an X display is
// needed), then runs the tests. Listing the tests, which the build does
// without a display, does not start the toolkit.
#include <clocale>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>

#include "gui/courier.hpp"

namespace {
class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

bool only_listing(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
    }
    return false;
}
}  // namespace

int main(int argc, char** argv) {
    // The program runs under the C locale in CI; so do its tests.
    std::setlocale(LC_ALL, "C");
    const bool listing = only_listing(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (listing) return RUN_ALL_TESTS();
    wxApp::SetInstance(new TestApp());
    int wx_argc = 1;
    char* wx_argv[] = {argv[0], nullptr};
    if (!wxEntryStart(wx_argc, wx_argv)) {
        std::fprintf(stderr, "The window tests need an X display (run them under xvfb-run).\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    wxInitAllImageHandlers();
    const int status = RUN_ALL_TESTS();
    // As the program's own application does at exit: no service thread
    // outlives the toolkit it posts to.
    ostrilo::gui::stop_workers();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return status;
}
