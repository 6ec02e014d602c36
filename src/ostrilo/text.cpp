#include "ostrilo/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace ostrilo {

namespace {

constexpr char HEX[] = "0123456789abcdef";

struct CodeRange {
    char32_t first, last;
};

// What the scripting runtime's str.isprintable() rejects: controls, format
// characters, surrogates, private use, unassigned code points and every
// separator but the space.
constexpr CodeRange NOT_PRINTABLE[] = {
#include "unicode_printable.inc"
};

bool printable(char32_t c) {
    const auto* end = std::end(NOT_PRINTABLE);
    const auto* at = std::upper_bound(std::begin(NOT_PRINTABLE), end, c,
                                      [](char32_t value, const CodeRange& r) { return value < r.first; });
    return at == std::begin(NOT_PRINTABLE) || c > (at - 1)->last;
}

// \xNN below 256, \uNNNN below 65536, else \UNNNNNNNN.
void append_code_escape(std::string& out, char32_t c) {
    int digits = 8;
    if (c < 0x100) {
        out += "\\x";
        digits = 2;
    } else if (c < 0x10000) {
        out += "\\u";
        digits = 4;
    } else {
        out += "\\U";
    }
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX[(c >> shift) & 0xF];
}

// Appends `text` with every non-printable character escaped; `quote` (when
// not 0) and backslash are escaped too. A byte that is not part of
// well-formed UTF-8 is written as the runtime writes a byte it decoded with
// surrogate escapes (\udcNN), so it cannot be mistaken for the character
// of the same number.
void append_escaped(std::string& out, std::string_view text, char quote) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = utf8_decode(text, i, c);
        if (length == 0) {
            append_code_escape(out, 0xDC00 + static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (quote != 0 && (c == U'\\' || c == static_cast<char32_t>(quote))) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c == U'\t') {
            out += "\\t";
        } else if (!printable(c)) {
            append_code_escape(out, c);
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
}

std::string non_finite(double value) {
    if (std::isnan(value)) return "nan";
    return value < 0 ? "-inf" : "inf";
}

// Inserts a comma every three digits of the integer part of a plain decimal
// text ("-1234567.89" -> "-1,234,567.89").
std::string group_thousands(const std::string& plain) {
    std::size_t start = (!plain.empty() && (plain[0] == '-' || plain[0] == '+')) ? 1 : 0;
    std::size_t end = plain.find('.');
    if (end == std::string::npos) end = plain.size();
    std::string out = plain.substr(0, start);
    const std::size_t digits = end - start;
    for (std::size_t k = 0; k < digits; ++k) {
        if (k > 0 && (digits - k) % 3 == 0) out += ',';
        out += plain[start + k];
    }
    out.append(plain, end, std::string::npos);
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// The exact decimal value of a finite double: its significant digits (no
// leading zeros, at least one digit) and the power of ten of the first one.
struct ExactDecimal {
    bool negative = false;
    std::string digits;
    int exponent = 0;  // value = 0.d1d2d3... * 10^(exponent + 1)
};

ExactDecimal exact_decimal(double value) {
    // 767 significant digits hold every double exactly.
    std::array<char, 800> buf{};
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific, 767);
    std::string_view s(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    ExactDecimal d;
    if (!s.empty() && s.front() == '-') {
        d.negative = true;
        s.remove_prefix(1);
    }
    const std::size_t e = s.find('e');
    for (std::size_t i = 0; i < e; ++i)
        if (s[i] != '.') d.digits += s[i];
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), d.exponent);
    return d;
}

}  // namespace

std::size_t utf8_decode(std::string_view text, std::size_t at, char32_t& code) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned lead = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned next = byte(k);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    return length;
}

