/*
 * Builds, checks and sends one feedback message. The checks admit a fixed set of fields with
 * bounded values, and failures are thrown as FeedbackError with a reason code and a text for the
 * user. FeedbackClient::send checks the payload again, takes a token from the provider under its
 * lock and posts with the lock released; a refused token is renewed once before a second try.
 * FeedbackTransport does the posting and turns failures of the exchange into the same error type.
 * environment_token_provider changes the process environment, so it has to run before other
 * threads start.
 */
#include "gui/feedback.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ostrilo/ostrilo.hpp"
#include "ostrilo/text.hpp"

namespace ostrilo::gui {

// The label is what the dialog shows and the code is what is sent. The dialog looks codes up by
// position, so both belong in the same entry.
const std::vector<std::pair<std::string, std::string>> CATEGORIES = {
    {"Bug Report", "bug"}, {"Feature Request", "feature"}, {"Feedback", "feedback"},
    {"Help / Question", "help"}, {"Other", "other"}};
const char* const UNAVAILABLE = "Feedback could not be sent right now. Please check your connection and try again.";
const char* const TOKEN_VARIABLE = "OSTRILO_FEEDBACK_TOKEN";
const char* const TOKEN_TEXT = "Feedback cannot be sent: this application has no valid access token.";
const char* const RENEWAL_TEXT = "The feedback service did not accept the access token. Please sign in again.";
const std::vector<std::string> RESULT_MODES = {"Voltage",    "Voltage Drop", "Current", "Current Density",
                                               "Power Loss", "Via Current"};

namespace {

// Compares ASCII ranges directly and so does not depend on the locale. An empty text passes, which
// is why the callers check the length themselves.
bool all_of_set(std::string_view text, std::string_view allowed_extra) {
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               allowed_extra.find(c) != std::string_view::npos;
    });
}

bool digits(std::string_view text, std::size_t lo, std::size_t hi) {
    return text.size() >= lo && text.size() <= hi &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "\d{1,4}\.\d{1,4}(?:\.\d{1,4})?" with ASCII digits.
bool version_text(std::string_view text) {
    // Splits at the dots and keeps empty groups, so that "7." gives "7" and "" and fails on the
    // one-digit minimum. "9.0.1" passes with three groups, "9" fails with one, and "9.0.1-rc1"
    // fails because its last group is not all digits.
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        groups.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (groups.size() < 2 || groups.size() > 3) return false;
    return std::all_of(groups.begin(), groups.end(), [](std::string_view g) { return digits(g, 1, 4); });
}

// "[0-9][A-Za-z0-9.-]*", at most `longest` characters.
bool release_text(std::string_view text, std::size_t longest) {
    return !text.empty() && text.size() <= longest && text[0] >= '0' && text[0] <= '9' && all_of_set(text, ".-");
}

// Accepts a bare family name or a family, one space and a release. "Linux" and "Linux
// 6.8.0-45-generic" pass; "Linux6" has no space and "Linux " has no release, so both are refused.
bool os_text(std::string_view text) {
    for (std::string_view family : {"Windows", "Linux", "macOS", "Other"}) {
        if (text == family) return true;
        if (text.size() > family.size() + 1 && text.substr(0, family.size()) == family &&
            text[family.size()] == ' ')
            return release_text(text.substr(family.size() + 1), std::string_view::npos);
    }
    return false;
}

std::size_t code_points(std::string_view text) {
    // Counts the bytes that do not have the form 10xxxxxx, that is, those that begin a code point:
    // a two-byte letter counts once.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The code point starting at `at` and its length in bytes (valid UTF-8).
std::pair<char32_t, std::size_t> point_at(std::string_view text, std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length and its own payload bits; each following byte adds six more.
    // For E2 80 A6 the length is 3 and the value grows from 0x2 to 0x80 to 0x2026. The caller must
    // pass an offset inside the text.
    const std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n && at + k < text.size(); ++k) cp = (cp << 6) | (text[at + k] & 0x3F);
    return {cp, n};
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [cp, n] = point_at(text, begin);
        if (!is_unicode_space(cp)) break;
        begin += n;
    }
    // Walks forward a code point at a time and remembers the end of the last one that is not a
    // space, so inner spaces survive. For " a b " begin is 1 and last_kept is 4, which gives "a
    // b". A text of spaces alone comes out empty.
    std::size_t end = begin;
    std::size_t last_kept = begin;
    while (end < text.size()) {
        const auto [cp, n] = point_at(text, end);
        end += n;
        if (!is_unicode_space(cp)) last_kept = end;
    }
    return std::string(text.substr(begin, last_kept - begin));
}

