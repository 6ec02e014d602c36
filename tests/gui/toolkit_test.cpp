// The window test harness itself: a display, a frame that maps, labels that
// keep their UTF-8, and pixels that read back what was drawn.
#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/stattext.h>

#include "gui/common/wxtext.hpp"
#include "gui_test.hpp"

namespace ostrilo::gui {
namespace {

// Tries the toolkit on a real display and in memory, in three tests that share nothing. A frame is
// shown and events are pumped until it is on screen, label text makes a round trip through UTF-8,
// and a bitmap is painted and sampled at two points.
TEST(Toolkit, FrameShowsAndLabelsKeepTheirCharacters) {
    auto* frame = new wxFrame(nullptr, wxID_ANY, u8("Railvane by Brastoke"), wxDefaultPosition, wxSize(400, 300));
    auto* label = new wxStaticText(frame, wxID_ANY, u8("ρ at 20 °C (Ω·m) — µm²"));
    frame->Show();
    EXPECT_TRUE(testing::pump_until([&] { return frame->IsShownOnScreen(); }));
    EXPECT_EQ(utf8(label->GetLabel()), "ρ at 20 °C (Ω·m) — µm²");
    EXPECT_EQ(utf8(frame->GetTitle()), "Railvane by Brastoke");
    frame->Destroy();
    // Destroying a top level window is deferred to idle time, so events are pumped a little longer
    // to let it happen.
    testing::pump_for(std::chrono::milliseconds(20));
}

TEST(Toolkit, LiteralLabelsDoubleAmpersands) {
    EXPECT_EQ(utf8(literal_label("Help & Feedback…")), "Help && Feedback…");
    EXPECT_EQ(utf8(literal_label("&&")), "&&&&");
    EXPECT_EQ(utf8(literal_label("")), "");
}

TEST(Toolkit, PixelsReadBackWhatWasDrawn) {
    wxBitmap bitmap(20, 10, 24);
    {
        // The inner scope ends the memory DC, which releases the bitmap before its pixels are
        // read.
        wxMemoryDC dc(bitmap);
        dc.SetBackground(wxBrush(wxColour(0, 128, 128)));
        dc.Clear();
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(wxColour(250, 10, 20)));
        dc.DrawRectangle(10, 0, 10, 10);
    }
    EXPECT_EQ(testing::pixel(bitmap, 2, 5), wxColour(0, 128, 128));
    EXPECT_EQ(testing::pixel(bitmap, 15, 5), wxColour(250, 10, 20));
}

}  // namespace
}  // namespace ostrilo::gui
