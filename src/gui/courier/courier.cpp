/*
 * Checks web addresses, then carries JSON calls to the account service over HTTPS and runs the
 * worker threads such calls can live on. AccountAPI::call builds the address from origin() and
 * hands it to a Transport; HttpsTransport turns the body into text and passes it to
 * https_exchange, which drives one curl transfer in a polling loop. Addresses go through https_url
 * before a connection is made, and replies come back through parse_json. Bad addresses surface as
 * std::invalid_argument, transfer trouble as ExchangeFailure, which the transport turns into
 * AccountError. The abort flag and the released state of the worker set are shared by all
 * exchanges, and the loop reads both on each turn.
 */
#include "gui/courier.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <curl/curl.h>
#include <idna.h>

#include "ostrilo/json_writer.hpp"
#include "ostrilo/ostrilo.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

namespace {

// Decodes UTF-8 into code points; false when the bytes are not UTF-8.
bool decode_utf8(std::string_view text, std::u32string& out) {
    // On a false return, out still holds the code points decoded before the bad byte, so it is of
    // use only after true.
    out.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp;
        int extra;
        if (c < 0x80) { cp = c; extra = 0; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; extra = 3; }
        else return false;
        // The last continuation byte sits at i + extra and must lie inside the text. For the two
        // bytes E2 82, i is 0 and extra is 2, so 2 >= 2 refuses the cut-off sequence before the
        // loop reads past the end.
        if (i + static_cast<std::size_t>(extra) >= text.size() && extra > 0) return false;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((d & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. E2 82 AC starts at 0x2, becomes 0x82 and then
            // 0x20AC, the euro sign.
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses forms longer than needed, surrogates and values past the Unicode range. C0 AF
        // would decode to 0x2F, a second spelling of the slash, so it must not pass as a
        // character.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// Works on ASCII only and ignores the locale. Bytes of multi-byte UTF-8 characters lie outside A
// to Z and pass unchanged, so lower() can run on a host before its IDNA conversion.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
    // The size test comes first because the subtraction is unsigned: a text shorter than the tail
    // would wrap round and make substr throw std::out_of_range.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Common exit of the URL checks. The settings readers catch this exception and fall back to their
// defaults, while https_exchange lets it through to its caller.
[[noreturn]] void refuse(const char* text) { throw std::invalid_argument(text); }

// Resolvers and browsers read a host as an IPv4 address when its last label
// is a number in any of the forms inet_aton takes: decimal, octal with a
// leading 0, or hexadecimal after 0x (which may be empty): "0x7f.1" and
// "0177.0.0.01" reach the same address as "127.0.0.1", and a browser refuses
// any other host that ends in such a label.
bool ends_in_number(std::string_view host) {
    const std::size_t dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    auto all = [](std::string_view text, auto test) { return std::all_of(text.begin(), text.end(), test); };
    const bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                     all(last.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    // An empty last label is ruled out by hand, since all_of is true for an empty range and
    // "host." would otherwise count as numeric. Octal needs no case of its own: "0177" is already
    // all digits.
    return !last.empty() && (hex || all(last, [](char c) { return c >= '0' && c <= '9'; }));
}

}  // namespace

std::string user_agent() { return std::string("Brastoke-PDN/") + VERSION; }

// --- URL check -----------------------------------------------------------------------------------------

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    std::string_view rest = url;
    const std::size_t colon = url.find(':');
    // A colon at position 0 leaves no scheme, and the test also keeps scheme[0] below within
    // bounds. When the text before the colon is not a valid scheme, as in "1a:b", the whole input
    // stays in rest and ends up in the path.
    if (colon != std::string_view::npos && colon > 0) {
        const std::string_view scheme = url.substr(0, colon);
        const bool letter = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
        const bool rest_ok = std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '-' || c == '.';
        });
        if (letter && rest_ok) {
            parts.scheme = lower(scheme);
            rest = url.substr(colon + 1);
        }
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        // The authority ends at the first of these three marks, so an "@" or ":" further on, in
        // the path or query, is not taken for user information or a port.
        const std::size_t end = rest.find_first_of("/?#");
        const std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        parts.has_authority = true;
        const bool open = authority.find('[') != std::string_view::npos;
        const bool close = authority.find(']') != std::string_view::npos;
        if (open != close) refuse("Invalid IPv6 URL");
        std::string_view hostport = authority;
        // The last "@" divides user information from the host: "a@b@host" names "host". Taking the
        // first would report "b@host" instead.
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            parts.has_userinfo = true;
            hostport = authority.substr(at + 1);
        }
        if (!hostport.empty() && hostport[0] == '[') {
            const std::size_t closing = hostport.find(']');
            if (closing == std::string_view::npos) refuse("Invalid IPv6 URL");
            parts.bracketed = true;
            parts.host = lower(hostport.substr(1, closing - 1));
            const std::string_view after = hostport.substr(closing + 1);
            if (!after.empty() && after[0] == ':') parts.port = std::string(after.substr(1));
        } else {
            // The first colon divides, so "h:1:2" yields port "1:2", which fails the digit test in
            // https_url. "h:" yields an empty port and looks the same as no port at all.
            const std::size_t sep = hostport.find(':');
            parts.host = lower(hostport.substr(0, sep));
            if (sep != std::string_view::npos) parts.port = std::string(hostport.substr(sep + 1));
        }
    }
    // The fragment must be cut off before the query is looked for, because a "?" after "#" belongs
    // to the fragment: "p#a?b" has fragment "a?b" and no query.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    parts.path = std::string(rest);
    return parts;
}

