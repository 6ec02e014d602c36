// The header panel that shows the maker's current banner: fetched on a
// worker thread when built and every 300 s, drawn cropped to cover the panel
// (or a placeholder wordmark), opened in the browser on a click.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <wx/bitmap.h>
#include <wx/dc.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include "gui/banner.hpp"

namespace ostrilo::gui {

class BannerWidget : public wxPanel {
public:
    using Opener = std::function<void(const std::string& url)>;
    // `opener` none: the default browser. `monotonic` none: the steady clock
    // in seconds. `start` none: the service's start_worker (tests pass their
    // own of each).
    BannerWidget(wxWindow* parent, std::shared_ptr<BannerClient> client, Opener opener = nullptr,
                 std::function<double()> monotonic = nullptr, StartWorker start = nullptr);
    ~BannerWidget() override;

    void update();
    void present(std::shared_ptr<const Banner> shown);
    void hover(bool entered);
    void tick();
    void click();
    // Draws the whole panel as the paint handler does, into any DC of the
    // panel's client size.
    void draw(wxDC& dc, wxSize size);

    const std::shared_ptr<BannerClient> client;
    const Opener opener;
    std::shared_ptr<const Banner> banner;
    std::optional<wxBitmap> bitmap;
    bool busy = false;
    bool hovered = false;
    double next_fetch = 0;
    std::optional<std::pair<int, int>> scaled_key;
    wxBitmap scaled_bitmap;
    int resamples = 0;  // how often the scaled image was rebuilt
    wxTimer timer;

    // Kept by every posted completion: cleared when the widget goes.
    struct Link {
        bool alive = true;
        BannerWidget* widget = nullptr;
    };
    const std::shared_ptr<Link> link;

private:
    void apply(std::shared_ptr<const Banner> result);
    void paint(wxPaintEvent&);
    void destroyed(wxWindowDestroyEvent& event);
    void draw_banner(wxDC& dc, int available_w, int available_h);
    void draw_placeholder(wxDC& dc, int width, int height, int available_w, int available_h);
    double now_monotonic() const;
    std::function<double()> monotonic_;
    StartWorker start_;
};

// The placeholder's tooltip, and the text the version is drawn with.
std::string banner_placeholder_tooltip();
std::string banner_version_text();

}  // namespace ostrilo::gui
