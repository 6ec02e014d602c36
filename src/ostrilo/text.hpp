// The text forms of numbers and names used in messages, tables and reports.
// One place, locale-free, so that every sentence of the system prints the same
// figures on every machine. Non-finite reals print "nan", "inf" and "-inf".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrilo {

// A text quoted the way a scripting runtime's repr quotes it: single quotes,
// or double quotes when the text holds a single quote and no double quote;
// backslash escapes for the quote in use, backslash, \n \r \t and every
// other non-printable character (str.isprintable: controls, format
// characters, separators but the space, unassigned and private-use code
// points) as \xNN, \uNNNN or \UNNNNNNNN, so an invisible character in a name
// shows. Printable non-ASCII UTF-8 is kept as it is; a byte outside
// well-formed UTF-8 is written \udcNN.
std::string repr(std::string_view text);

// Escapes non-printable characters (as repr does) without adding quotes, so
// a name cannot forge a new log line or hide a character.
std::string escape_controls(std::string_view text);

// Decodes the UTF-8 character at byte `at`: its length in bytes and its
// code point, or 0 when no well-formed character starts there (a stray
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut
// short).
std::size_t utf8_decode(std::string_view text, std::size_t at, char32_t& code);

// Appends the JSON string literal of `text` as the runtime's json module
// writes it: quote, backslash and control characters escaped (\" \\ \n \r
// \t \b \f, else \u00XX); with `ascii` also DEL and everything beyond ASCII
// as \uXXXX, beyond the BMP as a surrogate pair. A byte outside well-formed
// UTF-8 becomes U+FFFD and the result is false, so a document writer can
// refuse the text while a payload still goes out as valid JSON.
bool append_json_string(std::string& out, std::string_view text, bool ascii);

// Shortest text that reads back to the same double, in repr form: "2.0",
// "0.1", "1e-05", "1e+16", "0.034999999999999996", "nan", "inf", "-inf".
// Negative zero prints "-0.0".
std::string real_repr(double value);
// The same text appended to `out`, with no text of its own in between.
void append_real_repr(std::string& out, double value);

// printf-style "%.<precision>g" ("%.3g" of 0.0123456 is "0.0123").
std::string fmt_g(double value, int precision = 6);
// fmt_g of value × 10^exponent, without the product overflowing to "inf" or
// underflowing to "0": a stored 1e308 m shows as "1e+311" in millimetres.
std::string fmt_g_scaled(double value, int exponent, int precision = 6);
// printf-style "%.<decimals>f".
std::string fmt_f(double value, int decimals);
// printf-style "%.<decimals>e" ("1.23e-05").
std::string fmt_e(double value, int decimals);

// Thousands separators: 150000 -> "150,000", -1234 -> "-1,234".
std::string thousands(std::int64_t value);
// A real with a fixed number of decimals and thousands separators
// (1234567.891, 2 -> "1,234,567.89"); non-finite as above.
std::string thousands(double value, int decimals);

// Rounding to `digits` decimals with ties to even on the exact binary value,
// as a scripting runtime's round() does: round_half_even(2.5) == 2.0,
// round_half_even(0.125, 2) == 0.12, round_half_even(2.675, 2) == 2.67.
double round_half_even(double value, int digits = 0);

// Locale-free parse of a decimal real, surrounding white space allowed; also
// "nan", "inf", "infinity" with optional sign, any case. Empty optional when
// the text is not a number.
std::optional<double> parse_real(std::string_view text);
// Locale-free parse of a decimal integer (optional sign, surrounding white
// space allowed); empty when not an integer or out of range.
std::optional<std::int64_t> parse_int(std::string_view text);

// White space as a scripting runtime's str.isspace() sees it.
bool is_unicode_space(char32_t c);

// An operating-system failure on a path in the form
// "[Errno 2] No such file or directory: 'run.csv'".
std::string os_error_text(int err, std::string_view path);

}  // namespace ostrilo