std::string idna_ascii(std::string_view host) {
    // Labels are separated by the full stop and its ideographic, full-width
    // and half-width forms.
    static const std::string_view dots[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
    std::string text(host);
    for (std::string_view dot : dots) {
        // The search goes on from the same position because the three bytes have shrunk to one.
        // All forms must be plain dots before the split below, or a label would hide a separator
        // and the name rules would see the wrong labels.
        for (std::size_t at = text.find(dot); at != std::string::npos; at = text.find(dot, at))
            text.replace(at, dot.size(), 1, '.');  // a character: GCC 12 takes a literal for an overlapping copy
    }
    std::vector<std::string> labels;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        labels.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    bool trailing = false;
    // One trailing dot is set aside and put back at the end: "example.com." splits into "example",
    // "com" and an empty label. Just one is dropped, so "a.." and "." still leave an empty label,
    // which is refused below.
    if (labels.size() > 1 && labels.back().empty()) {
        labels.pop_back();
        trailing = true;
    }
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::string& label = labels[i];
        std::string ascii;
        const bool plain = std::all_of(label.begin(), label.end(), [](char c) { return (c & 0x80) == 0; });
        // An ASCII label is copied as it stands, case included; only labels with high bytes go
        // through libidn.
        if (plain) {
            ascii = label;
        } else {
            char* converted = nullptr;
            const int rc = idna_to_ascii_8z(label.c_str(), &converted, 0);
            if (rc != IDNA_SUCCESS || converted == nullptr) {
                // The library allocates the result and this function owns it, so it is freed on
                // both paths. Here that must happen before refuse, which does not return.
                std::free(converted);
                refuse("The host name cannot be converted to IDNA");
            }
            ascii = converted;
            std::free(converted);
        }
        // The length is taken after conversion because the ASCII form is the one that goes into
        // DNS, where a label holds at most 63 bytes; it can differ in length from the UTF-8 label.
        if (ascii.empty() || ascii.size() > 63) refuse("label empty or too long");
        if (i) out += '.';
        out += ascii;
    }
    if (trailing) out += '.';
    return out;
}

