// Drawing of the board canvas, checked on pixels: copper and context before a
// run, cells in the ramp colours after it, via lands, holes, the legend, the
// tile caches and the PNG capture. Screenshots of the example board are
// written when OSTRILO_SCREENSHOT_DIR names a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <thread>

#include <wx/dcmemory.h>
#include <wx/fontutil.h>
#include <wx/frame.h>
#include <wx/graphics.h>
#include <wx/image.h>

#include "gui/viewer/box_fill.hpp"
#include "gui/viewer/caption_layout.hpp"
#include "gui/viewer.hpp"
#include "gui/viewer/ramp.hpp"
#include "gui/viewer/reference_text.hpp"
#include "gui/viewer/tile_work.hpp"
#include "gui/common/wxtext.hpp"
#include "gui_test.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/persistence.hpp"
#include "ostrilo/solver.hpp"
#include "viewer_fixture.hpp"

namespace ostrilo::gui {
namespace {

namespace fs = std::filesystem;
using testing::small_board;
using testing::small_config;
using testing::small_results;

// Channels within one step of the expected colour (blending rounds).
void expect_near(const wxColour& got, int r, int g, int b, const std::string& what, int tolerance = 1) {
    EXPECT_NEAR(got.Red(), r, tolerance) << what;
    EXPECT_NEAR(got.Green(), g, tolerance) << what;
    EXPECT_NEAR(got.Blue(), b, tolerance) << what;
}

// A toolkit assertion is a failure of the test, not a dialog.
void fail_on_assert(const wxString& file, int line, const wxString&, const wxString& cond, const wxString& msg) {
    ADD_FAILURE() << "toolkit assertion " << utf8(cond) << " " << utf8(msg) << " at " << utf8(file) << ":" << line;
}

class PaintTest : public ::testing::Test {
protected:
    void SetUp() override {
        wxSetAssertHandler(fail_on_assert);
        frame = new wxFrame(nullptr, wxID_ANY, u8("Board"), wxDefaultPosition, wxSize(800, 600));
        viewer = new PCBViewer(frame, small_board());
        frame->Show();
        ASSERT_TRUE(testing::pump_until([&] { return frame->IsShownOnScreen() && viewer->scale != 10000.0; }));
        // 0.02 mm per pixel: the track spans x 100..600, y 100..150.
        viewer->scale = 50000.0;
        viewer->offset = {100.0, 100.0};
    }
    void TearDown() override {
        frame->Destroy();
        testing::pump_for(std::chrono::milliseconds(20));
        wxSetDefaultAssertHandler();
    }
    wxBitmap draw() {
        const auto [w, h] = viewer->client_size();
        wxBitmap bitmap(w, h, 24);
        wxMemoryDC dc(bitmap);
        viewer->render(dc, w, h);
        dc.SelectObject(wxNullBitmap);
        return bitmap;
    }
    wxColour at_mm(const wxBitmap& b, double x, double y) {
        const Vec2 p = viewer->to_screen(x * 1e-3, y * 1e-3);
        return testing::pixel(b, static_cast<int>(p[0]), static_cast<int>(p[1]));
    }
    wxFrame* frame = nullptr;
    PCBViewer* viewer = nullptr;
};

TEST_F(PaintTest, BeforeARunCopperContextAndAnAwaitingLegend) {
    const wxBitmap b = draw();
    // Shown-net copper (62, 105, 123) at alpha 210 over the outline fill (17, 32, 42).
    auto blend = [](int top, int under) { return (top * 210 + under * 45) / 255.0; };
    expect_near(at_mm(b, 4.5, 0.5), int(std::lround(blend(62, 17))), int(std::lround(blend(105, 32))),
                int(std::lround(blend(123, 42))), "teal copper");
    const Rgb pad = context_color("pad", "F.Cu", 0.25);
    expect_near(at_mm(b, 0.25, 4.5), pad[0], pad[1], pad[2], "the other net's pad");
    expect_near(at_mm(b, 13.5, 5.5), 17, 32, 42, "board outside copper");
    expect_near(at_mm(b, 5.0, 6.5), 11, 18, 29, "off the board");
    // The drilled hole of the via shows the board under it.
    expect_near(at_mm(b, 12.0, 0.5), 17, 32, 42, "the via's hole");
    const auto [w, h] = viewer->client_size();
    expect_near(testing::pixel(b, w / 2, h - 5), 0x17, 0x22, 0x33, "legend panel");
    expect_near(testing::pixel(b, 16, h - 78 + 33), 40, 95, 240, "colour bar start");
    EXPECT_EQ(viewer->legend_caption(), "Current Density · A/mm² · Awaiting analysis");
    const std::array<std::string, 5> dashes = {"—", "—", "—", "—", "—"};
    EXPECT_EQ(viewer->legend_labels(0, 1), dashes);
}

TEST_F(PaintTest, CellsInRampColoursAndViaLandsInCurrentModes) {
    viewer->set_results(small_results(), small_config());
    viewer->scale = 50000.0;
    viewer->offset = {100.0, 100.0};
    viewer->layers = {0};
    const auto data = viewer->render_data();
    wxBitmap b = draw();
    // Cell 2 (4..6 mm), density 3e8 on the range of the F.Cu cells, 1e8..6e8
    // (the via group's 2e8 lies inside).
    EXPECT_EQ(data->low, 1e8);
    EXPECT_EQ(data->high, 6e8);
    const Rgb8 c2 = color(3e8, 1e8, 6e8);
    expect_near(at_mm(b, 4.5, 0.5), c2.r, c2.g, c2.b, "one layer: opaque cell", 0);
    // The F.Cu land takes its group's colour (density 2e8), over cell 5's own.
    const Rgb8 land = color(2e8, 1e8, 6e8);
    expect_near(at_mm(b, 12.35, 0.5), land.r, land.g, land.b, "via land in Current Density", 0);
    EXPECT_EQ(viewer->legend_labels(data->low, data->high),
              (std::array<std::string, 5>{"100", "225", "350", "475", "600"}));

    viewer->mode = DisplayMode::Voltage;
    b = draw();
    const auto vdata = viewer->render_data();
    const Rgb8 c5 = color(3.25, vdata->low, vdata->high);
    expect_near(at_mm(b, 12.35, 0.5), c5.r, c5.g, c5.b, "no via colour in Voltage: the cell shows", 0);

    // Two layers: cells at alpha 220 over the context copy.
    viewer->mode = DisplayMode::CurrentDensity;
    viewer->layers = {0, 31};
    const wxColour under = [&] {
        viewer->clear_results();
        return at_mm(draw(), 4.5, 0.5);
    }();
    viewer->set_results(small_results(), small_config());
    viewer->scale = 50000.0;
    viewer->offset = {100.0, 100.0};
    const auto both = viewer->render_data();  // B.Cu's cell 6 now counts: 1e8..7e8
    EXPECT_EQ(both->high, 7e8);
    const Rgb8 c2b = color(3e8, both->low, both->high);
    b = draw();
    auto mix = [](int top, int below) { return int(std::lround((top * 220 + below * 35) / 255.0)); };
    expect_near(at_mm(b, 4.5, 0.5), mix(c2b.r, under.Red()), mix(c2b.g, under.Green()), mix(c2b.b, under.Blue()),
                "two layers: 220 blend");
}

struct RampRow {
    int width;
    bool invert;
};

// The legend's ramp is kept from one legend to the next: it must follow the
// width and the direction, and the texts written over it must not stay on
// it for the next legend.
TEST_F(PaintTest, TheLegendRampFollowsWidthAndDirectionAndKeepsNoOldTexts) {
    viewer->set_results(small_results(), small_config());
    const int h = 400;
    const auto render = [&](int w) {
        wxBitmap bitmap(w, h, 24);
        wxMemoryDC dc(bitmap);
        viewer->render(dc, w, h);
        dc.SelectObject(wxNullBitmap);
        return bitmap;
    };
    const std::vector<RampRow> rows = {{800, false}, {800, true}, {600, true}, {600, false}, {800, false}};
    for (const RampRow& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + (row.invert ? " inverted" : ""));
        viewer->invert = row.invert;
        const wxBitmap b = render(row.width);
        // A pixel column holds half of each of two neighbouring strokes.
        const int x0 = 16, x1 = row.width - 16;
        for (const int x : {x0 + 2, (x0 + x1) / 3, x1 - 3}) {
            const Rgb8 c = color(static_cast<double>(x - x0) / (x1 - x0), 0.0, 1.0, row.invert);
            expect_near(testing::pixel(b, x, h - 44), c.r, c.g, c.b, "ramp at " + std::to_string(x), 3);
        }
    }
    // Legends of other texts in between: the first one comes back the same.
    viewer->invert = false;
    const wxImage first = render(800).ConvertToImage().GetSubImage(wxRect(0, h - 78, 800, 78));
    for (const char* mode : {"Voltage", "Power Loss", "Current Density"}) {
        viewer->mode = display_mode_of(mode);
        render(800);
    }
    const wxImage again = render(800).ConvertToImage().GetSubImage(wxRect(0, h - 78, 800, 78));
    ASSERT_TRUE(first.IsOk() && again.IsOk());
    EXPECT_TRUE(std::equal(first.GetData(), first.GetData() + 800 * 78 * 3, again.GetData()));
}

TEST_F(PaintTest, CellEdgesFollowPixelCentresAtSubPixelOffsets) {
    // Cells 0 and 1 meet at x = 2 mm, 100 px right of the track's start; the
    // track's top edge is at the offset's y. A pixel belongs to the cell that
    // holds its centre, whatever the fraction of the offset.
    struct Case {
        double ox, oy;
        int last_x_of_cell0, first_y_of_cells;
    };
    const Case cases[] = {{100.3, 100.6, 199, 101}, {100.7, 100.4, 200, 100}, {100.0, 100.0, 199, 100},
                          {100.5, 100.5, 199, 100}};
    viewer->set_results(small_results(), small_config());
    viewer->layers = {0};
    viewer->arrows = false;
    viewer->scale = 50000.0;
    for (const Case& c : cases) {
        viewer->offset = {c.ox, c.oy};
        const auto data = viewer->render_data();
        const Rgb8 c0 = color(1e8, data->low, data->high), c1 = color(2e8, data->low, data->high);
        const wxBitmap b = draw();
        const std::string what = "offset " + std::to_string(c.ox) + ", " + std::to_string(c.oy);
        const int y = static_cast<int>(c.oy) + 25;
        expect_near(testing::pixel(b, c.last_x_of_cell0, y), c0.r, c0.g, c0.b, what + ": last column of cell 0", 0);
        expect_near(testing::pixel(b, c.last_x_of_cell0 + 1, y), c1.r, c1.g, c1.b, what + ": first column of cell 1",
                    0);
        expect_near(testing::pixel(b, 180, c.first_y_of_cells), c0.r, c0.g, c0.b, what + ": first row of the cells",
                    0);
        EXPECT_NE(testing::pixel(b, 180, c.first_y_of_cells - 1), wxColour(c0.r, c0.g, c0.b)) << what;
    }
}

// A reference written through its kept layout is the toolkit's text drawing
// of it, byte for byte: at several angles and fractional places, on the tile
// that laid it out and on a later one (the kept layout), and again after its
// text or angle changed.
TEST(ReferenceTextsTest, AKeptLayoutWritesWhatTheToolkitsTextDrawingWrites) {
    struct Case {
        const char* text;
        double angle;  // radians, as the tile turns it
    };
    const Case cases[] = {{"R7", 0.0}, {"U12", -M_PI / 2}, {"C301", 0.6}, {"Ü1", M_PI}};
    const wxFont font(wxFontInfo(9).Family(wxFONTFAMILY_SWISS));
    const wxColour hue(200, 180, 60);
    constexpr int kSide = 80;
    auto surface_with = [&](const std::function<void(cairo_t*)>& write) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kSide, kSide);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 11 / 255.0, 18 / 255.0, 29 / 255.0);
        cairo_paint(cr);
        write(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        std::vector<unsigned char> bytes(data, data + cairo_image_surface_get_stride(surface) * kSide);
        cairo_surface_destroy(surface);
        return bytes;
    };
    auto toolkit = [&](const Case& c, double x, double y) {
        return surface_with([&](cairo_t* cr) {
            std::unique_ptr<wxGraphicsContext> gc(wxGraphicsRenderer::GetCairoRenderer()->CreateContextFromNativeContext(cr));
            gc->SetFont(gc->CreateFont(font, hue));
            gc->PushState();
            gc->Translate(x, y);
            gc->Rotate(c.angle);
            gc->DrawText(wxString::FromUTF8(c.text), 0, 0);
            gc->PopState();
        });
    };
    ReferenceTexts texts;
    auto kept = [&](std::size_t item, const Case& c, double x, double y) {
        return surface_with([&](cairo_t* cr) {
            cairo_translate(cr, x, y);
            cairo_rotate(cr, c.angle);
            cairo_set_source_rgba(cr, hue.Red() / 255.0, hue.Green() / 255.0, hue.Blue() / 255.0, 1.0);
            texts.write(cr, item, c.text, font.GetNativeFontInfo()->description);
        });
    };
    const std::vector<unsigned char> blank = surface_with([](cairo_t*) {});
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.text);
        const std::vector<unsigned char> first = toolkit(c, 40.25, 40.5);
        EXPECT_NE(first, blank) << "no text written";
        EXPECT_EQ(kept(k, c, 40.25, 40.5), first) << "laid out on this tile";
        EXPECT_EQ(kept(k, c, 33.7, 41.1), toolkit(c, 33.7, 41.1)) << "kept from the last tile";
        // The same item with another text, then at another angle.
        const Case renamed{"Q9", c.angle}, turned{c.text, c.angle + 0.25};
        EXPECT_EQ(kept(k, renamed, 40.0, 40.0), toolkit(renamed, 40.0, 40.0)) << "renamed";
        EXPECT_EQ(kept(k, turned, 40.0, 40.0), toolkit(turned, 40.0, 40.0)) << "turned";
    }
}

