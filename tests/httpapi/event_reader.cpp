/*
 * Opens a loopback TCP connection, sends one GET request for an event stream and collects the raw
 * response for a test to inspect. The constructor connects and sends; ReadUntil then pulls bytes
 * through fill into in_, which only grows. The accessors parse that buffer afresh on each call and
 * never read the socket, so they show only what earlier reads brought in.
 */
#include "httpapi/event_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qvx::testing {

EventReader::EventReader(std::uint16_t port, std::string_view target, std::vector<std::string> headers,
                         int receiveBuffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    // Set before connect because TCP agrees its window scale during the handshake, so a later
    // change might not limit the window as intended.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    std::size_t sent = 0;
    while (sent < req.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

EventReader::~EventReader() {
    if (fd_ >= 0) ::close(fd_);
}

// False covers a quiet timeout as well as the end of the stream; only closed_ tells them apart,
// which is why ReadUntil ignores the result and checks that flag.
bool EventReader::fill(std::chrono::milliseconds limit) {
    if (closed_ || fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        closed_ = true;
        return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool EventReader::ReadUntil(const std::function<bool(const EventReader&)>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(*this)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A closed stream ends the wait early, and a zero limit still tests the condition without
        // reading.
        if (left.count() <= 0 || closed_) return done(*this);
        // In short turns, so that a condition that changes without new bytes is seen too.
        fill(std::min(left, std::chrono::milliseconds(100)));
    }
    return true;
}

bool EventReader::WaitClosed(std::chrono::milliseconds limit) {
    return ReadUntil([](const EventReader& r) { return r.Closed(); }, limit);
}

int EventReader::Status() const {
    // Twelve bytes cover "HTTP/1.1 200": the code starts at offset 9 and has three digits. Zero
    // means the head is not complete yet.
    if (in_.find("\r\n\r\n") == std::string::npos || in_.size() < 12) return 0;
    return std::stoi(in_.substr(9, 3));
}

std::string EventReader::Head() const {
    auto end = in_.find("\r\n\r\n");
    // Adding 2 keeps the CRLF of the last header line, so every line in the result ends alike.
    return end == std::string::npos ? std::string() : in_.substr(0, end + 2);
}

std::string EventReader::Body() const {
    auto end = in_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : in_.substr(end + 4);
}

std::vector<StreamEvent> EventReader::Events() const {
    std::vector<StreamEvent> out;
    std::string body = Body();
    std::size_t pos = 0;
    for (;;) {
        // A block counts only once its blank line has arrived, so a half-received event stays out
        // until a later call. For "id: 7\nevent: x\n\n", end is 14 and the next block starts at
        // 16.
        auto end = body.find("\n\n", pos);
        if (end == std::string::npos) break;
        std::string_view block(body.data() + pos, end - pos);
        pos = end + 2;
        StreamEvent ev;
        bool any = false;
        while (!block.empty()) {
            auto nl = block.find('\n');
            std::string_view line = block.substr(0, nl);
            block = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 1);
            auto colon = line.find(": ");
            if (line.empty() || line[0] == ':' || colon == std::string_view::npos) continue;
            std::string_view field = line.substr(0, colon), value = line.substr(colon + 2);
            if (field == "id") ev.id = value, any = true;
            else if (field == "event") ev.type = value, any = true;
            else if (field == "data") ev.data = value, any = true;
        }
        // Blocks with no event type, such as comment-only ones, are dropped.
        if (any && !ev.type.empty()) out.push_back(std::move(ev));
    }
    return out;
}

}  // namespace qvx::testing