// Returns its own argument by reference once every check has passed, so a caller that passes a
// temporary must copy the result within the same expression. The text itself is not normalised;
// exchange_url does that separately.
const std::string& https_url(const std::string& value) {
    std::u32string points;
    // The bound counts code points, not bytes, so a text of 2048 two-byte characters passes with
    // 4096 bytes.
    if (!decode_utf8(value, points) || points.size() > 2048) refuse("Invalid HTTPS URL");
    for (char32_t c : points) {
        // Values up to 0x20 take in the space and control characters such as CR and LF. The
        // backslash is refused because browsers read it as a slash in https addresses while
        // split_url does not, and the two would disagree on where the host ends.
        if (c <= 0x20 || c == 0x7F || c == '\\' || c == '<' || c == '>' || c == '"' || c == '`')
            refuse("Invalid HTTPS URL");
    }
    const UrlParts parts = split_url(value);
    if (parts.scheme != "https" || parts.host.empty() || parts.has_userinfo) refuse("A public HTTPS URL is required");
    if (!parts.port.empty()) {
        // At most five digits reach std::stoi, so the largest value is 99999 and the conversion
        // cannot overflow. Leading zeros are accepted: "0443" reads as 443.
        if (parts.port.size() > 5 || !std::all_of(parts.port.begin(), parts.port.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; }))
            refuse("Port could not be read as a number");
        const int port = std::stoi(parts.port);
        if (port > 65535) refuse("Port out of range 0-65535");
        if (port != 443) refuse("A public HTTPS URL is required");
    }
    // Bracketed hosts are address literals or a way around the name rules.
    if (parts.bracketed) refuse("A public HTTPS hostname is required");
    const std::string ascii = idna_ascii(parts.host);
    bool name_ok = !ascii.empty() && ascii.size() <= 253;
    std::size_t labels = 0;
    std::size_t start = 0;
    // Walks the labels and counts them. A trailing dot, which idna_ascii keeps, shows up here as
    // an empty label and fails. "localhost" passes the character test but has one label, and at
    // least two are required below.
    while (name_ok) {
        const std::size_t dot = ascii.find('.', start);
        const std::string_view label =
            std::string_view(ascii).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || !std::all_of(label.begin(), label.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            }))
            name_ok = false;
        ++labels;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (!name_ok || labels < 2) refuse("A public HTTPS hostname is required");
    if (std::all_of(ascii.begin(), ascii.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) ||
        ends_in_number(ascii))
        refuse("A public HTTPS hostname is required");
    // The suffixes are compared with the converted name, so "printer" joined to "local" by an
    // ideographic full stop has already become "printer.local" and is refused as well.
    const std::string folded = lower(ascii);
    for (const char* tail : {".local", ".localhost", ".internal", ".test"}) {
        if (ends_with(folded, tail)) refuse("A public HTTPS hostname is required");
    }
    return value;
}

std::string https_url(const Json& value) {
    if (!value.is_string()) refuse("Invalid HTTPS URL");
    return https_url(value.get_ref<const std::string&>());
}

// --- settings -------------------------------------------------------------------------------------------

std::string origin_from_setting(const char* value) {
    if (value == nullptr || *value == '\0') return DEFAULT_ORIGIN;
    const std::string text(value);
    if (text == "none") return "";
    try {
        https_url(text);
        const UrlParts parts = split_url(text);
        const bool bare = parts.port.empty() && parts.path.empty() && parts.query.empty() && parts.fragment.empty() &&
                          text.find_first_of("?#") == std::string::npos &&
                          text.substr(0, 8) == "https://" && text.substr(8) == parts.host;
        if (bare) return text;
    } catch (const std::exception&) {
    }
    return DEFAULT_ORIGIN;
}

const std::string& origin() {
    // The environment is read once, on the first call, and a later change to the variable has no
    // effect. Initialising a local static is thread-safe, so workers may make that first call.
    static const std::string value = origin_from_setting(std::getenv("OSTRILO_SERVICE_ORIGIN"));
    return value;
}

const std::string& website() {
    static const std::string value = [] {
        const char* setting = std::getenv("OSTRILO_WEBSITE");
        if (setting != nullptr && *setting != '\0') {
            try {
                // The inner call returns a reference to the temporary string; the outer
                // std::string copies it before the temporary goes away at the end of the
                // statement.
                return std::string(https_url(std::string(setting)));
            } catch (const std::exception&) {
            }
        }
        return std::string(DEFAULT_WEBSITE);
    }();
    return value;
}

AccountError::AccountError(std::string reason_, std::string message, int status_, int retry_after_)
    : reason(std::move(reason_)), status(status_), retry_after(retry_after_), message_(std::move(message)) {}

// --- JSON text ------------------------------------------------------------------------------------------

