// The banner panel: placeholder and cropped banner on pixels, the hover
// frame, the one-entry scaled cache, and the fetch, expiry and click rules
// with a scripted client and clocks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/tooltip.h>

#include "gui/banner/widget.hpp"
#include "gui/common/wxtext.hpp"
#include "gui_test.hpp"

namespace ostrilo::gui {
namespace {

using namespace std::chrono_literals;
using testing::pixel;
using testing::pump_until;

const std::string HEX = "0123456789abcdef0123456789abcdef";

Json record(std::int64_t start, std::optional<std::int64_t> end, const std::string& target = "https://www.brastoke.com/x") {
    Json r{{"active", true},         {"id", HEX}, {"title", "Autumn webinar"},
           {"image_url", origin() + "/assets/banners/" + HEX + ".png"},
           {"target_url", target},   {"start_at", start}, {"updated_at", start}};
    r["end_at"] = end ? Json(*end) : Json(nullptr);
    return r;
}

// Columns 0-99 red, 100-199 green, 200-299 blue; rows 0-19 and 80-99 magenta.
std::shared_ptr<const Banner> striped(Json meta) {
    const int w = 300, h = 100;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            const bool edge = y < 20 || y >= 80;
            p[0] = edge || x < 100 ? 255 : 0;
            p[1] = !edge && x >= 100 && x < 200 ? 255 : 0;
            p[2] = edge || x >= 200 ? 255 : 0;
        }
    const std::string title = meta["title"], target = meta["target_url"];
    return std::make_shared<const Banner>(title, target, std::move(meta), std::move(rgb), w, h);
}

// A banner picture for the documentation: a dusk sky with a copper trace
// pattern and a sun, 1200 x 200, so that the panel shows its middle part.
std::shared_ptr<const Banner> showcase(Json meta) {
    const int w = 1200, h = 200;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            const double t = static_cast<double>(y) / h;
            double r = 40 + 180 * t, g = 30 + 60 * t, b = 90 - 40 * t;
            const double dx = x - 600, dy = y - 120;
            if (dx * dx + dy * dy < 45 * 45) { r = 255; g = 200; b = 90; }
            const bool trace = (y % 24 < 3 && (x / 80) % 2 == 0) || (x % 80 < 3 && (y / 24) % 3 == 1);
            if (trace && y > 60) { r = 200; g = 120; b = 60; }
            p[0] = static_cast<unsigned char>(r);
            p[1] = static_cast<unsigned char>(g);
            p[2] = static_cast<unsigned char>(b);
        }
    const std::string title = meta["title"], target = meta["target_url"];
    return std::make_shared<const Banner>(title, target, std::move(meta), std::move(rgb), w, h);
}

class FakeClient : public BannerClient {
public:
    FakeClient() : BannerClient(nullptr, "/nonexistent/banner-cache.json") {}
    std::shared_ptr<const Banner> fetch() override {
        ++calls;
        std::unique_lock<std::mutex> lock(mutex);
        released.wait_for(lock, 5s, [this] { return ready; });
        ready = false;
        return result;
    }
    double clock() const override { return now.load(); }
    void release(std::shared_ptr<const Banner> banner) {
        std::lock_guard<std::mutex> lock(mutex);
        result = std::move(banner);
        ready = true;
        released.notify_all();
    }
    std::atomic<int> calls{0};
    std::atomic<double> now{150.0};

private:
    std::mutex mutex;
    std::condition_variable released;
    bool ready = false;
    std::shared_ptr<const Banner> result;
};

bool near(const wxColour& c, const char* hex, int tolerance = 3) {
    const wxColour e(hex);
    return std::abs(c.Red() - e.Red()) <= tolerance && std::abs(c.Green() - e.Green()) <= tolerance &&
           std::abs(c.Blue() - e.Blue()) <= tolerance;
}

int count_near(const wxBitmap& bmp, wxRect area, const char* hex, int tolerance) {
    wxImage image = bmp.ConvertToImage();
    const wxColour e(hex);
    int n = 0;
    for (int y = area.y; y < area.GetBottom(); ++y)
        for (int x = area.x; x < area.GetRight(); ++x)
            if (std::abs(image.GetRed(x, y) - e.Red()) <= tolerance &&
                std::abs(image.GetGreen(x, y) - e.Green()) <= tolerance &&
                std::abs(image.GetBlue(x, y) - e.Blue()) <= tolerance)
                ++n;
    return n;
}

