// The set-up object of a document read into a checked set-up record, and the
// record written back as that object.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrilo/materials.hpp"
#include "ostrilo/persistence.hpp"
#include "ostrilo/persistence/record_fields.hpp"

namespace ostrilo {
namespace document {

using Kind = Value::Kind;

namespace {

const Value* member(const Value& obj, std::string_view key) { return obj.find(key); }

// A numeric field: the document's value checked, or the default when absent.
double number_field(const Value& obj, const char* key, const std::string& label, double fallback,
                    bool positive = false, bool nonnegative = false) {
    // The default stands in only for a missing field. A field that is present, null included, goes
    // to the check, while the default itself is not checked here.
    const Value* v = member(obj, key);
    return v ? number(*v, label, positive, nonnegative) : fallback;
}

// Accepts a null pointer, for a missing field. 5.0 is a real and does not count.
bool is_integer(const Value* v) { return v && v->kind == Kind::Integer; }

// An integer field as the 64-bit record holds it; beyond that range it is
// clamped, which keeps its sign and every comparison the checks make.
std::int64_t clamped_integer(const Value& v) {
    // For a big value the sign can only be read from the text: 99999999999999999999 becomes the
    // largest 64-bit number and still passes a test for at least 1.
    if (!v.big) return v.integer;
    return v.text[0] == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::string indexed(const char* list, std::size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

// A return contact: text, or null for none.
std::string return_contact(const Value& entry, const std::string& label) {
    // Missing and null both become the empty string, which is how the record says that there is no
    // return contact.
    const Value* v = member(entry, "return_contact");
    if (v == nullptr || v->kind == Kind::Null) return {};
    if (v->kind != Kind::Text) throw ValueError(label + ".return_contact must be a string or null.");
    return v->text;
}

}  // namespace

namespace {

// The document entries of the terminals, beside the records made of them.
struct Terminals {
    // Entry i of source_entries belongs to record i of sources, and the loads are paired the same
    // way; the value readers rely on this. The entries are pointers into the document, so it must
    // outlive this object.
    std::vector<Source> sources;
    std::vector<Load> loads;
    std::vector<const Value*> source_entries;
    std::vector<const Value*> load_entries;
};

// Structure first: lists, entries, names and contacts, every source before the loads.
Terminals read_terminals(const Value& raw) {
    Terminals out;
    for (const char* key : {"sources", "loads"}) {
        const bool sources = std::string_view(key) == "sources";
        const Value* list = member(raw, key);
        if (list != nullptr && list->kind != Kind::List) throw ValueError(std::string("config.") + key + " must be a list.");
        // A missing list is an empty one, not a fault.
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
                out.sources.push_back(std::move(s));
                out.source_entries.push_back(&entry);
            } else {
                Load l;
                l.name = name, l.contact = contact, l.return_contact = ret;
                out.loads.push_back(std::move(l));
                out.load_entries.push_back(&entry);
            }
        }
    }
    return out;
}

void read_nets_and_size(const Value& raw, SimulationConfig& config) {
    if (const Value* v = member(raw, "power_net")) config.power_net = text(v, "power_net");
    if (const Value* v = member(raw, "return_net")) config.return_net = text(v, "return_net");
    // Compared only after both have been read, so a document that sets one net is also checked
    // against the default of the other.
    if (config.power_net == config.return_net) throw ValueError("Power and return nets must differ.");

    if (const Value* v = member(raw, "ideal_ground")) {
        if (v->kind != Kind::Boolean) throw ValueError("ideal_ground must be a boolean.");
        config.ideal_ground = v->boolean;
    }
    if (const Value* v = member(raw, "max_nodes")) {
        // The test on the clamped value lets a huge positive number through as the largest 64-bit
        // one and refuses a huge negative one.
        if (!is_integer(v) || clamped_integer(*v) < 1) throw ValueError("max_nodes must be a positive integer.");
        config.max_nodes = clamped_integer(*v);
    }
}

void read_copper_and_limits(const Value& raw, SimulationConfig& config) {
    // Each field passes its own current value as the fallback, so a missing member keeps the
    // default of the record. The final true demands a value above zero.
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
    // No sign is demanded for this field or the next, since both may be negative; the checks below
    // bound them together.
    config.alpha = number_field(raw, "alpha", "alpha", config.alpha);
    config.temperature = number_field(raw, "temperature", "temperature", config.temperature);
    if (config.temperature <= -273.15) throw ValueError("temperature must exceed absolute zero in degrees Celsius.");
    if (config.tolerance >= 1) throw ValueError("tolerance must be less than one.");
    {
        // The linear law can fail well above absolute zero. With alpha 0.00393 and -240 degrees, d
        // is -260 and the factor 1 - 1.0218 = -0.0218, a negative resistivity that is refused
        // here. At 70 degrees the factor is 1.1965.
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
}

// Runs after read_terminals, which made one record for each entry; the values are filled into
// those records in place.
void read_source_values(const std::vector<const Value*>& entries, std::vector<Source>& sources) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Value& entry = *entries[i];
        Source& s = sources[i];
        const std::string label = indexed("sources", i);
        if (const Value* v = member(entry, "ideal")) {
            if (v->kind != Kind::Boolean) throw ValueError(label + ".ideal must be a boolean.");
            s.ideal = v->boolean;
        }
        s.voltage = number_field(entry, "voltage", label + ".voltage", s.voltage);
        s.resistance = number_field(entry, "resistance", label + ".resistance", s.resistance, false, true);
        // Zero resistance passes the check above but is allowed only for an ideal source. The test
        // uses the final values, so it also covers a source that leaves either field out.
        if (!s.ideal && s.resistance <= 0)
            throw ValueError(label + " requires positive resistance or explicit ideal=True.");
        s.max_current = number_field(entry, "max_current", label + ".max_current", s.max_current, true);
    }
}

void read_load_values(const std::vector<const Value*>& entries, std::vector<Load>& loads) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Value& entry = *entries[i];
        Load& l = loads[i];
        const std::string label = indexed("loads", i);
        // Current, resistance and power are checked whatever the kind of the load, so a resistance
        // of 0 is refused even for a constant-current load. Current and power may be zero.
        l.current = number_field(entry, "current", label + ".current", l.current, false, true);
        if (const Value* v = member(entry, "kind")) {
            // Only the three known texts are accepted; without the member the record keeps its
            // default kind.
            const bool known = v->kind == Kind::Text &&
                               (v->text == LOAD_CONSTANT_CURRENT || v->text == LOAD_CONSTANT_RESISTANCE ||
                                v->text == LOAD_CONSTANT_POWER);
            if (!known) throw ValueError(label + ".kind is unsupported.");
            l.kind = v->text;
        }
        l.resistance = number_field(entry, "resistance", label + ".resistance", l.resistance, true);
        l.power = number_field(entry, "power", label + ".power", l.power, false, true);
    }
}

