/*
 * Turns a set-up into the texts the pane shows and reads typed figures back into it. One table of
 * field specs drives both directions: each entry ties a key and caption to a member of
 * SimulationConfig and to the factor between the stored SI value and the figure shown. field_text
 * multiplies by that factor and read_field divides by it, so the two must stay mirror images. The
 * remaining functions are plain formatters for the accuracy presets, the assumptions and the
 * terminal lines, and hold no state.
 */
#include "gui/cockpit/setup_text.hpp"

#include <cmath>

#include "gui/cockpit/number.hpp"
#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

// Built once and shared by reference. The order is the order of the fields in the pane.
const std::vector<FieldSpec>& field_specs() {
    using C = SimulationConfig;
    // The third value is the shown figure per stored unit and must be a power of ten, since
    // decimal_exponent reduces it to an exponent. A mesh of 0.0005 m shows as 0.5 mm; a density
    // limit of 10 A/mm² is stored as 10 / 0.000001 = 1e7 A/m².
    static const std::vector<FieldSpec> specs = {
        {"mesh_size", "Mesh (mm)", 1000.0, &C::mesh_size},
        {"copper_thickness", "Copper fallback (µm) ASSUMED", 1000000.0, &C::copper_thickness},
        {"via_plating", "Via plating (µm) ASSUMED", 1000000.0, &C::via_plating},
        {"board_thickness", "Board fallback (mm) ASSUMED", 1000.0, &C::board_thickness},
        {"temperature", "Copper temperature (°C)", 1.0, &C::temperature},
        {"max_nodes", "Maximum nodes", 1.0, &C::max_nodes},
        {"tolerance", "Relative solver tolerance", 1.0, &C::tolerance},
        {"rho20", "ρ at 20 °C (Ω·m)", 1.0, &C::rho20},
        {"alpha", "Temperature coefficient (/°C)", 1.0, &C::alpha},
        {"drop_limit_percent", "Drop warning (%)", 1.0, &C::drop_limit_percent},
        {"density_limit", "Density warning (A/mm²)", 0.000001, &C::density_limit},
        {"via_current_limit", "Via current warning (A)", 1.0, &C::via_current_limit},
        {"adaptive_levels", "Maximum local refinement levels", 1.0, &C::adaptive_levels},
        {"nonlinear_max_iterations", "Power-load maximum iterations", 1.0, &C::nonlinear_max_iterations},
        {"nonlinear_tolerance", "Power-load relative residual", 1.0, &C::nonlinear_tolerance},
        {"minimum_load_voltage", "Collapse minimum load voltage (V)", 1.0, &C::minimum_load_voltage},
    };
    return specs;
}

// The member is a pointer to either a double or a 64-bit integer. Integers beyond 2^53 may be
// rounded on the way to double.
double field_value(const SimulationConfig& config, const FieldSpec& spec) {
    if (const auto* real = std::get_if<double SimulationConfig::*>(&spec.member)) return config.**real;
    return static_cast<double>(config.*std::get<std::int64_t SimulationConfig::*>(spec.member));
}

namespace {
// Rounded, not cut off: a logarithm that came out as -5.9999 would otherwise turn into -5. A scale
// of 1000 gives 3.
int decimal_exponent(double scale) { return static_cast<int>(std::lround(std::log10(scale))); }
}  // namespace

std::string field_text(const SimulationConfig& config, const FieldSpec& spec) {
    return fmt_g_scaled(field_value(config, spec), decimal_exponent(spec.scale), 9);
}

// The record is written only in the last step, so a text that is refused with ValueError leaves
// the old value in place. Pass as shown the text the field was last given, or nothing to force a
// reading.
void read_field(SimulationConfig& config, const FieldSpec& spec, const std::string& text,
                const std::optional<std::string>& shown) {
    if (shown && text == *shown) return;  // untouched: the record keeps its exact value
    const std::string label = spec.label;
    const std::optional<double> typed = parse_number(text);
    if (!typed) throw ValueError(label + " must be numeric.");
    // Divided, not multiplied by a rounded reciprocal: 25 µm reads as 2.5e-05.
    double value = *typed / spec.scale;
    // A figure past the range of a double in the field's unit may still be
    // one in SI units, as a document may hold it.
    const auto outside = [](double x) { return x != 0.0 && !std::isnormal(x); };
    // Reads the text again with the exponent applied to it when the double was too large, too
    // small or divided down to zero. For a µm field, 1e310 is past a double, but 1e304 m is not. A
    // typed 0 does not come here, and if the second reading fails the first value stays.
    if (outside(*typed) || outside(value) || (value == 0.0 && *typed != 0.0))
        value = parse_number_scaled(text, -decimal_exponent(spec.scale)).value_or(value);
    // Refuses infinity and NaN for both kinds of member, before any conversion to a whole number.
    if (!std::isfinite(value)) throw ValueError(label + " must be finite.");
    if (const auto* real = std::get_if<double SimulationConfig::*>(&spec.member)) {
        config.**real = value;
    } else {
        config.*std::get<std::int64_t SimulationConfig::*>(spec.member) = whole_number(value, label);
    }
}

