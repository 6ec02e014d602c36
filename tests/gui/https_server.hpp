// A local HTTPS server for network tests: its own certificate authority made
// in memory, a certificate for the service host name signed by it, and a
// listening socket on 127.0.0.1 with an ephemeral port. Each connection gets
// one request, answered by a scripted handler (bytes, pauses, early close).
// Every wait is bounded, so a misbehaving client cannot hang a test.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrilo::gui::testing {

// A certificate authority and server certificates made in memory (EC P-256).
class TestPki {
public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;
    // The authority's certificate, PEM: what the client trusts.
    const std::string& ca_pem() const { return ca_pem_; }
    struct Leaf {
        std::string cert_pem, key_pem;
    };
    // A server certificate for `dns_name`, signed by this authority.
    Leaf issue(const std::string& dns_name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string ca_pem_;
};

struct CapturedRequest {
    std::string head;  // request line and headers, as received
    std::string body;
    std::string request_line() const;
    // Header names in the order received.
    std::vector<std::string> header_names() const;
    // The first value of a header (case-insensitive name), or "".
    std::string header(const std::string& name) const;
};

// What a handler may do with its connection.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void send(const std::string& bytes) = 0;
    // Pauses; ends early when the server stops.
    virtual void pause(std::chrono::milliseconds duration) = 0;
};

class HttpsServer {
public:
    using Handler = std::function<void(const CapturedRequest&, Connection&)>;
    // Serves with a certificate for `dns_name` from `pki`.
    HttpsServer(const TestPki& pki, const std::string& dns_name, Handler handler);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    // "host:443:127.0.0.1:<port>", the client's connect-to mapping.
    std::string connect_to(const std::string& host) const;
    std::vector<CapturedRequest> requests() const;
    // Connections accepted (also those whose handshake failed).
    int connections() const { return connections_.load(); }

    // A whole reply with status, headers and body (Content-Length added
    // unless `headers` already names one).
    static std::string reply(int status, const std::string& content_type, const std::string& body,
                             const std::vector<std::string>& headers = {});

private:
    void serve();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<CapturedRequest> requests_;
    std::thread thread_;
};

}  // namespace ostrilo::gui::testing
