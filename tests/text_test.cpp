/*
 * Checks the text helpers of ostrilo/text.hpp: quoted and escaped strings, JSON strings, shortest
 * and printf-style number texts, digit grouping, rounding and parsing. Tests mostly walk a table
 * of inputs and expected results and name the failing case in the message. Two tests also draw
 * doubles from generators with fixed seeds, so a failure comes back on the next run of the same
 * build. The tests share just constants and small case types, so they may run in any order.
 */
#include "ostrilo/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

using namespace ostrilo;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN is unequal even to itself, so the tests compare its text or ask std::isnan, not EXPECT_EQ on
// the value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// std::string, not a char pointer, so that an input can hold a NUL byte: the "nul" case passes its
// length, 5, to keep what follows the zero.
struct TextCase {
    std::string input;
    std::string expected;
};

// Single quotes are the default. Text with a single quote and no double quote is put in double
// quotes instead; with both kinds it goes back to single quotes and the inner single ones are
// escaped.
TEST(Repr, QuotesAndEscapesLikeTheRuntime) {
    const TextCase cases[] = {
        {"a", "'a'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\" it's", "'say \"hi\" it\\'s'"},
        {"\"q\"", "'\"q\"'"},
        {"tab\there\nx\\y\x01\x7f", "'tab\\there\\nx\\\\y\\x01\\x7f'"},
        {"cr\r", "'cr\\r'"},
        {std::string("nul\0x", 5), "'nul\\x00x'"},
        {"\xC2\x85\xC3\xA9", "'\\x85\xC3\xA9'"},  // a C1 control escaped, an accented letter kept
        {"VCC_3V3", "'VCC_3V3'"},
    };
    for (const auto& c : cases) EXPECT_EQ(repr(c.input), c.expected) << c.input;
}

TEST(Repr, EveryNonPrintableCharacterIsEscapedLikeTheRuntime) {
    // Expected texts are the runtime's own repr() of the same characters
    // (bytes that are not UTF-8 as it shows them after a surrogate-escape
    // decode); a label with an invisible character must show it.
    const TextCase cases[] = {
        {"A\xC2\xA0" "B", "'A\\xa0B'"},                 // no-break space
        {"zero\xE2\x80\x8Bwidth", "'zero\\u200bwidth'"},  // zero-width space
        {"\xEF\xBB\xBF", "'\\ufeff'"},                    // byte-order mark (format)
        {"\xC2\xAD", "'\\xad'"},                           // soft hyphen (format)
        {"\xD8\x9C", "'\\u061c'"},                         // Arabic letter mark
        {"\xE2\x80\xA8\xE2\x80\xA9", "'\\u2028\\u2029'"},  // line and paragraph separators
        {"\xE3\x80\x80", "'\\u3000'"},                    // ideographic space
        {"\xCD\xB7\xCD\xB8", "'\xCD\xB7\\u0378'"},       // last assigned Greek letter, then unassigned
        {"\xED\x9F\xBF", "'\\ud7ff'"},                    // unassigned just below the surrogates
        {"\xEE\x80\x80", "'\\ue000'"},                    // private use
        {"\xEF\xBF\xBF", "'\\uffff'"},                    // noncharacter
        {"\xF0\x9D\x85\xB3", "'\\U0001d173'"},             // musical format control
        {"\xF3\xA0\x80\x81", "'\\U000e0001'"},             // language tag
        {"\xF4\x8F\xBF\xBF", "'\\U0010ffff'"},             // last code point
        {"\xF0\x9F\x98\x80 \xC3\xA9\xC3\xBF\xC4\x80\xE6\x97\xA5", "'\xF0\x9F\x98\x80 \xC3\xA9\xC3\xBF\xC4\x80\xE6\x97\xA5'"},  // printable, kept
        {"\xC2\xA0'", "\"\\xa0'\""},                      // the quote rule still holds
        {"\xFF", "'\\udcff'"},                              // not UTF-8 at all
        {"a\xC3", "'a\\udcc3'"},                            // cut short at the end
        {"\xE2\x82x", "'\\udce2\\udc82x'"},                // cut short before ASCII
        {"\xC0\xAF", "'\\udcc0\\udcaf'"},                  // overlong slash
        {"\xED\xA0\x80", "'\\udced\\udca0\\udc80'"},      // an encoded surrogate
        {"\xF4\x90\x80\x80", "'\\udcf4\\udc90\\udc80\\udc80'"},  // beyond U+10FFFF
    };
    // The expected text names the case, since many of the inputs are invisible or not valid UTF-8.
    for (const auto& c : cases) EXPECT_EQ(repr(c.input), c.expected) << c.expected;
}