// Exact comparison works for presets because a typed 0.5 divided by 1000 gives the same double as
// 0.0005. Any other size, such as 0.0003, is "Custom".
std::string accuracy_entry(double mesh_size) {
    if (mesh_size == 0.001) return "Fast";
    if (mesh_size == 0.0005) return "Normal";
    if (mesh_size == 0.0002) return "Fine";
    return "Custom";
}

// The texts are in millimetres, the unit of the mesh field, and must match the sizes in
// accuracy_entry. "Custom" gives none, so the caller leaves the field as it is.
std::optional<std::string> accuracy_mesh_text(const std::string& entry) {
    if (entry == "Fast") return std::string("1");
    if (entry == "Normal") return std::string("0.5");
    if (entry == "Fine") return std::string("0.2");
    return std::nullopt;
}

// The figures are inserted as typed, without being parsed, so a half-typed value shows too and
// cannot fail here.
std::string assumptions_text(const BoardData& board, const std::string& copper_text, const std::string& plating_text,
                             const std::string& temperature_text, bool ideal_ground) {
    std::size_t known = 0;
    for (const Layer& layer : board.layers) {
        // Counts only layers that carry a thickness of their own: two of four read as "2/4
        // layers".
        if (layer.thickness) ++known;
    }
    std::string text = "ANALYSIS ASSUMPTIONS\n";
    text += "Copper stackup: " + std::to_string(known) + "/" + std::to_string(board.layers.size()) +
            " layers [BOARD].\n";
    text += "Copper fallback: " + copper_text + " µm [ASSUMED].\n";
    text += "Via plating: " + plating_text + " µm [ASSUMED].\n";
    text += "Temperature: " + temperature_text + " °C [USER].\n";
    text += "Conductivity: user ρ(T).\n";
    text += std::string("Ground: ") + (ideal_ground ? "IDEAL" : "FINITE RETURN NETWORK") + ".\n";
    text += "Finite pad-area contacts. DC resistance only; no thermal or AC prediction.";
    return text;
}

// Keyed by id because labels may repeat. Should an id occur twice, the later label wins.
std::map<std::string, std::string> contact_names(const BoardData& board) {
    std::map<std::string, std::string> names;
    for (const Contact& c : board.contacts) names[c.id] = c.label;
    return names;
}

namespace {
// An id that is not on the board is shown as it stands.
std::string name_of(const std::string& id, const std::map<std::string, std::string>& names) {
    const auto it = names.find(id);
    return it == names.end() ? id : it->second;
}
}  // namespace

// An ideal source shows no resistance, even if the record holds one; otherwise 0.005 Ω reads as 5
// mΩ.
std::string source_line(const Source& source, const std::map<std::string, std::string>& names) {
    std::string line = name_of(source.contact, names) + " · " + fmt_g(source.voltage) + " V · ";
    line += source.ideal ? std::string("IDEAL") : fmt_g_scaled(source.resistance, 3) + " mΩ";
    return line;
}

// Every kind other than the two tested is shown by its power.
std::string load_line(const Load& load, const std::map<std::string, std::string>& names) {
    std::string line = name_of(load.contact, names) + " · ";
    if (load.kind == LOAD_CONSTANT_CURRENT) return line + fmt_g(load.current) + " A";
    if (load.kind == LOAD_CONSTANT_RESISTANCE) return line + fmt_g(load.resistance) + " Ω";
    return line + fmt_g(load.power) + " W";
}

// The position tells contacts with equal labels apart: 0.0125 and 0.003 m give (12.50, 3.00 mm).
std::string contact_item(const Contact& contact) {
    return contact.label + "  (" + fmt_f(contact.x * 1000.0, 2) + ", " + fmt_f(contact.y * 1000.0, 2) + " mm)";
}

std::string foreign_contact_item(const std::string& id) { return id + " (not on selected net)"; }

}  // namespace ostrilo::gui
