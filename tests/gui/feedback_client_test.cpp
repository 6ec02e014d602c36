// The feedback post against a local HTTPS service: the exact request, the
// receipt, the reply checks, one renewal of a refused token, the reply size
// and the stalls; and the token never appears in anything the program wrote.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "gui/feedback.hpp"
#include "local_service.hpp"

namespace ostrilo::gui {
namespace {

using testing::CapturedRequest;
using testing::Connection;
using testing::HttpsServer;
using Seconds = std::chrono::duration<double>;

// The format the client accepts is 43 characters; this token and TOKEN_B both end in the two
// punctuation characters it must allow, in opposite order. They differ so that a request's
// Authorization header shows whether the first or the renewed token was sent.
const std::string TOKEN_A = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA_-";  // 43
const std::string TOKEN_B = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB-_";
const std::string RECEIPT = R"({"id": "0123456789abcdef0123456789abcdef", "status": "new"})";

// A provider whose answers are plain fields, set by a test between sends. A renewal copies renewed
// over current, so a test that wants to start again from TOKEN_A must put current back itself.
class FakeProvider : public AccessTokenProvider {
public:
    std::recursive_mutex mutex;
    bool with_lock = true;
    bool authorized = true;
    bool renew_ok = true;
    bool is_offline = false;
    // The clock stands still at a fractional second, so expiry cases are exact: 1006 is 5.6 s
    // ahead, 1005 is 4.6 s ahead, and 1000 has already passed.
    double now = 1000.4;
    Json current = Json{{"access_token", TOKEN_A}, {"access_expires_at", 5000}};
    Json renewed = Json{{"access_token", TOKEN_B}, {"access_expires_at", 6000}};
    // Both counters run on across sends within one test; a case that checks its own count must
    // zero it first.
    int ensures = 0, offline_reads = 0;
    bool locked_during_request = false;

    std::recursive_mutex* lock() override { return with_lock ? &mutex : nullptr; }
    bool is_authorized() override { return authorized; }
    Json state() override { return current; }
    double clock() override { return now; }
    // Every renewal the client asks for must be a forced one. On failure current stays as it was,
    // whatever renewed holds.
    bool ensure(bool force) override {
        EXPECT_TRUE(force);
        ++ensures;
        if (renew_ok) current = renewed;
        return renew_ok;
    }
    bool offline() override {
        ++offline_reads;
        return is_offline;
    }
};

// The message holds a real newline, so the body check can show that it travels as an escaped \n.
Json data(const std::string& subject = "Crash on load") {
    return Json{{"category", "bug"},           {"subject", subject},           {"message", "Details\nhere"},
                {"application_version", "1.1"}, {"kicad_version", "8.0.4"}, {"operating_system", "Linux 6.1.0"}};
}

// A test queues raw HTTP replies with replies(), then sends through a fresh client and compares
// the outcome text. The handler on the server's thread takes the replies from the script, while
// the test's thread looks at server->requests() and the provider afterwards.
class Feedback : public ::testing::Test, protected testing::LocalService {
protected:
    // Shared by every client the fixture makes, so a token renewed in one send is still current in
    // the next.
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
    // The fixture's own copy, passed on each time client() is called; a test must change it before
    // the send it is meant for.
    ExchangeTiming timing = feedback_timing();
    // Guards script, which the test's thread writes and the server's thread reads. It has nothing
    // to do with the provider's own mutex.
    std::mutex mutex;
    std::vector<std::string> script;  // replies in turn; the last repeats

    // The server's thread reads the script (and may still be in a stalled
    // reply): it ends before the script and its lock go.
    ~Feedback() override { server.reset(); }