namespace {

// Text that is not UTF-8 cannot reach a JSON document: its stray bytes go
// out as U+FFFD.
void put(JsonWriter& out, const Json& value, int depth) {
    // The top value has depth 0, and the bound also limits the recursion and so the stack used.
    // The throw may come after part of the text is written, but json_text then drops its buffer
    // with the exception.
    if (depth > MAX_JSON_DEPTH) throw std::invalid_argument("JSON value nested too deeply");
    switch (value.type()) {
        case Json::value_t::null: out.null(); break;
        case Json::value_t::boolean: out.boolean(value.get<bool>()); break;
        case Json::value_t::number_integer: out.integer(value.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out.integer(value.get<std::uint64_t>()); break;
        case Json::value_t::number_float: out.real(value.get<double>()); break;
        case Json::value_t::string: out.string(value.get_ref<const std::string&>()); break;
        case Json::value_t::array:
            out.begin_list();
            for (const Json& item : value) put(out, item, depth + 1);
            out.end_list();
            break;
        case Json::value_t::object:
            out.begin_object();
            for (const auto& [key, item] : value.items()) {
                out.key(key);
                put(out, item, depth + 1);
            }
            out.end_object();
            break;
        // Takes the kinds that have no JSON form, binary and discarded values, and writes them as
        // null.
        default: out.null(); break;
    }
}

}  // namespace

std::string json_text(const Json& value, bool spaced, bool ascii) {
    std::string out;
    JsonWriter writer(out, spaced ? JsonLayout::Spaced : JsonLayout::Compact, ascii);
    put(writer, value, 0);
    return out;
}

std::optional<std::int64_t> json_integer(const Json& value) {
    // The unsigned case must come first, because is_number_integer() is true for unsigned values
    // too and a plain conversion would wrap. 9223372036854775808 is one above INT64_MAX and gives
    // nothing. Floating-point values give nothing either, even 5.0.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

Json parse_json(std::string_view text) {
    bool too_deep = false;
    // The parser itself keeps its levels on the heap; the callback refuses a
    // level past the bound before any value of it is built.
    auto bound = [&too_deep](int depth, Json::parse_event_t event, Json&) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // The outermost container reports depth 0, so MAX_JSON_DEPTH nested containers pass and
        // the next one sets the flag. From then on the callback rejects every event.
        if (opens && depth >= MAX_JSON_DEPTH) too_deep = true;
        return !too_deep;
    };
    // With exceptions turned off, malformed text comes back as a discarded value, which callers
    // must test for before use.
    Json value = Json::parse(text, bound, false);
    // Rejecting events in the callback only drops values and does not fail the parse. Without this
    // line a trimmed document could pass for the whole one.
    if (too_deep) return Json(Json::value_t::discarded);
    return value;
}

// --- the exchange ---------------------------------------------------------------------------------------

std::atomic<bool>& abort_exchanges() {
    static std::atomic<bool> flag{false};
    return flag;
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point then) {
    return std::chrono::duration<double>(Clock::now() - then).count();
}

// What the curl callbacks record about one exchange and the polling loop reads. The callbacks run
// inside curl_multi_perform on the thread that calls it, so no lock is needed; each exchange must
// have its own Transfer.
struct Transfer {
    std::size_t limit = 0;
    bool strict_length = false;
    std::string body;
    // Set before a callback returns 0. Curl then reports only a general write error, and this flag
    // lets https_exchange tell an oversized reply from a network failure.
    bool too_large = false;
    bool headers_done = false;
    bool interim = false;  // within the header block of a 1xx reply
    Clock::time_point last_activity;
    Clock::time_point headers_at;
    curl_off_t uploaded = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->last_activity = Clock::now();
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        // An interim (1xx) reply is not the answer: the final headers are
        // still awaited, under the same bound from the start.
        const std::size_t space = line.find(' ');
        // The first digit of the status decides: in "HTTP/1.1 100 Continue" the character after
        // the space is 1, so the blank line that closes this block does not count as the end of
        // the headers.
        t->interim = space != std::string_view::npos && line.substr(space + 1, 1) == "1";
        t->headers_done = false;
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        if (t->interim) return n;
        t->headers_done = true;
        t->headers_at = Clock::now();
        return n;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == "content-length") {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                                  value.back() == '\t'))
            value.remove_suffix(1);
        if (!value.empty()) {
            const bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits) {
                // A length that is not plain digits is passed over unless strict_length is set;
                // then it ends the transfer through the same flag as an oversized one. Returning
                // fewer bytes than were given is how a callback makes curl stop.
                if (t->strict_length) {
                    t->too_large = true;
                    return 0;
                }
            } else {
                std::string_view significant = value;
                while (significant.size() > 1 && significant.front() == '0') significant.remove_prefix(1);
                const std::string limit = std::to_string(t->limit);
                // The numbers are compared as text, so a length of any number of digits cannot
                // overflow. With a limit of 65536, "0065537" is stripped to "65537", has the same
                // number of digits and sorts higher, so the reply is refused before its body
                // arrives.
                const bool over = significant.size() > limit.size() ||
                                  (significant.size() == limit.size() && significant > limit);
                if (over) {
                    t->too_large = true;
                    return 0;
                }
            }
        }
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t->last_activity = Clock::now();
    // Needed besides the length check because a chunked reply announces no length. The test comes
    // before the append, so the body never grows past the limit; a body of exactly the limit
    // passes.
    if (t->body.size() + n > t->limit) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // Curl calls this at intervals even when nothing moves, so only a changed upload count is
    // activity. Without the comparison a stalled connection would keep resetting the silence
    // clock.
    if (ulnow != t->uploaded) {
        t->uploaded = ulnow;
        t->last_activity = Clock::now();
    }
    return 0;
}

