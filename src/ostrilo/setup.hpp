// The records of a set-up: the sources, the loads and the analysis settings.
// Plain data with defaults; no checks on construction (validation lives in
// materials).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrilo/fields.hpp"

namespace ostrilo {

// solve() compares Load::kind with these by text: a single load of another kind than
// LOAD_CONSTANT_CURRENT sends the whole run to solve_circuit.
inline constexpr const char* LOAD_CONSTANT_CURRENT = "Constant Current";
inline constexpr const char* LOAD_CONSTANT_RESISTANCE = "Constant Resistance";
inline constexpr const char* LOAD_CONSTANT_POWER = "Constant Power";

struct Source {
    std::string name;
    std::string contact;
    double voltage = 5.0;
    double resistance = 0.025;
    // When set, assemble() takes the series resistance as 0 whatever the resistance field holds.
    // Two ideal sources with the same contact nodes and weights are refused there, as their
    // separate currents would be indeterminate.
    bool ideal = false;
    // Compared with the magnitude of the solved current, in amperes; exceeding it adds a warning
    // and does not limit the source.
    double max_current = 2.0;
    std::string return_contact;
    bool operator==(const Source&) const = default;
};

// Passes the fields in declaration order. A field added to the struct must be added here too, or
// visitors miss it while operator== still compares it.
template <RecordOf<Source> R, typename F>
void visit_fields(R& r, F&& f) {
    f("name", r.name);
    f("contact", r.contact);
    f("voltage", r.voltage);
    f("resistance", r.resistance);
    f("ideal", r.ideal);
    f("max_current", r.max_current);
    f("return_contact", r.return_contact);
}

struct Load {
    std::string name;
    std::string contact;
    // The only one of the three load quantities that the ideal-ground solve reads. At a 5 V supply
    // the defaults describe the same load: 5 / 2.5 = 2 A and 5 * 2 = 10 W.
    double current = 2.0;
    std::string return_contact;
    std::string kind = LOAD_CONSTANT_CURRENT;
    double resistance = 2.5;
    double power = 10.0;
    bool operator==(const Load&) const = default;
};

template <RecordOf<Load> R, typename F>
void visit_fields(R& r, F&& f) {
    f("name", r.name);
    f("contact", r.contact);
    f("current", r.current);
    f("return_contact", r.return_contact);
    f("kind", r.kind);
    f("resistance", r.resistance);
    f("power", r.power);
}

struct SimulationConfig {
    std::string power_net = "VCC";
    std::string return_net = "GND";
    bool ideal_ground = true;
    // Order matters: the first source gives the run's reference voltage, and the first on each
    // copper island anchors that island's drop.
    std::vector<Source> sources;
    std::vector<Load> loads;
    // In metres, so 0.5 mm by default; adaptive refinement points on one net and layer lie more
    // than twice this apart.
    double mesh_size = 0.0005;
    std::int64_t max_nodes = 150000;
    double copper_thickness = 3.5e-05;
    double via_plating = 2.5e-05;
    double board_thickness = 0.0016;
    double temperature = 20.0;
    double rho20 = 1.724e-08;
    double alpha = 0.00393;
    // The solver's checks raise this to at least 1e-12. The nodal residual is relative to a
    // current scale of at least 1 A, and the balance checks allow ten times as much.
    double tolerance = 1e-08;
    double drop_limit_percent = 5.0;
    // In A/m², so the default is 200 A/mm²; passing it only adds a warning.
    double density_limit = 200000000.0;
    double via_current_limit = 2.0;
    // Makes analyze() solve a first mesh and rebuild it around the steepest gradients when the
    // mesh is not served from the cache.
    bool adaptive = false;
    std::int64_t adaptive_levels = 3;
    std::int64_t nonlinear_max_iterations = 60;
    double nonlinear_tolerance = 1e-08;
    double minimum_load_voltage = 0.2;
    bool operator==(const SimulationConfig&) const = default;
};

template <RecordOf<SimulationConfig> R, typename F>
void visit_fields(R& r, F&& f) {
    f("power_net", r.power_net);
    f("return_net", r.return_net);
    f("ideal_ground", r.ideal_ground);
    f("sources", r.sources);
    f("loads", r.loads);
    f("mesh_size", r.mesh_size);
    f("max_nodes", r.max_nodes);
    f("copper_thickness", r.copper_thickness);
    f("via_plating", r.via_plating);
    f("board_thickness", r.board_thickness);
    f("temperature", r.temperature);
    f("rho20", r.rho20);
    f("alpha", r.alpha);
    f("tolerance", r.tolerance);
    f("drop_limit_percent", r.drop_limit_percent);
    f("density_limit", r.density_limit);
    f("via_current_limit", r.via_current_limit);
    f("adaptive", r.adaptive);
    f("adaptive_levels", r.adaptive_levels);
    f("nonlinear_max_iterations", r.nonlinear_max_iterations);
    f("nonlinear_tolerance", r.nonlinear_tolerance);
    f("minimum_load_voltage", r.minimum_load_voltage);
}

}  // namespace ostrilo
