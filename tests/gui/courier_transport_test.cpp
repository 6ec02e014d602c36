// The HTTPS exchange and the service call against a local HTTPS server with
// its own certificate authority, reached through the connect-to seam.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/courier.hpp"
#include "local_service.hpp"
#include "ostrilo/errors.hpp"

namespace ostrilo::gui {
namespace {

using testing::CapturedRequest;
using testing::Connection;
using testing::HttpsServer;
using testing::SERVICE_HOST;
using testing::TestPki;
using Seconds = std::chrono::duration<double>;

struct Outcome {
    std::string reason;  // "" on success
    std::string message;
    int status = 0;
    int retry_after = 0;
    Json value;
};

// A fixture with one server answering every request with `respond`.
class Service : public ::testing::Test, protected testing::LocalService {
protected:
    ExchangeTiming timing;

    void answer(std::string bytes) {
        serve([bytes](const CapturedRequest&, Connection& c) { c.send(bytes); });
    }
    std::shared_ptr<HttpsTransport> transport(const std::string& ca = "") {
        return std::make_shared<HttpsTransport>(timing, seam(ca));
    }
    Outcome call(const std::string& endpoint, const std::optional<Json>& data = std::nullopt) {
        AccountAPI api(transport());
        Outcome out;
        try {
            out.value = api.call(endpoint, data);
        } catch (const AccountError& e) {
            out = {e.reason, e.what(), e.status, e.retry_after, Json()};
        }
        return out;
    }
    std::string request_reason(const std::string& url, std::size_t limit = 65536, Reply* reply = nullptr) {
        try {
            Reply r = transport()->request(url, "GET", std::nullopt, limit);
            if (reply) *reply = r;
            return "";
        } catch (const AccountError& e) {
            return e.reason;
        }
    }
};

TEST_F(Service, GetAndPostSendTheirHeadersInOrder) {
    answer(HttpsServer::reply(200, "application/json; charset=utf-8", R"({"banner_enabled": true})"));
    const Outcome got = call("config");
    ASSERT_EQ(got.reason, "");
    EXPECT_EQ(got.value, Json::parse(R"({"banner_enabled": true})"));
    const Json data = Json::parse(R"({"z": "é", "a": [1, 2]})");
    ASSERT_EQ(call("banner", data).reason, "");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request_line(), "GET /api/v1/config HTTP/1.1");
    EXPECT_EQ(requests[1].request_line(), "POST /api/v1/banner HTTP/1.1");
    auto ours = [](const CapturedRequest& r) {
        std::vector<std::string> names;
        for (const std::string& n : r.header_names())
            if (n == "Accept" || n == "User-Agent" || n == "Content-Type" || n == "Expect") names.push_back(n);
        return names;
    };
    EXPECT_EQ(ours(requests[0]), (std::vector<std::string>{"Accept", "User-Agent"}));
    EXPECT_EQ(ours(requests[1]), (std::vector<std::string>{"Accept", "User-Agent", "Content-Type"}));
    EXPECT_EQ(requests[1].header("Accept"), "application/json");
    EXPECT_EQ(requests[1].header("User-Agent"), "Brastoke-PDN/1.1");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].header("Host"), SERVICE_HOST);
    EXPECT_EQ(requests[1].header("Accept-Encoding"), "");
    EXPECT_EQ(requests[1].body, "{\"z\":\"\xC3\xA9\",\"a\":[1,2]}");
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(Service, RequestBodyIsLimitedBeforeAnyConnection) {
    answer(HttpsServer::reply(200, "application/json", "{}"));
    // {"k":"..."} is 8 bytes around the text.
    EXPECT_EQ(call("banner", Json{{"k", std::string(8192 - 8, 'x')}}).reason, "");
    EXPECT_EQ(server->connections(), 1);
    const Outcome big = call("banner", Json{{"k", std::string(8193 - 8, 'x')}});
    EXPECT_EQ(big.reason, "invalid_input");
    EXPECT_EQ(big.message, "Account request is too large.");
    EXPECT_EQ(server->connections(), 1);
    try {
        AccountAPI(transport()).call("feedback");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown account endpoint");
    }
    EXPECT_EQ(server->connections(), 1);
}

