// Frame composition of the board canvas: tiles placed on the whole-pixel
// grid, then the per-frame overlays (flow lines, cross-section, markers, the
// probed point, header texts) and the legend strip; window painting and the
// PNG capture.
#include <chrono>
#include <cmath>
#include <iostream>
#include <utility>
#include <vector>

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/log.h>

#include "gui/viewer/caption_layout.hpp"
#include "gui/viewer.hpp"
#include "gui/viewer/ramp.hpp"
#include "gui/common/wxtext.hpp"
#include "ostrilo/engineering.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/ostrilo.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {
const wxColour kBackground(11, 18, 29);
const wxColour kText(0xb3, 0xc2, 0xd6);

wxFont font(int size, bool bold) {
    return wxFont(wxFontInfo(size).Family(wxFONTFAMILY_SWISS).Bold(bold));
}

double clampd(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// The dark rounded box that keeps an overlay text readable over any map
// colour, then the text in the font and colour the context holds.
void draw_backed_text(wxGraphicsContext& gc, const wxString& text, double x, double y, double tw, double th) {
    gc.SetBrush(wxBrush(kBackground));
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.DrawRoundedRectangle(x - 5, y - 3, tw + 10, th + 6, 3);
    gc.DrawText(text, x, y);
}
}  // namespace

void PCBViewer::paint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    const wxSize s = GetClientSize();
    if (s.GetWidth() < 1 || s.GetHeight() < 1) return;
    if (!bitmap_.IsOk() || bitmap_.GetSize() != s) {
        // The frame is drawn into the same bitmap paint after paint (render
        // clears it first): a new one would be a fresh surface of the whole
        // view to allocate and set up each time.
        if (!frame_.IsOk() || frame_.GetSize() != s) frame_ = wxBitmap(s.GetWidth(), s.GetHeight(), 24);
        wxBitmap& frame = frame_;
        bool complete = true;
        {
            wxMemoryDC mdc(frame);
            try {
                // A paint colours new result tiles for a bounded time, so a
                // million-cell map never holds the window up in one piece;
                // the rest follows in later paints.
                render(mdc, s.GetWidth(), s.GetHeight(), std::chrono::steady_clock::now() + PAINT_BUDGET);
                complete = frame_complete_;
                logged_error_.clear();
            } catch (const std::exception& e) {
                // The failed frame is shown as such, never as if current; it is
                // rendered again at the next change.
                const std::string message = std::string("Board view could not be drawn: ") + e.what();
                if (message != logged_error_) {
                    std::cerr << "ERROR: " << message << std::endl;
                    logged_error_ = message;
                }
                mdc.SetBackground(wxBrush(kBackground));
                mdc.Clear();
                mdc.SetTextForeground(wxColour(255, 120, 120));
                mdc.SetFont(font(10, false));
                mdc.DrawText(u8(message), 16, 12);
            }
        }
        if (!complete) {
            // Shown, but not kept as the frame: the next paint goes on.
            dc.DrawBitmap(frame, 0, 0);
            if (!finish_timer_.IsRunning()) finish_timer_.StartOnce(1);
            return;
        }
        bitmap_ = frame;
    }
    dc.DrawBitmap(bitmap_, 0, 0);
}