bool append_json_string(std::string& out, std::string_view text, bool ascii) {
    const auto escape_unit = [&](char32_t unit) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
    };
    bool well_formed = true;
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t length = utf8_decode(text, i, c);
        const bool stray = length == 0;
        if (stray) {
            well_formed = false;
            c = 0xFFFD;
            length = 1;
        }
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\b': out += "\\b"; break;
            case U'\f': out += "\\f"; break;
            default:
                if (c < 0x20 || (ascii && c >= 0x7F)) {
                    if (c >= 0x10000) {
                        escape_unit(0xD800 + ((c - 0x10000) >> 10));
                        escape_unit(0xDC00 + ((c - 0x10000) & 0x3FF));
                    } else {
                        escape_unit(c);
                    }
                } else if (stray) {
                    out += "\xEF\xBF\xBD";
                } else {
                    out.append(text, i, length);
                }
        }
        i += length;
    }
    out += '"';
    return well_formed;
}

std::string repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out += quote;
    append_escaped(out, text, quote);
    out += quote;
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, 0);
    return out;
}

void append_real_repr(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += non_finite(value);
        return;
    }
    // Shortest round-trip digits, then laid out the way the runtime does:
    // positional for decimal exponents -4 .. 15, else d.ddde+XX. Everything is
    // laid out on the stack first: the tables format millions of reals, and a
    // heap text per real was most of their cost.
    char sci[32];
    const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    // Sign, at most 17 significant digits, "0." and three leading zeros, or an
    // exponent of at most three digits: well inside the buffer.
    char text[40];
    char* o = text;
    if (*p == '-') {
        *o++ = '-';
        ++p;
    }
    char digits[20];
    int n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    // The scientific form always signs its exponent: "e+05", "e-308".
    int exponent = 0;
    for (const char* q = p + 2; q < res.ptr; ++q) exponent = 10 * exponent + (*q - '0');
    if (p[1] == '-') exponent = -exponent;
    const int decpt = exponent + 1;  // digits before the decimal point
    auto put = [&o](const char* from, int count) {
        for (int i = 0; i < count; ++i) *o++ = from[i];
    };
    auto zeros = [&o](int count) {
        for (int i = 0; i < count; ++i) *o++ = '0';
    };
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            put("0.", 2);
            zeros(-decpt);
            put(digits, n);
        } else if (decpt < n) {
            put(digits, decpt);
            *o++ = '.';
            put(digits + decpt, n - decpt);
        } else {
            put(digits, n);
            zeros(decpt - n);
            put(".0", 2);
        }
    } else {
        *o++ = digits[0];
        if (n > 1) {
            *o++ = '.';
            put(digits + 1, n - 1);
        }
        *o++ = 'e';
        *o++ = exponent < 0 ? '-' : '+';
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) *o++ = '0';
        o = std::to_chars(o, text + sizeof text, magnitude).ptr;
    }
    out.append(text, static_cast<std::size_t>(o - text));
}

std::string real_repr(double value) {
    std::string out;
    append_real_repr(out, value);
    return out;
}

std::string fmt_g(double value, int precision) {
    if (!std::isfinite(value)) return non_finite(value);
    return fmt::format("{:.{}g}", value, precision < 1 ? 1 : precision);
}

std::string fmt_g_scaled(double value, int exponent, int precision) {
    const double product = value * std::pow(10.0, exponent);
    if (!std::isfinite(value) || value == 0.0 || (std::isnormal(product) && std::isfinite(product)))
        return fmt_g(product, precision);
    // Past the range of a double the figure only moves its decimal
    // exponent; such magnitudes always print in exponent form.
    const std::string text = fmt::format("{:.{}e}", value, (precision < 1 ? 1 : precision) - 1);
    const std::size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    if (mantissa.find('.') != std::string::npos) {
        mantissa.erase(mantissa.find_last_not_of('0') + 1);
        if (mantissa.back() == '.') mantissa.pop_back();
    }
    const long shifted = std::stol(text.substr(e + 1)) + exponent;
    return mantissa + fmt::format("e{}{:02d}", shifted < 0 ? '-' : '+', shifted < 0 ? -shifted : shifted);
}

std::string fmt_f(double value, int decimals) {
    if (!std::isfinite(value)) return non_finite(value);
    return fmt::format("{:.{}f}", value, decimals < 0 ? 0 : decimals);
}