    // The stall and drip tests also call this by hand, to get a new server for each case. The
    // script must be filled by replies() before a request arrives, because the handler takes its
    // front element unchecked.
    void SetUp() override {
        serve([this](const CapturedRequest&, Connection& c) {
            std::string reply;
            {
                // Held only while the reply is taken. If it were held through a stall or a drip,
                // the next replies() would block until that ended.
                std::lock_guard<std::mutex> lock(mutex);
                reply = script.front();
                // With two replies, the first request removes the first and leaves the second,
                // which then answers every later request. So a script of one reply answers them
                // all.
                if (script.size() > 1) script.erase(script.begin());
            }
            // rfind with position 0 only matches at the start, so it is a prefix test. What
            // follows the five letters is sent as it stands, and may be nothing.
            if (reply.rfind("STALL", 0) == 0) {
                c.send(reply.substr(5));
                // Longer than any bound the stall cases set, so it is the client that gives up and
                // not the server that closes.
                c.pause(std::chrono::milliseconds(4000));
            } else if (reply.rfind("DRIP", 0) == 0) {
                // "DRIP<head>|<piece>": the head, then the piece every 100 ms
                // for up to 30 s, so that the line is never silent for long.
                const std::size_t bar = reply.find('|');
                // The head lies between the four letters and the first bar, so it cannot contain a
                // bar itself. For "DRIP|HTTP/1.1 102..." the bar is at 4 and the head is empty.
                c.send(reply.substr(4, bar - 4));
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (std::chrono::steady_clock::now() < until) {
                    c.pause(std::chrono::milliseconds(100));
                    c.send(reply.substr(bar + 1));
                }
            } else {
                c.send(reply);
            }
        });
    }
    // Replaces the whole script, so a reply left over from an earlier case cannot answer the next
    // one. The requests the server has recorded are not cleared.
    void replies(std::vector<std::string> r) {
        std::lock_guard<std::mutex> lock(mutex);
        script = std::move(r);
    }
    FeedbackClient client() {
        // Built anew on each call, so it picks up the timing as it is now; seam() leads it to the
        // local service.
        return FeedbackClient(provider, std::make_shared<FeedbackTransport>(timing, seam()));
    }
    // The outcome of one send; neither its error text nor anything written
    // to the standard streams meanwhile (libcurl's verbose trace would go
    // there) may hold a token.
    std::string outcome(const Json& d) {
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        // Stays empty when the send succeeds, which is why an empty expected text in the tables
        // means success. Only FeedbackError is turned into text; another exception type leaves
        // this function.
        std::string result;
        try {
            client().send(d);
        } catch (const FeedbackError& e) {
            result = e.reason + ": " + e.what();
        }
        // Fetching the captured text also ends each capture, so both must be fetched before the
        // next outcome() can start new ones.
        const std::string written =
            result + ::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(written.find(TOKEN_A), std::string::npos);
        EXPECT_EQ(written.find(TOKEN_B), std::string::npos);
        return result;
    }
};

TEST_F(Feedback, PostsTheExactRequestAndReturnsTheReceipt) {
    replies({HttpsServer::reply(200, "application/json; charset=utf-8", RECEIPT)});
    const Json receipt = client().send(data("Caf\xC3\xA9 crash"));
    EXPECT_EQ(receipt, Json::parse(RECEIPT));
    const auto requests = server->requests();
    // An assertion that stops the test, because requests[0] is read next.
    ASSERT_EQ(requests.size(), 1u);
    const CapturedRequest& r = requests[0];
    EXPECT_EQ(r.request_line(), "POST /api/v1/feedback HTTP/1.1");
    std::vector<std::string> ours;
    for (const std::string& n : r.header_names())
        if (n != "Host" && n != "Content-Length") ours.push_back(n);
    // Comparing the vectors fixes the order as well as the names, so any further header the HTTP
    // library adds by itself would fail here. Host and Content-Length are left out of the list.
    EXPECT_EQ(ours, (std::vector<std::string>{"Accept", "Content-Type", "Authorization", "User-Agent"}));
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + TOKEN_A);
    EXPECT_EQ(r.header("User-Agent"), "Brastoke-PDN/1.1");
    // Both sides count bytes, so the accented letter counts as two.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // Compared as raw text, not as parsed JSON: key order, the absence of spaces and the escaping
    // all matter.
    EXPECT_EQ(r.body,
              "{\"category\":\"bug\",\"subject\":\"Caf\xC3\xA9 crash\",\"message\":\"Details\\nhere\","
              "\"application_version\":\"1.1\",\"kicad_version\":\"8.0.4\",\"operating_system\":\"Linux 6.1.0\"}");
}

// The content type is checked first: a 502 with HTML is invalid_response, while a 201 with a good
// JSON receipt gets as far as the status and is service_unavailable. Known error codes keep their
// own text; an unknown, non-string or absent one becomes service_unavailable.
TEST_F(Feedback, RepliesAreCheckedBeforeTheirStatus) {
    const std::string unavailable = std::string(": ") + UNAVAILABLE;
    // The padded receipts sit on the size limit. The text before the padding is 58 bytes and the
    // closing brace one more, so 4096 - 59 spaces make 4096 bytes, which pass, and 4097 - 59 make
    // 4097, which do not. A declared length of 4097 is refused even with no body, and a reply with
    // no length at all is read to the end of the connection.
    const struct {
        std::string reply, expected;
    } cases[] = {
        {HttpsServer::reply(200, "application/json", RECEIPT), ""},
        {HttpsServer::reply(200, "application/json", R"({"id": "0123456789ABCDEF0123456789abcdef", "status": "new"})"),
         "invalid_response" + unavailable},
        {HttpsServer::reply(200, "application/json", R"({"id": "0123456789abcdef0123456789abcde", "status": "new"})"),
         "invalid_response" + unavailable},
        {HttpsServer::reply(200, "application/json", R"({"id": "0123456789abcdef0123456789abcdef", "status": "new", "x": 1})"),
         "invalid_response" + unavailable},
        {HttpsServer::reply(200, "application/json", R"({"id": "0123456789abcdef0123456789abcdef", "status": "open"})"),
         "invalid_response" + unavailable},
        {HttpsServer::reply(201, "application/json", RECEIPT), "service_unavailable" + unavailable},
        {HttpsServer::reply(502, "text/html", "<html>bad</html>"), "invalid_response" + unavailable},
        {HttpsServer::reply(200, "text/json", RECEIPT), "invalid_response" + unavailable},
        {HttpsServer::reply(200, "Application/JSON", RECEIPT), "invalid_response" + unavailable},
        {HttpsServer::reply(200, "", RECEIPT), "invalid_response" + unavailable},
        {HttpsServer::reply(429, "application/json", R"({"error": "rate_limited"})"),
         "rate_limited: Too many feedback messages. Please wait and try again."},
        {HttpsServer::reply(403, "application/json", R"({"error": "account_disabled"})"),
         "account_disabled: This account cannot send feedback. Contact Brastoke."},
        {HttpsServer::reply(401, "application/json", R"({"error": "account_disabled"})"),
         "account_disabled: This account cannot send feedback. Contact Brastoke."},
        {HttpsServer::reply(400, "application/json", R"({"error": "invalid_subject"})"),
         "invalid_subject: Enter a subject (up to 160 UTF-8 bytes)."},
        {HttpsServer::reply(500, "application/json", R"({"error": "meltdown"})"), "service_unavailable" + unavailable},
        {HttpsServer::reply(500, "application/json", R"({"error": 5})"), "service_unavailable" + unavailable},
        {HttpsServer::reply(500, "application/json", R"({"error": ["x"]})"), "service_unavailable" + unavailable},
        {HttpsServer::reply(500, "application/json", "{}"), "service_unavailable" + unavailable},
        {HttpsServer::reply(200, "application/json", R"({"id": "0123456789abcdef0123456789abcdef", "status": "new")" +
                                                         std::string(4096 - 59, ' ') + "}"),
         ""},
        {HttpsServer::reply(200, "application/json", R"({"id": "0123456789abcdef0123456789abcdef", "status": "new")" +
                                                         std::string(4097 - 59, ' ') + "}"),
         "invalid_response" + unavailable},
        {HttpsServer::reply(200, "application/json", "", {"Content-Length: 4097"}), "invalid_response" + unavailable},
        {HttpsServer::reply(200, "application/json", "", {"Content-Length: 12a"}), "invalid_response" + unavailable},
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + RECEIPT, ""},
    };
    for (const auto& c : cases) {
        replies({c.reply});
        // The reply is cut to 160 characters in the failure message because the padded ones run to
        // 4 KB.
        EXPECT_EQ(outcome(data()), c.expected) << c.reply.substr(0, 160);
    }
    // This covers the 401 with account_disabled too: the status alone does not start a renewal.
    EXPECT_EQ(provider->ensures, 0);
    EXPECT_EQ(provider->offline_reads, 0) << "offline is read only after a refused token";
}

