// Cell values and their text forms in each output, and the extremes of a
// result array.
#include <cmath>
#include <limits>

#include "ostrilo/reports/lookups.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace reports {

// Converts between JSON, cell values, numbers and text, and finds the extremes of arrays. JSON is
// first reduced to a cell value, and the numeric helpers then work on that one type, so JSON and
// native values follow the same rules. number_of decides what counts as a number; the finite test,
// the display text and the CSV form all build on it. Whatever has no finite number ends as a
// placeholder or an empty field, not as zero.
CellValue cell_from_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return {};
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            // A value above the signed range would turn negative in a signed cast, so it becomes a
            // double and may lose its last digits.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<double>(u);
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: return value.get<double>();
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::array:
            // A one-element array counts as its element, at any depth: [[5]] gives 5. Empty and
            // longer arrays have no single value and become an empty cell.
            if (value.size() == 1) return cell_from_json(value[0]);
            return {};
        default: return {};
    }
}

// The case numbers are positions in the CellValue variant: empty, double, integer, boolean, text.
// Reordering its alternatives would break this switch and the one in cell_text.
std::optional<double> number_of(const CellValue& value) {
    switch (value.index()) {
        case 1: return std::get<double>(value);
        case 2: return static_cast<double>(std::get<std::int64_t>(value));
        case 3: return std::get<bool>(value) ? 1.0 : 0.0;
        case 4: return parse_real(std::get<std::string>(value));
        default: return std::nullopt;
    }
}

bool finite(const CellValue& value) {
    auto n = number_of(value);
    return n && std::isfinite(*n);
}

bool finite(const Json& value) { return finite(cell_from_json(value)); }

// The scale is applied before formatting, so 0.0125 with scale 1000 and unit "mV" is formatted as
// 12.5 and followed by the unit. The unit is left out along with the number when the value is not
// finite.
std::string fmt(const CellValue& value, std::string_view unit, double scale) {
    if (!finite(value)) return UNAVAILABLE;
    std::string out = fmt_g(*number_of(value) * scale, 7);
    if (!unit.empty()) {
        out += ' ';
        out += unit;
    }
    return out;
}

std::string fmt(const Json& value, std::string_view unit, double scale) {
    return fmt(cell_from_json(value), unit, scale);
}

// A finite value always comes out as a double, even from an integer, a boolean or numeric text.
// Anything else becomes an empty text, so the field stays blank where cell_text would write
// "None".
CellValue csv_number(const CellValue& value, double scale) {
    if (finite(value)) return *number_of(value) * scale;
    return std::string();
}

// Text is returned unchanged, without quotes or escaping; an HTML table escapes it afterwards.
std::string cell_text(const CellValue& value) {
    switch (value.index()) {
        case 0: return "None";
        case 1: return real_repr(std::get<double>(value));
        case 2: return std::to_string(std::get<std::int64_t>(value));
        case 3: return std::get<bool>(value) ? "True" : "False";
        default: return std::get<std::string>(value);
    }
}

namespace {
// Strings are quoted only inside an array or object, where they need a visible boundary; a string
// passed directly to json_text stays bare. The two functions call each other to walk nested
// values.
std::string json_text_nested(const Json& value) {
    if (value.is_string()) return repr(value.get<std::string>());
    return json_text(value);
}
}  // namespace

// Arrays are handled before the reduction to a cell value, which would unwrap a single element:
// [5] stays "[5]" here.
std::string json_text(const Json& value) {
    if (value.is_array()) {
        std::vector<std::string> parts;
        for (const auto& v : value) parts.push_back(json_text_nested(v));
        // Appended, not "[" + a temporary, which GCC 12 at -O3 takes for an
        // overlapping copy.
        std::string out = "[";
        out += join(parts, ", ");
        out += ']';
        return out;
    }
    if (value.is_object()) {
        std::vector<std::string> parts;
        for (const auto& [k, v] : value.items()) parts.push_back(repr(k) + ": " + json_text_nested(v));
        std::string out = "{";
        out += join(parts, ", ");
        out += '}';
        return out;
    }
    // Only scalars get this far, so null prints as "None" and true as "True".
    return cell_text(cell_from_json(value));
}

double maximum(const RealArray& values) {
    double best = NaN;
    // Starting from NaN, the negated comparison accepts the first finite value even if it is
    // negative. NaN and infinite entries are skipped, and an array with no finite entry gives NaN.
    for (Eigen::Index i = 0; i < values.size(); ++i)
        if (std::isfinite(values[i]) && !(values[i] <= best)) best = values[i];
    return best;
}

double minimum(const RealArray& values) {
    double best = NaN;
    for (Eigen::Index i = 0; i < values.size(); ++i)
        if (std::isfinite(values[i]) && !(values[i] >= best)) best = values[i];
    return best;
}

// The map views the vector's memory and is copied into an array, so both overloads share one rule;
// an empty vector gives NaN.
double maximum(const std::vector<double>& values) {
    return maximum(RealArray(Eigen::Map<const RealArray>(values.data(), static_cast<Eigen::Index>(values.size()))));
}

double minimum(const std::vector<double>& values) {
    return minimum(RealArray(Eigen::Map<const RealArray>(values.data(), static_cast<Eigen::Index>(values.size()))));
}

}  // namespace reports
}  // namespace ostrilo
