// The board canvas as a toolkit window on the example board with a real
// result: the deferred fit, a click that probes a cell, a cross-section drag
// across the neck, the pan timer, and handlers that never let an error out.
#include <gtest/gtest.h>
#include <wx/app.h>

#include <cmath>
#include <memory>

#include <wx/frame.h>

#include "gui/viewer.hpp"
#include "gui/common/wxtext.hpp"
#include "gui_test.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/persistence.hpp"
#include "ostrilo/solver.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {
namespace {

// A toolkit assertion is a failure of the test, not a dialog.
void fail_on_assert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
    ADD_FAILURE() << "toolkit assertion " << utf8(cond) << " " << utf8(msg) << " at " << utf8(file) << ":" << line
                  << " in " << utf8(func);
}

struct Example {
    std::shared_ptr<const BoardData> board;
    std::shared_ptr<const SimulationConfig> config;
    std::shared_ptr<const Results> results;
};

const Example& example() {
    static const Example e = [] {
        const std::string dir = std::string(OSTRILO_SOURCE_DIR) + "/examples/";
        Example x;
        x.board = std::make_shared<const BoardData>(read_board_file(dir + "railvane_demo.kicad_pcb"));
        x.config = std::make_shared<const SimulationConfig>(load_config(dir + "railvane_demo.kitrel.json"));
        x.results = std::make_shared<const Results>(analyze(*x.board, *x.config));
        return x;
    }();
    return e;
}

class CanvasTest : public ::testing::Test {
protected:
    void SetUp() override {
        wxSetAssertHandler(fail_on_assert);
        frame = new wxFrame(nullptr, wxID_ANY, u8("Board"), wxDefaultPosition, wxSize(1000, 700));
        viewer = new PCBViewer(frame, example().board, [this](const std::string& s) { reports.push_back(s); });
        frame->Show();
        ASSERT_TRUE(testing::pump_until([&] { return frame->IsShownOnScreen() && viewer->GetClientSize().x > 100; }));
    }
    void TearDown() override {
        frame->Destroy();
        testing::pump_for(std::chrono::milliseconds(20));
        wxSetDefaultAssertHandler();
    }
    void bind_result() {
        viewer->set_board(example().board);
        viewer->set_results(std::make_shared<Results>(*example().results), example().config);
    }
    void mouse(wxEventType type, Vec2 at, bool left, bool middle = false) {
        wxMouseEvent e(type);
        e.SetEventObject(viewer);
        e.m_x = static_cast<int>(std::lround(at[0]));
        e.m_y = static_cast<int>(std::lround(at[1]));
        e.m_leftDown = left;
        e.m_middleDown = middle;
        viewer->ProcessWindowEvent(e);
    }
    wxFrame* frame = nullptr;
    PCBViewer* viewer = nullptr;
    std::vector<std::string> reports;
};

TEST_F(CanvasTest, FitsTheBoardOnceTheLoopRuns) {
    ASSERT_TRUE(testing::pump_until([&] { return viewer->scale != 10000.0; }));
    const auto [w, h] = viewer->client_size();
    const ViewTransform expected = fit_bounds(w, h, example().board->outline->bounds());
    EXPECT_DOUBLE_EQ(viewer->scale, expected.scale);
    EXPECT_DOUBLE_EQ(viewer->offset[0], expected.offset[0]);
    EXPECT_DOUBLE_EQ(viewer->offset[1], expected.offset[1]);
    // A canvas destroyed before its posted fit runs is never touched by it:
    // the fit is posted to the canvas itself, so it goes with the canvas.
    ASSERT_TRUE(testing::pump_until([] { return !wxTheApp->HasPendingEvents(); }));
    auto* gone = new PCBViewer(frame, example().board);
    EXPECT_TRUE(wxTheApp->HasPendingEvents()) << "the fit waits on the canvas";
    gone->Destroy();
    EXPECT_FALSE(wxTheApp->HasPendingEvents()) << "the fit outlived its canvas";
    testing::pump_for(std::chrono::milliseconds(50));
}

