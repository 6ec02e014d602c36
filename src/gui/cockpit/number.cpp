#include "gui/cockpit/number.hpp"

#include <algorithm>
#include <cmath>

#include "ostrilo/errors.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {

// Decodes one UTF-8 character at `i`; a broken sequence reads as U+FFFD.
char32_t next_char(std::string_view text, std::size_t& i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    int extra = byte < 0x80 ? 0 : (byte >> 5) == 0x6 ? 1 : (byte >> 4) == 0xE ? 2 : (byte >> 3) == 0x1E ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = extra == 0 ? byte : (byte & (0x3F >> extra));
    ++i;
    for (int k = 0; k < extra; ++k, ++i) {
        const auto more = static_cast<unsigned char>(text[i]);
        if ((more >> 6) != 0x2) return 0xFFFD;
        c = (c << 6) | (more & 0x3F);
    }
    return c;
}

// The text without the white space around it (Unicode white space included,
// as a no-break space pasted from a document).
std::string_view strip(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t i = begin;
        if (!is_unicode_space(next_char(text, i))) break;
        begin = i;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        if (!is_unicode_space(next_char(text, i))) end = i;
    }
    return text.substr(begin, end - begin);
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

// The text parse_real reads: white space around and underscores between
// digits dropped; nothing when the text breaks the grammar.
std::optional<std::string> plain_number(std::string_view text) {
    const std::string_view body = strip(text);
    if (body.empty()) return std::nullopt;
    std::string plain;
    plain.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // digits are ASCII only
        if (c == '_') {
            // One underscore, between two digits.
            if (i == 0 || i + 1 >= body.size() || !digit(body[i - 1]) || !digit(body[i + 1])) return std::nullopt;
            continue;
        }
        if (is_unicode_space(static_cast<char32_t>(c))) return std::nullopt;  // two numbers
        plain += c;
    }
    return plain;
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
    const std::optional<std::string> plain = plain_number(text);
    if (!plain) return std::nullopt;
    return parse_real(*plain);
}

std::optional<double> parse_number_scaled(std::string_view text, int exponent) {
    std::optional<std::string> plain = plain_number(text);
    if (!plain || !parse_real(*plain)) return std::nullopt;
    // "inf" and "nan" are words, not digits: nothing to shift.
    if (plain->find_first_of("nN") != std::string::npos) return parse_real(*plain);
    const std::size_t e = plain->find_first_of("eE");
    long long given = 0;
    if (e != std::string::npos) {
        const std::optional<std::int64_t> written = parse_int(plain->substr(e + 1));
        // An exponent past the int64 range is past every double as well.
        given = written ? *written : (plain->at(e + 1) == '-' ? -100000 : 100000);
        given = std::clamp<long long>(given, -100000, 100000);
        plain->erase(e);
    }
    return parse_real(*plain + "e" + std::to_string(given + exponent));
}

double read_number(std::string_view text, const std::string& label, double factor) {
    const std::optional<double> parsed = parse_number(text);
    if (!parsed) throw ValueError(label + " must be numeric.");
    const double value = *parsed * factor;
    if (!std::isfinite(value)) throw ValueError(label + " must be finite.");
    return value;
}

std::int64_t read_integer(std::string_view text, const std::string& label, double factor) {
    return whole_number(read_number(text, label, factor), label);
}

std::int64_t whole_number(double value, const std::string& label) {
    constexpr double limit = 9007199254740992.0;  // 2^53
    if (value != std::trunc(value) || std::fabs(value) > limit) throw ValueError(label + " must be an integer.");
    return static_cast<std::int64_t>(value);
}

}  // namespace ostrilo::gui