std::string fmt_e(double value, int decimals) {
    if (!std::isfinite(value)) return non_finite(value);
    return fmt::format("{:.{}e}", value, decimals < 0 ? 0 : decimals);
}

std::string thousands(std::int64_t value) { return group_thousands(fmt::format("{}", value)); }

std::string thousands(double value, int decimals) {
    if (!std::isfinite(value)) return non_finite(value);
    return group_thousands(fmt_f(value, decimals));
}

double round_half_even(double value, int digits) {
    if (!std::isfinite(value) || value == 0.0) return value;
    // Far beyond the last significant bit, or far above the magnitude:
    // nothing to round / everything rounds to zero.
    if (digits > 400) return value;
    if (digits < -400) return std::copysign(0.0, value);

    // Round the exact decimal expansion, so ties are ties of the binary value
    // itself (2.675 is 2.67499999..., 0.125 is an exact tie).
    const ExactDecimal d = exact_decimal(value);
    // Number of leading digits kept: those down to 10^-digits.
    const long keep = static_cast<long>(d.exponent) + 1 + digits;
    std::string kept;
    int exponent = d.exponent;
    if (keep < 0) {
        return std::copysign(0.0, value);
    } else if (keep == 0) {
        // The first digit sits just below the kept position: a tie only when
        // the value is exactly 5 * 10^k, which rounds to the even zero.
        const bool above_half = d.digits[0] > '5' ||
                                (d.digits[0] == '5' && d.digits.find_first_not_of('0', 1) != std::string::npos);
        if (!above_half) return std::copysign(0.0, value);
        kept = "1";
        exponent = d.exponent + 1;
    } else if (static_cast<std::size_t>(keep) >= d.digits.size()) {
        return value;
    } else {
        kept = d.digits.substr(0, static_cast<std::size_t>(keep));
        const char next = d.digits[static_cast<std::size_t>(keep)];
        const bool rest_nonzero =
            d.digits.find_first_not_of('0', static_cast<std::size_t>(keep) + 1) != std::string::npos;
        const bool last_odd = ((kept.back() - '0') % 2) == 1;
        const bool up = next > '5' || (next == '5' && (rest_nonzero || last_odd));
        if (up) {
            std::size_t i = kept.size();
            while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
            if (i == 0) {
                kept.insert(kept.begin(), '1');
                ++exponent;
            } else {
                ++kept[i - 1];
            }
        }
    }
    // Appended piece by piece: GCC 12 at -O3 takes "-" + a temporary for an
    // overlapping copy (-Wrestrict), and the text is the same.
    std::string text = d.negative ? "-" : "";
    text += kept.substr(0, 1);
    text += '.';
    text += kept.substr(1);
    text += 'e';
    text += std::to_string(exponent);
    double out = 0.0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    if (res.ec == std::errc::result_out_of_range) out = std::numeric_limits<double>::infinity();
    out = std::copysign(std::fabs(out), value);
    return out;
}

std::optional<double> parse_real(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    bool negative = false;
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (iequals(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // Only plain decimal forms from here on: digits, one point, an exponent.
    if (body.empty() || !((body.front() >= '0' && body.front() <= '9') || body.front() == '.')) return std::nullopt;
    double value = 0.0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (res.ptr != body.data() + body.size()) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) {
        // Too large overflows to infinity, too small underflows to zero.
        const std::size_t e = body.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (res.ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    text = trim(text);
    bool plus = false;
    if (!text.empty() && text.front() == '+') {
        plus = true;
        text.remove_prefix(1);
    }
    const std::size_t first = (!plus && !text.empty() && text.front() == '-') ? 1 : 0;
    if (text.size() <= first || text[first] < '0' || text[first] > '9') return std::nullopt;
    std::int64_t value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
        case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string os_error_text(int err, std::string_view path) {
    return "[Errno " + std::to_string(err) + "] " + std::generic_category().message(err) + ": " + repr(path);
}

}  // namespace ostrilo
