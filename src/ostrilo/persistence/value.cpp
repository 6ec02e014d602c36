// The values of a document as read, and their conversions to and from the
// program's JSON values.
#include <cstdint>
#include <limits>
#include <string>

#include "ostrilo/persistence.hpp"

namespace ostrilo {
namespace document {

using Kind = Value::Kind;

// The of() overloads set the kind together with the field to_json reads for it. A string literal
// would choose this overload, because pointer to bool is a built-in conversion; wrap text in
// std::string first.
Value Value::of(bool b) {
    Value v;
    v.kind = Kind::Boolean;
    v.boolean = b;
    return v;
}
Value Value::of(std::int64_t i) {
    Value v;
    v.kind = Kind::Integer;
    v.integer = i;
    return v;
}
Value Value::of(double d) {
    Value v;
    v.kind = Kind::Real;
    v.real = d;
    return v;
}
Value Value::of(std::string s) {
    Value v;
    v.kind = Kind::Text;
    v.text = std::move(s);
    return v;
}
Value Value::array() {
    Value v;
    v.kind = Kind::List;
    return v;
}
Value Value::object() {
    Value v;
    v.kind = Kind::Object;
    return v;
}

// Scans in insertion order, so the first of two members with one name is found; null means the
// name is absent.
const Value* Value::find(std::string_view key) const {
    for (const auto& [name, value] : members)
        if (name == key) return &value;
    return nullptr;
}

// Appends without looking for the name, so a repeated key is kept beside the earlier one.
Value& Value::add(std::string key, Value value) {
    members.emplace_back(std::move(key), std::move(value));
    return members.back().second;
}

Json to_json(const Value& v) {
    switch (v.kind) {
        case Kind::Null: return nullptr;
        case Kind::Boolean: return v.boolean;
        // A big integer does not fit the integer field; its double goes out instead, which can
        // round the low digits.
        case Kind::Integer: return v.big ? Json(v.real) : Json(v.integer);
        case Kind::Real: return v.real;
        case Kind::Text: return v.text;
        case Kind::List: {
            Json out = Json::array();
            for (const auto& e : v.list) out.push_back(to_json(e));
            return out;
        }
        case Kind::Object: {
            Json out = Json::object();
            // Assigning by key keeps the last of repeated names, whereas find() returns the first.
            for (const auto& [k, e] : v.members) out[k] = to_json(e);
            return out;
        }
    }
    return nullptr;
}

Value from_json(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return Value::null();
        case Json::value_t::boolean: return Value::of(j.get<bool>());
        case Json::value_t::number_integer: return Value::of(j.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            const auto u = j.get<std::uint64_t>();
            // Ordinary non-negative numbers such as 5 also arrive as unsigned and become the
            // signed kind here.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Value::of(static_cast<std::int64_t>(u));
            // From 9223372036854775808 up, the integer field stays 0 and `big` marks it as
            // unusable: `real` holds the nearest double and `text` the exact digits.
            Value v = Value::of(std::int64_t{0});
            v.big = true;
            v.real = static_cast<double>(u);
            v.text = std::to_string(u);
            return v;
        }
        case Json::value_t::number_float: return Value::of(j.get<double>());
        case Json::value_t::string: return Value::of(j.get<std::string>());
        case Json::value_t::array: {
            Value out = Value::array();
            for (const auto& e : j) out.list.push_back(from_json(e));
            return out;
        }
        case Json::value_t::object: {
            Value out = Value::object();
            for (const auto& [k, e] : j.items()) out.add(k, from_json(e));
            return out;
        }
        default: throw TypeMismatch(std::string("Object of type ") + j.type_name() + " is not JSON serializable");
    }
}

}  // namespace document
}  // namespace ostrilo
