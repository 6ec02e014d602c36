// The JSON text of the documents: two spaces a level, one line per member,
// shortest round-trip reals.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrilo/json_writer.hpp"
#include "ostrilo/persistence.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace document {

using Kind = Value::Kind;

namespace {

// The writer answers false for text it cannot write; that becomes an exception here, so no
// half-written document leaves dump.
void dump_string(JsonWriter& out, std::string_view s, bool key) {
    if (!(key ? out.key(s) : out.string(s))) throw ValueError("JSON text must be valid UTF-8.");
}

void dump_value(JsonWriter& out, const Value& v) {
    switch (v.kind) {
        case Kind::Null: out.null(); break;
        case Kind::Boolean: out.boolean(v.boolean); break;
        case Kind::Integer:
            // The digits go out as they were read, since integer holds 0 for such a number; a load
            // and a save keep its full length.
            if (v.big) out.digits(v.text);
            else out.integer(static_cast<std::int64_t>(v.integer));
            break;
        case Kind::Real:
            // JSON has no spelling for infinity or NaN. A literal such as 1e999 is read as
            // infinity, so this can happen even with a value that came from a document.
            if (!std::isfinite(v.real))
                throw ValueError("Out of range float values are not JSON compliant: " + real_repr(v.real));
            out.real(v.real);
            break;
        case Kind::Text: dump_string(out, v.text, false); break;
        case Kind::List:
            out.begin_list();
            for (const Value& item : v.list) dump_value(out, item);
            out.end_list();
            break;
        case Kind::Object:
            out.begin_object();
            for (const auto& [name, member] : v.members) {
                dump_string(out, name, true);
                dump_value(out, member);
            }
            out.end_object();
            break;
    }
}

}  // namespace

// Returns the complete text with a final newline, or throws and returns nothing.
std::string dump(const Value& value, bool ascii) {
    std::string out;
    JsonWriter writer(out, JsonLayout::Indented, ascii);
    dump_value(writer, value);
    out += '\n';
    return out;
}

}  // namespace document
}  // namespace ostrilo