TEST_F(PaintTest, ReferenceTextsByAngleAndSize) {
    // One reference off the board, anchored at (16, 8) mm; at 20000 px/m that
    // is pixel (420, 260). Pixels that differ from the same view without
    // references are its text.
    struct Case {
        const char* name;
        double angle, height;
        bool drawn;
        std::array<int, 4> inked;  // x0, y0, x1, y1 relative to the anchor: some text here
        std::array<int, 4> blank;  // and none here
    };
    const Case cases[] = {
        {"level", 0.0, 0.001, true, {0, 0, 25, 14}, {0, -25, 25, -2}},
        {"quarter turn runs upward", 90.0, 0.001, true, {0, -25, 14, 0}, {2, 2, 25, 14}},
        {"4 px high is too small", 0.0, 0.0002, false, {}, {-5, -25, 30, 20}},
        {"5 px high is drawn", 0.0, 0.00025, true, {0, 0, 25, 14}, {0, -25, 25, -2}},
    };
    auto board_with = [](double angle, double height) {
        auto b = std::make_shared<BoardData>(*small_board());
        ContextItem ref{.id = "ref1", .kind = "reference", .layer = 0, .layer_name = "F.SilkS",
                        .geometry = testing::box_mm(16, 8, 17, 9), .reference = "R7"};
        ref.metadata = {{"x", 0.016}, {"y", 0.008}, {"angle", angle}, {"height", height}};
        b->context_items.push_back(ref);
        return b;
    };
    const int ax = 420, ay = 260;
    for (const Case& c : cases) {
        viewer->set_board(board_with(c.angle, c.height));
        viewer->scale = 20000.0;
        viewer->offset = {100.0, 100.0};
        viewer->context_settings.references = false;
        const wxImage without = draw().ConvertToImage();
        viewer->context_settings.references = true;
        const wxImage with = draw().ConvertToImage();
        auto differing = [&](const std::array<int, 4>& r) {
            int n = 0;
            for (int y = ay + r[1]; y <= ay + r[3]; ++y)
                for (int x = ax + r[0]; x <= ax + r[2]; ++x)
                    n += with.GetRed(x, y) != without.GetRed(x, y) || with.GetGreen(x, y) != without.GetGreen(x, y) ||
                         with.GetBlue(x, y) != without.GetBlue(x, y);
            return n;
        };
        if (c.drawn) {
            EXPECT_GT(differing(c.inked), 10) << c.name;
        }
        EXPECT_EQ(differing(c.blank), 0) << c.name;
    }
}

TEST_F(PaintTest, PolygonHolesStayUnfilled) {
    auto board = std::make_shared<BoardData>(*small_board());
    const double m = 1e-3;
    board->items.push_back(
        {.id = "z9:0", .kind = CopperKind::Zone, .net = "VCC", .layer = 0,
         .polygon = make_polygon({{0, 6 * m}, {10 * m, 6 * m}, {10 * m, 9 * m}, {0, 9 * m}},
                                 {{{1 * m, 7 * m}, {3 * m, 7 * m}, {3 * m, 8 * m}, {1 * m, 8 * m}},
                                  {{6 * m, 7 * m}, {8 * m, 7 * m}, {8 * m, 8 * m}, {6 * m, 8 * m}}})});
    board->outline = testing::box_mm(-1, -1, 14, 10);
    viewer->set_board(board);
    const wxBitmap b = draw();
    const wxColour copper = at_mm(b, 4.5, 7.5);
    EXPECT_NE(copper, at_mm(b, 2.0, 7.5));
    expect_near(at_mm(b, 2.0, 7.5), 17, 32, 42, "first hole");
    expect_near(at_mm(b, 7.0, 7.5), 17, 32, 42, "second hole");
    expect_near(at_mm(b, 9.0, 6.5), copper.Red(), copper.Green(), copper.Blue(), "zone copper", 0);
}