std::filesystem::path PCBViewer::capture(const std::filesystem::path& path) {
    const auto started = std::chrono::steady_clock::now();
    const wxSize s = GetClientSize();
    // A hidden or minimised pane has no pixels to save.
    if (s.GetWidth() < 1 || s.GetHeight() < 1) throw OSError("Unable to save PCB capture");
    wxBitmap bitmap(s.GetWidth(), s.GetHeight(), 24);
    {
        wxMemoryDC dc(bitmap);
        render(dc, s.GetWidth(), s.GetHeight());
        dc.SelectObject(wxNullBitmap);
    }
    if (results)
        results->stats["render_seconds"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    bool saved = false;
    {
        wxLogNull quiet;  // the failure is ours to report, not a toolkit dialog
        saved = bitmap.SaveFile(u8(path.string()), wxBITMAP_TYPE_PNG);
    }
    if (!saved) throw OSError("Unable to save PCB capture");
    return path;
}

void PCBViewer::begin_budget(const std::optional<Deadline>& deadline) {
    frame_complete_ = true;
    tile_begun_ = false;
    progressed_ = false;
    tile_finished_ = false;
    if (deadline) {
        const auto now = std::chrono::steady_clock::now();
        late_start_ = now + (*deadline - now) / 3;
        // What the frame needs after the tiles (blits, overlays, legend) is
        // held back from the tile work, at most half of the time.
        const std::chrono::steady_clock::duration room = *deadline > now ? (*deadline - now) / 2 : now - now;
        work_until_ = *deadline - std::min(compose_cost_, room);
    }
}

bool PCBViewer::out_of_time(const std::optional<Deadline>& deadline) const {
    return deadline && progressed_ && std::chrono::steady_clock::now() >= work_until_;
}

template <class Blit>
void PCBViewer::each_tile(int width, int dh, const std::optional<Deadline>& deadline, bool peek, Blit&& blit) {
    for (auto& [key, job] : tile_jobs_) job.touched = false;
    const auto data = render_data();
    const Vec2 phase = {round_half_even(offset[0] - std::floor(offset[0]), 9),
                        round_half_even(offset[1] - std::floor(offset[1]), 9)};
    const std::string ckey = context_key(phase);
    const double ox = std::floor(offset[0]), oy = std::floor(offset[1]);
    constexpr int T = TILE_SIZE;
    const auto row0 = static_cast<int>(std::floor(-oy / T)), row1 = static_cast<int>(std::floor((dh - 1 - oy) / T));
    const auto col0 = static_cast<int>(std::floor(-ox / T)), col1 = static_cast<int>(std::floor((width - 1 - ox) / T));
    std::vector<std::pair<int, int>> tiles;
    for (int ty = row0; ty <= row1; ++ty)
        for (int tx = col0; tx <= col1; ++tx) tiles.emplace_back(tx, ty);
    // Under a deadline a paint makes every result tile it lacks side by side
    // in one round, then begins no other: rounds of a tile per thread left
    // the threads idle while each round's last tiles were drawn, and a wheel
    // step took two paints. The first paint of new results makes none.
    prefetch_tiles(tiles, ckey, phase, *data, !deadline || !progressed_ ? tiles.size() : 0);
    if (deadline && !results_ahead_.empty()) progressed_ = tile_begun_ = tile_finished_ = true;
    for (const auto& [tx, ty] : tiles) {
        const Tile tile = shown_tile(tx, ty, ckey, phase, *data, deadline, peek);
        blit(tile, static_cast<int>(tx * T + ox), static_cast<int>(ty * T + oy));
    }
    // A job the frame no longer shows was for another view: it is dropped.
    for (auto it = tile_jobs_.begin(); it != tile_jobs_.end();) it = it->second.touched ? std::next(it) : tile_jobs_.erase(it);
}

void PCBViewer::advance_tiles() {
    if (!alive_ || bitmap_.IsOk()) return;
    const wxSize s = GetClientSize();
    if (s.GetWidth() < 1 || s.GetHeight() < 1) return;
    // Between paints the tiles go on without redrawing the window, which
    // would only show the same context tiles again.
    const std::optional<Deadline> deadline = std::chrono::steady_clock::now() + PAINT_BUDGET;
    begin_budget(deadline);
    try {
        each_tile(s.GetWidth(), std::max(s.GetHeight() - LEGEND_HEIGHT, 1), deadline, true,
                  [](const Tile&, int, int) {});
    } catch (const std::exception&) {
        // The paint meets the same failure and shows it in the canvas.
        Refresh(false);
        return;
    }
    if (tile_finished_ || frame_complete_)
        Refresh(false);
    else
        finish_timer_.StartOnce(1);
}

void PCBViewer::render(wxDC& dc, int width, int height, std::optional<Deadline> deadline) {
    begin_budget(deadline);
    if (deadline && std::exchange(hold_work_, false)) progressed_ = true;  // out of time from the start
    dc.SetBackground(wxBrush(kBackground));
    dc.Clear();
    const int dh = std::max(height - LEGEND_HEIGHT, 1);
    dc.SetClippingRegion(0, 0, width, dh);
    std::chrono::steady_clock::duration blits{};
    each_tile(width, dh, deadline, false, [&](const Tile& tile, int x, int y) {
        const auto started = std::chrono::steady_clock::now();
        blit_tile(dc, tile, x, y);
        blits += std::chrono::steady_clock::now() - started;
    });
    dc.DestroyClippingRegion();
    const auto composing = std::chrono::steady_clock::now();
    const auto data = render_data();
    {
        std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::CreateFromUnknownDC(dc));
        if (gc) {
            gc->SetFont(font(10, false), kText);
            gc->Clip(0, 0, width, dh);
            draw_overlays(*gc, width, dh);
            gc->ResetClip();
        }
    }
    std::string lkey = data->key + "|" + std::to_string(width) + "|" + std::string(text_of(mode)) + "|" + rail + "|" +
                       comparison_label(comparison) + "|" + (invert ? "1" : "0") + "|" +
                       ((!config || config->ideal_ground) ? "1" : "0");
    if (lkey != legend_key_ || !legend_bitmap_.IsOk()) {
        // The strip and its ramp, a stroke per pixel column, change only
        // with the width and the direction; the texts are written over a
        // copy of them.
        const std::string rkey = std::to_string(width) + (invert ? "|1" : "|0");
        if (rkey != ramp_key_ || !ramp_bitmap_.IsOk()) {
            wxBitmap ramp(width, LEGEND_HEIGHT, 24);
            {
                wxMemoryDC mdc(ramp);
                std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(mdc));
                draw_legend_ramp(*gc, width, LEGEND_HEIGHT);
                gc.reset();
                mdc.SelectObject(wxNullBitmap);
            }
            ramp_bitmap_ = ramp;
            ramp_key_ = rkey;
        }
        wxBitmap legend = ramp_bitmap_;
        {
            wxMemoryDC mdc(legend);  // selecting it makes it a copy of its own
            std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(mdc));
            draw_legend_texts(*gc, width, LEGEND_HEIGHT, data->low, data->high);
            gc.reset();
            mdc.SelectObject(wxNullBitmap);
        }
        legend_bitmap_ = legend;
        legend_key_ = lkey;
    }
    dc.DrawBitmap(legend_bitmap_, 0, height - LEGEND_HEIGHT, false);
    compose_cost_ = blits + (std::chrono::steady_clock::now() - composing);
}

