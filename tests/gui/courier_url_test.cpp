// The public-HTTPS-URL check, the origin setting and the JSON text forms.
#include <string>

#include <gtest/gtest.h>

#include "gui/courier.hpp"

namespace ostrilo::gui {
namespace {

// Feeds URLs, settings and JSON values to the courier functions and pins the exact text that comes
// back or is thrown. The URL tests run tables through outcome(), which turns a call of https_url
// into one comparable string, so a case that is refused for the wrong reason fails as surely as
// one wrongly accepted. The other tests call split_url, idna_ascii, origin_from_setting and
// json_text directly. The tests share no changing state, so they can run in any order.
const char* const INVALID = "Invalid HTTPS URL";
const char* const PUBLIC_URL = "A public HTTPS URL is required";
const char* const PUBLIC_HOST = "A public HTTPS hostname is required";
const char* const OTHER = "(own value error)";
const char* const OK = "";

struct UrlCase {
    std::string url;
    const char* error;  // OK, one of the texts above, or OTHER
};

// Turns acceptance into the empty string and a refusal into its text. A text that is not one of
// the three named ones becomes OTHER, so those cases pin the refusal but not its wording. An
// exception that is not a std::invalid_argument escapes and fails the test.
std::string outcome(const std::string& url) {
    try {
        const std::string& back = https_url(url);
        EXPECT_EQ(&back, &url) << "the value itself comes back";
        return OK;
    } catch (const std::invalid_argument& e) {
        const std::string text = e.what();
        if (text == INVALID || text == PUBLIC_URL || text == PUBLIC_HOST) return text;
        return OTHER;
    }
}

TEST(HttpsUrl, AcceptsOnlyPublicHttpsAddresses) {
    // The prefix is 25 characters long, so 2023 letters bring the URL to exactly 2048, the longest
    // accepted; the table adds one more letter to get a refusal.
    const std::string long_path = "https://brastoke.example/" + std::string(2048 - 25, 'a');
    ASSERT_EQ(long_path.size(), 2048u);
    // 63 characters is the longest label DNS allows. Three of them, three dots and 61 letters make
    // 189 + 3 + 61 = 253, the longest host name accepted.
    const std::string label(63, 'a');
    const std::string long_host = label + "." + label + "." + label + "." + label + ".com";  // 259 characters
    const std::string host_253 = label + "." + label + "." + label + "." + std::string(61, 'a');
    // The texts tell the kinds of refusal apart: INVALID for length and characters, PUBLIC_URL for
    // scheme, user information, port or a missing host, PUBLIC_HOST for the host name. Port 443
    // and an empty port pass, while 8443 and 0 are well formed but refused; 44a and 70000 are no
    // ports at all and give OTHER.
    const UrlCase cases[] = {
        {"https://brastoke.example/a?b=c#d", OK},
        {"HTTPS://Brastoke.Example/", OK},
        {"https://brastoke.example:443/", OK},
        {"https://brastoke.example:/", OK},
        {long_path, OK},
        {long_path + "a", INVALID},
        {"https://brastoke.example/a b", INVALID},
        {"https://brastoke.example/a\tb", INVALID},
        {"https://brastoke.example/a\\b", INVALID},
        {"https://brastoke.example/`", INVALID},
        {"https://brastoke.example/<x>", INVALID},
        {"https://brastoke.example/\"", INVALID},
        {"https://brastoke.example/\x7f", INVALID},
        {"https://brastoke.example/\xff", INVALID},  // not UTF-8
        {"http://brastoke.example/", PUBLIC_URL},
        {"https:brastoke.example/", PUBLIC_URL},
        {"brastoke.example", PUBLIC_URL},
        {"https:///path", PUBLIC_URL},
        {"https://user@brastoke.example/", PUBLIC_URL},
        {"https://@brastoke.example/", PUBLIC_URL},
        {"https://user:pw@brastoke.example/", PUBLIC_URL},
        {"https://brastoke.example:8443/", PUBLIC_URL},
        {"https://brastoke.example:0/", PUBLIC_URL},
        {"https://brastoke.example:44a/", OTHER},
        {"https://brastoke.example:70000/", OTHER},
        {"https://[brastoke.example/", OTHER},
        {"https://brastoke.example]/", OTHER},
        {"https://[brastoke.example]/", PUBLIC_HOST},
        {"https://[::1]/", PUBLIC_HOST},
        {"https://localhost/", PUBLIC_HOST},
        {"https://127.0.0.1/", PUBLIC_HOST},
        {"https://10.1/", PUBLIC_HOST},
        {"https://brastoke.example./", PUBLIC_HOST},
        {"https://bras_toke.example/", PUBLIC_HOST},
        {"https://" + long_host + "/", PUBLIC_HOST},
        {"https://" + host_253 + "/", OK},
        {"https://printer.local/", PUBLIC_HOST},
        {"https://box.LOCALHOST/", PUBLIC_HOST},
        {"https://api.Internal/", PUBLIC_HOST},
        {"https://shop.test/", PUBLIC_HOST},
        {"https://a..example/", OTHER},
        {"https://" + std::string(64, 'a') + ".example/", OTHER},
        {"https://b\xC3\xBC" "cher.example/", OK},            // bücher
        {"https://stra\xC3\x9F" "e.example/", OK},            // straße, mapped by nameprep
        {"https://brastoke\xE3\x80\x82" "example/", OK},      // ideographic full stop
        {"https://\xE2\x80\x8B.example/", OTHER},             // a label that maps to nothing
    };
    for (const UrlCase& c : cases) EXPECT_EQ(outcome(c.url), c.error) << c.url;
}

// Every spelling that a resolver or a browser reads as an IPv4 address is an
// address, not a host name; names that merely hold such labels are names.
TEST(HttpsUrl, RefusesEveryIpv4Spelling) {
    // The last label decides: example.7 and brastoke.0x1 end in a number and are refused, while
    // 127.0.0.1.example ends in a name and passes. A bare 0x counts as a number, but 0x7g does
    // not, because g is no hex digit.
    const UrlCase cases[] = {
        {"https://0x7f.1/", PUBLIC_HOST},
        {"https://0x7f.0.0.1/", PUBLIC_HOST},
        {"https://0X7F.0.0.1/", PUBLIC_HOST},
        {"https://0177.0.0.01/", PUBLIC_HOST},
        {"https://127.0.0.0x1/", PUBLIC_HOST},
        {"https://127.0x0.1/", PUBLIC_HOST},
        {"https://0x7f000001.0x/", PUBLIC_HOST},
        {"https://service.brastoke.0x1/", PUBLIC_HOST},
        {"https://brastoke.example.7/", PUBLIC_HOST},
        {"https://0x7f.example/", OK},
        {"https://127.0.0.1.example/", OK},
        {"https://example.0x7g/", OK},
        {"https://cafe.0xbeef-cdn/", OK},
    };
    for (const UrlCase& c : cases) EXPECT_EQ(outcome(c.url), c.error) << c.url;
    // The same spellings must not get in through the setting either; there they fall back to the
    // default origin instead of throwing.
    for (const char* setting : {"https://0x7f.1", "https://0x7f.0.0.1", "https://0177.1"})
        EXPECT_EQ(origin_from_setting(setting), DEFAULT_ORIGIN) << setting;
}

TEST(HttpsUrl, NonTextIsInvalidAndIdnaFormsAreAscii) {
    // A value that is not a string must give the same INVALID text as a bad URL; a type error from
    // the JSON library would escape this catch.
    for (const Json& value : {Json(5), Json(nullptr), Json::array(), Json(true)}) {
        try {
            https_url(value);
            ADD_FAILURE() << value.dump();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), INVALID);
        }
    }
    // The value comes back as written, not in its ASCII form. The literal is split because a hex
    // escape takes in each hex digit that follows, and the c of cher is one.
    EXPECT_EQ(https_url(Json("https://b\xC3\xBC" "cher.example/")), "https://b\xC3\xBC" "cher.example/");
    EXPECT_EQ(idna_ascii("b\xC3\xBC" "cher.example"), "xn--bcher-kva.example");
    // Nameprep maps the sharp s to ss, which leaves a plain ASCII label that needs no xn-- prefix.
    EXPECT_EQ(idna_ascii("stra\xC3\x9F" "e.example"), "strasse.example");
    // The conversion keeps a final dot; refusing such a host is left to https_url.
    EXPECT_EQ(idna_ascii("brastoke.example."), "brastoke.example.");
}