TEST_F(CanvasTest, ClickProbesTheCellUnderIt) {
    bind_result();
    testing::pump_until([&] { return viewer->scale != 10000.0; });
    const Results& r = *viewer->results;
    const Network& nw = *r.network;
    // A cell of the neck, well inside the copper.
    std::int64_t cell = -1;
    for (std::size_t i = 0; i < nw.cells.size(); ++i) {
        const Cell& c = nw.cells[i];
        if (c.layer == viewer->section_layer && std::abs(c.x - 0.12225) < 3e-4 && std::abs(c.y - 0.10825) < 3e-4) {
            cell = static_cast<std::int64_t>(i);
            break;
        }
    }
    ASSERT_GE(cell, 0);
    const Cell& c = nw.cells[static_cast<std::size_t>(cell)];
    const Vec2 at = viewer->to_screen(c.x, c.y);
    mouse(wxEVT_LEFT_DOWN, at, true);
    mouse(wxEVT_LEFT_UP, at, false);
    ASSERT_EQ(reports.size(), 1u);
    // The click lands on the pixel, not the exact centre; the cell under it is still this one.
    EXPECT_EQ(viewer->selected, cell);
    EXPECT_NE(reports[0].find("Cell " + std::to_string(cell) + " · F.Cu"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("Voltage: " + fmt_f(r.voltage[cell], 6) + " V"), std::string::npos) << reports[0];
    EXPECT_FALSE(viewer->drag);
    EXPECT_FALSE(viewer->HasCapture());
}

TEST_F(CanvasTest, DragAcrossTheNeckCarriesTheLoadCurrent) {
    bind_result();
    testing::pump_until([&] { return viewer->scale != 10000.0; });
    viewer->tool = "Current Cross Section";
    const Vec2 start = viewer->to_screen(0.122, 0.104), end = viewer->to_screen(0.122, 0.112);
    mouse(wxEVT_LEFT_DOWN, start, true);
    EXPECT_TRUE(viewer->HasCapture());
    mouse(wxEVT_MOTION, {start[0], (start[1] + end[1]) / 2}, true);
    EXPECT_TRUE(viewer->pan_timer().IsRunning());
    mouse(wxEVT_MOTION, end, true);
    mouse(wxEVT_LEFT_UP, end, false);
    EXPECT_FALSE(viewer->pan_timer().IsRunning());
    EXPECT_FALSE(viewer->HasCapture());
    ASSERT_TRUE(viewer->section);
    ASSERT_EQ(viewer->results->sections.size(), 1u);
    double load = 0.0;
    for (double i : viewer->results->load_currents) load += i;
    ASSERT_GT(load, 1.0);
    const double current = viewer->section->at("current").get<double>();
    EXPECT_NEAR(current, load, 1e-6 * load);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Cross-Section Current\nNet: VCC\nLayer: F.Cu\nCurrent: ", 0), 0u) << reports[0];
}

TEST_F(CanvasTest, PanChordAndLostCapture) {
    testing::pump_until([&] { return viewer->scale != 10000.0; });
    const Vec2 before = viewer->offset;
    // Left press, then the middle button too: no second capture; the middle
    // press pans.
    mouse(wxEVT_LEFT_DOWN, {300, 300}, true);
    mouse(wxEVT_MIDDLE_DOWN, {300, 300}, true, true);
    mouse(wxEVT_MOTION, {340, 280}, true, true);
    EXPECT_EQ(viewer->offset, (Vec2{before[0] + 40, before[1] - 20}));
    mouse(wxEVT_MIDDLE_UP, {340, 280}, true, false);
    EXPECT_FALSE(viewer->HasCapture());
    EXPECT_TRUE(reports.empty());
    // A lost capture ends the drag where the last motion left the view.
    viewer->tool = "Pan";
    mouse(wxEVT_LEFT_DOWN, {100, 100}, true);
    mouse(wxEVT_MOTION, {110, 100}, true);
    wxMouseCaptureLostEvent lost(viewer->GetId());
    lost.SetEventObject(viewer);
    viewer->ProcessWindowEvent(lost);
    EXPECT_FALSE(viewer->drag);
    EXPECT_EQ(viewer->offset, (Vec2{before[0] + 50, before[1] - 20}));
    if (viewer->HasCapture()) viewer->ReleaseMouse();
}

TEST_F(CanvasTest, AHandlerErrorIsReportedNotThrown) {
    bind_result();
    int calls = 0;
    viewer->on_probe = [&](const std::string&) {
        if (++calls == 1) throw std::runtime_error("probe sink failed");
    };
    mouse(wxEVT_LEFT_DOWN, {400, 300}, true);
    mouse(wxEVT_LEFT_UP, {400, 300}, false);
    EXPECT_EQ(calls, 2);  // the report, then the error message
    EXPECT_FALSE(viewer->drag);
    EXPECT_FALSE(viewer->HasCapture());
}

}  // namespace
}  // namespace ostrilo::gui
