/*
 * Draws a clickable picture panel and keeps its picture current. A one-second timer drives it:
 * update() hands a fetch to a worker, whose result is posted back to the GUI thread, where apply()
 * and present() swap the banner, its bitmap, cursor and tooltip. Painting goes through draw(),
 * which picks the banner or the placeholder and frames it. Posted calls hold the shared Link
 * rather than the widget, so a result arriving after destruction finds alive cleared and does
 * nothing.
 */
#include "gui/banner/widget.hpp"

#include <chrono>
#include <cmath>
#include <cstring>

#include <wx/app.h>
#include <wx/event.h>
#include <wx/window.h>
#include <wx/dcbuffer.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/utils.h>

#include "gui/common/wxtext.hpp"
#include "ostrilo/ostrilo.hpp"

namespace ostrilo::gui {

std::string banner_placeholder_tooltip() { return "Brastoke \xC2\xB7 Power integrity for KiCad"; }
std::string banner_version_text() { return std::string("Version ") + VERSION; }

namespace {

// The buffer must hold at least width * height * 3 bytes, since that many are copied unchecked.
// The image is created uncleared because the copy overwrites all of it, and the cast comes first
// so the product is computed in size_t.
wxBitmap rgb_bitmap(const std::vector<unsigned char>& rgb, int width, int height) {
    wxImage image(width, height, false);
    std::memcpy(image.GetData(), rgb.data(), static_cast<std::size_t>(width) * height * 3);
    return wxBitmap(image, 24);
}

// A banner without an end time never expires. The end itself counts as past: an end of 100 is
// expired at clock 100.0 but not at 99.9.
bool expired(const Banner& banner, double clock) {
    const std::optional<std::int64_t> end = banner_end(banner.metadata);
    return end && static_cast<double>(*end) <= clock;
}

// Rounds towards minus infinity where plain int division rounds towards zero: -3 over 2 gives -2,
// not -1. Negative values arise when text is taller than the panel it is centred in.
int floor_div(int a, int b) { return static_cast<int>(std::floor(static_cast<double>(a) / b)); }

}  // namespace

BannerWidget::BannerWidget(wxWindow* parent, std::shared_ptr<BannerClient> client_, Opener opener_,
                           std::function<double()> monotonic, StartWorker start)
    : wxPanel(parent, wxID_ANY), client(std::move(client_)),
      opener(opener_ ? std::move(opener_) : Opener([](const std::string& url) { wxLaunchDefaultBrowser(u8(url)); })),
      timer(this), link(std::make_shared<Link>()), monotonic_(std::move(monotonic)), start_(std::move(start)) {
    link->widget = this;
    SetMinSize(FromDIP(wxSize(180, HEADER_BANNER_HEIGHT)));
    SetBackgroundColour(parent->GetBackgroundColour());
    // wxAutoBufferedPaintDC requires this style; it also leaves the background to the paint
    // handler, which avoids flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &BannerWidget::paint, this);
    // The crop and the text layout depend on the whole size, so a resize repaints everything, not
    // just the newly exposed strip.
    Bind(wxEVT_SIZE, [this](wxSizeEvent&) { Refresh(); });
    Bind(wxEVT_LEFT_UP, [this](wxMouseEvent&) { click(); });
    Bind(wxEVT_ENTER_WINDOW, [this](wxMouseEvent& event) {
        hover(true);
        event.Skip();
    });
    Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent& event) {
        hover(false);
        event.Skip();
    });
    Bind(wxEVT_DESTROY, &BannerWidget::destroyed, this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { tick(); }, timer.GetId());
    timer.Start(1000);
    SetToolTip(u8(banner_placeholder_tooltip()));
    // The first fetch waits for the event loop instead of running inside the constructor. The
    // queued call checks the link because the widget may be gone by then.
    const std::shared_ptr<Link> held = link;
    wxTheApp->CallAfter([held] {
        if (held->alive) held->widget->update();
    });
}