// What only the shared validation tests: the record's types cannot hold
// a wrong kind, so a wrong kind is turned into the value that the shared
// validation refuses with its own sentence, in its own order.
void read_solver_options(const Value& raw, SimulationConfig& config) {
    if (const Value* v = member(raw, "adaptive")) {
        if (v->kind != Kind::Boolean) throw AnalysisError("Ground and adaptive mesh options must be boolean.");
        config.adaptive = v->boolean;
    }
    // 1.5 and "3" both become 0 here, while a missing member keeps the default.
    if (const Value* v = member(raw, "adaptive_levels")) config.adaptive_levels = is_integer(v) ? clamped_integer(*v) : 0;
    if (const Value* v = member(raw, "nonlinear_max_iterations"))
        config.nonlinear_max_iterations = is_integer(v) ? clamped_integer(*v) : 0;
}

void validate_read(const SimulationConfig& config) {
    // A set-up without sources is checked through a copy that has a placeholder source and an
    // ideal ground. The copy is then dropped, so neither of them shows up in the set-up that is
    // returned.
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
}

// Every field the steps above read, record by record. A field a record lists
// and the reader does not would be written and then lost when read back: the
// first read stops instead, until it is read and named here.
constexpr std::string_view CONFIG_READ[] = {
    "sources", "loads", "power_net", "return_net", "ideal_ground", "max_nodes", "mesh_size", "copper_thickness",
    "via_plating", "board_thickness", "rho20", "tolerance", "drop_limit_percent", "density_limit",
    "via_current_limit", "alpha", "temperature", "nonlinear_tolerance", "minimum_load_voltage", "adaptive",
    "adaptive_levels", "nonlinear_max_iterations"};
