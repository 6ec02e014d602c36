// Reading a number typed into a field: the decimal grammar a scripting
// runtime's float() accepts (surrounding white space, a sign, digits with
// single underscores between them, a point, an exponent, inf/infinity/nan in
// any case), scaled by a unit factor. Every refusal is one sentence naming the
// field. No toolkit header: the window passes the field's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrilo::gui {

// The parse alone: the value, or nothing when the text is not a number.
std::optional<double> parse_number(std::string_view text);

// The number × 10^exponent read as one decimal, so that a figure beyond the
// range of a double in the field's unit still reads when it is within it in
// SI units ("1e+311" mm is 1e308 m). Nothing when the text is not a number.
std::optional<double> parse_number_scaled(std::string_view text, int exponent);

// parse_number(text) * factor. ValueError "<label> must be numeric." when the
// text is not a number, "<label> must be finite." when the scaled value is
// infinite or not a number (judged after scaling).
double read_number(std::string_view text, const std::string& label, double factor = 1.0);

// A whole number read the same way. ValueError "<label> must be an integer."
// for a fraction or a magnitude past 2^53, where a double no longer holds
// every integer (and the conversion would be undefined past int64).
std::int64_t read_integer(std::string_view text, const std::string& label, double factor = 1.0);
// The same check on a value already read.
std::int64_t whole_number(double value, const std::string& label);

}  // namespace ostrilo::gui
