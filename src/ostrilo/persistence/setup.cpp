// The set-up object of a document read into a checked set-up record, and the
// record written back as that object.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "ostrilo/materials.hpp"
#include "ostrilo/persistence.hpp"

namespace ostrilo {
namespace document {

using Kind = Value::Kind;

namespace {

const Value* member(const Value& obj, std::string_view key) { return obj.find(key); }

// A numeric field: the document's value checked, or the default when absent.
double number_field(const Value& obj, const char* key, const std::string& label, double fallback,
                    bool positive = false, bool nonnegative = false) {
    const Value* v = member(obj, key);
    return v ? number(*v, label, positive, nonnegative) : fallback;
}

bool is_integer(const Value* v) { return v && v->kind == Kind::Integer; }

// An integer field as the 64-bit record holds it; beyond that range it is
// clamped, which keeps its sign and every comparison the checks make.
std::int64_t clamped_integer(const Value& v) {
    if (!v.big) return v.integer;
    return v.text[0] == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::string indexed(const char* list, std::size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

// A return contact: text, or null for none.
std::string return_contact(const Value& entry, const std::string& label) {
    const Value* v = member(entry, "return_contact");
    if (v == nullptr || v->kind == Kind::Null) return {};
    if (v->kind != Kind::Text) throw ValueError(label + ".return_contact must be a string or null.");
    return v->text;
}

}  // namespace

SimulationConfig config_from_dict(const Value& raw) {
    object(raw, Record::Config, "config");
    SimulationConfig config;

    // Structure first: lists, entries, names and contacts, every source before the loads.
    std::vector<const Value*> source_entries, load_entries;
    for (const char* key : {"sources", "loads"}) {
        const bool sources = std::string_view(key) == "sources";
        const Value* list = member(raw, key);
        if (list != nullptr && list->kind != Kind::List) throw ValueError(std::string("config.") + key + " must be a list.");
        if (list == nullptr) continue;
        for (std::size_t i = 0; i < list->list.size(); ++i) {
            const std::string label = indexed(key, i);
            const Value& entry = object(list->list[i], sources ? Record::Source : Record::Load, label);
            const std::string& name = text(member(entry, "name"), label + ".name");
            const std::string& contact = text(member(entry, "contact"), label + ".contact");
            const std::string ret = return_contact(entry, label);
            if (sources) {
                Source s;
                s.name = name, s.contact = contact, s.return_contact = ret;
                config.sources.push_back(std::move(s));
                source_entries.push_back(&entry);
            } else {
                Load l;
                l.name = name, l.contact = contact, l.return_contact = ret;
                config.loads.push_back(std::move(l));
                load_entries.push_back(&entry);
            }
        }
    }

    if (const Value* v = member(raw, "power_net")) config.power_net = text(v, "power_net");
    if (const Value* v = member(raw, "return_net")) config.return_net = text(v, "return_net");
    if (config.power_net == config.return_net) throw ValueError("Power and return nets must differ.");

    if (const Value* v = member(raw, "ideal_ground")) {
        if (v->kind != Kind::Boolean) throw ValueError("ideal_ground must be a boolean.");
        config.ideal_ground = v->boolean;
    }
    if (const Value* v = member(raw, "max_nodes")) {
        if (!is_integer(v) || clamped_integer(*v) < 1) throw ValueError("max_nodes must be a positive integer.");
        config.max_nodes = clamped_integer(*v);
    }

    config.mesh_size = number_field(raw, "mesh_size", "mesh_size", config.mesh_size, true);
    config.copper_thickness = number_field(raw, "copper_thickness", "copper_thickness", config.copper_thickness, true);
    config.via_plating = number_field(raw, "via_plating", "via_plating", config.via_plating, true);
    config.board_thickness = number_field(raw, "board_thickness", "board_thickness", config.board_thickness, true);
    config.rho20 = number_field(raw, "rho20", "rho20", config.rho20, true);
    config.tolerance = number_field(raw, "tolerance", "tolerance", config.tolerance, true);
    config.drop_limit_percent =
        number_field(raw, "drop_limit_percent", "drop_limit_percent", config.drop_limit_percent, true);
    config.density_limit = number_field(raw, "density_limit", "density_limit", config.density_limit, true);
    config.via_current_limit =
        number_field(raw, "via_current_limit", "via_current_limit", config.via_current_limit, true);
    config.alpha = number_field(raw, "alpha", "alpha", config.alpha);
    config.temperature = number_field(raw, "temperature", "temperature", config.temperature);
    if (config.temperature <= -273.15) throw ValueError("temperature must exceed absolute zero in degrees Celsius.");
    if (config.tolerance >= 1) throw ValueError("tolerance must be less than one.");
    {
        const double d = config.temperature - 20.0;
        const double f = 1.0 + config.alpha * d;
        const double rho = config.rho20 * f;
        number(Value::of(rho), "Copper resistivity at simulation temperature", true);
    }
    // The record holds reals here, so these two are checked as numbers now
    // instead of reaching the solver as something else.
    config.nonlinear_tolerance =
        number_field(raw, "nonlinear_tolerance", "nonlinear_tolerance", config.nonlinear_tolerance);
    config.minimum_load_voltage =
        number_field(raw, "minimum_load_voltage", "minimum_load_voltage", config.minimum_load_voltage);

    for (std::size_t i = 0; i < source_entries.size(); ++i) {
        const Value& entry = *source_entries[i];
        Source& s = config.sources[i];
        const std::string label = indexed("sources", i);
        if (const Value* v = member(entry, "ideal")) {
            if (v->kind != Kind::Boolean) throw ValueError(label + ".ideal must be a boolean.");
            s.ideal = v->boolean;
        }
        s.voltage = number_field(entry, "voltage", label + ".voltage", s.voltage);
        s.resistance = number_field(entry, "resistance", label + ".resistance", s.resistance, false, true);
        if (!s.ideal && s.resistance <= 0)
            throw ValueError(label + " requires positive resistance or explicit ideal=True.");
        s.max_current = number_field(entry, "max_current", label + ".max_current", s.max_current, true);
    }
    for (std::size_t i = 0; i < load_entries.size(); ++i) {
        const Value& entry = *load_entries[i];
        Load& l = config.loads[i];
        const std::string label = indexed("loads", i);
        l.current = number_field(entry, "current", label + ".current", l.current, false, true);
        if (const Value* v = member(entry, "kind")) {
            const bool known = v->kind == Kind::Text &&
                               (v->text == LOAD_CONSTANT_CURRENT || v->text == LOAD_CONSTANT_RESISTANCE ||
                                v->text == LOAD_CONSTANT_POWER);
            if (!known) throw ValueError(label + ".kind is unsupported.");
            l.kind = v->text;
        }
        l.resistance = number_field(entry, "resistance", label + ".resistance", l.resistance, true);
        l.power = number_field(entry, "power", label + ".power", l.power, false, true);
    }

    // What only the shared validation tests: the record's types cannot hold
    // a wrong kind, so a wrong kind is turned into the value that the shared
    // validation refuses with its own sentence, in its own order.
    if (const Value* v = member(raw, "adaptive")) {
        if (v->kind != Kind::Boolean) throw AnalysisError("Ground and adaptive mesh options must be boolean.");
        config.adaptive = v->boolean;
    }
    if (const Value* v = member(raw, "adaptive_levels")) config.adaptive_levels = is_integer(v) ? clamped_integer(*v) : 0;
    if (const Value* v = member(raw, "nonlinear_max_iterations"))
        config.nonlinear_max_iterations = is_integer(v) ? clamped_integer(*v) : 0;

    if (config.sources.empty()) {
        SimulationConfig probe = config;
        probe.ideal_ground = true;
        Source placeholder;
        placeholder.name = "validation";
        placeholder.contact = "placeholder";
        probe.sources.push_back(placeholder);
        validate_config(probe);
    } else {
        validate_config(config);
    }
    return config;
}

Value config_field_map(const SimulationConfig& c) {
    Value out = Value::object();
    out.add("power_net", Value::of(c.power_net));
    out.add("return_net", Value::of(c.return_net));
    out.add("ideal_ground", Value::of(c.ideal_ground));
    Value& sources = out.add("sources", Value::array());
    for (const auto& s : c.sources) {
        Value e = Value::object();
        e.add("name", Value::of(s.name));
        e.add("contact", Value::of(s.contact));
        e.add("voltage", Value::of(s.voltage));
        e.add("resistance", Value::of(s.resistance));
        e.add("ideal", Value::of(s.ideal));
        e.add("max_current", Value::of(s.max_current));
        e.add("return_contact", Value::of(s.return_contact));
        sources.list.push_back(std::move(e));
    }
    Value& loads = out.add("loads", Value::array());
    for (const auto& l : c.loads) {
        Value e = Value::object();
        e.add("name", Value::of(l.name));
        e.add("contact", Value::of(l.contact));
        e.add("current", Value::of(l.current));
        e.add("return_contact", Value::of(l.return_contact));
        e.add("kind", Value::of(l.kind));
        e.add("resistance", Value::of(l.resistance));
        e.add("power", Value::of(l.power));
        loads.list.push_back(std::move(e));
    }
    out.add("mesh_size", Value::of(c.mesh_size));
    out.add("max_nodes", Value::of(c.max_nodes));
    out.add("copper_thickness", Value::of(c.copper_thickness));
    out.add("via_plating", Value::of(c.via_plating));
    out.add("board_thickness", Value::of(c.board_thickness));
    out.add("temperature", Value::of(c.temperature));
    out.add("rho20", Value::of(c.rho20));
    out.add("alpha", Value::of(c.alpha));
    out.add("tolerance", Value::of(c.tolerance));
    out.add("drop_limit_percent", Value::of(c.drop_limit_percent));
    out.add("density_limit", Value::of(c.density_limit));
    out.add("via_current_limit", Value::of(c.via_current_limit));
    out.add("adaptive", Value::of(c.adaptive));
    out.add("adaptive_levels", Value::of(c.adaptive_levels));
    out.add("nonlinear_max_iterations", Value::of(c.nonlinear_max_iterations));
    out.add("nonlinear_tolerance", Value::of(c.nonlinear_tolerance));
    out.add("minimum_load_voltage", Value::of(c.minimum_load_voltage));
    return out;
}

}  // namespace document
}  // namespace ostrilo