TEST_F(Service, ErrorRepliesCarryReasonStatusAndRetryDelay) {
    struct Case {
        int status;
        std::string type, body;
        std::string reason, message;
        int retry_after;
    };
    const std::string unavailable = "Account service is temporarily unavailable.";
    const std::string invalid = "Brastoke returned an invalid response.";
    const Case cases[] = {
        {429, "application/json", R"({"error": "rate_limited", "retry_after": 30})", "rate_limited",
         "Too many requests. Please wait and retry.", 30},
        {503, "application/json", "{}", "service_unavailable", unavailable, 0},
        {503, "application/json", R"({"error": "service_unavailable", "retry_after": 86400})", "service_unavailable",
         unavailable, 86400},
        {500, "application/json", R"({"error": "meltdown", "retry_after": 0})", "service_unavailable", unavailable, 0},
        {400, "application/json", R"({"error": "invalid_input", "retry_after": 7})", "invalid_input", "", 7},
        {503, "application/json", R"({"error": null})", "invalid_response", invalid, 0},
        {503, "application/json", R"({"error": 5})", "invalid_response", invalid, 0},
        {503, "application/json", R"({"retry_after": 86401})", "service_unavailable", unavailable, 0},
        {503, "application/json", R"({"retry_after": -1})", "service_unavailable", unavailable, 0},
        {503, "application/json", R"({"retry_after": 5.0})", "service_unavailable", unavailable, 0},
        {503, "application/json", R"({"retry_after": true})", "service_unavailable", unavailable, 0},
        {503, "application/json", R"({"retry_after": "30"})", "service_unavailable", unavailable, 0},
        {502, "text/html", "<html>bad gateway</html>", "invalid_response", invalid, 0},
        {200, "text/html", "{}", "invalid_response", invalid, 0},
        {200, "application/json", "[1]", "invalid_response", invalid, 0},
        {200, "application/json", "not json", "invalid_response", invalid, 0},
        {200, "Application/JSON", "{}", "invalid_response", invalid, 0},
        {200, "", "{}", "invalid_response", invalid, 0},
        {302, "application/json", "{}", "service_unavailable", unavailable, 0},
    };
    for (const Case& c : cases) {
        answer(HttpsServer::reply(c.status, c.type, c.body, c.status == 302 ? std::vector<std::string>{
                                                                                  "Location: https://elsewhere.example/"}
                                                                            : std::vector<std::string>{}));
        const Outcome got = call("config");
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        EXPECT_EQ(got.reason, c.reason);
        if (!c.message.empty()) {
            EXPECT_EQ(got.message, c.message);
        }
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.retry_after, c.retry_after);
        EXPECT_EQ(server->requests().size(), 1u) << "one request, no redirect followed";
    }
}

TEST_F(Service, RedirectIsReturnedNotFollowed) {
    answer(HttpsServer::reply(301, "text/html", "moved", {"Location: https://api.brastoke.example/elsewhere"}));
    Reply reply;
    ASSERT_EQ(request_reason("https://api.brastoke.example/assets/x.png?v=1#frag", 65536, &reply), "");
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.content_type, "text/html");
    EXPECT_EQ(reply.body, "moved");
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].request_line(), "GET /assets/x.png?v=1 HTTP/1.1");
}

