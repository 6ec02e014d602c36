// The mesh pass as its stages: the net's copper chosen and checked, layer
// unions, grids and cells, planar branches, contact terminals and via
// barrels, and the network made of them. Each stage lives in src/ostrilo/mesh/.
#include "ostrilo/mesh.hpp"

#include <chrono>

#include "ostrilo/mesh/cells.hpp"
#include "ostrilo/mesh/network.hpp"
#include "ostrilo/mesh/planar.hpp"
#include "ostrilo/mesh/selection.hpp"
#include "ostrilo/mesh/terminals.hpp"
#include "ostrilo/mesh/unions.hpp"
#include "ostrilo/heap.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {

using namespace meshing;

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

MeshPass::MeshPass(const BoardData& board, const SimulationConfig& config, const Progress& progress,
                   const Cancel& cancel, const std::vector<GradientPoint>& gradient_points, unsigned threads)
    : s_(std::make_unique<State>(board, config, progress, cancel, gradient_points, threads)) {}

MeshPass::~MeshPass() = default;

void MeshPass::add_branch(std::int64_t a, std::int64_t b, double area, double length, const std::string& kind,
                          const std::string& item_id) {
    append_branch(s_->branches, a, b, area, length, kind, item_id);
}

Network MeshPass::run() {
    State& s = *s_;
    const SimulationConfig& config = s.config;
    const BoardData& board = s.board;
    const std::string& net = config.power_net;

    // Entry, checks, pitch.
    const double rho = validate_config(config);
    const double started = now();
    check_cancel(s.cancel);
    const CopperSelection selection = select_copper(board, net);
    const std::map<int, const Layer*> layers = layer_lookup(board);
    check_copper(selection.items, layers, net);
    s.warnings = selection_warnings(board, net, selection);
    const double m = mesh_pitch(config, selection.items, s.warnings);
    s.warnings.emplace_back(
        "Rectangular cut cells approximate curved/oblique boundaries. Zone necks and contact crowding require "
        "mesh-convergence checks.");
    const double epsilon = std::max(m * 1e-9, 1e-15);

    // Layer unions.
    const unsigned threads = thread_count(s.threads);
    LayerUnions unions =
        unite_layers(selection.items, layers, config, s.gradient_points, threads, s.progress, s.cancel);
    s.timings.push_back({"union_seconds", now() - started});
    double clipping_started = now();

    // Grids and cells.
    const CutSettings settings{board, config, s.gradient_points, m, epsilon, threads, s.progress, s.cancel};
    {
        const WholeThreadHeaps whole;
        s.mesh = cut_cells(std::move(unions), layers, settings, s.warnings);
    }

    // Planar branches.
    s.timings.push_back({"clipping_and_identity_seconds", now() - clipping_started});
    double graph_started = now();
    report_progress(s.progress, "Connecting shared copper faces", 0.5);
    s.branches = planar_branches(s.mesh, config.adaptive, threads, s.cancel);
    s.timings.push_back({"graph_seconds", now() - graph_started});

    // Contact terminals and via barrels: the barrels are made ready here,
    // found side by side with the contacts, and filed after the contacts'
    // labels are settled.
    double contacts_started = now();
    const BarrelSetup barrels = prepare_barrels(board, config, s.mesh, s.branches, s.warnings, threads, s.cancel);
    FoundTerminals found = find_terminals(s.mesh, board, barrels, config, threads, s.cancel);
    file_contacts(found.tied, config, board, s.terminals);
    file_barrels(barrels, found.found, found.barrel_failed, config, s.branches, s.terminals.spread_ends, s.warnings);

    // The network.
    check_cancel(s.cancel);
    s.timings.push_back({"contacts_and_vias_seconds", now() - contacts_started});
    report_progress(s.progress,
                    "Network: " + thousands(static_cast<std::int64_t>(s.mesh.cells.size())) + " nodes, " +
                        thousands(static_cast<std::int64_t>(s.branches.edges.size())) + " branches",
                    0.65);
    // The cell indexes go first, so that they and the arrays never all live
    // at once.
    s.mesh.layers.clear();
    std::vector<char>().swap(s.mesh.full);
    return assemble_network(std::move(s.mesh.cells), std::move(s.branches), rho, std::move(s.terminals), m,
                            s.warnings, std::move(s.timings), threads, s.cancel);
}

// --- entry points -------------------------------------------------------------------------

Network build_network(const BoardData& board, const SimulationConfig& config, const Progress& progress,
                      const Cancel& cancel, const std::vector<GradientPoint>& gradient_points, unsigned threads) {
    MeshPass pass(board, config, progress, cancel, gradient_points, threads);
    return pass.run();
}

}  // namespace ostrilo
