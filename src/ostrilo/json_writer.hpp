// The one JSON writer of the system: the window's payloads (compact, or
// spaced on one line) and the documents (indented) come out of it, so that a
// string or a real is written the same way wherever it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrilo {

// Compact: "," and ":" alone. Spaced: ", " and ": " on one line. Indented:
// every item and member on a line of its own, two spaces a level, ": "
// after a key; an empty list or object stays "[]" or "{}".
enum class JsonLayout { Compact, Spaced, Indented };

// Appends one JSON value to `out`, token by token: a caller walks its own
// tree and the writer puts the separators and the indentation in between.
// `ascii`: everything beyond ASCII written as \uXXXX (see append_json_string).
class JsonWriter {
public:
    JsonWriter(std::string& out, JsonLayout layout, bool ascii) : out_(out), layout_(layout), ascii_(ascii) {}

    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void integer(std::uint64_t value);
    // An integer already in decimal digits, too large for 64 bits.
    void digits(std::string_view text);
    // Shortest round-trip text; a non-finite value as NaN, Infinity or
    // -Infinity, which a writer of strict JSON refuses before it gets here.
    void real(double value);
    // False when `text` is not UTF-8: written with U+FFFD for the stray
    // bytes, so that a payload still goes out while a document can refuse it.
    bool string(std::string_view text);
    // A member's key; its value follows.
    bool key(std::string_view text);
    void begin_list();
    void end_list();
    void begin_object();
    void end_object();

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void newline(std::size_t level);

    std::string& out_;
    const JsonLayout layout_;
    const bool ascii_;
    std::vector<std::size_t> items_;  // per open list or object: its items so far
    bool after_key_ = false;
};

}  // namespace ostrilo