// A text passes when it has no refused control character anywhere and,
// trimmed, holds 1 to `limit` bytes.
std::optional<std::string> checked_text(const Json& value, std::size_t limit, bool allow_layout) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    // Runs on the untrimmed text, so a tab at the edge of a subject refuses it instead of being
    // trimmed away. Tabs and line breaks are allowed for the description alone. Bytes from 0x80 up
    // pass, as they belong to UTF-8 sequences.
    for (unsigned char c : text) {
        const bool layout = c == '\t' || c == '\n' || c == '\r';
        if ((c < 0x20 && !(allow_layout && layout)) || c == 0x7F) return std::nullopt;
    }
    std::string trimmed = trim(text);
    if (trimmed.empty() || trimmed.size() > limit) return std::nullopt;
    return trimmed;
}

bool count_value(const Json& value) {
    const auto v = json_integer(value);
    return v && *v >= 0 && *v <= 100000000;
}

bool seconds_value(const Json& value) {
    // An integer is decided here in full, so one that is out of range is not tried again as a
    // float. NaN and infinity are refused below.
    if (json_integer(value)) return *json_integer(value) >= 0 && *json_integer(value) <= 86400;
    if (!value.is_number_float()) return false;
    const double x = value.get<double>();
    return std::isfinite(x) && x >= 0 && x <= 86400;
}

bool enum_value(const std::string& key, const Json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (key == "solver_mode") return text == "finite_return" || text == "ideal_ground";
    if (key == "last_analysis_status") return text == "not_run" || text == "running" || text == "complete";
    if (key == "selected_result_mode") return std::find(RESULT_MODES.begin(), RESULT_MODES.end(), text) != RESULT_MODES.end();
    // Any key not named above ends up here, so a new text key in validate_diagnostics also needs a
    // branch of its own in this function.
    return text == "copper_clipped_cached";  // renderer_mode
}

}  // namespace

// --- software information and payload -------------------------------------------------------------------

Json software_information(const std::optional<std::string>& kicad_version, const std::string& system,
                          const std::string& release) {
    // A version in an unexpected form becomes "unknown", which build_payload accepts, so it does
    // not block the whole message.
    const std::string kicad = kicad_version && version_text(*kicad_version) ? *kicad_version : "unknown";
    const std::string family = system == "Windows" ? "Windows"
                               : system == "Linux" ? "Linux"
                               : system == "Darwin" ? "macOS"
                                                    : "Other";
    // A release with other characters, such as "6.1.0+", is dropped and just the family is sent.
    // The longest result is "Windows", a space and 41 characters, 49 in all, which stays within
    // the 64 that build_payload allows.
    const std::string os = release_text(release, 41) ? family + " " + release : family;
    Json info = Json::object();
    // VERSION must have two or three dotted groups of one to four digits, or build_payload refuses
    // the software information.
    info["application_version"] = VERSION;
    info["kicad_version"] = kicad;
    info["operating_system"] = os;
    return info;
}

Json software_information(const std::optional<std::string>& kicad_version) {
    utsname name{};
    // With empty strings the family becomes "Other" and no release is added, so a failed call
    // still gives valid information.
    if (::uname(&name) != 0) return software_information(kicad_version, "", "");
    return software_information(kicad_version, name.sysname, name.release);
}

