// A 20 mm VCC track between two 2 mm square pads on the top layer, the
// source on the left pad and a constant-current load on the right one: its
// drop has the strip's closed form, so the core and the window tests share it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "ostrilo/geom.hpp"
#include "ostrilo/materials.hpp"
#include "ostrilo/model.hpp"
#include "ostrilo/solver.hpp"

namespace ostrilo::fixtures {

struct TrackBoard {
    static constexpr double MM = 1e-3;
    static constexpr double LENGTH = 20e-3;
    static constexpr double THICKNESS = 35e-6;

    // The window keeps its board behind a shared pointer; `board` is the same board.
    std::shared_ptr<BoardData> shared = std::make_shared<BoardData>();
    BoardData& board = *shared;
    SimulationConfig config;
    double width;

    explicit TrackBoard(double width_mm = 1.0, double pitch_mm = 0.2, double load = 2.0, bool ideal_source = false)
        : width(width_mm * MM) {
        board.filename = "track.kicad_pcb";
        board.layers = {Layer{0, "F.Cu", THICKNESS, 0.0}, Layer{31, "B.Cu", THICKNESS, 1.6 * MM}};
        board.nets = {"VCC", "GND"};
        add("p1:0", "pad", make_box(-2 * MM, -1 * MM, 0.0, 1 * MM));
        CopperItem& t = add("t1:0", "track", make_box(0.0, -width / 2, LENGTH, width / 2));
        t.metadata["start"] = std::make_pair(0.0, 0.0);
        t.metadata["end"] = std::make_pair(LENGTH, 0.0);
        t.metadata["width"] = width;
        add("p2:0", "pad", make_box(LENGTH, -1 * MM, LENGTH + 2 * MM, 1 * MM));
        contact("J1", "J1.1", -1 * MM, "p1:0");
        contact("U1", "U1.1", LENGTH + 1 * MM, "p2:0");
        config.power_net = "VCC";
        config.return_net = "GND";
        config.mesh_size = pitch_mm * MM;
        Source s;
        s.name = "S1";
        s.contact = "J1";
        s.voltage = 5.0;
        s.max_current = 100.0;
        s.ideal = ideal_source;
        config.sources = {s};
        Load l;
        l.name = "L1";
        l.contact = "U1";
        l.current = load;
        config.loads = {l};
    }
    TrackBoard(const TrackBoard&) = delete;
    TrackBoard& operator=(const TrackBoard&) = delete;

    CopperItem& add(const std::string& id, const std::string& kind, const Geom& polygon) {
        CopperItem item;
        item.id = id;
        item.kind = copper_kind_of(kind);
        item.net = "VCC";
        item.layer = 0;
        item.polygon = polygon;
        board.items.push_back(item);
        return board.items.back();
    }
    void contact(const std::string& id, const std::string& label, double x, const std::string& item) {
        Contact c;
        c.id = id;
        c.label = label;
        c.net = "VCC";
        c.x = x;
        c.y = 0.0;
        c.layers = {0};
        c.item_ids = {item};
        board.contacts.push_back(c);
    }
    const CopperItem& track() const { return board.items[1]; }
    Results solved() const { return analyze(board, config); }
    std::shared_ptr<Results> solved_shared() const { return std::make_shared<Results>(solved()); }
    // rho L / (w t) of the track alone.
    double track_resistance() const {
        return resistivity(config.temperature, config.rho20, config.alpha) * LENGTH / (width * THICKNESS);
    }
};

}  // namespace ostrilo::fixtures
