#pragma once
// A network printer for tests that answers real-time status requests (DLE EOT n) the way a
// common 80 mm thermal printer does, with the status bytes a test sets, and keeps every other
// byte it receives. Or, silent, answers nothing at all.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qvx::testing {

class StatusPrinter {
public:
    // Bytes for DLE EOT 1..4 of a printer that is well: on-line, cover closed, paper present,
    // drawer connector low.
    static constexpr std::array<std::uint8_t, 4> kWell = {0x12, 0x12, 0x12, 0x12};

    StatusPrinter(const std::string& ip, int port, bool silent = false);
    ~StatusPrinter();
    StatusPrinter(const StatusPrinter&) = delete;
    StatusPrinter& operator=(const StatusPrinter&) = delete;

    void SetStatus(std::array<std::uint8_t, 4> bytes);
    int Port() const;
    // Everything but the status requests that the next connection sent, once it is closed.
    std::optional<std::string> NextReceived(std::chrono::milliseconds limit = std::chrono::seconds(20));
    int Accepted() const;
    // The DLE EOT requests received so far, on every connection.
    int StatusRequests() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qvx::testing