Json build_payload(const Json& category, const Json& subject, const Json& message, const Json& software,
                   const Json* diagnostics) {
    // The checks stop at the first failure and begin with the fields the user fills in, in the
    // order of the form, so the message shown names the first one to correct.
    const bool known = category.is_string() &&
                       std::any_of(CATEGORIES.begin(), CATEGORIES.end(),
                                   [&](const auto& c) { return c.second == category.get_ref<const std::string&>(); });
    if (!known) throw FeedbackError("invalid_category", "Choose a feedback category.");
    const auto subject_text = checked_text(subject, 160, false);
    if (!subject_text) throw FeedbackError("invalid_subject", "Enter a subject (up to 160 UTF-8 bytes).");
    const auto message_text = checked_text(message, 4000, true);
    if (!message_text) throw FeedbackError("invalid_message", "Enter a description (up to 4000 UTF-8 bytes).");
    Json payload = Json::object();
    payload["category"] = category;
    payload["subject"] = *subject_text;
    payload["message"] = *message_text;
    // Exactly these three keys are accepted: an extra one refuses the payload instead of being
    // silently dropped.
    const bool shape = software.is_object() && software.size() == 3 && software.contains("application_version") &&
                       software.contains("kicad_version") && software.contains("operating_system");
    if (!shape) throw FeedbackError("invalid_input", "The software information is invalid.");
    for (const char* key : {"application_version", "kicad_version"}) {
        const Json& value = software.at(key);
        bool ok = value.is_string() && code_points(value.get_ref<const std::string&>()) <= 32;
        if (ok) {
            const std::string& text = value.get_ref<const std::string&>();
            // "unknown" is valid for KiCad alone; the application has to know its own version.
            ok = version_text(text) || (std::string_view(key) == "kicad_version" && text == "unknown");
        }
        if (!ok) throw FeedbackError("invalid_input", "The software version is invalid.");
        payload[key] = value;
    }
    const Json& os = software.at("operating_system");
    if (!os.is_string() || code_points(os.get_ref<const std::string&>()) > 64 ||
        !os_text(os.get_ref<const std::string&>()))
        throw FeedbackError("invalid_input", "The operating system information is invalid.");
    payload["operating_system"] = os;
    // A null pointer leaves the key out altogether, whereas a pointer to a JSON null is checked
    // and refused.
    if (diagnostics) payload["diagnostics"] = validate_diagnostics(*diagnostics);
    // The field limits do not bound the encoded size, because JSON escaping adds bytes: 4000
    // quotation marks take 8000 bytes, and with a subject of 160 bytes and the other fields the
    // total passes 8192.
    if (json_text(payload, true, false).size() > 8192)
        throw FeedbackError("invalid_input", "The feedback message is too large.");
    return payload;
}

// --- diagnostics ----------------------------------------------------------------------------------------

Json validate_diagnostics(const Json& value) {
    static const char* const keys[] = {"renderer_mode", "last_analysis_status", "solver_mode", "selected_result_mode",
                                       "node_count",    "branch_count",         "solve_time_seconds"};
    if (!value.is_object()) throw FeedbackError("invalid_diagnostics", "The diagnostic information is invalid.");
    // Names are checked in a pass of their own, so an unlisted key gets this message even when a
    // listed one before it has a bad value.
    for (const auto& [key, item] : value.items()) {
        if (std::none_of(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; }))
            throw FeedbackError("invalid_diagnostics", "Only generic software diagnostics are allowed.");
    }
    Json result = Json::object();
    // No key is required, so an empty object is valid. Values are copied unchanged once they pass.
    for (const auto& [key, item] : value.items()) {
        bool ok;
        if (key == "node_count" || key == "branch_count") ok = count_value(item);
        else if (key == "solve_time_seconds") ok = seconds_value(item);
        else ok = enum_value(key, item);
        if (!ok) throw FeedbackError("invalid_diagnostics", "The diagnostic information is invalid.");
        result[key] = item;
    }
    if (json_text(result, true, true).size() > 1024)
        throw FeedbackError("invalid_diagnostics", "The diagnostic information is too large.");
    return result;
}

