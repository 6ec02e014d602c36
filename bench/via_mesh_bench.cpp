// Meshing time against the number of vias: one net on two layers, a plane on
// each, joined by an n x n array of through vias (land 0.6 mm, drill 0.3 mm,
// 1 mm apart), each with its land copper and its via contact, as board input
// makes them. Time should grow about linearly with the vias. The second
// argument is the number of meshing threads (0: the machine's cores, at most
// 8); the network is the same for every number.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "ostrilo/mesh.hpp"

namespace {

using namespace ostrilo;

constexpr double MM = 1e-3;

BoardData via_array(int side) {
    BoardData board;
    board.layers = {Layer{0, "F.Cu", 35e-6, 0.0175 * MM}, Layer{31, "B.Cu", 35e-6, 1.5625 * MM}};
    const double extent = side * 1.0 * MM;
    // The holes are disjoint and inside the plane: its rings are the board's
    // edge and the drill circles as they are (an overlay of 100,000 holes
    // would take longer than the meshing measured).
    std::vector<std::vector<Pt>> holes;
    for (int iy = 0; iy < side; ++iy)
        for (int ix = 0; ix < side; ++ix)
            holes.push_back(exterior_points(buffer(make_point((ix + 0.5) * MM, (iy + 0.5) * MM), 0.15 * MM, 6)));
    Geom drilled = make_polygon({{0, 0}, {extent, 0}, {extent, extent}, {0, extent}}, holes);
    for (int layer : {0, 31}) {
        CopperItem plane;
        plane.id = "plane:" + std::to_string(layer);
        plane.kind = CopperKind::Zone;
        plane.net = "GND";
        plane.layer = layer;
        plane.polygon = drilled;
        board.items.push_back(plane);
    }
    for (int iy = 0; iy < side; ++iy)
        for (int ix = 0; ix < side; ++ix) {
            const double x = (ix + 0.5) * MM, y = (iy + 0.5) * MM;
            const std::string id = "v" + std::to_string(iy * side + ix);
            Geom land = difference(buffer(make_point(x, y), 0.3 * MM, 6), buffer(make_point(x, y), 0.15 * MM, 6));
            for (int layer : {0, 31}) {
                CopperItem item;
                item.id = id + ":" + std::to_string(layer);
                item.kind = CopperKind::Via;
                item.net = "GND";
                item.layer = layer;
                item.polygon = land;
                board.items.push_back(item);
            }
            Via via;
            via.id = id;
            via.net = "GND";
            via.x = x;
            via.y = y;
            via.diameter = 0.6 * MM;
            via.drill = 0.3 * MM;
            via.layers = {0, 31};
            board.vias.push_back(via);
            Contact contact;
            contact.id = id;
            contact.label = id;
            contact.kind = "via";
            contact.net = "GND";
            contact.x = x;
            contact.y = y;
            contact.layers = {0, 31};
            contact.item_ids = {id + ":0", id + ":31"};
            board.contacts.push_back(contact);
        }
    return board;
}

void BM_MeshViaArray(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    const unsigned threads = static_cast<unsigned>(state.range(1));
    const BoardData board = via_array(side);
    SimulationConfig config;
    config.power_net = "GND";
    config.return_net = "VCC";
    config.mesh_size = 0.5 * MM;
    config.max_nodes = 100000000;
    Source source;
    source.name = "S1";
    source.contact = "v0";
    config.sources = {source};
    std::size_t nodes = 0;
    std::vector<std::pair<std::string, double>> timings;
    for (auto _ : state) {
        Network network = build_network(board, config, {}, {}, {}, threads);
        nodes = network.node_count();
        timings = network.timings;
        benchmark::DoNotOptimize(network);
    }
    // The stages' own clocks show which one grows faster than the vias.
    for (const auto& [name, seconds] : timings) state.counters[name] = seconds;
    state.counters["vias"] = static_cast<double>(side) * side;
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["threads"] = thread_count(threads);
}
BENCHMARK(BM_MeshViaArray)
    ->Args({25, 0})
    ->Args({50, 0})
    ->Args({100, 0})
    ->Args({316, 0})
    ->Args({316, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
