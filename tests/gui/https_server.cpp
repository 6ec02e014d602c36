/*
 * Builds short-lived EC certificates with OpenSSL and runs a TLS server on loopback that records a
 * request before a scripted handler answers it. The authority is needed only while the server is
 * constructed, because the leaf travels as PEM text into the server's own context. One background
 * thread then takes connections in turn: handshake, head, body, record, handler, close. The stop
 * flag is shared by the accept loop and by pauses inside handlers, so destruction ends both, while
 * a mutex guards the recorded requests that tests read from their own thread.
 */
#include "https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace ostrilo::gui::testing {

namespace {

// Tests that run a local service name its host as the service origin before
// anything reads the setting; the connect-to seam then leads that host to
// 127.0.0.1.
[[maybe_unused]] const bool origin_named = [] {
    ::setenv("OSTRILO_SERVICE_ORIGIN", "https://api.brastoke.example", 1);
    // The value only gives the constant something to hold; the work is the setenv call, made
    // during static initialisation, which replaces a value already in the environment.
    return true;
}();

// The server's constructor reports through here too, so socket and listen errors carry the same
// prefix.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test PKI: ") + what); }

// The pointer refers to the BIO's own buffer, so the text is copied out before the caller frees
// the BIO.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The context tells OpenSSL which certificates are subject and issuer; a value such as "hash" is
// computed from the subject's public key, so the key must be set first. X509_add_ext stores a
// copy, hence the free here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) fail("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Leaves the certificate without issuer, extensions and signature; the callers add these, signing
// last.
X509* make_cert(EVP_PKEY* key, const char* cn, long serial) {
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from one hour ago until 24 hours ahead, which tolerates a slightly slow clock.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    return cert;
}

std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    std::string text = bio_text(bio);
    BIO_free(bio);
    return text;
}

// No cipher or password is given, so the PEM is unencrypted and the server can load it without a
// prompt.
std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::string text = bio_text(bio);
    BIO_free(bio);
    return text;
}

}  // namespace

struct TestPki::Impl {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // Both free functions accept null, so this also cleans up when the TestPki constructor throws
    // halfway.
    ~Impl() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TestPki::TestPki() : impl_(std::make_unique<Impl>()) {
    impl_->key = EVP_EC_gen("P-256");
    if (!impl_->key) fail("key");
    impl_->cert = make_cert(impl_->key, "Railvane test authority", 1);
    // Issuer equals subject, which makes this the self-signed root.
    X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
    add_ext(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
    // Signing comes after the last change because the signature covers names and extensions.
    if (!X509_sign(impl_->cert, impl_->key, EVP_sha256())) fail("sign");
    ca_pem_ = cert_pem(impl_->cert);
}

TestPki::~TestPki() = default;

TestPki::Leaf TestPki::issue(const std::string& dns_name) const {
    // Shared by all authorities in the process and starting at 100, so leaf serials differ from
    // each other and from the authority's 1.
    static std::atomic<long> serial{100};
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) fail("key");
    X509* cert = make_cert(key, dns_name.c_str(), serial++);
    // Clients build the chain by matching this name to the authority's subject.
    X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
    add_ext(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, impl_->cert, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
    // Clients match the host against this list, so the common name alone would not do.
    add_ext(cert, impl_->cert, NID_subject_alt_name, ("DNS:" + dns_name).c_str());
    if (!X509_sign(cert, impl_->key, EVP_sha256())) fail("sign");
    Leaf leaf{cert_pem(cert), key_pem(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return leaf;
}

// --- captured requests ----------------------------------------------------------------------------------

namespace {
std::string lower(std::string text) {
    for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return text;
}

std::vector<std::string> head_lines(const std::string& head) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        lines.push_back(head.substr(start, end - start));
        // For "A: 1\r\nB: 2\r\n" the starts are 0, 6 and 12; 12 is the size, so no empty last line
        // appears. Without a closing CRLF the start passes the size and the loop ends as well.
        start = end + 2;
    }
    return lines;
}
}  // namespace

std::string CapturedRequest::request_line() const {
    const auto lines = head_lines(head);
    return lines.empty() ? std::string() : lines.front();
}

std::vector<std::string> CapturedRequest::header_names() const {
    std::vector<std::string> names;
    const auto lines = head_lines(head);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon != std::string::npos) names.push_back(lines[i].substr(0, colon));
    }
    return names;
}

std::string CapturedRequest::header(const std::string& name) const {
    const auto lines = head_lines(head);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon != std::string::npos && lower(lines[i].substr(0, colon)) == lower(name)) {
            std::string value = lines[i].substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            return value;
        }
    }
    return "";
}