void PCBViewer::draw_overlays(wxGraphicsContext& gc, int, int) {
    if (results && flow_lines) {
        gc.SetPen(wxPen(wxColour(255, 255, 255, 155), 1));
        for (int layer : layers) {
            const std::string key = net + "|" + std::to_string(layer);
            auto it = flow_cache_.find(key);
            if (it == flow_cache_.end()) {
                // A failing trace stores nothing: the frame shows the error
                // and the next frame traces again.
                auto lines = trace_flow ? trace_flow(*results, net, layer, *config)
                                        : streamlines(*results, net, layer, *config);
                it = flow_cache_.emplace(key, std::move(lines)).first;
            }
            for (const auto& line : it->second) {
                std::vector<wxPoint2DDouble> pts;
                for (const Pt& p : line) {
                    const Vec2 s = to_screen(p.x, p.y);
                    pts.emplace_back(s[0], s[1]);
                }
                if (pts.size() >= 2) gc.StrokeLines(pts.size(), pts.data());
            }
        }
    }
    if (section && section->is_object() && !section->empty()) {
        const Json& st = section->at("start");
        const Json& en = section->at("end");
        const Vec2 a = to_screen(st.at(0).get<double>(), st.at(1).get<double>());
        const Vec2 b = to_screen(en.at(0).get<double>(), en.at(1).get<double>());
        gc.SetPen(wxPen(wxColour(0xff, 0xea, 0x97), 2));
        gc.StrokeLine(a[0], a[1], b[0], b[1]);
        const Json& cur = section->at("current");
        const wxString label =
            u8("Cross Section: " + fmt_g(cur.is_number() ? cur.get<double>() : std::nan(""), 4) + " A");
        double tw = 0, th = 0;
        gc.GetTextExtent(label, &tw, &th);
        draw_backed_text(gc, label, a[0] + 8, a[1] + 8, tw, th);
    }
    draw_markers(gc);
    if (context_selected) {
        const Vec2 p = to_screen(context_selected->x, context_selected->y);
        gc.SetPen(wxPen(wxColour(255, 255, 255), 2));
        gc.StrokeLine(p[0] - 10, p[1], p[0] + 10, p[1]);
        gc.StrokeLine(p[0], p[1] - 10, p[0], p[1] + 10);
    }
    gc.SetFont(font(10, false), kText);
    std::string shown;
    for (const auto& l : board->layers)
        if (layers.count(l.id)) shown += (shown.empty() ? "" : ", ") + l.name;
    gc.DrawText(u8(net + "   •   " + rail + "   •   " + shown), 16, 12);
    if (rail == RAIL_LOOP)
        gc.DrawText(u8("Loop map: colocated same-layer return copper; exact paired-load terminal values. Other "
                       "copper unavailable."),
                    16, 32);
    if (board->items.empty()) gc.DrawText(u8("Open a routed PCB in KiCad, then launch the analyzer."), 35, 100);
}

