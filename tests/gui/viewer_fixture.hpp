// A small board built in code, with a hand-filled result on a hand-made mesh,
// for the board canvas tests. Millimetre figures in the comments.
//
//   F.Cu: track t1 (VCC) 0..10 x 0..1, five 2 mm cells; via v1 at (12, 0.5),
//         land 11.5..12.5 x 0..1 with its drilled hole 11.8..12.2 x 0.3..0.7;
//         GND pad J1.2 0..2 x 3..5; a component outline U1 0.5..7 x 3..5.
//   B.Cu: the via's other land.
//   Mesh: cells 0..4 along the track, cell 5 the F.Cu land, cell 6 the B.Cu
//         land; branches 0..4 copper_x (i, i+1), branch 5 the via (5, 6).
#pragma once

#include <array>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gui/viewer/state.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo::gui::testing {

// Takes corners in millimetres and gives a box in metres, the unit of the coordinates below; (0,
// 0, 10, 1) becomes 0.010 by 0.001.
inline Geom box_mm(double x0, double y0, double x1, double y1) {
    return make_box(x0 * 1e-3, y0 * 1e-3, x1 * 1e-3, y1 * 1e-3);
}

inline Geom land_mm() {
    const double m = 1e-3;
    return make_polygon({{11.5 * m, 0}, {12.5 * m, 0}, {12.5 * m, 1 * m}, {11.5 * m, 1 * m}},
                        {{{11.8 * m, 0.3 * m}, {12.2 * m, 0.3 * m}, {12.2 * m, 0.7 * m}, {11.8 * m, 0.7 * m}}});
}

inline std::shared_ptr<const BoardData> small_board() {
    auto b = std::make_shared<BoardData>();
    // Items, vias and cells refer to a layer by this id, not by its position here, so B.Cu is 31
    // and not 1.
    b->layers = {{.id = 0, .name = "F.Cu"}, {.id = 31, .name = "B.Cu"}};
    b->nets = {"GND", "VCC"};
    CopperItem track{.id = "t1:0", .kind = CopperKind::Track, .net = "VCC", .layer = 0, .polygon = box_mm(0, 0, 10, 1)};
    track.metadata = {{"width", 0.001}, {"length", 0.010},
                      {"start", std::pair{0.0, 0.0005}}, {"end", std::pair{0.010, 0.0005}}};
    b->items.push_back(track);
    // Gives one item per layer, "v1:0" and "v1:31"; the via record below and the via branch of the
    // mesh use plain "v1".
    for (int layer : {0, 31}) {
        CopperItem land{.id = "v1:" + std::to_string(layer), .kind = CopperKind::Via, .net = "VCC", .layer = layer,
                        .polygon = land_mm()};
        land.metadata = {{"diameter", 0.001}, {"drill", 0.0004}};
        b->items.push_back(land);
    }
    b->items.push_back({.id = "p1:0", .kind = CopperKind::Pad, .net = "GND", .layer = 0, .polygon = box_mm(0, 3, 2, 5),
                        .label = "J1.2"});
    b->context_items.push_back({.id = "fp1", .kind = "component", .layer = 0, .layer_name = "F.Fab",
                                .geometry = box_mm(0.5, 3, 7, 5), .reference = "U1"});
    b->vias.push_back({.id = "v1", .net = "VCC", .x = 0.012, .y = 0.0005, .diameter = 0.001, .drill = 0.0004,
                       .layers = {0, 31}});
    // c1 sits at the centre of pad J1.2 and shares its label; c2 lies inside the U1 outline, over
    // no copper.
    b->contacts.push_back({.id = "c1", .label = "J1.2", .x = 0.001, .y = 0.004});
    b->contacts.push_back({.id = "c2", .label = "U1.1", .x = 0.006, .y = 0.004});
    b->outline = box_mm(-1, -1, 14, 6);
    return b;
}

inline std::shared_ptr<const SimulationConfig> small_config() {
    auto c = std::make_shared<SimulationConfig>();
    c->power_net = "VCC";
    c->return_net = "GND";
    return c;
}

