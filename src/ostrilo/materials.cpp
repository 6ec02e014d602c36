/*
 * Guards the numbers of an analysis and derives copper resistivity, barrel area and resistances
 * from them. The guards return the value they accept, so a formula can check an input and use it
 * in one expression; a refused value throws AnalysisError with the caller's name for it at the
 * head of the sentence. Set-up validation stops at the first broken rule, so the order of its
 * checks decides which sentence the user sees. It ends by computing the resistivity at the
 * set-up's temperature, through the same guards.
 */
#include "ostrilo/materials.hpp"

#include <cmath>
#include <numbers>

#include "ostrilo/text.hpp"

namespace ostrilo {

// --- errors, progress and cancellation -----------------------------------------------

void check_cancel(const Cancel& cancel) {
    if (cancel.requested()) throw AnalysisCancelled();
}

void report_progress(const Progress& progress, const std::string& message, double fraction) {
    if (progress) progress(message, fraction);
}

// --- number guards and copper formulas ------------------------------------------------

namespace {

[[noreturn]] void not_finite(const std::string& name) { throw AnalysisError(name + " must be a finite number."); }

// A loose value as a double, or nothing when it is missing or not a number.
std::optional<double> to_double(const LooseNumber& value) {
    // Missing values and text that parse_real cannot read come out as nothing, while a boolean
    // counts as 1 or 0. An infinite or NaN double still passes here; finite refuses it afterwards.
    struct Visitor {
        std::optional<double> operator()(std::monostate) const { return std::nullopt; }
        std::optional<double> operator()(double v) const { return v; }
        std::optional<double> operator()(std::int64_t v) const { return static_cast<double>(v); }
        std::optional<double> operator()(bool v) const { return v ? 1.0 : 0.0; }
        std::optional<double> operator()(const std::string& v) const { return parse_real(v); }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace

double finite(double value, const std::string& name) {
    if (!std::isfinite(value)) not_finite(name);
    return value;
}

double finite(const LooseNumber& value, const std::string& name) {
    const auto converted = to_double(value);
    if (!converted) not_finite(name);
    // The dereferenced value is a plain double, so this picks the other overload and does not
    // recurse.
    return finite(*converted, name);
}

double positive(double value, const std::string& name) {
    // Must come before the comparison: NaN <= 0.0 is false, so NaN would otherwise pass as
    // positive.
    finite(value, name);
    // Also refuses -0.0, which compares equal to zero.
    if (value <= 0.0) throw AnalysisError(name + " must be greater than zero.");
    return value;
}

double positive(const LooseNumber& value, const std::string& name) { return positive(finite(value, name), name); }

double resistivity(double temperature, double rho20, double alpha) {
    positive(rho20, "Copper resistivity at 20 C");
    finite(alpha, "Temperature coefficient");
    finite(temperature, "Copper temperature");
    // The result is guarded too, because a valid temperature can still drive the linear factor to
    // zero or below. With alpha 0.00393 that happens at about -234.5 C, well above absolute zero.
    // At 70 C the factor is 1 + 0.00393 * 50 = 1.1965, which turns 1.724e-08 into about 2.063e-08.
    return positive(rho20 * (1.0 + alpha * (temperature - REFERENCE_TEMPERATURE)), "Temperature-adjusted resistivity");
}

double barrel_area(double drill, double plating) {
    positive(drill, "Finished via drill");
    positive(plating, "Via plating thickness");
    // The ring between radius drill / 2 and drill / 2 + plating, with the difference of squares
    // multiplied out. A 0.3 mm drill with 0.025 mm plating gives pi * 0.025 * 0.325, about 0.0255
    // square mm.
    return std::numbers::pi * plating * (drill + plating);
}

double trace_resistance(double length, double width, double thickness, double rho) {
    const double r = positive(rho, "Resistivity");
    const double l = positive(length, "Conductor length");
    const double w = positive(width, "Conductor width");
    const double t = positive(thickness, "Copper thickness");
    // Only the ratio of length to width counts: any square of 35 um copper at 1.724e-08 ohm m has
    // about 0.49 milliohm.
    return r * l / (w * t);
}

double arc_length(double radius, double sweep_radians) {
    const double r = positive(radius, "Arc radius");
    // The sign of the sweep is dropped, so both directions give the same length. A zero sweep
    // gives zero, which trace_resistance would refuse as a length.
    return r * std::fabs(finite(sweep_radians, "Arc sweep"));
}

double via_resistance(double length, double drill, double plating, double rho) {
    const double r = positive(rho, "Resistivity");
    const double l = positive(length, "Via length");
    // Drill and plating are checked inside barrel_area.
    return r * l / barrel_area(drill, plating);
}

// --- set-up validation ---------------------------------------------------------------

double validate_config(const SimulationConfig& config) {
    // The switches are booleans and the counts integers by type, so the kind
    // rules hold by construction; the value rules follow in their fixed order.
    if (!config.ideal_ground) {
        // One flag covers both lists, so the sentence names no particular source or load. Empty
        // lists pass here; a set-up without sources is refused further down.
        bool missing = false;
        for (const auto& s : config.sources) missing = missing || s.return_contact.empty();
        for (const auto& l : config.loads) missing = missing || l.return_contact.empty();
        if (missing) throw AnalysisError("Finite return requires a GND return contact for every source and load.");
    }
    if (config.adaptive_levels < 1) throw AnalysisError("adaptive_levels must be a positive integer.");
    if (config.nonlinear_max_iterations < 1)
        throw AnalysisError("nonlinear_max_iterations must be a positive integer.");
    if (config.adaptive_levels > 8) throw AnalysisError("Adaptive refinement is limited to eight levels.");
    if (positive(config.nonlinear_tolerance, "Nonlinear tolerance") >= 1.0)
        throw AnalysisError("Nonlinear tolerance must be less than one.");
    positive(config.minimum_load_voltage, "Minimum constant-power load voltage");
    if (config.power_net.empty()) throw AnalysisError("Select a power net.");
    if (config.return_net == config.power_net) throw AnalysisError("Power and return nets must be different.");
    // Only a lower bound of zero here: meshing estimates node counts in
    // floating point, so a tiny pitch gives a huge estimate, not a fault.
    positive(config.mesh_size, "Mesh size");
    positive(static_cast<double>(config.max_nodes), "Maximum nodes");
    positive(config.copper_thickness, "ASSUMED copper thickness");
    positive(config.via_plating, "ASSUMED via plating");
    positive(config.board_thickness, "ASSUMED board thickness");
    if (positive(config.tolerance, "Solver tolerance") >= 1.0)
        throw AnalysisError("Solver tolerance must be less than one.");
    positive(config.drop_limit_percent, "Voltage drop warning limit");
    positive(config.density_limit, "Current density warning limit");
    positive(config.via_current_limit, "Via current warning limit");
    if (config.sources.empty()) throw AnalysisError("Define at least one source.");

    for (const auto& s : config.sources) {
        const std::string who = "Source " + s.name;
        finite(s.voltage, who + " voltage");
        positive(s.max_current, who + " maximum current");
        const double r = finite(s.resistance, who + " resistance");
        // Zero passes only with the ideal flag, a negative value never does, and a positive one
        // passes with or without the flag.
        if (r < 0.0 || (r == 0.0 && !s.ideal))
            throw AnalysisError(who +
                                ": finite source resistance must be positive; zero resistance requires explicit "
                                "Ideal Source.");
    }
    for (const auto& l : config.loads) {
        const std::string who = "Load " + l.name;
        // Checked for every kind of load, so a constant-resistance or constant-power load also
        // needs a finite, nonnegative current.
        if (finite(l.current, who + " current") < 0.0)
            throw AnalysisError(who + ": constant-current demand must be nonnegative.");
        if (l.kind == LOAD_CONSTANT_RESISTANCE) {
            positive(l.resistance, who + " resistance");
        } else if (l.kind == LOAD_CONSTANT_POWER) {
            if (finite(l.power, who + " power") < 0.0) throw AnalysisError(who + " power must be nonnegative.");
        } else if (l.kind != LOAD_CONSTANT_CURRENT) {
            throw AnalysisError(who + ": unknown load equation.");
        }
    }
    if (finite(config.temperature, "Copper temperature") <= -273.15)
        throw AnalysisError("Copper temperature must exceed absolute zero (-273.15 C).");
    // The base resistivity and the temperature coefficient are checked only in this call.
    return resistivity(config.temperature, config.rho20, config.alpha);
}

}  // namespace ostrilo
