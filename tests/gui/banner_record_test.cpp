// The banner record check: shape, fields, id, target, image origin, times.
#include <string>

#include <gtest/gtest.h>

#include "gui/banner.hpp"

namespace ostrilo::gui {
namespace {

// 32 lowercase hex digits, the accepted form for both the id and the image name.
const std::string HEX = "0123456789abcdef0123456789abcdef";

// Valid from 1000 up to but not including 2000. The field "extra" is unknown to the check and must
// not cause a refusal. Each call builds a new record, so callers may change theirs freely.
Json good_record() {
    return Json{{"active", true},
                {"id", HEX},
                {"title", "Spring release"},
                {"image_url", origin() + "/assets/banners/" + HEX + ".png"},
                {"target_url", "https://www.brastoke.example/spring"},
                {"start_at", 1000},
                {"updated_at", 900},
                {"end_at", 2000},
                {"extra", {{"kept", true}}}};
}

// "" when valid and current, "none" when inactive or outside its window,
// otherwise the error text.
std::string check(const Json& value, std::int64_t now = 1500) {
    // Maps the three outcomes of metadata() to text: a pointer for a current banner, null for
    // none, and invalid_argument for a malformed record. Any other exception escapes and fails the
    // test.
    try {
        const Json* result = metadata(value, now);
        if (!result) return "none";
        // Compares addresses, not contents: the result points into the caller's value, which
        // therefore has to outlive it.
        EXPECT_EQ(result, &value) << "the record itself comes back";
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// Replaces one field of an otherwise good record, so a refusal can be traced to that field.
Json with(const char* key, Json value) {
    Json record = good_record();
    record[key] = std::move(value);
    return record;
}

// A missing field is tested apart from a null one, which with() can produce.
Json without(const char* key) {
    Json record = good_record();
    record.erase(key);
    return record;
}

TEST(BannerRecord, MalformedRecordsAreRefusedWithTheFirstFailingCheck) {
    // 160 characters of two bytes each, 320 bytes in all: the title limit of 160 counts
    // characters, not bytes.
    const std::string umlauts = [] {
        std::string s;
        for (int i = 0; i < 160; ++i) s += "\xC3\xA4";
        return s;
    }();
    const std::string image_prefix = origin() + "/assets/banners/";
    // A record with active false is "none" before anything else is looked at, but active must be a
    // real boolean. An id of 33 characters fails the general field check, while one of 31 gets
    // past it and fails the id pattern. Tab, line feed and DEL are refused in titles, yet U+0085
    // is allowed. Times must be JSON integers, so even 1000.0 is refused, and an end equal to the
    // start would leave an empty window.
    const struct {
        const char* what;
        Json value;
        std::string expected;
    } cases[] = {
        {"good", good_record(), ""},
        {"inactive alone", Json{{"active", false}}, "none"},
        {"inactive, rest malformed", Json{{"active", false}, {"id", 5}}, "none"},
        {"active 0", with("active", 0), "Invalid banner response"},
        {"active null", with("active", nullptr), "Invalid banner response"},
        {"active text", with("active", "true"), "Invalid banner response"},
        {"empty object", Json::object(), "Invalid banner response"},
        {"array", Json::array({1}), "Invalid banner response"},
        {"string", Json("banner"), "Invalid banner response"},
        {"id 33", with("id", HEX + "a"), "Invalid banner field"},
        {"id 31", with("id", HEX.substr(1)), "Invalid banner id"},
        {"id upper", with("id", "A" + HEX.substr(1)), "Invalid banner id"},
        {"id missing", without("id"), "Invalid banner field"},
        {"title 160", with("title", std::string(160, 't')), ""},
        {"title 161", with("title", std::string(161, 't')), "Invalid banner field"},
        {"title 160 umlauts", with("title", umlauts), ""},
        {"title empty", with("title", ""), "Invalid banner field"},
        {"title tab", with("title", "a\tb"), "Invalid banner field"},
        {"title line feed", with("title", "a\n"), "Invalid banner field"},
        {"title DEL", with("title", "a\x7f"), "Invalid banner field"},
        {"title C1 allowed", with("title", "a\xC2\x85"), ""},
        {"title number", with("title", 5), "Invalid banner field"},
        {"title before id", with("title", nullptr), "Invalid banner field"},
        {"target http", with("target_url", "http://www.brastoke.example/"), "A public HTTPS URL is required"},
        {"target local", with("target_url", "https://router.local/"), "A public HTTPS hostname is required"},
        {"target hex address", with("target_url", "https://0x7f.1/"), "A public HTTPS hostname is required"},
        {"target too long", with("target_url", "https://a.example/" + std::string(2040, 'p')), "Invalid banner field"},
        {"image other case", with("image_url", "https://API.brastoke.example/assets/banners/" + HEX + ".png"),
         "Untrusted banner image origin"},
        {"image query", with("image_url", image_prefix + HEX + ".png?x=1"), "Untrusted banner image origin"},
        {"image upper hex", with("image_url", image_prefix + "ABCDEF" + HEX.substr(6) + ".png"),
         "Untrusted banner image origin"},
        {"image jpg", with("image_url", image_prefix + HEX + ".jpg"), "Untrusted banner image origin"},
        {"image other host", with("image_url", "https://cdn.example/assets/banners/" + HEX + ".png"),
         "Untrusted banner image origin"},
        {"image name differs from id", with("image_url", image_prefix + std::string(32, 'f') + ".png"), ""},
        {"start true", with("start_at", true), "Invalid banner time"},
        {"start fraction", with("start_at", 1000.5), "Invalid banner time"},
        {"start 1.0", with("start_at", 1000.0), "Invalid banner time"},
        {"updated missing", without("updated_at"), "Invalid banner time"},
        {"updated null", with("updated_at", nullptr), "Invalid banner time"},
        {"end equal start", with("end_at", 1000), "Invalid banner end time"},
        {"end text", with("end_at", "2000"), "Invalid banner end time"},
        {"end null", with("end_at", nullptr), ""},
        {"end absent", without("end_at"), ""},
        {"malformed but expired", with("start_at", "x"), "Invalid banner time"},
    };
    // Checked at the default time 1500, inside the good record's window, so "none" here can only
    // come from the active flag.
    for (const auto& c : cases) EXPECT_EQ(check(c.value), c.expected) << c.what;
}

TEST(BannerRecord, TimeWindowIncludesStartAndExcludesEnd) {
    const Json record = good_record();  // 1000 .. 2000
    // The start second belongs to the window and the end second does not: 1000 and 1999 are
    // current, 999 and 2000 are not.
    const struct {
        std::int64_t now;
        std::string expected;
    } cases[] = {{999, "none"}, {1000, ""}, {1999, ""}, {2000, "none"}, {5000, "none"}};
    for (const auto& c : cases) EXPECT_EQ(check(record, c.now), c.expected) << c.now;
    const Json open = without("end_at");
    // Without an end the banner stays current for good. 4000000000 does not fit a signed 32-bit
    // integer, so times need 64 bits.
    for (std::int64_t now : {1000LL, 4000000000LL}) EXPECT_EQ(check(open, now), "") << now;
    // A missing end does not lift the start.
    EXPECT_EQ(check(open, 999), "none");
    EXPECT_EQ(banner_end(record), 2000);
    EXPECT_EQ(banner_end(open), std::nullopt);
    // A null end and an absent one mean the same: no end.
    EXPECT_EQ(banner_end(with("end_at", nullptr)), std::nullopt);
}

TEST(BannerRecord, StrictBase64) {
    // Empty input is valid and gives empty output.
    EXPECT_EQ(base64_decode(""), "");
    EXPECT_EQ(base64_decode("TWFu"), "Man");
    EXPECT_EQ(base64_decode("TWE="), "Ma");
    EXPECT_EQ(base64_decode("TQ=="), "M");
    // In turn: a length that is no multiple of four, a line break, a space, data after padding, a
    // lone digit with too few bits for a byte, padding before the last group, leftover bits that
    // are not zero, and a character outside the standard alphabet. In "TR==" the R is 17, binary
    // 010001, and its low four bits should be zero as in the Q of "TQ==", which is 16.
    for (const char* bad : {"TWF", "TW\nFu", "TW Fu", "TQ=a", "T===", "TWE=TWFu", "TR==", "TWF-"})
        EXPECT_THROW(base64_decode(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace ostrilo::gui