BannerWidget::~BannerWidget() {
    // The toolkit would send the destroy event from the base destructor,
    // after this object's members are gone; it is sent here instead, while
    // the handler can still read them (a widget deleted rather than
    // destroyed, such as one on the stack).
    SendDestroyEvent();
    link->alive = false;
    timer.Stop();
}

void BannerWidget::destroyed(wxWindowDestroyEvent& event) {
    // Destroy events propagate up from child windows, so the sender is checked before the widget
    // counts itself as gone.
    if (event.GetEventObject() == this) {
        link->alive = false;
        timer.Stop();
    }
    event.Skip();
}

double BannerWidget::now_monotonic() const {
    if (monotonic_) return monotonic_();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BannerWidget::update() {
    // One fetch runs at a time; busy stays set until apply() or a failed start clears it.
    if (busy || !link->alive) return;
    busy = true;
    // Set before the outcome is known, so a failed fetch also waits its turn: one begun at 1000 s
    // is next due at 1300 s.
    next_fetch = now_monotonic() + 300.0;
    const std::shared_ptr<Link> held = link;
    // The worker's own share keeps the client alive even if the widget is destroyed during the
    // fetch.
    const std::shared_ptr<BannerClient> fetcher = client;
    auto fetch = [held, fetcher] {
        std::shared_ptr<const Banner> result;
        try {
            result = fetcher->fetch();
        } catch (...) {
            // A failure becomes a null banner, which present() shows as the placeholder, replacing
            // any banner still on display.
            result = nullptr;
        }
        // A fetch that outlives the application's end is dropped here.
        deliver([&] {
            if (wxTheApp == nullptr) return;
            wxTheApp->CallAfter([held, result] {
                // Checked on the GUI thread, where the widget is also destroyed, so it cannot
                // vanish between the check and the call.
                if (held->alive) held->widget->apply(result);
            });
        });
    };
    const bool started = start_ ? start_("Brastoke banner", fetch) : start_worker("Brastoke banner", fetch);
    if (!started) {
        // Nothing would ever clear the flag otherwise, and no fetch would
        // start again.
        busy = false;
        present(nullptr);
    }
}

void BannerWidget::apply(std::shared_ptr<const Banner> result) {
    if (!link->alive) return;
    busy = false;
    present(std::move(result));
}

void BannerWidget::present(std::shared_ptr<const Banner> shown) {
    banner = std::move(shown);
    bitmap.reset();
    if (banner) bitmap = rgb_bitmap(banner->pixels, banner->width, banner->height);
    // The key records a size but not which banner it was made from; kept, it would let a new
    // banner at the same size show the old scaled picture.
    scaled_key.reset();
    scaled_bitmap = wxBitmap();
    SetCursor(wxCursor(banner ? wxCURSOR_HAND : wxCURSOR_ARROW));
    SetToolTip(u8(banner ? banner->title + "\nOpen in your browser" : banner_placeholder_tooltip()));
    Refresh();
}

void BannerWidget::hover(bool entered) {
    hovered = entered;
    Refresh();
}

void BannerWidget::tick() {
    try {
        // Expiry follows the client's clock, while the refetch below follows the monotonic one, so
        // the two times must not be compared with each other.
        if (banner && expired(*banner, client->clock())) present(nullptr);
        if (now_monotonic() >= next_fetch) update();
    } catch (const std::exception& e) {
        wxLogDebug("banner tick: %s", e.what());
    }
}

void BannerWidget::click() {
    if (!banner) return;
    try {
        // Drops the fraction of the second: 12.9 becomes 12. The record is checked against the
        // time of the click, not the time it was fetched.
        const auto now = static_cast<std::int64_t>(std::trunc(client->clock()));
        if (metadata(banner->metadata, now)) opener(https_url(banner->target));
    } catch (...) {
        // A malformed or closed record, a refused target or a failing
        // browser leave everything as it was.
    }
}

void BannerWidget::paint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    try {
        draw(dc, GetClientSize());
    } catch (const std::exception& e) {
        wxLogDebug("banner paint: %s", e.what());
    }
}

