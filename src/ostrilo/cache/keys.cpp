// The mesh cache's key: the SHA-256 of a canonical text of what the mesh is
// built from (the net's copper, the layers, contacts and vias, the set-up's
// meshing fields).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrilo/cache.hpp"
#include "ostrilo/cache/sha256.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {

using detail::Sha256;

namespace {

// --- canonical text ----------------------------------------------------------------------
// Exact and unambiguous: texts in repr quoting (injective), reals in shortest
// round-trip form ("-0.0" apart from "0.0"), the words None/True/False that
// no number or quoted text can produce, records as Name(field=value, ...),
// lists in [...], tuples and pairs in (...), maps in {key: value} in key
// order.

std::string canon(const std::string& v) { return repr(v); }
std::string canon(CopperKind v) { return repr(text_of(v)); }
std::string canon(double v) { return real_repr(v); }
std::string canon(int v) { return std::to_string(v); }
std::string canon(bool v) { return v ? "True" : "False"; }
std::string canon(const std::optional<double>& v) { return v ? real_repr(*v) : "None"; }

std::string canon(const MetaValue& v) {
    if (const double* d = std::get_if<double>(&v)) return canon(*d);
    if (const bool* b = std::get_if<bool>(&v)) return canon(*b);
    const auto& p = std::get<std::pair<double, double>>(v);
    // Appended, not "(" + a temporary, which GCC 12 at -O3 takes for an
    // overlapping copy.
    std::string out = "(";
    out += canon(p.first);
    out += ", ";
    out += canon(p.second);
    out += ')';
    return out;
}

std::string canon(const Metadata& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : m) {
        if (!first) out += ", ";
        first = false;
        out += canon(key) + ": " + canon(value);
    }
    return out + "}";
}

std::string canon(const Layer& l);
std::string canon(const Contact& c);
std::string canon(const Via& v);

template <typename T>
std::string canon(const std::vector<T>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        out += canon(list[i]);
    }
    return out + "]";
}

// Builds "Name(a=..., b=...)" field by field.
class RecordText {
public:
    explicit RecordText(const char* name) : out_(name) { out_ += '('; }
    template <typename T>
    RecordText& field(const char* name, const T& value) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_ += name;
        out_ += '=';
        out_ += canon(value);
        return *this;
    }
    std::string str() const { return out_ + ")"; }

private:
    std::string out_;
    bool first_ = true;
};

// A record as "Name(field=value, ...)", every field its record lists.
template <typename R>
std::string record_text(const char* name, const R& record) {
    RecordText text(name);
    visit_fields(record, [&text](const char* field, const auto& value) { text.field(field, value); });
    return text.str();
}

std::string canon(const Layer& l) { return record_text("Layer", l); }
std::string canon(const Contact& c) { return record_text("Contact", c); }
std::string canon(const Via& v) { return record_text("Via", v); }

// Of a copper item the key takes its copper, as WKB, and these fields as a
// tuple in this order. The label only names the item to the user and never
// shapes its mesh. A field of the record in neither list stops the key: each
// new field is taken in or left out here, on purpose.
constexpr std::array<std::string_view, 5> ITEM_KEY_FIELDS = {"id", "net", "layer", "kind", "metadata"};
constexpr std::array<std::string_view, 2> ITEM_KEY_APART = {"polygon", "label"};

template <std::size_t N>
std::size_t position(const std::array<std::string_view, N>& names, std::string_view name) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

std::string item_text(const CopperItem& item) {
    std::array<std::string, ITEM_KEY_FIELDS.size()> parts;
    visit_fields(item, [&parts](const char* name, const auto& value) {
        const std::size_t at = position(ITEM_KEY_FIELDS, name);
        if constexpr (requires { canon(value); }) {
            if (at < parts.size()) {
                parts[at] = canon(value);
                return;
            }
        }
        if (position(ITEM_KEY_APART, name) == ITEM_KEY_APART.size())
            throw std::logic_error(std::string("The mesh key neither takes nor leaves out copper item field ") + name +
                                   ".");
    });
    std::string out = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? ", " : "") + parts[i];
    return out + ")";
}

// --- set-up JSON ---------------------------------------------------------------------

// A JSON string: quote, backslash and control characters escaped, every other
// byte kept, so distinct texts stay distinct even when not valid UTF-8.
std::string json_string(const std::string& s) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Shortest round-trip reals; the non-finite ones as fixed tokens.
std::string json_real(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return real_repr(v);
}

std::string json_bool(bool v) { return v ? "true" : "false"; }

std::string json_value(const std::string& v) { return json_string(v); }
std::string json_value(double v) { return json_real(v); }
std::string json_value(bool v) { return json_bool(v); }
std::string json_value(std::int64_t v) { return std::to_string(v); }

// The set-up fields the mesh is built from, and those it is not: the
// terminals (but for the adaptive mesh's contacts, below), the solver's
// tolerances and the limits are read once the mesh is made. A field of the
// set-up in neither list stops the key, so each new one is put in one of them.
constexpr std::array<std::string_view, 13> MESHING_FIELDS = {
    "power_net", "return_net", "ideal_ground", "mesh_size", "max_nodes", "copper_thickness", "via_plating",
    "board_thickness", "temperature", "rho20", "alpha", "adaptive", "adaptive_levels"};
constexpr std::array<std::string_view, 9> SOLVING_FIELDS = {
    "sources", "loads", "tolerance", "drop_limit_percent", "density_limit", "via_current_limit",
    "nonlinear_max_iterations", "nonlinear_tolerance", "minimum_load_voltage"};

std::string setup_json(const SimulationConfig& c) {
    // std::map keeps the keys sorted.
    std::map<std::string, std::string> fields;
    visit_fields(c, [&fields](const char* name, const auto& value) {
        if constexpr (requires { json_value(value); }) {
            if (position(MESHING_FIELDS, name) < MESHING_FIELDS.size()) {
                fields[name] = json_value(value);
                return;
            }
        }
        if (position(SOLVING_FIELDS, name) == SOLVING_FIELDS.size())
            throw std::logic_error(std::string("The mesh key neither takes nor leaves out set-up field ") + name + ".");
    });
    if (c.adaptive) {
        // The adaptive mesh refines around the terminals, so their contacts
        // shape it.
        std::string pairs = "[";
        bool first = true;
        auto add = [&](const std::string& contact, const std::string& ret) {
            if (!first) pairs += ", ";
            first = false;
            pairs += '[';
            pairs += json_string(contact);
            pairs += ", ";
            pairs += json_string(ret);
            pairs += ']';
        };
        for (const auto& s : c.sources) add(s.contact, s.return_contact);
        for (const auto& l : c.loads) add(l.contact, l.return_contact);
        fields["terminal_geometry"] = pairs + "]";
    }
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!first) out += ", ";
        first = false;
        out += json_string(key) + ": " + value;
    }
    return out + "}";
}

}  // namespace

// --- mesh key ------------------------------------------------------------------------

std::string mesh_key(const BoardData& board, const SimulationConfig& config) {
    Sha256 digest;
    for (const auto& item : board.items) {
        if (item.net != config.power_net && item.net != config.return_net) continue;
        digest.update(item.polygon.wkb());
        digest.update(item_text(item));
    }
    std::string rest = "(";
    rest += canon(board.layers);
    rest += ", ";
    rest += canon(board.contacts);
    rest += ", ";
    rest += canon(board.vias);
    rest += ", ";
    rest += canon(board.board_thickness);
    rest += ", ";
    rest += canon(board.warnings);
    rest += ')';
    digest.update(rest);
    digest.update(setup_json(config));
    return digest.hex();
}

}  // namespace ostrilo