// Shapes that are not boxes are drawn through the toolkit, which hands the
// tile new pixels; the boxes of the layers drawn after them must land in
// those, not in the pixels the tile had before.
TEST_F(PaintTest, BoxesOfALayerDrawnAfterAnotherLayersShapesStayInTheTile) {
    auto with_shape = [](bool shape) {
        auto r = small_results();
        auto nw = std::make_shared<Network>(*r->network);
        const double m = 1e-3;
        // Cell 6 (B.Cu, drawn first) becomes a triangle away from the F.Cu track cells.
        if (shape) nw->cells[6].polygon = make_polygon({{11.5 * m, 0}, {12.5 * m, 0}, {12 * m, 1 * m}});
        r->network = nw;
        return r;
    };
    viewer->layers = {0, 31};
    viewer->show_vias = false;  // the via's result would cover the land
    viewer->set_results(with_shape(false), small_config());
    const wxBitmap boxes = draw();
    viewer->set_results(with_shape(true), small_config());
    const wxBitmap shapes = draw();
    // The F.Cu land (cell 5, a box in the tile of the triangle) over the
    // B.Cu land, where the triangle covers it too.
    EXPECT_EQ(at_mm(shapes, 12.0, 0.25), at_mm(boxes, 12.0, 0.25));
    EXPECT_EQ(at_mm(shapes, 12.3, 0.1), at_mm(boxes, 12.3, 0.1));
    EXPECT_NE(at_mm(shapes, 11.6, 0.9), at_mm(boxes, 11.6, 0.9)) << "the triangle leaves the land's top corner";
}

// A cell smaller than a pixel colours the pixel whose centre it holds, and
// only that one, whatever the fraction of the view's offset.
TEST_F(PaintTest, ACellSmallerThanAPixelColoursThePixelWhoseCentreItHolds) {
    const double fractions[] = {0.0, 0.3, 0.7};
    viewer->layers = {31};
    viewer->show_vias = false;  // the via's result would cover the land
    viewer->arrows = false;
    for (const double f : fractions) {
        viewer->offset = {100.0 + f, 100.0 + f};
        // Pixel (700, 120) lies over cell 6 (the B.Cu land); the cell
        // becomes a triangle 0.4 px across around that pixel's centre.
        const Vec2 c = viewer->to_world(700.5, 120.5), d = {0.2 / viewer->scale, 0.2 / viewer->scale};
        auto r = small_results();
        auto nw = std::make_shared<Network>(*r->network);
        nw->cells[6].polygon = make_polygon({{c[0] - d[0], c[1] - d[1]}, {c[0] + d[0], c[1] - d[1]}, {c[0], c[1] + d[1]}});
        r->network = nw;
        viewer->set_results(r, small_config());
        const auto data = viewer->render_data();
        const Rgb8 c6 = color((*data->values)[6], data->low, data->high);
        const wxBitmap b = draw();
        const std::string what = "offset fraction " + std::to_string(f);
        expect_near(testing::pixel(b, 700, 120), c6.r, c6.g, c6.b, what + ": the pixel of the centre", 0);
        for (const auto& [x, y] : {std::pair{699, 120}, {701, 120}, {700, 119}, {700, 121}})
            EXPECT_NE(testing::pixel(b, x, y), wxColour(c6.r, c6.g, c6.b)) << what << ": pixel " << x << ", " << y;
    }
}

// Board input keeps copper that lies outside the outline or wholly inside a
// drilled hole as items with an empty polygon: the canvas must build its
// trees over them, draw and fit exactly as if they were not there.
TEST_F(PaintTest, CopperWithEmptyPolygonsIsSkipped) {
    const wxImage plain = draw().ConvertToImage();
    auto board = std::make_shared<BoardData>(*small_board());
    auto add = [&](const char* id, const char* kind, const char* key) {
        CopperItem item{.id = id, .kind = copper_kind_of(kind), .net = "VCC", .layer = 0, .polygon = make_empty_polygon()};
        item.metadata[key] = true;
        board->items.push_back(item);
    };
    add("far:0", "pad", OUTSIDE_OUTLINE_KEY);
    add("stub:0", "track", INSIDE_HOLE_KEY);
    add("v9:31", "via", INSIDE_HOLE_KEY);
    board->context_items.push_back({.id = "fp9", .kind = "component", .layer = 0, .layer_name = "F.Fab",
                                    .geometry = make_empty_polygon(), .reference = "U9"});
    viewer->set_board(board);
    viewer->scale = 50000.0;
    viewer->offset = {100.0, 100.0};
    const wxImage shown = draw().ConvertToImage();
    ASSERT_EQ(shown.GetSize(), plain.GetSize());
    EXPECT_TRUE(std::equal(plain.GetData(), plain.GetData() + plain.GetWidth() * plain.GetHeight() * 3,
                           shown.GetData()));
    viewer->set_results(small_results(), small_config());
    viewer->fit_net();
    const double net_scale = viewer->scale;
    viewer->set_board(small_board());
    viewer->fit_net();
    EXPECT_DOUBLE_EQ(viewer->scale, net_scale) << "empty items take no part in the net's extent";
    // A canvas built on such a board from the start.
    auto* fresh = new PCBViewer(frame, board);
    fresh->Destroy();
}

TEST_F(PaintTest, TilesAreReusedByWholePixelPansAndResultChanges) {
    viewer->set_results(small_results(), small_config());
    viewer->scale = 50000.0;
    viewer->offset = {100.0, 100.0};
    auto& stats = viewer->render_cache_stats;
    const auto [w, h] = viewer->client_size();
    auto visible = [&] {
        const double ox = std::floor(viewer->offset[0]), oy = std::floor(viewer->offset[1]);
        const int dh = std::max(h - 78, 1);
        std::set<std::pair<int, int>> tiles;
        for (int ty = int(std::floor(-oy / 512)); ty <= int(std::floor((dh - 1 - oy) / 512)); ++ty)
            for (int tx = int(std::floor(-ox / 512)); tx <= int(std::floor((w - 1 - ox) / 512)); ++tx)
                tiles.insert({tx, ty});
        return tiles;
    };
    const auto rb0 = stats["result_tiles_built"];
    draw();
    const auto before = visible();
    const auto cb = stats["context_tiles_built"], rb = stats["result_tiles_built"], rr = stats["result_tiles_reused"];
    EXPECT_EQ(rb - rb0, static_cast<std::int64_t>(before.size()));
    // A whole-pixel pan that brings a new column into view builds only that column.
    viewer->offset[0] -= 413.0;
    draw();
    const auto after = visible();
    std::size_t fresh = 0;
    for (const auto& t : after) fresh += before.count(t) == 0;
    ASSERT_GT(fresh, 0u);
    EXPECT_EQ(stats["context_tiles_built"] - cb, static_cast<std::int64_t>(fresh));
    EXPECT_EQ(stats["result_tiles_built"] - rb, static_cast<std::int64_t>(fresh));
    EXPECT_EQ(stats["result_tiles_reused"] - rr, static_cast<std::int64_t>(after.size() - fresh));
    // Half a pixel: every visible tile again.
    const auto cb2 = stats["context_tiles_built"];
    viewer->offset[0] += 0.5;
    draw();
    EXPECT_EQ(stats["context_tiles_built"] - cb2, static_cast<std::int64_t>(visible().size()));
    // A mode change: result tiles only.
    const auto cb3 = stats["context_tiles_built"], cr3 = stats["context_tiles_reused"],
               rb3 = stats["result_tiles_built"];
    viewer->mode = DisplayMode::PowerLoss;
    draw();
    EXPECT_EQ(stats["context_tiles_built"], cb3);
    EXPECT_EQ(stats["context_tiles_reused"] - cr3, static_cast<std::int64_t>(visible().size()));
    EXPECT_EQ(stats["result_tiles_built"] - rb3, static_cast<std::int64_t>(visible().size()));
    EXPECT_GE(viewer->tile_capacity(), 32u);
    EXPECT_EQ(viewer->offset[0], 100.0 - 413.0 + 0.5);  // restored after every tile
}

// A canvas reporting a 4K client area, larger than the test display.
class WideCanvas : public PCBViewer {
public:
    using PCBViewer::PCBViewer;
    std::array<int, 2> client_size() const override { return {3840, 2160}; }
};

TEST_F(PaintTest, AWholePixelPanOnALargeScreenReusesEveryTile) {
    auto* wide = new WideCanvas(frame, small_board());
    wide->set_results(small_results(), small_config());
    wide->scale = 50000.0;
    wide->offset = {100.0, 100.0};
    wxBitmap bitmap(3840, 2160, 24);
    auto draw_wide = [&] {
        wxMemoryDC dc(bitmap);
        wide->render(dc, 3840, 2160);
        dc.SelectObject(wxNullBitmap);
    };
    draw_wide();
    // Columns -1..7 and rows -1..3: 45 tiles, more than a cache of 32 holds.
    auto& stats = wide->render_cache_stats;
    ASSERT_EQ(stats["result_tiles_built"], 45);
    EXPECT_GE(wide->tile_capacity(), 90u);
    wide->offset[0] += 1.0;
    draw_wide();
    EXPECT_EQ(stats["result_tiles_built"], 45) << "a whole-pixel pan rebuilt tiles";
    EXPECT_EQ(stats["result_tiles_reused"], 45);
    EXPECT_EQ(stats["context_tiles_built"], 45);
    wide->Destroy();
}

