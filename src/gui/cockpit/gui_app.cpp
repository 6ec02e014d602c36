#include "gui/cockpit/gui_app.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <wx/app.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include "gui/courier.hpp"
#include "gui/cockpit/kicad_link.hpp"
#include "gui/cockpit/analysis_run.hpp"
#include "gui/feedback.hpp"
#include "gui/cockpit.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/launcher.hpp"
#include "ostrilo/outfile.hpp"
#include "ostrilo/ostrilo.hpp"

namespace ostrilo::gui {

namespace {

class GuiApp : public wxApp {
public:
    bool OnInit() override { return true; }

    // The banner and feedback threads post to windows through the
    // application: they are ended and joined while it still exists.
    int OnExit() override {
        stop_workers();
        stop_analysis_workers();
        return wxApp::OnExit();
    }

    // The last net under the handlers, which catch their own errors: the
    // error is reported and the program goes on.
    bool OnExceptionInMainLoop() override {
        std::string text = "Unexpected failure.";
        try {
            throw;
        } catch (const std::exception& e) {
            text = error_message(e);
        } catch (...) {
        }
        if (auto* window = dynamic_cast<MainWindow*>(GetTopWindow())) {
            window->show_error(text);
        } else {
            std::cerr << "ERROR: " << text << "\n" << std::flush;
        }
        return true;
    }
};

bool started_here = false;

// Copies what goes to standard error, so the window path can show it.
class TeeBuffer : public std::streambuf {
public:
    explicit TeeBuffer(std::ostream& target) : target_(&target) {}
    void retarget(std::ostream& target) { target_ = &target; }
    std::string text;

protected:
    int overflow(int c) override {
        if (c == EOF) return 0;
        text += static_cast<char>(c);
        target_->put(static_cast<char>(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        text.append(s, static_cast<std::size_t>(n));
        target_->write(s, n);
        return n;
    }
    int sync() override {
        target_->flush();
        return 0;
    }

private:
    std::ostream* target_;
};

std::string trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

}  // namespace

bool start_toolkit() {
    static bool failed = false;
    if (started_here) return true;
    if (failed) return false;
    if (wxTheApp) return true;  // started by the host (a test program)
    wxApp::SetInstance(new GuiApp());
    static char name[] = "ostrilo";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    if (!wxEntryStart(argc, argv)) {
        failed = true;
        return false;
    }
    started_here = true;
    wxTheApp->CallOnInit();
    wxInitAllImageHandlers();
    return true;
}

void stop_toolkit() {
    if (!started_here) return;
    started_here = false;
    wxTheApp->OnExit();
    wxEntryCleanup();
}

namespace {
// The plug-in's private folder holds the user's board: it goes with the
// window, also when KiCad has quit before it and cannot remove it.
class PrivateFolder {
public:
    explicit PrivateFolder(const BoardOrigin& origin) {
        if (origin.channel) folder_ = private_folder_of(*origin.channel);
    }
    ~PrivateFolder() {
        std::error_code ignored;
        if (folder_) std::filesystem::remove_all(*folder_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

private:
    std::optional<std::string> folder_;
};
}  // namespace

int run_window(const BoardData& board, const std::optional<SimulationConfig>& config) {
    return run_window(board, config, ServiceClients{});
}

int run_window(const BoardData& board, const std::optional<SimulationConfig>& config, const ServiceClients& clients) {
    BoardOrigin origin = BoardOrigin::from_environment(board.filename);
    const PrivateFolder folder(origin);
    if (origin.channel) discard_copy(*origin.channel, board.filename);
    if (!start_toolkit()) throw RuntimeError("The analysis window needs a display; none could be opened.");
    // Named here as the window would name it, so that it copies no board again.
    auto snapshot = std::make_shared<BoardData>(board);
    snapshot->filename = origin.user_file();
    MainWindow* window = MainWindow::open(std::move(snapshot), config, std::move(origin), clients);
    window->Show();
    wxTheApp->SetTopWindow(window);
    wxTheApp->OnRun();
    return 0;
}

// The last window has closed and nothing is left to show or to write: a run
// still going, a factorisation that a cancel left running and the frees of
// the last result would each hold the process, and its gigabytes, for
// seconds after the user saw it end. The system takes it all back at once;
// only what would be left on disk is cleared first.
int end_window_program(int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    stop_toolkit();
    return status;
#else
    // The service workers end within their own bound, so that no cache
    // file is left half written.
    stop_workers();
    end_isolated_reads(SIGTERM);
    outfile::remove_live_temporaries();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
#endif
}

ServiceClients window_service_clients() {
    return ServiceClients{nullptr, feedback_client(origin(), environment_token_provider())};
}

namespace {

void show_failure(const std::string& captured) {
    if (!start_toolkit()) return;
    const std::string text = trim(captured);
    wxMessageBox(u8(text.empty() ? std::string("The analysis window could not be opened.") : text), u8(APP_NAME),
                 wxOK | wxICON_ERROR);
}
// Made before any thread or child process starts.
WindowRunner window_runner() {
    const ServiceClients clients = window_service_clients();
    return [clients](const BoardData& board, const std::optional<SimulationConfig>& config) {
        return run_window(board, config, clients);
    };
}
}  // namespace

int desktop_main(int argc, char** argv) {
    const WindowRunner window = window_runner();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    const ParsedArguments parsed = parse_arguments(args);
    if (!parsed.args || !parsed.args->gui) return program_main(argc, argv, window);
    TeeBuffer tee(std::cerr);
    std::streambuf* original = std::cerr.rdbuf(&tee);
    // The tee writes to a stream of its own on the original buffer.
    std::ostream console(original);
    tee.retarget(console);
    int status = 1;
    try {
        status = program_main(argc, argv, window);
    } catch (...) {
        std::cerr.rdbuf(original);
        throw;
    }
    std::cerr.flush();
    std::cerr.rdbuf(original);
    if (status != 0) show_failure(tee.text);
    if (status == 0) return end_window_program(status);
    stop_toolkit();
    return status;
}

int run_desktop_command_line(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    const WindowRunner window = window_runner();
    const ParsedArguments parsed = parse_arguments(argv);
    if (!parsed.args || !parsed.args->gui) return run_command_line(argv, out, err, window);
    TeeBuffer tee(err);
    std::ostream both(&tee);
    const int status = run_command_line(argv, out, both, window);
    both.flush();
    if (status != 0) show_failure(tee.text);
    stop_toolkit();
    return status;
}

}  // namespace ostrilo::gui