void PCBViewer::draw_markers(wxGraphicsContext& gc) {
    const auto [w, h] = client_size();
    if (results && via_labels) draw_via_labels(gc);
    if (config) draw_terminals(gc, w, h);
    draw_pick_marker(gc, w, h);
}

void PCBViewer::draw_via_labels(wxGraphicsContext& gc) {
    gc.SetFont(font(9, true), *wxWHITE);
    for (const Via& v : board->vias) {
        const std::vector<std::int64_t>* keys = via_group(v.id);
        if (v.net != net) continue;
        if (std::none_of(v.layers.begin(), v.layers.end(), [&](int l) { return layers.count(l) > 0; })) continue;
        if (!keys || keys->empty() || v.diameter * scale < 6.0) continue;
        double best = std::nan("");
        for (std::int64_t k : *keys) {
            if (k < 0 || k >= results->branch_current.size()) continue;
            const double c = std::abs(results->branch_current[static_cast<Eigen::Index>(k)]);
            if (std::isnan(c)) continue;
            best = std::isnan(best) ? c : std::max(best, c);
        }
        if (!std::isfinite(best)) continue;
        const Vec2 p = to_screen(v.x, v.y);
        gc.DrawText(u8(fmt_g(best, 3) + " A"), p[0] + 9, p[1] + 5);
    }
}

void PCBViewer::draw_terminals(wxGraphicsContext& gc, int w, int h) {
    std::vector<CaptionBox> placed;  // this frame's captions, in drawing order
    for (std::size_t n = 0; n < config->sources.size(); ++n) {
        const Source& s = config->sources[n];
        const TerminalMark mark{'S', n, s.contact, s.return_contact, wxColour(0x7e, 0xf1, 0xc5)};
        draw_terminal(gc, w, h, mark, fmt_f(s.voltage, 3) + " V", placed);
    }
    for (std::size_t n = 0; n < config->loads.size(); ++n) {
        const Load& l = config->loads[n];
        std::string value = l.kind;
        if (results) {
            const double current = n < results->load_currents.size() ? results->load_currents[n] : l.current;
            const double voltage = n < results->load_voltages.size() ? results->load_voltages[n] : std::nan("");
            value = fmt_f(current, 3) + " A · " + fmt_f(voltage, 4) + " V loop";
        }
        const TerminalMark mark{'L', n, l.contact, l.return_contact, wxColour(0xff, 0xda, 0x79)};
        draw_terminal(gc, w, h, mark, value, placed);
    }
}

void PCBViewer::draw_terminal(wxGraphicsContext& gc, int w, int h, const TerminalMark& mark,
                              const std::string& value, std::vector<CaptionBox>& placed) {
    const std::string& identity =
        (rail == RAIL_RETURN && !mark.return_id.empty()) ? mark.return_id : mark.contact_id;
    const Contact* c = find_contact(identity);
    if (!c) return;
    if (std::none_of(c->layers.begin(), c->layers.end(), [&](int l) { return layers.count(l) > 0; })) return;
    const Vec2 p = to_screen(c->x, c->y);
    gc.SetPen(wxPen(mark.colour, 2));
    gc.SetBrush(wxBrush(kBackground));
    gc.DrawEllipse(p[0] - 7, p[1] - 7, 14, 14);
    gc.SetFont(font(10, true), mark.colour);
    const std::string caption =
        std::string(1, mark.group) + std::to_string(mark.n + 1) + "  " + c->label + "  " + value;
    auto it = text_extents_.find(caption);
    if (it == text_extents_.end()) {
        double tw = 0, th = 0;
        gc.GetTextExtent(u8(caption), &tw, &th);
        it = text_extents_.emplace(caption, std::make_pair(tw, th)).first;
    }
    const auto [tw, th] = it->second;
    const double tx = clampd(p[0] + 12, 16, std::max(16.0, w - tw - 16));
    const double ty_high = std::max(32.0, h - 110.0);
    // A caption that would cover an earlier one (neighbouring pads,
    // or several held at the window's edge) moves clear of it.
    CaptionBox box{tx - 5, clampd(p[1] - 42, 32, ty_high) - 3, tw + 10, th + 6};
    box.y = clear_top(placed, box, 32 - 3, ty_high - 3);
    placed.push_back(box);
    draw_backed_text(gc, u8(caption), tx, box.y + 3, tw, th);
}