TEST(HttpsUrl, SplitsLikeTheUrlGrammar) {
    // Scheme and host come back in lower case, the port stays text, and the marks that divide the
    // parts belong to none of them.
    const UrlParts p = split_url("HTTPS://u@Host.Example:443/p/q?x=1#frag");
    EXPECT_EQ(p.scheme, "https");
    EXPECT_TRUE(p.has_userinfo);
    EXPECT_EQ(p.host, "host.example");
    EXPECT_EQ(p.port, "443");
    EXPECT_EQ(p.path, "/p/q");
    EXPECT_EQ(p.query, "x=1");
    EXPECT_EQ(p.fragment, "frag");
    const UrlParts a = split_url("https://a@b@host.example/");
    EXPECT_EQ(a.host, "host.example") << "the user information ends at the last at sign";
}

TEST(ServiceOrigin, SettingMustBeABarePublicOrigin) {
    // A null or empty setting means the default, while none gives an empty origin. A final slash
    // or :443 is refused here although https_url accepts both, since the setting must be the bare
    // origin.
    const struct {
        const char* setting;
        std::string expected;
    } cases[] = {
        {nullptr, DEFAULT_ORIGIN},
        {"", DEFAULT_ORIGIN},
        {"none", ""},
        {"https://service.brastoke.example", "https://service.brastoke.example"},
        {"https://service.brastoke.example/", DEFAULT_ORIGIN},
        {"https://service.brastoke.example:443", DEFAULT_ORIGIN},
        {"http://service.brastoke.example", DEFAULT_ORIGIN},
        {"https://localhost", DEFAULT_ORIGIN},
        {"https://u@service.brastoke.example", DEFAULT_ORIGIN},
        {"https://service.brastoke.example?x", DEFAULT_ORIGIN},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_from_setting(c.setting), c.expected) << (c.setting ? c.setting : "-");
    // The fallback has to pass the same check, or a bad setting would be replaced by an origin
    // that is itself refused.
    EXPECT_NO_THROW(https_url(std::string(DEFAULT_ORIGIN)));
    EXPECT_EQ(user_agent(), "Brastoke-PDN/1.1");
}

