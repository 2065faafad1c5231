/*
 * Sends requests over a blocking loopback socket and parses the answers by hand, and runs a
 * listener on a thread for the tests to talk to. Received bytes gather in buf_; ReadAny cuts one
 * answer off its front and leaves the rest for the next call, so several answers on one connection
 * can be read in turn. Do builds a request on top of Send and Read, and HttpDo wraps that in a
 * connection of its own. TestServer returns from its constructor only once the port is bound, and
 * its destructor shuts down before it joins.
 */
#include "httpapi/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "service/service.h"

namespace qvx::testing {

namespace {

// The casts matter: std::tolower is undefined for negative values, which a plain char above 0x7F
// can be.
bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalNoCase(k, name)) return v;
    return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalNoCase(k, name)) return true;
    return false;
}

// A failed connect leaves fd_ at -1, so callers check ok() before using the connection.
HttpConn::HttpConn(std::uint16_t port, std::chrono::milliseconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{};
    // Splits the limit into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
    // zero limit would mean no time-out at all to the socket.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Small writes go out at once instead of being held back to be merged, which matters when a
    // test trickles a request.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

HttpConn::~HttpConn() {
    if (fd_ >= 0) ::close(fd_);
}

bool HttpConn::Send(std::string_view raw) {
    while (!raw.empty()) {
        // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a write to a closed peer into an error; otherwise SIGPIPE would end the test
        // process.
        ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        raw.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Appends the bytes of one successful recv. Close, error and the receive time-out all give false,
// so callers cannot tell them apart.
bool HttpConn::fill() {
    char tmp[16384];
    for (;;) {
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<HttpResponse> HttpConn::Read(bool head) {
    for (;;) {
        // Interim answers are dropped until a final one comes: 100 / 100 and 103 / 100 are both 1,
        // 200 / 100 is 2.
        auto r = ReadAny(head);
        if (!r || r->status / 100 != 1) return r;
    }
}

std::optional<HttpResponse> HttpConn::ReadAny(bool head) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    std::string headText = buf_.substr(0, end);
    // The extra 4 is the blank line's CRLFCRLF; buf_ now starts at the body.
    buf_.erase(0, end + 4);

    HttpResponse resp;
    std::size_t lineEnd = headText.find("\r\n");
    std::string statusLine = headText.substr(0, lineEnd);
    // "HTTP/1.1 " is 9 characters and the code takes 3 more, so 12 is the shortest usable status
    // line.
    if (statusLine.size() < 12 || statusLine.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    resp.status = std::stoi(statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? headText.size() : lineEnd + 2;
    while (pos < headText.size()) {
        std::size_t next = headText.find("\r\n", pos);
        if (next == std::string::npos) next = headText.size();
        std::string line = headText.substr(pos, next - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            resp.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = next + 2;
    }
    if (resp.status / 100 == 1) return resp;  // interim: no body
    std::size_t length = 0;
    if (resp.HasHeader("Content-Length")) length = std::stoul(resp.Header("Content-Length"));
    // These answers have no body even if they state a length; waiting for one would block until
    // the time-out.
    if (head || resp.status == 204 || resp.status == 304) length = 0;
    while (buf_.size() < length)
        if (!fill()) return std::nullopt;
    resp.body = buf_.substr(0, length);
    // Bytes past the body belong to the next answer and stay in buf_.
    buf_.erase(0, length);
    return resp;
}

// Bytes already taken off the socket would not show in poll, so buf_ is checked first. The zero
// time-out makes this a look without waiting.
bool HttpConn::Pending() {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Data that arrives while waiting is read and thrown away, so a later Read would not see it. The
// remaining time is worked out again on each pass, so a peer that keeps sending cannot extend the
// limit.
bool HttpConn::WaitClosed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char tmp[4096];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

std::optional<HttpResponse> HttpConn::Do(std::string_view method, std::string_view target,
                                         std::vector<std::pair<std::string, std::string>> headers,
                                         std::string_view body) {
    std::string req;
    req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool hasHost = false;
    for (const auto& [k, v] : headers) {
        // The default Host is added only if the caller gave none in any letter case, so tests can
        // send a Host of their own.
        hasHost = hasHost || equalNoCase(k, "Host");
        req.append(k).append(": ").append(v).append("\r\n");
    }
    if (!hasHost) req.append("Host: 127.0.0.1\r\n");
    // A POST states its length even when empty, as "Content-Length: 0".
    if (!body.empty() || method == "POST") req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    req.append("\r\n").append(body);
    if (!Send(req)) return std::nullopt;
    return Read(method == "HEAD");
}

std::optional<HttpResponse> HttpDo(std::uint16_t port, std::string_view method, std::string_view target,
                                   std::vector<std::pair<std::string, std::string>> headers, std::string_view body) {
    HttpConn c(port);
    if (!c.ok()) return std::nullopt;
    return c.Do(method, target, std::move(headers), body);
}

TestServer::TestServer(const config::Config& cfg, jobs::Store* store, httpapi::Listener::Options opts) {
    std::promise<std::uint16_t> bound;
    auto boundFuture = bound.get_future();
    // Replaces any onListen the caller set, since the constructor needs the port itself.
    opts.onListen = [&bound](std::uint16_t port) { bound.set_value(port); };
    // A printers file that does not read leaves the server without named printers; the
    // runner's tests are where it refuses the start.
    auto printers = service::LoadPrinters(cfg);
    listener_ = std::make_unique<httpapi::Listener>(
        httpapi::NewServer(service::ServerOptionsFor(cfg, printers.value_or(std::vector<config::PrinterProfile>{})), store),
        std::move(opts));
    // The configured host, so that the Host check follows what the listener is bound to.
    std::string host = cfg.Host.empty() ? "127.0.0.1" : cfg.Host;
    // An IPv6 address needs brackets before a port can follow: "::1" becomes "[::1]:0".
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    // The packaged task hands ListenAndServe's result to served_, where WaitServeResult picks it
    // up.
    std::packaged_task<Status()> task([this, address = host + ":0"] { return listener_->ListenAndServe(address); });
    served_ = task.get_future();
    thread_ = std::thread(std::move(task));
    if (boundFuture.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        throw std::runtime_error("listener did not open");
    port_ = boundFuture.get();
}

TestServer::~TestServer() {
    listener_->Shutdown(std::chrono::seconds(30));
    // The thread uses listener_, so it must have ended before the listener is destroyed.
    thread_.join();
    listener_.reset();
}

std::optional<Status> TestServer::WaitServeResult(std::chrono::milliseconds limit) {
    // A future gives its value only once, so the result is kept for later calls.
    if (result_) return result_;
    if (served_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    result_ = served_.get();
    return result_;
}

// TestServer takes the host from here but binds port 0 whatever Port says.
config::Config TestConfig() {
    config::Config c;
    c.Host = "127.0.0.1";
    c.Port = 0;
    c.AllowedOrigins = {"app.quorvex.com", "pos.quorvex.com", "admin.quorvex.com", "localhost", "127.0.0.1", "::1"};
    c.MaxAttempts = 4;
    c.WaitResultTimeout = std::chrono::seconds(2);
    return c;
}

}  // namespace qvx::testing