TEST_F(PaintTest, AFailedFrameShowsItsErrorOnceAndIsRedrawnOnTheNextChange) {
    viewer->set_results(small_results(), small_config());
    viewer->layers = {0};
    viewer->scale = 50000.0;
    viewer->offset = {100.0, 100.0};
    // A section record without its end points: the overlay cannot be drawn.
    viewer->section = Json{{"current", 1.0}};
    ::testing::internal::CaptureStderr();
    for (int paint = 0; paint < 2; ++paint) {
        viewer->invalidate();
        ASSERT_TRUE(testing::pump_until([&] { return viewer->frame().IsOk(); })) << "paint " << paint;
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line = "ERROR: Board view could not be drawn: ";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged twice: " << log;
    // The frame shows the error line over the background, not half a board.
    const wxBitmap failed = viewer->frame();
    expect_near(at_mm(failed, 4.5, 0.5), 11, 18, 29, "no board in the failed frame");
    bool text = false;
    for (int x = 16; x < 200 && !text; ++x)
        for (int y = 12; y < 26 && !text; ++y) text = testing::pixel(failed, x, y).Red() > 150;
    EXPECT_TRUE(text) << "no error text at the top left";
    // The next change draws the view again.
    viewer->section.reset();
    viewer->invalidate();
    ASSERT_TRUE(testing::pump_until([&] { return viewer->frame().IsOk(); }));
    const Rgb8 c2 = color(3e8, viewer->render_data()->low, viewer->render_data()->high);
    expect_near(at_mm(viewer->frame(), 4.5, 0.5), c2.r, c2.g, c2.b, "the cell after the repair", 0);
}

TEST_F(PaintTest, AFailedFlowTraceIsTriedAgainAndATracedLayerIsKept) {
    viewer->set_results(small_results(), small_config());
    viewer->layers = {0};
    viewer->flow_lines = true;
    int traces = 0;
    viewer->trace_flow = [&](const Results&, const std::string&, int, const SimulationConfig&) {
        if (++traces == 1) throw ValueError("no flow here");
        // Along the middle of pixel row 125.
        return std::vector<std::vector<Pt>>{{{0.0005, 0.00051}, {0.0095, 0.00051}}};
    };
    const auto paint = [&] {
        viewer->invalidate();
        return testing::pump_until([&] { return viewer->frame().IsOk(); });
    };
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(paint());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("ERROR: Board view could not be drawn: no flow here"), std::string::npos) << log;
    EXPECT_EQ(traces, 1);
    // The next frame traces again and draws the line along the track; the
    // traced layer is not traced again.
    ASSERT_TRUE(paint());
    EXPECT_EQ(traces, 2);
    const Rgb8 cell = color(3e8, viewer->render_data()->low, viewer->render_data()->high);
    const wxColour on_line = at_mm(viewer->frame(), 4.5, 0.5);
    EXPECT_GT(on_line.Red() + on_line.Green() + on_line.Blue(), cell.r + cell.g + cell.b + 60) << "no flow line";
    ASSERT_TRUE(paint());
    EXPECT_EQ(traces, 2);
}

TEST_F(PaintTest, CaptureWritesThePngOfTheClientSize) {
    viewer->set_results(small_results(), small_config());
    const fs::path dir = fs::path(OSTRILO_BINARY_DIR) / "viewer_paint_test";
    fs::create_directories(dir);
    const fs::path png = dir / "capture.png";
    fs::remove(png);
    EXPECT_EQ(viewer->capture(png), png);
    wxImage image(u8(png.string()), wxBITMAP_TYPE_PNG);
    ASSERT_TRUE(image.IsOk());
    EXPECT_EQ(image.GetWidth(), viewer->GetClientSize().x);
    EXPECT_EQ(image.GetHeight(), viewer->GetClientSize().y);
    ASSERT_TRUE(viewer->results->stats.contains("render_seconds"));
    EXPECT_GT(viewer->results->stats["render_seconds"].get<double>(), 0.0);
    try {
        viewer->capture(dir / "no such folder" / "capture.png");
        ADD_FAILURE() << "a missing folder was written";
    } catch (const OSError& e) {
        EXPECT_STREQ(e.what(), "Unable to save PCB capture");
    }
    viewer->SetSize(0, 0);  // nothing to capture
    EXPECT_THROW(viewer->capture(dir / "empty.png"), OSError);
    EXPECT_FALSE(fs::exists(dir / "empty.png"));
}

TEST_F(PaintTest, DeepZoomOnALargeZoneStillFillsIt) {
    auto board = std::make_shared<BoardData>(*small_board());
    // A 0.3 m zone: at 1e8 px/m its far corners lie 3e7 px away.
    board->items.push_back({.id = "z8:0", .kind = CopperKind::Zone, .net = "VCC", .layer = 0,
                            .polygon = make_polygon({{-0.1, -0.1}, {0.2, -0.1}, {0.2, 0.2}, {-0.1, 0.2}},
                                                    {{{0.050149, 0.050149}, {0.050151, 0.050149},
                                                      {0.050151, 0.050151}, {0.050149, 0.050151}}})});
    board->outline.reset();
    viewer->set_board(board);
    viewer->scale = 1e8;
    viewer->center(0.05015, 0.05015);  // the hole, 2 um square, 200 px across
    const wxBitmap b = draw();
    const auto [w, h] = viewer->client_size();
    const int cx = w / 2, cy = (h - 78) / 2;
    expect_near(testing::pixel(b, cx, cy), 11, 18, 29, "inside the hole");
    auto blend = [](int top, int under) { return int(std::lround((top * 210 + under * 45) / 255.0)); };
    for (int dx : {-150, 150})
        expect_near(testing::pixel(b, cx + dx, cy), blend(62, 11), blend(105, 18), blend(123, 29),
                    "zone copper beside the hole at deep zoom");
    expect_near(testing::pixel(b, cx, cy + 150), blend(62, 11), blend(105, 18), blend(123, 29),
                "zone copper below the hole at deep zoom");
}

const char* screenshot_dir() { return std::getenv("OSTRILO_SCREENSHOT_DIR"); }

// Pixels of a frame within `tolerance` of a colour, in a rectangle.
int count_near(const wxBitmap& b, const wxRect& area, const wxColour& c, int tolerance = 40) {
    const wxImage image = b.ConvertToImage();
    const wxRect r = area.Intersect(wxRect(0, 0, image.GetWidth(), image.GetHeight()));
    int n = 0;
    for (int y = r.y; y < r.GetBottom() + 1; ++y)
        for (int x = r.x; x < r.GetRight() + 1; ++x)
            n += std::abs(image.GetRed(x, y) - c.Red()) <= tolerance &&
                 std::abs(image.GetGreen(x, y) - c.Green()) <= tolerance &&
                 std::abs(image.GetBlue(x, y) - c.Blue()) <= tolerance;
    return n;
}

const wxColour kOverlayText(0xb3, 0xc2, 0xd6);
const wxColour kBacking(11, 18, 29);
const wxColour kSourceColour(0x7e, 0xf1, 0xc5);
const wxColour kLoadColour(0xff, 0xda, 0x79);

// `stem` followed by `k`: appended, since GCC 12 at -O3 takes a literal plus
// a temporary for an overlapping copy.
std::string numbered(std::string stem, std::size_t k) {
    stem += std::to_string(k);
    return stem;
}

// The small board with its contacts on the top layer, and more contacts at
// the given millimetre points (labels P1, P2, …).
std::shared_ptr<const BoardData> board_with_contacts(const std::vector<std::pair<double, double>>& extra = {}) {
    auto b = std::make_shared<BoardData>(*small_board());
    for (Contact& c : b->contacts) c.layers = {0};
    for (std::size_t i = 0; i < extra.size(); ++i)
        b->contacts.push_back({.id = numbered("x", i), .label = numbered("P", i + 1),
                               .x = extra[i].first * 1e-3, .y = extra[i].second * 1e-3, .layers = {0}});
    return b;
}

class OverlayTest : public PaintTest {
protected:
    void use_board(std::shared_ptr<const BoardData> b) {
        viewer->Destroy();
        viewer = new PCBViewer(frame, std::move(b));
        frame->SendSizeEvent();
        ASSERT_TRUE(testing::pump_until([&] { return viewer->scale != 10000.0; }));
        viewer->scale = 50000.0;
        viewer->offset = {100.0, 100.0};
    }
    // Screen point of a board point in millimetres.
    wxPoint screen_mm(double x, double y) {
        const Vec2 p = viewer->to_screen(x * 1e-3, y * 1e-3);
        return {static_cast<int>(std::lround(p[0])), static_cast<int>(std::lround(p[1]))};
    }
};