TEST_F(Service, CertificateMustNameTheHostAndChainToTheTrustedAuthority) {
    serve([](const CapturedRequest&, Connection& c) { c.send(HttpsServer::reply(200, "application/json", "{}")); },
          "other.brastoke.example");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("config").reason, "network_unavailable");
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - started).count(), 3.0);
    answer(HttpsServer::reply(200, "application/json", "{}"));
    TestPki stranger;
    AccountAPI api(transport(stranger.ca_pem()));
    try {
        api.call("config");
        ADD_FAILURE();
    } catch (const AccountError& e) {
        EXPECT_EQ(e.reason, "network_unavailable");
        EXPECT_STREQ(e.what(), "Cannot reach Brastoke. Check your internet connection.");
        EXPECT_EQ(e.status, 0);
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Service, ReplySizeIsBoundedByDeclaredAndCountedLength) {
    const std::string url = "https://api.brastoke.example/assets/banners/a.png";
    const std::size_t limit = 1000;
    struct Case {
        std::string reply;
        std::string reason;
    };
    const std::string exact(limit, 'x');
    auto chunked = [](const std::string& body) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx", body.size());
        return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
               "\r\n" + body + "\r\n0\r\n\r\n";
    };
    const Case cases[] = {
        {HttpsServer::reply(200, "image/png", exact), ""},
        {HttpsServer::reply(200, "image/png", exact + "x"), "invalid_response"},
        {HttpsServer::reply(200, "image/png", "", {"Content-Length: 0000001001"}), "invalid_response"},
        {HttpsServer::reply(200, "image/png", "", {"Content-Length: 99999999999999999999999"}), "invalid_response"},
        {chunked(exact), ""},
        {chunked(exact + "x"), "invalid_response"},
        {"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n" + exact, ""},
        {"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n" + exact + "x", "invalid_response"},
        {"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nshort", "network_unavailable"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", "network_unavailable"},
        {"garbage\r\n\r\n", "network_unavailable"},
    };
    for (const Case& c : cases) {
        answer(c.reply);
        Reply reply;
        EXPECT_EQ(request_reason(url, limit, &reply), c.reason) << c.reply.substr(0, 120);
        if (c.reason.empty()) {
            EXPECT_EQ(reply.body, exact);
        }
    }
}

TEST_F(Service, DeclaredOversizeFailsWithoutWaitingForTheBody) {
    serve([](const CapturedRequest&, Connection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 2097153\r\n\r\n");
        c.pause(std::chrono::milliseconds(3000));
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(request_reason("https://api.brastoke.example/x", 2097152), "invalid_response");
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - started).count(), 1.5);
}

// Time bounds, shrunk so that the test takes about a second each.
TEST_F(Service, SlowRepliesAreCutAtTheirTimeBounds) {
    timing.header_wait = 0.6;
    timing.read_silence = 0.4;
    timing.deadline = 1.2;
    struct Case {
        const char* what;
        HttpsServer::Handler handler;
        double at_least, at_most;
    };
    const Case cases[] = {
        {"no reply at all",
         [](const CapturedRequest&, Connection& c) { c.pause(std::chrono::milliseconds(4000)); }, 0.5, 1.5},
        {"headers, then silence",
         [](const CapturedRequest&, Connection& c) {
             c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{");
             c.pause(std::chrono::milliseconds(4000));
         },
         0.3, 1.0},
        {"a body trickling past the deadline",
         [](const CapturedRequest&, Connection& c) {
             c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n");
             for (int i = 0; i < 40; ++i) {
                 c.send(" ");
                 c.pause(std::chrono::milliseconds(100));
             }
         },
         1.1, 2.0},
    };
    for (const Case& c : cases) {
        serve(c.handler);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(call("config").reason, "network_unavailable") << c.what;
        const double took = Seconds(std::chrono::steady_clock::now() - started).count();
        EXPECT_GE(took, c.at_least) << c.what;
        EXPECT_LE(took, c.at_most) << c.what;
    }
}

// Header lines or interim replies that keep coming never let the line fall
// silent: the exchange still ends at its deadline from the start.
TEST_F(Service, DrippingHeadersEndAtTheDeadline) {
    timing.connect = 0.5;
    timing.header_wait = 0.6;
    timing.read_silence = 0.4;
    timing.deadline = 1.2;
    const struct {
        const char* what;
        std::string head, piece;
    } cases[] = {
        {"a header line every 100 ms", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "X-Drip: 1\r\n"},
        {"an interim reply every 100 ms", "", "HTTP/1.1 102 Processing\r\n\r\n"},
    };
    for (const auto& c : cases) {
        serve([c](const CapturedRequest&, Connection& conn) {
            conn.send(c.head);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < until) {
                conn.pause(std::chrono::milliseconds(100));
                conn.send(c.piece);
            }
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(call("config").reason, "network_unavailable") << c.what;
        EXPECT_LT(Seconds(std::chrono::steady_clock::now() - started).count(), 5.0) << c.what;
    }
}

// A reply nested deeper than any record needs is refused whole, as a reply
// that is not JSON is, however it is nested and without exhausting the stack.
TEST_F(Service, DeepRepliesAreInvalid) {
    const auto nested = [](int depth) {
        return R"({"active": false, "x": )" + std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']') + "}";
    };
    const struct {
        int depth;
        const char* reason;
    } cases[] = {{MAX_JSON_DEPTH - 1, ""}, {MAX_JSON_DEPTH, "invalid_response"}, {30000, "invalid_response"}};
    for (const auto& c : cases) {
        answer(HttpsServer::reply(200, "application/json", nested(c.depth)));
        EXPECT_EQ(call("banner").reason, c.reason) << c.depth;
    }
}

TEST(JsonDepth, ParsingAndWritingAreBounded) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_FALSE(parse_json(nested(MAX_JSON_DEPTH)).is_discarded());
    EXPECT_TRUE(parse_json(nested(MAX_JSON_DEPTH + 1)).is_discarded());
    EXPECT_TRUE(parse_json(nested(1000000)).is_discarded());
    EXPECT_TRUE(parse_json("[1,").is_discarded());
    // A value built deeper than any parse allows is refused when written,
    // not walked until the stack runs out.
    Json deep = Json::array();
    for (int i = 0; i < 1000000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    EXPECT_THROW(json_text(deep, true, true), std::invalid_argument);
}

// Closing waits for a worker at most its grace; one that does not end by
// then is let go, and what it delivers afterwards is dropped.
TEST(Workers, StopWaitsAtMostItsGrace) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool release = false, finished = false, delivered = false;
    };
    auto shared = std::make_shared<Shared>();
    ASSERT_TRUE(start_worker("test stuck", [shared] {
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->changed.wait_for(lock, std::chrono::seconds(20), [&] { return shared->release; });
        lock.unlock();
        const bool delivered = deliver([] {});
        lock.lock();
        shared->delivered = delivered;
        shared->finished = true;
        shared->changed.notify_all();
    }));
    const auto started = std::chrono::steady_clock::now();
    stop_workers();
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - started).count(), 5.0);
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->release = true;
    shared->changed.notify_all();
    ASSERT_TRUE(shared->changed.wait_for(lock, std::chrono::seconds(20), [&] { return shared->finished; }));
    EXPECT_FALSE(shared->delivered);
    lock.unlock();
    // Workers started after the stop deliver as before.
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(start_worker("test fresh", [delivered] { delivered->store(deliver([] {})); }));
    stop_workers();
    EXPECT_TRUE(delivered->load());
}