// The figures are set, not solved, and need not agree: cells 0 and 1 differ by 10 mV, while 1.5 A
// through 1 mOhm drops 1.5 mV. The result is mutable because taking a section appends to it.
inline std::shared_ptr<Results> small_results() {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    auto nw = std::make_shared<Network>();
    // Cell i spans 2i to 2i + 2 mm with its centre at 2i + 1, so x = 4.5 mm falls in cell 2.
    for (int i = 0; i < 5; ++i)
        nw->cells.push_back({.polygon = box_mm(2 * i, 0, 2 * i + 2, 1), .layer = 0, .x = (2 * i + 1) * 1e-3,
                             .y = 0.5e-3, .thickness = 35e-6, .net = "VCC"});
    // F.Cu must come first to make the lands cells 5 and 6, as the edges expect.
    for (int layer : {0, 31})
        nw->cells.push_back({.polygon = box_mm(11.5, 0, 12.5, 1), .layer = layer, .x = 0.012, .y = 0.5e-3,
                             .thickness = 35e-6, .net = "VCC"});
    nw->edges.resize(6, 2);
    // The values fill row by row, one cell pair per branch, so the resize has to come first.
    nw->edges << 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6;
    nw->kinds = {"copper_x", "copper_x", "copper_x", "copper_x", "copper_x", "via"};
    nw->item_ids = {"t1:0", "t1:0", "t1:0", "t1:0", "t1:0", "v1"};
    nw->resistance = RealArray::Constant(6, 1e-3);
    nw->resistance[5] = 2e-3;
    nw->length = RealArray::Constant(6, 0.002);
    nw->length[5] = 0.0016;
    // Per-cell arrays hold 7 entries, per-branch arrays 6.
    nw->area = RealArray::Constant(7, 2e-6);
    // Equals the cell pitch; the selection fit's margin of five pitches is therefore 10 mm.
    nw->mesh_size = 0.002;
    auto r = std::make_shared<Results>();
    r->network = nw;
    r->voltage.resize(7);
    // Cell 4 has no voltage and, below, branch 3 no current; branch 1, which the section tests
    // cut, stays finite.
    r->voltage << 3.3, 3.29, 3.28, 3.27, nan, 3.25, 3.24;
    r->reference_voltage = 3.3;
    r->branch_current.resize(6);
    r->branch_current << 1.5, 1.5, 1.5, nan, 1.5, 1.25;
    r->branch_density = RealArray::Constant(6, 1e8);
    r->branch_density[5] = 2e8;
    // Current squared times resistance: 1.5² x 1 mOhm = 2.25 mW, and 1.25² x 2 mOhm = 3.125 mW for
    // the via.
    r->branch_loss = RealArray::Constant(6, 2.25e-3);
    r->branch_loss[5] = 3.125e-3;
    r->cell_current = RealArray::Constant(7, 1.5);
    r->cell_density.resize(7);
    // Differs in each cell, so a value tells which cell was read: 3e8 is cell 2.
    r->cell_density << 1e8, 2e8, 3e8, 4e8, 5e8, 6e8, 7e8;
    r->cell_loss = RealArray::Constant(7, 1e-3);
    r->jx = RealArray::Constant(7, 1.5e8);
    r->jy = RealArray::Constant(7, 0.0);
    return r;
}

// The canvas state with a fixed client size, counting repaint requests.
class StateUnderTest : public ViewerState {
public:
    using ViewerState::ViewerState;
    std::array<int, 2> size{1000, 700};
    int repaints = 0;
    std::vector<std::string> reports;
    void invalidate() override { ++repaints; }
    std::array<int, 2> client_size() const override { return size; }
    // Reports are collected only after this call. The callback holds this object's address, so the
    // object must stay in place while it is set.
    void listen() {
        on_probe = [this](const std::string& s) { reports.push_back(s); };
    }
};

}  // namespace ostrilo::gui::testing