constexpr std::string_view SOURCE_READ[] = {"name", "contact", "return_contact", "ideal", "voltage", "resistance",
                                            "max_current"};
constexpr std::string_view LOAD_READ[] = {"name", "contact", "return_contact", "current", "kind", "resistance",
                                          "power"};

// Tests one direction only: each field that the record lists must be named in the array. A miss is
// a mistake in the program, not in the document, hence the logic_error.
template <std::size_t N>
void check_read(Record record, const std::string_view (&read)[N]) {
    for (const std::string& name : fields_of(record))
        if (std::find(std::begin(read), std::end(read), name) == std::end(read))
            throw std::logic_error("The set-up reader does not read field " + name + ".");
}

}  // namespace

// Builds a checked set-up from a document object, or throws. The savers call it too, to test what
// they are about to write. The order of the steps decides which fault is reported when there are
// several.
SimulationConfig config_from_dict(const Value& raw) {
    // Runs on the first call only. If a check throws, the variable stays uninitialized and the
    // next call runs the checks again.
    static const bool all_read =
        (check_read(Record::Config, CONFIG_READ), check_read(Record::Source, SOURCE_READ),
         check_read(Record::Load, LOAD_READ), true);
    (void)all_read;
    object(raw, Record::Config, "config");
    SimulationConfig config;
    Terminals terminals = read_terminals(raw);
    // The records are moved out before their values are read, while the entry pointers stay behind
    // in terminals for the two value readers below.
    config.sources = std::move(terminals.sources);
    config.loads = std::move(terminals.loads);
    read_nets_and_size(raw, config);
    read_copper_and_limits(raw, config);
    read_source_values(terminals.source_entries, config.sources);
    read_load_values(terminals.load_entries, config.loads);
    read_solver_options(raw, config);
    validate_read(config);
    return config;
}

namespace {

// The C++ type of a field picks the overload and with it the JSON kind, so a double stays a real
// even when it is whole. A plain character pointer would pick the bool overload, so text has to
// arrive as std::string.
Value field_value(const std::string& v) { return Value::of(v); }
Value field_value(double v) { return Value::of(v); }
Value field_value(bool v) { return Value::of(v); }
Value field_value(std::int64_t v) { return Value::of(v); }
// Declared ahead because record_value and this overload call each other: a set-up holds lists of
// records, and those are written by record_value again.
template <typename T>
Value field_value(const std::vector<T>& list);

// A record as an object of its fields, in the order the record lists them.
template <typename R>
Value record_value(const R& record) {
    Value out = Value::object();
    // The names come from the record's own field list, so a field added there is written without a
    // change here; check_read then stops the reader until it handles that field too.
    visit_fields(record, [&out](const char* name, const auto& value) { out.add(name, field_value(value)); });
    return out;
}

template <typename T>
Value field_value(const std::vector<T>& list) {
    Value out = Value::array();
    // The order of the list is kept, so sources[1] in an error message is the second entry both in
    // the record and in the file.
    for (const T& entry : list) out.list.push_back(record_value(entry));
    return out;
}

}  // namespace

// Converts without checking anything; the savers pass the result through config_from_dict before
// they write it.
Value config_field_map(const SimulationConfig& c) { return record_value(c); }

}  // namespace document
}  // namespace ostrilo