// The texts and lines every frame draws over the tiles, each seen where it
// belongs and only when its view asks for it.
TEST_F(OverlayTest, FrameOverlaysAppearWhereAndWhenTheyBelong) {
    const wxRect header(16, 12, 220, 16), note(16, 32, 500, 16), empty_message(35, 100, 300, 16);
    wxBitmap b = draw();
    EXPECT_GT(count_near(b, header, kOverlayText), 10) << "header line";
    EXPECT_EQ(count_near(b, note, kOverlayText), 0) << "no loop note on the power rail";
    EXPECT_EQ(count_near(b, wxRect(35, 100, 60, 16), kOverlayText), 0) << "no empty-board message";

    viewer->rail = RAIL_LOOP;
    b = draw();
    EXPECT_GT(count_near(b, note, kOverlayText), 10) << "loop note";
    viewer->rail = RAIL_POWER;

    // A cross-section along the track, 2 mm to 8 mm: its yellow line, and
    // its label on the dark backing of the captions, over copper.
    viewer->section = Json{{"start", {0.002, 0.0005}}, {"end", {0.008, 0.0005}}, {"current", 1.23456}};
    b = draw();
    const wxPoint mid = screen_mm(5.0, 0.5), start = screen_mm(2.0, 0.5);
    EXPECT_GT(count_near(b, wxRect(mid.x - 1, mid.y - 1, 3, 3), wxColour(0xff, 0xea, 0x97), 8), 0) << "cut line";
    const wxRect label(start.x + 8, start.y + 8, 140, 16);
    EXPECT_GT(count_near(b, label, kOverlayText), 10) << "cut-line label";
    expect_near(testing::pixel(b, start.x + 8 - 3, start.y + 8 + 6), 11, 18, 29, "backing left of the label", 0);
    viewer->section.reset();
    EXPECT_EQ(count_near(draw(), label, kOverlayText), 0) << "no section, no label";

    // Flow lines over the results: white strokes that only lighten the map.
    viewer->set_results(small_results(), small_config());
    viewer->scale = 50000.0;
    viewer->offset = {100.0, 100.0};
    viewer->layers = {0};
    const wxImage without = draw().ConvertToImage();
    viewer->flow_lines = true;
    const wxImage with = draw().ConvertToImage();
    int lighter = 0, darker = 0;
    for (int y = 100; y < 150; ++y)
        for (int x = 100; x < 600; ++x) {
            const int d = (with.GetRed(x, y) + with.GetGreen(x, y) + with.GetBlue(x, y)) -
                          (without.GetRed(x, y) + without.GetGreen(x, y) + without.GetBlue(x, y));
            lighter += d > 30;
            darker += d < -3;
        }
    EXPECT_GT(lighter, 50) << "flow lines";
    EXPECT_EQ(darker, 0);

    use_board([] {
        auto bare = std::make_shared<BoardData>(*small_board());
        bare->items.clear();
        return bare;
    }());
    EXPECT_GT(count_near(draw(), empty_message, kOverlayText), 10) << "empty-board message";
}

// A terminal's marker is a dark disc ringed in its colour; its caption
// stands above and to the right, in its colour on a dark box.
TEST_F(OverlayTest, TerminalMarkersAndCaptionsInTheirColours) {
    use_board(board_with_contacts());
    auto config = std::make_shared<SimulationConfig>(*small_config());
    config->sources = {Source{"S", "c2", 5.0, 0.025, false, 2.0, ""}};
    Load load;
    load.contact = "c2";
    load.kind = "Constant Current";
    load.current = 1.0;
    const struct {
        const char* what;
        std::vector<Source> sources;
        std::vector<Load> loads;
        wxColour colour;
    } rows[] = {
        {"a source", config->sources, {}, kSourceColour},
        {"a load", {}, {load}, kLoadColour},
    };
    const wxPoint at = screen_mm(6.0, 4.0);  // contact c2, U1.1
    const wxImage bare = draw().ConvertToImage();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto shown = std::make_shared<SimulationConfig>(*config);
        shown->sources = row.sources;
        shown->loads = row.loads;
        viewer->config = shown;
        const wxBitmap b = draw();
        expect_near(testing::pixel(b, at.x, at.y), 11, 18, 29, "the marker's disc", 0);
        EXPECT_GT(count_near(b, wxRect(at.x + 5, at.y - 1, 3, 3), row.colour, 20), 0) << "its ring";
        EXPECT_GT(count_near(b, wxRect(at.x + 12, at.y - 42, 150, 16), row.colour), 10) << "the caption's text";
        // The box reaches left of the text, where the board showed before.
        expect_near(testing::pixel(b, at.x + 12 - 3, at.y - 42 + 6), 11, 18, 29, "the caption's box", 0);
        EXPECT_NE(wxColour(bare.GetRed(at.x + 9, at.y - 36), bare.GetGreen(at.x + 9, at.y - 36),
                           bare.GetBlue(at.x + 9, at.y - 36)),
                  kBacking);
    }
    viewer->config.reset();
    EXPECT_EQ(count_near(draw(), wxRect(at.x + 12, at.y - 42, 150, 16), kLoadColour), 0) << "no set-up, no caption";
}

