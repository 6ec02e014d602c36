// A small board built in code for the window tests: nets VCC, GND and +3V3,
// pads J1.1 and U2.1 on VCC with return pads on GND, a via, four copper
// layers of which two have a saved thickness, 1000 copper items, two warnings.
#pragma once

#include <memory>

#include "ostrilo/model.hpp"

namespace ostrilo::gui::testing {

inline std::shared_ptr<const BoardData> fixture_board(bool warnings = true) {
    auto board = std::make_shared<BoardData>();
    board->filename = "/boards/power.kicad_pcb";
    board->kicad_version = "railvane-kicad-reader 1.1";
    for (int id : {0, 1, 2, 31}) {
        Layer layer;
        layer.id = id;
        layer.name = id == 0 ? "F.Cu" : id == 31 ? "B.Cu" : "In" + std::to_string(id) + ".Cu";
        if (id == 0 || id == 31) layer.thickness = 3.5e-05;
        board->layers.push_back(layer);
    }
    board->nets = {"VCC", "GND", "+3V3"};
    board->items.resize(1000);
    const auto contact = [&](const char* id, const char* label, const char* net, double x, double y,
                             const char* kind = "pad") {
        Contact c;
        c.id = id;
        c.label = label;
        c.net = net;
        c.x = x;
        c.y = y;
        c.kind = kind;
        board->contacts.push_back(c);
    };
    contact("p-j1", "J1.1", "VCC", 0.005, 0.00725);
    contact("p-r1", "R1.1", "VCC", 0.010, 0.010);
    contact("p-u2", "U2.1", "VCC", 0.030, 0.020);
    contact("p-j1g", "J1.2", "GND", 0.006, 0.00725);
    contact("p-u2g", "U2.2", "GND", 0.031, 0.020);
    contact("v-1", "via", "+3V3", 0.020, 0.020, "via");
    board->vias.resize(3);
    if (warnings) board->warnings = {"Zone GND on B.Cu is not filled.", "The board outline is open."};
    return board;
}

}  // namespace ostrilo::gui::testing