class Widget : public ::testing::Test {
protected:
    wxFrame* frame = nullptr;
    BannerWidget* widget = nullptr;
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    std::atomic<double> mono{1000.0};
    std::vector<std::string> opened;
    // Set: the widget's threads are refused, as by a system out of them.
    bool refuse_threads = false;

    void SetUp() override {
        frame = new wxFrame(nullptr, wxID_ANY, "banner");
        frame->SetBackgroundColour(wxColour("#192434"));
        widget = new BannerWidget(
            frame, client, [this](const std::string& url) { opened.push_back(url); }, [this] { return mono.load(); },
            [this](const std::string& name, std::function<void()> work) {
                return !refuse_threads && start_worker(name, std::move(work));
            });
    }
    void TearDown() override {
        client->release(nullptr);
        if (frame) frame->Destroy();
        testing::pump_for(50ms);
        stop_workers();
    }
    wxBitmap render(int w, int h) {
        wxBitmap bmp(w, h, 24);
        wxMemoryDC dc(bmp);
        widget->draw(dc, wxSize(w, h));
        dc.SelectObject(wxNullBitmap);
        return bmp;
    }
    void settle_first_fetch(std::shared_ptr<const Banner> result) {
        ASSERT_TRUE(pump_until([&] { return widget->busy; }));
        client->release(std::move(result));
        ASSERT_TRUE(pump_until([&] { return !widget->busy; }));
    }
};

TEST_F(Widget, PlaceholderHasGradientStripesWordmarkVersionAndFrame) {
    settle_first_fetch(nullptr);
    EXPECT_EQ(widget->GetMinSize(), widget->FromDIP(wxSize(180, 60)));
    const wxBitmap bmp = render(500, 60);
    for (auto [x, y] : {std::pair{0, 0}, {499, 0}, {0, 59}, {499, 59}, {250, 0}, {250, 59}})
        EXPECT_TRUE(near(pixel(bmp, x, y), "#34495f")) << x << "," << y;
    EXPECT_TRUE(near(pixel(bmp, 1, 58), "#0f726b", 4));
    // The stripes are antialiased lines: their first pixel is close to the
    // stripe colour, its neighbours are the gradient.
    auto stripe_at = [&](int x) {
        return near(pixel(bmp, x, 1), "#2c807d", 14);
    };
    for (int x : {320, 352, 384, 416, 448, 480}) EXPECT_TRUE(stripe_at(x)) << x;
    for (int x : {300, 316, 336, 468}) EXPECT_FALSE(stripe_at(x)) << x;
    EXPECT_GT(count_near(bmp, wxRect(15, 4, 110, 30), "#f0fffb", 8), 30) << "wordmark";
    EXPECT_GT(count_near(bmp, wxRect(400, 15, 86, 30), "#d1e9e7", 8), 8) << "version";
    EXPECT_EQ(utf8(widget->GetToolTipText()), "Brastoke \xC2\xB7 Power integrity for KiCad");

    // Too narrow for the version: it is left out.
    const wxBitmap narrow = render(180, 60);
    EXPECT_EQ(count_near(narrow, wxRect(125, 18, 50, 25), "#d1e9e7", 8), 0);
    // No image area: only the background, no frame.
    const wxBitmap thin = render(2, 60);
    EXPECT_TRUE(near(pixel(thin, 0, 0), "#192434"));
}