// The same escapes as repr, but without surrounding quotes. As backslashes stay single, the result
// cannot be turned back: a newline and a typed backslash with n give the same text.
TEST(Repr, EscapeControlsLeavesQuotesAndBackslashes) {
    EXPECT_EQ(escape_controls("a'b\"c\\d"), "a'b\"c\\d");
    // The line feed can no longer start a line of its own, nor the escape byte a terminal colour
    // sequence; "[31m" is left as plain text.
    EXPECT_EQ(escape_controls("line\nforged\r\x1b[31m"), "line\\nforged\\r\\x1b[31m");
    EXPECT_EQ(escape_controls("VCC\xE2\x80\xA8" "forged\xC2\xA0\xC3\xA9"), "VCC\\u2028forged\\xa0\xC3\xA9");
}

TEST(JsonString, WrittenAsTheRuntimeJsonModuleWritesIt) {
    // Expected texts are json.dumps() with ensure_ascii true and false.
    struct Case {
        std::string input;
        std::string ascii;
        std::string utf8;
    };
    const Case cases[] = {
        {"plain", "\"plain\"", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\"", "\"q\\\"b\\\\\""},
        {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\\u007f\"", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
        {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x94\x8B", "\"\\u00e9\\u65e5\\ud83d\\udd0b\"",
         "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x94\x8B\""},
        {"\xE2\x80\xA8\xC2\xA0", "\"\\u2028\\u00a0\"", "\"\xE2\x80\xA8\xC2\xA0\""},
        {"", "\"\"", "\"\""},
    };
    for (const Case& c : cases) {
        for (const bool ascii : {true, false}) {
            // Starting from a non-empty string shows that the call appends and leaves earlier text
            // alone.
            std::string out = "[";
            EXPECT_TRUE(append_json_string(out, c.input, ascii));
            EXPECT_EQ(out, "[" + (ascii ? c.ascii : c.utf8)) << c.ascii;
        }
    }
}

TEST(JsonString, BytesOutsideUtf8BecomeTheReplacementCharacter) {
    // Each stray byte is one U+FFFD and the call says so; what follows is
    // read on, so a payload stays valid JSON.
    struct Case {
        std::string input;
        std::string ascii;
    };
    const Case cases[] = {
        {"a\xFF" "b", "\"a\\ufffdb\""},
        {"\xE2\x82", "\"\\ufffd\\ufffd\""},
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xC0\xAF\"", "\"\\ufffd\\ufffd\\\"\""},
    };
    for (const Case& c : cases) {
        std::string out;
        // False reports the replacement, not a failed write: the closing quote is still there and
        // the string can be used.
        EXPECT_FALSE(append_json_string(out, c.input, true));
        EXPECT_EQ(out, c.ascii);
    }
    std::string raw;
    // Without ASCII escaping the replacement is written as its own three UTF-8 bytes, EF BF BD.
    EXPECT_FALSE(append_json_string(raw, "a\xFF", false));
    EXPECT_EQ(raw, "\"a\xEF\xBF\xBD\"");
    // A real U+FFFD is well-formed text.
    std::string real;
    EXPECT_TRUE(append_json_string(real, "\xEF\xBF\xBD", true));
    EXPECT_EQ(real, "\"\\ufffd\"");
}

struct RealCase {
    double value;
    std::string expected;
};