TEST_F(Feedback, RefusedTokenIsRenewedOnce) {
    // Status 401 together with invalid_session is the reply that makes the client renew its token.
    const std::string refused = HttpsServer::reply(401, "application/json", R"({"error": "invalid_session"})");
    replies({refused, HttpsServer::reply(200, "application/json", RECEIPT)});
    EXPECT_EQ(outcome(data()), "");
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + TOKEN_A);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + TOKEN_B);
    EXPECT_EQ(provider->ensures, 1);

    // The first send left TOKEN_B as the current token, so the starting state is put back. The
    // single refusal then repeats, and the renewed token is refused as well.
    provider->current = Json{{"access_token", TOKEN_A}, {"access_expires_at", 5000}};
    replies({refused});
    EXPECT_EQ(outcome(data()), std::string("invalid_session: ") + RENEWAL_TEXT);
    // Two requests from the first send and two from this one.
    EXPECT_EQ(server->requests().size(), 4u) << "a second refusal is not renewed again";

    // After a refusal, in turn: the renewal fails; it succeeds but the provider is offline; it
    // succeeds but the new token expired at 1000, before the clock's 1000.4.
    const struct {
        bool renew_ok, offline;
        Json renewed;
        std::string expected;
    } cases[] = {
        {false, false, Json{{"access_token", TOKEN_B}, {"access_expires_at", 6000}}, std::string("invalid_session: ") + RENEWAL_TEXT},
        {true, true, Json{{"access_token", TOKEN_B}, {"access_expires_at", 6000}}, std::string("network_unavailable: ") + UNAVAILABLE},
        {true, false, Json{{"access_token", TOKEN_B}, {"access_expires_at", 1000}}, std::string("network_unavailable: ") + UNAVAILABLE},
    };
    for (const auto& c : cases) {
        provider->current = Json{{"access_token", TOKEN_A}, {"access_expires_at", 5000}};
        provider->renew_ok = c.renew_ok;
        provider->is_offline = c.offline;
        provider->renewed = c.renewed;
        // The refusal would also answer a second attempt, and that would give invalid_session. The
        // network_unavailable rows therefore show that the client stopped after the renewal
        // without sending again.
        replies({refused});
        EXPECT_EQ(outcome(data()), c.expected);
    }
}

