// The mesh cache's key: the SHA-256 of a canonical text of what the mesh is
// built from (the net's copper, the layers, contacts and vias, the set-up's
// meshing fields).
#include <cmath>
#include <map>
#include <optional>
#include <string>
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
std::string canon(double v) { return real_repr(v); }
std::string canon(int v) { return std::to_string(v); }
std::string canon(bool v) { return v ? "True" : "False"; }
std::string canon(const std::optional<double>& v) { return v ? real_repr(*v) : "None"; }

std::string canon(const MetaValue& v) {
    if (const double* d = std::get_if<double>(&v)) return canon(*d);
    if (const bool* b = std::get_if<bool>(&v)) return canon(*b);
    const auto& p = std::get<std::pair<double, double>>(v);
    return "(" + canon(p.first) + ", " + canon(p.second) + ")";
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

std::string canon(const Layer& l) {
    return RecordText("Layer").field("id", l.id).field("name", l.name).field("thickness", l.thickness).field("z", l.z).str();
}

std::string canon(const Contact& c) {
    return RecordText("Contact")
        .field("id", c.id)
        .field("label", c.label)
        .field("net", c.net)
        .field("x", c.x)
        .field("y", c.y)
        .field("layers", c.layers)
        .field("kind", c.kind)
        .field("item_ids", c.item_ids)
        .str();
}

std::string canon(const Via& v) {
    return RecordText("Via")
        .field("id", v.id)
        .field("net", v.net)
        .field("x", v.x)
        .field("y", v.y)
        .field("diameter", v.diameter)
        .field("drill", v.drill)
        .field("layers", v.layers)
        .field("kind", v.kind)
        .field("unsupported_reason", v.unsupported_reason)
        .str();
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

std::string setup_json(const SimulationConfig& c) {
    // std::map keeps the keys sorted.
    std::map<std::string, std::string> fields = {
        {"power_net", json_string(c.power_net)},
        {"return_net", json_string(c.return_net)},
        {"ideal_ground", json_bool(c.ideal_ground)},
        {"mesh_size", json_real(c.mesh_size)},
        {"max_nodes", std::to_string(c.max_nodes)},
        {"copper_thickness", json_real(c.copper_thickness)},
        {"via_plating", json_real(c.via_plating)},
        {"board_thickness", json_real(c.board_thickness)},
        {"temperature", json_real(c.temperature)},
        {"rho20", json_real(c.rho20)},
        {"alpha", json_real(c.alpha)},
        {"adaptive", json_bool(c.adaptive)},
        {"adaptive_levels", std::to_string(c.adaptive_levels)},
    };
    if (c.adaptive) {
        // The adaptive mesh refines around the terminals, so their contacts
        // shape it.
        std::string pairs = "[";
        bool first = true;
        auto add = [&](const std::string& contact, const std::string& ret) {
            if (!first) pairs += ", ";
            first = false;
            pairs += "[" + json_string(contact) + ", " + json_string(ret) + "]";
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
        digest.update("(" + canon(item.id) + ", " + canon(item.net) + ", " + canon(item.layer) + ", " +
                      canon(item.kind) + ", " + canon(item.metadata) + ")");
    }
    digest.update("(" + canon(board.layers) + ", " + canon(board.contacts) + ", " + canon(board.vias) + ", " +
                  canon(board.board_thickness) + ", " + canon(board.warnings) + ")");
    digest.update(setup_json(config));
    return digest.hex();
}

}  // namespace ostrilo