TEST(RealRepr, ShortestRoundTripInRuntimeLayout) {
    const RealCase cases[] = {
        {2.0, "2.0"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {100.0, "100.0"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1.5e-07, "1.5e-07"},
        {-2.5e-10, "-2.5e-10"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.234e17, "1.234e+17"},
        {1e22, "1e+22"},
        {123456789012345.6, "123456789012345.6"},
        {0.034999999999999996, "0.034999999999999996"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {1e100, "1e+100"},
        {-1e-100, "-1e-100"},
        {123.456, "123.456"},
        // The longest texts of either layout.
        {-0.00012345678901234567, "-0.00012345678901234567"},
        {-1.2345678901234567e-308, "-1.2345678901234567e-308"},
        {-1234567890123456.8, "-1234567890123456.8"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {kNaN, "nan"},
        {-kNaN, "nan"},
    };
    // Zero keeps its sign in the text, while NaN loses it.
    for (const auto& c : cases) {
        EXPECT_EQ(real_repr(c.value), c.expected) << c.expected;
        // The appending form the tables use adds that text and nothing else.
        std::string row = "7,";
        append_real_repr(row, c.value);
        EXPECT_EQ(row, "7," + c.expected);
    }
}

TEST(RealRepr, ReadsBackExactly) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns, rather than random values, spread the test over the whole exponent
        // range and both signs.
        const std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // Infinities and NaNs have all eleven exponent bits set, about one pattern in 2048. A
        // NaN's remaining bits have no place in the text "nan", so it could not come back bit for
        // bit.
        if (!std::isfinite(v)) continue;
        const auto back = parse_real(real_repr(v));
        ASSERT_TRUE(back.has_value()) << real_repr(v);
        // Comparing bytes also catches a lost minus sign on zero, which == would let pass.
        ASSERT_EQ(std::memcmp(&*back, &v, sizeof v), 0) << real_repr(v);
    }
}

// The C library's printf in the default "C" locale is the oracle for the
// printf-style forms (this program never changes its locale).
std::string c_printf(const char* format, int precision, double v) {
    // Large enough for the longest text asked for below: 1e100 with 17 decimals takes 101 + 1 + 17
    // = 119 characters. A longer one would be cut short without notice.
    char buf[512];
    std::snprintf(buf, sizeof buf, format, precision, v);
    return buf;
}

TEST(PrintfForms, MatchCPrintfIncludingTies) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> mant(-10.0, 10.0);
    std::uniform_int_distribution<int> exp10(-12, 12);
    std::vector<double> values = {0.0,    -0.0,  0.5,     1.5,    2.5,   0.125, 0.375, 2.675, 1e-05,
                                  123456, 1e+16, 0.0123456, 999.95, 9.9995, 1e100, 5e-324, -0.001};
    for (int i = 0; i < 3000; ++i) values.push_back(mant(rng) * std::pow(10.0, exp10(rng)));
    // Multiples of 1/8 from -1250 to 1249.875 are exact in binary, so some lie truly halfway:
    // 0.125 to two decimals must go to the even 0.12.
    for (int i = 0; i < 500; ++i) values.push_back((static_cast<int>(rng() % 20000) - 10000) / 8.0);  // exact ties
    for (double v : values) {
        // Precision 0 matters for the g form, where C reads it as 1.
        for (int p : {0, 1, 2, 3, 6, 7, 12, 17}) {
            ASSERT_EQ(fmt_g(v, p), c_printf("%.*g", p, v)) << v << " g" << p;
            ASSERT_EQ(fmt_f(v, p), c_printf("%.*f", p, v)) << v << " f" << p;
            ASSERT_EQ(fmt_e(v, p), c_printf("%.*e", p, v)) << v << " e" << p;
        }
    }
}

TEST(PrintfForms, KnownTextsAndNonFinite) {
    EXPECT_EQ(fmt_g(0.0123456, 3), "0.0123");
    // With no precision given the default has to keep at least six digits; five would print
    // 1.5e+05.
    EXPECT_EQ(fmt_g(150000.0), "150000");
    EXPECT_EQ(fmt_g(1.5e-05, 3), "1.5e-05");
    EXPECT_EQ(fmt_e(1.2345e-05, 2), "1.23e-05");
    // The double nearest 2.675 lies slightly below it, so this is no tie and rounds down.
    EXPECT_EQ(fmt_f(2.675, 2), "2.67");
    // NaN is left out of the printf comparison above because C libraries may print its sign; here
    // both signs must give the same text.
    for (double v : {kNaN, -kNaN}) {
        EXPECT_EQ(fmt_g(v, 3), "nan");
        EXPECT_EQ(fmt_f(v, 2), "nan");
        EXPECT_EQ(fmt_e(v, 2), "nan");
        EXPECT_EQ(thousands(v, 2), "nan");
    }
    EXPECT_EQ(fmt_g(-kInf, 3), "-inf");
    EXPECT_EQ(fmt_f(kInf, 1), "inf");
}