void global_init() {
    static std::once_flag once;
    // Must run before any curl handle is made. Several workers may start their first exchange
    // together, and call_once makes the others wait until the set-up is complete.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string percent_encode_high(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Only high bytes are escaped: C3 A9 becomes "%C3%A9". A "%" already in the text stays as
        // it is, so existing escapes are not escaped twice.
        if (c >= 0x80) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

struct CurlHandles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    bool added = false;
    // Runs on every way out of https_exchange, exceptions included. The easy handle has to leave
    // the multi handle before either is cleaned up, and the header list goes last because curl
    // uses it without copying it.
    ~CurlHandles() {
        if (multi && easy && added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
    }
};

// The latest moment, from the start of the exchange, by which the final
// reply's headers must have arrived: within the body's deadline when that is
// counted from the start, otherwise within the connect and header bounds.
double headers_by(const ExchangeTiming& timing) {
    return timing.deadline_after_headers ? timing.connect + timing.header_wait : timing.deadline;
}

}  // namespace

namespace {

// The address asked for: a checked https URL with its host in ASCII and its
// path's high bytes escaped.
std::string exchange_url(const std::string& given) {
    https_url(given);
    const UrlParts parts = split_url(given);
    std::string target = parts.path.empty() ? "/" : parts.path;
    if (!parts.query.empty()) target += "?" + parts.query;
    return "https://" + lower(idna_ascii(parts.host)) + percent_encode_high(target);
}

// Every option of one exchange: https only, no redirect or proxy, checked
// certificates and host, our callbacks on `t`. `connect_to` keeps the seam's
// list alive for the exchange.
void set_exchange_options(CurlHandles& h, const std::string& url, const ExchangeRequest& request,
                          const ExchangeTiming& timing, const ExchangeSeam& seam, Transfer& t,
                          std::unique_ptr<curl_slist, void (*)(curl_slist*)>& connect_to) {
    for (const std::string& header : request.headers) h.headers = curl_slist_append(h.headers, header.c_str());
    // curl would otherwise ask for 100-continue above 1 KiB.
    h.headers = curl_slist_append(h.headers, "Expect:");
    CURL* e = h.easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its time-outs, which do not suit a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    // The timing values are in seconds and curl wants milliseconds: 2.5 becomes 2500.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timing.connect * 1000.0));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    if (request.body) {
        // The size is given explicitly, so the body is not taken as a zero-terminated string. Curl
        // does not copy the data set on the next line, so request.body must stay unchanged until
        // the exchange ends.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
        if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        // HEAD needs this option rather than a custom method name: curl would otherwise send HEAD
        // and still wait for the body that the reply's length announces.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!seam.ca_pem.empty()) {
        // The copy flag makes curl keep its own bytes, so the local blob may go out of scope.
        // Clearing the directory below stops certificates there from being accepted besides the
        // given ones.
        curl_blob blob{const_cast<char*>(seam.ca_pem.data()), seam.ca_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    if (!seam.connect_to.empty()) {
        connect_to.reset(curl_slist_append(nullptr, seam.connect_to.c_str()));
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
    }
}

// Throws when the exchange has run past one of its bounds. Before the status
// line the connect time-out covers connecting and TLS; then every wait for
// the reply is bounded, and so is the whole wait from the start, which a
// server dripping header lines or interim replies cannot stretch.
void check_exchange_bounds(CURL* e, const Transfer& t, const ExchangeTiming& timing, Clock::time_point start) {
    using Kind = ExchangeFailure::Kind;
    const double silent = seconds_since(t.last_activity);
    if (!t.headers_done) {
        if (silent > timing.connect + timing.header_wait || seconds_since(start) > headers_by(timing))
            throw ExchangeFailure(Kind::network);
        // This time stays 0 until the TLS handshake is complete. From then on the connect
        // allowance no longer applies, and silence is held to header_wait alone.
        curl_off_t app = 0;
        curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &app);
        if (app > 0 && silent > timing.header_wait) throw ExchangeFailure(Kind::network);
        return;
    }
    // headers_at is set only once the headers are complete, so this must stay below the early
    // return. With a deadline of 60 and headers after 20 seconds, the body has 40 left when
    // counting from the start and the full 60 when counting from the headers.
    const double deadline = timing.deadline_after_headers ? timing.deadline - seconds_since(t.headers_at)
                                                          : timing.deadline - seconds_since(start);
    if (deadline < 0) throw ExchangeFailure(Kind::network);
    if (silent > std::min(std::max(deadline, 0.01), timing.read_silence)) throw ExchangeFailure(Kind::network);
}

// Drives the transfer to its end, or throws at a bound, an abort or a
// released worker. Returns curl's result, or nothing when the transfer
// stopped without finishing.
std::optional<CURLcode> run_exchange(CurlHandles& h, const Transfer& t, const ExchangeTiming& timing,
                                     Clock::time_point start) {
    using Kind = ExchangeFailure::Kind;
    if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) throw ExchangeFailure(Kind::network);
    // Tells the destructor of CurlHandles that the easy handle must be removed from the multi
    // handle first.
    h.added = true;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(h.multi, &running) != CURLM_OK) throw ExchangeFailure(Kind::network);
        int queued = 0;
        std::optional<CURLcode> result;
        while (CURLMsg* message = curl_multi_info_read(h.multi, &queued))
            if (message->msg == CURLMSG_DONE) result = message->data.result;
        // The result is looked at before the abort flag and the time bounds, so a transfer that
        // has just finished is not turned into a failure by a bound passed in the same turn.
        if (result) return result;
        if (running == 0) return std::nullopt;
        if (abort_exchanges().load() || worker_released()) throw ExchangeFailure(Kind::network);
        check_exchange_bounds(h.easy, t, timing, start);
        // Waits for socket activity, but no longer than 10 milliseconds, which limits how late an
        // abort or an expired bound is noticed between turns.
        curl_multi_poll(h.multi, nullptr, 0, 10, nullptr);
    }
}

}  // namespace

