#pragma once
// The example board and its set-up in a shown main window, for window tests
// that press ANALYZE and read what the window shows.

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gui/cockpit.hpp"
#include "gui/common/wxtext.hpp"
#include "gui_test.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/persistence.hpp"

namespace ostrilo::gui::testing {

inline const std::string DEMO = std::string(OSTRILO_TEST_DATA) + "/examples/railvane_demo.kicad_pcb";
inline const std::string DEMO_SETUP = std::string(OSTRILO_TEST_DATA) + "/examples/railvane_demo.kitrel.json";

inline std::shared_ptr<const BoardData> demo_board() {
    static const auto board = std::make_shared<const BoardData>(read_board_file(DEMO));
    return board;
}

// Closing it cancels and joins the window's workers, so no test leaves a run
// going into the next one.
struct OpenWindow {
    MainWindow* window;
    explicit OpenWindow(std::shared_ptr<const BoardData> board = demo_board(),
                        std::optional<SimulationConfig> config = load_config(DEMO_SETUP),
                        std::optional<BoardOrigin> origin = std::nullopt) {
        using namespace std::chrono_literals;
        window = MainWindow::open(board, config, origin ? *origin : BoardOrigin{board->filename, std::nullopt});
        window->Show();
        pump_until([&] { return window->IsShownOnScreen(); });
        pump_for(50ms);
    }
    ~OpenWindow() {
        using namespace std::chrono_literals;
        if (!window) return;
        window->closed = true;
        window->runs().cancel_event()->set();
        window->Destroy();
        pump_for(20ms);
        stop_analysis_workers();
    }
    OpenWindow(const OpenWindow&) = delete;
    OpenWindow& operator=(const OpenWindow&) = delete;
    MainWindow* operator->() const { return window; }
};

inline std::vector<std::string> log_lines(const MainWindow* window) {
    std::vector<std::string> lines;
    std::istringstream in(utf8(window->messages->GetValue()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace ostrilo::gui::testing
