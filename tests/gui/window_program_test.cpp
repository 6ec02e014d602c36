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

}  // namespace
}  // namespace ostrilo::gui
