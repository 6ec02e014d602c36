// The wrapping toolbar: line breaking over child widths and toolbar widths,
// the minimum height it imposes, the deferred reflow and its lifetime.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include "gui/shelf.hpp"
#include "gui_test.hpp"
#include "ostrilo/errors.hpp"

namespace ostrilo::gui {
namespace {

using Rows = std::vector<std::vector<std::size_t>>;

// One input and its expected result for break_lines. Entry i of gaps is the space after control i,
// and rows holds indices into widths, so the expected value shows both the grouping and the order.
struct LineCase {
    const char* name;
    std::vector<int> widths;
    std::vector<int> gaps;
    int width;
    Rows rows;
};

// A control joins the current row while the widths and gaps already there plus its own width do
// not exceed the toolbar width; its own gap is left out. With gaps of 4, 120 + 4 + 120 + 4 + 50 =
// 298 fits in 300, while a last control of 60 makes 308 and wraps. In the overhang case 100 + 0 +
// 100 = 200 fits, whatever the trailing 50. A control wider than the toolbar still gets a row,
// with no empty row before it.
TEST(BreakLines, GreedyRowsCountEarlierGapsButNotTheCandidates) {
    const std::vector<LineCase> cases = {
        {"nothing", {}, {}, 300, {}},
        {"three fit", {120, 120, 50}, {4, 4, 4}, 300, {{0, 1, 2}}},
        {"third wraps", {120, 120, 60}, {4, 4, 4}, 300, {{0, 1}, {2}}},
        {"exact fill stays", {100, 96}, {4, 4}, 200, {{0, 1}}},
        {"one over wraps", {100, 97}, {4, 4}, 200, {{0}, {1}}},
        {"last gap may overhang", {100, 100}, {0, 50}, 200, {{0, 1}}},
        {"wide control alone", {50, 400, 50}, {4, 4, 4}, 300, {{0}, {1}, {2}}},
        {"wide first", {400, 50, 50}, {4, 4, 4}, 300, {{0}, {1, 2}}},
        {"width one", {10, 10, 10}, {4, 4, 4}, 1, {{0}, {1}, {2}}},
        {"many rows", {90, 90, 90, 90, 90}, {10, 10, 10, 10, 10}, 200, {{0, 1}, {2, 3}, {4}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(break_lines(c.widths, c.gaps, c.width), c.rows) << c.name;
    }
}

class ShelfTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame = new wxFrame(nullptr, wxID_ANY, "shelf", wxDefaultPosition, wxSize(800, 400));
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        shelf = new Shelf(frame);
        // Proportion 0 with wxEXPAND gives the toolbar the frame's full width but only its own
        // minimum height, which is why that minimum must follow the number of rows.
        sizer->Add(shelf, 0, wxEXPAND);
        frame->SetSizer(sizer);
    }
    void TearDown() override {
        // Destroying a top-level window is deferred to the event loop, so the pump below lets it
        // finish. The pointer is not cleared here, so a second call needs a SetUp in between.
        if (frame != nullptr) frame->Destroy();
        testing::pump_for(std::chrono::milliseconds(20));
    }
    wxWindow* child(int width, int height) {
        auto* panel = new wxPanel(shelf, wxID_ANY, wxDefaultPosition, wxSize(width, height));
        // Sizers reserve a window's minimum size, so pinning it makes the layout use the case's
        // exact numbers.
        panel->SetMinSize(wxSize(width, height));
        return panel;
    }
    // The controls of each laid-out row, read back from the toolbar's sizer.
    Rows laid_out_rows() const {
        Rows rows;
        // Relies on the outer sizer holding one nested sizer per row, since GetSizer() is null for
        // any other kind of item.
        for (wxSizerItem* line : shelf->GetSizer()->GetChildren()) {
            std::vector<std::size_t> row;
            for (wxSizerItem* item : line->GetSizer()->GetChildren()) {
                // Indices refer to controls(), which keeps hidden controls too, so a row may skip
                // numbers, as in {0, 2}.
                for (std::size_t i = 0; i < shelf->controls().size(); ++i) {
                    if (shelf->controls()[i].first == item->GetWindow()) row.push_back(i);
                }
            }
            rows.push_back(row);
        }
        return rows;
    }
    wxFrame* frame = nullptr;
    Shelf* shelf = nullptr;
};

struct ShelfCase {
    const char* name;
    std::vector<wxSize> children;
    int width;
    Rows rows;
    // The tallest child of each row, top to bottom.
    std::vector<int> row_heights;
};

TEST_F(ShelfTest, RowsAndMinimumHeightFollowChildWidthsAndToolbarWidth) {
    const std::vector<ShelfCase> cases = {
        {"one row", {{120, 20}, {120, 30}, {50, 25}}, 300, {{0, 1, 2}}, {30}},
        {"two rows", {{120, 20}, {120, 30}, {60, 25}}, 300, {{0, 1}, {2}}, {30, 25}},
        {"wide middle", {{50, 10}, {400, 40}, {50, 12}}, 300, {{0}, {1}, {2}}, {10, 40, 12}},
        {"exact fill", {{100, 20}, {96, 22}}, 200, {{0, 1}}, {22}},
    };
    for (const auto& c : cases) {
        // Each case needs an empty toolbar. The framework has already run SetUp once and will run
        // TearDown after the last case, so the pair is called in this order.
        TearDown();
        SetUp();
        for (const wxSize& size : c.children) shelf->AddControl(child(size.x, size.y), 4);
        shelf->Reflow(c.width);
        const int expected_rows = static_cast<int>(c.row_heights.size());
        int height = 0;
        for (int h : c.row_heights) height += h;
        // Space is added between rows only: with 3 DIP equal to 3 pixels, heights 10, 40 and 12
        // need 62 + 2 * 3 = 68.
        height += shelf->FromDIP(3) * (expected_rows - 1);
        EXPECT_EQ(shelf->wrap_line_count, expected_rows) << c.name;
        EXPECT_EQ(laid_out_rows(), c.rows) << c.name;
        // The minimum width stays 1 however wide the children are, so the toolbar never stops its
        // parent from being narrowed.
        EXPECT_EQ(shelf->GetMinSize(), wxSize(1, height)) << c.name;
    }
}

TEST_F(ShelfTest, CollapsedWidthPutsEachControlOnItsOwnRow) {
    shelf->AddControl(child(30, 20), 4);
    shelf->AddControl(child(30, 21), 4);
    shelf->SetSize(wxSize(0, 50));
    shelf->Reflow(0);
    EXPECT_EQ(shelf->wrap_line_count, 2);
    EXPECT_EQ(shelf->GetMinSize(), wxSize(1, 20 + 21 + shelf->FromDIP(3)));
}

TEST_F(ShelfTest, HiddenControlsTakeNoSpaceAndNoControlsGiveNoRows) {
    // With no controls the height must be 0, not a negative row gap.
    shelf->Reflow(300);
    EXPECT_EQ(shelf->wrap_line_count, 0);
    EXPECT_EQ(shelf->GetMinSize(), wxSize(1, 0));

    wxWindow* a = shelf->AddControl(child(120, 20));
    wxWindow* b = shelf->AddControl(child(200, 20));
    wxWindow* c = shelf->AddControl(child(120, 20));
    shelf->Reflow(300);
    // Either neighbour beside the middle control needs 120 + 4 + 200 = 324 at a 4 pixel gap, more
    // than 300.
    EXPECT_EQ(laid_out_rows(), (Rows{{0}, {1}, {2}}));
    b->Hide();
    // The width is still 300, so a change of visibility alone must be enough for a new layout. The
    // remaining two need 120 + 4 + 120 = 244 and share a row.
    shelf->Reflow(300);
    EXPECT_EQ(laid_out_rows(), (Rows{{0, 2}}));
    EXPECT_EQ(shelf->wrap_line_count, 1);
    a->Hide();
    c->Hide();
    shelf->Reflow(300);
    EXPECT_EQ(shelf->wrap_line_count, 0);
    EXPECT_EQ(shelf->GetMinSize(), wxSize(1, 0));
    EXPECT_EQ(shelf->controls().size(), 3u);
}

TEST_F(ShelfTest, GapsAreDipAndSeparateControls) {
    wxWindow* a = shelf->AddControl(child(50, 20), 8);
    wxWindow* b = shelf->AddControl(child(50, 20));
    shelf->Reflow(300);
    // controls() stores the gap already converted to pixels. It belongs to the control before it,
    // so the 8 separates a from b, and b's default of 4 plays no part.
    EXPECT_EQ(shelf->controls()[0].second, shelf->FromDIP(8));
    EXPECT_EQ(shelf->controls()[1].second, shelf->FromDIP(4));
    EXPECT_EQ(b->GetPosition().x - a->GetPosition().x, 50 + shelf->FromDIP(8));
}

TEST_F(ShelfTest, ForeignControlIsRefusedAndChangesNothing) {
    shelf->AddControl(child(50, 20));
    testing::pump_for(std::chrono::milliseconds(20));  // the addition's own deferred reflow
    shelf->Reflow(300);
    const int layouts = shelf->layouts_done();
    const bool pending = shelf->reflow_pending();  // the layout's own size events may have asked
    auto* stranger = new wxPanel(frame, wxID_ANY);
    try {
        shelf->AddControl(stranger);
        ADD_FAILURE() << "a control of another parent was taken";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Wrapping controls must belong to the toolbar.");
    }
    EXPECT_EQ(shelf->controls().size(), 1u);
    EXPECT_EQ(shelf->reflow_pending(), pending);
    // A repeat at the same width is skipped only while the layout counts as current, so an
    // unchanged count shows that the refused control did not mark it stale.
    shelf->Reflow(300);
    EXPECT_EQ(shelf->layouts_done(), layouts);  // the old layout still stands
}

TEST_F(ShelfTest, UnchangedReflowDoesNothingAndAdditionForcesOne) {
    shelf->AddControl(child(50, 20));
    shelf->Reflow(300);
    const int layouts = shelf->layouts_done();
    shelf->Reflow(300);
    EXPECT_EQ(shelf->layouts_done(), layouts);
    // One control breaks the same way at 299 as at 300; the new width by itself causes the layout.
    shelf->Reflow(299);
    EXPECT_EQ(shelf->layouts_done(), layouts + 1);
}

TEST_F(ShelfTest, BurstOfSizeEventsAndAnAdditionGiveOneDeferredReflow) {
    frame->Show();
    // Showing the frame brings size events of its own; they must settle before the count is taken.
    testing::pump_for(std::chrono::milliseconds(50));
    const int before = shelf->layouts_done();
    for (int i = 0; i < 10; ++i) {
        wxSizeEvent event(wxSize(300 + i, 40), shelf->GetId());
        event.SetEventObject(shelf);
        // Handled synchronously, so a handler that laid out inline would already have raised the
        // count by the check below.
        shelf->ProcessWindowEvent(event);
    }
    shelf->AddControl(child(50, 20));
    EXPECT_TRUE(shelf->reflow_pending());
    EXPECT_EQ(shelf->layouts_done(), before);  // nothing laid out inline
    ASSERT_TRUE(testing::pump_until([&] { return !shelf->reflow_pending(); }));
    // Leaves time for a second posted reflow to show up, which would make the count before + 2.
    testing::pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(shelf->layouts_done(), before + 1);
    EXPECT_EQ(shelf->wrap_line_count, 1);
}

TEST_F(ShelfTest, DestroyingAChildKeepsTheToolbarAlive) {
    shelf->AddControl(child(50, 20));
    wxWindow* extra = new wxPanel(shelf, wxID_ANY);
    // wxWindowDestroyEvent is a command event and travels up to the parent, so the toolbar can
    // receive its child's and must not take it for its own.
    extra->Destroy();
    testing::pump_for(std::chrono::milliseconds(20));
    shelf->Reflow(123);
    EXPECT_EQ(shelf->wrap_line_count, 1);
}

// A frame that counts its layouts: a posted reflow that reached its toolbar
// would lay the toolbar's parent out.
struct WatchedFrame : wxFrame {
    WatchedFrame() : wxFrame(nullptr, wxID_ANY, "watched") {}
    bool Layout() override {
        ++layouts;
        return wxFrame::Layout();
    }
    int layouts = 0;
};

TEST_F(ShelfTest, DestroyingTheToolbarWithAReflowPendingIsSafe) {
    auto* watched = new WatchedFrame;
    // A live toolbar's posted reflow lays it and its parent out: what the
    // destroyed ones below must not do.
    auto* live = new Shelf(watched);
    live->AddControl(new wxPanel(live, wxID_ANY));
    ASSERT_TRUE(live->reflow_pending());
    int before = watched->layouts;
    testing::pump_for(std::chrono::milliseconds(50));
    EXPECT_GE(live->layouts_done(), 1);
    EXPECT_GT(watched->layouts, before);
    // Removed before the loop so that its layouts cannot add to the frame's count.
    delete live;
    // Deleted, or destroyed the toolkit's way: the posted reflow still runs
    // later and must find nothing.
    for (const bool by_toolkit : {false, true}) {
        SCOPED_TRACE(by_toolkit ? "Destroy" : "delete");
        auto* gone = new Shelf(watched);
        gone->AddControl(new wxPanel(gone, wxID_ANY));
        ASSERT_TRUE(gone->reflow_pending());
        // Taken after the control is added, so only layouts from the destruction onwards count.
        before = watched->layouts;
        if (by_toolkit) {
            gone->Destroy();
        } else {
            delete gone;
        }
        testing::pump_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(wxTheApp->HasPendingEvents()) << "the posted reflow has run";
        EXPECT_EQ(watched->layouts, before) << "it laid out the parent of a destroyed toolbar";
    }
    watched->Destroy();
}

}  // namespace
}  // namespace ostrilo::gui
