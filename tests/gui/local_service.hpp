// One local HTTPS service for a network test: its own certificate authority,
// a server for the service host, and the seam that sends a client there.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "gui/courier.hpp"
#include "https_server.hpp"

namespace ostrilo::gui::testing {

// The host the tests' certificates name and their clients ask for.
inline const std::string SERVICE_HOST = "api.brastoke.example";

struct LocalService {
    TestPki pki;
    std::unique_ptr<HttpsServer> server;

    // Starts the server, answering with `handler`, under a certificate for
    // `cert_name`.
    void serve(HttpsServer::Handler handler, const std::string& cert_name = SERVICE_HOST) {
        server = std::make_unique<HttpsServer>(pki, cert_name, std::move(handler));
    }
    // A client trusting `ca_pem` (this service's authority when empty) and
    // reaching this server for the service host.
    ExchangeSeam seam(const std::string& ca_pem = "") const {
        return ExchangeSeam{ca_pem.empty() ? pki.ca_pem() : ca_pem, server->connect_to(SERVICE_HOST)};
    }
};

}  // namespace ostrilo::gui::testing