// --- the server -----------------------------------------------------------------------------------------

struct HttpsServer::Impl {
    SSL_CTX* ctx = nullptr;
    ~Impl() { SSL_CTX_free(ctx); }
};

namespace {

// Borrows the SSL object, which serve() frees after the handler returns, so a handler must not
// keep the connection. After one failed write, later sends do nothing and the script can run on
// without checks.
class SslConnection : public Connection {
public:
    SslConnection(SSL* ssl, const std::atomic<bool>& stop) : ssl_(ssl), stop_(stop) {}
    void send(const std::string& bytes) override {
        if (broken_ || bytes.empty()) return;
        if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) <= 0) broken_ = true;
    }
    void pause(std::chrono::milliseconds duration) override {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (!stop_.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

private:
    SSL* ssl_;
    const std::atomic<bool>& stop_;
    bool broken_ = false;
};

}  // namespace

HttpsServer::HttpsServer(const TestPki& pki, const std::string& dns_name, Handler handler)
    : impl_(std::make_unique<Impl>()), handler_(std::move(handler)) {
    // Applies to the whole process: writing to a client that has hung up then returns an error
    // instead of ending the test run.
    std::signal(SIGPIPE, SIG_IGN);
    const TestPki::Leaf leaf = pki.issue(dns_name);
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ctx) fail("context");
    BIO* cert_bio = BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio = BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    // The certificate is loaded first so that OpenSSL checks the key against it. The context keeps
    // its own references, so both objects are freed below.
    const bool loaded = cert && key && SSL_CTX_use_certificate(impl_->ctx, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded) fail("server certificate");

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname reads it back below.
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 8) != 0)
        fail("listen");
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the context and the listening socket at once.
    thread_ = std::thread([this] { serve(); });
}

// The socket is closed only after the join, so the thread never polls a closed descriptor. The
// join waits for a running handler to return.
HttpsServer::~HttpsServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string HttpsServer::connect_to(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
}

std::vector<CapturedRequest> HttpsServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string HttpsServer::reply(int status, const std::string& content_type, const std::string& body,
                               const std::vector<std::string>& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
    bool has_length = false;
    for (const std::string& header : headers) {
        text += header + "\r\n";
        // rfind at position 0 is a prefix test. A Transfer-Encoding header also suppresses the
        // length, and the body must then already be encoded by the caller.
        if (lower(header).rfind("content-length:", 0) == 0 || lower(header).rfind("transfer-encoding:", 0) == 0)
            has_length = true;
    }
    if (!has_length) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n" + body;
    return text;
}

void HttpsServer::serve() {
    while (!stop_.load()) {
        pollfd waiting{listen_fd_, POLLIN, 0};
        // Wakes at least every 20 ms while idle, to notice the stop flag.
        if (::poll(&waiting, 1, 20) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        // Each blocking receive or send gives up after 3 seconds, so a silent client cannot hold
        // the thread, and with it the destructor, for good.
        timeval limit{3, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(impl_->ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            CapturedRequest request;
            std::string data;
            char buffer[4096];
            std::size_t head_end = std::string::npos;
            // Reads until the blank line; once 64 KiB have arrived without one, the connection is
            // dropped with no record and no handler call.
            while (head_end == std::string::npos && data.size() < 65536) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) break;
                data.append(buffer, static_cast<std::size_t>(n));
                head_end = data.find("\r\n\r\n");
            }
            if (head_end != std::string::npos) {
                // For "GET / HTTP/1.1\r\n\r\n" head_end is 14: the head keeps 16 characters, its
                // last CRLF included, and the body starts at 18.
                request.head = data.substr(0, head_end + 2);
                request.body = data.substr(head_end + 4);
                const std::string length = request.header("Content-Length");
                const std::size_t want = length.empty() ? 0 : std::stoul(length);
                // Part of the body may have come with the head. If the client stops early, the
                // short body is still recorded and handled.
                while (request.body.size() < want) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0) break;
                    request.body.append(buffer, static_cast<std::size_t>(n));
                }
                {
                    // Recorded before the handler runs, so a client that has its reply finds the
                    // request listed; the lock is released first, so requests() does not wait for
                    // a pausing handler.
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(request);
                }
                SslConnection connection(ssl, stop_);
                handler_(request, connection);
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
        // The error queue belongs to the thread, so leftovers from this connection are dropped
        // before the next one.
        ERR_clear_error();
    }
}

}  // namespace ostrilo::gui::testing
