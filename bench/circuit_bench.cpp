// The differential circuit solve on a real board: the GND/VCC pair of
// pic_programmer meshed at 0.25 mm as a finite return network. Compares the
// first (linear) solve with the damped Newton iterations of a constant-power
// load: counters give the Newton iterations, the wall time per iteration and
// the factorisation time per Newton step against the first factorised solve.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ostrilo/cache.hpp"
#include "ostrilo/circuit.hpp"
#include "ostrilo/intake.hpp"

namespace {

using namespace ostrilo;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Case {
    SimulationConfig config;
    std::shared_ptr<const Network> network;
};

const Contact* nearest(const BoardData& board, const std::string& net, double x, double y, bool farthest) {
    const Contact* best = nullptr;
    double best_d = 0.0;
    for (const Contact& c : board.contacts) {
        if (c.net != net) continue;
        const double d = std::hypot(c.x - x, c.y - y);
        if (best == nullptr || (farthest ? d > best_d : d < best_d)) best = &c, best_d = d;
    }
    return best;
}

// Source on the first VCC pad, load on the VCC pad farthest from it; each
// returns through the GND pad nearest to it.
const Case& board_case() {
    static const Case c = [] {
        const BoardData board = read_board_file(std::string(OSTRILO_TEST_DATA) + "/boards/pic_programmer.kicad_pcb");
        Case out;
        out.config.power_net = "VCC";
        out.config.return_net = "GND";
        out.config.ideal_ground = false;
        out.config.mesh_size = 0.25e-3;
        out.config.max_nodes = 1000000;
        const Contact* first = nearest(board, "VCC", 0, 0, false);
        const Contact* far = nearest(board, "VCC", first->x, first->y, true);
        Source s;
        s.name = "VIN";
        s.contact = first->id;
        s.return_contact = nearest(board, "GND", first->x, first->y, false)->id;
        s.voltage = 5.0;
        s.resistance = 0.05;
        s.max_current = 10.0;
        out.config.sources = {s};
        Load l;
        l.name = "U";
        l.contact = far->id;
        l.return_contact = nearest(board, "GND", far->x, far->y, false)->id;
        l.kind = LOAD_CONSTANT_POWER;
        l.power = 5.0;
        out.config.loads = {l};
        out.network = std::make_shared<const Network>(build_loop_network(board, out.config));
        return out;
    }();
    return c;
}

// Argument 0: the factorisation library's default options; 1: the options
// suited to symmetric conductance systems.
struct FactorChoice {
    explicit FactorChoice(const benchmark::State& state) : saved(factor_options()) {
        if (state.range(0) == 1) set_factor_options(symmetric_factor_options());
    }
    ~FactorChoice() { set_factor_options(saved); }
    FactorOptions saved;
};

void BM_FirstLinearSolve(benchmark::State& state) {
    const Case& c = board_case();
    const FactorChoice choice(state);
    SimulationConfig config = c.config;
    config.loads[0].kind = LOAD_CONSTANT_CURRENT;
    config.loads[0].current = 1.0;
    double factor = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        clear_caches();
        state.ResumeTiming();
        const Results r = solve_circuit(c.network, config);
        factor = r.stats["factor_seconds"].get<double>();
    }
    state.counters["nodes"] = static_cast<double>(c.network->cells.size());
    state.counters["first_solve_factor_s"] = factor;
}

void BM_ConstantPowerSolve(benchmark::State& state) {
    const Case& c = board_case();
    const FactorChoice choice(state);
    double iterations = 0, per_iteration = 0, factor = 0;
    for (auto _ : state) {
        state.PauseTiming();
        clear_caches();
        state.ResumeTiming();
        std::vector<double> stamps;
        const Results r = solve_circuit(c.network, c.config, [&](const std::string& m, double) {
            if (m.rfind("Nonlinear iteration", 0) == 0) stamps.push_back(now());
        });
        iterations = static_cast<double>(r.stats["iterations"].get<std::int64_t>());
        factor = r.stats["factor_seconds"].get<double>();
        per_iteration =
            stamps.size() >= 2 ? (stamps.back() - stamps.front()) / static_cast<double>(stamps.size() - 1) : 0.0;
    }
    state.counters["nodes"] = static_cast<double>(c.network->cells.size());
    state.counters["newton_iterations"] = iterations;
    state.counters["wall_per_later_iteration_s"] = per_iteration;
    state.counters["factor_s_all_solves"] = factor;
}

BENCHMARK(BM_FirstLinearSolve)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ConstantPowerSolve)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