Reply https_exchange(const ExchangeRequest& request, const ExchangeTiming& timing, const ExchangeSeam& seam) {
    // The address is checked before curl is set up, so a bad one throws std::invalid_argument and
    // not ExchangeFailure.
    const std::string url = exchange_url(request.url);
    global_init();
    const Clock::time_point start = Clock::now();
    using Kind = ExchangeFailure::Kind;
    CurlHandles h;
    h.easy = curl_easy_init();
    h.multi = curl_multi_init();
    if (!h.easy || !h.multi) throw ExchangeFailure(Kind::network);
    Transfer t;
    t.limit = request.limit;
    t.strict_length = request.strict_length;
    t.last_activity = start;
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> connect_to(nullptr, curl_slist_free_all);
    set_exchange_options(h, url, request, timing, seam, t, connect_to);

    const std::optional<CURLcode> result = run_exchange(h, t, timing, start);
    // Must come before the result test: stopping in a callback also makes the result an error, and
    // the caller would be told of a network failure instead.
    if (t.too_large) throw ExchangeFailure(Kind::too_large);
    if (!result || *result != CURLE_OK) throw ExchangeFailure(Kind::network);
    Reply reply;
    curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    curl_easy_getinfo(h.easy, CURLINFO_CONTENT_TYPE, &type);
    // The text belongs to the easy handle and is gone once the handle is cleaned up, so it is
    // copied into the reply here.
    if (type != nullptr) reply.content_type = type;
    reply.body = std::move(t.body);
    return reply;
}

// --- transport and call ---------------------------------------------------------------------------------