// Two terminals whose captions would fall on one another: the first is drawn
// untouched, the second stands clear of it and shows its own text.
TEST_F(OverlayTest, CaptionsNeverCoverOneAnother) {
    const struct {
        const char* what;
        std::pair<double, double> first, second;
    } rows[] = {
        {"two loads on one pad", {6.0, 4.0}, {6.0, 4.0}},
        {"neighbouring pads", {6.0, 4.0}, {6.6, 4.3}},
        {"both beyond the right edge", {40.0, 4.0}, {40.0, 4.2}},
        {"both above the top edge", {6.0, -8.0}, {6.3, -8.0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        use_board(board_with_contacts({row.first, row.second}));
        const auto frame_with = [&](int loads) {
            auto config = std::make_shared<SimulationConfig>(*small_config());
            for (int n = 0; n < loads; ++n) {
                Load load;
                load.contact = n == 0 ? "x0" : "x1";
                load.kind = "Constant Current";
                config->loads.push_back(load);
            }
            viewer->config = config;
            return draw().ConvertToImage();
        };
        const wxImage none = frame_with(0), one = frame_with(1), two = frame_with(2);
        const wxPoint markers[] = {screen_mm(row.first.first, row.first.second),
                                   screen_mm(row.second.first, row.second.second)};
        const auto on_marker = [&](int x, int y) {
            return std::any_of(std::begin(markers), std::end(markers),
                               [&](const wxPoint& m) { return std::abs(x - m.x) <= 10 && std::abs(y - m.y) <= 10; });
        };
        const auto same = [](const wxImage& a, const wxImage& b, int x, int y) {
            return a.GetRed(x, y) == b.GetRed(x, y) && a.GetGreen(x, y) == b.GetGreen(x, y) &&
                   a.GetBlue(x, y) == b.GetBlue(x, y);
        };
        wxRect first;  // where the first caption was drawn
        int second_text = 0, covered = 0;
        for (int y = 0; y < one.GetHeight(); ++y)
            for (int x = 0; x < one.GetWidth(); ++x)
                if (!on_marker(x, y) && !same(none, one, x, y)) first.Union(wxRect(x, y, 1, 1));
        ASSERT_FALSE(first.IsEmpty());
        for (int y = 0; y < two.GetHeight(); ++y)
            for (int x = 0; x < two.GetWidth(); ++x) {
                if (on_marker(x, y) || same(one, two, x, y)) continue;
                if (first.Contains(x, y)) ++covered;
                const wxColour c(two.GetRed(x, y), two.GetGreen(x, y), two.GetBlue(x, y));
                second_text += std::abs(c.Red() - kLoadColour.Red()) < 40 &&
                               std::abs(c.Green() - kLoadColour.Green()) < 40 &&
                               std::abs(c.Blue() - kLoadColour.Blue()) < 40;
            }
        EXPECT_EQ(covered, 0) << "pixels of the first caption drawn over";
        EXPECT_GT(second_text, 10) << "the second caption's own text";
    }
}

TEST(CaptionLayout, ABoxMovesTheLeastWayClearOfThoseBeforeIt) {
    const CaptionBox a{0, 50, 100, 20}, b{0, 72, 100, 20};
    const struct {
        const char* what;
        std::vector<CaptionBox> placed;
        CaptionBox wanted;
        double low, high, top;
    } rows[] = {
        {"nothing in the way", {a}, {200, 50, 100, 20}, 0, 500, 50},
        {"first caption", {}, {0, 50, 100, 20}, 0, 500, 50},
        {"overlapping its lower half goes below", {a}, {10, 55, 100, 20}, 0, 500, 72},
        {"overlapping its upper half goes above", {a}, {10, 45, 100, 20}, 0, 500, 28},
        {"an equal move goes down", {a}, {0, 50, 100, 20}, 0, 500, 72},
        {"no room below", {a}, {0, 55, 100, 20}, 0, 60, 28},
        {"below a stack is further than above it", {a, b}, {0, 50, 100, 20}, 0, 500, 28},
        {"above the stack out of range", {a, b}, {0, 50, 100, 20}, 40, 500, 94},
        {"touching edges are clear", {a}, {0, 70, 100, 20}, 0, 500, 70},
        {"no room anywhere keeps its place", {a}, {0, 50, 100, 20}, 50, 50, 50},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(clear_top(row.placed, row.wanted, row.low, row.high), row.top) << row.what;
    }
}

TEST(ViewerScreenshots, ExampleBoardStates) {
    if (!screenshot_dir()) GTEST_SKIP() << "set OSTRILO_SCREENSHOT_DIR to write the screenshots";
    const std::string dir = std::string(OSTRILO_SOURCE_DIR) + "/examples/";
    auto board = std::make_shared<const BoardData>(read_board_file(dir + "railvane_demo.kicad_pcb"));
    auto config = std::make_shared<const SimulationConfig>(load_config(dir + "railvane_demo.kitrel.json"));
    auto result = std::make_shared<Results>(analyze(*board, *config));
    auto* frame = new wxFrame(nullptr, wxID_ANY, u8("Railvane by Brastoke"), wxDefaultPosition, wxSize(1400, 900));
    auto* viewer = new PCBViewer(frame, board);
    frame->Show();
    ASSERT_TRUE(testing::pump_until([&] { return frame->IsShownOnScreen() && viewer->scale != 10000.0; }));
    const fs::path out(screenshot_dir());
    fs::create_directories(out);
    viewer->capture(out / "viewer-before-run.png");
    viewer->set_results(result, config);
    for (std::string mode : {"Voltage", "Voltage Drop", "Current", "Current Density", "Power Loss", "Via Current"}) {
        viewer->mode = display_mode_of(mode);
        std::string name = mode;
        for (char& c : name) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        viewer->capture(out / ("viewer-" + name + ".png"));
    }
    // A difference view: result A solved with half the MCU's current, B as is.
    SimulationConfig thin = *config;
    thin.loads.at(0).current /= 2;
    auto a = std::make_shared<const Results>(analyze(*board, thin));
    viewer->mode = DisplayMode::VoltageDrop;
    viewer->comparison = Comparison::difference;
    viewer->comparison_a = a;
    viewer->comparison_a_config = std::make_shared<const SimulationConfig>(thin);
    viewer->capture(out / "viewer-difference.png");
    frame->Destroy();
    testing::pump_for(std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace ostrilo::gui

namespace ostrilo::gui {
namespace {

// A 200 x 200 grid of 0.05 mm cells on the top layer, with a density that
// varies across it: tens of thousands of cells in one tile.
std::shared_ptr<Results> grid_results() {
    constexpr int n = 200;
    auto nw = std::make_shared<Network>();
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            nw->cells.push_back({.polygon = testing::box_mm(0.05 * i, 0.05 * j, 0.05 * (i + 1), 0.05 * (j + 1)),
                                 .layer = 0,
                                 .x = 0.05e-3 * (i + 0.5),
                                 .y = 0.05e-3 * (j + 0.5),
                                 .thickness = 35e-6,
                                 .net = "VCC"});
    nw->edges.resize(0, 2);
    nw->mesh_size = 0.05e-3;
    auto r = std::make_shared<Results>();
    r->network = nw;
    const auto cells = static_cast<Eigen::Index>(nw->cells.size());
    r->voltage = RealArray::Constant(cells, 3.3);
    r->reference_voltage = 3.3;
    r->cell_current = RealArray::Constant(cells, 1.0);
    r->cell_density.resize(cells);
    r->jx.resize(cells);
    r->jy.resize(cells);
    for (Eigen::Index k = 0; k < cells; ++k) {
        r->cell_density[k] = 1e6 * static_cast<double>((k * 7919) % 1000 + 1);
        r->jx[k] = r->cell_density[k];
        r->jy[k] = 0.5 * r->cell_density[k];
    }
    r->cell_loss = RealArray::Constant(cells, 1e-6);
    return r;
}

std::vector<unsigned char> pixels_of(const wxBitmap& b) {
    const wxImage image = b.ConvertToImage();
    return {image.GetData(), image.GetData() + static_cast<std::size_t>(image.GetWidth()) * image.GetHeight() * 3};
}

// The frame one render without a deadline draws, as pixels.
std::vector<unsigned char> rendered(PCBViewer& v, int w, int h) {
    wxBitmap bitmap(w, h, 24);
    wxMemoryDC dc(bitmap);
    v.render(dc, w, h);
    dc.SelectObject(wxNullBitmap);
    return pixels_of(bitmap);
}

// A paint colours result tiles only until its deadline and goes on in the
// next; the frame it ends with is the one a single render draws, byte for
// byte, and a view change meanwhile drops the unfinished tiles. With the
// mesh shown every cell is a path, drawn a stretch at a time into the same
// tile across paints. This is the window's own pass, on one thread; the
// rounds of tiles made side by side have a test of their own.
TEST_F(PaintTest, AMapSpreadOverPaintsEndsAsTheFrameDrawnAtOnce) {
    viewer->tile_threads = 1;
    for (const bool mesh : {false, true}) {
        SCOPED_TRACE(mesh ? "mesh shown" : "boxes");
        viewer->set_results(grid_results(), small_config());
        viewer->mesh_visible = mesh;
        viewer->scale = 50000.0;
        viewer->offset = {100.0, 100.0};
        const wxBitmap whole = draw();
        const auto [w, h] = viewer->client_size();

        viewer->set_results(viewer->results, viewer->config);  // a fresh binding: nothing cached
        viewer->offset = {100.0, 100.0};
        const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        const auto render_once = [&] {
            wxBitmap b(w, h, 24);
            wxMemoryDC dc(b);
            viewer->render(dc, w, h, passed);
            dc.SelectObject(wxNullBitmap);
            return b;
        };
        wxBitmap last = render_once();
        EXPECT_FALSE(viewer->frame_complete());
        // A view change drops what was begun for the old one.
        viewer->offset = {101.0, 100.0};
        render_once();
        viewer->offset = {100.0, 100.0};
        int renders = 1;
        while (!viewer->frame_complete() && renders < 5000) {
            last = render_once();
            ++renders;
        }
        ASSERT_TRUE(viewer->frame_complete());
        EXPECT_GT(renders, mesh ? 40 : 3);  // 40,000 cells at the least stretch per paint
        EXPECT_EQ(pixels_of(last), pixels_of(whole));
    }
    viewer->mesh_visible = false;
}

// Context tiles drawn side by side are those one thread draws through the
// toolkit, as what the frame shows of them: with the mesh shown, where the
// window's own pass colours each result tile on a copy of its context's
// pixels (made of the context's words when first asked for), and without
// results, where the context tiles are shown themselves.
TEST_F(PaintTest, ContextTilesDrawnSideBySideServeTheWindowsOwnPass) {
    auto* alone = new PCBViewer(frame, small_board());
    alone->tile_threads = 1;
    viewer->tile_threads = 4;
    alone->SetSize(viewer->GetSize());
    const auto [w, h] = viewer->client_size();
    ASSERT_EQ(alone->client_size(), viewer->client_size());
    auto frame_of = [&](PCBViewer* v) { return rendered(*v, w, h); };
    // Each its own view: the context tiles of one are not those of the other.
    const std::pair<bool, Vec2> cases[] = {{true, {400.3, 449.6}}, {false, {120.2, 200.7}}};
    for (const auto& [bound, offset] : cases) {
        SCOPED_TRACE(bound ? "mesh shown" : "no results");
        for (PCBViewer* v : {viewer, alone}) {
            if (bound)
                v->set_results(small_results(), small_config());
            else
                v->clear_results();
            v->mesh_visible = bound;
            v->scale = 20000.0;
            v->offset = offset;
        }
        const std::int64_t side_by_side = viewer->tiles_made_side_by_side();
        EXPECT_EQ(frame_of(viewer), frame_of(alone));
        EXPECT_GE(viewer->tiles_made_side_by_side() - side_by_side, 2) << "contexts drawn side by side";
    }
    viewer->mesh_visible = false;
    alone->Destroy();
}

// While the scale follows the visible area the tiles colour their cells
// from the values themselves: the frame is the one a fixed scale with the
// same limits draws from the record's colour table, with and without the
// mesh (boxes written into the pixels, paths through the toolkit).
TEST_F(PaintTest, TheVisibleAreaScaleColoursCellsAsTheSameFixedScale) {
    viewer->set_results(grid_results(), small_config());
    viewer->scale = 300000.0;  // a part of the grid in view
    viewer->offset = {-200.0, -150.0};
    for (const bool mesh : {false, true}) {
        SCOPED_TRACE(mesh ? "mesh shown" : "boxes");
        viewer->mesh_visible = mesh;
        viewer->manual_scale.reset();
        viewer->area_scale = true;
        const auto record = viewer->render_data();
        EXPECT_EQ(record->colors, nullptr);
        const std::vector<unsigned char> following = pixels_of(draw());
        viewer->area_scale = false;
        viewer->manual_scale = std::pair{record->low, record->high};
        ASSERT_NE(viewer->render_data()->colors, nullptr);
        EXPECT_EQ(pixels_of(draw()), following);
    }
    viewer->manual_scale.reset();
    viewer->mesh_visible = false;
}

// Tiles drawn side by side on several threads, straight through Cairo, are
// the tiles one thread draws through the toolkit, byte for byte: outline,
// copper, context (an outlined envelope among it) and its reference text,
// cells of two layers blended over each other (a box and a triangle among
// them), via results and arrows, at fractional offsets, at scales up to that
// of the cached paths' precision and past it (where shapes are put in tile
// pixels), with tiles on both sides of the origin; and so are those painted
// under a deadline a round at a time. Every tile of those frames is made on
// the threads.
TEST_F(PaintTest, TilesDrawnSideBySideAreThoseDrawnOneByOne) {
    struct Case {
        double scale;
        Vec2 offset;
        DisplayMode mode;
    };
    // Past the precise scale, offsets put the via hole's 11.8 mm and 0.3 mm
    // edges (not whole multiples of 1/256 mm) within a few hundredths of a
    // pixel of pixel centres, where a path held in millimetres would move them
    // across.
    const Case cases[] = {{20000.0, {400.0, 450.0}, DisplayMode::CurrentDensity},
                          {20000.0, {400.3, 449.6}, DisplayMode::Current},
                          {9000.0, {-50.5, 530.25}, DisplayMode::PowerLoss},
                          {25600.0, {250.75, 380.5}, DisplayMode::Voltage},
                          {25601.0, {120.2, 200.7}, DisplayMode::Current},
                          {40000.0, {100.49, 180.49}, DisplayMode::Current},
                          {48100.0, {-40.7, 300.3}, DisplayMode::CurrentDensity},
                          {120000.0, {-1039.51, 190.49}, DisplayMode::PowerLoss}};
    auto board = std::make_shared<BoardData>(*small_board());
    board->context_items.push_back({.id = "fp2", .kind = "component", .layer = 0, .layer_name = "F.CrtYd",
                                    .geometry = testing::box_mm(8.3, 2.7, 13.1, 5.3), .reference = "U2",
                                    .metadata = {{"envelope", true}}});
    viewer->set_board(board);
    auto r = small_results();
    auto nw = std::make_shared<Network>(*r->network);
    const double m = 1e-3;
    nw->cells[6].polygon = make_polygon({{11.5 * m, 0}, {12.5 * m, 0}, {12 * m, 1 * m}});
    r->network = nw;
    auto* alone = new PCBViewer(frame, board);
    alone->tile_threads = 1;
    viewer->tile_threads = 4;
    for (PCBViewer* v : {viewer, alone}) {
        v->SetSize(viewer->GetSize());
        v->layers = {0, 31};
        v->set_results(r, small_config());
    }
    const auto [w, h] = viewer->client_size();
    ASSERT_EQ(alone->client_size(), viewer->client_size());
    auto frame_of = [&](PCBViewer* v) { return rendered(*v, w, h); };
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + ", offset " + std::to_string(c.offset[0]) + ", " +
                     std::to_string(c.offset[1]));
        for (PCBViewer* v : {viewer, alone}) {
            v->scale = c.scale;
            v->offset = c.offset;
            v->mode = c.mode;
        }
        const std::vector<unsigned char> one = frame_of(alone);
        auto& stats = viewer->render_cache_stats;
        // The tiles built otherwise than side by side.
        auto one_by_one = [&] {
            return stats["context_tiles_built"] + stats["result_tiles_built"] - viewer->tiles_made_side_by_side();
        };
        const auto built = stats["result_tiles_built"], apart = one_by_one();
        EXPECT_EQ(frame_of(viewer), one);
        EXPECT_GE(stats["result_tiles_built"] - built, 2) << "a frame of one tile";
        EXPECT_EQ(one_by_one(), apart) << "tiles made on the window's thread";
        // Paints under a deadline, a round of tiles each, end with the same frame.
        viewer->set_results(r, small_config());
        std::vector<unsigned char> paced;
        for (int paint = 0; paint < 100 && (paced.empty() || !viewer->frame_complete()); ++paint) {
            wxBitmap bitmap(w, h, 24);
            wxMemoryDC dc(bitmap);
            viewer->render(dc, w, h, std::chrono::steady_clock::now() - std::chrono::seconds(1));
            dc.SelectObject(wxNullBitmap);
            paced = pixels_of(bitmap);
        }
        ASSERT_TRUE(viewer->frame_complete());
        EXPECT_EQ(paced, one);
        EXPECT_EQ(one_by_one(), apart) << "tiles painted on the window's thread";
    }
    alone->Destroy();
}

// Under a deadline the paint after the one that shows new results makes
// every tile the frame lacks, side by side on fewer threads than tiles, and
// the frame is complete then: no wheel step waits for a second paint.
TEST_F(PaintTest, APacedPaintMakesEveryTileItLacksInOneRound) {
    viewer->tile_threads = 2;
    viewer->set_results(grid_results(), small_config());
    viewer->scale = 50000.0;
    viewer->offset = {-300.5, -200.25};  // tiles on both sides of the origin: 3 x 2 of them or more
    const auto [w, h] = viewer->client_size();
    const std::vector<unsigned char> whole = rendered(*viewer, w, h);
    viewer->set_results(viewer->results, viewer->config);  // nothing cached
    auto& stats = viewer->render_cache_stats;
    const auto built = stats["result_tiles_built"];
    std::vector<unsigned char> paced;
    for (int paint = 0; paint < 2; ++paint) {
        wxBitmap bitmap(w, h, 24);
        wxMemoryDC dc(bitmap);
        viewer->render(dc, w, h, std::chrono::steady_clock::now() - std::chrono::seconds(1));
        dc.SelectObject(wxNullBitmap);
        paced = pixels_of(bitmap);
        if (paint == 0) {
            EXPECT_FALSE(viewer->frame_complete()) << "new results: the first paint makes no tile";
        }
    }
    EXPECT_TRUE(viewer->frame_complete());
    EXPECT_GT(stats["result_tiles_built"] - built, 2 * viewer->tile_threads) << "more tiles than threads";
    EXPECT_EQ(paced, whole);
}

// The record, caption and arrows a worker prepares for the starting view
// are taken when the view is unchanged and dropped when it changed.
TEST(PreparedView, TakenForTheSameViewDroppedForAnother) {
    const auto results = grid_results();
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "same view" : "mode changed");
        testing::StateUnderTest window(small_board());
        window.layers = {0, 31};
        window.scale = 50000.0;
        const ViewSnapshot start = window.snapshot();

        testing::StateUnderTest worker(small_board());
        ResultIndex index = index_result(*results);
        PreparedView prepared = worker.prepare_view(start, results, small_config(), index);
        ASSERT_NE(index.cell_tree, nullptr);  // handed back for the window

        if (!same) window.mode = DisplayMode::Voltage;
        window.set_results(results, small_config(), std::move(index));
        window.adopt_prepared(std::move(prepared));
        const auto record = window.render_data();
        const std::string caption = window.legend_caption();
        const auto& arrows = window.arrow_table().second;
        EXPECT_EQ(window.render_cache_stats["display_field_builds"], same ? 0 : 1);
        EXPECT_EQ(window.render_cache_stats["arrow_geometry_builds"], 0);  // arrows do not depend on the mode

        // What was taken equals what the window builds itself.
        testing::StateUnderTest direct(small_board());
        direct.layers = window.layers;
        direct.scale = window.scale;
        direct.mode = window.mode;
        direct.set_results(results, small_config());
        const auto built = direct.render_data();
        EXPECT_EQ(record->low, built->low);
        EXPECT_EQ(record->high, built->high);
        EXPECT_EQ(*record->colors, *built->colors);
        EXPECT_EQ(caption, direct.legend_caption());
        EXPECT_EQ(arrows, direct.arrow_table().second);
    }
}

// Boxes blended into a Cairo surface's native words give the bytes of the
// same boxes blended byte by byte into an RGB image, over every pixel value
// of two channels, for opaque, blended and invisible fills, whole, partial
// and empty boxes; and the surface's fourth byte stays as it was.
TEST(BoxFill, NativeWordsBlendAsRgbBytes) {
    constexpr int kSide = 256;
    constexpr unsigned char kFourth = 0xA5;
    struct Box {
        int x0, x1, y0, y1;
    };
    const Box boxes[] = {{0, kSide, 0, kSide}, {3, 4, 7, 8}, {1, 254, 17, 18}, {5, 5, 0, kSide}, {200, 256, 250, 256}};
    const int alphas[] = {255, 220, 128, 1, 0};
    const std::uint8_t colours[][3] = {{0, 0, 0}, {255, 255, 255}, {12, 200, 77}};
    constexpr bool little = std::endian::native == std::endian::little;
    for (const Box& box : boxes)
        for (int alpha : alphas)
            for (const auto& rgb : colours) {
                SCOPED_TRACE("box x " + std::to_string(box.x0) + ".." + std::to_string(box.x1) + ", y " +
                             std::to_string(box.y0) + ".." + std::to_string(box.y1) + ", alpha " + std::to_string(alpha) +
                             ", colour " + std::to_string(rgb[0]) + "," + std::to_string(rgb[1]) + "," +
                             std::to_string(rgb[2]));
                std::vector<unsigned char> bytes(kSide * kSide * 3), words(kSide * kSide * 4);
                for (int y = 0; y < kSide; ++y)
                    for (int x = 0; x < kSide; ++x) {
                        const unsigned char c[3] = {static_cast<unsigned char>(x), static_cast<unsigned char>(y),
                                                    static_cast<unsigned char>(x + 3 * y)};
                        const std::uint32_t word = std::uint32_t{kFourth} << 24 | std::uint32_t{c[0]} << 16 |
                                                   std::uint32_t{c[1]} << 8 | c[2];
                        std::memcpy(&words[(y * kSide + x) * 4], &word, 4);
                        std::copy(c, c + 3, &bytes[(y * kSide + x) * 3]);
                    }
                const PixelRows rgb_image{bytes.data(), kSide, kSide, kSide * 3, 3, 0, 1, 2};
                const PixelRows surface{words.data(), kSide, kSide, kSide * 4, 4, little ? 2 : 1, 1, little ? 0 : 3};
                blend_box(rgb_image, box.x0, box.x1, box.y0, box.y1, rgb, alpha);
                blend_box(surface, box.x0, box.x1, box.y0, box.y1, rgb, alpha);
                int wrong = 0;
                for (int k = 0; k < kSide * kSide; ++k) {
                    std::uint32_t word;
                    std::memcpy(&word, &words[k * 4], 4);
                    const unsigned char got[3] = {static_cast<unsigned char>(word >> 16),
                                                  static_cast<unsigned char>(word >> 8), static_cast<unsigned char>(word)};
                    wrong += !std::equal(got, got + 3, &bytes[k * 3]) || word >> 24 != kFourth;
                }
                EXPECT_EQ(wrong, 0) << "pixels unlike the RGB image's";
            }
}

// A box fills the pixels whose centres it holds, a centre on its first edge
// in and on its last edge out; far-off edges of a deep zoom are held to the
// tile, and a box between two centres fills nothing. The same along rows
// and columns, in views of whole and fractional offsets.
TEST(BoxFill, ABoxFillsThePixelsWhoseCentresItHolds) {
    constexpr int kW = 8, kH = 6;
    struct Span {
        double lo, hi;    // tile pixels
        int first, past;  // the pixels filled along the axis, -1 for all of them
    };
    const Span spans[] = {{1.5, 3.5, 1, 3},    {1.51, 3.49, 2, 3},  {1.49, 3.51, 1, 4},    {2.0, 4.0, 2, 4},
                          {-5.0, 2.0, 0, 2},   {5.2, 100.0, 5, -1}, {-1e30, 1e30, 0, -1},  {0.6, 1.4, 1, 1},
                          {9.0, 12.0, -1, -1}, {-3.0, -1.0, 0, 0},  {0.5, 0.5, 0, 0},      {-0.5, 0.5, 0, 0},
                          {-0.4, 0.6, 0, 1},   {0.5, 0.5000001, 0, 1}};
    const struct {
        double scale;
        Vec2 offset;
    } views[] = {{1.0, {0.0, 0.0}}, {1024.0, {-2.25, 3.0}}};
    for (const auto& view : views)
        for (const Span& span : spans)
            for (const bool columns : {true, false}) {
                SCOPED_TRACE(std::string(columns ? "columns " : "rows ") + std::to_string(span.lo) + ".." +
                             std::to_string(span.hi) + ", scale " + std::to_string(view.scale));
                auto world = [&](double px, int axis) { return (px - view.offset[axis]) / view.scale; };
                // Along the other axis the box covers the tile.
                const Bounds box = columns ? Bounds{world(span.lo, 0), world(-10.0, 1), world(span.hi, 0), world(20.0, 1)}
                                           : Bounds{world(-10.0, 0), world(span.lo, 1), world(20.0, 0), world(span.hi, 1)};
                const BoxPixels p = box_pixels(box, view.offset, view.scale, kW, kH);
                const int n = columns ? kW : kH;
                const int first = span.first < 0 ? n : span.first, past = span.past < 0 ? n : span.past;
                EXPECT_EQ(columns ? p.x0 : p.y0, first);
                EXPECT_EQ(columns ? p.x1 : p.y1, past);
                EXPECT_EQ(columns ? p.y0 : p.x0, 0);
                EXPECT_EQ(columns ? p.y1 : p.x1, columns ? kH : kW);
            }
}

// A frame's tile pieces, shaped as the tiles' own (a context drawn, then
// cached; cells sorted; both before the plan is readied, then painted, then
// cached), on two to eight threads: each runs once, after every piece it
// waits for has ended, and the toolkit's on the calling thread only.
TEST(TileWorkTest, EachPieceRunsOnceAfterThoseItWaitsForAndTheToolkitsOnTheCallingThread) {
    struct Run {
        int times = 0;
        int began = -1, ended = -1;
        std::thread::id thread;
    };
    constexpr std::size_t kTiles = 12;
    for (unsigned threads : {2u, 4u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        TileWork work;
        std::vector<bool> toolkit;
        std::vector<std::pair<std::size_t, std::size_t>> waits;
        std::deque<Run> runs;
        std::atomic<int> clock{0};
        auto add = [&](bool own) {
            Run& r = runs.emplace_back();
            toolkit.push_back(own);
            return work.add(own, static_cast<double>(runs.size() % 5), [&r, &clock] {
                r.began = clock++;
                r.thread = std::this_thread::get_id();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                ++r.times;
                r.ended = clock++;
            });
        };
        auto after = [&](std::size_t before, std::size_t piece) {
            work.after(before, piece);
            waits.emplace_back(before, piece);
        };
        for (std::size_t k = 0; k < kTiles; ++k) {
            const std::size_t drawn = add(false), cached = add(true), sorted = add(false), ready = add(true),
                              painted = add(false), kept = add(true);
            after(drawn, cached);
            after(cached, ready);
            after(sorted, ready);
            after(ready, painted);
            after(painted, kept);
        }
        work.run(threads);
        for (std::size_t k = 0; k < runs.size(); ++k) {
            EXPECT_EQ(runs[k].times, 1) << "piece " << k;
            if (toolkit[k]) {
                EXPECT_EQ(runs[k].thread, std::this_thread::get_id()) << "piece " << k;
            }
        }
        for (const auto& [before, piece] : waits)
            EXPECT_LT(runs[before].ended, runs[piece].began) << "piece " << piece << " before " << before;
    }
}

// Pieces a planner adds as it runs are shared with the helpers: a helper's
// piece added by the planner runs while the window's thread is still at work
// (here a piece of the toolkit that waits for it), and what the added pieces
// wait for, they wait for. Helpers that left for want of work before the
// planner ran would leave that piece to the window's thread, after its own.
TEST(TileWorkTest, PiecesAPlannerAddsAreSharedWithTheHelpers) {
    for (unsigned threads : {2u, 4u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        TileWork work;
        std::atomic<bool> helped{false}, waited{false};
        std::atomic<int> clock{0};
        int first = -1, second = -1;
        std::thread::id helper_thread;
        work.add_planner(1.0, [&] {
            work.add(false, 1.0, [&] {
                helper_thread = std::this_thread::get_id();
                helped = true;
            });
            work.add(true, 1.0, [&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!helped && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                waited = helped.load();
            });
            const std::size_t a = work.add(false, 0.5, [&] { first = clock++; });
            work.after(a, work.add(false, 0.5, [&] { second = clock++; }));
            work.release();
        });
        work.run(threads);
        EXPECT_TRUE(waited) << "the helper's piece waited for the window's thread";
        EXPECT_NE(helper_thread, std::this_thread::get_id());
        EXPECT_LT(first, second);
        EXPECT_GE(first, 0);
    }
}

// A failing piece's error comes out of run() once the others stop, and no
// piece waiting for it runs.
TEST(TileWorkTest, AFailingPieceIsRaisedAndWhatWaitsForItNeverRuns) {
    for (bool toolkit : {false, true}) {
        SCOPED_TRACE(toolkit ? "a piece of the toolkit" : "a helper's piece");
        TileWork work;
        std::atomic<int> after_it{0};
        const std::size_t failing = work.add(toolkit, 1.0, [] { throw ValueError("no tile"); });
        for (int k = 0; k < 3; ++k) work.after(failing, work.add(k == 1, 1.0, [&] { ++after_it; }));
        for (int k = 0; k < 6; ++k) work.add(k % 2 == 0, 0.5, [] {});
        EXPECT_THROW(work.run(4), ValueError);
        EXPECT_EQ(after_it.load(), 0);
    }
}

}  // namespace
}  // namespace ostrilo::gui
