/*
 * Turns simulation set-ups into JSON sidecar files beside a board file and back, refusing bad
 * input with worded errors. Loading runs from the sidecar path through a guarded read, a UTF-8
 * check and a depth-limited parser into a Value tree, which the item checks then turn into
 * configuration records. Saving goes the other way: records become a Value tree, that tree is put
 * through the loading checks, and its text then replaces the destination. Value keeps member order
 * and the exact digits of integers too large for 64 bits, while Json carries the free-form
 * visualization. Two layouts are handled, one set-up per file or a project of named simulations,
 * told apart by schema_version.
 */
#include "ostrilo/persistence.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <unordered_map>

#include "ostrilo/materials.hpp"
#include "ostrilo/ostrilo.hpp"
#include "ostrilo/outfile.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace fs = std::filesystem;

namespace document {

using Kind = Value::Kind;

// The factories fill in the payload that belongs to the kind and leave the rest at their defaults,
// so a reader has to look at kind before it trusts a payload.
Value Value::of(bool b) {
    Value v;
    v.kind = Kind::Boolean;
    v.boolean = b;
    return v;
}
// An integer made here fits 64 bits, so big stays unset. Integers beyond that range are built by
// hand in parse_number and from_json, with integer at 0, the digits in text and an approximation
// in real.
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

// Linear search that stops at the first match. The pointer goes into members, so it dangles once
// another member is added and the vector grows.
const Value* Value::find(std::string_view key) const {
    for (const auto& [name, value] : members)
        if (name == key) return &value;
    return nullptr;
}

// Appends without looking for an equal key; the parser merges duplicates itself and save_project
// checks before it adds. The returned reference is good until the next add on the same object,
// which may move the members.
Value& Value::add(std::string key, Value value) {
    members.emplace_back(std::move(key), std::move(value));
    return members.back().second;
}

namespace {

// --- UTF-8 -------------------------------------------------------------------------

void utf8_append(std::string& out, char32_t cp) {
    // The caller hands in a code point up to 0x10FFFF that is no surrogate; parse_string makes
    // sure of both. For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The decoder's description of the first invalid byte, or empty when `s` is
// valid UTF-8.
std::string utf8_fault(std::string_view s) {
    // Walks the text one character at a time; a decoded length of zero marks the first bad byte,
    // and i then still points at it.
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        const std::size_t n = utf8_decode(s, i, cp);
        if (n == 0) {
            const auto b = static_cast<unsigned char>(s[i]);
            std::string what = "invalid continuation byte";
            // Bit patterns 110xxxxx, 1110xxxx and 11110xxx announce two, three and four bytes. For
            // the text "ab" followed by a lone 0xC3, i is 2 and two bytes are due, but 2 + 2
            // exceeds the size 3, so the message says "unexpected end of data".
            const bool lead = (b & 0xE0) == 0xC0 || (b & 0xF0) == 0xE0 || (b & 0xF8) == 0xF0;
            if (!lead) what = "invalid start byte";
            else if (i + ((b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4) > s.size())
                what = "unexpected end of data";
            static const char* hex = "0123456789abcdef";
            std::string byte = "0x";
            byte += hex[b >> 4];
            byte += hex[b & 15];
            // The position counts bytes from the start of the text handed in, whereas the parser's
            // errors count characters. read_document strips a byte order mark first, so those
            // three bytes are not counted.
            return "'utf-8' codec can't decode byte " + byte + " in position " + std::to_string(i) + ": " + what;
        }
        i += n;
    }
    return {};
}


// False for an empty text as well as for one made of white space alone, which is what lets text()
// refuse both with a single test.
bool has_visible_character(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = utf8_decode(s, i, cp);
        if (n == 0) return true;  // a byte that is no character at all is not white space either
        if (!is_unicode_space(cp)) return true;
        i += n;
    }
    return false;
}

// --- numbers from text ----------------------------------------------------------------

// Decimal text of the JSON number grammar as a double, locale-free, with
// overflow to infinity and underflow to zero (or a subnormal).
double decimal_to_double(std::string_view digits) {
    // Made once and kept for the life of the process. With the process locale instead, a setting
    // that writes decimals with a comma would make strtod stop at the point and read "1.5" as 1.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminating zero, which a view into the middle of the document does not
    // have.
    const std::string copy(digits);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

// --- the reader -------------------------------------------------------------------------

class Parser {
public:
    // Keeps a view, not a copy, so the text has to outlive the parser.
    explicit Parser(std::string_view text) : s_(text) {}

    // Reads the document with an explicit stack instead of recursion, so nesting in the input does
    // not use up the call stack. One round of the outer loop reads one value into *target; the
    // inner loop then closes whatever containers that value completes and sets target for the next
    // one.
    Value parse() {
        Value root;
        // One open, nonempty container. The container pointer stays valid because a parent list
        // does not grow while one of its elements is being read, and a member value sits in its
        // own heap cell until it is complete.
        struct Frame {
            Value* container;
            std::unordered_map<std::string, std::size_t> index;  // objects: member position by name
            std::string key;
            std::unique_ptr<Value> pending;  // objects: the member value being read
        };
        // Holds the containers still open, outermost first. Frames may move when the vector grows,
        // so a reference to one is taken afresh after a push.
        std::vector<Frame> stack;
        Value* target = &root;

        // Reads a name and its colon, then aims target at a new heap cell. The value joins members
        // when it is complete, so the container holds no half-read member.
        auto open_member = [&](Frame& frame) {
            // Positioned on the opening quote of a member name.
            frame.key = parse_string();
            skip_ws();
            if (peek() != ':') fail("Expecting ':' delimiter");
            ++i_;
            frame.pending = std::make_unique<Value>();
            target = frame.pending.get();
        };

        for (;;) {
            // Read one value into *target; containers push a frame and go on
            // with their first element.
            skip_ws();
            bool opened = false;
            // Catches an empty document, and input that ends after a comma or a colon. Past this
            // test s_[i_] is within the text.
            if (i_ >= s_.size()) fail("Expecting value");
            const char c = s_[i_];
            if (c == '{' || c == '[') {
                // Tested before the bracket is consumed, so the error points at the bracket that
                // goes too deep. An empty container at that depth is refused as well, although it
                // would not get a frame.
                if (stack.size() >= MAX_PARSE_DEPTH)
                    fail("Document nested deeper than " + std::to_string(MAX_PARSE_DEPTH) + " levels");
                ++i_;
                target->kind = c == '{' ? Kind::Object : Kind::List;
                skip_ws();
                const char close = c == '{' ? '}' : ']';
                // An empty container is complete at once and takes no frame; control falls through
                // to the closing loop like a scalar.
                if (peek() == close) {
                    ++i_;
                } else {
                    stack.push_back(Frame{target, {}, {}, nullptr});
                    if (c == '{') {
                        if (peek() != '"') fail("Expecting property name enclosed in double quotes");
                        open_member(stack.back());
                    } else {
                        // The element is created first and filled in place. After a comma the same
                        // is done below, so "[1,]" creates an empty element, finds "]" where a
                        // value is due and fails with "Expecting value".
                        target->list.emplace_back();
                        target = &target->list.back();
                    }
                    opened = true;
                }
            } else {
                parse_scalar(*target);
            }
            // A container that was just opened is not complete yet; its first element or member
            // value has to be read before the closing loop may run.
            if (opened) continue;

            // The value is complete: close every container it completes.
            bool next = false;
            // Closing one container completes a value of its parent, so the loop goes on outwards
            // until a comma asks for another value or the stack is empty. For "[[1]]" the single 1
            // closes both lists in one run.
            while (!stack.empty() && !next) {
                Frame& frame = stack.back();
                Value& container = *frame.container;
                if (container.kind == Kind::Object) {
                    // The index gives a repeated name its first position and its last value:
                    // {"a":1,"b":2,"a":3} ends up as a = 3, b = 2. It also spares a scan of
                    // members for each new name.
                    auto [it, fresh] = frame.index.emplace(frame.key, container.members.size());
                    // The index has taken its own copy of the key by now, so moving the key out of
                    // the frame is fine; open_member assigns a new one before it is read again.
                    if (fresh) container.members.emplace_back(std::move(frame.key), std::move(*frame.pending));
                    else container.members[it->second].second = std::move(*frame.pending);
                    frame.pending.reset();
                    skip_ws();
                    if (peek() == ',') {
                        ++i_;
                        skip_ws();
                        // Since a comma has to be followed by a quote, a trailing comma in an
                        // object is an error rather than an early end.
                        if (peek() != '"') fail("Expecting property name enclosed in double quotes");
                        open_member(frame);
                        next = true;
                    } else if (peek() == '}') {
                        ++i_;
                        stack.pop_back();
                    } else {
                        fail("Expecting ',' delimiter");
                    }
                } else {
                    skip_ws();
                    if (peek() == ',') {
                        ++i_;
                        container.list.emplace_back();
                        target = &container.list.back();
                        next = true;
                    } else if (peek() == ']') {
                        ++i_;
                        stack.pop_back();
                    } else {
                        fail("Expecting ',' delimiter");
                    }
                }
            }
            // No comma asked for more and the stack is empty, so the root value is complete.
            if (!next) break;
        }
        // White space may follow the root value, but a second value or a stray bracket may not.
        skip_ws();
        if (i_ != s_.size()) fail("Extra data");
        return root;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;

    // Gives a zero character at the end of the text. It equals none of the characters it is
    // compared with, so running out of input ends in the same error as a wrong character.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    // Compares a prefix and does not look at what follows. For "nullx" the word matches, and the
    // leftover x makes the caller fail on a missing delimiter or on extra data.
    bool at(std::string_view word) const { return s_.substr(i_, word.size()) == word; }

    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // Reports the current reading position, so i_ must not be moved past the offending character
    // before the call.
    [[noreturn]] void fail(const std::string& what) const { fail_at(what, i_); }

    // Works out line and column by scanning from the start, a cost paid only on failure. Lines and
    // columns start at 1 and the character count at 0.
    [[noreturn]] void fail_at(const std::string& what, std::size_t byte) const {
        // Positions count characters, not bytes.
        std::size_t line = 1, column = 1, chars = 0;
        for (std::size_t k = 0; k < byte && k < s_.size(); ++k) {
            const auto b = static_cast<unsigned char>(s_[k]);
            // Bytes of the form 10xxxxxx continue a character and are skipped, so a two-byte
            // letter moves the column by one.
            if ((b & 0xC0) == 0x80) continue;
            ++chars;
            if (b == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw ValueError("Invalid simulation JSON: " + what + ": line " + std::to_string(line) + " column " +
                         std::to_string(column) + " (char " + std::to_string(chars) + ")");
    }

    // Reads one value that is no container. The caller passes a freshly made Value, which is why
    // the null branch just moves on and leaves it untouched.
    void parse_scalar(Value& out) {
        const char c = peek();
        if (c == '"') {
            out.kind = Kind::Text;
            out.text = parse_string();
        } else if (at("null")) {
            i_ += 4;
        } else if (at("true")) {
            out = Value::of(true);
            i_ += 4;
        } else if (at("false")) {
            out = Value::of(false);
            i_ += 5;
        } else if (at("NaN")) {
            throw ValueError("Nonfinite JSON constant NaN is not allowed.");
        } else if (at("Infinity")) {
            throw ValueError("Nonfinite JSON constant Infinity is not allowed.");
        } else if (at("-Infinity")) {
            // This word has to be tried before the number branch, which would also take the minus
            // sign and then complain about a missing digit.
            throw ValueError("Nonfinite JSON constant -Infinity is not allowed.");
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            parse_number(out);
        } else {
            fail("Expecting value");
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Takes the longest prefix that fits the JSON number grammar and leaves the rest to the
    // caller. "01" gives 0 and "1." gives 1; the remaining "1" or "." then fails as a missing
    // delimiter or extra data.
    void parse_number(Value& out) {
        const std::size_t start = i_;
        std::size_t k = i_;
        if (k < s_.size() && s_[k] == '-') ++k;
        if (k >= s_.size() || !digit(s_[k])) fail("Expecting value");
        if (s_[k] == '0') {
            ++k;
        } else {
            while (k < s_.size() && digit(s_[k])) ++k;
        }
        bool integral = true;
        // The point is consumed only when a digit follows it, so k never stops just behind a bare
        // point.
        if (k + 1 < s_.size() && s_[k] == '.' && digit(s_[k + 1])) {
            integral = false;
            k += 2;
            while (k < s_.size() && digit(s_[k])) ++k;
        }
        // The exponent is looked at through e first; k moves only once a digit is found, so "2e+"
        // is read as 2 with "e+" left over.
        if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
            std::size_t e = k + 1;
            if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
            if (e < s_.size() && digit(s_[e])) {
                integral = false;
                k = e;
                while (k < s_.size() && digit(s_[k])) ++k;
            }
        }
        const std::string_view literal = s_.substr(start, k - start);
        i_ = k;
        // A fraction or an exponent makes the value a real even when it is whole: 1.0 and 1e3 are
        // reals, and fields that ask for an integer refuse them.
        if (!integral) {
            out = Value::of(decimal_to_double(literal));
            return;
        }
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        // A literal within the 64-bit range keeps its exact value. from_chars takes no leading
        // plus, and the grammar above allows none.
        if (ec == std::errc() && end == literal.data() + literal.size()) {
            out = Value::of(value);
            return;
        }
        // The number is beyond 64 bits. For 9223372036854775808, one more than the largest value
        // that fits, integer is 0, text keeps the digits for writing and for the sign, and real
        // holds the nearest double, or infinity when even that range is exceeded.
        out = Value::of(std::int64_t{0});
        out.big = true;
        out.real = decimal_to_double(literal);
        out.text = std::string(literal);
    }

    // Reads four hex digits starting at the given index without moving i_. Errors point at the
    // letter u, one place before the digits.
    unsigned hex4(std::size_t at) const {
        if (at + 4 > s_.size()) fail_at("Invalid \\uXXXX escape", at - 1);
        unsigned v = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            const char h = s_[k];
            // Four bits per digit: for "00E9" the value goes 0, 0, 0xE, 0xE9.
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<unsigned>(h - 'A' + 10);
            else fail_at("Invalid \\uXXXX escape", at - 1);
        }
        return v;
    }

    // Positioned on the opening quote.
    std::string parse_string() {
        const std::size_t start = i_;
        ++i_;
        std::string out;
        for (;;) {
            // A missing closing quote is reported where the string began, since the end of the
            // text would tell the user little.
            if (i_ >= s_.size()) fail_at("Unterminated string starting at", start);
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return out;
            }
            // JSON wants control characters escaped, so a raw line break or tab within a string is
            // refused.
            if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at");
            // Other bytes are copied as they are, including those of multi-byte characters; the
            // parser does not check UTF-8, read_document does so before it calls parse.
            if (c != '\\') {
                out += c;
                ++i_;
                continue;
            }
            if (i_ + 1 >= s_.size()) fail_at("Unterminated string starting at", start);
            const char e = s_[i_ + 1];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    char32_t cp = hex4(i_ + 2);
                    std::size_t used = 6;
                    if (cp >= 0xD800 && cp <= 0xDBFF && at_escape(i_ + 6)) {
                        const unsigned low = hex4(i_ + 8);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            used = 12;
                        }
                    }
                    // A lone surrogate names no character and could never be written back as UTF-8.
                    if (cp >= 0xD800 && cp <= 0xDFFF) fail("Unpaired surrogate in \\uXXXX escape");
                    utf8_append(out, cp);
                    i_ += used;
                    // Goes on with the string loop, not the switch, and so passes by the step of
                    // two below, which suits the one-letter escapes.
                    continue;
                }
                default:
                    fail("Invalid \\escape");
            }
            i_ += 2;
        }
    }

    bool at_escape(std::size_t k) const { return k + 1 < s_.size() && s_[k] == '\\' && s_[k + 1] == 'u'; }
};

// --- the writer -----------------------------------------------------------------------------

void dump_string(std::string& out, std::string_view s, bool ascii) {
    // A false result means that the bytes are not valid UTF-8; text that came through a loader was
    // checked there, but names held in memory were not.
    if (!append_json_string(out, s, ascii)) throw ValueError("JSON text must be valid UTF-8.");
}

// Writes the value at the current place without a leading indent, two spaces per level for what it
// contains. {"a":[1]} becomes an opening brace, "a": [ indented by two, 1 by four, ] by two and
// the closing brace at the margin. It recurses once per nesting level. If it throws, out holds a
// partial text, which dump drops.
void dump_value(std::string& out, const Value& v, bool ascii, int level) {
    auto newline = [&](int lvl) {
        out += '\n';
        out.append(static_cast<std::size_t>(lvl) * 2, ' ');
    };
    switch (v.kind) {
        case Kind::Null: out += "null"; break;
        case Kind::Boolean: out += v.boolean ? "true" : "false"; break;
        // A big integer is written from its kept digits, so it goes through a load and a dump
        // unchanged.
        case Kind::Integer: out += v.big ? v.text : std::to_string(v.integer); break;
        case Kind::Real:
            // JSON has no spelling for infinities or NaN, and the parser above refuses them too,
            // so such a file could not be loaded again.
            if (!std::isfinite(v.real))
                throw ValueError("Out of range float values are not JSON compliant: " + real_repr(v.real));
            out += real_repr(v.real);
            break;
        case Kind::Text: dump_string(out, v.text, ascii); break;
        case Kind::List:
            // Empty containers stay on one line; the general path would put a line break between
            // the brackets.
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

Value parse(std::string_view text) { return Parser(text).parse(); }

// Builds the whole text in memory before anything is written, so a value that cannot be written
// raises an error while the old file is still untouched.
std::string dump(const Value& value, bool ascii) {
    std::string out;
    dump_value(out, value, ascii, 0);
    out += '\n';
    return out;
}

// Recurses with no limit of its own; the loaders run validate_json on the view first, which bounds
// the depth.
Json to_json(const Value& v) {
    switch (v.kind) {
        case Kind::Null: return nullptr;
        case Kind::Boolean: return v.boolean;
        // The digits of a big integer are lost here: 9223372036854775809 turns into the nearest
        // double, 9223372036854775808.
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
            for (const auto& [k, e] : v.members) out[k] = to_json(e);
            return out;
        }
    }
    return nullptr;
}

// The reverse of to_json, again without a depth limit of its own, so the save functions validate
// the view before they come here.
Value from_json(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return Value::null();
        case Json::value_t::boolean: return Value::of(j.get<bool>());
        case Json::value_t::number_integer: return Value::of(j.get<std::int64_t>());
        case Json::value_t::number_unsigned: {
            const auto u = j.get<std::uint64_t>();
            // Unsigned values up to the 64-bit signed maximum become plain integers. Anything
            // above, such as 18446744073709551615, takes the same big form the parser builds, so
            // the writer prints it exactly.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Value::of(static_cast<std::int64_t>(u));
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
        // Reached by kinds that JSON text cannot express, such as binary data.
        default: throw TypeMismatch(std::string("Object of type ") + j.type_name() + " is not JSON serializable");
    }
}

// --- the item checks ----------------------------------------------------------------------------

double number(const Value& value, const std::string& label, bool positive, bool nonnegative) {
    // Booleans have a kind of their own and do not pass as 0 or 1.
    if (!value.is_number()) throw ValueError(label + " must be a number.");
    // A big integer carries its double in real, since its integer member is 0. If its digits
    // exceed the range of a double, real is infinite and the next test refuses it.
    const double d = value.kind == Kind::Real ? value.real : value.big ? value.real : static_cast<double>(value.integer);
    if (!std::isfinite(d)) throw ValueError(label + " must be finite.");
    // Integers are compared exactly: a big one is never zero.
    const bool is_int = value.kind == Kind::Integer;
    // The sign of a big integer comes from the first character of its digits. A real is judged
    // after rounding: 1e-400 has become 0 by now and fails a check for a positive value.
    const int sign = is_int ? (value.big ? (value.text[0] == '-' ? -1 : 1) : (value.integer > 0) - (value.integer < 0))
                            : (d > 0) - (d < 0);
    if (positive && sign <= 0) throw ValueError(label + " must be greater than zero.");
    if (nonnegative && sign < 0) throw ValueError(label + " must not be negative.");
    return d;
}

// Accepts a null pointer, so the result of find can be passed straight in and an absent field
// gives the same message as a blank one. The text comes back untrimmed, as a reference into the
// value, which has to outlive it.
const std::string& text(const Value* value, const std::string& label) {
    if (value == nullptr || value->kind != Kind::Text || !has_visible_character(value->text))
        throw ValueError(label + " must be a nonempty string.");
    return value->text;
}

namespace {

// The names a record may have in a document. They have to match those that config_from_dict reads
// and config_field_map writes: saving runs its own output through these checks, so a field added
// to the map but not here would make each save fail as unknown. A name listed here but not read
// would be accepted and ignored.
const std::vector<std::string>& fields_of(Record record) {
    static const std::vector<std::string> config = {
        "power_net", "return_net", "ideal_ground", "sources", "loads", "mesh_size", "max_nodes",
        "copper_thickness", "via_plating", "board_thickness", "temperature", "rho20", "alpha", "tolerance",
        "drop_limit_percent", "density_limit", "via_current_limit", "adaptive", "adaptive_levels",
        "nonlinear_max_iterations", "nonlinear_tolerance", "minimum_load_voltage"};
    static const std::vector<std::string> source = {"name",  "contact",     "voltage",       "resistance",
                                                    "ideal", "max_current", "return_contact"};
    static const std::vector<std::string> load = {"name", "contact",    "current", "return_contact",
                                                  "kind", "resistance", "power"};
    switch (record) {
        case Record::Config: return config;
        case Record::Source: return source;
        case Record::Load: return load;
    }
    return config;
}

}  // namespace

// Collects the unknown names before it throws, so the user sees them all in one message. On
// success it hands back the same object, which lets callers check and bind in one expression.
const Value& object(const Value& value, Record expected, const std::string& label) {
    if (value.kind != Kind::Object) throw ValueError(label + " must be a JSON object.");
    const auto& fields = fields_of(expected);
    std::vector<std::string> unknown;
    for (const auto& [key, member] : value.members)
        if (std::find(fields.begin(), fields.end(), key) == fields.end()) unknown.push_back(key);
    if (!unknown.empty()) {
        // Byte order of UTF-8 is code-point order.
        std::sort(unknown.begin(), unknown.end());
        // A Value built with add may hold a name twice; the message lists it once. The sort has
        // put equal names next to each other, as unique needs.
        unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
        std::string list;
        for (const auto& key : unknown) list += (list.empty() ? "" : ", ") + key;
        throw ValueError("Unknown " + label + " field(s): " + list + ".");
    }
    return value;
}

namespace {

// The outermost value has depth 0. Twenty nested lists around a number put that number at depth
// 20, which passes; a twenty-first list pushes it to 21, which is refused.
constexpr int MAX_VIEW_DEPTH = 20;

// Recursion is safe here: every branch stops one level past the limit.
void walk(const Value& v, const std::string& label, int depth) {
    if (depth > MAX_VIEW_DEPTH) throw ValueError(label + " is nested too deeply.");
    switch (v.kind) {
        case Kind::Integer:
        // Integers go through number as well, because a big one may have an infinite double and is
        // then refused as not finite. The label is handed down unchanged, so an error names the
        // whole view and not the place within it.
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
        // Integers of this type are 64-bit and so finite; a float may hold an infinity or NaN set
        // by the program, which dump would refuse later.
        case Json::value_t::number_float:
            if (!std::isfinite(v.get<double>())) throw ValueError(label + " must be finite.");
            break;
        case Json::value_t::array:
            for (const auto& e : v) walk(e, label, depth + 1);
            break;
        case Json::value_t::object:
            for (const auto& e : v) walk(e, label, depth + 1);
            break;
        default: throw ValueError(label + " must contain only JSON values.");
    }
}

}  // namespace

void validate_json(const Value& value, const std::string& label) { walk(value, label, 0); }
void validate_json(const Json& value, const std::string& label) { walk(value, label, 0); }

// --- the set-up from a document ------------------------------------------------------------------

namespace {

const Value* member(const Value& obj, std::string_view key) { return obj.find(key); }

// A numeric field: the document's value checked, or the default when absent.
double number_field(const Value& obj, const char* key, const std::string& label, double fallback,
                    bool positive = false, bool nonnegative = false) {
    // An absent field gives the default without checking it. A field that is present but null is
    // not absent, and fails as not being a number.
    const Value* v = member(obj, key);
    return v ? number(*v, label, positive, nonnegative) : fallback;
}

// Goes by the kind the parser chose, so 3.0 does not count as an integer.
bool is_integer(const Value* v) { return v && v->kind == Kind::Integer; }

// An integer field as the 64-bit record holds it; beyond that range it is
// clamped, which keeps its sign and every comparison the checks make.
std::int64_t clamped_integer(const Value& v) {
    // For example, 9223372036854775808 becomes 9223372036854775807, still positive and still above
    // any ordinary limit.
    if (!v.big) return v.integer;
    return v.text[0] == '-' ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::string indexed(const char* list, std::size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

// A return contact: text, or null for none.
std::string return_contact(const Value& entry, const std::string& label) {
    const Value* v = member(entry, "return_contact");
    // Null and a missing field both become an empty text, and config_field_map writes that back as
    // an empty text, not as null.
    if (v == nullptr || v->kind == Kind::Null) return {};
    if (v->kind != Kind::Text) throw ValueError(label + ".return_contact must be a string or null.");
    return v->text;
}

}  // namespace

// Builds the record in passes whose order decides which error a user sees first: entries and their
// names, then nets and global numbers, then the electrical values of sources and loads, then the
// shared validation. The save functions run it too and drop the result, so whatever is refused
// here cannot be written either.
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
    // Compared after defaults are filled in, so a document that names just one net can still clash
    // with the default of the other.
    if (config.power_net == config.return_net) throw ValueError("Power and return nets must differ.");

    if (const Value* v = member(raw, "ideal_ground")) {
        if (v->kind != Kind::Boolean) throw ValueError("ideal_ground must be a boolean.");
        config.ideal_ground = v->boolean;
    }
    if (const Value* v = member(raw, "max_nodes")) {
        // Clamping keeps the sign, so a huge negative number fails this test and a huge positive
        // one passes as the 64-bit maximum.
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
        // Resistivity grows linearly from its value at 20 degrees. Fields that pass one by one can
        // still give a negative result: with alpha 0.004 and temperature -240, f is 1 + 0.004 *
        // -260 = -0.04, and number refuses it. It also catches a product that overflows to
        // infinity.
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
        // Read before the resistance, because the test below depends on it: zero resistance is
        // accepted for an ideal source alone.
        if (const Value* v = member(entry, "ideal")) {
            if (v->kind != Kind::Boolean) throw ValueError(label + ".ideal must be a boolean.");
            s.ideal = v->boolean;
        }
        s.voltage = number_field(entry, "voltage", label + ".voltage", s.voltage);
        s.resistance = number_field(entry, "resistance", label + ".resistance", s.resistance, false, true);
        // Uses the record's values after defaults, so it covers a source that leaves out ideal,
        // resistance or both.
        if (!s.ideal && s.resistance <= 0)
            throw ValueError(label + " requires positive resistance or explicit ideal=True.");
        s.max_current = number_field(entry, "max_current", label + ".max_current", s.max_current, true);
    }
    for (std::size_t i = 0; i < load_entries.size(); ++i) {
        const Value& entry = *load_entries[i];
        Load& l = config.loads[i];
        const std::string label = indexed("loads", i);
        // Current, resistance and power are checked whatever kind the load has, so a bad value in
        // a field that the kind does not use is refused as well.
        l.current = number_field(entry, "current", label + ".current", l.current, false, true);
        if (const Value* v = member(entry, "kind")) {
            // The kind is tested before the text is compared, so a number or null in this field
            // gives the same message as an unknown word.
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
    // A non-integer such as 2.5 becomes 0 here, and so does text; an integer keeps its value or is
    // clamped.
    if (const Value* v = member(raw, "adaptive_levels")) config.adaptive_levels = is_integer(v) ? clamped_integer(*v) : 0;
    if (const Value* v = member(raw, "nonlinear_max_iterations"))
        config.nonlinear_max_iterations = is_integer(v) ? clamped_integer(*v) : 0;

    // A set-up without sources is let through, for instance one still being drawn up. The copy
    // gets a placeholder source and an ideal ground so that the remaining fields can be validated;
    // the config that is returned keeps its empty list and its own ground setting.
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

// Writes each field with the kind that config_from_dict expects, defaults included, so a saved
// file does not depend on later defaults. Members appear in the file in the order they are added
// here.
Value config_field_map(const SimulationConfig& c) {
    Value out = Value::object();
    out.add("power_net", Value::of(c.power_net));
    out.add("return_net", Value::of(c.return_net));
    out.add("ideal_ground", Value::of(c.ideal_ground));
    // This reference is used up before the next add on out; that add may move the members and
    // leave it dangling. The same goes for loads below.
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

// --- atomic replacement -------------------------------------------------------------------------------

std::function<void(std::string_view stage)> replace_file_stage_hook;

namespace {

// Takes the error number as an argument, so a caller can save errno before a close that might
// change it.
[[noreturn]] void throw_os(int err, const fs::path& path) {
    throw OSError(os_error_text(err, path.string()));
}

void stage(std::string_view name) {
    // Calling an empty std::function would throw, so the hook is tested first; with none set, a
    // stage does nothing.
    if (replace_file_stage_hook) replace_file_stage_hook(name);
}

}  // namespace

void replace_file(const fs::path& destination, std::string_view bytes) {
    outfile::replace_file(destination, bytes, [](std::string_view name) { stage(name); });
}

}  // namespace document

// --- documents ------------------------------------------------------------------------------------------

using document::Value;
using Kind = Value::Kind;

// Gives the JSON file that belongs to an input. A path ending in .json stands for itself, so
// applying this to its own result changes nothing, and callers may pass either the board or the
// sidecar.
fs::path sidecar_path(const fs::path& input) {
    fs::path path = input;
    // "folder/" names the folder itself.
    while (path.has_parent_path() && path.filename().empty() && path != path.root_path()) path = path.parent_path();
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    std::string stem = name, ext;
    // A dot at the start or the end of the name starts no extension: ".json" and "board." are
    // treated as whole names.
    if (dot != std::string::npos && dot != 0 && dot != name.size() - 1) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    std::string lower = ext;
    // Folds ASCII letters by hand, so "BOARD.JSON" matches whatever the locale.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower == ".json") return path;
    // "a/x.kicad_pcb" gives "a/x.kitrel.json", while "a/x.txt" keeps its full name and gives
    // "a/x.txt.kitrel.json".
    const std::string file = lower == ".kicad_pcb" ? stem + ".kitrel.json" : name + ".kitrel.json";
    return path.parent_path() / file;
}

namespace {

// The members that both layouts begin with. The loaders here look at schema_version and units; the
// application name and version are written for information.
Value header(int schema) {
    Value doc = Value::object();
    doc.add("schema_version", Value::of(schema));
    doc.add("application", Value::of(APP_NAME));
    doc.add("application_version", Value::of(VERSION));
    doc.add("units", Value::of("SI"));
    return doc;
}

Value stored_view(const std::optional<Json>& view) {
    // No view and an empty one are stored alike as {}, so the difference is gone after a load.
    if (!view || view->empty()) return Value::object();
    return document::from_json(*view);
}

// An empty result means that the type has no wording here, and the caller then leaves that part
// out of its message. Links do not appear because stat and fstat describe the target.
std::string file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "";
}

// Only a regular file (or a link to one) is read, and the open never blocks:
// a named pipe would hang the run, a device would never end. The type is
// checked before the open and again on what was opened.
std::string read_file(const fs::path& path) {
    // Words the refusal for both checks, for instance "it is a named pipe, not a regular file."
    const auto refuse = [&](mode_t mode) {
        const std::string kind = file_kind(mode);
        return OSError("Cannot read " + repr(path.string()) + ": it is " + (kind.empty() ? "" : kind + ", ") +
                       "not a regular file.");
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) document::throw_os(errno, path);
    if (!S_ISREG(st.st_mode)) throw refuse(st.st_mode);
    // O_NONBLOCK keeps the open from waiting if the path has become a pipe since the first check,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) document::throw_os(errno, path);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Saved before the close, which may change errno. The number is of use only when fstat
        // itself failed; for a wrong type the refusal is thrown instead.
        const int err = errno;
        ::close(fd);
        if (!S_ISREG(st.st_mode)) throw refuse(st.st_mode);
        document::throw_os(err, path);
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal arrived before any data was read; nothing is lost by reading again.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            document::throw_os(err, path);
        }
        // Reads until the end of the file instead of relying on the size from stat, so a file that
        // grows meanwhile is no problem.
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Renders a value for an error message, in Python's spelling. Containers are cut to a placeholder
// to keep the message short, and a null pointer reads "None", so a missing version is reported as
// "version None".
std::string shown(const Value* v) {
    if (v == nullptr) return "None";
    switch (v->kind) {
        case Kind::Null: return "None";
        case Kind::Boolean: return v->boolean ? "True" : "False";
        case Kind::Integer: return v->big ? v->text : std::to_string(v->integer);
        case Kind::Real: return real_repr(v->real);
        case Kind::Text: return repr(v->text);
        case Kind::List: return "[...]";
        case Kind::Object: return "{...}";
    }
    return "None";
}

// The reader and first checker shared by the loaders.
Value read_document(const fs::path& path) {
    std::string bytes = read_file(sidecar_path(path));
    // Drops a UTF-8 byte order mark, which some editors add and the parser would refuse as the
    // start of a value.
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    if (const std::string fault = document::utf8_fault(bytes); !fault.empty())
        throw ValueError("Invalid simulation JSON: " + fault);
    Value doc = document::parse(bytes);
    if (doc.kind != Kind::Object) throw ValueError("Simulation sidecar must be a JSON object.");
    const Value* version = doc.find("schema_version");
    // The test of big is needed because such an integer stores 0 in its integer member, which says
    // nothing about the number in the file. A version written as 2.0 is a real and is refused.
    const bool supported = version && version->kind == Kind::Integer && !version->big &&
                           (version->integer == SCHEMA_VERSION || version->integer == 2);
    if (!supported)
        throw ValueError("Unsupported simulation schema version " + shown(version) + "; expected " +
                         std::to_string(SCHEMA_VERSION) + ".");
    if (const Value* units = doc.find("units"); units && !(units->kind == Kind::Text && units->text == "SI"))
        throw ValueError("Simulation values must use SI units.");
    if (const Value* view = doc.find("visualization")) {
        if (view->kind != Kind::Object) throw ValueError("visualization must be an object.");
        document::validate_json(*view);
    }
    return doc;
}

// Call it only on a document from read_document, which has made sure that the member exists and is
// a plain integer; the pointer is not tested here.
int schema_of(const Value& doc) { return static_cast<int>(doc.find("schema_version")->integer); }

// Brings both layouts to one form. The result holds at least one simulation, each with a view, and
// selected names one of them; selected_of and load_visualization build on that.
Project project_of(const Value& doc) {
    Project project;
    if (schema_of(doc) == SCHEMA_VERSION) {
        const Value* config = doc.find("config");
        if (config == nullptr) throw LookupError("'config'");
        const Value* view = doc.find("visualization");
        // A single set-up becomes a project of one, under a fixed name that is also the selected
        // one.
        project.simulations.emplace_back(
            SINGLE_SIMULATION_NAME,
            Simulation{document::config_from_dict(*config), view ? document::to_json(*view) : Json::object()});
        project.selected = SINGLE_SIMULATION_NAME;
        return project;
    }
    const Value* sims = doc.find("simulations");
    if (sims == nullptr || sims->kind != Kind::Object || sims->members.empty())
        throw ValueError("Project simulations must be a nonempty object.");
    // Names are unique here because the parser merges repeated members. The simulations keep the
    // order of the file.
    for (const auto& [name, entry] : sims->members) {
        const Value key = Value::of(name);
        document::text(&key, "Simulation name");
        if (entry.kind != Kind::Object) throw ValueError("Each simulation must be an object.");
        const Value empty = Value::object();
        const Value* view = entry.find("visualization");
        if (view == nullptr) view = &empty;
        // Runs before to_json, which recurses without a limit of its own. A view that is a plain
        // number passes this test and is refused by the next.
        document::validate_json(*view);
        if (view->kind != Kind::Object) throw ValueError("Visualization must be an object.");
        const Value* config = entry.find("config");
        // Stands in for a missing config: a null value makes config_from_dict fail with its
        // message that config must be a JSON object.
        const Value none;
        SimulationConfig setup = document::config_from_dict(config ? *config : none);
        project.simulations.emplace_back(name, Simulation{std::move(setup), document::to_json(*view)});
    }
    const Value* selected = doc.find("selected");
    // Lists and objects get a type error of their own, ahead of the general message for a missing
    // or unknown selection.
    if (selected && selected->kind == Kind::List) throw TypeMismatch("unhashable type: 'list'");
    if (selected && selected->kind == Kind::Object) throw TypeMismatch("unhashable type: 'dict'");
    const auto named = [&](const std::string& n) {
        return std::any_of(project.simulations.begin(), project.simulations.end(),
                           [&](const auto& s) { return s.first == n; });
    };
    if (!selected || selected->kind != Kind::Text || !named(selected->text))
        throw ValueError("Selected simulation is absent from the project.");
    project.selected = selected->text;
    return project;
}

const Simulation& selected_of(const Project& project) {
    for (const auto& entry : project.simulations)
        if (entry.first == project.selected) return entry.second;
    // Needs at least one simulation, as front on an empty list is undefined. The reference points
    // into the project, so the loaders copy what they need in the same expression, while the
    // temporary project still exists.
    return project.simulations.front().second;
}

}  // namespace

fs::path save_config(const fs::path& path, const SimulationConfig& config, const std::optional<Json>& visualization) {
    Value fields = document::config_field_map(config);
    // The result is dropped; the call is made for its errors. It refuses what a later load would
    // refuse, such as an infinite voltage, before the destination is touched.
    document::config_from_dict(fields);
    if (visualization && !visualization->is_object()) throw ValueError("visualization must be an object.");
    if (visualization) document::validate_json(*visualization);
    Value doc = header(SCHEMA_VERSION);
    doc.add("config", std::move(fields));
    doc.add("visualization", stored_view(visualization));
    const fs::path destination = sidecar_path(path);
    // The text is complete before the replacement starts, so a failure in dump leaves the existing
    // file alone.
    document::replace_file(destination, document::dump(doc, false));
    return destination;
}

fs::path save_project(const fs::path& path, const Simulations& simulations, const std::string& selected) {
    if (simulations.empty()) throw ValueError("A project needs at least one named simulation.");
    Value entries = Value::object();
    for (const auto& [name, simulation] : simulations) {
        const Value key = Value::of(name);
        document::text(&key, "Simulation name");
        // The parser would keep the last of two equal names and so lose a simulation without a
        // word; refusing here prevents that.
        if (entries.find(name) != nullptr)
            throw ValueError("Simulation name " + repr(name) + " is used more than once.");
        Value fields = document::config_field_map(simulation.config);
        document::config_from_dict(fields);
        if (simulation.visualization) document::validate_json(*simulation.visualization);
        if (simulation.visualization && !simulation.visualization->is_object())
            throw ValueError("Visualization must be an object.");
        Value entry = Value::object();
        entry.add("config", std::move(fields));
        entry.add("visualization", stored_view(simulation.visualization));
        entries.add(name, std::move(entry));
    }
    // An empty selection means the first simulation. The choice is looked up among the entries
    // just built, so an unknown name is refused before anything is written.
    const std::string chosen = selected.empty() ? simulations.front().first : selected;
    const Value* pick = entries.find(chosen);
    if (pick == nullptr) throw ValueError("Selected simulation is absent from the project.");
    Value doc = header(2);
    doc.add("selected", Value::of(chosen));
    // Copied while pick still points into entries, which is moved into the document two lines on.
    // The copies put the selected set-up at the top level as well; load_config and load_project
    // take a project's set-ups from simulations and do not read them.
    Value config_copy = *pick->find("config");
    Value view_copy = *pick->find("visualization");
    doc.add("simulations", std::move(entries));
    doc.add("config", std::move(config_copy));
    doc.add("visualization", std::move(view_copy));
    const fs::path destination = sidecar_path(path);
    document::replace_file(destination, document::dump(doc, false));
    return destination;
}

Project load_project(const fs::path& path) { return project_of(read_document(path)); }

// For a project the whole file is checked, so an invalid simulation that is not selected makes
// this fail too.
SimulationConfig load_config(const fs::path& path) {
    const Value doc = read_document(path);
    if (schema_of(doc) == 2) return selected_of(project_of(doc)).config;
    const Value* config = doc.find("config");
    // A missing config is passed on as null and refused as not being an object, whereas
    // load_project raises a lookup error for the same file.
    return document::config_from_dict(config ? *config : Value());
}

Json load_visualization(const fs::path& path) {
    const Value doc = read_document(path);
    // project_of fills in a view for each simulation, an empty object if the file has none, so the
    // optional holds a value here.
    if (schema_of(doc) == 2) return *selected_of(project_of(doc)).visualization;
    const Value* config = doc.find("config");
    // Called for its errors alone: a file with a broken set-up is refused even when just the view
    // is wanted, as it is for projects.
    document::config_from_dict(config ? *config : Value());
    const Value* view = doc.find("visualization");
    return view ? document::to_json(*view) : Json::object();
}

}  // namespace ostrilo
