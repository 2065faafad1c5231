#pragma once
// The network output's transfer, with the choice of what counts as delivered.

#include <cstdint>
#include <span>
#include <string>

#include "common/duration.h"
#include "common/error.h"
#include "printout/status.h"

namespace qvx::printout::detail {

enum class Delivery {
    // Every byte acknowledged by the printer's TCP stack (where the system can tell).
    Acknowledged,
    // Every byte taken by our own kernel; only for weighing what the acknowledgement costs.
    HandedOver,
};

// The status asked on the print connection itself, after the connect and before the
// ticket: paper out, cover open or an error fails the attempt with StatusRefusal's words and
// no byte of the ticket sent. A printer that does not answer gets the ticket after the wait.
struct PreCheck {
    DrawerOpenLevel level = DrawerOpenLevel::High;
    // Where the answer is recorded for the status route and the events; may be null.
    StatusBoard* board = nullptr;
};

// How long each of the four status answers may take on the print connection.
inline constexpr Duration kStatusAnswerLimit = std::chrono::seconds(1);

// PrintRawTCP with the delivery it waits for, and the status check when `check` is set.
Status SendRawTCP(const std::string& host, int port, std::span<const std::uint8_t> data, Duration timeout,
                  Delivery delivery, const PreCheck* check = nullptr);

}  // namespace qvx::printout::detail
