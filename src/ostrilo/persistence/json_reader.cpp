// The strict JSON reader of the documents: no recursion, a bounded depth, and
// every refusal one sentence with its line, column and character position.
#include <locale.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrilo/persistence.hpp"
#include "ostrilo/persistence/utf8.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo {
namespace document {

using Kind = Value::Kind;

namespace {

// --- UTF-8 -------------------------------------------------------------------------

void utf8_append(std::string& out, char32_t cp) {
    // The caller has already refused surrogates, and a joined pair is at most 0x10FFFF, so four
    // bytes are enough.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 gives 0xC0 | 0x03 and 0x80 | 0x29, the bytes C3 A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC gives E2 82 AC: four bits in the lead byte, then six in each of the other two.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // U+1F600 gives F0 9F 98 80.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Walks the text one character at a time and returns an empty string when all of it decodes.
// Otherwise the sentence names the first bad byte with its offset in bytes from 0, unlike the
// parser's positions, which count characters.
std::string utf8_fault(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        const std::size_t n = utf8_decode(s, i, cp);
        if (n == 0) {
            const auto b = static_cast<unsigned char>(s[i]);
            std::string what = "invalid continuation byte";
            // A lead byte opens a sequence of two, three or four bytes, told by its top bits: 110,
            // 1110 or 11110.
            const bool lead = (b & 0xE0) == 0xC0 || (b & 0xF0) == 0xE0 || (b & 0xF8) == 0xF0;
            // Three cases are told apart: a lone 80 is an invalid start byte, E2 82 at the end of
            // the text is an unexpected end, since three bytes were announced, and E2 41 42 has a
            // bad continuation.
            if (!lead) what = "invalid start byte";
            else if (i + ((b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4) > s.size())
                what = "unexpected end of data";
            static const char* hex = "0123456789abcdef";
            std::string byte = "0x";
            byte += hex[b >> 4];
            byte += hex[b & 15];
            return "'utf-8' codec can't decode byte " + byte + " in position " + std::to_string(i) + ": " + what;
        }
        i += n;
    }
    return {};
}

// False for an empty text and for one made only of Unicode white space; the walk stops at the
// first character that is neither.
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

namespace {

// --- numbers from text ----------------------------------------------------------------

// Decimal text of the JSON number grammar as a double, locale-free, with
// overflow to infinity and underflow to zero (or a subnormal).
double decimal_to_double(std::string_view digits) {
    // Made once, on first use, and kept for the life of the process. Plain strtod follows the
    // current locale, and one with a decimal comma would read "1.5" as 1.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminating zero, which a slice of the document does not have.
    const std::string copy(digits);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

// --- the reader -------------------------------------------------------------------------

class Parser {
public:
    // Only a view is kept, so the text must outlive the parser.
    explicit Parser(std::string_view text) : s_(text) {}

    // target is the slot that the next value goes into, and the stack holds the containers still
    // open. For [1,2], open_value pushes the list and points at its first slot, the 1 is read
    // there, close_completed sees the comma and adds a second slot, the 2 is read, and the bracket
    // empties the stack, which ends the loop.
    Value parse() {
        Value root;
        std::vector<Frame> stack;
        Value* target = &root;
        for (;;) {
            // Read one value into *target; containers push a frame and go on
            // with their first element.
            if (open_value(stack, target)) continue;
            // The value is complete: close every container it completes.
            if (!close_completed(stack, target)) break;
        }
        skip_ws();
        if (i_ != s_.size()) fail("Extra data");
        return root;
    }

private:
    // One open container. Its pointer stays good because the list that holds it does not grow
    // until this container is complete, and a member value sits on the heap until then.
    struct Frame {
        Value* container;
        std::unordered_map<std::string, std::size_t> index;  // objects: member position by name
        std::string key;
        // It is held by pointer because the stack may move its frames as it grows, while target
        // must keep pointing at the same value.
        std::unique_ptr<Value> pending;  // objects: the member value being read
    };

    void open_member(Frame& frame, Value*& target) {
        // Positioned on the opening quote of a member name.
        frame.key = parse_string();
        skip_ws();
        // At the end of the text peek gives a zero character, so a document cut off here fails
        // with the same sentence.
        if (peek() != ':') fail("Expecting ':' delimiter");
        ++i_;
        frame.pending = std::make_unique<Value>();
        target = frame.pending.get();
    }

    // A scalar or an empty container read whole (false), or a container
    // opened, its frame pushed and `target` on its first element (true).
    bool open_value(std::vector<Frame>& stack, Value*& target) {
        skip_ws();
        if (i_ >= s_.size()) fail("Expecting value");
        const char c = s_[i_];
        if (c != '{' && c != '[') {
            parse_scalar(*target);
            return false;
        }
        // The stack holds the containers around this one, so exactly MAX_PARSE_DEPTH levels are
        // allowed, and an empty container counts as a level too. The bound also limits the depth
        // of dump_value, which recurses, for documents read here.
        if (stack.size() >= MAX_PARSE_DEPTH)
            fail("Document nested deeper than " + std::to_string(MAX_PARSE_DEPTH) + " levels");
        ++i_;
        target->kind = c == '{' ? Kind::Object : Kind::List;
        skip_ws();
        const char close = c == '{' ? '}' : ']';
        // An empty container is complete at once and needs no frame.
        if (peek() == close) {
            ++i_;
            return false;
        }
        // The push may move the earlier frames, so no reference to one may be held across it;
        // target is safe because it points at a value.
        stack.push_back(Frame{target, {}, {}, nullptr});
        if (c == '{') {
            if (peek() != '"') fail("Expecting property name enclosed in double quotes");
            open_member(stack.back(), target);
        } else {
            target->list.emplace_back();
            target = &target->list.back();
        }
        return true;
    }

    // Files the value just read in its container and closes every container
    // it completes: true with `target` on the next element, false once the
    // whole document is read.
    bool close_completed(std::vector<Frame>& stack, Value*& target) {
        // One value can complete several containers: in [[1]] the first bracket completes the
        // inner list, which is then itself the value just read in the outer one.
        while (!stack.empty()) {
            // Fetched anew on each pass, as the reference is dead once its frame is popped.
            Frame& frame = stack.back();
            Value& container = *frame.container;
            if (container.kind == Kind::Object) {
                // A repeated name overwrites the earlier value but keeps its place:
                // {"a":1,"b":2,"a":3} gives a = 3, then b = 2. The index copies the key first, so
                // the key can be moved into the members afterwards.
                auto [it, fresh] = frame.index.emplace(frame.key, container.members.size());
                if (fresh) container.members.emplace_back(std::move(frame.key), std::move(*frame.pending));
                else container.members[it->second].second = std::move(*frame.pending);
                frame.pending.reset();
                skip_ws();
                if (peek() == ',') {
                    ++i_;
                    skip_ws();
                    // A closing brace right after a comma ends up here and is refused.
                    if (peek() != '"') fail("Expecting property name enclosed in double quotes");
                    open_member(frame, target);
                    return true;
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
                    // The slot is added before its value is seen. In [1,] the next step finds the
                    // bracket where a value must start and refuses it. Growing the list moves its
                    // finished elements only, as none of them is still open.
                    container.list.emplace_back();
                    target = &container.list.back();
                    return true;
                } else if (peek() == ']') {
                    ++i_;
                    stack.pop_back();
                } else {
                    fail("Expecting ',' delimiter");
                }
            }
        }
        return false;
    }

    std::string_view s_;
    // Byte offset of the next unread character.
    std::size_t i_ = 0;

    // The zero returned at the end matches nothing that the callers accept, so they need no bounds
    // check of their own.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool at(std::string_view word) const { return s_.substr(i_, word.size()) == word; }

    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    [[noreturn]] void fail(const std::string& what) const { fail_at(what, i_); }

    [[noreturn]] void fail_at(const std::string& what, std::size_t byte) const {
        // Positions count characters, not bytes.
        std::size_t line = 1, column = 1, chars = 0;
        for (std::size_t k = 0; k < byte && k < s_.size(); ++k) {
            const auto b = static_cast<unsigned char>(s_[k]);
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

    void parse_scalar(Value& out) {
        const char c = peek();
        if (c == '"') {
            out.kind = Kind::Text;
            out.text = parse_string();
        } else if (at("null")) {
            // Nothing is stored, since the slot is newly made and already stands for null. What
            // follows the word is not looked at here: in "nullx" the x fails at the next delimiter
            // check.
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
            // This test must come before the one for numbers, which would take the minus sign and
            // report only a missing value.
            throw ValueError("Nonfinite JSON constant -Infinity is not allowed.");
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            parse_number(out);
        } else {
            fail("Expecting value");
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Takes the longest piece that fits the JSON grammar and leaves the rest for the caller to
    // refuse: "01" is read as 0, and the 1 then fails as a missing delimiter or extra data.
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
        // The point counts only with a digit behind it, so "1." is read as 1 and the point is left
        // over.
        if (k + 1 < s_.size() && s_[k] == '.' && digit(s_[k + 1])) {
            integral = false;
            k += 2;
            while (k < s_.size() && digit(s_[k])) ++k;
        }
        if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E')) {
            // A separate index looks ahead, so that "1e" or "1e+" without digits leaves k in front
            // of the letter.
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
        // A fraction or an exponent makes the number a real even when it is whole: 1e2 is the real
        // 100, not an integer.
        if (!integral) {
            out = Value::of(decimal_to_double(literal));
            return;
        }
        std::int64_t value = 0;
        // from_chars reports a number beyond 64 bits instead of wrapping it, and ignores the
        // locale.
        auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        if (ec == std::errc() && end == literal.data() + literal.size()) {
            out = Value::of(value);
            return;
        }
        // For 9223372036854775808, one past the 64-bit range, integer is 0, text keeps the digits
        // exactly and real holds the nearest double. Code that reads integer must therefore look
        // at big first.
        out = Value::of(std::int64_t{0});
        out.big = true;
        out.real = decimal_to_double(literal);
        out.text = std::string(literal);
    }

    // Takes the index of the first digit, so a fault is reported one place earlier, at the u. Each
    // digit shifts the value by four bits: "00e9" goes 0, 0, 0xE, 0xE9.
    unsigned hex4(std::size_t at) const {
        if (at + 4 > s_.size()) fail_at("Invalid \\uXXXX escape", at - 1);
        unsigned v = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            const char h = s_[k];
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
        // Kept so that an unterminated string is reported where it begins, not at the end of the
        // text.
        const std::size_t start = i_;
        ++i_;
        std::string out;
        for (;;) {
            if (i_ >= s_.size()) fail_at("Unterminated string starting at", start);
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return out;
            }
            // A raw newline or tab inside a string is refused; it has to be escaped. The cast
            // matters where char is signed, as bytes from 0x80 up would otherwise be negative and
            // fail this test.
            if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at");
            if (c != '\\') {
                // Characters of several bytes pass through one byte at a time; none of their bytes
                // can equal a quote or a backslash.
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
                    // Goes on with the loop directly, since the step of two after the switch fits
                    // only the one-letter escapes.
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

}  // namespace

Value parse(std::string_view text) { return Parser(text).parse(); }

}  // namespace document
}  // namespace ostrilo