TEST_F(Widget, BannerIsCroppedToCoverAndFramedWhileHovered) {
    settle_first_fetch(striped(record(100, std::nullopt)));
    ASSERT_TRUE(widget->bitmap);
    // 302 x 62: an image area of 300 x 60 takes rows 20..80 at scale 1.
    wxBitmap bmp = render(302, 62);
    EXPECT_EQ(pixel(bmp, 51, 31), wxColour(255, 0, 0));
    EXPECT_EQ(pixel(bmp, 151, 1), wxColour(0, 255, 0)) << "the magenta rows are cropped away";
    EXPECT_EQ(pixel(bmp, 251, 60), wxColour(0, 0, 255));
    EXPECT_TRUE(near(pixel(bmp, 150, 0), "#34495f"));
    EXPECT_TRUE(near(pixel(bmp, 301, 30), "#34495f"));
    widget->hover(true);
    bmp = render(302, 62);
    for (auto [x, y] : {std::pair{150, 0}, {150, 61}, {0, 30}, {301, 30}})
        EXPECT_TRUE(near(pixel(bmp, x, y), "#58cabc")) << x << "," << y;
    EXPECT_EQ(widget->resamples, 1) << "a hover repaint does not resample";
    // Half size: the same crop, shrunk.
    bmp = render(152, 32);
    EXPECT_EQ(widget->resamples, 2);
    EXPECT_TRUE(near(pixel(bmp, 26, 16), "#ff0000", 6));
    EXPECT_TRUE(near(pixel(bmp, 76, 16), "#00ff00", 6));
    EXPECT_TRUE(near(pixel(bmp, 126, 16), "#0000ff", 6));
    EXPECT_TRUE(near(pixel(bmp, 76, 4), "#00ff00", 6));
    render(152, 32);
    EXPECT_EQ(widget->resamples, 2);
    widget->present(widget->banner);
    render(152, 32);
    EXPECT_EQ(widget->resamples, 3) << "presenting again empties the cache";
    EXPECT_EQ(utf8(widget->GetToolTipText()), "Autumn webinar\nOpen in your browser");
    widget->hover(false);
}

TEST_F(Widget, FetchesOneAtATimeEveryFiveMinutes) {
    ASSERT_TRUE(pump_until([&] { return widget->busy; }));
    EXPECT_EQ(widget->next_fetch, 1300.0);
    widget->update();
    mono = 2000.0;
    widget->tick();
    EXPECT_EQ(widget->next_fetch, 1300.0) << "a running fetch holds the next back";
    client->release(striped(record(100, std::nullopt)));
    ASSERT_TRUE(pump_until([&] { return !widget->busy; }));
    EXPECT_TRUE(widget->banner);
    EXPECT_EQ(client->calls.load(), 1);
    widget->tick();  // due: starts the next fetch
    ASSERT_TRUE(widget->busy);
    EXPECT_EQ(widget->next_fetch, 2300.0);
    client->release(nullptr);
    ASSERT_TRUE(pump_until([&] { return !widget->busy; }));
    EXPECT_FALSE(widget->banner) << "a fetch without a banner brings the placeholder back";
    EXPECT_FALSE(widget->bitmap);
    EXPECT_EQ(client->calls.load(), 2);
}

TEST_F(Widget, ExpiryAndClicksFollowTheRecord) {
    settle_first_fetch(striped(record(99, 200)));
    client->now = 99.9;
    widget->click();
    EXPECT_EQ(opened, std::vector<std::string>{"https://www.brastoke.com/x"});
    client->now = 199.0;
    widget->tick();
    EXPECT_TRUE(widget->banner);
    client->now = 200.0;  // the record has ended; the timer has not yet run
    widget->click();
    EXPECT_EQ(opened.size(), 1u);
    widget->tick();
    EXPECT_FALSE(widget->banner);
    widget->click();  // no banner: nothing
    EXPECT_EQ(opened.size(), 1u);

    // A record that no longer passes the checks is not opened, and an opener
    // that fails is swallowed.
    client->now = 150.0;
    Json bad = record(100, std::nullopt);
    bad["target_url"] = "http://www.brastoke.com/";
    widget->present(striped(bad));
    widget->click();
    EXPECT_EQ(opened.size(), 1u);
    auto* failing = new BannerWidget(frame, client, [](const std::string&) { throw std::runtime_error("no browser"); });
    failing->present(striped(record(100, std::nullopt)));
    EXPECT_NO_THROW(failing->click());
    failing->Destroy();

    // No end: never removed by the timer.
    widget->present(striped(record(100, std::nullopt)));
    client->now = 1e12;
    widget->tick();
    EXPECT_TRUE(widget->banner);
}