Json build_diagnostics(const Results* results, const SimulationConfig* config, const std::string& selected_mode,
                       bool running) {
    Json map = Json::object();
    map["renderer_mode"] = "copper_clipped_cached";
    // A running analysis outranks results that are still there from an earlier one.
    map["last_analysis_status"] = running ? "running" : results ? "complete" : "not_run";
    if (config) map["solver_mode"] = config->ideal_ground ? "ideal_ground" : "finite_return";
    // A mode that is not listed is left out here, as validate_diagnostics would refuse the whole
    // object for it.
    if (std::find(RESULT_MODES.begin(), RESULT_MODES.end(), selected_mode) != RESULT_MODES.end())
        map["selected_result_mode"] = selected_mode;
    if (results && results->stats.is_object()) {
        const Json& stats = results->stats;
        for (const auto& [entry, key] : {std::pair{"nodes", "node_count"}, {"branches", "branch_count"}}) {
            const auto found = stats.find(entry);
            // Statistics are tested one by one and a bad one is skipped, so that the others are
            // still reported.
            if (found != stats.end() && count_value(*found)) map[key] = *found;
        }
        const auto seconds = stats.find("solve_seconds");
        if (seconds != stats.end() && seconds_value(*seconds)) {
            // Integers stay as they are; fractions are rounded to six decimals, so 0.1234567 is
            // sent as 0.123457.
            if (json_integer(*seconds)) map["solve_time_seconds"] = *seconds;
            else map["solve_time_seconds"] = round_half_even(seconds->get<double>(), 6);
        }
    }
    // The result goes through the same check as diagnostics from elsewhere, so the two functions
    // have to agree on keys and values.
    return validate_diagnostics(map);
}

// --- transport ------------------------------------------------------------------------------------------

ExchangeTiming feedback_timing() {
    ExchangeTiming timing;
    timing.connect = 5.0;
    timing.header_wait = 7.0;
    timing.read_silence = 5.0;
    timing.deadline = 10.0;
    timing.deadline_after_headers = true;
    return timing;
}

Reply FeedbackTransport::request(const Json& access_token, const Json& data) {
    // Checked before a connection is made. The allowed characters leave out spaces and line
    // breaks, so the token cannot alter the header line it is placed in below.
    const bool token_ok = access_token.is_string() && access_token.get_ref<const std::string&>().size() == 43 &&
                          all_of_set(access_token.get_ref<const std::string&>(), "_-");
    if (!token_ok) throw FeedbackError("invalid_session", TOKEN_TEXT);
    std::string body = json_text(data, false, false);
    // Measured on the text that is actually posted; json_text is called here with other flags than
    // in build_payload, so the two sizes can differ.
    if (body.size() > 8192) throw FeedbackError("invalid_input", "The feedback message is too large.");
    // With a reason alone, FeedbackError carries the general UNAVAILABLE text.
    if (origin().empty()) throw FeedbackError("network_unavailable");
    ExchangeRequest exchange;
    exchange.method = "POST";
    exchange.url = origin() + "/api/v1/feedback";
    // The same bound that FeedbackClient::send puts on the reply body; change both together.
    exchange.limit = 4096;
    exchange.strict_length = true;
    exchange.headers = {"Accept: application/json", "Content-Type: application/json",
                        "Authorization: Bearer " + access_token.get<std::string>(), "User-Agent: " + user_agent()};
    exchange.body = std::move(body);
    try {
        return https_exchange(exchange, timing_, seam_);
    } catch (const ExchangeFailure& failure) {
        // Both reasons show the user the same text; the code alone tells a reply that was too long
        // from a failed connection.
        throw FeedbackError(failure.kind == ExchangeFailure::Kind::too_large ? "invalid_response" : "network_unavailable");
    } catch (const std::invalid_argument&) {
        throw FeedbackError("network_unavailable");
    }
}

// --- token provider -------------------------------------------------------------------------------------

