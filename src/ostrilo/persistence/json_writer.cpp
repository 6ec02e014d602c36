// The JSON text of the documents: two spaces a level, one line per member,
// shortest round-trip reals.
#include <cmath>
#include <string>
#include <string_view>

#include "ostrilo/persistence.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace document {

using Kind = Value::Kind;

namespace {

void dump_string(std::string& out, std::string_view s, bool ascii) {
    if (!append_json_string(out, s, ascii)) throw ValueError("JSON text must be valid UTF-8.");
}

void dump_value(std::string& out, const Value& v, bool ascii, int level) {
    auto newline = [&](int lvl) {
        out += '\n';
        out.append(static_cast<std::size_t>(lvl) * 2, ' ');
    };
    switch (v.kind) {
        case Kind::Null: out += "null"; break;
        case Kind::Boolean: out += v.boolean ? "true" : "false"; break;
        case Kind::Integer: out += v.big ? v.text : std::to_string(v.integer); break;
        case Kind::Real:
            if (!std::isfinite(v.real))
                throw ValueError("Out of range float values are not JSON compliant: " + real_repr(v.real));
            out += real_repr(v.real);
            break;
        case Kind::Text: dump_string(out, v.text, ascii); break;
        case Kind::List:
            if (v.list.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            for (std::size_t k = 0; k < v.list.size(); ++k) {
                if (k) out += ',';
                newline(level + 1);
                dump_value(out, v.list[k], ascii, level + 1);
            }
            newline(level);
            out += ']';
            break;
        case Kind::Object:
            if (v.members.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            for (std::size_t k = 0; k < v.members.size(); ++k) {
                if (k) out += ',';
                newline(level + 1);
                dump_string(out, v.members[k].first, ascii);
                out += ": ";
                dump_value(out, v.members[k].second, ascii, level + 1);
            }
            newline(level);
            out += '}';
            break;
    }
}

}  // namespace

std::string dump(const Value& value, bool ascii) {
    std::string out;
    dump_value(out, value, ascii, 0);
    out += '\n';
    return out;
}

}  // namespace document
}  // namespace ostrilo
