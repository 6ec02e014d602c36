// The checks of one item of a document: numbers, names, the fields a record
// may carry, and view states.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ostrilo/persistence.hpp"
#include "ostrilo/persistence/record_fields.hpp"
#include "ostrilo/persistence/utf8.hpp"

namespace ostrilo {
namespace document {

using Kind = Value::Kind;

double number(const Value& value, const std::string& label, bool positive, bool nonnegative) {
    if (!value.is_number()) throw ValueError(label + " must be a number.");
    // A big integer keeps its value in `real`, which is infinite beyond the double range, so a
    // 400-digit integer is refused below as not finite. Ordinary integers above 2^53 may be
    // rounded in the returned double.
    const double d = value.kind == Kind::Real ? value.real : value.big ? value.real : static_cast<double>(value.integer);
    if (!std::isfinite(d)) throw ValueError(label + " must be finite.");
    // Integers are compared exactly: a big one is never zero.
    const bool is_int = value.kind == Kind::Integer;
    // The sign of a big integer comes from the first character of its digits, because `integer`
    // does not hold its value. For the rest the two comparisons subtract to -1, 0 or 1: -3 gives 0
    // - 1 = -1. A real -0.0 gives 0, so it passes `nonnegative` but fails `positive`.
    const int sign = is_int ? (value.big ? (value.text[0] == '-' ? -1 : 1) : (value.integer > 0) - (value.integer < 0))
                            : (d > 0) - (d < 0);
    if (positive && sign <= 0) throw ValueError(label + " must be greater than zero.");
    if (nonnegative && sign < 0) throw ValueError(label + " must not be negative.");
    return d;
}

// Takes a pointer so that the result of Value::find can be passed straight in: an absent member, a
// wrong kind and a blank string all give the same message. The returned reference points into
// `value` and lives only as long as it does.
const std::string& text(const Value* value, const std::string& label) {
    if (value == nullptr || value->kind != Kind::Text || !has_visible_character(value->text))
        throw ValueError(label + " must be a nonempty string.");
    return value->text;
}

namespace {

// The names a record lists for itself: a document may carry those and no
// other.
template <typename R>
std::vector<std::string> field_names() {
    // The probe exists only so that visit_fields has a record to walk; its values are ignored and
    // the names are kept in visiting order.
    R probe;
    std::vector<std::string> names;
    visit_fields(probe, [&names](const char* name, const auto&) { names.push_back(name); });
    return names;
}

}  // namespace

// Each list is built once, on the first call, and lives until the program ends, so callers may
// keep the reference.
const std::vector<std::string>& fields_of(Record record) {
    static const std::vector<std::string> config = field_names<SimulationConfig>();
    static const std::vector<std::string> source = field_names<Source>();
    static const std::vector<std::string> load = field_names<Load>();
    switch (record) {
        case Record::Config: return config;
        case Record::Source: return source;
        case Record::Load: return load;
    }
    return config;
}

// Collects every unknown member before failing, so one message names them all. Missing fields are
// not noticed here. Returns its argument so that the check can be used inline.
const Value& object(const Value& value, Record expected, const std::string& label) {
    if (value.kind != Kind::Object) throw ValueError(label + " must be a JSON object.");
    const auto& fields = fields_of(expected);
    std::vector<std::string> unknown;
    for (const auto& [key, member] : value.members)
        if (std::find(fields.begin(), fields.end(), key) == fields.end()) unknown.push_back(key);
    if (!unknown.empty()) {
        // Byte order of UTF-8 is code-point order.
        std::sort(unknown.begin(), unknown.end());
        // std::unique drops only adjacent repeats, so the sort must come first: members b, a, b
        // are reported as "a, b".
        unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
        std::string list;
        for (const auto& key : unknown) list += (list.empty() ? "" : ", ") + key;
        throw ValueError("Unknown " + label + " field(s): " + list + ".");
    }
    return value;
}

namespace {

constexpr int MAX_VIEW_DEPTH = 20;

// Recursion is safe here: every branch stops one level past the limit.
void walk(const Value& v, const std::string& label, int depth) {
    // The top value is depth 0, so a value at depth 20 passes and one at 21 is refused before its
    // children are visited.
    if (depth > MAX_VIEW_DEPTH) throw ValueError(label + " is nested too deeply.");
    switch (v.kind) {
        case Kind::Integer:
        case Kind::Real: number(v, label); break;
        case Kind::List:
            for (const auto& e : v.list) walk(e, label, depth + 1);
            break;
        case Kind::Object:
            for (const auto& m : v.members) walk(m.second, label, depth + 1);
            break;
        default: break;
    }
}

void walk(const Json& v, const std::string& label, int depth) {
    if (depth > MAX_VIEW_DEPTH) throw ValueError(label + " is nested too deeply.");
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::boolean:
        case Json::value_t::string:
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: break;
        case Json::value_t::number_float:
            if (!std::isfinite(v.get<double>())) throw ValueError(label + " must be finite.");
            break;
        case Json::value_t::array:
            for (const auto& e : v) walk(e, label, depth + 1);
            break;
        case Json::value_t::object:
            for (const auto& e : v) walk(e, label, depth + 1);
            break;
        // Reached by binary and discarded values, which have no JSON text form.
        default: throw ValueError(label + " must contain only JSON values.");
    }
}

}  // namespace

void validate_json(const Value& value, const std::string& label) { walk(value, label, 0); }
void validate_json(const Json& value, const std::string& label) { walk(value, label, 0); }

}  // namespace document
}  // namespace ostrilo