namespace {

class EnvironmentToken : public AccessTokenProvider {
public:
    explicit EnvironmentToken(std::string token) : token_(std::move(token)) {}
    bool is_authorized() override { return true; }
    // The expiry lies so far ahead that send() does not try to renew the token beforehand. Renewal
    // is reached only when the service refuses the token; ensure() then returns false and the user
    // sees RENEWAL_TEXT.
    Json state() override { return Json{{"access_token", token_}, {"access_expires_at", INT64_MAX / 2}}; }
    // Seconds since the Unix epoch, the same scale that send() compares with access_expires_at.
    double clock() override {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    bool ensure(bool) override { return false; }  // nothing to renew it from
    bool offline() override { return false; }

private:
    std::string token_;
};

}  // namespace

std::shared_ptr<AccessTokenProvider> environment_token_provider() {
    char* value = std::getenv(TOKEN_VARIABLE);
    if (value == nullptr) return nullptr;
    // value points into the environment itself, so the token is copied before that memory is
    // overwritten.
    const std::string token(value);
    // Overwritten as well as removed: the process's first environment block
    // stays readable in /proc for as long as it runs.
    std::fill(value, value + token.size(), '\0');
    ::unsetenv(TOKEN_VARIABLE);
    // Tested after the removal, so a variable that is set but empty is removed as well.
    if (token.empty()) return nullptr;
    return std::make_shared<EnvironmentToken>(token);
}

std::shared_ptr<FeedbackClient> feedback_client(const std::string& service_origin,
                                                std::shared_ptr<AccessTokenProvider> provider) {
    if (service_origin.empty() || !provider) return nullptr;
    // No transport is passed, so the constructor makes a FeedbackTransport with the standard
    // timing.
    return std::make_shared<FeedbackClient>(std::move(provider));
}

// --- client ---------------------------------------------------------------------------------------------

FeedbackClient::FeedbackClient(std::shared_ptr<AccessTokenProvider> manager_, std::shared_ptr<FeedbackSender> transport_)
    : manager(std::move(manager_)),
      transport(transport_ ? std::move(transport_) : std::make_shared<FeedbackTransport>()) {}

namespace {

// A guard over the provider's optional lock.
class Hold {
public:
    // A provider without a lock returns null and the guard does nothing. The mutex is recursive,
    // so the provider's own methods may lock it again while send() holds it. Copying is disabled
    // because a copy would unlock twice.
    explicit Hold(std::recursive_mutex* m) : m_(m) {
        if (m_) m_->lock();
    }
    ~Hold() {
        if (m_) m_->unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    std::recursive_mutex* m_;
};

// A missing expiry or one of the wrong kind counts as 0, which is long past, so such a state leads
// to a renewal. Fractions are rounded down, to the earlier second.
std::int64_t expires_at(const Json& state) {
    if (!state.is_object()) return 0;
    const auto found = state.find("access_expires_at");
    if (found == state.end()) return 0;
    if (const auto v = json_integer(*found)) return *v;
    if (found->is_number_float()) return static_cast<std::int64_t>(std::floor(found->get<double>()));
    return 0;
}

// Something that is not an object counts as empty too, so the callers can go on to token_of()
// knowing they have an object.
bool empty_state(const Json& state) { return !state.is_object() || state.empty(); }

// A missing token becomes null, which FeedbackTransport refuses as an invalid session.
Json token_of(const Json& state) {
    const auto found = state.find("access_token");
    return found == state.end() ? Json() : *found;
}

bool hex32(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Json FeedbackClient::send(const Json& data) {
    static const char* const allowed[] = {"category",      "subject",          "message",    "application_version",
                                          "kicad_version", "operating_system", "diagnostics"};
    // Keys outside the list refuse the message. Dropping them would hide a caller that tries to
    // send more than it should.
    bool keys_ok = data.is_object();
    if (keys_ok) {
        for (const auto& [key, item] : data.items())
            if (std::none_of(std::begin(allowed), std::end(allowed), [&](const char* k) { return key == k; }))
                keys_ok = false;
    }
    if (!keys_ok) throw FeedbackError("invalid_input", "Only feedback and generic software information are allowed.");
    // A missing field becomes null, so build_payload reports it with the message meant for that
    // field.
    auto get = [&](const char* key) { return data.contains(key) ? data.at(key) : Json(); };
    Json software = Json::object();
    for (const char* key : {"application_version", "kicad_version", "operating_system"}) software[key] = get(key);
    const Json diagnostics = get("diagnostics");
    // Checked again even though the dialog has done so, because send() can be called with other
    // data. A payload that build_payload made passes through unchanged, as its texts are already
    // trimmed.
    const Json payload = build_payload(get("category"), get("subject"), get("message"), software,
                                       data.contains("diagnostics") ? &diagnostics : nullptr);
    if (!manager) throw FeedbackError("invalid_session", TOKEN_TEXT);
    Json token;
    {
        // The lock covers the expiry check, the renewal and the reading of the token, so that they
        // belong to one state. It ends with this block, before the post, so a slow request does
        // not hold up other users of the provider.
        Hold hold(manager->lock());
        if (!manager->is_authorized()) throw FeedbackError("invalid_session", TOKEN_TEXT);
        Json state = manager->state();
        auto now = [&] { return static_cast<std::int64_t>(std::trunc(manager->clock())); };
        // Renews a little early so that the token does not run out on the way: at 1000 an expiry
        // of 1004 is renewed, as 1004 <= 1005, while 1006 is used as it is.
        if (empty_state(state) || expires_at(state) <= now() + 5) {
            if (!manager->ensure(true)) throw FeedbackError("invalid_session", TOKEN_TEXT);
            state = manager->state();
        }
        // The margin no longer applies after a renewal; the token just has to be valid now.
        if (empty_state(state) || expires_at(state) <= now()) throw FeedbackError("network_unavailable");
        token = token_of(state);
    }
    Reply reply;
    Json object;
    // At most two posts: the second happens only when the first was answered with 401 and
    // "invalid_session". A second refusal leaves the loop and is reported from the table below.
    for (int attempt = 0; attempt < 2; ++attempt) {
        reply = transport->request(token, payload);
        object = parse_json(reply.body);
        // Applies to error replies as well, since their "error" field is read next. The type is
        // compared as a prefix, so "application/json; charset=utf-8" passes.
        if (reply.body.size() > 4096 || reply.content_type.rfind("application/json", 0) != 0 || object.is_discarded() ||
            !object.is_object())
            throw FeedbackError("invalid_response");
        const bool refused = reply.status == 401 && object.contains("error") && object["error"] == "invalid_session";
        if (!(refused && attempt == 0)) break;
        // Held to the end of this pass and so released before the second post. A renewal that is
        // refused asks the user to sign in, while an offline provider or a token that is already
        // expired counts as a network problem.
        Hold hold(manager->lock());
        if (!manager->ensure(true) || !manager->is_authorized()) throw FeedbackError("invalid_session", RENEWAL_TEXT);
        const Json state = manager->state();
        if (manager->offline() || empty_state(state) ||
            expires_at(state) <= static_cast<std::int64_t>(std::trunc(manager->clock())))
            throw FeedbackError("network_unavailable");
        token = token_of(state);
    }
    // Known codes get the texts from this table and others the general one, so wording from the
    // service is not shown to the user.
    if (reply.status != 200) {
        static const std::pair<const char*, const char*> errors[] = {
            {"rate_limited", "Too many feedback messages. Please wait and try again."},
            {"invalid_session", RENEWAL_TEXT},
            {"account_disabled", "This account cannot send feedback. Contact Brastoke."},
            {"invalid_subject", "Enter a subject (up to 160 UTF-8 bytes)."},
            {"invalid_message", "Enter a description (up to 4000 UTF-8 bytes)."},
            {"invalid_category", "Choose a feedback category."}};
        const auto found = object.find("error");
        if (found != object.end() && found->is_string()) {
            for (const auto& [code, text] : errors)
                if (*found == code) throw FeedbackError(code, text);
        }
        throw FeedbackError("service_unavailable");
    }
    // The receipt must hold exactly an id of 32 lowercase hex digits and the status "new". The
    // dialog shows that id as the reference, so a malformed one is treated as a failure.
    if (object.size() != 2 || !object.contains("id") || !object.contains("status") || object["status"] != "new" ||
        !hex32(object["id"]))
        throw FeedbackError("invalid_response");
    return object;
}

}  // namespace ostrilo::gui
