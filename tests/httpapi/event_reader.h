#pragma once
// A raw socket reader of an event stream: sends one GET and keeps what arrives, so that a test
// sees the bytes as a browser's EventSource would, or stops reading as a stalled one does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::testing {

struct StreamEvent {
    std::string id;
    std::string type;
    std::string data;
};

class EventReader {
public:
    // Connects to 127.0.0.1:port and sends "GET <target>" with `headers` (each a full line
    // without CRLF). A positive `receiveBuffer` shrinks the socket's receive buffer first.
    EventReader(std::uint16_t port, std::string_view target, std::vector<std::string> headers = {},
                int receiveBuffer = 0);
    ~EventReader();
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Reads until `done` holds for what arrived, the peer closes or `limit` passes; whether
    // `done` held.
    bool ReadUntil(const std::function<bool(const EventReader&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads until the peer closes (true) or `limit` passes.
    bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The status code and headers, once they arrived (0 before).
    int Status() const;
    std::string Head() const;
    // The complete events of the body so far, comments left out.
    std::vector<StreamEvent> Events() const;
    // The body so far, as it came.
    std::string Body() const;
    bool Closed() const { return closed_; }

private:
    bool fill(std::chrono::milliseconds limit);
    int fd_ = -1;
    std::string in_;
    bool closed_ = false;
};

}  // namespace qvx::testing
