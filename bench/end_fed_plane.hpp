#pragma once
// The synthetic case several benchmarks time: a width x height plane of 35 um
// copper on one layer with a 1 mm pad across each end, "SRC" on the left and
// "LOAD" on the right, fed by an ideal 1 V source and drawn on by a 2 A load.
// Its answer is a strip's, so a benchmark that drifts from it is easy to see.

#include <cstdint>
#include <string>
#include <utility>

#include "ostrilo/geom.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/solver.hpp"

namespace ostrilo::bench {

inline BoardData end_fed_plane(double width_mm, double height_mm, const std::string& net) {
    const double mm = 1e-3;
    BoardData board;
    board.layers = {Layer{0, "F.Cu", 35e-6, 0.0}};
    auto add = [&](const std::string& id, const std::string& kind, const Geom& polygon) {
        CopperItem it;
        it.id = id;
        it.kind = copper_kind_of(kind);
        it.net = net;
        it.layer = 0;
        it.polygon = polygon;
        board.items.push_back(it);
    };
    add("plane:0", "zone", make_box(0, 0, width_mm * mm, height_mm * mm));
    for (const auto& [id, x0] : {std::pair<std::string, double>{"SRC", 0.0}, {"LOAD", width_mm - 1.0}}) {
        const Geom pad = make_box(x0 * mm, 0, (x0 + 1) * mm, height_mm * mm);
        add(id + ":0", "pad", pad);
        Contact c;
        c.id = c.label = id;
        c.net = net;
        const Pt at = centroid(pad);
        c.x = at.x;
        c.y = at.y;
        c.layers = {0};
        c.kind = "pad";
        c.item_ids = {id + ":0"};
        board.contacts.push_back(c);
    }
    return board;
}

// The plane's set-up; the return net is the other one of VCC and GND.
inline SimulationConfig end_fed_setup(const std::string& net, double pitch_m, std::int64_t max_nodes) {
    SimulationConfig config;
    config.power_net = net;
    config.return_net = net == "GND" ? "VCC" : "GND";
    config.mesh_size = pitch_m;
    config.max_nodes = max_nodes;
    Source s;
    s.name = "S";
    s.contact = "SRC";
    s.voltage = 1.0;
    s.ideal = true;
    s.max_current = 100.0;
    config.sources = {s};
    Load l;
    l.name = l.contact = "LOAD";
    l.current = 2.0;
    config.loads = {l};
    return config;
}

// An ideal-ground set-up of `net`: an ideal source of `volts` on one contact,
// a constant current of `amps` into another.
inline SimulationConfig ideal_ground_setup(const std::string& net, const std::string& source, double volts,
                                           const std::string& load, double amps, double mesh_mm) {
    SimulationConfig config;
    config.power_net = net;
    config.return_net = net == "GND" ? "VCC" : "GND";  // unused under an ideal ground
    config.ideal_ground = true;
    config.mesh_size = mesh_mm * 1e-3;
    config.max_nodes = 100000000;
    Source s;
    s.name = "supply";
    s.contact = source;
    s.voltage = volts;
    s.ideal = true;
    s.max_current = 1e6;
    config.sources = {s};
    Load l;
    l.name = "load";
    l.contact = load;
    l.current = amps;
    config.loads = {l};
    return config;
}

}  // namespace ostrilo::bench