Reply HttpsTransport::request(const std::string& url, const std::string& method, const std::optional<Json>& body,
                              std::size_t limit) {
    https_url(url);
    ExchangeRequest exchange;
    exchange.method = method;
    exchange.url = url;
    exchange.limit = limit;
    exchange.headers = {"Accept: application/json", "User-Agent: " + user_agent()};
    if (body) {
        std::string payload = json_text(*body, false, false);
        // Counts the bytes of the compact text, and 8192 itself still passes. The check comes
        // before any connection is opened.
        if (payload.size() > 8192) throw AccountError("invalid_input", "Account request is too large.");
        exchange.headers.push_back("Content-Type: application/json");
        exchange.body = std::move(payload);
    }
    try {
        return https_exchange(exchange, timing_, seam_);
    } catch (const ExchangeFailure& failure) {
        // Only ExchangeFailure is translated; the std::invalid_argument of a refused address
        // passes through unchanged.
        if (failure.kind == ExchangeFailure::Kind::too_large)
            throw AccountError("invalid_response", "Service response is too large.");
        throw AccountError("network_unavailable", "Cannot reach Brastoke. Check your internet connection.");
    }
}

AccountAPI::AccountAPI(std::shared_ptr<Transport> transport_)
    : transport(transport_ ? std::move(transport_) : std::make_shared<HttpsTransport>()) {}

Json AccountAPI::call(const std::string& endpoint, const std::optional<Json>& data) {
    // The endpoint becomes part of the address, so only these two fixed names are accepted;
    // anything else is a caller's mistake and not an AccountError.
    if (endpoint != "config" && endpoint != "banner") throw std::invalid_argument("Unknown account endpoint");
    if (origin().empty()) throw AccountError("network_unavailable", "Cannot reach Brastoke. Check your internet connection.");
    const Reply reply = transport->request(origin() + "/api/v1/" + endpoint, data ? "POST" : "GET", data, 65536);
    const int status = static_cast<int>(reply.status);
    Json value = parse_json(reply.body);
    // This comes before the status test, so error replies must be JSON objects too. The type is
    // compared as a prefix, which lets "application/json; charset=utf-8" through.
    if (value.is_discarded() || !value.is_object() || reply.content_type.rfind("application/json", 0) != 0)
        throw AccountError("invalid_response", "Brastoke returned an invalid response.", status);
    // Only 200 counts as success; any other status, 201 included, ends in one of the errors below.
    if (status == 200) return value;
    std::string reason = "service_unavailable";
    if (value.contains("error")) {
        const Json& error = value["error"];
        if (!error.is_string()) throw AccountError("invalid_response", "Brastoke returned an invalid response.", status);
        reason = error.get<std::string>();
    }
    int retry_after = 0;
    if (value.contains("retry_after")) {
        const std::optional<std::int64_t> retry = json_integer(value["retry_after"]);
        // A missing, fractional, negative or larger value leaves retry_after at 0 and does not
        // hide the error itself.
        if (retry && *retry >= 0 && *retry <= 86400) retry_after = static_cast<int>(*retry);
    }
    if (reason == "rate_limited")
        throw AccountError("rate_limited", "Too many requests. Please wait and retry.", status, retry_after);
    if (reason == "invalid_input")
        throw AccountError("invalid_input", "The service refused the request.", status, retry_after);
    // Any reason other than the two above is reported as service_unavailable, so callers see a
    // fixed set of reasons whatever the service sends.
    throw AccountError("service_unavailable", "Account service is temporarily unavailable.", status, retry_after);
}

// --- workers --------------------------------------------------------------------------------------------

namespace {

// Never destroyed: a worker let go at exit may still finish after the
// program's static objects have gone.
WorkerSet& service_workers() {
    static WorkerSet* set = new WorkerSet;
    return *set;
}

}  // namespace

bool worker_released() { return service_workers().released(); }

bool start_worker(const std::string& name, std::function<void()> work, WorkerErrorSink on_error) {
    try {
        service_workers().start(WorkerSpec{name, false, std::move(on_error)}, std::move(work));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool deliver(const std::function<void()>& post) { return service_workers().deliver(post); }

void stop_workers(std::chrono::milliseconds grace) {
    // The flag goes up first so that exchanges under way give up while stop() waits for their
    // workers. It is lowered again so that later exchanges can run; from then on, one still
    // running past the grace is ended only by worker_released() or its own time bounds.
    abort_exchanges().store(true);
    service_workers().stop(grace);
    abort_exchanges().store(false);
}

}  // namespace ostrilo::gui