void PCBViewer::draw_pick_marker(wxGraphicsContext& gc, int w, int h) {
    const std::optional<std::int64_t> index = peak ? peak : selected;
    if (!index || !results) return;
    const Network& nw = *results->network;
    if (*index < 0 || static_cast<std::size_t>(*index) >= nw.cells.size()) return;  // none
    const Cell& cell = nw.cells[static_cast<std::size_t>(*index)];
    const Vec2 p = to_screen(cell.x, cell.y);
    gc.SetBrush(*wxTRANSPARENT_BRUSH);
    gc.SetPen(wxPen(*wxWHITE, 2));
    gc.DrawEllipse(p[0] - 12, p[1] - 12, 24, 24);
    gc.StrokeLine(p[0] - 18, p[1], p[0] + 18, p[1]);
    gc.StrokeLine(p[0], p[1] - 18, p[0], p[1] + 18);
    if (!peak) return;
    const auto [factor, unit] = units();
    double value;
    if (peak_mode && *peak_mode == mode && peak_value) {
        value = *peak_value;
    } else {
        RealArray storage;
        const RealArray& f = field(storage);
        value = *index < f.size() ? f[static_cast<Eigen::Index>(*index)] : std::nan("");
    }
    const std::string caption = std::string(text_of(mode)) + ": " + fmt_g(value * factor, 5) + " " + unit;
    gc.SetFont(font(10, true), *wxWHITE);
    double tw = 0, th = 0;
    gc.GetTextExtent(u8(caption), &tw, &th);
    gc.DrawText(u8(caption), clampd(p[0] - tw / 2, 16, std::max(16.0, w - tw - 16)),
                clampd(p[1] + 25, 32, std::max(32.0, h - 110.0)));
}

// The caption above the ramp and the labels below it never reach the rows
// the ramp's strokes cover, so the ramp may be drawn before the caption.
void PCBViewer::draw_legend_ramp(wxGraphicsContext& gc, int w, int h) {
    gc.SetBrush(wxBrush(wxColour(0x17, 0x22, 0x33)));
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.DrawRectangle(0, h - 78, w, 78);
    const int x0 = 16, x1 = w - 16;
    for (int x = x0; x < x1; ++x) {
        const double t = static_cast<double>(x - x0) / std::max(x1 - x0, 1);
        const Rgb8 c = color(t, 0.0, 1.0, invert);
        gc.SetPen(wxPen(wxColour(c.r, c.g, c.b), 1));
        gc.StrokeLine(x, h - 50, x, h - 38);
    }
}

void PCBViewer::draw_legend_texts(wxGraphicsContext& gc, int w, int h, double low, double high) {
    const wxColour caption_colour(0xd2, 0xdd, 0xea);
    gc.SetFont(font(9, false), caption_colour);
    const std::string caption = legend_caption();
    gc.DrawText(u8(caption), 16, h - 73);
    const int x0 = 16, x1 = w - 16;
    const auto labels = legend_labels(low, high);
    for (std::size_t k = 0; k < labels.size(); ++k) {
        const double t = 0.25 * static_cast<double>(k);
        const std::string& label = labels[k];
        double tw = 0, th = 0;
        gc.GetTextExtent(u8(label), &tw, &th);
        double left = x0 + t * (x1 - x0) - tw / 2;
        left = std::max(left, static_cast<double>(x0));
        left = std::min(left, w - tw - 16);
        gc.DrawText(u8(label), left, h - 34);
    }
    gc.SetFont(font(8, false), wxColour(0x8c, 0xa0, 0xb9));
    gc.DrawText(u8(std::string(APP_NAME) + "  |  Version " + VERSION + "  |  " +
                   ((!config || config->ideal_ground) ? "Ideal Ground" : "Finite Return Network")),
                16, h - 16);
}

}  // namespace ostrilo::gui
