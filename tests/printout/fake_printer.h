#pragma once
// A network printer for tests: listens on one address (127.0.0.x, port 9100 by default) and
// treats each connection the way its mode says.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace qvx::testing {

class FakePrinter {
public:
    enum class Mode {
        ReadAll,      // reads every connection to its end
        NeverRead,    // accepts and holds the connection, reading nothing
        CloseAtOnce,  // accepts and closes at once
        SlowRead,     // reads a little at a time, slower than any sender
        Stalled,      // listens but never accepts; its queue fills after a connection or two
        PausedRead,   // reads nothing for kPause after accepting, then like ReadAll
        HoldOpen,     // like ReadAll, but keeps a connection open after its sender's end
    };
    static constexpr std::chrono::milliseconds kPause{500};

    // How a connection ended: its bytes, and whether the sender reset it.
    struct Ended {
        std::string bytes;
        bool reset = false;
    };

    // Port 0 takes one the system picks; Port() tells it.
    FakePrinter(const std::string& ip, Mode mode, int port = 9100);
    ~FakePrinter();
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;

    // The bytes of the next connection, once its sender has closed it; nothing when none
    // finished within the limit.
    std::optional<std::string> NextReceived(std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::optional<Ended> NextEnded(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Bytes read so far, over every connection.
    std::size_t BytesRead() const;

    // Waits until at least `n` connections have been accepted; false on the time limit.
    bool WaitAccepted(int n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    int Accepted() const;
    int Port() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Whether this host can listen on the IPv6 loopback.
bool HaveIPv6Loopback();

}  // namespace qvx::testing
