// End-to-end DC analysis speed: the GND net of the four-layer ColdFire kit
// board with one source and four loads, at 0.25 mm and 0.1 mm pitch, split
// into board read, meshing, assembly, factorisation and reconstruction; and
// the bare ideal-ground solve of a synthetic plane of about a million nodes.
// The solve orders its columns by minimum degree on A'+A itself; each
// benchmark runs under both process-wide pivoting choices (argument 0: the
// library's default partial pivoting; 1: symmetric mode, diagonal pivots).
//
//   solver_bench --benchmark_filter=Pic     (a real board that fits anywhere)
//   solver_bench --benchmark_filter=Coldfire (4.4 million nodes; needs a large machine)
//   solver_bench --benchmark_filter=Plane   (the synthetic plane)
//   solver_bench --benchmark_filter=EndToEnd (a 20 x 5 mm plane and the
//                                              programmer's VCC at 0.0625 mm)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_clock.hpp"
#include "ostrilo/cache.hpp"
#include "ostrilo/geom.hpp"
#include "ostrilo/intake.hpp"
#include "ostrilo/mesh.hpp"
#include "ostrilo/solver.hpp"
#include "end_fed_plane.hpp"

namespace ostrilo {
namespace {

using bench::now;

// What each solve of the analysis is given: the default options, or the
// symmetric ones.
SolveProbe pivoting(int which) {
    SolveProbe probe;
    if (which != 0) probe.factor = [](FactorHint& hint) { hint.options = symmetric_factor_options(); };
    return probe;
}

// One connector pin as the source and four IC pins, spread through the
// sorted labels, as the loads; every terminal on `net`.
SimulationConfig board_setup(const BoardData& board, const std::string& net, double pitch) {
    std::vector<const Contact*> connectors, chips;
    for (const Contact& c : board.contacts) {
        if (c.net != net || c.kind != "pad") continue;
        const char first = c.label.empty() ? ' ' : c.label[0];
        if (first == 'J' || first == 'P') connectors.push_back(&c);
        if (first == 'U') chips.push_back(&c);
    }
    auto by_label = [](const Contact* a, const Contact* b) { return a->label < b->label; };
    std::stable_sort(connectors.begin(), connectors.end(), by_label);
    std::stable_sort(chips.begin(), chips.end(), by_label);
    SimulationConfig config;
    config.power_net = net;
    config.return_net = net == "GND" ? "VCC" : "GND";  // unused under an ideal ground
    config.mesh_size = pitch;
    config.max_nodes = 20000000;
    Source s;
    s.name = "supply";
    s.contact = connectors.empty() ? chips.front()->id : connectors.front()->id;
    s.max_current = 100.0;
    config.sources = {s};
    for (int k = 0; k < 4 && !chips.empty(); ++k) {
        Load l;
        l.name = "U" + std::to_string(k + 1);
        l.contact = chips[chips.size() * k / 4]->id;
        l.current = 0.5;
        config.loads.push_back(l);
    }
    return config;
}

void board_gnd(benchmark::State& state, const std::string& file) {
    const double pitch = state.range(0) / 1e6;  // micrometres -> metres
    const SolveProbe probe = pivoting(static_cast<int>(state.range(1)));
    const std::string path = std::string(OSTRILO_TEST_DATA) + "/boards/" + file;
    double read = 0, mesh = 0, assembly = 0, factor = 0, reconstruction = 0, total = 0, nodes = 0;
    for (auto _ : state) {
        clear_caches();
        const double t0 = now();
        BoardData board = read_board_file(path);
        const double t1 = now();
        const SimulationConfig config = board_setup(board, "GND", pitch);
        Results r;
        try {
            r = analyze(board, config, {}, {}, probe);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        const double t2 = now();
        read += t1 - t0;
        total += t2 - t0;
        mesh += r.stats["mesh_seconds"].get<double>();
        assembly += r.stats["matrix_assembly_seconds"].get<double>();
        factor += r.stats["factor_seconds"].get<double>();
        reconstruction += r.stats["reconstruction_seconds"].get<double>();
        nodes = r.stats["nodes"].get<double>();
        benchmark::DoNotOptimize(r.voltage.data());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["nodes"] = nodes;
    state.counters["read_s"] = read / n;
    state.counters["mesh_s"] = mesh / n;
    state.counters["assembly_s"] = assembly / n;
    state.counters["factor_s"] = factor / n;
    state.counters["reconstruct_s"] = reconstruction / n;
    state.counters["total_s"] = total / n;
    state.counters["nodes_per_s"] = nodes / (total / n);
}
// The ColdFire GND net refines to its narrowest tracks (about 0.067 mm)
// whatever the pitch asked for: some 4.4 million nodes, and more memory
// than a small machine has. Run it on its own.
void BM_ColdfireGnd(benchmark::State& state) { board_gnd(state, "kit-dev-coldfire-xilinx_5213.kicad_pcb"); }
BENCHMARK(BM_ColdfireGnd)
    ->ArgsProduct({{250, 100}, {0, 1}})
    ->ArgNames({"pitch_um", "symmetric"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The same pipeline on the two-layer programmer board's GND net.
void BM_PicProgrammerGnd(benchmark::State& state) { board_gnd(state, "pic_programmer.kicad_pcb"); }
BENCHMARK(BM_PicProgrammerGnd)
    ->ArgsProduct({{250, 100}, {0, 1}})
    ->ArgNames({"pitch_um", "symmetric"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// A side x side plane of 35 um copper, 0.1 mm cells, fed along one edge and
// drained at four inner points.
std::shared_ptr<const Network> plane(int side) {
    const double h = 1e-4, t = 35e-6, rho = 1.724e-08;
    auto net = std::make_shared<Network>();
    net->cells.resize(static_cast<std::size_t>(side) * side);
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            Cell& c = net->cells[static_cast<std::size_t>(j) * side + i];
            c.x = i * h;
            c.y = j * h;
            c.thickness = t;
            c.net = "GND";
        }
    const std::int64_t branches = 2LL * side * (side - 1);
    net->edges.resize(branches, 2);
    net->resistance.resize(branches);
    net->area.resize(branches);
    net->length.resize(branches);
    std::int64_t b = 0;
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            const std::int64_t here = static_cast<std::int64_t>(j) * side + i;
            for (int axis = 0; axis < 2; ++axis) {
                if ((axis == 0 && i + 1 == side) || (axis == 1 && j + 1 == side)) continue;
                net->edges(b, 0) = here;
                net->edges(b, 1) = axis == 0 ? here + 1 : here + side;
                net->resistance[b] = rho / t;
                net->area[b] = h * t;
                net->length[b] = h;
                net->kinds.push_back(axis == 0 ? "copper_x" : "copper_y");
                net->item_ids.push_back("zone");
                ++b;
            }
        }
    net->contact_nodes["J1"] = 0;
    for (int j = 0; j < side; ++j) net->contact_weights["J1"].emplace_back(static_cast<std::int64_t>(j) * side, 1.0 / side);
    const int at[4][2] = {{side / 4, side / 4}, {3 * side / 4, side / 4}, {side / 4, 3 * side / 4}, {3 * side / 4, 3 * side / 4}};
    for (int k = 0; k < 4; ++k)
        net->contact_nodes["U" + std::to_string(k + 1)] = static_cast<std::int64_t>(at[k][1]) * side + at[k][0];
    net->mesh_size = h;
    return net;
}

void BM_PlaneSolve(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    const SolveProbe probe = pivoting(static_cast<int>(state.range(1)));
    auto net = plane(side);
    SimulationConfig config;
    config.power_net = "GND";
    config.return_net = "VCC";
    Source s;
    s.name = "J1";
    s.contact = "J1";
    s.max_current = 100.0;
    config.sources = {s};
    for (int k = 0; k < 4; ++k) {
        Load l;
        l.name = l.contact = "U" + std::to_string(k + 1);
        l.current = 1.0;
        config.loads.push_back(l);
    }
    double assembly = 0, factor = 0, reconstruction = 0, total = 0;
    for (auto _ : state) {
        clear_caches();
        Results r = solve(net, config, {}, {}, probe);
        assembly += r.stats["matrix_assembly_seconds"].get<double>();
        factor += r.stats["factor_seconds"].get<double>();
        reconstruction += r.stats["reconstruction_seconds"].get<double>();
        total += r.stats["solve_seconds"].get<double>();
    }
    state.counters["cholesky"] = static_cast<double>(cached_cholesky_count());
    const double n = static_cast<double>(state.iterations());
    state.counters["nodes"] = static_cast<double>(side) * side;
    state.counters["assembly_s"] = assembly / n;
    state.counters["factor_s"] = factor / n;
    state.counters["reconstruct_s"] = reconstruction / n;
    state.counters["solve_s"] = total / n;
    state.counters["nodes_per_s"] = static_cast<double>(side) * side / (total / n);
}
BENCHMARK(BM_PlaneSolve)
    ->ArgsProduct({{300, 1000}, {0, 1}})
    ->ArgNames({"side", "symmetric"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// --- small cases end to end: start-up costs count here ----------------------------------

// Splits one analyze call into its stages; the board is read outside.
void report_stages(benchmark::State& state, const BoardData& board, const SimulationConfig& config) {
    double mesh = 0, assembly = 0, factor = 0, reconstruction = 0, solve_total = 0, total = 0, nodes = 0;
    for (auto _ : state) {
        clear_caches();
        const double t0 = now();
        Results r;
        try {
            r = analyze(board, config);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        total += now() - t0;
        mesh += r.stats["mesh_seconds"].get<double>();
        assembly += r.stats["matrix_assembly_seconds"].get<double>();
        factor += r.stats["factor_seconds"].get<double>();
        reconstruction += r.stats["reconstruction_seconds"].get<double>();
        solve_total += r.stats["solve_seconds"].get<double>();
        nodes = r.stats["nodes"].get<double>();
        benchmark::DoNotOptimize(r.voltage.data());
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["nodes"] = nodes;
    state.counters["mesh_s"] = mesh / n;
    state.counters["assembly_s"] = assembly / n;
    state.counters["factor_s"] = factor / n;
    state.counters["reconstruct_s"] = reconstruction / n;
    state.counters["solve_s"] = solve_total / n;
    state.counters["analyze_s"] = total / n;
}

// A 20 mm x 5 mm plane of 35 um copper between full-width pads at its ends:
// 25,600 cells at 0.0625 mm.
void BM_EndToEndStripPlane(benchmark::State& state) {
    const BoardData board = bench::end_fed_plane(20, 5, "GND");
    const SimulationConfig config = bench::end_fed_setup("GND", 0.0625e-3, 1000000);
    report_stages(state, board, config);
}
BENCHMARK(BM_EndToEndStripPlane)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The programmer board's VCC from the jumper JP1.1 to the controller's U2.14
// at 0.0625 mm (about 49,000 nodes).
void BM_EndToEndPicProgrammerVcc(benchmark::State& state) {
    const BoardData board = read_board_file(std::string(OSTRILO_TEST_DATA) + "/boards/pic_programmer.kicad_pcb");
    auto id_of = [&](const std::string& label) {
        for (const Contact& c : board.contacts)
            if (c.net == "VCC" && c.label == label) return c.id;
        return std::string();
    };
    SimulationConfig config;
    config.power_net = "VCC";
    config.return_net = "GND";
    config.mesh_size = 0.0625e-3;
    config.max_nodes = 1000000;
    Source s;
    s.name = "supply";
    s.contact = id_of("JP1.1");
    s.max_current = 100.0;
    config.sources = {s};
    Load l;
    l.name = "chip";
    l.contact = id_of("U2.14");
    l.current = 1.0;
    config.loads = {l};
    report_stages(state, board, config);
}
BENCHMARK(BM_EndToEndPicProgrammerVcc)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace ostrilo