// The text is that of value times ten to the exponent, even where the product does not fit a
// double: 1e308 with exponent 3 gives 1e+311. The smallest double shows its real digits, 4.94066,
// once six are asked for.
TEST(PrintfForms, ScaledByPowersOfTenWithoutOverflowOrUnderflow) {
    const struct {
        double value;
        int exponent, precision;
        const char* text;
    } cases[] = {
        {0.0005, 3, 9, "0.5"},
        {2.5e-05, 6, 9, "25"},
        {2e8, -6, 9, "200"},
        {0.0, 3, 6, "0"},
        {1e308, 3, 9, "1e+311"},
        {-1e308, 3, 6, "-1e+311"},
        {1.7976931348623157e308, 3, 9, "1.79769313e+311"},
        {1e-300, 3, 4, "1e-297"},
        {5e-324, -6, 6, "4.94066e-330"},
        {2.5e-310, -3, 3, "2.5e-313"},
        {kInf, 3, 6, "inf"},
        {kNaN, 3, 6, "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_g_scaled(c.value, c.exponent, c.precision), c.text) << c.value;
}

TEST(Thousands, GroupsIntegerPartOnly) {
    EXPECT_EQ(thousands(std::int64_t{150000}), "150,000");
    EXPECT_EQ(thousands(std::int64_t{-1234}), "-1,234");
    EXPECT_EQ(thousands(std::int64_t{999}), "999");
    EXPECT_EQ(thousands(std::int64_t{0}), "0");
    // The lowest value has no positive counterpart in 64 bits, so code that negates it before
    // grouping would overflow.
    EXPECT_EQ(thousands(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808");
    EXPECT_EQ(thousands(1234567.891, 2), "1,234,567.89");
    EXPECT_EQ(thousands(-1234.5, 0), "-1,234");  // tie to even, as in the runtime
    // Rounding has to come before grouping: 999.999 becomes 1000.00, and only then needs a comma.
    EXPECT_EQ(thousands(999.999, 2), "1,000.00");
    EXPECT_EQ(thousands(-0.001, 2), "-0.00");
    EXPECT_EQ(thousands(-kInf, 2), "-inf");
}

// Negative digits round to the left of the point: -1 to tens, -2 to hundreds.
struct RoundCase {
    double value;
    int digits;
    double expected;
};

// Ties are judged on the stored binary value. 0.125 is a real tie and goes to 0.12, while 1.005 is
// stored slightly low and goes to 1.0. To the left of the point 1250 goes to 1200 and 1350 to
// 1400, the even hundreds. Digit counts far beyond the value's own leave it unchanged.
TEST(RoundHalfEven, MatchesRuntimeRoundOnExactBinaryValue) {
    const RoundCase cases[] = {
        {2.5, 0, 2.0},     {3.5, 0, 4.0},         {-2.5, 0, -2.0},     {0.5, 0, 0.0},     {1.5, 0, 2.0},
        {2.675, 2, 2.67},  {0.125, 2, 0.12},      {0.375, 2, 0.38},    {0.285, 2, 0.28},  {1.005, 2, 1.0},
        {123.456, 1, 123.5}, {999.95, 1, 1000.0}, {1234.5, -1, 1230.0}, {1250.0, -2, 1200.0},
        {1350.0, -2, 1400.0}, {15.0, -1, 20.0},   {25.0, -1, 20.0},     {0.04, -1, 0.0},   {5.0, -1, 0.0},
        {50.0, -2, 0.0},   {51.0, -2, 100.0},     {5e-324, 0, 0.0},     {0.1, 20, 0.1},    {1e300, -200, 1e300},
    };
    for (const auto& c : cases) EXPECT_EQ(round_half_even(c.value, c.digits), c.expected)
        << c.value << " to " << c.digits;
    // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(round_half_even(-0.4)));
    EXPECT_TRUE(std::isnan(round_half_even(kNaN, 2)));
    EXPECT_EQ(round_half_even(-kInf, 2), -kInf);
}

TEST(Parse, RealsLocaleFree) {
    struct Case {
        std::string text;
        std::optional<double> expected;
    };
    // Numbers beyond the range of a double are accepted as infinity or zero. Spaces and tabs
    // around the number are skipped, but what is left must be a number to its last character.
    const Case cases[] = {
        {"1.5", 1.5},       {"  -2e-3\t", -0.002}, {"+7", 7.0},      {".5", 0.5},        {"5.", 5.0},
        {"1E3", 1000.0},    {"1e400", kInf},       {"-1e400", -kInf}, {"1e-400", 0.0},   {"inf", kInf},
        {"-Infinity", -kInf}, {"", std::nullopt},  {"   ", std::nullopt}, {"1,5", std::nullopt},
        {"1.5x", std::nullopt}, {"0x10", std::nullopt}, {"nan(1)", std::nullopt}, {"--1", std::nullopt},
        {"+-1", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt}, {".", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_real(c.text), c.expected) << repr(c.text);
    // NaN cannot go in the table, as an optional holding it never equals another.
    for (const char* t : {"nan", "NaN", "-nan", " +NAN "}) {
        auto v = parse_real(t);
        ASSERT_TRUE(v.has_value()) << t;
        EXPECT_TRUE(std::isnan(*v)) << t;
    }
}

TEST(Parse, IntegersLocaleFree) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> expected;
    };
    // Unlike reals, an integer one past the range is refused, not clamped. The lowest value must
    // still parse although its digits without the sign are out of range. Forms with a point or
    // exponent are refused even when the value is whole.
    const Case cases[] = {
        {"42", 42},
        {" -17 ", -17},
        {"+5", 5},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"", std::nullopt},
        {"+-5", std::nullopt},
        {"-", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.expected) << repr(c.text);
}

}  // namespace
