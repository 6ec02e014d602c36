// The desktop program itself, seen from outside as a user sees it: `ostrilo
// BOARD --gui` opens the analysis window (its title and size read from the X
// server), closing it ends the program with status 0; a board that cannot be
// read gives an error box and status 1.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>

#include "x_windows.hpp"

namespace ostrilo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const PROGRAM = OSTRILO_BINARY_DIR "/src/apps/ostrilo";
const char* const TITLE = "Railvane by Brastoke";

struct Child {
    pid_t pid = -1;
    fs::path errors;
};

Child start(const std::vector<std::string>& args, const std::string& tag) {
    Child run;
    run.errors = fs::temp_directory_path() / ("railvane_program_test_" + tag + ".err");
    run.pid = fork();
    if (run.pid == 0) {
        std::FILE* err = std::fopen(run.errors.c_str(), "w");
        if (err) dup2(fileno(err), 2);
        std::vector<char*> argv{const_cast<char*>(PROGRAM)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PROGRAM, argv.data());
        _exit(127);
    }
    return run;
}

// The exit status, or -1 when the program is still running after `limit`.
int wait_for(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::optional<testing::XWindow> window_titled(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const auto found = testing::x_windows_titled(TITLE, pid);
        if (!found.empty()) return found.front();
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void save_screen(const testing::XWindow& w, const std::string& name) {
    std::this_thread::sleep_for(500ms);  // let it paint
    const fs::path folder = fs::path(OSTRILO_BINARY_DIR) / "screenshots";
    fs::create_directories(folder);
    wxBitmap bitmap(w.width, w.height, 24);
    wxScreenDC screen;
    wxMemoryDC target(bitmap);
    target.Blit(0, 0, w.width, w.height, &screen, w.x, w.y);
    target.SelectObject(wxNullBitmap);
    bitmap.ConvertToImage().SaveFile(wxString::FromUTF8((folder / name).string()), wxBITMAP_TYPE_PNG);
}

// The toolkit's complaints about the window's own widgets (sizes it cannot
// honour, widgets laid out before they have room) are faults of the window.
void expect_no_toolkit_warnings(const std::string& errors) {
    for (const char* kind : {"Gtk-WARNING", "Gtk-CRITICAL", "Gdk-WARNING", "Gdk-CRITICAL"})
        EXPECT_EQ(errors.find(kind), std::string::npos) << errors;
}

TEST(DesktopProgram, OpensTheWindowOnABoardAndEndsWithStatusZeroWhenItCloses) {
    const Child run = start({OSTRILO_SOURCE_DIR "/examples/railvane_demo.kicad_pcb", "--gui"}, "open");
    const auto window = window_titled(run.pid, 120s);
    ASSERT_TRUE(window) << read_text(run.errors);
    EXPECT_EQ(window->width, 1480);
    EXPECT_EQ(window->height, 980);
    testing::x_close(window->id);
    EXPECT_EQ(wait_for(run.pid, 30s), 0) << read_text(run.errors);
    fs::remove(run.errors);
}

// With the example's set-up its three loads overflow their list, which then
// shows its scrollbar from the start.
TEST(DesktopProgram, StartsOnTheExampleSetUpWithoutToolkitWarnings) {
    const Child run = start({OSTRILO_SOURCE_DIR "/examples/railvane_demo.kicad_pcb", "--config",
                             OSTRILO_SOURCE_DIR "/examples/railvane_demo.kitrel.json", "--gui"},
                            "quiet");
    const auto window = window_titled(run.pid, 120s);
    ASSERT_TRUE(window) << read_text(run.errors);
    std::this_thread::sleep_for(1500ms);  // laid out and painted
    testing::x_close(window->id);
    EXPECT_EQ(wait_for(run.pid, 30s), 0) << read_text(run.errors);
    expect_no_toolkit_warnings(read_text(run.errors));
    fs::remove(run.errors);
}

TEST(DesktopProgram, ABoardThatCannotBeReadGivesAnErrorBoxAndStatusOne) {
    const Child run = start({"/nonexistent/railvane/missing.kicad_pcb", "--gui"}, "unreadable");
    const auto box = window_titled(run.pid, 60s);
    ASSERT_TRUE(box) << read_text(run.errors);
    EXPECT_LT(box->width, 1480);  // the message box, not the analysis window
    save_screen(*box, "error-box.png");
    const std::string errors = read_text(run.errors);
    EXPECT_EQ(errors.rfind("PDN analysis failed: ", 0), 0u) << errors;
    testing::x_close(box->id);
    EXPECT_EQ(wait_for(run.pid, 30s), 1);
    fs::remove(run.errors);
}

struct Finished {
    int status = -1;
    std::string out, err;
};

// Runs `program` to its end with `environment` added to this process's.
Finished run_to_end(const fs::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment, const std::string& tag) {
    const fs::path out = fs::temp_directory_path() / ("railvane_program_test_" + tag + ".out");
    const fs::path err = fs::temp_directory_path() / ("railvane_program_test_" + tag + ".err");
    const pid_t pid = fork();
    if (pid == 0) {
        std::FILE* o = std::fopen(out.c_str(), "w");
        std::FILE* e = std::fopen(err.c_str(), "w");
        if (o) dup2(fileno(o), 1);
        if (e) dup2(fileno(e), 2);
        for (const std::string& setting : environment) putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    Finished done;
    done.status = wait_for(pid, 120s);
    done.out = read_text(out);
    done.err = read_text(err);
    fs::remove(out);
    fs::remove(err);
    return done;
}

// A headless run maps no toolkit library: the window is a module loaded for
// --gui alone. A program copied away from its module still runs headless, and
// its window path fails with a sentence, not a crash or a silent status.
TEST(DesktopProgram, OnlyTheWindowPathLoadsTheToolkit) {
    const Finished traced = run_to_end(PROGRAM, {"--help"}, {"LD_TRACE_LOADED_OBJECTS=1"}, "trace");
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_NE(traced.out.find("libgeos_c"), std::string::npos) << traced.out;
    for (const char* toolkit : {"libwx_", "libgtk-3", "libgdk-3"})
        EXPECT_EQ(traced.out.find(toolkit), std::string::npos) << toolkit << " in\n" << traced.out;

    const fs::path folder = fs::temp_directory_path() / "railvane_program_test_moduleless";
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* program : {"ostrilo", "ostrilo-imprint"})
        fs::copy_file(fs::path(PROGRAM).parent_path() / program, folder / program);
    const std::string board = OSTRILO_SOURCE_DIR "/examples/railvane_demo.kicad_pcb";
    const Finished headless = run_to_end(folder / "ostrilo",
                                         {board, "--config", OSTRILO_SOURCE_DIR "/examples/railvane_demo.kitrel.json"},
                                         {}, "moduleless_headless");
    EXPECT_EQ(headless.status, 0) << headless.err;
    EXPECT_EQ(headless.out.rfind("{", 0), 0u) << headless.out;
    const Finished window = run_to_end(folder / "ostrilo", {board, "--gui"}, {}, "moduleless_window");
    EXPECT_EQ(window.status, 1);
    const std::string expected = "PDN analysis failed: RuntimeError: The analysis window could not be loaded (";
    EXPECT_EQ(window.err.rfind(expected, 0), 0u) << window.err;
    EXPECT_NE(window.err.find("ostrilo-desktop.so"), std::string::npos) << window.err;
    EXPECT_EQ(window.err.substr(window.err.size() < 3 ? 0 : window.err.size() - 3), ").\n") << window.err;
    fs::remove_all(folder);
}

}  // namespace
}  // namespace ostrilo::gui