TEST_F(Feedback, TokenStepBeforeAnyRequest) {
    replies({HttpsServer::reply(200, "application/json", RECEIPT)});
    const std::string token_text = std::string("invalid_session: ") + TOKEN_TEXT;
    // Before a renewal the token needs more than 5 s left: 1006 is used and 1005 is renewed. After
    // one it need only be unexpired, so 1001 passes and 1000 does not. An empty state is renewed,
    // but a state with a good expiry and a missing or malformed token fails at once, with no
    // renewal.
    const struct {
        const char* what;
        Json state;
        bool authorized, renew_ok;
        Json renewed;
        std::string expected;
        int ensures;
    } cases[] = {
        {"expires in 6 s: used", Json{{"access_token", TOKEN_A}, {"access_expires_at", 1006}}, true, true, Json(), "", 0},
        {"expires in 5 s: renewed", Json{{"access_token", TOKEN_A}, {"access_expires_at", 1005}}, true, true,
         Json{{"access_token", TOKEN_B}, {"access_expires_at", 1001}}, "", 1},
        {"renewed but expiring now", Json::object(), true, true, Json{{"access_token", TOKEN_B}, {"access_expires_at", 1000}},
         std::string("network_unavailable: ") + UNAVAILABLE, 1},
        {"renewal fails", Json::object(), true, false, Json(), token_text, 1},
        {"not authorised", Json{{"access_token", TOKEN_A}, {"access_expires_at", 5000}}, false, true, Json(), token_text, 0},
        {"42 characters", Json{{"access_token", TOKEN_A.substr(1)}, {"access_expires_at", 5000}}, true, true, Json(), token_text, 0},
        {"44 characters", Json{{"access_token", TOKEN_A + "A"}, {"access_expires_at", 5000}}, true, true, Json(), token_text, 0},
        {"a plus sign", Json{{"access_token", TOKEN_A.substr(1) + "+"}, {"access_expires_at", 5000}}, true, true, Json(), token_text, 0},
        {"no token", Json{{"access_expires_at", 5000}}, true, true, Json(), token_text, 0},
    };
    for (const auto& c : cases) {
        provider->current = c.state;
        provider->authorized = c.authorized;
        provider->renew_ok = c.renew_ok;
        provider->renewed = c.renewed;
        provider->ensures = 0;
        // The server's record grows over all the cases, so each one compares against the count
        // just before its own send.
        const std::size_t before = server->requests().size();
        EXPECT_EQ(outcome(data()), c.expected) << c.what;
        EXPECT_EQ(provider->ensures, c.ensures) << c.what;
        if (!c.expected.empty()) {
            EXPECT_EQ(server->requests().size(), before) << c.what << ": nothing was sent";
        }
    }
    // Data is checked before the provider; with no provider the token text.
    Json nested = data();
    // The last case left a state without a token, which would give invalid_session. Getting
    // invalid_input instead shows that the data is checked first.
    nested["software"] = Json::object();
    EXPECT_EQ(outcome(nested), "invalid_input: Only feedback and generic software information are allowed.");
    EXPECT_EQ(outcome(Json::array()), "invalid_input: Only feedback and generic software information are allowed.");
    FeedbackClient none(nullptr);
    try {
        // The subject is refused before the absent provider is noticed; with good data, the next
        // block gets the token error instead.
        none.send(data(""));
        // Reached only if send() returns without throwing, which would otherwise pass unseen.
        ADD_FAILURE();
    } catch (const FeedbackError& e) {
        EXPECT_EQ(e.reason, "invalid_subject");
    }
    try {
        none.send(data());
        ADD_FAILURE();
    } catch (const FeedbackError& e) {
        EXPECT_EQ(e.reason, "invalid_session");
    }
    provider->with_lock = false;
    // The table's last row left the provider without a token, so a usable state is restored before
    // this send.
    provider->current = Json{{"access_token", TOKEN_A}, {"access_expires_at", 5000}};
    provider->authorized = true;
    EXPECT_EQ(outcome(data()), "") << "a provider without a lock is used without one";
}