TEST(JsonText, CompactSpacedAndAsciiForms) {
    // In the raw string the backslashes belong to JSON, so the parser sees the escapes. Key b
    // stands before a to show that the output keeps the input order.
    const Json value = Json::parse(R"({"b": 1, "a": [true, null, 2.5, 1e-05, -3], "t": "x\"\\\n\t\u00e9\ud83d\ude00\u007f\u0001"})");
    // With both flags off, é, the emoji and 0x7f are written as raw bytes; 0x01 stays escaped
    // because JSON forbids bare control characters below 0x20.
    EXPECT_EQ(json_text(value, false, false),
              "{\"b\":1,\"a\":[true,null,2.5,1e-05,-3],\"t\":\"x\\\"\\\\\\n\\t\xC3\xA9\xF0\x9F\x98\x80\x7f\\u0001\"}");
    // With both flags on, the text is pure ASCII: U+1F600 lies above U+FFFF and so becomes the
    // surrogate pair d83d de00, and 0x7f is escaped too.
    EXPECT_EQ(json_text(value, true, true),
              "{\"b\": 1, \"a\": [true, null, 2.5, 1e-05, -3], "
              "\"t\": \"x\\\"\\\\\\n\\t\\u00e9\\ud83d\\ude00\\u007f\\u0001\"}");
    // A whole floating-point number keeps its .0, so it does not turn into an integer when read
    // back.
    EXPECT_EQ(json_text(Json(2.0), false, false), "2.0");
    EXPECT_EQ(json_text(Json::object(), true, true), "{}");
}

}  // namespace
}  // namespace ostrilo::gui
