// The client for the maker's web service: the service origin setting, the
// check that admits only public HTTPS addresses, one bounded HTTPS exchange
// over libcurl, the JSON endpoint call and its error type. No window code:
// this unit includes no toolkit header and runs on worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/common/workers.hpp"

namespace ostrilo::gui {

using Json = nlohmann::ordered_json;

// "Brastoke-PDN/" and the package version: the User-Agent of every request.
std::string user_agent();

// The service origin ("https://" and a host name, nothing else). Read once
// from the environment variable OSTRILO_SERVICE_ORIGIN; a value that is not
// a bare public HTTPS origin is ignored and the default is used. The value
// "none" turns the service off: origin() is empty, no request is made.
inline constexpr const char* DEFAULT_ORIGIN = "https://api.brastoke.com";
const std::string& origin();
// The origin a given setting value yields (empty or invalid: the default;
// "none": empty).
std::string origin_from_setting(const char* value);

// The maker's web site, opened from the feedback dialog. Environment variable
// OSTRILO_WEBSITE, checked like the origin but a path may follow.
inline constexpr const char* DEFAULT_WEBSITE = "https://www.brastoke.com";
const std::string& website();

// A URL split into its parts (see https_url). Throws std::invalid_argument on
// an unpaired square bracket.
struct UrlParts {
    std::string scheme;     // lower case
    bool has_authority = false;
    bool has_userinfo = false;
    bool bracketed = false;  // the host was written in square brackets
    std::string host;       // lower case, as written (not yet IDNA-encoded)
    std::string port;       // the text after the host's ":"; empty when absent
    std::string path, query, fragment;
};
UrlParts split_url(std::string_view url);

// IDNA 2003 ToASCII of a whole host name, label by label. Throws
// std::invalid_argument for an empty label (a final one aside), a label over
// 63 characters, or text the conversion refuses.
std::string idna_ascii(std::string_view host);

// Returns `value` unchanged when it is a public HTTPS URL; otherwise throws
// std::invalid_argument with "Invalid HTTPS URL", "A public HTTPS URL is
// required" or "A public HTTPS hostname is required". A host in square
// brackets is always refused.
const std::string& https_url(const std::string& value);
// A value that is not text at all.
std::string https_url(const Json& value);

// The one failure type of a service exchange.
class AccountError : public std::exception {
public:
    explicit AccountError(std::string reason, std::string message = "Account request could not be completed.",
                          int status = 0, int retry_after = 0);
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string reason;
    const int status;
    const int retry_after;

private:
    std::string message_;
};

// --- the raw exchange, shared with the feedback client -------------------------------------------------

// Time bounds of one exchange. Durations are real seconds; tests shrink them.
struct ExchangeTiming {
    double connect = 5.0;       // connecting, TLS handshake, each send
    double header_wait = 18.0;  // silence while waiting for the status line and headers
    double read_silence = 7.0;  // longest wait for one body read
    // The body's deadline: `deadline` seconds after the exchange started,
    // or, when `deadline_after_headers`, after the final headers arrived,
    // which must then come within `connect` + `header_wait` of the start
    // (interim replies included). Either way the exchange has a bound from
    // connecting to its last byte.
    double deadline = 25.0;
    bool deadline_after_headers = false;
};

// Only for tests: the certificate authority to trust instead of the system
// store, and a connect-to mapping ("host:443:127.0.0.1:port") so that the
// service host name reaches a local server. Certificate and host-name checks
// stay on either way.
struct ExchangeSeam {
    std::string ca_pem;
    std::string connect_to;
};

struct ExchangeRequest {
    std::string method = "GET";
    std::string url;                   // already checked by https_url
    std::vector<std::string> headers;  // "Name: value", sent in this order
    std::optional<std::string> body;
    std::size_t limit = 65536;
    // A Content-Length that is not all digits fails like one over the limit.
    bool strict_length = false;
};

struct Reply {
    long status = 0;
    std::string content_type;  // "" when the reply has none
    std::string body;
};

// Why an exchange failed; callers turn it into their own error type.
class ExchangeFailure : public std::exception {
public:
    enum class Kind { network, too_large };
    explicit ExchangeFailure(Kind k) : kind(k) {}
    const char* what() const noexcept override {
        return kind == Kind::network ? "network failure" : "reply too large";
    }
    const Kind kind;
};

// One HTTPS exchange on a fresh connection to port 443 of the URL's host,
// no proxy, no redirect followed, HTTP/1.1, certificate and host checked.
Reply https_exchange(const ExchangeRequest& request, const ExchangeTiming& timing, const ExchangeSeam& seam);

// Set at application exit: every exchange under way ends as a network
// failure within a few milliseconds.
std::atomic<bool>& abort_exchanges();

// --- the service client ----------------------------------------------------------------------------------

// Compact JSON as sent on the wire ("," and ":"), or the spaced form
// (", " and ": ") used for sizes and the cache file; `ascii` writes every
// non-ASCII character as \u escapes. Reals are the shortest text that reads
// back the same.
// Throws std::invalid_argument for a value nested deeper than MAX_JSON_DEPTH.
std::string json_text(const Json& value, bool spaced, bool ascii);

// The deepest nesting of arrays and objects taken from outside (a reply, the
// cache file). A deeper text is refused whole: copying, comparing and writing
// a value all recurse through its levels, and a hostile reply would otherwise
// choose how deep.
inline constexpr int MAX_JSON_DEPTH = 64;
// The value of a JSON text, or a discarded value when the text is not JSON or
// nests deeper than MAX_JSON_DEPTH.
Json parse_json(std::string_view text);

// The value of a JSON integer that fits in 64 signed bits; nothing for any
// other value (a real, a boolean, an unsigned beyond the range).
std::optional<std::int64_t> json_integer(const Json& value);

class Transport {
public:
    virtual ~Transport() = default;
    virtual Reply request(const std::string& url, const std::string& method = "GET",
                          const std::optional<Json>& body = std::nullopt, std::size_t limit = 65536) = 0;
};

class HttpsTransport : public Transport {
public:
    HttpsTransport() = default;
    HttpsTransport(ExchangeTiming timing, ExchangeSeam seam) : timing_(timing), seam_(std::move(seam)) {}
    Reply request(const std::string& url, const std::string& method = "GET",
                  const std::optional<Json>& body = std::nullopt, std::size_t limit = 65536) override;

private:
    ExchangeTiming timing_;
    ExchangeSeam seam_;
};

class AccountAPI {
public:
    explicit AccountAPI(std::shared_ptr<Transport> transport = nullptr);
    // "config" or "banner" only; the reply's JSON object, or AccountError.
    Json call(const std::string& endpoint, const std::optional<Json>& data = std::nullopt);
    const std::shared_ptr<Transport> transport;
};

// --- worker threads ------------------------------------------------------------------------------------

// Starts a named background thread that the process joins at exit
// (stop_workers); an exception that escapes `work` goes to `on_error`.
// Returns false when no thread could be started.
bool start_worker(const std::string& name, std::function<void()> work, WorkerErrorSink on_error = log_worker_error);
// How the owner of a client starts its thread: start_worker, or in tests one
// that refuses as a system out of threads would. Empty: start_worker.
using StartWorker = std::function<bool(const std::string& name, std::function<void()> work)>;
// On a worker: runs `post` (which hands an outcome to the GUI thread) and
// answers true, unless the worker has been let go by stop_workers; then its
// outcome is dropped and the answer is false. Never runs during a stop.
bool deliver(const std::function<void()>& post);
// True on a worker that stop_workers has let go.
bool worker_released();
// Aborts every exchange under way and joins every worker thread that ends
// within `grace`; the others are let go, and whatever they deliver later is
// dropped.
void stop_workers(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

}  // namespace ostrilo::gui