TEST_F(Widget, ResultAfterDestructionIsDropped) {
    ASSERT_TRUE(pump_until([&] { return widget->busy; }));
    const std::shared_ptr<BannerWidget::Link> link = widget->link;
    widget->Destroy();
    EXPECT_FALSE(link->alive);
    client->release(striped(record(100, std::nullopt)));
    testing::pump_for(100ms);
    stop_workers();
    testing::pump_for(50ms);
    EXPECT_FALSE(link->alive);
}

TEST_F(Widget, ThreadThatCannotStartLeavesThePlaceholderAndNoBusyFlag) {
    settle_first_fetch(striped(record(100, std::nullopt)));
    refuse_threads = true;
    mono = 5000.0;
    widget->tick();
    EXPECT_FALSE(widget->busy);
    EXPECT_FALSE(widget->banner);
    refuse_threads = false;
    mono = 5300.0;
    widget->tick();
    EXPECT_TRUE(widget->busy) << "the next due tick can start a fetch again";
}

// Screenshots for the documentation, under OSTRILO_SCREENSHOT_DIR when it names
// a folder, else under <build>/screenshots, each checked for what it shows.
// The frame's own client area is copied: a copy of the screen can lag behind
// the last repaint under Xvfb.
wxBitmap save(wxWindow* window, const std::string& path) {
    testing::pump_for(100ms);
    const wxBitmap picture = testing::grab_client(window);
    EXPECT_TRUE(picture.ConvertToImage().SaveFile(u8(path), wxBITMAP_TYPE_PNG)) << path;
    return picture;
}

TEST_F(Widget, Screenshots) {
    const char* chosen = std::getenv("OSTRILO_SCREENSHOT_DIR");
    const std::string folder = chosen ? std::string(chosen) : std::string(OSTRILO_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    settle_first_fetch(nullptr);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(widget, 1, wxEXPAND | wxALL, 8);
    frame->SetSizer(sizer);
    frame->SetClientSize(616, 76);
    frame->Show();
    testing::pump_for(300ms);
    const wxBitmap placeholder = save(frame, folder + "/banner-placeholder.png");
    ASSERT_EQ(placeholder.GetSize(), wxSize(616, 76));
    EXPECT_TRUE(near(pixel(placeholder, 2, 2), "#192434")) << "the frame around the panel";
    EXPECT_TRUE(near(pixel(placeholder, 308, 8), "#34495f")) << "the placeholder's frame";
    EXPECT_GT(count_near(placeholder, wxRect(23, 12, 110, 30), "#f0fffb", 8), 30) << "wordmark";
    // A second panel, showing a banner under the pointer.
    auto* other = new wxFrame(nullptr, wxID_ANY, "banner");
    other->SetBackgroundColour(wxColour("#192434"));
    auto* shown = new BannerWidget(other, client, nullptr, [this] { return mono.load(); });
    shown->present(showcase(record(100, std::nullopt)));
    shown->hover(true);
    auto* other_sizer = new wxBoxSizer(wxVERTICAL);
    other_sizer->Add(shown, 1, wxEXPAND | wxALL, 8);
    other->SetSizer(other_sizer);
    other->SetClientSize(616, 76);
    frame->Hide();
    other->Show();
    testing::pump_for(300ms);
    shown->hover(true);
    testing::pump_for(100ms);
    const wxBitmap hover = save(other, folder + "/banner-hover.png");
    ASSERT_EQ(hover.GetSize(), wxSize(616, 76));
    for (auto [x, y] : {std::pair{308, 8}, {308, 67}, {8, 38}, {607, 38}})
        EXPECT_TRUE(near(pixel(hover, x, y), "#58cabc")) << "hover frame at " << x << "," << y;
    EXPECT_GT(count_near(hover, wxRect(258, 9, 100, 58), "#ffc85a", 6), 200) << "the banner's sun";
    EXPECT_EQ(count_near(hover, wxRect(23, 12, 110, 30), "#f0fffb", 8), 0) << "no placeholder wordmark";
    other->Destroy();
}

}  // namespace
}  // namespace ostrilo::gui