void BannerWidget::draw(wxDC& dc, wxSize size) {
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    const int width = size.x, height = size.y;
    if (width <= 0 || height <= 0) return;
    // Up to a second can pass between ticks, so expiry is checked again before drawing. This must
    // precede the reads of bitmap below, which present() resets.
    if (banner && expired(*banner, client->clock())) present(nullptr);
    const bool active_hover = bitmap.has_value() && hovered;
    // Leaves one pixel on each side for the frame: a width of 180 gives 178 for the content.
    const int available_w = width - 2, available_h = height - 2;
    if (available_w <= 0 || available_h <= 0) return;
    if (bitmap) draw_banner(dc, available_w, available_h);
    else draw_placeholder(dc, width, height, available_w, available_h);
    // The transparent brush keeps the frame, drawn last, from filling over the content.
    dc.SetBrush(wxBrush(wxColour(0, 0, 0), wxBRUSHSTYLE_TRANSPARENT));
    dc.SetPen(wxPen(wxColour(active_hover ? "#58cabc" : "#34495f"), 1));
    dc.DrawRectangle(0, 0, width, height);
}

void BannerWidget::draw_banner(wxDC& dc, int available_w, int available_h) {
    const std::pair<int, int> key{available_w, available_h};
    // Resampling happens only when the size or the banner changed; hover repaints reuse the scaled
    // bitmap.
    if (scaled_key != key) {
        const CropBox box = cover_crop(banner->width, banner->height, available_w, available_h);
        const std::vector<unsigned char> scaled =
            resample(banner->pixels, banner->width, banner->height, box, available_w, available_h);
        scaled_bitmap = rgb_bitmap(scaled, available_w, available_h);
        scaled_key = key;
        ++resamples;
    }
    dc.DrawBitmap(scaled_bitmap, 1, 1);
}

void BannerWidget::draw_placeholder(wxDC& dc, int width, int height, int available_w, int available_h) {
    dc.GradientFillLinear(wxRect(1, 1, available_w, available_h), wxColour("#0f726b"), wxColour("#173b55"), wxEAST);
    dc.SetPen(wxPen(wxColour("#2c807d"), 1));
    const int spacing = FromDIP(32);
    // Slanted lines cover the right-hand part. At 100% scaling a width of 400 starts them at x =
    // 220, 252 and so on to 380. The step is at least 1, or the loop would not end.
    for (int x = std::max(1, width - FromDIP(180)); x < width; x += std::max(1, spacing))
        dc.DrawLine(x, 1, std::min(width - 1, x + FromDIP(45)), height - 1);
    dc.SetClippingRegion(1, 1, available_w, available_h);
    const wxFont title_font(13, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD);
    const wxFont detail_font(9, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL);
    dc.SetFont(title_font);
    const wxSize title = dc.GetTextExtent("BRASTOKE");
    dc.SetFont(detail_font);
    // A twelfth of the width, between 1 pixel and 14 DIP: 100 available gives 8.
    const int inset = std::min(FromDIP(14), std::max(1, floor_div(available_w, 12)));
    wxString detail = "POWER INTEGRITY FOR KiCad";
    if (dc.GetTextExtent(detail).x > available_w - 2 * inset) detail = "POWER INTEGRITY";
    const int detail_h = dc.GetTextExtent(detail).y;
    const int gap = FromDIP(2);
    const int top = floor_div(height - title.y - gap - detail_h, 2);
    dc.SetFont(title_font);
    dc.SetTextForeground(wxColour("#f0fffb"));
    dc.DrawText("BRASTOKE", 1 + inset, top);
    dc.SetFont(detail_font);
    dc.SetTextForeground(wxColour("#d1e9e7"));
    dc.DrawText(detail, 1 + inset, top + title.y + gap);
    const wxString version = u8(banner_version_text());
    const wxSize v = dc.GetTextExtent(version);
    // The version is left out unless title, version and four insets fit: widths of 90 and 70 with
    // an inset of 14 need 216.
    if (available_w >= title.x + v.x + 4 * inset) dc.DrawText(version, width - 1 - inset - v.x, floor_div(height - v.y, 2));
    dc.DestroyClippingRegion();
}

}  // namespace ostrilo::gui