// An exception that escapes a worker's work is told, one line naming the
// thread and the error, to the sink given at its start; none is lost.
TEST(Workers, AnExceptionThatEscapesTheWorkIsTold) {
    const std::string head = "The thread \"test failing\" ended on an error: ";
    const struct {
        const char* what;
        std::function<void()> work;
        std::string told;
    } cases[] = {
        {"an error", [] { throw std::runtime_error("The cache folder is gone."); }, "The cache folder is gone."},
        {"no memory", [] { throw std::bad_alloc(); }, OUT_OF_MEMORY_SENTENCE},
        {"not an exception", [] { throw 7; }, "Unexpected failure."},
    };
    for (const auto& c : cases) {
        // Written on the worker, read after the stop has joined it.
        auto told = std::make_shared<std::vector<std::string>>();
        ASSERT_TRUE(start_worker("test failing", c.work, [told](const std::string& text) { told->push_back(text); }));
        stop_workers();
        EXPECT_EQ(*told, std::vector<std::string>{head + c.told}) << c.what;
    }
    // Without a sink of its own: the window's "ERROR: " line.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_worker("test failing", [] { throw std::runtime_error("Lost."); }));
    stop_workers();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: " + head + "Lost.\n");
}

TEST_F(Service, AbortAtExitEndsAnExchangeAtOnce) {
    serve([](const CapturedRequest&, Connection& c) { c.pause(std::chrono::milliseconds(4000)); });
    auto api = std::make_shared<AccountAPI>(transport());
    auto reason = std::make_shared<std::string>();
    ASSERT_TRUE(start_worker("test fetch", [api, reason] {
        try {
            api->call("config");
        } catch (const AccountError& e) {
            *reason = e.reason;
        }
    }));
    while (server->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto started = std::chrono::steady_clock::now();
    stop_workers();
    EXPECT_LT(Seconds(std::chrono::steady_clock::now() - started).count(), 0.5);
    EXPECT_EQ(*reason, "network_unavailable");
}

}  // namespace
}  // namespace ostrilo::gui