TEST_F(Feedback, BodyLimitAndStalls) {
    // Used directly, below the client's data checks, so that a body of one arbitrary key can be
    // sized to the byte.
    FeedbackTransport transport(timing, seam());
    replies({HttpsServer::reply(200, "application/json", RECEIPT)});
    // {"k":"..."}: 8 bytes around the text.
    EXPECT_NO_THROW(transport.request(TOKEN_A, Json{{"k", std::string(8192 - 8, 'x')}}));
    try {
        // One byte over: 8185 characters plus the 8 around them make 8193.
        transport.request(TOKEN_A, Json{{"k", std::string(8193 - 8, 'x')}});
        ADD_FAILURE();
    } catch (const FeedbackError& e) {
        EXPECT_EQ(e.reason, "invalid_input");
        EXPECT_STREQ(e.what(), "The feedback message is too large.");
    }
    // Only the body of 8192 bytes arrived; the larger one was refused before anything was sent.
    EXPECT_EQ(server->requests().size(), 1u);
    timing.read_silence = 0.3;
    timing.deadline = 0.8;
    timing.header_wait = 0.5;
    // The first reply promises 60 bytes, sends one and falls silent, so the 0.3 s silence bound
    // ends it. The second sends nothing and must last until the 0.5 s header wait: its lower limit
    // of 0.45 s shows that the shorter silence bound does not apply before the headers.
    const struct {
        const char* what;
        std::string reply;
        double at_least, at_most;
    } cases[] = {
        {"silent after the headers", "STALLHTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 60\r\n\r\n{", 0.25, 0.8},
        {"no headers", "STALL", 0.45, 1.2},
    };
    for (const auto& c : cases) {
        SetUp();  // a server of its own: the last one may still be pausing
        replies({c.reply});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(data()), std::string("network_unavailable: ") + UNAVAILABLE) << c.what;
        const double took = Seconds(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(took, c.at_least) << c.what;
        EXPECT_LE(took, c.at_most) << c.what;
    }
    // The test shortened only its own copy, so these lines pin the values that feedback_timing()
    // itself gives out.
    EXPECT_EQ(feedback_timing().header_wait, 7.0);
    EXPECT_EQ(feedback_timing().read_silence, 5.0);
    EXPECT_EQ(feedback_timing().deadline, 10.0);
    EXPECT_TRUE(feedback_timing().deadline_after_headers);
}

