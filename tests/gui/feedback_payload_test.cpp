// The feedback payload, software information and diagnostics checks, at
// their byte boundaries.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "gui/feedback.hpp"

namespace ostrilo::gui {
namespace {

// Builds the map by hand rather than through software_information, so that a case can hold values
// which that function would not produce, such as the family "linux". The defaults all pass, so a
// case needs to change only the value it is about.
Json software(const char* app = "1.1", const char* kicad = "unknown", const char* os = "Windows") {
    Json s = Json::object();
    s["application_version"] = app;
    s["kicad_version"] = kicad;
    s["operating_system"] = os;
    return s;
}

// "" on success, else the reason and the text.
std::string outcome(const Json& category, const Json& subject, const Json& message, const Json& sw,
                    const Json* diagnostics = nullptr) {
    // Only FeedbackError becomes text; any other exception escapes and fails the test. An empty
    // result therefore means that the payload was built.
    try {
        build_payload(category, subject, message, sw, diagnostics);
        return "";
    } catch (const FeedbackError& e) {
        // Joining the reason and the text lets one string comparison check both.
        return e.reason + ": " + e.what();
    }
}

const std::string CATEGORY = "invalid_category: Choose a feedback category.";
const std::string SUBJECT = "invalid_subject: Enter a subject (up to 160 UTF-8 bytes).";
const std::string MESSAGE = "invalid_message: Enter a description (up to 4000 UTF-8 bytes).";
// This and the three texts below it that also start with invalid_input share one reason, so only
// the wording shows which check refused the payload.
const std::string SOFTWARE = "invalid_input: The software information is invalid.";
const std::string VERSION_TEXT = "invalid_input: The software version is invalid.";
const std::string OS = "invalid_input: The operating system information is invalid.";
const std::string LARGE = "invalid_input: The feedback message is too large.";

// Repeats whole multi-byte characters, which the fill constructor of std::string cannot do with
// its single char.
std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(FeedbackPayload, ChecksInOrderAtTheByteLimits) {
    // One key too many here and one too few below: the map must have exactly the three expected
    // keys.
    Json extra = software();
    extra["fourth"] = "x";
    Json missing = software();
    missing.erase("operating_system");
    // Exactly 4000 bytes, so the message check accepts it, but each line feed takes two bytes once
    // escaped in JSON, which makes 7998. The letters at the ends keep the line feeds from being
    // trimmed away.
    const std::string lf_message = "a" + std::string(3998, '\n') + "b";
    // Rows with two bad values fix the order of the checks: with category "x" and an empty
    // subject, the category is reported. Others sit on both sides of a limit: "Linux 6" is 7
    // bytes, so 57 more digits make the accepted 64 and 58 the refused 65. Likewise 80 two-byte
    // letters fill the 160 bytes of a subject and 81 exceed them.
    const struct {
        const char* what;
        // Held as Json and not as strings, so that rows can pass a null category, a number as
        // subject or an array as software information.
        Json category, subject, message, sw;
        std::string expected;
    } cases[] = {
        {"good", "bug", "Crash", "It fails.", software(), ""},
        {"label", "Bug Report", "s", "m", software(), CATEGORY},
        {"capitals", "BUG", "s", "m", software(), CATEGORY},
        {"absent category", nullptr, "s", "m", software(), CATEGORY},
        {"category before subject", "x", "", "m", software(), CATEGORY},
        {"spaces subject", "bug", "   ", "m", software(), SUBJECT},
        {"nbsp subject", "bug", "\xC2\xA0\xC2\xA0", "m", software(), SUBJECT},
        {"subject LF at end", "bug", "word\n", "m", software(), SUBJECT},
        {"subject 160 bytes", "bug", std::string(160, 's'), "m", software(), ""},
        {"subject 161 bytes", "bug", std::string(161, 's'), "m", software(), SUBJECT},
        {"subject 80 two-byte", "bug", repeat("\xC3\xA9", 80), "m", software(), ""},
        {"subject 81 two-byte", "bug", repeat("\xC3\xA9", 81), "m", software(), SUBJECT},
        {"subject trimmed to 160", "bug", "  " + std::string(160, 's') + "\xE3\x80\x80", "m", software(), ""},
        {"subject number", "bug", 5, "m", software(), SUBJECT},
        {"message tab and LF", "bug", "s", "a\tb\nc\r", software(), ""},
        {"message VT", "bug", "s", "a\x0b", software(), MESSAGE},
        {"message FF", "bug", "s", "a\x0c", software(), MESSAGE},
        {"message DEL", "bug", "s", "a\x7f", software(), MESSAGE},
        {"message 4000", "bug", "s", std::string(4000, 'm'), software(), ""},
        {"message 4001", "bug", "s", std::string(4001, 'm'), software(), MESSAGE},
        {"fourth key", "bug", "s", "m", extra, SOFTWARE},
        {"no os", "bug", "s", "m", missing, SOFTWARE},
        {"not a map", "bug", "s", "m", Json::array(), SOFTWARE},
        {"kicad unknown", "bug", "s", "m", software("1.1", "unknown"), ""},
        {"app unknown", "bug", "s", "m", software("unknown"), VERSION_TEXT},
        {"kicad 8.0.4", "bug", "s", "m", software("1.1", "8.0.4"), ""},
        {"kicad 10.99.1234", "bug", "s", "m", software("1.1", "10.99.1234"), ""},
        {"kicad one group", "bug", "s", "m", software("1.1", "8"), VERSION_TEXT},
        {"kicad four groups", "bug", "s", "m", software("1.1", "8.0.4.1"), VERSION_TEXT},
        {"kicad five digits", "bug", "s", "m", software("1.1", "12345.0"), VERSION_TEXT},
        {"Windows 10", "bug", "s", "m", software("1.1", "8.0", "Windows 10"), ""},
        {"Windows10", "bug", "s", "m", software("1.1", "8.0", "Windows10"), OS},
        {"lower family", "bug", "s", "m", software("1.1", "8.0", "linux"), OS},
        {"os 65", "bug", "s", "m", software("1.1", "8.0", ("Linux 6" + std::string(58, '1')).c_str()), OS},
        {"os 64", "bug", "s", "m", software("1.1", "8.0", ("Linux 6" + std::string(57, '1')).c_str()), ""},
        {"8296 bytes", "bug", std::string(160, 's'), lf_message, software(), LARGE},
        {"8137 bytes", "bug", "s", lf_message, software(), ""},
    };
    // The last two rows differ only in the subject, by 159 bytes. With a one-letter subject the
    // payload is 8126 bytes without spaces and 8137 with one after each of its 6 colons and 5
    // commas; a 160-byte subject makes it 8296. The size limit lies between the two, so a change
    // to the spacing or the member names shifts these numbers.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.category, c.subject, c.message, c.sw), c.expected) << c.what;
}

TEST(FeedbackPayload, TrimsAndOrdersItsMembers) {
    // The subject ends in an em space, so trimming has to know Unicode spaces as well as ASCII
    // ones.
    const Json p = build_payload("help", "  Hello \xE2\x80\x83", "\n body \t", software("1.1", "8.0", "Linux 6.1.0-18-amd64"));
    // Compared as text rather than as Json, so that the order of the members is checked along with
    // their values.
    EXPECT_EQ(json_text(p, false, false),
              R"({"category":"help","subject":"Hello","message":"body","application_version":"1.1",)"
              R"("kicad_version":"8.0","operating_system":"Linux 6.1.0-18-amd64"})");
    // An empty object is not the same as no diagnostics: a pointer to it adds an empty member,
    // while a null pointer, as in the first payload, leaves the member out.
    const Json empty = Json::object();
    const Json with = build_payload("bug", "s", "m", software(), &empty);
    EXPECT_EQ(with["diagnostics"], Json::object());
    EXPECT_EQ(outcome("bug", "s", "m", software(), nullptr), "");
}

TEST(FeedbackPayload, SoftwareInformation) {
    // A KiCad version is taken only if the whole string fits, so "(8.0.4)" and "8.0.4-rc1" both
    // become "unknown", as do an empty and an absent one. An unusable release is dropped whole,
    // not shortened: 41 characters are kept, 42 leave the bare family "Linux".
    const struct {
        std::optional<std::string> kicad;
        std::string system, release, kicad_out, os;
    } cases[] = {
        {"8.0.4", "Linux", "6.1.0-18-amd64", "8.0.4", "Linux 6.1.0-18-amd64"},
        {"(8.0.4)", "Darwin", "23.1.0", "unknown", "macOS 23.1.0"},
        {"8.0.4-rc1", "Windows", "10", "unknown", "Windows 10"},
        {"", "FreeBSD", "14.0-RELEASE", "unknown", "Other 14.0-RELEASE"},
        {std::nullopt, "Linux", "v6", "unknown", "Linux"},
        {"7.0", "Linux", "6" + std::string(40, 'a'), "7.0", "Linux 6" + std::string(40, 'a')},
        {"7.0", "Linux", "6" + std::string(41, 'a'), "7.0", "Linux"},
    };
    for (const auto& c : cases) {
        const Json info = software_information(c.kicad, c.system, c.release);
        // The application version is written out here, so this text has to change together with
        // the version that software_information reports.
        EXPECT_EQ(json_text(info, false, false),
                  R"({"application_version":"1.1","kicad_version":")" + c.kicad_out + R"(","operating_system":")" +
                      c.os + "\"}");
    }
    // With the system and release left to their defaults, the result must still satisfy the
    // payload's own checks, whatever machine runs the test.
    EXPECT_NO_THROW(build_payload("bug", "s", "m", software_information("8.0")));
}

// Works like outcome() for diagnostics alone. As every refusal must carry the same reason, that is
// checked here and only the text is returned.
std::string diag(const Json& value) {
    try {
        validate_diagnostics(value);
        return "";
    } catch (const FeedbackError& e) {
        EXPECT_EQ(e.reason, "invalid_diagnostics");
        return e.what();
    }
}

TEST(FeedbackDiagnostics, ValidatesKeysThenValuesThenSize) {
    const std::string INVALID = "The diagnostic information is invalid.";
    const std::string KEYS = "Only generic software diagnostics are allowed.";
    // The row with both an unknown key and a count of -1 expects the key error, which proves that
    // keys are checked before values. Counts must be true integers from 0 to 100000000: neither
    // true nor 12.0 passes. Times may be integers or fractions, up to and including 86400. Modes
    // must match to the letter, so "voltage drop" in lower case is refused.
    const struct {
        Json value;
        std::string expected;
    } cases[] = {
        {Json::object(), ""},
        {Json::array(), INVALID},
        {Json("text"), INVALID},
        {Json(), INVALID},
        {Json{{"board", "x"}, {"node_count", -1}}, KEYS},
        {Json{{"node_count", true}}, INVALID},
        {Json{{"node_count", 12.0}}, INVALID},
        {Json{{"node_count", 100000000}}, ""},
        {Json{{"node_count", 100000001}}, INVALID},
        {Json{{"solve_time_seconds", true}}, INVALID},
        {Json{{"solve_time_seconds", 0}}, ""},
        {Json{{"solve_time_seconds", 86400.0}}, ""},
        {Json{{"solve_time_seconds", 86400.5}}, INVALID},
        {Json{{"renderer_mode", "gpu"}}, INVALID},
        {Json{{"selected_result_mode", "Via Current"}}, ""},
        {Json{{"selected_result_mode", "voltage drop"}}, INVALID},
        {Json{{"last_analysis_status", "complete"}, {"solver_mode", "finite_return"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(diag(c.value), c.expected) << c.value.dump();
    const Json ordered = Json{{"solver_mode", "ideal_ground"}, {"renderer_mode", "copper_clipped_cached"}};
    // The members keep the order they were given in; sorted by name, renderer_mode would come
    // first.
    EXPECT_EQ(validate_diagnostics(ordered).begin().key(), "solver_mode");
    // Diagnostics errors pass through the payload check unchanged.
    const Json bad = Json{{"path", "/home"}};
    EXPECT_EQ(outcome("bug", "s", "m", software(), &bad),
              "invalid_diagnostics: Only generic software diagnostics are allowed.");
}

TEST(FeedbackDiagnostics, BuiltFromTheShownResult) {
    // The solver mode comes from this flag alone: false gives "finite_return", and the
    // configuration used in the loop below gives "ideal_ground".
    SimulationConfig finite;
    finite.ideal_ground = false;
    Results results;
    results.stats = Json{{"nodes", 1200}, {"branches", 2300}, {"solve_seconds", 0.1234567}};
    // With neither results nor a configuration, only the two members that need no data remain.
    EXPECT_EQ(json_text(build_diagnostics(nullptr, nullptr, "", false), false, false),
              R"({"renderer_mode":"copper_clipped_cached","last_analysis_status":"not_run"})");
    // The statistics change names on the way (nodes becomes node_count), and the time is rounded
    // to six decimals, from 0.1234567 to 0.123457.
    EXPECT_EQ(json_text(build_diagnostics(&results, &finite, "Voltage Drop", true), false, false),
              R"({"renderer_mode":"copper_clipped_cached","last_analysis_status":"running","solver_mode":"finite_return",)"
              R"("selected_result_mode":"Voltage Drop","node_count":1200,"branch_count":2300,"solve_time_seconds":0.123457})");
    // Statistics that validation would refuse are left out instead of causing an error. In the
    // second row all three are out of range, by as little as 0.001 seconds, so the text ends with
    // the solver mode. In the third they have the wrong type or are not a number. A whole number
    // of seconds stays whole: 3, not 3.0.
    const struct {
        Json stats;
        std::string tail;
    } cases[] = {
        {Json{{"nodes", 100000000}, {"solve_seconds", 3}}, R"("node_count":100000000,"solve_time_seconds":3})"},
        {Json{{"nodes", 100000001}, {"branches", -1}, {"solve_seconds", 86400.001}}, R"("solver_mode":"ideal_ground"})"},
        {Json{{"nodes", true}, {"branches", 5000.0}, {"solve_seconds", std::numeric_limits<double>::quiet_NaN()}},
         R"("solver_mode":"ideal_ground"})"},
        {Json{{"solve_seconds", 86400}}, R"("solve_time_seconds":86400})"},
    };
    // Left as constructed, because ideal ground is the default of the configuration.
    SimulationConfig ideal;
    for (const auto& c : cases) {
        results.stats = c.stats;
        const std::string text = json_text(build_diagnostics(&results, &ideal, "Voltage drop"), false, false);
        // Only the end is compared, since the members before it are covered above. A text shorter
        // than the expected tail makes substr throw, which fails the test as well.
        EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail) << text;
        // "Voltage drop" with a small d is not a known mode, so the member must be missing in
        // every row.
        EXPECT_EQ(text.find("selected_result_mode"), std::string::npos);
    }
}

}  // namespace
}  // namespace ostrilo::gui
