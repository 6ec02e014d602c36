// User feedback without its window: categories, the payload and diagnostics
// checks, the HTTPS transport that posts one payload with a bearer token, the
// client that checks, authorises, renews once and checks the receipt, and the
// token provider read from the environment. No toolkit header here.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/courier.hpp"
#include "ostrilo/model.hpp"

namespace ostrilo::gui {

// (label, code), in the order the dialog offers them.
extern const std::vector<std::pair<std::string, std::string>> CATEGORIES;
extern const char* const UNAVAILABLE;

class FeedbackError : public std::exception {
public:
    explicit FeedbackError(std::string reason_, std::string message = UNAVAILABLE)
        : reason(std::move(reason_)), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string reason;

private:
    std::string message_;
};

// The application, KiCad and operating-system versions, in this order.
Json software_information(const std::optional<std::string>& kicad_version);
// The same with the platform's system name and release given (for tests).
Json software_information(const std::optional<std::string>& kicad_version, const std::string& system,
                          const std::string& release);

// The checked payload, or FeedbackError. Any argument may be of the wrong
// kind (null stands for absent); `diagnostics` null means none given.
Json build_payload(const Json& category, const Json& subject, const Json& message, const Json& software,
                   const Json* diagnostics = nullptr);

// The six display modes that diagnostics may name.
extern const std::vector<std::string> RESULT_MODES;
Json validate_diagnostics(const Json& value);
Json build_diagnostics(const Results* results, const SimulationConfig* config, const std::string& selected_mode,
                       bool running = false);

// --- the exchange ---------------------------------------------------------------------------------------

// The time bounds of one feedback post: 5 s to connect and send, 7 s for the
// headers, 10 s for the body after them, at most 5 s per read.
ExchangeTiming feedback_timing();

class FeedbackSender {
public:
    virtual ~FeedbackSender() = default;
    // (status, content type, body) of one post; FeedbackError on failure.
    virtual Reply request(const Json& access_token, const Json& data) = 0;
};

class FeedbackTransport : public FeedbackSender {
public:
    explicit FeedbackTransport(ExchangeTiming timing = feedback_timing(), ExchangeSeam seam = {})
        : timing_(timing), seam_(std::move(seam)) {}
    Reply request(const Json& access_token, const Json& data) override;

private:
    ExchangeTiming timing_;
    ExchangeSeam seam_;
};

// Where the bearer token comes from. `lock` may be null (no locking).
class AccessTokenProvider {
public:
    virtual ~AccessTokenProvider() = default;
    virtual std::recursive_mutex* lock() { return nullptr; }
    virtual bool is_authorized() = 0;
    // {"access_token": ..., "access_expires_at": ...}, or empty / null.
    virtual Json state() = 0;
    virtual double clock() = 0;
    virtual bool ensure(bool force) = 0;
    virtual bool offline() = 0;
};

// The environment variable that hands the window its access token.
extern const char* const TOKEN_VARIABLE;

// Takes the token out of OSTRILO_FEEDBACK_TOKEN into a provider that cannot
// renew it; nullptr when the variable is not set or empty. The variable is
// removed either way, so that no thread or child process started later (the
// browser, the imprint helper) sees the token: call it once, first.
std::shared_ptr<AccessTokenProvider> environment_token_provider();

class FeedbackClient;
// The window's feedback client: none when the service is switched off (an
// empty origin) or there is no token, so that the dialog says it cannot send.
std::shared_ptr<FeedbackClient> feedback_client(const std::string& service_origin,
                                                std::shared_ptr<AccessTokenProvider> provider);

class FeedbackClient {
public:
    explicit FeedbackClient(std::shared_ptr<AccessTokenProvider> manager,
                            std::shared_ptr<FeedbackSender> transport = nullptr);
    virtual ~FeedbackClient() = default;
    // The service's receipt {"id", "status"}; FeedbackError on failure.
    virtual Json send(const Json& data);

    const std::shared_ptr<AccessTokenProvider> manager;
    const std::shared_ptr<FeedbackSender> transport;
};

// The two sentences of a refused token: before any request, and after the
// service refused it.
extern const char* const TOKEN_TEXT;
extern const char* const RENEWAL_TEXT;

}  // namespace ostrilo::gui