// A server that keeps the line busy without ever answering: header lines
// one by one, or interim replies one after another. Each must end at the
// bound from the start of the exchange, long before the server stops.
TEST_F(Feedback, DrippingRepliesEndAtTheirBound) {
    timing.connect = 0.5;
    timing.header_wait = 0.5;
    // Three times the 100 ms between pieces, so the silence bound should not trip and one of the
    // overall bounds has to end the exchange.
    timing.read_silence = 0.3;
    timing.deadline = 0.8;
    // The first reply never sends the blank line that ends its headers. The second completes a
    // header block each time, so a wait restarted by each interim reply would never run out. The
    // third gets through its headers, but 4000 bytes at one per 100 ms would take 400 s.
    const struct {
        const char* what;
        std::string reply;
    } cases[] = {
        {"a header line every 100 ms", "DRIPHTTP/1.1 200 OK\r\nContent-Type: application/json\r\n|X-Drip: 1\r\n"},
        {"an interim reply every 100 ms", "DRIP|HTTP/1.1 102 Processing\r\n\r\n"},
        {"interim replies, then a body that drips",
         "DRIPHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
         "Content-Length: 4000\r\n\r\n| "},
    };
    for (const auto& c : cases) {
        SetUp();
        replies({c.reply});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(data()), std::string("network_unavailable: ") + UNAVAILABLE) << c.what;
        // Well above the bounds of 0.5 s and 0.8 s, to allow for a slow machine, yet far below the
        // 30 s for which the server keeps dripping.
        EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 5.0) << c.what;
    }
}

TEST(FeedbackToken, EnvironmentProviderCannotRenew) {
    ::unsetenv(TOKEN_VARIABLE);
    EXPECT_EQ(environment_token_provider(), nullptr);
    ::setenv(TOKEN_VARIABLE, TOKEN_A.c_str(), 1);
    const auto provider = environment_token_provider();
    ASSERT_TRUE(provider);
    EXPECT_TRUE(provider->is_authorized());
    EXPECT_EQ(provider->state()["access_token"], TOKEN_A);
    // The environment holds one fixed token and no means to get another, so even a forced renewal
    // reports failure. The client turns that into invalid_session when a token is refused.
    EXPECT_FALSE(provider->ensure(true));
    ::unsetenv(TOKEN_VARIABLE);
}

// Taken once, the token lives only in the provider: the variable is gone,
// so nothing started afterwards (the browser, the imprint helper) inherits it.
TEST(FeedbackToken, LeavesTheEnvironmentWhenTaken) {
    // An empty value yields no provider, but the variable must be removed in that case as well.
    for (const std::string& value : {TOKEN_A, std::string()}) {
        ::setenv(TOKEN_VARIABLE, value.c_str(), 1);
        const auto provider = environment_token_provider();
        EXPECT_EQ(bool(provider), !value.empty());
        EXPECT_EQ(std::getenv(TOKEN_VARIABLE), nullptr);
        std::string seen;
        // The child inherits this process's environment, so its output shows what a program
        // started now would see; getenv alone only shows this process's view.
        if (FILE* child = ::popen("env", "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;) seen.append(buffer, n);
            ::pclose(child);
        }
        // Without this, a child that failed to start or printed nothing would make the next check
        // pass on empty text.
        EXPECT_NE(seen.find("PATH="), std::string::npos) << "the child's environment was read";
        EXPECT_EQ(seen.find(TOKEN_VARIABLE), std::string::npos);
        if (provider) {
            // The provider keeps its own copy of the token, which outlives the variable.
            EXPECT_EQ(provider->state()["access_token"], TOKEN_A);
        }
    }
    EXPECT_EQ(environment_token_provider(), nullptr) << "a second reading finds nothing";
}

// With the service switched off there is nothing to send to, token or not.
TEST(FeedbackToken, NoClientWithoutServiceOrToken) {
    const auto provider = std::make_shared<FakeProvider>();
    EXPECT_EQ(feedback_client("", provider), nullptr);
    EXPECT_EQ(feedback_client("https://api.brastoke.example", nullptr), nullptr);
    const auto client = feedback_client("https://api.brastoke.example", provider);
    ASSERT_NE(client, nullptr);
    // The client holds the very provider it was given, not another one made from it.
    EXPECT_EQ(client->manager, provider);
}

}  // namespace
}  // namespace ostrilo::gui
