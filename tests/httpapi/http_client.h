#pragma once
// A plain blocking HTTP/1.1 client over a loopback socket, and a fixture that runs a
// Listener on an ephemeral port. Raw bytes in and out, so tests can send what a library
// client never would (broken request lines, trickled headers, oversized bodies).

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "httpapi/httpapi.h"
#include "jobs/store.h"

namespace qvx::testing {

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value, "" when absent; name compared without regard to case.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

class HttpConn {
public:
    // Connects to 127.0.0.1:port; every read waits at most `timeout`.
    explicit HttpConn(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~HttpConn();
    HttpConn(const HttpConn&) = delete;
    HttpConn& operator=(const HttpConn&) = delete;

    bool ok() const { return fd_ >= 0; }
    // False when the peer closed or reset the connection.
    bool Send(std::string_view raw);
    // Reads one response; nullopt on time-out, close or a malformed answer. A HEAD response
    // carries no body whatever its Content-Length says.
    std::optional<HttpResponse> Read(bool head = false);
    // Like Read, but an interim (1xx) answer is returned too.
    std::optional<HttpResponse> ReadAny(bool head = false);
    // True when something (an answer, or the close) has arrived and is not read yet.
    bool Pending();
    // True when the server closes the connection (EOF or reset) within the time limit.
    bool WaitClosed(std::chrono::milliseconds limit);

    // Sends one request (adding Host and Content-Length) and reads its answer.
    std::optional<HttpResponse> Do(std::string_view method, std::string_view target,
                                   std::vector<std::pair<std::string, std::string>> headers = {},
                                   std::string_view body = {});

private:
    bool fill();
    int fd_ = -1;
    std::string buf_;
};

// One request on a fresh connection.
std::optional<HttpResponse> HttpDo(std::uint16_t port, std::string_view method, std::string_view target,
                                   std::vector<std::pair<std::string, std::string>> headers = {},
                                   std::string_view body = {});

// A Listener serving a Server on 127.0.0.1 with an ephemeral port.
class TestServer {
public:
    TestServer(const config::Config& cfg, jobs::Store* store, httpapi::Listener::Options opts = {});
    // Shuts down with a generous limit, so handlers still running finish before the store goes.
    ~TestServer();
    std::uint16_t port() const { return port_; }
    httpapi::Listener& listener() { return *listener_; }
    // The result of ListenAndServe, once it returned (waits at most `limit`).
    std::optional<Status> WaitServeResult(std::chrono::milliseconds limit);

private:
    std::unique_ptr<httpapi::Listener> listener_;
    std::uint16_t port_ = 0;
    std::future<Status> served_;
    std::thread thread_;
    std::optional<Status> result_;
};

// The configuration defaults the HTTP tests start from: default origin list, no token,
// stub mode off, a short wait limit.
config::Config TestConfig();

}  // namespace qvx::testing
