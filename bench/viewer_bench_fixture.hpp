// A 1,000,000-cell result for the board canvas benchmarks: one copper zone
// of 100 x 100 mm meshed into 1000 x 1000 cells of 0.1 mm, with a rippled
// voltage and current density so the colour scale and arrows have work.
// make_fixture builds the same zone on a square of another side.
#pragma once

#include <cmath>
#include <memory>

#include "ostrilo/model.hpp"

namespace viewer_bench {

using namespace ostrilo;

constexpr int kSide = 1000;  // kSide x kSide cells of 0.1 mm
constexpr double kPitch = 1e-4;

struct Fixture {
    std::shared_ptr<const BoardData> board;
    std::shared_ptr<const SimulationConfig> config;
    std::shared_ptr<Results> results;
};

inline std::shared_ptr<Network> zone_network(int side) {
    auto nw = std::make_shared<Network>();
    nw->cells.reserve(std::size_t(side) * side);
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i)
            nw->cells.push_back({.polygon = make_box(i * kPitch, j * kPitch, (i + 1) * kPitch, (j + 1) * kPitch),
                                 .layer = 0, .x = (i + 0.5) * kPitch, .y = (j + 0.5) * kPitch,
                                 .thickness = 35e-6, .net = "VCC"});
    const Eigen::Index e = 2 * Eigen::Index(side) * (side - 1);
    nw->edges.resize(e, 2);
    Eigen::Index k = 0;
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            const std::int64_t c = std::int64_t(j) * side + i;
            if (i + 1 < side) nw->edges.row(k++) << c, c + 1;
            if (j + 1 < side) nw->edges.row(k++) << c, c + side;
        }
    nw->kinds.assign(std::size_t(e), "copper_x");
    nw->item_ids.assign(std::size_t(e), "z1:0");
    nw->resistance = RealArray::Constant(e, 1e-3);
    nw->length = RealArray::Constant(e, kPitch);
    nw->mesh_size = kPitch;
    return nw;
}

// The zone of side x side cells of kPitch, its board and set-up.
inline Fixture make_fixture(int side) {
    Fixture x;
    const double edge = side * kPitch;
    auto b = std::make_shared<BoardData>();
    b->layers = {{.id = 0, .name = "F.Cu"}};
    b->nets = {"VCC"};
    b->items.push_back(
        {.id = "z1:0", .kind = CopperKind::Zone, .net = "VCC", .layer = 0, .polygon = make_box(0, 0, edge, edge)});
    b->outline = make_box(0, 0, edge, edge);
    // A source at one corner and a load near the other, so the markers draw.
    b->contacts.push_back({.id = "c1", .label = "J1.1", .net = "VCC", .x = 0.002, .y = 0.002, .layers = {0}});
    b->contacts.push_back(
        {.id = "c2", .label = "U1.1", .net = "VCC", .x = edge - 0.002, .y = edge - 0.002, .layers = {0}});
    x.board = b;
    auto config = std::make_shared<SimulationConfig>();
    config->sources.push_back({.name = "S1", .contact = "c1", .voltage = 3.3});
    config->loads.push_back({.name = "L1", .contact = "c2", .current = 2.0});
    x.config = config;
    auto r = std::make_shared<Results>();
    r->network = zone_network(side);
    const Eigen::Index n = Eigen::Index(side) * side;
    const Eigen::Index e = r->network->edges.rows();
    r->voltage.resize(n);
    r->cell_density.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        r->voltage[i] = 3.3 - 1e-3 * std::sin(i * 0.37);
        r->cell_density[i] = 1e8 * (1.5 + std::sin(i * 1.618));
    }
    r->cell_current = RealArray::Constant(n, 0.1);
    r->cell_loss = RealArray::Constant(n, 1e-6);
    r->jx = r->cell_density;
    r->jy = RealArray::Zero(n);
    r->branch_current = RealArray::Constant(e, 0.05);
    r->branch_density = RealArray::Constant(e, 1e8);
    r->branch_loss = RealArray::Constant(e, 1e-7);
    r->reference_voltage = 3.3;
    r->load_currents = {2.0};
    r->load_voltages = {3.29};
    x.results = r;
    return x;
}

inline const Fixture& fixture() {
    static const Fixture f = make_fixture(kSide);
    return f;
}

}  // namespace viewer_bench
